// Keyboard layout, shortcut table, key names, light levels, the press log and key sending.
// Main thread only: it reads SDL's keyboard state and pushes into SDL's event queue.
#include "keyboard/key_model.h"

#include <cmath>
#include <cstring>

#include "draw/text.h"

// Turns chord text such as "Ctrl\tAlt\tR" into tokens, and tokens into keycodes, modifier bits,
// light levels, keycap widths and queued SDL key events. Sending, measuring and hit testing walk a
// chord with the same pair, chord_tokens_begin and chord_tokens_next, so they agree on which
// tokens count and on their indices. key_parse is where a token becomes a key, for lighting as
// well as for sending. The press log belongs to the caller: press_log_note fills it,
// key_light_with reads it, and both compare names with key_names_match.
const char* const TOKEN_SPACE_BAR = "\xE2\x90\xA3";
const char* const TOKEN_ELLIPSIS = "\xE2\x80\xA6";

namespace {

const char* const SHIFT_ARROW = "\xE2\x87\xA7";  // U+21E7

// Side-independent modifier masks: either side of a held modifier counts.
constexpr uint16_t MASK_SHIFT = KMOD_LSHIFT | KMOD_RSHIFT;
constexpr uint16_t MASK_CTRL = KMOD_LCTRL | KMOD_RCTRL;
constexpr uint16_t MASK_ALT = KMOD_LALT | KMOD_RALT;
constexpr uint16_t MASK_GUI = KMOD_LGUI | KMOD_RGUI;
// Shift, Ctrl, Alt and GUI of the keys held now; Num, Caps, Mode and Scroll Lock are dropped.
constexpr uint16_t HELD_MODIFIERS = 0x0FC3;

// A tab starts a new keycap, while blanks inside a token put several keys on one cap: "+  -" is
// one token that keycap_parts counts as two.
const ShortcutEntry KELO_SHORTCUTS[] = {
    {"Space", ICON_RECORD, "record / stop"},
    {"+  -", ICON_ZOOM, "zoom"},
    {"G", ICON_REGION, "region"},
    {"Ctrl\tAlt\tR", ICON_RECORD, "record, anywhere"},
    {"Ctrl\tAlt\t+  -", ICON_ZOOM, "zoom, anywhere"},
    {"Alt\twheel", ICON_ZOOM, "pan (Shift: sideways)"},
    {"Ctrl\t,", ICON_SETTINGS, "settings"},
    {"?", ICON_NONE, "keys"},
    {"Esc", ICON_NONE, "close / to tray"},
};

// mods is reported even when key is 0; that is how a modifier token makes itself known although
// key_parse returns false for it.
struct NamedKey {
    const char* name;
    SDL_Keycode key;  // 0: a modifier or the ellipsis
    uint16_t mods;
};

// Compared in this order as whole strings; the first match decides.
const NamedKey NAMED_KEYS[] = {
    {"Ctrl", 0, KMOD_LCTRL},
    {"Alt", 0, KMOD_LALT},
    {"Shift", 0, KMOD_LSHIFT},
    {"\xE2\x87\xA7", 0, KMOD_LSHIFT},  // ⇧
    {"Win", 0, KMOD_LGUI},
    {"\xE2\x80\xA6", 0, 0},            // … never a key
    {"\xE2\x86\xB5", SDLK_RETURN, 0},     // ↵
    {"\xE2\x8C\xAB", SDLK_BACKSPACE, 0},  // ⌫
    {"\xE2\x90\xA3", SDLK_SPACE, 0},      // ␣
    {"\xE2\x86\x90", SDLK_LEFT, 0},       // ←
    {"\xE2\x86\x92", SDLK_RIGHT, 0},      // →
    {"\xE2\x86\x91", SDLK_UP, 0},         // ↑
    {"\xE2\x86\x93", SDLK_DOWN, 0},       // ↓
    {"\xE2\x88\x92", SDLK_MINUS, 0},      // − minus sign
    {"Esc", SDLK_ESCAPE, 0},
    {"Caps", SDLK_CAPSLOCK, 0},
    {"Del", SDLK_DELETE, 0},
    {"Tab", SDLK_TAB, 0},
    {"Home", SDLK_HOME, 0},
    {"End", SDLK_END, 0},
    {"?", SDLK_SLASH, KMOD_LSHIFT},
    {"+", SDLK_EQUALS, KMOD_LSHIFT},
};

// Compares the length announced by the UTF-8 lead byte with the real one: U+2190 is E2 86 90,
// announces 3 bytes and has 3, so it counts. ASCII text and the empty string do not.
bool is_single_symbol(const char* token) {
    unsigned char first = (unsigned char)token[0];
    if (first < 0x80) return false;
    size_t announced = first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    return std::strlen(token) == announced;
}

// Well-formed UTF-8 (lead and continuation bytes, no code point above U+10FFFF). SDL reads a
// single multi-byte character as its code point without checking, so a broken token would
// otherwise come back as a made-up keycode.
bool valid_utf8(const char* text) {
    const unsigned char* p = (const unsigned char*)text;
    while (*p) {
        // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they
        // get -1, as does a stray continuation byte.
        int extra = *p < 0x80 ? 0 : (*p >= 0xC2 && *p < 0xE0) ? 1 : (*p >= 0xE0 && *p < 0xF0) ? 2
                  : (*p >= 0xF0 && *p < 0xF5) ? 3 : -1;
        if (extra < 0) return false;
        // Text that ends inside a sequence fails here, because its terminator is not a
        // continuation byte; the loop therefore stops before reading past the end.
        for (int i = 1; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        // F4 90 would begin U+110000, so after F4 the second byte may be 8F at most.
        if (*p == 0xF4 && p[1] > 0x8F) return false;
        p += 1 + extra;
    }
    return true;
}

// Copies at most bytes - 1 bytes and terminates.
void copy_cut(char* out, int bytes, const char* text) {
    int n = 0;
    while (n < bytes - 1 && text[n]) {
        out[n] = text[n];
        ++n;
    }
    // Written in every case, so bytes must be at least 1; with exactly 1 the result is the empty
    // string.
    out[n] = 0;
}

}  // namespace

// The order carries meaning: an entry's index is the key's identity in hit tests and click state,
// and layout_key_rect adds up the widths of the earlier entries of the same row. Row 1, for
// example, is 1.5 + 12 + 2.5 = 16 units.
const LayoutKey KEY_LAYOUT[KEY_LAYOUT_COUNT] = {
    // Row 0
    {0, "Esc", 1}, {0, "`", 1}, {0, "1", 1}, {0, "2", 1}, {0, "3", 1}, {0, "4", 1}, {0, "5", 1},
    {0, "6", 1}, {0, "7", 1}, {0, "8", 1}, {0, "9", 1}, {0, "0", 1}, {0, "-", 1}, {0, "=", 1},
    {0, "\xE2\x8C\xAB", 2},
    // Row 1
    {1, "Tab", 1.5f}, {1, "Q", 1}, {1, "W", 1}, {1, "E", 1}, {1, "R", 1}, {1, "T", 1},
    {1, "Y", 1}, {1, "U", 1}, {1, "I", 1}, {1, "O", 1}, {1, "P", 1}, {1, "[", 1}, {1, "]", 1},
    {1, "\\", 2.5f},
    // Row 2
    {2, "Caps", 1.75f}, {2, "A", 1}, {2, "S", 1}, {2, "D", 1}, {2, "F", 1}, {2, "G", 1},
    {2, "H", 1}, {2, "J", 1}, {2, "K", 1}, {2, "L", 1}, {2, ";", 1}, {2, "'", 1},
    {2, "\xE2\x86\xB5", 3.25f},
    // Row 3: the gap and the narrower arrow keys put the arrows into columns.
    {3, "\xE2\x87\xA7", 2.25f}, {3, "Z", 1}, {3, "X", 1}, {3, "C", 1}, {3, "V", 1}, {3, "B", 1},
    {3, "N", 1}, {3, "M", 1}, {3, ",", 1}, {3, ".", 1}, {3, "/", 1}, {3, "\xE2\x87\xA7", 1.875f},
    {3, "", 0.958f}, {3, "\xE2\x86\x91", 0.917f},
    // Row 4: the last arrow is one thousandth narrower so the row ends at 16 units.
    {4, "Ctrl", 1.5f}, {4, "Win", 1.25f}, {4, "Alt", 1.25f}, {4, "\xE2\x90\xA3", 6.5f},
    {4, "Alt", 1.25f}, {4, "Ctrl", 1.5f}, {4, "\xE2\x86\x90", 0.917f}, {4, "\xE2\x86\x93", 0.917f},
    {4, "\xE2\x86\x92", 0.916f},
};

const ShortcutGroup SHORTCUT_GROUPS[SHORTCUT_GROUP_COUNT] = {
    {"KELO", KELO_SHORTCUTS, int32_t(sizeof KELO_SHORTCUTS / sizeof KELO_SHORTCUTS[0]), 0, 0},
};

// index starts at -1 because chord_tokens_next raises it before returning, which gives the first
// token index 0. Only the pointer is kept, so the chord must outlive the walk; a null chord ends
// it at once.
void chord_tokens_begin(ChordTokens* t, const char* chord) {
    t->next = chord;
    t->index = -1;
    t->length = 0;
    t->token[0] = 0;
}

// Copies up to the next tab and leaves next just behind it, or null once the text is used up.
// "Ctrl\t\tR" gives "Ctrl" with index 0 and then "R" with index 1.
bool chord_tokens_next(ChordTokens* t) {
    while (t->next) {
        const char* p = t->next;
        int kept = 0;
        while (*p && *p != '\t') {
            if (kept < CHORD_TOKEN_BYTES - 1) t->token[kept++] = *p;
            ++p;
        }
        t->next = *p == '\t' ? p + 1 : nullptr;
        if (kept == 0) continue;  // empty tokens are neither keycaps nor counted
        t->token[kept] = 0;
        t->length = kept;
        t->index++;
        return true;
    }
    t->token[0] = 0;
    t->length = 0;
    return false;
}

// Searches NAMED_KEYS first and asks SDL only for names not found there. mods is added to and
// never cleared, so one variable can collect a whole chord, and the caller must set it beforehand.
// key is cleared first and holds 0 after a false return. Either output pointer may be null.
bool key_parse(const char* token, SDL_Keycode* key, uint16_t* mods) {
    if (key) *key = 0;
    if (!token || !*token) return false;
    for (const NamedKey& n : NAMED_KEYS) {
        if (std::strcmp(token, n.name) != 0) continue;
        // Must come before the key test, since Ctrl, Alt, Shift and Win have key 0 and would
        // otherwise lose their bit. "?" passes both: it adds left Shift and returns SDLK_SLASH.
        if (mods) *mods |= n.mods;
        if (n.key == 0) return false;
        if (key) *key = n.key;
        return true;
    }
    if (!valid_utf8(token)) return false;
    SDL_Keycode k = SDL_GetKeyFromName(token);
    if (k == 0) return false;
    // SDL's letter keycodes are the lower-case characters, so an upper-case result moves from 'A'
    // (65) to 'a' (97).
    if (k >= 'A' && k <= 'Z') k += 32;
    if (key) *key = k;
    return true;
}

// The keyboard layout labels its Shift keys with the arrow while a chord may spell the word, and a
// press logged under one name has to light the other. Two nulls do not match.
bool key_names_match(const char* a, const char* b) {
    if (!a || !b) return false;
    if (std::strcmp(a, b) == 0) return true;
    return (std::strcmp(a, "Shift") == 0 && std::strcmp(b, SHIFT_ARROW) == 0) ||
           (std::strcmp(b, "Shift") == 0 && std::strcmp(a, SHIFT_ARROW) == 0);
}

// A held key or a held modifier returns 1 at once; the press log is read only when neither
// applies. "?" carries Shift, so holding Shift lights it even without the slash key.
float key_light_with(const PressLog* log, const char* token, double now, const Uint8* keys,
                     int key_count, uint16_t m) {
    if (!token) return 0.0f;
    SDL_Keycode k = 0;
    uint16_t t = 0;
    if (key_parse(token, &k, &t) && k != 0) {
        int sc = SDL_GetScancodeFromKey(k);
        // The array is indexed by scancode, so a scancode at or beyond key_count must not be read;
        // 0 is SDL's unknown scancode.
        if (sc != 0 && keys && sc < key_count && keys[sc]) return 1.0f;
    }
    // A token carries only the left-side bit, so both sides are masked: holding the right Ctrl
    // still lights "Ctrl".
    if (((t & MASK_CTRL) && (m & MASK_CTRL)) || ((t & MASK_SHIFT) && (m & MASK_SHIFT)) ||
        ((t & MASK_ALT) && (m & MASK_ALT)) || ((t & MASK_GUI) && (m & MASK_GUI)))
        return 1.0f;
    double c = 0.0;
    if (log) {
        for (int i = 0; i < log->count && i < PRESS_LOG_SLOTS; ++i) {
            if (!key_names_match(log->records[i].name, token)) continue;
            // A press 0.07 s ago gives 1 - 0.07 / 0.35 = 0.8. Past 0.35 s the value is negative
            // and cannot beat c; a time ahead of now exceeds 1 and is cut by the return.
            double v = 1.0 - (now - log->records[i].time) / KEY_LIGHT_SECONDS;
            if (v > c) c = v;
        }
    }
    return c > 0.0 ? (c > 1.0 ? 1.0f : float(c)) : 0.0f;
}

float key_light(const PressLog* log, const char* token, double now) {
    int count = 0;
    const Uint8* keys = SDL_GetKeyboardState(&count);
    return key_light_with(log, token, now, keys, count, uint16_t(SDL_GetModState()));
}

// A name found in the log gets a new time instead of a second record, so repeated presses do not
// push other keys out. The ellipsis is ignored because it is never a key.
void press_log_note(PressLog* log, const char* token, double now) {
    if (!log || !token || !*token || std::strcmp(token, TOKEN_ELLIPSIS) == 0) return;
    // A count outside 0..32 would lead the loops past the array, so such a log starts over empty.
    if (log->count < 0 || log->count > PRESS_LOG_SLOTS) log->count = 0;
    for (int i = 0; i < log->count; ++i) {
        if (key_names_match(log->records[i].name, token)) {
            log->records[i].time = now;
            return;
        }
    }
    int slot = log->count;
    if (slot < PRESS_LOG_SLOTS) {
        log->count++;
    } else {
        // Full: the oldest press gives way; among equal times the lowest index.
        slot = 0;
        for (int i = 1; i < PRESS_LOG_SLOTS; ++i)
            if (log->records[i].time < log->records[slot].time) slot = i;
    }
    copy_cut(log->records[slot].name, PRESS_NAME_BYTES, token);
    log->records[slot].time = now;
}

// Modifiers are collected from all tokens but only the first key is sent: "Ctrl\tAlt\tR" queues
// 'r' with left Ctrl and left Alt. Nothing is queued when no token names a key.
bool chord_send_mods(const char* chord, uint16_t extra_mods) {
    if (!chord) return false;
    SDL_Keycode key = 0;
    uint16_t mods = extra_mods;
    ChordTokens t;
    chord_tokens_begin(&t, chord);
    while (chord_tokens_next(&t)) {
        SDL_Keycode k = 0;
        // key_parse stands first in the condition so that tokens after the key still add their
        // modifiers.
        if (key_parse(t.token, &k, &mods) && key == 0) key = k;
    }
    if (key == 0) return false;

    SDL_Event e;
    SDL_zero(e);
    e.key.type = SDL_KEYDOWN;
    e.key.timestamp = SDL_GetTicks();
    SDL_Window* focus = SDL_GetKeyboardFocus();
    e.key.windowID = focus ? SDL_GetWindowID(focus) : 0;
    e.key.state = SDL_PRESSED;
    e.key.repeat = 0;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    e.key.keysym.sym = key;
    // The modifiers travel in the event only; SDL_GetModState does not change, so a receiver has
    // to read keysym.mod to see them.
    e.key.keysym.mod = uint16_t((SDL_GetModState() & HELD_MODIFIERS) | mods);
    SDL_PushEvent(&e);
    // SDL_PushEvent copies the event, so the same struct can serve for the release, with equal
    // key, modifiers and window.
    e.key.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    SDL_PushEvent(&e);
    return true;
}

bool chord_send(const char* chord) { return chord_send_mods(chord, 0); }

// At a cap height of 19 a symbol gets floor(12.92 + 0.5) = 13 and other text floor(10.07 + 0.5) =
// 10.
float keycap_label_size(const char* token, float h) {
    float f = is_single_symbol(token) ? 0.68f : 0.53f;
    float size = std::floor(f * h + 0.5f);
    return size < 7.0f ? 7.0f : size;
}

// The space bar and the ellipsis have fixed proportions, 49 and 10 wide at height 19. Other caps
// are the label plus 0.3 h on each side, but at least square: a label 10 wide gives floor(11.4 +
// 10 + 0.5) = 21.
float keycap_width(TextSystem* text, const Canvas* canvas, const char* token, float h) {
    if (!token || !*token) return 0.0f;
    if (std::strcmp(token, TOKEN_SPACE_BAR) == 0) return std::floor(2.6f * h + 0.5f);
    if (std::strcmp(token, TOKEN_ELLIPSIS) == 0) return std::floor(0.55f * h + 0.5f);
    float tw = 0.0f;
    text_measure(text, canvas, FONT_MONO, token, keycap_label_size(token, h), 700, &tw, nullptr);
    // The negated test also catches NaN. The estimate goes by bytes: 3 bytes at height 19 count as
    // 18.81.
    if (!(tw > 0.0f)) tw = float(std::strlen(token)) * h * 0.33f;
    float w = std::floor(h * 2.0f * 0.3f + tw + 0.5f);
    return w > h ? w : h;
}

// Gaps lie only between keycaps: three caps have two gaps, and empty tokens add neither width nor
// gap.
float chord_width(TextSystem* text, const Canvas* canvas, const char* chord, float h) {
    if (!chord) return 0.0f;
    float w = 0.0f;
    ChordTokens t;
    chord_tokens_begin(&t, chord);
    while (chord_tokens_next(&t)) {
        if (t.index > 0) w += CHORD_GAP;
        w += keycap_width(text, canvas, t.token, h);
    }
    return w;
}

// Walks like chord_width, but always at SHORTCUT_CAP_HEIGHT, so it fits only chords drawn at that
// height. A cap owns its left edge and not its right one.
int chord_hit(TextSystem* text, const Canvas* canvas, const char* chord, float left_x, float probe_x) {
    if (!chord) return -1;
    float x = left_x;
    ChordTokens t;
    chord_tokens_begin(&t, chord);
    while (chord_tokens_next(&t)) {
        if (t.index > 0) x += CHORD_GAP;
        float w = keycap_width(text, canvas, t.token, SHORTCUT_CAP_HEIGHT);
        if (probe_x >= x && probe_x < x + w)
            return std::strcmp(t.token, TOKEN_ELLIPSIS) == 0 ? -1 : t.index;
        x += w;
    }
    return -1;
}

// Stays within 12..18: a unit of 14 gives floor(15.4) = 15, a unit of 30 gives 33 and is cut to
// 18.
float key_height(float unit) {
    float h = std::floor(1.1f * unit);
    return h < 12.0f ? 12.0f : (h > 18.0f ? 18.0f : h);
}

// A key w units wide also covers the w - 1 gaps of 3 it spans, which keeps columns aligned between
// rows. With unit 20, Tab runs from 8 to 39.5 and "Q" starts at 8 + 1.5 x 23 = 42.5, one gap
// later. An index out of range gives an empty rectangle.
RectF layout_key_rect(int index, float box_x, float box_y, float unit) {
    if (index < 0 || index >= KEY_LAYOUT_COUNT) return RectF{0, 0, 0, 0};
    const LayoutKey& key = KEY_LAYOUT[index];
    float before = 0.0f;
    for (int i = 0; i < index; ++i)
        if (KEY_LAYOUT[i].row == key.row) before += KEY_LAYOUT[i].width;
    float h = key_height(unit);
    return RectF{box_x + 8.0f + before * (unit + 3.0f), box_y + 5.0f + float(key.row) * (h + 3.0f),
                 key.width * unit + (key.width - 1.0f) * 3.0f, h};
}

namespace {

// Start and length of the n-th blank-separated piece; false when there is none.
bool token_part(const char* token, int wanted, int* start, int* length) {
    // A run of blanks is one break: "+  -" has "+" at 0 and "-" at 3, each one byte long.
    int n = 0, i = 0;
    while (token[i]) {
        while (token[i] == ' ') ++i;
        if (!token[i]) break;
        int s = i;
        while (token[i] && token[i] != ' ') ++i;
        if (n == wanted) {
            *start = s;
            *length = i - s;
            return true;
        }
        ++n;
    }
    return false;
}

}  // namespace

// An empty or blank token counts as 1, so callers can divide by the result; 0 is left for null.
int keycap_parts(const char* token) {
    if (!token) return 0;
    int n = 0, start = 0, length = 0;
    while (token_part(token, n, &start, &length)) ++n;
    return n < 1 ? 1 : n;
}

// For "+  -" a fraction of 0.25 gives floor(0.5) = 0, the "+", and 0.75 gives floor(1.5) = 1, the
// "-". A token of one part is copied whole, whatever the fraction.
int keycap_part_at(const char* token, float fraction, char* part, int part_bytes) {
    if (!part || part_bytes < 1) return 0;
    part[0] = 0;
    if (!token) return 0;
    int n = keycap_parts(token);
    int start = 0, length = 0;
    if (n < 2 || !token_part(token, 0, &start, &length)) {
        copy_cut(part, part_bytes, token);
        return n;
    }
    int which = int(std::floor(fraction * float(n)));
    if (which < 0 || !(fraction == fraction)) which = 0;
    // A fraction of exactly 1 gives n, one past the last part.
    if (which >= n) which = n - 1;
    token_part(token, which, &start, &length);
    if (length > part_bytes - 1) length = part_bytes - 1;
    std::memcpy(part, token + start, size_t(length));
    part[length] = 0;
    return n;
}
