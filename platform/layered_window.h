// Desktop overlay windows: undecorated, top-most windows that show a premultiplied 0xAARRGGBB
// bitmap with per-pixel alpha, for the region picker and the recording overlay. Main thread.
//
// Contract for a backend:
// - layered_window_create makes a hidden window at x, y (desktop pixels) of w x h and a
//   w x h pixel buffer (`pixels`, rows top first, premultiplied alpha) that the caller
//   draws into; layered_window_update shows the buffer's current content, with per-pixel
//   alpha where the system can blend (Windows: UpdateLayeredWindow; X11 with a compositing
//   manager: a 32-bit ARGB window). Where it cannot (X11 without a compositing manager) a
//   LAYERED_FROZEN_BACKDROP window blends the buffer over a copy of the screen beneath it
//   taken at creation, and any other window shows its pixels of alpha >= 128 (shape mask).
// - Windows never appear in a task bar or window list. LAYERED_CLICK_THROUGH windows never
//   take the focus and let every pointer event through to what lies beneath.
// - layered_window_show shows the window without activating it and keeps it above other
//   windows (raising it again when something covered it).
// - A failed creation leaves the record zeroed and returns false; every other call with a
//   zeroed record does nothing.
// - The modal input of the region picker: layered_window_take_input brings the window to
//   the foreground with the keyboard focus (X11: with keyboard and pointer grabs, so the
//   keys and the right button work at once and pointer positions keep arriving outside the
//   window); layered_window_next_event turns the system's input into LayeredEvents with
//   coordinates relative to the window; losing the focus or a grab to another program is
//   reported as LAYERED_EVENT_DEACTIVATED. While the left button is held the window gets
//   every pointer position (mouse capture).
//
// Capture of the program's own windows (the two backends differ):
// - Windows: every layered window is excluded from screen capture (SetWindowDisplayAffinity
//   with WDA_EXCLUDEFROMCAPTURE), and so is the main window; layered_window_capture_excluded
//   returns true and the recording overlay keeps its place inside the recorded rectangle:
//   border 3 px thick along the inside of its edges, webcam preview in its bottom-right
//   corner; the main window stays where it is.
// - X11: no window can be kept out of another client's screen grab, so
//   layered_window_capture_excluded returns false and nothing of the program may lie inside
//   the recorded rectangle: the border windows sit 3 px outside it (a side whose outside
//   lies off every monitor is left out); the webcam preview sits beside its bottom-right
//   corner, below it, else to its right, else it is not shown; the main window is hidden
//   when a recording starts and it overlaps the rectangle, and shown again when the
//   recording ends (the tray's "Show KELO" still shows it on request). The detached
//   settings window is left alone, as on Windows.
#pragma once
#include <cstdint>

enum LayeredWindowFlags : uint32_t {
    LAYERED_CLICK_THROUGH = 1,    // never activated, transparent to the pointer
    LAYERED_FROZEN_BACKDROP = 2,  // covers the screen: blend over a copy taken at creation
};

struct LayeredNative;  // the backend's window, device context and bitmap

struct LayeredWindow {
    LayeredNative* native;
    uint32_t* pixels;  // w x h, top row first, premultiplied 0xAARRGGBB
    int32_t x, y, w, h;
};

enum LayeredEventKind {
    LAYERED_EVENT_NONE = 0,
    LAYERED_EVENT_MOUSE_MOVE,
    LAYERED_EVENT_LEFT_DOWN,
    LAYERED_EVENT_LEFT_UP,
    LAYERED_EVENT_LEFT_DOUBLE,  // the second press of a double click (no LEFT_DOWN for it)
    LAYERED_EVENT_RIGHT_DOWN,
    LAYERED_EVENT_KEY_ENTER,
    LAYERED_EVENT_KEY_SPACE,
    LAYERED_EVENT_KEY_ESCAPE,
    LAYERED_EVENT_DEACTIVATED,  // another window or program took the focus or the input
};

struct LayeredEvent {
    LayeredEventKind kind;
    int32_t x, y;     // pointer relative to the window's top-left corner
    bool left_held;   // the left button is down (after this event)
};

enum LayeredNextResult {
    LAYERED_NEXT_EVENT = 0,
    LAYERED_NEXT_TIMEOUT,
    LAYERED_NEXT_ERROR,  // the connection to the desktop is gone
};

enum LayeredCursor {
    LAYERED_CURSOR_CROSS = 0,
    LAYERED_CURSOR_MOVE,
    LAYERED_CURSOR_NWSE,
    LAYERED_CURSOR_NESW,
    LAYERED_CURSOR_WE,
    LAYERED_CURSOR_NS,
};

// class_name names the kind of window ("KeloPick", "KeloOv"); flags are LayeredWindowFlags.
bool layered_window_create(LayeredWindow* win, const char* class_name, uint32_t flags, int32_t x, int32_t y,
                           int32_t w, int32_t h);
// Shows the current content of pixels.
void layered_window_update(LayeredWindow* win);
void layered_window_show(LayeredWindow* win);
// Destroys the window and its bitmap and zeroes the record.
void layered_window_destroy(LayeredWindow* win);
// True when windows made here (and the main window) are left out of screen capture.
bool layered_window_capture_excluded();
// After one of the program's windows was hidden to keep it out of a recording: returns once
// the desktop beneath has had time to repaint (nothing to wait for where windows are
// excluded from capture).
void layered_window_settle_desktop();

// Modal input (the region picker). take_input shows the window if needed, its picture only
// once the input is taken, so no key pressed at the sight of it goes elsewhere.
bool layered_window_take_input(LayeredWindow* win);
// Waits up to timeout_ms for the next input event of the window.
LayeredNextResult layered_window_next_event(LayeredWindow* win, LayeredEvent* event, int timeout_ms);
void layered_window_set_cursor(LayeredWindow* win, LayeredCursor cursor);
// Gives the focus back to the window that had it before take_input, if it still exists.
void layered_window_release_input(LayeredWindow* win);
