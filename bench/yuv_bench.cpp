// Per-frame cost of the two routines every recorded frame passes through: the BGRA to I420
// conversion for the encoder and the resampling of the zoom camera's view, each of our paths
// (portable, SSE2, AVX2) beside libyuv.
//
// libyuv is a speed reference only; it can replace neither routine. Its ARGBToI420 is BT.601
// (the version in Debian 12 has no BT.709 conversion from ARGB), while the recording is tagged
// and converted as BT.709. Its ARGBScale takes a source rectangle in whole pixels, so it cannot
// place the view at the sub-pixel positions the gliding camera produces; it is timed on the
// same rectangle rounded to whole pixels.
#include "bench/bench_images.h"
#include "platform/cpu_features.h"
#include "platform/ffmpeg/bgra_yuv.h"
#include "recorder/frame_compositing.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// ---- BGRA to I420 ----

enum ConvertImpl { CONVERT_PORTABLE, CONVERT_SSE2, CONVERT_AVX2, CONVERT_LIBYUV_BT601 };
const char* const kConvertNames[] = {"portable", "sse2", "avx2", "libyuv ARGBToI420 (BT.601)"};

void BM_BgraToI420(benchmark::State& state) {
    const int w = (int)state.range(0), h = (int)state.range(1);
    const ConvertImpl impl = (ConvertImpl)state.range(2);
    if (impl == CONVERT_AVX2 && !cpu_has_avx2()) {
        state.SkipWithError("this machine has no AVX2");
        return;
    }
    const std::vector<uint32_t> src = noise_image(w, h);
    std::vector<uint8_t> y((size_t)w * h), u((size_t)w * h / 4), v((size_t)w * h / 4);
    for (auto _ : state) {
        switch (impl) {
        case CONVERT_PORTABLE:
            bgra_to_i420_portable(src.data(), w, w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2);
            break;
        case CONVERT_SSE2:
            bgra_to_i420_sse2(src.data(), w, w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2);
            break;
        case CONVERT_AVX2:
            bgra_to_i420_avx2(src.data(), w, w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2);
            break;
        case CONVERT_LIBYUV_BT601:
            libyuv::ARGBToI420((const uint8_t*)src.data(), w * 4, y.data(), w, u.data(), w / 2, v.data(), w / 2, w,
                               h);
            break;
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " " + kConvertNames[impl]);
}

void convert_args(benchmark::internal::Benchmark* b) {
    for (auto size : {std::pair<int, int>{1920, 1080}, {3840, 2160}})
        for (int impl : {CONVERT_PORTABLE, CONVERT_SSE2, CONVERT_AVX2, CONVERT_LIBYUV_BT601})
            b->Args({size.first, size.second, impl});
}
BENCHMARK(BM_BgraToI420)->Apply(convert_args)->Unit(benchmark::kMicrosecond);

// ---- the view resampler ----

// The recorder resamples a grabbed part of the monitor (scale_view_part); `part` is where that
// part lies on the monitor.
struct ViewCase {
    const char* name;
    int monitor_w, monitor_h;
    ImageRect part;
    ViewRect view;
    int out_w, out_h;
    bool libyuv;  // time libyuv too (once per whole-pixel rectangle)
};

const ViewCase kViews[] = {
    // Zoom 2 on a 2560 x 1440 monitor: the view glides, the part holds it with a margin.
    {"zoom2 960x540 from a 1952x1112 part", 2560, 1440, {300, 160, 1952, 1112}, {796.3f, 446.7f, 960, 540}, 1920,
     1080, true},
    {"zoom1.5 1280x720 on 1920x1080", 1920, 1080, {0, 0, 1920, 1080}, {320.4f, 180.6f, 1280, 720}, 1920, 1080, true},
    // Zoom 1 on a 3840 x 2160 monitor: whole pixels take the exact 2:1 box, a glide the taps.
    {"zoom1 3840x2160 box", 3840, 2160, {0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 1920, 1080, true},
    {"zoom1 3840x2160 four-tap", 3840, 2160, {0, 0, 3840, 2160}, {0.37f, 0.61f, 3838, 2158}, 1920, 1080, false},
};

enum ScaleImpl { SCALE_SSE2, SCALE_AVX2, SCALE_LIBYUV_BILINEAR, SCALE_LIBYUV_BOX };
const char* const kScaleNames[] = {"sse2", "avx2", "libyuv bilinear (whole pixels)", "libyuv box (whole pixels)"};

void BM_ScaleView(benchmark::State& state) {
    const ViewCase& c = kViews[state.range(0)];
    const ScaleImpl impl = (ScaleImpl)state.range(1);
    if (impl == SCALE_AVX2 && !cpu_has_avx2()) {
        state.SkipWithError("this machine has no AVX2");
        return;
    }
    const std::vector<uint32_t> part = noise_image(c.part.w, c.part.h);
    std::vector<uint32_t> out((size_t)c.out_w * c.out_h);
    ComposeScratch scratch;
    scratch.force_sse2 = impl == SCALE_SSE2;
    compose_scratch_init(&scratch, c.out_w, c.out_h);
    // libyuv's source: the view's rectangle rounded to whole pixels, inside the part.
    const int lx = (int)std::floor(c.view.x) - c.part.x, ly = (int)std::floor(c.view.y) - c.part.y;
    const uint8_t* lsrc = (const uint8_t*)(part.data() + (size_t)ly * c.part.w + lx);
    const int lw = (int)std::lround(c.view.w), lh = (int)std::lround(c.view.h);
    for (auto _ : state) {
        if (impl == SCALE_SSE2 || impl == SCALE_AVX2)
            scale_view_part(&scratch, part.data(), c.part.w, c.part, c.monitor_w, c.monitor_h, c.view, out.data(),
                            c.out_w, c.out_h);
        else
            libyuv::ARGBScale(lsrc, c.part.w * 4, lw, lh, (uint8_t*)out.data(), c.out_w * 4, c.out_w, c.out_h,
                              impl == SCALE_LIBYUV_BOX ? libyuv::kFilterBox : libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    compose_scratch_free(&scratch);
    state.SetLabel(std::string(c.name) + " " + kScaleNames[impl]);
}

void scale_args(benchmark::internal::Benchmark* b) {
    for (int v = 0; v < (int)(sizeof(kViews) / sizeof(kViews[0])); v++) {
        b->Args({v, SCALE_SSE2});
        b->Args({v, SCALE_AVX2});
        if (kViews[v].libyuv) {
            b->Args({v, SCALE_LIBYUV_BILINEAR});
            b->Args({v, SCALE_LIBYUV_BOX});
        }
    }
}
BENCHMARK(BM_ScaleView)->Apply(scale_args)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
