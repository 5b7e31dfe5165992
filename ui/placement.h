// Window and panel placements as the settings file stores them.
#pragma once
#include <cstdint>

// The main window's normal (not maximized) geometry in screen pixels.
struct WindowPlacement {
    int32_t x, y, w, h;
    bool maximized;
    bool valid;
};

// The settings panel's placement: docked position (logical units), open and detached
// state, and the detached window's geometry (screen pixels; w < 1 = never detached).
struct PanelPlacement {
    float docked_x, docked_y;
    bool open;
    bool detached;
    int32_t window_x, window_y, window_w, window_h;
};
