// The keyboard panel in the real program on a virtual screen, driven with xdotool: "?" opens
// it, clicking its Space keycap starts and stops a recording, a held physical key lights its
// key, shortcut rows act like their keys (zoom, settings, Ctrl+Alt+R), "?" closes it.
// Where to click comes from the panel's own layout drawn off-screen at the window's size.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "draw/text.h"
#include "keyboard/keyboard_panel.h"
#include "platform/clock.h"
#include "tests/app_test_util.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"

namespace {

// The window's pixels as 0xRRGGBB, read from the X server.
struct Grab {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(float px, float py) const {
        int i = int(px), j = int(py);
        if (i < 0 || j < 0 || i >= w || j >= h) return 0;
        return pixels[size_t(j) * size_t(w) + size_t(i)];
    }
    int count(const RectF& r, bool (*test)(uint32_t)) const {
        int n = 0;
        for (int j = int(r.y); j < int(r.y + r.h); ++j)
            for (int i = int(r.x); i < int(r.x + r.w); ++i)
                if (test(at(float(i), float(j)))) n++;
        return n;
    }
    // Written as BMP into the working folder (the build folder under ctest) to look at.
    void save(const char* name) const {
        SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
        if (!s) return;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                ((uint32_t*)((uint8_t*)s->pixels + j * s->pitch))[i] = 0xFF000000u | pixels[size_t(j) * size_t(w) + size_t(i)];
        SDL_SaveBMP(s, name);
        SDL_FreeSurface(s);
    }
};

Grab grab(int x, int y, int w, int h) {
    Grab g;
    g.x = x;
    g.y = y;
    g.w = w;
    g.h = h;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return g;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (image) {
        g.pixels.resize(size_t(w) * size_t(h));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) g.pixels[size_t(j) * size_t(w) + size_t(i)] = uint32_t(XGetPixel(image, i, j)) & 0xFFFFFF;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return g;
}

bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > tolerance) return false;
    return true;
}
bool orange(uint32_t p) {
    int r = int(p >> 16), g = int((p >> 8) & 255), b = int(p & 255);
    return r > 170 && g > 70 && g < 140 && b < 70;
}

constexpr uint32_t PANEL_BACKGROUND = 0x18181A;  // theme slot 1

// The panel as the program lays it out in a window of this logical size at scale 1.
struct Model {
    SoftTarget target{};
    Canvas* canvas = nullptr;
    TextSystem* text = nullptr;
    KeyboardPanel panel{};
    bool build(int w, int h) {
        if (!soft_target_create(&target, w, h)) return false;
        canvas = canvas_create(target.renderer);
        text = text_system_create(target.renderer);
        if (!canvas || !text) return false;
        keyboard_panel_init(&panel, SHORTCUT_GROUPS, SHORTCUT_GROUP_COUNT, shortcut_icon_draw, nullptr);
        keyboard_panel_toggle(&panel, 100);
        for (double now : {100.0, 101.0}) {
            ui_begin(float(w), float(h), 6, false);
            canvas_begin(canvas, 0, 0, 1);
            keyboard_panel_draw(&panel, canvas, text, float(w), float(h), now, 1.0f / 60, false);
            canvas_end(canvas);
            ui_end();
        }
        return true;
    }
    ~Model() {
        if (text) text_system_destroy(text);
        if (canvas) canvas_destroy(canvas);
        soft_target_destroy(&target);
    }
    RectF keycap(int row, int index) {
        RectF r = keyboard_panel_row_rect(&panel, 0, row);
        float x = r.x + 8;
        ChordTokens t;
        chord_tokens_begin(&t, SHORTCUT_GROUPS[0].entries[row].chord);
        while (chord_tokens_next(&t)) {
            if (t.index > 0) x += CHORD_GAP;
            float w = keycap_width(text, canvas, t.token, SHORTCUT_CAP_HEIGHT);
            if (t.index == index) return RectF{x, r.y + 2, w, SHORTCUT_CAP_HEIGHT};
            x += w;
        }
        return RectF{0, 0, 0, 0};
    }
};

class KeyboardPanelE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "run inside tools/with-servers.sh";
        root = make_temp_folder("keys");
        appdata = root + "/appdata";
        videos = root + "/videos";
        mkdir(appdata.c_str(), 0755);
        mkdir((appdata + "/Morvanta").c_str(), 0755);
    }
    void TearDown() override {
        release_keys();
        if (app.pid > 0) {
            kill(app.pid, SIGTERM);
            kelo_wait(app, 60);
        }
        remove_tree(root);
    }
    static void release_keys() { run({"xdotool", "keyup", "q", "shift", "slash", "question", "ctrl", "alt"}); }
    // A region away from the window, so the window never lies over what is recorded.
    void start(const std::string& extra = "") {
        release_keys();
        write_file(settings_path(), "sys=0\r\nmic=0\r\nfps=30\r\npip=0\r\nzoom=2\r\nregion=1000 500 320 240\r\nout=" + videos +
                                        "\r\nwindow=0 0 560 470 0\r\n" + extra);
        app = kelo_start({}, {"APPDATA=" + appdata, "HOME=" + root});
        window = wait_for_kelo_window(20);
        ASSERT_FALSE(window.empty()) << "kelo alive: " << (kill(app.pid, 0) == 0);
        std::string out = run({"xdotool", "getwindowgeometry", "--shell", window});
        const char* at = strstr(out.c_str(), "X=");
        ASSERT_TRUE(at && sscanf(at, "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &wx, &wy, &ww, &wh) == 4) << out;
        ASSERT_TRUE(model.build(ww, wh));
        platform_sleep_ms(300);
    }
    std::string settings_path() const { return appdata + "/Morvanta/kelo.ini"; }
    bool settings_contain(const std::string& text, double timeout_s = 10) {
        double end = platform_monotonic_seconds() + timeout_s;
        while (platform_monotonic_seconds() < end) {
            if (read_file(settings_path()).find(text) != std::string::npos) return true;
            platform_sleep_ms(50);
        }
        return false;
    }
    Grab screen() { return grab(wx, wy, ww, wh); }
    // Waits until the window shows the panel (or no longer does).
    bool panel_shown(bool shown, double timeout_s = 10) {
        RectF r = model.panel.rect;
        double end = platform_monotonic_seconds() + timeout_s;
        while (platform_monotonic_seconds() < end) {
            bool now = near(screen().at(r.x + r.w * 0.6f, r.y + 30), PANEL_BACKGROUND, 2);
            if (now == shown) return true;
            platform_sleep_ms(50);
        }
        return false;
    }
    void key(const char* name) { run({"xdotool", "key", "--window", window, name}); }
    void click(float x, float y) {
        std::string sx = std::to_string(wx + int(x)), sy = std::to_string(wy + int(y));
        run({"xdotool", "mousemove", sx, sy, "click", "1"});
    }
    void click(const RectF& r, float fx = 0.5f) { click(r.x + r.w * fx, r.y + r.h / 2); }
    std::vector<std::string> recordings() {
        std::vector<std::string> files;
        std::string out = run({"find", videos, "-name", "kelo-*.mp4"});
        for (size_t p = 0; p < out.size();) {
            size_t nl = out.find('\n', p);
            if (nl == std::string::npos) nl = out.size();
            if (nl > p) files.push_back(out.substr(p, nl - p));
            p = nl + 1;
        }
        return files;
    }
    // Waits for a recording file beyond the `known` ones; "" on time-out.
    std::string new_recording(size_t known, double timeout_s = 20) {
        double end = platform_monotonic_seconds() + timeout_s;
        while (platform_monotonic_seconds() < end) {
            std::vector<std::string> files = recordings();
            if (files.size() > known) return files.back();
            platform_sleep_ms(100);
        }
        return "";
    }
    // A stopped recording is a finished MP4 (its index written) that no longer grows.
    bool finished(const std::string& file, double timeout_s = 60) {
        double end = platform_monotonic_seconds() + timeout_s;
        while (platform_monotonic_seconds() < end) {
            std::string d = rec_test::probe_value(rec_test::probe(file, "", "format=duration"), "duration");
            if (!d.empty() && atof(d.c_str()) > 0.3) {
                long size = file_size(file);
                platform_sleep_ms(1500);
                if (file_size(file) == size) return true;
            }
            platform_sleep_ms(200);
        }
        return false;
    }
    static long file_size(const std::string& file) {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 ? long(st.st_size) : -1;
    }

    std::string root, appdata, videos, window;
    rec_test::Child app;
    int wx = 0, wy = 0, ww = 0, wh = 0;
    Model model;
};

TEST_F(KeyboardPanelE2e, OpensRecordsLightsAndCloses) {
    start();
    ASSERT_FALSE(panel_shown(true, 0.5)) << "the panel is closed at start";
    key("question");
    ASSERT_TRUE(panel_shown(true)) << "\"?\" opens the panel";
    platform_sleep_ms(600);  // past the slide-in and the rows' dissolve
    Grab open = screen();
    open.save("keyboard-e2e-open.bmp");

    // The Space keycap of the first row starts a recording: the file appears.
    RectF space = model.keycap(0, 0);
    ASSERT_GT(space.w, 0);
    click(space);
    std::string file = new_recording(0);
    ASSERT_FALSE(file.empty()) << "clicking the Space keycap did not start a recording";
    EXPECT_TRUE(panel_shown(true, 0.5)) << "the panel stays open";
    platform_sleep_ms(1500);
    click(space);
    bool stopped = finished(file);
    EXPECT_TRUE(stopped) << "clicking it again did not stop the recording";
    if (!stopped) {
        long a = file_size(file);
        platform_sleep_ms(1000);
        screen().save("keyboard-e2e-stop.bmp");
        ADD_FAILURE() << file << " grows from " << a << " to " << file_size(file) << " bytes in 1 s; ffprobe: "
                      << run({"ffprobe", "-v", "error", "-show_entries", "format=duration", file});
    }
    EXPECT_EQ(recordings().size(), 1u);

    // A physical key held down lights its key on the keyboard (Q, row 1).
    RectF q = keyboard_panel_key_rect(&model.panel, 16);
    EXPECT_EQ(open.count(q, orange), 0);
    run({"xdotool", "mousemove", std::to_string(wx + int(q.x) + 2), std::to_string(wy + int(q.y) - 30)});
    run({"xdotool", "keydown", "q"});
    int lit = 0;
    Grab held;
    for (int i = 0; i < 60 && lit < 10; ++i) {
        platform_sleep_ms(50);
        held = screen();
        lit = held.count(q, orange);
    }
    run({"xdotool", "keyup", "q"});
    held.save("keyboard-e2e-held.bmp");
    EXPECT_GE(lit, 10) << "the held Q key is not lit";
    RectF w = keyboard_panel_key_rect(&model.panel, 17);
    EXPECT_EQ(held.count(w, orange), 0) << "W lit too";

    key("question");
    EXPECT_TRUE(panel_shown(false)) << "\"?\" closes the panel";
    platform_sleep_ms(400);
    screen().save("keyboard-e2e-closed.bmp");
    EXPECT_FALSE(wait_for_kelo_window(1).empty()) << "the window stays";
}

TEST_F(KeyboardPanelE2e, ShortcutRowsActLikeTheirKeys) {
    start();
    key("question");
    ASSERT_TRUE(panel_shown(true));
    platform_sleep_ms(600);

    // "+" and "-" of the zoom row change the zoom (written to the settings file).
    RectF zoom = model.keycap(1, 0);
    click(zoom, 0.25f);
    EXPECT_TRUE(settings_contain("zoom=3\r\n"));
    click(zoom, 0.75f);
    click(model.keycap(4, 2), 0.75f);  // the "-" of Ctrl+Alt+plus/minus
    EXPECT_TRUE(settings_contain("zoom=1\r\n"));

    // Ctrl+comma opens the settings panel (its open state is saved).
    click(keyboard_panel_row_rect(&model.panel, 0, 6));
    EXPECT_TRUE(settings_contain("pane=300 70 1 0"));

    // Ctrl+Alt+R, clicked, starts and stops a recording as the hotkey does.
    click(model.keycap(3, 2));
    std::string file = new_recording(0);
    ASSERT_FALSE(file.empty()) << "Ctrl+Alt+R did not start a recording";
    platform_sleep_ms(1500);
    click(keyboard_panel_row_rect(&model.panel, 0, 3));
    EXPECT_TRUE(finished(file));

    // The keyboard's Esc key closes the panel only; the window stays.
    RectF esc = keyboard_panel_key_rect(&model.panel, 0);
    click(esc);
    EXPECT_TRUE(panel_shown(false));
    platform_sleep_ms(500);
    EXPECT_FALSE(wait_for_kelo_window(1).empty());
}

}  // namespace
