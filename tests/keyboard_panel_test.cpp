// The keyboard panel on SDL's software renderer: layout numbers, the toggle key, events,
// clicks that send keys (every keyboard key against the layout table, every shortcut row),
// hover and cursor regions, lighting, animations' start and end states, scrolling, and the
// pixels at the minimum window size and at 200 % (nothing overlapping, nothing cut).
// Test main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "draw/dissolve.h"
#include "draw/pixel_font.h"
#include "draw/text.h"
#include "keyboard/keyboard_panel.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"

namespace {

constexpr double T0 = 100.0;  // the panel is opened at this time
constexpr double SETTLED = T0 + 1.0;  // every animation has ended

uint32_t rgb(uint32_t argb) { return argb & 0xFFFFFFu; }
uint32_t rgb_of(const Rgba& c) {
    return (uint32_t(colour_byte(c.r)) << 16) | (uint32_t(colour_byte(c.g)) << 8) | colour_byte(c.b);
}
bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > tolerance) return false;
    return true;
}
// Lit labels are the theme's orange.
bool orange(uint32_t p) { return argb_r(p) > 170 && argb_g(p) > 70 && argb_g(p) < 140 && argb_b(p) < 70; }

struct Scene {
    float W = 0, H = 0, scale = 1;
    SoftTarget target{};
    Canvas* canvas = nullptr;
    TextSystem* text = nullptr;
    KeyboardPanel panel{};
    KeyboardPalette palette{};

    bool init(float w, float h, float s, const ShortcutGroup* groups = SHORTCUT_GROUPS, int count = SHORTCUT_GROUP_COUNT) {
        W = w;
        H = h;
        scale = s;
        if (!soft_target_create(&target, int(w * s), int(h * s))) return false;
        canvas = canvas_create(target.renderer);
        text = text_system_create(target.renderer);
        keyboard_panel_init(&panel, groups, count, shortcut_icon_draw, nullptr);
        keyboard_palette(&palette);
        SDL_SetModState(KMOD_NONE);
        flush_queue();
        return canvas && text;
    }
    ~Scene() {
        if (text) text_system_destroy(text);
        if (canvas) canvas_destroy(canvas);
        soft_target_destroy(&target);
    }
    void frame(double now, bool reduce = false, float dt = 1.0f / 60) {
        soft_target_clear(&target, 0xFF0E0F11u);  // the main screen's background
        ui_begin(W, H, 6, false);
        canvas_begin(canvas, 0, 0, scale);
        keyboard_panel_draw(&panel, canvas, text, W, H, now, dt, reduce);
        canvas_end(canvas);
        ui_end();
        text_frame_tick(text);
        SDL_RenderFlush(target.renderer);
    }
    void open_settled() {
        keyboard_panel_toggle(&panel, T0);
        frame(T0);
        frame(SETTLED);
    }
    // The device pixel under a logical point.
    uint32_t pixel(float x, float y) { return rgb(soft_pixel(&target, int(x * scale), int(y * scale))); }
    bool send(const SDL_Event& e, double now = SETTLED) { return keyboard_panel_event(&panel, &e, scale, now); }
    SDL_Event mouse(Uint32 type, float x, float y, Uint8 button = SDL_BUTTON_LEFT) {
        SDL_Event e{};
        e.type = type;
        if (type == SDL_MOUSEMOTION) {
            e.motion.x = int(x * scale);
            e.motion.y = int(y * scale);
        } else {
            e.button.button = button;
            e.button.x = int(x * scale);
            e.button.y = int(y * scale);
        }
        return e;
    }
    bool click(float x, float y, double now = SETTLED, Uint8 button = SDL_BUTTON_LEFT) {
        return send(mouse(SDL_MOUSEBUTTONDOWN, x, y, button), now);
    }
    bool hover(float x, float y) { return send(mouse(SDL_MOUSEMOTION, x, y)); }
    bool key(SDL_Keycode sym, uint16_t mod = 0, bool repeat = false, double now = SETTLED) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
        e.key.repeat = repeat;
        e.key.state = SDL_PRESSED;
        return send(e, now);
    }
    static void flush_queue() {
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    // The key-downs pushed since the last call (each comes with its key-up).
    static std::vector<SDL_Keysym> sent() {
        std::vector<SDL_Keysym> out;
        SDL_Event e;
        int ups = 0;
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_KEYDOWN, SDL_KEYUP) == 1) {
            if (e.type == SDL_KEYDOWN) out.push_back(e.key.keysym);
            else ups++;
        }
        EXPECT_EQ(ups, int(out.size()));
        return out;
    }
    // Left edge and width of keycap l of shortcut row k (group 0).
    RectF keycap(int k, int l) {
        RectF row = keyboard_panel_row_rect(&panel, 0, k);
        float x = row.x + 8;
        ChordTokens t;
        chord_tokens_begin(&t, panel.groups[0].entries[k].chord);
        while (chord_tokens_next(&t)) {
            if (t.index > 0) x += 3;
            float w = keycap_width(text, canvas, t.token, 19);
            if (t.index == l) return RectF{x, row.y + 2, w, 19};
            x += w;
        }
        return RectF{0, 0, 0, 0};
    }
    float text_width(int family, const char* s, float size, int weight) {
        float w = 0;
        text_measure(text, canvas, family, s, size, weight, &w, nullptr);
        return w;
    }
    // Every device pixel lying wholly inside the logical rectangle has the colour.
    ::testing::AssertionResult solid(const RectF& r, uint32_t colour, int tolerance = 2) {
        int x0 = int(std::ceil(r.x * scale)), x1 = int(std::floor((r.x + r.w) * scale));
        int y0 = int(std::ceil(r.y * scale)), y1 = int(std::floor((r.y + r.h) * scale));
        if (x1 <= x0 || y1 <= y0) return ::testing::AssertionFailure() << "empty strip";
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                uint32_t p = rgb(soft_pixel(&target, x, y));
                if (!near(p, colour, tolerance))
                    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex << p
                                                         << " instead of " << colour;
            }
        return ::testing::AssertionSuccess();
    }
    // Some device pixel inside the rectangle differs from the colour by more than 40.
    bool has_ink(const RectF& r, uint32_t background) {
        for (int y = int(r.y * scale); y < int((r.y + r.h) * scale); ++y)
            for (int x = int(r.x * scale); x < int((r.x + r.w) * scale); ++x)
                if (!near(rgb(soft_pixel(&target, x, y)), background, 40)) return true;
        return false;
    }
    int count_orange(const RectF& r) {
        int n = 0;
        for (int y = int(r.y * scale); y < int((r.y + r.h) * scale); ++y)
            for (int x = int(r.x * scale); x < int((r.x + r.w) * scale); ++x)
                if (orange(soft_pixel(&target, x, y))) n++;
        return n;
    }
};

RectF centre_of(const RectF& r, float* x, float* y) {
    *x = r.x + r.w / 2;
    *y = r.y + r.h / 2;
    return r;
}

// Test tables of more groups than the program has, to see the columns at work.
const ShortcutEntry ENTRIES_A[] = {{"Space", ICON_RECORD, "record / stop"}, {"G", ICON_REGION, "region"}};
const ShortcutEntry ENTRIES_B[] = {{"Ctrl\t,", ICON_SETTINGS, "settings"}};
const ShortcutGroup TWO_COLUMNS[] = {{"A", ENTRIES_A, 2, 0, 0}, {"B", ENTRIES_B, 1, 1, 1}};
const ShortcutGroup THREE_COLUMNS[] = {
    {"A", ENTRIES_A, 2, 0, 0}, {"B", ENTRIES_B, 1, 1, 1}, {"C", ENTRIES_B, 1, 7, -3}, {"D", ENTRIES_A, 2, 0, 0}};

TEST(KeyboardPanelLayout, ColumnsKeyUnitAndContentHeight) {
    struct Case {
        const ShortcutGroup* groups;
        int count;
        float width;
        float pw;
        int columns;
        float column_width;
    };
    const Case cases[] = {
        {TWO_COLUMNS, 2, 480, 448, 2, 201},
        {TWO_COLUMNS, 2, 900, 820, 2, 387},  // no group in a third column: two
        {THREE_COLUMNS, 4, 480, 448, 2, 201},
        {THREE_COLUMNS, 4, 900, 820, 3, (820 - 32 - 28) / 3.0f},
        {THREE_COLUMNS, 4, 631, 599, 2, (599 - 32 - 14) / 2.0f},
        {THREE_COLUMNS, 4, 632, 600, 3, (600 - 32 - 28) / 3.0f},
        {SHORTCUT_GROUPS, 1, 480, 448, 1, 416},  // the program's one group spans the panel
        {SHORTCUT_GROUPS, 1, 1400, 820, 1, 788},
    };
    for (const Case& c : cases) {
        Scene s;
        ASSERT_TRUE(s.init(c.width, 600, 1, c.groups, c.count));
        s.open_settled();
        const KeyboardPanel& p = s.panel;
        EXPECT_EQ(p.rect.w, c.pw) << c.width;
        EXPECT_EQ(p.rect.x, std::floor((c.width - c.pw) / 2));
        EXPECT_EQ(p.column_count, c.columns) << c.width;
        EXPECT_FLOAT_EQ(p.column_width[0], c.column_width) << c.width;
        EXPECT_EQ(p.column_x[0], 16);
        if (c.columns > 1) {
            EXPECT_FLOAT_EQ(p.column_x[1], 16 + c.column_width + 14);
        }
        EXPECT_FLOAT_EQ(p.key_unit, (c.pw - 93) / 16) << c.width;
        EXPECT_EQ(p.box_height, 5 * key_height(p.key_unit) + 22);
        EXPECT_EQ(p.content_height, p.keys_y + p.box_height + 11);
        for (int j = 0; j < c.columns; ++j) EXPECT_LE(p.column_chord_width[j], 0.48f * c.column_width);
    }
    // The minimum window: a key unit of 22.1875 and keys 18 high (24 clamped).
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1, TWO_COLUMNS, 2));
    s.open_settled();
    EXPECT_EQ(s.panel.key_unit, 22.1875f);
    EXPECT_EQ(key_height(s.panel.key_unit), 18);
    EXPECT_EQ(s.panel.column_x[1], 231);
    // Groups stack in their column 12 apart; clamped columns; the group count is cut to 12.
    Scene four;
    ASSERT_TRUE(four.init(900, 600, 1, THREE_COLUMNS, 4));
    four.open_settled();
    EXPECT_EQ(four.panel.group_layout[2].column, 2);
    EXPECT_EQ(four.panel.group_layout[3].column, 0);
    EXPECT_EQ(four.panel.group_layout[0].title_y, 10);
    EXPECT_EQ(four.panel.group_layout[0].rows_y, 29);
    EXPECT_EQ(four.panel.group_layout[0].rows_height, 2 * 23 + 10);
    EXPECT_EQ(four.panel.group_layout[3].title_y, 29 + 56 + 12);
    EXPECT_EQ(four.panel.groups_height, 29 + 56 + 12 + 19 + 56);
    KeyboardPanel many;
    ShortcutGroup twenty[20];
    for (ShortcutGroup& g : twenty) g = TWO_COLUMNS[0];
    keyboard_panel_init(&many, twenty, 20, nullptr, nullptr);
    EXPECT_EQ(many.group_count, 12);
}

TEST(KeyboardPanelLayout, TheProgramsTableAndTheCache) {
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1));
    s.open_settled();
    KeyboardPanel& p = s.panel;
    EXPECT_EQ(p.group_layout[0].rows_height, 9 * 23 + 10);
    EXPECT_EQ(p.groups_height, 246);
    EXPECT_EQ(p.header_y, 258);
    EXPECT_EQ(p.keys_y, 277);
    EXPECT_EQ(p.box_height, 112);
    EXPECT_EQ(p.content_height, 400);
    EXPECT_EQ(p.rect.h, 368);  // H - 32: the content scrolls
    EXPECT_EQ(p.rect.y, 16);
    // The cache holds while width and text probe stay; a new width rebuilds it.
    p.content_height = -5;
    s.frame(SETTLED + 0.1);
    EXPECT_EQ(p.content_height, -5);
    keyboard_panel_layout(&p, s.text, s.canvas, 600);
    EXPECT_EQ(p.content_height, 400);
    EXPECT_EQ(p.cached_width, 600);
    p.content_height = -5;
    p.cached_probe += 1;  // as after a DPI or font change
    keyboard_panel_layout(&p, s.text, s.canvas, 600);
    EXPECT_EQ(p.content_height, 400);
}

TEST(KeyboardPanelLayout, KeysTheShortcutsUse) {
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1));
    s.open_settled();
    std::string used, dim;
    for (int i = 0; i < KEY_LAYOUT_COUNT; ++i)
        if (KEY_LAYOUT[i].label[0]) (s.panel.key_used[i] ? used : dim) += std::string(KEY_LAYOUT[i].label) + " ";
    // By name (Esc, G, R, ",", Ctrl, Alt), by the key a token types (Space, "?" on "/") and by
    // the halves of "+  -" ("-", and "=" which types "+").
    EXPECT_EQ(used, "Esc - = R G , / Ctrl Alt \xE2\x90\xA3 Alt Ctrl ");
    EXPECT_NE(dim.find("Q "), std::string::npos);
    EXPECT_NE(dim.find("Win "), std::string::npos);
    EXPECT_NE(dim.find("\xE2\x87\xA7 "), std::string::npos);
}

TEST(KeyboardPanelEvents, ToggleKey) {
    struct Case {
        SDL_Keycode sym;
        uint16_t mod;
        SDL_Scancode scancode;
        bool allow_scancode;
        bool toggles;
    };
    const Case cases[] = {
        {SDLK_QUESTION, 0, SDL_SCANCODE_UNKNOWN, false, true},
        {SDLK_QUESTION, KMOD_LSHIFT, SDL_SCANCODE_MINUS, false, true},
        {SDLK_SLASH, KMOD_LSHIFT, SDL_SCANCODE_SLASH, false, true},
        {SDLK_SLASH, KMOD_RSHIFT, SDL_SCANCODE_SLASH, true, true},
        {SDLK_SLASH, 0, SDL_SCANCODE_SLASH, true, false},
        {SDLK_SLASH, KMOD_LCTRL, SDL_SCANCODE_SLASH, true, false},
        // A layout whose slash key types something else: only by its scan code.
        {SDLK_MINUS, KMOD_LSHIFT, SDL_SCANCODE_SLASH, true, true},
        {SDLK_MINUS, KMOD_LSHIFT, SDL_SCANCODE_SLASH, false, false},
        {SDLK_MINUS, 0, SDL_SCANCODE_SLASH, true, false},
        {'a', KMOD_LSHIFT, SDL_SCANCODE_A, true, false},
    };
    for (const Case& c : cases) {
        SDL_KeyboardEvent k{};
        k.type = SDL_KEYDOWN;
        k.keysym.sym = c.sym;
        k.keysym.mod = c.mod;
        k.keysym.scancode = c.scancode;
        EXPECT_EQ(keyboard_panel_is_toggle_key(&k, c.allow_scancode), c.toggles) << c.sym << " " << c.mod;
    }
    EXPECT_FALSE(keyboard_panel_is_toggle_key(nullptr, true));
    KeyboardPanel p;
    keyboard_panel_init(&p, SHORTCUT_GROUPS, 1, nullptr, nullptr);
    EXPECT_FALSE(keyboard_panel_visible(&p));
    EXPECT_EQ(p.shown_at, -1e9);
    EXPECT_EQ(p.hidden_at, -1e9);
    keyboard_panel_toggle(&p, 5);
    EXPECT_TRUE(keyboard_panel_visible(&p));
    EXPECT_EQ(p.shown_at, 5);
    keyboard_panel_toggle(&p, 6);
    EXPECT_FALSE(keyboard_panel_visible(&p));
    EXPECT_EQ(p.hidden_at, 6);
}

TEST(KeyboardPanelEvents, KeysScrollAndClosing) {
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1));
    // Hidden: nothing is taken.
    EXPECT_FALSE(s.key(SDLK_ESCAPE));
    EXPECT_FALSE(s.click(240, 200));
    EXPECT_FALSE(s.hover(240, 200));
    s.open_settled();
    // Keys other than Escape, Up and Down go on to the program, and light their key.
    EXPECT_FALSE(s.key(SDLK_SPACE, 0, false, 200.0));
    EXPECT_EQ(key_light(&s.panel.presses, TOKEN_SPACE_BAR, 200.0), 1.0f);
    EXPECT_FALSE(s.key('q', 0, true, 300.0));  // a repeat lights nothing
    EXPECT_EQ(key_light(&s.panel.presses, "Q", 300.0), 0.0f);
    EXPECT_FALSE(s.key(SDLK_EQUALS, KMOD_LSHIFT, false, 300.0));
    EXPECT_EQ(key_light(&s.panel.presses, "=", 300.0), 1.0f);
    EXPECT_TRUE(s.key(SDLK_DOWN));
    EXPECT_EQ(s.panel.scroll_target, 40);
    EXPECT_TRUE(s.key(SDLK_UP));
    EXPECT_TRUE(s.key(SDLK_UP));
    EXPECT_EQ(s.panel.scroll_target, -40);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    EXPECT_FALSE(s.send(text));
    // Mouse: everything over the window is the panel's while it is open.
    EXPECT_TRUE(s.send(s.mouse(SDL_MOUSEBUTTONUP, 3, 3)));
    EXPECT_TRUE(s.click(240, 300, SETTLED, SDL_BUTTON_RIGHT));  // inside: nothing
    EXPECT_TRUE(keyboard_panel_visible(&s.panel));
    EXPECT_TRUE(s.key(SDLK_ESCAPE, 0, false, 400.0));
    EXPECT_FALSE(keyboard_panel_visible(&s.panel));
    EXPECT_EQ(s.panel.hidden_at, 400.0);
    EXPECT_EQ(key_light(&s.panel.presses, "Esc", 400.0), 1.0f);  // the keyboard's Esc flashes

    struct Close {
        float x, y;
        Uint8 button;
        bool closes;
    };
    const Close closes[] = {
        {8, 8, SDL_BUTTON_RIGHT, true},               // any button beside the panel
        {470, 390, SDL_BUTTON_LEFT, true},
        {464 - 26, 16 + 26, SDL_BUTTON_LEFT, true},   // the close box
        {464 - 26, 16 + 26, SDL_BUTTON_MIDDLE, false},
        {100, 40, SDL_BUTTON_LEFT, false},            // the header
    };
    for (const Close& c : closes) {
        keyboard_panel_toggle(&s.panel, 500.0);
        s.frame(501.0);
        EXPECT_TRUE(s.click(c.x, c.y, 502.0, c.button));
        EXPECT_EQ(keyboard_panel_visible(&s.panel), !c.closes) << c.x << ", " << c.y;
        if (keyboard_panel_visible(&s.panel)) keyboard_panel_toggle(&s.panel, 503.0);
    }
    // Pointer events of another window (the detached settings panel) are left alone.
    keyboard_panel_toggle(&s.panel, 600.0);
    s.frame(601.0);
    s.panel.window_id = 5;
    SDL_Event other = s.mouse(SDL_MOUSEBUTTONDOWN, 5, 5);
    other.button.windowID = 6;
    EXPECT_FALSE(s.send(other));
    EXPECT_TRUE(keyboard_panel_visible(&s.panel));
    other.button.windowID = 5;
    EXPECT_TRUE(s.send(other));
    EXPECT_FALSE(keyboard_panel_visible(&s.panel));
}

TEST(KeyboardPanelEvents, WheelScrollsWithinTheContent) {
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1));
    s.open_settled();
    const float max_scroll = 400 - (368 - 53);  // 85
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = -1;  // one notch down
    EXPECT_TRUE(s.send(wheel));
    EXPECT_EQ(s.panel.scroll_target, 40);
    wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    EXPECT_TRUE(s.send(wheel));
    EXPECT_EQ(s.panel.scroll_target, 0);
    wheel.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    wheel.wheel.y = -10;
    s.send(wheel);
    EXPECT_EQ(s.panel.scroll_target, 400);
    s.frame(SETTLED + 0.02);
    EXPECT_EQ(s.panel.scroll_target, max_scroll);  // clamped when drawn
    EXPECT_GT(s.panel.scroll, 0);
    EXPECT_LT(s.panel.scroll, max_scroll);
    // Eased at rate 18 per second, then snapped within half a unit.
    float before = s.panel.scroll;
    s.frame(SETTLED + 0.04, false, 1.0f / 60);
    EXPECT_NEAR(s.panel.scroll, before + 0.3f * (max_scroll - before), 1e-3);
    for (int i = 0; i < 40 && s.panel.scroll != max_scroll; ++i) s.frame(SETTLED + 0.05 + i / 60.0);
    EXPECT_EQ(s.panel.scroll, max_scroll);
    wheel.wheel.y = 20;
    s.send(wheel);
    s.frame(SETTLED + 1, true);  // reduce motion: no easing
    EXPECT_EQ(s.panel.scroll_target, 0);
    EXPECT_EQ(s.panel.scroll, 0);
}

// Every keyboard key is clicked at its centre: keys send their label's key, modifiers latch;
// the gaps between keys send nothing. The hover and the cursor regions agree.
TEST(KeyboardPanelKeys, EveryKeyRegionAgainstTheLayoutTable) {
    for (float scale : {1.0f, 2.0f}) {
        Scene s;
        ASSERT_TRUE(s.init(480, 400, scale));
        s.open_settled();
        s.panel.scroll_target = 1000;  // the whole keyboard in view
        s.frame(SETTLED, true);
        s.frame(SETTLED, true);
        RectF area = keyboard_panel_keys_area(&s.panel);
        RectF view{s.panel.rect.x, s.panel.rect.y + 53, s.panel.rect.w, s.panel.rect.h - 53};
        ASSERT_GE(area.y + area.h, view.y);
        ASSERT_LE(area.y + area.h, view.y + view.h + 0.01f);
        for (int i = 0; i < KEY_LAYOUT_COUNT; ++i) {
            RectF r = keyboard_panel_key_rect(&s.panel, i);
            RectF expected = layout_key_rect(i, area.x, area.y, s.panel.key_unit);
            EXPECT_EQ(r.x, expected.x);
            EXPECT_EQ(r.y, expected.y);
            float cx, cy;
            centre_of(r, &cx, &cy);
            const char* label = KEY_LAYOUT[i].label;
            EXPECT_TRUE(s.hover(cx, cy));
            EXPECT_EQ(s.panel.hovered_key, label[0] ? i : -1) << i;
            EXPECT_EQ(ui_cursor_at(cx, cy), label[0] ? CURSOR_HAND : CURSOR_ARROW) << i;
            s.panel.latched_mods = 0;
            EXPECT_TRUE(s.click(cx, cy, SETTLED + i));
            std::vector<SDL_Keysym> sent = Scene::sent();
            SDL_Keycode key = 0;
            uint16_t mods = 0;
            bool is_key = label[0] && key_parse(label, &key, &mods);
            if (!label[0]) {
                EXPECT_TRUE(sent.empty()) << "the gap before the up arrow";
                EXPECT_NE(s.panel.clicked_key, i);
            } else if (is_key) {
                ASSERT_EQ(sent.size(), 1u) << label;
                EXPECT_EQ(sent[0].sym, key) << label;
                EXPECT_EQ(sent[0].mod, mods) << label;
                EXPECT_EQ(s.panel.clicked_key, i);
                // The key comes back through the program's queue and lights its first key.
                SDL_Event back{};
                back.type = SDL_KEYDOWN;
                back.key.keysym = sent[0];
                s.send(back, SETTLED + i);
                if (!keyboard_panel_visible(&s.panel)) keyboard_panel_toggle(&s.panel, SETTLED + i);  // Esc
                int first = -1;
                for (int j = 0; j < KEY_LAYOUT_COUNT && first < 0; ++j) {
                    SDL_Keycode k = 0;
                    if (key_parse(KEY_LAYOUT[j].label, &k, nullptr) && k == key) first = j;
                }
                EXPECT_EQ(key_light(&s.panel.presses, KEY_LAYOUT[first].label, SETTLED + i), 1.0f) << label;
            } else {
                EXPECT_TRUE(sent.empty()) << label;
                EXPECT_EQ(s.panel.latched_mods, mods) << label;
            }
            // Between this key and the next one of the row: nothing.
            if (i + 1 < KEY_LAYOUT_COUNT && KEY_LAYOUT[i + 1].row == KEY_LAYOUT[i].row && label[0] &&
                KEY_LAYOUT[i + 1].label[0]) {
                float gx = r.x + r.w + 1.5f;
                s.panel.latched_mods = 0;
                EXPECT_TRUE(s.click(gx, cy));
                EXPECT_TRUE(Scene::sent().empty()) << "gap after " << label;
                EXPECT_EQ(s.panel.latched_mods, 0) << "gap after " << label;
                EXPECT_EQ(ui_cursor_at(gx, cy), CURSOR_ARROW);
            }
        }
    }
}

TEST(KeyboardPanelKeys, LatchedModifiersJoinTheNextKey) {
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1));
    s.open_settled();
    s.panel.scroll_target = 1000;
    s.frame(SETTLED, true);
    auto click_key = [&](int i) {
        float cx, cy;
        centre_of(keyboard_panel_key_rect(&s.panel, i), &cx, &cy);
        s.click(cx, cy);
    };
    click_key(56);  // Ctrl
    EXPECT_EQ(s.panel.latched_mods, KMOD_LCTRL);
    EXPECT_TRUE(Scene::sent().empty());
    // Latched, both Ctrl keys and the list's Ctrl keycaps light, long after the click.
    s.frame(SETTLED + 5, true);
    RectF left_ctrl = keyboard_panel_key_rect(&s.panel, 56), right_ctrl = keyboard_panel_key_rect(&s.panel, 61);
    EXPECT_GT(s.count_orange(left_ctrl), 5);
    EXPECT_GT(s.count_orange(right_ctrl), 5);
    click_key(50);  // ","
    std::vector<SDL_Keysym> sent = Scene::sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sym, ',');
    EXPECT_EQ(sent[0].mod, KMOD_LCTRL);
    EXPECT_EQ(s.panel.latched_mods, 0);
    // Shift then slash is "?"; a second click on a modifier lets it go.
    click_key(42);
    click_key(52);
    sent = Scene::sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sym, '/');
    EXPECT_EQ(sent[0].mod, KMOD_LSHIFT);
    click_key(58);
    click_key(60);  // the other Alt key: the same modifier
    EXPECT_EQ(s.panel.latched_mods, 0);
    // Hiding lets latched modifiers go.
    click_key(57);
    EXPECT_EQ(s.panel.latched_mods, KMOD_LGUI);
    keyboard_panel_toggle(&s.panel, SETTLED + 6);
    EXPECT_EQ(s.panel.latched_mods, 0);
}

// Every shortcut row: the row itself and each of its keycaps.
TEST(KeyboardPanelRows, ClicksSendTheShortcuts) {
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1));
    s.open_settled();
    struct Case {
        int row;
        int keycap;      // -1: the row beside its keycaps (the description)
        float fraction;  // across the keycap
        bool sends;
        SDL_Keycode key;
        uint16_t mods;
        bool clickable;  // the cursor says so
    };
    const uint16_t CA = KMOD_LCTRL | KMOD_LALT;
    const Case cases[] = {
        {0, -1, 0, true, SDLK_SPACE, 0, true},
        {0, 0, 0.5f, true, SDLK_SPACE, 0, true},
        {1, 0, 0.25f, true, SDLK_EQUALS, KMOD_LSHIFT, true},  // "+" of "+  -": zoom in
        {1, 0, 0.75f, true, SDLK_MINUS, 0, true},             // "-": zoom out
        {1, -1, 0, false, 0, 0, false},                       // "zoom" itself: which way?
        {2, 0, 0.5f, true, 'g', 0, true},
        {2, -1, 0, true, 'g', 0, true},
        {3, 2, 0.5f, true, 'r', CA, true},   // R carries the row's Ctrl and Alt
        {3, 0, 0.5f, true, 'r', CA, true},   // a modifier keycap: the whole shortcut
        {3, 1, 0.5f, true, 'r', CA, true},
        {3, -1, 0, true, 'r', CA, true},
        {4, 2, 0.25f, true, SDLK_EQUALS, CA | KMOD_LSHIFT, true},
        {4, 2, 0.75f, true, SDLK_MINUS, CA, true},
        {4, 0, 0.5f, false, 0, 0, false},
        {4, -1, 0, false, 0, 0, false},
        {5, 0, 0.5f, false, 0, 0, false},  // Alt + wheel: nothing can be sent
        {5, 1, 0.5f, false, 0, 0, false},
        {5, -1, 0, false, 0, 0, false},
        {6, 1, 0.5f, true, ',', KMOD_LCTRL, true},
        {6, 0, 0.5f, true, ',', KMOD_LCTRL, true},
        {6, -1, 0, true, ',', KMOD_LCTRL, true},
        {7, 0, 0.5f, true, '/', KMOD_LSHIFT, true},
        {8, 0, 0.5f, true, SDLK_ESCAPE, 0, true},
        {8, -1, 0, true, SDLK_ESCAPE, 0, true},
    };
    for (const Case& c : cases) {
        RectF row = keyboard_panel_row_rect(&s.panel, 0, c.row);
        float x, y = row.y + 11.5f;
        if (c.keycap >= 0) {
            RectF cap = s.keycap(c.row, c.keycap);
            x = cap.x + c.fraction * cap.w;
        } else {
            x = row.x + row.w - 30;  // over the description
        }
        std::string what = std::string(s.panel.groups[0].entries[c.row].chord) + " keycap " + std::to_string(c.keycap);
        EXPECT_EQ(ui_cursor_at(x, y), c.clickable ? CURSOR_HAND : CURSOR_ARROW) << what;
        double now = SETTLED + 10 + c.row;
        EXPECT_TRUE(s.click(x, y, now));
        EXPECT_EQ(s.panel.clicked_row, c.row) << what;
        std::vector<SDL_Keysym> sent = Scene::sent();
        if (!c.sends) {
            EXPECT_TRUE(sent.empty()) << what;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << what;
        EXPECT_EQ(sent[0].sym, c.key) << what;
        EXPECT_EQ(sent[0].mod, c.mods) << what;
    }
}

TEST(KeyboardPanelRows, WhatAClickLights) {
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1));
    s.open_settled();
    double now = SETTLED + 1;
    // Only the "Alt" keycap of Alt + wheel: every Alt flashes, "wheel" stays dark.
    RectF alt = s.keycap(5, 0);
    s.click(alt.x + 3, alt.y + 5, now);
    EXPECT_EQ(s.panel.clicked_keycap, 0);
    EXPECT_EQ(key_light(&s.panel.presses, "Alt", now), 1.0f);
    EXPECT_EQ(key_light(&s.panel.presses, "wheel", now), 0.0f);
    // The row: both.
    RectF row = keyboard_panel_row_rect(&s.panel, 0, 5);
    s.click(row.x + row.w - 20, row.y + 10, now + 1);
    EXPECT_EQ(s.panel.clicked_keycap, -1);
    EXPECT_EQ(key_light(&s.panel.presses, "wheel", now + 1), 1.0f);
    // A sent shortcut lights what was sent.
    RectF r = s.keycap(3, 2);
    s.click(r.x + 2, r.y + 5, now + 2);
    Scene::sent();
    for (const char* token : {"Ctrl", "Alt", "R"}) EXPECT_EQ(key_light(&s.panel.presses, token, now + 2), 1.0f) << token;
    EXPECT_EQ(s.panel.clicked_keycap, 2);
    // In pixels: the keyboard's two Alt keys are lit after the Alt keycap click, and the
    // pressed "R" keycap is drawn orange.
    s.click(alt.x + 3, alt.y + 5, now + 3);
    s.frame(now + 3.05, true);
    s.panel.scroll_target = 1000;
    s.frame(now + 3.06, true);
    EXPECT_GT(s.count_orange(keyboard_panel_key_rect(&s.panel, 58)), 5);
    EXPECT_GT(s.count_orange(keyboard_panel_key_rect(&s.panel, 60)), 5);
    EXPECT_EQ(s.count_orange(keyboard_panel_key_rect(&s.panel, 57)), 0);  // Win
    s.frame(now + 3.5, true);
    EXPECT_EQ(s.count_orange(keyboard_panel_key_rect(&s.panel, 58)), 0);  // faded after 0.35 s
}

TEST(KeyboardPanelRows, HoverShowsWhatWouldBeSent) {
    Scene s;
    ASSERT_TRUE(s.init(480, 400, 1));
    s.open_settled();
    const Rgba& P4 = s.palette.p[4];
    const Rgba& P2 = s.palette.p[2];
    const Rgba hovered_face{P4.r + 0.1f * (P2.r - P4.r), P4.g + 0.1f * (P2.g - P4.g), P4.b + 0.1f * (P2.b - P4.b), 1};
    auto face_at = [&](int row, int l) {
        RectF cap = s.keycap(row, l);
        return s.pixel(cap.x + 1.5f, cap.y + 3);
    };
    // Over R of Ctrl Alt R: R, Ctrl and Alt are what a click sends.
    RectF r = s.keycap(3, 2);
    s.hover(r.x + 2, r.y + 5);
    EXPECT_EQ(s.panel.hover_row, 3);
    EXPECT_EQ(s.panel.hover_keycap, 2);
    s.frame(SETTLED + 1);
    for (int l = 0; l < 3; ++l) EXPECT_TRUE(near(face_at(3, l), rgb_of(hovered_face), 2)) << l;
    // Over Alt + wheel nothing can be sent: no hover look.
    RectF wheel = s.keycap(5, 1);
    s.hover(wheel.x + 2, wheel.y + 5);
    s.frame(SETTLED + 1.1);
    for (int l = 0; l < 2; ++l) EXPECT_TRUE(near(face_at(5, l), rgb_of(P4), 2)) << l;
    EXPECT_TRUE(near(face_at(3, 2), rgb_of(P4), 2));
    // Close box: hovered, filled; its cursor region.
    RectF close = keyboard_panel_close_rect(&s.panel);
    s.hover(close.x + 4, close.y + 4);
    EXPECT_TRUE(s.panel.close_hover);
    s.frame(SETTLED + 1.2);
    EXPECT_FALSE(near(s.pixel(close.x + 4, close.y + 4), rgb_of(s.palette.p[0]), 3));
    EXPECT_EQ(ui_cursor_at(close.x + 4, close.y + 4), CURSOR_HAND);
    EXPECT_EQ(ui_cursor_at(s.panel.rect.x + 50, s.panel.rect.y + 30), CURSOR_ARROW);  // header
    EXPECT_EQ(ui_cursor_at(3, 3), CURSOR_ARROW);  // beside the panel
}

// The colour where nothing of the panel is drawn, and over it the dim of the open panel.
constexpr uint32_t BACKGROUND = 0x0E0F11;
constexpr uint32_t DIMMED = 0x090A0B;

TEST(KeyboardPanelAnimation, StartAndEndStates) {
    Scene s;
    ASSERT_TRUE(s.init(480, 500, 1));  // tall enough for the whole content: ph 453, top 23
    keyboard_panel_toggle(&s.panel, T0);
    // At the toggle: opacity 0, nothing drawn.
    s.frame(T0);
    EXPECT_EQ(s.pixel(240, 200), BACKGROUND);
    EXPECT_EQ(s.pixel(5, 5), BACKGROUND);
    // Half way through the slide: 24 x (1 - a) above its place, a = 1 - 0.5^3.
    s.frame(T0 + 0.11);
    EXPECT_FLOAT_EQ(s.panel.rect.y, 23 - 24 * 0.125f);
    // The last key row is still under its solid cover (it opens after 0.133 s + one step):
    // only the 2 % the panel's opacity lacks shows of the keys below.
    auto spread = [&](const RectF& r) {
        int lo = 255, hi = 0;
        for (int y = int(r.y) + 1; y < int(r.y + r.h) - 1; ++y)
            for (int x = int(r.x) + 1; x < int(r.x + r.w) - 1; ++x) {
                int g = argb_g(soft_pixel(&s.target, x, y));
                lo = std::min(lo, g);
                hi = std::max(hi, g);
            }
        return hi - lo;
    };
    auto last_row = [&] {
        RectF a = keyboard_panel_key_rect(&s.panel, 56), b = keyboard_panel_key_rect(&s.panel, 64);
        return RectF{a.x, a.y, b.x + b.w - a.x, a.h};
    };
    s.frame(T0 + 0.16);
    EXPECT_LE(spread(last_row()), 8);
    // Slide ended at 0.22 s; the last cover (row 8 of the list, 0.136 s) is gone 0.36 s later.
    s.frame(T0 + 0.22);
    EXPECT_EQ(s.panel.rect.y, 23);
    s.frame(T0 + 0.5);
    EXPECT_GT(spread(last_row()), 100);
    const uint32_t* pixels = (const uint32_t*)s.target.surface->pixels;
    std::vector<uint32_t> animated(pixels, pixels + 480 * 500);
    s.frame(T0 + 0.5, true);  // the same moment without any animation
    std::vector<uint32_t> still(pixels, pixels + 480 * 500);
    EXPECT_TRUE(animated == still) << "the dissolve has ended";
    EXPECT_TRUE(near(s.pixel(5, 5), DIMMED, 1));
    EXPECT_GT(g_ui.published.count, 0);
    // Fading out: no slide, no dissolve, no regions; gone after 0.18 s.
    keyboard_panel_toggle(&s.panel, T0 + 2);
    s.frame(T0 + 2.09);
    EXPECT_EQ(s.panel.rect.y, 23);
    EXPECT_EQ(g_ui.published.count, 0);
    EXPECT_NE(s.pixel(5, 5), BACKGROUND);
    EXPECT_GT(spread(last_row()), 80);
    s.frame(T0 + 2.18);
    EXPECT_EQ(s.pixel(5, 5), BACKGROUND);
    EXPECT_EQ(s.pixel(240, 200), BACKGROUND);
    // Reduce motion: at once, both ways.
    keyboard_panel_toggle(&s.panel, T0 + 3);
    s.frame(T0 + 3, true);
    EXPECT_EQ(s.panel.rect.y, 23);
    std::vector<uint32_t> at_once(pixels, pixels + 480 * 500);
    EXPECT_TRUE(at_once == still);
    keyboard_panel_toggle(&s.panel, T0 + 4);
    s.frame(T0 + 4, true);
    EXPECT_EQ(s.pixel(5, 5), BACKGROUND);
}

TEST(KeyboardPanelAnimation, DissolveCoverCells) {
    SoftTarget t{};
    ASSERT_TRUE(soft_target_create(&t, 80, 60));
    Canvas* canvas = canvas_create(t.renderer);
    const Rgba white{1, 1, 1, 1};
    const float ox = 3, oy = 5;
    const RectF r{10, 11, 50, 31};
    for (int level : {-2, 0, 1, 6, 11, 12, 40}) {
        soft_target_clear(&t, 0xFF000000u);
        canvas_begin(canvas, 0, 0, 1);
        dissolve_cover(canvas, r, ox, oy, level, &white);
        canvas_end(canvas);
        int threshold = dissolve_threshold(level);
        int wrong = 0, covered = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 80; ++x) {
                bool inside = rect_contains(r, x + 0.5f, y + 0.5f);
                int cx = int(std::floor((x - ox) / 2)), cy = int(std::floor((y - oy) / 2));
                int cell = (((cy % 32) + 32) % 32) * 32 + (((cx % 32) + 32) % 32);
                bool want = inside && level <= 11 && (level <= 0 || dissolve_rank(cell) >= threshold);
                bool got = rgb(soft_pixel(&t, x, y)) == 0xFFFFFF;
                if (got != want) wrong++;
                if (got) covered++;
            }
        EXPECT_EQ(wrong, 0) << "level " << level;
        if (level <= 0) {
            EXPECT_EQ(covered, 50 * 31);
        }
        if (level > 11) {
            EXPECT_EQ(covered, 0);
        }
        if (level == 6) {
            EXPECT_GT(covered, 50 * 31 / 4);
            EXPECT_LT(covered, 50 * 31 * 3 / 4);
        }
    }
    canvas_destroy(canvas);
    soft_target_destroy(&t);
}

TEST(KeyboardPanelDrawing, IconsAndKeycaps) {
    Scene s;
    ASSERT_TRUE(s.init(200, 100, 1));
    const Rgba white{1, 1, 1, 1};
    soft_target_clear(&s.target, 0xFF000000u);
    canvas_begin(s.canvas, 0, 0, 1);
    shortcut_icon_draw(s.canvas, s.text, 20, 20, 16, &white, ICON_RECORD, nullptr);
    shortcut_icon_draw(s.canvas, s.text, 50, 20, 16, &white, ICON_SETTINGS, nullptr);
    shortcut_icon_draw(s.canvas, s.text, 80, 20, 16, &white, ICON_ZOOM, nullptr);
    shortcut_icon_draw(s.canvas, s.text, 110, 20, 16, &white, ICON_REGION, nullptr);
    shortcut_icon_draw(s.canvas, s.text, 140, 20, 16, &white, ICON_NONE, nullptr);
    canvas_end(s.canvas);
    auto lit = [&](int x, int y) { return s.pixel(x, y) == 0xFFFFFF; };
    EXPECT_TRUE(lit(15, 15) && lit(24, 24) && lit(20, 20));
    EXPECT_FALSE(lit(25, 20) || lit(14, 20));
    EXPECT_TRUE(lit(43, 15) && lit(56, 17) && lit(43, 24));  // settings: bar on top
    EXPECT_FALSE(lit(50, 20));
    EXPECT_TRUE(lit(73, 15) && lit(80, 20) && lit(77, 18));  // zoom: frame and centre
    EXPECT_FALSE(lit(75, 20));
    EXPECT_TRUE(lit(104, 15) && lit(115, 24));  // region: frame only
    EXPECT_FALSE(lit(110, 20));
    EXPECT_FALSE(s.has_ink(RectF{130, 10, 20, 20}, 0));

    // Keycaps: a pressed cap sinks by 2; a lit label is orange; the ellipsis is three dots.
    const KeyboardPalette& pal = s.palette;
    soft_target_clear(&s.target, 0xFF000000u);
    canvas_begin(s.canvas, 0, 0, 1);
    EXPECT_EQ(keycap_draw(s.canvas, s.text, &pal, 10, 10, 19, 30, "Esc", 1, false, false, false), 30);
    keycap_draw(s.canvas, s.text, &pal, 50, 10, 19, 30, "Esc", 1, true, true, false);
    keycap_draw(s.canvas, s.text, &pal, 90, 10, 19, 10, TOKEN_ELLIPSIS, 1, false, false, false);
    keycap_draw(s.canvas, s.text, &pal, 110, 10, 19, 49, TOKEN_SPACE_BAR, 1, true, false, false);
    canvas_end(s.canvas);
    const Rgba& face = pal.p[4];
    EXPECT_TRUE(near(s.pixel(12, 10), rgb_of(Rgba{0.1f + 0.9f * face.r, 0.1f + 0.9f * face.g, 0.1f + 0.9f * face.b, 1}), 2));
    EXPECT_EQ(s.pixel(11, 15), rgb_of(face));
    EXPECT_EQ(s.pixel(20, 27), rgb_of(pal.p[5]));  // the shadow shows below the face
    EXPECT_EQ(s.pixel(60, 10), 0u);                  // pressed: sunk by 2
    EXPECT_NE(s.pixel(60, 12), 0u);
    EXPECT_GT(s.count_orange(RectF{50, 10, 30, 19}), 5);
    EXPECT_EQ(s.count_orange(RectF{10, 10, 30, 19}), 0);
    EXPECT_TRUE(s.has_ink(RectF{90, 10, 10, 19}, 0));
    EXPECT_EQ(s.pixel(91, 12), 0u);  // no face behind the dots
    EXPECT_GT(s.count_orange(RectF{110, 10, 49, 19}), 3);  // the space-bar glyph
}

struct SizeCase {
    float width, height, scale;
};

class KeyboardPanelPixels : public ::testing::TestWithParam<SizeCase> {};

// Nothing overlaps, nothing is cut: the gaps between keyboard keys stay the box colour (no
// label runs over its key), every row's keycaps, icon and description keep apart, every
// description is whole, and the header's texts keep apart.
TEST_P(KeyboardPanelPixels, NothingOverlapsNothingCut) {
    const SizeCase c = GetParam();
    Scene s;
    ASSERT_TRUE(s.init(c.width, c.height, c.scale));
    s.open_settled();
    const KeyboardPanel& p = s.panel;
    const Rgba* P = s.palette.p;
    const uint32_t box = rgb_of(P[1]), panel = rgb_of(P[0]);
    EXPECT_TRUE(near(s.pixel(2, 2), DIMMED, 1));

    // Header: "KEYS", then the hint, then the close box.
    float title = s.text_width(FONT_PIXEL, "KEYS", 36, 400);
    float hint = s.text_width(FONT_MONO, "?  opens and closes it", 11, 400);
    float hint_x = std::max(p.rect.x + 86, p.rect.x + 16 + title + 12);
    EXPECT_TRUE(s.has_ink(RectF{p.rect.x + 16, p.rect.y + 8, title, 36}, panel));
    EXPECT_TRUE(s.solid(RectF{p.rect.x + 16 + title + 1, p.rect.y + 2, hint_x - (p.rect.x + 16 + title) - 2, 48}, panel));
    EXPECT_LT(hint_x + hint, keyboard_panel_close_rect(&p).x) << "the hint reaches the close box";
    EXPECT_TRUE(s.has_ink(RectF{hint_x, p.rect.y + 20, hint, 14}, panel));

    // Shortcut rows.
    float ccw = p.column_chord_width[0];
    for (int k = 0; k < p.groups[0].entry_count; ++k) {
        const ShortcutEntry& e = p.groups[0].entries[k];
        RectF row = keyboard_panel_row_rect(&p, 0, k);
        if (row.y + row.h > p.rect.y + p.rect.h) break;  // below the viewport at this size
        float chord = chord_width(s.text, s.canvas, e.chord, 19);
        float chord_end = row.x + 8 + chord;
        float icon_left = row.x + 8 + ccw + 20 - 7, icon_right = icon_left + 14;
        float dx = row.x + 8 + ccw + 38;
        float desc = s.text_width(FONT_MONO, e.description, 11, 400);
        float column_end = row.x + row.w;
        EXPECT_LE(dx + desc, column_end - 8) << e.description << " is cut";
        EXPECT_TRUE(s.solid(RectF{chord_end + 0.5f, row.y + 2, icon_left - chord_end - 1, 19}, box)) << e.chord;
        EXPECT_TRUE(s.solid(RectF{icon_right + 0.5f, row.y + 2, dx - icon_right - 1, 19}, box)) << e.chord;
        EXPECT_TRUE(s.solid(RectF{dx + desc + 1, row.y + 2, column_end - dx - desc - 1, 19}, box)) << e.description;
        EXPECT_TRUE(s.has_ink(RectF{dx, row.y + 4, desc, 15}, box)) << e.description;
        for (int l = 0; l < 3; ++l) {
            RectF cap = s.keycap(k, l);
            if (cap.w > 0) {
                EXPECT_TRUE(s.has_ink(cap, box)) << e.chord << " " << l;
            }
        }
    }

    // The picture, to look at: keyboard-panel-<size>.bmp in the working folder.
    char name[64];
    snprintf(name, sizeof name, "keyboard-panel-%dx%d-at-%d.bmp", int(c.width), int(c.height), int(c.scale * 100));
    SDL_SaveBMP(s.target.surface, name);

    // The keyboard, scrolled fully into view where the window is short.
    s.panel.scroll_target = 1000;
    s.frame(SETTLED + 1, true);
    RectF area = keyboard_panel_keys_area(&p);
    ASSERT_LE(area.y + area.h, p.rect.y + p.rect.h + 0.01f);
    float header_top = area.y - 19;
    float label = canvas_pixel_text_width(s.canvas, "KEYBOARD", 1);
    float keys_hint = canvas_pixel_text_width(s.canvas, "CLICK A KEY TO SEND IT. HELD KEYS LIGHT EVERYWHERE", 1);
    EXPECT_LT(area.x + 1 + label + 4, area.x + area.w - keys_hint);
    EXPECT_TRUE(s.solid(RectF{area.x + label + 3, header_top + 2, area.w - label - keys_hint - 4, 10}, panel));
    float kh = key_height(p.key_unit);
    for (int i = 0; i < KEY_LAYOUT_COUNT; ++i) {
        const char* name = KEY_LAYOUT[i].label;
        RectF r = keyboard_panel_key_rect(&p, i);
        if (!name[0]) {
            EXPECT_TRUE(s.solid(r, box)) << "the gap is not drawn";
            continue;
        }
        EXPECT_TRUE(s.has_ink(RectF{r.x + 2, r.y + 2, r.w - 4, r.h - 4}, rgb_of(P[4]))) << name << ": no label";
        bool row_end = i + 1 == KEY_LAYOUT_COUNT || KEY_LAYOUT[i + 1].row != KEY_LAYOUT[i].row;
        float next = row_end ? area.x + area.w : keyboard_panel_key_rect(&p, i + 1).x;
        EXPECT_TRUE(s.solid(RectF{r.x + r.w, r.y, next - r.x - r.w, kh}, box)) << "right of " << name;
        if (KEY_LAYOUT[i].row < 4) {
            EXPECT_TRUE(s.solid(RectF{r.x, r.y + kh, r.w, 3}, box)) << "below " << name;
        }
    }
    // The box's first 8 units, left of every row.
    EXPECT_TRUE(s.solid(RectF{area.x, area.y + 4, 8, area.h - 8}, box));
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeyboardPanelPixels,
                         ::testing::Values(SizeCase{480, 400, 1}, SizeCase{480, 400, 2}, SizeCase{560, 470, 1},
                                           SizeCase{900, 700, 1.5f}, SizeCase{1400, 900, 1}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::to_string(int(info.param.width)) + "x" + std::to_string(int(info.param.height)) +
                                    "_at_" + std::to_string(int(info.param.scale * 100));
                         });

// Twelve groups of twenty entries (sixteen shown) in one column: a very long content.
ShortcutEntry g_twenty[20];
ShortcutGroup g_twelve[12];

TEST(KeyboardPanelDrawing, ScrollBarOnlyWhenTheContentIsCut) {
    for (ShortcutEntry& e : g_twenty) e = ShortcutEntry{"Space", ICON_RECORD, "record / stop"};
    for (ShortcutGroup& g : g_twelve) g = ShortcutGroup{"MANY", g_twenty, 20, 0, 0};
    struct Case {
        const ShortcutGroup* groups;
        int count;
        float height;
        bool bar;
    };
    const Case cases[] = {
        {SHORTCUT_GROUPS, 1, 400, true},   // the minimum window
        {SHORTCUT_GROUPS, 1, 485, false},  // content + header = H - 32 exactly
        {g_twelve, 12, 400, true},         // a thumb of 315^2 / 4997 is lengthened to 24
    };
    for (const Case& c : cases) {
        Scene s;
        ASSERT_TRUE(s.init(480, c.height, 1, c.groups, c.count));
        s.open_settled();
        const KeyboardPanel& p = s.panel;
        EXPECT_EQ(p.group_layout[0].rows_height, float(std::min(p.groups[0].entry_count, 16)) * 23 + 10);
        float bar_x = p.rect.x + p.rect.w - 5;
        int run = 0;
        for (float y = p.rect.y + 53; y < p.rect.y + p.rect.h; y += 1)
            if (!near(s.pixel(bar_x, y + 0.5f), rgb_of(s.palette.p[0]), 3)) run++;
        float vh = p.rect.h - 53;
        if (!c.bar) {
            EXPECT_EQ(run, 0) << c.height;
            continue;
        }
        float thumb = std::max(vh * vh / p.content_height, 24.0f);
        EXPECT_NEAR(run, thumb, 1.01) << c.height;
        if (c.count == 12) {
            EXPECT_EQ(thumb, 24);
        }
    }
}

}  // namespace
