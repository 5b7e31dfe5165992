// Drawing speed of the text cache: 50 cached strings per frame (no layout, no allocation),
// against the cost of laying out the same strings, and a frame of shapes for scale.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "draw/canvas.h"
#include "draw/pixel_font.h"
#include "draw/shapes.h"
#include "draw/text.h"
#include "tests/draw_test_util.h"

namespace {

const Rgba WHITE{1, 1, 1, 1};

struct Fixture {
    SoftTarget target{};
    Canvas* canvas = nullptr;
    TextSystem* text = nullptr;
    char labels[50][32];
    Fixture() {
        soft_target_create(&target, 560, 470);
        canvas = canvas_create(target.renderer);
        text = text_system_create_in(target.renderer, "");
        for (int i = 0; i < 50; ++i) std::snprintf(labels[i], 32, "Label %02d: cached", i);
    }
    ~Fixture() {
        text_system_destroy(text);
        canvas_destroy(canvas);
        soft_target_destroy(&target);
    }
};

// Lookups and texture copies only; the software renderer's blits are included.
void BM_Draw50CachedStrings(benchmark::State& state) {
    Fixture f;
    int frame = 0;
    for (auto _ : state) {
        canvas_begin(f.canvas, 0, 0, 1);
        for (int i = 0; i < 50; ++i)
            text_draw(f.text, f.canvas, FONT_UI, f.labels[i], 10.0f + (i % 5) * 110,
                      10.0f + (i / 5) * 40, 14, 400, &WHITE, 0);
        canvas_end(f.canvas);
        SDL_RenderFlush(f.target.renderer);
        text_frame_tick(f.text);
        ++frame;
    }
    state.counters["entries"] = f.text->entry_count;
}
BENCHMARK(BM_Draw50CachedStrings)->Unit(benchmark::kMicrosecond);

// The cache side alone: 50 hits (hash, chain walk, compare), no drawing.
void BM_Lookup50CachedStrings(benchmark::State& state) {
    Fixture f;
    for (int i = 0; i < 50; ++i) text_cache_get(f.text, FONT_UI, 14, 400, f.labels[i], true);
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i)
            benchmark::DoNotOptimize(text_cache_get(f.text, FONT_UI, 14, 400, f.labels[i], true));
    }
}
BENCHMARK(BM_Lookup50CachedStrings)->Unit(benchmark::kMicrosecond);

// What the cache saves: laying the 50 strings out every time.
void BM_Layout50Strings(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i) {
            int n, w, a, d;
            text_layout(f.text, FONT_UI, 14, 400, f.labels[i], 16, &n, &w, &a, &d);
            benchmark::DoNotOptimize(w);
        }
    }
}
BENCHMARK(BM_Layout50Strings)->Unit(benchmark::kMicrosecond);

// A frame of 500 rectangles and 20 pixel-font labels through the batch.
void BM_ShapesFrame(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        canvas_begin(f.canvas, 0, 0, 1);
        for (int i = 0; i < 500; ++i)
            canvas_fill_rect(f.canvas, float(i % 50) * 11, float(i / 50) * 11, 10, 10, &WHITE);
        for (int i = 0; i < 20; ++i)
            canvas_pixel_text(f.canvas, "CTRL+ALT+R", 10, 300.0f + i * 8, 1, &WHITE, 0);
        canvas_end(f.canvas);
        SDL_RenderFlush(f.target.renderer);
    }
}
BENCHMARK(BM_ShapesFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
