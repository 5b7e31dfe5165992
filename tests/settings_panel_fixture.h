// The settings panel tests' fixture: the panel's content in a docked panel on SDL's software
// renderer, with clicks routed as the main loop routes them. Test main thread.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/settings.h"
#include "app/settings_panel.h"
#include "platform/video_devices.h"
#include "recorder/camera_capture.h"
#include "recorder/recorder.h"
#include "tests/panel_test_util.h"
#include "ui/ui_context.h"

inline constexpr Uint32 MAIN_ID = 1;
inline constexpr uint32_t ACTIVE_FILL = 0xFFBEC1C6u;  // theme slot 2
inline constexpr uint32_t BASE_FILL = 0xFF18181Au;    // theme slot 1
// A locked, selected button: the card's colour over 60 % of the active fill.
inline constexpr uint32_t LOCKED_ACTIVE_FILL = 0xFF5A5B5Eu;

inline bool near(uint32_t a, uint32_t b, int tolerance = 2) {
    for (int shift = 0; shift < 32; shift += 8)
        if (abs((int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF)) > tolerance) return false;
    return true;
}

class SettingsPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_canvas_create(&target, 560, 470));
        settings_defaults();
        g_settings.out[0] = 0;
        g_recorder.state.store(REC_IDLE);
        memset(&g_app, 0, sizeof g_app);
        g_frame = FrameContext{};
        g_frame.dt = 1.0f / 60;
        button_anims_reset(&g_button_anims);
        video_devices_clear_test_sources();
        panel_init(&panel, "SETTINGS", 300, 70, SETTINGS_PANEL_WIDTH, SETTINGS_PANEL_HEIGHT, settings_panel_draw,
                   settings_panel_event, nullptr);
        panel_open(&panel, 90.0);
        frame();
    }
    void TearDown() override {
        g_recorder.state.store(REC_IDLE);
        video_devices_clear_test_sources();
        camera_enumerate();
        panel_destroy(&panel);
        soft_canvas_destroy(&target);
    }
    void frame() {
        button_anims_next_frame(&g_button_anims);  // as every main-screen frame does
        soft_canvas_clear(&target);
        canvas_begin(target.canvas, 0, 0, 1);
        ui_begin(560, 470, 6, false);
        panel_frame(&panel, target.canvas, 560, 470, 100.0, false);
        ui_end();
        canvas_end(target.canvas);
    }
    // A left click at the centre of button i, routed as the main loop routes it.
    bool click(int i) {
        const RectF& r = settings_panel_button_rects()[i];
        g_app.dirty = false;
        SDL_Event e = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, (int)(r.x + r.w / 2), (int)(r.y + r.h / 2));
        bool consumed = panel_handle_event(&panel, &e, 1.0f, 100.0);
        frame();
        return consumed;
    }
    uint32_t fill_of(int i) {
        const RectF& r = settings_panel_button_rects()[i];
        return soft_canvas_pixel(&target, (int)r.x + 3, (int)r.y + 3);
    }
    SoftCanvas target{};
    FloatingPanel panel{};
};

