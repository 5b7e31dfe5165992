// The hotkey thread: binds the global hotkeys, puts up the tray icon, watches the wheel, and
// turns what the desktop reports into requests for the main thread (waking it) and pan offsets
// for the recording. It never touches the interface. The start/stop calls are the main thread's.
#include "app/hotkeys.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "app/settings.h"
#include "platform/thread.h"
#include "recorder/recorder.h"

namespace {

const DesktopHotkey HOTKEYS[] = {
    {HOTKEY_RECORD, DESKTOP_KEY_R, false, "Start or stop recording"},  // a held key toggles once
    {HOTKEY_ZOOM_IN, DESKTOP_KEY_PLUS, true, "Zoom in"},
    {HOTKEY_ZOOM_OUT, DESKTOP_KEY_MINUS, true, "Zoom out"},
};

// Written by hotkeys_open before the thread exists; the thread uses it from then on and the
// main thread again only after the thread has ended.
DesktopIntegration* g_desktop;
PlatformThread* g_thread;
std::atomic<int32_t> g_stop;

uint32_t g_idle_picture[TRAY_ICON_SIZE * TRAY_ICON_SIZE];
uint32_t g_recording_picture[TRAY_ICON_SIZE * TRAY_ICON_SIZE];

void on_hotkey(void*, int32_t id) { hotkey_pressed(id); }
void on_wheel(void*, int32_t delta, bool horizontal, uint32_t modifiers) { hotkey_wheel(delta, horizontal, modifiers); }
void on_tray_click(void*) { tray_clicked(); }
void on_tray_double_click(void*) { tray_double_clicked(); }
int on_menu_items(void*, DesktopMenuItem* out, int max) { return tray_menu_items(recording_is_active(), out, max); }
void on_menu_command(void*, int32_t command) { tray_menu_command(command); }
void on_show(void*) { app_raise_request(g_requests.show); }
// The session ends: the recording stops at once, so that its file is finished before the
// process is ended; the program itself ends (settings saved) when the session does.
void on_session_ending(void*, bool ended) {
    recording_stop();
    if (ended) app_raise_request(g_requests.quit);
}
bool on_finishing(void*) { return recording_is_active(); }
bool on_recorded_area(void*, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
    const CaptureRect& r = g_recorder.capture_rect;
    if (!recording_is_active() || !r.valid.load()) return false;
    // Published before its valid flag, so a set flag means whole values.
    *x = r.x;
    *y = r.y;
    *w = r.w;
    *h = r.h;
    return true;
}

void copy_label(DesktopMenuItem* item, int32_t command, const char* label) {
    item->command = command;
    snprintf(item->label, sizeof item->label, "%s", label);
}

// The keys a pan modifier setting asks to be held with the wheel.
uint32_t pan_keys(int32_t panmod) {
    switch (panmod) {
    case PAN_MOD_SUPER: return DESKTOP_MOD_SUPER;
    case PAN_MOD_CTRL_ALT: return DESKTOP_MOD_CTRL | DESKTOP_MOD_ALT;
    default: return DESKTOP_MOD_ALT;
    }
}

}  // namespace

int32_t hotkey_pan_step(int32_t delta, bool invert) {
    // 64-bit so that no delta a device can send overflows; C++ division truncates toward zero.
    int32_t step = (int32_t)((int64_t)delta * 80 / 120);
    return invert ? -step : step;
}

void hotkey_pressed(int32_t id) {
    switch (id) {
    case HOTKEY_RECORD:
        app_raise_request(g_requests.record_hotkey);
        break;
    case HOTKEY_ZOOM_IN:
        app_raise_request(g_requests.zoom_in);
        break;
    case HOTKEY_ZOOM_OUT:
        app_raise_request(g_requests.zoom_out);
        break;
    default:
        break;
    }
}

void hotkey_wheel(int32_t delta, bool horizontal, uint32_t modifiers) {
    // The chosen keys must all be held; others may be too (Shift turns the pan sideways).
    const uint32_t keys = pan_keys(g_settings.panmod.load(std::memory_order_relaxed));
    if ((modifiers & keys) != keys) return;
    const bool shift = (modifiers & DESKTOP_MOD_SHIFT) != 0;
    int32_t step = hotkey_pan_step(delta, g_settings.invertpan.load(std::memory_order_relaxed) != 0);
    if (!recording_is_active()) return;
    if (horizontal || shift) g_recorder.pan_x.fetch_sub(step);
    else g_recorder.pan_y.fetch_sub(step);
}

void tray_clicked() { app_raise_request(g_requests.record_tray); }

void tray_double_clicked() {
    // Cancels the first click's toggle when the main thread has not taken it yet.
    g_requests.record_tray.store(0);
    app_raise_request(g_requests.show);
}

void tray_menu_command(int32_t command) {
    switch (command) {
    case TRAY_COMMAND_RECORD:
        app_raise_request(g_requests.record_tray);
        break;
    case TRAY_COMMAND_SHOW:
        app_raise_request(g_requests.show);
        break;
    case TRAY_COMMAND_QUIT:
        app_raise_request(g_requests.quit);
        break;
    default:
        break;
    }
}

int tray_menu_items(bool recording, DesktopMenuItem* out, int max) {
    if (!out || max < 4) return 0;
    copy_label(&out[0], TRAY_COMMAND_RECORD, recording ? "Stop recording" : "Record");
    copy_label(&out[1], TRAY_COMMAND_SHOW, "Show KELO");
    copy_label(&out[2], 0, "");
    copy_label(&out[3], TRAY_COMMAND_QUIT, "Quit");
    return 4;
}

HotkeysOpenResult hotkeys_open(const char* instance_key, bool defer_to_other) {
    bool other = false;
    g_desktop = desktop_open(instance_key, defer_to_other, &other);
    if (other) return HOTKEYS_OTHER_INSTANCE;
    return g_desktop ? HOTKEYS_READY : HOTKEYS_UNAVAILABLE;
}

void hotkey_thread(void*) {
    DesktopIntegration* desktop = g_desktop;
    desktop_register_hotkeys(desktop, HOTKEYS, (int)(sizeof HOTKEYS / sizeof HOTKEYS[0]));
    tray_icon_make(TRAY_IDLE_COLOUR, g_idle_picture);
    tray_icon_make(TRAY_RECORDING_COLOUR, g_recording_picture);
    DesktopTrayLook look{g_idle_picture, g_recording_picture, TRAY_TITLE, TRAY_TIP_IDLE, TRAY_TIP_RECORDING};
    desktop_tray_create(desktop, &look);
    desktop_watch_wheel(desktop);
    DesktopHandlers handlers{nullptr,         on_hotkey,        on_wheel,         on_tray_click,
                             on_tray_double_click, on_menu_items, on_menu_command, on_show,
                             on_recorded_area,     on_session_ending, on_finishing};
    // desktop_wake ends the wait as soon as the stop is asked for, so the flag is seen at once.
    while (!g_stop.load()) desktop_dispatch(desktop, &handlers, -1);
    desktop_end_thread(desktop);
}

void hotkeys_start() {
    if (!g_desktop || g_thread) return;
    g_stop.store(0);
    g_thread = platform_thread_start(hotkey_thread, nullptr);
}

bool hotkeys_post_recording(bool active) {
    if (!g_thread) return false;
    desktop_post_recording(g_desktop, active);
    return true;
}

void hotkeys_stop() {
    if (!g_desktop) return;
    if (g_thread) {
        g_stop.store(1);
        desktop_wake(g_desktop);
        bool ended = platform_thread_wait(g_thread, HOTKEYS_STOP_WAIT_MS);
        platform_thread_release(g_thread);
        g_thread = nullptr;
        // A thread that did not end still uses the connections; the process exit closes them.
        if (!ended) {
            g_desktop = nullptr;
            return;
        }
    }
    desktop_close(g_desktop);
    g_desktop = nullptr;
}
