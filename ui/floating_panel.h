// A titled card that lives docked inside the main window (draggable, faded in and out with the
// dissolve) or detached as its own borderless window with its own renderer. Main thread only.
#pragma once
#include <cstdint>

#include <SDL.h>

#include "draw/canvas.h"
#include "ui/placement.h"

struct FloatingPanel;

// Draws the content into the content rectangle (logical units of the canvas).
typedef void (*PanelDrawFn)(Canvas* canvas, FloatingPanel* panel, const RectF* content, void* user);
// Pointer events inside the card; x, y in the same coordinates as the content rectangle.
// True when the content used the event.
typedef bool (*PanelEventFn)(FloatingPanel* panel, const SDL_Event* event, float x, float y, void* user);

constexpr int PANEL_TITLE_BYTES = 24;
// Header height, its two buttons' size, and the content margin, in logical units.
constexpr float PANEL_HEADER = 22.0f;
constexpr float PANEL_MARGIN = 12.0f;
// Fully visible dissolve level.
constexpr int PANEL_LEVEL_FULL = 12;

struct PanelColours {
    Rgba background;
    Rgba header;
    Rgba title;
    Rgba glyph;
    Rgba glyph_hovered;
    Rgba window_clear;
};

struct FloatingPanel {
    char title[PANEL_TITLE_BYTES];
    RectF card;               // docked: main-window coordinates; detached: (0, 0) and the window's size
    bool open;
    double opened_at;         // starts the fade-in; -1e9 initially
    double closed_at;         // starts the fade-out; -1e9 initially
    bool dragging;            // the header is being dragged (docked only)
    float drag_dx, drag_dy;
    float last_x, last_y;     // last motion position, where wheel events are tested
    int32_t hovered_button;   // 0 none, 1 detach, 2 close
    PanelDrawFn draw;
    PanelEventFn on_event;
    void* user;
    PanelColours colours;
    Layer layer;              // fade target; lives on whichever renderer draws the card now
    int32_t fade_level;       // 0..12 this frame
    float docked_x, docked_y; // docked position remembered while detached
    bool detached;
    SDL_Window* sdl_window;
    SDL_Renderer* sdl_renderer;
    Canvas* canvas;
    float detached_scale;
    int32_t window_x, window_y, window_w, window_h;  // screen pixels; w < 1 = never detached
};

// Geometry of a card (logical units).
RectF panel_header_rect(const RectF& card);
RectF panel_detach_rect(const RectF& card);
RectF panel_close_rect(const RectF& card);
RectF panel_content_rect(const RectF& card);

void panel_init(FloatingPanel* panel, const char* title, float x, float y, float w, float h,
                PanelDrawFn draw, PanelEventFn on_event, void* user);
void panel_open(FloatingPanel* panel, double now);
void panel_close(FloatingPanel* panel, double now);
void panel_toggle(FloatingPanel* panel, double now);
// Puts an open detached panel's window above the others (the main window shown after it).
void panel_raise(FloatingPanel* panel);
bool panel_is_open(const FloatingPanel* panel);
bool panel_is_detached(const FloatingPanel* panel);
// Open, docked, and the logical main-window point lies in the card.
bool panel_contains(const FloatingPanel* panel, float x, float y);
// Moves the panel into its own window (opening it if closed); false leaves it docked and open.
bool panel_detach(FloatingPanel* panel, double now);
// Back into the main window at the remembered docked position, fading in.
void panel_attach(FloatingPanel* panel, double now);
// True when the event was consumed. Key events are never handled here.
bool panel_handle_event(FloatingPanel* panel, const SDL_Event* event, float main_scale, double now);
// Fade level and drawing: docked into the main canvas (W, H: its logical size), or into the
// panel's own window, which is presented here.
void panel_frame(FloatingPanel* panel, Canvas* main_canvas, float main_width, float main_height,
                 double now, bool reduce_motion);
PanelPlacement panel_placement(const FloatingPanel* panel);
// Applies a saved placement at start-up; a detached, open placement detaches with no fade.
void panel_restore(FloatingPanel* panel, const PanelPlacement* placement, double now);
void panel_destroy(FloatingPanel* panel);
// The detached window's hit test (exposed for tests): a point in window pixels.
SDL_HitTestResult panel_hit_test(SDL_Window* window, const SDL_Point* point, void* data);
