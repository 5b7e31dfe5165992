// The desktop around the program: system-wide hotkeys, the wheel watch that pans a zoomed
// recording, the tray icon with its clicks and menu, and the one-instance name.
// Threads: desktop_open runs on the main thread at start-up; desktop_post_recording and
// desktop_wake may be called from any thread; the others run on the hotkey thread, which
// owns the object from its first call until it ends. desktop_close runs after that thread
// has ended (or when it never started), on the thread that waited for it.
//
// Contract for a backend:
// - desktop_open connects to what the session offers and claims the instance name; it
//   returns null only when nothing at all can be reached (then the program simply has no
//   hotkeys, wheel watch or tray). Nothing it does may block for long: the window waits.
// - Hotkeys are Ctrl+Alt+key, bound for the whole session. A combination another program
//   holds is silently missing; the other hotkeys still work. A hotkey without `repeat`
//   reports once per press however long the key is held; one with `repeat` reports every
//   key repeat too. Keyboard layout changes re-bind. Where programs may bind keys only
//   through the desktop (Wayland), the desktop may ask the user first or let the user pick
//   other keys, and one without global shortcuts binds none: the hotkeys are then missing.
// - The wheel watch reports every wheel step of the session with the modifier keys held at
//   that moment (Shift, Ctrl, Alt, Super: DesktopModifier bits), and never takes the step
//   away from the window under the pointer.
// - The tray icon shows the idle or recording picture and tip (desktop_post_recording picks
//   which); clicks and menu choices come back through DesktopHandlers. When the desktop's
//   tray restarts, the icon is added again. With no tray at all the rest keeps working.
// - A popup the backend draws itself (a hover tip) never shows inside the area a running
//   recording captures (DesktopHandlers::recorded_area), nor anywhere while that area is not
//   known yet; one showing when a recording starts goes away.
// - desktop_dispatch waits (up to timeout_ms, -1 = until something happens) and reports what
//   arrived; desktop_wake makes a waiting call return at once. Handlers run inside it, on
//   the hotkey thread, and must not block.
// - desktop_end_thread is the hotkey thread's last call: it takes down what the system ties
//   to that thread (Windows: the thread's hotkeys, the mouse hook, the tray window and with it
//   the icon); a backend with nothing tied to the thread does nothing there.
// - desktop_close removes the icon, releases the hotkeys, the wheel watch and the instance
//   name, and frees everything; it is the last call on the object.
#pragma once
#include <cstdint>

struct DesktopIntegration;

// Keys of the hotkeys; every hotkey is Ctrl+Alt plus one of these. PLUS stands for the
// keys a user presses for "plus": plus, equals (plus is Shift+equals on many layouts) and
// the keypad's plus; MINUS for minus and the keypad's minus.
enum DesktopKey : int32_t {
    DESKTOP_KEY_R = 0,
    DESKTOP_KEY_PLUS = 1,
    DESKTOP_KEY_MINUS = 2,
};

// Modifier keys held at a wheel step; any combination. Super is the Windows (logo) key.
enum DesktopModifier : uint32_t {
    DESKTOP_MOD_SHIFT = 1u << 0,
    DESKTOP_MOD_CTRL = 1u << 1,
    DESKTOP_MOD_ALT = 1u << 2,
    DESKTOP_MOD_SUPER = 1u << 3,
};

struct DesktopHotkey {
    int32_t id;      // reported back through DesktopHandlers::hotkey
    DesktopKey key;
    bool repeat;     // report key repeats while held
    // What the hotkey does, in a few plain words, for desktops that list the shortcuts a
    // program asked for and let the user confirm or change them; null: the key's name.
    const char* description = nullptr;
};

constexpr int DESKTOP_MAX_HOTKEYS = 8;  // further hotkeys are ignored
constexpr int DESKTOP_ICON_SIZE = 32;
constexpr int DESKTOP_MENU_MAX_ITEMS = 8;  // further items are left out of the menu
constexpr int DESKTOP_MENU_LABEL_BYTES = 32;
constexpr int DESKTOP_TEXT_BYTES = 64;  // titles and tips; longer ones are cut

// One menu entry; command 0 is a separator. Labels are plain ASCII.
struct DesktopMenuItem {
    int32_t command;
    char label[DESKTOP_MENU_LABEL_BYTES];
};

// The tray icon's two states. The pictures are DESKTOP_ICON_SIZE x DESKTOP_ICON_SIZE pixels
// 0xAARRGGBB (straight alpha), rows top first; texts are UTF-8. Copied by desktop_tray_create.
struct DesktopTrayLook {
    const uint32_t* idle_picture;
    const uint32_t* recording_picture;
    const char* title;          // the program's name
    const char* idle_tip;
    const char* recording_tip;
};

// What the backend reports. Every pointer may be null (that report is dropped).
struct DesktopHandlers {
    void* user;
    void (*hotkey)(void* user, int32_t id);
    // One wheel step; delta is 120 per notch, positive away from the user (vertical) or to
    // the right (horizontal); modifiers are the DesktopModifier keys held at that moment.
    void (*wheel)(void* user, int32_t delta, bool horizontal, uint32_t modifiers);
    // The tray icon's primary click (left button up), and its double click.
    void (*tray_click)(void* user);
    void (*tray_double_click)(void* user);
    // The tray menu's entries for this moment; returns how many were written (at most max).
    int (*menu_items)(void* user, DesktopMenuItem* out, int max);
    void (*menu_command)(void* user, int32_t command);
    // Another start of the program asked this one to show its window.
    void (*show)(void* user);
    // The desktop rectangle the running recording captures; false when none is known.
    bool (*recorded_area)(void* user, int32_t* x, int32_t* y, int32_t* w, int32_t* h);
    // The session is about to end (log-off, shut-down, a restart for updates): `ended` false
    // when the system asks (the program finishes its work now), true when it ends (the program
    // ends). Between the two the backend holds the end back, bounded to a few seconds, while
    // `finishing` says the program still finishes something (a recording's file). Where the
    // desktop tells programs nothing of it (X11, Wayland: the session's end is a SIGTERM),
    // neither is called.
    void (*session_ending)(void* user, bool ended);
    bool (*finishing)(void* user);
};

// Main thread, at start-up. instance_key names what one instance owns (the settings file):
// starts with the same key are the same program. When another instance already holds the
// key and `defer_to_other` is set, that instance is asked to show its window, *other_running
// is set, and null is returned; without `defer_to_other` this start runs beside it.
DesktopIntegration* desktop_open(const char* instance_key, bool defer_to_other, bool* other_running);

// Hotkey thread, once each, in this order, before the first desktop_dispatch.
void desktop_register_hotkeys(DesktopIntegration* desktop, const DesktopHotkey* hotkeys, int count);
bool desktop_tray_create(DesktopIntegration* desktop, const DesktopTrayLook* look);
bool desktop_watch_wheel(DesktopIntegration* desktop);

void desktop_dispatch(DesktopIntegration* desktop, const DesktopHandlers* handlers, int timeout_ms);

// Hotkey thread, after its last desktop_dispatch.
void desktop_end_thread(DesktopIntegration* desktop);

// Any thread: switches the tray icon and tip to the recording (or idle) state.
void desktop_post_recording(DesktopIntegration* desktop, bool active);
// Any thread: a waiting desktop_dispatch returns at once.
void desktop_wake(DesktopIntegration* desktop);

void desktop_close(DesktopIntegration* desktop);
