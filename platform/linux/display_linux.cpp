// Monitors from XRandR, DPI from the Xft.dpi resource, the animation preference from
// XSETTINGS. Main thread, except platform_monitors (any thread: it opens its own
// connection, since Xlib connections must not be shared across threads unlocked).
#include "platform/display.h"
#include "platform/linux/session_linux.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/xsettings.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

int platform_monitors(PlatformMonitor* out, int max) {
    if (!out || max <= 0) return 0;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    int count = 0;
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &n);
    if (monitors) {
        // The primary monitor goes first; the rest keep the server's order.
        for (int pass = 0; pass < 2; pass++)
            for (int i = 0; i < n && count < max; i++) {
                bool primary = monitors[i].primary != 0;
                if ((pass == 0) != primary) continue;
                out[count++] = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height, primary};
            }
        XRRFreeMonitors(monitors);
    }
    if (count == 0) {
        // No RandR monitors (a bare X server): the whole root window is one monitor.
        Screen* screen = DefaultScreenOfDisplay(display);
        out[0] = {0, 0, WidthOfScreen(screen), HeightOfScreen(screen), true};
        count = 1;
    }
    XCloseDisplay(display);
    return count;
}

namespace {

Display* x11_display_of(SDL_Window* window) {
    if (!window) return nullptr;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
    return info.info.x11.display;
}

// The resource database as the desktop published it (xrdb), parsed once per call.
float xft_dpi(Display* display) {
    const char* resources = XResourceManagerString(display);
    if (!resources) return 0;
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    if (!db) return 0;
    float dpi = 0;
    char* type = nullptr;
    XrmValue value;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) dpi = (float)atof(value.addr);
    XrmDestroyDatabase(db);
    return dpi;
}

}  // namespace

float platform_window_dpi_scale(SDL_Window* window) {
    Display* display = x11_display_of(window);
    if (!display) return 1.0f;
    float dpi = xft_dpi(display);
    return dpi > 0 ? dpi / 96.0f : 1.0f;
}

bool platform_reduce_motion(SDL_Window* window, bool* reduce) {
    Display* display = x11_display_of(window);
    if (!display || !reduce) return false;
    int32_t enabled = 1;
    if (!xsettings_int(display, "Gtk/EnableAnimations", &enabled)) return false;
    *reduce = enabled == 0;
    return true;
}

int32_t platform_double_click_ms(SDL_Window* window) { return x11_double_click_ms(x11_display_of(window)); }

bool platform_exclude_from_capture(SDL_Window*) {
    // X11 has no way to hide a window from other clients' screen grabs.
    return false;
}

bool platform_window_moves_block_loop() { return false; }

bool platform_caption_presses_go_to_window_manager() { return true; }

// An X11 window manager already limits a maximized window to the work area.
bool platform_maximize_to_work_area(SDL_Window*) { return true; }

bool linux_session_is_wayland() {
    const char* display = getenv("WAYLAND_DISPLAY");
    const char* type = getenv("XDG_SESSION_TYPE");
    return (display && display[0]) || (type && strcmp(type, "wayland") == 0);
}

namespace {

struct X11Window {
    Display* display;
    Window window;
};

bool x11_window_of(SDL_Window* window, X11Window* out) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    *out = X11Window{info.info.x11.display, info.info.x11.window};
    return true;
}

// One 32-bit value (a CARDINAL, or a WINDOW with want = XA_WINDOW) of a window's property.
bool read_cardinal(Display* display, Window window, const char* name, unsigned long* value, Atom want = XA_CARDINAL) {
    Atom property = XInternAtom(display, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display, window, property, 0, 1, False, want, &type, &format, &count,
                                    &after, &data) == Success &&
                 data && format == 32 && count == 1;
    if (found) *value = *(unsigned long*)data;
    if (data) XFree(data);
    return found;
}

void set_user_time(const X11Window& w, unsigned long time) {
    long value = (long)time;
    XChangeProperty(w.display, w.window, XInternAtom(w.display, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                    PropModeReplace, (const unsigned char*)&value, 1);
}

bool window_manager_running(Display* display) {
    unsigned long check = None;
    return read_cardinal(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", &check, XA_WINDOW);
}

// The server's time now, the stamp of the user's request: the time of a change to a property
// of a window of our own, on a connection of our own so that SDL's event queue is not touched.
unsigned long server_time_now() {
    Display* own = XOpenDisplay(nullptr);
    if (!own) return CurrentTime;
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    Window probe = XCreateWindow(own, DefaultRootWindow(own), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                 CopyFromParent, CWEventMask, &attributes);
    Atom stamp = XInternAtom(own, "_KELO_TIME_STAMP", False);
    XChangeProperty(own, probe, stamp, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
    XEvent e;
    XWindowEvent(own, probe, PropertyChangeMask, &e);
    unsigned long time = e.xproperty.time;
    XDestroyWindow(own, probe);
    XCloseDisplay(own);
    return time;
}

// A request about the window to the window manager (on the root window, as the window
// manager protocol has it), with up to five values.
void send_to_window_manager(const X11Window& w, const char* message, std::initializer_list<long> values) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w.window;
    e.xclient.message_type = XInternAtom(w.display, message, False);
    e.xclient.format = 32;
    int i = 0;
    for (long v : values)
        if (i < 5) e.xclient.data.l[i++] = v;
    XSendEvent(w.display, DefaultRootWindow(w.display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace

void platform_window_bring_back(SDL_Window* window) {
    X11Window w;
    if (!x11_window_of(window, &w) || !window_manager_running(w.display)) {
        SDL_ShowWindow(window);
        SDL_RestoreWindow(window);
        SDL_RaiseWindow(window);
        return;
    }
    // Not through SDL's show and restore: SDL waits for the window to map, and a window
    // manager keeps a window of another virtual desktop unmapped, so the program would hang
    // until the user went there. The window manager is asked instead; SDL learns of the map
    // from the server like of any other.
    const unsigned long now = server_time_now();
    // A window left on another desktop comes to the one the user is on, rather than the user
    // being taken to it (or nothing happening at all).
    unsigned long current = 0, on = 0;
    if (read_cardinal(w.display, DefaultRootWindow(w.display), "_NET_CURRENT_DESKTOP", &current) &&
        read_cardinal(w.display, w.window, "_NET_WM_DESKTOP", &on) && on != current && on != 0xFFFFFFFFul)
        send_to_window_manager(w, "_NET_WM_DESKTOP", {(long)current, 2});
    // Stamped with the time of the request, so that a window manager guarding against focus
    // stealing sees the user asking (SDL stamps the window's last input, long past).
    if (now != CurrentTime) set_user_time(w, now);
    XMapWindow(w.display, w.window);
    // Asked as the user's tool (source 2, a pager): a window manager then also brings a
    // minimized window back, which it may refuse a program asking for itself.
    send_to_window_manager(w, "_NET_ACTIVE_WINDOW", {2, (long)now});
    XFlush(w.display);
}

void platform_window_return(SDL_Window* window) {
    X11Window w;
    if (!x11_window_of(window, &w)) {
        SDL_ShowWindow(window);
        return;
    }
    // A user time of 0 asks the window manager not to activate the window as it maps; mapped
    // here rather than through SDL, which would otherwise give it the focus itself when no
    // window manager runs. SDL learns of the map from the server like of any other.
    unsigned long active = None;
    const bool managed = window_manager_running(w.display);
    if (managed) read_cardinal(w.display, DefaultRootWindow(w.display), "_NET_ACTIVE_WINDOW", &active, XA_WINDOW);
    set_user_time(w, 0);
    XMapWindow(w.display, w.window);
    // Some window managers raise a window they do not activate (openbox): it goes back under
    // the active one, asked as the user's tool, since a program may not restack itself.
    if (managed && active != None && active != w.window)
        send_to_window_manager(w, "_NET_RESTACK_WINDOW", {2, (long)active, Below});
    XFlush(w.display);
}

bool platform_window_begin_move(SDL_Window* window) {
    X11Window w;
    if (!x11_window_of(window, &w)) return false;
    Window root = None, child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(w.display, w.window, &root, &child, &x, &y, &wx, &wy, &mask) || !(mask & Button1Mask))
        return false;  // released already: a move now would wait for the next press
    // The window's implicit grab goes first, or the window manager could not take the pointer.
    XUngrabPointer(w.display, CurrentTime);
    const long move = 8;  // _NET_WM_MOVERESIZE_MOVE
    send_to_window_manager(w, "_NET_WM_MOVERESIZE", {x, y, move, Button1, 1 /* a normal application */});
    XFlush(w.display);
    return true;
}

void platform_window_release_pointer(SDL_Window* window) {
    X11Window w;
    Uint32 held = SDL_GetMouseState(nullptr, nullptr);
    if (!held || !x11_window_of(window, &w)) return;
    // The releases SDL would have had from the server, sent to the window itself: SDL takes
    // them like real ones and so counts the buttons as up.
    for (int button = SDL_BUTTON_LEFT; button <= SDL_BUTTON_X2; button++) {
        if (!(held & SDL_BUTTON(button))) continue;
        XEvent e{};
        e.xbutton.type = ButtonRelease;
        e.xbutton.display = w.display;
        e.xbutton.window = w.window;
        e.xbutton.root = DefaultRootWindow(w.display);
        e.xbutton.time = CurrentTime;
        // X numbers the side buttons 8 and 9, past the four wheel buttons.
        e.xbutton.button = (unsigned)(button <= SDL_BUTTON_RIGHT ? button : button + 4);
        e.xbutton.same_screen = True;
        XSendEvent(w.display, w.window, False, ButtonReleaseMask, &e);
    }
    // Taken in at once: the window may be destroyed next (a panel docking back), and SDL drops
    // events of windows it no longer has. The other events read meanwhile wait in SDL's queue.
    XSync(w.display, False);
    SDL_PumpEvents();
}

// An X11 session has the global hotkeys at least; a Wayland desktop may offer neither those
// nor a tray.
bool platform_hidden_window_reachable() { return !linux_session_is_wayland(); }

namespace {

std::atomic<bool> g_display_lost{false};

void display_lost(void*) { g_display_lost.store(true); }

}  // namespace

void platform_watch_display(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    x11_connection_watch(info.info.x11.display, display_lost, nullptr);
}

bool platform_display_lost() { return g_display_lost.load(); }
