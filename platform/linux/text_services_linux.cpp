// Font services on FreeType (coverage, metrics, advances) and fontconfig (families, private
// files). Main thread only.
#include "platform/text_services.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Turns a family name, weight and pixel height into an opened FreeType face, then measures UTF-16
// units or draws them as coverage. A name goes through resolve to a font file, text_font_create
// opens that file, and measuring and drawing both step through load_unit, so their advances agree.
// The two library states below are shared by all of this, and text_services_init has to set them
// first. Destroy fonts before text_services_shutdown, because closing the FreeType library also
// frees its faces.
FT_Library g_ft = nullptr;
bool g_fc = false;

struct FamilyRole {
    const char* name;
    // The list ends at nullptr, so an entry holds at most five names, tried from left to right.
    const char* stand_ins[6];
};

// The Windows families the program knows and the Linux families that fill the same role.
const FamilyRole ROLES[] = {
    {"Cascadia Mono", {"DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", nullptr}},
    {"Consolas", {"Liberation Mono", "Noto Mono", "Nimbus Mono PS", "DejaVu Sans Mono", nullptr}},
    {"Segoe UI Symbol", {"DejaVu Sans", nullptr}},
    {"Yu Gothic UI", {"Noto Sans CJK JP", "IPAexGothic", "IPAGothic", "Droid Sans Fallback", nullptr}},
    {"Microsoft YaHei UI", {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "Droid Sans Fallback", nullptr}},
    {"Sans Serif Collection", {"Noto Sans", "FreeSans", "Nimbus Sans", "Liberation Sans", nullptr}},
    {"Segoe UI", {"Noto Sans", "Cantarell", "Liberation Sans", "Nimbus Sans", "DejaVu Sans", nullptr}},
};

struct Resolved {
    char file[4096];
    int index;
    int weight;  // fontconfig weight of the face found
};

// Exact family match through fontconfig (it always answers with something; we only accept
// the family that was asked for).
bool match_family(const char* family, int weight, Resolved* out) {
    if (!g_fc || !family || !*family) return false;
    FcPattern* pat = FcPatternCreate();
    if (!pat) return false;
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    // Fontconfig has its own weight scale: 400 becomes 80 and 700 becomes 200.
    FcPatternAddInteger(pat, FC_WEIGHT, FcWeightFromOpenType(weight));
    FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
    // The configuration's rules run first, then the defaults fill in what is still unset;
    // FcFontMatch expects both.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* m = FcFontMatch(nullptr, pat, &result);
    FcPatternDestroy(pat);
    if (!m) return false;
    bool ok = false;
    FcChar8* name = nullptr;
    // One face can carry several family names, for instance in different languages, so a match on
    // any of them counts.
    for (int i = 0; FcPatternGetString(m, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
        if (strcasecmp(reinterpret_cast<const char*>(name), family) == 0) {
            ok = true;
            break;
        }
    }
    // The string belongs to the pattern, so it is copied out before the pattern is destroyed. An
    // overlong path is refused instead of cut.
    FcChar8* file = nullptr;
    if (ok && FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch &&
        std::strlen(reinterpret_cast<const char*>(file)) < sizeof(out->file)) {
        std::strcpy(out->file, reinterpret_cast<const char*>(file));
        if (FcPatternGetInteger(m, FC_INDEX, 0, &out->index) != FcResultMatch) out->index = 0;
        if (FcPatternGetInteger(m, FC_WEIGHT, 0, &out->weight) != FcResultMatch)
            out->weight = FC_WEIGHT_REGULAR;
    } else {
        ok = false;
    }
    FcPatternDestroy(m);
    return ok;
}

bool resolve(const char* family, int weight, Resolved* out) {
    if (match_family(family, weight, out)) return true;
    for (const FamilyRole& role : ROLES) {
        if (strcasecmp(role.name, family) != 0) continue;
        for (const char* const* s = role.stand_ins; *s; ++s)
            if (match_family(*s, weight, out)) return true;
    }
    return false;
}

}  // namespace

struct TextFont {
    FT_Face face;
    bool embolden;
    int ascent, descent;
};

// Can be called again: only the part that is not up yet is retried. Without fontconfig it can
// still return true, but then no family resolves.
bool text_services_init() {
    if (!g_ft && FT_Init_FreeType(&g_ft) != 0) g_ft = nullptr;
    if (!g_fc) g_fc = FcInit() == FcTrue;
    return g_ft != nullptr;
}

void text_services_shutdown() {
    text_services_remove_private_fonts();
    if (g_ft) FT_Done_FreeType(g_ft);
    g_ft = nullptr;
    // FcFini is left out: other libraries in the process (SDL, toolkits) may share fontconfig.
}

bool text_services_add_private_font(const char* path) {
    if (!g_ft || !g_fc || !path) return false;
    FT_Face probe = nullptr;
    // Opening the file once with FreeType keeps unreadable files out of fontconfig's list.
    if (FT_New_Face(g_ft, path, 0, &probe) != 0) return false;
    FT_Done_Face(probe);
    return FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path)) == FcTrue;
}

void text_services_remove_private_fonts() {
    // Clears the whole application font set of the current configuration, not single files.
    if (g_fc) FcConfigAppFontClear(nullptr);
}

bool text_services_family_present(const char* family) {
    Resolved r;
    return g_ft && family && resolve(family, 400, &r);
}

TextFont* text_font_create(const char* family, int pixel_height, int weight) {
    if (!g_ft || !family || pixel_height <= 0) return nullptr;
    Resolved r;
    if (!resolve(family, weight, &r)) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(g_ft, r.file, r.index, &face) != 0) return nullptr;
    // Width 0 means the same as the height. The size must be set before the scaled metrics below
    // are read.
    if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixel_height)) != 0 ||
        FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
        FT_Done_Face(face);
        return nullptr;
    }
    TextFont* font = static_cast<TextFont*>(std::calloc(1, sizeof(TextFont)));
    if (!font) {
        FT_Done_Face(face);
        return nullptr;
    }
    font->face = face;
    // Bold is synthesised only when the face found is too light: asking for 700 and getting
    // regular (80) sets it, getting bold (200) does not.
    font->embolden = weight >= 600 && r.weight < FC_WEIGHT_DEMIBOLD;
    // Metrics are in 1/64 pixel, and adding 63 rounds up: 769 gives 832 >> 6 = 13.
    font->ascent = int((face->size->metrics.ascender + 63) >> 6);
    // The descender is negative below the baseline, so -200 becomes (200 + 63) >> 6 = 4.
    font->descent = int((-face->size->metrics.descender + 63) >> 6);
    if (font->descent < 0) font->descent = 0;
    return font;
}

void text_font_destroy(TextFont* font) {
    if (!font) return;
    FT_Done_Face(font->face);
    std::free(font);
}

bool text_font_metrics(TextFont* font, int* ascent, int* descent) {
    if (!font) return false;
    *ascent = font->ascent;
    *descent = font->descent;
    return true;
}

bool text_font_has_glyph(TextFont* font, uint32_t code_point) {
    // Index 0 is the font's missing-glyph entry.
    return font && FT_Get_Char_Index(font->face, code_point) != 0;
}

namespace {

// Loads a unit's glyph; the advance in whole pixels, or -1 on failure.
int load_unit(TextFont* font, uint16_t unit, bool render) {
    FT_UInt index = FT_Get_Char_Index(font->face, unit);
    if (FT_Load_Glyph(font->face, index, FT_LOAD_TARGET_LIGHT) != 0) return -1;
    FT_GlyphSlot slot = font->face->glyph;
    // Emboldening reshapes the outline and widens the advance, so it comes before rendering and is
    // done when only measuring too.
    if (font->embolden) FT_GlyphSlot_Embolden(slot);
    if (render && slot->format != FT_GLYPH_FORMAT_BITMAP &&
        FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
        return -1;
    // Rounds to the nearest pixel: 600 gives 9, 620 gives 10.
    return int((slot->advance.x + 32) >> 6);
}

}  // namespace

bool text_font_extents(TextFont* font, const uint16_t* units, int count, int* extents,
                       int* width) {
    if (!font || !units || count < 0) return false;
    int pen = 0;
    for (int k = 0; k < count; ++k) {
        int adv = load_unit(font, units[k], false);
        if (adv < 0) return false;
        pen += adv;
        // Extents are running totals: advances 7, 8, 7 store 7, 15, 22.
        if (extents) extents[k] = pen;
    }
    if (width) *width = pen;
    return true;
}

bool text_font_draw(TextFont* font, const uint16_t* units, int count, int x, int baseline,
                    uint8_t* pixels, int width, int height, int stride, int bytes_per_pixel) {
    if (!font || !units || !pixels || (bytes_per_pixel != 1 && bytes_per_pixel != 4)) return false;
    int pen = x;
    for (int k = 0; k < count; ++k) {
        int adv = load_unit(font, units[k], true);
        if (adv < 0) return false;
        // The face has one slot, which the next load overwrites, so each glyph is blended before
        // moving on.
        const FT_GlyphSlot slot = font->face->glyph;
        const FT_Bitmap& bm = slot->bitmap;
        // bitmap_top counts upwards from the baseline: baseline 20 and top 12 start at row 8.
        int left = pen + slot->bitmap_left, top = baseline - slot->bitmap_top;
        for (unsigned row = 0; row < bm.rows; ++row) {
            int y = top + int(row);
            if (y < 0 || y >= height) continue;
            // The pitch can be negative, so the row is cast to keep the product signed.
            const unsigned char* src = bm.buffer + int(row) * bm.pitch;
            for (unsigned col = 0; col < bm.width; ++col) {
                int xx = left + int(col);
                if (xx < 0 || xx >= width) continue;
                uint8_t c;
                // Mono rows pack eight pixels per byte, highest bit first: column 10 tests 0x20 in
                // byte 1.
                if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
                    c = (src[col >> 3] & (0x80 >> (col & 7))) ? 255 : 0;
                else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
                    c = src[col];
                else
                    continue;  // colour bitmaps (emoji) carry no coverage we can use
                uint8_t* d = pixels + y * stride + xx * bytes_per_pixel;
                if (bytes_per_pixel == 1) {
                    // Keeping the larger value stops overlapping glyphs from erasing each other.
                    if (c > d[0]) d[0] = c;
                } else {
                    // The fourth byte of the pixel is left as it was.
                    for (int ch = 0; ch < 3; ++ch)
                        if (c > d[ch]) d[ch] = c;
                }
            }
        }
        pen += adv;
    }
    return true;
}
