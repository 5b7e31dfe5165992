// Benchmark load: a full-screen window whose whole picture scrolls like a page being
// scrolled, by default 7 pixels every 8 ms - faster than any frame rate a recording uses, so
// every frame slot of a recording has a picture newer than the slot before it, and the
// changes never beat against a 60 Hz capture clock. Own X connection.
//
//   recording_animator [seconds] [period_ms] [step_px]
// Prints "ready" once the first picture is on the screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

timespec animator_add_ns(timespec t, long long ns) {
    t.tv_sec += ns / 1000000000LL;
    t.tv_nsec += ns % 1000000000LL;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 60;
    const double period_ms = argc > 2 ? atof(argv[2]) : 8;
    const int step = argc > 3 ? atoi(argv[3]) : 7;
    if (!(period_ms > 0) || step <= 0) {
        fprintf(stderr, "recording_animator: period and step must be positive\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        fprintf(stderr, "recording_animator: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    XSetWindowAttributes attr{};
    attr.override_redirect = True;
    Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect, &attr);
    XMapRaised(d, win);

    // A picture twice the screen's width: bars of random widths and colours (so that any
    // scroll step changes even a small thumbnail of the screen, and no step brings back an
    // earlier picture) shaded from top to bottom, with blocks of "text" on them.
    const int pw = w * 2;
    std::vector<uint32_t> pixels((size_t)pw * h);
    uint32_t seed = 7;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<uint32_t> bar(pw);
    for (int x = 0; x < pw;) {
        const int width = 16 + (int)(next() % 80);
        const uint32_t colour = next() & 0xFFFFFF;
        for (int i = 0; i < width && x < pw; i++) bar[x++] = colour;
    }
    for (int y = 0; y < h; y++) {
        const uint32_t shade = 64 + 191 * (uint32_t)y / (uint32_t)h;
        for (int x = 0; x < pw; x++) {
            const uint32_t c = bar[x];
            pixels[(size_t)y * pw + x] = (((c >> 16) & 255) * shade / 255) << 16 |
                                         (((c >> 8) & 255) * shade / 255) << 8 | ((c & 255) * shade / 255);
        }
    }
    const int blocks = (int)((long long)pw * h / 1000);
    for (int i = 0; i < blocks; i++) {
        const uint32_t r = next();
        int bx = (int)(r % (uint32_t)(pw - 40)), by = (int)(next() % (uint32_t)(h - 12));
        uint32_t colour = next();
        for (int y = by; y < by + 10; y++)
            for (int x = bx; x < bx + 6 + (int)(r % 30); x++)
                if ((x ^ y) & 1) pixels[(size_t)y * pw + x] = colour;
    }
    Pixmap picture = XCreatePixmap(d, win, pw, h, DefaultDepth(d, screen));
    GC gc = XCreateGC(d, win, 0, nullptr);
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), pw, h, 32, pw * 4);
    XPutImage(d, picture, gc, image, 0, 0, 0, 0, pw, h);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(d, False);

    const long long period_ns = (long long)(period_ms * 1e6);
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long late = 0;
    long frame = 0;
    for (;; frame++) {
        const int offset = (int)((frame * step) % w);
        XCopyArea(d, picture, win, gc, offset, 0, w, h, 0, 0);
        XSync(d, False);
        if (frame == 0) {
            // The picture took a while to make; whoever waits for the load can start now.
            printf("ready\n");
            fflush(stdout);
        }
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
        // Steps keep to their own clock; one that comes late is counted.
        timespec next = animator_add_ns(start, (frame + 1) * period_ns);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) late++;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9 > seconds) break;
    }
    fprintf(stderr, "recording_animator: %ld steps, %ld late\n", frame + 1, late);
    XFreePixmap(d, picture);
    XFreeGC(d, gc);
    XCloseDisplay(d);
    return 0;
}
