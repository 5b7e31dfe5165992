// Benchmark load: a full-screen window whose whole picture scrolls every 1/60 s, like a
// page being scrolled, so every frame of a recording has new content. Own X connection.
//
//   recording_animator [seconds]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 60;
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

    // A picture twice the screen's width: gradients with blocks of "text" on them.
    const int pw = w * 2;
    std::vector<uint32_t> pixels((size_t)pw * h);
    uint32_t seed = 7;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < pw; x++)
            pixels[(size_t)y * pw + x] = ((x / 4) & 255) << 16 | ((y / 4) & 255) << 8 | ((x + y) / 8 & 255);
    for (int i = 0; i < 4000; i++) {
        seed = seed * 1664525u + 1013904223u;
        int bx = (int)(seed % (uint32_t)(pw - 40)), by = (int)((seed >> 12) % (uint32_t)(h - 12));
        uint32_t colour = seed * 2654435761u;
        for (int y = by; y < by + 10; y++)
            for (int x = bx; x < bx + 6 + (int)(seed % 30); x++)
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

    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long frame = 0;; frame++) {
        // Scrolls 6 pixels a frame and wraps around.
        const int offset = (int)((frame * 6) % w);
        XCopyArea(d, picture, win, gc, offset, 0, w, h, 0, 0);
        XSync(d, False);
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
        timespec next = start;
        long long ns = (long long)(frame + 1) * 1000000000LL / 60;
        next.tv_sec += ns / 1000000000LL;
        next.tv_nsec += ns % 1000000000LL;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec++;
            next.tv_nsec -= 1000000000L;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9 > seconds) break;
    }
    XFreePixmap(d, picture);
    XFreeGC(d, gc);
    XCloseDisplay(d);
    return 0;
}
