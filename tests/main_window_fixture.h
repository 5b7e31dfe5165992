// The main window tests' fixture: SDL video on the test servers' screen, one window per test.
// Test main thread.
#pragma once
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>

#include "ui/main_window.h"

// Starts SDL video once for the whole suite and gives each test a zeroed window record that the
// test fills by creating its window. TearDown runs after skipped tests too, so the destroy call
// also receives records that never held a window.
class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (tools/with-servers.sh)";
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void SetUp() override {
        if (!getenv("DISPLAY")) {
            ASSERT_NE(getenv("KELO_TEST_SERVERS"), nullptr) << "no DISPLAY inside the test servers";
            GTEST_SKIP();
        }
    }
    void TearDown() override { main_window_destroy(&w); }
    MainWindow w{};
};

// The event is only built in memory, not queued; w must already hold a created window, because its
// ID is copied in.
inline SDL_Event button_event(const MainWindow& w, Uint32 type, int x, int y, int clicks) {
    SDL_Event e{};
    e.type = type;
    e.button.windowID = SDL_GetWindowID(w.window);
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    e.button.clicks = (Uint8)clicks;
    return e;
}
