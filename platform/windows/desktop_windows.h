// State of the Windows desktop backend (desktop_windows.cpp): thread hotkeys, the low-level
// mouse hook, the notification-area icon with its window and menu, and the instance mutex.
// Shared with the Windows backend tests. Hotkey thread, except where
// platform/desktop_integration.h says.
#pragma once
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/desktop_integration.h"

// The tray window's private messages: the icon's callback, the recording state (wParam 1
// recording, 0 not; posted by desktop_post_recording) and another start's request to show
// the window.
constexpr UINT DESKTOP_WM_TRAY = 0x8001;
constexpr UINT DESKTOP_WM_RECORDING = 0x8002;
constexpr UINT DESKTOP_WM_SHOW = 0x8003;
// A wheel step from the mouse hook's thread to the hotkey thread: wParam the delta, lParam the
// DesktopModifier keys held, with DESKTOP_WHEEL_HORIZONTAL for a sideways wheel.
constexpr UINT DESKTOP_WM_WHEEL = 0x8004;
constexpr LPARAM DESKTOP_WHEEL_HORIZONTAL = 1 << 8;
// How long the end of the session waits for a recording to be finished: Windows ends a
// program that holds it up much longer anyway.
constexpr DWORD DESKTOP_SESSION_END_WAIT_MS = 4000;
constexpr wchar_t DESKTOP_TRAY_CLASS[] = L"KeloTray";
constexpr wchar_t DESKTOP_TRAY_TITLE[] = L"KELO";
// The tray window carries the instance key's hash, so a second start finds the window of the
// instance that holds the same settings file.
constexpr wchar_t DESKTOP_INSTANCE_PROPERTY[] = L"KeloInstance";

// One RegisterHotKey per system key: a DesktopKey may stand for two keys (main keyboard and
// keypad), so registrations are numbered here and mapped back to the caller's id.
constexpr int DESKTOP_MAX_BINDINGS = DESKTOP_MAX_HOTKEYS * 2;
struct DesktopBinding {
    int32_t id;       // the caller's
    UINT vk;
    bool repeat;
    bool registered;  // false: another program holds the combination
};

struct DesktopIntegration {
    HANDLE instance_mutex;
    HANDLE wake_event;
    uint64_t instance_hash;
    const DesktopHandlers* handlers;  // while desktop_dispatch runs, else null

    DesktopBinding bindings[DESKTOP_MAX_BINDINGS];  // registration id = index + 1
    int binding_count;
    DWORD hotkey_thread;  // where the hook's wheel steps go
    // The low-level mouse hook lives on a thread of its own that does nothing else, so a
    // hotkey thread held up (in the tray menu's modal loop, say) never makes Windows drop it.
    std::thread hook_thread;
    DWORD hook_thread_id;
    HHOOK mouse_hook;

    std::atomic<HWND> tray_window;
    UINT taskbar_created;  // the registered "TaskbarCreated" message; 0 when unavailable
    HICON idle_icon, recording_icon;
    NOTIFYICONDATAW icon_data;
    bool icon_added;
    bool have_look;
    wchar_t idle_tip[DESKTOP_TEXT_BYTES], recording_tip[DESKTOP_TEXT_BYTES];
    std::atomic<int32_t> posted;  // -1 nothing posted yet, else the last recording state posted
    bool recording;               // the state the icon and tip show
    bool in_menu;                 // the popup menu's modal loop runs
    bool swallow_release;         // the button's release that ends a double click is no click
    bool session_blocked;         // ShutdownBlockReasonCreate holds the session's end for a recording
};

// The 32 x 32 icon of a tray picture (0xAARRGGBB, straight alpha): a 32-bit DIB section with
// alpha and an all-zero monochrome mask, through CreateIconIndirect. Null on failure.
HICON desktop_icon_from_picture(const uint32_t* picture);
