// A small popup menu and tip box in the program's look, drawn with the pixel font into plain
// 0xAARRGGBB pixels for windows the canvas cannot reach (the tray's popup belongs to the
// hotkey thread, which has no renderer). Any thread; allocates nothing.
#pragma once
#include <cstdint>

constexpr int POPUP_MENU_MAX_ITEMS = 8;  // items past this are left out of the menu

// command 0 is a separator; labels are plain ASCII (other bytes draw as '?').
struct PopupMenuItem {
    int32_t command;
    const char* label;
};

// Device pixels of one menu at one scale. Rows are [top, bottom) inside the border.
struct PopupMenuLayout {
    int32_t scale;  // device pixels per logical unit, at least 1
    int32_t width, height;
    int32_t count;
    int32_t top[POPUP_MENU_MAX_ITEMS];
    int32_t bottom[POPUP_MENU_MAX_ITEMS];
    bool separator[POPUP_MENU_MAX_ITEMS];
};

// Logical metrics (times the scale). The label's font pixel is POPUP_FONT_PIXEL units.
constexpr int POPUP_BORDER = 1;
constexpr int POPUP_PAD_Y = 4;
constexpr int POPUP_PAD_X = 14;
constexpr int POPUP_ITEM_HEIGHT = 24;
constexpr int POPUP_SEPARATOR_HEIGHT = 9;
constexpr int POPUP_MIN_WIDTH = 140;
constexpr int POPUP_FONT_PIXEL = 2;

// The palette: the interface's panel, line and light colours, opaque.
constexpr uint32_t POPUP_BACKGROUND = 0xFF18181Au;
constexpr uint32_t POPUP_LINE = 0xFF3E3F42u;
constexpr uint32_t POPUP_TEXT = 0xFFBEC1C6u;
constexpr uint32_t POPUP_HOVER = 0xFF3B3B3Du;  // the light colour at 16 % over the panel
constexpr uint32_t POPUP_TEXT_HOT = 0xFFF2F2F2u;

void popup_menu_layout(const PopupMenuItem* items, int count, int scale, PopupMenuLayout* out);
// Index of the item under (x, y) in menu pixels; -1 outside the menu or over a separator.
int popup_menu_hit(const PopupMenuLayout* layout, int x, int y);
// Draws the whole menu; hover is an item index or -1. stride is in pixels.
void popup_menu_draw(const PopupMenuLayout* layout, const PopupMenuItem* items, int hover, uint32_t* pixels,
                     int stride);
// Where a label's text starts inside the menu (its first glyph's top-left font pixel).
void popup_menu_text_origin(const PopupMenuLayout* layout, int index, int* x, int* y);

// A one-line tip box: its size, and the box drawn into pixels of that size.
void popup_tip_size(const char* text, int scale, int* width, int* height);
void popup_tip_draw(const char* text, int scale, uint32_t* pixels, int width, int height, int stride);
