// Public text operations (draw, draw cut to a width with an ellipsis, measure) and the
// start-up of fonts: private font files beside the executable, the nine faces and the four
// families with their fallback chains. Main thread only.
#pragma once
#include "draw/canvas.h"
#include "draw/text_cache.h"

// Creates the text system for the renderer; private fonts are looked for beside the
// executable. Null when the font machinery cannot start or memory runs out.
TextSystem* text_system_create(SDL_Renderer* renderer);
// The same, with the private fonts looked for in folder (and its "fonts" subfolder).
TextSystem* text_system_create_in(SDL_Renderer* renderer, const char* folder);
void text_system_destroy(TextSystem* system);

// Draws UTF-8 text; y is the top of the line box; alignment 0 left, 1 centre, 2 right.
// Returns the advance width in logical units (0 when nothing could be laid out).
float text_draw(TextSystem* system, Canvas* canvas, int family, const char* text, float x,
                float y, float size, int weight, const Rgba* colour, int alignment);
// Draws the text left-aligned, cut with "…" to max_width; returns the drawn width.
float text_draw_fit(TextSystem* system, Canvas* canvas, int family, const char* text, float x,
                    float y, float max_width, float size, int weight, const Rgba* colour);
// Width and line height in logical units; canvas may be null (scale 1). Both 0 on failure.
void text_measure(TextSystem* system, const Canvas* canvas, int family, const char* text,
                  float size, int weight, float* width, float* height);

// Device pixel size and weight as the text operations derive them (exposed for tests).
int text_pixel_size(float size, float scale);
int text_weight(int weight);
