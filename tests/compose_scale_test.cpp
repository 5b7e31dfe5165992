// Resampling of the zoom camera's view: the fast paths against the plain float computation on
// every pixel, over zoom levels, sub-pixel offsets, edges, odd sizes and downscales.
#include "platform/cpu_features.h"
#include "recorder/frame_compositing.h"
#include "recorder/frame_compositing_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// The promised tolerance: at most 1 per channel against the float computation.
constexpr int kTolerance = 1;

// Fills all 32 bits of each pixel, the alpha byte included, so a sampler that passed source alpha
// through would be caught. std::mt19937 gives the same sequence for the same seed everywhere, so a
// failing pixel can be reproduced from the size and seed alone.
std::vector<uint32_t> noise_image(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> img((size_t)w * h);
    for (uint32_t& p : img) p = rng();
    return img;
}

// Smooth content with a few hard edges, closer to a desktop than noise.
std::vector<uint32_t> desktop_image(int w, int h) {
    std::vector<uint32_t> img((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Red ramps from 0 in the first column to exactly 255 in the last. The divisor falls
            // back to 1 for a one-pixel-wide image, as in the single_column_source case, where w -
            // 1 would divide by zero. Green does the same down the rows.
            uint32_t r = (uint32_t)(x * 255 / (w > 1 ? w - 1 : 1));
            uint32_t g = (uint32_t)(y * 255 / (h > 1 ? h - 1 : 1));
            // Blue flips between 3 and 250 on a grid of 7 x 5 pixel cells, which supplies the hard
            // edges. Pixels (6,0) and (7,0) give cell sums 0 and 1, so blue jumps from 3 to 250
            // between them.
            uint32_t b = ((x / 7 + y / 5) & 1) ? 250 : 3;
            // The alpha byte is 0x5A rather than 0xFF, so an opaque result has to come from the
            // resampler and not from the source.
            img[(size_t)y * w + x] = 0x5A000000u | r << 16 | g << 8 | b;
        }
    return img;
}

// Returns the largest difference in any colour channel and puts the index of the pixel that showed
// it in *where, or -1 when the images agree. Both vectors must have the same length, because the
// loop runs over a and indexes b alongside it.
int max_channel_diff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int w, int* where) {
    int worst = 0;
    *where = -1;
    for (size_t k = 0; k < a.size(); k++) {
        // Alpha is a pass or fail matter, not a distance: one pixel that is not fully opaque in
        // either image ends the scan with 1000, far above what three 8-bit channels can differ by,
        // so no tolerance can accept it.
        if ((a[k] >> 24) != 0xFF || (b[k] >> 24) != 0xFF) {
            *where = (int)k;
            return 1000;  // alpha must be opaque everywhere
        }
        for (int shift = 0; shift <= 16; shift += 8) {
            int d = std::abs((int)((a[k] >> shift) & 0xFF) - (int)((b[k] >> shift) & 0xFF));
            // The strict comparison keeps the first pixel that reached the worst value, so later
            // pixels that are equally bad do not move the reported position.
            if (d > worst) {
                worst = d;
                *where = (int)k;
            }
        }
    }
    (void)w;
    return worst;
}

// One resampling job: the view rectangle, in source pixels, is stretched over the whole output.
// The step between output pixels is the view size over the output size, so a 960 wide view on a
// 1920 wide output steps 0.5 source pixels and magnifies twofold, while 3840 onto 1920 steps 2.
struct ScaleCase {
    const char* name;
    int src_w, src_h, out_w, out_h;
    ViewRect view;
    bool exact;  // whole-pixel copies and 2:1 boxes must match bit for bit
};

// Whole-number origins alone do not make a case exact. zoom2_whole starts at (480, 270) but steps
// by half a pixel, so its samples are blends and get the tolerance; zoom1_whole steps by 1 and
// down_3840_box by 2, where the result is fully determined.
const ScaleCase kCases[] = {
    {"zoom1_whole", 1920, 1080, 1920, 1080, {0, 0, 1920, 1080}, true},
    {"zoom1_subpixel", 1920, 1080, 1920, 1080, {0.37f, 0.81f, 1919.0f, 1079.0f}, false},
    {"zoom1_5", 1920, 1080, 1920, 1080, {100.25f, 50.5f, 1280, 720}, false},
    {"zoom2", 1920, 1080, 1920, 1080, {523.3f, 217.7f, 960, 540}, false},
    {"zoom2_whole", 1920, 1080, 1920, 1080, {480, 270, 960, 540}, false},
    {"zoom3", 1920, 1080, 1920, 1080, {640.9f, 359.99f, 640, 360}, false},
    {"zoom4", 1920, 1080, 1920, 1080, {1000.1f, 600.9f, 480, 270}, false},
    {"zoom4_bottom_right", 1920, 1080, 1920, 1080, {1440, 810, 480, 270}, false},
    {"zoom2_top_left", 1920, 1080, 1920, 1080, {0, 0, 960, 540}, false},
    {"down_3840_box", 3840, 2160, 1920, 1080, {0, 0, 3840, 2160}, true},
    {"down_3840_zoom1_2", 3840, 2160, 1920, 1080, {133.3f, 77.7f, 3200, 1800}, false},
    {"down_3840_subpixel", 3840, 2160, 1920, 1080, {0.5f, 0.25f, 3839, 2159}, false},
    {"down_2560", 2560, 1440, 1920, 1080, {0, 0, 2560, 1440}, false},
    {"down_3440", 3440, 1440, 1920, 802, {0, 0, 3440, 1440}, false},
    {"down_step3", 300, 300, 100, 100, {0, 0, 300, 300}, false},
    {"region_101x57", 300, 200, 100, 64, {40, 30, 101, 57}, false},
    {"region_101x57_zoom2", 300, 200, 100, 64, {65.25f, 44.25f, 50.5f, 28.5f}, false},
    {"odd_out", 640, 480, 99, 63, {10.5f, 20.25f, 300, 200}, false},
    {"odd_out_four_tap", 640, 480, 99, 63, {1.5f, 2.5f, 600, 400}, false},
    {"narrow_stretch", 40, 40, 64, 64, {0, 0, 20, 40}, false},
    {"view_past_edges", 100, 64, 100, 64, {-3.5f, -2.25f, 100, 60}, false},
    {"view_far_right", 100, 64, 50, 32, {90.2f, 50.3f, 50, 32}, false},
    {"tiny_source_2x2", 2, 2, 16, 16, {0, 0, 2, 2}, false},
    {"single_column_source", 1, 50, 8, 50, {0, 0, 1, 50}, false},
    {"single_row_source", 50, 1, 50, 8, {0, 0, 50, 1}, false},
};

// The resampler's paths: the widest the machine runs (AVX2 here when the processor has it),
// SSE2 alone, and the portable fixed-point code.
enum class Path { widest, sse2, scalar };
// The footprint test indexes this array by number and gives the number after the last entry to the
// run without a scratch, so adding or reordering paths means changing that test too.
const Path kPaths[] = {Path::widest, Path::sse2, Path::scalar};

const char* path_name(Path path) {
    return path == Path::widest ? "widest" : path == Path::sse2 ? "sse2" : "portable";
}

// Writes both flags on each call, so choosing a path also undoes an earlier choice, and widest is
// simply neither flag set. The tests here call it before compose_scratch_init.
void set_path(ComposeScratch* scratch, Path path) {
    scratch->force_sse2 = path == Path::sse2;
    scratch->force_scalar = path == Path::scalar;
}

// Computes the float reference once and holds each path to it separately, with a new scratch per
// path so that no tables pass from one to the next. An ASSERT failure leaves this function only;
// the calling test goes on with its next case.
void check_case(const ScaleCase& c, const std::vector<uint32_t>& src, const char* image) {
    std::vector<uint32_t> ref((size_t)c.out_w * c.out_h);
    ref_scale_view(src.data(), c.src_w, c.src_h, c.view, ref.data(), c.out_w, c.out_h);
    for (Path p : kPaths) {
        ComposeScratch scratch;
        set_path(&scratch, p);
        ASSERT_TRUE(compose_scratch_init(&scratch, c.out_w, c.out_h));
        // The fill has alpha 0x12, so a pixel that scale_view leaves unwritten fails the opaque
        // check in max_channel_diff instead of passing as a colour that happens to be close.
        std::vector<uint32_t> fast((size_t)c.out_w * c.out_h, 0x12345678u);
        scale_view(&scratch, src.data(), c.src_w, c.src_h, c.view, fast.data(), c.out_w, c.out_h);
        compose_scratch_free(&scratch);
        int where = -1;
        int diff = max_channel_diff(fast, ref, c.out_w, &where);
        const char* path = path_name(p);
        if (c.exact) {
            EXPECT_EQ(diff, 0) << c.name << " " << path << " " << image << " at " << where;
        } else {
            // The streamed message is evaluated only when the expectation fails. A difference
            // above the tolerance means that where was set to a real pixel, so indexing with it is
            // valid here although it is -1 for identical images.
            EXPECT_LE(diff, kTolerance) << c.name << " " << path << " " << image << " at pixel " << where % c.out_w
                                        << "," << where / c.out_w << " fast " << std::hex << fast[where] << " ref "
                                        << ref[where];
        }
    }
}

TEST(ScaleView, MatchesTheFloatComputationOnEveryPixel) {
    for (const ScaleCase& c : kCases) {
        check_case(c, noise_image(c.src_w, c.src_h, 7u + (uint32_t)c.src_w), "noise");
        check_case(c, desktop_image(c.src_w, c.src_h), "desktop");
    }
}

// Output sizes, zooms and origins all come from one seeded generator, so case k is the same on
// each run with the same standard library. A single scratch serves all 300 cases, which also
// exercises moving from one output size and view to another.
TEST(ScaleView, RandomViewsStayWithinTolerance) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const int src_w = 320, src_h = 200;
    std::vector<uint32_t> src = noise_image(src_w, src_h, 99);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 256, 256));
    for (int k = 0; k < 300; k++) {
        // Sizes start at 2 and stay near 200 x 150 at most, inside the 256 x 256 scratch, so these
        // cases are not sent to the fallback for outputs larger than the scratch.
        int out_w = 2 + (int)(unit(rng) * 200), out_h = 2 + (int)(unit(rng) * 150);
        float zoom = 0.4f + unit(rng) * 4.0f;  // below 1 too: shrinking beyond 1.5x takes four taps
        // Here zoom counts source pixels per output pixel, the inverse of the zoom in the case
        // names: 100 output columns at 2.0 with a factor of 1.0 view 200 source columns. Width and
        // height draw their own factor from 0.8 to 1.2, so the steps differ by axis, and the
        // origin may lie 20 pixels outside the image. Braced initialisers are evaluated left to
        // right, which keeps the draws in a fixed order.
        ViewRect v{unit(rng) * 300 - 20, unit(rng) * 180 - 20, out_w * zoom * (0.8f + unit(rng) * 0.4f),
                   out_h * zoom * (0.8f + unit(rng) * 0.4f)};
        std::vector<uint32_t> fast((size_t)out_w * out_h), ref((size_t)out_w * out_h);
        scale_view(&scratch, src.data(), src_w, src_h, v, fast.data(), out_w, out_h);
        ref_scale_view(src.data(), src_w, src_h, v, ref.data(), out_w, out_h);
        int where;
        ASSERT_LE(max_channel_diff(fast, ref, out_w, &where), kTolerance)
            << "case " << k << " view " << v.x << "," << v.y << "," << v.w << "," << v.h;
    }
    compose_scratch_free(&scratch);
}

// At one source pixel per output pixel and a whole-pixel origin, no blending is due, so colours
// must survive bit for bit.
TEST(ScaleView, ZoomOneOnA1920CropReproducesTheImage) {
    std::vector<uint32_t> src = noise_image(1920, 1080, 3);
    std::vector<uint32_t> out(1920 * 1080);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 1920, 1080));
    scale_view(&scratch, src.data(), 1920, 1080, ViewRect{0, 0, 1920, 1080}, out.data(), 1920, 1080);
    // Colour is compared exactly while the random source alpha is replaced by 0xFF, the one change
    // a whole-pixel copy makes.
    for (size_t k = 0; k < out.size(); k++) ASSERT_EQ(out[k], src[k] | 0xFF000000u) << k;
    // The same for a region crop inside a larger monitor.
    std::vector<uint32_t> region(1280 * 720);
    // The output is smaller than the size the scratch was set up for, and source rows are 1920
    // wide while output rows are 1280, so mixing up the two strides would shear the picture.
    // Output pixel (0,0) must be source pixel (320,200).
    scale_view(&scratch, src.data(), 1920, 1080, ViewRect{320, 200, 1280, 720}, region.data(), 1280, 720);
    for (int y = 0; y < 720; y++)
        for (int x = 0; x < 1280; x++)
            ASSERT_EQ(region[(size_t)y * 1280 + x], src[(size_t)(y + 200) * 1920 + x + 320] | 0xFF000000u);
    compose_scratch_free(&scratch);
}

// Recomputes the 2 x 2 box in plain integers, independently of the float reference, and demands
// the exact value.
TEST(ScaleView, A3840MonitorAtZoomOneAveragesFourSamples) {
    std::vector<uint32_t> src = noise_image(3840, 2160, 5);
    std::vector<uint32_t> out(1920 * 1080);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 1920, 1080));
    scale_view(&scratch, src.data(), 3840, 2160, ViewRect{0, 0, 3840, 2160}, out.data(), 1920, 1080);
    // Rows are sampled every seventh, but within a row all columns are checked, so each position
    // in a vector step and the end of the row are covered.
    for (int y = 0; y < 1080; y += 7)
        for (int x = 0; x < 1920; x++) {
            uint32_t expect = 0xFF000000u;
            for (int shift = 0; shift <= 16; shift += 8) {
                int sum = 0;
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++) sum += (src[(size_t)(2 * y + dy) * 3840 + 2 * x + dx] >> shift) & 0xFF;
                // The mean is truncated, not rounded: samples 1, 2, 2, 2 sum to 7 and give 1. An
                // averaging step that rounds up would fail here.
                expect |= (uint32_t)(sum / 4) << shift;
            }
            ASSERT_EQ(out[(size_t)y * 1920 + x], expect) << x << "," << y;
        }
    compose_scratch_free(&scratch);
}

// A null scratch, or one set up for a smaller output than is asked for, must still give a full
// picture. Both runs are held to equality with the reference rather than to the tolerance, since
// they take the float computation.
TEST(ScaleView, WorksWithoutOrBeyondItsScratch) {
    std::vector<uint32_t> src = noise_image(640, 360, 11);
    ViewRect v{100.3f, 50.6f, 320, 180};
    std::vector<uint32_t> ref(640 * 360), out(640 * 360);
    ref_scale_view(src.data(), 640, 360, v, ref.data(), 640, 360);
    scale_view(nullptr, src.data(), 640, 360, v, out.data(), 640, 360);
    EXPECT_EQ(out, ref);  // the portable path is the float computation itself
    ComposeScratch small;
    ASSERT_TRUE(compose_scratch_init(&small, 100, 100));
    // Clears the picture left by the previous call, which was already correct and would let a call
    // that writes nothing pass.
    std::fill(out.begin(), out.end(), 0u);
    scale_view(&small, src.data(), 640, 360, v, out.data(), 640, 360);
    EXPECT_EQ(out, ref);
    compose_scratch_free(&small);
}

// Only the footprint of the view is grabbed from a large monitor: resampling that part must give
// the very pixels resampling the whole image gives, on every path (tables, portable, copies).
std::vector<uint32_t> copy_part(const std::vector<uint32_t>& src, int src_w, ImageRect r, int stride) {
    // The row padding holds a marker colour instead of image data, so a sampler that reads beyond
    // r.w or steps by the wrong stride blends in wrong pixels and the comparison shows it. Pixel
    // (0,0) of the part is pixel (r.x, r.y) of the source.
    std::vector<uint32_t> part((size_t)stride * r.h, 0xDEADBEEFu);
    for (int y = 0; y < r.h; y++)
        for (int x = 0; x < r.w; x++) part[(size_t)y * stride + x] = src[(size_t)(r.y + y) * src_w + r.x + x];
    return part;
}

// Resamples each view twice on the same path, from the whole image and from its footprint, and
// wants equal bytes. Comparing a path with itself leaves no room for the tolerance: a difference
// means that the footprint is too small or the part's origin is misapplied.
TEST(ScaleView, TheFootprintAloneGivesTheSamePixels) {
    std::vector<ScaleCase> cases(std::begin(kCases), std::end(kCases));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int k = 0; k < 60; k++) {
        float zoom = 0.5f + unit(rng) * 3.5f;
        float w = 200 / zoom, h = 120 / zoom;
        // The view's centre is drawn from -20 to 420 across and -20 to 320 down, over a 400 x 300
        // image, so many views hang over an edge. At zoom 2 the view is 100 x 60, and a centre at
        // x = 10 puts its left edge at -40.
        cases.push_back({"random", 400, 300, 200, 120, {unit(rng) * 440 - 20 - w / 2, unit(rng) * 340 - 20 - h / 2, w, h},
                         false});
    }
    for (const ScaleCase& c : cases) {
        std::vector<uint32_t> src = noise_image(c.src_w, c.src_h, 17u + (uint32_t)c.src_h);
        // Margin 0 is the strict test, with no spare pixels around the footprint to hide one that
        // is a row or column short.
        for (int margin : {0, 16}) {
            const ImageRect r = scale_view_footprint(c.view, c.src_w, c.src_h, margin);
            ASSERT_GE(r.x, 0);
            ASSERT_GE(r.y, 0);
            ASSERT_LE(r.x + r.w, c.src_w);
            ASSERT_LE(r.y + r.h, c.src_h);
            const int stride = r.w + 3;  // rows of a grabbed part need not be packed
            std::vector<uint32_t> part = copy_part(src, c.src_w, r, stride);
            // Paths 0-2 are kPaths; 3 is the float path without a scratch, which is slow, so the
            // large monitors take the table paths only.
            const int paths = c.src_w * c.src_h > 640 * 480 ? 3 : 4;
            for (int path = 0; path < paths; path++) {
                ComposeScratch scratch;
                if (path < 3) set_path(&scratch, kPaths[path]);
                ComposeScratch* sc = path == 3 ? nullptr : &scratch;
                if (sc) {
                    ASSERT_TRUE(compose_scratch_init(sc, c.out_w, c.out_h));
                }
                // The two outputs start with different fills, 0 and 1, so pixels that neither call
                // writes cannot compare equal.
                std::vector<uint32_t> whole((size_t)c.out_w * c.out_h), from_part((size_t)c.out_w * c.out_h, 1u);
                scale_view(sc, src.data(), c.src_w, c.src_h, c.view, whole.data(), c.out_w, c.out_h);
                scale_view_part(sc, part.data(), stride, r, c.src_w, c.src_h, c.view, from_part.data(), c.out_w,
                                c.out_h);
                if (sc) compose_scratch_free(sc);
                ASSERT_EQ(from_part, whole) << c.name << " view " << c.view.x << "," << c.view.y << "," << c.view.w
                                            << "," << c.view.h << " path " << path << " margin " << margin;
            }
        }
    }
    // A part that misses the view is never read outside its bounds: its edge pixels stand in.
    std::vector<uint32_t> src = noise_image(100, 100, 3);
    // The part covers columns and rows 10 to 13 only, while the view starts at 60.5, so each
    // sample falls right of and below it.
    std::vector<uint32_t> part = copy_part(src, 100, ImageRect{10, 10, 4, 4}, 4), out(50 * 50);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 50, 50));
    for (ComposeScratch* sc : {&scratch, (ComposeScratch*)nullptr}) {
        scale_view_part(sc, part.data(), 4, ImageRect{10, 10, 4, 4}, 100, 100, ViewRect{60.5f, 60.5f, 25, 25},
                        out.data(), 50, 50);
        for (uint32_t p : out)
            for (int shift = 0; shift <= 16; shift += 8) {
                int lo = 255, hi = 0;
                // Rows and columns 12 and 13 are the part's last two. A sample clamped to the
                // bottom right corner can at most mix these, so each channel must lie within their
                // range, widened by 1 for rounding.
                for (int y = 12; y < 14; y++)
                    for (int x = 12; x < 14; x++) {
                        int v = (int)(src[(size_t)y * 100 + x] >> shift) & 0xFF;
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                int v = (int)(p >> shift) & 0xFF;
                ASSERT_GE(v, lo - 1);
                ASSERT_LE(v, hi + 1);
            }
    }
    compose_scratch_free(&scratch);
}

// A frame resampled band by band (the recorder finishes each band while it is in the cache) is
// the frame resampled whole, for every way of sampling (copy, 2:1 box, tables, the slow path
// without a scratch, black), on parts with padded rows, whatever the band height; and no band
// writes outside its own rows.
TEST(ScaleView, BandsGiveTheWholeFrame) {
    // The names tell which way of sampling a case reaches: a step of exactly 1 or 2 on whole
    // pixels for copy and box, 0.5 for zoom2, 1000 / 320 = 3.125 for four_taps. The view of
    // past_the_edge ends at column 660.5 of 640, and a width of 0 must come out black in bands
    // too.
    const ScaleCase cases[] = {
        {"copy", 640, 360, 320, 180, {100, 50, 320, 180}, true},
        {"box", 640, 360, 320, 180, {0, 0, 640, 360}, true},
        {"zoom2", 640, 360, 320, 180, {83.3f, 47.7f, 160, 90}, false},
        {"four_taps", 1280, 720, 320, 180, {3.3f, 7.7f, 1000, 563}, false},
        {"past_the_edge", 640, 360, 101, 57, {600.5f, 330.25f, 60, 34}, false},
        {"empty_view", 640, 360, 64, 36, {0, 0, 0, 36}, false},
    };
    for (const ScaleCase& c : cases) {
        std::vector<uint32_t> src = noise_image(c.src_w, c.src_h, 5u);
        const ImageRect r = scale_view_footprint(c.view, c.src_w, c.src_h, 4);
        const int stride = r.w + 5;
        std::vector<uint32_t> part = copy_part(src, c.src_w, r, stride);
        for (int path = 0; path < 3; path++) {
            ComposeScratch scratch;
            set_path(&scratch, path == 1 ? Path::scalar : Path::widest);
            // Path 2 passes no scratch at all. The local one is then neither initialised nor
            // freed, which is why both calls are guarded by sc.
            ComposeScratch* sc = path == 2 ? nullptr : &scratch;
            if (sc) {
                ASSERT_TRUE(compose_scratch_init(sc, c.out_w, c.out_h));
            }
            std::vector<uint32_t> whole((size_t)c.out_w * c.out_h);
            scale_view_part(sc, part.data(), stride, r, c.src_w, c.src_h, c.view, whole.data(), c.out_w, c.out_h);
            // Heights that do not divide the frame leave a short last band: 180 rows in bands of 7
            // make 25 full bands and one of 5. The final entry does the whole frame in a single
            // band.
            for (int band_rows : {1, 2, 7, 32, c.out_h}) {
                const ViewScalePlan plan =
                    scale_view_plan(sc, part.data(), stride, r, c.src_w, c.src_h, c.view, c.out_w, c.out_h);
                std::vector<uint32_t> banded((size_t)c.out_w * c.out_h);
                // The band with a guard row on either side.
                std::vector<uint32_t> band((size_t)c.out_w * (band_rows + 2), 0xA5A5A5A5u);
                for (int row = 0; row < c.out_h; row += band_rows) {
                    const int end = std::min(c.out_h, row + band_rows);
                    // Row numbers count from the top of the full frame with end exclusive, while
                    // the pointer is where the band's own first row goes. It is one row into the
                    // buffer, past the upper guard.
                    scale_view_rows(sc, plan, band.data() + c.out_w, row, end);
                    for (int i = 0; i < c.out_w; i++) {
                        ASSERT_EQ(band[i], 0xA5A5A5A5u) << c.name << " above the band at row " << row;
                        ASSERT_EQ(band[(size_t)(band_rows + 1) * c.out_w + i], 0xA5A5A5A5u)
                            << c.name << " below the band at row " << row;
                    }
                    // Copies just the rows this band produced, skipping the guard row. For the
                    // last band of 7 in 180 rows, row is 175 and end is 180, so 5 rows are taken
                    // and older rows lower in the buffer stay out.
                    std::copy(band.begin() + c.out_w, band.begin() + (size_t)(end - row + 1) * c.out_w,
                              banded.begin() + (size_t)row * c.out_w);
                }
                ASSERT_EQ(banded, whole) << c.name << " path " << path << " in bands of " << band_rows << " rows";
            }
            if (sc) compose_scratch_free(sc);
        }
    }
}

// The vector paths compute the portable fixed-point code's integers, so they give its bytes,
// whatever the width (odd, around and between the 4- and 8-column vector steps), the part's
// row stride, the filter (two taps when magnifying, four when shrinking) or the zoom (magnified
// views take the AVX2 pass's one-load window), and the same for the whole-pixel 2:1 box.
void check_vector_path_against_portable(Path vector) {
    struct Case {
        int src_w, src_h;
        ImageRect part;
        int stride_pad;
        ViewRect view;
        int out_w, out_h;
    };
    std::vector<Case> cases = {
        {1920, 1080, {0, 0, 1920, 1080}, 0, {523.3f, 217.7f, 960, 540}, 1920, 1080},   // zoom 2
        {2560, 1440, {300, 160, 1952, 1112}, 9, {796.3f, 446.7f, 960, 540}, 1920, 1080},  // zoom 2, a part
        {1920, 1080, {0, 0, 1920, 1080}, 0, {320.4f, 180.6f, 1280, 720}, 1920, 1080},  // zoom 1.5
        {1920, 1080, {0, 0, 1920, 1080}, 0, {0.37f, 0.81f, 1919, 1079}, 1920, 1080},   // step ~1, no window
        {3840, 2160, {0, 0, 3840, 2160}, 0, {0.37f, 0.61f, 3838, 2158}, 1920, 1080},   // four taps
        {3840, 2160, {100, 50, 3400, 2000}, 5, {133.3f, 77.7f, 3200, 1800}, 1920, 1080},  // four taps, a part
        {1920, 1080, {0, 0, 1920, 1080}, 0, {1440.2f, 810.4f, 480, 270}, 1920, 1080},  // zoom 4 at the corner
        {1920, 1080, {0, 0, 1920, 1080}, 0, {1919.5f, 1079.5f, 8, 8}, 64, 64},          // past the last pixel
    };
    // Each width is run through five kinds of sampling or fewer tables would see the row tails: 7,
    // 8 and 9 sit around one 8-column step, and 1 to 3 are narrower than even a 4-column step.
    for (int out_w : {1, 2, 3, 5, 7, 8, 9, 11, 13, 15, 17, 31, 33, 99, 101}) {
        cases.push_back({640, 480, {0, 0, 640, 480}, 0, {10.5f, 20.25f, out_w * 0.45f, 40.3f}, out_w, 63});
        cases.push_back({640, 480, {20, 30, 600, 400}, 3, {30.7f, 41.1f, out_w * 2.37f, 120.9f}, out_w, 47});
        // The width cancels out, so each of these views ends at column 630.5 of 640 whatever out_w
        // is, which keeps the last samples near the right edge.
        cases.push_back({640, 480, {0, 0, 640, 480}, 0, {630.5f - out_w * 0.5f, 2.5f, out_w * 0.5f, 30}, out_w, 60});
        // Whole pixels at step 2: the exact 2 x 2 box.
        cases.push_back({640, 480, {10, 20, 620, 440}, 5, {13, 21, 2.0f * out_w, 2 * 47}, out_w, 47});
    }
    for (const Case& c : cases) {
        const int stride = c.part.w + c.stride_pad;
        // The noise is made directly as the grabbed part, padding included. The full image is
        // never built, as src_w and src_h only place the part; both paths read the same buffer.
        std::vector<uint32_t> part = noise_image(stride, c.part.h, 23u + (uint32_t)c.out_w);
        auto run = [&](Path p) {
            ComposeScratch scratch;
            set_path(&scratch, p);
            // EXPECT is used because ASSERT expands to a plain return, which does not compile in a
            // lambda that returns a vector.
            EXPECT_TRUE(compose_scratch_init(&scratch, c.out_w, c.out_h));
            std::vector<uint32_t> out((size_t)c.out_w * c.out_h, 0x12345678u);
            scale_view_part(&scratch, part.data(), stride, c.part, c.src_w, c.src_h, c.view, out.data(), c.out_w,
                            c.out_h);
            compose_scratch_free(&scratch);
            return out;
        };
        const std::vector<uint32_t> want = run(Path::scalar), got = run(vector);
        // The paths must agree bit for bit, alpha included, which is stricter than the tolerance
        // of 1 against the float reference. It makes the output independent of the processor it
        // was computed on.
        for (size_t k = 0; k < want.size(); k++)
            ASSERT_EQ(got[k], want[k]) << path_name(vector) << ", view " << c.view.x << "," << c.view.y << " "
                                       << c.view.w << "x" << c.view.h << " into " << c.out_w << "x" << c.out_h
                                       << ", pixel " << k % c.out_w << "," << k / c.out_w;
    }
}

// One scratch carried from frame to frame, as the recorder carries it, gives each frame what a
// fresh scratch gives: the tables a resting view reuses are rebuilt whenever the view, the grabbed
// part, the image or the output changes, and after a webcam tile wrote its own over them.
TEST(ScaleView, AScratchCarriedAcrossFramesGivesWhatAFreshOneGives) {
    const int out_w = 320, out_h = 180;
    std::vector<uint32_t> small = noise_image(640, 360, 9u), large = noise_image(800, 450, 10u);
    std::vector<uint32_t> cam = noise_image(64, 48, 11u), tile(48 * 48);
    // The two views differ only in y, by 0.05 of a pixel, so a reuse check that rounded the view
    // or left out y would keep stale tables.
    const ViewRect resting{83.3f, 47.7f, 160, 90}, nudged{83.3f, 47.75f, 160, 90};
    struct Frame {
        const char* name;
        const std::vector<uint32_t>* src;
        int src_w, src_h;
        ViewRect view;
        ImageRect part;
        int w, h;
        bool tile_first;
    };
    // The order matters, as each frame is judged by what the one before left in the carried
    // scratch. The nudge changes only the view and "part moved" changes only the part's origin, by
    // (2, 1) at the same size; "back" returns to the first setup after others have replaced its
    // tables.
    const Frame frames[] = {
        {"first", &small, 640, 360, resting, {0, 0, 640, 360}, out_w, out_h, false},
        {"resting", &small, 640, 360, resting, {0, 0, 640, 360}, out_w, out_h, false},
        {"after a tile", &small, 640, 360, resting, {0, 0, 640, 360}, out_w, out_h, true},
        {"nudged", &small, 640, 360, nudged, {0, 0, 640, 360}, out_w, out_h, false},
        {"smaller part", &small, 640, 360, nudged, {60, 30, 200, 120}, out_w, out_h, false},
        {"part moved", &small, 640, 360, nudged, {62, 31, 200, 120}, out_w, out_h, false},
        {"larger image", &large, 800, 450, nudged, {0, 0, 800, 450}, out_w, out_h, false},
        {"smaller output", &large, 800, 450, nudged, {0, 0, 800, 450}, 200, 100, false},
        {"back", &small, 640, 360, resting, {0, 0, 640, 360}, out_w, out_h, false},
    };
    for (Path path : kPaths) {
        ComposeScratch carried;
        set_path(&carried, path);
        ASSERT_TRUE(compose_scratch_init(&carried, out_w, out_h));
        for (const Frame& f : frames) {
            // The tile goes through the carried scratch alone, right before a frame whose view,
            // part and sizes equal the previous one's. Reuse based on those values alone would
            // then sample with the tile's tables.
            if (f.tile_first) render_pip_tile(&carried, tile.data(), 48, 48, cam.data(), 64, 48, 64, true, 1.0f);
            const std::vector<uint32_t> part = copy_part(*f.src, f.src_w, f.part, f.part.w);
            ComposeScratch fresh;
            set_path(&fresh, path);
            // The fresh scratch gets the same path and full size as the carried one, even for the
            // smaller output, so history is the only difference between them.
            ASSERT_TRUE(compose_scratch_init(&fresh, out_w, out_h));
            std::vector<uint32_t> want((size_t)f.w * f.h), got((size_t)f.w * f.h);
            scale_view_part(&fresh, part.data(), f.part.w, f.part, f.src_w, f.src_h, f.view, want.data(), f.w, f.h);
            scale_view_part(&carried, part.data(), f.part.w, f.part, f.src_w, f.src_h, f.view, got.data(), f.w, f.h);
            compose_scratch_free(&fresh);
            ASSERT_EQ(got, want) << f.name << " on the " << path_name(path) << " path";
        }
        compose_scratch_free(&carried);
    }
}

TEST(ScaleView, Sse2GivesThePortableBytes) {
    check_vector_path_against_portable(Path::sse2);
}

TEST(ScaleView, Avx2GivesThePortableBytes) {
    // Widest means AVX2 only where the processor has it. Without the skip, the test would pass on
    // other machines without running any AVX2 code.
    if (!cpu_has_avx2()) GTEST_SKIP() << "this machine has no AVX2";
    check_vector_path_against_portable(Path::widest);
}

// Black here is the all-zero pixel, alpha included, unlike the opaque pixels of a normal view. The
// views cover a NaN origin, an infinite width, a zero width and a negative height, and a null
// image with a good view must end the same way.
TEST(ScaleView, NoImageOrBrokenViewGivesBlack) {
    std::vector<uint32_t> src = noise_image(64, 64, 1);
    std::vector<uint32_t> out(32 * 32, 0xABCDEF01u);
    ComposeScratch scratch;
    ASSERT_TRUE(compose_scratch_init(&scratch, 32, 32));
    const ViewRect bad[] = {{NAN, 0, 10, 10}, {0, 0, INFINITY, 10}, {0, 0, 0, 10}, {0, 0, 10, -1}};
    for (const ViewRect& v : bad) {
        // Refilled for each view, because the zeros left by the previous one would hide a call
        // that returns without writing.
        std::fill(out.begin(), out.end(), 0xABCDEF01u);
        scale_view(&scratch, src.data(), 64, 64, v, out.data(), 32, 32);
        for (uint32_t p : out) ASSERT_EQ(p, 0u);
    }
    std::fill(out.begin(), out.end(), 0xABCDEF01u);
    scale_view(&scratch, nullptr, 64, 64, ViewRect{0, 0, 64, 64}, out.data(), 32, 32);
    for (uint32_t p : out) ASSERT_EQ(p, 0u);
    compose_scratch_free(&scratch);
}

TEST(SampleBilinear, MatchesTheFloatSamplerAndClampsAtEdges) {
    // 2 x 2: red 0, 100 / 200, 50 across the corners.
    const uint32_t img[4] = {0x000000, 0x640000, 0xC80000, 0x320000};
    struct Case {
        float x, y;
        uint32_t red;
    } cases[] = {
        {0, 0, 0},      {1, 0, 100},      {0, 1, 200},   {1, 1, 50},
        {0.5f, 0, 50},  {0.5f, 0.5f, 88}, {5, 5, 50},    {-3, -3, 0},
        // Left of column 0 the fraction still mixes columns 0 and 1.
        {-0.5f, 0, 50}, {-1.25f, 0, 75}, {1.5f, 0, 100},
    };
    // Worked values: at (0.5, 0.5) the mean of 0, 100, 200 and 50 is 87.5, which rounds to 88. At
    // x = -1.25 the fraction above the floor of -2 is 0.75, and mixing columns 0 and 1 with it
    // gives 75. At x = 1.5 both columns clamp to column 1, so the result stays 100.
    for (const Case& c : cases) {
        EXPECT_EQ(sample_bilinear(img, 2, 2, c.x, c.y), c.red << 16) << c.x << "," << c.y;
        EXPECT_EQ(ref_sample_bilinear(img, 2, 2, c.x, c.y), c.red << 16) << c.x << "," << c.y;
    }
    std::vector<uint32_t> src = noise_image(37, 23, 8);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> pos(-5.0f, 45.0f);
    // Positions from -5 to 45 overrun the 37 x 23 image on all four sides, so clamping is tested
    // along with the interior.
    for (int k = 0; k < 5000; k++) {
        float x = pos(rng), y = pos(rng);
        uint32_t p = sample_bilinear(src.data(), 37, 23, x, y);
        // The two samplers must agree exactly, with no tolerance. The source's alpha bytes are
        // random, so the zero alpha checked next has to be made by the sampler.
        ASSERT_EQ(p, ref_sample_bilinear(src.data(), 37, 23, x, y));
        ASSERT_EQ(p >> 24, 0u);  // alpha byte 0
    }
}

}  // namespace
