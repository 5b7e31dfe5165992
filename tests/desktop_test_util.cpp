#include "tests/desktop_test_util.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>

#include "platform/clock.h"
#include "tests/recording_test_util.h"
// After gtest (through the recording helpers): Xlib's macros would break its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace desktop_test {

bool xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    int status = -1;
    rec_test::run(args, {}, &status);
    return status == 0;
}

bool wait_for(const std::function<bool()>& cond, double timeout_s) {
    double end = platform_monotonic_seconds() + timeout_s;
    for (;;) {
        if (cond()) return true;
        if (platform_monotonic_seconds() > end) return false;
        platform_sleep_ms(20);
    }
}

unsigned lock_state() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    Window root = DefaultRootWindow(d), r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(d);
    return mask & (MASK_CAPS_LOCK | MASK_NUM_LOCK);
}

void release_keys() {
    xdo({"keyup", "ctrl", "alt", "shift", "r", "equal", "plus", "minus", "KP_Add", "KP_Subtract", "Escape"});
    unsigned locks = lock_state();
    if (locks & MASK_CAPS_LOCK) xdo({"key", "Caps_Lock"});
    if (locks & MASK_NUM_LOCK) xdo({"key", "Num_Lock"});
}

bool CountingWindow::open(int x, int y, int w, int h, bool gradient) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    int screen = DefaultScreen(display_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // placed exactly where asked, with or without a window manager
    attrs.event_mask = ButtonPressMask | ExposureMask;
    attrs.background_pixel = BlackPixel(display_, screen);
    window_ = XCreateWindow(display_, RootWindow(display_, screen), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &attrs);
    XStoreName(display_, window_, "wheel counter");
    if (gradient) {
        Pixmap pixmap = XCreatePixmap(display_, window_, (unsigned)w, (unsigned)h, (unsigned)DefaultDepth(display_, screen));
        XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), (unsigned)DefaultDepth(display_, screen),
                                     ZPixmap, 0, (char*)malloc((size_t)w * h * 4), (unsigned)w, (unsigned)h, 32, 0);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                XPutPixel(image, i, j, ((unsigned long)((x + i) / 8) << 16) | ((unsigned long)((y + j) / 8) << 8) | 128);
        GC gc = XCreateGC(display_, pixmap, 0, nullptr);
        XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
        XFreeGC(display_, gc);
        XDestroyImage(image);
        XSetWindowBackgroundPixmap(display_, window_, pixmap);
        XFreePixmap(display_, pixmap);
    }
    XMapRaised(display_, window_);
    XSync(display_, False);
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void CountingWindow::loop() {
    while (!stop_) {
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == ButtonPress && e.xbutton.button < 16) counts_[e.xbutton.button]++;
        }
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, 20);
    }
}

void CountingWindow::close() {
    if (!display_) return;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    display_ = nullptr;
    window_ = 0;
}

int CountingWindow::presses(unsigned button) const { return button < 16 ? counts_[button].load() : 0; }

bool KeyHolder::hold(const char* keysym_name, unsigned modifiers) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
    XGrabKey(display_, code, modifiers, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    return code != 0;
}

void KeyHolder::release() {
    if (!display_) return;
    XCloseDisplay(display_);
    display_ = nullptr;
}

int KeyHolder::presses() {
    while (display_ && XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == KeyPress) count_++;
    }
    return count_;
}

}  // namespace desktop_test
