// X11 side of the desktop backend: the hotkey thread's own connection and its error
// handling, the instance selection, the global hotkeys (passive key grabs on the root
// window) and the wheel watch (XInput2 raw events, which never take an event from anyone).
// Hotkey thread (x11_connect and x11_claim_instance: main thread at start-up).
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/x11_connection.h"

namespace {

// Xlib's error handlers are process-wide; ours answers for the desktop connections and hands
// everything else to whoever was installed before (SDL, the screen capture), so a refused grab
// or a tray that vanished is a counted error here instead of the end of the program.
std::mutex g_registry_mutex;
constexpr int MAX_CONNECTIONS = 4;  // one per process in practice; past this errors go to the previous handler
DesktopIntegration* g_registry[MAX_CONNECTIONS];
XErrorHandler g_previous_handler;
bool g_handlers_installed;

DesktopIntegration* registered(Display* display) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (DesktopIntegration* d : g_registry)
        if (d && d->x == display) return d;
    return nullptr;
}

int desktop_x_error(Display* display, XErrorEvent* event) {
    if (DesktopIntegration* d = registered(display)) {
        d->x_errors++;  // handlers run inside Xlib calls on the connection's own thread
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// A broken connection (the server gone, or the client killed with xkill) ends only the
// desktop features.
void desktop_x_lost(void* user) { static_cast<DesktopIntegration*>(user)->x_lost.store(true); }

void registry_set(DesktopIntegration* d, bool on) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (!g_handlers_installed) {
        g_previous_handler = XSetErrorHandler(desktop_x_error);
        g_handlers_installed = true;
    }
    for (DesktopIntegration*& slot : g_registry) {
        if (on && !slot) {
            slot = d;
            return;
        }
        if (!on && slot == d) slot = nullptr;
    }
}

// Xft.dpi from the resource database, as whole device pixels per logical unit.
int read_ui_scale(Display* x) {
    const char* resources = XResourceManagerString(x);
    const char* at = resources ? strstr(resources, "Xft.dpi:") : nullptr;
    if (!at) return 1;
    double dpi = strtod(at + 8, nullptr);
    int scale = (int)(dpi / 96.0 + 0.5);
    return scale < 1 ? 1 : scale > 8 ? 8 : scale;
}

const KeySym KEYS_R[] = {XK_r};
const KeySym KEYS_PLUS[] = {XK_plus, XK_equal, XK_KP_Add};
const KeySym KEYS_MINUS[] = {XK_minus, XK_KP_Subtract};

const KeySym* keysyms_for(DesktopKey key, int* count) {
    switch (key) {
    case DESKTOP_KEY_R:
        *count = 1;
        return KEYS_R;
    case DESKTOP_KEY_PLUS:
        *count = 3;
        return KEYS_PLUS;
    case DESKTOP_KEY_MINUS:
        *count = 2;
        return KEYS_MINUS;
    }
    *count = 0;
    return nullptr;
}

void read_modifier_masks(DesktopIntegration* d) {
    d->alt_mask = d->super_mask = d->numlock_mask = d->scrolllock_mask = 0;
    memset(d->keycode_mods, 0, sizeof d->keycode_mods);
    XModifierKeymap* map = XGetModifierMapping(d->x);
    if (map) {
        for (int m = ShiftMapIndex; m <= Mod5MapIndex; m++)
            for (int k = 0; k < map->max_keypermod; k++) {
                KeyCode code = map->modifiermap[m * map->max_keypermod + k];
                if (!code) continue;
                d->keycode_mods[code] |= (uint8_t)(1u << m);
                if (m < Mod1MapIndex) continue;
                KeySym sym = XkbKeycodeToKeysym(d->x, code, 0, 0);
                if (sym == XK_Alt_L || sym == XK_Alt_R) d->alt_mask |= 1u << m;
                if (sym == XK_Super_L || sym == XK_Super_R) d->super_mask |= 1u << m;
                if (sym == XK_Num_Lock) d->numlock_mask |= 1u << m;
                if (sym == XK_Scroll_Lock) d->scrolllock_mask |= 1u << m;
            }
        XFreeModifiermap(map);
    }
    if (!d->alt_mask) d->alt_mask = Mod1Mask;
    if (!d->super_mask) d->super_mask = Mod4Mask;
    d->super_mask &= ~d->alt_mask;
    // A lock sharing Alt's bit would make every Alt press a lock variant.
    d->numlock_mask &= ~d->alt_mask;
    d->scrolllock_mask &= ~(d->alt_mask | d->numlock_mask);
}

// Every combination of the lock modifiers, so that Caps, Num and Scroll Lock never disable a hotkey.
int lock_variants(const DesktopIntegration* d, unsigned* out) {
    unsigned locks[3];
    int n = 0;
    locks[n++] = LockMask;
    if (d->numlock_mask) locks[n++] = d->numlock_mask;
    if (d->scrolllock_mask) locks[n++] = d->scrolllock_mask;
    int count = 0;
    for (int subset = 0; subset < (1 << n); subset++) {
        unsigned extra = 0;
        for (int i = 0; i < n; i++)
            if (subset & (1 << i)) extra |= locks[i];
        out[count++] = extra;
    }
    return count;
}

void add_grab(DesktopIntegration* d, unsigned keycode, unsigned modifiers, const DesktopHotkey& hotkey) {
    for (int i = 0; i < d->grab_count; i++)
        if (d->grabs[i].keycode == keycode && d->grabs[i].modifiers == modifiers) return;
    if (d->grab_count >= X11_MAX_GRABS) return;
    d->grabs[d->grab_count++] = X11Grab{keycode, modifiers, hotkey.id, hotkey.repeat, 0};
}

const X11Grab* find_grab(const DesktopIntegration* d, unsigned keycode, unsigned modifiers) {
    for (int i = 0; i < d->grab_count; i++)
        if (d->grabs[i].keycode == keycode && d->grabs[i].modifiers == modifiers) return &d->grabs[i];
    return nullptr;
}

// A hotkey ends the tray icon's hover tip, as a key press ends a tip in any toolkit: one that
// starts a recording finds the tip gone from the screen already.
void report_hotkey(DesktopIntegration* d, int32_t id) {
    xembed_hide_tip(d);
    const DesktopHandlers* h = d->handlers;
    if (h && h->hotkey) h->hotkey(h->user, id);
}

void key_event(DesktopIntegration* d, XKeyEvent* k, bool press) {
    unsigned code = k->keycode & 255;
    if (!press) {
        // Without detectable auto-repeat a held key arrives as release/press pairs with one
        // time stamp; the release of such a pair does not end the press.
        if (!d->detectable_repeat && XEventsQueued(d->x, QueuedAfterReading) > 0) {
            XEvent next;
            XPeekEvent(d->x, &next);
            if (next.type == KeyPress && next.xkey.keycode == k->keycode && next.xkey.time == k->time) return;
        }
        d->key_down[code] = false;
        return;
    }
    unsigned state = k->state & 0xFF & ~(LockMask | d->numlock_mask | d->scrolllock_mask);
    // A press of a key that is still down is a repeat; the time test keeps a release that
    // never reached us from turning every later press into one.
    bool repeat = d->key_down[code] && (Time)(k->time - d->key_time[code]) < (Time)d->repeat_threshold_ms;
    d->key_down[code] = true;
    d->key_time[code] = k->time;
    const X11Grab* grab = find_grab(d, code, state);
    if (!grab || (repeat && !grab->repeat)) return;
    report_hotkey(d, grab->id);
}

void select_xi(DesktopIntegration* d) {
    unsigned char master_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(master_bits, XI_RawButtonPress);
    // Only devices with scroll axes report wheel steps as motion.
    if (d->motion_selected && d->axis_count > 0) XISetMask(master_bits, XI_RawMotion);
    if (d->focus_none) {
        XISetMask(master_bits, XI_RawKeyPress);
        XISetMask(master_bits, XI_RawKeyRelease);
    }
    unsigned char device_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(device_bits, XI_HierarchyChanged);
    XISetMask(device_bits, XI_DeviceChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, (int)sizeof master_bits, master_bits},
                            {XIAllDevices, (int)sizeof device_bits, device_bits}};
    XISelectEvents(d->x, d->root, masks, 2);
}

void refresh_scroll_axes(DesktopIntegration* d) {
    d->axis_count = 0;
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(d->x, XIAllDevices, &n);
    for (int i = 0; devices && i < n; i++) {
        const XIDeviceInfo& dev = devices[i];
        if (dev.use != XISlavePointer && dev.use != XIFloatingSlave) continue;
        for (int c = 0; c < dev.num_classes; c++) {
            if (dev.classes[c]->type != XIScrollClass || d->axis_count >= X11_MAX_SCROLL_AXES) continue;
            const XIScrollClassInfo* s = reinterpret_cast<const XIScrollClassInfo*>(dev.classes[c]);
            d->axes[d->axis_count++] =
                X11ScrollAxis{dev.deviceid, s->number, s->scroll_type == XIScrollTypeHorizontal, s->increment, 0.0};
        }
    }
    if (devices) XIFreeDeviceInfo(devices);
}

// A key pressed while no window has the focus: the grabs cannot fire, so the press is
// matched against them here with the modifiers of this moment.
void raw_key(DesktopIntegration* d, const XIRawEvent* raw) {
    unsigned code = (unsigned)raw->detail & 255;
    d->raw_down[code] = true;
    if (!d->focus_none || d->keycode_mods[code]) return;
    unsigned held = 0;
    for (int k = 0; k < 256; k++)
        if (d->raw_down[k]) held |= d->keycode_mods[k];
    // Locks are latched, not held: those come from the keyboard's state.
    XkbStateRec state{};
    if (XkbGetState(d->x, XkbUseCoreKbd, &state) != Success) return;
    unsigned lock_bits = LockMask | d->numlock_mask | d->scrolllock_mask;
    unsigned mods = held & ~lock_bits;
    const X11Grab* grab = find_grab(d, code, mods);
    if (!grab || ((raw->flags & XIKeyRepeat) && !grab->repeat)) return;
    // A combination another program holds stays theirs here too.
    unsigned variants[8];
    int count = lock_variants(d, variants);
    for (int v = 0; v < count; v++)
        if (variants[v] == (state.locked_mods & lock_bits) && !(grab->owned & (1u << v))) return;
    if (grab->repeat) {
        d->held_id = grab->id;
        d->held_keycode = grab->keycode;
        d->held_next = platform_monotonic_seconds() + d->repeat_delay_ms / 1000.0;
    }
    report_hotkey(d, grab->id);
}

// The keys down right now, where following the raw events begins.
void read_keys_down(DesktopIntegration* d) {
    char keys[32] = {};
    XQueryKeymap(d->x, keys);
    for (int k = 0; k < 256; k++) d->raw_down[k] = (keys[k / 8] >> (k % 8)) & 1;
}

void update_focus(DesktopIntegration* d) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d->x, &focus, &revert);
    bool none = focus == None;
    if (none == d->focus_none) return;
    d->focus_none = none;
    d->held_id = 0;
    if (none) read_keys_down(d);
    if (d->xi) select_xi(d);
}

void report_wheel(DesktopIntegration* d, int32_t delta, bool horizontal) {
    const DesktopHandlers* h = d->handlers;
    if (!h || !h->wheel || delta == 0) return;
    // The keys held now, as the hook on Windows reads them when the wheel moves.
    Window root_return, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d->x, d->root, &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    uint32_t modifiers = ((mask & ShiftMask) ? DESKTOP_MOD_SHIFT : 0u) | ((mask & ControlMask) ? DESKTOP_MOD_CTRL : 0u) |
                         ((mask & d->alt_mask) ? DESKTOP_MOD_ALT : 0u) | ((mask & d->super_mask) ? DESKTOP_MOD_SUPER : 0u);
    h->wheel(h->user, delta, horizontal, modifiers);
}

void raw_event(DesktopIntegration* d, XGenericEventCookie* cookie) {
    const XIRawEvent* raw = static_cast<const XIRawEvent*>(cookie->data);
    if (cookie->evtype == XI_RawButtonPress) {
        // Buttons a smooth-scrolling device emulates also arrive as scroll valuators below.
        if (raw->flags & XIPointerEmulated) return;
        switch (raw->detail) {
        case 4: report_wheel(d, 120, false); break;
        case 5: report_wheel(d, -120, false); break;
        case 6: report_wheel(d, -120, true); break;
        case 7: report_wheel(d, 120, true); break;
        default: break;
        }
        return;
    }
    if (cookie->evtype == XI_RawMotion) {
        const double* value = raw->raw_values;
        for (int i = 0; i < raw->valuators.mask_len * 8; i++) {
            if (!XIMaskIsSet(raw->valuators.mask, i)) continue;
            double v = *value++;
            for (int a = 0; a < d->axis_count; a++) {
                X11ScrollAxis& axis = d->axes[a];
                if (axis.device == raw->sourceid && axis.number == i) report_wheel(d, x11_scroll_step(&axis, v), axis.horizontal);
            }
        }
        return;
    }
    if (cookie->evtype == XI_RawKeyPress) {
        raw_key(d, raw);
        return;
    }
    if (cookie->evtype == XI_RawKeyRelease) {
        d->raw_down[raw->detail & 255] = false;
        if ((unsigned)raw->detail == d->held_keycode) d->held_id = 0;
        return;
    }
    if (cookie->evtype == XI_HierarchyChanged || cookie->evtype == XI_DeviceChanged) {
        int before = d->axis_count;
        refresh_scroll_axes(d);
        if ((before > 0) != (d->axis_count > 0)) select_xi(d);
    }
}

int channel_shift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

unsigned long channel_value(unsigned c, unsigned long mask) {
    if (!mask) return 0;
    int shift = channel_shift(mask);
    unsigned long max = mask >> shift;
    return ((c * max + 127) / 255) << shift;
}

}  // namespace

bool x11_connect(DesktopIntegration* d) {
    d->x = XOpenDisplay(nullptr);
    if (!d->x) return false;
    registry_set(d, true);
    x11_connection_watch(d->x, desktop_x_lost, d);
    d->screen = DefaultScreen(d->x);
    d->root = RootWindow(d->x, d->screen);
    char tray_selection[32];
    snprintf(tray_selection, sizeof tray_selection, "_NET_SYSTEM_TRAY_S%d", d->screen);
    char* names[] = {(char*)"_KELO_SHOW",
                     tray_selection,
                     (char*)"_NET_SYSTEM_TRAY_OPCODE",
                     (char*)"_NET_SYSTEM_TRAY_VISUAL",
                     (char*)"MANAGER",
                     (char*)"_XEMBED_INFO",
                     (char*)"_NET_WM_PID",
                     (char*)"_NET_WM_NAME",
                     (char*)"UTF8_STRING",
                     (char*)"_NET_WM_WINDOW_TYPE",
                     (char*)"_NET_WM_WINDOW_TYPE_POPUP_MENU",
                     (char*)"_NET_WM_WINDOW_TYPE_TOOLTIP"};
    Atom atoms[sizeof names / sizeof names[0]];
    XInternAtoms(d->x, names, (int)(sizeof names / sizeof names[0]), False, atoms);
    Atom* targets[] = {&d->atom_show,       &d->atom_tray_selection, &d->atom_tray_opcode, &d->atom_tray_visual,
                       &d->atom_manager,    &d->atom_xembed_info,    &d->atom_wm_pid,      &d->atom_wm_name,
                       &d->atom_utf8,       &d->atom_window_type,    &d->atom_type_popup,  &d->atom_type_tooltip};
    for (size_t i = 0; i < sizeof targets / sizeof targets[0]; i++) *targets[i] = atoms[i];
    // Holds the instance selection and receives the "show yourself" message of a later start.
    d->instance_window =
        XCreateWindow(d->x, d->root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
    XStoreName(d->x, d->instance_window, "KELO instance");
    // The tray manager announces itself to the root window's structure listeners; focus
    // changes to and from "nobody" show up on the root window too.
    XSelectInput(d->x, d->root, StructureNotifyMask | FocusChangeMask);
    d->ui_scale = read_ui_scale(d->x);
    XFlush(d->x);
    return true;
}

void x11_disconnect(DesktopIntegration* d) {
    if (!d->x) return;
    registry_set(d, false);
    x11_connection_unwatch(d->x);
    // A broken connection is left as it is: closing it would only write to a dead socket.
    if (!d->x_lost.load()) XCloseDisplay(d->x);
    d->x = nullptr;
}

void x11_trap_begin(DesktopIntegration* d) {
    XSync(d->x, False);
    d->x_errors = 0;
}

bool x11_trap_end(DesktopIntegration* d) {
    XSync(d->x, False);
    return d->x_errors != 0;
}

DesktopInstanceClaim x11_claim_instance(DesktopIntegration* d, const char* selection, bool defer_to_other) {
    if (!d->x) return INSTANCE_UNCLAIMED;
    d->atom_instance = XInternAtom(d->x, selection, False);
    // A few rounds: an owner that exits between the look-up and the message leaves the name free.
    for (int round = 0; round < 3; round++) {
        XGrabServer(d->x);
        Window owner = XGetSelectionOwner(d->x, d->atom_instance);
        if (owner == None) XSetSelectionOwner(d->x, d->atom_instance, d->instance_window, CurrentTime);
        XUngrabServer(d->x);
        XSync(d->x, False);
        if (owner == None)
            return XGetSelectionOwner(d->x, d->atom_instance) == d->instance_window ? INSTANCE_CLAIMED : INSTANCE_UNCLAIMED;
        if (!defer_to_other) return INSTANCE_OTHER;
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = owner;
        message.xclient.message_type = d->atom_show;
        message.xclient.format = 32;
        x11_trap_begin(d);
        XSendEvent(d->x, owner, False, NoEventMask, &message);
        if (!x11_trap_end(d)) return INSTANCE_OTHER;
    }
    return INSTANCE_UNCLAIMED;
}

void x11_hotkeys_bind(DesktopIntegration* d) {
    if (!d->x || d->x_lost.load()) return;
    Bool supported = False;
    d->detectable_repeat = XkbSetDetectableAutoRepeat(d->x, True, &supported) && supported;
    unsigned delay = 0, interval = 0;
    // X's own defaults, for a server that does not tell.
    d->repeat_delay_ms = 660;
    d->repeat_interval_ms = 40;
    if (XkbGetAutoRepeatRate(d->x, XkbUseCoreKbd, &delay, &interval) && delay > 0 && interval > 0) {
        d->repeat_delay_ms = (int)delay;
        d->repeat_interval_ms = (int)interval;
    }
    d->repeat_threshold_ms = d->repeat_delay_ms + d->repeat_interval_ms + 250;
    d->held_id = 0;
    read_modifier_masks(d);

    d->grab_count = 0;
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(d->x, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(d->x, (KeyCode)min_code, max_code - min_code + 1, &per_code);
    // Columns 0 and 1 are the first group's plain and shifted levels, 2 and 3 the second
    // group's: a symbol on a shifted level is bound with Shift, as the user must hold it.
    int columns = per_code < 4 ? per_code : 4;
    for (int h = 0; map && h < d->hotkey_count; h++) {
        int n = 0;
        const KeySym* syms = keysyms_for(d->hotkeys[h].key, &n);
        for (int s = 0; s < n; s++)
            for (int code = min_code; code <= max_code; code++)
                for (int col = 0; col < columns; col++)
                    if (map[(code - min_code) * per_code + col] == syms[s])
                        add_grab(d, (unsigned)code, ControlMask | d->alt_mask | (col % 2 ? ShiftMask : 0), d->hotkeys[h]);
    }
    if (map) XFree(map);

    unsigned variants[8];
    int variant_count = lock_variants(d, variants);
    // A combination another client holds fails with BadAccess: it stays theirs, silently.
    for (int i = 0; i < d->grab_count; i++)
        for (int v = 0; v < variant_count; v++) {
            x11_trap_begin(d);
            XGrabKey(d->x, (int)d->grabs[i].keycode, d->grabs[i].modifiers | variants[v], d->root, False, GrabModeAsync,
                     GrabModeAsync);
            if (!x11_trap_end(d)) d->grabs[i].owned |= (uint8_t)(1u << v);
        }
    memset(d->key_down, 0, sizeof d->key_down);
}

void x11_hotkeys_unbind(DesktopIntegration* d) {
    if (!d->x || d->x_lost.load() || d->grab_count == 0) return;
    unsigned variants[8];
    int variant_count = lock_variants(d, variants);
    x11_trap_begin(d);
    for (int i = 0; i < d->grab_count; i++)
        for (int v = 0; v < variant_count; v++)
            XUngrabKey(d->x, (int)d->grabs[i].keycode, d->grabs[i].modifiers | variants[v], d->root);
    x11_trap_end(d);
    d->grab_count = 0;
}

bool x11_wheel_watch(DesktopIntegration* d) {
    if (!d->x || d->x_lost.load()) return false;
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(d->x, "XInputExtension", &d->xi_opcode, &event, &error)) return false;
    if (XIQueryVersion(d->x, &major, &minor) != Success) return false;
    d->xi = true;
    d->wheel_watched = true;
    // Panning acts only while recording, so the stream of raw motion (every pointer move in
    // the session, where smooth-scrolling wheels report) is asked for only then.
    d->motion_selected = d->recording;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d->x, &focus, &revert);
    d->focus_none = focus == None;
    if (d->focus_none) read_keys_down(d);
    refresh_scroll_axes(d);
    select_xi(d);
    return true;
}

void x11_wheel_follow_recording(DesktopIntegration* d, bool recording) {
    if (!d->wheel_watched || d->x_lost.load() || d->motion_selected == recording) return;
    d->motion_selected = recording;
    select_xi(d);
}

bool x11_hotkeys_event(DesktopIntegration* d, XEvent* e) {
    switch (e->type) {
    case KeyPress:
    case KeyRelease:
        if (e->xkey.window != d->root) return false;
        key_event(d, &e->xkey, e->type == KeyPress);
        return true;
    case FocusIn:
    case FocusOut:
        if (e->xfocus.window != d->root) return false;
        update_focus(d);
        return true;
    case MappingNotify:
        XRefreshKeyboardMapping(&e->xmapping);
        if (e->xmapping.request != MappingPointer) d->rebind_pending = true;
        return true;
    case GenericEvent:
        if (!d->xi || e->xcookie.extension != d->xi_opcode) return false;
        if (XGetEventData(d->x, &e->xcookie)) {
            raw_event(d, &e->xcookie);
            XFreeEventData(d->x, &e->xcookie);
        }
        return true;
    default:
        return false;
    }
}

void x11_hotkeys_timers(DesktopIntegration* d, double now) {
    if (!d->held_id || now < d->held_next) return;
    report_hotkey(d, d->held_id);
    d->held_next += d->repeat_interval_ms / 1000.0;
    if (d->held_next < now) d->held_next = now + d->repeat_interval_ms / 1000.0;  // late: no burst
}

double x11_hotkeys_next_timer(const DesktopIntegration* d) { return d->held_id ? d->held_next : 0; }

int32_t x11_scroll_step(X11ScrollAxis* axis, double value) {
    if (!axis || axis->increment == 0 || !std::isfinite(value)) return 0;
    double units = value / axis->increment * 120.0;
    // Valuators grow downwards and to the right; the wheel's delta grows upwards.
    if (!axis->horizontal) units = -units;
    units += axis->remainder;
    if (units > 1e6) units = 1e6;
    if (units < -1e6) units = -1e6;
    // Fractions meant to add up to a whole notch may land a hair short in floating point.
    int32_t step = (int32_t)(units + (units > 0 ? 1e-9 : -1e-9));
    axis->remainder = units - step;
    return step;
}

void x11_put_picture(DesktopIntegration* d, Drawable target, Visual* visual, int depth, const uint32_t* pixels,
                     int w, int h, int stride, Pixmap clip_mask) {
    if (!d->x || d->x_lost.load() || w <= 0 || h <= 0 || !pixels) return;
    char* data = (char*)malloc((size_t)w * (size_t)h * 4);
    if (!data) return;
    XImage* image = XCreateImage(d->x, visual, (unsigned)depth, ZPixmap, 0, data, (unsigned)w, (unsigned)h, 32, 0);
    if (!image) {
        free(data);
        return;
    }
    unsigned long colour_bits = visual->red_mask | visual->green_mask | visual->blue_mask;
    unsigned long alpha_mask = depth == 32 ? (0xFFFFFFFFul & ~colour_bits) : 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            uint32_t p = pixels[(size_t)j * stride + i];
            unsigned a = p >> 24, r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            if (alpha_mask) {  // ARGB visuals take premultiplied colour
                r = (r * a + 127) / 255;
                g = (g * a + 127) / 255;
                b = (b * a + 127) / 255;
            }
            unsigned long value = channel_value(r, visual->red_mask) | channel_value(g, visual->green_mask) |
                                  channel_value(b, visual->blue_mask) | channel_value(a, alpha_mask);
            XPutPixel(image, i, j, value);
        }
    GC gc = XCreateGC(d->x, target, 0, nullptr);
    if (clip_mask != None) XSetClipMask(d->x, gc, clip_mask);
    XPutImage(d->x, target, gc, image, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
    XFreeGC(d->x, gc);
    XDestroyImage(image);
}
