// Desktop overlay windows on Win32: layered pop-ups shown with UpdateLayeredWindow from a
// top-down 32-bit DIB section, kept out of screen capture, and the region picker's modal input
// turned into LayeredEvents by the window procedure. Main thread.
#include "platform/layered_window.h"

#include <windows.h>
#include <windowsx.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/windows/capture_exclusion.h"
#include "platform/windows/wide_text.h"

namespace {

// Input events read by the window procedure and not yet taken by layered_window_next_event.
// The picker takes them one dispatched message at a time, so a few are ever waiting; when
// the queue is full, pointer motion replaces the last motion and anything else is dropped.
constexpr int EVENT_QUEUE = 32;
// Other windows repaint in their own time once one of ours is hidden; a recording's first
// frame must not catch the old picture (only where our windows are not excluded).
constexpr int SETTLE_MS = 120;
// How often a shown window is put back on top of the other top-most windows.
constexpr double RAISE_INTERVAL_S = 0.5;

}  // namespace

struct LayeredNative {
    HWND window;
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old_bitmap;
    bool click_through;
    bool has_input;
    bool left_held;
    HWND old_foreground;
    LayeredCursor cursor;
    double last_raise;
    LayeredEvent events[EVENT_QUEUE];
    int event_first, event_count;
};

namespace {

void push_event(LayeredNative* n, LayeredEventKind kind, int32_t x, int32_t y, bool left_held) {
    LayeredEvent e{kind, x, y, left_held};
    if (n->event_count > 0 && kind == LAYERED_EVENT_MOUSE_MOVE) {
        LayeredEvent& last = n->events[(n->event_first + n->event_count - 1) % EVENT_QUEUE];
        if (last.kind == LAYERED_EVENT_MOUSE_MOVE && last.left_held == left_held) {
            last = e;  // only the newest position of a run of motion matters
            return;
        }
    }
    if (n->event_count >= EVENT_QUEUE) return;
    n->events[(n->event_first + n->event_count) % EVENT_QUEUE] = e;
    n->event_count++;
}

HCURSOR cursor_handle(LayeredCursor c) {
    static const WORD SHAPES[6] = {32515, 32646, 32642, 32643, 32644, 32645};  // IDC_CROSS, SIZEALL, NWSE, NESW, WE, NS
    return LoadCursorW(nullptr, MAKEINTRESOURCEW(SHAPES[(int)c >= 0 && (int)c < 6 ? (int)c : 0]));
}

LRESULT CALLBACK layered_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    LayeredNative* n = reinterpret_cast<LayeredNative*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!n || n->click_through) {
        if (message == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    const int32_t x = GET_X_LPARAM(lparam), y = GET_Y_LPARAM(lparam);
    switch (message) {
    case WM_ACTIVATE:
        if (LOWORD(wparam) == WA_INACTIVE && n->has_input) push_event(n, LAYERED_EVENT_DEACTIVATED, 0, 0, n->left_held);
        return 0;
    case WM_SETCURSOR:
        if (LOWORD(lparam) == HTCLIENT) {
            SetCursor(cursor_handle(n->cursor));
            return TRUE;
        }
        break;
    case WM_MOUSEMOVE:
        n->left_held = (wparam & MK_LBUTTON) != 0;
        push_event(n, LAYERED_EVENT_MOUSE_MOVE, x, y, n->left_held);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // The capture keeps positions coming while the button is held outside the window.
        SetCapture(hwnd);
        n->left_held = true;
        push_event(n, message == WM_LBUTTONDOWN ? LAYERED_EVENT_LEFT_DOWN : LAYERED_EVENT_LEFT_DOUBLE, x, y, true);
        return 0;
    case WM_LBUTTONUP:
        if (GetCapture() == hwnd) ReleaseCapture();
        n->left_held = false;
        push_event(n, LAYERED_EVENT_LEFT_UP, x, y, false);
        return 0;
    case WM_RBUTTONDOWN:
        push_event(n, LAYERED_EVENT_RIGHT_DOWN, x, y, n->left_held);
        return 0;
    case WM_KEYDOWN: {
        POINT p;
        GetCursorPos(&p);
        ScreenToClient(hwnd, &p);
        if (wparam == VK_RETURN) push_event(n, LAYERED_EVENT_KEY_ENTER, p.x, p.y, n->left_held);
        else if (wparam == VK_SPACE) push_event(n, LAYERED_EVENT_KEY_SPACE, p.x, p.y, n->left_held);
        else if (wparam == VK_ESCAPE) push_event(n, LAYERED_EVENT_KEY_ESCAPE, p.x, p.y, n->left_held);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// One class per name; registering an existing class again fails harmlessly.
bool register_class(const wchar_t* name, bool double_clicks) {
    WNDCLASSEXW wc;
    memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.style = double_clicks ? CS_DBLCLKS : 0;
    wc.lpfnWndProc = layered_window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = cursor_handle(LAYERED_CURSOR_CROSS);
    wc.lpszClassName = name;
    if (RegisterClassExW(&wc)) return true;
    return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

void free_native(LayeredNative* n) {
    if (!n) return;
    if (n->window) {
        SetWindowLongPtrW(n->window, GWLP_USERDATA, 0);
        DestroyWindow(n->window);
    }
    if (n->dc && n->old_bitmap) SelectObject(n->dc, n->old_bitmap);
    if (n->bitmap) DeleteObject(n->bitmap);
    if (n->dc) DeleteDC(n->dc);
    free(n);
}

}  // namespace

bool layered_window_capture_excluded() { return windows_capture_exclusion_works(); }

void layered_window_settle_desktop() {
    if (windows_capture_exclusion_works()) return;
    Sleep(SETTLE_MS);
}

bool layered_window_create(LayeredWindow* win, const char* class_name, uint32_t flags, int32_t x, int32_t y,
                           int32_t w, int32_t h) {
    if (!win) return false;
    memset(win, 0, sizeof *win);
    win->x = x;
    win->y = y;
    win->w = w;
    win->h = h;
    wchar_t wide_class[64];
    const bool click_through = (flags & LAYERED_CLICK_THROUGH) != 0;
    LayeredNative* n = nullptr;
    // The picker's class takes double clicks; the overlay's never sees the pointer at all.
    if (w <= 0 || h <= 0 || w > 32767 || h > 32767 || !wide_from_utf8(class_name ? class_name : "KeloOv", wide_class, 64) ||
        !register_class(wide_class, !click_through) || !(n = (LayeredNative*)calloc(1, sizeof(LayeredNative)))) {
        memset(win, 0, sizeof *win);
        return false;
    }
    n->click_through = click_through;
    n->cursor = LAYERED_CURSOR_CROSS;

    DWORD ex_style = WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
    if (click_through) ex_style |= WS_EX_NOACTIVATE | WS_EX_TRANSPARENT;
    n->window = CreateWindowExW(ex_style, wide_class, L"", WS_POPUP, x, y, w, h, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (!n->window) {
        free_native(n);
        memset(win, 0, sizeof *win);
        return false;
    }
    BITMAPINFO bi;
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    n->dc = CreateCompatibleDC(nullptr);
    n->bitmap = n->dc ? CreateDIBSection(n->dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (!n->bitmap || !bits) {
        free_native(n);
        memset(win, 0, sizeof *win);
        return false;
    }
    n->old_bitmap = SelectObject(n->dc, n->bitmap);
    SetWindowLongPtrW(n->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(n));
    // Where the system refuses (before Windows 10 2004), layered_window_capture_excluded says
    // so and the callers keep the windows out of the recorded area instead.
    windows_exclude_from_capture(n->window);
    win->native = n;
    win->pixels = static_cast<uint32_t*>(bits);
    return true;
}

void layered_window_update(LayeredWindow* win) {
    if (!win || !win->native) return;
    LayeredNative* n = win->native;
    GdiFlush();  // the pixels were written behind GDI's back
    POINT position{win->x, win->y};
    SIZE size{win->w, win->h};
    POINT source{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(n->window, nullptr, &position, &size, n->dc, &source, 0, &blend, ULW_ALPHA);
}

void layered_window_show(LayeredWindow* win) {
    if (!win || !win->native) return;
    LayeredNative* n = win->native;
    double now = platform_monotonic_seconds();
    bool visible = IsWindowVisible(n->window) != 0;
    if (!visible) ShowWindow(n->window, SW_SHOWNOACTIVATE);
    if (!visible || now - n->last_raise > RAISE_INTERVAL_S) {
        // Another top-most window may have come over it since.
        SetWindowPos(n->window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
        n->last_raise = now;
    }
}

void layered_window_destroy(LayeredWindow* win) {
    if (!win) return;
    free_native(win->native);
    memset(win, 0, sizeof *win);
}

bool layered_window_take_input(LayeredWindow* win) {
    if (!win || !win->native) return false;
    LayeredNative* n = win->native;
    n->old_foreground = GetForegroundWindow();
    n->has_input = true;
    ShowWindow(n->window, SW_SHOW);
    SetForegroundWindow(n->window);
    SetFocus(n->window);
    return GetForegroundWindow() == n->window;
}

LayeredNextResult layered_window_next_event(LayeredWindow* win, LayeredEvent* event, int timeout_ms) {
    if (!win || !win->native || !event) return LAYERED_NEXT_ERROR;
    LayeredNative* n = win->native;
    const double end = platform_monotonic_seconds() + (timeout_ms > 0 ? timeout_ms : 0) / 1000.0;
    for (;;) {
        if (n->event_count > 0) {
            *event = n->events[n->event_first];
            n->event_first = (n->event_first + 1) % EVENT_QUEUE;
            n->event_count--;
            return LAYERED_NEXT_EVENT;
        }
        // A modal loop dispatches the messages of every window of the thread (the program's
        // own windows keep working behind the picker).
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage((int)msg.wParam);  // for the program's own loop
                return LAYERED_NEXT_ERROR;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            continue;
        }
        int left = (int)((end - platform_monotonic_seconds()) * 1000.0);
        if (left <= 0) return LAYERED_NEXT_TIMEOUT;
        MsgWaitForMultipleObjectsEx(0, nullptr, (DWORD)left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

void layered_window_set_cursor(LayeredWindow* win, LayeredCursor cursor) {
    if (!win || !win->native || (int)cursor < 0 || (int)cursor >= 6) return;
    LayeredNative* n = win->native;
    n->cursor = cursor;
    POINT p;
    if (GetCapture() == n->window || (GetCursorPos(&p) && WindowFromPoint(p) == n->window))
        SetCursor(cursor_handle(cursor));
}

void layered_window_release_input(LayeredWindow* win) {
    if (!win || !win->native) return;
    LayeredNative* n = win->native;
    if (!n->has_input) return;
    n->has_input = false;
    if (GetCapture() == n->window) ReleaseCapture();
    if (n->old_foreground && n->old_foreground != n->window && IsWindow(n->old_foreground))
        SetForegroundWindow(n->old_foreground);
}
