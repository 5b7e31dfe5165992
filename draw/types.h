// The two value types every drawing and layout module shares.
#pragma once

// x, y, w, h in logical units; contains a point when x >= left, y >= top, x < right, y < bottom.
struct RectF {
    float x, y, w, h;
};

inline bool rect_contains(const RectF& r, float x, float y) {
    return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

// Straight-alpha colour, channels 0..1; turned into bytes by x 255 + 0.5 truncated, clamped.
struct Rgba {
    float r, g, b, a;
};
