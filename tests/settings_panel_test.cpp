// The settings panel's content inside a docked panel on SDL's software renderer: the button
// layout and ids, every button's effect and the dirty mark, the locks while recording, the
// camera entry without cameras, and captions. Test main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "tests/settings_panel_fixture.h"

namespace {

// The tests drive the panel through the fixture: SetUp() draws a first frame, click() presses the
// centre of a button and draws again, and the checks then read the global settings, the dirty
// mark, the canvas pixels and the registered widgets. Buttons are addressed by their index in
// settings_panel_button_rects(), so the order of the table here is the key to the numbers in the
// other tests. Some tests call the event or draw function directly, to leave out the panel's own
// routing.
TEST_F(SettingsPanelTest, ButtonLayoutAndIds) {
    struct Spot { const char* id_label; float x, y, w; } spots[SETTINGS_PANEL_BUTTONS] = {
        {"30", 324, 126, 56},         {"60", 384, 126, 56},     {"CLICKS", 324, 160, 116},
        {"MARQUEE", 448, 160, 116},   {"INVERT PAN", 324, 194, 116},
        {"CAMERA", 324, 242, 56},     {"ROUND", 384, 242, 56},  {"CAMDEV", 448, 242, 116},
        {"SYSTEM", 324, 290, 116},    {"MIC", 448, 290, 116},
        {"OUTPUT", 324, 338, 76},     {"DEFAULT", 404, 338, 76}, {"OPEN", 484, 338, 76},
    };
    const RectF* rects = settings_panel_button_rects();
    for (int i = 0; i < SETTINGS_PANEL_BUTTONS; i++) {
        EXPECT_EQ(rects[i].x, spots[i].x) << i;
        EXPECT_EQ(rects[i].y, spots[i].y) << i;
        EXPECT_EQ(rects[i].w, spots[i].w) << i;
        EXPECT_EQ(rects[i].h, 26) << i;
        // The id depends on label and position: "30" at index 0 is hashed with 20, "CLICKS" at
        // index 2 with 22. Moving a button therefore changes its id, and the hover test below must
        // follow.
        uint64_t want = (uint64_t(1) << 48) | ((uint64_t(1) << 32) + ui_id(spots[i].id_label, 20 + i));
        EXPECT_EQ(ui_widget_at(rects[i].x + 2, rects[i].y + 2), want) << spots[i].id_label;
    }
}

TEST_F(SettingsPanelTest, EveryOptionButtonChangesItsSettingAndMarksDirty) {
    // Where recording_after equals before, the option is locked. Each frame rate button starts
    // from the other rate, so an accepted click always shows. For CLICKS, 5 XOR 1 is 4, while a
    // logical negation would give 0.
    struct Case { int index; std::atomic<int32_t>* option; int before, idle_after, recording_after; } cases[] = {
        {0, &g_settings.fps, 60, 30, 60},
        {1, &g_settings.fps, 30, 60, 30},
        {2, &g_settings.clicks, 1, 0, 0},
        {2, &g_settings.clicks, 5, 4, 4},  // toggled means XOR 1
        {3, &g_settings.marquee, 0, 1, 1},
        {4, &g_settings.invertpan, 0, 1, 1},
        {5, &g_settings.pip, 1, 0, 1},
        {6, &g_settings.round, 1, 0, 0},   // acts on a running recording live
        {8, &g_settings.sys, 1, 0, 1},
        {9, &g_settings.mic, 0, 1, 0},
    };
    for (bool recording : {false, true}) {
        // No frame is drawn between this store and the first click, so the event handler must read
        // the recorder's state itself and not rely on what was last drawn.
        g_recorder.state.store(recording ? REC_RECORDING : REC_IDLE);
        for (const Case& c : cases) {
            c.option->store(c.before);
            EXPECT_TRUE(click(c.index)) << c.index;
            // click() clears the mark before the press, so it belongs to this click. A press on a
            // locked button sets it too.
            EXPECT_TRUE(g_app.dirty) << c.index;
            EXPECT_EQ(c.option->load(), recording ? c.recording_after : c.idle_after)
                << "button " << c.index << (recording ? " while recording" : "");
        }
    }
}

TEST_F(SettingsPanelTest, SixtyWhileRecordingAtThirtyChangesNothingButIsSaved) {
    g_settings.fps = 30;
    // The lock already holds while the recorder is starting, before it reaches REC_RECORDING.
    g_recorder.state.store(REC_STARTING);
    frame();
    ASSERT_TRUE(click(1));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_EQ(g_settings.fps.load(), 30);
    EXPECT_TRUE(near(fill_of(0), LOCKED_ACTIVE_FILL));  // "30" stays selected, dimmed
    EXPECT_TRUE(near(fill_of(1), BASE_FILL));
    g_recorder.state.store(REC_IDLE);
    ASSERT_TRUE(click(1));
    // Undimmed fills are compared exactly; the blended ones above are allowed a rounding
    // difference of 2 per channel.
    EXPECT_EQ(fill_of(0), BASE_FILL);
    EXPECT_EQ(fill_of(1), ACTIVE_FILL);
}

// While recording, the options that would change it are drawn dimmed and ask for the plain
// arrow; the others keep their look and their hand.
TEST_F(SettingsPanelTest, LockedOptionsAreDimmedWhileRecording) {
    g_settings.fps = 60;
    g_settings.pip = 1;
    g_settings.sys = 1;
    g_settings.mic = 0;
    g_settings.clicks = 1;
    // Together the two lists name each of the thirteen buttons once; a new button must join one of
    // them.
    const int locked[] = {0, 1, 5, 7, 8, 9}, free_ones[] = {2, 3, 4, 6, 10, 11, 12};
    // The brightest label pixel inside a button (its fill excluded).
    auto brightest = [&](int i) {
        const RectF& r = settings_panel_button_rects()[i];
        uint32_t fill = fill_of(i);
        // Contrast is the largest distance from the fill in the green channel (bits 8 to 15), so a
        // dark label on a light fill counts like a light label on a dark one.
        int best = 0;
        // Eight rows are left out at top and bottom, which leaves 10 of the 26. The columns stop
        // before the canvas ends at 560, because the right-hand buttons reach 564.
        for (int y = (int)r.y + 8; y < (int)(r.y + r.h) - 8; y++)
            for (int x = (int)r.x + 2; x < (int)(r.x + r.w) - 2 && x < 548; x++) {
                uint32_t p = soft_canvas_pixel(&target, x, y);
                if (p != fill) best = std::max(best, abs((int)((p >> 8) & 0xFF) - (int)((fill >> 8) & 0xFF)));
            }
        return best;
    };
    int idle_contrast[SETTINGS_PANEL_BUTTONS];
    // These figures come from the frame SetUp() drew with the defaults. Nothing is redrawn after
    // the assignments above, so those values must agree with settings_defaults() for the
    // comparison to hold.
    for (int i = 0; i < SETTINGS_PANEL_BUTTONS; i++) idle_contrast[i] = brightest(i);
    const uint32_t idle_clicks = fill_of(2);

    for (RecordingState state : {REC_STARTING, REC_RECORDING}) {
        g_recorder.state.store(state);
        frame();
        EXPECT_TRUE(near(fill_of(1), LOCKED_ACTIVE_FILL)) << std::hex << fill_of(1);  // "60", selected
        EXPECT_TRUE(near(fill_of(5), LOCKED_ACTIVE_FILL));                           // CAMERA, selected
        EXPECT_EQ(fill_of(2), idle_clicks);                                           // CLICKS, free
        for (int i : locked) {
            const RectF& r = settings_panel_button_rects()[i];
            // A cover of 60 % over label and fill alike leaves about 40 % of the contrast, below
            // this limit. An idle contrast of 150, for instance, must fall under 90.
            EXPECT_LT(brightest(i), idle_contrast[i] * 6 / 10) << "button " << i;
            if (r.x + 4 < 548) {
                EXPECT_EQ(ui_cursor_at(r.x + 4, r.y + 4), CURSOR_ARROW) << "button " << i;
            }
        }
        for (int i : free_ones) {
            const RectF& r = settings_panel_button_rects()[i];
            // Equality, not a tolerance: a free button must be drawn exactly as when idle.
            EXPECT_EQ(brightest(i), idle_contrast[i]) << "button " << i;
            EXPECT_EQ(ui_cursor_at(r.x + 4, r.y + 4), CURSOR_HAND) << "button " << i;
        }
    }
    g_recorder.state.store(REC_IDLE);
    frame();
    EXPECT_EQ(fill_of(1), ACTIVE_FILL);
}

TEST_F(SettingsPanelTest, SelectedStatesFollowTheSettings) {
    g_settings.clicks = 0;
    g_settings.marquee = 7;  // any non-zero value is on
    g_settings.mic = 1;
    frame();
    EXPECT_EQ(fill_of(2), BASE_FILL);
    EXPECT_EQ(fill_of(3), ACTIVE_FILL);
    EXPECT_EQ(fill_of(9), ACTIVE_FILL);
    // The camera device button and the three folder buttons are actions without an on state, so
    // they keep the base fill.
    for (int never : {7, 10, 11, 12}) EXPECT_EQ(fill_of(never), BASE_FILL) << never;
}

TEST_F(SettingsPanelTest, MissesAndOtherButtonsAreNotTheContents) {
    // The point (350, 139) lies inside "30", so only the kind of event can make the handler refuse
    // it.
    SDL_Event right = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 350, 139, SDL_BUTTON_RIGHT);
    EXPECT_FALSE(settings_panel_event(&panel, &right, 350, 139, nullptr));
    SDL_Event up = test_mouse_button(SDL_MOUSEBUTTONUP, MAIN_ID, 350, 139);
    EXPECT_FALSE(settings_panel_event(&panel, &up, 350, 139, nullptr));
    SDL_Event gap = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 381, 139);  // between "30" and "60"
    EXPECT_FALSE(settings_panel_event(&panel, &gap, 381, 139, nullptr));
    // The rate starts at 60, so a press wrongly taken by "30" would show here.
    EXPECT_EQ(g_settings.fps.load(), 60);
    EXPECT_FALSE(g_app.dirty);
    // The edges: left/top inside, right/bottom outside.
    SDL_Event edge = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 324, 126);
    EXPECT_TRUE(settings_panel_event(&panel, &edge, 324, 126, nullptr));
    EXPECT_EQ(g_settings.fps.load(), 30);
    g_settings.fps = 60;
    // The event still carries (324, 126), but the handler must go by the coordinates passed beside
    // it. "30" spans 324 to 380 and 126 to 152, with the far edges excluded.
    EXPECT_FALSE(settings_panel_event(&panel, &edge, 380, 126, nullptr));
    EXPECT_FALSE(settings_panel_event(&panel, &edge, 324, 152, nullptr));
    EXPECT_EQ(g_settings.fps.load(), 60);
}

TEST_F(SettingsPanelTest, DefaultAndOpenAndTheFolderCaption) {
    // SetUp() empties the output folder, and an empty one stands for the default, whose caption
    // uses the platform's separator.
    EXPECT_EQ(std::string(settings_panel_folder_caption()), std::string("VIDEOS") + PLATFORM_PATH_SEPARATOR + "KELO");
    strcpy(g_settings.out, "/somewhere/else");
    EXPECT_STREQ(settings_panel_folder_caption(), "CUSTOM");
    g_recorder.state.store(REC_RECORDING);  // neither is locked
    ASSERT_TRUE(click(11));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_STREQ(g_settings.out, "");
    EXPECT_EQ(std::string(settings_panel_folder_caption()), std::string("VIDEOS") + PLATFORM_PATH_SEPARATOR + "KELO");
    // The counter is global and may hold calls from earlier tests, so only the difference counts.
    int before = g_test_open_folder_calls;
    ASSERT_TRUE(click(12));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_EQ(g_test_open_folder_calls, before + 1);
}

TEST_F(SettingsPanelTest, NoCameraShowsNoCameraAndClicksChangeNothing) {
    if (camera_enumerate() > 0) GTEST_SKIP() << "webcams are attached";
    frame();
    EXPECT_STREQ(settings_panel_camera_shown(), "NO CAMERA");
    g_settings.camera = 0;
    // With no devices there is nothing to step to: the index must stay 0, though the press is
    // still consumed and marks the settings dirty.
    ASSERT_TRUE(click(7));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_EQ(g_settings.camera.load(), 0);
}

TEST(SettingsPanelCameraLabel, PixelFontAlphabet) {
    struct Case { const char* name; const char* label; } cases[] = {
        {"HD Webcam (USB)", "HD WEBCAM (U"},
        {"", ""},
        {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKL"},
        {"tab\there", "TAB?HERE"},
        {"Caméra", "CAM??RA"},
        {"~{|}` 0", "~{|}` 0"},
        {"\x7f\x1f", "??"},
    };
    for (const Case& c : cases) {
        char out[SETTINGS_CAMERA_LABEL_CHARS + 1];
        settings_panel_camera_label(c.name, out);
        EXPECT_STREQ(out, c.label) << c.name;
    }
}

// The limit is 259 UTF-16 units, not bytes: a slash and 129 emoji make 1 + 258 = 259 units and
// fit, though they take 517 bytes; one more emoji makes 261. Malformed UTF-8, an encoded surrogate
// and an empty path are refused at any length.
TEST(SettingsPanelFolderFits, WhatTheSettingsFileHoldsWhole) {
    const std::string emoji = "\xF0\x9F\x8E\xA5";  // two UTF-16 units
    std::string emoji_129 = "/", emoji_130 = "/";
    for (int i = 0; i < 129; i++) emoji_129 += emoji;
    emoji_130 = emoji_129 + emoji;
    struct Case { std::string path; bool fits; } cases[] = {
        {"/a", true},
        {"/" + std::string(258, 'x'), true},
        {"/" + std::string(259, 'x'), false},
        {emoji_129, true},
        {emoji_130, false},
        {"/bad\xFF", false},
        {"/cut\xC3", false},
        {"/surrogate\xED\xA0\x80", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(settings_panel_folder_fits(c.path.c_str()), c.fits) << c.path.size();
}

TEST_F(SettingsPanelTest, HoverOnlyWhenDockedAndThePointerIsInside) {
    const RectF r = settings_panel_button_rects()[2];
    const uint32_t id = ui_id("CLICKS", 22);
    auto hover_of = [&]() {
        for (const ButtonAnim& a : g_button_anims.anims)
            if (a.id == id) return a.hover;
        // A negative value means the button has no animation entry, so the checks for 0 also prove
        // that it was drawn.
        return -1.0f;
    };
    // The pointer stays over CLICKS for the whole test, so only mouse_inside and the detached flag
    // decide the outcome.
    g_frame.mouse_x = r.x + 5;
    g_frame.mouse_y = r.y + 5;
    g_frame.mouse_inside = false;
    frame();
    EXPECT_EQ(hover_of(), 0.0f);
    g_frame.mouse_inside = true;
    frame();
    EXPECT_GT(hover_of(), 0.0f);
    // A detached panel's content never hovers: the pointer belongs to the main window.
    button_anims_reset(&g_button_anims);
    button_anims_next_frame(&g_button_anims);
    panel.detached = true;
    RectF content = panel_content_rect(panel.card);
    canvas_begin(target.canvas, 0, 0, 1);
    // The content is drawn directly, with the flag set by hand, so no second window is needed.
    settings_panel_draw(target.canvas, &panel, &content, nullptr);
    canvas_end(target.canvas);
    // The flag goes back before TearDown() destroys the panel, which was never really detached.
    panel.detached = false;
    EXPECT_EQ(hover_of(), 0.0f);
}

}  // namespace
