// The main window's Windows-only duties under the system's own window manager: the live-redraw
// hook keeps painting while the system's modal move loop blocks the event loop, and a maximized
// window covers its monitor's work area. Main thread (a helper thread plays the user).
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <windows.h>

#include <thread>

#include "ui/main_window.h"

namespace {

HWND hwnd_of(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(window, &info) ? info.info.win.window : nullptr;
}

void press_key(WORD key) {
    INPUT input[2]{};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

class WindowsMainWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The program's renderer (Wine's Direct3D 9 shrinks a window maximized while hidden
        // back to its first size when the X server confirms that size afterwards).
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "direct3d11");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void TearDown() override { main_window_destroy(&w); }
    void pump(int ms) {
        for (int waited = 0; waited < ms; waited += 10) {
            SDL_PumpEvents();
            SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
            Sleep(10);
        }
    }
    MainWindow w{};
};

int g_redraws = 0;

TEST_F(WindowsMainWindow, LiveRedrawWhileTheSystemMovesTheWindow) {
    WindowPlacement placement{100, 100, 560, 470, false, true};
    ASSERT_TRUE(main_window_create(&w, "KELO live redraw", &placement, 480, 400, false));
    main_window_set_live_redraw(&w, [](void*) { g_redraws++; }, nullptr);
    main_window_show(&w);
    SDL_RaiseWindow(w.window);
    pump(300);
    HWND hwnd = hwnd_of(w.window);
    ASSERT_NE(hwnd, nullptr);
    SetForegroundWindow(hwnd);
    SystemParametersInfoW(SPI_SETDRAGFULLWINDOWS, TRUE, nullptr, 0);
    RECT before;
    GetWindowRect(hwnd, &before);

    // The keyboard form of the system's move loop: arrows move the window, Enter ends it.
    std::thread user([] {
        Sleep(500);
        for (int i = 0; i < 6; i++) {
            press_key(VK_RIGHT);
            Sleep(60);
        }
        press_key(VK_RETURN);
    });
    g_redraws = 0;
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_MOVE, 0);  // returns when the loop ends
    int during_loop = g_redraws;
    user.join();
    RECT after;
    GetWindowRect(hwnd, &after);
    RecordProperty("redraws_in_move_loop", during_loop);
    EXPECT_GT(after.left, before.left) << "the system's move loop did not move the window";
    EXPECT_GT(during_loop, 0);
    // Outside the loop the event watch stays quiet for other windows' events.
    main_window_set_live_redraw(&w, nullptr, nullptr);
}

TEST_F(WindowsMainWindow, ShownMaximizedItCoversTheWorkArea) {
    WindowPlacement placement{100, 100, 560, 470, true, true};
    ASSERT_TRUE(main_window_create(&w, "KELO maximized", &placement, 480, 400, false));
    main_window_show(&w);
    pump(300);
    HWND hwnd = hwnd_of(w.window);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi));
    // tools/test-windows.sh leaves a taskbar's strip out of the work area (_NET_WORKAREA).
    ASSERT_FALSE(EqualRect(&mi.rcWork, &mi.rcMonitor)) << "the work area is the whole monitor";
    RECT r;
    GetWindowRect(hwnd, &r);
    EXPECT_TRUE(IsZoomed(hwnd));
    EXPECT_EQ(r.left, mi.rcWork.left);
    EXPECT_EQ(r.top, mi.rcWork.top);
    EXPECT_EQ(r.right, mi.rcWork.right);
    EXPECT_EQ(r.bottom, mi.rcWork.bottom);
}

}  // namespace
