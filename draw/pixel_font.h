// The built-in 5 x 7 pixel font for ASCII labels, emitted as solid quads into the canvas
// batch (no texture, works on every canvas). Main thread.
#pragma once
#include <cstdint>

#include "draw/canvas.h"

// Column bytes of the glyphs 0x20..0x7E; bit 0 is the top row.
extern const uint8_t PIXEL_FONT[95][5];

// Draws ASCII text; size is the logical size of one font pixel; alignment 0 left, 1 centre,
// 2 right at x; y is the top of the glyph cell. Returns the width in logical units.
float canvas_pixel_text(Canvas* canvas, const char* text, float x, float y, float size,
                        const Rgba* colour, int alignment);
// The same width without drawing; canvas may be null (scale 1).
float canvas_pixel_text_width(const Canvas* canvas, const char* text, float size);
