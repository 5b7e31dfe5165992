// The main window's caption: hover fades, hovered button, outline only when not maximized,
// the restore glyph, and the caption buttons' hit regions. Software renderer.
#include <gtest/gtest.h>

#include "draw/canvas.h"
#include "tests/draw_test_util.h"
#include "ui/main_window.h"
#include "ui/ui_context.h"

namespace {

constexpr int W = 400, H = 300;

class CaptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_target_create(&t, W, H));
        c = canvas_create(t.renderer);
        ASSERT_NE(c, nullptr);
        win.scale = 1;
        win.width = W;
        win.height = H;
        const float bx[3] = {W - 105, W - 70, W - 35};
        for (int i = 0; i < 3; ++i) win.caption_buttons.rects[i] = RectF{bx[i], 11, 30, 22};
    }
    void TearDown() override {
        canvas_destroy(c);
        soft_target_destroy(&t);
    }
    void draw(float x, float y, float dt) {
        soft_target_clear(&t, 0xFF000000u);
        ui_begin(W, H, 6, win.maximized);
        canvas_begin(c, 0, 0, 1);
        main_window_draw_caption(c, &win, x, y, dt);
        canvas_end(c);
        ui_end();
    }
    SoftTarget t{};
    Canvas* c = nullptr;
    MainWindow win{};
};

TEST_F(CaptionTest, HoverFadesAndHoveredButton) {
    struct {
        float x, y;
        int hovered;
    } cases[] = {
        {W - 100, 20, 1}, {W - 60, 20, 2}, {W - 30, 20, 3}, {W - 110, 20, 0}, {-1, -1, 0},
        {W - 100, 33, 0},  // the bottom edge is outside
    };
    for (auto& k : cases) {
        win.caption_buttons.hover[0] = win.caption_buttons.hover[1] = win.caption_buttons.hover[2] = 0;
        draw(k.x, k.y, 1.0f / 60);
        EXPECT_EQ(win.hovered_button, k.hovered) << k.x << "," << k.y;
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(win.caption_buttons.hover[i], i + 1 == k.hovered ? 14.0f / 60 : 0.0f);
    }
    // Leaving: the fade decays at rate 14 per second; a long frame jumps to the end.
    draw(W - 30, 20, 1.0f);
    EXPECT_EQ(win.caption_buttons.hover[2], 1.0f);
    draw(-1, -1, 1.0f / 60);
    EXPECT_EQ(win.hovered_button, 0);
    EXPECT_FLOAT_EQ(win.caption_buttons.hover[2], 1.0f - 14.0f / 60);
    win.reduce_motion = true;
    draw(-1, -1, 1.0f / 60);
    EXPECT_EQ(win.caption_buttons.hover[2], 0.0f);
}

TEST_F(CaptionTest, FillAndGlyphColours) {
    win.reduce_motion = true;
    draw(W - 60, 20, 0);  // maximize hovered: light fill, dark glyph
    uint32_t fill = soft_pixel(&t, W - 69, 12);
    EXPECT_NEAR(argb_r(fill), int(12 * 0.7f + (190 - 12 * 0.7f) * 0.8f), 2);
    // The maximize outline {cx - 5, cy - 4, 11, 9} with thickness 2: its top-left pixel.
    EXPECT_EQ(soft_pixel(&t, W - 70 + 15 - 5, 11 + 11 - 4), 0xFF0C0C0Du);
    // Idle minimize: no fill, glyph at 42 % of the light colour.
    EXPECT_EQ(soft_pixel(&t, W - 104, 12), 0xFF000000u);
    uint32_t bar = soft_pixel(&t, W - 105 + 15 - 5, 11 + 11 + 4);
    EXPECT_NEAR(argb_r(bar), int(242 * 0.42f + 0.5f), 2);
}

TEST_F(CaptionTest, OutlineOnlyWhenNotMaximized) {
    draw(-1, -1, 0);
    EXPECT_EQ(soft_pixel(&t, 0, 150), 0xFF3E3F42u);
    EXPECT_EQ(soft_pixel(&t, W - 1, 150), 0xFF3E3F42u);
    EXPECT_EQ(soft_pixel(&t, 200, H - 1), 0xFF3E3F42u);
    win.maximized = true;
    draw(-1, -1, 0);
    EXPECT_EQ(soft_pixel(&t, 0, 150), 0xFF000000u);
    win.maximized = false;
    win.fullscreen = true;
    draw(-1, -1, 0);
    EXPECT_EQ(soft_pixel(&t, 0, 150), 0xFF000000u);
}

TEST_F(CaptionTest, RestoreGlyphWhileMaximized) {
    win.maximized = true;
    win.caption_buttons.maximized = true;
    draw(-1, -1, 0);
    const int cx = W - 70 + 15, cy = 11 + 11;
    // The back bar {cx + 4, cy - 5, 2, 7} and the front outline {cx - 5, cy - 2, 8, 7}.
    EXPECT_NE(soft_pixel(&t, cx + 4, cy - 3), 0xFF000000u);
    EXPECT_NE(soft_pixel(&t, cx - 5, cy - 2), 0xFF000000u);
    EXPECT_EQ(soft_pixel(&t, cx - 2, cy + 1), 0xFF000000u);  // hollow inside the front box
}

TEST_F(CaptionTest, ButtonsRegisterClickableRegions) {
    draw(-1, -1, 0);
    HitRegion r;
    for (int i = 0; i < 3; ++i) {
        const RectF& b = win.caption_buttons.rects[i];
        ASSERT_TRUE(ui_region_at(b.x + 1, b.y + 1, &r)) << i;
        EXPECT_EQ(r.kind, CURSOR_HAND);
        EXPECT_EQ(r.id, i + 1);
    }
}

}  // namespace
