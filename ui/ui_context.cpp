// UI context: fixed region lists published once per frame by block copy, and the buttons that
// register themselves in them. Main thread only.
#include "ui/ui_context.h"

// Collects hit regions in one buffer while a frame is drawn and answers pointer queries from
// another. ui_begin empties the building list, drawing adds to it, and ui_end copies it over the
// published one, so queries made during drawing still see the previous frame.
UiContext g_ui;

namespace {

void add(const RectF& rect, int32_t kind, bool explicit_id, uint32_t id) {
    if (g_ui.suppress_depth > 0) return;
    // Written as negated comparisons so that a NaN size is rejected along with zero and negative
    // ones.
    if (!(rect.w > 0.0f) || !(rect.h > 0.0f)) return;
    UiFrameRegions& b = g_ui.building;
    // A full list drops later regions silently, although their widgets are still drawn.
    if (b.count >= UI_MAX_REGIONS) return;
    HitRegion& r = b.regions[b.count++];
    r.rect = rect;
    r.kind = kind;
    // Explicit id 7 becomes 4294967303, while anonymous ids stay within 1 to 256, so the two
    // cannot collide. Anonymous ids shift when the registration order changes.
    r.id = explicit_id ? (int64_t(1) << 32) + int64_t(id) : int64_t(b.count);
}

}  // namespace

void ui_begin(float width, float height, float border, bool maximized) {
    g_ui.building.count = 0;
    g_ui.building.frame_width = width;
    g_ui.building.frame_height = height;
    g_ui.building.border = border;
    g_ui.building.maximized = maximized;
    // An unbalanced ui_suppress from the last frame must not silence this one.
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
    // Searched backwards so that what was registered later, on top, is found first.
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
    // Regions have already taken precedence over the border. Corners are tested before edges: with
    // a border of 6, (3, 3) gives the diagonal and (3, 300) the horizontal cursor.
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
    // Bit 48 lies above any region id, so a hit is never 0.
    return (uint64_t(1) << 48) | uint64_t(r.id);
}

void ui_button(Canvas* canvas, ButtonAnimTable* table, uint32_t id, const RectF& rect, const char* label, bool active,
               const ButtonStyle* style, bool hovered, bool pressed, float dt, bool reduce_motion) {
    // The unscaled rectangle: hover and press in the next frame must not wobble with the squash.
    ui_add_region_id(rect, CURSOR_HAND, id);
    button(canvas, table, id, rect, label, active, style, hovered, pressed, dt, reduce_motion);
}
