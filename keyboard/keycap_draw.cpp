// The keyboard panel's drawing pieces: its palette, keycaps, the dissolve cover of its rows
// and the shortcut icons. Main thread only.
#include <cmath>
#include <cstring>

#include "draw/dissolve.h"
#include "draw/shapes.h"
#include "draw/text.h"
#include "keyboard/keyboard_panel.h"
#include "ui/ui_context.h"

namespace {

// Replaces the alpha instead of scaling it, so any translucency already in the colour is lost.
Rgba with_alpha(Rgba c, float a) {
    c.a = a;
    return c;
}

// Linear blend of all four channels, alpha included: k = 0 gives a and k = 1 gives b. k is not
// clamped, so callers keep it within 0..1.
Rgba mix(const Rgba& a, const Rgba& b, float k) {
    return Rgba{a.r + k * (b.r - a.r), a.g + k * (b.g - a.g), a.b + k * (b.b - a.b),
                a.a + k * (b.a - a.a)};
}

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Copies colours out of the current theme, so a palette filled before a theme change keeps the old
// colours until this runs again.
void keyboard_palette(KeyboardPalette* palette) {
    const Rgba* t = ui_theme();
    Rgba black{0, 0, 0, 1};
    palette->p[0] = t[1];
    palette->p[1] = t[0];
    palette->p[2] = t[7];
    palette->p[3] = with_alpha(t[7], 0.42f);
    palette->p[4] = mix(t[1], t[7], 0.13f);
    // Mixing 20% towards black scales each colour channel by 0.8; alpha stays as it is if the
    // theme colour is opaque.
    palette->p[5] = mix(t[0], black, 0.2f);
    palette->p[6] = t[10];
    palette->p[7] = t[2];
}

void dissolve_cover(Canvas* canvas, const RectF& r, float ox, float oy, int level, const Rgba* colour) {
    // The negated comparisons also reject NaN sizes, which a plain "<= 0" test would let through
    // to the float-to-int conversions below.
    if (!canvas || !colour || level > 11 || !(r.w > 0.0f) || !(r.h > 0.0f)) return;
    if (level <= 0) {
        canvas_fill_rect(canvas, r.x, r.y, r.w, r.h, colour);
        return;
    }
    int threshold = dissolve_threshold(level);
    // First and last cell touching the rectangle, partial ones included. With r.y - oy = 3 and r.h
    // = 4 this gives cells 1 to 3, spanning offsets 2 to 8, which are then clipped to 3 to 7.
    int cy0 = int(std::floor((r.y - oy) / 2.0f)), cy1 = int(std::ceil((r.y + r.h - oy) / 2.0f)) - 1;
    int cx0 = int(std::floor((r.x - ox) / 2.0f)), cx1 = int(std::ceil((r.x + r.w - ox) / 2.0f)) - 1;
    for (int cy = cy0; cy <= cy1; ++cy) {
        float y0 = oy + 2.0f * float(cy), y1 = y0 + 2.0f;
        if (y0 < r.y) y0 = r.y;
        if (y1 > r.y + r.h) y1 = r.y + r.h;
        if (!(y1 > y0)) continue;
        // The pattern repeats every 32 cells. C++ remainders can be negative, hence the second
        // wrap: cy = -1 gives row 31.
        int row = ((cy % 32) + 32) % 32;
        int run = 0;
        bool in_run = false;
        // Runs one cell past the end: that extra cell counts as uncovered, which closes a run
        // reaching the right edge. Neighbouring covered cells are merged into one rectangle to
        // save fill calls.
        for (int cx = cx0; cx <= cx1 + 1; ++cx) {
            bool covered = cx <= cx1 && dissolve_rank(row * 32 + (((cx % 32) + 32) % 32)) >= threshold;
            if (covered && !in_run) {
                run = cx;
                in_run = true;
            } else if (!covered && in_run) {
                float x0 = ox + 2.0f * float(run), x1 = ox + 2.0f * float(cx);
                if (x0 < r.x) x0 = r.x;
                if (x1 > r.x + r.w) x1 = r.x + r.w;
                if (x1 > x0) canvas_fill_rect(canvas, x0, y0, x1 - x0, y1 - y0, colour);
                in_run = false;
            }
        }
    }
}

// Returns w even when nothing is drawn, so a caller can advance by the result regardless.
float keycap_draw(Canvas* canvas, TextSystem* text, const KeyboardPalette* palette, float x, float y,
                  float h, float w, const char* label, float o, bool lit, bool pressed, bool hover) {
    if (!canvas || !palette || !(w > 0.0f) || !label) return w;
    o = clampf(o, 0.0f, 1.0f);
    const Rgba* P = palette->p;
    float p = pressed ? 1.0f : 0.0f, v = hover ? 1.0f : 0.0f;
    Rgba label_colour = with_alpha(lit ? P[6] : P[2], o);
    // Pressing lowers the top of the face by 2 while its bottom edge stays put. For h = 20 the
    // face covers y to y + 18 at rest and y + 2 to y + 18 when pressed.
    float g = y + 2.0f * p, fh = h - 2.0f;
    if (std::strcmp(label, TOKEN_ELLIPSIS) == 0) {
        // Equal gaps around three 2-wide dots: w = 18 gives t = 3, with dots at 3, 8 and 13. This
        // label gets no cap behind it.
        float t = (w - 6.0f) * 0.25f;
        if (t < 1.0f) t = 1.0f;
        Rgba dots = with_alpha(P[3], o);
        for (int j = 0; j < 3; ++j)
            canvas_fill_rect(canvas, x + t + float(j) * (t + 2.0f), 0.5f * fh + g - 1.0f, 2, 2, &dots);
        return w;
    }
    Rgba shadow = with_alpha(P[5], o);
    // The press offset cancels out here, so the shadow stays at y + 2. It must be drawn before the
    // face, which leaves only its lowest 2 units showing.
    canvas_fill_rect(canvas, x, g + 2.0f - 2.0f * p, w, fh, &shadow);
    Rgba base = lit ? mix(P[4], P[6], 0.18f) : P[4];
    Rgba face = with_alpha(mix(mix(base, P[2], 0.1f * v), P[5], 0.35f * p), o);
    canvas_fill_rect(canvas, x, g, w, fh - 2.0f * p, &face);
    Rgba highlight{1, 1, 1, 0.1f * o};
    canvas_fill_rect(canvas, x + 1.0f, g, w - 2.0f, 1, &highlight);
    if (std::strcmp(label, TOKEN_SPACE_BAR) == 0) {
        // An open-topped bracket drawn from three bars, its width capped at 18: a cap 40 wide gets
        // 16.8, one 100 wide gets 18.
        float gw = 0.42f * w < 18.0f ? 0.42f * w : 18.0f;
        float gx = x + (w - gw) / 2.0f, c = 0.22f * h, gy = 0.5f * fh + g + 0.2f * c;
        canvas_fill_rect(canvas, gx, gy + c - 1.5f, gw, 1.5f, &label_colour);
        canvas_fill_rect(canvas, gx, gy, 1.5f, c, &label_colour);
        canvas_fill_rect(canvas, gx + gw - 1.5f, gy, 1.5f, c, &label_colour);
        return w;
    }
    float size = keycap_label_size(label, h), th = 0.0f;
    // Only the height is needed, for vertical centring; size and weight must match the draw call
    // below.
    text_measure(text, canvas, FONT_MONO, label, size, 700, nullptr, &th);
    text_draw(text, canvas, FONT_MONO, label, x + w / 2.0f, (fh - th) / 2.0f + g, size, 700,
              &label_colour, 1);
    return w;
}

// The signature matches ShortcutIconDrawer, but text, size and user are ignored: icons have fixed
// dimensions around the centre, and an unknown icon draws nothing.
void shortcut_icon_draw(Canvas* canvas, TextSystem*, float cx, float cy, float, const Rgba* c,
                        int32_t icon, void*) {
    if (!canvas || !c) return;
    switch (icon) {
    case ICON_RECORD:
        canvas_fill_rect(canvas, cx - 5, cy - 5, 10, 10, c);
        break;
    case ICON_SETTINGS:
        canvas_stroke_rect(canvas, cx - 7, cy - 5, 14, 10, 1, c);
        canvas_fill_rect(canvas, cx - 7, cy - 5, 14, 3, c);
        break;
    case ICON_ZOOM:
        canvas_stroke_rect(canvas, cx - 7, cy - 5, 14, 10, 1, c);
        canvas_fill_rect(canvas, cx - 3, cy - 2, 6, 4, c);
        break;
    case ICON_REGION:
        canvas_stroke_rect(canvas, cx - 6, cy - 5, 12, 10, 1, c);
        break;
    default:
        break;
    }
}

