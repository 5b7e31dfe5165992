// The hotkeys of a Wayland session: there a program sees keys only while its own window has
// the focus, so the desktop binds them for it through the portal's global shortcuts
// (org.freedesktop.portal.GlobalShortcuts). Every call is sent without waiting; the answers
// arrive in desktop_dispatch. A desktop without the interface leaves the hotkeys missing,
// quietly. Hotkey thread.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/desktop_portal.h"

namespace {

constexpr char SHORTCUTS_INTERFACE[] = "org.freedesktop.portal.GlobalShortcuts";
// The session's token is also the name under which some desktops (KDE) keep the user's choice
// of keys: the same on every start, so that a changed key stays changed.
constexpr char SESSION_TOKEN[] = "kelo";
constexpr char OWNER_MATCH[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.portal.Desktop'";
// A desktop that reports only the press and the release of a held key gets its repeats made
// here at X's default rate. The first one waits a little longer than X would, so that a
// desktop that repeats by itself (at the keyboard's rate) shows it first and is not doubled.
constexpr double REPEAT_DELAY_S = 0.66 + 0.1;
constexpr double REPEAT_INTERVAL_S = 0.04;

// How the desktop knows each key: a stable id (it keeps the user's choice of keys under it) and
// the keys we would like, in the portal's trigger syntax (modifiers in capitals, the key by its
// XKB name).
struct ShortcutName {
    const char* id;
    const char* trigger;
};

ShortcutName shortcut_name(DesktopKey key) {
    switch (key) {
    case DESKTOP_KEY_R: return {"ctrl-alt-r", "CTRL+ALT+r"};
    case DESKTOP_KEY_PLUS: return {"ctrl-alt-plus", "CTRL+ALT+plus"};
    case DESKTOP_KEY_MINUS: return {"ctrl-alt-minus", "CTRL+ALT+minus"};
    }
    return {"", ""};
}

DesktopIntegration* self(void* userdata) { return static_cast<DesktopIntegration*>(userdata); }

void report(DesktopIntegration* d, int32_t id) {
    const DesktopHandlers* h = d->handlers;
    if (h && h->hotkey) h->hotkey(h->user, id);
}

// Whether a signal or an answer comes from the portal we talk to: any client on the bus can
// send a signal to our connection, naming any path.
bool from_portal(const DesktopIntegration* d, sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    return d->shortcuts.owner[0] && sender && strcmp(sender, d->shortcuts.owner) == 0;
}

// The hotkey a shortcut id stands for; -1 for none of ours.
int hotkey_index(const DesktopIntegration* d, const char* id) {
    for (int i = 0; id && i < d->hotkey_count; i++)
        if (strcmp(shortcut_name(d->hotkeys[i].key).id, id) == 0) return i;
    return -1;
}

// Two hotkeys on one key would be one shortcut; the first one keeps it.
bool first_of_its_key(const DesktopIntegration* d, int index) {
    for (int i = 0; i < index; i++)
        if (d->hotkeys[i].key == d->hotkeys[index].key) return false;
    return true;
}

void forget_request(PortalShortcuts* s) {
    s->call = sd_bus_slot_unref(s->call);
    s->response = sd_bus_slot_unref(s->response);
    s->request[0] = 0;
}

void end_hold(PortalShortcuts* s) { s->held = -1; }

void give_up(DesktopIntegration* d, PortalShortcutsState state) {
    PortalShortcuts* s = &d->shortcuts;
    forget_request(s);
    s->closed = sd_bus_slot_unref(s->closed);
    end_hold(s);
    s->state = state;
}

// a(sa{sv}): one shortcut per hotkey, with what it does and the keys we would like.
int append_shortcuts(sd_bus_message* m, const DesktopIntegration* d) {
    int r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
    for (int i = 0; r >= 0 && i < d->hotkey_count; i++) {
        if (!first_of_its_key(d, i)) continue;
        const DesktopHotkey& k = d->hotkeys[i];
        const ShortcutName name = shortcut_name(k.key);
        const char* description = k.description && k.description[0] ? k.description : name.id;
        r = sd_bus_message_append(m, "(sa{sv})", name.id, 2, "description", "s", description, "preferred_trigger", "s",
                                  name.trigger);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

int on_call_reply(sd_bus_message* m, void* userdata, sd_bus_error*);
int on_response(sd_bus_message* m, void* userdata, sd_bus_error*);
int on_closed(sd_bus_message* m, void* userdata, sd_bus_error*);

// Sends CreateSession or BindShortcuts as a request: the answer is listened for first, on the
// path the portal will give it, so it cannot come before we listen.
void send_request(DesktopIntegration* d, const char* method) {
    PortalShortcuts* s = &d->shortcuts;
    forget_request(s);
    char token[32];
    snprintf(token, sizeof token, "kelo_shortcuts%d", ++s->requests);
    if (!portal_request_path(d->bus, token, s->request, sizeof s->request) ||
        sd_bus_match_signal_async(d->bus, &s->response, PORTAL_NAME, s->request, PORTAL_REQUEST_INTERFACE, "Response",
                                  on_response, nullptr, d) < 0) {
        give_up(d, SHORTCUTS_ENDED);
        return;
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(d->bus, &m, PORTAL_NAME, PORTAL_PATH, SHORTCUTS_INTERFACE, method);
    const bool create = strcmp(method, "CreateSession") == 0;
    if (r >= 0 && !create) r = sd_bus_message_append(m, "o", s->session);
    if (r >= 0 && !create) r = append_shortcuts(m, d);
    if (r >= 0 && !create) r = sd_bus_message_append(m, "s", "");  // no parent window to name
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token);
    if (r >= 0 && create) r = sd_bus_message_append(m, "{sv}", "session_handle_token", "s", SESSION_TOKEN);
    if (r >= 0 && create) {
        // The shortcuts already with the session: KDE Plasma 5.27 binds only these (its
        // BindShortcuts binds nothing and opens the system settings instead), and the
        // portal of that time hands them on; later portals leave the option out.
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "shortcuts");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sa{sv})");
        if (r >= 0) r = append_shortcuts(m, d);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_call_async(d->bus, &s->call, m, on_call_reply, d, 0);
    sd_bus_message_unref(m);
    if (r < 0) give_up(d, SHORTCUTS_ENDED);
}

int on_call_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    d->shortcuts.call = sd_bus_slot_unref(d->shortcuts.call);
    // A refused call (a portal too old for the option set, a broken backend): no hotkeys.
    if (sd_bus_message_is_method_error(m, nullptr)) give_up(d, SHORTCUTS_ENDED);
    return 0;
}

// Reads the answer's results; true when they list a shortcut for every hotkey (the session
// came with them bound).
bool read_results(sd_bus_message* m, const DesktopIntegration* d) {
    bool listed[DESKTOP_MAX_HOTKEYS] = {};
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return false;
        if (key && strcmp(key, "shortcuts") == 0 && sd_bus_message_enter_container(m, 'v', "a(sa{sv})") >= 0) {
            if (sd_bus_message_enter_container(m, 'a', "(sa{sv})") < 0) return false;
            while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
                const char* id = nullptr;
                if (sd_bus_message_read(m, "s", &id) < 0 || sd_bus_message_skip(m, "a{sv}") < 0) return false;
                const int i = hotkey_index(d, id);
                if (i >= 0) listed[i] = true;
                if (sd_bus_message_exit_container(m) < 0) return false;
            }
            if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return false;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return false;
        }
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    for (int i = 0; i < d->hotkey_count; i++)
        if (first_of_its_key(d, i) && !listed[i]) return false;
    return true;
}

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    PortalShortcuts* s = &d->shortcuts;
    if (!from_portal(d, m)) return 0;
    uint32_t response = 2;
    if (sd_bus_message_read(m, "u", &response) < 0) response = 2;
    const bool all_bound = response == 0 && read_results(m, d);
    forget_request(s);
    // 1: the user said no; 2: the desktop could not. Either way the hotkeys stay missing.
    if (response != 0) {
        give_up(d, SHORTCUTS_ENDED);
        return 0;
    }
    if (s->state == SHORTCUTS_CREATING && !all_bound) {
        s->state = SHORTCUTS_BINDING;
        send_request(d, "BindShortcuts");
    } else {
        s->state = SHORTCUTS_BOUND;
    }
    return 0;
}

void create_session(DesktopIntegration* d) {
    PortalShortcuts* s = &d->shortcuts;
    s->closed = sd_bus_slot_unref(s->closed);
    if (!portal_session_path(d->bus, SESSION_TOKEN, s->session, sizeof s->session) ||
        sd_bus_match_signal_async(d->bus, &s->closed, PORTAL_NAME, s->session, PORTAL_SESSION_INTERFACE, "Closed",
                                  on_closed, nullptr, d) < 0) {
        give_up(d, SHORTCUTS_ENDED);
        return;
    }
    s->state = SHORTCUTS_CREATING;
    send_request(d, "CreateSession");
}

int on_version(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    PortalShortcuts* s = &d->shortcuts;
    s->call = sd_bus_slot_unref(s->call);
    uint32_t version = 0;
    // No portal at all, or one without the interface (GNOME 43): the hotkeys stay missing.
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "v", "u", &version) < 0 ||
        version < 1) {
        give_up(d, SHORTCUTS_ABSENT);
        return 0;
    }
    // The answer comes from the portal's own connection: its unique name is the one sender
    // whose signals count from now on.
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || strlen(sender) >= sizeof s->owner) {
        give_up(d, SHORTCUTS_ABSENT);
        return 0;
    }
    snprintf(s->owner, sizeof s->owner, "%s", sender);
    create_session(d);
    return 0;
}

void ask_portal(DesktopIntegration* d) {
    PortalShortcuts* s = &d->shortcuts;
    give_up(d, SHORTCUTS_ASKING);
    s->owner[0] = 0;
    // Asking starts the portal when the bus can (as for every portal client).
    if (sd_bus_call_method_async(d->bus, &s->call, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                                 on_version, d, "ss", SHORTCUTS_INTERFACE, "version") < 0)
        give_up(d, SHORTCUTS_ABSENT);
}

// Activated and Deactivated: (session, shortcut id, time stamp, options). Only the portal's
// own signals for our own session count.
int read_shortcut_signal(DesktopIntegration* d, sd_bus_message* m) {
    PortalShortcuts* s = &d->shortcuts;
    if (!from_portal(d, m) || (s->state != SHORTCUTS_BINDING && s->state != SHORTCUTS_BOUND)) return -1;
    const char* session = nullptr;
    const char* id = nullptr;
    if (sd_bus_message_read(m, "os", &session, &id) < 0 || !session || strcmp(session, s->session) != 0) return -1;
    return hotkey_index(d, id);
}

int on_activated(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    PortalShortcuts* s = &d->shortcuts;
    const int i = read_shortcut_signal(d, m);
    if (i < 0) return 0;
    const DesktopHotkey& k = d->hotkeys[i];
    if (s->held == i) {
        // Activated again before the release: the desktop's own key repeat.
        s->desktop_repeats = true;
        if (k.repeat) report(d, k.id);
        return 0;
    }
    s->held = i;
    s->desktop_repeats = false;
    s->repeat_at = platform_monotonic_seconds() + REPEAT_DELAY_S;
    report(d, k.id);
    return 0;
}

int on_deactivated(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    const int i = read_shortcut_signal(d, m);
    if (i < 0) return 0;
    d->shortcuts.releases_seen = true;
    if (d->shortcuts.held == i) end_hold(&d->shortcuts);
    return 0;
}

int on_closed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    // The desktop ended our session (the user revoked it): no hotkeys until the portal restarts.
    if (from_portal(d, m)) give_up(d, SHORTCUTS_ENDED);
    return 0;
}

// The portal went away (its session and bindings with it) or a new one took the name: ask
// the new one, as at the start.
int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || !name || strcmp(name, PORTAL_NAME) != 0)
        return 0;
    if (new_owner && new_owner[0]) {
        ask_portal(d);
    } else {
        give_up(d, SHORTCUTS_ABSENT);
        d->shortcuts.owner[0] = 0;
    }
    return 0;
}

}  // namespace

void portal_shortcuts_start(DesktopIntegration* d) {
    PortalShortcuts* s = &d->shortcuts;
    s->held = -1;
    if (!d->bus || d->hotkey_count == 0) {
        s->state = SHORTCUTS_ABSENT;
        return;
    }
    // The watches go first, so that nothing said between them and the first answer is missed.
    if (sd_bus_add_match_async(d->bus, &s->owner_changed, OWNER_MATCH, on_owner_changed, nullptr, d) < 0 ||
        sd_bus_match_signal_async(d->bus, &s->activated, PORTAL_NAME, PORTAL_PATH, SHORTCUTS_INTERFACE, "Activated",
                                  on_activated, nullptr, d) < 0 ||
        sd_bus_match_signal_async(d->bus, &s->deactivated, PORTAL_NAME, PORTAL_PATH, SHORTCUTS_INTERFACE,
                                  "Deactivated", on_deactivated, nullptr, d) < 0) {
        portal_shortcuts_drop(d);
        return;
    }
    ask_portal(d);
}

void portal_shortcuts_drop(DesktopIntegration* d) {
    PortalShortcuts* s = &d->shortcuts;
    if (s->state == SHORTCUTS_UNUSED) return;
    give_up(d, SHORTCUTS_ABSENT);
    s->activated = sd_bus_slot_unref(s->activated);
    s->deactivated = sd_bus_slot_unref(s->deactivated);
    s->owner_changed = sd_bus_slot_unref(s->owner_changed);
    s->owner[0] = 0;
}

void portal_shortcuts_timers(DesktopIntegration* d, double now) {
    PortalShortcuts* s = &d->shortcuts;
    const double at = portal_shortcuts_next_timer(d);
    if (at <= 0 || now < at) return;
    report(d, d->hotkeys[s->held].id);
    s->repeat_at += REPEAT_INTERVAL_S;
    if (s->repeat_at < now) s->repeat_at = now + REPEAT_INTERVAL_S;  // late: no burst
}

double portal_shortcuts_next_timer(const DesktopIntegration* d) {
    const PortalShortcuts& s = d->shortcuts;
    // Made-up repeats only where the desktop is known to report the release: without one
    // a held zoom would never stop.
    if (s.held < 0 || s.desktop_repeats || !s.releases_seen || !d->hotkeys[s.held].repeat) return 0;
    return s.repeat_at;
}
