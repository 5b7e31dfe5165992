// The tray icon in an XEmbed system tray, end to end: the real program and `trayer` on the
// virtual screen, no StatusNotifierWatcher on the bus. Docking, the icon's pixels, clicks and
// double clicks, the popup menu and its items, trays that restart or vanish mid-dock.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "app/hotkeys.h"
#include "draw/pixel_font.h"
#include "draw/popup_menu.h"
#include "platform/clock.h"
#include "tests/desktop_test_util.h"
// After gtest: Xlib's macros (None, Bool, Status) would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using desktop_test::KeloRun;
using desktop_test::wait_for;
using desktop_test::xdo;

namespace {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// One of the program's tray windows by name (class KeloTray), with its place on the screen.
bool find_tray_window(const char* name, Rect* out, bool* embedded = nullptr) {
    std::vector<std::string> ids = desktop_test::find_windows(name, "^KeloTray$");
    if (ids.empty()) return false;
    Window w = strtoul(ids[0].c_str(), nullptr, 10);
    Display* d = XOpenDisplay(nullptr);
    XWindowAttributes a{};
    bool ok = XGetWindowAttributes(d, w, &a);
    Window child, root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (ok) ok = XTranslateCoordinates(d, w, root, 0, 0, &out->x, &out->y, &child);
    Window screen_root = root;
    if (ok && XQueryTree(d, w, &root, &parent, &children, &n) && children) XFree(children);
    XCloseDisplay(d);
    out->w = a.width;
    out->h = a.height;
    if (embedded) *embedded = ok && parent != screen_root;
    return ok;
}

// Screen pixels 0x00RRGGBB of a rectangle, rows top first.
std::vector<uint32_t> screen(const Rect& r) {
    Display* d = XOpenDisplay(nullptr);
    XImage* image = XGetImage(d, DefaultRootWindow(d), r.x, r.y, (unsigned)r.w, (unsigned)r.h, AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    for (int j = 0; image && j < r.h; j++)
        for (int i = 0; i < r.w; i++) out.push_back((uint32_t)XGetPixel(image, i, j) & 0xFFFFFF);
    if (image) XDestroyImage(image);
    XCloseDisplay(d);
    return out;
}

// How far the icon on the screen is from the picture in that colour, scaled to the icon's
// square by nearest pixel: opaque pixels must be the colour, the rest one uniform background.
// Returns the number of wrong pixels.
int icon_mismatches(const Rect& icon, uint32_t colour) {
    std::vector<uint32_t> picture = desktop_test::icon_picture(colour);
    std::vector<uint32_t> shot = screen(icon);
    if (shot.empty()) return -1;
    int side = std::min(icon.w, icon.h), ox = (icon.w - side) / 2, oy = (icon.h - side) / 2;
    int wrong = 0;
    long background = -1;
    for (int j = 0; j < icon.h; j++)
        for (int i = 0; i < icon.w; i++) {
            bool in = i >= ox && j >= oy && i < ox + side && j < oy + side;
            uint32_t want = in ? picture[((j - oy) * 32 / side) * 32 + (i - ox) * 32 / side] : 0;
            uint32_t got = shot[(size_t)j * icon.w + i];
            if (want >> 24) {
                wrong += got != (want & 0xFFFFFF);
            } else {
                if (background < 0) background = got;
                wrong += (long)got != background;
            }
        }
    return wrong;
}

// Whether the screen shows the label at the menu's item, glyph by glyph from the font table
// (drawn here, not by the program's renderer): lit font pixels in the text colour, the cells
// between them in the row's background.
bool menu_shows(const Rect& menu, int index, const std::vector<std::string>& labels, const char* label, bool hover) {
    std::vector<PopupMenuItem> items;
    for (const std::string& l : labels) items.push_back({l == "---" ? 0 : 1, l.c_str()});
    PopupMenuLayout layout;
    popup_menu_layout(items.data(), (int)items.size(), 1, &layout);
    if (layout.width != menu.w || layout.height != menu.h) return false;
    int tx = 0, ty = 0;
    popup_menu_text_origin(&layout, index, &tx, &ty);
    std::vector<uint32_t> shot = screen(menu);
    uint32_t ink = (hover ? POPUP_TEXT_HOT : POPUP_TEXT) & 0xFFFFFF, back = (hover ? POPUP_HOVER : POPUP_BACKGROUND) & 0xFFFFFF;
    const int p = POPUP_FONT_PIXEL;
    for (int c = 0; label[c]; c++) {
        const uint8_t* glyph = PIXEL_FONT[(unsigned char)label[c] - 0x20];
        for (int col = 0; col < 6; col++)
            for (int row = 0; row < 7; row++) {
                bool lit = col < 5 && (glyph[col] & (1 << row));
                int x = tx + (6 * c + col) * p, y = ty + row * p;
                if (shot[(size_t)y * menu.w + x] != (lit ? ink : back)) return false;
            }
    }
    return true;
}

// The item's centre on the screen.
void item_centre(const Rect& menu, int index, int count, int* x, int* y) {
    std::vector<PopupMenuItem> items(count, PopupMenuItem{1, "x"});
    items[2].command = 0;
    PopupMenuLayout layout;
    popup_menu_layout(items.data(), count, 1, &layout);
    *x = menu.x + menu.w / 2;
    *y = menu.y + (layout.top[index] + layout.bottom[index]) / 2;
}

bool tray_selection_owned() {
    Display* d = XOpenDisplay(nullptr);
    Window owner = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False));
    XCloseDisplay(d);
    return owner != 0;
}

class TrayXEmbed : public ::testing::Test {
protected:
    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        desktop_test::release_keys();
    }
    void TearDown() override {
        stop_trayer();
        kelo.stop();
        desktop_test::release_keys();
    }
    void start_trayer(int height = 34) {
        trayer = rec_test::spawn({"trayer", "--edge", "top", "--align", "right", "--height", std::to_string(height),
                                  "--widthtype", "request", "--SetDockType", "false", "--SetPartialStrut", "false"});
        ASSERT_TRUE(wait_for(tray_selection_owned, 20)) << "trayer did not start";
    }
    void stop_trayer() {
        if (trayer.pid <= 0) return;
        kill(trayer.pid, SIGTERM);
        rec_test::wait_child(trayer);
        wait_for([] { return !tray_selection_owned(); }, 10);
    }
    // Waits for the icon to be docked and fills `icon`.
    bool docked(double timeout_s = 20) {
        bool embedded = false;
        return wait_for([&] { return find_tray_window("^KELO$", &icon, &embedded) && embedded && icon.w > 0; }, timeout_s);
    }
    void click_icon(const char* button) {
        ASSERT_TRUE(xdo({"mousemove", std::to_string(icon.x + icon.w / 2), std::to_string(icon.y + icon.h / 2)}));
        ASSERT_TRUE(xdo({"click", button}));
    }
    bool open_menu() {
        click_icon("3");
        return wait_for([&] { return find_tray_window("^KELO menu$", &menu); }, 10);
    }
    bool menu_closed() {
        Rect r;
        return wait_for([&] { return !find_tray_window("^KELO menu$", &r); }, 10);
    }
    void choose(int index) {
        int x, y;
        item_centre(menu, index, 4, &x, &y);
        ASSERT_TRUE(xdo({"mousemove", std::to_string(x), std::to_string(y)}));
        ASSERT_TRUE(xdo({"mousemove_relative", "1", "0"}));
        ASSERT_TRUE(xdo({"click", "1"}));
    }
    bool icon_shows(uint32_t colour) {
        return wait_for([&] { return icon_mismatches(icon, colour) == 0; }, 10);
    }
    KeloRun kelo;
    rec_test::Child trayer;
    Rect icon, menu;
};

TEST_F(TrayXEmbed, DocksWithThePictureAndClicksToggleAndShow) {
    start_trayer(34);
    ASSERT_TRUE(kelo.start("xembed"));
    ASSERT_TRUE(docked());
    EXPECT_EQ(icon.w, 32);  // a 34-pixel tray leaves a 32-pixel square: the picture 1:1
    EXPECT_EQ(icon.h, 32);
    EXPECT_TRUE(icon_shows(TRAY_IDLE_COLOUR)) << icon_mismatches(icon, TRAY_IDLE_COLOUR) << " pixels differ";
    ASSERT_TRUE(kelo.hide());

    // A click starts a recording and the icon turns red; another click stops it.
    click_icon("1");
    ASSERT_FALSE(kelo.wait_for_recordings(1, 20).empty());
    EXPECT_TRUE(icon_shows(TRAY_RECORDING_COLOUR));
    platform_sleep_ms(1500);
    click_icon("1");
    EXPECT_TRUE(icon_shows(TRAY_IDLE_COLOUR));
    EXPECT_TRUE(wait_for([&] { return desktop_test::recording_seconds(kelo.recordings()[0]) > 0.5; }, 20));
    EXPECT_FALSE(kelo.window_visible());

    // A double click shows the window. Its first click has usually been taken by then and
    // toggles once; the release ending the double click never toggles back.
    platform_sleep_ms(600);
    ASSERT_TRUE(xdo({"click", "--repeat", "2", "--delay", "150", "1"}));
    EXPECT_TRUE(wait_for([&] { return kelo.window_visible(); }, 10));
    platform_sleep_ms(2000);
    size_t files = kelo.recordings().size();
    EXPECT_LE(files, 2u);
    if (files == 2) {
        EXPECT_EQ(icon_mismatches(icon, TRAY_RECORDING_COLOUR), 0) << "the double click stopped what it started";
    }
    EXPECT_TRUE(kelo.alive());
}

// The hover tip is the program's own window and stays out of what is recorded: a hotkey (like
// any key) closes a tip showing, and none shows while a whole-screen recording covers the
// tray. A region away from the tray leaves it its tip.
TEST_F(TrayXEmbed, NoHoverTipInsideARecording) {
    struct Case {
        const char* what;
        const char* settings;
        bool tip_while_recording;
    } cases[] = {{"whole screen", "", false}, {"region away from the tray", "region=0 500 640 480\r\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_trayer(34);
        ASSERT_TRUE(kelo.start("xembed-tip", c.settings));
        ASSERT_TRUE(docked());
        ASSERT_TRUE(kelo.hide());
        Rect tip;
        auto hover = [&] {
            ASSERT_TRUE(xdo({"mousemove", "600", "600"}));
            ASSERT_TRUE(xdo({"mousemove", std::to_string(icon.x + icon.w / 2), std::to_string(icon.y + icon.h / 2)}));
        };
        hover();
        ASSERT_TRUE(wait_for([&] { return find_tray_window("^KELO tip$", &tip); }, 10)) << "no tip at all";

        size_t before = kelo.recordings().size();
        ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
        EXPECT_TRUE(wait_for([&] { return !find_tray_window("^KELO tip$", &tip); }, 5)) << "the hotkey left the tip";
        ASSERT_FALSE(kelo.wait_for_recordings(before + 1, 20).empty());
        hover();
        if (c.tip_while_recording) {
            EXPECT_TRUE(wait_for([&] { return find_tray_window("^KELO tip$", &tip); }, 10));
        } else {
            // Several times the tip's delay, on a loaded machine too.
            platform_sleep_ms(3000);
            EXPECT_FALSE(find_tray_window("^KELO tip$", &tip)) << "a tip inside the recording";
        }
        ASSERT_TRUE(xdo({"mousemove", "600", "600"}));
        ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
        EXPECT_TRUE(icon_shows(TRAY_IDLE_COLOUR));
        kelo.stop();
        stop_trayer();
    }
}

TEST_F(TrayXEmbed, MenuAtThePointerWithWorkingItems) {
    start_trayer(34);
    ASSERT_TRUE(kelo.start("xembed-menu"));
    ASSERT_TRUE(docked());
    ASSERT_TRUE(kelo.hide());
    const std::vector<std::string> idle{"Record", "Show KELO", "---", "Quit"};
    const std::vector<std::string> recording{"Stop recording", "Show KELO", "---", "Quit"};

    // Shown at the pointer (flipped left: the tray is in the top-right corner), Esc closes it.
    ASSERT_TRUE(open_menu());
    EXPECT_LE(menu.x + menu.w, 1920);
    EXPECT_LE(std::abs(menu.x + menu.w - (icon.x + icon.w / 2)), 1);
    EXPECT_LE(std::abs(menu.y - (icon.y + icon.h / 2)), 1);
    EXPECT_TRUE(menu_shows(menu, 0, idle, "Record", false));
    EXPECT_TRUE(menu_shows(menu, 1, idle, "Show KELO", false));
    EXPECT_TRUE(menu_shows(menu, 3, idle, "Quit", false));
    ASSERT_TRUE(xdo({"key", "Escape"}));
    EXPECT_TRUE(menu_closed());

    // A click elsewhere closes it and does nothing else.
    ASSERT_TRUE(open_menu());
    ASSERT_TRUE(xdo({"mousemove", "700", "600", "click", "1"}));
    EXPECT_TRUE(menu_closed());
    platform_sleep_ms(500);
    EXPECT_TRUE(kelo.recordings().empty());
    EXPECT_FALSE(kelo.window_visible());

    // Hovering lights the item; "Record" starts a recording.
    ASSERT_TRUE(open_menu());
    int x, y;
    item_centre(menu, 0, 4, &x, &y);
    ASSERT_TRUE(xdo({"mousemove", std::to_string(x), std::to_string(y)}));
    ASSERT_TRUE(xdo({"mousemove_relative", "1", "0"}));
    EXPECT_TRUE(wait_for([&] { return menu_shows(menu, 0, idle, "Record", true); }, 5));
    choose(0);
    EXPECT_TRUE(menu_closed());
    ASSERT_FALSE(kelo.wait_for_recordings(1, 20).empty());
    EXPECT_TRUE(icon_shows(TRAY_RECORDING_COLOUR));

    // While recording the first item reads "Stop recording" and stops it.
    platform_sleep_ms(1000);
    ASSERT_TRUE(open_menu());
    EXPECT_TRUE(menu_shows(menu, 0, recording, "Stop recording", false));
    choose(0);
    EXPECT_TRUE(icon_shows(TRAY_IDLE_COLOUR));
    EXPECT_EQ(kelo.recordings().size(), 1u);

    // The keyboard works too: Down twice lands on "Show KELO" (the first Down lights "Record").
    ASSERT_TRUE(open_menu());
    ASSERT_TRUE(xdo({"key", "Down", "Down", "Return"}));
    EXPECT_TRUE(wait_for([&] { return kelo.window_visible(); }, 10));
    EXPECT_TRUE(menu_closed());

    // "Quit" ends the program; the icon leaves the tray.
    ASSERT_TRUE(open_menu());
    choose(3);
    EXPECT_EQ(kelo.wait_exit(30), 0);
    Rect gone;
    EXPECT_FALSE(find_tray_window("^KELO$", &gone));
}

TEST_F(TrayXEmbed, DocksAgainWhenTheTrayRestartsAndRunsWithoutOne) {
    // No tray at all: the program runs, the hotkeys work.
    ASSERT_TRUE(kelo.start("xembed-restart"));
    ASSERT_TRUE(kelo.hide());
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    ASSERT_FALSE(kelo.wait_for_recordings(1, 20).empty());
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));

    // A tray appearing later gets the icon.
    start_trayer(34);
    ASSERT_TRUE(docked());
    EXPECT_TRUE(icon_shows(TRAY_IDLE_COLOUR));

    // The tray goes: the icon does not linger on the desktop; a new tray (of another size)
    // gets it again, scaled, with working clicks.
    stop_trayer();
    Rect stray;
    EXPECT_TRUE(wait_for([&] { return !find_tray_window("^KELO$", &stray); }, 10));
    EXPECT_TRUE(kelo.alive());
    start_trayer(26);
    ASSERT_TRUE(docked());
    EXPECT_EQ(icon.w, icon.h);
    EXPECT_LT(icon.w, 32);
    EXPECT_TRUE(icon_shows(TRAY_IDLE_COLOUR)) << icon_mismatches(icon, TRAY_IDLE_COLOUR) << " pixels differ";
    click_icon("1");
    EXPECT_FALSE(kelo.wait_for_recordings(2, 20).empty());
    EXPECT_TRUE(icon_shows(TRAY_RECORDING_COLOUR));
}

// A tray manager of our own that vanishes: right after announcing itself, or when the dock
// request arrives.
class VanishingTray {
public:
    explicit VanishingTray(bool wait_for_request) : wait_(wait_for_request) {}
    ~VanishingTray() { end(); }
    bool announce() {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return false;
        Window root = DefaultRootWindow(d_);
        w_ = XCreateSimpleWindow(d_, root, -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d_, w_, StructureNotifyMask);
        Atom selection = XInternAtom(d_, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(d_, selection, w_, CurrentTime);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = root;
        e.xclient.message_type = XInternAtom(d_, "MANAGER", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = (long)selection;
        e.xclient.data.l[2] = (long)w_;
        XSendEvent(d_, root, False, StructureNotifyMask, &e);
        XSync(d_, False);
        if (!wait_) end();
        return true;
    }
    // Waits for the dock request, then disappears without embedding anything.
    bool vanish_on_request(double timeout_s) {
        Atom opcode = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
        bool got = wait_for(
            [&] {
                while (XPending(d_)) {
                    XEvent e;
                    XNextEvent(d_, &e);
                    if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0) return true;
                }
                return false;
            },
            timeout_s);
        end();
        return got;
    }
    void end() {
        if (!d_) return;
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
        d_ = nullptr;
    }

private:
    bool wait_;
    Display* d_ = nullptr;
    Window w_ = 0;
};

TEST_F(TrayXEmbed, ATrayThatVanishesMidDockDoesNotHurt) {
    ASSERT_TRUE(kelo.start("xembed-vanish"));
    {
        VanishingTray gone_at_once(false);
        ASSERT_TRUE(gone_at_once.announce());
    }
    {
        VanishingTray gone_on_request(true);
        ASSERT_TRUE(gone_on_request.announce());
        EXPECT_TRUE(gone_on_request.vanish_on_request(20)) << "no dock request came";
    }
    platform_sleep_ms(500);
    ASSERT_TRUE(kelo.alive());
    Rect stray;
    EXPECT_FALSE(find_tray_window("^KELO$", &stray));
    // Still in working order: hotkeys, and a real tray afterwards.
    ASSERT_TRUE(kelo.hide());
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    EXPECT_FALSE(kelo.wait_for_recordings(1, 20).empty());
    start_trayer(34);
    ASSERT_TRUE(docked());
    EXPECT_TRUE(icon_shows(TRAY_RECORDING_COLOUR));
}

}  // namespace
