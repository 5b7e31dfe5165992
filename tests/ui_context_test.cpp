// UI context: ids, later-registered regions winning, edge kinds, the 256-region limit,
// suppression, and the theme.
#include <gtest/gtest.h>

#include "ui/ui_context.h"

namespace {

TEST(UiContext, EmptyBeforeFirstPublish) {
    // The context is one global that outlives a test, so it is reset here to drop whatever an
    // earlier test published. The other tests publish a frame of their own instead.
    g_ui = UiContext{};
    HitRegion r;
    EXPECT_FALSE(ui_region_at(10, 10, &r));
    // This point gives a corner cursor once a 560 x 470 frame with a border of 6 is published;
    // with no frame there is no edge to hit.
    EXPECT_EQ(ui_cursor_at(2, 2), 0);
    EXPECT_EQ(ui_widget_at(10, 10), 0u);
}

TEST(UiContext, IdsAndLaterRegionsWin) {
    ui_begin(560, 470, 6, false);
    ui_add_region(RectF{100, 100, 200, 200}, CURSOR_HAND);  // the card
    ui_add_region(RectF{0, 0, 50, 50}, CURSOR_MOVE);
    ui_add_region_id(RectF{120, 120, 40, 20}, CURSOR_HAND, 7);  // a button on it
    ui_end();
    HitRegion r;
    ASSERT_TRUE(ui_region_at(130, 125, &r));
    // Explicit ids are offset by 2^32, so 7 cannot collide with the small automatic ids.
    EXPECT_EQ(r.id, (int64_t(1) << 32) + 7);
    // The widget value adds bit 48 to the region's id, which keeps 0 free to mean that nothing was
    // hit.
    EXPECT_EQ(ui_widget_at(130, 125), (uint64_t(1) << 48) | ((uint64_t(1) << 32) + 7));
    ASSERT_TRUE(ui_region_at(250, 250, &r));
    EXPECT_EQ(r.id, 1);
    ASSERT_TRUE(ui_region_at(10, 10, &r));
    EXPECT_EQ(r.id, 2);
    EXPECT_EQ(ui_cursor_at(10, 10), CURSOR_MOVE);
    // Containment excludes the right and bottom edges.
    EXPECT_TRUE(ui_region_at(159.9f, 139.9f, &r));
    EXPECT_EQ(r.id, (int64_t(1) << 32) + 7);
    // The button spans x from 120 up to, but not including, 160, so this point falls through to
    // the card, region 1.
    ASSERT_TRUE(ui_region_at(160, 130, &r));
    EXPECT_EQ(r.id, 1);
}

TEST(UiContext, BlockingRegionHidesEverythingBelow) {
    ui_begin(560, 470, 6, false);
    ui_add_region_id(RectF{10, 10, 40, 20}, CURSOR_HAND, 3);
    ui_add_region(RectF{0, 0, 560, 470}, CURSOR_ARROW);  // the keyboard panel's backdrop
    ui_add_region_id(RectF{200, 200, 40, 20}, CURSOR_HAND, 9);
    ui_end();
    EXPECT_EQ(ui_cursor_at(20, 20), CURSOR_ARROW);
    // An automatic id is the region's place in the frame, counted from 1 and including regions
    // with explicit ids: the backdrop came second.
    EXPECT_EQ(ui_widget_at(20, 20), (uint64_t(1) << 48) | 2u);
    EXPECT_EQ(ui_cursor_at(210, 210), CURSOR_HAND);
    EXPECT_EQ(ui_cursor_at(2, 2), CURSOR_ARROW);  // the backdrop, not an edge
}

TEST(UiContext, EdgeKinds) {
    // With a border of 6 the right edge begins at x = 554 and the bottom at y = 464, so 555 still
    // counts as an edge. Opposite corners share a cursor: 7 for top left and bottom right, 8 for
    // the other two.
    struct {
        float x, y;
        int normal, maximized;
    } cases[] = {
        {2, 2, 7, 0}, {558, 2, 8, 0}, {2, 200, 5, 0}, {300, 468, 6, 0},
        {558, 468, 7, 0}, {2, 468, 8, 0}, {300, 200, 0, 0}, {555, 200, 5, 0},
    };
    for (bool maximized : {false, true}) {
        ui_begin(560, 470, 6, maximized);
        ui_end();
        for (auto& k : cases)
            EXPECT_EQ(ui_cursor_at(k.x, k.y), maximized ? k.maximized : k.normal)
                << k.x << "," << k.y << " maximized " << maximized;
    }
    // A border of 0 turns the edges off even when the window is not maximized.
    ui_begin(560, 470, 0, false);
    ui_end();
    EXPECT_EQ(ui_cursor_at(2, 2), 0);
}

TEST(UiContext, RegionLimitAndDegenerateRects) {
    ui_begin(560, 470, 6, false);
    for (int i = 0; i < 256; ++i) ui_add_region(RectF{float(i), 100, 1, 1}, CURSOR_HAND);
    ui_add_region(RectF{300, 300, 10, 10}, CURSOR_HAND);  // the 257th
    ui_add_region(RectF{400, 300, 0, 10}, CURSOR_HAND);
    ui_add_region(RectF{400, 300, 10, -1}, CURSOR_HAND);
    EXPECT_EQ(g_ui.building.count, 256);
    ui_end();
    HitRegion r;
    EXPECT_FALSE(ui_region_at(305, 305, &r));
    // Only the last accepted region, i = 255, covers this point, so the limit keeps all 256.
    ASSERT_TRUE(ui_region_at(255.5f, 100.5f, &r));
    EXPECT_EQ(r.id, 256);
}

TEST(UiContext, SuppressedRegionsAreNotFound) {
    ui_begin(560, 470, 6, false);
    ui_suppress(true);
    ui_suppress(true);
    ui_add_region(RectF{10, 10, 10, 10}, CURSOR_HAND);
    // Suppression nests: the depth falls from 2 to 1 here, so the next region is still dropped.
    ui_suppress(false);
    ui_add_region(RectF{30, 10, 10, 10}, CURSOR_HAND);
    ui_suppress(false);
    ui_suppress(false);  // never below zero
    ui_add_region(RectF{50, 10, 10, 10}, CURSOR_HAND);
    ui_end();
    EXPECT_FALSE(ui_region_at(15, 15, nullptr));
    EXPECT_FALSE(ui_region_at(35, 15, nullptr));
    HitRegion r;
    ASSERT_TRUE(ui_region_at(55, 15, &r));
    // Dropped regions use up no automatic id.
    EXPECT_EQ(r.id, 1);
    // ui_begin resets the depth.
    ui_suppress(true);
    // Without the reset, one unmatched ui_suppress(true) would hide the regions of later frames
    // too.
    ui_begin(560, 470, 6, false);
    EXPECT_EQ(g_ui.suppress_depth, 0);
}

TEST(UiContext, QueriesReadThePreviousFrame) {
    ui_begin(560, 470, 6, false);
    ui_add_region(RectF{10, 10, 10, 10}, CURSOR_HAND);
    ui_end();
    ui_begin(560, 470, 6, false);  // the next frame is being built: nothing registered yet
    EXPECT_TRUE(ui_region_at(15, 15, nullptr));
    ui_end();
    // Publishing replaces the old list even when the new one is empty.
    EXPECT_FALSE(ui_region_at(15, 15, nullptr));
}

TEST(UiContext, Theme) {
    const Rgba* t = ui_theme();
    struct {
        int slot, r, g, b;
    } slots[] = {{0, 12, 12, 13}, {1, 24, 24, 26}, {2, 190, 193, 198}, {5, 62, 63, 66},
                 {7, 242, 242, 242}, {9, 235, 66, 77}, {10, 242, 122, 31}};
    for (auto& s : slots) {
        EXPECT_EQ(colour_byte(t[s.slot].r), s.r) << s.slot;
        EXPECT_EQ(colour_byte(t[s.slot].g), s.g) << s.slot;
        EXPECT_EQ(colour_byte(t[s.slot].b), s.b) << s.slot;
    }
    // This covers the slots missing from the table above as well.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(t[i].a, 1.0f);
    EXPECT_EQ(ui_theme(), t);
}

}  // namespace
