// The keyboard help panel: layout cache, drawing (slide-in, fade-out, dissolving rows,
// lighting), hover and clicks that send keys into the program's own event queue.
// Main thread only.
#include "keyboard/keyboard_panel.h"

#include <cmath>
#include <cstring>

#include "draw/dissolve.h"
#include "draw/pixel_font.h"
#include "draw/shapes.h"
#include "draw/text.h"
#include "ui/ui_context.h"

namespace {

// Shows the shortcut list above an on-screen keyboard and turns clicks on either into queued SDL
// key events. keyboard_panel_draw stores the canvas, text system, window id, layout and rectangle
// that the event handlers read, so hit tests refer to the last drawn frame. Layout positions are
// relative to the scrolled content and become absolute through content_top. plan_click decides
// what a click on a row sends and also drives hover and pointer regions, which keeps the highlight
// and the sent key in step. Modifiers clicked on the keyboard stay latched until a clicked key is
// sent, they are clicked again or the panel hides.
constexpr uint16_t MASK_SHIFT = KMOD_LSHIFT | KMOD_RSHIFT;
constexpr uint16_t MASK_CTRL = KMOD_LCTRL | KMOD_RCTRL;
constexpr uint16_t MASK_ALT = KMOD_LALT | KMOD_RALT;
constexpr uint16_t MASK_GUI = KMOD_LGUI | KMOD_RGUI;

constexpr float SHOW_SECONDS = 0.22f;
// The panel is still drawn for this long after visible turns false.
constexpr float HIDE_SECONDS = 0.18f;
// How long a clicked row or key looks pressed, independent of the longer fade of the press log.
constexpr double FLASH_SECONDS = 0.15;
// Logical units scrolled per wheel step or arrow key press.
constexpr float SCROLL_STEP = 40.0f;
constexpr float CLOSE_BOX = 36.0f;
constexpr float PANEL_MARGIN = 16.0f;  // left and right inside the panel, and around it
constexpr float COLUMN_GAP = 14.0f;

// Which part of a shortcut row a click would send.
struct SendPlan {
    // When false, key is empty and hot is 0, while mods and modifiers are still filled in.
    bool sendable;
    bool whole_row;      // the row acts as one shortcut (row area, or one of its modifiers)
    char key[CHORD_TOKEN_BYTES];  // the token (or the part of a two-key cap) giving the key
    uint16_t mods;       // the modifiers every token of the row carries
    uint32_t hot;        // keycaps (bit per index) that are sent: they show hover and flash
    uint32_t modifiers;  // keycaps that are modifier tokens
};

Rgba with_alpha(Rgba c, float a) {
    c.a = a;
    return c;
}

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// out is written even without an overlap and can then have a negative size, so use it only after
// true. Rectangles that merely touch do not intersect.
bool rect_intersect(const RectF& a, const RectF& b, RectF* out) {
    float x0 = a.x > b.x ? a.x : b.x, y0 = a.y > b.y ? a.y : b.y;
    float x1 = a.x + a.w < b.x + b.w ? a.x + a.w : b.x + b.w;
    float y1 = a.y + a.h < b.y + b.h ? a.y + a.h : b.y + b.h;
    *out = RectF{x0, y0, x1 - x0, y1 - y0};
    return x1 > x0 && y1 > y0;
}

// The row limit shared by layout, drawing and hit tests. A null entries pointer counts as no rows,
// so the loops over rows need no check of their own.
int entry_rows(const ShortcutGroup& g) {
    int n = g.entry_count < SHORTCUT_MAX_ENTRIES ? g.entry_count : SHORTCUT_MAX_ENTRIES;
    return n < 0 || !g.entries ? 0 : n;
}

// Screen y of the content's zero line. Scrolling by 40 moves it up by 40, and with it the rows and
// the keyboard.
float content_top(const KeyboardPanel* p) { return p->rect.y + KEYBOARD_HEADER - p->scroll; }

// Depends on the offsets cached by keyboard_panel_layout, which is why the event handlers check
// layout_valid before they get here.
RectF rows_area(const KeyboardPanel* p, int i) {
    const KeyboardGroupLayout& g = p->group_layout[i];
    return RectF{p->rect.x + p->column_x[g.column], content_top(p) + g.rows_y,
                 p->column_width[g.column], g.rows_height};
}

// Row under py in group i's rows area (truncated toward zero), or -1.
int row_at(const KeyboardPanel* p, int i, float py) {
    RectF area = rows_area(p, i);
    // Rows start 5 below the top of the area. A quotient between -1 and 0 truncates to 0, so the
    // padding above the first row belongs to that row; the padding below the last one gives an
    // index past the end and is rejected.
    int r = int((py - area.y - 5.0f) / KEYBOARD_ROW);
    if (r < 0 || r >= entry_rows(p->groups[i])) return -1;
    return r;
}

// Left edge and width of keycap `index` of a chord drawn from left_x.
bool keycap_span(TextSystem* text, const Canvas* canvas, const char* chord, float left_x, int index,
                 float* x, float* w) {
    // Steps through the chord exactly as chord_hit does, so the span belongs to the index that hit
    // test returned. x and w stay untouched when the index is not found.
    float kx = left_x;
    ChordTokens t;
    chord_tokens_begin(&t, chord);
    while (chord_tokens_next(&t)) {
        if (t.index > 0) kx += CHORD_GAP;
        float kw = keycap_width(text, canvas, t.token, SHORTCUT_CAP_HEIGHT);
        if (t.index == index) {
            *x = kx;
            *w = kw;
            return true;
        }
        kx += kw;
    }
    return false;
}

// What a click on keycap `keycap` (-1: the row itself) of a chord sends. A keycap that names a
// key sends it with the row's modifiers; one of two keys on a cap is picked by `fraction`
// across the cap; a modifier keycap or the row area sends the whole chord.
SendPlan plan_click(const char* chord, int keycap, float fraction) {
    // One walk gathers the row's key, its modifiers and the clicked keycap's text; the choice
    // follows after it. For "Ctrl\tAlt\tR" and keycap -1 the key is "R", modifiers is 3 and hot is
    // 7, all three keycaps.
    SendPlan plan{};
    int first_key = -1;
    uint32_t all = 0;
    char first_token[CHORD_TOKEN_BYTES] = "";
    char clicked[CHORD_TOKEN_BYTES] = "";
    ChordTokens t;
    chord_tokens_begin(&t, chord);
    while (chord_tokens_next(&t)) {
        // The masks have 32 bits, and a shift by 32 or more is undefined. Later keycaps still
        // supply key and modifiers but are never marked.
        if (t.index < 32) all |= 1u << t.index;
        uint16_t mods = 0;
        SDL_Keycode k = 0;
        bool is_key = key_parse(t.token, &k, &mods);
        plan.mods |= mods;
        // Both tests are needed: "?" brings Shift along but names a key, so it is no modifier
        // keycap.
        if (!is_key && mods != 0 && t.index < 32) plan.modifiers |= 1u << t.index;
        if (is_key && first_key < 0) {
            first_key = t.index;
            std::memcpy(first_token, t.token, sizeof first_token);
        }
        if (t.index == keycap) std::memcpy(clicked, t.token, sizeof clicked);
    }
    if (keycap >= 0 && keycap < 32 && clicked[0]) {
        char part[CHORD_TOKEN_BYTES];
        // The part is picked before parsing because "+  -" as a whole names no key, while "+" and
        // "-" do.
        keycap_part_at(clicked, fraction, part, sizeof part);
        if (key_parse(part, nullptr, nullptr)) {
            plan.sendable = true;
            // The Shift that "+" needs is not in mods here; chord_send_mods parses this token
            // again and adds it.
            std::memcpy(plan.key, part, sizeof plan.key);
            plan.hot = (1u << keycap) | plan.modifiers;
            return plan;
        }
    }
    // Reached for the row area, a modifier keycap or a keycap without a key. "Ctrl\tAlt\t+  -" has
    // no token that names a key as a whole, so that row stays unsendable here although either half
    // of its cap can be sent.
    if (first_key >= 0) {
        plan.sendable = true;
        plan.whole_row = true;
        std::memcpy(plan.key, first_token, sizeof plan.key);
        plan.hot = all;
    }
    return plan;
}

// Takes stored indices as they are: -1, meaning nothing hovered or clicked, gives null like any
// other index out of range.
const ShortcutEntry* entry_of(const KeyboardPanel* p, int group, int row) {
    if (group < 0 || group >= p->group_count || row < 0 || row >= entry_rows(p->groups[group]))
        return nullptr;
    return &p->groups[group].entries[row];
}

// Fraction of the way across keycap `keycap` of the row at probe x.
float keycap_fraction(const KeyboardPanel* p, int group, int row, int keycap, float px) {
    const ShortcutEntry* e = entry_of(p, group, row);
    if (!e || keycap < 0 || !p->canvas) return 0.0f;
    // The inset of 8 is the same in draw_row, on_motion and on_button_down. All must change
    // together, or clicks would miss the drawn keycaps.
    float left = p->rect.x + p->column_x[p->group_layout[group].column] + 8.0f;
    float x = 0, w = 0;
    if (!keycap_span(p->text, p->canvas, e->chord, left, keycap, &x, &w) || !(w > 0)) return 0.0f;
    // For a cap at 100 that is 40 wide, a pointer at 130 gives 0.75, the second half of a two-key
    // cap.
    return (px - x) / w;
}

// 1 for a modifier clicked on the keyboard and still latched.
bool latched_lights(const KeyboardPanel* p, const char* token) {
    if (!p->latched_mods) return false;
    uint16_t t = 0;
    // The return value does not matter here, only the bits. "?" and "+" carry Shift, so a latched
    // Shift lights them too.
    key_parse(token, nullptr, &t);
    uint16_t m = p->latched_mods;
    return ((t & MASK_CTRL) && (m & MASK_CTRL)) || ((t & MASK_SHIFT) && (m & MASK_SHIFT)) ||
           ((t & MASK_ALT) && (m & MASK_ALT)) || ((t & MASK_GUI) && (m & MASK_GUI));
}

// The light of a keycap: its own, a latched modifier's, or either key of a two-key cap.
float panel_light(const KeyboardPanel* p, const char* token, double now) {
    float l = key_light(&p->presses, token, now);
    if (l < 1.0f && latched_lights(p, token)) l = 1.0f;
    int parts = keycap_parts(token);
    // A single part would be the token itself, measured above already, so only caps with several
    // keys enter the loop. It ends early at full light, as nothing can exceed that.
    for (int i = 0; i < parts && parts > 1 && l < 1.0f; ++i) {
        char part[CHORD_TOKEN_BYTES];
        // Aims at the middle of each share: two parts are probed at 0.25 and 0.75.
        keycap_part_at(token, (float(i) + 0.5f) / float(parts), part, sizeof part);
        float v = key_light(&p->presses, part, now);
        if (v > l) l = v;
    }
    return l;
}

// hidden_at starts the fade-out that keyboard_panel_draw plays. Dropping the latch keeps a
// forgotten modifier from joining the first key clicked after reopening.
void hide(KeyboardPanel* p, double now) {
    p->visible = false;
    p->hidden_at = now;
    p->latched_mods = 0;
}

// A failed parse that still added bits marks a modifier. "?" adds Shift but names a key, and an
// unknown label adds nothing, so both give false.
bool is_modifier_only(const char* label, uint16_t* mods) {
    uint16_t m = 0;
    bool key = key_parse(label, nullptr, &m);
    if (mods) *mods = m;
    return !key && m != 0;
}

// Sends a keyboard key (with the latched modifiers), or latches/unlatches a modifier.
void click_key(KeyboardPanel* p, int i, double now) {
    const char* label = KEY_LAYOUT[i].label;
    p->clicked_key = i;
    p->key_click_time = now;
    press_log_note(&p->presses, label, now);
    uint16_t mods = 0;
    if (is_modifier_only(label, &mods)) {
        // XOR makes the second click release the modifier. Both Shift keys of the layout parse to
        // the left bit, so either one releases what the other latched.
        p->latched_mods ^= mods;
        return;
    }
    chord_send_mods(label, p->latched_mods);
    // A latch holds for one sent key.
    p->latched_mods = 0;
}

// which holds one bit per keycap. The index is checked before the shift because shifting by 32 or
// more is undefined.
void note_tokens(KeyboardPanel* p, const char* chord, uint32_t which, double now) {
    ChordTokens t;
    chord_tokens_begin(&t, chord);
    while (chord_tokens_next(&t))
        if (t.index < 32 && (which >> t.index) & 1u) press_log_note(&p->presses, t.token, now);
}

// Stores the click before planning it, so a row that sends nothing still flashes. After that it
// logs the hot keycaps for the light, sends the key and drops the latch.
void click_row(KeyboardPanel* p, int group, int row, int keycap, float px, double now) {
    const ShortcutEntry* e = entry_of(p, group, row);
    if (!e) return;
    p->click_time = now;
    p->clicked_group = group;
    p->clicked_row = row;
    p->clicked_keycap = keycap;
    SendPlan plan = plan_click(e->chord, keycap, keycap_fraction(p, group, row, keycap, px));
    if (!plan.sendable) {
        // Nothing to send (a wheel, a lone modifier): the keycaps still show what was clicked.
        note_tokens(p, e->chord, keycap >= 0 && keycap < 32 ? 1u << keycap : ~0u, now);
        return;
    }
    // draw_row reads -1 as the whole row, so clicking the "Ctrl" cap of a sendable chord flashes
    // the full row, matching what was sent.
    if (plan.whole_row) p->clicked_keycap = -1;
    note_tokens(p, e->chord, plan.hot, now);
    // Latched modifiers join the chord's own; chord_send_mods then adds those physically held.
    chord_send_mods(plan.key, uint16_t(plan.mods | p->latched_mods));
    p->latched_mods = 0;
}

// Declared early because keyboard_panel_layout calls it ahead of its definition.
bool label_in_shortcuts(const KeyboardPanel* p, const char* label);

// An id of 0 on either side means unknown and is not treated as another window, so events also
// pass while window_id is still unset.
bool from_other_window(const KeyboardPanel* p, uint32_t window_id) {
    return p->window_id != 0 && window_id != 0 && window_id != p->window_id;
}

int key_at(const KeyboardPanel* p, float px, float py) {
    RectF keys = keyboard_panel_keys_area(p);
    if (!rect_contains(keys, px, py)) return -1;
    for (int i = 0; i < KEY_LAYOUT_COUNT; ++i) {
        // A gap has a rectangle in the layout as well and must be skipped, or it would be hovered
        // and clicked like a key.
        if (!KEY_LAYOUT[i].label[0]) continue;
        if (rect_contains(layout_key_rect(i, keys.x, keys.y, p->key_unit), px, py)) return i;
    }
    return -1;
}

// Content scrolled up behind the header keeps its rectangles there. Without the second test a
// click on the header could reach a hidden row.
bool inside_content(const KeyboardPanel* p, float px, float py) {
    return rect_contains(p->rect, px, py) && py >= p->rect.y + KEYBOARD_HEADER;
}

// Clears the old hover first, so each early return leaves nothing hovered. The close box is tested
// before those returns because inside_content excludes the header.
void on_motion(KeyboardPanel* p, float px, float py) {
    p->close_hover = rect_contains(keyboard_panel_close_rect(p), px, py);
    p->hover_group = p->hover_row = p->hover_keycap = -1;
    p->hovered_key = -1;
    p->hover_x = px;
    if (!p->layout_valid || !inside_content(p, px, py)) return;
    if (rect_contains(keyboard_panel_keys_area(p), px, py)) p->hovered_key = key_at(p, px, py);
    for (int i = 0; i < p->group_count && p->hover_keycap == -1; ++i) {
        if (!rect_contains(rows_area(p, i), px, py)) continue;
        int r = row_at(p, i, py);
        if (r < 0) break;
        p->hover_group = i;
        p->hover_row = r;
        float left = p->rect.x + p->column_x[p->group_layout[i].column] + 8.0f;
        // Keycaps cannot be measured before a draw has stored a canvas; until then only the row is
        // hovered.
        p->hover_keycap = p->canvas ? chord_hit(p->text, p->canvas, p->groups[i].entries[r].chord, left, px) : -1;
        break;
    }
}

// Tests go from the outside in: close box, outside the panel, then keyboard and rows. The close
// box, keys and rows need the left button, while a press of any button beside the panel closes it.
void on_button_down(KeyboardPanel* p, const SDL_MouseButtonEvent& b, float px, float py, double now) {
    if (b.button == SDL_BUTTON_LEFT && rect_contains(keyboard_panel_close_rect(p), px, py)) {
        hide(p, now);
        return;
    }
    if (!rect_contains(p->rect, px, py)) {
        hide(p, now);  // a click beside the panel closes it
        return;
    }
    if (b.button != SDL_BUTTON_LEFT || !p->layout_valid) return;
    if (!inside_content(p, px, py)) return;
    if (rect_contains(keyboard_panel_keys_area(p), px, py)) {
        int i = key_at(p, px, py);
        if (i >= 0) click_key(p, i, now);
        // Returning even without a key keeps the click from going on to the rows search.
        return;  // a gap between keys does nothing
    }
    for (int i = 0; i < p->group_count; ++i) {
        if (!rect_contains(rows_area(p, i), px, py)) continue;
        int r = row_at(p, i, py);
        if (r < 0) return;
        float left = p->rect.x + p->column_x[p->group_layout[i].column] + 8.0f;
        int keycap = p->canvas ? chord_hit(p->text, p->canvas, p->groups[i].entries[r].chord, left, px) : -1;
        click_row(p, i, r, keycap, px, now);
        return;
    }
}

}  // namespace

// Overwrites the whole struct, so it has to run before any other use of the panel; the cleared
// layout_valid makes the first draw compute a layout. groups is kept as a pointer and must outlive
// the panel.
void keyboard_panel_init(KeyboardPanel* p, const ShortcutGroup* groups, int group_count,
                         ShortcutIconDrawer icon_drawer, void* icon_user) {
    if (!p) return;
    std::memset(p, 0, sizeof *p);
    p->groups = groups;
    if (!groups || group_count < 0) group_count = 0;
    p->group_count = group_count > SHORTCUT_MAX_GROUPS ? SHORTCUT_MAX_GROUPS : group_count;
    p->icon_drawer = icon_drawer;
    p->icon_user = icon_user;
    // Far in the past, so a program clock that starts near 0 shows neither a fade-out nor a click
    // flash at first.
    p->shown_at = p->hidden_at = -1e9;
    // 0 is a valid index, so the zeroed fields need -1 to mean none.
    p->clicked_group = p->clicked_row = p->clicked_keycap = -1;
    p->hover_group = p->hover_row = p->hover_keycap = -1;
    p->hovered_key = p->clicked_key = -1;
    p->click_time = p->key_click_time = -1e9;
}

// Depending on the keyboard layout, "?" arrives as its own keycode or as slash with Shift.
// allow_scancode also accepts Shift with the key in the slash position, whatever character it
// types.
bool keyboard_panel_is_toggle_key(const SDL_KeyboardEvent* key, bool allow_scancode) {
    if (!key) return false;
    if (key->keysym.sym == SDLK_QUESTION) return true;
    if (!(key->keysym.mod & MASK_SHIFT)) return false;
    return key->keysym.sym == SDLK_SLASH || (allow_scancode && key->keysym.scancode == SDL_SCANCODE_SLASH);
}

// Opening during the fade-out starts the slide-in afresh. The scroll position is not touched and
// carries over.
void keyboard_panel_toggle(KeyboardPanel* p, double now) {
    if (!p) return;
    if (p->visible) {
        hide(p, now);
    } else {
        p->visible = true;
        p->shown_at = now;
    }
}

bool keyboard_panel_visible(const KeyboardPanel* p) { return p && p->visible; }

// The box ends 44 - 36 = 8 units from the right edge and starts 8 from the top. Its centre is thus
// 26 in from both, where draw_header puts the cross.
RectF keyboard_panel_close_rect(const KeyboardPanel* p) {
    return RectF{p->rect.x + p->rect.w - 44.0f, p->rect.y + 8.0f, CLOSE_BOX, CLOSE_BOX};
}

// Moves with the scroll and can reach under the header or past the lower edge, so the event
// handlers test inside_content first.
RectF keyboard_panel_keys_area(const KeyboardPanel* p) {
    return RectF{p->rect.x + PANEL_MARGIN, content_top(p) + p->keys_y, p->rect.w - 2 * PANEL_MARGIN,
                 p->box_height};
}

RectF keyboard_panel_key_rect(const KeyboardPanel* p, int i) {
    RectF keys = keyboard_panel_keys_area(p);
    return layout_key_rect(i, keys.x, keys.y, p->key_unit);
}

// The 5 units above the first row are the same as in row_at and draw_groups. Only the group is
// checked; the row number is taken as given.
RectF keyboard_panel_row_rect(const KeyboardPanel* p, int group, int row) {
    if (group < 0 || group >= p->group_count) return RectF{0, 0, 0, 0};
    RectF area = rows_area(p, group);
    return RectF{area.x, area.y + 5.0f + KEYBOARD_ROW * float(row), area.w, KEYBOARD_ROW};
}

// True means the panel has dealt with the event. Pointer positions are divided by scale into
// logical units: x 300 at scale 1.5 becomes 200. A hidden panel takes nothing, even while it is
// fading out.
bool keyboard_panel_event(KeyboardPanel* p, const SDL_Event* e, float scale, double now) {
    if (!p || !e || !p->visible) return false;
    if (!(scale > 0.0f)) scale = 1.0f;
    switch (e->type) {
    case SDL_KEYDOWN: {
        SDL_Keycode sym = e->key.keysym.sym;
        // Repeats need no logging, since key_light shows a held key at full light anyway. The
        // record is what lets a short tap fade out.
        if (!e->key.repeat) {
            for (const LayoutKey& k : KEY_LAYOUT) {
                SDL_Keycode code = 0;
                // Comparing keycodes finds the label for the typed key. Modifier labels fail
                // key_parse and are not logged here; their light comes from the modifiers held.
                if (k.label[0] && key_parse(k.label, &code, nullptr) && code == sym) {
                    press_log_note(&p->presses, k.label, now);
                    break;
                }
            }
        }
        if (sym == SDLK_ESCAPE) {
            hide(p, now);
            return true;
        }
        if (sym == SDLK_UP || sym == SDLK_DOWN) {
            // Only the target moves here. keyboard_panel_draw clamps it to the scroll range and
            // lets scroll follow.
            p->scroll_target += sym == SDLK_UP ? -SCROLL_STEP : SCROLL_STEP;
            return true;
        }
        return false;  // the rest of the program still acts on it
    }
    case SDL_MOUSEMOTION:
        // Pointer events of another window (the detached settings panel) are that window's.
        if (from_other_window(p, e->motion.windowID)) return false;
        on_motion(p, float(e->motion.x) / scale, float(e->motion.y) / scale);
        return true;
    case SDL_MOUSEBUTTONDOWN:
        if (from_other_window(p, e->button.windowID)) return false;
        on_button_down(p, e->button, float(e->button.x) / scale, float(e->button.y) / scale, now);
        return true;
    case SDL_MOUSEBUTTONUP:
        // The release is reported as handled like the press, so the two stay together.
        return !from_other_window(p, e->button.windowID);
    case SDL_MOUSEWHEEL: {
        if (from_other_window(p, e->wheel.windowID)) return false;
        float y = float(e->wheel.y);
        // SDL sets this flag when it delivers reversed values; negating them restores the usual
        // sense, where positive y scrolls up.
        if (e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
        p->scroll_target -= y * SCROLL_STEP;
        return true;
    }
    default:
        return false;
    }
}

// Works from top to bottom: columns, groups within them, the keyboard heading, then the keys.
// Everything is relative to the content, so scrolling and moving the panel need no new layout.
void keyboard_panel_layout(KeyboardPanel* p, TextSystem* text, const Canvas* canvas, float pw) {
    if (!p) return;
    float probe = 0.0f;
    // The width of a sample text reveals a changed font or scale, which would make the keycap
    // widths measured below stale.
    text_measure(text, canvas, FONT_MONO, "Ag", 11, 400, &probe, nullptr);
    if (p->layout_valid && pw == p->cached_width && probe == p->cached_probe) return;

    int n = pw >= 600.0f ? 3 : 2;
    // Columns no group uses would only narrow the others and cut their descriptions.
    int used = 1;
    for (int i = 0; i < p->group_count; ++i) {
        int c = n == 3 ? p->groups[i].column3 : p->groups[i].column2;
        // A column number too large for a narrow panel falls into the last one: 2 becomes 1 when
        // there are two columns.
        c = c < 0 ? 0 : (c > n - 1 ? n - 1 : c);
        p->group_layout[i].column = c;
        if (c + 1 > used) used = c + 1;
    }
    n = used;
    // A 630-wide panel with three columns gives (630 - 32 - 28) / 3 = 190 for each.
    float cw = (pw - 2 * PANEL_MARGIN - float(n - 1) * COLUMN_GAP) / float(n);
    float bottom[3];
    for (int j = 0; j < 3; ++j) {
        p->column_x[j] = j < n ? PANEL_MARGIN + float(j) * (cw + COLUMN_GAP) : 0.0f;
        p->column_width[j] = j < n ? cw : 0.0f;
        p->column_chord_width[j] = 0.0f;
        bottom[j] = 10.0f;
    }
    p->column_count = n;
    for (int i = 0; i < p->group_count; ++i) {
        const ShortcutGroup& g = p->groups[i];
        KeyboardGroupLayout& l = p->group_layout[i];
        float y = bottom[l.column];
        // bottom holds the next free y of each column and starts at the top padding of 10. A
        // column still at 10 is empty, so only a later group gets the 12 units of space above it.
        if (y > 10.0f) y += 12.0f;
        l.title_y = y;
        l.rows_y = y + 19.0f;
        // The extra 10 are 5 of padding above the rows and 5 below.
        l.rows_height = float(entry_rows(g)) * KEYBOARD_ROW + 10.0f;
        bottom[l.column] = l.rows_y + l.rows_height;
        for (int k = 0; k < entry_rows(g); ++k) {
            const char* chord = g.entries[k].chord;
            float w = chord_width(text, canvas, chord, SHORTCUT_CAP_HEIGHT);
            if (w > p->column_chord_width[l.column]) p->column_chord_width[l.column] = w;
            // Kept so that draw_row need not ask again each frame; keycap -1 asks about the row as
            // a whole.
            p->row_sends[i][k] = plan_click(chord, -1, 0.0f).sendable;
            p->keycaps_send[i][k] = 0;
            ChordTokens t;
            chord_tokens_begin(&t, chord);
            while (chord_tokens_next(&t) && t.index < 32) {
                SendPlan own = plan_click(chord, t.index, 0.5f);
                // whole_row would mean the keycap merely falls back to the row's shortcut.
                // "Ctrl\tAlt\t+  -" gets just bit 2, the value 4.
                if (own.sendable && !own.whole_row) p->keycaps_send[i][k] |= 1u << t.index;
            }
        }
    }
    p->groups_height = 10.0f;
    for (int j = 0; j < n; ++j) {
        // Limits the chord part to 48% of the column so that a long chord leaves room for the icon
        // and the description.
        if (p->column_chord_width[j] > 0.48f * cw) p->column_chord_width[j] = 0.48f * cw;
        if (bottom[j] > p->groups_height) p->groups_height = bottom[j];
    }
    p->header_y = p->groups_height + 12.0f;
    p->keys_y = p->header_y + 19.0f;
    // Sixteen units have 15 gaps of 3 between them, 45 in all; 8 on either side within the box and
    // two panel margins make 45 + 16 + 32 = 93. A 733-wide panel gives a unit of 40.
    p->key_unit = (pw - 93.0f) / 16.0f;
    // Four gaps of 3 between the five rows plus 5 above and below make the 22.
    p->box_height = 5.0f * key_height(p->key_unit) + 22.0f;
    p->content_height = p->keys_y + p->box_height + 11.0f;
    for (int i = 0; i < KEY_LAYOUT_COUNT; ++i)
        p->key_used[i] = KEY_LAYOUT[i].label[0] && label_in_shortcuts(p, KEY_LAYOUT[i].label);
    p->layout_valid = true;
    p->cached_width = pw;
    p->cached_probe = probe;
}

namespace {

// What one keyboard_panel_draw call hands to its helpers. The palette is a local of that call, so
// a frame must not be kept beyond it.
struct DrawFrame {
    KeyboardPanel* p;
    Canvas* canvas;
    TextSystem* text;
    const KeyboardPalette* pal;
    double now;
    double e;           // seconds since shown
    bool dissolve;      // neither reduce motion nor hidden
    RectF view;         // the scrolled viewport
    float D;            // content top
};

// Clipping keeps a row that is partly scrolled away from claiming the pointer over the header or
// below the panel. During the fade-out nothing is added.
void add_clickable(const DrawFrame& f, const RectF& r) {
    RectF clipped;
    if (f.p->visible && rect_intersect(r, f.view, &clipped)) ui_add_region(clipped, CURSOR_HAND);
}

void inner_shadow(Canvas* canvas, float x, float y, float w) {
    Rgba top{0, 0, 0, 0.35f}, bottom{0, 0, 0, 0};
    canvas_fill_rect_vgradient(canvas, x, y, w, 4, &top, &bottom);
}

// Fills the background of the whole panel first, so it has to run before the groups and the
// keyboard.
void draw_header(const DrawFrame& f, TextSystem* text) {
    KeyboardPanel* p = f.p;
    const Rgba* P = f.pal->p;
    float x = p->rect.x, y = p->rect.y, pw = p->rect.w;
    canvas_fill_rect(f.canvas, x, y, pw, p->rect.h, &P[0]);
    float title = text_draw(text, f.canvas, FONT_PIXEL, "KEYS", x + 16, y + 8, 36, 400, &P[2], 0);
    // The hint keeps its place unless a wide fallback face pushes the title into it.
    float hint_x = x + 86.0f;
    // A title 70 wide ends at 86, so with 12 of space the hint moves from x + 86 to x + 98.
    if (x + 16.0f + title + 12.0f > hint_x) hint_x = x + 16.0f + title + 12.0f;
    text_draw_fit(text, f.canvas, FONT_MONO, "?  opens and closes it", hint_x, y + 20,
                  x + pw - 52.0f - hint_x, 11, 400, &P[3]);
    Rgba separator{1, 1, 1, 0.06f};
    canvas_fill_rect(f.canvas, x, y + 52, pw, 1, &separator);
    RectF close = keyboard_panel_close_rect(p);
    if (p->close_hover) {
        Rgba fill = with_alpha(P[7], 0.12f);
        canvas_fill_rect(f.canvas, close.x, close.y, close.w, close.h, &fill);
    }
    float cx = x + pw - 26.0f, cy = y + 26.0f;
    const Rgba* cross = p->close_hover ? &P[7] : &P[3];
    canvas_line(f.canvas, cx - 5, cy - 5, cx + 5, cy + 5, 1.4f, cross);
    canvas_line(f.canvas, cx - 5, cy + 5, cx + 5, cy - 5, 1.4f, cross);
    if (p->visible) ui_add_region(close, CURSOR_HAND);
}

// Places keycaps with the inset, gap and width that chord_hit uses, so the cap drawn is the cap
// clicked. The dissolve cover comes last because it has to hide the finished row.
void draw_row(const DrawFrame& f, int i, int k, float cx0, float cw, float V) {
    KeyboardPanel* p = f.p;
    const Rgba* P = f.pal->p;
    const ShortcutEntry& entry = p->groups[i].entries[k];
    int column = p->group_layout[i].column;
    bool just_clicked = p->clicked_group == i && p->clicked_row == k && f.now - p->click_time < FLASH_SECONDS;
    if (just_clicked && p->clicked_keycap == -1) {
        Rgba flash = with_alpha(P[7], 0.1f);
        canvas_fill_rect(f.canvas, cx0, V, cw, KEYBOARD_ROW, &flash);
    }
    // What a click at the pointer would send shows as hover on those keycaps.
    uint32_t hot = 0;
    bool row_sendable = p->row_sends[i][k];
    if (p->hover_group == i && p->hover_row == k) {
        // Worked out anew each frame from the stored pointer x, through the same plan_click that a
        // click uses.
        float fraction = keycap_fraction(p, i, k, p->hover_keycap, p->hover_x);
        SendPlan plan = plan_click(entry.chord, p->hover_keycap, fraction);
        if (plan.sendable) hot = plan.hot;
    }
    if (row_sendable) add_clickable(f, RectF{cx0, V, cw, KEYBOARD_ROW});

    float kx = cx0 + 8.0f;
    ChordTokens t;
    chord_tokens_begin(&t, entry.chord);
    while (chord_tokens_next(&t)) {
        int l = t.index;
        if (l > 0) kx += CHORD_GAP;
        float L = panel_light(p, t.token, f.now);
        // A light above 0.5 looks pressed too, so a logged press stays down for 0.175 s, a little
        // longer than the flash.
        bool pressed = (just_clicked && (p->clicked_keycap == -1 || p->clicked_keycap == l)) || L > 0.5f;
        bool hover = l < 32 && ((hot >> l) & 1u);
        float width = keycap_width(f.text, f.canvas, t.token, SHORTCUT_CAP_HEIGHT);
        keycap_draw(f.canvas, f.text, f.pal, kx, V + 2.0f, SHORTCUT_CAP_HEIGHT, width, t.token, 1.0f,
                    L > 0.02f, pressed, hover);
        // Keycaps that send something of their own in a row that as a whole cannot.
        if (!row_sendable && l < 32 && ((p->keycaps_send[i][k] >> l) & 1u))
            add_clickable(f, RectF{kx, V + 2.0f, width, SHORTCUT_CAP_HEIGHT});
        kx += width;
    }
    // One width for the column lines up icons and descriptions, however short a row's own chord
    // is.
    float ccw = p->column_chord_width[column];
    if (entry.icon != ICON_NONE && p->icon_drawer)
        p->icon_drawer(f.canvas, f.text, cx0 + 8.0f + ccw + 20.0f, V + 11.5f, 16, &P[2], entry.icon,
                       p->icon_user);
    // A column 300 wide with chords of 100 starts the text at 146 and leaves 300 - 8 - 146 = 146
    // for it.
    float dx = cx0 + 8.0f + ccw + 38.0f, dw = cx0 + cw - 8.0f - dx;
    if (dw > 8.0f && entry.description && entry.description[0]) {
        Rgba text_colour = with_alpha(P[2], 0.82f);
        text_draw_fit(f.text, f.canvas, FONT_MONO, entry.description, dx, V + 4.5f, dw, 11, 400, &text_colour);
    }
    // Rows follow one another: 45 ms per group and 12 ms per row. For group 0, row 3 the time
    // passed to dissolve_level reaches 0 at 0.04 + 0.036 = 0.076 s.
    if (f.dissolve)
        dissolve_cover(f.canvas, RectF{cx0, V, cw, KEYBOARD_ROW}, p->rect.x, p->rect.y,
                       dissolve_level(f.e - (0.045 * i + 0.04 + 0.012 * k)), &P[1]);
}

void draw_groups(const DrawFrame& f) {
    KeyboardPanel* p = f.p;
    const Rgba* P = f.pal->p;
    float vt = f.view.y, vh = f.view.h;
    for (int i = 0; i < p->group_count; ++i) {
        const KeyboardGroupLayout& l = p->group_layout[i];
        float cx0 = p->rect.x + p->column_x[l.column], cw = p->column_width[l.column];
        float title_top = f.D + l.title_y, rows_top = f.D + l.rows_y, rh = l.rows_height;
        if (!(rows_top <= vt + vh && vt <= rows_top + rh + 19.0f)) continue;
        canvas_fill_rect(f.canvas, cx0, rows_top, cw, rh, &P[1]);
        inner_shadow(f.canvas, cx0, rows_top, cw);
        if (p->groups[i].title) canvas_pixel_text(f.canvas, p->groups[i].title, cx0 + 1, title_top + 3, 1, &P[3], 0);
        if (f.dissolve)
            dissolve_cover(f.canvas, RectF{cx0, title_top, cw, 14}, p->rect.x, p->rect.y,
                           dissolve_level(f.e - (0.045 * i + 0.04) + 0.03), &P[0]);
        for (int k = 0; k < entry_rows(p->groups[i]); ++k) {
            float V = rows_top + 5.0f + KEYBOARD_ROW * float(k);
            // Skips rows out of view before their keycaps are measured; the clip would hide them
            // in any case.
            if (!(V <= vt + vh && vt <= V + KEYBOARD_ROW)) continue;
            draw_row(f, i, k, cx0, cw, V);
        }
    }
}

// Whether a keyboard key is one of the shortcuts' keys: named by a token or by one key of a
// two-key cap, or typing the same key ("=" types the "+" of zoom in, "/" the "?").
bool label_in_shortcuts(const KeyboardPanel* p, const char* label) {
    SDL_Keycode key = 0;
    // key stays 0 for modifier labels, which can then match by name only.
    key_parse(label, &key, nullptr);
    for (int i = 0; i < p->group_count; ++i) {
        for (int k = 0; k < entry_rows(p->groups[i]); ++k) {
            ChordTokens t;
            chord_tokens_begin(&t, p->groups[i].entries[k].chord);
            while (chord_tokens_next(&t)) {
                if (key_names_match(label, t.token)) return true;
                int parts = keycap_parts(t.token);
                for (int j = 0; j < parts; ++j) {
                    char part[CHORD_TOKEN_BYTES];
                    keycap_part_at(t.token, (float(j) + 0.5f) / float(parts), part, sizeof part);
                    SDL_Keycode other = 0;
                    if (key_names_match(label, part)) return true;
                    if (key != 0 && key_parse(part, &other, nullptr) && other == key) return true;
                }
            }
        }
    }
    return false;
}

// Uses the origin that keyboard_panel_keys_area computes, so key_at finds the keys where they are
// drawn.
void draw_keyboard(const DrawFrame& f) {
    KeyboardPanel* p = f.p;
    const Rgba* P = f.pal->p;
    float vt = f.view.y, vh = f.view.h;
    float sx = p->rect.x + PANEL_MARGIN, sw = p->rect.w - 2 * PANEL_MARGIN;
    float header_top = f.D + p->header_y, keys_top = f.D + p->keys_y, bh = p->box_height;
    if (!(keys_top < vt + vh && vt < keys_top + bh + 19.0f)) return;
    canvas_fill_rect(f.canvas, sx, keys_top, sw, bh, &P[1]);
    inner_shadow(f.canvas, sx, keys_top, sw);
    canvas_pixel_text(f.canvas, "KEYBOARD", sx + 1, header_top + 3, 1, &P[3], 0);
    Rgba hint = with_alpha(P[3], 0.6f);
    canvas_pixel_text(f.canvas, "CLICK A KEY TO SEND IT. HELD KEYS LIGHT EVERYWHERE", sx + sw, header_top + 3, 1,
                      &hint, 2);
    // The keyboard takes its dissolve delay as if it were one more group after the last.
    int g = p->group_count;
    if (f.dissolve)
        dissolve_cover(f.canvas, RectF{sx, header_top, sw, 14}, p->rect.x, p->rect.y,
                       dissolve_level(f.e - (0.045 * g + 0.04) + 0.03), &P[0]);
    for (int i = 0; i < KEY_LAYOUT_COUNT; ++i) {
        const char* label = KEY_LAYOUT[i].label;
        if (!label[0]) continue;
        RectF r = layout_key_rect(i, sx, keys_top, p->key_unit);
        float L = panel_light(p, label, f.now);
        bool pressed = (i == p->clicked_key && f.now - p->key_click_time < FLASH_SECONDS) || L > 0.5f;
        // Keys that no shortcut uses are dimmed, but a lit key is drawn in full either way.
        float opacity = (L > 0.02f || p->key_used[i]) ? 1.0f : 0.55f;
        keycap_draw(f.canvas, f.text, f.pal, r.x, r.y, r.h, r.w, label, opacity, L > 0.02f, pressed,
                    i == p->hovered_key);
        add_clickable(f, r);
    }
    if (f.dissolve) {
        float kh = key_height(p->key_unit);
        for (int j = 0; j < KEY_LAYOUT_ROWS; ++j) {
            // Each strip includes the gap below its row, so neighbours meet; the first also covers
            // the 5 units of padding above the keys.
            float m = j == 0 ? 5.0f : 0.0f;
            dissolve_cover(f.canvas, RectF{sx, keys_top + 5.0f + float(j) * (kh + 3.0f) - m, sw, kh + 3.0f + m},
                           p->rect.x, p->rect.y, dissolve_level(f.e - (0.045 * g + 0.04 + 0.012 * j)), &P[1]);
        }
    }
}

}  // namespace

// Stores canvas, text and window for later events, then lays out, places, animates, scrolls and
// paints. The order is needed: placing uses the content height, and the scroll range uses the
// placed height.
void keyboard_panel_draw(KeyboardPanel* p, Canvas* canvas, TextSystem* text, float W, float H, double now,
                         float dt, bool reduce_motion) {
    if (!p || !canvas) return;
    if (!p->visible && now - p->hidden_at >= HIDE_SECONDS) return;
    // Its keys light and fade with what is held, and it dissolves in and out: drawn every frame
    // while it shows.
    draw_request_frame();
    KeyboardPalette palette;
    keyboard_palette(&palette);
    p->canvas = canvas;
    p->text = text;
    SDL_Window* window = canvas->renderer ? SDL_RenderGetWindow(canvas->renderer) : nullptr;
    p->window_id = window ? SDL_GetWindowID(window) : 0;

    float pw = W - 2 * PANEL_MARGIN < KEYBOARD_MAX_WIDTH ? W - 2 * PANEL_MARGIN : KEYBOARD_MAX_WIDTH;
    if (!(pw > 0.0f) || !(H > 0.0f)) return;
    keyboard_panel_layout(p, text, canvas, pw);

    // Everything below the panel shows the plain arrow and cannot be identified.
    if (p->visible) ui_add_region(RectF{0, 0, W, H}, CURSOR_ARROW);

    float ph = p->content_height + KEYBOARD_HEADER;
    // As tall as its content, but with at least 16 left above and below; what does not fit is
    // scrolled.
    if (H - 32.0f < ph) ph = H - 32.0f;
    if (ph < 0.0f) ph = 0.0f;
    p->rect = RectF{std::floor((W - pw) / 2.0f), std::floor((H - ph) / 2.0f), pw, ph};

    float a = 1.0f, s = 0.0f;
    if (reduce_motion) {
        a = p->visible ? 1.0f : 0.0f;
    } else if (p->visible) {
        float t = clampf(float(now - p->shown_at) / SHOW_SECONDS, 0.0f, 1.0f);
        // Fast start, slow end: at half time a is already 0.875 and the slide has 3 of its 24
        // units left.
        a = 1.0f - (1.0f - t) * (1.0f - t) * (1.0f - t);
        s = (1.0f - a) * -24.0f;
    } else {
        float t = clampf(float(now - p->hidden_at) / HIDE_SECONDS, 0.0f, 1.0f);
        // The reverse curve: at half time the panel is still at 0.875, then it drops quickly to 0.
        a = 1.0f - t * t * t;
    }
    if (a <= 0.0f) return;
    // The shift goes into the stored rectangle, so hit tests follow the panel while it slides.
    p->rect.y += s;
    float x = p->rect.x, y = p->rect.y;

    float vt = y + KEYBOARD_HEADER, vh = ph - KEYBOARD_HEADER > 0.0f ? ph - KEYBOARD_HEADER : 0.0f;
    float ms = p->content_height - (ph - KEYBOARD_HEADER);
    if (ms < 0.0f) ms = 0.0f;
    // Clamped here and not in the event handler, because the range depends on the height found in
    // this frame.
    p->scroll_target = clampf(p->scroll_target, 0.0f, ms);
    if (!(dt > 0.0f)) dt = 1.0f / 60.0f;
    // At 60 frames a second k is 0.3, so each frame covers 30% of the remaining way. The limit of
    // 1 prevents overshooting after a long frame.
    float k = dt * 18.0f < 1.0f ? dt * 18.0f : 1.0f;
    p->scroll += k * (p->scroll_target - p->scroll);
    // The approach alone would only creep closer, so the last half unit is jumped.
    if (reduce_motion || std::fabs(p->scroll - p->scroll_target) < 0.5f) p->scroll = p->scroll_target;

    // Applies to everything drawn from here on, the dimmed background included, until it is set
    // back to 1 at the end.
    canvas_set_opacity(canvas, a);
    Rgba dim{0, 0, 0, 0.35f};
    canvas_fill_rect(canvas, 0, 0, W, H, &dim);

    // Built after the scroll step, so that vt - scroll equals content_top and drawing agrees with
    // later hit tests.
    DrawFrame f{p, canvas, text, &palette, now, now - p->shown_at, !reduce_motion && p->visible,
                RectF{x, vt, p->rect.w, vh}, vt - p->scroll};
    draw_header(f, text);
    if (vh > 0.0f) {
        RectF clip{x, vt, p->rect.w, vh};
        // Keeps scrolled rows out of the header, which is already painted.
        canvas_set_clip(canvas, &clip);
        draw_groups(f);
        draw_keyboard(f);
        canvas_set_clip(canvas, nullptr);
    }
    if (ms > 0.5f && p->content_height > 0.0f) {
        // The thumb takes the visible share: a view of 500 on 1000 units of content gives 250. The
        // minimum of 24 keeps it visible for very long content.
        float th = vh * vh / p->content_height;
        if (th < 24.0f) th = 24.0f;
        Rgba bar = with_alpha(palette.p[3], 0.35f);
        // Leaves 2 units free at each end: scroll 0 puts the thumb at vt + 2, and scroll ms ends
        // it at vt + vh - 2.
        canvas_fill_rect(canvas, x + p->rect.w - 6.0f, vt + 2.0f + (vh - 4.0f - th) * p->scroll / ms, 3, th, &bar);
    }
    canvas_set_opacity(canvas, 1.0f);
}
