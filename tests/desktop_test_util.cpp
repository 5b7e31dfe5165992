/*
 * Drives an X11 desktop for tests and runs the program under test in a folder of its own. Input is
 * faked through xdotool, while small Xlib clients on their own connections count wheel presses,
 * hold a key grab and move the keyboard focus. A program run starts by writing a settings file
 * under a temporary folder, then launches the process and finds its window. From there results are
 * read from outside: visible windows, /proc, the settings file and the recordings on disk. Such
 * effects arrive late, so the waits go through one polling helper.
 */
#include "tests/desktop_test_util.h"

#include <poll.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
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
    // Starts as failure, so a run that never sets the status is not taken for success.
    int status = -1;
    rec_test::run(args, {}, &status);
    return status == 0;
}

bool wait_for(const std::function<bool()>& cond, double timeout_s) {
    double end = platform_monotonic_seconds() + timeout_s;
    for (;;) {
        // Tested before the clock, so the condition is tried at least once even with a timeout of
        // 0. The wait can overrun by one 20 ms sleep plus the time the condition itself takes.
        if (cond()) return true;
        if (platform_monotonic_seconds() > end) return false;
        platform_sleep_ms(20);
    }
}

void focus_nothing();
void focus_pointer_root();

// Caps Lock and Num Lock are read from the modifier mask that a pointer query returns. With no
// display the result is 0, the same as both being off.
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
    focus_pointer_root();  // as the virtual screen starts: keys go to the window under the pointer
    xdo({"keyup", "ctrl", "alt", "shift", "r", "equal", "plus", "minus", "KP_Add", "KP_Subtract", "Escape"});
    // A lock key toggles, so it is pressed only when its lock is on. With Caps Lock on and Num
    // Lock off, just Caps_Lock is sent.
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
        // Also frees the malloc'd pixel buffer, which the image took over.
        XDestroyImage(image);
        XSetWindowBackgroundPixmap(display_, window_, pixmap);
        // The server keeps the background's contents for the window, so this handle can go at
        // once.
        XFreePixmap(display_, pixmap);
    }
    XMapRaised(display_, window_);
    XSync(display_, False);
    stop_ = false;
    // Started last: from here until close joins it, the connection is used by this thread alone.
    thread_ = std::thread([this] { loop(); });
    return true;
}

void CountingWindow::loop() {
    while (!stop_) {
        // Drain Xlib's queue before polling: events already read into it would not make the socket
        // readable again.
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == ButtonPress && e.xbutton.button < 16) counts_[e.xbutton.button]++;
        }
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ when no event comes.
        poll(&p, 1, 20);
    }
}

void CountingWindow::close() {
    if (!display_) return;
    stop_ = true;
    // The join comes before the window and connection go, since the loop is still using both.
    if (thread_.joinable()) thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    display_ = nullptr;
    window_ = 0;
}

int CountingWindow::presses(unsigned button) const { return button < 16 ? counts_[button].load() : 0; }

namespace {
std::atomic<int> g_grab_errors{0};
// Returning from the handler keeps the process alive; Xlib's default one exits on an error such as
// a key already grabbed by another client.
int count_error(Display*, XErrorEvent*) {
    g_grab_errors++;
    return 0;
}
}  // namespace

bool KeyHolder::hold(const char* keysym_name, unsigned modifiers) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
    XErrorHandler previous = XSetErrorHandler(count_error);
    int errors = g_grab_errors;
    XGrabKey(display_, code, modifiers, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    // A refused grab is reported asynchronously. The sync brings the error in while count_error is
    // still installed and before the counts are compared.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return code != 0 && g_grab_errors == errors;
}

// With focus on None the server discards key presses until a new focus is set, though key grabs
// still fire.
void focus_nothing() {
    Display* d = XOpenDisplay(nullptr);
    XSetInputFocus(d, None, RevertToNone, CurrentTime);
    XCloseDisplay(d);
}

void focus_pointer_root() {
    Display* d = XOpenDisplay(nullptr);
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(d);
}

void KeyHolder::release() {
    if (!display_) return;
    // The grab belongs to the connection, so closing it frees the key. Presses not yet read by
    // presses() are lost.
    XCloseDisplay(display_);
    display_ = nullptr;
}

// Returns the running total since the object was made, not the presses since the last call.
int KeyHolder::presses() {
    while (display_ && XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == KeyPress) count_++;
    }
    return count_;
}

KeloRun::~KeloRun() {
    // The process is stopped first because its settings and videos live in the tree removed next.
    stop();
    if (!root.empty()) remove_tree(root);
}

bool KeloRun::start(const std::string& tag, const std::string& settings, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
    root = make_temp_folder(tag.c_str());
    appdata = root + "/appdata";
    videos = root + "/videos";
    mkdir(appdata.c_str(), 0755);
    mkdir((appdata + "/Morvanta").c_str(), 0755);
    write_file(appdata + "/Morvanta/kelo.ini", "out=" + videos +
                                                   "\r\nsys=0\r\nmic=0\r\npip=0\r\nfps=30\r\nwindow=0 0 560 470 0\r\n" +
                                                   settings);
    environment = {"APPDATA=" + appdata, "HOME=" + root};
    environment.insert(environment.end(), env.begin(), env.end());
    app = kelo_start(args, environment);
    // A Wayland desktop has no X window to wait for: the test waits for what it needs.
    if (!getenv("DISPLAY")) return alive();
    wait_for([&] { return !(window = main_window()).empty(); }, 30);
    return !window.empty();
}

std::string KeloRun::main_window() const {
    // The tray's windows carry the name too; the main window is the one of class "kelo".
    std::vector<std::string> ids = find_windows("^KELO$", "^kelo$");
    return ids.empty() ? "" : ids[0];
}

namespace {
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    // Empty lines are dropped and a last line without a newline still counts: "12\n\n34" gives
    // "12" and "34".
    for (size_t p = 0; p < text.size();) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos) nl = text.size();
        if (nl > p) out.push_back(text.substr(p, nl - p));
        p = nl + 1;
    }
    return out;
}
}  // namespace

// Two separate searches are intersected, so a window must match both patterns. Names giving 5 and
// 7 and classes giving 7 and 9 leave 7.
std::vector<std::string> find_windows(const std::string& name, const std::string& window_class) {
    std::vector<std::string> by_name = lines(rec_test::run({"xdotool", "search", "--onlyvisible", "--name", name}));
    std::vector<std::string> by_class = lines(rec_test::run({"xdotool", "search", "--onlyvisible", "--class", window_class}));
    std::vector<std::string> both;
    for (const std::string& id : by_name)
        if (std::find(by_class.begin(), by_class.end(), id) != by_class.end()) both.push_back(id);
    return both;
}

rec_test::Child KeloRun::start_again(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> e = environment;
    e.insert(e.end(), env.begin(), env.end());
    return kelo_start(args, e);
}

// Running and not a zombie (the exit status is left for kelo_wait to collect).
bool KeloRun::alive() const {
    if (app.pid <= 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(app.pid) + "/stat");
    // The process name stands in parentheses and may contain some itself, so the last one is
    // sought; the state letter is two characters on. An unreadable, empty stat counts as not
    // running.
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z';
}

bool KeloRun::window_visible() const { return !main_window().empty(); }

bool KeloRun::hide() {
    xdo({"key", "--window", window, "Escape"});
    bool hidden = wait_for([&] { return !window_visible(); }, 10);
    // The window hid on the press, so the release may never have reached the server; a key
    // left down would come back as a press when the window shows again.
    xdo({"keyup", "Escape"});
    return hidden;
}

std::vector<std::string> KeloRun::recordings() const {
    std::vector<std::string> files;
    std::string found = rec_test::run({"find", videos, "-name", "kelo-*.mp4"});
    for (size_t p = 0; p < found.size();) {
        size_t nl = found.find('\n', p);
        if (nl == std::string::npos) nl = found.size();
        if (nl > p) files.push_back(found.substr(p, nl - p));
        p = nl + 1;
    }
    // Sorted by path, so wait_for_recordings returns the last name in that order. It waits for
    // files to exist, not for them to be complete.
    std::sort(files.begin(), files.end());
    return files;
}

std::string KeloRun::wait_for_recordings(size_t count, double timeout_s) const {
    std::vector<std::string> files;
    wait_for([&] { return (files = recordings()).size() >= count; }, timeout_s);
    return files.size() >= count ? files.back() : "";
}

std::string KeloRun::settings() const { return read_file(appdata + "/Morvanta/kelo.ini"); }

bool KeloRun::settings_contain(const std::string& text, double timeout_s) const {
    return wait_for([&] { return settings().find(text) != std::string::npos; }, timeout_s);
}

int KeloRun::stop() {
    // The guard matters: kill with a pid of 0 or below would signal a group of processes.
    if (app.pid <= 0) return -1;
    kill(app.pid, SIGTERM);
    return kelo_wait(app, 30);
}

int KeloRun::wait_exit(double timeout_s) { return kelo_wait(app, timeout_s); }

std::vector<uint32_t> icon_picture(uint32_t colour) {
    std::vector<uint32_t> out(32 * 32, 0);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            bool in_frame_box = x >= 2 && x <= 29 && y >= 2 && y <= 29;
            // A ring 2 pixels thick, from 2 to 29 with 4 to 27 cut out. Pixel (3, 10) is coloured,
            // (5, 10) stays 0, and (9, 9) belongs to the 14 x 14 centre.
            bool frame = in_frame_box && !(x >= 4 && x <= 27 && y >= 4 && y <= 27);
            bool centre = x >= 9 && x <= 22 && y >= 9 && y <= 22;
            if (frame || centre) out[y * 32 + x] = colour;
        }
    return out;
}

double recording_seconds(const std::string& file) {
    std::string out = rec_test::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                     "default=nw=1:nk=1", file});
    // Output that does not start with a number, or none at all, gives 0.
    return atof(out.c_str());
}

}  // namespace desktop_test
