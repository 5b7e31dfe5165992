// UI context: fixed region lists published once per frame by block copy, and the theme.
// Main thread only.
#include "ui/ui_context.h"

UiContext g_ui;

namespace {

bool g_theme_ready = false;
Rgba g_theme[UI_THEME_SLOTS];

void add(const RectF& rect, int32_t kind, bool explicit_id, uint32_t id) {
    if (g_ui.suppress_depth > 0) return;
    if (!(rect.w > 0.0f) || !(rect.h > 0.0f)) return;
    UiFrameRegions& b = g_ui.building;
    if (b.count >= UI_MAX_REGIONS) return;
    HitRegion& r = b.regions[b.count++];
    r.rect = rect;
    r.kind = kind;
    r.id = explicit_id ? (int64_t(1) << 32) + int64_t(id) : int64_t(b.count);
}

}  // namespace

const Rgba* ui_theme() {
    if (!g_theme_ready) {
        static const uint8_t bytes[UI_THEME_SLOTS][3] = {
            {12, 12, 13},   {24, 24, 26},    {190, 193, 198}, {0, 0, 0},
            {0, 0, 0},      {62, 63, 66},    {0, 0, 0},       {242, 242, 242},
            {0, 0, 0},      {235, 66, 77},   {242, 122, 31},  {0, 0, 0},
        };
        for (int i = 0; i < UI_THEME_SLOTS; ++i)
            g_theme[i] = Rgba{bytes[i][0] / 255.0f, bytes[i][1] / 255.0f, bytes[i][2] / 255.0f, 1.0f};
        g_theme_ready = true;
    }
    return g_theme;
}

void ui_begin(float width, float height, float border, bool maximized) {
    g_ui.building.count = 0;
    g_ui.building.frame_width = width;
    g_ui.building.frame_height = height;
    g_ui.building.border = border;
    g_ui.building.maximized = maximized;
    g_ui.suppress_depth = 0;
}

void ui_end() { g_ui.published = g_ui.building; }

void ui_add_region(const RectF& rect, int32_t kind) { add(rect, kind, false, 0); }

void ui_add_region_id(const RectF& rect, int32_t kind, uint32_t id) { add(rect, kind, true, id); }

void ui_suppress(bool on) {
    if (on) g_ui.suppress_depth++;
    else if (g_ui.suppress_depth > 0) g_ui.suppress_depth--;
}

bool ui_region_at(float x, float y, HitRegion* out) {
    const UiFrameRegions& p = g_ui.published;
    for (int i = p.count - 1; i >= 0; --i) {
        if (rect_contains(p.regions[i].rect, x, y)) {
            if (out) *out = p.regions[i];
            return true;
        }
    }
    return false;
}

int32_t ui_cursor_at(float x, float y) {
    HitRegion r;
    if (ui_region_at(x, y, &r)) return r.kind;
    const UiFrameRegions& p = g_ui.published;
    float b = p.border, w = p.frame_width, h = p.frame_height;
    if (!(b > 0.0f) || p.maximized || !(w > 0.0f) || !(h > 0.0f)) return CURSOR_ARROW;
    bool left = x < b, right = x > w - b, top = y < b, bottom = y > h - b;
    if ((top && left) || (bottom && right)) return CURSOR_RESIZE_DIAG_MAIN;
    if ((top && right) || (bottom && left)) return CURSOR_RESIZE_DIAG_ANTI;
    if (left || right) return CURSOR_RESIZE_H;
    if (top || bottom) return CURSOR_RESIZE_V;
    return CURSOR_ARROW;
}

uint64_t ui_widget_at(float x, float y) {
    HitRegion r;
    if (!ui_region_at(x, y, &r)) return 0;
    return (uint64_t(1) << 48) | uint64_t(r.id);
}
