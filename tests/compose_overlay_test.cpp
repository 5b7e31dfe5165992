// Overlays of a recorded frame: disc and ring blending, click ring over time, pointer dot,
// webcam tile size, placement, shape and blending.
#include "recorder/frame_compositing.h"
#include "recorder/frame_compositing_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// The same seed gives the same picture, so a test can be repeated exactly. All 32 bits are random,
// alpha included, so a routine that wrongly touches the alpha of a pixel it should leave alone
// changes the result.
std::vector<uint32_t> noise_image(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> img((size_t)w * h);
    for (uint32_t& p : img) p = rng();
    return img;
}

// Returns the largest difference found in a single channel, not a sum, so a limit of 1 means no
// channel of any pixel is off by more than one step. The loop runs over the size of `a`, so `b`
// must hold at least as many pixels. Without alpha the shift stops at 16, leaving the three colour
// bytes.
int max_diff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, bool with_alpha = true) {
    int worst = 0;
    for (size_t k = 0; k < a.size(); k++)
        for (int shift = 0; shift <= (with_alpha ? 24 : 16); shift += 8) {
            int d = std::abs((int)((a[k] >> shift) & 0xFF) - (int)((b[k] >> shift) & 0xFF));
            if (d > worst) worst = d;
        }
    return worst;
}

// ---- draw_disc ----

struct DiscCase {
    float cx, cy, radius, thickness, alpha;
    bool filled;
};

TEST(DrawDisc, MatchesTheFloatComputationExactly) {
    // Besides plain discs and rings, the table has centres on the edge and outside the 101 x 81
    // image, fractional centres, a radius below one pixel, a ring thicker than its radius and a
    // ring larger than the image.
    const DiscCase cases[] = {
        {50, 40, 7, 0, 1, true},        {50.3f, 40.7f, 8.5f, 0, 0.55f, true}, {50, 40, 14, 3, 1, false},
        {50.5f, 40.25f, 34, 3, 0.5f, false}, {0, 0, 20, 3, 0.8f, false},       {99.9f, 79.9f, 12, 3, 1, false},
        {-10, 40, 15, 3, 1, false},     {110, 90, 25, 3, 1, false},          {50, 40, 54, 3, 0.01f, false},
        {50, 40, 0.2f, 0, 1, true},     {50, 40, 1, 6, 1, false},            {50, 40, 200, 3, 1, false},
        {50, 40, 3, 0, 2.0f, true},  // alpha above 1 is used as given
    };
    for (const DiscCase& c : cases) {
        // Both copies start from the same noise, so the comparison also covers the pixels the disc
        // leaves alone, not just the blended ones.
        std::vector<uint32_t> fast = noise_image(101, 81, 3), ref = fast;
        draw_disc(fast.data(), 101, 81, c.cx, c.cy, c.radius, c.thickness, 0xF5383A, c.alpha, c.filled);
        ref_draw_disc(ref.data(), 101, 81, c.cx, c.cy, c.radius, c.thickness, 0xF5383A, c.alpha, c.filled);
        EXPECT_EQ(fast, ref) << c.cx << "," << c.cy << " r " << c.radius << " t " << c.thickness;
    }
}

TEST(DrawDisc, NeverWritesOutsideTheImage) {
    // The image sits inside a larger buffer whose guard words before and after must stay
    // untouched (and a draw into an exactly sized image trips the address sanitizer if it strays).
    const int w = 40, h = 30, pad = 64;
    // The centres and the radius of 1e9 test the clipping of the drawn area: a disc far away must
    // draw nothing, and a huge one must stay within the 40 x 30 pixels.
    const DiscCase cases[] = {
        {0, 0, 20, 3, 1, false}, {40, 30, 20, 3, 1, true}, {-5, 15, 12, 3, 1, false},
        {45, -5, 12, 3, 1, true}, {20, 15, 100, 3, 1, false}, {1e9f, 1e9f, 5, 3, 1, true},
        {-1e9f, 15, 5, 3, 1, true}, {20, 15, 1e9f, 3, 1, true},
    };
    for (const DiscCase& c : cases) {
        // The first draw goes into a vector of exactly w * h pixels. Its result then becomes the
        // background of the guarded draw, so the second colour is blended over a picture that
        // already holds the first shape.
        std::vector<uint32_t> img((size_t)w * h, 0xFF000000u);
        draw_disc(img.data(), w, h, c.cx, c.cy, c.radius, c.thickness, 0xFFFFFF, c.alpha, c.filled);
        std::vector<uint32_t> guarded((size_t)w * h + 2 * pad, 0xDEADBEEFu);
        std::copy(img.begin(), img.end(), guarded.begin() + pad);
        draw_disc(guarded.data() + pad, w, h, c.cx, c.cy, c.radius, c.thickness, 0x123456, c.alpha, c.filled);
        // One index checks both guards: k counts up from the front of the buffer and size - 1 - k
        // down from its end, which covers the 64 words on either side.
        for (int k = 0; k < pad; k++) {
            ASSERT_EQ(guarded[k], 0xDEADBEEFu);
            ASSERT_EQ(guarded[guarded.size() - 1 - k], 0xDEADBEEFu);
        }
        // The reference starts from `img` as the first draw left it, the same background the
        // guarded copy had, so the two results can be compared for equality.
        std::vector<uint32_t> ref = img;
        ref_draw_disc(ref.data(), w, h, c.cx, c.cy, c.radius, c.thickness, 0x123456, c.alpha, c.filled);
        EXPECT_TRUE(std::equal(ref.begin(), ref.end(), guarded.begin() + pad)) << c.cx << "," << c.cy;
    }
}

// Zero alpha, negative alpha, a NaN centre and a NaN alpha must each leave the noise as it was.
// Comparisons with NaN are false, so a plain range test written the wrong way round would let such
// values through.
TEST(DrawDisc, NothingForNoAlphaOrBrokenInput) {
    std::vector<uint32_t> img = noise_image(32, 32, 4), before = img;
    draw_disc(img.data(), 32, 32, 16, 16, 10, 3, 0xFFFFFF, 0.0f, true);
    draw_disc(img.data(), 32, 32, 16, 16, 10, 3, 0xFFFFFF, -1.0f, true);
    draw_disc(img.data(), 32, 32, NAN, 16, 10, 3, 0xFFFFFF, 1.0f, true);
    draw_disc(img.data(), 32, 32, 16, 16, 10, 3, 0xFFFFFF, NAN, true);
    EXPECT_EQ(img, before);
}

TEST(DrawDisc, FilledCentreTakesTheColourAndRingKeepsItsHole) {
    // The background has alpha 0, so the test can tell a drawn pixel, which becomes opaque, from
    // an untouched one. Column 45 lies 13 pixels from the centre, well past the radius of 6.
    std::vector<uint32_t> img(64 * 64, 0x00102030u);
    draw_disc(img.data(), 64, 64, 32, 32, 6, 0, 0xFFFFFF, 1.0f, true);
    EXPECT_EQ(img[32 * 64 + 32], 0xFFFFFFFFu);
    EXPECT_EQ(img[32 * 64 + 45], 0x00102030u);  // beyond the radius: untouched, alpha too
    std::vector<uint32_t> ring(64 * 64, 0x00102030u);
    // With radius 20 the ring crosses the centre's row at column 32 + 20 = 52, while the centre
    // itself lies in the hole and keeps its alpha of 0.
    draw_disc(ring.data(), 64, 64, 32, 32, 20, 3, 0xF5383A, 1.0f, false);
    EXPECT_EQ(ring[32 * 64 + 32], 0x00102030u);
    EXPECT_EQ(ring[32 * 64 + 52], 0xFFF5383Au);  // on the ring, full coverage
}

// ---- click ring ----

TEST(ClickRing, GrowsAndFadesOverItsLifetime) {
    // The views cover no zoom, a zoom of 2 (1920 / 960), a frame of half size and an odd one. In
    // the last case the click lands near column (300 - 40) * 100 / 101 = 257 of a frame 100 wide,
    // so the ring is out of sight and the frame must stay black.
    struct Case {
        int out_w, out_h;
        ViewRect view;
        float age;
    } cases[] = {
        {1920, 1080, {0, 0, 1920, 1080}, 0.0f},   {1920, 1080, {0, 0, 1920, 1080}, 0.5f},
        {1920, 1080, {0, 0, 1920, 1080}, 0.99f},  {1920, 1080, {200, 100, 960, 540}, 0.25f},
        {960, 540, {0, 0, 1920, 1080}, 0.5f},     {100, 64, {40, 30, 101, 57}, 0.1f},
    };
    for (const Case& c : cases) {
        ClickMark click;
        click_mark_reset(&click);
        std::vector<uint32_t> scratch((size_t)c.out_w * c.out_h, 0xFF000000u);
        const float t0 = 2.0f, mx = 300.0f, my = 200.0f;
        // The first call exists to register the press at t0. It also draws the ring at age 0,
        // which is why it gets a scratch picture and not the one that is compared later.
        compose_click_ring(&click, scratch.data(), c.out_w, c.out_h, c.view, t0, mx, my, true, true);
        EXPECT_EQ(click.time, t0);
        std::vector<uint32_t> got((size_t)c.out_w * c.out_h, 0xFF000000u), want = got;
        // The ring lives 0.55 s and the case gives its age as a fraction of that: 0.5 means 0.275
        // s after the click.
        float elapsed = t0 + c.age * 0.55f;
        // The pointer has moved on; the ring stays where the click was.
        compose_click_ring(&click, got.data(), c.out_w, c.out_h, c.view, elapsed, 900, 700, true, true);
        // The age is worked out again from `elapsed` instead of taken from the case, because float
        // rounding can make the two differ slightly and the pictures are compared for exact
        // equality.
        float age = (elapsed - t0) / 0.55f;
        float z = c.out_w / c.view.w, s = c.out_w / 1920.0f;
        // The centre goes through the view's offset and zoom, but the radius follows the frame's
        // width alone. At 1920 wide and age 0.5 it is (0.5 * 40 + 10) * 1 + 4 = 34 pixels, drawn
        // with alpha 0.5.
        ref_draw_disc(want.data(), c.out_w, c.out_h, (mx - c.view.x) * z, (my - c.view.y) * z,
                      (age * 40 + 10) * s + 4, 3, 0xF5383A, 1 - age, false);
        EXPECT_EQ(got, want) << c.out_w << " age " << c.age;
    }
    // At 1920 the radius runs from 14 to 54 pixels.
    ClickMark click;
    click_mark_reset(&click);
    std::vector<uint32_t> img(1920 * 1080, 0xFF000000u);
    // The press and the drawing happen in the same call here, so the age is 0 and the radius (0 +
    // 10) * 1 + 4 = 14: full colour 14 pixels from the centre, untouched black 20 pixels from it.
    compose_click_ring(&click, img.data(), 1920, 1080, ViewRect{0, 0, 1920, 1080}, 1.0f, 960, 540, true, true);
    EXPECT_EQ(img[540 * 1920 + 960 + 14], 0xFFF5383Au);
    EXPECT_EQ(img[540 * 1920 + 960 + 20], 0xFF000000u);
}

TEST(ClickRing, ExpiresAfterItsLifetime) {
    ClickMark click;
    click_mark_reset(&click);
    std::vector<uint32_t> img(640 * 360, 0xFF000000u), before = img;
    ViewRect v{0, 0, 640, 360};
    compose_click_ring(&click, img.data(), 640, 360, v, 1.0f, 100, 100, true, true);
    // The first call has drawn a ring, so the picture is reset; otherwise the old ring would be
    // taken for one drawn after the mark expired.
    img = before;
    // At 0.56 s the mark is just past its 0.55 s. The button is up in this call, so no new press
    // can replace the expired mark, and its time must return to -1, the value that stands for no
    // click.
    compose_click_ring(&click, img.data(), 640, 360, v, 1.0f + 0.56f, 100, 100, false, true);
    EXPECT_EQ(click.time, -1.0f);
    EXPECT_EQ(img, before);
}

// A mark starts when the button is down in this call and was up in the one before, so the order of
// the calls matters: each builds on the button state the previous one left in `click`.
TEST(ClickRing, OnlyAPressStartsAMarkAndTheNewestWins) {
    ClickMark click;
    click_mark_reset(&click);
    std::vector<uint32_t> img(640 * 360, 0xFF000000u);
    ViewRect v{0, 0, 640, 360};
    compose_click_ring(&click, img.data(), 640, 360, v, 1.0f, 10, 10, false, true);
    EXPECT_LT(click.time, 0.0f);
    compose_click_ring(&click, img.data(), 640, 360, v, 1.1f, 20, 20, true, true);
    EXPECT_EQ(click.time, 1.1f);
    compose_click_ring(&click, img.data(), 640, 360, v, 1.2f, 30, 30, true, true);  // held: no new mark
    EXPECT_EQ(click.time, 1.1f);
    EXPECT_EQ(click.x, 20.0f);
    // This call with the button up is needed before the next press. Without it the call at 1.4 s
    // would count as still held and the mark would stay at 1.1 s.
    compose_click_ring(&click, img.data(), 640, 360, v, 1.3f, 40, 40, false, true);
    compose_click_ring(&click, img.data(), 640, 360, v, 1.4f, 50, 60, true, true);
    EXPECT_EQ(click.time, 1.4f);
    EXPECT_EQ(click.x, 50.0f);
    EXPECT_EQ(click.y, 60.0f);
}

TEST(ClickRing, SwitchedOffDrawsNothingButStillNotesClicks) {
    ClickMark click;
    click_mark_reset(&click);
    std::vector<uint32_t> img(640 * 360, 0xFF000000u), before = img;
    // The last argument switches off the drawing but not the bookkeeping, so the press must still
    // set the mark's time to 1.0.
    compose_click_ring(&click, img.data(), 640, 360, ViewRect{0, 0, 640, 360}, 1.0f, 100, 100, true, false);
    EXPECT_EQ(img, before);
    EXPECT_EQ(click.time, 1.0f);
}

// ---- pointer dot ----

TEST(PointerDot, DrawnWithinTwentyPixelsOfTheFrame) {
    // The dot's outline reaches r + 1.5 + 0.5 = 9 pixels at 1920 wide, so a pointer 15 pixels out
    // passes the test but has nothing visible; 5 pixels out shows part of it.
    struct Case {
        float px, py;
        int first_col, last_col;  // columns that may change; last_col < first_col: none
    } cases[] = {
        {-25, 540, 0, -1},  {-15, 540, 0, -1},      {-5, 540, 0, 3},         {1925, 540, 1916, 1919},
        {1945, 540, 0, -1}, {960, -25, 0, -1},      {960, 1105, 0, -1},      {960.5f, 540.5f, 951, 969},
    };
    for (const Case& c : cases) {
        // The background is mid grey because the dot has a black outline and a white disc: either
        // one changes it, whereas a black or white picture would hide one of them.
        std::vector<uint32_t> img(1920 * 1080, 0xFF808080u), before = img;
        compose_pointer_dot(img.data(), 1920, 1080, ViewRect{0, 0, 1920, 1080}, c.px, c.py);
        // The bounds start crossed. If no pixel changes, `hi` stays at -1, which is what the cases
        // without visible columns expect.
        int lo = 1920, hi = -1;
        for (size_t k = 0; k < img.size(); k++)
            if (img[k] != before[k]) {
                int x = (int)(k % 1920);
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        if (c.last_col < c.first_col) {
            EXPECT_EQ(hi, -1) << c.px << "," << c.py;
        } else {
            EXPECT_GE(lo, c.first_col) << c.px << "," << c.py;
            EXPECT_LE(hi, c.last_col) << c.px << "," << c.py;
            // This fails when nothing was drawn at all, since `lo` would still be 1920 and `hi`
            // -1. The two checks before it cannot notice that for the cases at the left edge and
            // in the middle.
            EXPECT_GE(hi, lo) << c.px << "," << c.py;
        }
    }
}

TEST(PointerDot, SoftOutlineThenWhiteDiscAtTheZoomedSpot) {
    struct Case {
        int out_w, out_h;
        ViewRect view;
        float mx, my;
    } cases[] = {
        {1920, 1080, {0, 0, 1920, 1080}, 960.5f, 540.25f},
        {1920, 1080, {500, 300, 480, 270}, 700.2f, 400.7f},  // zoom 4: same dot size
        {640, 360, {0, 0, 1280, 720}, 300, 200},             // s = 1/3: radius max(0.6, s) x 7
        {100, 64, {40, 30, 101, 57}, 60, 40},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> got = noise_image(c.out_w, c.out_h, 9), want = got;
        compose_pointer_dot(got.data(), c.out_w, c.out_h, c.view, c.mx, c.my);
        float z = c.out_w / c.view.w, s = c.out_w / 1920.0f;
        // The dot follows the frame's width, not the zoom: radius 7 at 1920 wide, and at 640 wide,
        // where s is 1/3, the lower limit of 0.6 gives 4.2.
        float r = std::fmax(0.6f, s) * 7;
        // The position does follow the zoom. In the second case z is 1920 / 480 = 4, so the
        // pointer lands at (700.2 - 500) * 4 = 800.8 and (400.7 - 300) * 4 = 402.8.
        float px = (c.mx - c.view.x) * z, py = (c.my - c.view.y) * z;
        // The order counts: the outline is a filled dark disc, and the white disc drawn over it
        // leaves just its rim visible.
        ref_draw_disc(want.data(), c.out_w, c.out_h, px, py, r + 1.5f, 0, 0x000000, 0.55f, true);
        ref_draw_disc(want.data(), c.out_w, c.out_h, px, py, r, 0, 0xFFFFFF, 1.0f, true);
        EXPECT_EQ(got, want) << c.out_w;
        EXPECT_EQ(got[(size_t)(int)py * c.out_w + (int)px], 0xFFFFFFFFu);
    }
}

// ---- webcam tile ----

TEST(PipSize, SizeRule) {
    // The expected widths agree with 22 % of `ref` for a rectangle and 20 % for a round tile, cut
    // to an even number and at least 8. For 1920 and 1280 x 720 that is 422.4, so 422, and a
    // height of 422 * 720 / 1280 = 237.4, so 236. A camera size of zero or less expects a 16:9
    // tile of 422 x 237, where the height is not made even.
    struct Case {
        int ref, cam_w, cam_h;
        bool round;
        int w, h;
    } cases[] = {
        {1920, 1280, 720, false, 422, 236}, {1920, 1280, 720, true, 384, 384}, {1920, 640, 480, false, 422, 316},
        {1920, 720, 1280, false, 422, 750}, {1920, 0, 0, false, 422, 237},     {1920, -5, 720, false, 422, 237},
        {1280, 1280, 720, false, 280, 156}, {1280, 1280, 720, true, 256, 256}, {100, 1280, 720, false, 22, 12},
        {100, 1280, 720, true, 20, 20},     {20, 1280, 720, false, 8, 8},      {20, 1280, 720, true, 8, 8},
        {1920, 1920, 10, false, 422, 8},    {1366, 1280, 720, true, 272, 272},
    };
    for (const Case& c : cases) {
        PipSize s = pip_size(c.ref, c.cam_w, c.cam_h, c.round);
        EXPECT_EQ(s.w, c.w) << c.ref << " " << c.cam_w << "x" << c.cam_h << " round " << c.round;
        EXPECT_EQ(s.h, c.h) << c.ref << " " << c.cam_w << "x" << c.cam_h << " round " << c.round;
    }
}

struct TileCase {
    int tw, th, cam_w, cam_h;
    bool round;
    float s;
};

// The pairs include strong shrinking, enlarging from one or two camera pixels, odd sizes, and
// landscape as well as portrait pictures in a round tile, where the sampling must stay inside very
// narrow sources.
const TileCase kTiles[] = {
    {422, 236, 1280, 720, false, 1.0f}, {384, 384, 1280, 720, true, 1.0f}, {384, 384, 720, 1280, true, 1.0f},
    {316, 238, 640, 480, false, 0.75f}, {100, 100, 641, 481, true, 0.3f},  {99, 57, 641, 481, false, 0.5f},
    {8, 8, 1280, 720, true, 0.05f},     {8, 8, 2, 2, false, 1.0f},          {40, 40, 2, 3, true, 1.0f},
    {30, 20, 1, 1, false, 1.0f},        {50, 50, 1, 7, true, 2.0f},         {422, 236, 1920, 1080, false, 1.0f},
};

TEST(RenderPipTile, MatchesTheFloatComputationWithinOne) {
    for (const TileCase& c : kTiles) {
        std::vector<uint32_t> cam = noise_image(c.cam_w, c.cam_h, 21);
        // Both values of `force_scalar` are run so that the plain code path is tested even on a
        // machine where a vector one would be chosen. The flag is set before the scratch is
        // initialised.
        for (bool scalar : {false, true}) {
            ComposeScratch scratch;
            scratch.force_scalar = scalar;
            ASSERT_TRUE(compose_scratch_init(&scratch, 1920, 1080));
            // The tile starts filled with a junk pattern and the reference with zeros, so a pixel
            // that is not written shows up as a large difference.
            std::vector<uint32_t> fast((size_t)c.tw * c.th, 0x5555AAAAu), ref((size_t)c.tw * c.th);
            render_pip_tile(&scratch, fast.data(), c.tw, c.th, cam.data(), c.cam_w, c.cam_h, c.cam_w, c.round, c.s);
            ref_render_pip_tile(ref.data(), c.tw, c.th, cam.data(), c.cam_w, c.cam_h, c.round, c.s);
            // One step per channel, alpha included, is allowed here because the path with scratch
            // does not use the float sampler that the reference matches exactly.
            EXPECT_LE(max_diff(fast, ref), 1) << c.tw << "x" << c.th << " cam " << c.cam_w << "x" << c.cam_h
                                              << " round " << c.round << " scalar " << scalar;
            // Without scratch the float sampler is used: exact.
            std::vector<uint32_t> plain((size_t)c.tw * c.th);
            render_pip_tile(nullptr, plain.data(), c.tw, c.th, cam.data(), c.cam_w, c.cam_h, c.cam_w, c.round, c.s);
            EXPECT_EQ(plain, ref);
            compose_scratch_free(&scratch);
        }
    }
}

TEST(RenderPipTile, HonoursTheCameraStride) {
    const int cam_w = 320, cam_h = 240, stride = 352;
    std::vector<uint32_t> packed = noise_image(cam_w, cam_h, 5);
    // The 32 extra pixels at the end of each row are magenta. Code that stepped by `cam_w`, or
    // sampled past column 319, would mix them into the tile and break the comparison with the
    // packed picture.
    std::vector<uint32_t> strided((size_t)stride * cam_h, 0xFFFF00FFu);
    for (int y = 0; y < cam_h; y++)
        std::copy(packed.begin() + (size_t)y * cam_w, packed.begin() + (size_t)(y + 1) * cam_w,
                  strided.begin() + (size_t)y * stride);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 640, 360));
    for (bool round : {false, true}) {
        // The buffers are 128 x 128 for both shapes. The rectangle fills just 96 rows, and the
        // rest stays zero in each buffer, so whole vectors can be compared.
        std::vector<uint32_t> a(128 * 128), b(128 * 128);
        render_pip_tile(&scratch, a.data(), 128, round ? 128 : 96, packed.data(), cam_w, cam_h, cam_w, round, 1.0f);
        render_pip_tile(&scratch, b.data(), 128, round ? 128 : 96, strided.data(), cam_w, cam_h, stride, round, 1.0f);
        EXPECT_EQ(a, b);
        render_pip_tile(nullptr, b.data(), 128, round ? 128 : 96, strided.data(), cam_w, cam_h, stride, round, 1.0f);
        std::vector<uint32_t> r(128 * 128);
        ref_render_pip_tile(r.data(), 128, round ? 128 : 96, packed.data(), cam_w, cam_h, round, 1.0f);
        EXPECT_EQ(b, r);
    }
    compose_scratch_free(&scratch);
}

TEST(RenderPipTile, BorderAndPremultipliedMask) {
    // With an all-white camera the picture area is plain white wherever the sampling lands, so any
    // other value in the tile comes from the border or the round mask.
    std::vector<uint32_t> cam(64 * 64, 0xFFFFFFFFu);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 256, 256));
    std::vector<uint32_t> rect(100 * 60);
    render_pip_tile(&scratch, rect.data(), 100, 60, cam.data(), 64, 64, 64, false, 1.0f);
    EXPECT_EQ(rect[0], 0xFF171717u);           // border: value 23, opaque
    EXPECT_EQ(rect[2 * 100 + 50], 0xFF171717u);  // b = 3 pixels
    EXPECT_EQ(rect[3 * 100 + 50], 0xFFFFFFFFu);
    EXPECT_EQ(rect[59 * 100 + 99], 0xFF171717u);
    std::vector<uint32_t> disc(100 * 100);
    render_pip_tile(&scratch, disc.data(), 100, 100, cam.data(), 64, 64, 64, true, 1.0f);
    EXPECT_EQ(disc[0], 0u);                        // outside the circle: fully transparent
    EXPECT_EQ(disc[50 * 100 + 50], 0xFFFFFFFFu);   // centre: the picture
    EXPECT_EQ(disc[50 * 100 + 1], 0xFF171717u);    // inside the rim: the grey band
    for (uint32_t p : disc) {
        uint32_t a = p >> 24;
        // A colour channel above its alpha would make the blend too bright at the soft rim,
        // because the blend adds the tile's colour without multiplying it by alpha again.
        for (int shift = 0; shift <= 16; shift += 8) ASSERT_LE((p >> shift) & 0xFF, a);  // premultiplied
    }
    compose_scratch_free(&scratch);
}

TEST(PipBlend, IntegerOverOperator) {
    std::vector<uint32_t> out(4 * 2, 0xFF6496C8u);  // r 100, g 150, b 200
    const uint32_t tile[4] = {0x00000000u, 0xFF0A141Eu, 0x80202020u, 0x01FFFFFFu};
    // The 2 x 2 tile is placed at column 1, row 0 of a frame 4 wide, so its pixels land on indexes
    // 1 and 2 in the first row and 5 and 6 in the second.
    pip_blend(out.data(), 4, 2, tile, 2, 2, 1, 0);
    EXPECT_EQ(out[1], 0xFF6496C8u);  // A = 0: untouched
    EXPECT_EQ(out[2], 0xFF0A141Eu);  // A = 255: the tile
    // A = 128: floor(c x 127 / 255) + 32.
    EXPECT_EQ(out[5], 0xFF000000u | (100u * 127 / 255 + 32) << 16 | (150u * 127 / 255 + 32) << 8 |
                          (200u * 127 / 255 + 32));
    // This tile pixel has colour 255 with alpha 1, so it is not validly premultiplied. Red would
    // be 100 * 254 / 255 = 99 plus 255; without the clamp it would spill into the neighbouring
    // channel.
    EXPECT_EQ(out[6], 0xFFFFFFFFu);  // sums clamp to 255
    // Cut at the frame's edges.
    std::vector<uint32_t> small(3 * 3, 0xFF000000u);
    const uint32_t full[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // At (2, 2) just the tile's first pixel falls inside the 3 x 3 frame, and at (-1, -1) just its
    // last one, so opposite corners turn white and the centre stays black.
    pip_blend(small.data(), 3, 3, full, 2, 2, 2, 2);
    pip_blend(small.data(), 3, 3, full, 2, 2, -1, -1);
    EXPECT_EQ(small[8], 0xFFFFFFFFu);
    EXPECT_EQ(small[0], 0xFFFFFFFFu);
    EXPECT_EQ(small[4], 0xFF000000u);
}

TEST(PipBlend, MatchesTheIntegerFormulaOnRandomTiles) {
    std::mt19937 rng(77);
    const int tw = 37, th = 23;
    for (int k = 0; k < 40; k++) {
        std::vector<uint32_t> tile((size_t)tw * th);
        for (uint32_t& p : tile) {
            // Alpha is 0 for about a quarter of the pixels and 255 for about three sixteenths, so
            // the two special cases turn up often and in runs of mixed neighbours. The rest is
            // spread over the full range.
            uint32_t a = (rng() % 4 == 0) ? 0 : (rng() % 4 == 0 ? 255 : rng() % 256);
            uint32_t v = rng();
            p = a << 24;
            // The colour is multiplied by alpha here, since the blend expects premultiplied tiles.
            // The rounding is downwards, so a channel cannot exceed its alpha.
            for (int shift = 0; shift <= 16; shift += 8) p |= ((((v >> shift) & 0xFF) * a) / 255) << shift;
        }
        const int out_w = 64, out_h = 48;
        std::vector<uint32_t> out = noise_image(out_w, out_h, 100 + k), want = out;
        // The position runs from -20 to 59 across and from -15 to 44 down. A tile of 37 x 23 is
        // thus cut at any of the four edges of the 64 x 48 frame, but some part of it stays
        // inside.
        int x = (int)(rng() % 80) - 20, y = (int)(rng() % 60) - 15;
        pip_blend(out.data(), out_w, out_h, tile.data(), tw, th, x, y);
        for (int j = 0; j < th; j++)
            for (int i = 0; i < tw; i++) {
                int ox = x + i, oy = y + j;
                if (ox < 0 || oy < 0 || ox >= out_w || oy >= out_h) continue;
                uint32_t tp = tile[(size_t)j * tw + i], a = tp >> 24;
                // A pixel with alpha 0 must be skipped, not blended: blending would set the
                // frame's random alpha to 255, while the expected result leaves it as it was.
                if (a == 0) continue;
                uint32_t& o = want[(size_t)oy * out_w + ox];
                uint32_t p = 0xFF000000u;
                for (int shift = 0; shift <= 16; shift += 8) {
                    // The expected value is computed in floating point and rounded down,
                    // independently of the integer arithmetic under test. The tile's own colour is
                    // added after the rounding.
                    uint32_t v = (uint32_t)std::floor(((o >> shift) & 0xFF) * (255.0 - a) / 255.0) + ((tp >> shift) & 0xFF);
                    p |= std::min(v, 255u) << shift;
                }
                o = p;
            }
        ASSERT_EQ(out, want) << "at " << x << "," << y;
    }
}

// A camera picture with a marker in its top-left quarter, to check the tile is upright.
std::vector<uint32_t> marked_camera(int w, int h) {
    std::vector<uint32_t> cam((size_t)w * h, 0xFF204080u);
    // The marker takes a quarter of each side: in a 1280 x 720 picture columns 0 to 319 and rows 0
    // to 179.
    for (int y = 0; y < h / 4; y++)
        for (int x = 0; x < w / 4; x++) cam[(size_t)y * w + x] = 0xFFF0F000u;
    return cam;
}

TEST(ComposePip, PlacementForA1280x720CameraIn1920x1080) {
    std::vector<uint32_t> cam = marked_camera(1280, 720);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 1920, 1080));
    std::vector<uint32_t> tile(1920 * 1080);
    struct Case {
        // The corners follow from the size and a 57-pixel margin: 1920 - 422 - 57 = 1441 and 1080
        // - 236 - 57 = 787 for the rectangle, 1479 and 639 for the round tile of 384.
        bool round;
        int x, y, w, h;
    } cases[] = {{false, 1441, 787, 422, 236}, {true, 1479, 639, 384, 384}};
    for (const Case& c : cases) {
        std::vector<uint32_t> out(1920 * 1080, 0xFF000000u);
        ASSERT_TRUE(compose_pip(&scratch, out.data(), 1920, 1080, cam.data(), 1280, 720, 1280, c.round, tile.data()));
        auto at = [&](int x, int y) { return out[(size_t)y * 1920 + x]; };
        // Just outside the tile: untouched; the 57-pixel margin below and right.
        EXPECT_EQ(at(c.x - 1, c.y + c.h / 2), 0xFF000000u);
        EXPECT_EQ(at(c.x + c.w / 2, c.y - 1), 0xFF000000u);
        EXPECT_EQ(at(c.x + c.w, c.y + c.h / 2), 0xFF000000u);
        EXPECT_EQ(at(c.x + c.w / 2, c.y + c.h), 0xFF000000u);
        EXPECT_EQ(1920 - (c.x + c.w), 57);
        EXPECT_EQ(1080 - (c.y + c.h), 57);
        if (!c.round) {
            EXPECT_EQ(at(c.x, c.y), 0xFF171717u);
            EXPECT_EQ(at(c.x + c.w - 1, c.y + c.h - 1), 0xFF171717u);
            // Tile pixel (20, 20) comes from about camera pixel (61, 61), inside the marker. A
            // flipped or mirrored tile would show the plain colour here.
            EXPECT_EQ(at(c.x + 20, c.y + 20), 0xFFF0F000u);  // marker top-left: upright, not mirrored
            EXPECT_EQ(at(c.x + c.w - 20, c.y + c.h - 20), 0xFF204080u);
        } else {
            EXPECT_EQ(at(c.x, c.y), 0xFF000000u);  // corner outside the circle
            EXPECT_EQ(at(c.x + c.w / 2, c.y + c.h / 2), 0xFF204080u);
        }
    }
    // Round: the tile shows the centred 720 x 720 square (columns 280..999), upright. Markers
    // on the square's left and top must land left and top in the circle.
    std::vector<uint32_t> sq(1280 * 720, 0xFF204080u);
    // The left marker covers columns 20 to 219 of the square, which the scale of 384 / 720 turns
    // into about 11 to 117 of the tile. The point (60, 192) lies inside it and (324, 192) is its
    // mirror image. The green marker does the same for top and bottom.
    for (int y = 300; y < 420; y++)
        for (int x = 300; x < 500; x++) sq[(size_t)y * 1280 + x] = 0xFFF0F000u;
    for (int y = 40; y < 200; y++)
        for (int x = 560; x < 720; x++) sq[(size_t)y * 1280 + x] = 0xFF00FF00u;
    std::vector<uint32_t> out(1920 * 1080, 0xFF000000u);
    ASSERT_TRUE(compose_pip(&scratch, out.data(), 1920, 1080, sq.data(), 1280, 720, 1280, true, tile.data()));
    // Coordinates here count from the tile's corner at (1479, 639), not from the frame's.
    auto at = [&](int x, int y) { return out[(size_t)(639 + y) * 1920 + 1479 + x]; };
    EXPECT_EQ(at(60, 192), 0xFFF0F000u);
    EXPECT_EQ(at(324, 192), 0xFF204080u);
    EXPECT_EQ(at(192, 60), 0xFF00FF00u);
    EXPECT_EQ(at(192, 324), 0xFF204080u);
    compose_scratch_free(&scratch);
}

TEST(ComposePip, PicturesOver1920x1080AndTilesThatDoNotFitAreSkipped) {
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 1920, 1080));
    std::vector<uint32_t> tile(1920 * 1080);
    std::vector<uint32_t> big = marked_camera(2560, 1440);
    std::vector<uint32_t> out(1920 * 1080, 0xFF000000u), before = out;
    EXPECT_FALSE(compose_pip(&scratch, out.data(), 1920, 1080, big.data(), 2560, 1440, 2560, false, tile.data()));
    EXPECT_EQ(out, before);
    std::vector<uint32_t> tall = marked_camera(1080, 1921);  // one row over the limit
    EXPECT_FALSE(compose_pip(&scratch, out.data(), 1920, 1080, tall.data(), 1080, 1921, 1080, false, tile.data()));
    EXPECT_EQ(out, before);
    // Exactly 1920 x 1080 is still accepted, so the limit is inclusive. The picture must change,
    // which shows that the call did draw and not just return true.
    std::vector<uint32_t> exact = marked_camera(1920, 1080);
    EXPECT_TRUE(compose_pip(&scratch, out.data(), 1920, 1080, exact.data(), 1920, 1080, 1920, true, tile.data()));
    EXPECT_NE(out, before);
    // A portrait camera whose tile is taller than the frame: skipped.
    std::vector<uint32_t> portrait = marked_camera(200, 1600);
    // In a frame 640 wide the tile would be 140 pixels wide and 140 * 1600 / 200 = 1120 high, far
    // more than the 360 rows there are. It is left out as a whole, not cut.
    std::vector<uint32_t> small(640 * 360, 0xFF000000u), small_before = small;
    EXPECT_FALSE(
        compose_pip(&scratch, small.data(), 640, 360, portrait.data(), 200, 1600, 200, false, tile.data()));
    EXPECT_EQ(small, small_before);
    // No picture.
    EXPECT_FALSE(compose_pip(&scratch, small.data(), 640, 360, nullptr, 0, 0, 0, false, tile.data()));
    compose_scratch_free(&scratch);
}

TEST(ComposeFrameOverlays, RingThenDotThenTile) {
    std::vector<uint32_t> cam = marked_camera(640, 480);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 1920, 1080));
    std::vector<uint32_t> tile(1920 * 1080);
    ViewRect view{0, 0, 1920, 1080};
    ClickMark click;
    click_mark_reset(&click);
    FrameOverlays in{};
    in.elapsed = 3.0f;
    // The tile for a 640 x 480 camera is 422 x 316 and starts at (1441, 707), so this point lies
    // well inside its picture and away from the marker.
    in.mouse_x = 1600;  // inside the tile's area: the tile covers the dot
    in.mouse_y = 950;
    in.left_down = true;
    in.clicks = true;
    in.pip = true;
    in.round = false;
    in.cam = cam.data();
    in.cam_w = 640;
    in.cam_h = 480;
    in.cam_stride = 640;
    std::vector<uint32_t> out(1920 * 1080, 0xFF000000u);
    compose_frame_overlays(&scratch, &click, out.data(), 1920, 1080, view, in, tile.data());
    // The click is noted even though the tile covers the spot where the ring and the dot are
    // drawn.
    EXPECT_EQ(click.time, 3.0f);
    EXPECT_EQ(out[950 * 1920 + 1600], 0xFF204080u);  // tile pixel, not the white dot

    // Without pip the dot is on top of the ring.
    ClickMark click2;
    // A fresh mark is needed: with the first one the button would count as still held, and the
    // ring would stay at the old position under the pointer at (1600, 950).
    click_mark_reset(&click2);
    in.pip = false;
    in.mouse_x = 500;
    in.mouse_y = 300;
    std::vector<uint32_t> out2(1920 * 1080, 0xFF000000u);
    compose_frame_overlays(&scratch, &click2, out2.data(), 1920, 1080, view, in, tile.data());
    EXPECT_EQ(out2[300 * 1920 + 500], 0xFFFFFFFFu);
    // The ring has age 0 and so a radius of 14, while the dot with its outline reaches about 9
    // pixels. At column 514 the ring is therefore seen on its own.
    EXPECT_EQ(out2[300 * 1920 + 514], 0xFFF5383Au);
    compose_scratch_free(&scratch);
}

// Overlays drawn band by band, beside the resampling, are the overlays drawn on the whole frame:
// a ring, the dot and the tile crossing band edges and the frame's edges, whatever the band
// height; and no band is written outside its own rows.
TEST(ComposeFrameOverlays, BandsGiveTheWholeFrame) {
    const int w = 640, h = 360;
    std::vector<uint32_t> cam = marked_camera(320, 240);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, w, h));
    std::vector<uint32_t> tile((size_t)w * h);
    const std::vector<uint32_t> background = noise_image(w, h, 9);
    struct Case {
        float mouse_x, mouse_y;
        bool pip, round;
    };
    // Zoom 2 on the monitor: the pointer at frame row 2 * (y - 40).
    const ViewRect view{100, 40, 320, 180};
    // With the zoom of 2 the pointer falls on frame pixels (320, 180), (10, 2), (620, 356) and
    // (400, 350): the middle, two spots near opposite corners where the shapes are cut, and one
    // near the bottom edge.
    for (const Case& c : {Case{260, 130, true, false}, Case{105, 41, true, true}, Case{410, 218, false, false},
                          Case{300, 215, true, true}}) {
        // Single rows put a band edge between any two rows. With 7 the last band is short, 360 -
        // 51 * 7 = 3 rows, and with `h` one band holds the whole frame.
        for (int band_rows : {1, 2, 7, 32, h}) {
            FrameOverlays in{};
            in.mouse_x = c.mouse_x;
            in.mouse_y = c.mouse_y;
            in.clicks = true;
            in.pip = c.pip;
            in.round = c.round;
            in.cam = cam.data();
            in.cam_w = 320;
            in.cam_h = 240;
            in.cam_stride = 320;
            // A click at 1.0 s, seen at 1.2 s: the ring is under way.
            ClickMark whole_click, band_click;
            // The two ways of drawing keep separate marks because each call updates the mark it is
            // given. With a shared one, the second call would find the button already held.
            click_mark_reset(&whole_click);
            click_mark_reset(&band_click);
            std::vector<uint32_t> whole = background;
            std::vector<uint32_t> banded = background;
            // The first pass starts the mark. The second, with the button up, is 0.2 s into the
            // ring's 0.55 s and leaves the pictures that are compared after the loop.
            for (float t : {1.0f, 1.2f}) {
                in.elapsed = t;
                in.left_down = t == 1.0f;
                // The frame is reset for each time, or the ring and dot from 1.0 s would remain
                // under those from 1.2 s. `banded` needs no reset, since the bands overwrite all
                // its rows.
                whole = background;
                compose_frame_overlays(&scratch, &whole_click, whole.data(), w, h, view, in, tile.data());
                // The plan is made once per frame, before any rows are drawn: it advances the
                // click mark, and the row calls then work from the finished plan and the shared
                // tile buffer.
                const OverlayPlan plan = compose_overlays_plan(&scratch, &band_click, w, h, view, in, tile.data());
                // The buffer has one guard row above and one below the band, which is why the band
                // itself starts at offset w and two rows are added to the size.
                std::vector<uint32_t> band((size_t)w * (band_rows + 2), 0xA5A5A5A5u);
                for (int row = 0; row < h; row += band_rows) {
                    const int end = std::min(h, row + band_rows);
                    std::copy(background.begin() + (size_t)row * w, background.begin() + (size_t)end * w,
                              band.begin() + w);
                    // The pointer passed is the start of the band's first row, not of the frame,
                    // while `row` and `end` are frame rows. Mixing the two up would draw at the
                    // wrong height or outside the buffer.
                    compose_overlays_rows(plan, band.data() + w, w, h, tile.data(), row, end);
                    for (int i = 0; i < w; i++) {
                        ASSERT_EQ(band[i], 0xA5A5A5A5u) << "above the band at row " << row;
                        ASSERT_EQ(band[(size_t)(band_rows + 1) * w + i], 0xA5A5A5A5u) << "below the band at row " << row;
                    }
                    // Just the end - row rows of this band are copied back, leaving out the guard
                    // rows and, in a short last band, the leftovers of the band before.
                    std::copy(band.begin() + w, band.begin() + (size_t)(end - row + 1) * w,
                              banded.begin() + (size_t)row * w);
                }
                EXPECT_EQ(band_click.time, whole_click.time);
            }
            // If the overlays drew nothing, the banded and the whole picture would be equal for no
            // good reason; this makes sure there was something to compare.
            EXPECT_NE(whole, background);
            ASSERT_EQ(banded, whole) << "pointer " << c.mouse_x << "," << c.mouse_y << " in bands of " << band_rows
                                     << " rows";
        }
    }
    compose_scratch_free(&scratch);
}

}  // namespace
