// Software-renderer targets for the drawing tests. Main thread of the test program.
#include "tests/draw_test_util.h"

#include <cstdlib>

#include "draw/canvas.h"
#include "draw/pixel_font.h"
#include "tests/test_os.h"

// Sets up SDL, creates and destroys render targets, and reads their pixels back. Both kinds of
// target go through test_sdl_init, which remembers success only, so a failed start is tried again
// on the next call. Software targets are read straight from surface memory, which is why queued
// drawing is flushed first; OpenGL targets are read through the renderer. Whoever creates a target
// must pass it to the matching destroy function.
bool test_sdl_init() {
    static bool done = false;
    if (done) return true;
    // Surfaces need no display; a real one (Xvfb) is used when present for GPU-style renderers.
    if (!std::getenv("SDL_VIDEODRIVER") && !std::getenv("DISPLAY")) test_set_env("SDL_VIDEODRIVER", "dummy");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    done = true;
    return true;
}

bool soft_target_create(SoftTarget* t, int w, int h) {
    if (!test_sdl_init()) return false;
    t->surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!t->surface) return false;
    t->renderer = SDL_CreateSoftwareRenderer(t->surface);
    if (!t->renderer) {
        SDL_FreeSurface(t->surface);
        return false;
    }
    soft_target_clear(t, 0xFF000000u);
    return true;
}

void soft_target_destroy(SoftTarget* t) {
    // The renderer draws into the surface, so it goes first. The pointers are nulled afterwards,
    // which makes a second call do nothing.
    if (t->renderer) SDL_DestroyRenderer(t->renderer);
    if (t->surface) SDL_FreeSurface(t->surface);
    t->renderer = nullptr;
    t->surface = nullptr;
}

void soft_target_clear(SoftTarget* t, uint32_t argb) {
    SDL_SetRenderDrawBlendMode(t->renderer, SDL_BLENDMODE_NONE);
    // SDL takes red, green, blue, alpha: 0xFF0E0F11 becomes 14, 15, 17, 255. The renderer keeps
    // this draw colour and blend mode after the call.
    SDL_SetRenderDrawColor(t->renderer, (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF,
                           argb >> 24);
    SDL_RenderClear(t->renderer);
    SDL_RenderFlush(t->renderer);
}

uint32_t soft_pixel(SoftTarget* t, int x, int y) {
    SDL_RenderFlush(t->renderer);
    // The pitch counts bytes and may exceed 4 * w, so the row is found on a byte pointer before
    // the cast to 32-bit pixels. x and y are not range-checked.
    const uint8_t* row = static_cast<const uint8_t*>(t->surface->pixels) + y * t->surface->pitch;
    return reinterpret_cast<const uint32_t*>(row)[x];
}

bool gl_target_create(GlTarget* t, int w, int h, const char** reason) {
    // Nulled before any early return, so gl_target_destroy can follow a failed create. *reason is
    // written on failure only.
    t->window = nullptr;
    t->renderer = nullptr;
    if (!std::getenv("DISPLAY")) {
        *reason = "no DISPLAY";
        return false;
    }
    if (!test_sdl_init()) {
        *reason = "SDL_Init failed";
        return false;
    }
    t->window = SDL_CreateWindow("draw-test", 0, 0, w, h, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
    if (!t->window) {
        *reason = "no OpenGL window";
        return false;
    }
    // Must come before SDL_CreateRenderer, which consults the hint because the driver index is -1.
    // The hint stays set for later renderers in the process.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    t->renderer = SDL_CreateRenderer(t->window, -1, SDL_RENDERER_TARGETTEXTURE);
    if (!t->renderer) {
        SDL_DestroyWindow(t->window);
        t->window = nullptr;
        *reason = "no OpenGL renderer";
        return false;
    }
    return true;
}

void gl_target_destroy(GlTarget* t) {
    if (t->renderer) SDL_DestroyRenderer(t->renderer);
    if (t->window) SDL_DestroyWindow(t->window);
    t->renderer = nullptr;
    t->window = nullptr;
}

uint32_t renderer_pixel(SDL_Renderer* r, int x, int y) {
    // A read that fails without writing leaves 0, transparent black.
    uint32_t p = 0;
    SDL_Rect rect{x, y, 1, 1};
    SDL_RenderReadPixels(r, &rect, SDL_PIXELFORMAT_ARGB8888, &p, 4);
    return p;
}

bool servers_required() {
    const char* v = std::getenv("KELO_TEST_SERVERS");
    // Only the first character counts: "1" and "10" are true, "true" and an unset variable are
    // false.
    return v && v[0] == '1';
}

// fontconfig leaks a little of its configuration parse (inside FcInit, via expat) in every
// process that uses it; that is the library's, not ours, so leak checks ignore it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

bool soft_target_status_line(SoftTarget* t, const char* text) {
    soft_target_clear(t, 0xFF0E0F11u);
    Canvas* canvas = canvas_create(t->renderer);
    if (!canvas) return false;
    canvas_begin(canvas, 0, 0, 1);
    const Rgba dim{0.9f, 0.92f, 0.94f, 0.42f};
    canvas_pixel_text(canvas, text, t->surface->w / 2.0f, t->surface->h - 18.0f, 1, &dim, 1);
    canvas_end(canvas);
    canvas_destroy(canvas);
    // Lets callers read the surface memory directly once this returns.
    SDL_RenderFlush(t->renderer);
    return true;
}
