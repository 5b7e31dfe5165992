// Test helpers for the drawing layer: SDL's software renderer drawing into a surface, and
// pixels read back from it. Main thread of the test program.
#pragma once
#include <SDL.h>
#include <cstdint>

struct SoftTarget {
    SDL_Surface* surface;
    SDL_Renderer* renderer;
};

// Initialises SDL video (dummy driver when none is set) once per process.
bool test_sdl_init();
// A w x h ARGB8888 surface cleared to opaque black, with a software renderer on it.
bool soft_target_create(SoftTarget* t, int w, int h);
void soft_target_destroy(SoftTarget* t);
// Clears to the colour (0xAARRGGBB).
void soft_target_clear(SoftTarget* t, uint32_t argb);
// The pixel as 0xAARRGGBB after the renderer's queued work is done.
uint32_t soft_pixel(SoftTarget* t, int x, int y);
inline int argb_a(uint32_t p) { return int(p >> 24); }
inline int argb_r(uint32_t p) { return int((p >> 16) & 0xFF); }
inline int argb_g(uint32_t p) { return int((p >> 8) & 0xFF); }
inline int argb_b(uint32_t p) { return int(p & 0xFF); }

// A hidden window with an OpenGL renderer (custom blend modes), when a display is present.
// Returns null otherwise; *skip_reason says why.
struct GlTarget {
    SDL_Window* window;
    SDL_Renderer* renderer;
};
bool gl_target_create(GlTarget* t, int w, int h, const char** reason);
void gl_target_destroy(GlTarget* t);
// Reads one pixel of the current target as 0xAARRGGBB.
uint32_t renderer_pixel(SDL_Renderer* r, int x, int y);
// True when the test run promises servers (tests must then fail instead of skipping).
bool servers_required();
// The main window's status line as the program draws it, for comparing with the screen: the
// window's background, and the text in the pixel font centred at (w / 2, h - 18).
bool soft_target_status_line(SoftTarget* t, const char* text);
