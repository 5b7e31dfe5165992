// Floating panels: the docked card (drag, clamp, dissolve fade through a layer) and the
// detached borderless window with its own renderer and canvas. Main thread only.
#include "ui/floating_panel.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "draw/dissolve.h"
#include "draw/pixel_font.h"
#include "draw/shapes.h"
#include "platform/display.h"
#include "ui/ui_context.h"

namespace {

// A timestamp so far in the past that any fade counted from it is over. A panel that was never
// opened has this as closed_at, so panel_frame gives it level 0 instead of playing a fade-out at
// start-up.
constexpr double NEVER = -1e9;
// A card keeps this much of itself inside the main window, so it can always be dragged back.
constexpr float KEEP_VISIBLE = 48.0f;
// The detached window's resize band, in logical units.
constexpr float RESIZE_BAND = 6.0f;
// At this minimum the content rectangle is still 136 by 16 units: 160 - 2 * 12 wide and 62 - 22 -
// 2 * 12 high.
constexpr float MIN_WINDOW_W = 160.0f, MIN_WINDOW_H = 62.0f;
// Seconds per level of the fade-out (twelve levels: 0.24 s).
constexpr double FADE_OUT_STEP = 0.02;
// Largest remembered side that window_geometry accepts; anything above counts as no remembered
// geometry at all.
constexpr int WINDOW_SIZE_LIMIT = 16384;

// Same colour with the alpha replaced, not multiplied.
Rgba with_alpha(const Rgba& c, float a) { return Rgba{c.r, c.g, c.b, a}; }

// Adds a half and truncates, so 10.6 gives 11. This rounds to nearest only for values from zero
// up, which is enough for the sizes it is used on.
int round_px(float v) { return (int)(v + 0.5f); }

// The event's window, for the event types that carry one; 0 otherwise.
Uint32 event_window_id(const SDL_Event* e) {
    switch (e->type) {
    case SDL_MOUSEMOTION: return e->motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e->button.windowID;
    case SDL_MOUSEWHEEL: return e->wheel.windowID;
    case SDL_WINDOWEVENT: return e->window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return e->key.windowID;
    // Key, mouse and window events are told apart by window above. Renderer reset events land
    // here, and panel_handle_event treats 0 as belonging to no particular window.
    default: return 0;
    }
}

// The layer's texture belongs to the renderer that made it; when the card changes renderer
// (detach, dock back) the old texture must go before that renderer can take it with it.
void drop_layer(FloatingPanel* p) { layer_release(&p->layer); }

// Tears down from the inside out: the layer and the canvas depend on the renderer, and the
// renderer on the window. The pointers are cleared because null is how the other functions
// recognise a panel without a window of its own, and panel_detach counts on finding canvas null.
void destroy_window(FloatingPanel* p) {
    drop_layer(p);
    if (p->canvas) canvas_destroy(p->canvas);
    if (p->sdl_renderer) SDL_DestroyRenderer(p->sdl_renderer);
    if (p->sdl_window) SDL_DestroyWindow(p->sdl_window);
    p->canvas = nullptr;
    p->sdl_renderer = nullptr;
    p->sdl_window = nullptr;
}

// Same acceptance rule as the main window: at least 100 pixels of the width and the top of the
// header lie on some display's usable area.
bool geometry_on_a_display(int x, int y, int w, int h) {
    // SDL reports an error as a negative count; the loop then does not run and the geometry counts
    // as off every display.
    int displays = SDL_GetNumVideoDisplays();
    for (int i = 0; i < displays; i++) {
        SDL_Rect b;
        if (SDL_GetDisplayUsableBounds(i, &b) != 0) continue;
        // With usable bounds of 1920 by 1040 at (0, 0) and a window 800 wide, x may run from -699
        // to 1819 and y from -9 to 939, and the bottom edge must lie below 50.
        if (x > b.x - w + 100 && x < b.x + b.w - 100 && y > b.y - 10 && y < b.y + b.h - 100 &&
            y + h > b.y + 50)
            return true;
    }
    return false;
}

// Where the detached window opens: centred at the card's size the first time, else where it
// was last. A remembered geometry off every display (a monitor since unplugged, a hand-edited
// file) opens centred at its size instead of somewhere the user cannot reach.
void window_geometry(const FloatingPanel* p, int* x, int* y, int* w, int* h) {
    // panel_init leaves the sizes at 0, so a panel that was never detached fails this test. Both
    // sides must pass; one bad side discards the position too.
    bool remembered = p->window_w >= 1 && p->window_h >= 1 && p->window_w <= WINDOW_SIZE_LIMIT &&
                      p->window_h <= WINDOW_SIZE_LIMIT;
    if (!remembered) {
        *x = *y = SDL_WINDOWPOS_CENTERED;
        *w = round_px(p->card.w);
        *h = round_px(p->card.h);
        return;
    }
    *w = p->window_w;
    *h = p->window_h;
    // Only the position is dropped when this fails; the remembered size is kept.
    if (geometry_on_a_display(p->window_x, p->window_y, *w, *h)) {
        *x = p->window_x;
        *y = p->window_y;
    } else {
        *x = *y = SDL_WINDOWPOS_CENTERED;
    }
}

// Paints the whole card in logical units, the same way for the main canvas, a layer or the
// detached window. The caller has already set up scale and origin, and card must be the rectangle
// the pointer tests use, or the glyphs and their hit areas drift apart.
void draw_chrome(Canvas* c, FloatingPanel* p, const RectF& card) {
    const PanelColours& col = p->colours;
    canvas_fill_rect(c, card.x, card.y, card.w, card.h, &col.background);
    RectF header = panel_header_rect(card);
    canvas_fill_rect(c, header.x, header.y, header.w, header.h, &col.header);
    canvas_pixel_text(c, p->title, card.x + 12, card.y + 7.5f, 1, &col.title, 0);

    // Centre of the detach button: its rectangle starts 44 from the right edge and is 22 wide, so
    // the middle is 33 from the edge and 11 down.
    float cx = card.x + card.w - 33, cy = card.y + 11;
    const Rgba* g = p->hovered_button == 1 ? &col.glyph_hovered : &col.glyph;
    if (p->detached) {
        // One filled square stands for docking back, two overlapping outlines for detaching.
        canvas_fill_rect(c, cx - 4, cy - 4, 8, 8, g);
    } else {
        canvas_stroke_rect(c, cx - 5, cy - 2, 7, 7, 1, g);
        canvas_stroke_rect(c, cx - 2, cy - 5, 7, 7, 1, g);
    }

    // Centre of the close button, half its 22 units from the right edge; cy is unchanged because
    // both buttons sit in the header row.
    cx = card.x + card.w - 11;
    g = p->hovered_button == 2 ? &col.glyph_hovered : &col.glyph;
    canvas_line(c, cx - 4, cy - 4, cx + 4, cy + 4, 1, g);
    canvas_line(c, cx - 4, cy + 4, cx + 4, cy - 4, 1, g);

    RectF content = panel_content_rect(card);
    // The clip keeps the content callback from painting over header and margin. It must be lifted
    // again afterwards, since the same canvas goes on to draw other things.
    canvas_set_clip(c, &content);
    if (p->draw) p->draw(c, p, &content, p->user);
    canvas_set_clip(c, nullptr);
}

// Marks the card closed and starts the fade-out without touching a window; panel_close hides the
// detached window itself. A second call while closed leaves closed_at alone, so a running fade-out
// is not restarted.
void close_now(FloatingPanel* p, double now) {
    if (!p->open) return;
    p->closed_at = now;
    p->open = false;
    p->dragging = false;
}

// Counterpart of the capture taken when a header press starts a drag in panel_pointer.
void end_drag(FloatingPanel* p) {
    p->dragging = false;
    SDL_CaptureMouse(SDL_FALSE);
}

// Reports the event as used whatever the callback answers, and also when there is no callback.
bool call_content(FloatingPanel* p, const SDL_Event* e, float x, float y) {
    if (p->on_event) p->on_event(p, e, x, y, p->user);
    return true;
}

// Pointer events in the card's coordinate space.
bool panel_pointer(FloatingPanel* p, const SDL_Event* e, float px, float py, double now) {
    // A reference, so it follows p->card when a drag or panel_attach changes it; the two flags
    // below keep the state from before the event.
    const RectF& card = p->card;
    const bool inside = rect_contains(card, px, py);
    const bool in_content = rect_contains(panel_content_rect(card), px, py);
    switch (e->type) {
    case SDL_MOUSEMOTION:
        // Stored before any test, also for motion outside the card, because wheel events are
        // placed by this position. Otherwise a wheel turn elsewhere would still hit the card.
        p->last_x = px;
        p->last_y = py;
        // The grab offset stays fixed: a card at x 100 pressed at 130 has drag_dx 30, and a
        // pointer at 250 puts it at 220. Nothing is clamped here; panel_frame does that before
        // drawing.
        if (p->dragging) {
            p->card.x = px - p->drag_dx;
            p->card.y = py - p->drag_dy;
            return true;
        }
        if (!inside) {
            p->hovered_button = 0;
            return false;
        }
        // Close is tested before detach, in the same order as for presses, so the highlighted
        // button is the one a press would act on.
        if (rect_contains(panel_close_rect(card), px, py)) p->hovered_button = 2;
        else if (rect_contains(panel_detach_rect(card), px, py)) p->hovered_button = 1;
        else p->hovered_button = 0;
        if (in_content) call_content(p, e, px, py);
        return true;
    case SDL_MOUSEBUTTONDOWN:
        if (!inside) return false;
        if (e->button.button == SDL_BUTTON_LEFT) {
            // The buttons lie inside the header rectangle, so they must be tested before the drag
            // below.
            if (rect_contains(panel_close_rect(card), px, py)) {
                // Docking first lets the fade-out play in the main window, and the next open finds
                // the card docked. panel_close differs: it only hides the window and the panel
                // stays detached.
                if (p->detached) panel_attach(p, now);
                close_now(p, now);
                return true;
            }
            if (rect_contains(panel_detach_rect(card), px, py)) {
                if (p->detached) panel_attach(p, now);
                else panel_detach(p, now);
                return true;
            }
            // Only a docked card is dragged here. A detached one is moved by the system, which
            // learns the draggable area from panel_hit_test.
            if (!p->detached && rect_contains(panel_header_rect(card), px, py)) {
                p->dragging = true;
                p->drag_dx = px - card.x;
                p->drag_dy = py - card.y;
                // Capture keeps motion and the release coming when the pointer leaves the main
                // window during the drag.
                SDL_CaptureMouse(SDL_TRUE);
                return true;
            }
        }
        // Reached by presses in the content, and by other mouse buttons anywhere on the card.
        // Presses on header or margin are used up without reaching the content.
        if (in_content) call_content(p, e, px, py);
        return true;
    case SDL_MOUSEBUTTONUP:
        // Tested before the inside check, so a drag also ends when the pointer is released off the
        // card, as can happen once the clamp holds the card back.
        if (p->dragging && e->button.button == SDL_BUTTON_LEFT) {
            end_drag(p);
            return true;
        }
        if (!inside) return false;
        // Releases go to the content from anywhere on the card, header and margin included, so a
        // press that began in the content and slid a little outside it still gets its end.
        return call_content(p, e, px, py);
    case SDL_MOUSEWHEEL:
        if (!inside) return false;
        return call_content(p, e, px, py);
    default:
        return false;
    }
}

}  // namespace

RectF panel_header_rect(const RectF& c) { return RectF{c.x, c.y, c.w, PANEL_HEADER}; }
// The 44 is two button widths: on a card at x 100 and 300 wide, detach starts at 356 and close at
// 378, ending at the card's edge at 400. panel_hit_test and draw_chrome repeat these numbers and
// must change with them.
RectF panel_detach_rect(const RectF& c) { return RectF{c.x + c.w - 44, c.y, PANEL_HEADER, PANEL_HEADER}; }
RectF panel_close_rect(const RectF& c) { return RectF{c.x + c.w - 22, c.y, PANEL_HEADER, PANEL_HEADER}; }
RectF panel_content_rect(const RectF& c) {
    // A 300 by 200 card gives a content area of 276 by 154 at offset (12, 34). Cards under 24 wide
    // or 46 high give a negative size.
    return RectF{c.x + PANEL_MARGIN, c.y + PANEL_HEADER + PANEL_MARGIN, c.w - 2 * PANEL_MARGIN,
                 c.h - PANEL_HEADER - 2 * PANEL_MARGIN};
}

void panel_init(FloatingPanel* p, const char* title, float x, float y, float w, float h,
                PanelDrawFn draw, PanelEventFn on_event, void* user) {
    if (!p) return;
    // Wipes everything, so the panel starts closed, docked and without a window. Calling this on a
    // panel that still holds a window or a layer would lose the handles; panel_destroy has to come
    // first.
    memset(p, 0, sizeof *p);
    // Cuts a long title to 23 characters plus the terminator.
    snprintf(p->title, sizeof p->title, "%s", title ? title : "");
    p->card = RectF{x, y, w, h};
    p->docked_x = x;
    p->docked_y = y;
    p->opened_at = p->closed_at = NEVER;
    p->detached_scale = 1.0f;
    p->draw = draw;
    p->on_event = on_event;
    p->user = user;

    // The colours are copied once; a later theme change does not reach a panel that is already
    // initialised.
    const Rgba* t = ui_theme();
    const Rgba& bg = t[1];
    const Rgba& fg = t[7];
    p->colours.background = bg;
    // Five per cent of the way from background to foreground: a channel of 0.1 against 0.9 becomes
    // 0.14.
    p->colours.header = Rgba{bg.r + (fg.r - bg.r) * 0.05f, bg.g + (fg.g - bg.g) * 0.05f,
                             bg.b + (fg.b - bg.b) * 0.05f, bg.a + (fg.a - bg.a) * 0.05f};
    p->colours.title = with_alpha(fg, 0.85f);
    p->colours.glyph = with_alpha(fg, 0.42f);
    p->colours.glyph_hovered = fg;
    p->colours.window_clear = t[0];
}

void panel_open(FloatingPanel* p, double now) {
    // Opening an open panel changes nothing, so its fade-in does not start again.
    if (!p || p->open) return;
    p->opened_at = now;
    p->open = true;
    // A panel closed through panel_close while detached still has its window, only hidden.
    if (p->detached && p->sdl_window) {
        SDL_ShowWindow(p->sdl_window);
        SDL_RaiseWindow(p->sdl_window);
    }
}

void panel_raise(FloatingPanel* p) {
    if (p && p->open && p->detached && p->sdl_window) SDL_RaiseWindow(p->sdl_window);
}

void panel_close(FloatingPanel* p, double now) {
    if (!p || !p->open) return;
    close_now(p, now);
    // Hidden rather than destroyed, so renderer and canvas are ready for the next open. A detached
    // card has no visible fade-out for this reason.
    if (p->detached && p->sdl_window) SDL_HideWindow(p->sdl_window);
}

void panel_toggle(FloatingPanel* p, double now) {
    if (!p) return;
    if (p->open) panel_close(p, now);
    else panel_open(p, now);
}

bool panel_is_open(const FloatingPanel* p) { return p && p->open; }
bool panel_is_detached(const FloatingPanel* p) { return p && p->detached; }

bool panel_contains(const FloatingPanel* p, float x, float y) {
    return p && p->open && !p->detached && rect_contains(p->card, x, y);
}

bool panel_detach(FloatingPanel* p, double now) {
    if (!p) return false;
    if (p->detached) return true;
    // Done before the window is tried, so a failure further down leaves the panel docked and open.
    if (!p->open) {
        p->open = true;
        p->opened_at = now;
    }
    // The card's origin becomes (0, 0) in its own window, so the docked position has to be saved
    // for panel_attach and panel_placement.
    p->docked_x = p->card.x;
    p->docked_y = p->card.y;
    p->dragging = false;

    int x, y, w, h;
    window_geometry(p, &x, &y, &w, &h);
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    p->sdl_window = SDL_CreateWindow(p->title, x, y, w, h,
                                     SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE | SDL_WINDOW_BORDERLESS);
    if (p->sdl_window) {
        // Target textures are requested because the fade draws the card into a layer first. The
        // software renderer is the fallback when no accelerated one can be had.
        p->sdl_renderer = SDL_CreateRenderer(p->sdl_window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE);
        if (!p->sdl_renderer)
            p->sdl_renderer = SDL_CreateRenderer(p->sdl_window, -1, SDL_RENDERER_SOFTWARE | SDL_RENDERER_TARGETTEXTURE);
    }
    if (p->sdl_renderer) p->canvas = canvas_create(p->sdl_renderer);
    // Each step above runs only if the one before it worked, so a null canvas covers a failure of
    // window, renderer or canvas alike.
    if (!p->canvas) {
        // The docked layer is untouched: destroy_window must not release it here.
        if (p->sdl_renderer) SDL_DestroyRenderer(p->sdl_renderer);
        if (p->sdl_window) SDL_DestroyWindow(p->sdl_window);
        p->sdl_renderer = nullptr;
        p->sdl_window = nullptr;
        return false;
    }
    drop_layer(p);  // it was made on the main window's renderer
    p->detached_scale = platform_window_dpi_scale(p->sdl_window);
    // Written as a negated comparison so that a NaN scale is replaced as well as zero and negative
    // ones.
    if (!(p->detached_scale > 0)) p->detached_scale = 1.0f;
    SDL_SetWindowMinimumSize(p->sdl_window, (int)(MIN_WINDOW_W * p->detached_scale),
                             (int)(MIN_WINDOW_H * p->detached_scale));
    // SDL keeps this pointer for later calls, so the panel must not move in memory while its
    // window exists.
    SDL_SetWindowHitTest(p->sdl_window, panel_hit_test, p);
    // Restarts the fade-in for the new window; panel_restore backdates it again to skip the fade.
    p->opened_at = now;
    p->card.x = 0;
    p->card.y = 0;
    p->detached = true;
    return true;
}

void panel_attach(FloatingPanel* p, double now) {
    if (!p || !p->detached) return;
    if (p->sdl_window) {
        // Read while the window still exists. The next detach and panel_placement use these
        // values.
        SDL_GetWindowPosition(p->sdl_window, &p->window_x, &p->window_y);
        SDL_GetWindowSize(p->sdl_window, &p->window_w, &p->window_h);
        // Docked by a press in the window (its dock or close button): the release never
        // comes, and the card's first drag would find the button still counted as held.
        platform_window_release_pointer(p->sdl_window);
    }
    destroy_window(p);
    // Only the position comes back; the card keeps the width and height it had in the window.
    p->card.x = p->docked_x;
    p->card.y = p->docked_y;
    p->opened_at = now;
    p->detached = false;
    // The pointer was over a button of the window that has just gone, so its highlight would
    // otherwise stay on the docked card.
    p->hovered_button = 0;
}

SDL_HitTestResult panel_hit_test(SDL_Window* window, const SDL_Point* point, void* data) {
    const FloatingPanel* p = static_cast<const FloatingPanel*>(data);
    if (!p || !point) return SDL_HITTEST_NORMAL;
    // The point and window size arrive in window coordinates and are divided by the scale, so that
    // the band and header compare in logical units. At scale 2 the 6 unit band is 12 wide.
    float s = p->detached_scale > 0 ? p->detached_scale : 1.0f;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(window, &ww, &wh);
    const float W = ww / s, H = wh / s;
    const float x = point->x / s, y = point->y / s;
    const bool left = x < RESIZE_BAND, right = x > W - RESIZE_BAND;
    const bool top = y < RESIZE_BAND, bottom = y > H - RESIZE_BAND;
    // Corners come first, because a corner point also satisfies both single-edge tests.
    if (top && left) return SDL_HITTEST_RESIZE_TOPLEFT;
    if (top && right) return SDL_HITTEST_RESIZE_TOPRIGHT;
    if (bottom && left) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    if (bottom && right) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    if (top) return SDL_HITTEST_RESIZE_TOP;
    if (bottom) return SDL_HITTEST_RESIZE_BOTTOM;
    if (left) return SDL_HITTEST_RESIZE_LEFT;
    if (right) return SDL_HITTEST_RESIZE_RIGHT;
    // The last 44 units hold the two buttons. They must stay normal, as the system takes presses
    // on a draggable area for moving the window and panel_pointer would not see them.
    if (y < PANEL_HEADER && x < p->card.w - 44) return SDL_HITTEST_DRAGGABLE;
    return SDL_HITTEST_NORMAL;
}

bool panel_handle_event(FloatingPanel* p, const SDL_Event* e, float main_scale, double now) {
    if (!p || !e) return false;
    const Uint32 id = event_window_id(e);
    // Events of the panel's own window are handled here in full; the docked branch below is for a
    // card inside the main window.
    if (p->detached && p->sdl_window && id != 0 && id == SDL_GetWindowID(p->sdl_window)) {
        const float s = p->detached_scale > 0 ? p->detached_scale : 1.0f;
        switch (e->type) {
        case SDL_WINDOWEVENT:
            // The scale is read again along with the size, and the card updated at once, so
            // pointer events before the next frame already test against the new rectangle.
            if (e->window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                p->detached_scale = platform_window_dpi_scale(p->sdl_window);
                if (!(p->detached_scale > 0)) p->detached_scale = 1.0f;
                int w = 0, h = 0;
                if (SDL_GetRendererOutputSize(p->sdl_renderer, &w, &h) == 0 && w >= 1 && h >= 1) {
                    p->card.w = w / p->detached_scale;
                    p->card.h = h / p->detached_scale;
                }
            } else if (e->window.event == SDL_WINDOWEVENT_LEAVE) {
                p->hovered_button = 0;
            } else if (e->window.event == SDL_WINDOWEVENT_CLOSE) {
                // Docks first, so that the window is gone and the card fades out in the main
                // window.
                panel_attach(p, now);
                close_now(p, now);
            }
            return true;
        case SDL_MOUSEMOTION:
            // The result is ignored: a pointer event in the panel's own window cannot concern
            // anything else, so it always counts as consumed.
            panel_pointer(p, e, e->motion.x / s, e->motion.y / s, now);
            return true;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            panel_pointer(p, e, e->button.x / s, e->button.y / s, now);
            return true;
        case SDL_MOUSEWHEEL:
            // Wheel events are placed at the last motion position, which is already in logical
            // units and needs no scaling.
            panel_pointer(p, e, p->last_x, p->last_y, now);
            return true;
        default:
            return false;
        }
    }
    // These events gave window id 0 above. They are passed to the panel's canvas but not consumed,
    // as they do not say which renderer they concern.
    if ((e->type == SDL_RENDER_TARGETS_RESET || e->type == SDL_RENDER_DEVICE_RESET) && p->detached) {
        canvas_device_reset(p->canvas);
        return false;
    }
    if (!p->detached && p->open) {
        const float s = main_scale > 0 ? main_scale : 1.0f;
        switch (e->type) {
        case SDL_MOUSEMOTION:
            return panel_pointer(p, e, e->motion.x / s, e->motion.y / s, now);
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return panel_pointer(p, e, e->button.x / s, e->button.y / s, now);
        case SDL_MOUSEWHEEL:
            return panel_pointer(p, e, p->last_x, p->last_y, now);
        default:
            return false;
        }
    }
    if (e->type == SDL_MOUSEBUTTONUP && p->dragging) end_drag(p);
    return false;
}

void panel_frame(FloatingPanel* p, Canvas* main_canvas, float W, float H, double now, bool reduce_motion) {
    if (!p) return;
    int level;
    // With reduced motion the card jumps between hidden and full, and no extra frames are
    // requested.
    if (reduce_motion) {
        level = p->open ? PANEL_LEVEL_FULL : 0;
    } else if (p->open) {
        level = dissolve_level(now - p->opened_at);
    } else {
        // Each 0.02 s takes one level off: 0.05 s after closing is 2.5 steps, so level 12 - 2 =
        // 10. The comparison is made on the double, because the steps since NEVER would not fit an
        // int.
        double steps = (now - p->closed_at) / FADE_OUT_STEP;
        level = steps >= PANEL_LEVEL_FULL ? 0 : PANEL_LEVEL_FULL - (int)steps;
        // A clock reading earlier than closed_at gives negative steps and a level above full,
        // which the limits here catch.
        if (level < 0) level = 0;
        if (level > PANEL_LEVEL_FULL) level = PANEL_LEVEL_FULL;
    }
    p->fade_level = level;
    // Dissolving in or out: every step is a frame.
    if (level > 0 && level < PANEL_LEVEL_FULL) draw_request_frame();

    if (p->detached) {
        // A closed detached panel has its window hidden, so there is nothing to draw or present.
        if (!p->open || !p->sdl_renderer || !p->canvas) return;
        int pw = 0, ph = 0;
        if (SDL_GetRendererOutputSize(p->sdl_renderer, &pw, &ph) != 0 || pw <= 0 || ph <= 0) return;
        const float s = p->detached_scale > 0 ? p->detached_scale : 1.0f;
        // Follows the window every frame, so drawing does not depend on a size event having been
        // handled.
        p->card.w = pw / s;
        p->card.h = ph / s;
        const Rgba& clear = p->colours.window_clear;
        SDL_SetRenderDrawColor(p->sdl_renderer, colour_byte(clear.r), colour_byte(clear.g), colour_byte(clear.b), 255);
        SDL_RenderClear(p->sdl_renderer);
        canvas_begin(p->canvas, 0, 0, s);
        ui_suppress(true);
        // A fully visible card is drawn straight into the window. The layer is only needed while
        // dissolving; if it cannot be prepared, this frame shows just the clear colour.
        if (level >= PANEL_LEVEL_FULL) {
            draw_chrome(p->canvas, p, p->card);
        } else if (layer_prepare(p->canvas, &p->layer, pw, ph) == 0) {
            const Rgba transparent{0, 0, 0, 0};
            canvas_begin_layer(p->canvas, &p->layer, &transparent);
            draw_chrome(p->canvas, p, p->card);
            canvas_end_layer(p->canvas);
            canvas_dissolve_layer(p->canvas, &p->layer, level, 2);
            canvas_draw_layer(p->canvas, &p->layer, 0, 0);
        }
        ui_suppress(false);
        canvas_end(p->canvas);
        SDL_RenderPresent(p->sdl_renderer);
        return;
    }

    RectF& c = p->card;
    // Runs before the level test, so even a hidden card's position follows a shrinking window. A
    // 200 wide card dragged to x -180 would show 20 units and is put back to -152, showing 48.
    if (c.x + c.w < KEEP_VISIBLE) c.x = KEEP_VISIBLE - c.w;
    // The right edge stays inside, so the header's detach and close buttons are always on
    // screen; a card wider than the window hangs off to the left instead.
    if (c.x + c.w > W) c.x = W - c.w;
    if (c.y < 0) c.y = 0;
    if (c.y > H - PANEL_HEADER) c.y = H - PANEL_HEADER;
    if (level <= 0 || !main_canvas) return;
    const float s = canvas_scale(main_canvas);
    // The layer is sized in pixels, not logical units, so the card stays sharp at any scale.
    const int pw = round_px(c.w * s), ph = round_px(c.h * s);
    if (pw <= 0 || ph <= 0) return;
    if (layer_prepare(main_canvas, &p->layer, pw, ph) != 0) return;
    ui_add_region(c, CURSOR_HAND);
    ui_add_region(panel_header_rect(c), CURSOR_MOVE);
    ui_add_region(panel_detach_rect(c), CURSOR_HAND);
    ui_add_region(panel_close_rect(c), CURSOR_HAND);
    const Rgba transparent{0, 0, 0, 0};
    canvas_begin_layer(main_canvas, &p->layer, &transparent);
    // Moves the card's top left corner to the layer's pixel (0, 0): a card at (100, 50) with scale
    // 1.5 gets the origin (-150, -75). It has to be reset before the layer is drawn back at the
    // card's real position.
    canvas_set_origin(main_canvas, -c.x * s, -c.y * s);
    draw_chrome(main_canvas, p, c);
    canvas_set_origin(main_canvas, 0, 0);
    canvas_end_layer(main_canvas);
    canvas_dissolve_layer(main_canvas, &p->layer, level, 2);
    canvas_draw_layer(main_canvas, &p->layer, c.x, c.y);
}

PanelPlacement panel_placement(const FloatingPanel* p) {
    PanelPlacement out{};
    if (!p) return out;
    out.open = p->open;
    out.detached = p->detached;
    // While detached, card.x and card.y are the window's own origin, so the docked position comes
    // from the saved pair.
    if (p->detached) {
        out.docked_x = p->docked_x;
        out.docked_y = p->docked_y;
    } else {
        out.docked_x = p->card.x;
        out.docked_y = p->card.y;
    }
    // A live window is asked directly; otherwise the geometry from the last attach or restore is
    // reported.
    if (p->detached && p->sdl_window) {
        SDL_GetWindowPosition(p->sdl_window, &out.window_x, &out.window_y);
        SDL_GetWindowSize(p->sdl_window, &out.window_w, &out.window_h);
    } else {
        out.window_x = p->window_x;
        out.window_y = p->window_y;
        out.window_w = p->window_w;
        out.window_h = p->window_h;
    }
    return out;
}

void panel_restore(FloatingPanel* p, const PanelPlacement* pl, double now) {
    if (!p || !pl) return;
    // Must come before the assignments below, since panel_attach writes the old window's geometry
    // into the same fields.
    if (p->detached) panel_attach(p, now);
    p->window_x = pl->window_x;
    p->window_y = pl->window_y;
    p->window_w = pl->window_w;
    p->window_h = pl->window_h;
    p->open = pl->open;
    // A docked position that is not a number would never be pulled back by the clamp; such
    // a line keeps the start position. Finite values far away are clamped on the next frame.
    if (std::isfinite(pl->docked_x) && std::isfinite(pl->docked_y)) {
        p->card.x = pl->docked_x;
        p->card.y = pl->docked_y;
    }
    p->docked_x = p->card.x;
    p->docked_y = p->card.y;
    // Backdated by ten seconds so that an open panel appears fully visible instead of fading in.
    p->opened_at = now - 10;
    p->closed_at = NEVER;
    // panel_detach sets opened_at to now, so it is backdated a second time. If the window cannot
    // be made the panel stays docked and open; a placement that was detached but closed comes back
    // docked.
    if (pl->detached && pl->open && panel_detach(p, now)) p->opened_at = now - 10;
}

void panel_destroy(FloatingPanel* p) {
    if (!p) return;
    // Tests the handles and not the open flag, because a closed detached panel still owns a hidden
    // window.
    if (p->sdl_window || p->sdl_renderer || p->canvas) destroy_window(p);
    p->detached = false;
    // For a docked panel the layer lives on the main window's renderer, so this has to run before
    // that renderer is destroyed.
    layer_release(&p->layer);
}
