// Monitors from XRandR, DPI from the Xft.dpi resource, the animation preference from
// XSETTINGS. Main thread, except platform_monitors (any thread: it opens its own
// connection, since Xlib connections must not be shared across threads unlocked).
#include "platform/display.h"
#include "platform/linux/session_linux.h"
#include "platform/linux/x11_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdint>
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

uint32_t read_card32(const unsigned char* p, bool big_endian) {
    if (big_endian) return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

uint16_t read_card16(const unsigned char* p, bool big_endian) {
    return big_endian ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[1] << 8 | p[0]);
}

// Looks up an integer XSETTINGS entry; false when there is no settings manager or entry.
bool xsettings_int(Display* display, const char* wanted, int32_t* result) {
    char selection_name[32];
    snprintf(selection_name, sizeof selection_name, "_XSETTINGS_S%d", DefaultScreen(display));
    Atom selection = XInternAtom(display, selection_name, True);
    Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", True);
    if (selection == None || property == None) return false;
    Window owner = XGetSelectionOwner(display, selection);
    if (owner == None) return false;
    Atom type;
    int format;
    unsigned long items, remaining;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, owner, property, 0, 1 << 16, False, property, &type, &format, &items, &remaining,
                           &data) != Success || !data)
        return false;
    bool found = false;
    const unsigned char* p = data;
    const unsigned char* end = data + items;
    if (end - p >= 12) {
        bool big = p[0] == 1;
        uint32_t count = read_card32(p + 8, big);
        p += 12;
        size_t wanted_len = strlen(wanted);
        for (uint32_t i = 0; i < count && !found && end - p >= 4; i++) {
            unsigned char kind = p[0];
            uint16_t name_len = read_card16(p + 2, big);
            size_t name_padded = (name_len + 3u) & ~3u;
            const unsigned char* name = p + 4;
            p += 4 + name_padded + 4;  // name and the last-change serial
            if (p > end) break;
            if (kind == 0) {  // integer
                if (end - p < 4) break;
                if (name_len == wanted_len && memcmp(name, wanted, wanted_len) == 0) {
                    *result = (int32_t)read_card32(p, big);
                    found = true;
                }
                p += 4;
            } else if (kind == 1) {  // string
                if (end - p < 4) break;
                uint32_t len = read_card32(p, big);
                p += 4;
                if ((size_t)(end - p) < ((len + 3u) & ~3u)) break;
                p += (len + 3u) & ~3u;
            } else if (kind == 2) {  // colour
                p += 8;
            } else {
                break;
            }
        }
    }
    XFree(data);
    return found;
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

void platform_window_bring_back(SDL_Window* window) {
    SDL_ShowWindow(window);
    SDL_RestoreWindow(window);
    SDL_RaiseWindow(window);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    // SDL asks for activation as the application itself, with the time of the window's last
    // input; a window manager guarding against focus stealing (mutter) then leaves a
    // minimized window where it is. Asked as the user's tool (a pager) it is brought back.
    Display* display = info.info.x11.display;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = info.info.x11.window;
    e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // source: a pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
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
