// The Linux desktop backend's entry points: connecting to the X server and the session bus,
// the one-instance claim, the choice between the StatusNotifierItem and the XEmbed icon, and
// the one poll loop over both connections. Hotkey thread (desktop_open: main thread).
#include <poll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/session_linux.h"

namespace {

// FNV-1a: the instance key (a file path) becomes a short name part the bus and X accept.
uint64_t hash_key(const char* key) {
    uint64_t h = 1469598103934665603ull;
    for (const char* p = key ? key : ""; *p; p++) {
        h ^= (unsigned char)*p;
        h *= 1099511628211ull;
    }
    return h;
}

void apply_posted(DesktopIntegration* d) {
    int32_t posted = d->posted.load();
    if (posted < 0 || (posted != 0) == d->recording) return;
    d->recording = posted != 0;
    if (d->bus) sni_recording_changed(d);
    xembed_redraw(d);
    x11_wheel_follow_recording(d, d->recording);
}

void process_x(DesktopIntegration* d) {
    if (!d->x || d->x_lost.load()) return;
    while (!d->x_lost.load() && XPending(d->x) > 0) {
        XEvent e;
        XNextEvent(d->x, &e);
        if (x11_hotkeys_event(d, &e)) continue;
        xembed_event(d, &e);
    }
    // A layout change arrives as a burst of mapping notices; the keys are bound again once.
    // (In a Wayland session the desktop binds them, layout and all.)
    if (d->rebind_pending && !d->x_lost.load() && d->shortcuts.state == SHORTCUTS_UNUSED) {
        d->rebind_pending = false;
        x11_hotkeys_unbind(d);
        x11_hotkeys_bind(d);
    }
}

void process_all(DesktopIntegration* d) {
    if (d->bus && !sni_process(d)) {
        // The bus went away: the icon can only live in an XEmbed tray from now on.
        sni_disconnect(d);
        d->watcher = WATCHER_ABSENT;
        if (d->mode == TRAY_MODE_SNI) d->mode = TRAY_MODE_NONE;
        desktop_update_tray_mode(d);
    }
    apply_posted(d);
    process_x(d);
    double now = platform_monotonic_seconds();
    if (d->x && !d->x_lost.load()) x11_hotkeys_timers(d, now);
    portal_shortcuts_timers(d, now);
    xembed_timers(d, now);
}

}  // namespace

const uint32_t* desktop_picture(const DesktopIntegration* d) {
    return d->recording ? d->recording_picture : d->idle_picture;
}

const char* desktop_tip(const DesktopIntegration* d) { return d->recording ? d->recording_tip : d->idle_tip; }

const char* desktop_title(const DesktopIntegration* d) { return d->recording ? d->recording_tip : d->title; }

int desktop_menu_entries(DesktopIntegration* d, DesktopMenuItem* out, int max) {
    const DesktopHandlers* h = d->handlers;
    if (!h || !h->menu_items) return 0;
    int n = h->menu_items(h->user, out, max);
    return n < 0 ? 0 : n > max ? max : n;
}

void desktop_update_tray_mode(DesktopIntegration* d) {
    if (!d->have_look) return;
    if (d->watcher == WATCHER_PRESENT && !d->sni_refused) {
        // Never two icons: the XEmbed one goes as soon as a watcher is known to exist.
        if (d->mode == TRAY_MODE_XEMBED || d->docked) xembed_undock(d);
        if (d->mode != TRAY_MODE_SNI && !d->sni_registering) sni_register(d);
        return;
    }
    if (d->watcher == WATCHER_UNKNOWN) return;  // the bus has not answered yet
    if (d->mode == TRAY_MODE_SNI) d->mode = TRAY_MODE_NONE;
    if (!d->docked) xembed_dock(d);
}

DesktopIntegration* desktop_open(const char* instance_key, bool defer_to_other, bool* other_running) {
    if (other_running) *other_running = false;
    DesktopIntegration* d = new (std::nothrow) DesktopIntegration();
    if (!d) return nullptr;
    d->posted.store(-1);
    d->menu_hover = -1;
    d->shortcuts.held = -1;
    d->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d->instance_hash = hash_key(instance_key);
    x11_connect(d);
    sni_connect(d);
    if (!d->x && !d->bus) {
        desktop_close(d);
        return nullptr;
    }
    DesktopInstanceClaim claim = INSTANCE_UNCLAIMED;
    if (d->bus) {
        snprintf(d->instance_name, sizeof d->instance_name, "org.morvanta.Kelo.Instance_%016llx",
                 (unsigned long long)d->instance_hash);
        claim = sni_claim_instance(d, defer_to_other);
    } else {
        char selection[64];
        snprintf(selection, sizeof selection, "_KELO_INSTANCE_%016llx", (unsigned long long)d->instance_hash);
        claim = x11_claim_instance(d, selection, defer_to_other);
    }
    if (claim == INSTANCE_OTHER && defer_to_other) {
        if (other_running) *other_running = true;
        desktop_close(d);
        return nullptr;
    }
    return d;
}

void desktop_register_hotkeys(DesktopIntegration* d, const DesktopHotkey* hotkeys, int count) {
    // The first call on the hotkey thread: named so that top -H and /proc show it apart.
    prctl(PR_SET_NAME, "kelo-hotkeys", 0, 0, 0);
    if (!d || !hotkeys) return;
    d->hotkey_count = 0;
    for (int i = 0; i < count && d->hotkey_count < DESKTOP_MAX_HOTKEYS; i++) d->hotkeys[d->hotkey_count++] = hotkeys[i];
    // Key grabs through XWayland would see keys only while one of its windows has the focus:
    // a Wayland session's hotkeys are the desktop's to bind.
    if (linux_session_is_wayland()) portal_shortcuts_start(d);
    else x11_hotkeys_bind(d);
}

bool desktop_tray_create(DesktopIntegration* d, const DesktopTrayLook* look) {
    if (!d || !look || !look->idle_picture || !look->recording_picture) return false;
    memcpy(d->idle_picture, look->idle_picture, sizeof d->idle_picture);
    memcpy(d->recording_picture, look->recording_picture, sizeof d->recording_picture);
    snprintf(d->title, sizeof d->title, "%s", look->title ? look->title : "");
    snprintf(d->idle_tip, sizeof d->idle_tip, "%s", look->idle_tip ? look->idle_tip : "");
    snprintf(d->recording_tip, sizeof d->recording_tip, "%s", look->recording_tip ? look->recording_tip : "");
    d->painter = look->painter ? *look->painter : DesktopTrayPainter{};
    d->have_look = true;
    if (d->bus) sni_export(d);  // asks the bus whether a watcher runs; the answer picks the tray
    else d->watcher = WATCHER_ABSENT;
    desktop_update_tray_mode(d);
    return d->bus != nullptr || d->x != nullptr;
}

bool desktop_watch_wheel(DesktopIntegration* d) { return d && x11_wheel_watch(d); }

void desktop_dispatch(DesktopIntegration* d, const DesktopHandlers* handlers, int timeout_ms) {
    if (!d) return;
    d->handlers = handlers;
    process_all(d);

    pollfd fds[3];
    int n = 0;
    fds[n++] = pollfd{d->wake_fd, POLLIN, 0};
    int x_index = -1;
    bool x_live = d->x && !d->x_lost.load();
    if (x_live) {
        XFlush(d->x);
        x_index = n;
        fds[n++] = pollfd{ConnectionNumber(d->x), POLLIN, 0};
    }
    int wait_ms = timeout_ms;
    auto shorten = [&](int ms) {
        if (ms >= 0 && (wait_ms < 0 || ms < wait_ms)) wait_ms = ms;
    };
    if (d->bus) {
        short events = 0;
        int bus_ms = -1;
        int fd = sni_fd(d, &events, &bus_ms);
        if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
        shorten(bus_ms);
    }
    for (double timer : {xembed_next_timer(d), x11_hotkeys_next_timer(d), portal_shortcuts_next_timer(d)}) {
        if (timer <= 0) continue;
        double left = timer - platform_monotonic_seconds();
        shorten(left <= 0 ? 0 : (int)(left * 1000.0) + 1);
    }
    // Events Xlib already read during the work above are not seen by poll.
    if (x_live && XEventsQueued(d->x, QueuedAlready) > 0) wait_ms = 0;
    int r = poll(fds, (nfds_t)n, wait_ms);
    if (r > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        while (read(d->wake_fd, &count, sizeof count) > 0) {
        }
    }
    if (x_index >= 0 && (fds[x_index].revents & (POLLERR | POLLHUP)) && !(fds[x_index].revents & POLLIN))
        d->x_lost.store(true);
    process_all(d);
    d->handlers = nullptr;
}

void desktop_post_recording(DesktopIntegration* d, bool active) {
    if (!d) return;
    d->posted.store(active ? 1 : 0);
    desktop_wake(d);
}

void desktop_wake(DesktopIntegration* d) {
    if (!d || d->wake_fd < 0) return;
    uint64_t one = 1;
    // A full counter (never in practice) already means "wake up".
    ssize_t written = write(d->wake_fd, &one, sizeof one);
    (void)written;
}

// The X connection and the bus belong to no thread: desktop_close releases everything.
void desktop_end_thread(DesktopIntegration*) {}

void desktop_close(DesktopIntegration* d) {
    if (!d) return;
    if (d->x && !d->x_lost.load()) {
        menu_close(d);
        xembed_undock(d);
        x11_hotkeys_unbind(d);
    }
    sni_disconnect(d);
    x11_disconnect(d);
    if (d->wake_fd >= 0) close(d->wake_fd);
    delete d;
}
