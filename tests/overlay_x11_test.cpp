// The region picker and the recording overlay on a real X server, with and without a
// compositing manager (xcompmgr): xdotool drags and keys through the picker, screenshots
// checked against the picker's colours over a known desktop, and a real region recording
// with a generated webcam whose border and preview are looked for on screen and in the video.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/settings.h"
#include "overlays/recording_overlay.h"
#include "overlays/region_picker.h"
#include "platform/clock.h"
#include "platform/video_devices.h"
#include "recorder/camera_capture.h"
#include "tests/app_test_util.h"
#include "tests/overlay_test_util.h"
#include "tests/recording_test_util.h"
// Last: Xlib's macros would break the test framework's templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using rec_test::run;

namespace {

constexpr int SCREEN_W = 1920, SCREEN_H = 1080;

// A smooth desktop picture with no red and nothing near black, so dashes and the preview's
// red frame stand out wherever they land.
uint32_t pattern(int x, int y) {
    uint32_t r = 0x50 + (uint32_t)(x * 0x60 / SCREEN_W), g = 0x50 + (uint32_t)(y * 0x60 / SCREEN_H);
    return r << 16 | g << 8 | 0xA0;
}

uint32_t dimmed(uint32_t c, uint32_t alpha) {
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) out |= ((((c >> s) & 0xFF) * (255 - alpha) + 127) / 255) << s;
    return out;
}

Display* open_display() {
    static const bool threads = XInitThreads() != 0;  // the recording thread has its own connection
    (void)threads;
    Display* d = nullptr;
    for (int i = 0; i < 50 && !d; i++) {
        d = XOpenDisplay(nullptr);
        if (!d) platform_sleep_ms(100);
    }
    return d;
}

// A screenshot of part of the root window, as 0xRRGGBB.
struct Shot {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int sx, int sy) const { return pixels[(size_t)(sy - y) * w + (sx - x)]; }
};

Shot screenshot(int x, int y, int w, int h) {
    Shot s;
    Display* d = open_display();
    if (!d) return s;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    if (image) {
        s = Shot{x, y, w, h, std::vector<uint32_t>((size_t)w * h)};
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) s.pixels[(size_t)j * w + i] = (uint32_t)XGetPixel(image, i, j) & 0xFFFFFF;
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return s;
}

uint32_t screen_pixel(int x, int y) {
    Shot s = screenshot(x, y, 1, 1);
    return s.pixels.empty() ? 0xFFFFFFFF : s.pixels[0];
}

// Frames the recording wrote before its first grab of the desktop are black (give or take
// the encoder's noise).
bool blackish(uint32_t p) { return (p >> 16) < 0x18 && ((p >> 8) & 0xFF) < 0x18 && (p & 0xFF) < 0x18; }

bool wait_for(const std::function<bool()>& condition, double timeout_s) {
    double end = platform_monotonic_seconds() + timeout_s;
    while (platform_monotonic_seconds() < end) {
        if (condition()) return true;
        platform_sleep_ms(20);
    }
    return condition();
}

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run(args);
}

// The known desktop: an override-redirect window whose background pixmap holds the pattern,
// repainted by the server itself whenever something above it goes away.
struct PatternDesktop {
    Display* d = nullptr;
    Window window = 0;
    Pixmap pixmap = 0;
    bool open() {
        d = open_display();
        if (!d) return false;
        int screen = DefaultScreen(d);
        pixmap = XCreatePixmap(d, RootWindow(d, screen), SCREEN_W, SCREEN_H, (unsigned)DefaultDepth(d, screen));
        std::vector<uint32_t> pixels((size_t)SCREEN_W * SCREEN_H);
        for (int y = 0; y < SCREEN_H; y++)
            for (int x = 0; x < SCREEN_W; x++) pixels[(size_t)y * SCREEN_W + x] = pattern(x, y);
        XImage* image = XCreateImage(d, DefaultVisual(d, screen), (unsigned)DefaultDepth(d, screen), ZPixmap, 0,
                                     (char*)pixels.data(), SCREEN_W, SCREEN_H, 32, SCREEN_W * 4);
        GC gc = XCreateGC(d, pixmap, 0, nullptr);
        XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, SCREEN_W, SCREEN_H);
        image->data = nullptr;
        XDestroyImage(image);
        XFreeGC(d, gc);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixmap = pixmap;
        window = XCreateWindow(d, RootWindow(d, screen), 0, 0, SCREEN_W, SCREEN_H, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
        XMapRaised(d, window);
        XSync(d, False);
        return wait_for([] { return screen_pixel(700, 900) == pattern(700, 900); }, 10);
    }
    ~PatternDesktop() {
        if (!d) return;
        XDestroyWindow(d, window);
        XFreePixmap(d, pixmap);
        XCloseDisplay(d);
    }
};

// xcompmgr as the compositing manager, started and stopped by process id.
struct Compositor {
    rec_test::Child child;
    bool start() {
        child = rec_test::spawn({"xcompmgr"});
        if (child.pid <= 0) return false;
        Display* d = open_display();
        bool owned = wait_for(
            [d] { return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None; }, 10);
        XCloseDisplay(d);
        platform_sleep_ms(300);  // the first full repaint
        return owned;
    }
    ~Compositor() {
        if (child.pid <= 0) return;
        kill(child.pid, SIGTERM);
        rec_test::wait_child(child);
    }
};

// What the test runs on the screen while pick_region holds the main thread.
std::atomic<double> g_deadline;
std::atomic<int> g_idle_calls;
bool idle_until_deadline(void*) {
    g_idle_calls++;
    return platform_monotonic_seconds() < g_deadline.load();
}

class OnScreen : public ::testing::TestWithParam<bool> {
protected:
    PatternDesktop desktop;
    Compositor compositor;
    bool two_monitors = false;
    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        ASSERT_TRUE(desktop.open());
        if (GetParam()) {
            ASSERT_TRUE(compositor.start()) << "xcompmgr did not take the compositing selection";
            ASSERT_TRUE(wait_for([] { return screen_pixel(700, 900) == pattern(700, 900); }, 10));
        }
    }
    void TearDown() override {
        if (two_monitors) {
            run({"xrandr", "--delmonitor", "KL"});
            run({"xrandr", "--delmonitor", "KR"});
        }
    }
    void split_screen() {
        two_monitors = true;
        run({"xrandr", "--setmonitor", "KL", "960/254x1080/286+0+0", "screen"});
        run({"xrandr", "--setmonitor", "KR", "960/254x1080/286+960+0", "none"});
    }
    // Runs the picker on the main thread while `driver` works the screen from another.
    bool pick(CaptureRegion* region, const std::function<void()>& driver) {
        g_deadline = platform_monotonic_seconds() + 40;
        g_idle_calls = 0;
        std::thread t(driver);
        bool picked = pick_region(region, idle_until_deadline, nullptr);
        g_deadline = 0;
        t.join();
        return picked;
    }
    // The picker shows once a point known to be dimmed and free of labels is.
    static bool wait_dimmed(int x = 5, int y = 1075) {
        return wait_for([x, y] { return near_rgb(screen_pixel(x, y), dimmed(pattern(x, y), 150), 2); }, 15);
    }
    static void pointer(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }
    static void key(const char* name) { xdotool({"key", name}); }
};

TEST_P(OnScreen, PickerDimsTheDesktopAndOutlinesTheSelection) {
    CaptureRegion region{1, 300, 200, 400, 300};
    Shot shot;
    pointer(900, 700);
    bool picked = pick(&region, [&] {
        ASSERT_TRUE(wait_dimmed());
        platform_sleep_ms(200);
        shot = screenshot(0, 0, SCREEN_W, SCREEN_H);
        key("Escape");
    });
    EXPECT_FALSE(picked);
    ASSERT_FALSE(shot.pixels.empty());
    auto expect_px = [&](int x, int y, uint32_t want, int tolerance) {
        EXPECT_TRUE(near_rgb(shot.at(x, y), want, tolerance))
            << "(" << x << ", " << y << ") is " << std::hex << shot.at(x, y) << ", expected " << want;
    };
    // Dimmed: black at alpha 150 over the desktop; the selection: alpha 1.
    for (int p : {0, 1}) {
        int x = p ? 1500 : 100, y = p ? 300 : 900;
        expect_px(x, y, dimmed(pattern(x, y), 150), 2);
    }
    expect_px(500, 350, dimmed(pattern(500, 350), 1), 2);
    expect_px(320, 230, dimmed(pattern(320, 230), 1), 2);
    // The outline: rows 199..200 and 499..500, columns 299..300 and 699..700.
    for (int y : {199, 200, 499, 500}) expect_px(420, y, 0xF5383A, 2);
    for (int x : {299, 300, 699, 700}) expect_px(x, 420, 0xF5383A, 2);
    expect_px(420, 198, dimmed(pattern(420, 198), 150), 2);
    expect_px(701, 420, dimmed(pattern(701, 420), 150), 2);
    // Handles at the corners and mid-points: a dark 10 x 10 rim around 8 x 8 white.
    const int hx[8] = {300, 500, 700, 300, 700, 300, 500, 700};
    const int hy[8] = {200, 200, 200, 350, 350, 500, 500, 500};
    for (int i = 0; i < 8; i++) {
        expect_px(hx[i] - 5, hy[i] - 5, 0x101216, 2);
        expect_px(hx[i] + 4, hy[i] - 5, 0x101216, 2);
        expect_px(hx[i] - 4, hy[i] - 4, 0xFFFFFF, 2);
        expect_px(hx[i] + 3, hy[i] + 3, 0xFFFFFF, 2);
    }
    // The size label above the selection and the hint at the top: dark boxes with light text.
    expect_px(300, 166, 0x101216, 2);
    expect_px(SCREEN_W / 2 - 150, 24, 0x101216, 2);
    int light = 0;
    for (int y = 166; y < 190; y++)
        for (int x = 300; x < 380; x++) light += (shot.at(x, y) & 0xFF) > 0xB0;
    EXPECT_GT(light, 30) << "no text in the size label";
}

TEST_P(OnScreen, AClickWithoutADragGivesA64SquareShiftedFromTheEdge) {
    CaptureRegion region{};
    pointer(1000, 500);
    bool picked = pick(&region, [] {
        ASSERT_TRUE(wait_dimmed());
        xdotool({"mousemove", "1900", "500", "click", "1"});
        // The outline of the new selection shows before it is accepted.
        EXPECT_TRUE(wait_for([] { return near_rgb(screen_pixel(1856, 515), 0xF5383A, 2); }, 10));
        key("Return");
    });
    EXPECT_TRUE(picked);
    EXPECT_EQ(region.enabled, 1);
    EXPECT_EQ(region.x, 1856);
    EXPECT_EQ(region.y, 500);
    EXPECT_EQ(region.w, 64);
    EXPECT_EQ(region.h, 64);
}

TEST_P(OnScreen, DragsFlipMoveToTheEdgeAndOddSizesAreStoredEven) {
    struct Case {
        const char* name;
        CaptureRegion start;
        int from_x, from_y, to_x, to_y;
        CaptureRegion want;
    } cases[] = {
        {"left edge past the right", {1, 300, 200, 400, 300}, 300, 350, 900, 350, {1, 700, 200, 200, 300}},
        {"moved against the left edge", {1, 300, 200, 400, 300}, 500, 350, 0, 300, {1, 0, 150, 400, 300}},
        {"moved against the right edge", {1, 300, 200, 400, 300}, 500, 350, 1919, 350, {1, 1520, 200, 400, 300}},
        {"drawn 301 x 201", {0, 0, 0, 0, 0}, 100, 100, 401, 301, {1, 100, 100, 300, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRegion region = c.start;
        pointer(1000, 900);
        bool picked = pick(&region, [&c] {
            ASSERT_TRUE(wait_dimmed());
            std::string fx = std::to_string(c.from_x), fy = std::to_string(c.from_y);
            std::string mx = std::to_string((c.from_x + c.to_x) / 2), my = std::to_string((c.from_y + c.to_y) / 2);
            xdotool({"mousemove", fx, fy, "mousedown", "1", "mousemove", mx, my, "mousemove", std::to_string(c.to_x),
                     std::to_string(c.to_y), "mouseup", "1"});
            platform_sleep_ms(200);
            key("Return");
        });
        EXPECT_TRUE(picked);
        EXPECT_EQ(region.enabled, c.want.enabled);
        EXPECT_EQ(region.x, c.want.x);
        EXPECT_EQ(region.y, c.want.y);
        EXPECT_EQ(region.w, c.want.w);
        EXPECT_EQ(region.h, c.want.h);
    }
}

TEST_P(OnScreen, EscapeRightClickFocusLossAndAltTabCancelAndEnterNeedsASelection) {
    struct Case {
        const char* name;
        CaptureRegion start;
        std::function<void()> act;
    } cases[] = {
        {"escape", {1, 300, 200, 400, 300}, [] { key("Escape"); }},
        {"right click", {1, 300, 200, 400, 300}, [] { xdotool({"click", "3"}); }},
        {"alt+tab", {1, 300, 200, 400, 300}, [] { key("alt+Tab"); }},
        {"another window takes the focus", {1, 300, 200, 400, 300},
         [] {
             Display* d = open_display();
             Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 100, 100, 0, 0, 0);
             XMapWindow(d, w);
             XSync(d, False);
             platform_sleep_ms(100);
             XSetInputFocus(d, w, RevertToParent, CurrentTime);
             XSync(d, False);
             platform_sleep_ms(500);
             XDestroyWindow(d, w);
             XCloseDisplay(d);
         }},
        {"enter without a selection, then escape", {0, 0, 0, 0, 0},
         [] {
             key("Return");
             platform_sleep_ms(400);
             EXPECT_TRUE(wait_dimmed()) << "Enter without a selection closed the picker";
             key("Escape");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRegion region = c.start;
        pointer(1000, 900);
        double closed_at = 0;
        bool picked = pick(&region, [&] {
            ASSERT_TRUE(wait_dimmed());
            c.act();
            // Closing gives the desktop back.
            EXPECT_TRUE(wait_for([] { return screen_pixel(5, 1075) == pattern(5, 1075); }, 10));
            closed_at = platform_monotonic_seconds();
        });
        EXPECT_FALSE(picked);
        EXPECT_EQ(region.enabled, c.start.enabled);
        EXPECT_EQ(region.x, c.start.x);
        EXPECT_EQ(region.w, c.start.w);
        EXPECT_GT(closed_at, 0);
    }
}

TEST_P(OnScreen, OnlyTheMonitorUnderThePointerIsCoveredAndARegionElsewhereIsNotPreselected) {
    split_screen();
    CaptureRegion region{1, 1100, 100, 300, 200};  // on the right monitor
    pointer(400, 500);                              // the left one
    bool picked = pick(&region, [] {
        ASSERT_TRUE(wait_dimmed(5, 1075));
        EXPECT_TRUE(near_rgb(screen_pixel(959, 700), dimmed(pattern(959, 700), 150), 2));
        EXPECT_EQ(screen_pixel(960, 700), pattern(960, 700));
        EXPECT_EQ(screen_pixel(1250, 200), pattern(1250, 200));
        // Nothing preselected: Enter does nothing, and the hint is the one without selection.
        key("Return");
        platform_sleep_ms(400);
        EXPECT_TRUE(wait_dimmed(5, 1075));
        key("Escape");
    });
    EXPECT_FALSE(picked);

    pointer(1500, 500);  // now on the right monitor: the region is preselected there
    picked = pick(&region, [] {
        ASSERT_TRUE(wait_dimmed(1900, 1075));
        EXPECT_EQ(screen_pixel(900, 700), pattern(900, 700));
        EXPECT_TRUE(near_rgb(screen_pixel(1200, 99), 0xF5383A, 2));  // its outline
        key("Return");
    });
    EXPECT_TRUE(picked);
    EXPECT_EQ(region.x, 1100);
    EXPECT_EQ(region.y, 100);
    EXPECT_EQ(region.w, 300);
}

TEST_P(OnScreen, TheCallersWindowsKeepDrawingWhileThePickerIsOpen) {
    CaptureRegion region{};
    pointer(1000, 900);
    pick(&region, [] {
        ASSERT_TRUE(wait_dimmed());
        int before = g_idle_calls.load();
        platform_sleep_ms(1000);
        // About 60 a second; a loaded machine still manages many.
        EXPECT_GT(g_idle_calls.load() - before, 10);
        key("Escape");
    });
}

// A region recording with the generated webcam, the overlay driven as the main screen does.
class OverlayRecording : public OnScreen {
protected:
    char folder[64] = "/tmp/kelo-overlay-XXXXXX";
    void SetUp() override {
        OnScreen::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NE(mkdtemp(folder), nullptr);
        ASSERT_TRUE(overlay_test_settings(folder));
        g_settings.clicks = 0;
    }
    void TearDown() override {
        overlay_shutdown();
        video_devices_clear_test_sources();
        run({"rm", "-rf", folder});
        OnScreen::TearDown();
    }
};

TEST_P(OverlayRecording, BorderOutsideDashesMovePreviewBesideAndNoneOfItInTheVideo) {
    pointer(1800, 1000);  // away from the region: no pointer dot in the video
    recording_start(1.0f);
    ASSERT_TRUE(overlay_frames_until([] { return g_recorder.state.load() == REC_RECORDING; }, 20)) << g_recorder.status;
    // Rectangle 400,200 640 x 360: the border 3 px outside it.
    ASSERT_TRUE(overlay_frames_until(
        [] { return dash_colour(screen_pixel(397, 197)) && dash_colour(screen_pixel(1042, 562)); }, 10));
    Shot a = screenshot(380, 180, 680, 400);
    for (int x = 397; x < 1043; x++) {
        for (int y : {197, 198, 199, 560, 561, 562}) ASSERT_TRUE(dash_colour(a.at(x, y))) << x << "," << y;
        EXPECT_TRUE(near_rgb(a.at(x, 196), pattern(x, 196), 2)) << x;
    }
    for (int y = 200; y < 560; y++)
        for (int x : {397, 398, 399, 1040, 1041, 1042}) ASSERT_TRUE(dash_colour(a.at(x, y))) << x << "," << y;
    // Nothing of the overlay inside the rectangle.
    for (int y = 200; y < 560; y += 7)
        for (int x = 400; x < 1040; x += 7) ASSERT_TRUE(near_rgb(a.at(x, y), pattern(x, y), 2)) << x << "," << y;

    // Click-through: the pointer over the border is over the desktop window beneath it.
    std::string under = run({"xdotool", "mousemove", "398", "198", "getmouselocation", "--shell"});
    EXPECT_NE(under.find("WINDOW=" + std::to_string(desktop.window) + "\n"), std::string::npos) << under;
    pointer(1800, 1000);
    // Top-most: a window opened over the border is covered again.
    {
        Display* d = open_display();
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x00FF00;
        Window cover = XCreateWindow(d, DefaultRootWindow(d), 380, 180, 40, 40, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(d, cover);
        XSync(d, False);
        EXPECT_TRUE(wait_for([] { return screen_pixel(410, 210) == 0x00FF00; }, 5));
        EXPECT_TRUE(overlay_frames_until([] { return dash_colour(screen_pixel(398, 198)); }, 5)) << "the border stayed covered";
        EXPECT_EQ(screen_pixel(410, 210), 0x00FF00u);  // inside the rectangle the other window shows
        XDestroyWindow(d, cover);
        XCloseDisplay(d);
    }

    // The dashes travel: leftward along the top within 0.1 s.
    overlay_frames_for(0.1);
    Shot b = screenshot(380, 180, 680, 400);
    int shift = 0;
    for (int s = 1; s <= 16 && !shift; s++) {
        bool match = true;
        for (int x = 397; x + s < 1043 && match; x++) match = b.at(x, 198) == a.at(x + s, 198);
        if (match) shift = s;
    }
    EXPECT_GT(shift, 0) << "the top dashes did not move left";

    // The preview: a 140 x 78 tile with a red frame below the bottom-right corner (margin 19).
    const int tx = 400 + 640 - 140 - 19, ty = 560 + 19;
    EXPECT_TRUE(overlay_frames_until([&] { return near_rgb(screen_pixel(tx, ty + 39), 0xF5383A, 2); }, 15))
        << "no rectangular preview at " << tx << "," << ty;
    EXPECT_TRUE(near_rgb(screen_pixel(tx + 139, ty + 39), 0xF5383A, 2));
    // The camera's first picture may still be the empty one.
    EXPECT_TRUE(overlay_frames_until([&] { return near_rgb(screen_pixel(tx + 70, ty + 39), 0x3060C0, 12); }, 15))
        << std::hex << screen_pixel(tx + 70, ty + 39);

    // Round on during the recording: a 128 x 128 disc replaces it at the next frame.
    g_settings.round = 1;
    const int rx = 400 + 640 - 128 - 19, ry = 560 + 19;
    EXPECT_TRUE(
        overlay_frames_until([&] { return near_rgb(screen_pixel(rx + 2, ry + 2), pattern(rx + 2, ry + 2), 2); }, 10))
        << "the round preview's corner does not show the desktop";
    EXPECT_TRUE(overlay_frames_until([&] { return near_rgb(screen_pixel(rx + 64, ry + 64), 0x3060C0, 12); }, 10));
    EXPECT_FALSE(near_rgb(screen_pixel(rx, ry + 64), 0xF5383A, 60));  // no red frame on a disc
    EXPECT_TRUE(near_rgb(screen_pixel(tx + 1, ty + 40), pattern(tx + 1, ty + 40), 2));  // the old tile is gone
    overlay_frames_for(1.0);

    recording_stop();
    ASSERT_TRUE(overlay_frames_until([] { return !recording_is_active(); }, 30));
    recording_join();
    overlay_frame();
    EXPECT_TRUE(wait_for([] { return screen_pixel(397, 197) == pattern(397, 197); }, 5)) << "the border stayed";
    EXPECT_EQ(screen_pixel(rx + 64, ry + 64), pattern(rx + 64, ry + 64)) << "the preview stayed";

    // No frame has a dash along its edges or anything red; the last one, long after the
    // encoder settled, shows the desktop along its edges.
    int frames = 0;
    std::vector<uint8_t> video = rec_test::decode_crop(g_recorder.path, 0, 0, 640, 360, &frames);
    ASSERT_GT(frames, 10);
    auto rgb = [&](int f, int x, int y) {
        const uint8_t* p = &video[(((size_t)f * 360 + y) * 640 + x) * 3];
        return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    };
    // A dashed border would bring its red dashes (its dark ones alternate with them); the
    // encoder's first frames after black ones can be dark themselves, so dark alone says little.
    auto foreign = [](uint32_t p) { return (p >> 16) > 0xC0 && ((p >> 8) & 0xFF) < 0x70 && (p & 0xFF) < 0x70; };
    int edge = 0, red = 0, black = 0;
    for (int f = 0; f < frames; f++) {
        // Slots before the recording thread's first grab of the desktop are black.
        if (blackish(rgb(f, 320, 20)) && blackish(rgb(f, 20, 180)) && blackish(rgb(f, 600, 340))) {
            black++;
            continue;
        }
        int before = edge;
        for (int x = 0; x < 640; x++)
            for (int y : {0, 1, 2, 357, 358, 359}) edge += foreign(rgb(f, x, y));
        if (edge > before)
            printf("frame %d of %d: edge %06X %06X, inside %06X %06X %06X\n", f, frames, rgb(f, 5, 0), rgb(f, 320, 359),
                   rgb(f, 320, 20), rgb(f, 20, 180), rgb(f, 600, 340));
        for (int y = 0; y < 360; y++)
            for (int x : {0, 1, 2, 637, 638, 639}) edge += foreign(rgb(f, x, y));
        for (int y = 0; y < 360; y += 3)
            for (int x = 0; x < 640; x += 3) {
                uint32_t p = rgb(f, x, y);
                red += (p >> 16) > 0xC0 && ((p >> 8) & 0xFF) < 0x70 && (p & 0xFF) < 0x70;
            }
    }
    if (black) printf("note: %d of %d frames precede the first grab of the desktop\n", black, frames);
    EXPECT_EQ(edge, 0) << "border colours on the video's edges";
    EXPECT_EQ(red, 0) << "red pixels (border or preview frame) in the video";
    const int last = frames - 1, tolerance = 28;  // H.264 and 4:2:0 chroma around a smooth picture
    int off = 0;
    for (int x = 0; x < 640; x += 2)
        for (int y : {0, 359}) off += !near_rgb(rgb(last, x, y), pattern(400 + x, 200 + y), tolerance);
    for (int y = 0; y < 360; y += 2)
        for (int x : {0, 639}) off += !near_rgb(rgb(last, x, y), pattern(400 + x, 200 + y), tolerance);
    EXPECT_EQ(off, 0) << "the last frame's edges are not the desktop";
}

// The real program on the known desktop: the G key and the REGION button, and the main
// window stepping aside for a recording that would show it.
class Program : public OnScreen {
protected:
    std::string root, appdata, videos, window;
    rec_test::Child app;
    void SetUp() override {
        OnScreen::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        root = make_temp_folder("overlay");
        appdata = root + "/appdata";
        videos = root + "/videos";
        mkdir(appdata.c_str(), 0755);
        mkdir((appdata + "/Morvanta").c_str(), 0755);
        mkdir(videos.c_str(), 0755);
    }
    void TearDown() override {
        if (app.pid > 0) {
            kill(app.pid, SIGTERM);
            kelo_wait(app, 30);
        }
        remove_tree(root);
        OnScreen::TearDown();
    }
    std::string settings_path() const { return appdata + "/Morvanta/kelo.ini"; }
    void start(const std::string& settings) {
        run({"xdotool", "keyup", "space", "g", "Escape", "Return"});
        write_file(settings_path(), settings + "out=" + videos + "\r\nsys=0\r\nmic=0\r\nfps=30\r\nzoom=0\r\n");
        app = kelo_start({}, {"APPDATA=" + appdata, "HOME=" + root});
        window = wait_for_kelo_window(20);
        ASSERT_FALSE(window.empty());
        platform_sleep_ms(500);
    }
    bool settings_contain(const std::string& text, double timeout_s = 10) {
        return wait_for([&] { return read_file(settings_path()).find(text) != std::string::npos; }, timeout_s);
    }
    // Keys go to the window itself, shown or hidden, as a desktop's global shortcut would
    // reach a program whose window is away.
    void key_to_window(const char* name) { xdotool({"key", "--window", window, name}); }
    static bool window_visible() {
        return !run({"xdotool", "search", "--onlyvisible", "--name", "^KELO$"}).empty();
    }
    static int overlay_windows() {
        std::string ids = run({"xdotool", "search", "--onlyvisible", "--class", "KeloOv"});
        int n = 0;
        for (char c : ids) n += c == '\n';
        return n;
    }
    std::string recording_file() {
        std::string files = run({"find", videos, "-name", "kelo-*.mp4"});
        return files.substr(0, files.find('\n'));
    }
    bool recording_finished(const std::string& file) {
        return wait_for([&] { return !rec_test::video_packet_times(file).empty() &&
                                     rec_test::probe(file, "v:0", "stream=width").find("width=") != std::string::npos; },
                        90);
    }
};

TEST_P(Program, TheGKeyAndTheRegionButtonOpenThePicker) {
    start("window=0 0 560 470 0\r\n");
    pointer(1000, 900);
    key_to_window("g");
    ASSERT_TRUE(wait_dimmed()) << "G did not open the picker";
    xdotool({"mousemove", "700", "600", "mousedown", "1", "mousemove", "900", "700", "mousemove", "1001", "801",
             "mouseup", "1"});
    platform_sleep_ms(200);
    key("Return");
    EXPECT_TRUE(settings_contain("region=700 600 300 200\r\n"));

    std::string before = read_file(settings_path());
    struct stat st_before;
    stat(settings_path().c_str(), &st_before);
    xdotool({"mousemove", "214", "260", "click", "1"});  // REGION
    ASSERT_TRUE(wait_dimmed()) << "REGION did not open the picker";
    // The saved region is preselected: its outline shows.
    EXPECT_TRUE(wait_for([] { return near_rgb(screen_pixel(800, 599), 0xF5383A, 2); }, 5));
    key("Escape");
    EXPECT_TRUE(wait_for([] { return screen_pixel(5, 1075) == pattern(5, 1075); }, 10));
    platform_sleep_ms(500);
    struct stat st_after;
    stat(settings_path().c_str(), &st_after);
    EXPECT_EQ(read_file(settings_path()), before);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_TRUE(window_visible());
}

TEST_P(Program, TheMainWindowKeepsDrawingWhileThePickerCoversTheOtherMonitor) {
    split_screen();
    start("window=1100 100 560 470 0\r\n");
    pointer(400, 500);
    key_to_window("g");
    ASSERT_TRUE(wait_dimmed(5, 1075)) << "G did not open the picker on the left monitor";
    // The REC button (200 x 64 at 180, 88 in the window) lights up under the pointer: the
    // window is drawn while the picker holds the input.
    Shot idle = screenshot(1100 + 180, 100 + 88, 200, 64);
    xdotool({"mousemove", "1380", "230", "mousemove_relative", "1", "0"});
    bool changed = wait_for(
        [&] {
            Shot now = screenshot(1100 + 180, 100 + 88, 200, 64);
            return !now.pixels.empty() && now.pixels != idle.pixels;
        },
        10);
    EXPECT_TRUE(changed) << "the main window did not redraw its hovered button";
    EXPECT_TRUE(wait_dimmed(5, 1075)) << "the picker closed";
    pointer(400, 500);
    key("Escape");
    EXPECT_TRUE(wait_for([] { return screen_pixel(5, 1075) == pattern(5, 1075); }, 10));
}

TEST_P(Program, AWholeMonitorRecordingHidesTheMainWindowAndItComesBack) {
    start("window=100 100 560 470 0\r\nmarquee=1\r\n");
    pointer(1500, 900);
    key_to_window("space");
    EXPECT_TRUE(wait_for([] { return !window_visible(); }, 10)) << "the main window stayed";
    EXPECT_TRUE(wait_for([this] { return !recording_file().empty(); }, 10));
    EXPECT_EQ(overlay_windows(), 0) << "a border on a single whole monitor";
    // Something changes on the desktop, away from where the window was, so a capture that
    // fell behind on a loaded machine still grabs the desktop.
    for (int i = 0; i < 6; i++) {
        Display* d = open_display();
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 1700, 950, 40, 40, 0, 0, 0x80C080);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        XChangeWindowAttributes(d, w, CWOverrideRedirect, &a);
        XMapRaised(d, w);
        XSync(d, False);
        platform_sleep_ms(300);
        XDestroyWindow(d, w);
        XCloseDisplay(d);
        platform_sleep_ms(300);
    }
    key_to_window("space");
    EXPECT_TRUE(wait_for([] { return window_visible(); }, 90)) << "the main window did not come back";
    std::string file = recording_file();
    ASSERT_TRUE(recording_finished(file));
    // The window's place plus some desktop to its right (which tells pre-grab black frames).
    int frames = 0;
    const int W = 700, H = 470;
    std::vector<uint8_t> video = rec_test::decode_crop(file, 100, 100, W, H, &frames);
    ASSERT_GT(frames, 5);
    int dark = 0, black = 0;
    for (int f = 0; f < frames; f++) {
        const uint8_t* frame = &video[(size_t)f * W * H * 3];
        auto rgb = [&](int x, int y) {
            const uint8_t* p = frame + ((size_t)y * W + x) * 3;
            return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        };
        if (blackish(rgb(650, 10)) && blackish(rgb(650, 235)) && blackish(rgb(690, 460))) {
            black++;  // before the first grab
            continue;
        }
        // The window is near black; the desktop behind it never is.
        for (int y = 0; y < H; y += 3)
            for (int x = 0; x < 560; x += 3) {
                uint32_t p = rgb(x, y);
                dark += (p >> 16) < 0x30 && ((p >> 8) & 0xFF) < 0x30 && (p & 0xFF) < 0x30;
            }
    }
    if (black) printf("note: %d of %d frames precede the first grab of the desktop\n", black, frames);
    if (black == frames) printf("note: the capture never grabbed the desktop (machine overloaded)\n");
    EXPECT_EQ(dark, 0) << "main-window pixels in the video";
}

TEST_P(Program, ARegionRecordingShowsTheBorderOnlyWithMarqueeAndMovesTheWindowAside) {
    // The window lies inside the region: it steps aside while the border runs.
    start("window=300 300 560 470 0\r\nmarquee=1\r\nregion=200 200 800 600\r\n");
    pointer(1500, 1000);
    key_to_window("space");
    EXPECT_TRUE(wait_for([] { return !window_visible(); }, 10));
    EXPECT_TRUE(wait_for([] { return overlay_windows() == 4; }, 10)) << overlay_windows() << " overlay windows";
    EXPECT_TRUE(wait_for([] { return dash_colour(screen_pixel(197, 197)) && dash_colour(screen_pixel(1002, 802)); }, 10));
    EXPECT_EQ(screen_pixel(200, 200), pattern(200, 200));
    key_to_window("space");
    EXPECT_TRUE(wait_for([] { return window_visible(); }, 90));
    EXPECT_TRUE(wait_for([] { return overlay_windows() == 0; }, 10));
    EXPECT_TRUE(wait_for([] { return screen_pixel(197, 197) == pattern(197, 197); }, 10));
    kill(app.pid, SIGTERM);
    EXPECT_EQ(kelo_wait(app, 30), 0);

    // marquee off: nothing on the desktop; a window beside the region stays where it is.
    run({"rm", "-rf", videos});
    mkdir(videos.c_str(), 0755);
    start("window=1200 300 560 470 0\r\nmarquee=0\r\nregion=200 200 800 600\r\n");
    key_to_window("space");
    EXPECT_TRUE(wait_for([this] { return !recording_file().empty(); }, 10));
    platform_sleep_ms(1500);
    EXPECT_TRUE(window_visible());
    EXPECT_EQ(overlay_windows(), 0);
    EXPECT_EQ(screen_pixel(197, 197), pattern(197, 197));
    key_to_window("space");
    EXPECT_TRUE(recording_finished(recording_file()));
}

INSTANTIATE_TEST_SUITE_P(Compositing, OnScreen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithCompositor" : "WithoutCompositor";
                         });
INSTANTIATE_TEST_SUITE_P(Compositing, Program, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithCompositor" : "WithoutCompositor";
                         });
INSTANTIATE_TEST_SUITE_P(Compositing, OverlayRecording, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithCompositor" : "WithoutCompositor";
                         });

}  // namespace
