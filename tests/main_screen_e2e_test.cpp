// The main screen in a real window on a virtual screen, driven with xdotool: the record
// button and its status line, zoom buttons and keys, FULL, the settings panel keys.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "draw/canvas.h"
#include "draw/pixel_font.h"
#include "platform/clock.h"
#include "tests/app_test_util.h"

namespace {

class MainScreen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "run inside tools/with-servers.sh";
        root = make_temp_folder("screen");
        appdata = root + "/appdata";
        videos = root + "/videos";
        mkdir(appdata.c_str(), 0755);
        mkdir((appdata + "/Morvanta").c_str(), 0755);
    }
    void TearDown() override {
        release_test_keys();
        if (app.pid > 0) {
            kill(app.pid, SIGTERM);
            kelo_wait(app, 30);
        }
        remove_tree(root);
    }
    void start(const std::string& settings) {
        // Keys sent to an earlier test's window can stay down in the X server, and SDL turns
        // keys held when a window gains focus into presses: release them first.
        release_test_keys();
        write_file(settings_path(), settings + "out=" + videos + "\r\nwindow=0 0 560 470 0\r\n");
        app = kelo_start({}, {"APPDATA=" + appdata, "HOME=" + root});
        window = wait_for_kelo_window(20);
        ASSERT_FALSE(window.empty()) << "windows now:\n" << run({"xwininfo", "-root", "-tree"})
                                     << "kelo alive: " << (kill(app.pid, 0) == 0);
        platform_sleep_ms(300);
    }
    static void release_test_keys() {
        run({"xdotool", "keyup", "Escape", "ctrl", "comma", "plus", "minus", "KP_Add", "KP_Subtract"});
    }
    std::string settings_path() const { return appdata + "/Morvanta/kelo.ini"; }
    std::string settings() const { return read_file(settings_path()); }
    void click(int x, int y) {
        run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        platform_sleep_ms(250);
    }
    void key(const char* name) {
        run({"xdotool", "key", "--window", window, name});
        platform_sleep_ms(250);
    }
    // Waits until the settings file holds the text (the file is written after the pass).
    bool settings_contain(const std::string& text, double timeout_s = 5) {
        double end = platform_monotonic_seconds() + timeout_s;
        while (platform_monotonic_seconds() < end) {
            if (settings().find(text) != std::string::npos) return true;
            platform_sleep_ms(50);
        }
        return false;
    }
    std::string root, appdata, videos, window;
    rec_test::Child app;
};

// Renders pixel-font text centred at (cx, y) on the window's background, as the status line.
SDL_Surface* render_status(const char* text, int width, int height, int cx, int y) {
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    SDL_SetRenderDrawColor(renderer, 14, 15, 17, 255);
    SDL_RenderClear(renderer);
    Canvas* canvas = canvas_create(renderer);
    canvas_begin(canvas, 0, 0, 1);
    Rgba dim{0.9f, 0.92f, 0.94f, 0.42f};
    canvas_pixel_text(canvas, text, (float)cx, (float)y, 1, &dim, 1);
    canvas_end(canvas);
    SDL_RenderPresent(renderer);
    canvas_destroy(canvas);
    SDL_DestroyRenderer(renderer);
    return surface;
}

// Largest per-channel difference between the screen rectangle and the surface's same rectangle.
int screen_difference(SDL_Surface* expected, int x, int y, int w, int h) {
    Display* display = XOpenDisplay(nullptr);
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, w, h, AllPlanes, ZPixmap);
    int worst = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            unsigned long got = XGetPixel(image, i, j);
            Uint32 want = ((Uint32*)((Uint8*)expected->pixels + (y + j) * expected->pitch))[x + i];
            for (int shift = 0; shift < 24; shift += 8) {
                int d = abs((int)((got >> shift) & 255) - (int)((want >> shift) & 255));
                if (d > worst) worst = d;
            }
        }
    XDestroyImage(image);
    XCloseDisplay(display);
    return worst;
}

// The recorder counts frame slots: after a stall it skips slots (time stamps jump), so the
// count is the last frame's slot + 1, which equals the number of frames when none was skipped.
int count_frame_slots(const std::string& file, int fps) {
    std::vector<double> pts = rec_test::video_packet_times(file);
    return pts.empty() ? 0 : (int)(pts.back() * fps + 0.5) + 1;
}

TEST_F(MainScreen, RecordButtonStartsAndStopsAndTheStatusLineCountsTheFrames) {
    // A region beside the window: a recording that would show the window hides it (X11).
    start("sys=0\r\nmic=0\r\nfps=30\r\npip=0\r\nregion=700 100 640 360\r\n");
    click(280, 120);  // REC
    platform_sleep_ms(2000);
    std::string files = run({"find", videos, "-name", "kelo-*.mp4"});
    ASSERT_FALSE(files.empty()) << "recording did not start";
    click(280, 120);  // STOP
    std::string file = files.substr(0, files.find('\n'));
    // The file is readable while it is being written, so wait until the count the status
    // line shows agrees with the finished file's.
    int frames = 0, difference = 255;
    char expected[64] = "";
    for (int i = 0; i < 50 && difference > 3; i++) {
        platform_sleep_ms(200);
        frames = count_frame_slots(file, 30);
        snprintf(expected, sizeof expected, "SAVED  %d FRAMES", frames);
        // The status line of a 560 x 470 window: pixel font centred at (280, 452).
        SDL_Surface* right = render_status(expected, 560, 470, 280, 452);
        difference = screen_difference(right, 150, 448, 260, 14);
        SDL_FreeSurface(right);
    }
    EXPECT_GT(frames, 30);
    EXPECT_LE(difference, 3) << expected;
    SDL_Surface* wrong = render_status("SAVED  1 FRAMES", 560, 470, 280, 452);
    EXPECT_GT(screen_difference(wrong, 150, 448, 260, 14), 40);
    SDL_FreeSurface(wrong);
}

// Stopped before its first frame (Space twice at once): no file is kept, and the status line
// says so instead of counting the frames of a file that does not exist.
TEST_F(MainScreen, ARecordingStoppedBeforeItsFirstFrameSaysNothingWasRecorded) {
    start("sys=0\r\nmic=0\r\nfps=30\r\npip=0\r\nregion=700 100 640 360\r\n");
    run({"xdotool", "key", "--window", window, "space", "space"});
    int difference = 255;
    for (int i = 0; i < 50 && difference > 3; i++) {
        platform_sleep_ms(200);
        SDL_Surface* right = render_status("NOTHING RECORDED", 560, 470, 280, 452);
        difference = screen_difference(right, 150, 448, 260, 14);
        SDL_FreeSurface(right);
    }
    EXPECT_LE(difference, 3);
    EXPECT_TRUE(run({"find", videos, "-name", "kelo-*.mp4"}).empty());
}

TEST_F(MainScreen, ZoomButtonsAndKeysStepAndClamp) {
    start("zoom=2\r\n");
    key("plus");
    EXPECT_TRUE(settings_contain("zoom=3\r\n"));
    key("KP_Add");
    EXPECT_TRUE(settings_contain("zoom=4\r\n"));
    click(280 + 70, 204);  // "+" at 4.0X: stays, but the file is written again
    EXPECT_TRUE(settings_contain("zoom=4\r\n"));
    for (int i = 0; i < 3; i++) click(280 - 70, 204);  // "-"
    EXPECT_TRUE(settings_contain("zoom=1\r\n"));
    key("minus");
    key("KP_Subtract");
    EXPECT_TRUE(settings_contain("zoom=0\r\n"));
}

TEST_F(MainScreen, FullButtonDropsTheRegionAndPanelKeysAreSaved) {
    start("region=10 10 300 200\r\n");
    click(280 + 66, 260);  // FULL
    double end = platform_monotonic_seconds() + 5;
    while (settings().find("region=") != std::string::npos && platform_monotonic_seconds() < end) platform_sleep_ms(50);
    EXPECT_EQ(settings().find("region="), std::string::npos);

    key("ctrl+comma");
    EXPECT_TRUE(settings_contain("pane=300 70 1 0"));
    key("Escape");  // closes the panel only (saved with the next change)
    EXPECT_FALSE(wait_for_kelo_window(1).empty());
    key("ctrl+comma");  // toggles it open again: Escape had closed it
    EXPECT_TRUE(settings_contain("pane=300 70 1 0"));
    key("Escape");
    click(280, 30);  // the title opens the closed panel
    EXPECT_TRUE(settings_contain("pane=300 70 1 0"));
    key("Escape");
    key("Escape");  // hides the window
    double hide_end = platform_monotonic_seconds() + 5;
    while (!run({"xdotool", "search", "--onlyvisible", "--name", "^KELO$"}).empty() &&
           platform_monotonic_seconds() < hide_end)
        platform_sleep_ms(50);
    EXPECT_TRUE(run({"xdotool", "search", "--onlyvisible", "--name", "^KELO$"}).empty());
}

// Window geometry from xdotool: x, y, width, height.
bool window_geometry(const std::string& id, int* x, int* y, int* w, int* h) {
    std::string out = run({"xdotool", "getwindowgeometry", "--shell", id});
    return sscanf(strstr(out.c_str(), "X=") ? strstr(out.c_str(), "X=") : "", "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", x, y,
                  w, h) == 4;
}

TEST_F(MainScreen, SettingsPanelDragsDetachesAndDocksBack) {
    start("");
    key("ctrl+comma");
    ASSERT_TRUE(settings_contain("pane=300 70 1 0"));
    // Drag the header 100 px left and 100 px down.
    run({"xdotool", "mousemove", "350", "81", "mousedown", "1"});
    platform_sleep_ms(100);
    for (int step = 1; step <= 10; step++) {
        run({"xdotool", "mousemove", std::to_string(350 - 10 * step), std::to_string(81 + 10 * step)});
        platform_sleep_ms(30);
    }
    run({"xdotool", "mouseup", "1"});
    EXPECT_TRUE(settings_contain("pane=200 170 1 0"));

    click(200 + 260 - 44 + 11, 170 + 11);  // detach
    EXPECT_TRUE(settings_contain("pane=200 170 1 1"));
    std::string panel_window;
    for (int i = 0; i < 50 && panel_window.empty(); i++) {
        panel_window = run({"xdotool", "search", "--onlyvisible", "--name", "^SETTINGS$"});
        platform_sleep_ms(100);
    }
    ASSERT_FALSE(panel_window.empty()) << "no detached window";
    panel_window = panel_window.substr(0, panel_window.find('\n'));
    int x, y, w, h;
    ASSERT_TRUE(window_geometry(panel_window, &x, &y, &w, &h));
    click(x + w - 44 + 11, y + 11);  // its detach button docks it back
    EXPECT_TRUE(settings_contain("pane=200 170 1 0"));
    platform_sleep_ms(300);
    EXPECT_TRUE(run({"xdotool", "search", "--onlyvisible", "--name", "^SETTINGS$"}).empty());
}

}  // namespace
