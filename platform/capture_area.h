// Areas of a monitor the screen capture backends share (monitor pixels): the rectangle a grab
// may read, and the part that may show something new since the last grab, kept as one box
// around every change the desktop reported. Used by the recording thread only, like the
// capture that holds them.
#pragma once
#include <algorithm>
#include <cstdint>

#include "platform/screen_capture.h"

// A wanted rectangle clipped to the monitor; an empty or absurd one becomes the whole monitor.
inline ScreenRect capture_area_clip(const ScreenCaptureMonitor& m, ScreenRect r) {
    const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    const int64_t x1 = std::min<int64_t>((int64_t)r.x + r.w, m.width), y1 = std::min<int64_t>((int64_t)r.y + r.h, m.height);
    if (x1 <= x0 || y1 <= y0) return ScreenRect{0, 0, m.width, m.height};
    return ScreenRect{(int32_t)x0, (int32_t)y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0)};
}

struct DirtyBox {
    int32_t x0, y0, x1, y1;  // (x0, y0) - (x1, y1); empty when x1 <= x0
};

inline void dirty_box_all(DirtyBox* box, int32_t monitor_w, int32_t monitor_h) {
    *box = DirtyBox{0, 0, monitor_w, monitor_h};
}

inline void dirty_box_clear(DirtyBox* box) { *box = DirtyBox{0, 0, 0, 0}; }

// Adds (x0, y0) - (x1, y1), clipped to the monitor.
inline void dirty_box_add(DirtyBox* box, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t monitor_w,
                          int32_t monitor_h) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, monitor_w);
    y1 = std::min(y1, monitor_h);
    if (x1 <= x0 || y1 <= y0) return;
    if (box->x1 <= box->x0) {
        *box = DirtyBox{x0, y0, x1, y1};
        return;
    }
    *box = DirtyBox{std::min(box->x0, x0), std::min(box->y0, y0), std::max(box->x1, x1), std::max(box->y1, y1)};
}

inline bool dirty_box_meets(const DirtyBox& box, ScreenRect rect) {
    return box.x0 < (int64_t)rect.x + rect.w && box.x1 > rect.x && box.y0 < (int64_t)rect.y + rect.h &&
           box.y1 > rect.y;
}
