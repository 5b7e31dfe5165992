// For the tests that look at the recording overlay on a screen (X11, or XWayland through the
// compositor's pictures): driving it frame by frame as the main screen does, and telling its
// colours. Main thread.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "app/settings.h"
#include "overlays/recording_overlay.h"
#include "platform/clock.h"
#include "platform/video_devices.h"
#include "recorder/recorder.h"

// Every channel of two 0xRRGGBB colours within tolerance.
inline bool near_rgb(uint32_t a, uint32_t b, int tolerance) {
    for (int s = 0; s < 24; s += 8)
        if (abs((int)((a >> s) & 0xFF) - (int)((b >> s) & 0xFF)) > tolerance) return false;
    return true;
}

// The border's two dash colours.
inline bool dash_colour(uint32_t p) { return near_rgb(p, 0xF5383A, 2) || near_rgb(p, 0x14161A, 2); }

// The settings the overlay tests record with, into `folder`: a 640 x 360 region at 400, 200 at
// 30 fps, no sound, the webcam picture square from a generated camera of one colour (0x3060C0).
// False when that camera cannot be added.
inline bool overlay_test_settings(const char* folder) {
    settings_defaults();
    snprintf(g_settings.out, sizeof g_settings.out, "%s", folder);
    g_settings.fps = 30;
    g_settings.sys = 0;
    g_settings.mic = 0;
    g_settings.pip = 1;
    g_settings.round = 0;
    g_settings.camera = 0;
    g_settings.region = CaptureRegion{1, 400, 200, 640, 360};
    video_devices_clear_test_sources();
    return video_devices_add_test_source("Generated", "lavfi",
                                         "color=c=0x3060C0:size=1280x720:rate=30,format=yuyv422,realtime", false);
}

// One main-screen frame's worth of overlay driving.
inline void overlay_frame() {
    const CaptureRect& rect = g_recorder.capture_rect;
    if (recording_is_active() && g_recorder.state.load() == REC_RECORDING && rect.valid.load()) {
        overlay_update(&rect, g_settings.pip.load(), g_settings.round.load());
        overlay_tick(platform_monotonic_seconds());
    } else {
        overlay_update(nullptr, 0, 0);
    }
}

inline void overlay_frames_for(double seconds) {
    const double end = platform_monotonic_seconds() + seconds;
    while (platform_monotonic_seconds() < end) {
        overlay_frame();
        platform_sleep_ms(16);
    }
}

// Frames until the condition holds (true) or the time is up (false).
inline bool overlay_frames_until(const std::function<bool()>& condition, double timeout_s) {
    const double end = platform_monotonic_seconds() + timeout_s;
    while (platform_monotonic_seconds() < end) {
        overlay_frame();
        if (condition()) return true;
        platform_sleep_ms(16);
    }
    return false;
}
