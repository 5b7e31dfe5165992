// The cursor's pixels on the software renderer: the pyramid's outline against its geometry
// (apex on the pointer, tipped over clickables, double and four-way arrows), its shades,
// device-pixel snapping at other scales, trail, burst and comets, and the renderer state.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "cursor/cursor_shapes.h"
#include "cursor/cursor_state.h"
#include "draw/canvas.h"
#include "tests/draw_test_util.h"

// Every SDL_RenderGeometry call passes through here (linked with --wrap): render calls and
// rectangles per frame.
static int g_calls = 0;
static int g_quads = 0;
extern "C" int __real_SDL_RenderGeometry(SDL_Renderer*, SDL_Texture*, const SDL_Vertex*, int, const int*, int);
extern "C" int __wrap_SDL_RenderGeometry(SDL_Renderer* r, SDL_Texture* t, const SDL_Vertex* v, int nv,
                                         const int* ix, int ni) {
    ++g_calls;
    g_quads += ni / 6;
    return __real_SDL_RenderGeometry(r, t, v, nv, ix, ni);
}

namespace {

constexpr uint32_t BACKGROUND = 0xFF000000u;
constexpr float QUARTER_PI = 0.7853982f;

// The geometry of one pyramid as the cursor's description gives it: apex at (ax, ay), the
// four base points relative to it.
struct Head {
    float ax, ay;
    float qx[4], qy[4];
};

void base_points(float spin, float hover, float px[4], float py[4]) {
    const float phi = -2.3561945f * hover;
    for (int i = 0; i < 4; i++) {
        const float cx = 12 * std::cos(spin + i * 1.5707963f), cy = 12 * std::sin(spin + i * 1.5707963f);
        const float u = (1 - 0.22f * hover) * cx, v = 22 - 0.36f * cy;
        px[i] = u * std::cos(phi) - v * std::sin(phi);
        py[i] = u * std::sin(phi) + v * std::cos(phi);
    }
}

Head make_head(float spin, float hover, float rho, float size, float ax, float ay) {
    Head h{ax, ay, {}, {}};
    float px[4], py[4];
    base_points(spin, hover, px, py);
    for (int i = 0; i < 4; i++) {
        h.qx[i] = size * (px[i] * std::cos(rho) - py[i] * std::sin(rho));
        h.qy[i] = size * (px[i] * std::sin(rho) + py[i] * std::cos(rho));
    }
    return h;
}

float base_direction(float spin, float hover) {
    float px[4], py[4];
    base_points(spin, hover, px, py);
    return std::atan2((py[0] + py[1] + py[2] + py[3]) / 4, (px[0] + px[1] + px[2] + px[3]) / 4);
}

float wrap(float w) { return std::atan2(std::sin(w), std::cos(w)); }

// +1 when the point is inside the triangle by at least m, -1 when outside by at least m, else 0.
int triangle_side(float ax, float ay, float bx, float by, float cx, float cy, float x, float y, float m) {
    float area = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
    if (std::fabs(area) < 1e-3f) return -1;
    if (area < 0) {
        std::swap(bx, cx);
        std::swap(by, cy);
    }
    const float xs[3] = {ax, bx, cx}, ys[3] = {ay, by, cy};
    bool inside = true;
    for (int i = 0; i < 3; i++) {
        const float ex = xs[(i + 1) % 3] - xs[i], ey = ys[(i + 1) % 3] - ys[i];
        const float d = (ex * (y - ys[i]) - ey * (x - xs[i])) / std::sqrt(ex * ex + ey * ey);
        if (d <= -m) return -1;
        if (d < m) inside = false;
    }
    return inside ? 1 : 0;
}

// The same for the union of the heads' four faces (apex, Q_i, Q_i+1).
int heads_side(const std::vector<Head>& heads, float x, float y, float m) {
    bool all_outside = true;
    for (const Head& h : heads) {
        for (int i = 0; i < 4; i++) {
            int s = triangle_side(0, 0, h.qx[i], h.qy[i], h.qx[(i + 1) % 4], h.qy[(i + 1) % 4], x - h.ax,
                                  y - h.ay, m);
            if (s > 0) return 1;
            if (s == 0) all_outside = false;
        }
    }
    return all_outside ? -1 : 0;
}

uint32_t argb(const Rgba& c) {
    return 0xFF000000u | (uint32_t)colour_byte(c.r) << 16 | (uint32_t)colour_byte(c.g) << 8 | colour_byte(c.b);
}

class CursorShapesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_target_create(&t, 400, 400)) << SDL_GetError();
        canvas = canvas_create(t.renderer);
        ASSERT_NE(canvas, nullptr);
        cursor_init(&c);
        c.active = true;  // as after an update inside the window, without hiding any pointer
    }
    void TearDown() override {
        canvas_destroy(canvas);
        soft_target_destroy(&t);
    }
    void draw(float x, float y, float scale = 1, double now = 100) {
        soft_target_clear(&t, BACKGROUND);
        g_calls = g_quads = 0;
        cursor_draw(canvas, &c, x, y, scale, now);
        SDL_RenderFlush(t.renderer);
    }
    uint32_t pixel(int x, int y) { return soft_pixel(&t, x, y) | 0xFF000000u; }
    // Every pixel near (cx, cy) against the heads: drawn where its centre is inside, background
    // where it is outside (pixel centres within 0.02 of an edge may go either way).
    void expect_outline(const std::vector<Head>& heads, int cx, int cy, const char* what) {
        int wrong = 0, inside = 0;
        for (int y = cy - 45; y <= cy + 45; y++)
            for (int x = cx - 45; x <= cx + 45; x++) {
                int side = heads_side(heads, x + 0.5f, y + 0.5f, 0.02f);
                if (side == 0) continue;
                bool drawn = pixel(x, y) != BACKGROUND;
                if (side > 0) inside++;
                if (drawn != (side > 0)) {
                    if (wrong < 5) ADD_FAILURE() << what << ": pixel " << x << "," << y << (drawn ? " drawn" : " empty");
                    wrong++;
                }
            }
        EXPECT_EQ(wrong, 0) << what;
        EXPECT_GT(inside, 150) << what;
    }
    // The distinct colours drawn in the square around (cx, cy).
    std::set<uint32_t> colours_near(int cx, int cy, int r = 45) {
        std::set<uint32_t> out;
        for (int y = cy - r; y <= cy + r; y++)
            for (int x = cx - r; x <= cx + r; x++)
                if (pixel(x, y) != BACKGROUND) out.insert(pixel(x, y));
        return out;
    }
    SoftTarget t{};
    Canvas* canvas = nullptr;
    CursorState c;
};

TEST(CursorColour, ShadesDesaturatedAtRestFullOverClickablesPinkWhenPressed) {
    CursorState c;
    cursor_init(&c);
    struct Case {
        float hover, tint;
        int level;
        int r, g, b;
    } cases[] = {
        {1, 0, 0, 66, 54, 20},     {1, 0, 1, 143, 117, 43},  {1, 0, 2, 255, 209, 77},
        {1, 0, 3, 255, 228, 151},  {0, 0, 2, 219, 209, 180}, // 22 % of the saturation
        {0, 1, 2, 255, 84, 178},   // pink at the brightness of level 2
        {1, 1, 0, 89, 29, 62},     // level 0 is darker than the floor 0.35 of the tint
        {1, 1, 3, 255, 92, 195},
    };
    for (const Case& k : cases) {
        c.hover = k.hover;
        Rgba got = cursor_colour(&c, k.level, 0.5f, k.tint);
        EXPECT_NEAR(colour_byte(got.r), k.r, 1) << "level " << k.level << " hover " << k.hover << " tint " << k.tint;
        EXPECT_NEAR(colour_byte(got.g), k.g, 1) << "level " << k.level << " hover " << k.hover << " tint " << k.tint;
        EXPECT_NEAR(colour_byte(got.b), k.b, 1) << "level " << k.level << " hover " << k.hover << " tint " << k.tint;
        EXPECT_EQ(got.a, 0.5f);
    }
}

TEST(CursorPyramid, BaseCentreBelowAtRestAndUpRightWhenTipped) {
    CursorState c;
    cursor_init(&c);
    float bx[4], by[4];
    int order[4];
    for (float hover : {0.0f, 1.0f}) {
        for (float spin : {0.0f, 0.7f, 2.5f, 5.9f}) {
            c.hover = hover;
            c.spin = spin;
            cursor_pyramid(&c, bx, by, order);
            float mx = (bx[0] + bx[1] + bx[2] + bx[3]) / 4, my = (by[0] + by[1] + by[2] + by[3]) / 4;
            EXPECT_NEAR(mx, hover ? 15.56f : 0, 0.01f);
            EXPECT_NEAR(my, hover ? -15.56f : 22, 0.01f);
            // Faces from the farthest (smallest depth) to the nearest.
            std::set<int> seen(order, order + 4);
            EXPECT_EQ(seen.size(), 4u);
            for (int k = 0; k + 1 < 4; k++) {
                float d0 = std::sin(spin + order[k] * 1.5707963f) + std::sin(spin + (order[k] + 1) * 1.5707963f);
                float d1 = std::sin(spin + order[k + 1] * 1.5707963f) + std::sin(spin + (order[k + 1] + 1) * 1.5707963f);
                EXPECT_LE(d0, d1 + 1e-5f) << "spin " << spin;
            }
        }
    }
}

// At rest the pyramid hangs below the pointer with its apex on it, in pale shades.
TEST_F(CursorShapesTest, RestingPyramidHasItsApexOnThePointer) {
    // At 5.6371 face 0 is seen edge-on (apex, P0 and P1 in a line) and draws nothing.
    for (float spin : {0.0f, 0.7f, 1.9f, 4.0f, 5.6371f}) {
        c.spin = spin;
        draw(100.6f, 80.3f);  // the apex sits on the pointer's whole logical pixel
        expect_outline({make_head(spin, 0, 0, 1, 100, 80)}, 100, 80, "at rest");
        // Nothing above the pointer's row.
        for (int y = 40; y < 80; y++)
            for (int x = 60; x < 140; x++) ASSERT_EQ(pixel(x, y), BACKGROUND) << x << "," << y;
        std::set<uint32_t> palette;
        for (int level = 0; level < 4; level++) palette.insert(argb(cursor_colour(&c, level, 1, 0)));
        std::set<uint32_t> drawn = colours_near(100, 80);
        EXPECT_GE(drawn.size(), 2u) << "faces in different shades";
        for (uint32_t p : drawn) EXPECT_TRUE(palette.count(p)) << std::hex << p << " spin " << spin;
    }
}

// Over a button: tipped up and to the right, full colour, the apex still on the pointer.
TEST_F(CursorShapesTest, TippedPyramidOverAClickable) {
    c.hover = 1;
    c.spin = QUARTER_PI;
    draw(150, 200);
    expect_outline({make_head(QUARTER_PI, 1, 0, 1, 150, 200)}, 150, 200, "tipped");
    std::set<uint32_t> palette;
    for (int level = 0; level < 4; level++) palette.insert(argb(CURSOR_SHADES[level]));
    std::set<uint32_t> drawn = colours_near(150, 200);
    for (uint32_t p : drawn) EXPECT_TRUE(palette.count(p)) << std::hex << p;
    EXPECT_TRUE(drawn.count(argb(CURSOR_SHADES[3])) || drawn.count(argb(CURSOR_SHADES[2]))) << "lit face";
    // Everything lies up and to the right of the pointer.
    for (int y = 150; y < 250; y++)
        for (int x = 100; x < 200; x++)
            if (pixel(x, y) != BACKGROUND) {
                ASSERT_GE(x, 149) << y;
                ASSERT_LE(y, 201) << x;
            }
}

// Holding the button swells the pyramid by 30 % and tints it.
TEST_F(CursorShapesTest, PressedPyramidIsLargerAndPink) {
    c.press = 1;
    c.spin = 0.7f;
    draw(100, 60);
    expect_outline({make_head(0.7f, 0, 0, 1.3f, 100, 60)}, 100, 60, "pressed");
    std::set<uint32_t> palette;
    for (int level = 0; level < 4; level++) palette.insert(argb(cursor_colour(&c, level, 1, 1)));
    for (uint32_t p : colours_near(100, 60)) EXPECT_TRUE(palette.count(p)) << std::hex << p;
}

// Over a left/right edge: two heads, apexes 10 units either side of the pointer, pointing out.
TEST_F(CursorShapesTest, DoubleArrowOnAResizeEdge) {
    c.hover = 1;
    c.spin = QUARTER_PI;
    c.arrows = 1;
    c.axis_x = 1;
    c.axis_y = 0;
    draw(200, 200);
    const float a0 = base_direction(QUARTER_PI, 1);
    Head right = make_head(QUARTER_PI, 1, wrap(std::atan2(-0.0f, -1.0f) - a0), 1, 210, 200);
    Head left = make_head(QUARTER_PI, 1, wrap(std::atan2(0.0f, 1.0f) - a0), 1, 190, 200);
    // Pointing out: each head's base lies toward the pointer.
    EXPECT_LT((right.qx[0] + right.qx[1] + right.qx[2] + right.qx[3]) / 4, -20);
    EXPECT_GT((left.qx[0] + left.qx[1] + left.qx[2] + left.qx[3]) / 4, 20);
    expect_outline({right, left}, 200, 200, "double arrow");

    // A vertical edge turns the same pair upright.
    c.axis_x = 0;
    c.axis_y = 1;
    draw(200, 200);
    Head down = make_head(QUARTER_PI, 1, wrap(std::atan2(-1.0f, -0.0f) - a0), 1, 200, 210);
    Head up = make_head(QUARTER_PI, 1, wrap(std::atan2(1.0f, 0.0f) - a0), 1, 200, 190);
    expect_outline({down, up}, 200, 200, "vertical double arrow");
}

// Over a drag strip: four heads around the pointer.
TEST_F(CursorShapesTest, FourArrowsOnADragStrip) {
    c.hover = 1;
    c.spin = QUARTER_PI;
    c.arrows = 1;
    c.move = 1;
    draw(200, 200);
    const float a0 = base_direction(QUARTER_PI, 1);
    std::vector<Head> heads = {
        make_head(QUARTER_PI, 1, wrap(std::atan2(-0.0f, -1.0f) - a0), 1, 210, 200),
        make_head(QUARTER_PI, 1, wrap(std::atan2(0.0f, 1.0f) - a0), 1, 190, 200),
        make_head(QUARTER_PI, 1, wrap(std::atan2(-1.0f, 0.0f) - a0), 1, 200, 210),
        make_head(QUARTER_PI, 1, wrap(std::atan2(1.0f, -0.0f) - a0), 1, 200, 190),
    };
    expect_outline(heads, 200, 200, "four arrows");
    // Half-way into the look the second pair is smaller, nearer and fainter.
    c.move = 0.5f;
    draw(200, 200);
    heads[2] = make_head(QUARTER_PI, 1, wrap(std::atan2(-1.0f, 0.0f) - a0), 0.65f, 200, 205);
    heads[3] = make_head(QUARTER_PI, 1, wrap(std::atan2(1.0f, -0.0f) - a0), 0.65f, 200, 195);
    expect_outline(heads, 200, 200, "four arrows half-way");
}

// Device pixels: each logical pixel is scale x scale pixels, snapped to whole pixels.
TEST_F(CursorShapesTest, ScaleTwoIsTheSamePictureInTwoByTwoBlocks) {
    c.spin = 1.1f;
    c.hover = 0.4f;
    draw(60, 40, 1);
    std::vector<uint32_t> one;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 120; x++) one.push_back(pixel(x, y));
    draw(60, 40, 2);
    int wrong = 0;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 120; x++)
            for (int k = 0; k < 4; k++)
                if (pixel(2 * x + k % 2, 2 * y + k / 2) != one[y * 120 + x]) wrong++;
    EXPECT_EQ(wrong, 0);
}

TEST_F(CursorShapesTest, FillSnapsToDevicePixels) {
    const Rgba white{1, 1, 1, 1};
    struct Case {
        float scale, x, y, w, h;
        int px, py, pw, ph;
    } cases[] = {
        {2, 10, 10, 1, 1, 20, 20, 2, 2},
        {1.25f, 3, 0, 1, 1, 4, 0, 1, 1},  // floor(3.75 + 0.5) = 4, floor(5 + 0.5) - 4 = 1
        {1.5f, 7, 7, 1, 1, 11, 11, 1, 1}, // floor(10.5 + 0.5) = 11, floor(12.5) - 11 = 1
        {1, 5, 5, 0.2f, 0.2f, 5, 5, 1, 1}, // at least one pixel
        {1, 5, 5, 2.5f, 2.5f, 5, 5, 3, 3},
    };
    for (const Case& k : cases) {
        soft_target_clear(&t, BACKGROUND);
        canvas_begin(canvas, 0, 0, k.scale);
        cursor_fill(canvas, k.scale, k.x, k.y, k.w, k.h, white);
        canvas_end(canvas);
        int minx = 999, miny = 999, maxx = -1, maxy = -1;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++)
                if (pixel(x, y) == 0xFFFFFFFFu) {
                    minx = std::min(minx, x);
                    miny = std::min(miny, y);
                    maxx = std::max(maxx, x);
                    maxy = std::max(maxy, y);
                }
        EXPECT_EQ(minx, k.px) << "scale " << k.scale;
        EXPECT_EQ(miny, k.py) << "scale " << k.scale;
        EXPECT_EQ(maxx - minx + 1, k.pw) << "scale " << k.scale;
        EXPECT_EQ(maxy - miny + 1, k.ph) << "scale " << k.scale;
    }
}

// Trail dots fall 12 units a second, drift sideways and shrink from 2.5 to 1 until 0.55 s.
TEST_F(CursorShapesTest, TrailDotFallsShrinksAndEnds) {
    c.dots[0] = TrailDot{50, 50, 0, 100.0};
    c.dot_count = 1;
    draw(300, 300, 1, 100.0);
    const uint32_t full = argb(cursor_colour(&c, 2, 1, 0));
    for (int y = 48; y <= 50; y++)
        for (int x = 48; x <= 50; x++) EXPECT_EQ(pixel(x, y), full) << x << "," << y;  // 2.5 wide: 3 pixels
    EXPECT_EQ(pixel(51, 49), BACKGROUND);
    EXPECT_EQ(pixel(49, 51), BACKGROUND);
    // A quarter second later: 3 units lower, about 1.45 wide, faded to f^2 = 0.3.
    draw(300, 300, 1, 100.25);
    EXPECT_NE(pixel(49, 52), BACKGROUND);
    EXPECT_EQ(pixel(49, 50), BACKGROUND);
    EXPECT_LT(argb_r(pixel(49, 52)), 110);
    // Drifting at right angles: 14 units a second sideways.
    c.dots[0].angle = 1.5707963f;
    draw(300, 300, 1, 100.25);
    EXPECT_NE(pixel(52, 52), BACKGROUND);
    EXPECT_EQ(pixel(49, 52), BACKGROUND);
    // The last instant it is drawn is just before 0.55 s: one rectangle, then none.
    const int pyramid = [&] {
        c.dot_count = 0;
        draw(300, 300, 1, 100.5);
        return g_quads;
    }();
    c.dot_count = 1;
    draw(300, 300, 1, 100.5499);
    EXPECT_EQ(g_quads, pyramid + 1);
    draw(300, 300, 1, 100.55);
    EXPECT_EQ(g_quads, pyramid);
}

// The burst: all 24 dots at the start, fewer in dither order, none from 0.35 s.
TEST_F(CursorShapesTest, BurstThinsOutInDitherOrder) {
    draw(200, 200, 1, 100);
    const int pyramid = g_quads;
    struct Case {
        double t;
        int dots;
    } cases[] = {{-0.01, 0}, {0, 24}, {0.2, 5}, {0.27, 2}, {0.34, 0}, {0.35, 0}};
    for (const Case& k : cases) {
        c.widget_changed_at = 100 - k.t;
        draw(200, 200, 1, 100);
        EXPECT_EQ(g_quads - pyramid, k.dots) << "t " << k.t;
    }
    // At the start the ring has radius 6 on an ellipse flattened to 0.72, centred 5 below.
    c.widget_changed_at = 100;
    c.spin = 0.1f;
    c.hover = 1;  // the tipped pyramid lies up and right, clear of the ring
    draw(200, 200, 1, 100);
    // i = 12, angle pi + 0.1: (floor(200 - 5.97) - 1, floor(205 - 0.43) - 1), 2 x 2.
    EXPECT_NE(pixel(193, 203), BACKGROUND);
    EXPECT_NE(pixel(194, 204), BACKGROUND);
    EXPECT_EQ(pixel(192, 203), BACKGROUND);
    // i = 6, angle pi/2 + 0.1: (floor(200 - 0.6) - 1, floor(205 + 4.3) - 1): the lowest dot.
    EXPECT_NE(pixel(198, 208), BACKGROUND);
    EXPECT_NE(pixel(199, 209), BACKGROUND);
    EXPECT_EQ(pixel(199, 210), BACKGROUND);
    EXPECT_EQ(pixel(200, 205), BACKGROUND);  // the ring is hollow
}

TEST_F(CursorShapesTest, CometsOnlyAboveTheirThreshold) {
    draw(200, 200);
    const int pyramid = g_quads;
    for (float blend : {0.0f, 0.02f, 0.021f, 1.0f}) {
        c.widget_blend = blend;
        draw(200, 200);
        EXPECT_EQ(g_quads - pyramid, blend > 0.02f ? 8 : 0) << blend;
    }
    // The two bright heads 15 units either side of the pointer and 6 below, on a flattened orbit.
    c.orbit = 0.05f;
    c.widget_blend = 1;
    c.hover = 1;
    draw(200, 200);
    const uint32_t head = argb(CURSOR_SHADES[3]);
    EXPECT_EQ(pixel(213, 205), head);  // (floor(214.98) - 1, floor(206.45) - 1), 2 x 2
    EXPECT_EQ(pixel(214, 206), head);
    EXPECT_EQ(pixel(184, 204), head);  // (floor(185.02) - 1, floor(205.55) - 1)
    EXPECT_EQ(pixel(185, 205), head);
}

// The whole cursor, full trail, burst, comets and four arrows, goes out in whole batches; nothing
// while inactive; the renderer's blend mode and draw colour come back as they were.
TEST_F(CursorShapesTest, OneRenderCallAndTheRendererStateKept) {
    for (int i = 0; i < CURSOR_MAX_DOTS; i++) c.dots[i] = TrailDot{100.0f + i, 100, i * 2.399963f, 100.0 - i * 0.005};
    c.dot_count = CURSOR_MAX_DOTS;
    c.widget_changed_at = 100;
    c.widget_blend = 1;
    c.hover = 1;
    c.arrows = 1;
    c.move = 1;
    c.press = 1.1f;
    SDL_SetRenderDrawBlendMode(t.renderer, SDL_BLENDMODE_ADD);
    SDL_SetRenderDrawColor(t.renderer, 1, 2, 3, 4);
    g_calls = g_quads = 0;
    cursor_draw(canvas, &c, 150, 150, 1.5f, 100);
    // One render call per full batch of the canvas (2048 rectangles), not one per rectangle.
    EXPECT_EQ(g_calls, (g_quads + CANVAS_MAX_VERTICES / 4 - 1) / (CANVAS_MAX_VERTICES / 4)) << g_quads << " rectangles";
    EXPECT_GT(g_quads, CURSOR_MAX_DOTS + 24 + 8);
    SDL_BlendMode mode;
    Uint8 r, g, b, a;
    SDL_GetRenderDrawBlendMode(t.renderer, &mode);
    SDL_GetRenderDrawColor(t.renderer, &r, &g, &b, &a);
    EXPECT_EQ(mode, SDL_BLENDMODE_ADD);
    EXPECT_EQ(r + 256 * g + 65536 * b, 1 + 256 * 2 + 65536 * 3);
    EXPECT_EQ(a, 4);

    c.active = false;
    draw(150, 150);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(colours_near(150, 150).size(), 0u);
    cursor_draw(nullptr, &c, 150, 150, 1, 100);
    cursor_draw(canvas, nullptr, 150, 150, 1, 100);
}

}  // namespace
