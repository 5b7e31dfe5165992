// The settings panel's content inside a docked panel on SDL's software renderer: the button
// layout and ids, every button's effect and the dirty mark, the locks while recording, the
// camera entry against generated camera sources, captions, and the folder picker through a
// fake chooser. Test main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "app/app.h"
#include "app/settings.h"
#include "app/settings_panel.h"
#include "cursor/cursor_state.h"
#include "platform/video_devices.h"
#include "recorder/camera_capture.h"
#include "recorder/recorder.h"
#include "tests/panel_test_util.h"
#include "ui/ui_context.h"

namespace {

constexpr Uint32 MAIN_ID = 1;
constexpr uint32_t ACTIVE_FILL = 0xFFBEC1C6u;  // theme slot 2
constexpr uint32_t BASE_FILL = 0xFF18181Au;    // theme slot 1
// A locked, selected button: the card's colour over 60 % of the active fill.
constexpr uint32_t LOCKED_ACTIVE_FILL = 0xFF5A5B5Eu;

bool near(uint32_t a, uint32_t b, int tolerance = 2) {
    for (int shift = 0; shift < 32; shift += 8)
        if (abs((int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF)) > tolerance) return false;
    return true;
}

class SettingsPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_canvas_create(&target, 560, 470));
        settings_defaults();
        g_settings.out[0] = 0;
        g_recorder.state.store(REC_IDLE);
        memset(&g_app, 0, sizeof g_app);
        g_frame = FrameContext{};
        g_frame.dt = 1.0f / 60;
        button_anims_reset(&g_button_anims);
        video_devices_clear_test_sources();
        panel_init(&panel, "SETTINGS", 300, 70, SETTINGS_PANEL_WIDTH, SETTINGS_PANEL_HEIGHT, settings_panel_draw,
                   settings_panel_event, nullptr);
        panel_open(&panel, 90.0);
        frame();
    }
    void TearDown() override {
        g_recorder.state.store(REC_IDLE);
        video_devices_clear_test_sources();
        camera_enumerate();
        panel_destroy(&panel);
        soft_canvas_destroy(&target);
    }
    void frame() {
        button_anims_next_frame(&g_button_anims);  // as every main-screen frame does
        soft_canvas_clear(&target);
        canvas_begin(target.canvas, 0, 0, 1);
        ui_begin(560, 470, 6, false);
        panel_frame(&panel, target.canvas, 560, 470, 100.0, false);
        ui_end();
        canvas_end(target.canvas);
    }
    // A left click at the centre of button i, routed as the main loop routes it.
    bool click(int i) {
        const RectF& r = settings_panel_button_rects()[i];
        g_app.dirty = false;
        SDL_Event e = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, (int)(r.x + r.w / 2), (int)(r.y + r.h / 2));
        bool consumed = panel_handle_event(&panel, &e, 1.0f, 100.0);
        frame();
        return consumed;
    }
    uint32_t fill_of(int i) {
        const RectF& r = settings_panel_button_rects()[i];
        return soft_canvas_pixel(&target, (int)r.x + 3, (int)r.y + 3);
    }
    SoftCanvas target{};
    FloatingPanel panel{};
};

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
        uint64_t want = (uint64_t(1) << 48) | ((uint64_t(1) << 32) + ui_id(spots[i].id_label, 20 + i));
        EXPECT_EQ(ui_widget_at(rects[i].x + 2, rects[i].y + 2), want) << spots[i].id_label;
    }
}

TEST_F(SettingsPanelTest, EveryOptionButtonChangesItsSettingAndMarksDirty) {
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
        g_recorder.state.store(recording ? REC_RECORDING : REC_IDLE);
        for (const Case& c : cases) {
            c.option->store(c.before);
            EXPECT_TRUE(click(c.index)) << c.index;
            EXPECT_TRUE(g_app.dirty) << c.index;
            EXPECT_EQ(c.option->load(), recording ? c.recording_after : c.idle_after)
                << "button " << c.index << (recording ? " while recording" : "");
        }
    }
}

TEST_F(SettingsPanelTest, SixtyWhileRecordingAtThirtyChangesNothingButIsSaved) {
    g_settings.fps = 30;
    g_recorder.state.store(REC_STARTING);
    frame();
    ASSERT_TRUE(click(1));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_EQ(g_settings.fps.load(), 30);
    EXPECT_TRUE(near(fill_of(0), LOCKED_ACTIVE_FILL));  // "30" stays selected, dimmed
    EXPECT_TRUE(near(fill_of(1), BASE_FILL));
    g_recorder.state.store(REC_IDLE);
    ASSERT_TRUE(click(1));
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
    const int locked[] = {0, 1, 5, 7, 8, 9}, free_ones[] = {2, 3, 4, 6, 10, 11, 12};
    // The brightest label pixel inside a button (its fill excluded).
    auto brightest = [&](int i) {
        const RectF& r = settings_panel_button_rects()[i];
        uint32_t fill = fill_of(i);
        int best = 0;
        for (int y = (int)r.y + 8; y < (int)(r.y + r.h) - 8; y++)
            for (int x = (int)r.x + 2; x < (int)(r.x + r.w) - 2 && x < 548; x++) {
                uint32_t p = soft_canvas_pixel(&target, x, y);
                if (p != fill) best = std::max(best, abs((int)((p >> 8) & 0xFF) - (int)((fill >> 8) & 0xFF)));
            }
        return best;
    };
    int idle_contrast[SETTINGS_PANEL_BUTTONS];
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
            EXPECT_LT(brightest(i), idle_contrast[i] * 6 / 10) << "button " << i;
            if (r.x + 4 < 548) {
                EXPECT_EQ(ui_cursor_at(r.x + 4, r.y + 4), CURSOR_ARROW) << "button " << i;
            }
        }
        for (int i : free_ones) {
            const RectF& r = settings_panel_button_rects()[i];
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
    for (int never : {7, 10, 11, 12}) EXPECT_EQ(fill_of(never), BASE_FILL) << never;
}

TEST_F(SettingsPanelTest, MissesAndOtherButtonsAreNotTheContents) {
    SDL_Event right = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 350, 139, SDL_BUTTON_RIGHT);
    EXPECT_FALSE(settings_panel_event(&panel, &right, 350, 139, nullptr));
    SDL_Event up = test_mouse_button(SDL_MOUSEBUTTONUP, MAIN_ID, 350, 139);
    EXPECT_FALSE(settings_panel_event(&panel, &up, 350, 139, nullptr));
    SDL_Event gap = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 381, 139);  // between "30" and "60"
    EXPECT_FALSE(settings_panel_event(&panel, &gap, 381, 139, nullptr));
    EXPECT_EQ(g_settings.fps.load(), 60);
    EXPECT_FALSE(g_app.dirty);
    // The edges: left/top inside, right/bottom outside.
    SDL_Event edge = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 324, 126);
    EXPECT_TRUE(settings_panel_event(&panel, &edge, 324, 126, nullptr));
    EXPECT_EQ(g_settings.fps.load(), 30);
    g_settings.fps = 60;
    EXPECT_FALSE(settings_panel_event(&panel, &edge, 380, 126, nullptr));
    EXPECT_FALSE(settings_panel_event(&panel, &edge, 324, 152, nullptr));
    EXPECT_EQ(g_settings.fps.load(), 60);
}

TEST_F(SettingsPanelTest, DefaultAndOpenAndTheFolderCaption) {
    EXPECT_STREQ(settings_panel_folder_caption(), "VIDEOS/KELO");
    strcpy(g_settings.out, "/somewhere/else");
    EXPECT_STREQ(settings_panel_folder_caption(), "CUSTOM");
    g_recorder.state.store(REC_RECORDING);  // neither is locked
    ASSERT_TRUE(click(11));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_STREQ(g_settings.out, "");
    EXPECT_STREQ(settings_panel_folder_caption(), "VIDEOS/KELO");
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
    ASSERT_TRUE(click(7));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_EQ(g_settings.camera.load(), 0);
}

TEST_F(SettingsPanelTest, CameraButtonCyclesAndShowsTheName) {
    const int real = camera_enumerate();  // generated sources are listed after real devices
    if (real + 3 > CAMERA_MAX_DEVICES) GTEST_SKIP() << "too many webcams attached";
    ASSERT_TRUE(video_devices_add_test_source("HD Webcam (USB)", "lavfi", "testsrc2=size=320x240:rate=5", false));
    ASSERT_TRUE(video_devices_add_test_source("Caméra arrière", "lavfi", "testsrc2=size=320x240:rate=5", false));
    ASSERT_TRUE(video_devices_add_test_source("third", "lavfi", "testsrc2=size=320x240:rate=5", false));
    g_settings.camera = real;
    frame();  // a camera appearing while the panel is open shows at once
    EXPECT_EQ(camera_enumerate(), real + 3);
    EXPECT_STREQ(settings_panel_camera_shown(), "HD WEBCAM (U");
    ASSERT_TRUE(click(7));
    EXPECT_EQ(g_settings.camera.load(), real + 1);
    EXPECT_STREQ(settings_panel_camera_shown(), "CAM??RA ARRI");
    g_settings.camera = real + 2;
    ASSERT_TRUE(click(7));
    EXPECT_EQ(g_settings.camera.load(), 0);  // wraps
    g_recorder.state.store(REC_RECORDING);
    ASSERT_TRUE(click(7));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_EQ(g_settings.camera.load(), 0);  // locked while recording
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

class SettingsPanelPickerTest : public SettingsPanelTest {
protected:
    void SetUp() override {
        SettingsPanelTest::SetUp();
        char tmpl[] = "/tmp/kelo-panel-picker.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(mkdir((root + "/bin").c_str(), 0755), 0);
        const char* path = getenv("PATH");
        saved_path = path ? path : "";
        setenv("PATH", (root + "/bin").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
        SettingsPanelTest::TearDown();
    }
    void chooser(const std::string& body) {
        std::string file = root + "/bin/zenity";
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s/args'\n%s\n", root.c_str(), body.c_str());
        fclose(f);
        chmod(file.c_str(), 0755);
    }
    std::string root, saved_path;
};

TEST_F(SettingsPanelPickerTest, NoChooserChangesNothing) {
    strcpy(g_settings.out, "/kept");
    ASSERT_TRUE(click(10));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_STREQ(g_settings.out, "/kept");
}

TEST_F(SettingsPanelPickerTest, PickSetsTheOutputFolder) {
    std::string dir = root + "/Clips ünïcode";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    chooser("echo '" + dir + "'");
    g_recorder.state.store(REC_RECORDING);  // takes effect at the next start; not locked
    ASSERT_TRUE(click(10));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_EQ(std::string(g_settings.out), dir);
    EXPECT_STREQ(settings_panel_folder_caption(), "CUSTOM");
    // The chooser opens in the current folder next time.
    chooser("exit 1");
    ASSERT_TRUE(click(10));
    EXPECT_EQ(std::string(g_settings.out), dir);
    FILE* f = fopen((root + "/args").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char args[1024] = {};
    fread(args, 1, sizeof args - 1, f);
    fclose(f);
    EXPECT_NE(strstr(args, ("--filename=" + dir + "/\n").c_str()), nullptr) << args;
}

TEST_F(SettingsPanelPickerTest, CancelLeavesTheFolder) {
    strcpy(g_settings.out, "/kept");
    chooser("echo /tmp; exit 1");
    ASSERT_TRUE(click(10));
    EXPECT_TRUE(g_app.dirty);
    EXPECT_STREQ(g_settings.out, "/kept");
}

// The chooser stops the frames: the program's own cursor gives the pointer back first, and
// the next frame over the window takes it again.
TEST_F(SettingsPanelPickerTest, TheChooserGetsTheSystemPointer) {
    CursorState cursor;
    cursor_init(&cursor);
    cursor_update(&cursor, 1.0f / 60, CURSOR_ARROW, 100, 100, 100.0, false);
    ASSERT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    chooser("exit 1");
    ASSERT_TRUE(click(10));
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    EXPECT_FALSE(cursor.active);
    cursor_update(&cursor, 1.0f / 60, CURSOR_ARROW, 100, 100, 100.1, false);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    cursor_shutdown(&cursor);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

TEST_F(SettingsPanelPickerTest, InputWhileTheChooserIsUpIsDropped) {
    // The main loop waits behind the chooser; SDL's queue is pumped meanwhile, and pointer or
    // key input made then must not turn into clicks afterwards. Window events stay queued.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.keysym.sym = SDLK_SPACE;
    SDL_Event press = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 10, 10);
    SDL_Event window{};
    window.type = SDL_WINDOWEVENT;
    window.window.event = SDL_WINDOWEVENT_EXPOSED;
    ASSERT_EQ(SDL_PushEvent(&key), 1);
    ASSERT_EQ(SDL_PushEvent(&press), 1);
    ASSERT_EQ(SDL_PushEvent(&window), 1);
    chooser("/bin/sleep 0.2; exit 1");
    ASSERT_TRUE(click(10));
    int keys = 0, presses = 0, windows = 0;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        keys += e.type == SDL_KEYDOWN;
        presses += e.type == SDL_MOUSEBUTTONDOWN;
        windows += e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED;
    }
    EXPECT_EQ(keys, 0);
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(windows, 1);
}

TEST_F(SettingsPanelPickerTest, AFolderTooLongToSaveIsRefused) {
    // Deeper than the settings file keeps whole (259 UTF-16 units): cutting it would send
    // recordings to a different folder.
    std::string dir = root;
    while (dir.size() < 300) {
        dir += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    chooser("echo '" + dir + "'");
    ASSERT_TRUE(click(10));
    EXPECT_STREQ(g_settings.out, "");
}

TEST_F(SettingsPanelTest, HoverOnlyWhenDockedAndThePointerIsInside) {
    const RectF r = settings_panel_button_rects()[2];
    const uint32_t id = ui_id("CLICKS", 22);
    auto hover_of = [&]() {
        for (const ButtonAnim& a : g_button_anims.anims)
            if (a.id == id) return a.hover;
        return -1.0f;
    };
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
    settings_panel_draw(target.canvas, &panel, &content, nullptr);
    canvas_end(target.canvas);
    panel.detached = false;
    EXPECT_EQ(hover_of(), 0.0f);
}

}  // namespace
