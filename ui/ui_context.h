// Per-frame hit regions (registered while drawing, queried by the next frame for hover and
// cursor shape), the buttons that register themselves there, and the colour theme. Main
// thread only.
#pragma once
#include <cstdint>

#include "draw/button.h"
#include "draw/canvas.h"
#include "draw/theme.h"

// Cursor shapes a region can ask for.
enum CursorKind : int32_t {
    CURSOR_ARROW = 0,
    CURSOR_HAND = 2,
    CURSOR_OUTSIDE = 3,
    CURSOR_RESIZE_H = 5,
    CURSOR_RESIZE_V = 6,
    CURSOR_RESIZE_DIAG_MAIN = 7,   // top-left / bottom-right
    CURSOR_RESIZE_DIAG_ANTI = 8,   // top-right / bottom-left
    CURSOR_MOVE = 9,
};

constexpr int UI_MAX_REGIONS = 256;

struct HitRegion {
    RectF rect;    // logical units of the main window
    int32_t kind;  // CursorKind
    int64_t id;    // 2^32 + explicit id, or the 1-based position for anonymous regions
};

struct UiFrameRegions {
    HitRegion regions[UI_MAX_REGIONS];
    int32_t count;
    float frame_width, frame_height;
    float border;
    bool maximized;
};

struct UiContext {
    UiFrameRegions building;
    UiFrameRegions published;
    int32_t suppress_depth;
};

// The process-wide context (exposed for tests and for the snapshot of the last frame).
extern UiContext g_ui;

void ui_begin(float width, float height, float border, bool maximized);
void ui_end();
void ui_add_region(const RectF& rect, int32_t kind);
void ui_add_region_id(const RectF& rect, int32_t kind, uint32_t id);
void ui_suppress(bool on);
// False when no published region contains the point; the last registered wins.
bool ui_region_at(float x, float y, HitRegion* out);
int32_t ui_cursor_at(float x, float y);
uint64_t ui_widget_at(float x, float y);
// A button of the interface: registers its rectangle (kind CURSOR_HAND, the widget id) for
// the next frame, then draws it (see button).
void ui_button(Canvas* canvas, ButtonAnimTable* table, uint32_t id, const RectF& rect, const char* label, bool active,
               const ButtonStyle* style, bool hovered, bool pressed, float dt, bool reduce_motion);
