// Shape primitives of the canvas: snapped rectangles with sub-pixel coverage, outlines,
// gradients, lines, an anti-aliased convex polygon and textured blits. Main thread.
#pragma once
#include "draw/canvas.h"

void canvas_fill_rect(Canvas* canvas, float x, float y, float w, float h, const Rgba* colour);
void canvas_fill_rect_vgradient(Canvas* canvas, float x, float y, float w, float h,
                                const Rgba* top, const Rgba* bottom);
void canvas_fill_rect_corners(Canvas* canvas, float x, float y, float w, float h,
                              const Rgba* top_left, const Rgba* top_right,
                              const Rgba* bottom_right, const Rgba* bottom_left);
void canvas_stroke_rect(Canvas* canvas, float x, float y, float w, float h, float thickness,
                        const Rgba* colour);
void canvas_line(Canvas* canvas, float x0, float y0, float x1, float y1, float thickness,
                 const Rgba* colour);
// Points in pixels; 3 to 8 of them.
void canvas_fill_convex(Canvas* canvas, const float* xs, const float* ys, int count,
                        const Rgba* colour);
void canvas_draw_texture(Canvas* canvas, SDL_Texture* texture, float x, float y, int dx, int dy,
                         int width, int height, const Rgba* colour);
// Pixel corners, colours for top-left, top-right, bottom-right, bottom-left.
void canvas_push_quad(Canvas* canvas, float x0, float y0, float x1, float y1, SDL_Color c0,
                      SDL_Color c1, SDL_Color c2, SDL_Color c3);
SDL_Color canvas_pack_colour(const Canvas* canvas, const Rgba* colour, float factor);
