// Zoom camera: picks, for every video frame, the part of the captured monitor that is shown.
// Runs on the recording thread; only the pan offsets are shared (with the mouse-hook thread).
#pragma once
#include <atomic>
#include <cstdint>

// A rectangle in pixels of the captured monitor's full image.
struct ViewRect {
    float x, y, w, h;
};

// The zoom factors the zoom index (0..4) of the settings selects.
inline constexpr int ZOOM_LEVEL_COUNT = 5;
inline constexpr float ZOOM_LEVELS[ZOOM_LEVEL_COUNT] = {1.0f, 1.5f, 2.0f, 3.0f, 4.0f};

// Factor of a zoom index; the index is clamped to 0..ZOOM_LEVEL_COUNT-1.
float zoom_level_factor(int index);
// The engine's zoom_target for a factor: hundredths, (int)(factor * 100 + 0.5).
int32_t zoom_target_from_factor(float factor);

// The recorded part of the monitor, relative to the monitor's top-left corner.
struct ZoomCrop {
    int32_t x, y, w, h;
};

// Per-recording camera state. cam_x/cam_y is the smoothed point the view wants to centre on,
// monitor-relative; it follows the pointer past the crop's edges and is never clamped, so the
// view leaves an edge as soon as the pointer comes back.
struct ZoomCamera {
    float zoom;
    float cam_x, cam_y;
};

// What camera_step reads besides the pointer. zoom_target is the value read this frame
// (hundredths). pan_x/pan_y are the shared pan offsets in desktop pixels; camera_step reads
// them and, while the target is 1x, decays them in place with one atomic read-modify-write
// each, so wheel steps added concurrently by the hook thread are never lost. Either may be
// null (no pan).
struct ZoomInputs {
    int32_t zoom_target;
    std::atomic<int32_t>* pan_x;
    std::atomic<int32_t>* pan_y;
    ZoomCrop crop;
};

// Set-up: the smoothed zoom starts at the target, so a recording opens at its zoom without a
// zoom-in. The point is placed separately, when the frame loop begins.
void zoom_camera_start(ZoomCamera* cam, int32_t zoom_target);
void zoom_camera_place(ZoomCamera* cam, float mouse_x, float mouse_y);

// One step per produced frame. dt: seconds since the previous produced frame (the real
// interval, so the motion does not depend on the frame rate; 0 leaves the camera where it is).
// mouse_x/mouse_y: pointer, monitor-relative. Returns the view, which always lies inside the
// crop when zoom >= 1 (the view's centre is never closer to a crop edge than half the view).
// The smoothed zoom lands exactly on the target once it is within 1e-5 of it, so a view back
// at 1x is exactly the crop again (a whole-pixel copy).
// crop.w/crop.h must be positive. Allocates nothing; never blocks.
ViewRect camera_step(ZoomCamera* cam, float dt, float mouse_x, float mouse_y, const ZoomInputs& in);
