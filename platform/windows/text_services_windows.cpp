// Font services on GDI: faces by family name, metrics, glyph presence, run extents, coverage
// drawn with ExtTextOutW into a 32-bit DIB section, private font files. Main thread only.
#include "platform/text_services.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/windows/wide_text.h"

namespace {

// Private font files remembered for removal; adding a ninth fails (the program ships two).
constexpr int PRIVATE_FONT_MAX = 8;
// Rasterization quality of the interface text. ClearType's sub-pixel result is read through its
// green channel, the coverage of the pixel's centre column.
constexpr BYTE TEXT_QUALITY = CLEARTYPE_QUALITY;

HDC g_dc = nullptr;
HGDIOBJ g_stock_font = nullptr;
HBITMAP g_dib = nullptr;
HGDIOBJ g_dib_previous = nullptr;
uint32_t* g_dib_bits = nullptr;
int g_dib_w = 0, g_dib_h = 0;
wchar_t g_private[PRIVATE_FONT_MAX][WIDE_PATH_UNITS];
int g_private_count = 0;

int CALLBACK note_family(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;  // one answer is enough
}

// The family as installed (or added privately), by GDI's own case-insensitive match.
bool family_installed(const char* family, wchar_t* face, size_t capacity) {
    if (!g_dc || !family || !family[0] || capacity < LF_FACESIZE) return false;
    if (!wide_from_utf8(family, face, capacity) || wcslen(face) >= LF_FACESIZE) return false;
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    wcscpy(query.lfFaceName, face);
    bool found = false;
    EnumFontFamiliesExW(g_dc, &query, note_family, reinterpret_cast<LPARAM>(&found), 0);
    return found;
}

// Grows the DIB section to at least w x h; the DIB only grows (with slack, as text sizes vary).
bool ensure_dib(int w, int h) {
    if (g_dib && g_dib_w >= w && g_dib_h >= h) return true;
    int nw = g_dib_w < w ? w + 64 : g_dib_w;
    int nh = g_dib_h < h ? h + 16 : g_dib_h;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = nw;
    info.bmiHeader.biHeight = -nh;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(g_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dib || !bits) {
        if (dib) DeleteObject(dib);
        return false;
    }
    HGDIOBJ previous = SelectObject(g_dc, dib);
    if (g_dib) DeleteObject(g_dib);
    else g_dib_previous = previous;
    g_dib = dib;
    g_dib_bits = static_cast<uint32_t*>(bits);
    g_dib_w = nw;
    g_dib_h = nh;
    return true;
}

}  // namespace

struct TextFont {
    HFONT font;
    int ascent, descent;
};

bool text_services_init() {
    if (g_dc) return true;
    g_dc = CreateCompatibleDC(nullptr);
    if (!g_dc) return false;
    g_stock_font = GetStockObject(DEFAULT_GUI_FONT);
    return true;
}

void text_services_shutdown() {
    text_services_remove_private_fonts();
    if (!g_dc) return;
    if (g_stock_font) SelectObject(g_dc, g_stock_font);
    if (g_dib) {
        SelectObject(g_dc, g_dib_previous);
        DeleteObject(g_dib);
    }
    DeleteDC(g_dc);
    g_dc = nullptr;
    g_dib = nullptr;
    g_dib_bits = nullptr;
    g_dib_w = g_dib_h = 0;
}

bool text_services_add_private_font(const char* path) {
    if (!g_dc || !path || g_private_count >= PRIVATE_FONT_MAX) return false;
    wchar_t* slot = g_private[g_private_count];
    if (!wide_from_utf8(path, slot, WIDE_PATH_UNITS) || !slot[0]) return false;
    DWORD attributes = GetFileAttributesW(slot);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (AddFontResourceExW(slot, FR_PRIVATE, nullptr) <= 0) return false;
    g_private_count++;
    return true;
}

void text_services_remove_private_fonts() {
    for (int i = 0; i < g_private_count; i++) RemoveFontResourceExW(g_private[i], FR_PRIVATE, nullptr);
    g_private_count = 0;
}

bool text_services_family_present(const char* family) {
    wchar_t face[LF_FACESIZE + 1];
    return family_installed(family, face, LF_FACESIZE + 1);
}

TextFont* text_font_create(const char* family, int pixel_height, int weight) {
    wchar_t face[LF_FACESIZE + 1];
    // GDI would quietly substitute some other face for a missing one; only installed families
    // are made, so presence and creation agree.
    if (pixel_height <= 0 || !family_installed(family, face, LF_FACESIZE + 1)) return nullptr;
    HFONT font = CreateFontW(-pixel_height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                             CLIP_DEFAULT_PRECIS, TEXT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
    if (!font) return nullptr;
    TextFont* result = static_cast<TextFont*>(std::calloc(1, sizeof(TextFont)));
    if (!result) {
        DeleteObject(font);
        return nullptr;
    }
    result->font = font;
    SelectObject(g_dc, font);
    TEXTMETRICW metrics;
    if (GetTextMetricsW(g_dc, &metrics)) {
        result->ascent = metrics.tmAscent;
        result->descent = metrics.tmDescent;
    } else {
        result->ascent = pixel_height;
        result->descent = pixel_height / 4;
    }
    SelectObject(g_dc, g_stock_font);
    return result;
}

void text_font_destroy(TextFont* font) {
    if (!font) return;
    // A font is deleted only while not selected.
    if (g_dc && g_stock_font) SelectObject(g_dc, g_stock_font);
    DeleteObject(font->font);
    std::free(font);
}

bool text_font_metrics(TextFont* font, int* ascent, int* descent) {
    if (!font || !ascent || !descent) return false;
    *ascent = font->ascent;
    *descent = font->descent;
    return true;
}

bool text_font_has_glyph(TextFont* font, uint32_t code_point) {
    // GDI's glyph lookup takes single UTF-16 units: nothing beyond the first plane, no halves.
    if (!font || !g_dc || code_point > 0xFFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
    SelectObject(g_dc, font->font);
    wchar_t unit = (wchar_t)code_point;
    WORD index = 0xFFFF;
    if (GetGlyphIndicesW(g_dc, &unit, 1, &index, GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) index = 0xFFFF;
    return index != 0xFFFF;
}

bool text_font_extents(TextFont* font, const uint16_t* units, int count, int* extents, int* width) {
    if (!font || !g_dc || !units || count < 0) return false;
    if (count == 0) {
        if (width) *width = 0;
        return true;
    }
    SelectObject(g_dc, font->font);
    SIZE size{};
    if (!GetTextExtentExPointW(g_dc, reinterpret_cast<const wchar_t*>(units), count, 0, nullptr, extents, &size))
        return false;
    if (width) *width = size.cx;
    return true;
}

bool text_font_draw(TextFont* font, const uint16_t* units, int count, int x, int baseline, uint8_t* pixels,
                    int width, int height, int stride, int bytes_per_pixel) {
    if (!font || !g_dc || !units || !pixels || count < 0 || width <= 0 || height <= 0 ||
        (bytes_per_pixel != 1 && bytes_per_pixel != 4))
        return false;
    if (count == 0) return true;
    if (!ensure_dib(width, height)) return false;
    for (int y = 0; y < height; y++) std::memset(g_dib_bits + (size_t)y * g_dib_w, 0, (size_t)width * 4);
    SelectObject(g_dc, font->font);
    SetBkMode(g_dc, TRANSPARENT);
    SetTextColor(g_dc, RGB(255, 255, 255));
    SetTextAlign(g_dc, TA_BASELINE | TA_LEFT | TA_NOUPDATECP);
    BOOL drawn = ExtTextOutW(g_dc, x, baseline, 0, nullptr, reinterpret_cast<const wchar_t*>(units), (UINT)count,
                             nullptr);
    GdiFlush();
    if (!drawn) return false;
    // White text on black: the green byte of each pixel is the coverage.
    for (int y = 0; y < height; y++) {
        const uint32_t* src = g_dib_bits + (size_t)y * g_dib_w;
        uint8_t* dst = pixels + (size_t)y * stride;
        for (int xx = 0; xx < width; xx++) {
            uint8_t c = (uint8_t)(src[xx] >> 8);
            if (!c) continue;
            if (bytes_per_pixel == 1) {
                if (c > dst[xx]) dst[xx] = c;
            } else {
                uint8_t* d = dst + xx * 4;
                for (int ch = 0; ch < 3; ch++)
                    if (c > d[ch]) d[ch] = c;
            }
        }
    }
    return true;
}
