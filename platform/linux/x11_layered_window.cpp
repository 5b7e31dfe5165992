// Desktop overlay windows on X11: override-redirect windows on a connection of their own,
// 32-bit ARGB when a compositing manager blends, otherwise a frozen copy of the screen with
// the bitmap blended over it (picker) or a shape mask (border, preview). Main thread.
#include "platform/layered_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/linux/session_linux.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/xsettings.h"

struct LayeredNative {
    Window window;
    Colormap colormap;  // own colormap of the ARGB visual, else 0
    GC gc;
    bool argb;           // the compositing manager blends our alpha
    bool frozen;         // blended over `backdrop` here
    bool mapped;
    bool obscured;
    bool lost;           // unmapped or destroyed by someone else
    double last_raise;
    uint32_t* backdrop;  // the screen beneath at creation (frozen, no ARGB)
    uint32_t* own_pixels;  // the caller's buffer when it is not the image itself
    XImage* image;       // what is put to the window
    bool use_shm;
    XShmSegmentInfo shm;
    XRectangle* shape_rects;  // bounding shape of a plain window without compositing
    int shape_capacity;
    uint64_t shape_hash;
    bool shape_set;
    // Modal input.
    bool has_input;
    bool releasing;
    bool pointer_grabbed;
    double next_grab_try;
    Window old_focus;
    bool focus_kept;     // the focus stayed on old_focus (XWayland), watched for leaving it
    int cursor;
    bool left_held;
    bool press_valid;
    Time press_time;
    int press_x, press_y;
};

namespace {

// Live windows; when full, further windows cannot be created (they are simply missing).
constexpr int MAX_WINDOWS = 16;
// The image goes through shared memory from this size on; tiny windows are cheaper to send.
constexpr int SHM_MIN_PIXELS = 16384;
// A second press within the desktop's double-click time and this distance is a double click.
constexpr int DOUBLE_CLICK_DISTANCE = 2;
// Grabs can fail for a moment while another client (or our own main window, whose button is
// still down) holds one.
constexpr int GRAB_TRIES = 25;
constexpr double GRAB_RETRY_S = 0.05;
// Top-most without a window manager's help: raise again when covered, and now and then.
constexpr double RAISE_INTERVAL_S = 1.0;
// Clients repaint exposed areas within a frame or two of a display; a compositing manager too.
constexpr int SETTLE_MS = 120;

Display* g_display;
std::atomic<Display*> g_error_display;
bool g_error;
XErrorHandler g_previous_handler;
bool g_handler_installed;
bool g_shm_ok;
bool g_shape_ok;
bool g_shape_input_ok;
LayeredNative* g_windows[MAX_WINDOWS];
int g_window_count;
Cursor g_cursors[6];

// Xlib's handler is process-wide: errors on our connection are noted, others go on to
// whoever was installed before.
int x11_layered_error_handler(Display* display, XErrorEvent* event) {
    if (display == g_error_display.load()) {
        g_error = true;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

bool x11_layered_connect() {
    if (g_display) return true;
    g_display = XOpenDisplay(nullptr);
    if (!g_display) return false;
    g_error_display.store(g_display);
    // Losing the server must not end the program before the main loop has finished the
    // recording; the overlays' calls then simply do nothing.
    x11_connection_watch(g_display, [](void*) {}, nullptr);
    if (!g_handler_installed) {
        g_previous_handler = XSetErrorHandler(x11_layered_error_handler);
        g_handler_installed = true;
    }
    int major = 0, minor = 0;
    Bool pixmaps = False;
    g_shm_ok = XShmQueryVersion(g_display, &major, &minor, &pixmaps);
    int event_base = 0, error_base = 0;
    g_shape_ok = XShapeQueryExtension(g_display, &event_base, &error_base);
    g_shape_input_ok = g_shape_ok && XShapeQueryVersion(g_display, &major, &minor) && (major > 1 || minor >= 1);
    return true;
}

void x11_layered_disconnect() {
    if (!g_display || g_window_count > 0) return;
    for (Cursor& c : g_cursors) {
        if (c) XFreeCursor(g_display, c);
        c = 0;
    }
    x11_connection_unwatch(g_display);
    XCloseDisplay(g_display);
    g_error_display.store(nullptr);
    g_display = nullptr;
}

bool compositing_manager_running(Display* d) {
    char name[32];
    snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(d));
    Atom selection = XInternAtom(d, name, False);
    return XGetSelectionOwner(d, selection) != None;
}

LayeredNative* find_native(Window w) {
    for (LayeredNative* n : g_windows)
        if (n && n->window == w) return n;
    return nullptr;
}

// below x (255 - A) / 255 + above per channel, rounded; red and blue share one multiply.
inline uint32_t blend_over(uint32_t below, uint32_t above) {
    uint32_t inverse = 255 - (above >> 24);
    if (inverse == 0) return above | 0xFF000000;
    uint32_t rb = (below & 0xFF00FF) * inverse + 0x800080;
    uint32_t g = (below & 0x00FF00) * inverse + 0x008000;
    rb = ((rb + ((rb >> 8) & 0xFF00FF)) >> 8) & 0xFF00FF;
    g = ((g + ((g >> 8) & 0x00FF00)) >> 8) & 0x00FF00;
    // Premultiplied colours never exceed their alpha, so the sums stay within a byte.
    return 0xFF000000 | ((rb | g) + (above & 0xFFFFFF));
}

uint32_t unpremultiply(uint32_t p) {
    uint32_t a = p >> 24;
    if (a == 255 || a == 0) return p | 0xFF000000;
    uint32_t out = 0xFF000000;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t c = (((p >> shift) & 0xFF) * 255 + a / 2) / a;
        out |= (c > 255 ? 255 : c) << shift;
    }
    return out;
}

// The window's bounding shape from the alpha channel (>= 128 shows). A row with more runs
// than fit keeps one rectangle from its first to its last run.
void update_shape(LayeredWindow* win) {
    LayeredNative* n = win->native;
    if (!g_shape_ok || !n->shape_rects) return;
    int count = 0;
    uint64_t hash = 1469598103934665603ull;
    for (int32_t y = 0; y < win->h; y++) {
        const uint32_t* row = n->own_pixels + (size_t)y * win->w;
        XRectangle runs[4];
        int run_count = 0, first = -1, last = -1;
        bool too_many = false;
        for (int32_t x = 0; x < win->w;) {
            while (x < win->w && (row[x] >> 24) < 128) x++;
            if (x >= win->w) break;
            int start = x;
            while (x < win->w && (row[x] >> 24) >= 128) x++;
            if (first < 0) first = start;
            last = x;
            if (run_count < 4) runs[run_count++] = XRectangle{(short)start, (short)y, (unsigned short)(x - start), 1};
            else too_many = true;
        }
        if (too_many) {
            runs[0] = XRectangle{(short)first, (short)y, (unsigned short)(last - first), 1};
            run_count = 1;
        }
        for (int k = 0; k < run_count && count < n->shape_capacity; k++) n->shape_rects[count++] = runs[k];
    }
    for (int i = 0; i < count; i++) {
        const XRectangle& r = n->shape_rects[i];
        uint64_t v = (uint64_t)(uint16_t)r.x | (uint64_t)(uint16_t)r.y << 16 | (uint64_t)r.width << 32;
        hash = (hash ^ v) * 1099511628211ull;
    }
    if (n->shape_set && hash == n->shape_hash) return;
    n->shape_hash = hash;
    n->shape_set = true;
    XShapeCombineRectangles(g_display, n->window, ShapeBounding, 0, 0, n->shape_rects, count, ShapeSet, Unsorted);
}

void put_image(LayeredWindow* win) {
    LayeredNative* n = win->native;
    if (!n->mapped) return;
    if (n->use_shm) {
        XShmPutImage(g_display, n->window, n->gc, n->image, 0, 0, 0, 0, win->w, win->h, False);
        // The server reads the shared memory later; the caller may draw again right after.
        XSync(g_display, False);
    } else {
        XPutImage(g_display, n->window, n->gc, n->image, 0, 0, 0, 0, win->w, win->h);
        XFlush(g_display);
    }
}

// Events every window handles by itself: repaint after exposure, raise when covered, note
// when someone else took the window away. Input events are left queued.
Bool is_window_event(Display*, XEvent* e, XPointer) {
    switch (e->type) {
    case Expose:
    case VisibilityNotify:
    case UnmapNotify:
    case DestroyNotify:
    case MapNotify:
    case ConfigureNotify:
    case ReparentNotify:
    case GravityNotify:
        return True;
    default:
        return False;
    }
}

// The records of live windows, so that an exposure can be repainted from their image.
LayeredWindow* g_records[MAX_WINDOWS];

void handle_window_event(const XEvent& e) {
    LayeredNative* n = find_native(e.xany.window);
    if (!n) return;
    switch (e.type) {
    case Expose:
        if (e.xexpose.count == 0) {
            for (LayeredWindow* w : g_records)
                if (w && w->native == n) put_image(w);
        }
        break;
    case VisibilityNotify:
        n->obscured = e.xvisibility.state != VisibilityUnobscured;
        break;
    case UnmapNotify:
    case DestroyNotify:
        if (!n->releasing) n->lost = true;
        break;
    default:
        break;
    }
}

void pump_window_events() {
    XEvent e;
    while (XCheckIfEvent(g_display, &e, is_window_event, nullptr)) handle_window_event(e);
}

bool registry_add(LayeredWindow* win) {
    for (int i = 0; i < MAX_WINDOWS; i++)
        if (!g_windows[i]) {
            g_windows[i] = win->native;
            g_records[i] = win;
            g_window_count++;
            return true;
        }
    return false;
}

void registry_remove(LayeredNative* n) {
    for (int i = 0; i < MAX_WINDOWS; i++)
        if (g_windows[i] == n) {
            g_windows[i] = nullptr;
            g_records[i] = nullptr;
            g_window_count--;
        }
}

void free_native(LayeredNative* n) {
    if (!n) return;
    if (n->image) {
        if (n->use_shm) {
            XShmDetach(g_display, &n->shm);
            XSync(g_display, False);
            shmdt(n->shm.shmaddr);
            n->image->data = nullptr;
        } else {
            free(n->image->data);
            n->image->data = nullptr;
        }
        XDestroyImage(n->image);
    }
    if (n->window) XDestroyWindow(g_display, n->window);
    if (n->gc) XFreeGC(g_display, n->gc);
    if (n->colormap) XFreeColormap(g_display, n->colormap);
    if (!n->argb) free(n->own_pixels);
    free(n->backdrop);
    free(n->shape_rects);
    free(n);
}

bool make_image(LayeredNative* n, Visual* visual, int depth, int w, int h) {
    size_t bytes = (size_t)w * h * 4;
    if (g_shm_ok && (int64_t)w * h >= SHM_MIN_PIXELS) {
        n->image = XShmCreateImage(g_display, visual, depth, ZPixmap, nullptr, &n->shm, w, h);
        if (n->image && n->image->bytes_per_line == w * 4 && n->image->bits_per_pixel == 32) {
            n->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            if (n->shm.shmid >= 0) {
                n->shm.shmaddr = (char*)shmat(n->shm.shmid, nullptr, 0);
                if (n->shm.shmaddr != (char*)-1) {
                    n->image->data = n->shm.shmaddr;
                    n->shm.readOnly = False;
                    g_error = false;
                    XShmAttach(g_display, &n->shm);
                    XSync(g_display, False);
                    shmctl(n->shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
                    if (!g_error) {
                        n->use_shm = true;
                        return true;
                    }
                    shmdt(n->shm.shmaddr);
                } else {
                    shmctl(n->shm.shmid, IPC_RMID, nullptr);
                }
            }
        }
        if (n->image) {
            n->image->data = nullptr;
            XDestroyImage(n->image);
            n->image = nullptr;
        }
    }
    char* data = (char*)calloc(1, bytes);
    if (!data) return false;
    n->image = XCreateImage(g_display, visual, depth, ZPixmap, 0, data, w, h, 32, w * 4);
    if (!n->image || n->image->bits_per_pixel != 32) {
        if (n->image) {
            n->image->data = nullptr;
            XDestroyImage(n->image);
            n->image = nullptr;
        }
        free(data);
        return false;
    }
    // Our pixels are B, G, R, A in memory; Xlib converts when the server differs.
    n->image->byte_order = LSBFirst;
    return true;
}

// The screen beneath the window, read before it is mapped.
bool take_backdrop(LayeredNative* n, int x, int y, int w, int h) {
    n->backdrop = (uint32_t*)malloc((size_t)w * h * 4);
    if (!n->backdrop) return false;
    Window root = DefaultRootWindow(g_display);
    g_error = false;
    bool ok = false;
    if (n->use_shm) {
        ok = XShmGetImage(g_display, root, n->image, x, y, AllPlanes) && !g_error;
        if (ok) memcpy(n->backdrop, n->image->data, (size_t)w * h * 4);
    } else {
        XImage* shot = XGetImage(g_display, root, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
        if (shot && shot->bits_per_pixel == 32) {
            for (int j = 0; j < h; j++) memcpy(n->backdrop + (size_t)j * w, shot->data + (size_t)j * shot->bytes_per_line,
                                               (size_t)w * 4);
            ok = true;
        }
        if (shot) XDestroyImage(shot);
    }
    // A screen that cannot be read leaves a black backdrop: dimmed black still frames the
    // selection, which shows black too.
    if (!ok) memset(n->backdrop, 0, (size_t)w * h * 4);
    return true;
}

void set_class_and_type(Window window, const char* class_name) {
    XClassHint hint;
    hint.res_name = (char*)"kelo";
    hint.res_class = (char*)class_name;
    XSetClassHint(g_display, window, &hint);
    Atom type = XInternAtom(g_display, "_NET_WM_WINDOW_TYPE", False);
    Atom value = XInternAtom(g_display, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    XChangeProperty(g_display, window, type, XA_ATOM, 32, PropModeReplace, (unsigned char*)&value, 1);
}

bool try_grab_pointer(LayeredNative* n) {
    unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
    Cursor c = (n->cursor >= 0 && n->cursor < 6) ? g_cursors[n->cursor] : None;
    n->pointer_grabbed = XGrabPointer(g_display, n->window, False, mask, GrabModeAsync, GrabModeAsync, None, c,
                                      CurrentTime) == GrabSuccess;
    return n->pointer_grabbed;
}

}  // namespace

bool layered_window_capture_excluded() { return false; }

void layered_window_settle_desktop() {
    // The unmapped area shows the root background at once, but the windows it uncovers (and a
    // compositing manager) repaint in their own time; a recording's first frame must not
    // catch the old picture.
    platform_sleep_ms(SETTLE_MS);
}

bool layered_window_create(LayeredWindow* win, const char* class_name, uint32_t flags, int32_t x, int32_t y,
                           int32_t w, int32_t h) {
    if (!win) return false;
    memset(win, 0, sizeof *win);
    win->x = x;
    win->y = y;
    win->w = w;
    win->h = h;
    if (w <= 0 || h <= 0 || w > 32767 || h > 32767 || !x11_layered_connect()) return false;
    if (g_window_count >= MAX_WINDOWS) return false;
    Display* d = g_display;
    int screen = DefaultScreen(d);
    LayeredNative* n = (LayeredNative*)calloc(1, sizeof(LayeredNative));
    if (!n) return false;
    n->cursor = -1;

    Visual* visual = DefaultVisual(d, screen);
    int depth = DefaultDepth(d, screen);
    XVisualInfo argb;
    if (compositing_manager_running(d) && XMatchVisualInfo(d, screen, 32, TrueColor, &argb)) {
        n->argb = true;
        visual = argb.visual;
        depth = 32;
        n->colormap = XCreateColormap(d, RootWindow(d, screen), visual, AllocNone);
    } else if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
               visual->blue_mask != 0xFF) {
        // Only the usual 24-bit layout is drawn here; elsewhere the window is missing.
        free(n);
        x11_layered_disconnect();
        return false;
    }
    n->frozen = (flags & LAYERED_FROZEN_BACKDROP) && !n->argb;

    XSetWindowAttributes a;
    memset(&a, 0, sizeof a);
    a.override_redirect = True;
    a.background_pixmap = None;  // no flash of a background before the first picture
    a.border_pixel = 0;
    a.colormap = n->colormap ? n->colormap : DefaultColormap(d, screen);
    a.save_under = False;
    a.event_mask = ExposureMask | VisibilityChangeMask | StructureNotifyMask;
    if (!(flags & LAYERED_CLICK_THROUGH))
        a.event_mask |= ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | FocusChangeMask |
                        EnterWindowMask | LeaveWindowMask;
    unsigned long mask = CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask;
    g_error = false;
    n->window = XCreateWindow(d, RootWindow(d, screen), x, y, (unsigned)w, (unsigned)h, 0, depth, InputOutput, visual,
                              mask, &a);
    XSync(d, False);
    if (!n->window || g_error) {
        n->window = 0;
        free_native(n);
        x11_layered_disconnect();
        return false;
    }
    n->gc = XCreateGC(d, n->window, 0, nullptr);
    set_class_and_type(n->window, class_name ? class_name : "KeloOv");
    XWMHints hints;
    memset(&hints, 0, sizeof hints);
    hints.flags = InputHint;
    hints.input = (flags & LAYERED_CLICK_THROUGH) ? False : True;
    XSetWMHints(d, n->window, &hints);
    if (flags & LAYERED_CLICK_THROUGH) {
        // An empty input region: every pointer event goes to what lies beneath.
        if (g_shape_input_ok) XShapeCombineRectangles(d, n->window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }

    if (!make_image(n, visual, depth, w, h)) {
        free_native(n);
        x11_layered_disconnect();
        return false;
    }
    if (n->argb) {
        n->own_pixels = (uint32_t*)n->image->data;
    } else {
        n->own_pixels = (uint32_t*)calloc((size_t)w * h, 4);
        if (!n->own_pixels || (n->frozen && !take_backdrop(n, x, y, w, h))) {
            free_native(n);
            x11_layered_disconnect();
            return false;
        }
        if (!n->frozen) {
            n->shape_capacity = h * 4 + 1;
            n->shape_rects = (XRectangle*)calloc((size_t)n->shape_capacity, sizeof(XRectangle));
        }
    }
    win->native = n;
    win->pixels = n->own_pixels;
    if (!registry_add(win)) {
        free_native(n);
        memset(win, 0, sizeof *win);
        x11_layered_disconnect();
        return false;
    }
    return true;
}

void layered_window_update(LayeredWindow* win) {
    if (!win || !win->native || !g_display) return;
    LayeredNative* n = win->native;
    const size_t count = (size_t)win->w * win->h;
    uint32_t* shown = (uint32_t*)n->image->data;
    if (n->frozen) {
        for (size_t i = 0; i < count; i++) shown[i] = blend_over(n->backdrop[i], n->own_pixels[i]);
    } else if (!n->argb) {
        for (size_t i = 0; i < count; i++) shown[i] = unpremultiply(n->own_pixels[i]);
        update_shape(win);
    }
    pump_window_events();
    put_image(win);
}

namespace {

void map_window(LayeredWindow* win, double now) {
    LayeredNative* n = win->native;
    XMapRaised(g_display, n->window);
    n->mapped = true;
    n->lost = false;
    n->last_raise = now;
}

}  // namespace

void layered_window_show(LayeredWindow* win) {
    if (!win || !win->native || !g_display) return;
    LayeredNative* n = win->native;
    pump_window_events();
    double now = platform_monotonic_seconds();
    if (!n->mapped) {
        map_window(win, now);
        // An unmapped window keeps no picture: draw the current one now that it shows.
        put_image(win);
    } else if (n->obscured || now - n->last_raise > RAISE_INTERVAL_S) {
        XRaiseWindow(g_display, n->window);
        n->obscured = false;
        n->last_raise = now;
        XFlush(g_display);
    }
}

void layered_window_destroy(LayeredWindow* win) {
    if (!win || !win->native) {
        if (win) memset(win, 0, sizeof *win);
        return;
    }
    LayeredNative* n = win->native;
    n->releasing = true;
    registry_remove(n);
    free_native(n);
    memset(win, 0, sizeof *win);
    if (g_display) XFlush(g_display);
    x11_layered_disconnect();
}

bool layered_window_take_input(LayeredWindow* win) {
    if (!win || !win->native || !g_display) return false;
    LayeredNative* n = win->native;
    Display* d = g_display;
    // The picture shows only once the input is ours: a key pressed at the sight of it must
    // reach the picker, not the window that had the focus.
    bool was_mapped = n->mapped;
    if (!was_mapped) map_window(win, platform_monotonic_seconds());
    int revert = 0;
    XGetInputFocus(d, &n->old_focus, &revert);
    // Grabs need a viewable window.
    for (int i = 0; i < 100; i++) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, n->window, &attributes) && attributes.map_state == IsViewable) break;
        platform_sleep_ms(5);
    }
    g_error = false;
    // XWayland has keys to give only while the compositor's focus is on one of its windows that
    // the compositor knows as a surface. A window just mapped may not be one yet: focused at
    // once, mutter would focus nothing, and no key would come. So under XWayland the focus
    // stays on the window that has it (the program's own, whose button or key opened the
    // picker) and the keyboard grab alone brings the keys here; the focus leaving that window
    // is the user switching away.
    n->focus_kept = linux_session_is_wayland() && n->old_focus != None && n->old_focus != PointerRoot;
    if (n->focus_kept) XSelectInput(d, n->old_focus, FocusChangeMask);
    else XSetInputFocus(d, n->window, RevertToParent, CurrentTime);
    bool keyboard = false;
    for (int i = 0; i < GRAB_TRIES && !(keyboard && n->pointer_grabbed); i++) {
        if (!keyboard)
            keyboard = XGrabKeyboard(d, n->window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        if (!n->pointer_grabbed) try_grab_pointer(n);
        if (!(keyboard && n->pointer_grabbed)) platform_sleep_ms(10);
    }
    n->next_grab_try = platform_monotonic_seconds() + GRAB_RETRY_S;
    n->has_input = true;
    if (!was_mapped) put_image(win);
    XSync(d, False);
    // Focus changes caused by taking the input are not someone else's.
    XEvent e;
    while (XCheckTypedWindowEvent(d, n->window, FocusOut, &e)) {
    }
    return keyboard;
}

LayeredNextResult layered_window_next_event(LayeredWindow* win, LayeredEvent* event, int timeout_ms) {
    if (!win || !win->native || !g_display) return LAYERED_NEXT_ERROR;
    LayeredNative* n = win->native;
    Display* d = g_display;
    double end = platform_monotonic_seconds() + (timeout_ms > 0 ? timeout_ms : 0) / 1000.0;
    for (;;) {
        if (n->lost) {
            n->lost = false;
            *event = LayeredEvent{LAYERED_EVENT_DEACTIVATED, 0, 0, false};
            return LAYERED_NEXT_EVENT;
        }
        double now = platform_monotonic_seconds();
        if (n->has_input && !n->pointer_grabbed && now >= n->next_grab_try) {
            try_grab_pointer(n);
            n->next_grab_try = now + GRAB_RETRY_S;
        }
        if (XPending(d) == 0) {
            int left = (int)((end - now) * 1000.0);
            if (left <= 0) return LAYERED_NEXT_TIMEOUT;
            if (n->has_input && !n->pointer_grabbed && left > 10) left = 10;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            int r = poll(&p, 1, left);
            if (r > 0 && (p.revents & (POLLERR | POLLHUP))) return LAYERED_NEXT_ERROR;
            if (r <= 0) continue;
            if (XPending(d) == 0) continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (is_window_event(d, &e, nullptr)) {
            handle_window_event(e);
            continue;
        }
        if (n->focus_kept && e.type == FocusOut && e.xany.window == n->old_focus && n->has_input && !n->releasing &&
            (e.xfocus.mode == NotifyNormal || e.xfocus.mode == NotifyWhileGrabbed) && e.xfocus.detail != NotifyInferior &&
            e.xfocus.detail != NotifyPointer) {
            *event = LayeredEvent{LAYERED_EVENT_DEACTIVATED, 0, 0, n->left_held};
            return LAYERED_NEXT_EVENT;
        }
        if (e.xany.window != n->window) continue;
        LayeredEvent out{LAYERED_EVENT_NONE, 0, 0, n->left_held};
        switch (e.type) {
        case MotionNotify:
            out = {LAYERED_EVENT_MOUSE_MOVE, e.xmotion.x_root - win->x, e.xmotion.y_root - win->y,
                   (e.xmotion.state & Button1Mask) != 0};
            n->left_held = out.left_held;
            break;
        case ButtonPress: {
            int x = e.xbutton.x_root - win->x, y = e.xbutton.y_root - win->y;
            bool outside = x < 0 || y < 0 || x >= win->w || y >= win->h;
            if (e.xbutton.button == Button1) {
                if (outside && !n->left_held) {
                    // A press on another monitor: as if another window had been clicked.
                    out = {LAYERED_EVENT_DEACTIVATED, x, y, false};
                    break;
                }
                bool twice = n->press_valid && e.xbutton.time - n->press_time < (Time)x11_double_click_ms(g_display) &&
                             abs(x - n->press_x) <= DOUBLE_CLICK_DISTANCE &&
                             abs(y - n->press_y) <= DOUBLE_CLICK_DISTANCE;
                n->left_held = true;
                if (twice) {
                    n->press_valid = false;
                    out = {LAYERED_EVENT_LEFT_DOUBLE, x, y, true};
                } else {
                    n->press_valid = true;
                    n->press_time = e.xbutton.time;
                    n->press_x = x;
                    n->press_y = y;
                    out = {LAYERED_EVENT_LEFT_DOWN, x, y, true};
                }
            } else if (e.xbutton.button == Button3) {
                out = {outside ? LAYERED_EVENT_DEACTIVATED : LAYERED_EVENT_RIGHT_DOWN, x, y, n->left_held};
            }
            break;
        }
        case ButtonRelease:
            if (e.xbutton.button == Button1) {
                n->left_held = false;
                out = {LAYERED_EVENT_LEFT_UP, e.xbutton.x_root - win->x, e.xbutton.y_root - win->y, false};
            }
            break;
        case KeyPress: {
            KeySym sym = XLookupKeysym(&e.xkey, 0);
            LayeredEventKind kind = LAYERED_EVENT_NONE;
            if (sym == XK_Return || sym == XK_KP_Enter) kind = LAYERED_EVENT_KEY_ENTER;
            else if (sym == XK_space) kind = LAYERED_EVENT_KEY_SPACE;
            else if (sym == XK_Escape) kind = LAYERED_EVENT_KEY_ESCAPE;
            // The keyboard grab keeps Alt+Tab from the window manager: switching away is
            // still what the user asked for.
            else if (sym == XK_Tab && (e.xkey.state & Mod1Mask)) kind = LAYERED_EVENT_DEACTIVATED;
            out = {kind, e.xkey.x_root - win->x, e.xkey.y_root - win->y, n->left_held};
            break;
        }
        case FocusOut:
            // Another program took the focus, or our grab was broken.
            if (n->has_input && !n->releasing && e.xfocus.mode != NotifyGrab && e.xfocus.detail != NotifyInferior &&
                e.xfocus.detail != NotifyPointer)
                out.kind = LAYERED_EVENT_DEACTIVATED;
            break;
        case LeaveNotify:
            if (n->has_input && n->pointer_grabbed && e.xcrossing.mode == NotifyUngrab) {
                n->pointer_grabbed = false;
                out.kind = LAYERED_EVENT_DEACTIVATED;
            }
            break;
        default:
            break;
        }
        if (out.kind == LAYERED_EVENT_NONE) continue;
        *event = out;
        return LAYERED_NEXT_EVENT;
    }
}

void layered_window_set_cursor(LayeredWindow* win, LayeredCursor cursor) {
    if (!win || !win->native || !g_display || cursor < 0 || cursor >= 6) return;
    static const unsigned SHAPES[6] = {XC_crosshair,       XC_fleur,           XC_top_left_corner,
                                       XC_top_right_corner, XC_sb_h_double_arrow, XC_sb_v_double_arrow};
    LayeredNative* n = win->native;
    if (!g_cursors[cursor]) g_cursors[cursor] = XCreateFontCursor(g_display, SHAPES[cursor]);
    n->cursor = cursor;
    XDefineCursor(g_display, n->window, g_cursors[cursor]);
    if (n->pointer_grabbed) {
        unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
        XChangeActivePointerGrab(g_display, mask, g_cursors[cursor], CurrentTime);
    }
    XFlush(g_display);
}

void layered_window_release_input(LayeredWindow* win) {
    if (!win || !win->native || !g_display) return;
    LayeredNative* n = win->native;
    if (!n->has_input) return;
    Display* d = g_display;
    n->releasing = true;
    XUngrabPointer(d, CurrentTime);
    XUngrabKeyboard(d, CurrentTime);
    n->pointer_grabbed = false;
    n->has_input = false;
    if (n->focus_kept) {
        // Our connection's interest only; the window's owner keeps its own.
        g_error = false;
        XSelectInput(d, n->old_focus, NoEventMask);
    } else if (n->old_focus != None && n->old_focus != PointerRoot && n->old_focus != n->window) {
        g_error = false;
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, n->old_focus, &attributes) && !g_error && attributes.map_state == IsViewable)
            XSetInputFocus(d, n->old_focus, RevertToParent, CurrentTime);
    }
    XSync(d, False);
}
