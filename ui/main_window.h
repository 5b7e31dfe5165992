// The borderless main window: creation from a saved placement, hit testing for dragging
// and resizing, the window-state flags, the caption geometry, and redraw while the system
// moves or resizes it. Main thread only.
#pragma once
#include <cstdint>

#include <SDL.h>

#include "draw/canvas.h"
#include "ui/placement.h"


constexpr int MAIN_WINDOW_NO_DRAG_MAX = 24;

// The minimize, maximize and close buttons in the caption's top-right corner.
struct CaptionButtons {
    RectF rects[3];
    float hover[3];  // 0..1, animated
    bool maximized;  // draws the restore glyph
};

// Where a press the hit test calls draggable goes to the window manager (X11), the caption
// keeps its presses instead and hands the window manager a move only once the pointer drags:
// a double click then never meets a move the window manager started for its first press.
struct CaptionPresses {
    bool enabled;            // the window manager takes draggable presses on this system
    bool dragging;           // a caption press is held and may become a move
    int32_t press_x, press_y;  // where it began, in window pixels
};

struct MainWindow {
    SDL_Window* window;
    SDL_Renderer* renderer;
    float scale;
    int32_t pixel_width, pixel_height;
    float width, height;
    bool shown;
    bool focused;
    bool minimized;
    bool maximized;
    bool fullscreen;
    bool close_requested;
    float caption_height;
    RectF no_drag[MAIN_WINDOW_NO_DRAG_MAX];
    int32_t no_drag_count;
    bool (*overlay_test)(float x, float y, void* user);
    void* overlay_user;
    RectF button_rects[3];
    CaptionButtons caption_buttons;
    int32_t hovered_button;  // 0 none, 1 minimize, 2 maximize, 3 close
    bool reduce_motion;
    void (*live_redraw)(void* user);
    void* live_redraw_user;
    bool in_live_redraw;
    WindowPlacement placement;
    float min_width, min_height;  // logical minimum client size given at creation
    CaptionPresses caption_presses;
};

// Lays out the three caption buttons for a logical window width, their top at `top`.
void caption_layout(CaptionButtons* buttons, float width, float top);

bool main_window_create(MainWindow* w, const char* title, const WindowPlacement* placement, int min_width,
                        int min_height, bool vsync);
void main_window_destroy(MainWindow* w);
void main_window_refresh(MainWindow* w);
void main_window_show(MainWindow* w);
bool main_window_handle_event(MainWindow* w, const SDL_Event* event);
void main_window_toggle_maximize(MainWindow* w);
WindowPlacement main_window_placement(const MainWindow* w);
bool main_window_mouse(const MainWindow* w, float* x, float* y);
void main_window_set_caption_height(MainWindow* w, float height);
void main_window_set_overlay_test(MainWindow* w, bool (*test)(float x, float y, void* user), void* user);
void main_window_set_no_drag(MainWindow* w, const RectF* rects, int count);
void main_window_set_live_redraw(MainWindow* w, void (*fn)(void* user), void* user);
// Draws the outline and caption buttons and updates hovered_button; pointer -1, -1 when outside.
void main_window_draw_caption(Canvas* canvas, MainWindow* w, float mouse_x, float mouse_y, float dt);
// The hit-test callback, exposed for tests: a point in window pixels.
SDL_HitTestResult main_window_hit_test(SDL_Window* window, const SDL_Point* point, void* data);
float window_dpi_scale(SDL_Window* window);
