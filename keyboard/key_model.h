// The model behind the keyboard panel: the fixed 65-key layout, the program's shortcut table,
// chord text, key names to SDL keycodes, light levels, the press log and sending keys into the
// program's own event queue. Main thread only (it reads and feeds SDL's keyboard state).
#pragma once
#include <SDL.h>
#include <cstdint>

#include "draw/canvas.h"
#include "draw/text_cache.h"

// One key of the on-screen keyboard. An empty label is a gap: neither drawn nor clickable.
struct LayoutKey {
    int32_t row;        // 0 (top) to 4
    const char* label;  // UTF-8
    float width;        // key units; every row adds up to 16
};

constexpr int KEY_LAYOUT_COUNT = 65;
constexpr int KEY_LAYOUT_ROWS = 5;
extern const LayoutKey KEY_LAYOUT[KEY_LAYOUT_COUNT];

enum ShortcutIcon : int32_t {
    ICON_NONE = -1,
    ICON_RECORD = 1,
    ICON_SETTINGS = 2,
    ICON_ZOOM = 3,
    ICON_REGION = 4,
};

struct ShortcutEntry {
    const char* chord;        // key tokens separated by tabs
    int32_t icon;             // ShortcutIcon
    const char* description;  // UTF-8
};

// Only the first SHORTCUT_MAX_ENTRIES entries of a group are laid out, drawn or hit-tested;
// a panel takes at most SHORTCUT_MAX_GROUPS groups and cuts a longer table.
constexpr int SHORTCUT_MAX_ENTRIES = 16;
constexpr int SHORTCUT_MAX_GROUPS = 12;

struct ShortcutGroup {
    const char* title;
    const ShortcutEntry* entries;
    int32_t entry_count;
    int32_t column3;  // column with three columns; clamped into range
    int32_t column2;  // column with two columns; clamped into range
};

constexpr int SHORTCUT_GROUP_COUNT = 1;
extern const ShortcutGroup SHORTCUT_GROUPS[SHORTCUT_GROUP_COUNT];

// The special tokens: the space bar, and the "more" cap that is never a key.
extern const char* const TOKEN_SPACE_BAR;  // U+2423
extern const char* const TOKEN_ELLIPSIS;   // U+2026

// Height of the keycaps in the shortcut list, and the gap between keycaps of a chord.
constexpr float SHORTCUT_CAP_HEIGHT = 19.0f;
constexpr float CHORD_GAP = 3.0f;
// A press lights its key fully and fades to nothing over this many seconds.
constexpr double KEY_LIGHT_SECONDS = 0.35;

// A token keeps at most 31 bytes; the rest up to the next tab is skipped.
constexpr int CHORD_TOKEN_BYTES = 32;

// Walks the non-empty tab-separated tokens of a chord without allocating:
//   ChordTokens t; chord_tokens_begin(&t, chord); while (chord_tokens_next(&t)) use(t.token);
struct ChordTokens {
    const char* next;  // where the walk continues; null at the end
    int32_t index;     // index of the current token among the non-empty ones
    int32_t length;    // bytes kept in token
    char token[CHORD_TOKEN_BYTES];
};
void chord_tokens_begin(ChordTokens* tokens, const char* chord);
bool chord_tokens_next(ChordTokens* tokens);

// A press: name cut to 15 bytes, time on the main loop's clock.
constexpr int PRESS_NAME_BYTES = 16;
constexpr int PRESS_LOG_SLOTS = 32;
struct PressRecord {
    char name[PRESS_NAME_BYTES];
    double time;
};
// When all 32 slots are used, a new name overwrites the oldest record.
struct PressLog {
    PressRecord records[PRESS_LOG_SLOTS];
    int32_t count;
};

// True when the token names a key (keycode in *key); modifier tokens add their KMOD_L* bit to
// *mods and return false; unknown, malformed or null tokens return false and add nothing.
bool key_parse(const char* token, SDL_Keycode* key, uint16_t* mods);
// Byte equality, or "Shift" against U+21E7.
bool key_names_match(const char* a, const char* b);
// 0..1: 1 while the key (or one of its modifiers, either side) is held, else the press log's
// linear fade over KEY_LIGHT_SECONDS. Reads SDL's keyboard and modifier state.
float key_light(const PressLog* log, const char* token, double now);
// The same with the keyboard state and modifiers given (keys may be null).
float key_light_with(const PressLog* log, const char* token, double now, const Uint8* keys,
                     int key_count, uint16_t mods);
void press_log_note(PressLog* log, const char* token, double now);
// Pushes a key-down/key-up pair for the chord's first key, with its modifiers (and those held
// now), into the program's own event queue. False when no token names a key.
bool chord_send(const char* chord);
// The same with extra KMOD_* bits added to the sent modifiers.
bool chord_send_mods(const char* chord, uint16_t extra_mods);

// Keycap geometry in logical units of the canvas; canvas may be null (scale 1).
float keycap_width(TextSystem* text, const Canvas* canvas, const char* token, float cap_height);
float chord_width(TextSystem* text, const Canvas* canvas, const char* chord, float cap_height);
// Index of the keycap under probe_x when the chord is drawn from left_x, or -1 (also for the
// gaps and for the ellipsis cap).
int chord_hit(TextSystem* text, const Canvas* canvas, const char* chord, float left_x, float probe_x);
// Font size of a keycap label: larger for a single symbol character.
float keycap_label_size(const char* token, float cap_height);

// Keyboard geometry: u is the width of a one-unit key, (box_x, box_y) the keyboard box.
float key_height(float unit);
RectF layout_key_rect(int index, float box_x, float box_y, float unit);

// Some keycaps show two keys side by side ("+  -": zoom in and out). The parts are the
// blank-separated pieces of such a token; a click picks one by position, in equal shares of
// the keycap. Returns the number of parts (1 for an ordinary token) and copies the part under
// fraction (0..1 across the keycap) into part.
int keycap_parts(const char* token);
int keycap_part_at(const char* token, float fraction, char* part, int part_bytes);
