// The program's own mouse cursor inside the main window: its state, advanced once per frame,
// and the hiding and showing of the system pointer. Main thread only.
#pragma once
#include <cstdint>

constexpr int CURSOR_MAX_DOTS = 80;       // full: adding a dot first drops the oldest
constexpr int CURSOR_RING_DOTS = 10;      // dots of one click ring
constexpr int CURSOR_MAX_TRAIL_STEP = 8;  // trail dots added in one frame at most
constexpr float CURSOR_DOT_LIFE = 0.55f;  // seconds a trail or ring dot lives
constexpr float CURSOR_DOT_SPACING = 3.0f;
constexpr float CURSOR_BURST_TIME = 0.35f;
constexpr double CURSOR_NEVER = -1e9;     // widget_changed_at when no burst may play

struct TrailDot {
    float x, y;
    float angle;  // direction of its sideways drift
    double time;  // when it was made, on the frame clock
};

struct CursorState {
    float spin;   // rotation of the pyramid's base about its axis
    float hover;  // 0..1: the tipped, full-colour look
    float arrows; // 0..1: the double-arrow look
    float move;   // 0..1: the second, crosswise arrow pair
    float axis_x, axis_y;
    float stretch, stretch_velocity;  // shifts the arrows while a window edge is dragged
    float press, press_velocity;      // swells the cursor while the left button is down
    bool button_down;
    bool clicked;  // the button went down since the last update
    float last_x, last_y;
    float trail_distance;  // moved but not yet turned into a trail dot
    bool trail_active;     // the previous update was inside with motion allowed
    bool active;           // drawn, and the system pointer hidden
    int32_t kind;          // CursorKind of the last update
    uint32_t dot_counter;
    TrailDot dots[CURSOR_MAX_DOTS];  // trail and click-ring dots, oldest first
    int32_t dot_count;
    uint64_t widget_key;  // ui_widget_at of the clickable widget under the pointer, 0 for none
    float widget_blend;   // 0..1: presence of the orbiting comets
    double widget_changed_at;
    float orbit;  // angle of the comets
};

void cursor_init(CursorState* cursor);
// Shows the system pointer again if this cursor hid it.
void cursor_shutdown(CursorState* cursor);
void cursor_set_button(CursorState* cursor, bool down);
// One frame: dt, x, y (logical units of the main window), now and reduce_motion are the
// frame's; kind is the CursorKind under the pointer, or CURSOR_OUTSIDE when the pointer is
// outside the window or the window has no focus.
void cursor_update(CursorState* cursor, float dt, int32_t kind, float x, float y, double now,
                   bool reduce_motion);
// Gives the pointer back to the system before a modal loop stops the frames (a chooser or
// picker on the main thread): the cursor that hid it turns inactive and its trail ends. The
// next update inside the window hides it again.
void cursor_release_pointer();
