// The X11 screen capture on the real server: the first acquisition delivers the desktop,
// an unchanged desktop times out, a change is delivered, the pointer and a click shorter
// than a frame are reported.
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
    std::vector<uint32_t> image((size_t)w * h, 0xDEADBEEFu);

    EXPECT_EQ(screen_capture_acquire(c, 50, image.data()), SCREEN_CAPTURE_NEW_IMAGE);
    EXPECT_NE(image[0], 0xDEADBEEFu);
    // Nothing changed since: the wait runs out and the image is left alone.
    image.assign(image.size(), 0xDEADBEEFu);
    EXPECT_EQ(screen_capture_acquire(c, 50, image.data()), SCREEN_CAPTURE_TIMEOUT);
    EXPECT_EQ(image[0], 0xDEADBEEFu);

    // A red window appears: delivered, with the window's pixels where it is.
    XSetWindowAttributes attr{};
    attr.override_redirect = True;
    attr.background_pixel = 0xFF0000;
    Window win = XCreateWindow(d, DefaultRootWindow(d), 200, 150, 64, 48, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attr);
    XMapRaised(d, win);
    XSync(d, False);
    ScreenCaptureResult r = screen_capture_acquire(c, 500, image.data());
    EXPECT_EQ(r, SCREEN_CAPTURE_NEW_IMAGE);
    EXPECT_EQ(image[(size_t)170 * w + 230] & 0xFFFFFF, 0xFF0000u);
    while (screen_capture_acquire(c, 100, image.data()) != SCREEN_CAPTURE_TIMEOUT) {
    }
    // Drawing inside a window (not only mapping one) counts as a change of the desktop.
    GC gc = XCreateGC(d, win, 0, nullptr);
    XSetForeground(d, gc, 0x0000FF);
    XFillRectangle(d, win, gc, 0, 0, 64, 48);
    XSync(d, False);
    EXPECT_EQ(screen_capture_acquire(c, 500, image.data()), SCREEN_CAPTURE_NEW_IMAGE);
    EXPECT_EQ(image[(size_t)170 * w + 230] & 0xFFFFFF, 0x0000FFu);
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
    setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
