// The docked floating panel on SDL's software renderer: fade levels over time, drag and clamp,
// event consumption, hit regions, drawing, placement and restore. Test main thread.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "draw/shapes.h"
#include "tests/panel_test_util.h"
#include "ui/floating_panel.h"
#include "ui/ui_context.h"

namespace {

constexpr int MAIN_W = 560, MAIN_H = 470;
constexpr Uint32 MAIN_ID = 1;  // the docked panel takes pointer events of any window but its own

struct Seen {
    std::vector<SDL_Event> events;
    std::vector<SDL_FPoint> points;
    RectF content{};
    int draws = 0;
};

void record_draw(Canvas* canvas, FloatingPanel*, const RectF* content, void* user) {
    Seen* s = static_cast<Seen*>(user);
    s->content = *content;
    s->draws++;
    // Paints far beyond the content: the clip must keep it inside.
    const Rgba red{1, 0, 0, 1};
    canvas_fill_rect(canvas, content->x - 100, content->y - 100, content->w + 200, content->h + 200, &red);
}

bool record_event(FloatingPanel*, const SDL_Event* e, float x, float y, void* user) {
    Seen* s = static_cast<Seen*>(user);
    s->events.push_back(*e);
    s->points.push_back(SDL_FPoint{x, y});
    return true;
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_canvas_create(&target, MAIN_W, MAIN_H));
        panel_init(&panel, "SETTINGS", 300, 70, 260, 296, record_draw, record_event, &seen);
    }
    void TearDown() override {
        panel_destroy(&panel);
        soft_canvas_destroy(&target);
    }
    void frame(double now, float w = MAIN_W, float h = MAIN_H, bool reduce = false, float scale = 1) {
        soft_canvas_clear(&target);
        canvas_begin(target.canvas, 0, 0, scale);
        ui_begin(w, h, 6, false);
        panel_frame(&panel, target.canvas, w, h, now, reduce);
        ui_end();
        canvas_end(target.canvas);
    }
    bool send(const SDL_Event& e, double now = 100, float scale = 1) {
        return panel_handle_event(&panel, &e, scale, now);
    }
    SoftCanvas target{};
    FloatingPanel panel{};
    Seen seen;
};

TEST_F(PanelTest, InitialRecord) {
    EXPECT_STREQ(panel.title, "SETTINGS");
    EXPECT_FALSE(panel.open);
    EXPECT_FALSE(panel.detached);
    EXPECT_EQ(panel.opened_at, -1e9);
    EXPECT_EQ(panel.closed_at, -1e9);
    EXPECT_EQ(panel.detached_scale, 1.0f);
    EXPECT_EQ(panel.card.x, 300);
    EXPECT_EQ(panel.card.w, 260);
    EXPECT_EQ(panel.docked_x, 300);
    EXPECT_EQ(panel.docked_y, 70);
    // Header is 5 % of the way from the panel background to the light text colour.
    EXPECT_NEAR(panel.colours.header.r * 255, 24 + (242 - 24) * 0.05, 0.01);
    EXPECT_FLOAT_EQ(panel.colours.title.a, 0.85f);
    EXPECT_FLOAT_EQ(panel.colours.glyph.a, 0.42f);
    FloatingPanel long_title;
    panel_init(&long_title, "A TITLE THAT IS FAR TOO LONG", 0, 0, 10, 10, nullptr, nullptr, nullptr);
    EXPECT_EQ(strlen(long_title.title), 23u);
}

TEST_F(PanelTest, FadeInLevelsFollowTheDissolveClock) {
    struct Case { double after; int level; } cases[] = {
        {0.0, 0}, {0.0299, 0}, {0.031, 1}, {0.1, 3}, {0.181, 6}, {0.359, 11}, {0.361, 12}, {5.0, 12},
    };
    panel_open(&panel, 100.0);
    for (const Case& c : cases) {
        frame(100.0 + c.after);
        EXPECT_EQ(panel.fade_level, c.level) << "after " << c.after;
    }
}

TEST_F(PanelTest, FadeOutTakesTwelveStepsOfTwentyMilliseconds) {
    struct Case { double after; int level; } cases[] = {
        {0.0, 12}, {0.019, 12}, {0.021, 11}, {0.101, 7}, {0.239, 1}, {0.241, 0}, {10.0, 0},
    };
    panel_open(&panel, 100.0);
    panel_close(&panel, 200.0);
    EXPECT_EQ(panel.closed_at, 200.0);
    for (const Case& c : cases) {
        frame(200.0 + c.after);
        EXPECT_EQ(panel.fade_level, c.level) << "after " << c.after;
    }
}

TEST_F(PanelTest, ReduceMotionJumpsToTheEnd) {
    frame(100.0, MAIN_W, MAIN_H, true);
    EXPECT_EQ(panel.fade_level, 0);
    panel_open(&panel, 100.0);
    frame(100.0, MAIN_W, MAIN_H, true);
    EXPECT_EQ(panel.fade_level, 12);
    panel_close(&panel, 100.5);
    frame(100.5, MAIN_W, MAIN_H, true);
    EXPECT_EQ(panel.fade_level, 0);
}

TEST_F(PanelTest, OpenCloseToggleAndContains) {
    panel_open(&panel, 100.0);
    panel_open(&panel, 105.0);  // already open: the fade is not restarted
    EXPECT_EQ(panel.opened_at, 100.0);
    EXPECT_TRUE(panel_contains(&panel, 300, 70));
    EXPECT_TRUE(panel_contains(&panel, 559.9f, 365.9f));
    EXPECT_FALSE(panel_contains(&panel, 560, 200));
    EXPECT_FALSE(panel_contains(&panel, 299.9f, 200));
    panel_toggle(&panel, 110.0);
    EXPECT_FALSE(panel_is_open(&panel));
    EXPECT_EQ(panel.closed_at, 110.0);
    EXPECT_FALSE(panel_contains(&panel, 400, 200));
    panel_close(&panel, 120.0);  // already closed: the fade-out is not restarted
    EXPECT_EQ(panel.closed_at, 110.0);
    panel_toggle(&panel, 130.0);
    EXPECT_TRUE(panel_is_open(&panel));
    EXPECT_EQ(panel.opened_at, 130.0);
}

TEST_F(PanelTest, DrawsCardHeaderAndClippedContent) {
    panel_open(&panel, 90.0);
    frame(100.0);
    ASSERT_EQ(panel.fade_level, 12);
    ASSERT_EQ(seen.draws, 1);
    EXPECT_EQ(seen.content.x, 312);
    EXPECT_EQ(seen.content.y, 104);
    EXPECT_EQ(seen.content.w, 236);
    EXPECT_EQ(seen.content.h, 250);
    // Outside the card: untouched background.
    EXPECT_EQ(soft_canvas_pixel(&target, 299, 200), 0xFF0E0F11u);
    // Header strip, left of the title.
    EXPECT_EQ(soft_canvas_pixel(&target, 303, 72), 0xFF232325u);
    // Card margin between header and content: panel background.
    EXPECT_EQ(soft_canvas_pixel(&target, 305, 100), 0xFF18181Au);
    // The content painted red beyond its rectangle, but only the content shows it.
    EXPECT_EQ(soft_canvas_pixel(&target, 312, 104), 0xFFFF0000u);
    EXPECT_EQ(soft_canvas_pixel(&target, 547, 353), 0xFFFF0000u);
    EXPECT_EQ(soft_canvas_pixel(&target, 548, 200), 0xFF18181Au);
    EXPECT_EQ(soft_canvas_pixel(&target, 400, 354), 0xFF18181Au);
    // Close glyph: light line pixels at its centre (549, 81).
    uint32_t glyph = soft_canvas_pixel(&target, 549, 81);
    EXPECT_GT((glyph >> 16) & 0xFF, 0x40u);
}

TEST_F(PanelTest, ClosedPanelDrawsNothingAndRegistersNothing) {
    frame(100.0);
    EXPECT_EQ(seen.draws, 0);
    EXPECT_EQ(soft_canvas_pixel(&target, 400, 200), 0xFF0E0F11u);
    EXPECT_EQ(ui_cursor_at(400, 200), CURSOR_ARROW);
}

TEST_F(PanelTest, RegistersCardHeaderAndButtons) {
    panel_open(&panel, 90.0);
    frame(100.0);
    EXPECT_EQ(ui_cursor_at(400, 200), CURSOR_HAND);  // card
    EXPECT_EQ(ui_cursor_at(400, 80), CURSOR_MOVE);   // header
    EXPECT_EQ(ui_cursor_at(527, 80), CURSOR_HAND);   // detach button
    EXPECT_EQ(ui_cursor_at(549, 80), CURSOR_HAND);   // close button
    EXPECT_EQ(ui_cursor_at(290, 200), CURSOR_ARROW);
}

TEST_F(PanelTest, DragMovesTheCardAndTheFrameClampsIt) {
    struct Case { int to_x, to_y; float w, h; float x, y; } cases[] = {
        {350, 100, MAIN_W, MAIN_H, 250, 90},     // free move: 50 left, 20 down
        {-1000, 100, MAIN_W, MAIN_H, -212, 90},  // far left: 48 units stay visible
        {2000, 100, MAIN_W, MAIN_H, 300, 90},    // far right: the right edge stays inside
        {400, -500, MAIN_W, MAIN_H, 300, 0},     // above the window: the header stays
        {400, 2000, MAIN_W, MAIN_H, 300, 448},   // below: the whole header stays
        {450, 100, 300, 400, 40, 90},            // a smaller window pulls it back in
        {450, 100, 200, 400, -60, 90},           // wider than the window: its buttons stay on screen
        {-1000, 100, 200, 400, -212, 90},        // and it may still hang off to the left
    };
    for (const Case& c : cases) {
        panel_init(&panel, "SETTINGS", 300, 70, 260, 296, record_draw, record_event, &seen);
        panel_open(&panel, 90.0);
        ASSERT_TRUE(send(test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 400, 80)));
        ASSERT_TRUE(panel.dragging);
        EXPECT_TRUE(send(test_mouse_motion(MAIN_ID, c.to_x, c.to_y)));
        frame(100.0, c.w, c.h);
        EXPECT_EQ(panel.card.x, c.x) << c.to_x << "," << c.to_y;
        EXPECT_EQ(panel.card.y, c.y) << c.to_x << "," << c.to_y;
        EXPECT_TRUE(send(test_mouse_button(SDL_MOUSEBUTTONUP, MAIN_ID, c.to_x, c.to_y)));
        EXPECT_FALSE(panel.dragging);
    }
    EXPECT_TRUE(seen.events.empty());  // dragging never reaches the content
}

TEST_F(PanelTest, DragUsesLogicalUnitsAtHighScale) {
    panel_open(&panel, 90.0);
    ASSERT_TRUE(send(test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 800, 160), 100, 2.0f));  // (400, 80)
    send(test_mouse_motion(MAIN_ID, 700, 200), 100, 2.0f);                                  // (350, 100)
    EXPECT_EQ(panel.card.x, 250);
    EXPECT_EQ(panel.card.y, 90);
}

TEST_F(PanelTest, PointerEventsOverTheCardAreConsumed) {
    panel_open(&panel, 90.0);
    // Outside the card.
    EXPECT_FALSE(send(test_mouse_motion(MAIN_ID, 100, 100)));
    EXPECT_FALSE(send(test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 100, 100)));
    EXPECT_FALSE(send(test_mouse_button(SDL_MOUSEBUTTONUP, MAIN_ID, 100, 100)));
    EXPECT_FALSE(send(test_mouse_wheel(MAIN_ID, 1)));  // tested where the pointer last was
    EXPECT_TRUE(seen.events.empty());
    // Header: consumed, not given to the content; hover of the two buttons.
    EXPECT_TRUE(send(test_mouse_motion(MAIN_ID, 400, 80)));
    EXPECT_EQ(panel.hovered_button, 0);
    EXPECT_TRUE(send(test_mouse_motion(MAIN_ID, 527, 80)));
    EXPECT_EQ(panel.hovered_button, 1);
    EXPECT_TRUE(send(test_mouse_motion(MAIN_ID, 549, 80)));
    EXPECT_EQ(panel.hovered_button, 2);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_FALSE(send(test_mouse_motion(MAIN_ID, 600, 80)));
    EXPECT_EQ(panel.hovered_button, 0);
    // Content: motion, presses of any button, wheel at the last motion position.
    EXPECT_TRUE(send(test_mouse_motion(MAIN_ID, 320, 110)));
    EXPECT_TRUE(send(test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 320, 110, SDL_BUTTON_RIGHT)));
    EXPECT_TRUE(send(test_mouse_wheel(MAIN_ID, -1)));
    ASSERT_EQ(seen.events.size(), 3u);
    EXPECT_EQ(seen.events[2].type, (Uint32)SDL_MOUSEWHEEL);
    EXPECT_EQ(seen.points[2].x, 320);
    EXPECT_EQ(seen.points[2].y, 110);
    // A release anywhere in the card reaches the content, the header included.
    EXPECT_TRUE(send(test_mouse_button(SDL_MOUSEBUTTONUP, MAIN_ID, 400, 80)));
    EXPECT_EQ(seen.events.size(), 4u);
    // Motion over the card margin is consumed but not given to the content.
    EXPECT_TRUE(send(test_mouse_motion(MAIN_ID, 303, 200)));
    EXPECT_EQ(seen.events.size(), 4u);
    // Keys never.
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.keysym.sym = SDLK_ESCAPE;
    EXPECT_FALSE(send(key));
}

TEST_F(PanelTest, ClosedPanelLetsEverythingThrough) {
    EXPECT_FALSE(send(test_mouse_motion(MAIN_ID, 400, 200)));
    EXPECT_FALSE(send(test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 400, 200)));
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(PanelTest, ReleaseAfterClosingMidDragEndsTheDrag) {
    panel_open(&panel, 90.0);
    ASSERT_TRUE(send(test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 400, 80)));
    panel.open = false;  // closed by a key while the button is held
    EXPECT_FALSE(send(test_mouse_button(SDL_MOUSEBUTTONUP, MAIN_ID, 400, 80, SDL_BUTTON_MIDDLE)));
    EXPECT_FALSE(panel.dragging);
}

TEST_F(PanelTest, CloseButtonClosesWithAFade) {
    panel_open(&panel, 90.0);
    EXPECT_TRUE(send(test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 549, 80), 123.0));
    EXPECT_FALSE(panel.open);
    EXPECT_EQ(panel.closed_at, 123.0);
    frame(123.05);
    EXPECT_EQ(panel.fade_level, 10);
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(PanelTest, PlacementOfADockedPanel) {
    PanelPlacement saved{120, 90, true, false, 40, 50, 300, 400};
    panel_restore(&panel, &saved, 100.0);
    PanelPlacement p = panel_placement(&panel);
    EXPECT_EQ(p.docked_x, 120);
    EXPECT_EQ(p.docked_y, 90);
    EXPECT_TRUE(p.open);
    EXPECT_FALSE(p.detached);
    EXPECT_EQ(p.window_x, 40);
    EXPECT_EQ(p.window_y, 50);
    EXPECT_EQ(p.window_w, 300);
    EXPECT_EQ(p.window_h, 400);
    send(test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 200, 100));
    send(test_mouse_motion(MAIN_ID, 210, 130));
    p = panel_placement(&panel);
    EXPECT_EQ(p.docked_x, 130);
    EXPECT_EQ(p.docked_y, 120);
}

TEST_F(PanelTest, RestoreOpenShowsWithoutFade) {
    PanelPlacement saved{120, 90, true, false, 0, 0, 0, 0};
    panel_restore(&panel, &saved, 100.0);
    EXPECT_TRUE(panel.open);
    EXPECT_EQ(panel.opened_at, 90.0);
    EXPECT_EQ(panel.closed_at, -1e9);
    EXPECT_EQ(panel.card.x, 120);
    EXPECT_EQ(panel.docked_x, 120);
    EXPECT_EQ(panel.card.w, 260);  // the size is never saved
    frame(100.0);
    EXPECT_EQ(panel.fade_level, 12);
}

TEST_F(PanelTest, RestoreClosedAndOutOfRangePositions) {
    struct Case { float x, y; bool open; float want_x, want_y; int level; } cases[] = {
        {120, 90, false, 120, 90, 0},
        {NAN, 90, true, 300, 70, 12},              // not a number: the start position stays
        {300, INFINITY, true, 300, 70, 12},
        {-90000, 90000, true, -212, 448, 12},      // far away: the clamp brings it back
    };
    for (const Case& c : cases) {
        panel_init(&panel, "SETTINGS", 300, 70, 260, 296, record_draw, record_event, &seen);
        PanelPlacement saved{c.x, c.y, c.open, false, 0, 0, 0, 0};
        panel_restore(&panel, &saved, 100.0);
        frame(100.0);
        EXPECT_EQ(panel.open, c.open);
        EXPECT_EQ(panel.card.x, c.want_x);
        EXPECT_EQ(panel.card.y, c.want_y);
        EXPECT_EQ(panel.fade_level, c.level);
    }
}

TEST_F(PanelTest, DestroyReleasesTheLayer) {
    panel_open(&panel, 90.0);
    frame(100.0);
    EXPECT_NE(panel.layer.texture, nullptr);
    panel_destroy(&panel);
    EXPECT_EQ(panel.layer.texture, nullptr);
    EXPECT_EQ(panel.layer.width, 0);
}

}  // namespace
