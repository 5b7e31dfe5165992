// Shared pieces of the panel tests. Test main thread.
#include "tests/panel_test_util.h"

#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/main_screen.h"
#include "draw/button.h"
#include "tests/draw_test_util.h"

// The records the program's entry point defines.
AppState g_app;
FrameContext g_frame;
Requests g_requests;
MainWindow g_main_window;
ButtonAnimTable g_button_anims;

int g_test_open_folder_calls = 0;
// Only counts the request, so a test can check it without a folder window appearing. Nothing here
// resets the count.
void open_output_folder() { g_test_open_folder_calls++; }

bool panel_test_has_display() {
    if (!test_sdl_init()) return false;
    const char* driver = SDL_GetCurrentVideoDriver();
    // SDL gives a null driver name while video is not initialised, and strcmp must not see it.
    return driver && (strcmp(driver, "x11") == 0 || strcmp(driver, "windows") == 0);
}

bool panel_test_servers_required() {
    const char* v = std::getenv("KELO_TEST_SERVERS");
    // Only the exact text "1" counts; an unset variable or "true" means no promise.
    return v && strcmp(v, "1") == 0;
}

bool soft_canvas_create(SoftCanvas* t, int w, int h) {
    // Zeroed first, so destroy can tell from the null pointers which pieces were never made. A
    // target still in use must be destroyed before it is created again.
    memset(t, 0, sizeof *t);
    if (!test_sdl_init()) return false;
    t->surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!t->surface) return false;
    t->renderer = SDL_CreateSoftwareRenderer(t->surface);
    if (t->renderer) t->canvas = canvas_create(t->renderer);
    // Covers a failed renderer as well, since canvas then keeps its null.
    if (!t->canvas) {
        soft_canvas_destroy(t);
        return false;
    }
    soft_canvas_clear(t);
    return true;
}

void soft_canvas_destroy(SoftCanvas* t) {
    // Reverse order of creation: the canvas uses the renderer, which draws into the surface.
    if (t->canvas) canvas_destroy(t->canvas);
    if (t->renderer) SDL_DestroyRenderer(t->renderer);
    if (t->surface) SDL_FreeSurface(t->surface);
    memset(t, 0, sizeof *t);
}

void soft_canvas_clear(SoftCanvas* t) {
    SDL_SetRenderDrawBlendMode(t->renderer, SDL_BLENDMODE_NONE);
    // The same colour as 0xFF0E0F11, which the tests compare pixels with.
    SDL_SetRenderDrawColor(t->renderer, 14, 15, 17, 255);
    SDL_RenderClear(t->renderer);
    SDL_RenderFlush(t->renderer);
}

uint32_t soft_canvas_pixel(SoftCanvas* t, int x, int y) {
    SDL_RenderFlush(t->renderer);
    // The pitch counts bytes, so the row is found before the cast to 32-bit pixels. x and y are
    // not range-checked.
    const uint8_t* row = static_cast<const uint8_t*>(t->surface->pixels) + y * t->surface->pitch;
    return reinterpret_cast<const uint32_t*>(row)[x];
}

SDL_Event test_mouse_button(Uint32 type, Uint32 window_id, int x, int y, Uint8 button) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.button.windowID = window_id;
    e.button.button = button;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    return e;
}

SDL_Event test_mouse_motion(Uint32 window_id, int x, int y) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_id;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

SDL_Event test_mouse_wheel(Uint32 window_id, int dy) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = window_id;
    e.wheel.y = dy;
    return e;
}
