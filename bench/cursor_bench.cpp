// Cost of the program's own cursor per frame: the state update with a moving pointer and a
// full trail, and the drawing at rest and in its heaviest form (80 trail dots, a burst in
// flight, the comets and four pressed arrowheads), with the renderer's own work included.
// Counters: render calls and rectangles per frame. The OpenGL cases need a display (run under
// tools/with-servers.sh: the program's renderer on the virtual screen, Mesa's llvmpipe).
#include <benchmark/benchmark.h>

#include <cmath>

#include "cursor/cursor_shapes.h"
#include "cursor/cursor_state.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"

static long g_calls = 0, g_quads = 0;
extern "C" int __real_SDL_RenderGeometry(SDL_Renderer*, SDL_Texture*, const SDL_Vertex*, int, const int*, int);
extern "C" int __wrap_SDL_RenderGeometry(SDL_Renderer* r, SDL_Texture* t, const SDL_Vertex* v, int nv,
                                         const int* ix, int ni) {
    ++g_calls;
    g_quads += ni / 6;
    return __real_SDL_RenderGeometry(r, t, v, nv, ix, ni);
}

namespace {

constexpr float F60 = 1.0f / 60.0f;

enum Target { SOFTWARE = 0, OPENGL = 1, CLIPPED = 2 };

// A 560 x 470 window's worth of pixels at the scale: a software renderer on a surface, an
// OpenGL renderer on a hidden window, or a 1 x 1 surface where every rectangle is clipped
// (what is left is the cursor's own work: rasterizing the faces and building the batch).
struct Fixture {
    SoftTarget soft{};
    GlTarget gl{};
    SDL_Renderer* renderer = nullptr;
    Canvas* canvas = nullptr;
    const char* error = nullptr;
    Fixture(int target, float scale) {
        int w = (int)(560 * scale), h = (int)(470 * scale);
        if (target == OPENGL) {
            if (gl_target_create(&gl, w, h, &error)) renderer = gl.renderer;
        } else if (soft_target_create(&soft, target == CLIPPED ? 1 : w, target == CLIPPED ? 1 : h)) {
            renderer = soft.renderer;
        } else {
            error = "no software renderer";
        }
        if (renderer) canvas = canvas_create(renderer);
    }
    ~Fixture() {
        canvas_destroy(canvas);
        soft_target_destroy(&soft);
        gl_target_destroy(&gl);
    }
    // Waits for the renderer to finish the frame (reading a pixel back drains the GPU queue).
    void finish() { renderer_pixel(renderer, 0, 0); }
};

// The pointer circling over a button and clicking every half second: the trail stays full.
void BM_CursorUpdateFullTrail(benchmark::State& state) {
    test_sdl_init();
    ui_begin(560, 470, 6, false);
    ui_add_region_id(RectF{100, 100, 360, 200}, CURSOR_HAND, 3);
    ui_end();
    CursorState c;
    cursor_init(&c);
    double now = 100;
    long frame = 0, dots = 0;
    for (auto _ : state) {
        now += F60;
        float a = (float)(frame * 0.2);
        cursor_set_button(&c, frame % 30 < 3);
        cursor_update(&c, F60, CURSOR_HAND, 280 + 120 * std::cos(a), 200 + 80 * std::sin(a), now, false);
        dots += c.dot_count;
        frame++;
    }
    state.counters["dots"] = benchmark::Counter((double)dots / frame);
    cursor_shutdown(&c);
}
BENCHMARK(BM_CursorUpdateFullTrail)->Unit(benchmark::kMicrosecond);

void draw_frames(benchmark::State& state, CursorState* c, bool heaviest) {
    const float scale = state.range(1) / 100.0f;
    Fixture f((int)state.range(0), scale);
    if (!f.canvas) {
        state.SkipWithError(f.error ? f.error : "no canvas");
        return;
    }
    g_calls = g_quads = 0;
    long frames = 0;
    double now = 100;
    for (auto _ : state) {
        now += F60;
        c->spin = std::fmod(c->spin + 0.01f, 6.2831853f);
        if (heaviest) {
            c->widget_changed_at = now - std::fmod(frames * F60, 0.3);  // always a burst in flight
            c->orbit = std::fmod(c->orbit + 0.08f, 6.2831853f);
            for (int i = 0; i < CURSOR_MAX_DOTS; i++) c->dots[i].time = now - 0.5 + i * 0.006;
        }
        // A frame as the main screen starts one, so the renderer's fixed cost of a frame is
        // in every case and the differences are the cursor's.
        SDL_SetRenderDrawColor(f.renderer, 14, 15, 17, 255);
        SDL_RenderClear(f.renderer);
        cursor_draw(f.canvas, c, 280, 200, scale, now);
        f.finish();
        frames++;
    }
    state.counters["render_calls"] = benchmark::Counter((double)g_calls / frames);
    state.counters["rectangles"] = benchmark::Counter((double)g_quads / frames);
}

// No cursor (the pointer outside): a cleared frame and waiting for the renderer.
void BM_NoCursor(benchmark::State& state) {
    CursorState c;
    cursor_init(&c);
    draw_frames(state, &c, false);
}

// The resting pyramid alone, as over plain ground. Arguments: target, DPI scale in percent.
void BM_CursorDrawResting(benchmark::State& state) {
    CursorState c;
    cursor_init(&c);
    c.active = true;
    draw_frames(state, &c, false);
}

// Everything at once: 80 trail dots, a burst in flight, the comets, four pressed arrowheads.
void BM_CursorDrawHeaviest(benchmark::State& state) {
    CursorState c;
    cursor_init(&c);
    c.active = true;
    c.hover = 1;
    c.arrows = 1;
    c.move = 1;
    c.press = 1.15f;
    c.widget_blend = 1;
    for (int i = 0; i < CURSOR_MAX_DOTS; i++) c.dots[i] = TrailDot{200.0f + i, 180.0f + (i % 7), i * 2.399963f, 0};
    c.dot_count = CURSOR_MAX_DOTS;
    draw_frames(state, &c, true);
}

void targets(benchmark::internal::Benchmark* b) {
    b->ArgNames({"target", "scale"});
    for (int target : {CLIPPED, SOFTWARE, OPENGL})
        for (int scale : {100, 200}) {
            if (target == CLIPPED && scale != 100) continue;
            b->Args({target, scale});
        }
    // llvmpipe rasterizes on threads of its own: count the whole process.
    b->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_NoCursor)->Apply(targets);
BENCHMARK(BM_CursorDrawResting)->Apply(targets);
BENCHMARK(BM_CursorDrawHeaviest)->Apply(targets);

}  // namespace

BENCHMARK_MAIN();
