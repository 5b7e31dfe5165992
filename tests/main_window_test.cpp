// The main window on the test servers' screen: placement checks, hit testing, the event
// filter and the placement saved for the settings file.
#include <gtest/gtest.h>

#include <SDL.h>

#include "tests/main_window_fixture.h"

namespace {

// Exercises the main window's functions against a real SDL window: where it opens, what a point on
// it does when pressed, and which events its filter takes. Each test creates the window in the
// fixture's shared record first, since the caption height, no-drag rectangles and hand-built
// events all refer to it. Results are read from return values and from the record's own fields.
TEST_F(MainWindowTest, PlacementIsAcceptedOnlyOnADisplay) {
    SDL_Rect bounds;
    ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &bounds), 0);
    struct Case {
        WindowPlacement placement;
        bool accepted;
        int expect_w, expect_h;
    } cases[] = {
        {{40, 30, 600, 480, false, false}, true, 600, 480},
        {{-2000, 30, 600, 480, true, false}, false, 600, 480},             // off every display
        {{bounds.w - 99, 30, 600, 480, false, false}, false, 600, 480},     // less than 100 px visible
        {{bounds.w - 101, 30, 600, 480, false, false}, true, 600, 480},
        {{40, -10, 600, 480, false, false}, false, 600, 480},               // caption above the top
        {{40, -9, 600, 480, false, false}, true, 600, 480},
        {{40, 30, 20000, 480, false, false}, false, bounds.w, 480},         // too large: centred, limited
        {{40, 30, 600, 0, false, false}, false, 1120, 720},                 // no height: default size
    };
    // On a display starting at x 0, a left edge at bounds.w - 99 leaves 99 columns visible and is
    // refused, while bounds.w - 101 leaves 101 and passes. Refusal does not always lose the size:
    // 20000 x 480 keeps its height and is cut to the display's width, but a zero height discards
    // the width of 600 as well.
    for (const Case& c : cases) {
        ASSERT_TRUE(main_window_create(&w, "KELO test", &c.placement, 480, 400, false))
            << c.placement.x << "," << c.placement.y << " " << c.placement.w << "x" << c.placement.h << ": "
            << SDL_GetError();
        EXPECT_EQ(w.placement.valid, c.accepted) << c.placement.x << "," << c.placement.y;
        if (c.accepted) {
            EXPECT_EQ(w.placement.x, c.placement.x);
        } else if (c.placement.h > 0) {
            // A refused position still keeps the maximized flag, as the case at x -2000 shows; the
            // case without a height is left out of this check.
            EXPECT_EQ(w.placement.maximized, c.placement.maximized);
        }
        int width, height;
        SDL_GetWindowSize(w.window, &width, &height);
        EXPECT_EQ(width, c.expect_w);
        EXPECT_EQ(height, c.expect_h);
        // The next case creates its window in the same record, so this one has to go first. After
        // the last case TearDown destroys the record a second time.
        main_window_destroy(&w);
    }
}

TEST_F(MainWindowTest, HitTestEdgesCaptionButtonsAndNoDrag) {
    WindowPlacement p{0, 0, 560, 470, false, false};
    ASSERT_TRUE(main_window_create(&w, "KELO test", &p, 480, 400, false));
    // The rules themselves; where the window manager takes draggable presses (X11) the caption
    // keeps them instead, as the X11 test checks.
    w.caption_presses.enabled = false;
    main_window_set_caption_height(&w, 64);
    RectF title{200, 6, 160, 46};
    main_window_set_no_drag(&w, &title, 1);
    // Being static, the flag can be read by the lambda without a capture, and flipping it later
    // changes the answer without registering the test again.
    static bool overlay_on = false;
    main_window_set_overlay_test(&w, [](float x, float, void*) { return overlay_on && x < 100; }, nullptr);
    struct Case {
        int x, y;
        SDL_HitTestResult expected;
    } cases[] = {
        {0, 0, SDL_HITTEST_RESIZE_TOPLEFT},
        {559, 0, SDL_HITTEST_RESIZE_TOPRIGHT},
        {0, 469, SDL_HITTEST_RESIZE_BOTTOMLEFT},
        {559, 469, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
        {300, 2, SDL_HITTEST_RESIZE_TOP},
        {300, 465, SDL_HITTEST_RESIZE_BOTTOM},
        {3, 300, SDL_HITTEST_RESIZE_LEFT},
        {556, 300, SDL_HITTEST_RESIZE_RIGHT},
        {50, 30, SDL_HITTEST_DRAGGABLE},
        {250, 30, SDL_HITTEST_NORMAL},   // the title
        {560 - 20, 15, SDL_HITTEST_NORMAL},  // close button
        {560 - 90, 15, SDL_HITTEST_NORMAL},  // minimize button
        {50, 64, SDL_HITTEST_NORMAL},    // below the caption
    };
    // Corners win over the edges they share: (0, 0) touches top and left and gives TOPLEFT. The
    // caption covers y 0 to 63, so y 64 is the first row below it.
    for (const Case& c : cases) {
        SDL_Point pt{c.x, c.y};
        EXPECT_EQ(main_window_hit_test(w.window, &pt, &w), c.expected) << c.x << "," << c.y;
    }
    // The table found (50, 30) draggable; now x 50 is under the overlay's limit of 100, so the
    // same point must turn normal.
    overlay_on = true;
    SDL_Point pt{50, 30};
    EXPECT_EQ(main_window_hit_test(w.window, &pt, &w), SDL_HITTEST_NORMAL);
    // Switched off again so that the zero caption height alone accounts for the next result.
    overlay_on = false;
    main_window_set_caption_height(&w, 0);
    EXPECT_EQ(main_window_hit_test(w.window, &pt, &w), SDL_HITTEST_NORMAL);
}

TEST_F(MainWindowTest, EventFilter) {
    WindowPlacement p{0, 0, 560, 470, false, false};
    ASSERT_TRUE(main_window_create(&w, "KELO test", &p, 480, 400, false));
    main_window_set_caption_height(&w, 64);
    RectF title{200, 6, 160, 46};
    main_window_set_no_drag(&w, &title, 1);

    SDL_Event quit{};
    quit.type = SDL_QUIT;
    // Quit sets the request but returns false, unlike the close button's press, which returns
    // true.
    EXPECT_FALSE(main_window_handle_event(&w, &quit));
    EXPECT_TRUE(w.close_requested);
    // Cleared so that the close button has to set it by itself.
    w.close_requested = false;

    SDL_Event close = button_event(w, SDL_MOUSEBUTTONDOWN, 560 - 20, 20, 1);
    EXPECT_TRUE(main_window_handle_event(&w, &close));
    EXPECT_TRUE(w.close_requested);
    // The release over the button is taken as well, not just the press that made the request.
    SDL_Event up = button_event(w, SDL_MOUSEBUTTONUP, 560 - 20, 20, 1);
    EXPECT_TRUE(main_window_handle_event(&w, &up));
    SDL_Event elsewhere = button_event(w, SDL_MOUSEBUTTONDOWN, 100, 200, 1);
    EXPECT_FALSE(main_window_handle_event(&w, &elsewhere));

    // Double clicks: at y 5 (above the strip), on the title and below the caption do nothing.
    for (int y : {5, 30}) {
        // The loop's y also gives the expected result: false at 5, true at 30.
        SDL_Event dbl = button_event(w, SDL_MOUSEBUTTONDOWN, 60, y, 2);
        EXPECT_EQ(main_window_handle_event(&w, &dbl), y == 30) << y;
    }
    // x 250 lies within the title's 200 to 360, so a no-drag rectangle keeps double clicks from
    // the caption too.
    SDL_Event on_title = button_event(w, SDL_MOUSEBUTTONDOWN, 250, 30, 2);
    EXPECT_FALSE(main_window_handle_event(&w, &on_title));
    SDL_Event below = button_event(w, SDL_MOUSEBUTTONDOWN, 60, 100, 2);
    EXPECT_FALSE(main_window_handle_event(&w, &below));

    // Same point as the close press accepted above; only the window ID differs, so that alone must
    // cause the refusal.
    SDL_Event other_window = button_event(w, SDL_MOUSEBUTTONDOWN, 560 - 20, 20, 1);
    other_window.button.windowID += 1000;
    // Still set by the earlier close press, which would make the last check fail.
    w.close_requested = false;
    EXPECT_FALSE(main_window_handle_event(&w, &other_window));
    EXPECT_FALSE(w.close_requested);
}

// Where the system handles caption double clicks itself, the caption always drags.
TEST_F(MainWindowTest, CaptionAlwaysDragsWhereTheSystemTakesDoubleClicks) {
    WindowPlacement p{0, 0, 560, 470, false, false};
    ASSERT_TRUE(main_window_create(&w, "KELO test", &p, 480, 400, false));
    w.caption_presses.enabled = false;
    main_window_set_caption_height(&w, 64);
    SDL_Point pt{60, 30};
    EXPECT_EQ(main_window_hit_test(w.window, &pt, &w), SDL_HITTEST_DRAGGABLE);
}

TEST_F(MainWindowTest, NoDragListKeepsAtMost24) {
    WindowPlacement p{0, 0, 560, 470, false, false};
    ASSERT_TRUE(main_window_create(&w, "KELO test", &p, 480, 400, false));
    RectF many[30];
    for (int i = 0; i < 30; i++) many[i] = {(float)i, 0, 1, 1};
    main_window_set_no_drag(&w, many, 30);
    // Of the 30 rectangles the last six are dropped rather than written past the list's end.
    EXPECT_EQ(w.no_drag_count, 24);
    // At width 560 the last button starts at x 525, which is why the other tests press at 540 to
    // hit close.
    EXPECT_EQ(w.caption_buttons.rects[2].x, w.width - 35);
    EXPECT_EQ(w.caption_buttons.rects[0].y, 11);
}

TEST_F(MainWindowTest, PlacementForSavingFollowsTheShownWindow) {
    WindowPlacement p{40, 30, 600, 480, false, false};
    ASSERT_TRUE(main_window_create(&w, "KELO test", &p, 480, 400, false));
    // Before the window is shown, the placement it was created with is what would be saved.
    WindowPlacement before_show = main_window_placement(&w);
    EXPECT_TRUE(before_show.valid);
    EXPECT_EQ(before_show.x, 40);
    main_window_show(&w);
    SDL_SetWindowSize(w.window, 700, 500);
    SDL_Event e;
    // The resize reaches the window through the X server, so events are drained for at least 200
    // ms before the size is read.
    for (int i = 0; i < 20; i++) {
        while (SDL_PollEvent(&e)) {
        }
        SDL_Delay(10);
    }
    WindowPlacement saved = main_window_placement(&w);
    EXPECT_TRUE(saved.valid);
    EXPECT_EQ(saved.w, 700);
    EXPECT_EQ(saved.h, 500);
    EXPECT_FALSE(saved.maximized);
}

}  // namespace
