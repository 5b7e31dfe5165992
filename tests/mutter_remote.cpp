// Test helper: input and pictures through mutter's org.gnome.Mutter.RemoteDesktop and
// org.gnome.Mutter.ScreenCast services (sd-bus); the pictures come through the capture's own
// PipeWire stream reader. One thread.
#include "tests/mutter_remote.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/linux/pipewire_stream.h"

struct MutterRemote {
    sd_bus* bus = nullptr;
    std::string rd_session, sc_session, stream_path;
    uint32_t node = 0;
    bool node_known = false;
    PwFrameStream* pictures = nullptr;
    int32_t w = 0, h = 0;
    double scale = 1;  // of the monitor: its pixels per desktop unit (GNOME's display scale)
};

namespace {

constexpr char RD_NAME[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char RD_SESSION[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char SC_NAME[] = "org.gnome.Mutter.ScreenCast";
constexpr char SC_SESSION[] = "org.gnome.Mutter.ScreenCast.Session";

int on_stream_added(sd_bus_message* m, void* userdata, sd_bus_error*) {
    MutterRemote* r = static_cast<MutterRemote*>(userdata);
    if (sd_bus_message_read(m, "u", &r->node) >= 0) r->node_known = true;
    return 0;
}

bool call_v(MutterRemote* r, const char* dest, const char* path, const char* iface, const char* method,
            std::string* error, sd_bus_message** reply, const char* types, va_list ap) {
    sd_bus_message* m = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int rc = sd_bus_message_new_method_call(r->bus, &m, dest, path, iface, method);
    if (rc >= 0 && types && types[0]) rc = sd_bus_message_appendv(m, types, ap);
    if (rc >= 0) rc = sd_bus_call(r->bus, m, 10u * 1000u * 1000u, &e, reply);
    if (rc < 0 && error) *error = std::string(method) + ": " + (e.message ? e.message : strerror(-rc));
    sd_bus_error_free(&e);
    sd_bus_message_unref(m);
    return rc >= 0;
}

bool call(MutterRemote* r, const char* dest, const char* path, const char* iface, const char* method,
          std::string* error, sd_bus_message** reply, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    const bool ok = call_v(r, dest, path, iface, method, error, reply, types, ap);
    va_end(ap);
    return ok;
}

// A call whose answer is an object path.
bool call_path(MutterRemote* r, const char* dest, const char* path, const char* iface, const char* method,
               std::string* out, std::string* error, const char* types, ...) {
    sd_bus_message* reply = nullptr;
    va_list ap;
    va_start(ap, types);
    bool ok = call_v(r, dest, path, iface, method, error, &reply, types, ap);
    va_end(ap);
    const char* path_out = nullptr;
    if (ok && sd_bus_message_read(reply, "o", &path_out) >= 0) {
        *out = path_out;
    } else if (ok) {
        if (error) *error = std::string(method) + ": the answer holds no object path";
        ok = false;
    }
    sd_bus_message_unref(reply);
    return ok;
}

// The first logical monitor's scale from mutter's display configuration; 1 when unknown.
double monitor_scale(sd_bus* bus) {
    sd_bus_message* reply = nullptr;
    double scale = 0;
    uint32_t serial = 0;
    int32_t x = 0, y = 0;
    if (sd_bus_call_method(bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                           "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, &reply, "") >= 0 &&
        sd_bus_message_read(reply, "u", &serial) >= 0 &&
        sd_bus_message_skip(reply, "a((ssss)a(siiddada{sv})a{sv})") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})") > 0 &&
        sd_bus_message_enter_container(reply, 'r', "iiduba(ssss)a{sv}") > 0)
        sd_bus_message_read(reply, "iid", &x, &y, &scale);
    sd_bus_message_unref(reply);
    return scale > 0 ? scale : 1;
}

}  // namespace

MutterRemote* mutter_remote_open(std::string* error) {
    MutterRemote* r = new MutterRemote;
    if (sd_bus_open_user(&r->bus) < 0) {
        if (error) *error = "no session bus";
        delete r;
        return nullptr;
    }
    r->scale = monitor_scale(r->bus);
    bool ok = call_path(r, RD_NAME, "/org/gnome/Mutter/RemoteDesktop", RD_NAME, "CreateSession", &r->rd_session, error, "");
    char* id = nullptr;
    if (ok) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        ok = sd_bus_get_property_string(r->bus, RD_NAME, r->rd_session.c_str(), RD_SESSION, "SessionId", &e, &id) >= 0;
        sd_bus_error_free(&e);
        if (!ok && error) *error = "no SessionId";
    }
    if (ok)
        ok = call_path(r, SC_NAME, "/org/gnome/Mutter/ScreenCast", SC_NAME, "CreateSession", &r->sc_session, error,
                       "a{sv}", 1, "remote-desktop-session-id", "s", id);
    free(id);
    // The pointer is left out of the pictures (cursor mode hidden), like the recording's.
    if (ok)
        ok = call_path(r, SC_NAME, r->sc_session.c_str(), SC_SESSION, "RecordMonitor", &r->stream_path, error, "sa{sv}",
                       "Meta-0", 1, "cursor-mode", "u", 0);
    if (ok)
        ok = sd_bus_match_signal(r->bus, nullptr, SC_NAME, r->stream_path.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
                                 "PipeWireStreamAdded", on_stream_added, r) >= 0;
    if (ok) ok = call(r, RD_NAME, r->rd_session.c_str(), RD_SESSION, "Start", error, nullptr, "");
    if (!ok) {
        mutter_remote_close(r);
        return nullptr;
    }
    return r;
}

bool mutter_remote_move(MutterRemote* r, double x, double y) {
    return call(r, RD_NAME, r->rd_session.c_str(), RD_SESSION, "NotifyPointerMotionAbsolute", nullptr, nullptr, "sdd",
                r->stream_path.c_str(), x, y);
}

bool mutter_remote_button(MutterRemote* r, bool down) {
    const int32_t BTN_LEFT = 0x110;
    return call(r, RD_NAME, r->rd_session.c_str(), RD_SESSION, "NotifyPointerButton", nullptr, nullptr, "ib", BTN_LEFT,
                (int)down);
}

bool mutter_remote_key(MutterRemote* r, uint32_t keysym) {
    return call(r, RD_NAME, r->rd_session.c_str(), RD_SESSION, "NotifyKeyboardKeysym", nullptr, nullptr, "ub", keysym, 1) &&
           call(r, RD_NAME, r->rd_session.c_str(), RD_SESSION, "NotifyKeyboardKeysym", nullptr, nullptr, "ub", keysym, 0);
}

bool mutter_remote_picture(MutterRemote* r, std::vector<uint32_t>* pixels, int32_t* w, int32_t* h, double timeout_s) {
    const double deadline = platform_monotonic_seconds() + timeout_s;
    while (!r->node_known && platform_monotonic_seconds() < deadline) {
        if (sd_bus_process(r->bus, nullptr) > 0) continue;
        sd_bus_wait(r->bus, 50000);
    }
    if (!r->node_known) return false;
    if (!r->pictures) {
        const int fd = pipewire_test_socket();
        if (fd < 0) return false;
        PwFrameStreamOpenError e;
        r->pictures = pw_frame_stream_open(fd, r->node, (int)(timeout_s * 1000), &r->w, &r->h, &e);
        if (!r->pictures) return false;
    } else {
        // A picture from after this call if the desktop changes at all: the stream may hold
        // some from before; a still desktop sends none, and then the newest one held is current.
        while (pw_frame_stream_show_next(r->pictures, 0)) {
        }
        const double settle = platform_monotonic_seconds() + 0.5;
        while (pw_frame_stream_waiting(r->pictures) == 0 && platform_monotonic_seconds() < settle)
            platform_sleep_ms(5);
    }
    while (pw_frame_stream_show_next(r->pictures, 0)) {
    }
    pixels->assign((size_t)r->w * r->h, 0);
    *w = r->w;
    *h = r->h;
    return pw_frame_stream_copy(r->pictures, 0, 0, r->w, r->h, pixels->data(), r->w);
}

namespace {

bool near_colour(uint32_t p, int r, int g, int b) {
    const int d = std::max({std::abs((int)(p >> 16 & 255) - r), std::abs((int)(p >> 8 & 255) - g),
                            std::abs((int)(p & 255) - b)});
    return d <= 12;
}

bool click_at(MutterRemote* r, int x, int y) {
    // GTK takes a press only after it has seen the pointer arrive.
    if (!mutter_remote_move(r, x, y)) return false;
    platform_sleep_ms(300);
    if (!mutter_remote_button(r, true)) return false;
    platform_sleep_ms(100);
    return mutter_remote_button(r, false);
}

}  // namespace

// The GNOME portal's dialog (xdg-desktop-portal-gnome 43) sits in the middle of the monitor: a
// header bar with Cancel on the left and a blue Share on the right (pale until a monitor is
// picked), the monitor list below; the places here are desktop units from the middle, times the
// monitor's scale in its pixels.
namespace {

// A click at (dx, dy) desktop units from the middle of the w x h monitor.
bool click_from_middle(MutterRemote* r, int32_t w, int32_t h, int dx, int dy) {
    return click_at(r, w / 2 + (int)(dx * r->scale), h / 2 + (int)(dy * r->scale));
}

bool share_button_is(MutterRemote* r, std::vector<uint32_t>* px, int32_t* w, int32_t* h, int red, int green, int blue) {
    return mutter_remote_picture(r, px, w, h) && *w > 0 &&
           near_colour((*px)[(size_t)(*h / 2 - (int)(135 * r->scale)) * *w + *w / 2 + (int)(212 * r->scale)], red,
                       green, blue);
}

}  // namespace

bool mutter_remote_share_dialog_shown(MutterRemote* r) {
    std::vector<uint32_t> px;
    int32_t w = 0, h = 0;
    return share_button_is(r, &px, &w, &h, 144, 183, 231) || share_button_is(r, &px, &w, &h, 53, 132, 228);
}

bool mutter_remote_answer_share_dialog(MutterRemote* r, bool share, double timeout_s, std::string* error) {
    std::vector<uint32_t> px;
    int32_t w = 0, h = 0;
    auto share_is = [&](int red, int green, int blue) { return share_button_is(r, &px, &w, &h, red, green, blue); };
    const double deadline = platform_monotonic_seconds() + timeout_s;
    bool shown = false;
    while (!(shown = share_is(144, 183, 231)) && platform_monotonic_seconds() < deadline) platform_sleep_ms(200);
    if (!shown) {
        *error = "no screen-cast dialog";
        return false;
    }
    if (!share) {
        if (click_from_middle(r, w, h, -210, -127)) return true;
        *error = "input refused";
        return false;
    }
    // The monitor's row; on a busy machine the dialog may not take the first click yet.
    bool ready = false;
    for (int attempt = 0; attempt < 5 && !ready; attempt++) {
        if (!click_from_middle(r, w, h, -170, 26)) {
            *error = "input refused";
            return false;
        }
        const double until = platform_monotonic_seconds() + 3;
        while (!(ready = share_is(53, 132, 228)) && platform_monotonic_seconds() < until) platform_sleep_ms(100);
    }
    if (!ready) {
        *error = "the monitor could not be picked";
        return false;
    }
    if (click_from_middle(r, w, h, 212, -127)) return true;
    *error = "input refused";
    return false;
}

void mutter_remote_close(MutterRemote* r) {
    if (!r) return;
    pw_frame_stream_close(r->pictures);
    if (!r->rd_session.empty()) call(r, RD_NAME, r->rd_session.c_str(), RD_SESSION, "Stop", nullptr, nullptr, "");
    if (r->bus) sd_bus_flush_close_unref(r->bus);
    delete r;
}

// A connection of our own to the PipeWire daemon of the session.
int pipewire_test_socket() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipewire-0", runtime) >= (int)sizeof addr.sun_path) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
