// Dissolve pattern: thresholds, levels and the rank permutation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "draw/dissolve.h"

namespace {

TEST(Dissolve, Thresholds) {
    // The values follow 1024 * a * a * (3 - 2a) with a = level / 12, rounded: level 1 gives 20.1,
    // so 20 cells. Levels outside 0..12 are clamped.
    const int expected[13] = {0, 20, 76, 160, 265, 385, 512, 639, 759, 864, 948, 1004, 1024};
    for (int level = 0; level <= 12; ++level)
        EXPECT_EQ(dissolve_threshold(level), expected[level]) << level;
    EXPECT_EQ(dissolve_threshold(-3), 0);
    EXPECT_EQ(dissolve_threshold(40), 1024);
}

TEST(Dissolve, Levels) {
    struct {
        double t;
        int level;
    } cases[] = {
        {0.0, 0}, {0.0299, 0}, {0.03, 1}, {0.06, 2}, {0.09, 3}, {0.33, 11},
        {0.36, 12}, {5.0, 12}, {-0.1, 0}, {NAN, 0}, {1e300, 12},
    };
    // Levels change every 0.03. Exact multiples must already reach the new level despite binary
    // rounding, and 1e300 must be limited before any conversion to int.
    for (auto& k : cases) EXPECT_EQ(dissolve_level(k.t), k.level) << k.t;
}

// Since each rank occurs once, a threshold of n lights exactly n cells. An index outside the grid
// gets 1024, which is below no threshold, so it is never lit.
TEST(Dissolve, RanksArePermutation) {
    bool seen[1024] = {};
    for (int i = 0; i < 1024; ++i) {
        int r = dissolve_rank(i);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 1024);
        EXPECT_FALSE(seen[r]) << "rank " << r << " twice";
        seen[r] = true;
    }
    EXPECT_EQ(dissolve_rank(-1), 1024);
    EXPECT_EQ(dissolve_rank(1024), 1024);
}

// The pattern rebuilt independently here, to pin the generator, the draw order and the
// noise blend: the coarse grid's first value is the generator's first draw from 24301.
uint32_t g_state;
double draw() {
    g_state += 0x6D2B79F5u;
    uint32_t z = g_state;
    z = (z ^ (z >> 15)) * (z | 1u);
    z ^= z + ((z ^ (z >> 7)) * (z | 61u));
    return double(z ^ (z >> 14)) / 4294967296.0;
}

// All values come from one sequence: 36 coarse, 144 fine, then one per cell, row by row. Any
// change in that order shifts everything after it.
TEST(Dissolve, ClusteredRanksMatchAnIndependentBuild) {
    g_state = 24301;
    double coarse[36], fine[144];
    for (double& v : coarse) v = draw();
    for (double& v : fine) v = draw();
    auto noise = [](const double* g, int n, double x, double y) {
        double u = x / 32 * n, v = y / 32 * n;
        int i = int(std::floor(u)), k = int(std::floor(v));
        double a = u - i, b = v - k;
        a = (3 - 2 * a) * a * a;
        b = (3 - 2 * b) * b * b;
        // Indices wrap, so the pattern tiles: in the coarse grid, the right neighbour of column 5
        // is column 0.
        auto at = [&](int ii, int kk) { return g[(kk % n) * n + (ii % n)]; };
        double r0 = at(i, k) * (1 - a) + at(i + 1, k) * a;
        double r1 = at(i, k + 1) * (1 - a) + at(i + 1, k + 1) * a;
        return r0 * (1 - b) + r1 * b;
    };
    double value[1024];
    for (int row = 0; row < 32; ++row)
        for (int col = 0; col < 32; ++col) {
            double r = draw();
            double f = noise(fine, 12, col + 0.5, row + 0.5);
            double c = noise(coarse, 6, col + 0.5, row + 0.5);
            value[row * 32 + col] = ((0.5 * f + c) / 1.5) * 0.55 + r * 0.45;
        }
    int mismatches = 0;
    for (int i = 0; i < 1024; ++i) {
        // Rank is the number of cells with a smaller value. Ties go to the lower index, which
        // keeps ranks unique.
        int rank = 0;
        for (int j = 0; j < 1024; ++j)
            if (value[j] < value[i] || (value[j] == value[i] && j < i)) ++rank;
        mismatches += rank != dissolve_rank(i);
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
