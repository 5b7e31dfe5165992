// Drawing of the program's own cursor: a pyramid rasterized on the logical pixel grid with
// four shades and ordered dithering, its arrow forms, the trail, the burst and the comets.
// Everything is whole-pixel rectangles in one canvas batch. Main thread only.
#include "cursor/cursor_shapes.h"

#include <cmath>

#include "draw/shapes.h"

const Rgba CURSOR_SHADES[4] = {
    {66 / 255.0f, 54 / 255.0f, 20 / 255.0f, 1},
    {143 / 255.0f, 117 / 255.0f, 43 / 255.0f, 1},
    {255 / 255.0f, 209 / 255.0f, 77 / 255.0f, 1},
    {255 / 255.0f, 228 / 255.0f, 151 / 255.0f, 1},
};

const uint8_t CURSOR_BAYER[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

namespace {

constexpr float PI = 3.14159265f;
constexpr float HALF_PI = 1.5707963f;
constexpr float SHADE2_LUMA = 0.82058513f;  // the press tint keeps each shade's brightness
constexpr float LIGHT_ANGLE = 0.8f;
constexpr float TIP_ANGLE = -2.3561945f;    // the base swings by up to -3/4 turn over clickables

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

float wrap(float w) { return std::atan2(std::sin(w), std::cos(w)); }

float dither(int x, int y) { return (CURSOR_BAYER[(x & 3) + 4 * (y & 3)] + 0.5f) / 16.0f; }

// Widest face row rasterized: about 3 x 26 units at the largest press; a wider row (which the
// cursor's own sizes never make) is cut off at the right.
constexpr int ROW_MAX = 256;
// Alpha at which a shade covers what lies below completely (bytes of 255).
constexpr float OPAQUE = 0.999f;

struct Pyramid {
    float base_x[4], base_y[4];
    int order[4];
    Rgba shades[4];       // of the pyramid being drawn (its alpha and tint)
    int8_t row[ROW_MAX];  // level of each pixel of the row being drawn, -1 outside the face
};

// One row of a face as rectangles. Dithering alternates two shades from pixel to pixel, so
// an opaque row is laid down as one span in its most common shade with the other shade's
// runs on top: the same pixels in about half the rectangles. A translucent row (an arrowhead
// fading in) must not cover a pixel twice and goes out run by run.
void fill_row(Canvas* canvas, float scale, float x, float y, const int8_t* levels, int width, const Rgba* shades,
              bool opaque) {
    int i = 0;
    while (i < width) {
        if (levels[i] < 0) {
            i++;
            continue;
        }
        int end = i;
        int count[4] = {0, 0, 0, 0};
        while (end < width && levels[end] >= 0) count[levels[end++]]++;
        int base = -1;
        if (opaque) {
            base = 0;
            for (int k = 1; k < 4; k++)
                if (count[k] > count[base]) base = k;
            cursor_fill(canvas, scale, x + i, y, (float)(end - i), 1, shades[base]);
        }
        for (int run = i; run < end;) {
            int next = run + 1;
            while (next < end && levels[next] == levels[run]) next++;
            if (levels[run] != base) cursor_fill(canvas, scale, x + run, y, (float)(next - run), 1, shades[levels[run]]);
            run = next;
        }
        i = end;
    }
}

// One pyramid with the apex at (px + ox, py + oy), turned by rho and scaled by m.
void draw_pyramid(Canvas* canvas, const CursorState* c, float scale, float px, float py,
                  Pyramid* pyr, float rho, float m, float ox, float oy, float alpha, float tint) {
    if (alpha <= 0.01f || m <= 0.02f) return;
    float qx[4], qy[4];
    const float cos_r = std::cos(rho), sin_r = std::sin(rho);
    for (int i = 0; i < 4; i++) {
        qx[i] = m * (pyr->base_x[i] * cos_r - pyr->base_y[i] * sin_r);
        qy[i] = m * (pyr->base_x[i] * sin_r + pyr->base_y[i] * cos_r);
    }
    for (int level = 0; level < 4; level++) pyr->shades[level] = cursor_colour(c, level, alpha, tint);
    const float origin_x = std::floor(px + ox), origin_y = std::floor(py + oy);

    for (int k = 0; k < 4; k++) {
        const int f = pyr->order[k], g = (f + 1) % 4;
        const float fx = qx[f], fy = qy[f], gx = qx[g], gy = qy[g];
        const float light = std::cos((f + 0.5f) * HALF_PI + c->spin - LIGHT_ANGLE);
        const float xmin = std::fmin(0.0f, std::fmin(fx, gx)), xmax = std::fmax(0.0f, std::fmax(fx, gx));
        const float ymin = std::fmin(0.0f, std::fmin(fy, gy)), ymax = std::fmax(0.0f, std::fmax(fy, gy));
        const float ext = std::fmax(ymax - ymin, 1.0f);
        const float cr = fx * gy - gx * fy;
        // Edge-on faces cover nothing; corners that are not finite numbers never become pixel indices.
        if (std::fabs(cr) < 0.5f || !std::isfinite(cr) || !(xmax - xmin < 4096) || !(ymax - ymin < 4096))
            continue;
        const float base_v = (light + 1) * 0.5f * 2.45f + 0.2f;
        const int y0 = (int)std::floor(ymin), y1 = (int)std::ceil(ymax);
        const int x0 = (int)std::floor(xmin), x1 = (int)std::ceil(xmax);
        for (int y = y0; y <= y1; y++) {
            const float cy = y + 0.5f;  // the pixel's centre
            const float v = clampf((y - ymin) / ext * 0.25f + base_v, 0, 3);
            const float v_floor = std::floor(v);
            int8_t* levels = pyr->row;
            const int width = x1 - x0 + 1 < ROW_MAX ? x1 - x0 + 1 : ROW_MAX;
            for (int i = 0; i < width; i++) {
                const float cx = x0 + i + 0.5f;
                const float e0 = fx * cy - fy * cx;
                const float e1 = (cy - fy) * (gx - fx) - (cx - fx) * (gy - fy);
                const float e2 = (cy - gy) * (0 - gx) - (cx - gx) * (0 - gy);
                const bool inside = cr > 0 ? (e0 >= 0 && e1 >= 0 && e2 >= 0) : (e0 <= 0 && e1 <= 0 && e2 <= 0);
                int level = -1;
                if (inside) {
                    level = (int)v_floor + (dither(x0 + i, y) < v - v_floor ? 1 : 0);
                    if (level > 3) level = 3;
                }
                levels[i] = (int8_t)level;
            }
            fill_row(canvas, scale, origin_x + x0, origin_y + y, levels, width, pyr->shades, alpha >= OPAQUE);
        }
    }
}

void draw_trail(Canvas* canvas, const CursorState* c, float scale, double now) {
    for (int i = 0; i < c->dot_count; i++) {
        const TrailDot& dot = c->dots[i];
        const float a = (float)(now - dot.time);
        const float f = 1 - a / CURSOR_DOT_LIFE;
        if (f <= 0) continue;
        const float q = 1.5f * f * f + 1;
        const float x = std::floor(std::sin(dot.angle) * a * 14 + dot.x - q / 2);
        const float y = std::floor(a * 12 + dot.y - q / 2);
        cursor_fill(canvas, scale, x, y, q, q, cursor_colour(c, 2, f * f, 0));
    }
}

void draw_burst(Canvas* canvas, const CursorState* c, float scale, float mx, float my, double now) {
    const float t = (float)(now - c->widget_changed_at);
    if (!(t >= 0 && t < CURSOR_BURST_TIME)) return;
    const float u = clampf(t / CURSOR_BURST_TIME, 0, 1);
    const float r = (1 - (1 - u) * (1 - u) * (1 - u)) * 24 + 6;
    const float fade = 1 - t / CURSOR_BURST_TIME;
    const float density = fade * fade * 1.15f;
    const Rgba colour = cursor_colour(c, 2, 0.9f, 0);
    for (int i = 0; i < 24; i++) {
        if (!((CURSOR_BAYER[(5 * i) % 16] + 0.5f) / 16 < density)) continue;
        const float a = c->spin + i * 0.2617994f;
        cursor_fill(canvas, scale, std::floor(mx + r * std::cos(a)) - 1,
                    std::floor(my + 5 + 0.72f * r * std::sin(a)) - 1, 2, 2, colour);
    }
}

void draw_comets(Canvas* canvas, const CursorState* c, float scale, float mx, float my) {
    if (!(c->widget_blend > 0.02f)) return;
    for (int j = 0; j < 2; j++) {
        for (int i = 0; i < 4; i++) {
            const float a = c->orbit + j * PI - 0.22f * i;
            const float q = 2 - 0.4f * i;
            const Rgba colour = cursor_colour(c, i == 0 ? 3 : 2, (1 - 0.22f * i) * c->widget_blend, 0);
            cursor_fill(canvas, scale, std::floor(mx + 15 * std::cos(a)) - q / 2,
                        std::floor(my + 6 + 9 * std::sin(a)) - q / 2, q, q, colour);
        }
    }
}

}  // namespace

Rgba cursor_colour(const CursorState* c, int level, float alpha, float tint) {
    if (level < 0) level = 0;
    if (level > 3) level = 3;
    Rgba k = CURSOR_SHADES[level];
    const float luma = 0.2126f * k.r + 0.7152f * k.g + 0.0722f * k.b;
    const float s = clampf(c->hover, 0, 1) * 0.78f + 0.22f;
    k.r = luma + (k.r - luma) * s;
    k.g = luma + (k.g - luma) * s;
    k.b = luma + (k.b - luma) * s;
    if (tint > 0.001f) {
        const float l = clampf(luma / SHADE2_LUMA, 0.35f, 1.25f);
        const float t = clampf(tint, 0, 1);
        k.r += (clampf(l, 0, 1) - k.r) * t;
        k.g += (clampf(0.33f * l, 0, 1) - k.g) * t;
        k.b += (clampf(0.7f * l, 0, 1) - k.b) * t;
    }
    k.a = alpha;
    return k;
}

void cursor_fill(Canvas* canvas, float scale, float x, float y, float w, float h, const Rgba& colour) {
    const float px = std::floor(x * scale + 0.5f), py = std::floor(y * scale + 0.5f);
    float pw = std::floor((x + w) * scale + 0.5f) - px, ph = std::floor((y + h) * scale + 0.5f) - py;
    if (!(pw >= 1)) pw = 1;
    if (!(ph >= 1)) ph = 1;
    const SDL_Color c = canvas_pack_colour(canvas, &colour, 1);
    canvas_push_quad(canvas, px, py, px + pw, py + ph, c, c, c, c);
}

void cursor_pyramid(const CursorState* c, float base_x[4], float base_y[4], int order[4]) {
    float cx[4], cy[4], depth[4];
    const float phi = TIP_ANGLE * c->hover;
    const float cp = std::cos(phi), sp = std::sin(phi);
    for (int i = 0; i < 4; i++) {
        cx[i] = 12 * std::cos(c->spin + i * HALF_PI);
        cy[i] = 12 * std::sin(c->spin + i * HALF_PI);
    }
    for (int i = 0; i < 4; i++) {
        const float u = (1 - 0.22f * c->hover) * cx[i], v = 22 - 0.36f * cy[i];
        base_x[i] = u * cp - v * sp;
        base_y[i] = u * sp + v * cp;
        depth[i] = cy[i] + cy[(i + 1) % 4];
        order[i] = i;
    }
    for (int p = 0; p < 4; p++)
        for (int q = p + 1; q < 4; q++)
            if (depth[order[p]] > depth[order[q]]) {
                int t = order[p];
                order[p] = order[q];
                order[q] = t;
            }
}

void cursor_draw(Canvas* canvas, const CursorState* c, float x, float y, float scale, double now) {
    if (!canvas || !c || !c->active) return;
    // A drawn cursor never rests: its pyramid turns, its comets orbit, its trail fades.
    draw_request_frame();
    if (!(scale > 0)) scale = 1;
    const float mx = std::floor(x), my = std::floor(y);
    // A pass of its own: pixel coordinates, no clip, and the renderer's state put back after.
    canvas_begin(canvas, 0, 0, scale);
    draw_trail(canvas, c, scale, now);
    draw_burst(canvas, c, scale, mx, my, now);
    draw_comets(canvas, c, scale, mx, my);

    Pyramid pyr;
    cursor_pyramid(c, pyr.base_x, pyr.base_y, pyr.order);
    const float p = c->press;
    const float sm = 1 + 0.3f * p;
    const float gap = (1 - 0.6f * clampf(p, 0, 1)) * 10;
    const float r = c->arrows, d = c->move, ax = c->axis_x, ay = c->axis_y, s = c->stretch;
    if (r <= 0 && d <= 0) {
        draw_pyramid(canvas, c, scale, mx, my, &pyr, 0, sm, 0, 0, 1, p);
    } else {
        float sum_x = 0, sum_y = 0;
        for (int i = 0; i < 4; i++) {
            sum_x += pyr.base_x[i];
            sum_y += pyr.base_y[i];
        }
        const float a0 = std::atan2(sum_y / 4, sum_x / 4);  // where the base lies seen from the apex
        draw_pyramid(canvas, c, scale, mx, my, &pyr, wrap(std::atan2(-ay, -ax) - a0) * r, sm,
                     (gap + s) * r * ax, (gap + s) * r * ay, 1, p);
        draw_pyramid(canvas, c, scale, mx, my, &pyr, wrap(std::atan2(ay, ax) - a0), (0.7f * r + 0.3f) * sm,
                     -(gap - s) * r * ax, -(gap - s) * r * ay, r, p);
        if (d > 0) {
            const float size = (0.7f * d + 0.3f) * sm;
            draw_pyramid(canvas, c, scale, mx, my, &pyr, wrap(std::atan2(-ax, ay) - a0), size, gap * d * -ay,
                         gap * d * ax, d, p);
            draw_pyramid(canvas, c, scale, mx, my, &pyr, wrap(std::atan2(ax, -ay) - a0), size, gap * d * ay,
                         gap * d * -ax, d, p);
        }
    }
    canvas_end(canvas);
}
