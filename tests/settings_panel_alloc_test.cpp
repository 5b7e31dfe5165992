// Drawing the docked settings panel allocates nothing per frame: malloc, calloc and realloc
// from the program's own code are wrapped at link time, and C++ allocations are counted
// everywhere. Test main thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "app/app.h"
#include "app/settings.h"
#include "app/settings_panel.h"
#include "tests/panel_test_util.h"
#include "ui/ui_context.h"

namespace {
bool g_counting = false;
int g_allocations = 0;
}  // namespace

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);
void* __wrap_malloc(size_t n) {
    if (g_counting) g_allocations++;
    return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t size) {
    if (g_counting) g_allocations++;
    return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t n) {
    if (g_counting) g_allocations++;
    return __real_realloc(p, n);
}
}

void* operator new(size_t n) {
    if (g_counting) g_allocations++;
    void* p = __real_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

TEST(SettingsPanelAlloc, DockedFramesAllocateNothing) {
    SoftCanvas target;
    ASSERT_TRUE(soft_canvas_create(&target, 560, 470));
    settings_defaults();
    g_frame.dt = 1.0f / 60;
    g_frame.mouse_inside = true;
    g_frame.mouse_x = 350;
    g_frame.mouse_y = 139;  // over "30"
    FloatingPanel panel;
    panel_init(&panel, "SETTINGS", 300, 70, 260, 296, settings_panel_draw, settings_panel_event, nullptr);
    panel_open(&panel, 100.0);
    auto frame = [&](double now) {
        button_anims_next_frame(&g_button_anims);
        canvas_begin(target.canvas, 0, 0, 1);
        ui_begin(560, 470, 6, false);
        panel_frame(&panel, target.canvas, 560, 470, now, false);
        ui_end();
        canvas_end(target.canvas);
    };
    frame(100.0);  // the layer and the dissolve masks are made once
    for (int level = 1; level <= 12; level++) frame(100.0 + level * 0.03 + 0.001);
    g_counting = true;
    for (int i = 0; i < 30; i++) frame(100.0 + i * 0.012);  // fading in, every level again
    for (int i = 0; i < 30; i++) frame(101.0 + i * 0.016);  // fully visible
    g_counting = false;
    EXPECT_EQ(g_allocations, 0);
    panel_destroy(&panel);
    soft_canvas_destroy(&target);
}

}  // namespace
