// Proves the per-frame drawing paths allocate nothing: every malloc/calloc/realloc and
// operator new in the process is counted across warmed-up frames of shapes, pixel text,
// buttons, hit regions and 50 cached strings, including SDL's own work on the frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "draw/button.h"
#include "draw/canvas.h"
#include "draw/pixel_font.h"
#include "draw/shapes.h"
#include "draw/text.h"
#include "tests/alloc_counter.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"


namespace {

const Rgba WHITE{1, 1, 1, 1};
const Rgba RED{0.9f, 0.2f, 0.2f, 1};

struct Scene {
    SoftTarget target{};
    Canvas* canvas = nullptr;
    TextSystem* text = nullptr;
    ButtonAnimTable buttons{};
    char labels[50][32];
};

// One frame as the main screen draws one: shapes, labels, buttons, text, regions.
void frame(Scene& s, int n) {
    Canvas* c = s.canvas;
    ui_begin(560, 470, 6, false);
    canvas_begin(c, 0, 0, 1);
    canvas_fill_rect(c, 0, 0, 560, 470, &ui_theme()[0]);
    canvas_fill_rect_vgradient(c, 0, 0, 560, 64, &ui_theme()[1], &ui_theme()[0]);
    canvas_stroke_rect(c, 0, 0, 560, 470, 1, &ui_theme()[5]);
    canvas_line(c, 10, 10, 200, 120, 1.5f, &RED);
    canvas_line(c, 10, 300, 500, 300, 1, &WHITE);
    const float xs[6] = {300, 340, 360, 340, 300, 280}, ys[6] = {200, 200, 230, 260, 260, 230};
    canvas_fill_convex(c, xs, ys, 6, &RED);
    canvas_pixel_text(c, "CTRL+ALT+R", 20, 440, 1, &WHITE, 0);
    const char* names[6] = {"REC", "-", "+", "FOLDER", "REGION", "FULL"};
    for (int i = 0; i < 6; ++i)
        button(c, &s.buttons, ui_id(names[i], uint32_t(3 + i)),
               RectF{20.0f + 80 * i, 380, 70, 30}, names[i], i == 4, nullptr, i == n % 6,
               i == 0 && n % 20 < 3, 1.0f / 60, false);
    for (int i = 0; i < 50; ++i)
        text_draw(s.text, c, i % 2 ? FONT_MONO : FONT_UI, s.labels[i], 10.0f + (i % 5) * 110,
                  70.0f + (i / 5) * 28, i % 3 ? 14 : 20, 400, &WHITE, i % 3);
    text_draw_fit(s.text, c, FONT_UI, "A camera name that is much too long", 20, 340, 120, 11,
                  400, &WHITE);
    canvas_end(c);
    ui_end();
    text_frame_tick(s.text);
    button_anims_next_frame(&s.buttons);
    SDL_RenderPresent(s.target.renderer);
}

TEST(DrawAlloc, FrameOfShapesAndFiftyCachedStringsAllocatesNothing) {
    if (!alloc_counter_works()) GTEST_SKIP() << "allocation counting needs the plain build";
    Scene s;
    ASSERT_TRUE(soft_target_create(&s.target, 560, 470));
    s.canvas = canvas_create(s.target.renderer);
    s.text = text_system_create_in(s.target.renderer, "");
    ASSERT_NE(s.canvas, nullptr);
    ASSERT_NE(s.text, nullptr);
    button_anims_reset(&s.buttons);
    for (int i = 0; i < 50; ++i) snprintf(s.labels[i], sizeof(s.labels[i]), "Label %02d: %s", i,
                                          i % 4 ? "text" : "\xE2\x86\x92 \xE2\x8C\xAB");
    for (int n = 0; n < 3; ++n) frame(s, n);  // warm-up: cache misses, SDL's buffers grow
    // 50 labels; the camera name measured, cut, and the ellipsis measured.
    ASSERT_EQ(s.text->entry_count, 53);

    alloc_counter_start();
    for (int n = 3; n < 103; ++n) frame(s, n);
    alloc_counter_stop();
    EXPECT_EQ(alloc_counter_all(), 0) << "allocations across 100 frames";
    EXPECT_EQ(s.text->entry_count, 53);

    // The counter does count: a cache miss allocates (text copy, texture).
    alloc_counter_start();
    canvas_begin(s.canvas, 0, 0, 1);
    text_draw(s.text, s.canvas, FONT_UI, "a string never seen", 0, 0, 12, 400, &WHITE, 0);
    canvas_end(s.canvas);
    alloc_counter_stop();
    EXPECT_GT(alloc_counter_all(), 0);

    text_system_destroy(s.text);
    canvas_destroy(s.canvas);
    soft_target_destroy(&s.target);
}

}  // namespace
