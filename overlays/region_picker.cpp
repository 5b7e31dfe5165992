// The region picker: selection geometry (draw, move, resize, flip, normalize, the 64-pixel
// minimum), its bitmap (dimming, outline, handles, labels) and the modal loop. Main thread.
#include "overlays/region_picker.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/screen_capture.h"
#include "platform/text_services.h"

// Lets the user drag out a rectangle on one monitor and turns it into a capture region.
// pick_region prepares the shared record and feeds window events to picker_handle_event, which
// hit-tests, changes the selection and requests a repaint; the loop paints once no event is
// waiting. The selection stays relative to the monitor until picker_finish converts it to desktop
// pixels. Since the helpers share one record, a single pick can run at a time, and picker_begin
// must come before the first event.
RegionPicker g_picker;

namespace {

constexpr uint32_t DIM = 0x96000000;        // black at alpha 150
constexpr uint32_t SEE_THROUGH = 0x01000000;  // alpha 1: the desktop shows, the window keeps the mouse
constexpr uint32_t OUTLINE = 0xFFF5383A;
constexpr uint32_t HANDLE_RIM = 0xFF101216;
constexpr uint32_t HANDLE_FILL = 0xFFFFFFFF;
constexpr uint32_t LABEL_BOX = 0xFF101216;
constexpr uint32_t LABEL_TEXT = 0xFFE6EAF0;  // red 230, green 234, blue 240
constexpr int32_t MIN_SIZE = 64;
constexpr int32_t GRIP = 9;  // how far from an edge it can still be grabbed
// The caller's windows are redrawn at about the rate of a display.
constexpr double IDLE_PERIOD = 0.016;

// Set by the event handler and cleared by the loop just before it paints. It lies outside
// g_picker, so clearing that record does not reset it and picker_begin does so separately.
bool g_repaint;

int32_t monitor_width() { return g_picker.monitor.r - g_picker.monitor.l; }
int32_t monitor_height() { return g_picker.monitor.b - g_picker.monitor.t; }

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

void swap32(int32_t* a, int32_t* b) {
    int32_t t = *a;
    *a = *b;
    *b = t;
}

// Fills [x0, x1) x [y0, y1), clipped to the bitmap.
void fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
    LayeredWindow& w = g_picker.win;
    // Makes drawing a no-op when the picker is driven without a window.
    if (!w.pixels) return;
    // Callers pass boxes that hang over the bitmap: a handle on a selection edge at 0 starts at
    // -5. A box left empty or inverted by the clipping draws nothing.
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > w.w) x1 = w.w;
    if (y1 > w.h) y1 = w.h;
    for (int32_t y = y0; y < y1; y++) {
        uint32_t* row = w.pixels + (size_t)y * w.w;
        // Colours are stored, not blended, so a later fill replaces an earlier one, alpha
        // included.
        for (int32_t x = x0; x < x1; x++) row[x] = colour;
    }
}

// Swapping comes before clamping, since the limits assume ordered edges. Drawing from (100, 100)
// to (40, -10) gives left 40, top 0, right 100, bottom 100.
void normalize() {
    PickerRect& s = g_picker.sel;
    if (s.l > s.r) swap32(&s.l, &s.r);
    if (s.t > s.b) swap32(&s.t, &s.b);
    if (s.l < 0) s.l = 0;
    if (s.t < 0) s.t = 0;
    if (s.r > monitor_width()) s.r = monitor_width();
    if (s.b > monitor_height()) s.b = monitor_height();
}

void drag_to(int32_t x, int32_t y) {
    RegionPicker& p = g_picker;
    if (p.drag == 1) {
        p.sel = PickerRect{p.start_x, p.start_y, x, y};
    } else if (p.drag == 2) {
        int32_t dx = x - p.start_x, dy = y - p.start_y;
        // The offset is limited, not the edges, so the selection keeps its size at the border. On
        // a 1920-pixel monitor, moving 1800..1900 by 50 cuts the offset to 20 and gives
        // 1820..1920.
        if (p.orig.l + dx < 0) dx = -p.orig.l;
        if (p.orig.t + dy < 0) dy = -p.orig.t;
        if (p.orig.r + dx > monitor_width()) dx = monitor_width() - p.orig.r;
        if (p.orig.b + dy > monitor_height()) dy = monitor_height() - p.orig.b;
        p.sel = PickerRect{p.orig.l + dx, p.orig.t + dy, p.orig.r + dx, p.orig.b + dy};
    } else {
        // Edges not being dragged come from orig, not from the current selection, so a flip undoes
        // itself when the pointer returns. With 100..300, dragging the left edge to 350 gives
        // 300..350 after normalize; dragging it back to 200 gives 200..300.
        p.sel.l = (p.drag & HIT_LEFT) ? x : p.orig.l;
        p.sel.r = (p.drag & HIT_RIGHT) ? x : p.orig.r;
        p.sel.t = (p.drag & HIT_TOP) ? y : p.orig.t;
        p.sel.b = (p.drag & HIT_BOTTOM) ? y : p.orig.b;
    }
    if (p.drag != 2) normalize();
}

// A new selection or a resize ends: at least 64 x 64, kept inside the monitor.
void end_drag() {
    PickerRect& s = g_picker.sel;
    normalize();
    // Grows to the right and downwards first; the checks below then push the selection back. On a
    // 1920-pixel monitor, 1900..1910 becomes 1900..1964 and then 1856..1920. A plain click outside
    // the selection therefore leaves a 64 x 64 one.
    if (s.r - s.l < MIN_SIZE) s.r = s.l + MIN_SIZE;
    if (s.b - s.t < MIN_SIZE) s.b = s.t + MIN_SIZE;
    if (s.r > monitor_width()) {
        s.l -= s.r - monitor_width();
        s.r = monitor_width();
    }
    if (s.b > monitor_height()) {
        s.t -= s.b - monitor_height();
        s.b = monitor_height();
    }
}

void update_cursor(int32_t x, int32_t y) {
    LayeredCursor c = picker_cursor_for(picker_hit_test(x, y));
    // Asks the window for a new shape just when it differs from the last one. The -1 stored by
    // picker_begin matches no shape, so the first call goes through.
    if (c == g_picker.cursor) return;
    g_picker.cursor = c;
    layered_window_set_cursor(&g_picker.win, c);
}

bool find_monitor_under_pointer(PickerRect* out) {
    PlatformMonitor monitors[16];
    int n = platform_monitors(monitors, 16);
    if (n <= 0) return false;
    int32_t px = 0, py = 0;
    int chosen = 0;  // the primary one comes first
    // If the pointer position cannot be had, the first monitor listed is used.
    if (screen_pointer_position(&px, &py)) {
        for (int i = 0; i < n; i++) {
            const PlatformMonitor& m = monitors[i];
            if (px >= m.x && py >= m.y && px < m.x + m.w && py < m.y + m.h) {
                chosen = i;
                break;
            }
        }
    }
    const PlatformMonitor& m = monitors[chosen];
    *out = PickerRect{m.x, m.y, m.x + m.w, m.y + m.h};
    return m.w > 0 && m.h > 0;
}

}  // namespace

LayeredCursor picker_cursor_for(int32_t hit) {
    if (hit == HIT_INSIDE) return LAYERED_CURSOR_MOVE;
    bool l = hit & HIT_LEFT, r = hit & HIT_RIGHT, t = hit & HIT_TOP, b = hit & HIT_BOTTOM;
    // Corners are tested before single edges; otherwise a top-left hit, 4 + 8 = 12, would already
    // match as a left edge.
    if ((l && t) || (r && b)) return LAYERED_CURSOR_NWSE;
    if ((t && r) || (l && b)) return LAYERED_CURSOR_NESW;
    if (l || r) return LAYERED_CURSOR_WE;
    if (t || b) return LAYERED_CURSOR_NS;
    return LAYERED_CURSOR_CROSS;
}

int32_t picker_hit_test(int32_t x, int32_t y) {
    const RegionPicker& p = g_picker;
    if (!p.has_selection) return HIT_NONE;
    const PickerRect& s = p.sel;
    // Being near the line of an edge is not enough: a point level with the left edge but far above
    // the selection must miss, so everything beyond the grip margin is rejected first.
    if (x < s.l - GRIP || x > s.r + GRIP || y < s.t - GRIP || y > s.b + GRIP) return HIT_NONE;
    int32_t hit = 0;
    // The else keeps opposite edges from being set together; in a selection narrower than the
    // grips, left wins over right and top over bottom. With left at 100, x from 91 to 109 grabs
    // that edge.
    if (abs32(x - s.l) <= GRIP) hit |= HIT_LEFT;
    else if (abs32(x - s.r) <= GRIP) hit |= HIT_RIGHT;
    if (abs32(y - s.t) <= GRIP) hit |= HIT_TOP;
    else if (abs32(y - s.b) <= GRIP) hit |= HIT_BOTTOM;
    if (hit) return hit;
    return (s.l < x && x < s.r && s.t < y && y < s.b) ? HIT_INSIDE : HIT_NONE;
}

void picker_label(const char* text, int32_t x, int32_t y, int32_t* box_width) {
    RegionPicker& p = g_picker;
    LayeredWindow& w = p.win;
    uint16_t units[64];
    int count = 0;
    // At most 63 characters are used, each byte widened to one 16-bit unit, so the text has to be
    // plain ASCII.
    while (text[count] && count < 63) {
        units[count] = (uint8_t)text[count];
        count++;
    }
    int32_t tw = 0, th = 0, ascent = 0, descent = 0;
    int extents[64];
    int width = 0;
    // Without a font the sizes stay 0 and a bare 16 x 10 box is drawn.
    if (p.font && text_font_extents(p.font, units, count, extents, &width)) tw = width;
    if (p.font && text_font_metrics(p.font, &ascent, &descent)) th = ascent + descent;
    int32_t bw = tw + 16, bh = th + 10;
    // Shifts the box back inside: in a 1920-pixel bitmap, a 100-pixel box asked for at 1900 lands
    // at 1820. A box wider than the bitmap gets a negative start, which fill and the pixel loop
    // below both clip.
    int32_t bx = x < 0 ? 0 : (x + bw > w.w ? w.w - bw : x);
    int32_t by = y < 0 ? 0 : (y + th + 10 > w.h ? w.h - th - 10 : y);
    fill(bx, by, bx + bw, by + bh, LABEL_BOX);

    // The text is drawn as coverage into the box-sized buffer, then blended from the box
    // colour to the text colour; every pixel of the box ends up opaque.
    int32_t cw = bw < PICKER_LABEL_MAX_W ? bw : PICKER_LABEL_MAX_W;
    int32_t ch = bh < PICKER_LABEL_MAX_H ? bh : PICKER_LABEL_MAX_H;
    if (!p.font || cw <= 0 || ch <= 0 || !w.pixels) {
        if (box_width) *box_width = bw;
        return;
    }
    // The buffer is shared by all labels, so what the previous one left has to be cleared first.
    memset(p.coverage, 0, (size_t)cw * ch);
    // The offsets 8 and 5 are half of the 16 and 10 added to the box size, which centres the text
    // in it.
    text_font_draw(p.font, units, count, 8, 5 + ascent, p.coverage, cw, ch, cw, 1);
    for (int32_t j = 0; j < ch; j++) {
        int32_t py = by + j;
        if (py < 0 || py >= w.h) continue;
        for (int32_t i = 0; i < cw; i++) {
            int32_t px = bx + i;
            if (px < 0 || px >= w.w) continue;
            uint32_t c = p.coverage[(size_t)j * cw + i];
            if (!c) continue;
            uint32_t out = 0xFF000000;
            for (int shift = 0; shift < 24; shift += 8) {
                uint32_t a = (LABEL_BOX >> shift) & 0xFF, b = (LABEL_TEXT >> shift) & 0xFF;
                // Adding 127 rounds to nearest. For the low byte, box 22 and text 240 at coverage
                // 128 give (22 * 127 + 240 * 128 + 127) / 255 = 131.
                out |= ((a * (255 - c) + b * c + 127) / 255) << shift;
            }
            w.pixels[(size_t)py * w.w + px] = out;
        }
    }
    if (box_width) *box_width = bw;
}

void picker_paint() {
    RegionPicker& p = g_picker;
    LayeredWindow& w = p.win;
    // The order of drawing matters because fills overwrite: dimming, the clear selection, its
    // outline, the handles, and the labels on top.
    fill(0, 0, w.w, w.h, DIM);
    if (p.has_selection) {
        const PickerRect& s = p.sel;
        fill(s.l, s.t, s.r, s.b, SEE_THROUGH);
        // Two pixels thick, straddling the edge: rows T-1..T and B-1..B over columns
        // L-1..R, columns L-1..L and R-1..R over rows T-1..B.
        fill(s.l - 1, s.t - 1, s.r + 1, s.t + 1, OUTLINE);
        fill(s.l - 1, s.b - 1, s.r + 1, s.b + 1, OUTLINE);
        fill(s.l - 1, s.t - 1, s.l + 1, s.b + 1, OUTLINE);
        fill(s.r - 1, s.t - 1, s.r + 1, s.b + 1, OUTLINE);
        int32_t mx = (s.l + s.r) / 2, my = (s.t + s.b) / 2;
        const int32_t hx[8] = {s.l, mx, s.r, s.l, s.r, s.l, mx, s.r};
        const int32_t hy[8] = {s.t, s.t, s.t, my, my, s.b, s.b, s.b};
        for (int i = 0; i < 8; i++) {
            // A 10-pixel square under an 8-pixel one leaves a one-pixel rim.
            fill(hx[i] - 5, hy[i] - 5, hx[i] + 5, hy[i] + 5, HANDLE_RIM);
            fill(hx[i] - 4, hy[i] - 4, hx[i] + 4, hy[i] + 4, HANDLE_FILL);
        }
        char size[64];
        snprintf(size, sizeof size, "%d x %d", s.r - s.l, s.b - s.t);
        // The size label sits 34 pixels above the selection, or 8 pixels inside it when there is
        // no room: a top edge at 20 puts it at 28.
        picker_label(size, s.l, s.t - 34 < 0 ? s.t + 8 : s.t - 34, nullptr);
    }
    picker_label(p.has_selection ? "DRAG  EDGES RESIZE  ENTER SET  ESC CANCEL" : "DRAG A REGION  ESC CANCEL",
                 w.w / 2 - 150, 24, nullptr);
    layered_window_update(&w);
}

void picker_begin(const PickerRect& monitor, const CaptureRegion& region) {
    // The font is carried across the clearing. The window is not, so this has to run before the
    // window is created.
    TextFont* font = g_picker.font;
    memset(&g_picker, 0, sizeof g_picker);
    g_picker.font = font;
    g_picker.monitor = monitor;
    g_picker.cursor = -1;
    g_repaint = false;
    // A region that hangs even partly off this monitor is not preselected, and the user starts
    // with an empty picker.
    if (region.enabled && region.x >= monitor.l && region.y >= monitor.t && region.x + region.w <= monitor.r &&
        region.y + region.h <= monitor.b) {
        g_picker.sel = PickerRect{region.x - monitor.l, region.y - monitor.t, region.x + region.w - monitor.l,
                                  region.y + region.h - monitor.t};
        g_picker.has_selection = 1;
    }
}

void picker_handle_event(const LayeredEvent& e) {
    RegionPicker& p = g_picker;
    switch (e.kind) {
    case LAYERED_EVENT_DEACTIVATED:
    case LAYERED_EVENT_RIGHT_DOWN:
    case LAYERED_EVENT_KEY_ESCAPE:
        p.done = 1;
        p.accepted = 0;
        return;
    case LAYERED_EVENT_KEY_ENTER:
    case LAYERED_EVENT_KEY_SPACE:
        // Without a selection the key is ignored and the picker stays open.
        if (p.has_selection) {
            p.done = 1;
            p.accepted = 1;
        }
        return;
    case LAYERED_EVENT_MOUSE_MOVE:
        if (p.drag != 0 && e.left_held) {
            drag_to(e.x, e.y);
            g_repaint = true;
        }
        break;
    case LAYERED_EVENT_LEFT_DOWN: {
        int32_t hit = picker_hit_test(e.x, e.y);
        // drag_to computes from this snapshot and start point at every move, so rounding or
        // clamping in one step does not carry into the next.
        p.orig = p.sel;
        p.start_x = e.x;
        p.start_y = e.y;
        if (hit == HIT_NONE) {
            p.drag = 1;
            p.has_selection = 1;
            p.sel = PickerRect{e.x, e.y, e.x, e.y};
        } else {
            // Hit values double as drag codes: HIT_INSIDE is 2, which means moving, and the edge
            // bits from 4 up mean resizing. Changing the enum would break drag_to.
            p.drag = hit;
        }
        g_repaint = true;
        break;
    }
    case LAYERED_EVENT_LEFT_UP:
        // A move keeps its size and is already held inside the monitor, so the minimum size is
        // enforced just for drawing and resizing.
        if (p.drag != 0 && p.drag != 2) end_drag();
        p.drag = 0;
        g_repaint = true;
        break;
    case LAYERED_EVENT_LEFT_DOUBLE:
        // A double click on the grip band around an edge does not accept; it has to land in the
        // interior.
        if (p.has_selection && picker_hit_test(e.x, e.y) == HIT_INSIDE) {
            p.done = 1;
            p.accepted = 1;
            return;
        }
        break;
    case LAYERED_EVENT_NONE:
        break;
    }
    // The system asks for the cursor whenever the pointer moves, except while the mouse is
    // captured for a drag.
    if (p.drag == 0) update_cursor(e.x, e.y);
}

bool picker_finish(CaptureRegion* region) {
    const RegionPicker& p = g_picker;
    if (!p.accepted || !p.has_selection) return false;
    region->enabled = 1;
    region->x = p.monitor.l + p.sel.l;
    region->y = p.monitor.t + p.sel.t;
    // Clearing the lowest bit rounds down to an even size, so 101 becomes 100 and the region does
    // not reach past the selection.
    region->w = (p.sel.r - p.sel.l) & ~1;
    region->h = (p.sel.b - p.sel.t) & ~1;
    return true;
}

bool pick_region(CaptureRegion* region, bool (*idle)(void* user), void* user) {
    if (!region) return false;
    PickerRect monitor;
    if (!find_monitor_under_pointer(&monitor)) return false;
    picker_begin(monitor, *region);
    if (!g_picker.font) {
        text_services_init();
        g_picker.font = text_font_create("Consolas", 15, 600);
    }
    if (!layered_window_create(&g_picker.win, "KeloPick", LAYERED_FROZEN_BACKDROP, monitor.l, monitor.t,
                               monitor.r - monitor.l, monitor.b - monitor.t)) {
        memset(&g_picker, 0, sizeof g_picker);
        return false;
    }
    // Painted before it is shown, so the window does not appear with an empty bitmap.
    picker_paint();
    layered_window_take_input(&g_picker.win);
    layered_window_show(&g_picker.win);
    g_picker.cursor = LAYERED_CURSOR_CROSS;
    layered_window_set_cursor(&g_picker.win, LAYERED_CURSOR_CROSS);

    double next_idle = platform_monotonic_seconds() + IDLE_PERIOD;
    while (!g_picker.done) {
        double now = platform_monotonic_seconds();
        if (now >= next_idle) {
            // Counted from the current time, not from the missed deadline, so a slow idle call is
            // not followed by a burst of catch-up calls.
            next_idle = now + IDLE_PERIOD;
            if (idle && !idle(user)) {
                g_picker.accepted = 0;
                break;
            }
            // Idle may have taken a while, so the clock is read again before a wait is computed.
            continue;
        }
        // Events already queued are taken before the bitmap is redrawn, so a burst of
        // pointer motion costs one repaint.
        int wait = g_repaint ? 0 : (int)((next_idle - now) * 1000.0) + 1;
        LayeredEvent event;
        // The wait is rounded up, so 4.3 ms left gives 5; a wait cut down to 0 would make the loop
        // spin until the deadline.
        LayeredNextResult r = layered_window_next_event(&g_picker.win, &event, wait);
        if (r == LAYERED_NEXT_ERROR) {
            g_picker.accepted = 0;
            break;
        }
        if (r == LAYERED_NEXT_EVENT) {
            picker_handle_event(event);
        } else if (g_repaint) {
            // Reached when the queue had nothing more to give, so the painted selection reflects
            // all the events handled so far.
            g_repaint = false;
            picker_paint();
        }
    }

    // Has to come before the record is cleared below, as it reads the selection and the monitor
    // origin from it.
    bool picked = picker_finish(region);
    layered_window_release_input(&g_picker.win);
    layered_window_destroy(&g_picker.win);
    // Saved first because the clearing wipes the pointer; the font is destroyed after the record
    // has stopped referring to it.
    TextFont* font = g_picker.font;
    memset(&g_picker, 0, sizeof g_picker);
    text_font_destroy(font);
    return picked;
}
