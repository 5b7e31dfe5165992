// Font measurements of the Linux backend (FreeType 2.12 with DejaVu 2.37, Debian 12), written
// by tests/text_reference_test.cpp with KELO_WRITE_TEXT_REFERENCE set: the reference the
// font services of every system are held to.
#pragma once

struct TextReferenceCase {
    const char* family;
    int pixels, weight;
    const char* text;
    int ascent, descent, width;
    long ink;
    double centre_x, centre_y;
    int left, top, right, bottom;
};

inline constexpr TextReferenceCase TEXT_REFERENCE[] = {
    {"DejaVu Sans", 11, 400, "Settings 30 60 KELO", 11, 3, 114, 64826, 56.71, -3.61, 1, -8, 112, 1},
    {"DejaVu Sans", 20, 400, "Quick brown fox jumps", 19, 5, 230, 223948, 114.64, -5.83, 1, -15, 229, 3},
    {"DejaVu Sans", 20, 700, "Quick brown fox jumps", 19, 5, 258, 392454, 127.97, -5.84, 1, -15, 256, 3},
    {"DejaVu Sans", 40, 400, "Wg", 38, 10, 65, 178945, 33.35, -12.02, 1, -30, 61, 8},
    {"DejaVu Sans Mono", 11, 400, "00:42 2.0X", 11, 3, 70, 33020, 33.35, -3.86, 1, -8, 68, -1},
    {"DejaVu Sans Mono", 22, 400, "12:34", 21, 6, 65, 66521, 34.54, -7.54, 2, -16, 63, -1},
    {"DejaVu Sans Mono", 20, 700, "CTRL+ALT+R", 19, 5, 120, 164793, 59.92, -6.97, 1, -14, 119, -1},
};
