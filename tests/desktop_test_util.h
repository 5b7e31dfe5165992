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

}  // namespace desktop_test
