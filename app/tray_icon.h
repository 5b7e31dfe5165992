// The tray icon's picture: the two 32 x 32 pictures of the tray and, drawn from the same
// picture, the program's desktop icons. Plain data; any thread.
#pragma once
#include <cstdint>

#include "platform/desktop_integration.h"

constexpr int TRAY_ICON_SIZE = DESKTOP_ICON_SIZE;
constexpr uint32_t TRAY_IDLE_COLOUR = 0xFFE6EBF0u;       // opaque (230, 235, 240)
constexpr uint32_t TRAY_RECORDING_COLOUR = 0xFFF5383Au;  // opaque (245, 56, 58)

// The tray picture in one colour (0xAARRGGBB): a centre square and a square frame two
// pixels wide, transparent elsewhere; TRAY_ICON_SIZE^2 pixels, rows top first.
void tray_icon_make(uint32_t colour, uint32_t* out);
bool tray_icon_pixel_set(int x, int y);
