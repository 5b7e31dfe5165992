// Drawing of the program's own cursor: the dithered pyramid, its arrow forms, trail, burst
// and comets, on the main window's canvas at the window's DPI scale. Main thread only.
#pragma once
#include <cstdint>

#include "cursor/cursor_state.h"
#include "draw/canvas.h"

// The four shades of the pyramid, darkest first.
extern const Rgba CURSOR_SHADES[4];
// The 4 x 4 ordered-dither matrix, row-major.
extern const uint8_t CURSOR_BAYER[16];

// Draws the cursor as the last thing of a frame, in a canvas pass of its own so it lies above
// everything: pointer in logical units, scale = device pixels per logical unit. Draws nothing
// while the cursor is inactive; changes nothing in the state; the renderer's blend mode and
// draw colour are restored.
void cursor_draw(Canvas* canvas, const CursorState* cursor, float x, float y, float scale,
                 double now);

// Shade `level` (0..3), desaturated at rest and tinted pink by `tint` (the press spring).
Rgba cursor_colour(const CursorState* cursor, int level, float alpha, float tint);
// Fills the logical rectangle snapped to whole device pixels, at least one pixel each way.
void cursor_fill(Canvas* canvas, float scale, float x, float y, float w, float h, const Rgba& colour);
// Base points of the pyramid relative to its apex (the hotspot) and the order its faces are
// drawn in, farthest first.
void cursor_pyramid(const CursorState* cursor, float base_x[4], float base_y[4], int order[4]);
