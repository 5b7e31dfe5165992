// Zoom camera: exponential smoothing of zoom and position, pan decay, clamp to the crop.
// Recording thread only.
#include "recorder/zoom_camera.h"

#include <cmath>

float zoom_level_factor(int index) {
    if (index < 0) index = 0;
    if (index >= ZOOM_LEVEL_COUNT) index = ZOOM_LEVEL_COUNT - 1;
    return ZOOM_LEVELS[index];
}

int32_t zoom_target_from_factor(float factor) {
    return (int32_t)(factor * 100.0f + 0.5f);
}

void zoom_camera_start(ZoomCamera* cam, int32_t zoom_target) {
    if (!cam) return;
    cam->zoom = (float)zoom_target / 100.0f;
    cam->cam_x = 0.0f;
    cam->cam_y = 0.0f;
}

void zoom_camera_place(ZoomCamera* cam, float mouse_x, float mouse_y) {
    if (!cam) return;
    cam->cam_x = mouse_x;
    cam->cam_y = mouse_y;
}

// value * k truncated toward zero, as one read-modify-write so a concurrent wheel step survives.
static void decay_pan(std::atomic<int32_t>* pan, float k) {
    if (!pan) return;
    int32_t old = pan->load(std::memory_order_relaxed);
    for (;;) {
        int32_t next = (int32_t)((float)old * k);
        if (pan->compare_exchange_weak(old, next, std::memory_order_relaxed)) return;
    }
}

// The lower bound is tested first and wins; that only matters when the view is wider than
// the crop (zoom below 1).
static float clamp_centre(float lo_edge, float extent, float half, float want) {
    if (lo_edge + half > want) return lo_edge + half;
    float hi = lo_edge + extent - half;
    return hi < want ? hi : want;
}

ViewRect camera_step(ZoomCamera* cam, float dt, float mouse_x, float mouse_y, const ZoomInputs& in) {
    float target = (float)in.zoom_target / 100.0f;
    cam->zoom = cam->zoom + (1.0f - std::exp(-7.0f * dt)) * (target - cam->zoom);
    // In float the easing stalls a few units in the last place short of the target (at 1x it
    // would stay 1.0000005 for ever, leaving the view 0.001 px short of the crop and every frame
    // resampled instead of copied). The last step is far below a hundredth of a pixel.
    if (std::fabs(target - cam->zoom) < 1e-5f) cam->zoom = target;

    if (target <= 1.01f) {
        float k = std::exp(-3.0f * dt);
        decay_pan(in.pan_x, k);
        decay_pan(in.pan_y, k);
    }

    float p = (cam->zoom - 1.0f) * 2.0f;
    if (p < 0.0f) p = 0.0f;
    if (p > 1.0f) p = 1.0f;

    float pan_x = in.pan_x ? (float)in.pan_x->load(std::memory_order_relaxed) : 0.0f;
    float pan_y = in.pan_y ? (float)in.pan_y->load(std::memory_order_relaxed) : 0.0f;
    float s = 1.0f - std::exp(-6.0f * dt);
    cam->cam_x = cam->cam_x + (pan_x * p + mouse_x - cam->cam_x) * s;
    cam->cam_y = cam->cam_y + (pan_y * p + mouse_y - cam->cam_y) * s;

    float w = (float)in.crop.w / cam->zoom;
    float h = (float)in.crop.h / cam->zoom;
    float centre_x = clamp_centre((float)in.crop.x, (float)in.crop.w, w / 2.0f, cam->cam_x);
    float centre_y = clamp_centre((float)in.crop.y, (float)in.crop.h, h / 2.0f, cam->cam_y);

    ViewRect v;
    v.x = centre_x - w / 2.0f;
    v.y = centre_y - h / 2.0f;
    v.w = w;
    v.h = h;
    return v;
}
