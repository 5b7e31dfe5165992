// Monitors and work areas, DPI from the window, the client-area animation setting, capture
// exclusion, and maximizing a borderless window to its monitor's work area. Main thread,
// except platform_monitors (any thread).
#include "platform/display.h"

#include <atomic>

#include <SDL.h>
#include <SDL_syswm.h>
#include <windows.h>

#include "platform/windows/capture_exclusion.h"

#ifndef WDA_EXCLUDEFROMCAPTURE
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

namespace {

struct MonitorList {
    PlatformMonitor* out;
    int max;
    int count;
    bool primary_pass;
};

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
    MonitorList* list = reinterpret_cast<MonitorList*>(param);
    MONITORINFO info;
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    bool primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    if (primary != list->primary_pass) return TRUE;
    if (list->count >= list->max) return FALSE;  // the caller's table is full: the rest are left out
    const RECT& r = info.rcMonitor;
    list->out[list->count++] = {(int)r.left, (int)r.top, (int)(r.right - r.left), (int)(r.bottom - r.top), primary};
    return TRUE;
}

HWND hwnd_of(SDL_Window* window) {
    if (!window) return nullptr;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) return nullptr;
    return info.info.win.window;
}

// The window procedure SDL gave the window, kept as a window property so the subclass needs
// no table of its own.
const wchar_t WORK_AREA_PROC_PROPERTY[] = L"KeloWorkAreaWndProc";

// SDL answers WM_GETMINMAXINFO for a borderless window with the primary screen's size, which
// would cover the taskbar; after SDL has answered, the maximized size and position become the
// work area of the window's own monitor (relative to that monitor, as the message wants).
LRESULT CALLBACK work_area_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    WNDPROC sdl_proc = reinterpret_cast<WNDPROC>(GetPropW(hwnd, WORK_AREA_PROC_PROPERTY));
    LRESULT result = sdl_proc ? CallWindowProcW(sdl_proc, hwnd, message, wparam, lparam)
                              : DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == WM_GETMINMAXINFO && lparam) {
        MINMAXINFO* info = reinterpret_cast<MINMAXINFO*>(lparam);
        HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
        MONITORINFO mi;
        mi.cbSize = sizeof mi;
        if (monitor && GetMonitorInfoW(monitor, &mi)) {
            info->ptMaxPosition.x = mi.rcWork.left - mi.rcMonitor.left;
            info->ptMaxPosition.y = mi.rcWork.top - mi.rcMonitor.top;
            info->ptMaxSize.x = mi.rcWork.right - mi.rcWork.left;
            info->ptMaxSize.y = mi.rcWork.bottom - mi.rcWork.top;
        }
    } else if (message == WM_NCDESTROY && sdl_proc) {
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sdl_proc));
        RemovePropW(hwnd, WORK_AREA_PROC_PROPERTY);
    }
    return result;
}

// What the last attempt to exclude a window answered: -1 none yet, 0 refused, 1 done.
std::atomic<int> g_exclusion_works{-1};

// Windows before 10 version 2004 (build 19041) answers TRUE to WDA_EXCLUDEFROMCAPTURE but acts
// as with WDA_MONITOR: the window becomes a black box in every capture, the recording's
// included. There the exclusion is never asked for, and the windows keep out of the recorded
// area instead. RtlGetVersion tells the real build whatever the program's manifest says.
bool system_excludes_from_capture() {
    static const bool excludes = [] {
        using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
        FARPROC proc = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
        OSVERSIONINFOW version = {};
        version.dwOSVersionInfoSize = sizeof version;
        if (!proc || reinterpret_cast<GetVersion>(reinterpret_cast<void*>(proc))(&version) != 0) return false;
        return version.dwMajorVersion > 10 || (version.dwMajorVersion == 10 && version.dwBuildNumber >= 19041);
    }();
    return excludes;
}

// GetDpiForWindow came with Windows 10 version 1607; before it the window's DC tells the
// system DPI, which is what such a system scales the program's windows by.
UINT window_dpi(HWND hwnd) {
    using GetDpi = UINT(WINAPI*)(HWND);
    static const GetDpi get_dpi =
        reinterpret_cast<GetDpi>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (get_dpi) return get_dpi(hwnd);
    HDC dc = GetDC(hwnd);
    if (!dc) return 0;
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(hwnd, dc);
    return dpi > 0 ? (UINT)dpi : 0;
}

}  // namespace

bool windows_exclude_from_capture(HWND window) {
    if (!window) return false;
    bool done = system_excludes_from_capture() && SetWindowDisplayAffinity(window, WDA_EXCLUDEFROMCAPTURE) != 0;
    g_exclusion_works.store(done ? 1 : 0);
    return done;
}

bool windows_capture_exclusion_works() {
    int known = g_exclusion_works.load();
    if (known >= 0) return known == 1;
    // No window has been tried yet: a hidden one of our own answers for all of them.
    HWND probe = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (!probe) return false;
    bool done = windows_exclude_from_capture(probe);
    DestroyWindow(probe);
    return done;
}

int platform_monitors(PlatformMonitor* out, int max) {
    if (!out || max <= 0) return 0;
    MonitorList list{out, max, 0, true};
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&list));
    list.primary_pass = false;
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&list));
    return list.count;
}

float platform_window_dpi_scale(SDL_Window* window) {
    HWND hwnd = hwnd_of(window);
    UINT dpi = hwnd ? window_dpi(hwnd) : 0;
    return dpi > 0 ? (float)dpi / 96.0f : 1.0f;
}

bool platform_reduce_motion(SDL_Window*, bool* reduce) {
    if (!reduce) return false;
    BOOL animate = TRUE;
    if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animate, 0)) return false;
    *reduce = !animate;
    return true;
}

int32_t platform_double_click_ms(SDL_Window*) { return (int32_t)GetDoubleClickTime(); }

bool platform_exclude_from_capture(SDL_Window* window) {
    HWND hwnd = hwnd_of(window);
    return hwnd && windows_exclude_from_capture(hwnd);
}

bool platform_window_moves_block_loop() { return true; }

// Windows delivers the caption double click to the window procedure (SDL's hit test answers
// it), which maximizes: the program never needs to recognise it itself.
bool platform_caption_presses_go_to_window_manager() { return false; }

// Never needed: the caption's hit test starts the system's own move.
bool platform_window_begin_move(SDL_Window*) { return false; }

void platform_window_bring_back(SDL_Window* window) {
    SDL_ShowWindow(window);
    SDL_RestoreWindow(window);
    SDL_RaiseWindow(window);
}

void platform_window_return(SDL_Window* window) {
    HWND hwnd = hwnd_of(window);
    if (hwnd) ShowWindow(hwnd, SW_SHOWNA);  // as it was, and the active window stays active
    else SDL_ShowWindow(window);
}

// SDL compares its button state with the system's on the window's next mouse message and
// releases what is no longer held by itself.
void platform_window_release_pointer(SDL_Window*) {}

// The notification area and the hotkeys are always there.
bool platform_hidden_window_reachable() { return true; }

// A Windows session has no display connection that could go away under the program.
void platform_watch_display(SDL_Window*) {}

bool platform_display_lost() { return false; }

bool platform_maximize_to_work_area(SDL_Window* window) {
    HWND hwnd = hwnd_of(window);
    if (!hwnd) return false;
    if (GetPropW(hwnd, WORK_AREA_PROC_PROPERTY)) return true;  // already in place
    LONG_PTR sdl_proc = GetWindowLongPtrW(hwnd, GWLP_WNDPROC);
    if (!sdl_proc || !SetPropW(hwnd, WORK_AREA_PROC_PROPERTY, reinterpret_cast<HANDLE>(sdl_proc))) return false;
    if (!SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(work_area_proc))) {
        RemovePropW(hwnd, WORK_AREA_PROC_PROPERTY);
        return false;
    }
    return true;
}
