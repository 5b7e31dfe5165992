// The program's own cursor: easing, springs, spin, trail, click ring, widget burst and comets,
// advanced once per frame, and who hides the system pointer. Main thread only.
#include "cursor/cursor_state.h"

#include <SDL.h>

#include <cmath>
#include <cstring>

#include "ui/ui_context.h"

namespace {

constexpr float TWO_PI = 6.28318531f;
constexpr float QUARTER_PI = 0.7853982f;
constexpr float GOLDEN_ANGLE = 2.399963f;  // spreads the drift directions of successive dots
constexpr float EASE_RATE = 12.0f;
constexpr float MAX_STEP = 0.1f;
// The press spring is stepped explicitly; beyond about 43 ms a step overshoots more each
// frame and the cursor would swell without bound on a slow machine, so longer frames are
// split into steps of at most 1/30 s (frames up to that length take one step as they are).
constexpr float PRESS_MAX_STEP = 1.0f / 30.0f;

// The cursor that hid the system pointer; only it shows the pointer again.
CursorState* g_owner = nullptr;

void set_pointer_hidden(CursorState* cursor, bool hidden) {
    if (hidden == cursor->active) return;
    if (hidden) {
        SDL_ShowCursor(SDL_DISABLE);
        g_owner = cursor;
        cursor->active = true;
        return;
    }
    if (g_owner == cursor || !g_owner) {
        SDL_ShowCursor(SDL_ENABLE);
        g_owner = nullptr;
    }
    cursor->active = false;
}

void ease(float* v, float target, float e) { *v += (target - *v) * e; }

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

void add_dot(CursorState* c, float x, float y, double now) {
    if (c->dot_count >= CURSOR_MAX_DOTS) {
        std::memmove(c->dots, c->dots + 1, sizeof(TrailDot) * (CURSOR_MAX_DOTS - 1));
        c->dot_count = CURSOR_MAX_DOTS - 1;
    }
    c->dots[c->dot_count++] = TrailDot{x, y, (float)c->dot_counter * GOLDEN_ANGLE, now};
    c->dot_counter++;
}

void prune_dots(CursorState* c, double now) {
    int kept = 0;
    for (int i = 0; i < c->dot_count; i++)
        if (!(now - c->dots[i].time > CURSOR_DOT_LIFE)) c->dots[kept++] = c->dots[i];
    c->dot_count = kept;
}

struct KindLook {
    float hover, arrows, move;
    bool sets_axis;
    float axis_x, axis_y;
};

KindLook look_of(int32_t kind) {
    switch (kind) {
    case CURSOR_HAND: return {1, 0, 0, false, 0, 0};
    case CURSOR_RESIZE_H: return {1, 1, 0, true, 1, 0};
    case CURSOR_RESIZE_V: return {1, 1, 0, true, 0, 1};
    case CURSOR_RESIZE_DIAG_MAIN: return {1, 1, 0, true, 0.7071f, 0.7071f};
    case CURSOR_RESIZE_DIAG_ANTI: return {1, 1, 0, true, -0.7071f, 0.7071f};
    case CURSOR_MOVE: return {1, 1, 1, true, 1, 0};
    default: return {0, 0, 0, false, 0, 0};  // plain, outside, and kinds no region asks for
    }
}

bool is_resize(int32_t kind) { return kind >= CURSOR_RESIZE_H && kind <= CURSOR_RESIZE_DIAG_ANTI; }

}  // namespace

void cursor_init(CursorState* cursor) {
    if (!cursor) return;
    std::memset(cursor, 0, sizeof *cursor);
    cursor->spin = 0.7f;
    cursor->axis_x = 1;
    cursor->axis_y = 0;
    cursor->widget_changed_at = CURSOR_NEVER;
}

void cursor_shutdown(CursorState* cursor) {
    if (!cursor) return;
    if (cursor->active) {
        if (g_owner == cursor || !g_owner) {
            SDL_ShowCursor(SDL_ENABLE);
            g_owner = nullptr;
        }
        cursor->active = false;
    }
    if (g_owner == cursor) {
        SDL_ShowCursor(SDL_ENABLE);
        g_owner = nullptr;
    }
}

void cursor_release_pointer() {
    CursorState* c = g_owner;
    if (!c) return;
    set_pointer_hidden(c, false);
    c->trail_active = false;
    c->trail_distance = 0;
}

void cursor_set_button(CursorState* cursor, bool down) {
    if (!cursor || down == cursor->button_down) return;
    cursor->button_down = down;
    if (down) cursor->clicked = true;
}

void cursor_update(CursorState* c, float dt, int32_t kind, float x, float y, double now,
                   bool reduce_motion) {
    if (!c) return;
    const bool outside = kind == CURSOR_OUTSIDE;
    c->kind = kind;
    set_pointer_hidden(c, !outside);

    float d = dt > 0 ? dt : 0;  // also NaN
    if (d > MAX_STEP) d = MAX_STEP;
    const float e = reduce_motion ? 1.0f : 1.0f - std::exp(-EASE_RATE * d);
    const KindLook look = look_of(kind);

    // Which widget is under the pointer: a new one plays the burst.
    float widget_target = 0;
    if (kind == CURSOR_HAND) {
        uint64_t key = ui_widget_at(x, y);
        bool changed = (key != 0 && key != c->widget_key) || (key == 0 && c->widget_blend < 0.01f);
        if (reduce_motion) c->widget_changed_at = CURSOR_NEVER;
        else if (changed) c->widget_changed_at = now;
        c->widget_key = key;
        widget_target = 1;
    } else {
        if (reduce_motion) c->widget_changed_at = CURSOR_NEVER;
        c->widget_key = 0;
    }
    ease(&c->widget_blend, widget_target, e);

    if (!reduce_motion) c->orbit = std::fmod(c->orbit + d * TWO_PI / 1.3f, TWO_PI);
    ease(&c->hover, look.hover, e);

    // Dragging a window edge pulls the arrows along the axis by the edge's speed.
    float s = 0;
    if (look.sets_axis) {
        c->axis_x = look.axis_x;
        c->axis_y = look.axis_y;
    }
    if (is_resize(kind) && c->button_down && c->trail_active && d > 0) {
        float m = (x - c->last_x) * c->axis_x + (y - c->last_y) * c->axis_y;
        if (std::isfinite(m) && std::fabs(m) <= 200) s = clampf(m / d * 0.006f, -4, 4);
    }
    if (reduce_motion) {
        c->stretch = c->stretch_velocity = 0;
    } else if (d > 0) {
        int n = (int)std::ceil(d * 120);
        float h = d / n;
        for (int i = 0; i < n; i++) {
            c->stretch_velocity += ((s - c->stretch) * 400 - c->stretch_velocity * 32) * h;
            c->stretch += c->stretch_velocity * h;
        }
    }

    ease(&c->arrows, look.arrows, e);
    ease(&c->move, look.move, e);

    const float p = c->button_down && !outside ? 1.0f : 0.0f;
    if (reduce_motion) {
        c->press = p;
        c->press_velocity = 0;
    } else if (d > 0) {
        int n = (int)std::ceil(d / PRESS_MAX_STEP - 0.001f);
        if (n < 1) n = 1;
        float h = d / n;
        for (int i = 0; i < n; i++) {
            c->press_velocity += ((c->press - p) * -900 - c->press_velocity * 27) * h;
            c->press += c->press_velocity * h;
            if (c->press < 0) c->press = 0;
        }
    }

    if (c->clicked && !outside && !reduce_motion) {
        // Centred where the pointer was at the last update; on the first update inside the
        // window that position is stale (where the pointer left), so the click's own is used.
        float cx = c->trail_active ? c->last_x : x;
        float cy = c->trail_active ? c->last_y : y;
        for (int i = 0; i < CURSOR_RING_DOTS; i++)
            add_dot(c, cx + 6 * std::cos(0.6283f * i), cy + 6 * std::sin(0.6283f * i), now);
    }
    c->clicked = false;
    if (c->arrows < 0.002f) c->arrows = 0;
    if (c->move < 0.002f) c->move = 0;

    if (kind == CURSOR_HAND || look.arrows > 0) {
        float w = std::atan2(std::sin(QUARTER_PI - c->spin), std::cos(QUARTER_PI - c->spin));
        c->spin += w * e;
    } else if (!reduce_motion) {
        c->spin = std::fmod(c->spin + d * TWO_PI / 10, TWO_PI);
    }

    if (outside || reduce_motion) {
        c->trail_active = false;
        c->trail_distance = 0;
        c->dot_count = 0;
        return;
    }
    if (c->trail_active) {
        float dx = x - c->last_x, dy = y - c->last_y;
        float distance = std::sqrt(dx * dx + dy * dy);
        // A position that is not a number would leave a trail that never resumes.
        if (std::isfinite(distance)) c->trail_distance += distance;
        if (c->trail_distance >= CURSOR_DOT_SPACING) {
            float steps = std::floor(c->trail_distance / CURSOR_DOT_SPACING);
            int n = steps > CURSOR_MAX_TRAIL_STEP ? CURSOR_MAX_TRAIL_STEP : (int)steps;
            c->trail_distance = std::fmod(c->trail_distance, CURSOR_DOT_SPACING);
            for (int i = 1; i <= n; i++) {
                float f = (float)i / n;
                add_dot(c, c->last_x + f * dx, c->last_y + f * dy, now);
            }
        }
    }
    prune_dots(c, now);
    c->last_x = x;
    c->last_y = y;
    c->trail_active = true;
}
