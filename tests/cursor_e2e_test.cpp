// The program's own cursor in the real program on a virtual screen, driven with xdotool: the
// X server's pointer image (XFixes) is empty over the main window and back outside it, over
// the detached settings window and once the window is hidden; the window shows the tipped
// cursor at the pointer over the record button and nothing of it once the pointer has left.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cursor/cursor_shapes.h"
#include "cursor/cursor_state.h"
#include "platform/clock.h"
#include "tests/app_test_util.h"

namespace {

constexpr int WINDOW_W = 560, WINDOW_H = 470;

bool wait_until(const std::function<bool()>& condition, double timeout_s) {
    double end = platform_monotonic_seconds() + timeout_s;
    while (platform_monotonic_seconds() < end) {
        if (condition()) return true;
        platform_sleep_ms(50);
    }
    return condition();
}

// Pixels of the X server's current pointer image that are not fully transparent.
int system_pointer_pixels() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return -1;
    int opaque = -1;
    if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
        opaque = 0;
        for (int i = 0; i < image->width * image->height; i++)
            if ((image->pixels[i] >> 24) & 0xFF) opaque++;
        XFree(image);
    }
    XCloseDisplay(display);
    return opaque;
}

// The screen's pixels (0xRRGGBB) in the rectangle.
std::vector<uint32_t> screen_pixels(int x, int y, int w, int h) {
    std::vector<uint32_t> out;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return out;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, w, h, AllPlanes, ZPixmap);
    if (image) {
        out.resize((size_t)w * h);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) out[(size_t)j * w + i] = XGetPixel(image, i, j) & 0xFFFFFF;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return out;
}

void pointer_to(int x, int y) {
    // A warp alone leaves SDL with the old position until the next relative motion.
    run({"xdotool", "mousemove", std::to_string(x - 1), std::to_string(y)});
    run({"xdotool", "mousemove_relative", "1", "0"});
}

uint32_t rgb(const Rgba& c) {
    return (uint32_t)colour_byte(c.r) << 16 | (uint32_t)colour_byte(c.g) << 8 | colour_byte(c.b);
}

class CursorE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "run inside tools/with-servers.sh";
        root = make_temp_folder("cursor");
        appdata = root + "/appdata";
        mkdir(appdata.c_str(), 0755);
        mkdir((appdata + "/Morvanta").c_str(), 0755);
        run({"xdotool", "keyup", "Escape", "ctrl", "comma"});
        pointer_to(900, 700);
        write_file(appdata + "/Morvanta/kelo.ini", "window=0 0 560 470 0\r\n");
        app = kelo_start({}, {"APPDATA=" + appdata, "HOME=" + root});
        window = wait_for_kelo_window(20);
        ASSERT_FALSE(window.empty()) << "no KELO window";
        // There is no window manager here: give the new window the focus as one would.
        run({"xdotool", "windowfocus", "--sync", window});
    }
    void TearDown() override {
        run({"xdotool", "keyup", "Escape", "ctrl", "comma"});
        if (app.pid > 0) {
            kill(app.pid, SIGTERM);
            EXPECT_EQ(kelo_wait(app, 30), 0);
        }
        remove_tree(root);
        pointer_to(900, 700);
    }
    // Window pixels in the cursor's colours, at rest or over a clickable, pressed or not.
    int cursor_coloured_pixels() {
        CursorState c;
        cursor_init(&c);
        uint32_t colours[16];
        int n = 0;
        for (float hover : {0.0f, 1.0f})
            for (float tint : {0.0f, 1.0f})
                for (int level = 0; level < 4; level++) {
                    c.hover = hover;
                    colours[n++] = rgb(cursor_colour(&c, level, 1, tint));
                }
        int count = 0;
        for (uint32_t p : screen_pixels(0, 0, WINDOW_W, WINDOW_H))
            for (uint32_t k : colours)
                if (p == k) count++;
        return count;
    }
    std::string root, appdata, window;
    rec_test::Child app;
};

// The settled look over the record button, drawn alone on black: where it has pixels, the
// screen must show exactly those (the pyramid is opaque and drawn after everything else).
int tipped_cursor_mismatches(int px, int py, int* drawn) {
    CursorState c;
    cursor_init(&c);
    c.active = true;
    c.hover = 1;
    c.spin = 0.7853982f;
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, WINDOW_W, WINDOW_H, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 0);
    SDL_RenderClear(renderer);
    Canvas* canvas = canvas_create(renderer);
    cursor_draw(canvas, &c, (float)px, (float)py, 1, 100);
    SDL_RenderPresent(renderer);
    std::vector<uint32_t> screen = screen_pixels(0, 0, WINDOW_W, WINDOW_H);
    int wrong = 0;
    *drawn = 0;
    for (int y = 0; y < WINDOW_H && !screen.empty(); y++)
        for (int x = 0; x < WINDOW_W; x++) {
            uint32_t want = ((uint32_t*)((uint8_t*)surface->pixels + y * surface->pitch))[x];
            if (!(want >> 24)) continue;
            (*drawn)++;
            uint32_t got = screen[(size_t)y * WINDOW_W + x];
            for (int shift = 0; shift < 24; shift += 8)
                if (abs((int)((got >> shift) & 255) - (int)((want >> shift) & 255)) > 2) {
                    wrong++;
                    break;
                }
        }
    canvas_destroy(canvas);
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
    return screen.empty() ? -1 : wrong;
}

TEST_F(CursorE2e, SystemPointerHiddenOverTheWindowAndBackOutside) {
    ASSERT_TRUE(wait_until([] { return system_pointer_pixels() > 0; }, 5)) << "the X server's pointer";

    pointer_to(281, 120);  // over the record button
    EXPECT_TRUE(wait_until([] { return system_pointer_pixels() == 0; }, 10)) << "system pointer still shown";
    int drawn = 0, wrong = -1;
    EXPECT_TRUE(wait_until([&] { return (wrong = tipped_cursor_mismatches(281, 120, &drawn)) <= 3; }, 10))
        << wrong << " of " << drawn << " cursor pixels differ";
    EXPECT_GT(drawn, 150);

    pointer_to(900, 700);  // outside the window
    EXPECT_TRUE(wait_until([] { return system_pointer_pixels() > 0; }, 10)) << "system pointer not back";
    int left = -1;
    EXPECT_TRUE(wait_until([&] { return (left = cursor_coloured_pixels()) == 0; }, 10))
        << left << " pixels of the cursor stayed in the window";

    // Back in, and the window hidden with Escape while the pointer is over it.
    pointer_to(200, 380);
    EXPECT_TRUE(wait_until([] { return system_pointer_pixels() == 0; }, 10));
    run({"xdotool", "key", "--window", window, "Escape"});
    EXPECT_TRUE(wait_until([] { return system_pointer_pixels() > 0; }, 10)) << "hidden window kept the pointer";
}

// The detached settings window is an ordinary window: the system pointer shows over it, also
// while the main window has the focus, and over the main window while that has none.
TEST_F(CursorE2e, DetachedSettingsWindowKeepsTheSystemPointer) {
    run({"xdotool", "key", "--window", window, "ctrl+comma"});
    platform_sleep_ms(400);
    pointer_to(300 + 260 - 44 + 11, 70 + 11);  // the panel's detach button
    run({"xdotool", "click", "1"});
    std::string panel;
    ASSERT_TRUE(wait_until(
        [&] {
            panel = run({"xdotool", "search", "--onlyvisible", "--name", "^SETTINGS$"});
            return !panel.empty();
        },
        10))
        << "no detached window";
    panel = panel.substr(0, panel.find('\n'));
    std::string geometry = run({"xdotool", "getwindowgeometry", "--shell", panel});
    int x = 0, y = 0, w = 0, h = 0;
    const char* at = strstr(geometry.c_str(), "X=");
    ASSERT_TRUE(at && sscanf(at, "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x, &y, &w, &h) == 4) << geometry;

    pointer_to(x + w / 2, y + h / 2);
    EXPECT_TRUE(wait_until([] { return system_pointer_pixels() > 0; }, 10)) << "no pointer over the settings window";
    // While the settings window has the focus the main window is not KELO's to draw on.
    run({"xdotool", "windowfocus", "--sync", panel});
    pointer_to(60, 380);
    platform_sleep_ms(300);
    EXPECT_GT(system_pointer_pixels(), 0) << "pointer hidden over the unfocused main window";
    // Focused (as a window manager does on a click), it takes the pointer over.
    run({"xdotool", "windowfocus", "--sync", window});
    EXPECT_TRUE(wait_until([] { return system_pointer_pixels() == 0; }, 10)) << "pointer shown over the main window";
    pointer_to(x + w / 2, y + h / 2);
    EXPECT_TRUE(wait_until([] { return system_pointer_pixels() > 0; }, 10)) << "focused main window hid it elsewhere";
}

}  // namespace
