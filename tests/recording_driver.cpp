// Test driver for the end-to-end recording tests: makes recordings through the controller's
// API with given settings, optionally over a known test picture, and prints what happened.
// Main thread drives the recorder; one helper thread paints the picture.
//
//   recording_driver [--seconds S] [--set key=value]... [--region x,y,w,h] [--repeat N]
//                    [--pattern gradient|noise] [--until-failed]
//
// Prints "recording <path>" and "clock origin=<monotonic seconds>" once each recording runs;
// when it has ended, the processor time it took ("recording_cpu"), the recorder's figures
// ("stats"), "result state=<n> frames=<n> dropped=<n> status=<text> path=<path>" and last
// "finished in=<seconds>" (stop to end).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "platform/clock.h"
#include "recorder/recorder.h"
#include "recorder/zoom_camera.h"

namespace {

std::atomic<bool> g_pattern_quit;
std::atomic<bool> g_pattern_ready;

// A full-screen override-redirect window. gradient: red = x / 8, green = y / 8, blue 128,
// so a decoded pixel tells where on the screen it came from. noise: new random pixels every
// 1/60 s, which no encoder can squeeze.
void pattern_main(bool noise) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        fprintf(stderr, "recording_driver: cannot show the test picture (no display)\n");
        g_pattern_ready = true;
        return;
    }
    int screen = DefaultScreen(d);
    int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    XSetWindowAttributes attr{};
    attr.override_redirect = True;
    attr.background_pixel = BlackPixel(d, screen);
    Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attr);
    XSelectInput(d, win, ExposureMask);
    XMapRaised(d, win);
    std::vector<uint32_t> pixels((size_t)w * h);
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), w, h, 32, w * 4);
    GC gc = XCreateGC(d, win, 0, nullptr);
    uint32_t seed = 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) pixels[(size_t)y * w + x] = ((x / 8) & 255) << 16 | ((y / 8) & 255) << 8 | 128;
    XPutImage(d, win, gc, image, 0, 0, 0, 0, w, h);
    XSync(d, False);
    g_pattern_ready = true;
    while (!g_pattern_quit) {
        if (noise) {
            for (uint32_t& p : pixels) {
                seed = seed * 1664525u + 1013904223u;
                p = seed >> 8;
            }
        }
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
        XPutImage(d, win, gc, image, 0, 0, 0, 0, w, h);
        XSync(d, False);
        platform_sleep_ms(noise ? 16 : 100);
    }
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
    settings_defaults();
    double seconds = 2;
    int repeat = 1;
    bool until_failed = false;
    const char* pattern = nullptr;
    CaptureRegion region{};
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--set") && i + 1 < argc) {
            settings_apply_line(argv[++i]);
        } else if (!strcmp(argv[i], "--region") && i + 1 < argc) {
            region.enabled = sscanf(argv[++i], "%d,%d,%d,%d", &region.x, &region.y, &region.w, &region.h) == 4;
        } else if (!strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--pattern") && i + 1 < argc) {
            pattern = argv[++i];
        } else if (!strcmp(argv[i], "--until-failed")) {
            until_failed = true;
        } else {
            fprintf(stderr, "recording_driver: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    // The picker is what sets small regions in the program; the settings file keeps only
    // regions of 64 pixels and more.
    if (region.enabled) g_settings.region = region;
    std::thread painter;
    if (pattern) {
        painter = std::thread(pattern_main, strcmp(pattern, "noise") == 0);
        while (!g_pattern_ready) platform_sleep_ms(10);
        platform_sleep_ms(200);
    }
    for (int run = 0; run < repeat; run++) {
        const double asked = platform_monotonic_seconds();
        recording_start(zoom_level_factor(g_settings.zoom));
        while (g_recorder.state.load() == REC_STARTING) platform_sleep_ms(5);
        if (g_recorder.state.load() == REC_RECORDING) {
            printf("recording %s\n", g_recorder.path);
            // From the start request to the recording's clock: what the user waits for.
            printf("started in=%.3f\n", platform_monotonic_seconds() - asked);
            // The recording's clock (monotonic seconds) at its first slot, for timing benchmarks.
            printf("clock origin=%.6f\n", g_recorder.clock_origin);
            fflush(stdout);
        }
        const double cpu_start = process_cpu_seconds();
        const double wall_start = platform_monotonic_seconds();
        const double end = wall_start + seconds;
        while (platform_monotonic_seconds() < end && recording_is_active()) platform_sleep_ms(10);
        if (until_failed)
            while (recording_is_active()) platform_sleep_ms(10);
        // The processor time of the recording itself, without set-up and finishing the file.
        printf("recording_cpu seconds=%.3f wall=%.3f\n", process_cpu_seconds() - cpu_start,
               platform_monotonic_seconds() - wall_start);
        recording_stop();
        const double stopped = platform_monotonic_seconds();
        while (recording_is_active()) platform_sleep_ms(5);
        const double finished = platform_monotonic_seconds() - stopped;
        recording_join();
        printf("stats repeated=%d late=%d slow_grab=%d replaced=%d encoder=%d grab_ms=%.2f grab_p99_ms=%.1f "
               "grab_max_ms=%.2f regrabs=%d\n",
               g_recorder.frames_reused.load(), g_recorder.dropped_late.load(), g_recorder.dropped_slow_grab.load(),
               g_recorder.dropped_composer.load(),
               g_recorder.dropped_encoder.load(), g_recorder.grab_delay_mean_us.load() / 1000.0,
               g_recorder.grab_delay_p99_us.load() / 1000.0, g_recorder.grab_delay_max_us.load() / 1000.0, g_recorder.grabs_repeated.load());
        printf("result state=%d frames=%d dropped=%d status=%s path=%s\n", g_recorder.state.load(),
               g_recorder.frames.load(), g_recorder.frames_dropped.load(),
               g_recorder.status[0] ? g_recorder.status : "-", g_recorder.path);
        // From the stop request to the finished file (what the user waits for "SAVED").
        printf("finished in=%.3f\n", finished);
        fflush(stdout);
    }
    g_pattern_quit = true;
    if (painter.joinable()) painter.join();
    // The process's processor time over all its threads, for the benchmark.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("cpu user=%.3f sys=%.3f maxrss_kb=%ld\n", usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6,
           usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6, usage.ru_maxrss);
    return 0;
}
