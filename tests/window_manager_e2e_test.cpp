// The main window and the settings panel under a real window manager (openbox on the virtual
// screen), driven with xdotool as a desktop user: the minimum size, the caption double click,
// the close button, the docked card's last rows, settings writes, the detached panel's
// stacking and the folder path in the status line. Test main thread.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "draw/button.h"
#include "draw/canvas.h"
#include "draw/pixel_font.h"
#include "platform/clock.h"
#include "tests/app_test_util.h"
#include "tests/draw_test_util.h"
#include "ui/ui_context.h"

namespace {

bool wait_until(const std::function<bool()>& condition, double timeout_s) {
    double end = platform_monotonic_seconds() + timeout_s;
    while (true) {
        if (condition()) return true;
        if (platform_monotonic_seconds() > end) return false;
        platform_sleep_ms(50);
    }
}

struct Geometry {
    int x = -1, y = -1, w = -1, h = -1;
};

// Position and size of a window as the X server has it (xdotool's --shell output).
Geometry geometry_of(const std::string& id) {
    std::string out = "\n" + run({"xdotool", "getwindowgeometry", "--shell", id});
    auto value = [&](const char* key) {
        size_t at = out.find(std::string("\n") + key + "=");
        return at == std::string::npos ? -1 : atoi(out.c_str() + at + 2 + strlen(key));
    };
    Geometry g;
    g.x = value("X");
    g.y = value("Y");
    g.w = value("WIDTH");
    g.h = value("HEIGHT");
    return g;
}

bool is_mapped(const std::string& id) {
    return run({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The pointer does the rest; each xdotool call is one process, so timed sequences are chained.
void xdotool(const std::vector<std::string>& commands) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), commands.begin(), commands.end());
    run(argv);
}

// Window ids in the window manager's stacking order, bottom first.
std::vector<unsigned long> stacking_order() {
    std::vector<unsigned long> ids;
    std::string out = run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    size_t at = out.find('#');
    while (at != std::string::npos) {
        size_t next = out.find("0x", at);
        if (next == std::string::npos) break;
        char* end = nullptr;
        ids.push_back(strtoul(out.c_str() + next, &end, 16));
        at = end - out.c_str();
    }
    return ids;
}

// Position of a window in the window manager's stacking order (bottom first); -1 when absent.
int stacking_index(const std::string& id) {
    const unsigned long want = strtoul(id.c_str(), nullptr, 10);
    std::vector<unsigned long> order = stacking_order();
    for (int i = 0; i < (int)order.size(); i++)
        if (order[i] == want) return i;
    return -1;
}

std::string active_window() { return first_line(run({"xdotool", "getactivewindow"})); }

int desktop_of(const std::string& id) {
    std::string out = run({"xdotool", "get_desktop_for_window", id});
    return out.empty() ? -1 : atoi(out.c_str());
}

// Another program the user works in: xev's window, whose output lists the keys it receives.
struct Typist {
    rec_test::Child process;
    std::string window;
    bool open(int x, int y) {
        // Line-buffered: xev's reports arrive as they happen, not when a block fills.
        process = rec_test::spawn({"stdbuf", "-oL", "xev", "-name", "typist", "-geometry",
                                   "400x300+" + std::to_string(x) + "+" + std::to_string(y)});
        wait_until([&] {
            window = first_line(run({"xdotool", "search", "--onlyvisible", "--name", "^typist$"}));
            return !window.empty();
        }, 10);
        return !window.empty();
    }
    // Whether these keys arrived, in this order, among whatever else was pressed (xev reports
    // each press with its key name).
    bool received(const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            std::string line;
            do {
                if (rec_test::read_line_starting(process, "KeyPress event", 10).empty()) return false;
                line = rec_test::read_line_starting(process, "    state ", 10);
            } while (line.find(", " + key + ")") == std::string::npos);
        }
        return true;
    }
    ~Typist() {
        if (process.pid > 0) {
            kill(process.pid, SIGTERM);
            rec_test::wait_child(process);
        }
    }
};

// Two busy processes for the length of a test: a machine at full load, as a shared one may be.
struct Load {
    std::vector<rec_test::Child> burners;
    Load() {
        for (int i = 0; i < 2; i++) burners.push_back(rec_test::spawn({"sh", "-c", "while :; do :; done"}));
    }
    ~Load() {
        for (rec_test::Child& c : burners) {
            kill(c.pid, SIGKILL);
            rec_test::wait_child(c);
        }
    }
};

// A reference picture: the pixel-font texts the screen should show, drawn by the same canvas
// on a plain background at the window's scale. Only rectangles around them are compared.
struct Reference {
    SoftTarget target{};
    Canvas* canvas = nullptr;
    float scale = 1;
    Reference(int w, int h, float s, const Rgba& background) : scale(s) {
        test_sdl_init();
        soft_target_create(&target, w, h);
        soft_target_clear(&target, 0xFF000000u | (uint32_t)colour_byte(background.r) << 16 |
                                       (uint32_t)colour_byte(background.g) << 8 | colour_byte(background.b));
        canvas = canvas_create(target.renderer);
        canvas_begin(canvas, 0, 0, s);
    }
    ~Reference() {
        canvas_destroy(canvas);
        soft_target_destroy(&target);
    }
    // Draws the text and returns the pixel rectangle around it (2 pixels of margin).
    SDL_Rect text(const char* s, float x, float y, const Rgba& colour, int alignment) {
        float width = canvas_pixel_text(canvas, s, x, y, 1, &colour, alignment);
        float left = alignment == 1 ? x - width / 2 : alignment == 2 ? x - width : x;
        return SDL_Rect{(int)(left * scale) - 2, (int)(y * scale) - 2, (int)(width * scale) + 4,
                        (int)(7 * scale) + 4};
    }
    void finish() {
        canvas_end(canvas);
        SDL_RenderPresent(target.renderer);
    }
};

// Largest per-channel difference between the screen (window at wx, wy) and the reference.
int screen_difference(Reference& reference, int wx, int wy, const SDL_Rect& r) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 255;
    XImage* image = XGetImage(display, DefaultRootWindow(display), wx + r.x, wy + r.y, r.w, r.h, AllPlanes, ZPixmap);
    int worst = image ? 0 : 255;
    for (int j = 0; image && j < r.h; j++)
        for (int i = 0; i < r.w; i++) {
            unsigned long got = XGetPixel(image, i, j);
            uint32_t want = soft_pixel(&reference.target, r.x + i, r.y + j);
            for (int shift = 0; shift < 24; shift += 8) {
                int d = abs((int)((got >> shift) & 255) - (int)((want >> shift) & 255));
                if (d > worst) worst = d;
            }
        }
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return worst;
}

// A desktop settings manager of the test's own: it owns the screen's XSETTINGS selection and
// publishes one integer setting, as GNOME's and Xfce's do. Gone with the object.
struct SettingsManager {
    Display* display = nullptr;
    SettingsManager(const char* name, int32_t value) {
        display = XOpenDisplay(nullptr);
        if (!display) return;
        std::vector<unsigned char> data{0, 0, 0, 0};  // least significant byte first
        auto card32 = [&](uint32_t v) {
            for (int i = 0; i < 4; i++) data.push_back((unsigned char)(v >> (8 * i)));
        };
        card32(1);  // serial
        card32(1);  // one setting
        const size_t length = strlen(name);
        data.insert(data.end(), {0, 0, (unsigned char)length, (unsigned char)(length >> 8)});  // an integer
        data.insert(data.end(), name, name + length);
        while (data.size() % 4) data.push_back(0);
        card32(0);  // its last change
        card32((uint32_t)value);
        Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
        XChangeProperty(display, owner, property, property, 8, PropModeReplace, data.data(), (int)data.size());
        XSetSelectionOwner(display, XInternAtom(display, "_XSETTINGS_S0", False), owner, CurrentTime);
        XSync(display, False);
    }
    ~SettingsManager() {
        if (display) XCloseDisplay(display);
    }
};

// Counts the times the settings file was replaced or written in place (inotify).
struct WriteCounter {
    int fd = -1;
    int count = 0;
    explicit WriteCounter(const std::string& folder) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~WriteCounter() {
        if (fd >= 0) close(fd);
    }
    int writes() {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
            for (char* p = buffer; p < buffer + n;) {
                inotify_event* e = (inotify_event*)p;
                if (e->len && strcmp(e->name, "kelo.ini") == 0) count++;
                p += sizeof(inotify_event) + e->len;
            }
        return count;
    }
};

class WindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) {
            if (getenv("KELO_TEST_SERVERS")) FAIL() << "no DISPLAY inside the test servers";
            GTEST_SKIP() << "run inside tools/with-servers.sh";
        }
        root = make_temp_folder("wm");
        appdata = root + "/appdata";
        videos = root + "/videos";
        mkdir(appdata.c_str(), 0755);
        mkdir((appdata + "/Morvanta").c_str(), 0755);
        mkdir(videos.c_str(), 0755);
        resources = run({"xrdb", "-query"});
        wm = rec_test::spawn({"openbox", "--sm-disable"}, {"HOME=" + root});
        ASSERT_GT(wm.pid, 0) << "openbox could not be started";
        ASSERT_TRUE(wait_until([] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                                            std::string::npos; },
                               20))
            << "openbox did not take the screen";
        xdotool({"mousemove", "1800", "1000"});
    }
    void TearDown() override {
        stop_kelo();
        if (wm.pid > 0) {
            kill(wm.pid, SIGTERM);
            rec_test::wait_child(wm);
        }
        set_resources(resources);
        if (!root.empty()) remove_tree(root);
    }
    static void set_resources(const std::string& text) {
        std::string file = "/tmp/kelo-wm-resources";
        write_file(file, text);
        if (text.empty()) run({"xrdb", "-remove"});
        else run({"xrdb", "-load", file});
        unlink(file.c_str());
    }
    // Starts kelo with these settings lines (the output folder is the test's) at a DPI.
    void start(const std::string& settings, int dpi = 96, const std::vector<std::string>& env = {}) {
        set_resources(resources + "Xft.dpi: " + std::to_string(dpi) + "\n");
        write_file(settings_path(), settings + "out=" + videos + "\r\n");
        std::vector<std::string> full_env{"APPDATA=" + appdata, "HOME=" + root};
        full_env.insert(full_env.end(), env.begin(), env.end());
        app = kelo_start({}, full_env);
        window = wait_for_kelo_window(20);
        ASSERT_FALSE(window.empty()) << "kelo alive: " << (kill(app.pid, 0) == 0);
        // The first frames settle (the window manager places it, the panel restores).
        platform_sleep_ms(700);
    }
    void stop_kelo() {
        if (app.pid > 0) {
            kill(app.pid, SIGTERM);
            kelo_wait(app, 30);
        }
    }
    std::string settings_path() const { return appdata + "/Morvanta/kelo.ini"; }
    std::string root, appdata, videos, window, resources;
    rec_test::Child app, wm;
};

// The size hints carry the minimum (480 x 400 logical units at the window's scale), the
// window manager holds it through a corner drag toward a tiny size, and the docked panel's
// saved position is the one clamped to that minimum window.
TEST_F(WindowManagerTest, MinimumSizeHoldsThroughACornerDrag) {
    struct Case {
        int dpi, start_w, start_h;
    } cases[] = {{96, 560, 470}, {192, 1200, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("dpi " + std::to_string(c.dpi));
        const int scale = c.dpi / 96, min_w = 480 * scale, min_h = 400 * scale;
        start("pane=300 70 0 0 0 0 0 0\r\nwindow=0 0 " + std::to_string(c.start_w) + " " +
                  std::to_string(c.start_h) + " 0\r\n",
              c.dpi);
        char hint[64];
        snprintf(hint, sizeof hint, "program specified minimum size: %d by %d", min_w, min_h);
        EXPECT_TRUE(wait_until([&] { return run({"xprop", "-id", window, "WM_NORMAL_HINTS"}).find(hint) !=
                                            std::string::npos; },
                               5))
            << run({"xprop", "-id", window, "WM_NORMAL_HINTS"});
        Geometry before = geometry_of(window);
        ASSERT_EQ(before.w, c.start_w);
        ASSERT_EQ(before.h, c.start_h);

        // Bottom-right corner, dragged in steps to 50, 50.
        std::vector<std::string> drag{"mousemove", std::to_string(c.start_w - 2), std::to_string(c.start_h - 2),
                                      "sleep", "0.3", "mousedown", "1", "sleep", "0.3"};
        for (int step = 1; step <= 8; step++) {
            drag.insert(drag.end(), {"mousemove", std::to_string(c.start_w - 2 - step * (c.start_w - 52) / 8),
                                     std::to_string(c.start_h - 2 - step * (c.start_h - 52) / 8), "sleep", "0.05"});
        }
        drag.insert(drag.end(), {"sleep", "0.3", "mouseup", "1", "mousemove", "1800", "1000"});
        xdotool(drag);
        Geometry after;
        EXPECT_TRUE(wait_until([&] {
            after = geometry_of(window);
            return after.w == min_w && after.h == min_h;
        }, 10))
            << after.w << " x " << after.h;
        platform_sleep_ms(500);
        after = geometry_of(window);
        EXPECT_EQ(after.w, min_w);
        EXPECT_EQ(after.h, min_h);

        stop_kelo();
        std::string saved = read_file(settings_path());
        EXPECT_NE(saved.find("window=0 0 " + std::to_string(min_w) + " " + std::to_string(min_h) + " 0\r\n"),
                  std::string::npos)
            << saved;
        // 260 units of card in a 480-unit window: clamped to x 220, not into a tiny window.
        EXPECT_NE(saved.find("pane=220 70 0 0"), std::string::npos) << saved;
    }
}

// A caption double click maximizes and a second one restores, whatever the length of the
// presses (a touchpad tap makes them instant) and on a machine at full load; a caption drag
// still moves the window.
TEST_F(WindowManagerTest, CaptionDoubleClickMaximizesAndRestores) {
    Load load;
    start("window=0 0 560 470 0\r\n");
    struct Case {
        const char* what;
        std::vector<std::string> clicks;
    } cases[] = {
        {"instant presses 80 ms apart", {"click", "--repeat", "2", "--delay", "80", "1"}},
        {"instant presses 150 ms apart", {"click", "--repeat", "2", "--delay", "150", "1"}},
        {"presses held 100 ms", {"mousedown", "1", "sleep", "0.1", "mouseup", "1", "sleep", "0.08", "mousedown", "1",
                                 "sleep", "0.1", "mouseup", "1"}},
    };
    Geometry g;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool maximized : {true, false}) {
            std::vector<std::string> double_click{"mousemove", "100", "30", "sleep", "0.3"};
            double_click.insert(double_click.end(), c.clicks.begin(), c.clicks.end());
            xdotool(double_click);
            EXPECT_TRUE(wait_until([&] {
                g = geometry_of(window);
                return maximized ? g.w == 1920 && g.h == 1080 : g.w == 560 && g.h == 470;
            }, 10))
                << g.x << "," << g.y << " " << g.w << " x " << g.h;
            EXPECT_EQ(run({"xprop", "-id", window, "_NET_WM_STATE"}).find("MAXIMIZED") != std::string::npos, maximized);
            xdotool({"mousemove", "1800", "1000", "sleep", "0.7"});  // the next press starts a new double click
        }
    }

    // Two presses further apart than the double-click time do nothing; a drag moves the window.
    xdotool({"mousemove", "100", "30", "sleep", "0.3", "click", "1", "sleep", "0.8", "click", "1"});
    platform_sleep_ms(1000);
    g = geometry_of(window);
    EXPECT_EQ(g.w, 560);
    EXPECT_EQ(g.h, 470);
    xdotool({"mousedown", "1", "sleep", "0.2", "mousemove", "110", "40", "sleep", "0.2", "mousemove", "300", "230",
             "sleep", "0.3", "mouseup", "1"});
    EXPECT_TRUE(wait_until([&] {
        g = geometry_of(window);
        return g.x > 100 && g.y > 100;
    }, 10))
        << g.x << "," << g.y;
    EXPECT_EQ(g.w, 560);
}

// The caption's double click takes the desktop's double-click time: a slow pair counts where
// the desktop allows it, a quicker pair does not where the desktop wants it quicker still.
TEST_F(WindowManagerTest, CaptionDoubleClickTakesTheDesktopsTime) {
    struct Case {
        int32_t desktop_ms;
        const char* gap_s;
        bool maximizes;
    } cases[] = {{1000, "0.7", true}, {200, "0.35", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("the desktop's time " + std::to_string(c.desktop_ms) + " ms, presses " + c.gap_s + " s apart");
        SettingsManager desktop("Net/DoubleClickTime", c.desktop_ms);
        ASSERT_TRUE(desktop.display);
        start("window=0 0 560 470 0\r\n");
        xdotool({"mousemove", "100", "30", "sleep", "0.3", "click", "1", "sleep", c.gap_s, "click", "1"});
        Geometry g;
        const bool maximized = wait_until([&] { return (g = geometry_of(window)).w == 1920; }, c.maximizes ? 10 : 2);
        EXPECT_EQ(maximized, c.maximizes) << g.w << " x " << g.h;
        stop_kelo();
    }
}

// A window that stepped aside for a recording comes back without taking the keyboard or
// rising above the window the user works in: typing goes on there, and Space there starts
// nothing. The press on REC that hid it is let go: the first click on the window counts.
// Asked for (a second start), the window does take the keyboard.
TEST_F(WindowManagerTest, TheWindowComesBackWithoutTakingTheFocus) {
    start("window=0 0 560 470 0\r\nzoom=2\r\n");
    Typist typist;
    ASSERT_TRUE(typist.open(300, 200));  // overlapping the main window
    // REC, held a moment as a hand does: the window hides on the press.
    xdotool({"mousemove", "280", "120", "sleep", "0.3", "mousedown", "1"});
    EXPECT_TRUE(wait_until([&] { return !is_mapped(window); }, 10));
    xdotool({"sleep", "0.2", "mouseup", "1", "mousemove", "600", "400", "sleep", "0.2", "click", "1"});
    ASSERT_TRUE(wait_until([&] { return active_window() == typist.window; }, 10));
    xdotool({"key", "ctrl+alt+r"});
    ASSERT_TRUE(wait_until([&] { return is_mapped(window); }, 20)) << "the window did not come back";
    platform_sleep_ms(1000);
    EXPECT_EQ(active_window(), typist.window);
    EXPECT_LT(stacking_index(window), stacking_index(typist.window)) << run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    xdotool({"type", "--delay", "50", "ls "});
    EXPECT_TRUE(typist.received({"l", "s", "space"}));
    platform_sleep_ms(1500);
    EXPECT_EQ(run({"ls", videos}).find("\n"), run({"ls", videos}).rfind("\n")) << "a second recording started:\n"
                                                                          << run({"ls", videos});

    // One click on zoom minus (above the typist's corner) counts at once.
    xdotool({"mousemove", "210", "204", "sleep", "0.2", "click", "1", "mousemove", "1800", "1000"});
    EXPECT_TRUE(wait_until([&] { return read_file(settings_path()).find("zoom=1\r\n") != std::string::npos; }, 10))
        << read_file(settings_path());

    rec_test::Child again = kelo_start({}, {"APPDATA=" + appdata, "HOME=" + root});
    EXPECT_EQ(kelo_wait(again, 20), 0);
    EXPECT_TRUE(wait_until([&] { return active_window() == window; }, 10));
    EXPECT_GT(stacking_index(window), stacking_index(typist.window));
}

// Show KELO (here a second start) brings the window to the virtual desktop the user is on and
// activates it, whether it was left shown on another desktop or hidden.
TEST_F(WindowManagerTest, ShowBringsTheWindowToTheCurrentDesktop) {
    start("window=0 0 560 470 0\r\n");
    ASSERT_EQ(desktop_of(window), 0);
    struct Case {
        const char* what;
        bool hide_first;
        int desktop;
    } cases[] = {{"shown on another desktop", false, 1}, {"hidden", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hide_first) {
            xdotool({"mousemove", "280", "330", "sleep", "0.2", "click", "1", "key", "Escape"});
            ASSERT_TRUE(wait_until([&] { return !is_mapped(window); }, 10));
        }
        xdotool({"set_desktop", std::to_string(c.desktop)});
        ASSERT_TRUE(wait_until([&] { return atoi(run({"xdotool", "get_desktop"}).c_str()) == c.desktop; }, 10));
        rec_test::Child again = kelo_start({}, {"APPDATA=" + appdata, "HOME=" + root});
        EXPECT_EQ(kelo_wait(again, 20), 0);
        EXPECT_TRUE(wait_until([&] { return desktop_of(window) == c.desktop && active_window() == window; }, 10))
            << "on desktop " << desktop_of(window) << ", active " << active_window();
        EXPECT_TRUE(is_mapped(window));
        EXPECT_EQ(atoi(run({"xdotool", "get_desktop"}).c_str()), c.desktop) << "the user was taken elsewhere";
    }
}

// The settings panel docked back with its window's dock button drags at once.
TEST_F(WindowManagerTest, ADockedBackPanelDragsAtOnce) {
    start("pane=300 70 1 0 0 0 0 0\r\nwindow=0 0 560 470 0\r\n");
    // The card's detach button: 33 units from its right edge, on the header.
    xdotool({"mousemove", "527", "81", "sleep", "0.3", "click", "1"});
    std::string panel;
    ASSERT_TRUE(wait_until([&] {
        panel = first_line(run({"xdotool", "search", "--onlyvisible", "--name", "^SETTINGS$"}));
        return !panel.empty();
    }, 10));
    platform_sleep_ms(500);
    Geometry p = geometry_of(panel);
    xdotool({"mousemove", std::to_string(p.x + p.w - 33), std::to_string(p.y + 11), "sleep", "0.3", "click", "1"});
    ASSERT_TRUE(wait_until([&] { return first_line(run({"xdotool", "search", "--onlyvisible", "--name", "^SETTINGS$"})).empty(); }, 10));
    platform_sleep_ms(500);
    // The docked header, dragged 80 left and 60 down.
    xdotool({"mousemove", "360", "81", "sleep", "0.3", "mousedown", "1", "sleep", "0.2", "mousemove", "320", "111",
             "sleep", "0.1", "mousemove", "280", "141", "sleep", "0.3", "mouseup", "1", "mousemove", "1800", "1000"});
    EXPECT_TRUE(wait_until([&] { return read_file(settings_path()).find("pane=220 130 1 0") != std::string::npos; }, 10))
        << read_file(settings_path());
}

// The close button's press hides the window in the frame that reads it: no release, no
// motion, no other event is needed.
TEST_F(WindowManagerTest, CloseButtonHidesTheWindowWithThePointerStill) {
    start("window=0 0 560 470 0\r\n");
    xdotool({"mousemove", "280", "330", "click", "1"});  // focus, away from every control
    platform_sleep_ms(500);
    xdotool({"mousemove", "540", "22", "sleep", "0.3", "mousedown", "1"});
    bool hidden = wait_until([&] { return !is_mapped(window); }, 10);
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(hidden) << "the window stayed up while the button was held";
    // Hidden to the tray, not ended.
    EXPECT_EQ(kill(app.pid, 0), 0);
}

// At scale 1 and 2 the docked card shows its last row, the folder caption and the version
// line. At scale 2 the smallest window (480 x 400 units) pulls the card left to x 220.
TEST_F(WindowManagerTest, DockedCardShowsItsLastRowAndFolderCaption) {
    struct Case {
        int dpi;
        float card_x;
    } cases[] = {{96, 300}, {192, 220}};
    for (const Case& c : cases) {
        SCOPED_TRACE("dpi " + std::to_string(c.dpi));
        const float s = c.dpi / 96.0f;
        start("pane=300 70 1 0 0 0 0 0\r\nwindow=0 0 560 470 0\r\n", c.dpi);
        Geometry g = geometry_of(window);
        ASSERT_EQ(g.w, (int)(std::max(560.0f, 480 * s)));

        // Content rectangle of a card at (card_x, 70): 12 units in, below the 22-unit header.
        const float x0 = c.card_x + 12, y0 = 70 + 34, content_w = 260 - 24, L = x0 + 12;
        const Rgba card = ui_theme()[1];
        const Rgba caption{0.9f, 0.92f, 0.94f, 0.42f};
        ButtonStyle style;
        button_style_default(&style);
        Reference reference(g.w, g.h, s, card);
        SDL_Rect rects[] = {
            reference.text("CUSTOM", L, y0 + 270, caption, 0),
            reference.text("KELO 1.0.1", x0 + content_w - 12, y0 + 270, caption, 2),
            reference.text("OUTPUT", L + 38, y0 + 234 + 9.5f, style.label, 1),
            reference.text("DEFAULT", L + 80 + 38, y0 + 234 + 9.5f, style.label, 1),
        };
        reference.finish();
        for (const SDL_Rect& r : rects) {
            int difference = 255;
            wait_until([&] { return (difference = screen_difference(reference, g.x, g.y, r)) <= 3; }, 10);
            EXPECT_LE(difference, 3) << "at " << r.x << "," << r.y << " " << r.w << " x " << r.h;
        }
        stop_kelo();
    }
}

// Motion over the open panel marks the settings dirty on every pass, but identical bytes are
// not written again: a burst of motion writes the file once (the test's hand-written file
// becomes the program's own form), a second burst not at all; a click that changes an option
// is written once.
TEST_F(WindowManagerTest, MotionOverThePanelWritesTheSettingsOnce) {
    start("pane=300 70 1 0 0 0 0 0\r\nwindow=0 0 560 470 0\r\n");
    WriteCounter counter(appdata + "/Morvanta");
    std::vector<std::string> burst;
    for (int i = 0; i < 40; i++)
        burst.insert(burst.end(), {"mousemove", std::to_string(320 + (i * 37) % 220),
                                   std::to_string(120 + (i * 53) % 250), "sleep", "0.03"});
    xdotool(burst);
    platform_sleep_ms(1000);
    EXPECT_EQ(counter.writes(), 1);
    xdotool(burst);
    platform_sleep_ms(1000);
    EXPECT_EQ(counter.writes(), 1);

    // CLICKS at (L + 58, y0 + 56 + 13) of the card at (300, 70).
    xdotool({"mousemove", "382", "173", "sleep", "0.2", "click", "1", "mousemove", "1800", "1000"});
    EXPECT_TRUE(wait_until([&] { return counter.writes() >= 2; }, 5));
    platform_sleep_ms(1000);
    EXPECT_EQ(counter.writes(), 2);
    EXPECT_NE(read_file(settings_path()).find("clicks=0\r\n"), std::string::npos);
}

// A panel saved detached and open overlapping the main window is above it after start-up.
TEST_F(WindowManagerTest, DetachedPanelStartsAboveTheMainWindow) {
    start("pane=300 70 1 1 100 100 260 330\r\nwindow=0 0 560 470 0\r\n");
    std::string panel;
    ASSERT_TRUE(wait_until([&] {
        panel = first_line(run({"xdotool", "search", "--onlyvisible", "--name", "^SETTINGS$"}));
        return !panel.empty();
    }, 10));
    const unsigned long main_id = strtoul(window.c_str(), nullptr, 10), panel_id = strtoul(panel.c_str(), nullptr, 10);
    auto panel_on_top = [&] {
        std::vector<unsigned long> order = stacking_order();
        int main_at = -1, panel_at = -1;
        for (int i = 0; i < (int)order.size(); i++) {
            if (order[i] == main_id) main_at = i;
            if (order[i] == panel_id) panel_at = i;
        }
        return main_at >= 0 && panel_at > main_at;
    };
    EXPECT_TRUE(wait_until(panel_on_top, 10)) << run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    platform_sleep_ms(1000);
    EXPECT_TRUE(panel_on_top());
}

// FOLDER on a desktop with nothing to open folders with: with no opener at all, and with
// xdg-open finding no file manager, the status line shows where the recordings go. The test
// makes that desktop itself: no desktop named, no application or MIME data where xdg-open
// looks, and a browser it cannot start (xdg-open's last resort would open the folder in any
// browser the machine has).
TEST_F(WindowManagerTest, FolderWithoutAFileManagerShowsThePathInTheStatusLine) {
    const std::string empty = root + "/no-desktop-data";
    mkdir(empty.c_str(), 0755);
    const std::vector<std::string> bare_desktop{
        "XDG_CURRENT_DESKTOP=", "XDG_SESSION_DESKTOP=", "DESKTOP_SESSION=", "KDE_FULL_SESSION=",
        "GNOME_DESKTOP_SESSION_ID=", "XDG_DATA_HOME=" + empty, "XDG_DATA_DIRS=" + empty,
        "XDG_CONFIG_HOME=" + empty, "XDG_CONFIG_DIRS=" + empty, "BROWSER=" + empty + "/no-browser"};
    struct Case {
        const char* name;
        std::vector<std::string> env;
    } cases[] = {{"no opener", {"PATH=/nonexistent"}}, {"xdg-open without a file manager", bare_desktop}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("window=0 0 560 470 0\r\n", 96, c.env);
        xdotool({"mousemove", "280", "428", "sleep", "0.2", "click", "1", "mousemove", "1800", "1000"});
        Reference reference(560, 470, 1, Rgba{14 / 255.0f, 15 / 255.0f, 17 / 255.0f, 1});
        SDL_Rect r = reference.text(videos.c_str(), 280, 452, Rgba{0.9f, 0.92f, 0.94f, 0.42f}, 1);
        reference.finish();
        int difference = 255;
        wait_until([&] { return (difference = screen_difference(reference, 0, 0, r)) <= 3; }, 15);
        EXPECT_LE(difference, 3) << videos;
        stop_kelo();
    }
}

}  // namespace
