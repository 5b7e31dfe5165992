// CPU of one frame of the keyboard panel over the minimum window (480 x 400 logical) at
// 100 % and 200 %: settled with a hovered row and a lit key, and while the rows dissolve in.
// "Draw" is the panel's own work and SDL's calls for it (layout check, lights, hit regions,
// keycaps, text lookups, dissolve runs), drawn into a 1 x 1 target so that the software
// renderer clips away nearly all pixel work; "Pixels" draws the whole window with SDL's
// software renderer, what a machine without a GPU pays to show the frame.
#include <benchmark/benchmark.h>

#include "draw/text.h"
#include "keyboard/keyboard_panel.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"

namespace {

struct Fixture {
    SoftTarget target{};
    Canvas* canvas = nullptr;
    TextSystem* text = nullptr;
    KeyboardPanel panel{};
    float scale;
    Fixture(float s, bool pixels) : scale(s) {
        soft_target_create(&target, pixels ? int(480 * s) : 1, pixels ? int(400 * s) : 1);
        canvas = canvas_create(target.renderer);
        text = text_system_create(target.renderer);
        keyboard_panel_init(&panel, SHORTCUT_GROUPS, SHORTCUT_GROUP_COUNT, shortcut_icon_draw, nullptr);
        keyboard_panel_toggle(&panel, 100.0);
        // A hovered shortcut row and a lit key, as while the user looks at it.
        frame(100.0);
        frame(101.0);
        RectF row = keyboard_panel_row_rect(&panel, 0, 3);
        SDL_Event motion{};
        motion.type = SDL_MOUSEMOTION;
        motion.motion.x = int((row.x + 120) * s);
        motion.motion.y = int((row.y + 10) * s);
        keyboard_panel_event(&panel, &motion, s, 101.0);
        press_log_note(&panel.presses, "R", 1e9);
    }
    ~Fixture() {
        text_system_destroy(text);
        canvas_destroy(canvas);
        soft_target_destroy(&target);
    }
    void frame(double now) {
        ui_begin(480, 400, 6, false);
        canvas_begin(canvas, 0, 0, scale);
        keyboard_panel_draw(&panel, canvas, text, 480, 400, now, 1.0f / 60, false);
        canvas_end(canvas);
        ui_end();
        text_frame_tick(text);
    }
};

// now: 0.2 s after opening puts every row's dissolve mid-way; 1e9 is long settled.
void run(benchmark::State& state, double now, bool pixels) {
    Fixture f(float(state.range(0)) / 100.0f, pixels);
    f.frame(now);
    SDL_RenderFlush(f.target.renderer);
    for (auto _ : state) {
        f.frame(now);
        SDL_RenderFlush(f.target.renderer);
    }
    state.counters["regions"] = g_ui.published.count;
}

void BM_SettledDraw(benchmark::State& state) { run(state, 1e9, false); }
void BM_SettledPixels(benchmark::State& state) { run(state, 1e9, true); }
void BM_DissolvingDraw(benchmark::State& state) { run(state, 100.2, false); }
void BM_DissolvingPixels(benchmark::State& state) { run(state, 100.2, true); }

BENCHMARK(BM_SettledDraw)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettledPixels)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DissolvingDraw)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DissolvingPixels)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
