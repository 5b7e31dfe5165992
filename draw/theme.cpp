// The interface's palette. Main thread.
#include "draw/theme.h"

#include <cstdint>

// Hands out one shared palette, converting its byte triples to opaque 0..1 colours on the first
// call. Later calls return the same static table, so a caller may keep the pointer and must not
// free it.
const Rgba* ui_theme() {
    static bool ready = false;
    static Rgba theme[UI_THEME_SLOTS];
    if (!ready) {
        static const uint8_t bytes[UI_THEME_SLOTS][3] = {
            {12, 12, 13},   {24, 24, 26},    {190, 193, 198}, {0, 0, 0},
            {0, 0, 0},      {62, 63, 66},    {0, 0, 0},       {242, 242, 242},
            {0, 0, 0},      {235, 66, 77},   {242, 122, 31},  {0, 0, 0},
        };
        for (int i = 0; i < UI_THEME_SLOTS; ++i)
            theme[i] = Rgba{bytes[i][0] / 255.0f, bytes[i][1] / 255.0f, bytes[i][2] / 255.0f, 1.0f};
        ready = true;
    }
    return theme;
}
