// The X11 screen capture on the real server: the first grab delivers the desktop, an unchanged
// desktop counts as unchanged, a change counts where it happened and a grab of a part holds it,
// the pointer and a click shorter than a frame are reported, and the failure texts.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/screen_capture.h"
#include "tests/recording_test_util.h"
// After gtest: Xlib's macros would break its templates.
#include <X11/Xlib.h>

using namespace rec_test;

namespace {

class ScreenCaptureTest : public ::testing::Test {
protected:
    Display* d = nullptr;  // also keeps Xvfb from resetting between the steps
    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override {
        if (d) XCloseDisplay(d);
    }
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        int status = -1;
        run(args, {}, &status);
        ASSERT_EQ(status, 0);
    }
};

// Waits (taking in the desktop's reports) until rect counts as changed, or about two seconds.
bool changes_within(ScreenCapture* c, ScreenRect rect) {
    for (int i = 0; i < 40; i++) {
        if (screen_capture_changed(c, rect)) return true;
        if (screen_capture_wait(c, 50) != SCREEN_CAPTURE_TIMEOUT) return false;
    }
    return false;
}

uint32_t pixel_at(const ScreenImage& image, int x, int y) {
    return image.pixels[(size_t)(y - image.rect.y) * image.stride + (x - image.rect.x)] & 0xFFFFFF;
}

TEST_F(ScreenCaptureTest, DeliversTheDesktopThenOnlyChanges) {
    ScreenCaptureMonitor m{};
    ScreenCaptureOpenError error = SCREEN_CAPTURE_NO_DESKTOP;
    ScreenCapture* c = screen_capture_open(100, 100, &m, &error);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(error, SCREEN_CAPTURE_OPEN_OK);
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    EXPECT_EQ(m.left, 0);
    EXPECT_EQ(m.top, 0);
    EXPECT_EQ(m.width, w);
    EXPECT_EQ(m.height, h);
    const ScreenRect whole{0, 0, w, h};

    // The first grab is always new and holds the whole desktop.
    EXPECT_TRUE(screen_capture_changed(c, whole));
    ScreenImage first{};
    ASSERT_EQ(screen_capture_grab(c, 0, whole, &first), SCREEN_CAPTURE_NEW_IMAGE);
    ASSERT_NE(first.pixels, nullptr);
    EXPECT_EQ(first.rect.x, 0);
    EXPECT_EQ(first.rect.w, w);
    EXPECT_EQ(first.rect.h, h);
    EXPECT_GE(first.stride, w);
    const uint32_t desktop = pixel_at(first, 230, 170);
    // Nothing changed since: the wait runs out and nothing counts as changed.
    EXPECT_EQ(screen_capture_wait(c, 100), SCREEN_CAPTURE_TIMEOUT);
    EXPECT_FALSE(screen_capture_changed(c, whole));

    // A red window appears: its place counts as changed, a place far from it does not, and a
    // grab of a part holds the window's pixels where it is.
    XSetWindowAttributes attr{};
    attr.override_redirect = True;
    attr.background_pixel = 0xFF0000;
    Window win = XCreateWindow(d, DefaultRootWindow(d), 200, 150, 64, 48, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attr);
    XMapRaised(d, win);
    XSync(d, False);
    const ScreenRect part{190, 140, 100, 80};
    EXPECT_TRUE(changes_within(c, part));
    EXPECT_FALSE(screen_capture_changed(c, ScreenRect{w - 60, h - 60, 50, 50}));
    ScreenImage grabbed{};
    ASSERT_EQ(screen_capture_grab(c, 1, part, &grabbed), SCREEN_CAPTURE_NEW_IMAGE);
    EXPECT_EQ(grabbed.rect.x, 190);
    EXPECT_EQ(grabbed.rect.y, 140);
    EXPECT_EQ(grabbed.rect.w, 100);
    EXPECT_EQ(grabbed.rect.h, 80);
    EXPECT_EQ(pixel_at(grabbed, 230, 170), 0xFF0000u);
    EXPECT_EQ(pixel_at(grabbed, 195, 145), desktop) << "outside the window";
    // The first image is another one and still shows the desktop as it was.
    EXPECT_EQ(pixel_at(first, 230, 170), desktop);
    EXPECT_FALSE(screen_capture_changed(c, part));

    // Drawing inside a window (not only mapping one) counts as a change of the desktop.
    GC gc = XCreateGC(d, win, 0, nullptr);
    XSetForeground(d, gc, 0x0000FF);
    XFillRectangle(d, win, gc, 0, 0, 64, 48);
    XSync(d, False);
    EXPECT_TRUE(changes_within(c, part));
    ASSERT_EQ(screen_capture_grab(c, 2, part, &grabbed), SCREEN_CAPTURE_NEW_IMAGE);
    EXPECT_EQ(pixel_at(grabbed, 230, 170), 0x0000FFu);

    // A rectangle reaching past the monitor is cut to it.
    ASSERT_EQ(screen_capture_grab(c, 0, ScreenRect{-10, -20, 300, 200}, &grabbed), SCREEN_CAPTURE_NEW_IMAGE);
    EXPECT_EQ(grabbed.rect.x, 0);
    EXPECT_EQ(grabbed.rect.y, 0);
    EXPECT_EQ(grabbed.rect.w, 290);
    EXPECT_EQ(grabbed.rect.h, 180);
    EXPECT_EQ(pixel_at(grabbed, 230, 170), 0x0000FFu);
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XSync(d, False);
    screen_capture_close(c);
}

TEST_F(ScreenCaptureTest, PointerAndAClickBetweenTwoLooks) {
    ScreenCaptureMonitor m{};
    ScreenCapture* c = screen_capture_open(0, 0, &m, nullptr);
    ASSERT_NE(c, nullptr);
    xdotool({"mousemove", "321", "234"});
    int32_t x = 0, y = 0;
    bool down = true;
    ASSERT_TRUE(screen_capture_pointer(c, &x, &y, &down));
    EXPECT_EQ(x, 321);
    EXPECT_EQ(y, 234);
    EXPECT_FALSE(down);
    int32_t px = 0, py = 0;
    ASSERT_TRUE(screen_pointer_position(&px, &py));
    EXPECT_EQ(px, 321);
    EXPECT_EQ(py, 234);

    // Press and release both happen before the next look; the press is still reported once.
    xdotool({"click", "1"});
    XSync(d, False);
    ASSERT_TRUE(screen_capture_pointer(c, &x, &y, &down));
    EXPECT_TRUE(down);
    ASSERT_TRUE(screen_capture_pointer(c, &x, &y, &down));
    EXPECT_FALSE(down);
    // Other buttons are not clicks.
    xdotool({"click", "3"});
    ASSERT_TRUE(screen_capture_pointer(c, &x, &y, &down));
    EXPECT_FALSE(down);
    screen_capture_close(c);
}

TEST_F(ScreenCaptureTest, NoServerIsNoDesktop) {
    const char* display = getenv("DISPLAY");
    std::string saved = display ? display : "";
    setenv("DISPLAY", ":999", 1);
    ScreenCaptureOpenError error = SCREEN_CAPTURE_OPEN_OK;
    EXPECT_EQ(screen_capture_open(0, 0, nullptr, &error), nullptr);
    EXPECT_EQ(error, SCREEN_CAPTURE_NO_DESKTOP);
    EXPECT_STREQ(screen_capture_open_error_text(error), "NO X SERVER");
    setenv("DISPLAY", saved.c_str(), 1);
}

// The texts name X11's own parts (not the Windows services), each its own, short and drawable
// by the pixel font (upper case, digits, space and a few signs).
TEST(ScreenCaptureTexts, OneLinuxTextPerOpenFailure) {
    const ScreenCaptureOpenError kinds[] = {SCREEN_CAPTURE_NO_DESKTOP, SCREEN_CAPTURE_NO_MONITOR,
                                            SCREEN_CAPTURE_NO_DEVICE, SCREEN_CAPTURE_DENIED,
                                            SCREEN_CAPTURE_NO_BUFFER};
    const char* expected[] = {"NO X SERVER", "NO DISPLAY", "SCREEN NOT 24-BIT", "CAPTURE DENIED", "NO SHARED MEMORY"};
    std::vector<std::string> seen;
    for (int i = 0; i < 5; i++) {
        const std::string text = screen_capture_open_error_text(kinds[i]);
        EXPECT_EQ(text, expected[i]);
        EXPECT_LE(text.size(), 20u);
        for (char ch : text) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ' || ch == '-') << text;
        for (const char* windows : {"DXGI", "D3D", "STAGING"}) EXPECT_EQ(text.find(windows), std::string::npos) << text;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
}

}  // namespace
