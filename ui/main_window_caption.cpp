// The main window's outline and caption buttons (minimize, maximize/restore, close), drawn
// each frame with their hover fades. Main thread.
#include <cmath>

#include "draw/shapes.h"
#include "ui/main_window.h"
#include "ui/ui_context.h"

namespace {

// Paints the window outline and the three caption buttons onto the canvas. A first pass eases each
// button's hover value and records which button is under the pointer; a second registers the hit
// regions and paints fill and glyph from those values. The fades are kept in MainWindow between
// calls, and another frame is requested while one is still moving.
Rgba mix(const Rgba& a, const Rgba& b, float t) {
    return Rgba{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
                a.a + (b.a - a.a) * t};
}

// Offsets start at the button's centre, so the glyph keeps its size whatever the rectangle's.
void draw_glyph(Canvas* canvas, int button, bool maximized, const RectF& r, const Rgba* c) {
    const float u = 1.0f;
    const float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    if (button == 0) {
        canvas_fill_rect(canvas, cx - 5 * u, cy + 4 * u, 11 * u, 2 * u, c);
    } else if (button == 1 && !maximized) {
        canvas_stroke_rect(canvas, cx - 5 * u, cy - 4 * u, 11 * u, 9 * u, 2 * u, c);
    } else if (button == 1) {
        canvas_fill_rect(canvas, cx - 2 * u, cy - 5 * u, 8 * u, 2 * u, c);
        canvas_fill_rect(canvas, cx + 4 * u, cy - 5 * u, 2 * u, 7 * u, c);
        canvas_stroke_rect(canvas, cx - 5 * u, cy - 2 * u, 8 * u, 7 * u, 2 * u, c);
    } else {
        for (int k = 0; k <= 10; k += 2) {
            canvas_fill_rect(canvas, cx - 5 * u + k * u, cy - 5 * u + k * u, 2 * u, 2 * u, c);
            // At k = 4 both diagonals land on the square at cx - 1, cy - 1; a second fill there
            // would show through the translucent idle colour.
            if (k != 4)
                canvas_fill_rect(canvas, cx + 3 * u - k * u, cy - 5 * u + k * u, 2 * u, 2 * u, c);
        }
    }
}

}  // namespace

void main_window_draw_caption(Canvas* canvas, MainWindow* w, float mouse_x, float mouse_y,
                              float dt) {
    if (!w) return;
    if (SDL_GetTicks64() < w->settles_until_ms) draw_request_frame();
    const Rgba* theme = ui_theme();
    const Rgba base{theme[0].r * 0.7f, theme[0].g * 0.7f, theme[0].b * 0.7f, 1.0f};
    const Rgba dark = theme[0], light = theme[7];
    const Rgba idle{light.r, light.g, light.b, 0.42f};
    const Rgba hover_fill = theme[2], close_fill = theme[9], outline = theme[5];

    const bool inside = mouse_x >= 0 && mouse_x < w->width && mouse_y >= 0 && mouse_y < w->height;
    // Dividing by the scale keeps the outline one device pixel wide: at scale 2 it is 0.5 logical
    // units.
    const float scale = w->scale > 0.0f ? w->scale : 1.0f;
    if (!w->maximized && !w->fullscreen)
        canvas_stroke_rect(canvas, 0, 0, w->width, w->height, 1.0f / scale, &outline);

    CaptionButtons& cb = w->caption_buttons;
    // Share of the remaining distance covered this frame, about 0.23 at 60 frames per second. The
    // cap at 1 stops a frame longer than 1/14 s from overshooting the target.
    const float k = dt * 14.0f < 1.0f ? dt * 14.0f : 1.0f;
    w->hovered_button = 0;
    for (int i = 0; i < 3; ++i) {
        const bool over = inside && rect_contains(cb.rects[i], mouse_x, mouse_y);
        const float target = over ? 1.0f : 0.0f;
        cb.hover[i] = w->reduce_motion ? target : cb.hover[i] + (target - cb.hover[i]) * k;
        if (std::fabs(target - cb.hover[i]) > 0.002f) draw_request_frame();
        // Stored 1-based because 0 means none; if rectangles overlap, the first one wins.
        if (over && w->hovered_button == 0) w->hovered_button = i + 1;
    }
    for (int i = 0; i < 3; ++i) {
        const RectF& r = cb.rects[i];
        ui_add_region(r, CURSOR_HAND);
        const float h = cb.hover[i];
        Rgba glyph = idle;
        if (h > 0.01f) {
            Rgba fill = mix(base, i == 2 ? close_fill : hover_fill, 0.8f * h);
            canvas_fill_rect(canvas, r.x, r.y, r.w, r.h, &fill);
            // The glyph turns dark only past the halfway point, when the fill behind it is strong
            // enough.
            glyph = h > 0.5f ? dark : light;
        }
        draw_glyph(canvas, i, cb.maximized, r, &glyph);
    }
}
