// The region picker's selection rules and bitmap, and the recording overlay's placement and
// dashes, without windows: events go straight into the picker, pixels into plain buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "overlays/recording_overlay.h"
#include "overlays/region_picker.h"
#include "platform/text_services.h"

namespace {

constexpr PickerRect MONITOR{0, 0, 1920, 1080};

LayeredEvent ev(LayeredEventKind kind, int x = 0, int y = 0, bool held = false) { return {kind, x, y, held}; }

void press(int x, int y) { picker_handle_event(ev(LAYERED_EVENT_LEFT_DOWN, x, y, true)); }
void move(int x, int y) { picker_handle_event(ev(LAYERED_EVENT_MOUSE_MOVE, x, y, true)); }
void release(int x, int y) { picker_handle_event(ev(LAYERED_EVENT_LEFT_UP, x, y, false)); }
void drag(int x0, int y0, int x1, int y1) {
    press(x0, y0);
    move((x0 + x1) / 2, (y0 + y1) / 2);
    move(x1, y1);
    release(x1, y1);
}

void begin_with(PickerRect monitor, CaptureRegion region = {}) { picker_begin(monitor, region); }

void expect_sel(int l, int t, int r, int b) {
    EXPECT_EQ(g_picker.sel.l, l);
    EXPECT_EQ(g_picker.sel.t, t);
    EXPECT_EQ(g_picker.sel.r, r);
    EXPECT_EQ(g_picker.sel.b, b);
}

TEST(RegionPickerRules, AClickWithoutADragMakesA64SquareKeptOnTheMonitor) {
    struct Case {
        int x, y;
        PickerRect want;
    } cases[] = {
        {100, 100, {100, 100, 164, 164}},
        {1900, 500, {1856, 500, 1920, 564}},    // near the right edge: shifted left
        {300, 1060, {300, 1016, 364, 1080}},    // near the bottom: shifted up
        {1919, 1079, {1856, 1016, 1920, 1080}}, // the corner
    };
    for (const Case& c : cases) {
        begin_with(MONITOR);
        press(c.x, c.y);
        release(c.x, c.y);
        SCOPED_TRACE(c.x);
        expect_sel(c.want.l, c.want.t, c.want.r, c.want.b);
        EXPECT_EQ(g_picker.has_selection, 1);
        EXPECT_EQ(g_picker.drag, 0);
    }
}

TEST(RegionPickerRules, DrawingInAnyDirectionNormalizesAndClampsToTheMonitor) {
    begin_with(MONITOR);
    drag(500, 400, 200, 100);  // up and left
    expect_sel(200, 100, 500, 400);
    begin_with(MONITOR);
    drag(1800, 1000, 2500, 1500);  // past the monitor: clamped, then widened back to 64
    expect_sel(1800, 1000, 1920, 1080);
    begin_with(MONITOR);
    drag(100, 100, 130, 400);  // too narrow: 64 wide when the drag ends
    expect_sel(100, 100, 164, 400);
}

TEST(RegionPickerRules, EdgesDraggedPastTheOppositeEdgeFlip) {
    begin_with(MONITOR, CaptureRegion{1, 100, 100, 300, 200});  // sel 100,100 .. 400,300
    drag(100, 200, 600, 200);  // left edge past the right one
    expect_sel(400, 100, 600, 300);
    begin_with(MONITOR, CaptureRegion{1, 100, 100, 300, 200});
    drag(400, 300, 50, 20);  // bottom-right corner past the top-left one, then 64 wide
    expect_sel(50, 20, 114, 100);
    begin_with(MONITOR, CaptureRegion{1, 100, 100, 300, 200});
    drag(250, 100, 250, 500);  // top edge past the bottom one
    expect_sel(100, 300, 400, 500);
    begin_with(MONITOR, CaptureRegion{1, 100, 100, 300, 200});
    drag(250, 300, 250, 290);  // bottom edge up to 190 high: no minimum reached, kept
    expect_sel(100, 100, 400, 290);
}

TEST(RegionPickerRules, MovingStopsAtTheMonitorEdgesWithoutShrinking) {
    struct Case {
        int to_x, to_y;
        PickerRect want;
    } cases[] = {
        {-500, 200, {0, 100, 300, 300}},
        {3000, 200, {1620, 100, 1920, 300}},
        {250, -900, {100, 0, 400, 200}},
        {250, 5000, {100, 880, 400, 1080}},
        {300, 260, {150, 160, 450, 360}},
    };
    for (const Case& c : cases) {
        begin_with(MONITOR, CaptureRegion{1, 100, 100, 300, 200});
        press(250, 200);
        EXPECT_EQ(g_picker.drag, 2);
        move(c.to_x, c.to_y);
        SCOPED_TRACE(c.to_x);
        expect_sel(c.want.l, c.want.t, c.want.r, c.want.b);
        release(c.to_x, c.to_y);
        expect_sel(c.want.l, c.want.t, c.want.r, c.want.b);
    }
}

TEST(RegionPickerRules, MotionWithoutTheButtonOrADragChangesNothing) {
    begin_with(MONITOR, CaptureRegion{1, 100, 100, 300, 200});
    picker_handle_event(ev(LAYERED_EVENT_MOUSE_MOVE, 900, 900, false));
    expect_sel(100, 100, 400, 300);
    press(250, 200);
    picker_handle_event(ev(LAYERED_EVENT_MOUSE_MOVE, 900, 900, false));  // button no longer held
    expect_sel(100, 100, 400, 300);
}

TEST(RegionPickerRules, HitTestReachesNinePixelsAndLeftAndTopWin) {
    begin_with(MONITOR, CaptureRegion{1, 100, 100, 300, 200});  // 100,100 .. 400,300
    struct Case {
        int x, y, hit;
    } cases[] = {
        {91, 200, HIT_LEFT},       {90, 200, HIT_NONE},    {109, 200, HIT_LEFT},
        {110, 200, HIT_INSIDE},    {409, 200, HIT_RIGHT},  {410, 200, HIT_NONE},
        {250, 91, HIT_TOP},        {250, 309, HIT_BOTTOM}, {95, 95, HIT_LEFT | HIT_TOP},
        {405, 305, HIT_RIGHT | HIT_BOTTOM}, {400, 100, HIT_RIGHT | HIT_TOP}, {100, 300, HIT_LEFT | HIT_BOTTOM},
        {250, 200, HIT_INSIDE},    {1000, 1000, HIT_NONE},
    };
    for (const Case& c : cases) EXPECT_EQ(picker_hit_test(c.x, c.y), c.hit) << c.x << "," << c.y;
    // A selection narrower than the reach on both sides: left wins over right, top over bottom.
    begin_with(MONITOR, CaptureRegion{1, 100, 100, 10, 10});
    EXPECT_EQ(picker_hit_test(105, 105), HIT_LEFT | HIT_TOP);
    begin_with(MONITOR);
    EXPECT_EQ(picker_hit_test(100, 100), HIT_NONE);  // no selection
}

TEST(RegionPickerRules, CursorShapesFollowTheHitTest) {
    EXPECT_EQ(picker_cursor_for(HIT_NONE), LAYERED_CURSOR_CROSS);
    EXPECT_EQ(picker_cursor_for(HIT_INSIDE), LAYERED_CURSOR_MOVE);
    EXPECT_EQ(picker_cursor_for(HIT_LEFT | HIT_TOP), LAYERED_CURSOR_NWSE);
    EXPECT_EQ(picker_cursor_for(HIT_RIGHT | HIT_BOTTOM), LAYERED_CURSOR_NWSE);
    EXPECT_EQ(picker_cursor_for(HIT_RIGHT | HIT_TOP), LAYERED_CURSOR_NESW);
    EXPECT_EQ(picker_cursor_for(HIT_LEFT | HIT_BOTTOM), LAYERED_CURSOR_NESW);
    EXPECT_EQ(picker_cursor_for(HIT_LEFT), LAYERED_CURSOR_WE);
    EXPECT_EQ(picker_cursor_for(HIT_RIGHT), LAYERED_CURSOR_WE);
    EXPECT_EQ(picker_cursor_for(HIT_TOP), LAYERED_CURSOR_NS);
    EXPECT_EQ(picker_cursor_for(HIT_BOTTOM), LAYERED_CURSOR_NS);
}

TEST(RegionPickerRules, KeysClicksAndDeactivationEndThePicker) {
    struct Case {
        bool selection;
        LayeredEvent event;
        bool done, accepted;
    } cases[] = {
        {false, ev(LAYERED_EVENT_KEY_ENTER), false, false},  // nothing to accept yet
        {false, ev(LAYERED_EVENT_KEY_SPACE), false, false},
        {true, ev(LAYERED_EVENT_KEY_ENTER), true, true},
        {true, ev(LAYERED_EVENT_KEY_SPACE), true, true},
        {true, ev(LAYERED_EVENT_KEY_ESCAPE), true, false},
        {false, ev(LAYERED_EVENT_KEY_ESCAPE), true, false},
        {true, ev(LAYERED_EVENT_RIGHT_DOWN, 200, 200), true, false},
        {true, ev(LAYERED_EVENT_DEACTIVATED), true, false},
        {true, ev(LAYERED_EVENT_LEFT_DOUBLE, 250, 200, true), true, true},   // inside
        {true, ev(LAYERED_EVENT_LEFT_DOUBLE, 101, 200, true), false, false}, // on the edge
        {false, ev(LAYERED_EVENT_LEFT_DOUBLE, 250, 200, true), false, false},
    };
    for (const Case& c : cases) {
        begin_with(MONITOR, c.selection ? CaptureRegion{1, 100, 100, 300, 200} : CaptureRegion{});
        picker_handle_event(c.event);
        SCOPED_TRACE((int)c.event.kind);
        EXPECT_EQ(g_picker.done != 0, c.done);
        EXPECT_EQ(g_picker.accepted != 0, c.accepted);
    }
}

TEST(RegionPickerRules, TheAcceptedSelectionIsStoredWithEvenSizesInDesktopPixels) {
    PickerRect second{1920, 0, 3840, 1080};
    begin_with(second);
    drag(100, 50, 401, 251);  // 301 x 201
    picker_handle_event(ev(LAYERED_EVENT_KEY_ENTER));
    CaptureRegion region{0, 1, 2, 3, 4};
    ASSERT_TRUE(picker_finish(&region));
    EXPECT_EQ(region.enabled, 1);
    EXPECT_EQ(region.x, 2020);
    EXPECT_EQ(region.y, 50);
    EXPECT_EQ(region.w, 300);
    EXPECT_EQ(region.h, 200);

    begin_with(second);
    drag(100, 50, 401, 251);
    picker_handle_event(ev(LAYERED_EVENT_KEY_ESCAPE));
    CaptureRegion untouched{0, 1, 2, 3, 4};
    EXPECT_FALSE(picker_finish(&untouched));
    EXPECT_EQ(untouched.enabled, 0);
    EXPECT_EQ(untouched.x, 1);
    EXPECT_EQ(untouched.h, 4);
}

TEST(RegionPickerRules, OnlyARegionWhollyOnThisMonitorIsPreselected) {
    PickerRect second{1920, 0, 3840, 1080};
    struct Case {
        CaptureRegion region;
        bool preselected;
    } cases[] = {
        {{1, 2000, 100, 300, 200}, true},
        {{1, 1920, 0, 1920, 1080}, true},    // the whole monitor
        {{1, 100, 100, 300, 200}, false},    // on the other monitor
        {{1, 1800, 100, 300, 200}, false},   // partly off
        {{1, 3700, 100, 300, 200}, false},
        {{0, 2000, 100, 300, 200}, false},   // not enabled
    };
    for (const Case& c : cases) {
        begin_with(second, c.region);
        EXPECT_EQ(g_picker.has_selection != 0, c.preselected) << c.region.x;
        if (c.preselected) {
            EXPECT_EQ(g_picker.sel.l, c.region.x - 1920);
            EXPECT_EQ(g_picker.sel.r - g_picker.sel.l, c.region.w);
        }
    }
}

class PickerPaint : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(text_services_init());
        font = text_font_create("Consolas", 15, 600);
        ASSERT_NE(font, nullptr);
        pixels.assign((size_t)W * H, 0xDEADBEEF);
    }
    void TearDown() override {
        g_picker.font = nullptr;
        text_font_destroy(font);
    }
    void paint(CaptureRegion region) {
        picker_begin(PickerRect{0, 0, W, H}, region);
        g_picker.font = font;
        g_picker.win = LayeredWindow{nullptr, pixels.data(), 0, 0, W, H};
        picker_paint();
    }
    uint32_t at(int x, int y) const { return pixels[(size_t)y * W + x]; }
    static constexpr int W = 800, H = 600;
    TextFont* font = nullptr;
    std::vector<uint32_t> pixels;
};

TEST_F(PickerPaint, DimmingOutlineHandlesAndLabelsHaveTheirColours) {
    paint(CaptureRegion{1, 100, 200, 301, 151});  // L 100, T 200, R 401, B 351
    EXPECT_EQ(at(5, 590), 0x96000000u);
    EXPECT_EQ(at(250, 280), 0x01000000u);  // inside the selection
    // The outline straddles the edge: rows T-1..T, B-1..B; columns L-1..L, R-1..R.
    for (int y : {199, 200, 350, 351}) EXPECT_EQ(at(180, y), 0xFFF5383Au) << y;
    for (int x : {99, 100, 400, 401}) EXPECT_EQ(at(x, 300), 0xFFF5383Au) << x;
    EXPECT_EQ(at(180, 198), 0x96000000u);
    EXPECT_EQ(at(180, 201), 0x01000000u);
    EXPECT_EQ(at(180, 349), 0x01000000u);
    EXPECT_EQ(at(180, 352), 0x96000000u);
    EXPECT_EQ(at(101, 300), 0x01000000u);
    EXPECT_EQ(at(402, 300), 0x96000000u);
    // Handles: 10 x 10 rim, 8 x 8 white, centred on the eight points; mx = 250, my = 275.
    const int hx[8] = {100, 250, 401, 100, 401, 100, 250, 401};
    const int hy[8] = {200, 200, 200, 275, 275, 351, 351, 351};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(at(hx[i] - 5, hy[i] - 5), 0xFF101216u) << i;
        EXPECT_EQ(at(hx[i] + 4, hy[i] + 4), 0xFF101216u) << i;
        EXPECT_EQ(at(hx[i] - 4, hy[i] - 4), 0xFFFFFFFFu) << i;
        EXPECT_EQ(at(hx[i] + 3, hy[i] + 3), 0xFFFFFFFFu) << i;
        EXPECT_NE(at(hx[i] + 5, hy[i] + 5), 0xFF101216u) << i;
    }
    // The size label sits 34 px above the selection: a dark opaque box with light text.
    int text_pixels = 0;
    for (int y = 166; y < 190; y++)
        for (int x = 100; x < 190; x++) {
            uint32_t p = at(x, y);
            EXPECT_EQ(p >> 24, 0xFFu);
            if ((p & 0xFF) > 0x80) text_pixels++;
        }
    EXPECT_GT(text_pixels, 40);
    EXPECT_EQ(at(100, 166), 0xFF101216u);  // the box's corner: margin, no text
    EXPECT_EQ(at(5, 30), 0x96000000u);     // the hint label is centred, not here
    EXPECT_EQ(at(W / 2 - 150, 24), 0xFF101216u);
}

TEST_F(PickerPaint, LabelsMoveInsideTheBitmap) {
    paint(CaptureRegion{1, 700, 10, 90, 80});  // T - 34 < 0: the label goes below the top edge
    EXPECT_EQ(at(705, 10 + 8 + 1) >> 24, 0xFFu);
    int32_t width = 0;
    picker_label("123456789 x 123456789", 790, 590, &width);
    EXPECT_GT(width, 100);
    EXPECT_EQ(at(W - 1, H - 1), 0xFF101216u);  // pushed back inside at the corner
    EXPECT_EQ(at(W - width, H - 2) >> 24, 0xFFu);
    picker_label("X", -50, -50, nullptr);
    EXPECT_EQ(at(0, 0), 0xFF101216u);
}

TEST_F(PickerPaint, WithoutASelectionOnlyTheHintShows) {
    paint(CaptureRegion{});
    int opaque = 0;
    for (uint32_t p : pixels) opaque += (p >> 24) == 0xFF;
    int32_t hint_width = 0;
    picker_label("DRAG A REGION  ESC CANCEL", W / 2 - 150, 24, &hint_width);
    EXPECT_GT(opaque, 0);
    EXPECT_LT(opaque, hint_width * 40);
    EXPECT_EQ(at(400, 300), 0x96000000u);
}

const PlatformMonitor ONE[] = {{0, 0, 1920, 1080, true}};
const PlatformMonitor TWO[] = {{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1024, false}};

TEST(OverlayPlacement, InsideTheRectangleWhereCaptureLeavesTheWindowsOut) {
    OverlayBox b[4];
    bool present[4];
    overlay_edge_boxes(OverlayRect{1, 100, 50, 400, 300}, false, nullptr, 0, b, present);
    const OverlayBox want[4] = {{100, 50, 400, 3}, {100, 347, 400, 3}, {100, 53, 3, 294}, {497, 53, 3, 294}};
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(present[i]);
        EXPECT_EQ(memcmp(&b[i], &want[i], sizeof want[i]), 0) << i;
    }
    OverlayBox tile;
    ASSERT_TRUE(overlay_tile_box(OverlayRect{1, 100, 50, 400, 300}, 88, 50, false, nullptr, 0, &tile));
    EXPECT_EQ(tile.x, 100 + 400 - 88 - 12);
    EXPECT_EQ(tile.y, 50 + 300 - 50 - 12);
}

TEST(OverlayPlacement, OutsideTheRectangleOnX11WithSidesOffEveryMonitorLeftOut) {
    struct Case {
        OverlayRect rect;
        const PlatformMonitor* monitors;
        int count;
        bool present[4];
    } cases[] = {
        {{1, 100, 50, 400, 300}, ONE, 1, {true, true, true, true}},
        {{1, 0, 0, 1920, 1080}, ONE, 1, {false, false, false, false}},  // whole monitor, one screen
        {{1, 0, 0, 1920, 1080}, TWO, 2, {false, false, false, true}},   // the right side is on the second
        {{1, 1920, 0, 1280, 1024}, TWO, 2, {false, true, true, false}}, // below it: the first monitor is taller
        {{1, 0, 500, 600, 580}, ONE, 1, {true, false, false, true}},
    };
    for (const Case& c : cases) {
        OverlayBox b[4];
        bool present[4];
        overlay_edge_boxes(c.rect, true, c.monitors, c.count, b, present);
        for (int i = 0; i < 4; i++) EXPECT_EQ(present[i], c.present[i]) << c.rect.x << " side " << i;
    }
    OverlayBox b[4];
    bool present[4];
    overlay_edge_boxes(OverlayRect{1, 100, 50, 400, 300}, true, ONE, 1, b, present);
    const OverlayBox want[4] = {{97, 47, 406, 3}, {97, 350, 406, 3}, {97, 50, 3, 300}, {500, 50, 3, 300}};
    for (int i = 0; i < 4; i++) EXPECT_EQ(memcmp(&b[i], &want[i], sizeof want[i]), 0) << i;
}

TEST(OverlayPlacement, ThePreviewGoesBelowElseRightElseNowhere) {
    OverlayBox tile;
    // Room below: under the corner, right-aligned like the tile in the video, clear of the border.
    ASSERT_TRUE(overlay_tile_box(OverlayRect{1, 100, 100, 1000, 600}, 220, 124, true, ONE, 1, &tile));
    EXPECT_EQ(tile.x, 100 + 1000 - 220 - 30);
    EXPECT_EQ(tile.y, 100 + 600 + 30);
    // No room below, room to the right.
    ASSERT_TRUE(overlay_tile_box(OverlayRect{1, 100, 400, 1000, 680}, 220, 124, true, ONE, 1, &tile));
    EXPECT_EQ(tile.x, 100 + 1000 + 30);
    EXPECT_EQ(tile.y, 400 + 680 - 124 - 30);
    // The whole monitor on one screen: nowhere.
    EXPECT_FALSE(overlay_tile_box(OverlayRect{1, 0, 0, 1920, 1080}, 422, 238, true, ONE, 1, &tile));
    // With a second monitor to the right: there.
    ASSERT_TRUE(overlay_tile_box(OverlayRect{1, 0, 0, 1920, 1080}, 422, 238, true, TWO, 2, &tile));
    EXPECT_EQ(tile.x, 1920 + 57);
    // A small rectangle keeps a gap of 6 px at least.
    ASSERT_TRUE(overlay_tile_box(OverlayRect{1, 100, 100, 100, 100}, 22, 12, true, ONE, 1, &tile));
    EXPECT_EQ(tile.y, 206);
    // A tile as tall as the rectangle is never shown (1000 x 100 with a 16:9 camera).
    EXPECT_FALSE(overlay_tile_box(OverlayRect{1, 100, 100, 1000, 100}, 220, 122, true, ONE, 1, &tile));
    EXPECT_FALSE(overlay_tile_box(OverlayRect{1, 100, 100, 1000, 100}, 220, 122, false, ONE, 1, &tile));
}

TEST(OverlayDashes, EightPixelDashesThatTravelAt40PixelsASecond) {
    std::vector<uint32_t> top(64 * 3), later(64 * 3), side(3 * 64);
    overlay_paint_edge(top.data(), 64, 3, true, 0);
    for (int j = 0; j < 64; j++) {
        uint32_t want = ((j / 8) & 1) ? 0xFFF5383Au : 0xFF14161Au;
        for (int i = 0; i < 3; i++) EXPECT_EQ(top[(size_t)i * 64 + j], want) << j;
    }
    // One repaint 0.1 s later: phase + 4, so the picture has moved 4 px to the left.
    overlay_paint_edge(later.data(), 64, 3, true, 4);
    for (int j = 0; j < 60; j++) EXPECT_EQ(later[j], top[j + 4]);
    overlay_paint_edge(side.data(), 3, 64, false, 8);
    EXPECT_EQ(side[0], 0xFFF5383Au);
    EXPECT_EQ(side[8 * 3], 0xFF14161Au);
    // Negative phases (bottom and left sides) divide toward zero: around v = 0 the dark dash
    // is 15 px long.
    overlay_paint_edge(top.data(), 64, 3, true, -20);
    EXPECT_EQ(top[12], 0xFFF5383Au);  // v = -8
    for (int j = 13; j <= 27; j++) EXPECT_EQ(top[j], 0xFF14161Au) << j;
    EXPECT_EQ(top[28], 0xFFF5383Au);  // v = 8
}

TEST(OverlayKeepOut, PredictsTheRectangleARecordingWouldTake) {
    OverlayBox r;
    ASSERT_TRUE(overlay_predict_rect(CaptureRegion{0, 0, 0, 0, 0}, 2500, 300, TWO, 2, &r));
    EXPECT_EQ(r.x, 1920);
    EXPECT_EQ(r.w, 1280);
    ASSERT_TRUE(overlay_predict_rect(CaptureRegion{0, 0, 0, 0, 0}, -50, 300, TWO, 2, &r));
    EXPECT_EQ(r.x, 0);  // off every monitor: the primary one
    ASSERT_TRUE(overlay_predict_rect(CaptureRegion{1, 1800, 100, 400, 300}, 10, 10, TWO, 2, &r));
    EXPECT_EQ(r.x, 1920);  // the region's centre is on the second monitor, cut to it
    EXPECT_EQ(r.w, 280);
    EXPECT_EQ(r.h, 300);
    EXPECT_FALSE(overlay_predict_rect(CaptureRegion{}, 0, 0, nullptr, 0, &r));
}

}  // namespace
