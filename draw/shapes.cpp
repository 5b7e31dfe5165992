// Shape primitives: everything untextured becomes vertices in the canvas batch, in pixels,
// drawn with the white texture. Main thread.
#include "draw/shapes.h"

#include <cmath>

namespace {

// Turns rectangles, strokes, lines and convex polygons into coloured triangles in the canvas
// batch, and draws ready textures directly. Logical coordinates are scaled and offset by the
// current state; upright shapes then snap to whole pixels, while slanted lines and polygons get a
// one-pixel soft edge instead. Rectangles and lines thinner than a pixel keep one pixel and lose
// alpha. Room is reserved before vertices are written, and canvas_draw_texture flushes first so
// that batched shapes keep their place in the drawing order.
float snap(float v) { return SDL_floorf(v + 0.5f); }

// One axis of a snapped rectangle; returns the coverage (0 = nothing to draw).
float snap_span(float a, float b, float* p0, float* p1) {
    // The ends may come in either order. A span whose ends snap together still gets the pixel
    // holding its middle, with its length as coverage: 10.1..10.4 becomes 10..11 at 0.3.
    float lo = a < b ? a : b, hi = a < b ? b : a;
    *p0 = snap(lo);
    *p1 = snap(hi);
    if (*p0 >= *p1) {
        if (!(hi - lo > 0.0f)) return 0.0f;
        *p0 = SDL_floorf((lo + hi) * 0.5f);
        *p1 = *p0 + 1.0f;
        float c = hi - lo;
        return c < 1.0f ? c : 1.0f;
    }
    return 1.0f;
}

}  // namespace

SDL_Color canvas_pack_colour(const Canvas* canvas, const Rgba* colour, float factor) {
    float opacity = canvas ? canvas->current.opacity : 1.0f;
    // Colours are straight, so opacity and coverage go into alpha alone: 0.5 x 0.8 x 0.5 = 0.2,
    // byte 51. A null canvas counts as opacity 1.
    float a = opacity * colour->a * factor;
    if (std::isnan(a)) a = 0.0f;
    return SDL_Color{colour_byte(colour->r), colour_byte(colour->g), colour_byte(colour->b),
                     colour_byte(a)};
}

void canvas_push_quad(Canvas* canvas, float x0, float y0, float x1, float y1, SDL_Color c0,
                      SDL_Color c1, SDL_Color c2, SDL_Color c3) {
    // The negated tests also drop NaN corners, which snap_span passes on with coverage 1.
    if (!canvas || !(x0 < x1) || !(y0 < y1)) return;
    if (!canvas_reserve(canvas, 4, 6)) return;
    // Read after canvas_reserve, which may flush the batch and so change where writing starts.
    int base = canvas->vertex_count;
    SDL_Vertex* v = canvas->vertices + base;
    v[0] = SDL_Vertex{{x0, y0}, c0, {0.5f, 0.5f}};
    v[1] = SDL_Vertex{{x1, y0}, c1, {0.5f, 0.5f}};
    v[2] = SDL_Vertex{{x1, y1}, c2, {0.5f, 0.5f}};
    v[3] = SDL_Vertex{{x0, y1}, c3, {0.5f, 0.5f}};
    int32_t* ix = canvas->indices + canvas->index_count;
    // Two triangles share the diagonal from top left to bottom right.
    ix[0] = base;
    ix[1] = base + 1;
    ix[2] = base + 2;
    ix[3] = base;
    ix[4] = base + 2;
    ix[5] = base + 3;
    canvas->vertex_count += 4;
    canvas->index_count += 6;
}

void canvas_fill_rect_corners(Canvas* canvas, float x, float y, float w, float h,
                              const Rgba* top_left, const Rgba* top_right,
                              const Rgba* bottom_right, const Rgba* bottom_left) {
    if (!canvas || std::isnan(w) || std::isnan(h)) return;
    const CanvasState& s = canvas->current;
    float px0, px1, py0, py1;
    float cx = snap_span(x * s.scale + s.origin_x, (x + w) * s.scale + s.origin_x, &px0, &px1);
    float cy = snap_span(y * s.scale + s.origin_y, (y + h) * s.scale + s.origin_y, &py0, &py1);
    if (!(cx > 0.0f) || !(cy > 0.0f)) return;
    // A rectangle 0.3 px wide and 0.5 px high that falls within one pixel fills it at 0.15 of its
    // alpha.
    float f = cx * cy;
    canvas_push_quad(canvas, px0, py0, px1, py1, canvas_pack_colour(canvas, top_left, f),
                     canvas_pack_colour(canvas, top_right, f),
                     canvas_pack_colour(canvas, bottom_right, f),
                     canvas_pack_colour(canvas, bottom_left, f));
}

void canvas_fill_rect(Canvas* canvas, float x, float y, float w, float h, const Rgba* colour) {
    canvas_fill_rect_corners(canvas, x, y, w, h, colour, colour, colour, colour);
}

void canvas_fill_rect_vgradient(Canvas* canvas, float x, float y, float w, float h,
                                const Rgba* top, const Rgba* bottom) {
    canvas_fill_rect_corners(canvas, x, y, w, h, top, top, bottom, bottom);
}

void canvas_stroke_rect(Canvas* canvas, float x, float y, float w, float h, float thickness,
                        const Rgba* colour) {
    if (!canvas || !(thickness > 0.0f) || std::isnan(w) || std::isnan(h)) return;
    const CanvasState& s = canvas->current;
    float px0, px1, py0, py1;
    if (!(snap_span(x * s.scale + s.origin_x, (x + w) * s.scale + s.origin_x, &px0, &px1) > 0.0f))
        return;
    if (!(snap_span(y * s.scale + s.origin_y, (y + h) * s.scale + s.origin_y, &py0, &py1) > 0.0f))
        return;
    // Strokes thinner than a pixel are drawn one pixel wide and fade by their true width
    // (as lines do); testing the unsnapped width keeps 0.5..1 px hairlines from going solid.
    const float p = thickness * s.scale;
    float t = snap(p);
    float factor = 1.0f;
    if (p < 1.0f) {
        t = 1.0f;
        factor = p;
    }
    SDL_Color c = canvas_pack_colour(canvas, colour, factor);
    // When opposite sides would meet or overlap, as 3 px strokes in a 5 px box do, one filled quad
    // replaces them.
    if (2.0f * t >= px1 - px0 || 2.0f * t >= py1 - py0) {
        canvas_push_quad(canvas, px0, py0, px1, py1, c, c, c, c);
        return;
    }
    // The side strips stop short of the top and bottom ones, so no corner is blended twice when
    // the colour is translucent or additive.
    canvas_push_quad(canvas, px0, py0, px1, py0 + t, c, c, c, c);
    canvas_push_quad(canvas, px0, py1 - t, px1, py1, c, c, c, c);
    canvas_push_quad(canvas, px0, py0 + t, px0 + t, py1 - t, c, c, c, c);
    canvas_push_quad(canvas, px1 - t, py0 + t, px1, py1 - t, c, c, c, c);
}

void canvas_line(Canvas* canvas, float x0, float y0, float x1, float y1, float thickness,
                 const Rgba* colour) {
    if (!canvas || !(thickness > 0.0f)) return;
    // Upright and level lines go through the snapped rectangle, which keeps them crisp and does
    // its own thin-line fading.
    if (x0 == x1) {
        canvas_fill_rect(canvas, x0 - thickness / 2, y0 < y1 ? y0 : y1, thickness,
                         SDL_fabsf(y1 - y0), colour);
        return;
    }
    if (y0 == y1) {
        canvas_fill_rect(canvas, x0 < x1 ? x0 : x1, y0 - thickness / 2, SDL_fabsf(x1 - x0),
                         thickness, colour);
        return;
    }
    const CanvasState& s = canvas->current;
    float ax = x0 * s.scale + s.origin_x, ay = y0 * s.scale + s.origin_y;
    float bx = x1 * s.scale + s.origin_x, by = y1 * s.scale + s.origin_y;
    float dx = bx - ax, dy = by - ay;
    float len = SDL_sqrtf(dx * dx + dy * dy);
    if (!(len >= 0.0001f)) return;
    float p = thickness * s.scale;
    Rgba faded = *colour;
    faded.a *= p < 1.0f ? p : 1.0f;
    // Below 1 px the half-pixel inset in canvas_fill_convex would turn the quad's inner ring
    // inside out, so the width stops at 1 and alpha carries the rest.
    float wd = p > 1.0f ? p : 1.0f;
    float nx = -dy / len * wd / 2, ny = dx / len * wd / 2;
    float xs[4] = {ax + nx, bx + nx, bx - nx, ax - nx};
    float ys[4] = {ay + ny, by + ny, by - ny, ay - ny};
    canvas_fill_convex(canvas, xs, ys, 4, &faded);
}

void canvas_fill_convex(Canvas* canvas, const float* xs, const float* ys, int n,
                        const Rgba* colour) {
    // Points are in pixels, in either winding. The caller must pass a convex outline, because the
    // triangle fan below assumes one.
    if (!canvas || !xs || !ys || n < 3 || n > 8) return;
    float area = 0.0f;
    for (int i = 0; i < n; ++i) {
        int j = (i + 1) % n;
        // The sum is twice the signed area; its sign gives the winding, which picks the outward
        // side for the normals.
        area += xs[i] * ys[j] - xs[j] * ys[i];
    }
    if (!(SDL_fabsf(area) >= 0.000001f)) return;
    float nx[8], ny[8];
    for (int i = 0; i < n; ++i) {
        int j = (i + 1) % n;
        float dx = xs[j] - xs[i], dy = ys[j] - ys[i];
        float l = SDL_sqrtf(dx * dx + dy * dy);
        if (l < 0.000001f) {
            // A repeated point has no direction; with a zero normal here, its corners take the
            // neighbouring edge's normal.
            nx[i] = ny[i] = 0.0f;
            continue;
        }
        dx /= l;
        dy /= l;
        if (area > 0.0f) {
            nx[i] = dy;
            ny[i] = -dx;
        } else {
            nx[i] = -dy;
            ny[i] = dx;
        }
    }
    float mx[8], my[8];
    for (int i = 0; i < n; ++i) {
        int p = (i + n - 1) % n;
        // The miter (a + b) / (1 + a.b) moves both edges out by one pixel: at a square's corner k
        // = 1 and the offset is (1, -1) or alike. Nearly opposite normals bring k close to 0, so
        // one normal is used alone.
        float k = 1.0f + nx[p] * nx[i] + ny[p] * ny[i];
        if (k < 0.001f) {
            mx[i] = nx[i];
            my[i] = ny[i];
            continue;
        }
        mx[i] = (nx[p] + nx[i]) / k;
        my[i] = (ny[p] + ny[i]) / k;
        float sq = mx[i] * mx[i] + my[i] * my[i];
        // The offset is held to 4 pixels so that sharp tips do not shoot far out.
        if (sq > 16.0f) {
            float f = 4.0f / SDL_sqrtf(sq);
            mx[i] *= f;
            my[i] *= f;
        }
    }
    // Two rings of n vertices, 3(n - 2) fan indices and 6n for the edge band: a quad takes 8 and
    // 30.
    if (!canvas_reserve(canvas, 2 * n, 9 * n - 6)) return;
    SDL_Color inner = canvas_pack_colour(canvas, colour, 1.0f);
    SDL_Color outer = inner;
    outer.a = 0;
    int base = canvas->vertex_count;
    SDL_Vertex* v = canvas->vertices + base;
    for (int i = 0; i < n; ++i) {
        // Inner points sit half an offset inside at full alpha and outer ones half outside at
        // zero, so the ramp is centred on the true edge.
        v[2 * i] = SDL_Vertex{{xs[i] - mx[i] / 2, ys[i] - my[i] / 2}, inner, {0.5f, 0.5f}};
        v[2 * i + 1] = SDL_Vertex{{xs[i] + mx[i] / 2, ys[i] + my[i] / 2}, outer, {0.5f, 0.5f}};
    }
    int32_t* ix = canvas->indices + canvas->index_count;
    int k = 0;
    for (int j = 2; j < n; ++j) {
        ix[k++] = base;
        ix[k++] = base + 2 * (j - 1);
        ix[k++] = base + 2 * j;
    }
    for (int i = 0; i < n; ++i) {
        int j = (i + 1) % n;
        int ii = base + 2 * i, oi = ii + 1, ij = base + 2 * j, oj = ij + 1;
        ix[k++] = ii;
        ix[k++] = oi;
        ix[k++] = oj;
        ix[k++] = ii;
        ix[k++] = oj;
        ix[k++] = ij;
    }
    canvas->vertex_count += 2 * n;
    canvas->index_count += k;
}

void canvas_draw_texture(Canvas* canvas, SDL_Texture* texture, float x, float y, int dx, int dy,
                         int width, int height, const Rgba* colour) {
    if (!canvas || !texture || width <= 0 || height <= 0) return;
    canvas_flush(canvas);
    const CanvasState& s = canvas->current;
    // The position alone is logical; dx, dy, width and height are already pixels.
    SDL_Rect dst{int(snap(x * s.scale + s.origin_x)) + dx, int(snap(y * s.scale + s.origin_y)) + dy,
                 width, height};
    // Blend mode and tints stay on the texture between draws, so they are set again here.
    SDL_SetTextureBlendMode(texture, s.additive ? SDL_BLENDMODE_ADD : SDL_BLENDMODE_BLEND);
    SDL_SetTextureColorMod(texture, colour_byte(colour->r), colour_byte(colour->g),
                           colour_byte(colour->b));
    SDL_SetTextureAlphaMod(texture, colour_byte(s.opacity * colour->a));
    SDL_RenderCopy(canvas->renderer, texture, nullptr, &dst);
}
