// Global hotkeys, Alt+wheel panning and the tray icon: the hotkey thread that owns them, the
// requests it raises for the main thread, the pan arithmetic and the tray icon's pictures.
// hotkeys_open, hotkeys_start, hotkeys_post_recording and hotkeys_stop are the main thread's;
// the rest runs on the hotkey thread (tray_icon_make and hotkey_pan_step on any thread).
#pragma once
#include <cstdint>

#include "app/tray_icon.h"
#include "platform/desktop_integration.h"

constexpr char TRAY_TITLE[] = "KELO";
constexpr char TRAY_TIP_IDLE[] = "KELO";
constexpr char TRAY_TIP_RECORDING[] = "KELO - recording";

enum HotkeyId : int32_t {
    HOTKEY_RECORD = 1,
    HOTKEY_ZOOM_IN = 2,
    HOTKEY_ZOOM_OUT = 3,
};

enum TrayCommand : int32_t {
    TRAY_COMMAND_RECORD = 1,  // "Record" / "Stop recording"
    TRAY_COMMAND_SHOW = 2,    // "Show KELO"
    TRAY_COMMAND_QUIT = 3,    // "Quit"
};

// One wheel event's pan step: delta x 80 / 120 truncated toward zero, negated with invertpan.
int32_t hotkey_pan_step(int32_t delta, bool invert);

// The hotkey thread's reactions, exposed for tests: they raise requests (g_requests) and add
// to the pan offsets (g_recorder); nothing else.
void hotkey_pressed(int32_t id);
void hotkey_wheel(int32_t delta, bool horizontal, uint32_t modifiers);
void tray_clicked();
void tray_double_clicked();
void tray_menu_command(int32_t command);
// The menu for a recording state: "Record"/"Stop recording", "Show KELO", separator, "Quit".
int tray_menu_items(bool recording, DesktopMenuItem* out, int max);

enum HotkeysOpenResult {
    HOTKEYS_READY,           // connected; hotkeys_start will run the thread
    HOTKEYS_OTHER_INSTANCE,  // another instance was asked to show itself: exit
    HOTKEYS_UNAVAILABLE,     // no desktop to talk to: no hotkeys, wheel or tray
};

// Start-up, before the window exists: connects to the desktop and claims the instance
// named by instance_key (the settings file). With defer_to_other, a running instance is
// asked to show its window instead and HOTKEYS_OTHER_INSTANCE comes back.
HotkeysOpenResult hotkeys_open(const char* instance_key, bool defer_to_other);
// Starts the hotkey thread (after hotkeys_open returned HOTKEYS_READY).
void hotkeys_start();
// Tells the tray that recording started or stopped; false when there is no hotkey thread.
bool hotkeys_post_recording(bool active);
// Shut-down: the thread removes the tray icon, releases the hotkeys and the wheel watch and
// ends; waited for at most HOTKEYS_STOP_WAIT_MS.
void hotkeys_stop();
constexpr int HOTKEYS_STOP_WAIT_MS = 2000;

// The thread procedure (argument unused).
void hotkey_thread(void* arg);
