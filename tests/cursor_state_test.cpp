// The cursor's state from frame to frame: easing per kind, springs, spin and orbit, trail
// spacing and lifetime, the click ring, the widget burst, reduce motion, and who shows the
// system pointer. The expected numbers are the cursor's own constants.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>

#include "cursor/cursor_state.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"

namespace {

constexpr float F60 = 1.0f / 60.0f;
constexpr double T0 = 100.0;

// Publishes two buttons (ids 3 and 4) the way a frame would for the next one.
void publish_buttons() {
    ui_begin(560, 470, 6, false);
    ui_add_region_id(RectF{100, 100, 100, 40}, CURSOR_HAND, 3);
    ui_add_region_id(RectF{300, 100, 100, 40}, CURSOR_HAND, 4);
    ui_end();
}

class CursorStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_sdl_init());
        cursor_init(&c);
        now = T0;
    }
    void TearDown() override {
        cursor_shutdown(&c);
        EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE) << "the system pointer was left hidden";
    }
    // One frame of dt at the pointer position (x, y).
    void step(float dt, int32_t kind, float x, float y, bool reduce = false) {
        now += dt;
        cursor_update(&c, dt, kind, x, y, now, reduce);
    }
    CursorState c;
    double now;
};

TEST_F(CursorStateTest, StartValues) {
    EXPECT_FLOAT_EQ(c.spin, 0.7f);
    EXPECT_FLOAT_EQ(c.axis_x, 1);
    EXPECT_FLOAT_EQ(c.axis_y, 0);
    EXPECT_EQ(c.widget_changed_at, -1e9);
    EXPECT_FALSE(c.active);
    EXPECT_FALSE(c.trail_active);
    EXPECT_EQ(c.dot_count, 0);
    EXPECT_EQ(c.hover + c.arrows + c.move + c.press + c.stretch + c.widget_blend + c.orbit, 0.0f);
}

// One frame from rest for each kind: every blend covers 1 - e^(-12 d) of the way to its
// target, and the kinds that have an axis set it.
TEST_F(CursorStateTest, OneFrameOfEasingPerKind) {
    struct Case {
        int32_t kind;
        float hover, arrows, move, axis_x, axis_y;
    } cases[] = {
        {CURSOR_ARROW, 0, 0, 0, 1, 0},
        {CURSOR_HAND, 1, 0, 0, 1, 0},
        {CURSOR_OUTSIDE, 0, 0, 0, 1, 0},
        {CURSOR_RESIZE_H, 1, 1, 0, 1, 0},
        {CURSOR_RESIZE_V, 1, 1, 0, 0, 1},
        {CURSOR_RESIZE_DIAG_MAIN, 1, 1, 0, 0.7071f, 0.7071f},
        {CURSOR_RESIZE_DIAG_ANTI, 1, 1, 0, -0.7071f, 0.7071f},
        {CURSOR_MOVE, 1, 1, 1, 1, 0},
    };
    for (float dt : {F60, 1.0f / 30, 0.1f}) {
        const float e = 1 - std::exp(-12 * dt);
        for (const Case& k : cases) {
            cursor_init(&c);
            step(dt, k.kind, 250, 300);
            EXPECT_NEAR(c.hover, k.hover * e, 1e-6) << "kind " << k.kind << " dt " << dt;
            EXPECT_NEAR(c.arrows, k.arrows * e, 1e-6) << "kind " << k.kind << " dt " << dt;
            EXPECT_NEAR(c.move, k.move * e, 1e-6) << "kind " << k.kind << " dt " << dt;
            EXPECT_FLOAT_EQ(c.axis_x, k.axis_x) << "kind " << k.kind;
            EXPECT_FLOAT_EQ(c.axis_y, k.axis_y) << "kind " << k.kind;
            EXPECT_EQ(c.active, k.kind != CURSOR_OUTSIDE) << "kind " << k.kind;
        }
    }
}

// Frame-rate independence, the 0.1 s cap, and a negative step counting as none.
TEST_F(CursorStateTest, EasingStepsAndTheirLimits) {
    for (int i = 0; i < 6; i++) step(F60, CURSOR_HAND, 10, 10);
    const float six_frames = c.hover;
    EXPECT_NEAR(six_frames, 1 - std::exp(-1.2f), 1e-5);
    cursor_init(&c);
    step(0.1f, CURSOR_HAND, 10, 10);
    EXPECT_NEAR(c.hover, six_frames, 1e-5);
    cursor_init(&c);
    step(5.0f, CURSOR_HAND, 10, 10);  // a stalled frame counts as 0.1 s
    EXPECT_NEAR(c.hover, six_frames, 1e-5);
    const float before = c.hover;
    step(-0.05f, CURSOR_HAND, 10, 10);
    EXPECT_EQ(c.hover, before);
    // Once the look has all but gone, the arrows snap to exactly nothing.
    cursor_init(&c);
    step(F60, CURSOR_RESIZE_H, 3, 200);
    for (int i = 0; i < 200 && c.arrows > 0; i++) step(F60, CURSOR_ARROW, 200, 200);
    EXPECT_EQ(c.arrows, 0.0f);
    EXPECT_EQ(c.move, 0.0f);
}

// Trail spacing: one dot per 3 units, at most 8 per frame, the remainder carried over.
TEST_F(CursorStateTest, TrailSpawnSpacing) {
    struct Case {
        float move;
        int dots;
        float carried;
    } cases[] = {
        {30, 8, 0},  // the cap, and fmod(30, 3) leaves nothing
        {2, 0, 2},   // too short: kept for the next frame
        {2, 1, 1},   // 2 + 2 = 4: one dot, 1 left
        {9, 3, 1},   // 1 + 9 = 10: three dots
        {0.5f, 0, 1.5f},
    };
    step(F60, CURSOR_ARROW, 100, 100);  // entering: starts the trail, no dot
    ASSERT_TRUE(c.trail_active);
    float x = 100;
    for (const Case& k : cases) {
        int before = c.dot_count;
        float from = x;
        x += k.move;
        step(F60, CURSOR_ARROW, x, 100);
        ASSERT_EQ(c.dot_count - before, k.dots) << "move " << k.move;
        EXPECT_NEAR(c.trail_distance, k.carried, 1e-4) << "move " << k.move;
        // Evenly along the move, the last one at the new position.
        for (int i = 1; i <= k.dots; i++) {
            EXPECT_NEAR(c.dots[before + i - 1].x, from + k.move * i / k.dots, 1e-4);
            EXPECT_FLOAT_EQ(c.dots[before + i - 1].y, 100);
            EXPECT_EQ(c.dots[before + i - 1].time, now);
        }
    }
    // Each dot drifts at its own angle: the golden angle times its serial number.
    for (int i = 0; i < c.dot_count; i++) EXPECT_FLOAT_EQ(c.dots[i].angle, i * 2.399963f);
    EXPECT_EQ(c.dot_counter, (uint32_t)c.dot_count);
}

TEST_F(CursorStateTest, FirstUpdateInsideMakesNoDotEvenForAJump) {
    step(F60, CURSOR_OUTSIDE, 900, 900);
    step(F60, CURSOR_ARROW, 10, 10);
    EXPECT_EQ(c.dot_count, 0);
    EXPECT_FLOAT_EQ(c.last_x, 10);
    step(F60, CURSOR_ARROW, 16, 10);
    EXPECT_EQ(c.dot_count, 2);
}

TEST_F(CursorStateTest, DotsLiveFor055Seconds) {
    step(F60, CURSOR_ARROW, 100, 100);
    step(F60, CURSOR_ARROW, 103, 100);
    ASSERT_EQ(c.dot_count, 1);
    const double made = c.dots[0].time;
    now = made + 0.55 - F60;
    step(F60, CURSOR_ARROW, 103, 100);  // exactly 0.55 s old: still there
    EXPECT_EQ(c.dot_count, 1);
    step(0.01f, CURSOR_ARROW, 103, 100);
    EXPECT_EQ(c.dot_count, 0);
}

TEST_F(CursorStateTest, ClickRingOfTenAroundThePreviousPosition) {
    step(F60, CURSOR_ARROW, 200, 150);
    cursor_set_button(&c, true);
    EXPECT_TRUE(c.clicked);
    step(F60, CURSOR_ARROW, 200, 150);
    ASSERT_EQ(c.dot_count, 10);
    EXPECT_FALSE(c.clicked);
    for (int i = 0; i < 10; i++) {
        EXPECT_NEAR(c.dots[i].x, 200 + 6 * std::cos(0.6283f * i), 1e-4);
        EXPECT_NEAR(c.dots[i].y, 150 + 6 * std::sin(0.6283f * i), 1e-4);
    }
    // Holding the button is one click; releasing makes none.
    step(F60, CURSOR_ARROW, 200, 150);
    cursor_set_button(&c, false);
    step(F60, CURSOR_ARROW, 200, 150);
    EXPECT_EQ(c.dot_count, 10);
    // The ring uses the position of the previous update, not the one of the click's frame.
    cursor_set_button(&c, true);
    step(F60, CURSOR_ARROW, 200, 150);  // a move of 0
    cursor_set_button(&c, false);
    int before = c.dot_count;
    cursor_set_button(&c, true);
    step(F60, CURSOR_ARROW, 201, 150);
    EXPECT_NEAR(c.dots[before].x, 206, 1e-4);
}

TEST_F(CursorStateTest, ClickWithSeventyFiveDotsDropsTheFiveOldest) {
    step(F60, CURSOR_ARROW, 50, 50);
    for (int i = 0; i < 75; i++) c.dots[i] = TrailDot{(float)i, 0, 0, now};
    c.dot_count = 75;
    cursor_set_button(&c, true);
    step(F60, CURSOR_ARROW, 50, 50);
    ASSERT_EQ(c.dot_count, 80);
    EXPECT_FLOAT_EQ(c.dots[0].x, 5);   // 0..4 dropped, the rest moved down in order
    EXPECT_FLOAT_EQ(c.dots[69].x, 74);
    EXPECT_NEAR(c.dots[70].x, 56, 1e-4);  // the ring follows, oldest-first order kept
    // A full array takes a whole frame of trail the same way: 8 more push out 8 more.
    step(F60, CURSOR_ARROW, 50 + 24, 50);
    ASSERT_EQ(c.dot_count, 80);
    EXPECT_FLOAT_EQ(c.dots[0].x, 13);
    EXPECT_FLOAT_EQ(c.dots[61].x, 74);
    EXPECT_NEAR(c.dots[62].x, 56, 1e-4);
    EXPECT_FLOAT_EQ(c.dots[72].x, 53);
    EXPECT_FLOAT_EQ(c.dots[79].x, 74);
}

// Where the click that focuses the window is the first frame inside, the ring is made
// around the click instead of where the pointer left the window.
TEST_F(CursorStateTest, ClickOnEnteringRingsAtThePointer) {
    step(F60, CURSOR_ARROW, 20, 20);
    step(F60, CURSOR_OUTSIDE, -50, 20);
    cursor_set_button(&c, true);
    step(F60, CURSOR_ARROW, 300, 200);
    ASSERT_EQ(c.dot_count, 10);
    EXPECT_NEAR(c.dots[0].x, 306, 1e-4);
    EXPECT_NEAR(c.dots[0].y, 200, 1e-4);
}

TEST_F(CursorStateTest, NoRingOutsideOrWithReduceMotion) {
    cursor_set_button(&c, true);
    step(F60, CURSOR_OUTSIDE, 20, 20);
    EXPECT_EQ(c.dot_count, 0);
    cursor_set_button(&c, false);
    cursor_set_button(&c, true);
    step(F60, CURSOR_ARROW, 20, 20, true);
    EXPECT_EQ(c.dot_count, 0);
}

TEST_F(CursorStateTest, WidgetBurstOnEnteringANewWidget) {
    publish_buttons();
    step(F60, CURSOR_ARROW, 50, 50);
    EXPECT_EQ(c.widget_changed_at, -1e9);
    step(F60, CURSOR_HAND, 120, 110);  // enters button 3
    const double entered = now;
    EXPECT_EQ(c.widget_changed_at, entered);
    EXPECT_EQ(c.widget_key, ui_widget_at(120, 110));
    EXPECT_NE(c.widget_key, 0u);
    step(F60, CURSOR_HAND, 180, 130);  // moves within it
    EXPECT_EQ(c.widget_changed_at, entered);
    step(F60, CURSOR_HAND, 320, 110);  // straight onto button 4
    EXPECT_EQ(c.widget_changed_at, now);
    step(F60, CURSOR_ARROW, 250, 110);  // off to the plain background
    EXPECT_EQ(c.widget_key, 0u);
    step(F60, CURSOR_HAND, 320, 110);  // back onto the same button counts again
    EXPECT_EQ(c.widget_changed_at, now);
    // With reduce motion no burst is ever armed.
    step(F60, CURSOR_HAND, 120, 110, true);
    EXPECT_EQ(c.widget_changed_at, -1e9);
}

TEST_F(CursorStateTest, CometsFadeInOverAWidgetAndOrbitOnceIn13Seconds) {
    publish_buttons();
    for (int i = 0; i < 78; i++) step(F60, CURSOR_HAND, 120, 110);  // 1.3 s
    EXPECT_GT(c.widget_blend, 0.99f);
    EXPECT_NEAR(std::cos(c.orbit), 1, 1e-5);  // a whole turn
    EXPECT_NEAR(std::sin(c.orbit), 0, 3e-3);
    cursor_init(&c);
    for (int i = 0; i < 39; i++) step(F60, CURSOR_HAND, 120, 110);
    EXPECT_NEAR(c.orbit, 3.14159f, 2e-3);
    step(F60, CURSOR_ARROW, 50, 50);
    EXPECT_NEAR(c.widget_blend, (1 - std::exp(-12 * 39 * F60)) * std::exp(-12 * F60), 1e-4);
    const float orbit = c.orbit;
    step(F60, CURSOR_HAND, 120, 110, true);
    EXPECT_EQ(c.orbit, orbit);  // reduce motion: the comets stand still
}

// Dragging a left/right edge: the stretch target is the edge's speed along the axis x 0.006.
TEST_F(CursorStateTest, StretchSpringFollowsTheDragAlongTheAxis) {
    struct Case {
        int32_t kind;
        float dx, dy;
        bool held;
        float settles_at;
    } cases[] = {
        {CURSOR_RESIZE_H, 2, 0, true, 0.72f},      // 2 x 60 x 0.006
        {CURSOR_RESIZE_H, -2, 0, true, -0.72f},
        {CURSOR_RESIZE_H, 250, 0, true, 0},        // a jump, not a drag
        {CURSOR_RESIZE_H, 0, 2, true, 0},          // across the axis
        {CURSOR_RESIZE_H, 2, 0, false, 0},         // not held
        {CURSOR_RESIZE_V, 0, 20, true, 4},         // clamped: 20 x 60 x 0.006 = 7.2
        {CURSOR_RESIZE_DIAG_MAIN, 2, 2, true, 2 * 2 * 0.7071f * 60 * 0.006f},
        {CURSOR_MOVE, 2, 0, true, 0},              // drag strips do not stretch
    };
    for (const Case& k : cases) {
        cursor_init(&c);
        cursor_set_button(&c, k.held);
        float x = 3, y = 3;
        step(F60, k.kind, x, y);
        for (int i = 0; i < 120; i++) {
            x += k.dx;
            y += k.dy;
            step(F60, k.kind, x, y);
        }
        EXPECT_NEAR(c.stretch, k.settles_at, 2e-3) << "kind " << k.kind << " move " << k.dx << "," << k.dy;
        // Once the drag stops the spring returns to 0.
        for (int i = 0; i < 120; i++) step(F60, k.kind, x, y);
        EXPECT_NEAR(c.stretch, 0, 1e-3) << "kind " << k.kind;
    }
    // A non-finite movement does not drive it.
    cursor_init(&c);
    cursor_set_button(&c, true);
    step(F60, CURSOR_RESIZE_H, 3, 3);
    step(F60, CURSOR_RESIZE_H, INFINITY, 3);
    EXPECT_EQ(c.stretch, 0.0f);
    // Nor does it break the trail: the next real move leaves dots again.
    step(F60, CURSOR_RESIZE_H, 3, 3);
    const int before = c.dot_count;  // the ring of the press
    step(F60, CURSOR_RESIZE_H, 9, 3);
    ASSERT_EQ(c.dot_count, before + 2);
    EXPECT_FLOAT_EQ(c.dots[before + 1].x, 9);
}

TEST_F(CursorStateTest, StretchSpringOneFrameOfSubsteps) {
    cursor_set_button(&c, true);
    step(F60, CURSOR_RESIZE_H, 3, 200);
    step(F60, CURSOR_RESIZE_H, 5, 200);
    // Two substeps of 1/120 s toward 0.72 from rest.
    double v = 0, s = 0, h = 1.0 / 120;
    for (int i = 0; i < 2; i++) {
        v += ((0.72 - s) * 400 - v * 32) * h;
        s += v * h;
    }
    EXPECT_NEAR(c.stretch, s, 1e-4);
    EXPECT_NEAR(c.stretch_velocity, v, 1e-3);
}

// Holding the button swells the cursor with a bounce past 1; letting go it falls to 0.
TEST_F(CursorStateTest, PressSpringOvershootsAndSettles) {
    struct Case {
        float dt;
        float peak;
    } cases[] = {
        {1.0f / 60, 1.159f},
        {1.0f / 30, 1.100f},
        {1.0f / 144, 1.186f},
    };
    for (const Case& k : cases) {
        cursor_init(&c);
        step(k.dt, CURSOR_ARROW, 100, 100);
        cursor_set_button(&c, true);
        float peak = 0;
        for (int i = 0; i < (int)(2 / k.dt); i++) {
            step(k.dt, CURSOR_ARROW, 100, 100);
            peak = std::fmax(peak, c.press);
        }
        EXPECT_NEAR(peak, k.peak, 2e-3) << "dt " << k.dt;
        EXPECT_NEAR(c.press, 1, 1e-3);
        cursor_set_button(&c, false);
        float lowest = 1;
        for (int i = 0; i < (int)(2 / k.dt); i++) {
            step(k.dt, CURSOR_ARROW, 100, 100);
            lowest = std::fmin(lowest, c.press);
        }
        EXPECT_EQ(lowest, 0.0f) << "dt " << k.dt;
        EXPECT_NEAR(c.press, 0, 1e-3);
    }
}

// A slow machine (frames of 50 to 100 ms) must not make the cursor swell without bound.
TEST_F(CursorStateTest, PressSpringStaysBoundedOnLongFrames) {
    for (float dt : {0.05f, 0.07f, 0.1f, 0.5f}) {
        cursor_init(&c);
        cursor_set_button(&c, true);
        float peak = 0;
        for (int i = 0; i < 60; i++) {
            step(dt, CURSOR_ARROW, 100, 100);
            peak = std::fmax(peak, c.press);
        }
        EXPECT_LT(peak, 1.2f) << "dt " << dt;
        EXPECT_NEAR(c.press, 1, 1e-3) << "dt " << dt;
    }
}

TEST_F(CursorStateTest, PressReleasedOutside) {
    cursor_set_button(&c, true);
    for (int i = 0; i < 60; i++) step(F60, CURSOR_ARROW, 100, 100);
    for (int i = 0; i < 120; i++) step(F60, CURSOR_OUTSIDE, 100, 100);
    EXPECT_NEAR(c.press, 0, 1e-3);
}

TEST_F(CursorStateTest, SpinTurnsOnceIn10SecondsAndSnapsOverClickables) {
    for (int i = 0; i < 60; i++) step(F60, CURSOR_ARROW, 100, 100);
    EXPECT_NEAR(c.spin, 0.7f + 6.2831853f / 10, 1e-4);
    // From 5.5 over a clickable the short way to pi/4 is up through 2 pi.
    c.spin = 5.5f;
    step(F60, CURSOR_HAND, 100, 100);
    EXPECT_GT(c.spin, 5.5f);
    for (int i = 0; i < 120; i++) {
        float before = c.spin;
        step(F60, CURSOR_HAND, 100, 100);
        ASSERT_GE(c.spin, before);
    }
    EXPECT_NEAR(std::cos(c.spin), std::cos(0.7853982f), 1e-3);
    EXPECT_NEAR(std::sin(c.spin), std::sin(0.7853982f), 1e-3);
    // With reduce motion it stands still on plain ground and snaps over arrows.
    c.spin = 2.0f;
    step(F60, CURSOR_ARROW, 100, 100, true);
    EXPECT_EQ(c.spin, 2.0f);
    step(F60, CURSOR_RESIZE_V, 100, 100, true);
    EXPECT_NEAR(std::fmod(c.spin, 6.2831853f), 0.7853982f, 1e-5);
}

// A frame of no time: blends, springs, spin and orbit stand still; the trail, the ring and the
// widget tracking still follow the pointer.
TEST_F(CursorStateTest, ZeroStepFreezesMotionButNotTheTrail) {
    publish_buttons();
    cursor_set_button(&c, true);
    for (int i = 0; i < 10; i++) step(F60, CURSOR_ARROW, 20, 20);
    cursor_set_button(&c, false);
    CursorState before = c;
    cursor_set_button(&c, true);
    cursor_update(&c, 0, CURSOR_HAND, 120, 110, now, false);
    EXPECT_EQ(c.hover, before.hover);
    EXPECT_EQ(c.press, before.press);
    EXPECT_EQ(c.press_velocity, before.press_velocity);
    EXPECT_EQ(c.stretch, before.stretch);
    EXPECT_EQ(c.spin, before.spin);
    EXPECT_EQ(c.orbit, before.orbit);
    EXPECT_EQ(c.widget_blend, before.widget_blend);
    EXPECT_EQ(c.widget_changed_at, now);
    EXPECT_EQ(c.dot_count, before.dot_count + 10 + 8);
}

TEST_F(CursorStateTest, ReduceMotionMakesNoDotsAndFollowsTheButtonAtOnce) {
    cursor_set_button(&c, true);
    for (int i = 0; i < 10; i++) step(F60, CURSOR_RESIZE_H, 3 + 2 * i, 100, true);
    EXPECT_EQ(c.dot_count, 0);
    EXPECT_EQ(c.press, 1.0f);
    EXPECT_EQ(c.press_velocity, 0.0f);
    EXPECT_EQ(c.stretch, 0.0f);
    EXPECT_EQ(c.hover, 1.0f);
    EXPECT_EQ(c.arrows, 1.0f);
    EXPECT_FALSE(c.trail_active);
    cursor_set_button(&c, false);
    step(F60, CURSOR_ARROW, 100, 100, true);
    EXPECT_EQ(c.press, 0.0f);
    EXPECT_EQ(c.hover, 0.0f);
}

// Outside: the system pointer is back, the trail is gone and a new one starts inside.
TEST_F(CursorStateTest, OutsideShowsTheSystemPointerAndEndsTheTrail) {
    step(F60, CURSOR_ARROW, 100, 100);
    EXPECT_TRUE(c.active);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    step(F60, CURSOR_ARROW, 130, 100);
    EXPECT_GT(c.dot_count, 0);
    step(F60, CURSOR_OUTSIDE, 600, 100);
    EXPECT_FALSE(c.active);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    EXPECT_EQ(c.dot_count, 0);
    EXPECT_FALSE(c.trail_active);
    EXPECT_EQ(c.trail_distance, 0.0f);
    step(F60, CURSOR_HAND, 300, 300);
    EXPECT_TRUE(c.active);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    EXPECT_EQ(c.dot_count, 0);
    EXPECT_FLOAT_EQ(c.last_x, 300);
}

// Only the cursor that hid the pointer shows it again; a chooser or picker takes it back.
TEST_F(CursorStateTest, SystemPointerOwnership) {
    CursorState other;
    cursor_init(&other);
    step(F60, CURSOR_ARROW, 10, 10);
    cursor_update(&other, F60, CURSOR_ARROW, 10, 10, now, false);  // other now owns it
    step(F60, CURSOR_OUTSIDE, 10, 10);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE) << "not this cursor's to show";
    cursor_update(&other, F60, CURSOR_OUTSIDE, 10, 10, now, false);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

    step(F60, CURSOR_ARROW, 10, 10);
    step(F60, CURSOR_ARROW, 40, 10);
    ASSERT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    cursor_release_pointer();
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    EXPECT_FALSE(c.active);
    EXPECT_FALSE(c.trail_active);
    step(F60, CURSOR_ARROW, 400, 10);  // back after the modal loop: hidden, no streak
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    int dots = c.dot_count;
    EXPECT_LE(dots, 10);
    cursor_release_pointer();
    cursor_release_pointer();  // nothing left to release
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

    step(F60, CURSOR_ARROW, 10, 10);
    cursor_shutdown(&c);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    EXPECT_FALSE(c.active);
    cursor_shutdown(&other);
}

}  // namespace
