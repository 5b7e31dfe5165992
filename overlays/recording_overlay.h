// The recording overlay: a dashed border around the recorded rectangle and a live webcam
// preview, in click-through windows on the desktop while a recording runs. Main thread only.
//
// Where the system keeps these windows out of screen capture they lie inside the rectangle;
// elsewhere (X11) nothing of the program may be recorded, so the border lies 3 px outside it
// and the preview beside its bottom-right corner (platform/layered_window.h has the rules).
#pragma once
#include <cstdint>

#include "platform/display.h"
#include "platform/layered_window.h"
#include "recorder/recorder.h"
#include "recorder/recording_settings.h"

struct ComposeScratch;

constexpr int OVERLAY_BORDER = 3;
// Pixels of the camera picture copied for the preview: 1920 x 1080 at most.
constexpr int OVERLAY_CAMERA_PIXELS = 2073600;
// Monitors considered when placing windows outside the rectangle; more are ignored.
constexpr int OVERLAY_MAX_MONITORS = 16;

struct OverlayBox {
    int32_t x, y, w, h;
};

// A plain copy of a CaptureRect.
struct OverlayRect {
    int32_t valid, x, y, w, h;
};

struct RecordingOverlay {
    int32_t active;
    OverlayRect rect;
    int32_t pip;
    int32_t round;
    LayeredWindow edges[4];  // top, bottom, left, right
    LayeredWindow tile;
    double last_tick;
    uint32_t* camera_buffer;  // allocated on first use, freed by overlay_shutdown
    // Beyond the basic record: whether the windows sit outside the rectangle, the monitors
    // they were placed for, and the preview's resampling tables (made when a larger tile is
    // first needed, kept until exit).
    int32_t outside;
    PlatformMonitor monitors[OVERLAY_MAX_MONITORS];
    int32_t monitor_count;
    ComposeScratch* scratch;
};

extern RecordingOverlay g_overlay;

// Null rect or one not valid: destroys the overlay. Unchanged rect, pip and round: nothing.
// Otherwise rebuilds the (hidden) border windows for the new values.
void overlay_update(const CaptureRect* rect, int32_t pip, int32_t round);
// Repaints (at most every 0.07 s) and shows the border and the preview; now in seconds.
void overlay_tick(double now);
void overlay_destroy();
// overlay_destroy, then frees the camera buffer. Once, at exit.
void overlay_shutdown();

// Where windows cannot be kept out of screen capture: true when a window at x, y of w x h
// (desktop pixels) overlaps the rectangle that a recording started now would record (the
// enabled region cut to its monitor, else the monitor under the pointer); also true when no
// monitor can be listed, since then nothing rules it out.
bool overlay_window_would_be_recorded(const CaptureRegion& region, int32_t x, int32_t y, int32_t w, int32_t h);

// The geometry behind the above, for tests.
// The four border boxes; present[i] is false for a side left out (outside placement only:
// a side that lies on no monitor).
void overlay_edge_boxes(const OverlayRect& rect, bool outside, const PlatformMonitor* monitors, int count,
                        OverlayBox out[4], bool present[4]);
// Where the tw x th preview goes; false when it is not shown (too big, or outside placement
// with no room below or to the right on a monitor).
bool overlay_tile_box(const OverlayRect& rect, int32_t tw, int32_t th, bool outside, const PlatformMonitor* monitors,
                      int count, OverlayBox* out);
// One border window's dashes.
void overlay_paint_edge(uint32_t* pixels, int32_t w, int32_t h, bool horizontal, int32_t phase);
// The rectangle a recording started now would take, for a pointer at px, py.
bool overlay_predict_rect(const CaptureRegion& region, int32_t px, int32_t py, const PlatformMonitor* monitors,
                          int count, OverlayBox* out);
