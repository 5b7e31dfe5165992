// The settings panel where only Linux can test it: the camera entry against generated camera
// sources (libavdevice), and the folder picker through a fake chooser program. Test main thread.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cursor/cursor_state.h"
#include "tests/settings_panel_fixture.h"

namespace {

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

}  // namespace
