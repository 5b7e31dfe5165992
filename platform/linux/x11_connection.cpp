// Lost X connections reported to their owners instead of ending the process. Xlib takes a lost
// connection through two handlers: the process-wide I/O error handler (its default one ends the
// process) and the connection's own exit handler (its default one too). For watched connections
// both return; other connections keep whatever handling they had.
#include "platform/linux/x11_connection.h"

#include <mutex>

namespace {

constexpr int WATCHED_MAX = 16;  // a handful exist at once; past this a connection is simply not watched

struct Watched {
    Display* display;
    void (*lost)(void*);
    void* user;
};

std::mutex g_mutex;
Watched g_watched[WATCHED_MAX];
XIOErrorHandler g_previous_io_handler;
bool g_installed;

bool x11_connection_find(Display* display, Watched* out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Watched& w : g_watched)
        if (w.display && w.display == display) {
            if (out) *out = w;
            return true;
        }
    return false;
}

int x11_connection_io_error(Display* display) {
    if (x11_connection_find(display, nullptr)) return 0;
    return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

void x11_connection_exit(Display* display, void*) {
    Watched w{};
    if (x11_connection_find(display, &w) && w.lost) w.lost(w.user);
}

}  // namespace

void x11_connection_watch(Display* display, void (*lost)(void* user), void* user) {
    if (!display) return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_installed) {
            g_previous_io_handler = XSetIOErrorHandler(x11_connection_io_error);
            g_installed = true;
        }
        Watched* slot = nullptr;
        for (Watched& w : g_watched)
            if (w.display == display || (!slot && !w.display)) slot = &w;
        if (!slot) return;
        *slot = Watched{display, lost, user};
    }
    XSetIOErrorExitHandler(display, x11_connection_exit, nullptr);
}

void x11_connection_unwatch(Display* display) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Watched& w : g_watched)
        if (w.display == display) w = Watched{};
}
