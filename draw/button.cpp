// Buttons: animation table, spring, colours, hit region and drawing. Main thread.
#include "draw/button.h"

#include <cmath>
#include <cstring>

#include "draw/pixel_font.h"
#include "draw/shapes.h"
#include "draw/theme.h"

// Keeps a small animation state per button and draws the button from it. An id hashed from label
// and number finds a slot in a fixed table; button() steps that slot by dt, mixes the colours from
// its hover and flash, and draws a fill scaled by its spring. Since a call advances the animation,
// draw an id once per frame. button_anims_next_frame has to run before a frame's buttons, because
// its count decides which slot a new id takes over.
uint32_t ui_id(const char* label, uint32_t number) {
    uint32_t h = (number * 0x01000193u) ^ 0x811C9DC5u;
    if (label)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(label); *p; ++p)
            h = (h ^ *p) * 0x01000193u;
    // Cleared slots carry id 0; an id of 0 would match one and use its scale of 0 instead of
    // getting the start values.
    return h ? h : 1u;
}

void button_anims_reset(ButtonAnimTable* table) {
    if (table) std::memset(table, 0, sizeof(*table));
}

void button_anims_next_frame(ButtonAnimTable* table) {
    if (table) table->frame++;
}

void button_style_default(ButtonStyle* out) {
    if (!out) return;
    const Rgba* t = ui_theme();
    Rgba light = t[7];
    out->base = t[1];
    // This alpha is no opacity: button() uses it as the strength of the hover mix, so full hover
    // moves the fill 16% towards the light colour.
    out->hover = Rgba{light.r, light.g, light.b, 0.16f};
    out->active = t[2];
    out->label = Rgba{light.r, light.g, light.b, 0.42f};
    out->label_hot = light;
    out->label_active = t[0];
}

// Searches for the id and notes the slot with the lowest last_frame on the way; an unknown id
// takes that slot over and starts at rest. The pointer stays valid, but its slot may pass to
// another id later.
ButtonAnim* button_anim_get(ButtonAnimTable* table, uint32_t id, bool hovered, bool pressed,
                            float dt, bool reduce_motion) {
    if (!table) return nullptr;
    ButtonAnim* found = nullptr;
    ButtonAnim* oldest = &table->anims[0];
    for (ButtonAnim& a : table->anims) {
        if (a.id == id) {
            found = &a;
            break;
        }
        if (a.last_frame < oldest->last_frame) oldest = &a;
    }
    if (!found) {
        found = oldest;
        std::memset(found, 0, sizeof(*found));
        found->id = id;
        found->scale = 1.0f;
        found->target = 1.0f;
        found->stiffness = 26.0f;
        found->damping = 0.5f;
    }
    ButtonAnim& a = *found;
    a.last_frame = table->frame;
    float d = dt < 0.0f || std::isnan(dt) ? 0.0f : (dt > 0.1f ? 0.1f : dt);

    // Exponential easing gives the same curve at different frame rates: at d = 1/60 s, k is about
    // 0.21 of the remaining distance.
    float k = reduce_motion ? 1.0f : 1.0f - std::exp(-14.0f * d);
    a.hover += ((hovered ? 1.0f : 0.0f) - a.hover) * k;

    // Acts on the press edge alone, so holding does not restart it. The scale drops to 0.92, below
    // the held target of 0.95, and springs up to it.
    if (pressed && !a.pressed) {
        if (!reduce_motion) {
            a.scale = 0.92f;
            a.velocity = 0.0f;
            a.stiffness = 26.0f;
            a.damping = 0.5f;
            a.flash = 1.0f;
        }
    }
    a.pressed = pressed ? 1 : 0;
    a.target = pressed ? 0.95f : 1.0f;

    if (reduce_motion) {
        a.scale = 1.0f;
        a.velocity = 0.0f;
        a.flash = 0.0f;
    } else {
        // The explicit spring step is capped to stay stable, so long frames slow the spring, while
        // the flash fades by d.
        float h = d > 0.033f ? 0.033f : d;
        float acc = -(a.stiffness * a.stiffness) * (a.scale - a.target) -
                    2.0f * a.damping * a.stiffness * a.velocity;
        a.velocity += acc * h;
        a.scale += a.velocity * h;
        a.flash -= 4.0f * d;
        if (a.flash < 0.0f) a.flash = 0.0f;
    }
    return found;
}

void button(Canvas* canvas, ButtonAnimTable* table, uint32_t id, const RectF& rect,
            const char* label, bool active, const ButtonStyle* style, bool hovered, bool pressed,
            float dt, bool reduce_motion) {
    ButtonAnim* anim = button_anim_get(table, id, hovered, pressed, dt, reduce_motion);
    float s = anim ? anim->scale : 1.0f;
    float hover = anim ? anim->hover : 0.0f;
    float flash = anim ? anim->flash : 0.0f;
    // Shrinks about the centre: a width of 100 at s = 0.92 becomes 92, moved in by 4.
    RectF r{rect.x + rect.w / 2 - s * rect.w / 2, rect.y + rect.h / 2 - s * rect.h / 2,
            rect.w * s, rect.h * s};
    ButtonStyle def;
    if (!style) {
        button_style_default(&def);
        style = &def;
    }
    Rgba fill, text;
    if (active) {
        float t = 0.1f * hover + 0.25f * flash;
        fill = Rgba{style->active.r + (1.0f - style->active.r) * t,
                    style->active.g + (1.0f - style->active.g) * t,
                    style->active.b + (1.0f - style->active.b) * t,
                    style->active.a + (1.0f - style->active.a) * t};
        text = style->label_active;
    } else {
        float t = hover * style->hover.a + 0.35f * flash;
        fill = Rgba{style->base.r + (style->hover.r - style->base.r) * t,
                    style->base.g + (style->hover.g - style->base.g) * t,
                    style->base.b + (style->hover.b - style->base.b) * t,
                    style->base.a + (1.0f - style->base.a) * t};
        float m = hover > flash ? hover : flash;
        text = Rgba{style->label.r + (style->label_hot.r - style->label.r) * m,
                    style->label.g + (style->label_hot.g - style->label.g) * m,
                    style->label.b + (style->label_hot.b - style->label.b) * m,
                    style->label.a + (style->label_hot.a - style->label.a) * m};
    }
    // The animation has already been stepped, so it advances without a canvas too.
    if (!canvas) return;
    canvas_fill_rect(canvas, r.x, r.y, r.w, r.h, &fill);
    if (label && *label)
        canvas_pixel_text(canvas, label, r.x + r.w / 2, r.y + (r.h - 7.0f) / 2, 1.0f, &text, 1);
}
