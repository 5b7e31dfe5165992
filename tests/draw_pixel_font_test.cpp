// Pixel font: widths, snapping of the font pixel and the pen, run merging, fallbacks.
#include <gtest/gtest.h>

#include "draw/canvas.h"
#include "draw/pixel_font.h"
#include "tests/draw_test_util.h"

namespace {

// The tests draw text through a canvas on a small software target and check the geometry mostly in
// the canvas's own vertex batch, before canvas_end. Only the glyph test also reads pixels, and
// does so after canvas_end. The fixture just creates and destroys, so each test makes its own
// canvas_begin and canvas_end calls. Zeroing vertex_count and index_count by hand discards a
// batch, which makes the next text start at vertices[0].
const Rgba WHITE{1, 1, 1, 1};

class PixelFontTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_target_create(&t, 128, 32));
        c = canvas_create(t.renderer);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        canvas_destroy(c);
        soft_target_destroy(&t);
    }
    SoftTarget t{};
    Canvas* c = nullptr;
};

// A character takes 6 font pixels and the last one drops its gap: "AB" is 2 * 6 - 1 = 11, "KELO"
// at size 2 is 23 * 2 = 46. Widths come back in logical units, hence the division by the scale.
TEST_F(PixelFontTest, FontPixelAndWidths) {
    struct {
        float scale;
        const char* text;
        float size;
        float width;
    } cases[] = {
        {1.0f, "AB", 1, 11},            // 11 font pixels
        {1.5f, "AB", 1, 22 / 1.5f},     // p = floor(1.5 + 0.5) = 2
        {1.25f, "AB", 1, 11 / 1.25f},   // p = floor(1.75) = 1
        {1.0f, "KELO", 2, 46},
        {1.0f, "", 1, 0},
        {1.0f, "\xC3\xA9", 1, 11},      // every byte counts as one character
    };
    for (auto& k : cases) {
        canvas_begin(c, 0, 0, k.scale);
        EXPECT_FLOAT_EQ(canvas_pixel_text_width(c, k.text, k.size), k.width) << k.text << k.scale;
        canvas_end(c);
    }
    // Without a canvas the width is the one at scale 1.
    EXPECT_FLOAT_EQ(canvas_pixel_text_width(nullptr, "AB", 1), 11);
    EXPECT_EQ(canvas_pixel_text_width(nullptr, nullptr, 1), 0);
}

TEST_F(PixelFontTest, RefusesNothingToDraw) {
    canvas_begin(c, 0, 0, 1);
    EXPECT_EQ(canvas_pixel_text(c, "", 0, 0, 1, &WHITE, 0), 0);
    EXPECT_EQ(canvas_pixel_text(c, nullptr, 0, 0, 1, &WHITE, 0), 0);
    EXPECT_EQ(canvas_pixel_text(c, "A", 0, 0, 0, &WHITE, 0), 0);
    EXPECT_EQ(canvas_pixel_text(nullptr, "A", 0, 0, 1, &WHITE, 0), 0);
    EXPECT_EQ(c->vertex_count, 0);
    // A space draws nothing but advances six font pixels.
    EXPECT_EQ(canvas_pixel_text(c, " ", 0, 0, 1, &WHITE, 0), 5);
    EXPECT_EQ(c->vertex_count, 0);
    // The lone space returned 5, its width without the trailing gap, but the next glyph still
    // starts 6 further on.
    canvas_pixel_text(c, " I", 0, 0, 1, &WHITE, 0);
    EXPECT_GE(c->vertices[0].position.x, 6);
    canvas_end(c);
}

TEST_F(PixelFontTest, GlyphRunsAndPixels) {
    canvas_begin(c, 0, 0, 1);
    // 'T' is 01 01 7F 01 01: the top row is one run of five columns, then six rows of one.
    canvas_pixel_text(c, "T", 10, 5, 1, &WHITE, 0);
    // Seven runs, one quad of four vertices each. Vertices 0 and 1 are the left and right ends of
    // the top run, 10 and 10 + 5.
    EXPECT_EQ(c->vertex_count, 7 * 4);
    EXPECT_EQ(c->vertices[0].position.x, 10);
    EXPECT_EQ(c->vertices[1].position.x, 15);
    canvas_end(c);
    EXPECT_EQ(soft_pixel(&t, 10, 5), 0xFFFFFFFFu);
    EXPECT_EQ(soft_pixel(&t, 14, 5), 0xFFFFFFFFu);
    // The stem is column 2, so x = 12, and the seventh row is y = 5 + 6 = 11.
    EXPECT_EQ(soft_pixel(&t, 12, 11), 0xFFFFFFFFu);
    EXPECT_EQ(soft_pixel(&t, 11, 11), 0xFF000000u);
    EXPECT_EQ(soft_pixel(&t, 12, 12), 0xFF000000u);
}

TEST_F(PixelFontTest, OutOfRangeBytesDrawAsQuestionMark) {
    for (const char* text : {"\xC3", "\t", "\x7F"}) {
        canvas_begin(c, 0, 0, 1);
        canvas_pixel_text(c, text, 0, 0, 1, &WHITE, 0);
        int got = c->vertex_count;
        // Without this reset the second count would include the first glyph.
        c->vertex_count = c->index_count = 0;
        canvas_pixel_text(c, "?", 0, 0, 1, &WHITE, 0);
        EXPECT_EQ(got, c->vertex_count) << int((unsigned char)text[0]);
        c->vertex_count = c->index_count = 0;
        canvas_end(c);
    }
}

TEST_F(PixelFontTest, AlignmentSnapsThePen) {
    struct {
        float scale;
        int alignment;
        float x;
        float pen;  // expected pixel x of the first glyph cell
    } cases[] = {
        {1.0f, 1, 20, 18},    // "A" is 5 wide: 20 - 2.5 = 17.5 -> 18
        {1.0f, 2, 20, 15},
        {1.0f, 0, 20.4f, 20},
        {1.5f, 1, 20, 25},    // p = 2, width 10: 30 - 5 = 25
    };
    for (auto& k : cases) {
        canvas_begin(c, 0, 0, k.scale);
        canvas_pixel_text(c, "I", k.x, 0, 1, &WHITE, k.alignment);  // 'I' starts at column 1
        // At size 1 a font column is p pixels wide, so the first vertex lies p right of the pen:
        // 25 + 2 = 27 at scale 1.5.
        float p = SDL_floorf(k.scale + 0.5f);
        EXPECT_EQ(c->vertices[0].position.x, k.pen + p) << k.scale << " " << k.alignment;
        EXPECT_EQ(c->vertices[0].position.x, SDL_floorf(c->vertices[0].position.x));
        c->vertex_count = c->index_count = 0;
        canvas_end(c);
    }
}

TEST_F(PixelFontTest, OpacityAppliesOnce) {
    canvas_begin(c, 0, 0, 1);
    canvas_set_opacity(c, 0.5f);
    const Rgba half{1, 1, 1, 0.5f};
    canvas_pixel_text(c, "A", 0, 0, 1, &half, 0);
    // 255 * 0.5 * 0.5 = 63.75 rounds to 64; applying the opacity twice would give about 32.
    EXPECT_EQ(c->vertices[0].color.a, 64);
    c->vertex_count = c->index_count = 0;
    canvas_end(c);
}

}  // namespace
