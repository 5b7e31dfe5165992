// The encoder's colour conversion: limited-range BT.709 within 1 of the exact formula on every
// sample, the vector path equal to the portable one, known colours where they belong.
#include "platform/ffmpeg/bgra_yuv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// A picture goes in as 32-bit pixels and comes back as a full-size luma plane and two chroma
// planes of half the width and height, here stored tightly with no bytes between rows. The formula
// and known-colour tests get their planes through convert; check_against_portable lays out padded
// rows of its own to compare a path with the portable code. Each chroma plane holds w * h / 4
// samples, so the sizes passed here must be even.
struct Planes {
    int w, h;
    std::vector<uint8_t> y, u, v;
    Planes(int w_, int h_) : w(w_), h(h_), y((size_t)w_ * h_, 0), u((size_t)w_ * h_ / 4, 0), v((size_t)w_ * h_ / 4, 0) {}
};

// The source stride counts pixels, not bytes, and equals w because src has no row padding; the
// chroma strides are w / 2.
Planes convert(const std::vector<uint32_t>& src, int w, int h, bool portable) {
    Planes p(w, h);
    (portable ? bgra_to_i420_portable : bgra_to_i420)(src.data(), w, w, h, p.y.data(), w, p.u.data(), w / 2,
                                                       p.v.data(), w / 2);
    return p;
}

// Shift 16 takes red, 8 green and 0 blue. The top byte is never read.
double ch(uint32_t p, int shift) { return (double)((p >> shift) & 0xFF); }

TEST(BgraToI420, WithinOneOfTheFormulaAndBothPathsAgree) {
    // Odd multiples of 2 exercise the tails after the 16-pixel steps.
    for (auto size : {std::pair<int, int>{64, 32}, {1920, 8}, {100, 64}, {2, 2}, {38, 6}}) {
        const int w = size.first, h = size.second;
        // Seeding from the size gives each size the same pixels on every run, so a failure can be
        // repeated.
        std::mt19937 rng(w * 31 + h);
        std::vector<uint32_t> src((size_t)w * h);
        // The top byte is random too, so a path that mixed it into a sample would miss the
        // formula.
        for (uint32_t& p : src) p = rng();
        Planes fast = convert(src, w, h, false), portable = convert(src, w, h, true);
        // With both results equal, checking only the fast one against the formula below covers the
        // portable one as well.
        EXPECT_EQ(fast.y, portable.y) << w << "x" << h;
        EXPECT_EQ(fast.u, portable.u) << w << "x" << h;
        EXPECT_EQ(fast.v, portable.v) << w << "x" << h;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                uint32_t p = src[(size_t)j * w + i];
                // The weights add up to 0.858824, which is 219/255, so white gives 16 + 219 = 235.
                double y = 16 + 0.182586 * ch(p, 16) + 0.614231 * ch(p, 8) + 0.062007 * ch(p, 0);
                ASSERT_LE(std::fabs(fast.y[(size_t)j * w + i] - y), 1.0) << i << "," << j;
            }
        for (int j = 0; j < h / 2; j++)
            for (int i = 0; i < w / 2; i++) {
                // One chroma sample stands for the mean of a 2x2 block: i = 1, j = 0 averages
                // columns 2 and 3 of rows 0 and 1.
                double r = 0, g = 0, b = 0;
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++) {
                        uint32_t p = src[(size_t)(2 * j + dy) * w + 2 * i + dx];
                        r += ch(p, 16) / 4;
                        g += ch(p, 8) / 4;
                        b += ch(p, 0) / 4;
                    }
                // Each row of chroma weights adds up to zero, so equal r, g and b leave exactly
                // 128.
                double u = 128 - 0.100644 * r - 0.338572 * g + 0.439216 * b;
                double v = 128 + 0.439216 * r - 0.398942 * g - 0.040274 * b;
                ASSERT_LE(std::fabs(fast.u[(size_t)j * (w / 2) + i] - u), 1.0) << i << "," << j;
                ASSERT_LE(std::fabs(fast.v[(size_t)j * (w / 2) + i] - v), 1.0) << i << "," << j;
            }
    }
}

// Each vector path (and the choice bgra_to_i420 makes) against the portable one, byte for byte:
// widths around and between the vector steps (16 and 32 pixels), odd widths and heights (the
// last column and row are left out), rows of every plane further apart than their width. The
// padding between rows must come back untouched.
using Path = bool (*)(const uint32_t*, int, int, int, uint8_t*, int, uint8_t*, int, uint8_t*, int);

void check_against_portable(Path path, const char* name) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{2, 2},  {14, 4},  {16, 2},  {30, 6},   {32, 4},   {34, 2},    {46, 8},   {62, 2},
                          {64, 6}, {66, 4},  {94, 10}, {96, 2},   {98, 4},   {127, 9},   {33, 5},   {1, 4},
                          {5, 1},  {3, 3},   {1922, 4}, {1920, 6}, {3838, 2}, {1279, 11}};
    for (const Size& sz : sizes) {
        for (int pad : {0, 7}) {
            const int w = sz.w, h = sz.h;
            // Even with pad 0 the output rows keep a gap, 3 bytes for luma and 1 for chroma, which
            // also keeps c_stride above zero at width 1.
            const int src_stride = w + pad, y_stride = w + pad + 3, c_stride = w / 2 + pad + 1;
            std::mt19937 rng(w * 131 + h * 7 + pad);
            std::vector<uint32_t> src((size_t)src_stride * h);
            for (uint32_t& p : src) p = rng();
            auto planes = [&](bool portable) {
                // All three planes share one buffer filled with 0xA5, so a single comparison
                // covers samples, row gaps and the spare chroma row. For 127x9 with pad 7, luma
                // takes 137 * 9 = 1233 bytes and each chroma plane 71 * 5 = 355, of which four
                // rows are used.
                std::vector<uint8_t> out((size_t)y_stride * h + 2 * (size_t)c_stride * (h / 2 + 1), 0xA5);
                uint8_t* y = out.data();
                uint8_t* u = y + (size_t)y_stride * h;
                uint8_t* v = u + (size_t)c_stride * (h / 2 + 1);
                if (portable)
                    bgra_to_i420_portable(src.data(), src_stride, w, h, y, y_stride, u, c_stride, v, c_stride);
                else
                    EXPECT_TRUE(path(src.data(), src_stride, w, h, y, y_stride, u, c_stride, v, c_stride)) << name;
                return out;
            };
            const std::vector<uint8_t> want = planes(true), got = planes(false);
            ASSERT_EQ(got.size(), want.size());
            // A failing k below y_stride * h lies in luma; u and then v follow.
            for (size_t k = 0; k < want.size(); k++)
                ASSERT_EQ(got[k], want[k]) << name << " " << w << "x" << h << " padding " << pad << " at byte " << k;
        }
    }
}

TEST(BgraToI420, Sse2EqualsPortable) {
    // A 2x2 picture is the smallest with a chroma sample: four luma bytes at 0, u at 4, v at 6. A
    // false return means the path is unavailable, so the test skips instead of failing inside
    // check_against_portable.
    std::vector<uint32_t> probe(4, 0);
    std::vector<uint8_t> planes(8);
    if (!bgra_to_i420_sse2(probe.data(), 2, 2, 2, planes.data(), 2, planes.data() + 4, 1, planes.data() + 6, 1))
        GTEST_SKIP() << "this build has no SSE2 path";
    check_against_portable(bgra_to_i420_sse2, "sse2");
}

TEST(BgraToI420, Avx2EqualsPortable) {
    std::vector<uint32_t> probe(4, 0);
    std::vector<uint8_t> planes(8);
    // Asked at run time, since the answer can depend on the processor.
    if (!bgra_to_i420_avx2(probe.data(), 2, 2, 2, planes.data(), 2, planes.data() + 4, 1, planes.data() + 6, 1))
        GTEST_SKIP() << "this build or this machine has no AVX2";
    check_against_portable(bgra_to_i420_avx2, "avx2");
}

TEST(BgraToI420, TheChosenPathEqualsPortable) {
    // The lambda captures nothing, so it converts to a plain Path pointer; it returns true to
    // satisfy the availability check.
    check_against_portable(
        [](const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u, int u_stride,
           uint8_t* v, int v_stride) {
            bgra_to_i420(src, src_stride, w, h, y, y_stride, u, u_stride, v, v_stride);
            return true;
        },
        "chosen");
}

TEST(BgraToI420, KnownColours) {
    struct Case {
        uint32_t bgra;
        int y, u, v;
    };
    // Black and white at the ends of the limited range, grey exactly neutral, the primaries.
    const Case cases[] = {{0xFF000000u, 16, 128, 128}, {0xFFFFFFFFu, 235, 128, 128}, {0x00808080u, 126, 128, 128},
                          {0xFFFF0000u, 63, 102, 240},  {0xFF00FF00u, 173, 42, 26},   {0xFF0000FFu, 32, 240, 118}};
    for (const Case& c : cases) {
        // Sixteen pixels fill one vector step, and two rows are needed for a row of chroma.
        std::vector<uint32_t> src(16 * 2, c.bgra);
        Planes p = convert(src, 16, 2, false);
        for (uint8_t y : p.y) EXPECT_NEAR(y, c.y, 1) << std::hex << c.bgra;
        for (uint8_t u : p.u) EXPECT_NEAR(u, c.u, 1) << std::hex << c.bgra;
        for (uint8_t v : p.v) EXPECT_NEAR(v, c.v, 1) << std::hex << c.bgra;
    }
}

}  // namespace
