// Shapes: sub-pixel coverage, strokes, lines, the convex polygon and its counts, opacity and
// additive blending, textured blits. Software renderer into a surface.
#include <gtest/gtest.h>

#include <cmath>

#include "draw/canvas.h"
#include "draw/shapes.h"
#include "tests/draw_test_util.h"

static int g_calls = 0;
static SDL_BlendMode g_mode = SDL_BLENDMODE_NONE;
extern "C" int __real_SDL_RenderGeometry(SDL_Renderer*, SDL_Texture*, const SDL_Vertex*, int,
                                         const int*, int);
extern "C" int __wrap_SDL_RenderGeometry(SDL_Renderer* r, SDL_Texture* t, const SDL_Vertex* v,
                                         int nv, const int* ix, int ni) {
    ++g_calls;
    SDL_GetTextureBlendMode(t, &g_mode);
    return __real_SDL_RenderGeometry(r, t, v, nv, ix, ni);
}

namespace {

const Rgba WHITE{1, 1, 1, 1};

class ShapesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_target_create(&t, 64, 64));
        c = canvas_create(t.renderer);
        ASSERT_NE(c, nullptr);
        canvas_begin(c, 0, 0, 1);
        g_calls = 0;
    }
    void TearDown() override {
        canvas_end(c);
        canvas_destroy(c);
        soft_target_destroy(&t);
    }
    // The pixel rectangle of quad q in the batch.
    SDL_FRect quad(int q) const {
        const SDL_Vertex* v = c->vertices + 4 * q;
        return SDL_FRect{v[0].position.x, v[0].position.y, v[2].position.x - v[0].position.x,
                         v[2].position.y - v[0].position.y};
    }
    int alpha(int vertex) const { return c->vertices[vertex].color.a; }
    SoftTarget t{};
    Canvas* c = nullptr;
};

struct RectCase {
    float x0, x1;          // logical span along x (y spans 0..4)
    int quads;             // 0 or 1
    float px0, px1;        // pixel columns
    int alpha;             // vertex alpha byte
};

TEST_F(ShapesTest, SubPixelRectanglesAndCoverage) {
    const RectCase cases[] = {
        {0.0f, 0.3f, 1, 0, 1, 77},     // a sliver: one column at its true width
        {0.0f, 0.0f, 0, 0, 0, 0},      // no width: nothing
        {10.1f, 10.3f, 1, 10, 11, 51}, // rounds to nothing: 20 % alpha
        {10.4f, 10.7f, 1, 10, 11, 255},// edges round to different pixels: full alpha
        {5.0f, 2.0f, 1, 2, 5, 255},    // negative width
        {2.6f, 7.4f, 1, 3, 7, 255},
    };
    for (const RectCase& k : cases) {
        c->vertex_count = c->index_count = 0;
        canvas_fill_rect(c, k.x0, 0, k.x1 - k.x0, 4, &WHITE);
        ASSERT_EQ(c->vertex_count, 4 * k.quads) << k.x0 << ".." << k.x1;
        if (!k.quads) continue;
        SDL_FRect q = quad(0);
        EXPECT_EQ(q.x, k.px0);
        EXPECT_EQ(q.x + q.w, k.px1);
        EXPECT_EQ(alpha(0), k.alpha);
    }
    c->vertex_count = c->index_count = 0;
    canvas_fill_rect(c, 0, 0, NAN, 4, &WHITE);
    EXPECT_EQ(c->vertex_count, 0);
}

TEST_F(ShapesTest, SliverPixelsOnTheSurface) {
    canvas_fill_rect(c, 0, 0, 0.3f, 4, &WHITE);
    canvas_fill_rect(c, 10.4f, 0, 0.3f, 4, &WHITE);
    canvas_flush(c);
    EXPECT_NEAR(argb_r(soft_pixel(&t, 0, 1)), 77, 2);
    EXPECT_EQ(soft_pixel(&t, 1, 1), 0xFF000000u);
    EXPECT_EQ(soft_pixel(&t, 10, 1), 0xFFFFFFFFu);
    EXPECT_EQ(soft_pixel(&t, 11, 1), 0xFF000000u);
}

TEST_F(ShapesTest, StrokeThicknessRules) {
    // Half a pixel at scale 1: one-pixel edges at half alpha, four quads inside the rectangle.
    canvas_stroke_rect(c, 2, 2, 10, 8, 0.5f, &WHITE);
    // (0.75 px fades to 75 %, 0.25 px to 25 %: the same rule below one pixel.)
    ASSERT_EQ(c->vertex_count, 16);
    EXPECT_EQ(alpha(0), 128);
    SDL_FRect top = quad(0), bottom = quad(1), left = quad(2), right = quad(3);
    EXPECT_EQ(top.x, 2);
    EXPECT_EQ(top.w, 10);
    EXPECT_EQ(top.h, 1);
    EXPECT_EQ(bottom.y, 9);
    EXPECT_EQ(left.y, 3);
    EXPECT_EQ(left.h, 6);  // corners not covered twice
    EXPECT_EQ(right.x, 11);

    c->vertex_count = c->index_count = 0;
    canvas_stroke_rect(c, 0, 0, 10, 8, 4, &WHITE);  // 2t >= height: filled
    ASSERT_EQ(c->vertex_count, 4);
    EXPECT_EQ(quad(0).w, 10);
    EXPECT_EQ(quad(0).h, 8);

    c->vertex_count = c->index_count = 0;
    canvas_stroke_rect(c, 0, 0, 10, 8, 0, &WHITE);
    canvas_stroke_rect(c, 0, 0, 10, 8, -1, &WHITE);
    EXPECT_EQ(c->vertex_count, 0);

    // At scale 2, thickness 1 becomes 2 pixels.
    canvas_end(c);
    canvas_begin(c, 0, 0, 2);
    c->vertex_count = c->index_count = 0;
    canvas_stroke_rect(c, 1, 1, 10, 10, 1, &WHITE);
    EXPECT_EQ(quad(0).h, 2);
    EXPECT_EQ(alpha(0), 255);
}

TEST_F(ShapesTest, AxisParallelLinesAreRectangles) {
    canvas_line(c, 5, 10, 5, 0, 1, &WHITE);
    ASSERT_EQ(c->vertex_count, 4);
    SDL_FRect q = quad(0);
    // x 4.5..5.5 snaps to column 5; y 0..10.
    EXPECT_EQ(q.x, 5);
    EXPECT_EQ(q.w, 1);
    EXPECT_EQ(q.y, 0);
    EXPECT_EQ(q.h, 10);
    c->vertex_count = c->index_count = 0;
    canvas_line(c, 9, 3, 1, 3, 2, &WHITE);
    q = quad(0);
    EXPECT_EQ(q.x, 1);
    EXPECT_EQ(q.w, 8);
    EXPECT_EQ(q.y, 2);
    EXPECT_EQ(q.h, 2);
    c->vertex_count = c->index_count = 0;
    canvas_line(c, 1, 1, 1, 1.0001f, 0, &WHITE);
    canvas_line(c, 1, 1, 4, 4, -1, &WHITE);
    EXPECT_EQ(c->vertex_count, 0);
}

TEST_F(ShapesTest, SlantedLineIsAnAntiAliasedQuad) {
    canvas_line(c, 10, 10, 30, 30, 1.4f, &WHITE);
    ASSERT_EQ(c->vertex_count, 8);
    EXPECT_EQ(c->index_count, 30);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(alpha(i), i % 2 ? 0 : 255) << i;
    // Inner and outer vertices of the first corner are one pixel apart along the miter.
    float dx = c->vertices[1].position.x - c->vertices[0].position.x;
    float dy = c->vertices[1].position.y - c->vertices[0].position.y;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), std::sqrt(2.0f), 1e-4);

    // Thinner than a pixel: drawn one pixel wide, faded by its thickness.
    c->vertex_count = c->index_count = 0;
    canvas_line(c, 10, 10, 30, 20, 0.5f, &WHITE);
    EXPECT_EQ(alpha(0), 128);
}

TEST_F(ShapesTest, ConvexPolygonCountsAndRefusals) {
    const float xs[9] = {10, 20, 25, 20, 10, 5, 4, 4, 6};
    const float ys[9] = {5, 5, 10, 15, 15, 10, 9, 8, 7};
    for (int n = 3; n <= 8; ++n) {
        c->vertex_count = c->index_count = 0;
        const float tx[3] = {10, 20, 10}, ty[3] = {10, 10, 20};
        canvas_fill_convex(c, n == 3 ? tx : xs, n == 3 ? ty : ys, n, &WHITE);
        EXPECT_EQ(c->vertex_count, 2 * n) << n;
        EXPECT_EQ(c->index_count, 9 * n - 6) << n;
    }
    c->vertex_count = c->index_count = 0;
    canvas_fill_convex(c, xs, ys, 9, &WHITE);
    const float lx[3] = {0, 5, 10}, ly[3] = {0, 5, 10};
    canvas_fill_convex(c, lx, ly, 3, &WHITE);
    canvas_fill_convex(c, xs, ys, 2, &WHITE);
    EXPECT_EQ(c->vertex_count, 0);
}

TEST_F(ShapesTest, ConvexFringeIsCentredOnTheOutline) {
    // The top edge at y = 10.5: the fringe spans 10..11, so row 10 is half covered.
    const float xs[4] = {10, 30, 30, 10}, ys[4] = {10.5f, 10.5f, 30, 30};
    canvas_fill_convex(c, xs, ys, 4, &WHITE);
    canvas_flush(c);
    EXPECT_EQ(soft_pixel(&t, 20, 20), 0xFFFFFFFFu);
    EXPECT_EQ(soft_pixel(&t, 5, 5), 0xFF000000u);
    int edge = argb_r(soft_pixel(&t, 20, 10));  // the pixel row straddling the outline
    EXPECT_GT(edge, 60);
    EXPECT_LT(edge, 200);
    EXPECT_EQ(soft_pixel(&t, 20, 9), 0xFF000000u);
    EXPECT_EQ(soft_pixel(&t, 20, 11), 0xFFFFFFFFu);
}

TEST_F(ShapesTest, OpacityAndAdditive) {
    canvas_set_opacity(c, 0.5f);
    const Rgba half{1, 0.5f, 0.25f, 1};
    canvas_fill_rect(c, 0, 0, 4, 4, &half);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(alpha(i), 128);
    EXPECT_EQ(c->vertices[0].color.g, 128);
    EXPECT_EQ(c->vertices[0].color.b, 64);
    canvas_flush(c);
    EXPECT_EQ(g_mode, SDL_BLENDMODE_BLEND);
    canvas_set_opacity(c, 1);
    canvas_set_additive(c, true);
    canvas_fill_rect(c, 0, 0, 4, 4, &WHITE);
    canvas_flush(c);
    EXPECT_EQ(g_mode, SDL_BLENDMODE_ADD);
    EXPECT_EQ(g_calls, 2);
}

TEST_F(ShapesTest, PackColourClampsAndNaN) {
    const Rgba wild{2, -1, 0.5f, NAN};
    SDL_Color p = canvas_pack_colour(c, &wild, 1);
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 0);
    EXPECT_EQ(p.b, 128);
    EXPECT_EQ(p.a, 0);
}

TEST_F(ShapesTest, VerticalGradientCorners) {
    const Rgba top{1, 0, 0, 1}, bottom{0, 0, 1, 1};
    canvas_fill_rect_vgradient(c, 0, 0, 4, 4, &top, &bottom);
    EXPECT_EQ(c->vertices[0].color.r, 255);
    EXPECT_EQ(c->vertices[1].color.r, 255);
    EXPECT_EQ(c->vertices[2].color.b, 255);
    EXPECT_EQ(c->vertices[3].color.b, 255);
}

TEST_F(ShapesTest, TextureBlitSnapsAndOffsets) {
    SDL_Texture* tex = SDL_CreateTexture(t.renderer, SDL_PIXELFORMAT_ARGB8888,
                                         SDL_TEXTUREACCESS_STATIC, 2, 2);
    const uint32_t px[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    SDL_UpdateTexture(tex, nullptr, px, 8);
    canvas_fill_rect(c, 0, 0, 1, 1, &WHITE);  // pending geometry is flushed first
    const Rgba green{0, 1, 0, 1};
    canvas_draw_texture(c, tex, 10.4f, 20.6f, -2, 1, 2, 2, &green);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(soft_pixel(&t, 8, 22), 0xFF00FF00u);
    EXPECT_EQ(soft_pixel(&t, 9, 23), 0xFF00FF00u);
    EXPECT_EQ(soft_pixel(&t, 10, 22), 0xFF000000u);
    canvas_draw_texture(c, tex, 0, 0, 0, 0, 0, 2, &green);  // no width: nothing
    SDL_DestroyTexture(tex);
}

}  // namespace
