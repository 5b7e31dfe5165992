// The desktop around the program on Windows: thread hotkeys (RegisterHotKey), Alt+wheel through
// the low-level mouse hook, the notification-area icon with its window, menu and restart
// handling, the session's end, and the one-instance mutex. Hotkey thread (desktop_open: main
// thread; desktop_post_recording and desktop_wake: any thread; the mouse hook: a thread of its
// own).
#include "platform/windows/desktop_windows.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/windows/wide_text.h"

namespace {

// The hook is one per process: the system calls it on the thread that installed it, which
// finds the object here.
std::atomic<DesktopIntegration*> g_hook_owner{nullptr};

// How long a second start looks for the running instance's window while that instance may
// still be starting up (it holds the mutex before its tray window exists).
constexpr int FIND_OTHER_TRIES = 40;
constexpr int FIND_OTHER_STEP_MS = 50;

// FNV-1a: the instance key (a file path) becomes a short name part, as on Linux.
uint64_t hash_key(const char* key) {
    uint64_t h = 1469598103934665603ull;
    for (const char* p = key ? key : ""; *p; p++) {
        h ^= (unsigned char)*p;
        h *= 1099511628211ull;
    }
    return h;
}

HWND find_instance_window(uint64_t hash) {
    HWND w = nullptr;
    while ((w = FindWindowExW(nullptr, w, DESKTOP_TRAY_CLASS, nullptr)) != nullptr)
        if (reinterpret_cast<uintptr_t>(GetPropW(w, DESKTOP_INSTANCE_PROPERTY)) == (uintptr_t)hash) return w;
    return nullptr;
}

void ask_other_to_show(uint64_t hash) {
    for (int i = 0; i < FIND_OTHER_TRIES; i++) {
        HWND other = find_instance_window(hash);
        if (other) {
            // This start came from the user and may bring a window to the front; the running
            // instance may not, unless it is handed that right.
            DWORD pid = 0;
            GetWindowThreadProcessId(other, &pid);
            if (pid) AllowSetForegroundWindow(pid);
            PostMessageW(other, DESKTOP_WM_SHOW, 0, 0);
            return;
        }
        Sleep(FIND_OTHER_STEP_MS);
    }
}

// The system keys a DesktopKey stands for.
int keys_of(DesktopKey key, UINT out[2]) {
    switch (key) {
    case DESKTOP_KEY_R:
        out[0] = 'R';
        return 1;
    case DESKTOP_KEY_PLUS:
        out[0] = VK_OEM_PLUS;  // "=+" on the main keyboard
        out[1] = VK_ADD;
        return 2;
    case DESKTOP_KEY_MINUS:
        out[0] = VK_OEM_MINUS;
        out[1] = VK_SUBTRACT;
        return 2;
    }
    return 0;
}

void name_this_thread() {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
    if (proc) reinterpret_cast<SetDescription>(reinterpret_cast<void*>(proc))(GetCurrentThread(), L"kelo-hotkeys");
}

void set_tip(NOTIFYICONDATAW* data, const wchar_t* tip) {
    size_t n = wcslen(tip);
    const size_t max = sizeof data->szTip / sizeof data->szTip[0] - 1;
    if (n > max) n = max;
    memcpy(data->szTip, tip, n * sizeof(wchar_t));
    data->szTip[n] = 0;
}

// The icon and tip for a recording state; NIM_MODIFY once the icon is in the tray.
void show_recording(DesktopIntegration* d, bool active) {
    d->recording = active;
    if (!d->have_look) return;
    d->icon_data.uFlags = NIF_ICON | NIF_TIP;
    d->icon_data.hIcon = active ? d->recording_icon : d->idle_icon;
    set_tip(&d->icon_data, active ? d->recording_tip : d->idle_tip);
    if (d->icon_added) Shell_NotifyIconW(NIM_MODIFY, &d->icon_data);
}

void show_menu(DesktopIntegration* d, HWND hwnd) {
    const DesktopHandlers* h = d->handlers;
    if (!h || !h->menu_items || d->in_menu) return;
    DesktopMenuItem items[DESKTOP_MENU_MAX_ITEMS];
    int n = h->menu_items(h->user, items, DESKTOP_MENU_MAX_ITEMS);
    if (n <= 0) return;
    if (n > DESKTOP_MENU_MAX_ITEMS) n = DESKTOP_MENU_MAX_ITEMS;
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (int i = 0; i < n; i++) {
        if (items[i].command == 0) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        wchar_t label[DESKTOP_MENU_LABEL_BYTES];
        items[i].label[DESKTOP_MENU_LABEL_BYTES - 1] = 0;
        if (items[i].command > 0 && wide_from_utf8(items[i].label, label, DESKTOP_MENU_LABEL_BYTES))
            AppendMenuW(menu, MF_STRING, (UINT_PTR)items[i].command, label);
    }
    POINT p{0, 0};
    GetCursorPos(&p);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    d->in_menu = true;
    int command = (int)TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, 0, hwnd, nullptr);
    d->in_menu = false;
    // A message after the menu lets the next one close properly on an outside click.
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    h = d->handlers;
    if (command > 0 && h && h->menu_command) h->menu_command(h->user, command);
}

LRESULT CALLBACK tray_wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    DesktopIntegration* d = reinterpret_cast<DesktopIntegration*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!d) return DefWindowProcW(hwnd, message, wparam, lparam);
    const DesktopHandlers* h = d->handlers;
    if (message == DESKTOP_WM_TRAY) {
        switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
            if (d->swallow_release) {
                d->swallow_release = false;
            } else if (h && h->tray_click) {
                h->tray_click(h->user);
            }
            break;
        case WM_LBUTTONDBLCLK:
            // A double click comes as down, up, double click, up: the release ending it is not
            // a click of its own, or a double click would start and at once stop a recording.
            d->swallow_release = true;
            if (h && h->tray_double_click) h->tray_double_click(h->user);
            break;
        case WM_RBUTTONUP:
            show_menu(d, hwnd);
            break;
        default:
            break;
        }
        return 0;
    }
    if (message == DESKTOP_WM_RECORDING) {
        show_recording(d, wparam != 0);
        return 0;
    }
    if (message == DESKTOP_WM_SHOW) {
        if (h && h->show) h->show(h->user);
        return 0;
    }
    if (message == WM_QUERYENDSESSION) {
        // A GUI program hears of the session's end only here (console control events never
        // reach it): the recording stops now, and while its file is being finished the system
        // shows why KELO holds the end back.
        if (h && h->session_ending) h->session_ending(h->user, false);
        if (h && h->finishing && h->finishing(h->user))
            d->session_blocked = ShutdownBlockReasonCreate(hwnd, L"Finishing the recording") != 0;
        return TRUE;
    }
    if (message == WM_ENDSESSION) {
        if (wparam) {
            if (h && h->session_ending) h->session_ending(h->user, true);
            // The process may be ended as soon as this returns: the file is finished first.
            const ULONGLONG until = GetTickCount64() + DESKTOP_SESSION_END_WAIT_MS;
            while (h && h->finishing && h->finishing(h->user) && GetTickCount64() < until) Sleep(20);
        }
        if (d->session_blocked) ShutdownBlockReasonDestroy(hwnd);
        d->session_blocked = false;
        return 0;
    }
    if (d->taskbar_created && message == d->taskbar_created) {
        // The taskbar was restarted and has forgotten every icon.
        if (d->have_look) {
            d->icon_data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
            d->icon_added = Shell_NotifyIconW(NIM_ADD, &d->icon_data) != 0;
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The hidden window that owns the icon and receives its clicks, the recording state and
// another start's show request. Hotkey thread.
bool ensure_tray_window(DesktopIntegration* d, const wchar_t* title) {
    if (d->tray_window.load()) return true;
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = tray_wnd_proc;
    wc.hInstance = module;
    wc.lpszClassName = DESKTOP_TRAY_CLASS;
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, DESKTOP_TRAY_CLASS, title, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             module, nullptr);
    if (!w) return false;
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(d));
    SetPropW(w, DESKTOP_INSTANCE_PROPERTY, reinterpret_cast<HANDLE>((uintptr_t)d->instance_hash));
    d->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    d->tray_window.store(w);
    return true;
}

// Runs what the thread's queue holds; true when a message was taken. Sent messages (the
// session's end among them) are run inside PeekMessage.
bool pump(DesktopIntegration* d) {
    bool any = false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        any = true;
        if (msg.message == WM_HOTKEY && !msg.hwnd) {
            int index = (int)msg.wParam - 1;
            const DesktopHandlers* h = d->handlers;
            // Ids that are not ours are ignored.
            if (index >= 0 && index < d->binding_count && h && h->hotkey) h->hotkey(h->user, d->bindings[index].id);
            continue;
        }
        if (msg.message == DESKTOP_WM_WHEEL && !msg.hwnd) {
            const DesktopHandlers* h = d->handlers;
            if (h && h->wheel)
                h->wheel(h->user, (int32_t)msg.wParam, (msg.lParam & DESKTOP_WHEEL_HORIZONTAL) != 0,
                         (uint32_t)(msg.lParam & ~DESKTOP_WHEEL_HORIZONTAL));
            continue;
        }
        if (msg.message == WM_QUIT) continue;  // only the program's stop ends this thread's loop
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return any;
}

}  // namespace

LRESULT CALLBACK mouse_hook_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && (wparam == WM_MOUSEWHEEL || wparam == WM_MOUSEHWHEEL) && lparam) {
        DesktopIntegration* d = g_hook_owner.load();
        if (d) {
            // Handed on, never handled here: the hook returns at once whatever the hotkey
            // thread is doing.
            const MSLLHOOKSTRUCT* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
            // The keys held now, with the horizontal flag above them.
            auto held = [](int key) { return (GetAsyncKeyState(key) & 0x8000) != 0; };
            LPARAM flags = (held(VK_SHIFT) ? DESKTOP_MOD_SHIFT : 0u) | (held(VK_CONTROL) ? DESKTOP_MOD_CTRL : 0u) |
                           (held(VK_MENU) ? DESKTOP_MOD_ALT : 0u) | (held(VK_LWIN) || held(VK_RWIN) ? DESKTOP_MOD_SUPER : 0u);
            if (wparam == WM_MOUSEHWHEEL) flags |= DESKTOP_WHEEL_HORIZONTAL;
            PostThreadMessageW(d->hotkey_thread, DESKTOP_WM_WHEEL, (WPARAM)(int32_t)(int16_t)HIWORD(m->mouseData), flags);
        }
    }
    // Never swallowed: the window under the pointer scrolls as well.
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

namespace {

// The mouse hook's thread: installs the hook, reports whether that worked, and runs its
// messages (the system calls the hook from inside them) until it is told to quit.
void mouse_hook_main(DesktopIntegration* d, HANDLE installed) {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue, for WM_QUIT
    d->hook_thread_id = GetCurrentThreadId();
    d->mouse_hook = SetWindowsHookExW(WH_MOUSE_LL, mouse_hook_proc, GetModuleHandleW(nullptr), 0);
    const bool hooked = d->mouse_hook != nullptr;
    SetEvent(installed);
    if (!hooked) return;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    UnhookWindowsHookEx(d->mouse_hook);
    d->mouse_hook = nullptr;
}

void stop_mouse_hook(DesktopIntegration* d) {
    if (!d->hook_thread.joinable()) return;
    PostThreadMessageW(d->hook_thread_id, WM_QUIT, 0, 0);
    d->hook_thread.join();
    g_hook_owner.store(nullptr);
}

}  // namespace

HICON desktop_icon_from_picture(const uint32_t* picture) {
    if (!picture) return nullptr;
    HDC screen = GetDC(nullptr);
    if (!screen) return nullptr;
    BITMAPINFO bi;
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = DESKTOP_ICON_SIZE;
    bi.bmiHeader.biHeight = -DESKTOP_ICON_SIZE;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    // All zero: the alpha of the colour bitmap alone decides what shows (a mask left
    // undefined could cut holes where a system draws through the mask).
    static const BYTE ZERO_MASK[DESKTOP_ICON_SIZE * DESKTOP_ICON_SIZE / 8] = {};
    HBITMAP mask = CreateBitmap(DESKTOP_ICON_SIZE, DESKTOP_ICON_SIZE, 1, 1, ZERO_MASK);
    HICON icon = nullptr;
    if (colour && bits && mask) {
        memcpy(bits, picture, sizeof(uint32_t) * DESKTOP_ICON_SIZE * DESKTOP_ICON_SIZE);
        GdiFlush();
        ICONINFO info;
        memset(&info, 0, sizeof info);
        info.fIcon = TRUE;
        info.hbmMask = mask;
        info.hbmColor = colour;
        icon = CreateIconIndirect(&info);
    }
    if (colour) DeleteObject(colour);
    if (mask) DeleteObject(mask);
    ReleaseDC(nullptr, screen);
    return icon;
}

DesktopIntegration* desktop_open(const char* instance_key, bool defer_to_other, bool* other_running) {
    if (other_running) *other_running = false;
    DesktopIntegration* d = new (std::nothrow) DesktopIntegration();
    if (!d) return nullptr;
    d->posted.store(-1);
    d->tray_window.store(nullptr);
    d->instance_hash = hash_key(instance_key);
    d->wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!d->wake_event) {
        desktop_close(d);
        return nullptr;
    }
    // Local\: one instance per settings file in this logon session.
    wchar_t name[64];
    swprintf(name, 64, L"Local\\KeloInstance_%016llx", (unsigned long long)d->instance_hash);
    SetLastError(ERROR_SUCCESS);
    d->instance_mutex = CreateMutexW(nullptr, FALSE, name);
    bool other = d->instance_mutex && GetLastError() == ERROR_ALREADY_EXISTS;
    if (other && defer_to_other) {
        ask_other_to_show(d->instance_hash);
        if (other_running) *other_running = true;
        desktop_close(d);
        return nullptr;
    }
    return d;
}

void desktop_register_hotkeys(DesktopIntegration* d, const DesktopHotkey* hotkeys, int count) {
    name_this_thread();
    if (!d || !hotkeys) return;
    // Thread hotkeys belong to the thread's message queue, which a thread gets with its first
    // message call; registering before it exists leaves them tied to no queue (Wine then
    // neither delivers nor releases them).
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (count > DESKTOP_MAX_HOTKEYS) count = DESKTOP_MAX_HOTKEYS;
    // Each hotkey's main key first, so the registration ids of those follow the hotkeys' own
    // order (1, 2, 3, ...); keypad keys come after.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < count; i++) {
            UINT vks[2];
            if (keys_of(hotkeys[i].key, vks) <= pass || d->binding_count >= DESKTOP_MAX_BINDINGS) continue;
            DesktopBinding& b = d->bindings[d->binding_count];
            b.id = hotkeys[i].id;
            b.vk = vks[pass];
            b.repeat = hotkeys[i].repeat;
            UINT modifiers = MOD_CONTROL | MOD_ALT | (b.repeat ? 0 : MOD_NOREPEAT);
            // Registered for the thread (no window); a combination another program holds is
            // simply missing.
            b.registered = RegisterHotKey(nullptr, d->binding_count + 1, modifiers, b.vk) != 0;
            d->binding_count++;
        }
    }
}

bool desktop_tray_create(DesktopIntegration* d, const DesktopTrayLook* look) {
    if (!d || !look || !look->idle_picture || !look->recording_picture) return false;
    wchar_t title[DESKTOP_TEXT_BYTES];
    if (!look->title || !wide_from_utf8(look->title, title, DESKTOP_TEXT_BYTES)) wcscpy(title, DESKTOP_TRAY_TITLE);
    if (!ensure_tray_window(d, title)) return false;
    if (!wide_from_utf8(look->idle_tip ? look->idle_tip : "", d->idle_tip, DESKTOP_TEXT_BYTES)) d->idle_tip[0] = 0;
    if (!wide_from_utf8(look->recording_tip ? look->recording_tip : "", d->recording_tip, DESKTOP_TEXT_BYTES))
        d->recording_tip[0] = 0;
    d->idle_icon = desktop_icon_from_picture(look->idle_picture);
    d->recording_icon = desktop_icon_from_picture(look->recording_picture);
    if (!d->idle_icon || !d->recording_icon) return false;

    NOTIFYICONDATAW& data = d->icon_data;
    memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    data.hWnd = d->tray_window.load();
    data.uID = 1;
    data.uCallbackMessage = DESKTOP_WM_TRAY;
    d->have_look = true;
    // A state posted before the window existed.
    show_recording(d, d->posted.load() == 1);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    // Without a taskbar yet (early in a logon) this fails; "TaskbarCreated" adds it later.
    d->icon_added = Shell_NotifyIconW(NIM_ADD, &data) != 0;
    return d->icon_added;
}

bool desktop_watch_wheel(DesktopIntegration* d) {
    if (!d || d->hook_thread.joinable()) return d && d->mouse_hook;
    DesktopIntegration* none = nullptr;
    if (!g_hook_owner.compare_exchange_strong(none, d)) return false;
    d->hotkey_thread = GetCurrentThreadId();
    HANDLE installed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (installed) {
        try {
            d->hook_thread = std::thread(mouse_hook_main, d, installed);
            WaitForSingleObject(installed, INFINITE);
        } catch (...) {
        }
        CloseHandle(installed);
    }
    if (!d->mouse_hook && d->hook_thread.joinable()) d->hook_thread.join();
    if (!d->mouse_hook) g_hook_owner.store(nullptr);
    return d->mouse_hook != nullptr;
}

void desktop_dispatch(DesktopIntegration* d, const DesktopHandlers* handlers, int timeout_ms) {
    if (!d) return;
    d->handlers = handlers;
    if (!pump(d)) {
        // Also wakes for sent messages, which the session's end is.
        MsgWaitForMultipleObjectsEx(1, &d->wake_event, timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms, QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
        pump(d);
    }
    d->handlers = nullptr;
}

void desktop_post_recording(DesktopIntegration* d, bool active) {
    if (!d) return;
    d->posted.store(active ? 1 : 0);
    HWND w = d->tray_window.load();
    if (w) PostMessageW(w, DESKTOP_WM_RECORDING, active ? 1 : 0, 0);
}

void desktop_wake(DesktopIntegration* d) {
    if (d && d->wake_event) SetEvent(d->wake_event);
}

void desktop_end_thread(DesktopIntegration* d) {
    if (!d) return;
    if (d->icon_added) Shell_NotifyIconW(NIM_DELETE, &d->icon_data);
    d->icon_added = false;
    stop_mouse_hook(d);
    for (int i = 0; i < d->binding_count; i++)
        if (d->bindings[i].registered) UnregisterHotKey(nullptr, i + 1);
    d->binding_count = 0;
    HWND w = d->tray_window.exchange(nullptr);
    if (w) DestroyWindow(w);
}

void desktop_close(DesktopIntegration* d) {
    if (!d) return;
    // What the hotkey thread left (it did not end its part, or it never ran): the icon and the
    // hook can go from here; hotkeys and the window go with their thread.
    if (d->icon_added) Shell_NotifyIconW(NIM_DELETE, &d->icon_data);
    stop_mouse_hook(d);
    if (d->idle_icon) DestroyIcon(d->idle_icon);
    if (d->recording_icon) DestroyIcon(d->recording_icon);
    if (d->instance_mutex) CloseHandle(d->instance_mutex);
    if (d->wake_event) CloseHandle(d->wake_event);
    delete d;
}
