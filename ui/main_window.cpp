// The borderless main window: placement checks, hit testing, the event filter and the
// live-redraw watch. Main thread only (SDL calls the hit test and the watch there too).
#include "ui/main_window.h"

#include <cstdlib>
#include <cstring>

#include "platform/display.h"

namespace {

// Largest side taken over from a saved placement. Exactly 16384 still passes; above it the saved
// position is dropped and the side is limited to the first display.
constexpr int PLACEMENT_MAX_SIZE = 16384;

// At least 100 pixels of the window's width and the top of its caption lie on the display.
bool placement_fits_display(const WindowPlacement& p, const SDL_Rect& b) {
    // On a display with usable bounds 1920 by 1040 at (0, 0), a window 1120 wide is accepted with
    // x from -1019 to 1819 and y from -9 to 939.
    return p.x > b.x - p.w + 100 && p.x < b.x + b.w - 100 && p.y > b.y - 10 && p.y < b.y + b.h - 100 &&
           p.y + p.h > b.y + 50;
}

bool placement_on_some_display(const WindowPlacement& p) {
    int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; i++) {
        SDL_Rect bounds;
        // A display whose bounds cannot be read is skipped, so the others can still accept the
        // window.
        if (SDL_GetDisplayUsableBounds(i, &bounds) != 0) continue;
        if (placement_fits_display(p, bounds)) return true;
    }
    return false;
}

// Takes logical coordinates. Rectangles without a positive width are ignored, so an entry can be
// left empty.
bool in_no_drag(const MainWindow* w, float x, float y) {
    for (int i = 0; i < w->no_drag_count; i++)
        if (w->no_drag[i].w > 0 && rect_contains(w->no_drag[i], x, y)) return true;
    return false;
}

// SDL calls this as events are queued, which still happens while a system move or resize keeps the
// main loop from running. SDL ignores a watch's return value, so the event itself goes on
// unchanged.
int main_window_event_watch(void* data, SDL_Event* event) {
    MainWindow* w = (MainWindow*)data;
    // in_live_redraw stops a redraw that itself causes window events from entering again.
    if (event->type != SDL_WINDOWEVENT || !w->window || !w->shown || w->in_live_redraw || !w->live_redraw) return 0;
    if (event->window.windowID != SDL_GetWindowID(w->window)) return 0;
    switch (event->window.event) {
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        w->in_live_redraw = true;
        w->live_redraw(w->live_redraw_user);
        w->in_live_redraw = false;
        break;
    default:
        break;
    }
    return 0;
}

// The true answer for a point, without the change main_window_hit_test makes for caption presses.
// The order matters: resize edges, then overlays, then caption, with buttons and no-drag areas cut
// out of the caption.
SDL_HitTestResult hit_test_point(const MainWindow* w, SDL_Window* window, const SDL_Point* point) {
    Uint32 flags = SDL_GetWindowFlags(window);
    if (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) return SDL_HITTEST_NORMAL;
    int px = point->x, py = point->y;
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    // A maximized window has no resize edges, so its caption can be grabbed right up to the top of
    // the screen.
    if (!(flags & SDL_WINDOW_MAXIMIZED) && width > 0 && height > 0) {
        // Six logical units in window pixels, rounded: 9 at scale 1.5, 12 at scale 2.
        int t = (int)(w->scale * 6 + 0.5f);
        if (py < t) {
            // Corners are decided before plain edges, since a corner point lies in two edge strips
            // at once.
            if (px < t) return SDL_HITTEST_RESIZE_TOPLEFT;
            if (px >= width - t) return SDL_HITTEST_RESIZE_TOPRIGHT;
        }
        if (py >= height - t) {
            if (px < t) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
            if (px >= width - t) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
        }
        if (py < t) return SDL_HITTEST_RESIZE_TOP;
        if (py >= height - t) return SDL_HITTEST_RESIZE_BOTTOM;
        if (px < t) return SDL_HITTEST_RESIZE_LEFT;
        if (px >= width - t) return SDL_HITTEST_RESIZE_RIGHT;
    }
    float scale = w->scale > 0 ? w->scale : 1.0f;
    float x = px / scale, y = py / scale;
    // An overlay over the caption takes its own clicks, so it must be asked before anything is
    // called draggable.
    if (w->overlay_test && w->overlay_test(x, y, w->overlay_user)) return SDL_HITTEST_NORMAL;
    // A caption height of 0, as set by main_window_create, means nothing can be dragged until
    // main_window_set_caption_height is called.
    if (w->caption_height <= 0 || y >= w->caption_height) return SDL_HITTEST_NORMAL;
    // The system would keep presses on a draggable area, and the buttons would never see their
    // clicks.
    for (const RectF& r : w->button_rects)
        if (rect_contains(r, x, y)) return SDL_HITTEST_NORMAL;
    if (in_no_drag(w, x, y)) return SDL_HITTEST_NORMAL;
    return SDL_HITTEST_DRAGGABLE;
}

// Pixels the pointer moves with a caption press held before the press becomes a move: a
// click (or the two of a double click) that shakes a little stays a click.
constexpr int CAPTION_DRAG_THRESHOLD = 4;

bool in_caption(const MainWindow* w, int px, int py) {
    SDL_Point point{px, py};
    // Asks hit_test_point and not main_window_hit_test, which answers normal for the caption
    // whenever this path is enabled.
    return hit_test_point(w, w->window, &point) == SDL_HITTEST_DRAGGABLE;
}

// Turns a caption press into a window move by hand where the hit test leaves presses to the
// window. A left press arms it, a release disarms it, and motion past the threshold hands the move
// to the platform.
void caption_pointer(MainWindow* w, const SDL_Event* e) {
    CaptionPresses& c = w->caption_presses;
    if (!c.enabled) return;
    // Window coordinates: the window stays where it is until the move begins.
    if (e->type == SDL_MOUSEBUTTONDOWN && e->button.button == SDL_BUTTON_LEFT) {
        // At this stage dragging only means that a press in the caption is held; the window has
        // not moved yet.
        c.dragging = in_caption(w, e->button.x, e->button.y);
        c.press_x = e->button.x;
        c.press_y = e->button.y;
    } else if (e->type == SDL_MOUSEBUTTONUP && e->button.button == SDL_BUTTON_LEFT) {
        c.dragging = false;
    } else if (e->type == SDL_MOUSEMOTION && c.dragging) {
        // Either axis is enough: from a press at (200, 10), motion to (203, 13) is still a click
        // and (204, 10) starts the move.
        if (abs(e->motion.x - c.press_x) < CAPTION_DRAG_THRESHOLD && abs(e->motion.y - c.press_y) < CAPTION_DRAG_THRESHOLD)
            return;
        // Cleared before the move is requested, so one press makes one attempt even if the
        // platform refuses it.
        c.dragging = false;
        // The window manager has the pointer from here to the release, which the window then
        // never sees: it lets go of the button first.
        if (platform_window_begin_move(w->window)) platform_window_release_pointer(w->window);
    }
}

}  // namespace

void caption_layout(CaptionButtons* buttons, float width, float top) {
    // Left to right minimize, maximize, close, each 30 wide with gaps of 5. For a width of 1120
    // they start at 1015, 1050 and 1085, and the last ends 5 units before the edge. The index
    // order is what main_window_handle_event relies on.
    buttons->rects[0] = {width - 105, top, 30, 22};
    buttons->rects[1] = {width - 70, top, 30, 22};
    buttons->rects[2] = {width - 35, top, 30, 22};
}

float window_dpi_scale(SDL_Window* window) { return platform_window_dpi_scale(window); }

bool main_window_create(MainWindow* w, const char* title, const WindowPlacement* placement, int min_width,
                        int min_height, bool vsync) {
    // Clears every field, so callbacks, caption height and no-drag areas have to be set after this
    // call, and w must not hold a live window.
    memset(w, 0, sizeof *w);
    w->scale = 1.0f;

    int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED, width = 1120, height = 720;
    // The default size applies without a placement or with an empty one. The saved size is used
    // even when the saved position is rejected and the window is centred.
    if (placement && placement->w > 0 && placement->h > 0) {
        width = placement->w;
        height = placement->h;
        if (placement->w <= PLACEMENT_MAX_SIZE && placement->h <= PLACEMENT_MAX_SIZE &&
            placement_on_some_display(*placement)) {
            x = placement->x;
            y = placement->y;
            // Kept so that main_window_placement has something to return before the window is
            // shown.
            w->placement = *placement;
            w->placement.valid = true;
        } else {
            w->placement.maximized = placement->maximized;
        }
        // SDL refuses windows over 16384 pixels, which would keep the program from ever
        // starting again with such a settings file; limit the size as a window manager would.
        SDL_Rect bounds;
        // Only a side over the limit is replaced; the other keeps its saved value.
        if ((width > PLACEMENT_MAX_SIZE || height > PLACEMENT_MAX_SIZE) && SDL_GetDisplayUsableBounds(0, &bounds) == 0) {
            if (width > PLACEMENT_MAX_SIZE) width = bounds.w;
            if (height > PLACEMENT_MAX_SIZE) height = bounds.h;
        }
    }

    // Created hidden; main_window_show makes it visible after the work area has been set up.
    w->window = SDL_CreateWindow(title, x, y, width, height,
                                 SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE | SDL_WINDOW_BORDERLESS |
                                     SDL_WINDOW_HIDDEN);
    if (!w->window) return false;
    SDL_SetWindowResizable(w->window, SDL_TRUE);

    // Needs the window, and has to be known before the minimum size is converted to pixels below.
    w->scale = window_dpi_scale(w->window);
    w->min_width = (float)min_width;
    w->min_height = (float)min_height;

    Uint32 flags = SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE | (vsync ? SDL_RENDERER_PRESENTVSYNC : 0);
    w->renderer = SDL_CreateRenderer(w->window, -1, flags);
    // The fallback asks for no vsync, so presenting may not wait for the display with it.
    if (!w->renderer) w->renderer = SDL_CreateRenderer(w->window, -1, SDL_RENDERER_SOFTWARE | SDL_RENDERER_TARGETTEXTURE);
    if (!w->renderer) {
        SDL_DestroyWindow(w->window);
        w->window = nullptr;
        return false;
    }
    // Only now: an OpenGL renderer on X11 re-creates the native window, and the new one
    // would carry no minimum size.
    SDL_SetWindowMinimumSize(w->window, (int)(min_width * w->scale), (int)(min_height * w->scale));
    w->caption_presses.enabled = platform_caption_presses_go_to_window_manager();
    // SDL holds on to w until the hit test is removed, so the struct must stay at its address.
    SDL_SetWindowHitTest(w->window, main_window_hit_test, w);
    main_window_refresh(w);
    return true;
}

void main_window_destroy(MainWindow* w) {
    if (!w) return;
    // Goes first, so that events raised while tearing down cannot call the redraw with a half
    // destroyed window.
    if (w->live_redraw) SDL_DelEventWatch(main_window_event_watch, w);
    w->live_redraw = nullptr;
    w->caption_presses.enabled = false;
    if (w->window) SDL_SetWindowHitTest(w->window, nullptr, nullptr);
    // The renderer draws into the window and therefore goes before it. Cleared pointers make a
    // second call harmless.
    if (w->renderer) SDL_DestroyRenderer(w->renderer);
    if (w->window) SDL_DestroyWindow(w->window);
    w->renderer = nullptr;
    w->window = nullptr;
}

// Reads scale, size and state back from SDL and derives the layout from them. Call it after a size
// or display change; the event handler updates only the state flags.
void main_window_refresh(MainWindow* w) {
    if (!w || !w->window) return;
    Uint32 flags = SDL_GetWindowFlags(w->window);
    w->scale = window_dpi_scale(w->window);
    if (w->renderer) SDL_GetRendererOutputSize(w->renderer, &w->pixel_width, &w->pixel_height);
    w->focused = flags & SDL_WINDOW_INPUT_FOCUS;
    w->minimized = flags & SDL_WINDOW_MINIMIZED;
    w->maximized = flags & SDL_WINDOW_MAXIMIZED;
    w->fullscreen = flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP);
    // Logical size from pixels: 1680 pixels at scale 1.5 are 1120 units.
    w->width = w->pixel_width / w->scale;
    w->height = w->pixel_height / w->scale;
    caption_layout(&w->caption_buttons, w->width, 11);
    w->caption_buttons.maximized = w->maximized;
    // Hit test and clicks read button_rects, so this copy must follow each new layout.
    memcpy(w->button_rects, w->caption_buttons.rects, sizeof w->button_rects);
}

void main_window_show(MainWindow* w) {
    if (!w || !w->window || w->shown) return;
    // Set before the first maximize: borderless windows would otherwise cover the taskbar.
    platform_maximize_to_work_area(w->window);
    if (w->placement.maximized) SDL_MaximizeWindow(w->window);
    SDL_ShowWindow(w->window);
    w->shown = true;
    // Maximizing and showing can change size and flags, so the values from creation are read
    // again.
    main_window_refresh(w);
}

void main_window_toggle_maximize(MainWindow* w) {
    if (!w || !w->window) return;
    // Asks SDL for the state instead of w->maximized, which lags until the event has been handled.
    if (SDL_GetWindowFlags(w->window) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(w->window);
    else SDL_MaximizeWindow(w->window);
}

SDL_HitTestResult main_window_hit_test(SDL_Window* window, const SDL_Point* point, void* data) {
    MainWindow* w = (MainWindow*)data;
    // data is the MainWindow given to SDL_SetWindowHitTest in main_window_create.
    SDL_HitTestResult result = hit_test_point(w, window, point);
    // The caption's presses stay the window's own until they drag (caption_pointer).
    if (w->caption_presses.enabled && result == SDL_HITTEST_DRAGGABLE) return SDL_HITTEST_NORMAL;
    return result;
}

bool main_window_handle_event(MainWindow* w, const SDL_Event* e) {
    if (!w || !w->window) return false;
    if (e->type == SDL_QUIT) {
        // Only noted here and not consumed, so the rest of the program still sees the quit event.
        w->close_requested = true;
        return false;
    }
    Uint32 id = SDL_GetWindowID(w->window);
    if (e->type == SDL_WINDOWEVENT) {
        // Detached panels have windows of their own; their events must not change this window's
        // state.
        if (e->window.windowID != id) return false;
        switch (e->window.event) {
        case SDL_WINDOWEVENT_MINIMIZED: w->minimized = true; break;
        case SDL_WINDOWEVENT_MAXIMIZED: w->minimized = false; w->maximized = true; break;
        case SDL_WINDOWEVENT_RESTORED: w->minimized = false; w->maximized = false; break;
        case SDL_WINDOWEVENT_LEAVE: w->hovered_button = 0; break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: w->focused = true; break;
        case SDL_WINDOWEVENT_FOCUS_LOST: w->focused = false; break;
        case SDL_WINDOWEVENT_CLOSE: w->close_requested = true; break;
        default: break;
        }
        return false;
    }
    // Has to come before the filter below, which returns for everything but left button events.
    if (e->type == SDL_MOUSEMOTION && e->motion.windowID == id) caption_pointer(w, e);
    if ((e->type != SDL_MOUSEBUTTONDOWN && e->type != SDL_MOUSEBUTTONUP) || e->button.windowID != id ||
        e->button.button != SDL_BUTTON_LEFT)
        return false;
    caption_pointer(w, e);
    // Button events come in window coordinates, while button_rects and the caption height are
    // logical.
    float scale = w->scale > 0 ? w->scale : 1.0f;
    float x = e->button.x / scale, y = e->button.y / scale;
    int hit = 0;  // 1 minimize, 2 maximize, 3 close; tested close first
    for (int i = 2; i >= 0 && !hit; i--)
        if (rect_contains(w->button_rects[i], x, y)) hit = i + 1;
    // The buttons act on the press. A release over one is still consumed, so it does not count as
    // a click on something else.
    if (e->type == SDL_MOUSEBUTTONUP) return hit != 0;
    if (hit == 3) {
        w->close_requested = true;
        return true;
    }
    if (hit == 2) {
        main_window_toggle_maximize(w);
        return true;
    }
    if (hit == 1) {
        SDL_MinimizeWindow(w->window);
        return true;
    }
    // A double click on the free caption maximizes or restores. The top 6 units are left out
    // because they belong to the resize edge.
    if (w->caption_height > 0 && e->button.clicks == 2 && y > 6 && y < w->caption_height &&
        !(w->overlay_test && w->overlay_test(x, y, w->overlay_user)) && !in_no_drag(w, x, y)) {
        w->caption_presses.dragging = false;  // a shaky second press does not move the new size
        main_window_toggle_maximize(w);
        return true;
    }
    return false;
}

WindowPlacement main_window_placement(const MainWindow* w) {
    // Starts from the remembered placement and replaces only what the window's present state can
    // tell.
    WindowPlacement p = w->placement;
    if (!w->window || !w->shown) return p;
    Uint32 flags = SDL_GetWindowFlags(w->window);
    bool fullscreen = flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP);
    bool minimized = flags & SDL_WINDOW_MINIMIZED;
    bool maximized = flags & SDL_WINDOW_MAXIMIZED;
    // Minimized and fullscreen windows keep the remembered flag, as their state does not say what
    // they will return to.
    if (!fullscreen && !minimized) p.maximized = maximized;
    // Only a normal window's geometry is worth saving; a maximized one would store the work area
    // as its restored size.
    if (!fullscreen && !minimized && !maximized) {
        int x, y, width, height;
        SDL_GetWindowPosition(w->window, &x, &y);
        SDL_GetWindowSize(w->window, &width, &height);
        if (width > 0 && height > 0) {
            p.x = x;
            p.y = y;
            p.w = width;
            p.h = height;
            p.valid = true;
        }
    }
    return p;
}

bool main_window_mouse(const MainWindow* w, float* x, float* y) {
    if (!w || !w->window) {
        *x = *y = -1;
        return false;
    }
    int gx, gy, wx, wy;
    // Global position minus window position works without a recent motion event, and also when the
    // pointer is outside the window.
    SDL_GetGlobalMouseState(&gx, &gy);
    SDL_GetWindowPosition(w->window, &wx, &wy);
    float scale = w->scale > 0 ? w->scale : 1.0f;
    *x = (gx - wx) / scale;
    *y = (gy - wy) / scale;
    SDL_Window* focus = SDL_GetMouseFocus();
    // The coordinates are filled in even when this is false. No focus window at all is accepted,
    // but another window of the program under the pointer, such as a detached panel, is not.
    return (!focus || focus == w->window) && !w->minimized && *x >= 0 && *x < w->width && *y >= 0 && *y < w->height;
}

void main_window_set_caption_height(MainWindow* w, float height) { w->caption_height = height; }

// The test receives logical coordinates, and is asked from the hit test as well as for double
// clicks, so it should be quick and change nothing.
void main_window_set_overlay_test(MainWindow* w, bool (*test)(float, float, void*), void* user) {
    w->overlay_test = test;
    w->overlay_user = user;
}

void main_window_set_no_drag(MainWindow* w, const RectF* rects, int count) {
    // Limited to the fixed array, with extra rectangles dropped. They are copied, so the caller's
    // array need not outlive the call, and with a count of 0 rects may be null.
    if (count < 0) count = 0;
    if (count > MAIN_WINDOW_NO_DRAG_MAX) count = MAIN_WINDOW_NO_DRAG_MAX;
    if (count) memcpy(w->no_drag, rects, sizeof(RectF) * count);
    w->no_drag_count = count;
}

void main_window_set_live_redraw(MainWindow* w, void (*fn)(void*), void* user) {
    // Removes the earlier watch first, so setting a callback twice does not leave two registered.
    // A null fn simply turns live redraw off.
    if (w->live_redraw) SDL_DelEventWatch(main_window_event_watch, w);
    w->live_redraw = fn;
    w->live_redraw_user = user;
    // Where moving a window does not block the event loop (X11) the main loop keeps
    // painting by itself, and a second frame from inside the event pump would only cost time.
    if (fn && platform_window_moves_block_loop()) SDL_AddEventWatch(main_window_event_watch, w);
}
