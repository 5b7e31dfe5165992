// The program's spine: the main thread's flags, the per-frame clock and input snapshot,
// and the requests other threads raise. Main thread, except Requests (any thread).
#pragma once
#include <atomic>
#include <cstdint>

#include "cursor/cursor_state.h"
#include "draw/button.h"
#include "draw/canvas.h"
#include "draw/text_cache.h"
#include "keyboard/keyboard_panel.h"
#include "ui/floating_panel.h"
#include "ui/main_window.h"

struct AppState {
    bool running;
    bool hidden;               // hidden to the tray: each pass sleeps 30 ms
    bool dirty;                // settings changed this pass: written after the frame
    bool snapshot_mode;
    const char* snapshot_dir;  // UTF-8, or null
    int32_t record_seconds;    // --record; -1 once the timed run has ended
    double record_started_at;  // frame time of the last start by this process; 0 = never
    char status_text[64];
    bool was_recording;
    bool picking;               // the region picker is open: requests wait for it
    bool hidden_for_recording;  // hidden (or minimized) at a start so the recording cannot show it
    bool minimized_for_recording;  // it was minimized: nothing outside the program could bring it back
    bool tray_posted_recording;  // the recording state last sent to the tray
    bool redraw;                 // something the window shows changed: draw the next frame
    bool frame_active;           // the recording state this pass's tick sampled
    bool drawn_active, drawn_asking;  // the recording state the last drawn frame showed
};

struct FrameContext {
    double now;  // frame clock in seconds, starts at 100
    double t0;   // monotonic time at start-up
    float dt;    // at most 0.1
    float scale;
    float width, height;  // logical client size
    float mouse_x, mouse_y;
    bool mouse_inside;
    bool focused;
    bool left_down;
    bool reduce_motion;
    double motion_read_at;  // when the desktop's preferences (motion, double-click time) were read
    int32_t double_click_ms;
};

// Set to 1 by the thread that asks; tested and cleared once per frame by the main thread,
// so a request that arrives twice between two frames acts once.
struct Requests {
    std::atomic<int32_t> record_hotkey;
    std::atomic<int32_t> record_tray;
    std::atomic<int32_t> show;
    std::atomic<int32_t> quit;
    std::atomic<int32_t> zoom_in;
    std::atomic<int32_t> zoom_out;
    // Wakes the main loop out of its wait for events; set once before other threads start
    // (null: the loop sees the request at its next wake-up).
    void (*wake)();
};

extern AppState g_app;
extern FrameContext g_frame;
extern Requests g_requests;

// Any thread (not a signal handler): raises a request flag and wakes the main loop.
inline void app_raise_request(std::atomic<int32_t>& flag) {
    flag.store(1);
    if (g_requests.wake) g_requests.wake();
}
extern MainWindow g_main_window;
// The main window's drawing objects and the settings panel, created at start-up.
extern Canvas* g_canvas;
extern TextSystem* g_text;
extern ButtonAnimTable g_button_anims;
extern FloatingPanel g_settings_panel;
extern CursorState g_cursor;
extern KeyboardPanel g_keyboard_panel;

// Stops a running recording, or starts one (app_start_recording without a limit).
void app_toggle_recording();
// Empties the status text and starts a recording at the current zoom; with seconds_limit it ends
// by itself after that many seconds of video.
void app_start_recording(double seconds_limit);

// Moves the zoom index by delta (clamped to 0..4), publishes the live zoom target, marks dirty.
void app_change_zoom(int delta);
// The first steps of every frame: clock, input snapshot, requests. Returns whether a
// recording was active when the frame began: the value the whole frame uses.
bool app_frame_start();
// Takes the request flag if it is set (test and clear).
bool app_take_request(std::atomic<int32_t>& flag);
