// The hotkey thread's portable part without a desktop: the tray pictures, the pan arithmetic,
// the requests each report raises, and the tray menu's entries and its drawing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "app/app.h"
#include "app/hotkeys.h"
#include "app/settings.h"
#include "draw/pixel_font.h"
#include "draw/popup_menu.h"
#include "recorder/recorder.h"
#include "tests/draw_test_util.h"

// The entry point defines the requests in the program; this test stands in for it.
Requests g_requests;

namespace {

// The flags are global and outlive a test case, so they are zeroed before each row of the request
// table and once more after the last.
void clear_requests() {
    for (std::atomic<int32_t>* f : {&g_requests.record_hotkey, &g_requests.record_tray, &g_requests.show,
                                     &g_requests.quit, &g_requests.zoom_in, &g_requests.zoom_out})
        f->store(0);
}

// A plain copy of the six atomics, so that the defaulted comparison can check them in one go. The
// table rows below fill it by position, so a change in member order changes what those rows mean;
// an empty {} means no flag is raised.
struct RequestSnapshot {
    int record_hotkey, record_tray, show, quit, zoom_in, zoom_out;
    bool operator==(const RequestSnapshot&) const = default;
};

// The six loads happen one after the other, not as one atomic read, so the result is consistent
// only while no other thread changes the flags. Their order must match the members of
// RequestSnapshot.
RequestSnapshot requests() {
    return {g_requests.record_hotkey.load(), g_requests.record_tray.load(), g_requests.show.load(),
            g_requests.quit.load(),          g_requests.zoom_in.load(),     g_requests.zoom_out.load()};
}

TEST(TrayIcon, PictureFollowsTheRule) {
    for (uint32_t colour : {TRAY_IDLE_COLOUR, TRAY_RECORDING_COLOUR}) {
        // The filler is neither of the two allowed values, so a pixel that tray_icon_make leaves
        // unwritten fails the check below.
        std::vector<uint32_t> picture(TRAY_ICON_SIZE * TRAY_ICON_SIZE, 0x12345678u);
        tray_icon_make(colour, picture.data());
        int coloured = 0;
        for (uint32_t p : picture) {
            ASSERT_TRUE(p == colour || p == 0) << std::hex << p;
            coloured += p == colour;
        }
        // A 14 x 14 centre and a frame of 28 x 28 less its 24 x 24 inside.
        EXPECT_EQ(coloured, 14 * 14 + 28 * 28 - 24 * 24);
        // The points sit in pairs on either side of an edge. The centre square covers 9 to 22 and
        // the frame 2 to 29, with its hollow from 4 to 27, so the frame is two pixels thick. The
        // count above fixes the area (196 + 784 - 576 = 404) and these points fix the position.
        struct {
            int x, y;
            bool set;
        } edges[] = {
            {9, 9, true},   {8, 9, false},  {22, 22, true}, {23, 22, false}, {22, 8, false}, {15, 15, true},
            {2, 2, true},   {1, 2, false},  {2, 1, false},  {29, 29, true},  {30, 29, false}, {3, 15, true},
            {4, 15, false}, {28, 15, true}, {27, 15, false}, {15, 3, true},  {15, 4, false}, {15, 28, true},
            {15, 27, false}, {0, 0, false}, {31, 31, false}, {8, 8, false},  {5, 5, false},
        };
        for (auto& e : edges) EXPECT_EQ(picture[e.y * TRAY_ICON_SIZE + e.x], e.set ? colour : 0u) << e.x << "," << e.y;
    }
    EXPECT_EQ(TRAY_IDLE_COLOUR, 0xFFE6EBF0u);       // opaque (230, 235, 240)
    EXPECT_EQ(TRAY_RECORDING_COLOUR, 0xFFF5383Au);  // opaque (245, 56, 58)
}

TEST(Pan, StepIsEightyPerNotchTruncatedTowardZero) {
    // The step is delta * 80 / 120 with the fraction dropped: 2 gives 1.33 and so 1, -2 gives -1,
    // and 1 gives 0. The extremes times 80 do not fit in 32 bits, which is why the expected values
    // are worked out in 64 bits. Inverting flips the sign, so -15 gives 10.
    struct {
        int32_t delta;
        bool invert;
        int32_t step;
    } cases[] = {
        {-120, false, -80}, {120, false, 80},  {-120, true, 80},  {240, false, 160}, {1, false, 0},
        {-1, false, 0},     {2, false, 1},     {-2, false, -1},   {15, false, 10},   {-15, true, 10},
        {0, true, 0},       {INT32_MAX, false, (int32_t)((int64_t)INT32_MAX * 80 / 120)},
        {INT32_MIN, false, (int32_t)((int64_t)INT32_MIN * 80 / 120)},
    };
    for (auto& c : cases) EXPECT_EQ(hotkey_pan_step(c.delta, c.invert), c.step) << c.delta << " " << c.invert;
}

TEST(Pan, TheChosenModifierWheelMovesThePanOnlyWhileRecording) {
    const uint32_t alt = DESKTOP_MOD_ALT, shift = DESKTOP_MOD_SHIFT, ctrl = DESKTOP_MOD_CTRL, super = DESKTOP_MOD_SUPER;
    // pan_x and pan_y are the expected changes, not the final values. The pan moves against the
    // sign of delta: -120 adds 80 and 120 takes 80 away, unless invertpan is set. Shift turns the
    // vertical wheel sideways and leaves the horizontal one sideways. Extra modifiers do not block
    // the pan, but Ctrl+Alt needs both keys.
    struct Case {
        const char* name;
        int32_t state;
        int invertpan;
        int32_t panmod;
        int32_t delta;
        bool horizontal;
        uint32_t modifiers;
        int32_t pan_x, pan_y;
    } cases[] = {
        {"alt, one notch down", REC_RECORDING, 0, PAN_MOD_ALT, -120, false, alt, 0, 80},
        {"alt, one notch up", REC_RECORDING, 0, PAN_MOD_ALT, 120, false, alt, 0, -80},
        {"alt, invertpan", REC_RECORDING, 1, PAN_MOD_ALT, -120, false, alt, 0, -80},
        {"alt+shift goes sideways", REC_RECORDING, 0, PAN_MOD_ALT, -120, false, alt | shift, 80, 0},
        {"horizontal wheel", REC_RECORDING, 0, PAN_MOD_ALT, 120, true, alt, -80, 0},
        {"horizontal with shift", REC_RECORDING, 0, PAN_MOD_ALT, -120, true, alt | shift, 80, 0},
        {"alt with ctrl held too", REC_RECORDING, 0, PAN_MOD_ALT, -120, false, ctrl | alt, 0, 80},
        {"starting counts as recording", REC_STARTING, 0, PAN_MOD_ALT, -120, false, alt, 0, 80},
        {"no alt", REC_RECORDING, 0, PAN_MOD_ALT, -120, false, 0, 0, 0},
        {"shift without alt", REC_RECORDING, 0, PAN_MOD_ALT, -120, false, shift, 0, 0},
        {"super alone for alt", REC_RECORDING, 0, PAN_MOD_ALT, -120, false, super, 0, 0},
        {"idle", REC_IDLE, 0, PAN_MOD_ALT, -120, false, alt, 0, 0},
        {"failed", REC_FAILED, 0, PAN_MOD_ALT, -120, false, alt, 0, 0},
        {"super", REC_RECORDING, 0, PAN_MOD_SUPER, -120, false, super, 0, 80},
        {"super+shift", REC_RECORDING, 0, PAN_MOD_SUPER, 120, false, super | shift, -80, 0},
        {"alt when super is chosen", REC_RECORDING, 0, PAN_MOD_SUPER, -120, false, alt, 0, 0},
        {"ctrl+alt", REC_RECORDING, 1, PAN_MOD_CTRL_ALT, -120, false, ctrl | alt, 0, -80},
        {"alt alone when ctrl+alt is chosen", REC_RECORDING, 0, PAN_MOD_CTRL_ALT, -120, false, alt, 0, 0},
        {"ctrl alone when ctrl+alt is chosen", REC_RECORDING, 0, PAN_MOD_CTRL_ALT, -120, false, ctrl, 0, 0},
    };
    for (const Case& c : cases) {
        g_recorder.state.store(c.state);
        g_settings.invertpan.store(c.invertpan);
        g_settings.panmod.store(c.panmod);
        // Starting from uneven, non-zero values shows that the wheel adds to the pan instead of
        // replacing it, and that the other axis stays put. One notch down with Alt must leave x at
        // 7 and take y from -5 to 75.
        g_recorder.pan_x.store(7);
        g_recorder.pan_y.store(-5);
        hotkey_wheel(c.delta, c.horizontal, c.modifiers);
        EXPECT_EQ(g_recorder.pan_x.load(), 7 + c.pan_x) << c.name;
        EXPECT_EQ(g_recorder.pan_y.load(), -5 + c.pan_y) << c.name;
    }
    // The recorder and the settings are globals shared with the other tests in this process, so
    // the state, invertpan and panmod are set to idle, 0 and Alt again.
    g_recorder.state.store(REC_IDLE);
    g_settings.invertpan.store(0);
    g_settings.panmod.store(PAN_MOD_ALT);
}

TEST(Requests, EachReportRaisesItsFlag) {
    // The lambdas capture nothing, so they convert to the plain function pointer act. A double
    // click drops a pending tray click and asks for the window instead; once that click has been
    // taken, it can only raise show.
    struct Case {
        const char* name;
        void (*act)();
        RequestSnapshot before, after;
    } cases[] = {
        {"record hotkey", [] { hotkey_pressed(HOTKEY_RECORD); }, {}, {1, 0, 0, 0, 0, 0}},
        {"zoom in hotkey", [] { hotkey_pressed(HOTKEY_ZOOM_IN); }, {}, {0, 0, 0, 0, 1, 0}},
        {"zoom out hotkey", [] { hotkey_pressed(HOTKEY_ZOOM_OUT); }, {}, {0, 0, 0, 0, 0, 1}},
        {"unknown hotkey", [] { hotkey_pressed(99); }, {}, {}},
        {"tray click", [] { tray_clicked(); }, {}, {0, 1, 0, 0, 0, 0}},
        {"double click cancels the click not yet taken", [] { tray_double_clicked(); }, {0, 1, 0, 0, 0, 0},
         {0, 0, 1, 0, 0, 0}},
        {"double click after the click was taken", [] { tray_double_clicked(); }, {}, {0, 0, 1, 0, 0, 0}},
        {"menu Record", [] { tray_menu_command(TRAY_COMMAND_RECORD); }, {}, {0, 1, 0, 0, 0, 0}},
        {"menu Show", [] { tray_menu_command(TRAY_COMMAND_SHOW); }, {}, {0, 0, 1, 0, 0, 0}},
        {"menu Quit", [] { tray_menu_command(TRAY_COMMAND_QUIT); }, {}, {0, 0, 0, 1, 0, 0}},
        {"menu separator", [] { tray_menu_command(0); }, {}, {}},
        {"a second click before the first is taken is still one", [] { tray_clicked(); }, {0, 1, 0, 0, 0, 0},
         {0, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        clear_requests();
        // Of the before values only record_tray is loaded. A new row that needs another flag
        // raised beforehand must have it stored here too.
        g_requests.record_tray.store(c.before.record_tray);
        c.act();
        // Comparing the whole snapshot also catches a report that raises a flag besides its own.
        EXPECT_EQ(requests(), c.after) << c.name;
    }
    clear_requests();
}

TEST(TrayMenu, EntriesFollowTheRecordingState) {
    DesktopMenuItem items[DESKTOP_MENU_MAX_ITEMS];
    ASSERT_EQ(tray_menu_items(false, items, DESKTOP_MENU_MAX_ITEMS), 4);
    EXPECT_STREQ(items[0].label, "Record");
    EXPECT_EQ(items[0].command, TRAY_COMMAND_RECORD);
    EXPECT_STREQ(items[1].label, "Show KELO");
    EXPECT_EQ(items[1].command, TRAY_COMMAND_SHOW);
    EXPECT_EQ(items[2].command, 0);  // separator
    EXPECT_STREQ(items[3].label, "Quit");
    EXPECT_EQ(items[3].command, TRAY_COMMAND_QUIT);
    // While recording, the menu keeps its four entries and the first label changes.
    ASSERT_EQ(tray_menu_items(true, items, DESKTOP_MENU_MAX_ITEMS), 4);
    EXPECT_STREQ(items[0].label, "Stop recording");
    EXPECT_EQ(tray_menu_items(true, items, 3), 0);  // too little room: no partial menu
}

class PopupMenu : public ::testing::TestWithParam<int> {};

// The menu's labels are the same glyphs the canvas draws with the pixel font, pixel for pixel.
TEST_P(PopupMenu, DrawsTheLabelsAsTheCanvasDoes) {
    const int scale = GetParam();
    // The entry with command 0 and no label is the separator. The label loop below must skip index
    // 2, because strlen cannot take its null label.
    const PopupMenuItem items[] = {{1, "Stop recording"}, {2, "Show KELO"}, {0, nullptr}, {3, "Quit"}};
    PopupMenuLayout l;
    popup_menu_layout(items, 4, scale, &l);
    EXPECT_EQ(l.count, 4);
    // "Stop recording" is the longest label with 14 characters. Each takes 6 font columns, less
    // the gap after the last, and each column is 2 * scale pixels wide: 2 * 83 = 166 at scale 1
    // and 332 at scale 2.
    int text_w = 2 * scale * (6 * 14 - 1);
    EXPECT_EQ(l.width, std::max(text_w + 2 * (POPUP_BORDER + POPUP_PAD_X) * scale, POPUP_MIN_WIDTH * scale));
    EXPECT_EQ(l.height, (2 * POPUP_BORDER + 2 * POPUP_PAD_Y + 3 * POPUP_ITEM_HEIGHT + POPUP_SEPARATOR_HEIGHT) * scale);

    // With one row hovered, the same loop compares both the normal and the highlighted colours.
    const int hover = 1;
    std::vector<uint32_t> pixels((size_t)l.width * l.height, 0xDEADBEEFu);
    popup_menu_draw(&l, items, hover, pixels.data(), l.width);
    auto at = [&](int x, int y) { return pixels[(size_t)y * l.width + x]; };

    ASSERT_TRUE(test_sdl_init());
    for (int i : {0, 1, 3}) {
        int tx, ty;
        popup_menu_text_origin(&l, i, &tx, &ty);
        uint32_t back = i == hover ? POPUP_HOVER : POPUP_BACKGROUND;
        uint32_t ink = i == hover ? POPUP_TEXT_HOT : POPUP_TEXT;
        // The off-screen target is exactly as large as the text: "Quit" at scale 1 is 2 * (6 * 4 -
        // 1) = 46 by 14 pixels.
        int w = (int)(2 * scale * (6 * strlen(items[i].label) - 1)), h = 14 * scale;
        SoftTarget t{};
        ASSERT_TRUE(soft_target_create(&t, w, h));
        Canvas* c = canvas_create(t.renderer);
        canvas_begin(c, 0, 0, 1);
        Rgba white{1, 1, 1, 1};
        canvas_pixel_text(c, items[i].label, 0, 0, 2.0f * scale, &white, 0);
        canvas_end(c);
        int mismatches = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // The canvas draws in white, so the red channel alone tells ink from background.
                bool lit = argb_r(soft_pixel(&t, x, y)) > 128;
                // Unlit pixels are compared as well, so stray ink in the menu counts as a mismatch
                // just like a missing dot.
                if (at(tx + x, ty + y) != (lit ? ink : back)) mismatches++;
            }
        EXPECT_EQ(mismatches, 0) << items[i].label;
        // The canvas draws through the target's renderer, so it goes first.
        canvas_destroy(c);
        soft_target_destroy(&t);
        // The row around the text is plain background (or the hover colour).
        EXPECT_EQ(at(POPUP_BORDER * scale, l.top[i]), back);
        // bottom is exclusive, so the last row of an item is bottom - 1. Together with the check
        // above, this samples two opposite corners just inside the border.
        EXPECT_EQ(at(l.width - POPUP_BORDER * scale - 1, l.bottom[i] - 1), back);
    }
    // Frame, separator line, the padding above the first item.
    EXPECT_EQ(at(0, 0), POPUP_LINE);
    EXPECT_EQ(at(l.width - 1, l.height - 1), POPUP_LINE);
    EXPECT_EQ(at(l.width / 2, l.top[2] + (POPUP_SEPARATOR_HEIGHT / 2) * scale), POPUP_LINE);
    EXPECT_EQ(at(l.width / 2, l.top[2]), POPUP_BACKGROUND);
    EXPECT_EQ(at(l.width / 2, POPUP_BORDER * scale), POPUP_BACKGROUND);
    // No filler may remain: the drawing has to cover the whole box, because the caller's buffer is
    // not cleared first.
    for (uint32_t p : pixels) ASSERT_NE(p, 0xDEADBEEFu);
}

INSTANTIATE_TEST_SUITE_P(Scales, PopupMenu, ::testing::Values(1, 2));

TEST(PopupMenuLayout, HitsItemsButNotSeparatorsOrTheFrame) {
    const PopupMenuItem items[] = {{1, "Record"}, {2, "Show KELO"}, {0, nullptr}, {3, "Quit"}};
    PopupMenuLayout l;
    popup_menu_layout(items, 4, 1, &l);
    EXPECT_EQ(l.width, POPUP_MIN_WIDTH);  // short labels: the minimum width
    // The result is the item's index, not its command: the first row has command 1 and gives 0.
    EXPECT_EQ(popup_menu_hit(&l, 20, l.top[0]), 0);
    EXPECT_EQ(popup_menu_hit(&l, 20, l.bottom[0] - 1), 0);
    // Rows touch without a gap, so the exclusive bottom of the first is already the top of the
    // second.
    EXPECT_EQ(popup_menu_hit(&l, 20, l.bottom[0]), 1);
    EXPECT_EQ(popup_menu_hit(&l, 20, l.top[2] + 4), -1);
    EXPECT_EQ(popup_menu_hit(&l, 20, l.top[3] + 1), 3);
    EXPECT_EQ(popup_menu_hit(&l, 0, l.top[3] + 1), -1);              // the border
    EXPECT_EQ(popup_menu_hit(&l, l.width - 1, l.top[3] + 1), -1);
    EXPECT_EQ(popup_menu_hit(&l, 20, 1), -1);                        // padding above the first item
    // y equal to the height is one past the last row and counts as outside, as does the negative x
    // below.
    EXPECT_EQ(popup_menu_hit(&l, 20, l.height), -1);
    EXPECT_EQ(popup_menu_hit(&l, -1, l.top[0]), -1);

    // A full menu keeps its first POPUP_MENU_MAX_ITEMS entries.
    PopupMenuItem many[POPUP_MENU_MAX_ITEMS + 3];
    for (auto& m : many) m = {1, "X"};
    popup_menu_layout(many, POPUP_MENU_MAX_ITEMS + 3, 1, &l);
    EXPECT_EQ(l.count, POPUP_MENU_MAX_ITEMS);
    // A label wider than any screen is clipped to its box, never written past the buffer.
    std::string wide(400, 'W');
    // The item holds a pointer into wide, so the string must stay alive and unchanged until the
    // menu is drawn.
    PopupMenuItem one[] = {{1, wide.c_str()}};
    popup_menu_layout(one, 1, 1, &l);
    // The 16 extra pixels behind the box are a guard zone: a write that runs past the end changes
    // the filler there.
    std::vector<uint32_t> px((size_t)l.width * l.height + 16, 0xDEADBEEFu);
    // A hover index of -1 highlights no row.
    popup_menu_draw(&l, one, -1, px.data(), l.width);
    for (size_t i = (size_t)l.width * l.height; i < px.size(); i++) EXPECT_EQ(px[i], 0xDEADBEEFu);
}

TEST(PopupTip, BoxHoldsTheTextInTheBrightColour) {
    int w = 0, h = 0;
    popup_tip_size("KELO - recording", 1, &w, &h);
    // The text has 16 characters, so the box is 2 * 95 + 14 = 204 wide and 14 + 12 = 26 high:
    // margins of 7 pixels at the sides and 6 above and below.
    EXPECT_EQ(w, 2 * (6 * 16 - 1) + 2 * 7);
    EXPECT_EQ(h, 2 * 7 + 2 * 6);
    std::vector<uint32_t> px((size_t)w * h);
    popup_tip_draw("KELO - recording", 1, px.data(), w, h, w);
    EXPECT_EQ(px[0], POPUP_LINE);
    // Background at x = 1 shows that the frame is a single pixel wide.
    EXPECT_EQ(px[(size_t)(h / 2) * w + 1], POPUP_BACKGROUND);
    // 'K' starts with a full column: seven lit font pixels (2 x 2 each) at the text origin.
    for (int row = 0; row < 14; row++) {
        // The text starts at (7, 6), after the margins. Columns 7 and 8 are the first font column
        // doubled, and column 9 begins the second, whose middle dot covers rows 6 and 7 of the 14.
        EXPECT_EQ(px[(size_t)(6 + row) * w + 7], POPUP_TEXT_HOT) << row;
        EXPECT_EQ(px[(size_t)(6 + row) * w + 8], POPUP_TEXT_HOT) << row;
        // The second column of 'K' has only its middle font pixel.
        EXPECT_EQ(px[(size_t)(6 + row) * w + 9], row / 2 == 3 ? POPUP_TEXT_HOT : POPUP_BACKGROUND) << row;
    }
}

}  // namespace
