// The tray icon's picture. Plain data; any thread.
#include "app/tray_icon.h"

bool tray_icon_pixel_set(int x, int y) {
    if (x < 0 || y < 0 || x >= TRAY_ICON_SIZE || y >= TRAY_ICON_SIZE) return false;
    // The literals assume a 32-pixel side: 9 to 22 leaves nine pixels at both ends.
    bool centre = x >= 9 && x <= 22 && y >= 9 && y <= 22;
    // On row 15 only x = 2, 3, 28 and 29 pass.
    bool frame = x >= 2 && x <= 29 && y >= 2 && y <= 29 && (x < 4 || x > 27 || y < 4 || y > 27);
    return centre || frame;
}

// Every pixel is written, unset ones as 0, so out needs no clearing first.
void tray_icon_make(uint32_t colour, uint32_t* out) {
    if (!out) return;
    for (int y = 0; y < TRAY_ICON_SIZE; y++)
        for (int x = 0; x < TRAY_ICON_SIZE; x++) out[y * TRAY_ICON_SIZE + x] = tray_icon_pixel_set(x, y) ? colour : 0;
}
