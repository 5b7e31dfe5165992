// The main window where only X11 can test it: the minimum size in the window manager's size
// hints, and caption presses kept from the window manager for the double click.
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

// Where the window manager takes draggable presses, the caption keeps them: the hit test
// calls the caption normal (edges still resize), so both presses of a double click reach the
// event filter, which toggles maximize on the second; a single press or the title does not.
TEST_F(MainWindowTest, CaptionKeepsItsPressesForTheDoubleClick) {
    WindowPlacement p{0, 0, 560, 470, false, false};
    ASSERT_TRUE(main_window_create(&w, "KELO test", &p, 480, 400, false));
    ASSERT_TRUE(w.caption_presses.enabled);
    main_window_set_caption_height(&w, 64);
    RectF title{200, 6, 160, 46};
    main_window_set_no_drag(&w, &title, 1);
    auto hit = [&](int x, int y) {
        SDL_Point pt{x, y};
        return main_window_hit_test(w.window, &pt, &w);
    };
    auto press = [&](int x, int y, int clicks) {
        SDL_Event e = button_event(w, SDL_MOUSEBUTTONDOWN, x, y, 1);
        e.button.clicks = (Uint8)clicks;
        bool consumed = main_window_handle_event(&w, &e);
        SDL_Event up = button_event(w, SDL_MOUSEBUTTONUP, x, y, 1);
        main_window_handle_event(&w, &up);
        return consumed;
    };
    EXPECT_EQ(hit(60, 30), SDL_HITTEST_NORMAL);
    EXPECT_EQ(hit(0, 0), SDL_HITTEST_RESIZE_TOPLEFT);
    EXPECT_EQ(hit(280, 3), SDL_HITTEST_RESIZE_TOP);
    struct Case {
        const char* what;
        int x, y, clicks;
        bool toggles;
    } cases[] = {
        {"second press of a double click", 60, 30, 2, true},
        {"a single press", 60, 30, 1, false},
        {"double click at the strip's top", 60, 5, 2, false},
    };
    for (const Case& c : cases) EXPECT_EQ(press(c.x, c.y, c.clicks), c.toggles) << c.what;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

}  // namespace
