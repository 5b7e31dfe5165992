// State shared by the Linux desktop backend's parts: X11 hotkeys and wheel watch
// (x11_hotkeys.cpp), the hotkeys of Wayland sessions through the desktop portal's global
// shortcuts (portal_shortcuts.cpp), the XEmbed tray icon with its popup menu
// (xembed_tray.cpp), the StatusNotifierItem on the session bus (sni_tray.cpp) and the loop
// that joins them (desktop_linux.cpp). Hotkey thread, except where platform/desktop_integration.h says.
#pragma once
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>

#include "draw/popup_menu.h"
#include "platform/desktop_integration.h"

struct sd_bus;
struct sd_bus_slot;

// (keycode, modifiers) pairs bound for the hotkeys, before the lock variants. Three hotkeys
// need about ten; bindings past the end are left out (those keys simply do not act).
constexpr int X11_MAX_GRABS = 48;
struct X11Grab {
    unsigned keycode;
    unsigned modifiers;
    int32_t id;
    bool repeat;
    uint8_t owned;  // bit v: the lock variant v is ours (another client may hold the rest)
};

// Smooth-scrolling axes of the session's pointer devices; axes past the end are not watched
// (their wheels then pan only through emulated button events, which raw events do not carry).
constexpr int X11_MAX_SCROLL_AXES = 32;
struct X11ScrollAxis {
    int device;
    int number;
    bool horizontal;
    double increment;  // valuator units of one notch
    double remainder;  // part of a step not reported yet, in 1/120 notches
};

// Which tray the icon lives in. The StatusNotifierItem wins whenever a watcher is on the bus;
// the XEmbed icon is the fallback.
enum DesktopTrayMode { TRAY_MODE_NONE, TRAY_MODE_SNI, TRAY_MODE_XEMBED };
enum DesktopWatcherState { WATCHER_UNKNOWN, WATCHER_ABSENT, WATCHER_PRESENT };

enum DesktopInstanceClaim { INSTANCE_CLAIMED, INSTANCE_OTHER, INSTANCE_UNCLAIMED };

constexpr int DESKTOP_NAME_BYTES = 96;
constexpr int DESKTOP_PORTAL_PATH_BYTES = 256;

// The hotkeys of a Wayland session, bound by the desktop through the portal's global
// shortcuts. Each step waits for the portal's answer on the bus; nothing blocks.
enum PortalShortcutsState {
    SHORTCUTS_UNUSED,    // an X11 session: the key grabs serve
    SHORTCUTS_ASKING,    // does the portal have global shortcuts?
    SHORTCUTS_CREATING,  // the session is being made
    SHORTCUTS_BINDING,   // the shortcuts are asked for; the desktop may be asking the user
    SHORTCUTS_BOUND,
    SHORTCUTS_ABSENT,    // no portal, or one without global shortcuts: no hotkeys
    SHORTCUTS_ENDED,     // refused, failed or closed by the desktop: none until the portal restarts
};
struct PortalShortcuts {
    PortalShortcutsState state;
    // Names and paths that do not fit (never seen: they are far shorter) leave the hotkeys missing.
    char owner[DESKTOP_NAME_BYTES];  // the portal's unique bus name: only its signals count
    char session[DESKTOP_PORTAL_PATH_BYTES];
    char request[DESKTOP_PORTAL_PATH_BYTES];  // the request whose answer is awaited
    int requests;                             // handle tokens given out
    sd_bus_slot* call;                        // the method call awaiting its reply
    sd_bus_slot* response;                    // the awaited request's answer
    sd_bus_slot* closed;                      // the session closed by the desktop
    sd_bus_slot* activated;
    sd_bus_slot* deactivated;
    sd_bus_slot* owner_changed;  // the portal going away or restarting
    // The hotkey held down (index into hotkeys; -1 none). Desktops differ in what they say
    // while a key is held: some repeat the activation at the keyboard's rate, others only
    // report the press and the release; for those the repeats are made here.
    int held;
    bool desktop_repeats;  // the held key's repeats come from the desktop
    bool releases_seen;    // the desktop has reported a release, so it will end a hold
    double repeat_at;
};

struct DesktopIntegration {
    int wake_fd;
    std::atomic<int32_t> posted;  // -1 nothing posted yet, else the last recording state posted
    bool recording;               // the state the icon and tip show
    const DesktopHandlers* handlers;  // while desktop_dispatch runs, else null
    uint64_t instance_hash;

    // X11
    Display* x;
    std::atomic<bool> x_lost;  // the connection broke; nothing is sent on it again
    int x_errors;              // protocol errors seen on the connection (see x11_trap_*)
    int screen;
    Window root;
    Window instance_window;    // owns the instance selection when there is no bus
    Atom atom_instance, atom_show, atom_tray_selection, atom_tray_opcode, atom_tray_visual, atom_manager,
        atom_xembed_info, atom_wm_pid, atom_wm_name, atom_utf8, atom_window_type, atom_type_popup, atom_type_tooltip;
    int ui_scale;

    // Hotkeys
    DesktopHotkey hotkeys[DESKTOP_MAX_HOTKEYS];
    int hotkey_count;
    X11Grab grabs[X11_MAX_GRABS];
    int grab_count;
    unsigned alt_mask, super_mask, numlock_mask, scrolllock_mask;
    bool detectable_repeat;
    bool rebind_pending;
    int repeat_threshold_ms;
    bool key_down[256];
    Time key_time[256];
    // Nothing has the keyboard focus (a window manager-less session after the focused
    // window hid): key events are dropped and grabs never fire, so the hotkeys are read
    // from raw key events instead until something takes the focus.
    bool focus_none;
    // The server repeats no raw events, so while nobody has the focus a held repeating
    // hotkey is repeated here at the keyboard's own rate.
    int repeat_delay_ms, repeat_interval_ms;
    // Raw events carry no modifier state, and by the time one is read the keys may be up:
    // the modifiers are followed from the raw presses and releases themselves.
    bool raw_down[256];
    uint8_t keycode_mods[256];  // the modifier bits each keycode sets, from the modifier map
    int32_t held_id;  // 0 = none
    unsigned held_keycode;
    double held_next;

    // Wheel
    bool xi;
    int xi_opcode;
    bool wheel_watched;
    bool motion_selected;
    X11ScrollAxis axes[X11_MAX_SCROLL_AXES];
    int axis_count;

    // XEmbed icon
    Window tray_manager;
    Window icon_window;
    Colormap icon_colormap;
    Visual* icon_visual;
    int icon_depth;
    bool icon_argb;
    int icon_w, icon_h;
    int icon_hint;  // the square side the size hints ask for
    bool docked;
    Time last_press_time;
    int last_press_x, last_press_y;
    bool swallow_release;
    double tip_at;  // monotonic time to show the tip; 0 = not pending
    Window tip_window;

    // Popup menu
    Window menu_window;
    PopupMenuLayout menu_layout;
    DesktopMenuItem menu_entries[DESKTOP_MENU_MAX_ITEMS];
    PopupMenuItem menu_items[DESKTOP_MENU_MAX_ITEMS];
    int menu_hover;
    bool menu_pointer_grabbed, menu_keyboard_grabbed;
    int menu_grab_tries;
    double menu_grab_retry_at;
    uint32_t* menu_pixels;

    // The tray's look
    bool have_look;
    uint32_t idle_picture[DESKTOP_ICON_SIZE * DESKTOP_ICON_SIZE];
    uint32_t recording_picture[DESKTOP_ICON_SIZE * DESKTOP_ICON_SIZE];
    char title[DESKTOP_TEXT_BYTES], idle_tip[DESKTOP_TEXT_BYTES], recording_tip[DESKTOP_TEXT_BYTES];
    DesktopTrayMode mode;

    // Hotkeys in a Wayland session
    PortalShortcuts shortcuts;

    // Session bus
    sd_bus* bus;
    char instance_name[DESKTOP_NAME_BYTES];
    char item_name[DESKTOP_NAME_BYTES];
    DesktopWatcherState watcher;
    bool sni_exported;
    bool sni_registering;
    sd_bus_slot* register_call;  // the pending registration, dropped when the watcher changes
    bool sni_registered;
    bool sni_refused;  // the watcher turned the item down: the XEmbed icon stands in
    uint32_t menu_revision;
    DesktopMenuItem menu_published[DESKTOP_MENU_MAX_ITEMS];
    int menu_published_count;
};

// desktop_linux.cpp
void desktop_update_tray_mode(DesktopIntegration* d);
const uint32_t* desktop_picture(const DesktopIntegration* d);
const char* desktop_tip(const DesktopIntegration* d);
const char* desktop_title(const DesktopIntegration* d);
int desktop_menu_entries(DesktopIntegration* d, DesktopMenuItem* out, int max);

// x11_hotkeys.cpp: the connection, errors, hotkeys and the wheel.
bool x11_connect(DesktopIntegration* d);
void x11_disconnect(DesktopIntegration* d);
// Errors of the requests between begin and end are counted, not fatal; end syncs and says
// whether any happened.
void x11_trap_begin(DesktopIntegration* d);
bool x11_trap_end(DesktopIntegration* d);
DesktopInstanceClaim x11_claim_instance(DesktopIntegration* d, const char* selection, bool defer_to_other);
void x11_hotkeys_bind(DesktopIntegration* d);
void x11_hotkeys_unbind(DesktopIntegration* d);
bool x11_wheel_watch(DesktopIntegration* d);
void x11_wheel_follow_recording(DesktopIntegration* d, bool recording);
// Handles one event if it belongs to the hotkeys or the wheel; false otherwise.
bool x11_hotkeys_event(DesktopIntegration* d, XEvent* e);
void x11_hotkeys_timers(DesktopIntegration* d, double now);
double x11_hotkeys_next_timer(const DesktopIntegration* d);  // 0 = none
// The step one smooth-scroll valuator change makes, in 1/120 notches with the wheel's sign
// (positive away from the user or to the right); keeps the fraction for the next change.
int32_t x11_scroll_step(X11ScrollAxis* axis, double value);
// Converts a 0xAARRGGBB picture and puts it into the drawable (depth and visual given);
// with a clip mask only the mask's set pixels are written.
void x11_put_picture(DesktopIntegration* d, Drawable target, Visual* visual, int depth, const uint32_t* pixels,
                     int w, int h, int stride, Pixmap clip_mask);

// portal_shortcuts.cpp: the hotkeys through the portal's global shortcuts, on the session bus.
// Start asks the portal and binds when it can; drop forgets everything tied to the bus.
void portal_shortcuts_start(DesktopIntegration* d);
void portal_shortcuts_drop(DesktopIntegration* d);
void portal_shortcuts_timers(DesktopIntegration* d, double now);
double portal_shortcuts_next_timer(const DesktopIntegration* d);  // 0 = none

// xembed_tray.cpp: the icon in an XEmbed system tray, its tip and the popup menu.
void xembed_dock(DesktopIntegration* d);
void xembed_undock(DesktopIntegration* d);
void xembed_redraw(DesktopIntegration* d);
// Closes the hover tip (shown or waiting to show) at once.
void xembed_hide_tip(DesktopIntegration* d);
bool xembed_event(DesktopIntegration* d, XEvent* e);
void xembed_timers(DesktopIntegration* d, double now);
double xembed_next_timer(const DesktopIntegration* d);  // 0 = none
void menu_open(DesktopIntegration* d, int x_root, int y_root);
void menu_close(DesktopIntegration* d);

// sni_tray.cpp: the session bus.
bool sni_connect(DesktopIntegration* d);
void sni_disconnect(DesktopIntegration* d);
DesktopInstanceClaim sni_claim_instance(DesktopIntegration* d, bool defer_to_other);
void sni_export(DesktopIntegration* d);
void sni_register(DesktopIntegration* d);
void sni_recording_changed(DesktopIntegration* d);
// Runs what the bus has for us; false when the connection is gone.
bool sni_process(DesktopIntegration* d);
int sni_fd(DesktopIntegration* d, short* events, int* timeout_ms);
