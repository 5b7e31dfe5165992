// Buttons: ui_id, the spring (rest, press peak, release overshoot, reduce motion), step
// limits, the 160-record table, hit regions and colours.
#include <gtest/gtest.h>

#include <cmath>

#include "draw/button.h"
#include "draw/canvas.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"

namespace {

uint32_t fnv(const char* text, uint32_t number) {
    uint32_t h = (number * 0x01000193u) ^ 0x811C9DC5u;
    for (const char* p = text; *p; ++p) h = (h ^ uint8_t(*p)) * 0x01000193u;
    return h ? h : 1u;
}

TEST(Button, UiId) {
    EXPECT_EQ(ui_id("", 0), 0x811C9DC5u);
    EXPECT_EQ(ui_id(nullptr, 0), 0x811C9DC5u);
    const struct {
        const char* label;
        uint32_t number;
    } ids[] = {{"REC", 3}, {"-", 4}, {"+", 5}, {"FOLDER", 6}, {"REGION", 7}, {"FULL", 8}};
    for (auto& k : ids) EXPECT_EQ(ui_id(k.label, k.number), fnv(k.label, k.number)) << k.label;
    // Hand-computed: ("A", 1): h = 0x01000193 ^ 0x811C9DC5 = 0x801C9C56; (h ^ 0x41) * 0x01000193.
    EXPECT_EQ(ui_id("A", 1), uint32_t((0x801C9C56u ^ 0x41u) * 0x01000193u));
    EXPECT_NE(ui_id("REC", 3), ui_id("REC", 4));
}

class ButtonTest : public ::testing::Test {
protected:
    void SetUp() override { button_anims_reset(&table); }
    ButtonAnimTable table;
};

TEST_F(ButtonTest, NewIdStartsFromRest) {
    ButtonAnim* a = button_anim_get(&table, 42, false, false, 0.0f, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, 42u);
    EXPECT_EQ(a->scale, 1.0f);
    EXPECT_EQ(a->hover, 0.0f);
    EXPECT_EQ(a->flash, 0.0f);
    EXPECT_EQ(a->target, 1.0f);
    EXPECT_EQ(a->stiffness, 26.0f);
    EXPECT_EQ(a->damping, 0.5f);
}

TEST_F(ButtonTest, PressSquashAndReleaseOvershoot) {
    const float dt = 1.0f / 60;
    button_anim_get(&table, 1, true, false, dt, false);
    ButtonAnim* a = button_anim_get(&table, 1, true, true, dt, false);
    // Kicked to 0.92, then one spring step toward 0.95.
    float acc = -(26.0f * 26.0f) * (0.92f - 0.95f);
    EXPECT_NEAR(a->velocity, acc * dt, 1e-4);
    EXPECT_NEAR(a->scale, 0.92f + acc * dt * dt, 1e-5);
    EXPECT_NEAR(a->flash, 1.0f - 4 * dt, 1e-5);
    float peak = a->scale;
    for (int i = 0; i < 120; ++i) {
        a = button_anim_get(&table, 1, true, true, dt, false);
        peak = std::max(peak, a->scale);
    }
    EXPECT_GT(peak, 0.95f);  // overshoots its rest point
    EXPECT_NEAR(a->scale, 0.95f, 1e-3);
    EXPECT_EQ(a->flash, 0.0f);
    float top = 0;
    for (int i = 0; i < 120; ++i) {
        a = button_anim_get(&table, 1, true, false, dt, false);
        top = std::max(top, a->scale);
    }
    EXPECT_GT(top, 1.0f);
    EXPECT_NEAR(a->scale, 1.0f, 1e-3);
    EXPECT_NEAR(a->hover, 1.0f, 1e-3);
}

TEST_F(ButtonTest, ReduceMotion) {
    ButtonAnim* a = button_anim_get(&table, 5, true, true, 1.0f / 60, true);
    EXPECT_EQ(a->scale, 1.0f);
    EXPECT_EQ(a->flash, 0.0f);
    EXPECT_EQ(a->hover, 1.0f);
    EXPECT_EQ(a->target, 0.95f);
    a = button_anim_get(&table, 5, false, false, 1.0f / 60, true);
    EXPECT_EQ(a->hover, 0.0f);
    EXPECT_EQ(a->scale, 1.0f);
}

TEST_F(ButtonTest, LongFramesAreClamped) {
    button_anim_get(&table, 9, false, false, 0, false);
    ButtonAnim* a = button_anim_get(&table, 9, true, true, 1.0f, false);
    EXPECT_NEAR(a->hover, 1.0f - std::exp(-1.4f), 1e-5);  // dt 0.1 for hover
    EXPECT_NEAR(a->flash, 1.0f - 0.4f, 1e-5);              // and for the flash
    float acc = -(26.0f * 26.0f) * (0.92f - 0.95f);
    EXPECT_NEAR(a->scale, 0.92f + acc * 0.033f * 0.033f, 1e-5);  // 0.033 for the spring
    a = button_anim_get(&table, 9, true, true, -1.0f, false);  // negative dt: no step
    EXPECT_NEAR(a->flash, 0.6f, 1e-5);
}

TEST_F(ButtonTest, TableRecyclesTheLeastRecentlyUsed) {
    for (uint32_t id = 1; id <= 160; ++id) {
        button_anim_get(&table, id, true, false, 0.1f, false);
        button_anims_next_frame(&table);
    }
    button_anim_get(&table, 1, true, false, 0.1f, false);  // id 1 drawn again: now recent
    button_anims_next_frame(&table);
    ButtonAnim* fresh = button_anim_get(&table, 161, false, false, 0, false);
    EXPECT_EQ(fresh->id, 161u);
    int found2 = 0, found1 = 0;
    for (const ButtonAnim& a : table.anims) {
        found2 += a.id == 2;
        found1 += a.id == 1;
    }
    EXPECT_EQ(found2, 0);  // the one drawn longest ago lost its record
    EXPECT_EQ(found1, 1);
    ButtonAnim* again = button_anim_get(&table, 2, false, false, 0, false);
    EXPECT_EQ(again->hover, 0.0f);  // restarts from rest
}

TEST_F(ButtonTest, DrawsRegistersAndColours) {
    SoftTarget t{};
    ASSERT_TRUE(soft_target_create(&t, 120, 60));
    Canvas* c = canvas_create(t.renderer);
    ASSERT_NE(c, nullptr);
    const uint32_t id = ui_id("REC", 3);
    ui_begin(120, 60, 6, false);
    canvas_begin(c, 0, 0, 1);
    ui_button(c, &table, id, RectF{10, 10, 60, 30}, "REC", false, nullptr, false, false, 0, true);
    ui_button(c, &table, 77, RectF{80, 10, 30, 30}, "ON", true, nullptr, false, false, 0, true);
    canvas_end(c);
    ui_end();
    HitRegion r;
    ASSERT_TRUE(ui_region_at(15, 15, &r));
    EXPECT_EQ(r.id, (int64_t(1) << 32) + id);
    EXPECT_EQ(r.kind, CURSOR_HAND);
    // Idle fill is theme slot 1; active fill is slot 2 with the dark label.
    EXPECT_EQ(soft_pixel(&t, 12, 12), 0xFF18181Au);
    EXPECT_EQ(soft_pixel(&t, 82, 12), 0xFFBEC1C6u);
    // The label is centred: "REC" is 17 wide, 7 high, at x 40 - 8.5 -> 31.5 -> 32, y 21.5 -> 22.
    uint32_t label = soft_pixel(&t, 32, 22);  // 'R' top-left pixel
    EXPECT_GT(argb_r(label), 0x18);
    EXPECT_LT(argb_r(label), 0xF2);  // 42 % white over the fill

    // Hovered (reduce motion: at once): fill approaches white by 16 %.
    canvas_begin(c, 0, 0, 1);
    button(c, &table, id, RectF{10, 10, 60, 30}, "REC", false, nullptr, true, false, 0, true);
    canvas_end(c);
    uint32_t hovered = soft_pixel(&t, 12, 12);
    EXPECT_NEAR(argb_r(hovered), int(24 + (242 - 24) * 0.16f + 0.5f), 1);
    EXPECT_EQ(soft_pixel(&t, 32, 22), 0xFFF2F2F2u);  // hot label
    canvas_destroy(c);
    soft_target_destroy(&t);
}

TEST_F(ButtonTest, PressedButtonShrinksAboutItsCentre) {
    SoftTarget t{};
    ASSERT_TRUE(soft_target_create(&t, 120, 60));
    Canvas* c = canvas_create(t.renderer);
    ui_begin(120, 60, 6, false);
    canvas_begin(c, 0, 0, 1);
    ui_button(c, &table, 3, RectF{10, 10, 100, 40}, nullptr, false, nullptr, true, true, 0, false);
    // dt 0: scale stays at the kick, 0.92: 92 x 36.8 centred on (60, 30).
    EXPECT_NEAR(c->vertices[0].position.x, std::floor(60 - 46 + 0.5f), 0.01);
    EXPECT_NEAR(c->vertices[0].position.y, std::floor(30 - 18.4f + 0.5f), 0.01);
    canvas_end(c);
    ui_end();
    HitRegion r;
    ASSERT_TRUE(ui_region_at(10.5f, 10.5f, &r));  // registered unscaled
    canvas_destroy(c);
    soft_target_destroy(&t);
}

}  // namespace
