// The "KEYS" help panel over the main window: the program's shortcuts as keycaps and a
// clickable 65-key keyboard that lights held and recently pressed keys and sends clicked keys
// into the program itself. Main thread only.
#pragma once
#include <SDL.h>
#include <cstdint>

#include "draw/canvas.h"
#include "draw/text_cache.h"
#include "keyboard/key_model.h"

// Draws the icon of a shortcut row centred on (cx, cy).
typedef void (*ShortcutIconDrawer)(Canvas* canvas, TextSystem* text, float cx, float cy,
                                   float size, const Rgba* colour, int32_t icon, void* user);

// The panel's eight colours, derived from the UI theme (slots P0..P7).
constexpr int KEYBOARD_PALETTE_SLOTS = 8;
struct KeyboardPalette {
    Rgba p[KEYBOARD_PALETTE_SLOTS];
};

// Header height above the scrolled content, and the height of one shortcut row.
constexpr float KEYBOARD_HEADER = 53.0f;
constexpr float KEYBOARD_ROW = 23.0f;
constexpr float KEYBOARD_MAX_WIDTH = 820.0f;

struct KeyboardGroupLayout {
    float title_y, rows_y, rows_height;  // offsets from the top of the scrolled content
    int32_t column;
};

struct KeyboardPanel {
    const ShortcutGroup* groups;  // not owned
    int32_t group_count;          // at most SHORTCUT_MAX_GROUPS
    ShortcutIconDrawer icon_drawer;
    void* icon_user;
    bool visible;
    double shown_at, hidden_at;
    float scroll, scroll_target;
    bool close_hover;
    RectF rect;  // as last drawn, slide offset included

    // Layout cache; y values are offsets from the top of the scrolled content, x values from
    // the panel's left edge.
    float cached_width;
    float cached_probe;  // width of "Ag" in the mono face at 11: changes with DPI or font
    int32_t column_count;
    float column_x[3], column_width[3], column_chord_width[3];
    KeyboardGroupLayout group_layout[SHORTCUT_MAX_GROUPS];
    float groups_height;
    bool layout_valid;
    float header_y, keys_y, box_height, key_unit;
    float content_height;
    // Keys some shortcut uses (by name, or by the key a token or half of a two-key cap
    // types): the others are drawn dimmer until they light.
    bool key_used[KEY_LAYOUT_COUNT];
    // Per shortcut row: whether a click on the row itself sends a key, and which keycaps
    // (bit per index) send one of their own. The rest show no hover and no clickable cursor.
    bool row_sends[SHORTCUT_MAX_GROUPS][SHORTCUT_MAX_ENTRIES];
    uint32_t keycaps_send[SHORTCUT_MAX_GROUPS][SHORTCUT_MAX_ENTRIES];

    int32_t clicked_group, clicked_row, clicked_keycap;  // keycap -1: the whole row
    double click_time;
    int32_t hover_group, hover_row, hover_keycap;
    float hover_x;  // pointer x of the hover, picks the half of a two-key cap
    int32_t hovered_key, clicked_key;
    double key_click_time;
    // Modifiers clicked on the keyboard: they stay down (and lit) until the next key the
    // panel sends, as on any on-screen keyboard, so Ctrl then "," sends Ctrl+comma.
    uint16_t latched_mods;
    PressLog presses;

    // From the last draw: needed to measure keycaps when events arrive.
    Canvas* canvas;
    TextSystem* text;
    uint32_t window_id;  // the window drawn into; 0 for an off-screen target
};

void keyboard_panel_init(KeyboardPanel* panel, const ShortcutGroup* groups, int group_count,
                         ShortcutIconDrawer icon_drawer, void* icon_user);
// "?": the question-mark key, or slash with either Shift (by key, or by the slash scancode
// when allow_scancode, for layouts that put "?" elsewhere).
bool keyboard_panel_is_toggle_key(const SDL_KeyboardEvent* key, bool allow_scancode);
void keyboard_panel_toggle(KeyboardPanel* panel, double now);
bool keyboard_panel_visible(const KeyboardPanel* panel);
// True when the event was consumed. Mouse positions are pixels, divided by scale.
bool keyboard_panel_event(KeyboardPanel* panel, const SDL_Event* event, float scale, double now);
// Window size in logical units; now, dt and reduce_motion from the frame clock.
void keyboard_panel_draw(KeyboardPanel* panel, Canvas* canvas, TextSystem* text, float width,
                         float height, double now, float dt, bool reduce_motion);
void keyboard_panel_layout(KeyboardPanel* panel, TextSystem* text, const Canvas* canvas,
                           float panel_width);

// Where things were last drawn, in logical window units (scroll and slide included).
RectF keyboard_panel_close_rect(const KeyboardPanel* panel);
RectF keyboard_panel_key_rect(const KeyboardPanel* panel, int key_index);
RectF keyboard_panel_row_rect(const KeyboardPanel* panel, int group, int row);
RectF keyboard_panel_keys_area(const KeyboardPanel* panel);

void keyboard_palette(KeyboardPalette* palette);
// Returns the width drawn; opacity 0..1 replaces the alpha of every colour.
float keycap_draw(Canvas* canvas, TextSystem* text, const KeyboardPalette* palette, float x,
                  float y, float height, float width, const char* label, float opacity, bool lit,
                  bool pressed, bool hover);
// Covers the rectangle with 2 x 2 cells anchored at (origin_x, origin_y) that open as the
// dissolve level rises: solid at 0 and below, nothing above 11.
void dissolve_cover(Canvas* canvas, const RectF& rect, float origin_x, float origin_y, int level,
                    const Rgba* colour);
void shortcut_icon_draw(Canvas* canvas, TextSystem* text, float cx, float cy, float size,
                        const Rgba* colour, int32_t icon, void* user);
