// The region picker: a modal full-monitor window in which the user draws, moves and resizes
// the rectangle to record. Main thread only; pick_region runs its own input loop.
#pragma once
#include <cstdint>

#include "platform/layered_window.h"
#include "recorder/recording_settings.h"

struct TextFont;

// picker_hit_test values; a corner is the sum of two edge bits.
enum PickerHit : int32_t {
    HIT_NONE = 0,
    HIT_INSIDE = 2,
    HIT_LEFT = 4,
    HIT_TOP = 8,
    HIT_RIGHT = 16,
    HIT_BOTTOM = 32,
};

// Edges in pixels; R and B are exclusive.
struct PickerRect {
    int32_t l, t, r, b;
};

// The size and hint labels are drawn through this coverage buffer; a longer or taller label
// is cut at its edges.
constexpr int PICKER_LABEL_MAX_W = 720;
constexpr int PICKER_LABEL_MAX_H = 48;

struct RegionPicker {
    PickerRect monitor;  // desktop pixels
    LayeredWindow win;   // covers the monitor exactly
    int32_t has_selection;
    int32_t drag;  // 0 none, 1 drawing, 2 moving, else edge bits (resizing)
    PickerRect sel;   // relative to the monitor's top-left corner
    PickerRect orig;  // sel when the drag began
    int32_t start_x, start_y;
    int32_t done, accepted;
    // Beyond the basic record: the label font (made once per pick, not per label), the
    // labels' coverage, and the cursor last asked for.
    TextFont* font;
    uint8_t coverage[PICKER_LABEL_MAX_W * PICKER_LABEL_MAX_H];
    int32_t cursor;
};

extern RegionPicker g_picker;

// Lets the user pick a region on the monitor under the pointer. Returns true when a
// selection was accepted; *region is then overwritten (enabled, even width and height),
// otherwise left unchanged. idle (may be null) runs about every 16 ms while the picker is
// open so the caller's own windows keep redrawing; returning false from it cancels.
bool pick_region(CaptureRegion* region, bool (*idle)(void* user), void* user);

// x, y relative to the monitor.
int32_t picker_hit_test(int32_t x, int32_t y);
// Redraws the bitmap and pushes it to the window.
void picker_paint();
// Draws a text label box at (x, y), kept inside the bitmap; *box_width may be null.
void picker_label(const char* text, int32_t x, int32_t y, int32_t* box_width);

// The steps of pick_region, for tests that drive the picker without a window:
// clears the picker for a monitor and preselects the region when it lies wholly on it.
void picker_begin(const PickerRect& monitor, const CaptureRegion& region);
// The window procedure: one input event.
void picker_handle_event(const LayeredEvent& event);
// When accepted with a selection, writes it into *region (even sizes); returns that.
bool picker_finish(CaptureRegion* region);
// The cursor shape for a hit-test value.
LayeredCursor picker_cursor_for(int32_t hit);
