// The recording overlay: border and preview placement, the travelling dashes, the preview
// tile, and keeping the main window out of recordings where capture cannot. Main thread.
#include "overlays/recording_overlay.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/screen_capture.h"
#include "recorder/camera_capture.h"
#include "recorder/capture_pipeline.h"
#include "recorder/frame_compositing.h"

// Surrounds the rectangle being recorded with four thin dashed windows and, when asked, a webcam
// tile, all held in one shared record. overlay_update settles the placement and builds the border
// windows hidden; overlay_tick then repaints and shows them, and creates the tile once a camera
// frame has arrived. The geometry functions take the monitors as arguments and leave the shared
// record alone, so the rectangle of a recording that has not started can be predicted with them
// too. Nothing here takes a lock, so the calls must come from one thread.
RecordingOverlay g_overlay;

namespace {

constexpr uint32_t DASH_RED = 0xFFF5383A;
constexpr uint32_t DASH_DARK = 0xFF14161A;
constexpr double REPAINT_INTERVAL = 0.07;
// Outside the rectangle the preview keeps clear of the border: 3 px of border, 3 of air.
constexpr int32_t MIN_OUTSIDE_GAP = 2 * OVERLAY_BORDER;

// The comparisons are strict, so touching is not overlapping: a box at x 1920 does not meet a
// monitor covering 0 to 1919. An empty box meets nothing.
bool intersects_monitor(const OverlayBox& b, const PlatformMonitor& m) {
    return b.w > 0 && b.h > 0 && b.x < m.x + m.w && m.x < b.x + b.w && b.y < m.y + m.h && m.y < b.y + b.h;
}

// Edges may coincide with the monitor's. A box that spans two adjacent monitors fails for both.
bool inside_monitor(const OverlayBox& b, const PlatformMonitor& m) {
    return b.x >= m.x && b.y >= m.y && b.x + b.w <= m.x + m.w && b.y + b.h <= m.y + m.h;
}

bool on_some_monitor(const OverlayBox& b, const PlatformMonitor* monitors, int count, bool wholly) {
    for (int i = 0; i < count; i++)
        if (wholly ? inside_monitor(b, monitors[i]) : intersects_monitor(b, monitors[i])) return true;
    return false;
}

void destroy_tile() { layered_window_destroy(&g_overlay.tile); }

// Steps 4.1 to 4.8 of a repaint: the webcam preview.
void refresh_preview() {
    RecordingOverlay& o = g_overlay;
    // A failed allocation leaves the pointer null, so the next repaint tries again.
    if (!o.camera_buffer) {
        o.camera_buffer = (uint32_t*)malloc((size_t)OVERLAY_CAMERA_PIXELS * 4);
        if (!o.camera_buffer) return;
    }
    int cw = 0, ch = 0;
    // Without a usable frame the function leaves early: an existing tile keeps its last picture,
    // and a missing one is not created yet.
    if (!camera_copy_frame(o.camera_buffer, OVERLAY_CAMERA_PIXELS, &cw, &ch) || cw <= 0 || ch <= 0) return;
    const int32_t W = o.rect.w;
    // Worked out again at every repaint, because the camera's frame size can change while the
    // rectangle stays the same.
    PipSize size = pip_size(W, cw, ch, o.round != 0);
    const int32_t tw = size.w, th = size.h;
    OverlayBox box;
    if (!overlay_tile_box(o.rect, tw, th, o.outside != 0, o.monitors, o.monitor_count, &box)) return;
    // The tile's bitmap has the size it was created with, so a new size needs a new window. The
    // creation test that follows relies on native being cleared here.
    if (o.tile.native && (o.tile.w != tw || o.tile.h != th)) destroy_tile();
    if (!o.tile.native && !layered_window_create(&o.tile, "KeloOv", LAYERED_CLICK_THROUGH, box.x, box.y, tw, th))
        return;
    // Tables are reused while the tile fits them in both directions: 400 x 300 tables serve a 300
    // x 200 tile but are replaced for one of 300 x 320.
    if (o.scratch && (o.scratch->cap_w < tw || o.scratch->cap_h < th)) {
        compose_scratch_free(o.scratch);
        delete o.scratch;
        o.scratch = nullptr;
    }
    if (!o.scratch) {
        // Without the tables the tile still renders, only more slowly.
        o.scratch = new (std::nothrow) ComposeScratch();
        if (o.scratch && !compose_scratch_init(o.scratch, tw, th)) {
            delete o.scratch;
            o.scratch = nullptr;
        }
    }
    // The last argument scales with the recorded width: a rectangle 960 pixels wide passes 0.5.
    render_pip_tile(o.scratch, o.tile.pixels, tw, th, o.camera_buffer, cw, ch, cw, o.round != 0, (float)W / 1920.0f);
    if (!o.round) {
        // A one-pixel red frame that the video does not have.
        uint32_t* p = o.tile.pixels;
        // Must follow the rendering, which writes to the same pixels, and precede the update that
        // pushes them to the window.
        for (int32_t i = 0; i < tw; i++) p[i] = p[(size_t)(th - 1) * tw + i] = DASH_RED;
        for (int32_t j = 0; j < th; j++) p[(size_t)j * tw] = p[(size_t)j * tw + tw - 1] = DASH_RED;
    }
    layered_window_update(&o.tile);
    layered_window_show(&o.tile);
}

}  // namespace

void overlay_edge_boxes(const OverlayRect& r, bool outside, const PlatformMonitor* monitors, int count,
                        OverlayBox out[4], bool present[4]) {
    const int32_t b = OVERLAY_BORDER;
    if (!outside) {
        // Top and bottom span the full width and the sides fit between them, so no corner is
        // covered twice: a 100 x 50 rectangle gets sides of 3 x 44. A very low rectangle gives
        // sides without height, which overlay_update skips.
        out[0] = {r.x, r.y, r.w, b};
        out[1] = {r.x, r.y + r.h - b, r.w, b};
        out[2] = {r.x, r.y + b, b, r.h - 2 * b};
        out[3] = {r.x + r.w - b, r.y + b, b, r.h - 2 * b};
        // The monitors are not consulted here; overlay_update passes a count of 0 for this
        // placement.
        for (int i = 0; i < 4; i++) present[i] = true;
        return;
    }
    // Top and bottom reach 3 pixels past both ends to close the corners outside the rectangle.
    out[0] = {r.x - b, r.y - b, r.w + 2 * b, b};
    out[1] = {r.x - b, r.y + r.h, r.w + 2 * b, b};
    out[2] = {r.x - b, r.y, b, r.h};
    out[3] = {r.x + r.w, r.y, b, r.h};
    // Partial visibility is enough. When the rectangle fills a sole monitor, all four sides fall
    // off it and no border appears.
    for (int i = 0; i < 4; i++) present[i] = on_some_monitor(out[i], monitors, count, false);
}

bool overlay_tile_box(const OverlayRect& r, int32_t tw, int32_t th, bool outside, const PlatformMonitor* monitors,
                      int count, OverlayBox* out) {
    const int32_t W = r.w;
    const int32_t margin = (int32_t)(W * 0.03);
    // The tile must be strictly smaller than the rectangle in both directions, even when it is to
    // be placed outside.
    if (tw >= W || th >= r.h) return false;
    if (!outside) {
        *out = {r.x + W - tw - margin, r.y + r.h - th - margin, tw, th};
        return true;
    }
    // The minimum matters for narrow rectangles: a width of 100 gives a margin of 3, so the gap
    // becomes 6.
    const int32_t gap = margin > MIN_OUTSIDE_GAP ? margin : MIN_OUTSIDE_GAP;
    // Below is tried before the right side, and either must fit wholly on one monitor. A
    // full-monitor recording on a sole monitor has neither, so no preview is shown.
    OverlayBox below{r.x + W - tw - margin, r.y + r.h + gap, tw, th};
    if (on_some_monitor(below, monitors, count, true)) {
        *out = below;
        return true;
    }
    OverlayBox right{r.x + W + gap, r.y + r.h - th - margin, tw, th};
    if (on_some_monitor(right, monitors, count, true)) {
        *out = right;
        return true;
    }
    return false;
}

void overlay_paint_edge(uint32_t* pixels, int32_t w, int32_t h, bool horizontal, int32_t phase) {
    if (!pixels) return;
    for (int32_t i = 0; i < h; i++)
        for (int32_t j = 0; j < w; j++) {
            // Dashes are 8 pixels long. A growing phase moves them towards lower coordinates: at
            // phase 0 a red dash starts at pixel 8, at phase 3 at pixel 5.
            int32_t v = phase + (horizontal ? j : i);
            pixels[(size_t)i * w + j] = ((v / 8) & 1) ? DASH_RED : DASH_DARK;
        }
}

bool overlay_predict_rect(const CaptureRegion& region, int32_t px, int32_t py, const PlatformMonitor* monitors,
                          int count, OverlayBox* out) {
    if (count <= 0) return false;
    if (region.enabled) {
        // The centre of an enabled region replaces the pointer, so a region straddling two
        // monitors belongs to the one holding its centre. If no monitor holds the point, the first
        // one stays chosen.
        px = region.x + region.w / 2;
        py = region.y + region.h / 2;
    }
    int chosen = 0;  // the primary monitor comes first
    for (int i = 0; i < count; i++) {
        const PlatformMonitor& m = monitors[i];
        if (px >= m.x && py >= m.y && px < m.x + m.w && py < m.y + m.h) {
            chosen = i;
            break;
        }
    }
    const PlatformMonitor& m = monitors[chosen];
    // The crop works in monitor coordinates: on a monitor at x 1920, a region at 2020 is passed as
    // 100, and the monitor's origin is added back to the result.
    PipelineCrop c = pipeline_crop(m.w, m.h, region.enabled != 0, region.x - m.x, region.y - m.y, region.w, region.h);
    *out = {m.x + c.x, m.y + c.y, c.w, c.h};
    return true;
}

bool overlay_window_would_be_recorded(const CaptureRegion& region, int32_t x, int32_t y, int32_t w, int32_t h) {
    if (layered_window_capture_excluded()) return false;
    PlatformMonitor monitors[OVERLAY_MAX_MONITORS];
    int count = platform_monitors(monitors, OVERLAY_MAX_MONITORS);
    int32_t px = 0, py = 0;
    screen_pointer_position(&px, &py);
    OverlayBox rect;
    // No monitor can be listed (a Wayland session without XWayland): where the recording will
    // lie is unknown, and so is where the window is, so it may well show the window.
    if (!overlay_predict_rect(region, px, py, monitors, count, &rect)) return true;
    // Dressed up as a monitor just to reuse the overlap test, which does not read the last field.
    PlatformMonitor as_monitor{rect.x, rect.y, rect.w, rect.h, false};
    return intersects_monitor(OverlayBox{x, y, w, h}, as_monitor);
}

void overlay_update(const CaptureRect* rect, int32_t pip, int32_t round) {
    RecordingOverlay& o = g_overlay;
    if (!rect || !rect->valid.load()) {
        overlay_destroy();
        return;
    }
    OverlayRect r{1, rect->x, rect->y, rect->w, rect->h};
    // Comparing bytes is sound because OverlayRect is five 32-bit integers without padding. This
    // early return keeps repeated calls from tearing down and rebuilding the windows.
    if (o.active && memcmp(&r, &o.rect, sizeof r) == 0 && o.pip == pip && o.round == round) return;
    overlay_destroy();
    o.rect = r;
    o.pip = pip;
    o.round = round;
    o.outside = !layered_window_capture_excluded();
    // Listed once per rebuild and reused by refresh_preview, so a change of monitors goes
    // unnoticed until the rectangle, pip or round changes.
    o.monitor_count = o.outside ? platform_monitors(o.monitors, OVERLAY_MAX_MONITORS) : 0;
    OverlayBox boxes[4];
    bool present[4];
    overlay_edge_boxes(o.rect, o.outside != 0, o.monitors, o.monitor_count, boxes, present);
    for (int i = 0; i < 4; i++)
        if (present[i] && boxes[i].w > 0 && boxes[i].h > 0)
            layered_window_create(&o.edges[i], "KeloOv", LAYERED_CLICK_THROUGH, boxes[i].x, boxes[i].y, boxes[i].w,
                                  boxes[i].h);
    o.active = 1;
    o.last_tick = 0;
}

void overlay_tick(double now) {
    RecordingOverlay& o = g_overlay;
    if (!o.active || now - o.last_tick < REPAINT_INTERVAL) return;
    o.last_tick = now;
    // The dashes travel 40 pixels a second, which is about 3 pixels per repaint.
    const int32_t phase = (int32_t)(now * 40);
    // Leftward along the top, rightward along the bottom, downward on the left, upward on
    // the right: the dashes run around the rectangle.
    const bool horizontal[4] = {true, true, false, false};
    const int32_t phases[4] = {phase, -phase, -phase, phase};
    for (int i = 0; i < 4; i++) {
        LayeredWindow& e = o.edges[i];
        if (!e.native) continue;
        overlay_paint_edge(e.pixels, e.w, e.h, horizontal[i], phases[i]);
        layered_window_update(&e);
    }
    if (o.pip) refresh_preview();
    // Showing comes after painting, so the hidden windows first appear with their dashes already
    // drawn.
    for (LayeredWindow& e : o.edges) layered_window_show(&e);
}

// The camera buffer and the resampling tables are kept, so a rebuild by overlay_update does not
// have to allocate them again.
void overlay_destroy() {
    RecordingOverlay& o = g_overlay;
    for (LayeredWindow& e : o.edges) layered_window_destroy(&e);
    destroy_tile();
    o.active = 0;
}

void overlay_shutdown() {
    overlay_destroy();
    free(g_overlay.camera_buffer);
    g_overlay.camera_buffer = nullptr;
    if (g_overlay.scratch) {
        compose_scratch_free(g_overlay.scratch);
        delete g_overlay.scratch;
        g_overlay.scratch = nullptr;
    }
}
