// Test pictures the benchmarks share.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

// w x h pixels of noise, the same on every run: nothing for a routine to skip or predict.
inline std::vector<uint32_t> noise_image(int w, int h) {
    std::mt19937 rng(1234);
    std::vector<uint32_t> img((size_t)w * h);
    for (uint32_t& p : img) p = rng();
    return img;
}
