// Popup menu and tip box drawn into plain pixels with the pixel font's glyph table. Any
// thread: only the caller's buffer and constant tables are touched.
#include "draw/popup_menu.h"

#include <cstring>

#include "draw/pixel_font.h"

namespace {

// Lays out, hit-tests and paints a small menu, and sizes and paints a tip box, in a pixel buffer
// the caller owns. popup_menu_layout turns the items into row edges and a total size; the caller
// provides a buffer of at least that size, and popup_menu_draw and popup_menu_hit read the same
// layout, so picture and hit areas agree. Text is measured as six font pixels per character less
// the last gap, so ten letters at font pixel 2 take 118.
int text_width(const char* text, int font_pixel) {
    int n = text ? (int)strlen(text) : 0;
    return n > 0 ? font_pixel * (6 * n - 1) : 0;
}

// Does no clipping: the rectangle must lie inside the buffer. Zero or negative sizes write
// nothing.
void fill(uint32_t* pixels, int stride, int x, int y, int w, int h, uint32_t colour) {
    for (int j = 0; j < h; j++) {
        uint32_t* row = pixels + (size_t)(y + j) * stride + x;
        for (int i = 0; i < w; i++) row[i] = colour;
    }
}

// The clip keeps a label longer than its box from writing past the buffer.
void draw_text(uint32_t* pixels, int stride, int clip_w, int clip_h, const char* text, int x, int y, int p,
               uint32_t colour) {
    for (int c = 0; text[c]; c++) {
        unsigned code = (unsigned char)text[c];
        if (code < 0x20 || code > 0x7E) code = '?';
        const uint8_t* glyph = PIXEL_FONT[code - 0x20];
        for (int col = 0; col < 5; col++)
            for (int row = 0; row < 7; row++) {
                if (!(glyph[col] & (1 << row))) continue;
                int gx = x + (6 * c + col) * p, gy = y + row * p;
                // A font pixel that does not fit whole is skipped, not trimmed.
                if (gx < 0 || gy < 0 || gx + p > clip_w || gy + p > clip_h) continue;
                fill(pixels, stride, gx, gy, p, p, colour);
            }
    }
}

void draw_frame(uint32_t* pixels, int stride, int w, int h, int border) {
    // The background then covers all but a border-wide ring of the line colour, so the frame must
    // be drawn before rows and text.
    fill(pixels, stride, 0, 0, w, h, POPUP_LINE);
    fill(pixels, stride, border, border, w - 2 * border, h - 2 * border, POPUP_BACKGROUND);
}

}  // namespace

void popup_menu_layout(const PopupMenuItem* items, int count, int scale, PopupMenuLayout* out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    if (scale < 1) scale = 1;
    if (!items || count < 0) count = 0;
    if (count > POPUP_MENU_MAX_ITEMS) count = POPUP_MENU_MAX_ITEMS;
    out->scale = scale;
    out->count = count;
    // At scale 1, an item, a separator and an item occupy 5..29, 29..38 and 38..62, and the height
    // comes to 67.
    int widest = 0, y = (POPUP_BORDER + POPUP_PAD_Y) * scale;
    for (int i = 0; i < count; i++) {
        out->separator[i] = items[i].command == 0;
        out->top[i] = y;
        y += (out->separator[i] ? POPUP_SEPARATOR_HEIGHT : POPUP_ITEM_HEIGHT) * scale;
        out->bottom[i] = y;
        if (!out->separator[i]) {
            int w = text_width(items[i].label, POPUP_FONT_PIXEL * scale);
            if (w > widest) widest = w;
        }
    }
    int width = widest + 2 * (POPUP_BORDER + POPUP_PAD_X) * scale;
    out->width = width < POPUP_MIN_WIDTH * scale ? POPUP_MIN_WIDTH * scale : width;
    out->height = y + (POPUP_PAD_Y + POPUP_BORDER) * scale;
}

int popup_menu_hit(const PopupMenuLayout* layout, int x, int y) {
    if (!layout) return -1;
    int border = POPUP_BORDER * layout->scale;
    if (x < border || x >= layout->width - border) return -1;
    // Rows are half open and share edges: y = 29 after a 5..29 row belongs to the next one. The
    // padding above and below the rows hits nothing.
    for (int i = 0; i < layout->count; i++)
        if (y >= layout->top[i] && y < layout->bottom[i]) return layout->separator[i] ? -1 : i;
    return -1;
}

void popup_menu_text_origin(const PopupMenuLayout* layout, int index, int* x, int* y) {
    // index must be below the layout's count. The 14-unit glyph height is centred in the 24-unit
    // row, so text starts 5 units below its top.
    int s = layout->scale;
    *x = (POPUP_BORDER + POPUP_PAD_X) * s;
    *y = layout->top[index] + (POPUP_ITEM_HEIGHT - 7 * POPUP_FONT_PIXEL) / 2 * s;
}

void popup_menu_draw(const PopupMenuLayout* layout, const PopupMenuItem* items, int hover, uint32_t* pixels,
                     int stride) {
    if (!layout || !pixels || layout->width <= 0) return;
    // items must be the array the layout was made from, since labels are read up to the layout's
    // count.
    int s = layout->scale, w = layout->width, border = POPUP_BORDER * s;
    draw_frame(pixels, stride, w, layout->height, border);
    for (int i = 0; i < layout->count; i++) {
        if (layout->separator[i]) {
            // Integer 9 / 2 = 4 puts the one-unit line mid-row, with four units on either side.
            int line_y = layout->top[i] + (POPUP_SEPARATOR_HEIGHT / 2) * s;
            fill(pixels, stride, border + 8 * s, line_y, w - 2 * border - 16 * s, s, POPUP_LINE);
            continue;
        }
        bool hot = i == hover;
        if (hot) fill(pixels, stride, border, layout->top[i], w - 2 * border, layout->bottom[i] - layout->top[i], POPUP_HOVER);
        if (!items[i].label) continue;
        int tx, ty;
        popup_menu_text_origin(layout, i, &tx, &ty);
        draw_text(pixels, stride, w - border, layout->height - border, items[i].label, tx, ty, POPUP_FONT_PIXEL * s,
                  hot ? POPUP_TEXT_HOT : POPUP_TEXT);
    }
}

void popup_tip_size(const char* text, int scale, int* width, int* height) {
    if (scale < 1) scale = 1;
    // The paddings 6 and 5 must match those in popup_tip_draw. "Hi" at scale 1 gives 36 x 26.
    int p = POPUP_FONT_PIXEL * scale;
    *width = text_width(text, p) + 2 * (POPUP_BORDER + 6) * scale;
    *height = 7 * p + 2 * (POPUP_BORDER + 5) * scale;
}

void popup_tip_draw(const char* text, int scale, uint32_t* pixels, int width, int height, int stride) {
    if (!pixels || width <= 0 || height <= 0) return;
    if (scale < 1) scale = 1;
    int border = POPUP_BORDER * scale;
    draw_frame(pixels, stride, width, height, border);
    if (text) draw_text(pixels, stride, width - border, height - border, text, (POPUP_BORDER + 6) * scale,
                        (POPUP_BORDER + 5) * scale, POPUP_FONT_PIXEL * scale, POPUP_TEXT_HOT);
}
