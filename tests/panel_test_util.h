// Shared pieces of the panel tests: a software-rendered surface to draw into,
// and the process-wide records the program's entry point normally defines. Test main thread.
#pragma once
#include <SDL.h>
#include <cstdint>

#include "draw/canvas.h"

// True when a display is present (SDL runs on X11 or Windows, not the dummy driver).
bool panel_test_has_display();
// True when the run promises servers: tests that need a display then fail instead of skipping.
bool panel_test_servers_required();

struct SoftCanvas {
    SDL_Surface* surface;
    SDL_Renderer* renderer;
    Canvas* canvas;
};
// A w x h ARGB8888 surface cleared to the main screen's background, a software renderer and
// a canvas on it.
bool soft_canvas_create(SoftCanvas* t, int w, int h);
void soft_canvas_destroy(SoftCanvas* t);
void soft_canvas_clear(SoftCanvas* t);
// 0xAARRGGBB after the renderer's queued work is done.
uint32_t soft_canvas_pixel(SoftCanvas* t, int x, int y);

// How often the settings panel asked for the output folder to be opened.
extern int g_test_open_folder_calls;

// Builds SDL mouse events as the main loop receives them (pixels of the given window id).
SDL_Event test_mouse_button(Uint32 type, Uint32 window_id, int x, int y, Uint8 button = SDL_BUTTON_LEFT);
SDL_Event test_mouse_motion(Uint32 window_id, int x, int y);
SDL_Event test_mouse_wheel(Uint32 window_id, int dy);
