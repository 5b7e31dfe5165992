// Per-frame cost of composing a recorded frame: resampling at the zoom levels and downscales the
// recorder meets, the disc routine and the webcam tile, fast routines beside the float reference.
#include "bench/bench_images.h"
#include "recorder/frame_compositing.h"
#include "recorder/frame_compositing_reference.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// One resampling case. The zoom is the source width over the view width: the 960 wide view of a
// 1920 source gives 2, and 3200 of 3840 gives 1.2, which still shrinks because 3200 source pixels
// land on 1920.
struct ViewCase {
    const char* name;
    int src_w, src_h, out_w, out_h;
    // In source pixels, fractions allowed. Each row keeps it inside the source, which is why the
    // subpixel case is 1919 wide: 0.37 + 1919 = 1919.37, still under 1920.
    ViewRect view;
};

// Zoomed views are never whole-pixel aligned while the camera glides; zoom 1 on a 1920 crop is.
const ViewCase kViews[] = {
    {"zoom1", 1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
    {"zoom1_subpixel", 1920, 1080, 1920, 1080, {0.37f, 0.81f, 1919, 1079}},
    {"zoom2", 1920, 1080, 1920, 1080, {523.3f, 217.7f, 960, 540}},
    {"zoom4", 1920, 1080, 1920, 1080, {1000.1f, 600.9f, 480, 270}},
    {"3840to1920", 3840, 2160, 1920, 1080, {0, 0, 3840, 2160}},
    {"3840to1920_zoom1.2", 3840, 2160, 1920, 1080, {133.3f, 77.7f, 3200, 1800}},
    {"2560to1920", 2560, 1440, 1920, 1080, {0, 0, 2560, 1440}},
};

// Travels through the benchmark's integer arguments and is cast back. FAST and PORTABLE call the
// same routine and differ only in force_scalar; REFERENCE calls the ref_ function instead.
enum Impl { FAST, PORTABLE, REFERENCE };

// The first argument indexes kViews, the second is an Impl. Buffers, noise and scratch are made
// before the loop, so only the resampling is timed.
void BM_ScaleView(benchmark::State& state) {
    const ViewCase& c = kViews[state.range(0)];
    Impl impl = (Impl)state.range(1);
    std::vector<uint32_t> src = noise_image(c.src_w, c.src_h);
    std::vector<uint32_t> out((size_t)c.out_w * c.out_h);
    ComposeScratch scratch;
    scratch.force_scalar = impl == PORTABLE;
    compose_scratch_init(&scratch, c.out_w, c.out_h);
    for (auto _ : state) {
        if (impl == REFERENCE)
            ref_scale_view(src.data(), c.src_w, c.src_h, c.view, out.data(), c.out_w, c.out_h);
        else
            scale_view(&scratch, src.data(), c.src_w, c.src_h, c.view, out.data(), c.out_w, c.out_h);
        // Together these two make the compiler treat the output pixels as read, so it can't drop
        // the writes or carry results over between passes.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    compose_scratch_free(&scratch);
    state.SetLabel(std::string(c.name) + (impl == FAST ? " fast" : impl == PORTABLE ? " portable" : " reference"));
}

// Registers every view with every implementation, 7 x 3 = 21 runs. The row count comes from the
// array's size, so a new row in kViews is picked up without a change here.
void scale_args(benchmark::internal::Benchmark* b) {
    for (int v = 0; v < (int)(sizeof(kViews) / sizeof(kViews[0])); v++)
        for (int impl : {FAST, PORTABLE, REFERENCE}) b->Args({v, impl});
}
BENCHMARK(BM_ScaleView)->Apply(scale_args)->Unit(benchmark::kMillisecond);

// A yardstick for the scaling figures: one plain copy of a 1920 x 1080 frame, 2,073,600 pixels of
// 4 bytes or 8,294,400 bytes. The zoom1 case moves the same number of pixels.
void BM_FrameMemcpy(benchmark::State& state) {
    std::vector<uint32_t> a = noise_image(1920, 1080), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 4);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond);

// The largest click ring (radius 54 at 1920) and the pointer dot's two discs.
void BM_DrawDisc(benchmark::State& state) {
    bool ref = state.range(0) != 0;
    std::vector<uint32_t> img = noise_image(1920, 1080);
    // The picture isn't restored between passes, so from the second pass on the discs blend over
    // their own earlier result.
    for (auto _ : state) {
        if (ref) {
            ref_draw_disc(img.data(), 1920, 1080, 960.3f, 540.6f, 54, 3, 0xF5383A, 0.5f, false);
            ref_draw_disc(img.data(), 1920, 1080, 700.5f, 400.5f, 8.5f, 0, 0x000000, 0.55f, true);
            ref_draw_disc(img.data(), 1920, 1080, 700.5f, 400.5f, 7, 0, 0xFFFFFF, 1.0f, true);
        } else {
            draw_disc(img.data(), 1920, 1080, 960.3f, 540.6f, 54, 3, 0xF5383A, 0.5f, false);
            // The dark disc has to come before the white one: radius 7 over radius 8.5 leaves a
            // 1.5 pixel rim, while the other order would darken the white.
            draw_disc(img.data(), 1920, 1080, 700.5f, 400.5f, 8.5f, 0, 0x000000, 0.55f, true);
            draw_disc(img.data(), 1920, 1080, 700.5f, 400.5f, 7, 0, 0xFFFFFF, 1.0f, true);
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(ref ? "ring54+dot reference" : "ring54+dot fast");
}
BENCHMARK(BM_DrawDisc)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The 1280 x 720 camera as a 422 x 236 rectangle or a 384 x 384 circle, blended into 1920 x 1080.
void BM_RenderPipTile(benchmark::State& state) {
    bool round = state.range(0) != 0;
    Impl impl = (Impl)state.range(1);
    std::vector<uint32_t> cam = noise_image(1280, 720);
    // Room for a whole frame, far more than either tile needs: 384 x 384 is 147,456 pixels of the
    // 2,073,600.
    std::vector<uint32_t> tile(1920 * 1080), out = noise_image(1920, 1080);
    ComposeScratch scratch;
    scratch.force_scalar = impl == PORTABLE;
    compose_scratch_init(&scratch, 1920, 1080);
    PipSize size = pip_size(1920, 1280, 720, round);
    for (auto _ : state) {
        if (impl == REFERENCE)
            ref_render_pip_tile(tile.data(), size.w, size.h, cam.data(), 1280, 720, round, 1.0f);
        else
            render_pip_tile(&scratch, tile.data(), size.w, size.h, cam.data(), 1280, 720, 1280, round, 1.0f);
        benchmark::DoNotOptimize(tile.data());
        benchmark::ClobberMemory();
    }
    compose_scratch_free(&scratch);
    // The sizes in the label are fixed text, not taken from size, so a change in what pip_size
    // returns has to be repeated here.
    state.SetLabel(std::string(round ? "round 384x384" : "rect 422x236") +
                   (impl == FAST ? " fast" : impl == PORTABLE ? " portable" : " reference"));
}
BENCHMARK(BM_RenderPipTile)
    ->Args({0, FAST})->Args({0, PORTABLE})->Args({0, REFERENCE})
    ->Args({1, FAST})->Args({1, PORTABLE})->Args({1, REFERENCE})
    ->Unit(benchmark::kMillisecond);

// The whole webcam step as one call, with tile as its working buffer. Only the default scratch
// setting is measured, so compare it with the fast runs of BM_RenderPipTile.
void BM_ComposePip(benchmark::State& state) {
    bool round = state.range(0) != 0;
    std::vector<uint32_t> cam = noise_image(1280, 720);
    std::vector<uint32_t> tile(1920 * 1080), out = noise_image(1920, 1080);
    ComposeScratch scratch;
    compose_scratch_init(&scratch, 1920, 1080);
    for (auto _ : state) {
        // The frame isn't refilled either: each pass composes onto what the last one left.
        compose_pip(&scratch, out.data(), 1920, 1080, cam.data(), 1280, 720, 1280, round, tile.data());
        benchmark::ClobberMemory();
    }
    compose_scratch_free(&scratch);
    state.SetLabel(round ? "tile+blend round" : "tile+blend rect");
}
BENCHMARK(BM_ComposePip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main(), which reads the library's flags, such as --benchmark_filter to pick cases, and
// runs what the BENCHMARK lines registered at start-up.
BENCHMARK_MAIN();
