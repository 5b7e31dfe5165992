// The main window's Windows-only duties under the system's own window manager: the live-redraw
// hook keeps painting while the system's modal move loop blocks the event loop, and a maximized
// borderless window covers its monitor's work area, not the taskbar. tools/test-windows.sh runs
// these (label "taskbar") with a work area smaller than the monitor. Main thread (a helper
// thread plays the user).
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <windows.h>

#include <thread>

#include "platform/display.h"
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

// The work area of the window's monitor, required to leave a strip for a taskbar.
bool work_area(HWND hwnd, MONITORINFO* mi) {
    mi->cbSize = sizeof *mi;
    return GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), mi) &&
           !EqualRect(&mi->rcWork, &mi->rcMonitor);
}

void expect_covers_work_area(HWND hwnd, const MONITORINFO& mi) {
    RECT r;
    ASSERT_TRUE(GetWindowRect(hwnd, &r));
    EXPECT_TRUE(IsZoomed(hwnd));
    EXPECT_EQ(r.left, mi.rcWork.left);
    EXPECT_EQ(r.top, mi.rcWork.top);
    EXPECT_EQ(r.right, mi.rcWork.right);
    EXPECT_EQ(r.bottom, mi.rcWork.bottom);
}

TEST(WindowsWorkArea, MaximizedBorderlessWindowFillsTheWorkArea) {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("maximize", 50, 50, 400, 300,
                                          SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE);
    ASSERT_NE(window, nullptr);
    HWND hwnd = hwnd_of(window);
    MONITORINFO mi;
    // SDL alone would maximize a borderless window over the whole monitor.
    ASSERT_TRUE(work_area(hwnd, &mi)) << "the work area is the whole monitor";
    ASSERT_TRUE(platform_maximize_to_work_area(window));
    ASSERT_TRUE(platform_maximize_to_work_area(window));  // a second call changes nothing
    SDL_ShowWindow(window);
    SDL_MaximizeWindow(window);
    SDL_PumpEvents();
    expect_covers_work_area(hwnd, mi);
    SDL_RestoreWindow(window);
    SDL_PumpEvents();
    RECT r;
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.right - r.left, 400);
    SDL_DestroyWindow(window);
    EXPECT_FALSE(platform_maximize_to_work_area(nullptr));
    SDL_Quit();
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

TEST_F(WindowsMainWindow, ShownMaximizedOrMaximizedLaterItCoversTheWorkArea) {
    WindowPlacement placement{100, 100, 560, 470, true, true};
    ASSERT_TRUE(main_window_create(&w, "KELO maximized", &placement, 480, 400, false));
    main_window_show(&w);
    pump(300);
    HWND hwnd = hwnd_of(w.window);
    MONITORINFO mi;
    ASSERT_TRUE(work_area(hwnd, &mi)) << "the work area is the whole monitor";
    expect_covers_work_area(hwnd, mi);
    // Restored and maximized again from the caption button's toggle.
    main_window_toggle_maximize(&w);
    pump(200);
    EXPECT_FALSE(IsZoomed(hwnd));
    main_window_toggle_maximize(&w);
    pump(200);
    expect_covers_work_area(hwnd, mi);
}

}  // namespace
