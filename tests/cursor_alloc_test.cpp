// The cursor allocates nothing per frame: every malloc, calloc and realloc of the process,
// SDL's included, is counted across warmed-up frames of updates and drawing in every form
// (trail, click rings, bursts, comets, arrows, pressed) on the software renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "cursor/cursor_shapes.h"
#include "cursor/cursor_state.h"
#include "tests/alloc_counter.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"


namespace {

// Two seconds of a pointer tour: plain ground, a button, an edge being dragged, a drag strip,
// and out of the window, clicking now and then.
void frames(CursorState* c, Canvas* canvas, SDL_Renderer* renderer, double* now, int count) {
    for (int i = 0; i < count; i++) {
        const float dt = 1.0f / 60;
        *now += dt;
        const int phase = (i / 20) % 5;
        const int32_t kinds[5] = {CURSOR_ARROW, CURSOR_HAND, CURSOR_RESIZE_H, CURSOR_MOVE, CURSOR_OUTSIDE};
        const float x = 150 + 100 * std::cos(i * 0.3f), y = 150 + 60 * std::sin(i * 0.3f);
        cursor_set_button(c, i % 15 < 5);
        cursor_update(c, dt, kinds[phase], phase == 1 ? 130 + (i % 2) * 200 : x, phase == 1 ? 110 : y, *now,
                      false);
        cursor_draw(canvas, c, x, y, 1.25f, *now);
        SDL_RenderFlush(renderer);
    }
}

TEST(CursorAlloc, NoAllocationPerFrame) {
    if (!alloc_counter_works()) GTEST_SKIP() << "allocation counting is off under the sanitizer";
    SoftTarget t{};
    ASSERT_TRUE(soft_target_create(&t, 700, 600));
    Canvas* canvas = canvas_create(t.renderer);
    ASSERT_NE(canvas, nullptr);
    ui_begin(560, 470, 6, false);
    ui_add_region_id(RectF{100, 100, 100, 40}, CURSOR_HAND, 3);
    ui_add_region_id(RectF{300, 100, 100, 40}, CURSOR_HAND, 4);
    ui_end();
    CursorState c;
    cursor_init(&c);
    double now = 100;
    frames(&c, canvas, t.renderer, &now, 200);  // every form once: SDL sizes its queues
    alloc_counter_start();
    frames(&c, canvas, t.renderer, &now, 600);
    alloc_counter_stop();
    EXPECT_EQ(alloc_counter_all(), 0);
    cursor_shutdown(&c);
    canvas_destroy(canvas);
    soft_target_destroy(&t);
}

}  // namespace
