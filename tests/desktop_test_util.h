// Helpers of the desktop integration tests: xdotool, waiting for conditions, and small X
// clients of their own (a window that counts the buttons it receives and can show the
// recording tests' gradient, and a client that holds a key combination).
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app_test_util.h"

// Xlib's macros (None, Bool, Status) would break gtest: only the handle type here.
typedef struct _XDisplay Display;

namespace desktop_test {

// Modifier bits of the core protocol, as the X server on the test screen assigns them.
constexpr unsigned MASK_SHIFT = 1u << 0, MASK_CAPS_LOCK = 1u << 1, MASK_CONTROL = 1u << 2, MASK_ALT = 1u << 3,
                   MASK_NUM_LOCK = 1u << 4;

// Runs xdotool with the arguments; true when it succeeded.
bool xdo(std::vector<std::string> args);
// Polls cond every 20 ms for up to timeout_s; true as soon as it holds.
bool wait_for(const std::function<bool()>& cond, double timeout_s);
// Lets go of every key a test may have pressed and turns the locks off, so a failed test
// leaves nothing held for the next one.
void release_keys();
// Keyboard focus to nobody (as after the focused window hid without a window manager), or
// back to the window under the pointer.
void focus_nothing();
void focus_pointer_root();
// The lock modifiers the server reports as on (MASK_CAPS_LOCK, MASK_NUM_LOCK).
unsigned lock_state();

// A window on its own connection that counts the button presses it receives. With
// `gradient` it shows the recording tests' picture: colour (x / 8, y / 8, 128) at screen (x, y).
class CountingWindow {
public:
    ~CountingWindow() { close(); }
    bool open(int x, int y, int w, int h, bool gradient);
    void close();
    int presses(unsigned button) const;
    unsigned long id() const { return window_; }

private:
    void loop();
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> counts_[16] = {};
};

// Another client holding a key combination on the root window; counts the presses it gets.
// hold() is false when the combination could not be had (someone else holds it).
class KeyHolder {
public:
    ~KeyHolder() { release(); }
    bool hold(const char* keysym_name, unsigned modifiers);
    void release();
    int presses();

private:
    Display* display_ = nullptr;
    int count_ = 0;
};

// The kelo program with a private settings folder, as a user would run it.
class KeloRun {
public:
    ~KeloRun();
    // Writes the settings (recordings into `videos`, no sound, no webcam, 30 fps, window at
    // the top-left corner, then `settings`), starts kelo and waits for its window.
    bool start(const std::string& tag, const std::string& settings = "", const std::vector<std::string>& args = {},
               const std::vector<std::string>& env = {});
    // Another start with the same settings folder; returns the child without waiting.
    rec_test::Child start_again(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
    bool alive() const;
    // The visible main window's X id, or "".
    std::string main_window() const;
    bool window_visible() const;
    // Escape in the window: hidden to the tray. True once it is no longer visible.
    bool hide();
    std::vector<std::string> recordings() const;
    // Waits until there are `count` recordings; returns the newest path or "".
    std::string wait_for_recordings(size_t count, double timeout_s) const;
    std::string settings() const;
    bool settings_contain(const std::string& text, double timeout_s) const;
    // SIGTERM and wait: the exit code (-1 when it had to be killed).
    int stop();
    // Waits for the program to end by itself: the exit code, -1 on time-out.
    int wait_exit(double timeout_s);
    int pid() const { return app.pid; }

    std::string root, appdata, videos, window;
    std::vector<std::string> environment;
    rec_test::Child app;
};

// The tray picture as the rule reads, written down apart from the program's own code:
// 32 x 32 pixels 0xAARRGGBB, the centre square 9..22 and a two-pixel frame 2..29 in the
// colour, transparent elsewhere.
std::vector<uint32_t> icon_picture(uint32_t colour);

// Visible windows whose name and class match both patterns (xdotool takes one pattern per
// search); their X ids in decimal.
std::vector<std::string> find_windows(const std::string& name, const std::string& window_class);

// Seconds of video in a finished recording (0 when it cannot be read).
double recording_seconds(const std::string& file);

}  // namespace desktop_test
