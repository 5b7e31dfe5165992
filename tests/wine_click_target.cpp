// A black window of this system's own for the Windows recording tests (tests/wine_recording_test.cpp):
// Wine hears of a mouse click only on one of its windows, so the click whose ring a recording
// shows lands here. Shows a window at X Y of W x H for SECONDS, then ends.
//
//   wine_click_target.exe X Y W H SECONDS
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    const int x = atoi(argv[1]), y = atoi(argv[2]), w = atoi(argv[3]), h = atoi(argv[4]);
    const DWORD seconds = (DWORD)atoi(argv[5]);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.lpszClassName = L"KeloClickTarget";
    if (!RegisterClassW(&wc)) return 1;
    HWND window = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"click target", WS_POPUP | WS_VISIBLE, x, y, w, h,
                                  nullptr, nullptr, wc.hInstance, nullptr);
    if (!window) return 1;
    const ULONGLONG until = GetTickCount64() + seconds * 1000ull;
    while (GetTickCount64() < until) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    DestroyWindow(window);
    return 0;
}
