// Dissolve pattern: clustered noise ranks, computed once, deterministic. Main thread.
#include "draw/dissolve.h"

#include <cmath>
#include <cstdint>

namespace {

// Ranks the cells of a 32 x 32 grid so a fade can reveal them in clumps. The first valid lookup
// runs build, which mixes two smooth noise grids with per-cell jitter, sorts the cells by the
// result and stores each position as a rank. The ranks are a permutation of 0..1023, so exactly
// dissolve_threshold(level) cells rank below that threshold, and cells below it stay below the
// higher levels' thresholds.
bool g_built = false;
uint16_t g_rank[DISSOLVE_CELLS];
int g_threshold[DISSOLVE_LEVELS];

struct Mulberry32 {
    uint32_t state;
    double next() {
        state += 0x6D2B79F5u;
        uint32_t z = state;
        z = (z ^ (z >> 15)) * (z | 1u);
        z ^= z + ((z ^ (z >> 7)) * (z | 61u));
        return double(z ^ (z >> 14)) / 4294967296.0;
    }
};

double ease(double f) { return (3.0 - 2.0 * f) * f * f; }

// Bilinear blend of an n x n grid stretched over 32 cells, with eased weights; indices wrap, so
// the pattern tiles.
double noise(const double* grid, int n, double x, double y) {
    double u = x / 32.0 * n, v = y / 32.0 * n;
    double fi = std::floor(u), fk = std::floor(v);
    double a = ease(u - fi), b = ease(v - fk);
    int i = int(fi), k = int(fk);
    int i0 = ((i % n) + n) % n, i1 = (i0 + 1) % n;
    int k0 = ((k % n) + n) % n, k1 = (k0 + 1) % n;
    double top = grid[k0 * n + i0] + (grid[k0 * n + i1] - grid[k0 * n + i0]) * a;
    double bottom = grid[k1 * n + i0] + (grid[k1 * n + i1] - grid[k1 * n + i0]) * a;
    return top + (bottom - top) * b;
}

void build() {
    if (g_built) return;
    Mulberry32 rng{24301u};
    double coarse[36], fine[144];
    // The draw order fixes the pattern: 36 coarse values, 144 fine ones, then one per cell, row by
    // row.
    for (double& c : coarse) c = rng.next();
    for (double& f : fine) f = rng.next();

    double value[DISSOLVE_CELLS];
    int order[DISSOLVE_CELLS];
    for (int row = 0; row < 32; ++row) {
        for (int col = 0; col < 32; ++col) {
            double r = rng.next();
            double f = noise(fine, 12, col + 0.5, row + 0.5);
            double c = noise(coarse, 6, col + 0.5, row + 0.5);
            int i = row * 32 + col;
            value[i] = ((0.5 * f + c) / 1.5) * 0.55 + r * 0.45;
            order[i] = i;
        }
    }
    // Insertion sort keeps this free of library allocation and is stable on the index.
    for (int i = 1; i < DISSOLVE_CELLS; ++i) {
        int cell = order[i];
        int j = i - 1;
        while (j >= 0 && (value[order[j]] > value[cell] ||
                          (value[order[j]] == value[cell] && order[j] > cell))) {
            order[j + 1] = order[j];
            --j;
        }
        order[j + 1] = cell;
    }
    for (int pos = 0; pos < DISSOLVE_CELLS; ++pos) g_rank[order[pos]] = uint16_t(pos);

    for (int j = 1; j <= 11; ++j) {
        double t = j / 12.0;
        // Level 6 has t = 0.5 and gives 512 cells; level 1 works out at 20.1 and gives 20.
        int th = int(std::floor((3.0 - 2.0 * t) * t * t * 1024.0 + 0.5));
        g_threshold[j] = th < 1 ? 1 : th;
    }
    g_threshold[0] = 0;
    g_built = true;
}

}  // namespace

int dissolve_rank(int cell) {
    if (cell < 0 || cell >= DISSOLVE_CELLS) return DISSOLVE_CELLS;
    build();
    return g_rank[cell];
}

int dissolve_threshold(int level) {
    if (level < 1) return 0;
    if (level >= DISSOLVE_LEVELS) return DISSOLVE_CELLS;
    build();
    return g_threshold[level];
}

int dissolve_level(double seconds) {
    if (std::isnan(seconds) || seconds < 0.0) return 0;
    // The tiny addend keeps a quotient just under a whole number from losing a level. The test
    // against 12 comes before the int conversion, so huge times cannot overflow it.
    double l = std::floor(seconds / 0.03 + 0.000000001);
    if (l >= 12.0) return 12;
    return int(l);
}
