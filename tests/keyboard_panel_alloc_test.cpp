// The open keyboard panel allocates nothing per frame. malloc, calloc and realloc (operator
// new included, which ends in malloc) are counted for the whole process, and separately when
// called from the program's own code (a return address inside this executable, where the
// program's libraries are linked statically). Test main thread.
//
// SDL's software renderer allocates a 16-byte list node when a texture switches between
// opaque and translucent modulation (its blit map is rebuilt), so while the panel fades in or
// out, or a dimmed key lights up, SDL allocates once per string switched. The animated passes
// therefore prove the program's own code allocates nothing; the settled frames prove that
// nothing at all is allocated, SDL included.
#include <gtest/gtest.h>

#include <cstdlib>

#include "draw/text.h"
#include "keyboard/keyboard_panel.h"
#include "tests/alloc_counter.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"


namespace {

struct Scene {
    SoftTarget target{};
    Canvas* canvas = nullptr;
    TextSystem* text = nullptr;
    KeyboardPanel panel{};
    float scale = 1;
};

void frame(Scene& s, double now, bool reduce = false) {
    ui_begin(480, 400, 6, false);
    canvas_begin(s.canvas, 0, 0, s.scale);
    keyboard_panel_draw(&s.panel, s.canvas, s.text, 480, 400, now, 1.0f / 60, reduce);
    canvas_end(s.canvas);
    ui_end();
    text_frame_tick(s.text);
    SDL_RenderPresent(s.target.renderer);
}

void motion(Scene& s, float x, float y, double now) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = int(x * s.scale);
    e.motion.y = int(y * s.scale);
    keyboard_panel_event(&s.panel, &e, s.scale, now);
}

void key(Scene& s, SDL_Keycode sym, double now) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    keyboard_panel_event(&s.panel, &e, s.scale, now);
}

void wheel(Scene& s, int notches, double now) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = notches;
    keyboard_panel_event(&s.panel, &e, s.scale, now);
}

// One pass through everything the panel shows: opening, hover over keys and shortcut rows,
// keys lit by presses and by a latched modifier, scrolling, closing.
void pass(Scene& s, double t0) {
    keyboard_panel_toggle(&s.panel, t0);
    for (int i = 0; i <= 40; ++i) frame(s, t0 + i * 0.0125);  // slide-in and every dissolve level
    RectF row = keyboard_panel_row_rect(&s.panel, 0, 3);
    for (int i = 0; i < 20; ++i) {
        double now = t0 + 0.6 + i * 0.016;
        motion(s, row.x + 10 + 12 * i, row.y + 10, now);
        if (i % 5 == 0) key(s, 'q', now);
        if (i % 7 == 0) key(s, SDLK_SPACE, now);
        frame(s, now);
    }
    s.panel.latched_mods = KMOD_LCTRL;
    key(s, SDLK_DOWN, t0 + 1);
    key(s, SDLK_DOWN, t0 + 1);
    for (int i = 0; i < 30; ++i) {
        double now = t0 + 1 + i * 0.016;
        RectF k = keyboard_panel_key_rect(&s.panel, 16 + i);
        motion(s, k.x + 4, k.y + 4, now);
        frame(s, now);
    }
    s.panel.latched_mods = 0;
    keyboard_panel_toggle(&s.panel, t0 + 2);
    for (int i = 0; i <= 12; ++i) frame(s, t0 + 2 + i * 0.016);
    s.panel.scroll = s.panel.scroll_target = 0;
}

// Settled: hover over rows and keys, presses of the shortcuts' keys, a latched modifier and
// scrolling. Everything stays opaque, so not even SDL allocates. (A press of a key no
// shortcut uses switches its dimmed label to opaque and back: SDL's software renderer then
// allocates its list node, once per switch.)
void settled(Scene& s, double t0) {
    const SDL_Keycode keys[] = {SDLK_SPACE, 'r', 'g', ',', SDLK_EQUALS, SDLK_MINUS};
    for (int i = 0; i < 120; ++i) {
        double now = t0 + i * 0.016;
        if (i < 60) {
            RectF row = keyboard_panel_row_rect(&s.panel, 0, (i / 6) % 9);
            motion(s, row.x + 10 + 7 * (i % 6) * 6, row.y + 10, now);
        } else {
            RectF k = keyboard_panel_key_rect(&s.panel, (i * 7) % KEY_LAYOUT_COUNT);
            motion(s, k.x + 4, k.y + 4, now);
        }
        if (i % 9 == 0) key(s, keys[(i / 9) % 6], now);
        if (i == 30) s.panel.latched_mods = KMOD_LCTRL | KMOD_LALT;
        if (i == 50) wheel(s, -2, now);
        if (i == 90) wheel(s, 2, now);
        frame(s, now);
    }
    s.panel.latched_mods = 0;
}

class KeyboardPanelAlloc : public ::testing::TestWithParam<float> {};

TEST_P(KeyboardPanelAlloc, FramesAllocateNothing) {
    if (!alloc_counter_works()) GTEST_SKIP() << "allocation counting needs the plain build";
    Scene s;
    s.scale = GetParam();
    ASSERT_TRUE(soft_target_create(&s.target, int(480 * s.scale), int(400 * s.scale)));
    s.canvas = canvas_create(s.target.renderer);
    s.text = text_system_create(s.target.renderer);
    ASSERT_NE(s.canvas, nullptr);
    ASSERT_NE(s.text, nullptr);
    keyboard_panel_init(&s.panel, SHORTCUT_GROUPS, SHORTCUT_GROUP_COUNT, shortcut_icon_draw, nullptr);
    pass(s, 100.0);  // warm-up: strings cached, SDL's buffers grown
    keyboard_panel_toggle(&s.panel, 150.0);
    for (int i = 0; i < 40; ++i) frame(s, 150.0 + i * 0.016);
    settled(s, 151.0);
    int entries = s.text->entry_count;

    alloc_counter_start();
    settled(s, 160.0);
    alloc_counter_stop();
    EXPECT_EQ(alloc_counter_all(), 0) << "settled frames, SDL included";

    keyboard_panel_toggle(&s.panel, 170.0);
    for (int i = 0; i <= 12; ++i) frame(s, 170.0 + i * 0.016);
    alloc_counter_start();
    pass(s, 200.0);
    alloc_counter_stop();
    EXPECT_EQ(alloc_counter_own(), 0) << "opening, dissolving, closing: the program's own code";
    EXPECT_EQ(s.text->entry_count, entries);

    // The counters do count: a string never drawn before allocates in the program's code.
    alloc_counter_start();
    canvas_begin(s.canvas, 0, 0, s.scale);
    const Rgba white{1, 1, 1, 1};
    text_draw(s.text, s.canvas, FONT_MONO, "not seen before", 0, 0, 12, 400, &white, 0);
    canvas_end(s.canvas);
    alloc_counter_stop();
    EXPECT_GT(alloc_counter_own(), 0);

    text_system_destroy(s.text);
    canvas_destroy(s.canvas);
    soft_target_destroy(&s.target);
}

INSTANTIATE_TEST_SUITE_P(Scales, KeyboardPanelAlloc, ::testing::Values(1.0f, 2.0f));

}  // namespace
