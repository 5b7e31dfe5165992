// Figures of the desktop overlays on the virtual screen (run inside tools/with-servers.sh,
// optionally with a compositing manager: overlay_bench --compositor):
//  - picker open-to-visible: from the call of pick_region until a screenshot shows the
//    desktop dimmed;
//  - picker repaint while dragging: one full-monitor paint and push;
//  - overlay CPU: main-thread CPU of overlay_update + overlay_tick called at 60 Hz for a
//    region recording's rectangle, with and without the webcam preview.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/settings.h"
#include "overlays/recording_overlay.h"
#include "overlays/region_picker.h"
#include "platform/clock.h"
#include "platform/text_services.h"
#include "platform/video_devices.h"
#include "recorder/camera_capture.h"

extern char** environ;

namespace {

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double g_open_at;
double g_visible_after;
Display* g_display;

// Called by the picker's loop: ends it once the dimmed desktop is on screen.
bool until_visible(void*) {
    XImage* image = XGetImage(g_display, DefaultRootWindow(g_display), 5, 1075, 1, 1, AllPlanes, ZPixmap);
    bool dimmed = false;
    if (image) {
        unsigned long p = XGetPixel(image, 0, 0);
        dimmed = (p & 0xFF) < 0x60;  // the desktop below is 0xA0 in blue
        XDestroyImage(image);
    }
    if (dimmed) g_visible_after = platform_monotonic_seconds() - g_open_at;
    return !dimmed && platform_monotonic_seconds() - g_open_at < 10;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void overlay_cpu(bool pip, double seconds) {
    g_settings.pip = pip;
    CaptureRect rect;
    // Room below for the preview.
    rect.x = 200;
    rect.y = 150;
    rect.w = 1280;
    rect.h = 720;
    rect.valid.store(1);
    double cpu0 = thread_cpu_seconds(), t0 = platform_monotonic_seconds();
    int frames = 0;
    while (platform_monotonic_seconds() - t0 < seconds) {
        overlay_update(&rect, pip, 0);
        overlay_tick(platform_monotonic_seconds());
        frames++;
        platform_sleep_ms(16);
    }
    double cpu = thread_cpu_seconds() - cpu0, wall = platform_monotonic_seconds() - t0;
    bool tile = g_overlay.tile.native != nullptr;
    overlay_update(nullptr, 0, 0);
    printf("overlay at 60 Hz, 1280x720 region at 200,150, preview %s: %.2f %% of a core (main thread, %d frames%s)\n",
           pip ? "on " : "off", 100.0 * cpu / wall, frames, pip && !tile ? ", NO PREVIEW SHOWN" : "");
}

}  // namespace

int main(int argc, char** argv) {
    bool compositor = argc > 1 && strcmp(argv[1], "--compositor") == 0;
    XInitThreads();
    g_display = XOpenDisplay(nullptr);
    if (!g_display) {
        fprintf(stderr, "needs an X server (tools/with-servers.sh)\n");
        return 1;
    }
    pid_t compositor_pid = -1;
    if (compositor) {
        char* args[] = {(char*)"xcompmgr", nullptr};
        if (posix_spawnp(&compositor_pid, "xcompmgr", nullptr, nullptr, args, environ) != 0) return 1;
        platform_sleep_ms(1000);
    }
    // A known desktop: the root window in blue-grey.
    XSetWindowBackground(g_display, DefaultRootWindow(g_display), 0x6070A0);
    XClearWindow(g_display, DefaultRootWindow(g_display));
    XSync(g_display, False);
    printf("compositing manager: %s\n", compositor ? "xcompmgr" : "none");

    std::vector<double> open;
    for (int i = 0; i < 15; i++) {
        CaptureRegion region{1, 300, 200, 800, 600};
        g_visible_after = -1;
        g_open_at = platform_monotonic_seconds();
        pick_region(&region, until_visible, nullptr);
        if (g_visible_after >= 0) open.push_back(g_visible_after * 1000);
        platform_sleep_ms(100);
    }
    printf("picker open-to-visible (1920x1080, %zu runs): median %.1f ms, worst %.1f ms\n", open.size(), median(open),
           open.empty() ? 0 : *std::max_element(open.begin(), open.end()));

    // The repaint a drag causes: the whole bitmap drawn and pushed to the window.
    PickerRect monitor{0, 0, 1920, 1080};
    picker_begin(monitor, CaptureRegion{1, 300, 200, 800, 600});
    text_services_init();
    g_picker.font = text_font_create("Consolas", 15, 600);
    if (layered_window_create(&g_picker.win, "KeloPick", LAYERED_FROZEN_BACKDROP, 0, 0, 1920, 1080)) {
        layered_window_show(&g_picker.win);
        std::vector<double> paint;
        for (int i = 0; i < 60; i++) {
            g_picker.sel.r = 1100 + i;
            double t = platform_monotonic_seconds();
            picker_paint();
            paint.push_back((platform_monotonic_seconds() - t) * 1000);
        }
        printf("picker repaint while dragging: median %.1f ms\n", median(paint));
        layered_window_destroy(&g_picker.win);
    }
    text_font_destroy(g_picker.font);
    g_picker.font = nullptr;

    overlay_cpu(false, 10);
    video_devices_add_test_source("Generated", "lavfi", "testsrc2=size=1280x720:rate=30,format=yuyv422,realtime",
                                  false);
    camera_enumerate();
    g_settings.camera = 0;
    camera_run(true);
    platform_sleep_ms(1500);
    overlay_cpu(true, 10);
    camera_run(false);
    overlay_shutdown();

    XSetWindowBackground(g_display, DefaultRootWindow(g_display), 0);
    XClearWindow(g_display, DefaultRootWindow(g_display));
    XCloseDisplay(g_display);
    if (compositor_pid > 0) {
        kill(compositor_pid, SIGTERM);
        waitpid(compositor_pid, nullptr, 0);
    }
    return 0;
}
