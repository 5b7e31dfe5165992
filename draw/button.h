// Immediate-mode buttons: fill, pixel-font label, smoothed hover, a spring press squash and
// a press flash; animation state in one fixed table keyed by widget id. Main thread.
#pragma once
#include <cstdint>

#include "draw/canvas.h"

constexpr int BUTTON_ANIM_SLOTS = 160;

struct ButtonAnim {
    uint32_t id;
    float hover;
    float scale;
    float velocity;
    float target;
    float stiffness;
    float damping;
    float flash;
    uint8_t pressed;
    uint32_t last_frame;
};

struct ButtonAnimTable {
    ButtonAnim anims[BUTTON_ANIM_SLOTS];
    uint32_t frame;
};

struct ButtonStyle {
    Rgba base, hover, active, label, label_hot, label_active;
};

// Widget id from a label and a number (FNV-1a); never 0. A null label hashes like "".
uint32_t ui_id(const char* label, uint32_t number);
void button_anims_reset(ButtonAnimTable* table);
void button_anims_next_frame(ButtonAnimTable* table);
void button_style_default(ButtonStyle* out);
ButtonAnim* button_anim_get(ButtonAnimTable* table, uint32_t id, bool hovered, bool pressed,
                            float dt, bool reduce_motion);
// Draws one button: the animation stepped, the squashed fill and the label. The caller registers
// its hit region (ui_button does both).
void button(Canvas* canvas, ButtonAnimTable* table, uint32_t id, const RectF& rect,
            const char* label, bool active, const ButtonStyle* style, bool hovered, bool pressed,
            float dt, bool reduce_motion);
