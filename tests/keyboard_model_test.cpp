// The key model: layout and shortcut tables, chord tokens, key names, light levels, the press
// log, keys sent into SDL's queue, and keycap and keyboard geometry. Test main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "draw/text.h"
#include "keyboard/key_model.h"
#include "tests/draw_test_util.h"

namespace {

// Drains the tokenizer into a list and checks each token's bookkeeping on the way. The index must
// equal the number of tokens already collected, so it counts tokens produced and not tab
// positions: "\tCtrl\t\t,\t" must give Ctrl index 0 and the comma index 1.
std::vector<std::string> tokens_of(const char* chord) {
    std::vector<std::string> out;
    ChordTokens t;
    chord_tokens_begin(&t, chord);
    while (chord_tokens_next(&t)) {
        EXPECT_EQ(t.index, int(out.size()));
        EXPECT_EQ(t.length, int(std::string(t.token).size()));
        out.push_back(t.token);
    }
    return out;
}

// Inverse of tokens_of for lists of non-empty tokens of at most 31 bytes. A tab goes before each
// token but the first, so no stray tab appears at either end, and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& tokens) {
    std::string s;
    for (size_t i = 0; i < tokens.size(); ++i) s += (i ? "\t" : "") + tokens[i];
    return s;
}

TEST(KeyLayout, SixtyFiveKeysInFiveRowsOfSixteenUnits) {
    // Index of the first key in each row, with 65 as an end mark so that first[row + 1] also works
    // for the last row. The rows therefore hold 15, 14, 13, 14 and 9 entries, the gap included.
    const int first[6] = {0, 15, 29, 42, 56, 65};
    for (int row = 0; row < 5; ++row) {
        double units = 0;
        for (int i = first[row]; i < first[row + 1]; ++i) {
            EXPECT_EQ(KEY_LAYOUT[i].row, row) << i;
            units += KEY_LAYOUT[i].width;
        }
        // Compared with a tolerance because the float widths, such as 0.958 and 0.916, have no
        // exact binary form and their sum carries the error.
        EXPECT_NEAR(units, 16.0, 1e-5) << "row " << row;
    }
    // The only gap sits before the up arrow; its width and the arrows' keep the columns.
    for (int i = 0; i < KEY_LAYOUT_COUNT; ++i) EXPECT_EQ(KEY_LAYOUT[i].label[0] == 0, i == 54) << i;
    // These spot checks pin keys to fixed indices. Inserting or moving an entry shifts them, along
    // with the row starts above and the indices 54, 59 and 65 used elsewhere in these tests.
    EXPECT_STREQ(KEY_LAYOUT[0].label, "Esc");
    EXPECT_STREQ(KEY_LAYOUT[1].label, "`");
    EXPECT_STREQ(KEY_LAYOUT[14].label, "\xE2\x8C\xAB");
    EXPECT_FLOAT_EQ(KEY_LAYOUT[14].width, 2.0f);
    EXPECT_STREQ(KEY_LAYOUT[28].label, "\\");
    EXPECT_FLOAT_EQ(KEY_LAYOUT[28].width, 2.5f);
    EXPECT_STREQ(KEY_LAYOUT[40].label, "'");
    EXPECT_STREQ(KEY_LAYOUT[41].label, "\xE2\x86\xB5");
    EXPECT_FLOAT_EQ(KEY_LAYOUT[41].width, 3.25f);
    EXPECT_FLOAT_EQ(KEY_LAYOUT[53].width, 1.875f);
    EXPECT_FLOAT_EQ(KEY_LAYOUT[54].width, 0.958f);
    EXPECT_STREQ(KEY_LAYOUT[55].label, "\xE2\x86\x91");
    EXPECT_STREQ(KEY_LAYOUT[59].label, TOKEN_SPACE_BAR);
    EXPECT_FLOAT_EQ(KEY_LAYOUT[59].width, 6.5f);
    EXPECT_FLOAT_EQ(KEY_LAYOUT[64].width, 0.916f);
    // Every label is either a key or a modifier: none is dead.
    for (int i = 0; i < KEY_LAYOUT_COUNT; ++i) {
        if (!KEY_LAYOUT[i].label[0]) continue;
        SDL_Keycode k = 0;
        uint16_t mods = 0;
        // key_parse returns false for a modifier and reports it only through the added bits, so
        // both results have to be looked at. mods starts at 0 for each label, because bits left
        // from an earlier one would hide a dead label.
        EXPECT_TRUE(key_parse(KEY_LAYOUT[i].label, &k, &mods) || mods != 0) << KEY_LAYOUT[i].label;
    }
}

TEST(ShortcutTable, OneGroupOfNineShortcuts) {
    // Fatal on failure, since the lines below read group 0.
    ASSERT_EQ(SHORTCUT_GROUP_COUNT, 1);
    const ShortcutGroup& g = SHORTCUT_GROUPS[0];
    EXPECT_STREQ(g.title, "KELO");
    EXPECT_EQ(g.column3, 0);
    EXPECT_EQ(g.column2, 0);
    struct Row {
        const char* chord;
        int icon;
        const char* description;
    };
    // Rows are compared by position, so order matters too. A tab starts a new keycap, while the
    // two spaces in "+  -" keep two keys on one cap.
    const Row rows[] = {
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
    // A shorter table must stop the test here; the loop would otherwise read past its entries.
    ASSERT_EQ(g.entry_count, 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_STREQ(g.entries[i].chord, rows[i].chord);
        EXPECT_EQ(g.entries[i].icon, rows[i].icon);
        EXPECT_STREQ(g.entries[i].description, rows[i].description);
    }
}

TEST(ChordTokens, SplitAtTabsSkippingEmptyTokens) {
    // A token keeps at most 31 bytes. The rest, up to the next tab, is dropped and does not become
    // another token: 40 x's followed by a tab and R give 31 x's and then R, not a 9-byte remainder
    // in between.
    const std::string long40(40, 'x'), cut31(31, 'x');
    struct Case {
        std::string chord;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"Space", {"Space"}},
        {"+  -", {"+  -"}},
        {"Ctrl\tAlt\tR", {"Ctrl", "Alt", "R"}},
        {"\tCtrl\t\t,\t", {"Ctrl", ","}},
        {"", {}},
        {"\t\t", {}},
        {long40, {cut31}},
        {long40 + "\tR", {cut31, "R"}},
        {"\xE2\x90\xA3\t\xE2\x80\xA6", {TOKEN_SPACE_BAR, TOKEN_ELLIPSIS}},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens_of(c.chord.c_str()), c.tokens) << c.chord;
    ChordTokens t;
    // A null chord must behave like an empty one: begin accepts it and the first call to next
    // reports the end.
    chord_tokens_begin(&t, nullptr);
    EXPECT_FALSE(chord_tokens_next(&t));
}

TEST(ChordTokens, TextRoundTrips) {
    // Every shortcut's chord is its tokens joined with tabs, and joining tokens gives them back.
    for (int i = 0; i < SHORTCUT_GROUPS[0].entry_count; ++i) {
        const char* chord = SHORTCUT_GROUPS[0].entries[i].chord;
        EXPECT_EQ(join(tokens_of(chord)), chord);
    }
    const std::vector<std::vector<std::string>> lists = {
        {"Ctrl", "Shift", "\xE2\x86\x90"}, {"\xE2\x80\xA6"}, {"A", "B", "C", "D", "E"}, {std::string(31, 'k')}};
    // The opposite direction to the loop above, from tokens to text and back. The token of 31 k's
    // is the longest that can survive the trip; one byte more would come back cut.
    for (const auto& list : lists) EXPECT_EQ(tokens_of(join(list).c_str()), list);
}

TEST(KeyParse, NamesModifiersAndUnknownTokens) {
    struct Case {
        const char* token;
        bool is_key;
        SDL_Keycode key;
        uint16_t mods;  // bits added
    };
    // Must outlive the table below, which keeps only the pointer from c_str(). The name itself has
    // to be refused as a whole and not shortened until it reads as the Q key.
    const std::string long_name(200, 'Q');
    // Modifier names return false and add a bit, keys return true, and "?" and "+" do both: they
    // name the unshifted key and add Shift. The bits are SDL's left-hand ones, for example 0x0040
    // is KMOD_LCTRL.
    const Case cases[] = {
        {"Ctrl", false, 0, 0x0040},
        {"Alt", false, 0, 0x0100},
        {"Shift", false, 0, 0x0001},
        {"\xE2\x87\xA7", false, 0, 0x0001},  // ⇧
        {"Win", false, 0, 0x0400},
        {"\xE2\x80\xA6", false, 0, 0},  // … is never a key
        {"\xE2\x86\xB5", true, SDLK_RETURN, 0},
        {"\xE2\x8C\xAB", true, SDLK_BACKSPACE, 0},
        {"\xE2\x90\xA3", true, SDLK_SPACE, 0},
        {"\xE2\x86\x90", true, SDLK_LEFT, 0},
        {"\xE2\x86\x92", true, SDLK_RIGHT, 0},
        {"\xE2\x86\x91", true, SDLK_UP, 0},
        {"\xE2\x86\x93", true, SDLK_DOWN, 0},
        {"\xE2\x88\x92", true, SDLK_MINUS, 0},  // − minus sign
        {"Esc", true, SDLK_ESCAPE, 0},
        {"Caps", true, SDLK_CAPSLOCK, 0},
        {"Del", true, SDLK_DELETE, 0},
        {"Tab", true, SDLK_TAB, 0},
        {"Home", true, SDLK_HOME, 0},
        {"End", true, SDLK_END, 0},
        {"?", true, SDLK_SLASH, 0x0001},
        {"+", true, SDLK_EQUALS, 0x0001},
        // Everything else by SDL's key names; capitals become lower-case letters.
        {"Space", true, SDLK_SPACE, 0},
        {"G", true, 'g', 0},
        {"g", true, 'g', 0},
        {"Q", true, 'q', 0},
        {",", true, ',', 0},
        {"-", true, '-', 0},
        {"`", true, '`', 0},
        {"Return", true, SDLK_RETURN, 0},
        {"escape", true, SDLK_ESCAPE, 0},  // SDL's names ignore case
        {"F5", true, SDLK_F5, 0},
        // Case matters for the program's own names.
        {"ctrl", false, 0, 0},
        {"ALT", false, 0, 0},
        {"esc", false, 0, 0},
        // Names of no key.
        {"wheel", false, 0, 0},
        {"+  -", false, 0, 0},
        {"", false, 0, 0},
        {"Ctrl+R", false, 0, 0},
        {long_name.c_str(), false, 0, 0},
        // Malformed UTF-8: cut sequences, stray continuation bytes, invalid lead bytes.
        {"\xE2\x86", false, 0, 0},
        {"\x80", false, 0, 0},
        {"\xFF", false, 0, 0},
        {"\xE2\x28\xA1", false, 0, 0},
        {"\xF4\x90\x80\x80", false, 0, 0},
        // A well-formed character SDL takes as its own key code.
        {"\xC3\xA9", true, 0xE9, 0},
    };
    for (const Case& c : cases) {
        // A value no case expects, which shows that the key is written even when parsing fails: it
        // must then be 0 and not keep 12345.
        SDL_Keycode key = 12345;
        uint16_t mods = 0x2000;  // bits already there are kept
        EXPECT_EQ(key_parse(c.token, &key, &mods), c.is_key) << c.token;
        EXPECT_EQ(key, c.is_key ? c.key : 0) << c.token;
        // Bits are added to what the caller passed in, so a chord can gather its modifiers over
        // several calls. For "?" the result is 0x2000 | 0x0001 = 0x2001.
        EXPECT_EQ(mods, uint16_t(0x2000 | c.mods)) << c.token;
    }
    // Both outputs are optional, and a null token counts as no key.
    EXPECT_FALSE(key_parse(nullptr, nullptr, nullptr));
    EXPECT_TRUE(key_parse("R", nullptr, nullptr));
}

TEST(KeyNames, MatchBytesOrShiftArrow) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    // Names are compared byte by byte, so case and trailing spaces count. The one exception is
    // "Shift" and its arrow, which match in either order. A null name does not match "A".
    const Case cases[] = {
        {"Shift", "\xE2\x87\xA7", true}, {"\xE2\x87\xA7", "Shift", true}, {"Ctrl", "Ctrl", true},
        {"Ctrl", "ctrl", false},         {"Shift", "Shift ", false},      {"\xE2\x87\xA7", "\xE2\x87\xA7", true},
        {"", "", true},                  {"A", nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(key_names_match(c.a, c.b), c.match) << (c.a ? c.a : "null");
}

TEST(KeyLight, PressFadesOverAThirdOfASecond) {
    PressLog log{};
    press_log_note(&log, "R", 10.0);
    struct Case {
        double now;
        float light;
    };
    // The expected values follow 1 - (now - 10) / 0.35, held between 0 and 1. At 10.175 half of
    // the 0.35 s has passed and the light is 0.5; at 10.343 it is 1 - 0.98 = 0.02.
    const Case cases[] = {
        {10.0, 1.0f}, {10.175, 0.5f}, {10.343, 0.02f}, {10.349, 0.00286f}, {10.35, 0.0f}, {10.5, 0.0f},
        {11.0, 0.0f}, {9.0, 1.0f},  // a clock before the press cannot light above 1
    };
    for (const Case& c : cases)
        EXPECT_NEAR(key_light_with(&log, "R", c.now, nullptr, 0, 0), c.light, 1e-4) << c.now;
    EXPECT_EQ(key_light_with(&log, "T", 10.0, nullptr, 0, 0), 0.0f);
    // The panel's thresholds: drawn pressed above 0.5, lit above 0.02.
    EXPECT_GT(key_light_with(&log, "R", 10.17, nullptr, 0, 0), 0.5f);
    // Taken just either side of each crossing: 10.17 gives about 0.514 and 10.18 about 0.486, then
    // 10.342 gives about 0.023 and 10.344 about 0.017. A changed fade time breaks these first.
    EXPECT_LT(key_light_with(&log, "R", 10.18, nullptr, 0, 0), 0.5f);
    EXPECT_GT(key_light_with(&log, "R", 10.342, nullptr, 0, 0), 0.02f);
    EXPECT_LT(key_light_with(&log, "R", 10.344, nullptr, 0, 0), 0.02f);

    // Logged under one name and looked up under the other: the lookup has to treat "Shift" and the
    // arrow as the same key.
    press_log_note(&log, "Shift", 20.0);
    EXPECT_EQ(key_light_with(&log, "\xE2\x87\xA7", 20.0, nullptr, 0, 0), 1.0f);
}

TEST(KeyLight, HeldKeysAndEitherSideOfAModifier) {
    ASSERT_TRUE(test_sdl_init());
    Uint8 keys[SDL_NUM_SCANCODES] = {};
    // The state array is indexed by scan code, as SDL's keyboard state is, so the key code has to
    // be converted first.
    keys[SDL_GetScancodeFromKey('q')] = 1;
    EXPECT_EQ(key_light_with(nullptr, "Q", 0, keys, SDL_NUM_SCANCODES, 0), 1.0f);
    EXPECT_EQ(key_light_with(nullptr, "W", 0, keys, SDL_NUM_SCANCODES, 0), 0.0f);
    // A state array too short to hold the scan code does not count.
    EXPECT_EQ(key_light_with(nullptr, "Q", 0, keys, 4, 0), 0.0f);
    keys[SDL_SCANCODE_SPACE] = 1;
    EXPECT_EQ(key_light_with(nullptr, "Space", 0, keys, SDL_NUM_SCANCODES, 0), 1.0f);
    EXPECT_EQ(key_light_with(nullptr, TOKEN_SPACE_BAR, 0, keys, SDL_NUM_SCANCODES, 0), 1.0f);

    struct Case {
        uint16_t held;
        const char* token;
        float light;
    };
    // Either side of a modifier lights its cap. "?" and "+" light from Shift alone because parsing
    // them adds the Shift bit, whereas Q needs no modifier and stays dark. "Caps" is parsed as a
    // key, so the lock bit in the modifier state does not light it.
    const Case cases[] = {
        {KMOD_LSHIFT, "\xE2\x87\xA7", 1}, {KMOD_LSHIFT, "Shift", 1}, {KMOD_LSHIFT, "?", 1},
        {KMOD_LSHIFT, "+", 1},            {KMOD_LSHIFT, "Q", 0},     {KMOD_LSHIFT, "Ctrl", 0},
        {KMOD_RSHIFT, "\xE2\x87\xA7", 1}, {KMOD_RCTRL, "Ctrl", 1},   {KMOD_LCTRL, "Ctrl", 1},
        {KMOD_RALT, "Alt", 1},            {KMOD_RGUI, "Win", 1},     {KMOD_NUM | KMOD_CAPS, "Caps", 0},
        {KMOD_LALT, "wheel", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(key_light_with(nullptr, c.token, 0, nullptr, 0, c.held), c.light) << c.token << " " << c.held;

    // The same through SDL's own modifier state.
    SDL_SetModState(KMOD_RCTRL);
    EXPECT_EQ(key_light(nullptr, "Ctrl", 0), 1.0f);
    // The modifier state is global to SDL, so clearing it checks the unlit case and also keeps
    // Ctrl from leaking into later tests.
    SDL_SetModState(KMOD_NONE);
    EXPECT_EQ(key_light(nullptr, "Ctrl", 0), 0.0f);
}

TEST(PressLog, FullLogOverwritesTheOldest) {
    PressLog log{};
    // Fills all 32 records with distinct names at times 100 to 131, so that index and age run in
    // the same order.
    for (int i = 0; i < 32; ++i) press_log_note(&log, ("K" + std::to_string(i)).c_str(), 100.0 + i);
    EXPECT_EQ(log.count, 32);
    // A name already there only has its time refreshed.
    press_log_note(&log, "K0", 200.0);
    // The refresh moves K0 from the oldest press to the newest without moving its record. K1, at
    // index 1, is now the oldest, which is why the next new name lands there.
    EXPECT_EQ(log.count, 32);
    EXPECT_STREQ(log.records[0].name, "K0");
    EXPECT_EQ(log.records[0].time, 200.0);
    // The 33rd distinct name replaces the oldest press (K1 at 101).
    press_log_note(&log, "NEW", 201.0);
    EXPECT_EQ(log.count, 32);
    EXPECT_STREQ(log.records[1].name, "NEW");
    // Asked at K1's own press time, when a surviving record would give full light, so 0 shows that
    // the record is gone.
    EXPECT_EQ(key_light_with(&log, "K1", 101.0, nullptr, 0, 0), 0.0f);
    // Among equal times the lowest index goes first.
    PressLog same{};
    for (int i = 0; i < 32; ++i) press_log_note(&same, ("S" + std::to_string(i)).c_str(), 5.0);
    press_log_note(&same, "T", 6.0);
    // T takes index 0 with time 6, leaving indices 1 to 31 at time 5. The next eviction must
    // therefore pick index 1 for U and not the newer record at index 0.
    EXPECT_STREQ(same.records[0].name, "T");
    press_log_note(&same, "U", 6.0);
    EXPECT_STREQ(same.records[1].name, "U");
}

TEST(PressLog, IgnoredTokensAndNamesCutToFifteenBytes) {
    PressLog log{};
    press_log_note(&log, nullptr, 1);
    press_log_note(&log, "", 1);
    press_log_note(&log, TOKEN_ELLIPSIS, 1);
    // Null, empty and ellipsis tokens must not take up a record, as each would push out a real
    // press once the log is full.
    EXPECT_EQ(log.count, 0);
    press_log_note(&log, "ABCDEFGHIJKLMNOPQRST", 1);
    EXPECT_STREQ(log.records[0].name, "ABCDEFGHIJKLMNO");
    // Only the stored name is cut, not the one looked up. A name longer than 15 bytes therefore
    // never matches its own record, while its first 15 bytes do.
    EXPECT_EQ(key_light_with(&log, "ABCDEFGHIJKLMNOPQRST", 1, nullptr, 0, 0), 0.0f);
    EXPECT_EQ(key_light_with(&log, "ABCDEFGHIJKLMNO", 1, nullptr, 0, 0), 1.0f);
    press_log_note(&log, "Shift", 2);
    press_log_note(&log, "\xE2\x87\xA7", 3);  // the same key: refreshes "Shift"
    EXPECT_EQ(log.count, 2);
    EXPECT_EQ(log.records[1].time, 3.0);
}

// Gives each test an empty SDL event queue and no held modifiers. Both are global to the process,
// so events or modifier bits left by another test would otherwise show up in what sent() returns.
class ChordSend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_sdl_init());
        // Pumping comes first because flushing drops only events already queued; input still
        // waiting at the system would arrive after the flush.
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        SDL_SetModState(KMOD_NONE);
    }
    void TearDown() override { SDL_SetModState(KMOD_NONE); }
    // Takes the key events off the queue and returns them in order, so each call sees only what
    // was sent since the last one. Other event types fall outside the range and stay queued.
    std::vector<SDL_KeyboardEvent> sent() {
        std::vector<SDL_KeyboardEvent> out;
        SDL_Event e;
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_KEYDOWN, SDL_KEYUP) == 1) out.push_back(e.key);
        return out;
    }
};

TEST_F(ChordSend, PairsOfKeyDownAndUpWithTheChordsModifiers) {
    struct Case {
        const char* chord;
        bool sends;
        SDL_Keycode key;
        uint16_t mods;
    };
    // The first token that is a key decides what is sent, and modifiers add up from the whole
    // chord wherever they stand. A chord with modifiers but no key, such as "Alt\twheel", sends
    // nothing.
    const Case cases[] = {
        {"Space", true, SDLK_SPACE, 0},
        {"G", true, 'g', 0},
        {"Ctrl\t,", true, ',', KMOD_LCTRL},
        {"Ctrl\tAlt\tR", true, 'r', KMOD_LCTRL | KMOD_LALT},
        {"?", true, '/', KMOD_LSHIFT},
        {"+", true, SDLK_EQUALS, KMOD_LSHIFT},
        {"Esc", true, SDLK_ESCAPE, 0},
        {"R\tCtrl\tT", true, 'r', KMOD_LCTRL},  // later keys only add modifiers
        {"\t\tQ\t", true, 'q', 0},
        {"Alt\twheel", false, 0, 0},
        {"+  -", false, 0, 0},
        {"\xE2\x87\xA7", false, 0, 0},
        {"Ctrl\tAlt\t+  -", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chord_send(c.chord), c.sends) << c.chord;
        std::vector<SDL_KeyboardEvent> events = sent();
        if (!c.sends) {
            // A false result must leave the queue untouched, without a lone key-down that would
            // look like a key held for good.
            EXPECT_TRUE(events.empty()) << c.chord;
            continue;
        }
        // Modifiers get no events of their own: "Ctrl\tAlt\tR" still gives two events, with Ctrl
        // and Alt only in keysym.mod. The check is fatal because both events are indexed below.
        ASSERT_EQ(events.size(), 2u) << c.chord;
        EXPECT_EQ(events[0].type, uint32_t(SDL_KEYDOWN));
        EXPECT_EQ(events[0].state, SDL_PRESSED);
        EXPECT_EQ(events[1].type, uint32_t(SDL_KEYUP));
        EXPECT_EQ(events[1].state, SDL_RELEASED);
        for (const SDL_KeyboardEvent& k : events) {
            EXPECT_EQ(k.repeat, 0);
            EXPECT_EQ(k.keysym.sym, c.key) << c.chord;
            EXPECT_EQ(k.keysym.scancode, SDL_GetScancodeFromKey(c.key)) << c.chord;
            // Down and up must carry the same modifiers, so this runs for both events of the pair.
            EXPECT_EQ(k.keysym.mod, c.mods) << c.chord;
            EXPECT_EQ(k.windowID, 0u);  // no window has the keyboard focus here
        }
    }
    EXPECT_FALSE(chord_send(nullptr));
}

TEST_F(ChordSend, HeldModifiersJoinButLockKeysDoNot) {
    // Two real modifiers mixed with four lock or mode bits. Only right Shift and right Alt may
    // reach the sent events; a lock bit passed on would spoil an exact comparison of modifiers.
    SDL_SetModState(SDL_Keymod(KMOD_RSHIFT | KMOD_RALT | KMOD_NUM | KMOD_CAPS | KMOD_MODE | KMOD_SCROLL));
    ASSERT_TRUE(chord_send("Ctrl\t,"));
    std::vector<SDL_KeyboardEvent> events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].keysym.mod, KMOD_LCTRL | KMOD_RSHIFT | KMOD_RALT);
    // Modifiers can also come from the argument instead of the chord text. The state set above is
    // still in force, so right Shift and right Alt join these as well.
    ASSERT_TRUE(chord_send_mods("R", KMOD_LCTRL | KMOD_LALT));
    events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].keysym.sym, 'r');
    EXPECT_EQ(events[0].keysym.mod, KMOD_LCTRL | KMOD_LALT | KMOD_RSHIFT | KMOD_RALT);
}

TEST(KeyGeometry, KeyHeightAndRectangles) {
    struct HeightCase {
        float unit, height;
    };
    // The heights fit the whole part of 1.1 times the unit, held between 12 and 18: 16 gives 17.6
    // and so 17, 16.4 gives 18.04 and so 18, while 5 is raised to 12 and 30 is lowered to 18.
    const HeightCase heights[] = {{5, 12}, {11, 12}, {11.82f, 13}, {12, 13}, {16, 17}, {16.4f, 18}, {22.1875f, 18}, {30, 18}};
    for (const HeightCase& c : heights) EXPECT_EQ(key_height(c.unit), c.height) << c.unit;

    RectF esc = layout_key_rect(0, 100, 50, 30);
    EXPECT_FLOAT_EQ(esc.x, 108);
    EXPECT_FLOAT_EQ(esc.y, 55);
    EXPECT_FLOAT_EQ(esc.w, 30);
    EXPECT_FLOAT_EQ(esc.h, 18);
    // Positions step by whole units of 30 + 3 across and 18 + 3 down. The keys before the space
    // bar take 4 units, so it starts 132 to the right of Esc, and row 4 starts 84 below it.
    RectF space = layout_key_rect(59, 100, 50, 30);
    EXPECT_FLOAT_EQ(space.x, 100 + 8 + 4 * 33);
    EXPECT_FLOAT_EQ(space.y, 50 + 5 + 4 * 21);
    // A wide key also covers the gaps it spans: w units measure w * 33 - 3, here 6.5 * 33 - 3 =
    // 211.5. This keeps the columns aligned whatever the mix of widths in a row.
    EXPECT_FLOAT_EQ(space.w, 211.5f);
    // Every row spans 16 u + 45 and keys are 3 apart.
    const float u = 22.1875f;
    for (int i = 0; i < KEY_LAYOUT_COUNT; ++i) {
        RectF r = layout_key_rect(i, 0, 0, u);
        // The count is tested first, so the entry after the last key is never read.
        bool last = i == KEY_LAYOUT_COUNT - 1 || KEY_LAYOUT[i + 1].row != KEY_LAYOUT[i].row;
        if (last) {
            EXPECT_NEAR(r.x + r.w - 8, 16 * u + 45, 0.01) << i;
        } else {
            EXPECT_NEAR(layout_key_rect(i + 1, 0, 0, u).x - (r.x + r.w), 3, 0.01) << i;
        }
    }
    // Indices outside 0 to 64 must give a rectangle of no width and not read beyond the table.
    EXPECT_EQ(layout_key_rect(-1, 0, 0, u).w, 0);
    EXPECT_EQ(layout_key_rect(65, 0, 0, u).w, 0);
}

// Supplies a software render target with a canvas and text system on its renderer, and keeps a
// canvas frame open at scale 1 while labels are measured. TearDown ends the frame first and
// destroys the target last, because the other two were created from its renderer.
class KeycapGeometry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_target_create(&target, 200, 100));
        canvas = canvas_create(target.renderer);
        text = text_system_create(target.renderer);
        ASSERT_NE(canvas, nullptr);
        ASSERT_NE(text, nullptr);
        canvas_begin(canvas, 0, 0, 1);
    }
    void TearDown() override {
        canvas_end(canvas);
        text_system_destroy(text);
        canvas_destroy(canvas);
        soft_target_destroy(&target);
    }
    // Measures with the mono font at weight 700, the style the expected keycap widths are built
    // on. A change of the caps' font or weight has to be repeated here.
    float label_width(const char* token, float size) {
        float w = 0;
        text_measure(text, canvas, FONT_MONO, token, size, 700, &w, nullptr);
        return w;
    }
    SoftTarget target{};
    Canvas* canvas = nullptr;
    TextSystem* text = nullptr;
};

TEST_F(KeycapGeometry, WidthsFollowTheLabel) {
    EXPECT_EQ(keycap_width(text, canvas, TOKEN_SPACE_BAR, 19), 49);
    EXPECT_EQ(keycap_width(text, canvas, TOKEN_ELLIPSIS, 19), 10);
    EXPECT_EQ(keycap_label_size("Space", 19), 10);
    EXPECT_EQ(keycap_label_size("\xE2\x87\xA7", 19), 13);  // one symbol: larger
    EXPECT_EQ(keycap_label_size("\xE2\x87\xA7\xE2\x87\xA7", 19), 10);
    EXPECT_EQ(keycap_label_size("A", 8), 7);  // never below 7
    for (const char* token : {"Space", "Ctrl", "Alt", "+  -", "wheel", "Esc"}) {
        float tw = label_width(token, 10);
        ASSERT_GT(tw, 0) << token;
        // The label is padded by 0.6 of the height, 11.4 at 19, and 0.5 is added before rounding
        // down. A label 30.2 wide gives 42.1 and so 42; one 7 wide gives 18.9, which rounds to 18
        // and is raised to the height of 19.
        EXPECT_EQ(keycap_width(text, canvas, token, 19), std::max(std::floor(tw + 11.900001f), 19.0f)) << token;
    }
    float arrow = label_width("\xE2\x87\xA7", 13);
    EXPECT_EQ(keycap_width(text, canvas, "\xE2\x87\xA7", 19), std::max(std::floor(arrow + 11.900001f), 19.0f));
    EXPECT_EQ(keycap_width(text, canvas, "G", 19), 19);  // a narrow label keeps a square cap
    // Without a text system the label counts a third of the height per byte.
    EXPECT_EQ(keycap_width(nullptr, nullptr, "Space", 19), std::floor(11.4f + 5 * 19 * 0.33f + 0.5f));
    // An empty token has no cap at all, so the minimum of a square cap does not apply.
    EXPECT_EQ(keycap_width(text, canvas, "", 19), 0);
}

TEST_F(KeycapGeometry, ChordWidthAndHits) {
    const char* chord = "Ctrl\tAlt\tR";
    float c = keycap_width(text, canvas, "Ctrl", 19), a = keycap_width(text, canvas, "Alt", 19),
          r = keycap_width(text, canvas, "R", 19);
    // Three caps have two gaps of 3 between them, hence the 6.
    EXPECT_EQ(chord_width(text, canvas, chord, 19), c + a + r + 6);
    EXPECT_EQ(chord_width(text, canvas, "\tCtrl\t\tAlt\tR\t", 19), c + a + r + 6);  // empty tokens add no gap
    struct Case {
        float probe;
        int keycap;
    };
    const float left = 40;
    // A cap includes its left edge but not its right one, and the gaps belong to no cap. With c as
    // the first width, left + c - 0.01 hits cap 0, left + c misses, and left + c + 3 is the first
    // point of cap 1.
    const Case cases[] = {
        {left - 0.01f, -1},       {left, 0},          {left + c - 0.01f, 0}, {left + c, -1},
        {left + c + 1.5f, -1},    {left + c + 3, 1},  {left + c + 3 + a + 1, -1},
        {left + c + a + 6, 2},    {left + c + a + r + 5.99f, 2}, {left + c + a + r + 6, -1},
    };
    for (const Case& k : cases) EXPECT_EQ(chord_hit(text, canvas, chord, left, k.probe), k.keycap) << k.probe;
    // The ellipsis cap is never hit; the caps after it keep their indices.
    const char* more = "A\t\xE2\x80\xA6\tB";
    float w0 = keycap_width(text, canvas, "A", 19);
    // The ellipsis cap is 10 wide and starts after A and a gap of 3, so this probes its middle.
    // The next probe lies 1 inside B, which must report 2 because the ellipsis still uses up index
    // 1.
    EXPECT_EQ(chord_hit(text, canvas, more, 0, w0 + 3 + 5), -1);
    EXPECT_EQ(chord_hit(text, canvas, more, 0, w0 + 3 + 10 + 3 + 1), 2);
    EXPECT_EQ(chord_hit(text, canvas, nullptr, 0, 0), -1);
}

TEST(KeycapParts, TwoKeysOnOneCap) {
    struct Case {
        const char* token;
        float fraction;
        int parts;
        const char* part;
    };
    // The cap is divided evenly among its parts, and the fraction is held to the ends. With two
    // parts 0.5 already belongs to the second, and with three 0.5 * 3 = 1.5 picks the middle one.
    // Outer spaces add no part, and a token of spaces alone counts as one part, itself.
    const Case cases[] = {
        {"+  -", 0.0f, 2, "+"},  {"+  -", 0.49f, 2, "+"}, {"+  -", 0.5f, 2, "-"}, {"+  -", 1.0f, 2, "-"},
        {"+  -", -3.0f, 2, "+"}, {"+  -", 7.0f, 2, "-"},  {"Space", 0.9f, 1, "Space"},
        {" A  B  C ", 0.5f, 3, "B"}, {"   ", 0.5f, 1, "   "},
    };
    for (const Case& c : cases) {
        char part[CHORD_TOKEN_BYTES];
        EXPECT_EQ(keycap_parts(c.token), c.parts) << c.token;
        EXPECT_EQ(keycap_part_at(c.token, c.fraction, part, sizeof part), c.parts) << c.token;
        EXPECT_STREQ(part, c.part) << c.token << " at " << c.fraction;
    }
}

}  // namespace
