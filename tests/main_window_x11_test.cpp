// The main window where only X11 can test it: the minimum size in the window manager's size
// hints, and caption double clicks whose presses the window manager takes.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/main_window_fixture.h"

namespace {

// The minimum reaches the native window's size hints even though the renderer (OpenGL on
// X11) re-creates that window.
TEST_F(MainWindowTest, MinimumSizeIsInTheSizeHints) {
    WindowPlacement p{0, 0, 560, 470, false, false};
    ASSERT_TRUE(main_window_create(&w, "KELO test", &p, 480, 400, true));
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(w.window, &info));
    ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(info.info.x11.display, info.info.x11.window, &hints, &supplied), 0);
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, (int)(480 * w.scale));
    EXPECT_EQ(hints.min_height, (int)(400 * w.scale));
    EXPECT_EQ(w.min_width, 480);
    EXPECT_EQ(w.min_height, 400);
}

// Where the window manager takes caption presses, the hit test lets the second press of a
// double click through to the event filter, which toggles maximize.
TEST_F(MainWindowTest, CaptionDoubleClickThroughTheHitTest) {
    WindowPlacement p{0, 0, 560, 470, false, false};
    ASSERT_TRUE(main_window_create(&w, "KELO test", &p, 480, 400, false));
    ASSERT_TRUE(w.caption_presses.enabled);
    main_window_set_caption_height(&w, 64);
    RectF title{200, 6, 160, 46};
    main_window_set_no_drag(&w, &title, 1);
    SDL_SetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME, "300");
    auto hit = [&](int x, int y) {
        SDL_Point pt{x, y};
        return main_window_hit_test(w.window, &pt, &w);
    };
    // SDL reports a press that the hit test gave to the window manager.
    auto went_to_window_manager = [&] {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_HIT_TEST;
        e.window.windowID = SDL_GetWindowID(w.window);
        SDL_PushEvent(&e);
    };
    auto press = [&](int x, int y) {
        SDL_Event e = button_event(w, SDL_MOUSEBUTTONDOWN, x, y, 1);
        e.button.timestamp = SDL_GetTicks();
        return main_window_handle_event(&w, &e);
    };

    EXPECT_EQ(hit(60, 30), SDL_HITTEST_DRAGGABLE);
    went_to_window_manager();
    EXPECT_EQ(hit(70, 34), SDL_HITTEST_NORMAL);  // the second press, near and soon
    EXPECT_TRUE(press(70, 34));                   // toggles maximize
    EXPECT_EQ(hit(70, 34), SDL_HITTEST_DRAGGABLE);  // a third press starts over
    went_to_window_manager();

    struct Case {
        const char* what;
        SDL_Point first;
        SDL_Point second;
        int wait_ms;
    } misses[] = {
        {"too late", {60, 30}, {60, 30}, 400},
        {"too far", {60, 30}, {60 + 40, 30}, 0},
        {"after a resize press", {0, 0}, {60, 30}, 0},
    };
    for (const Case& c : misses) {
        SDL_Delay(350);  // forget the previous press
        hit(c.first.x, c.first.y);
        went_to_window_manager();
        SDL_Delay(c.wait_ms);
        EXPECT_EQ(hit(c.second.x, c.second.y), SDL_HITTEST_DRAGGABLE) << c.what;
        EXPECT_FALSE(press(c.second.x, c.second.y)) << c.what;  // a plain press in the caption: not a double click
    }
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    SDL_SetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME, nullptr);
}

}  // namespace
