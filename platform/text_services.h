// Font services below the text cache: faces by family name, glyph presence, metrics, run
// extents, anti-aliased coverage of a run, and private font files. Main thread only.
//
// Contract for a backend:
// - Families are asked for by the names the program knows (the Windows names below). A
//   backend that lacks a family may stand in an installed family that fills the same role;
//   it must then answer consistently: text_services_family_present and text_font_create
//   resolve a name to the same face.
// - A font is one face at a pixel height (the em height, like GDI's negative height) and a
//   weight 100..900; a weight the face lacks may be synthesised.
// - Text is passed as UTF-16 units, one per character; units with no glyph still advance
//   by what the face reports for its missing glyph.
// - Extents are whole pixels from the run's start to the end of each unit; drawing puts the
//   first unit's origin at (x, baseline) and must advance exactly by those extents.
// - Coverage is written as max(old, new) so runs can share one buffer: 1 byte per pixel, or
//   4 bytes per pixel (B, G, R set to the coverage, A left alone, as GDI does).
// - Private fonts are visible to this process only and gone after removal or shut-down.
// - A backend may leave out hinting, sub-pixel rendering and kerning.
//
// Linux backend (FreeType + fontconfig). Each name is tried as installed; if absent, the
// families after it fill the same role (first installed wins):
//   "Cascadia Mono"         -> DejaVu Sans Mono, Noto Sans Mono, Liberation Mono
//   "Consolas"              -> Liberation Mono, Noto Mono, Nimbus Mono PS, DejaVu Sans Mono
//   "Segoe UI Symbol"       -> DejaVu Sans (arrows, keys and symbols of the keyboard panel)
//   "Yu Gothic UI"          -> Noto Sans CJK JP, IPAexGothic, IPAGothic, Droid Sans Fallback
//   "Microsoft YaHei UI"    -> Noto Sans CJK SC, WenQuanYi Micro Hei, Droid Sans Fallback
//   "Sans Serif Collection" -> Noto Sans, FreeSans, Nimbus Sans, Liberation Sans
//   "Segoe UI"              -> Noto Sans, Cantarell, Liberation Sans, Nimbus Sans, DejaVu Sans
//   "Micro 5", "Finlandica" -> only the private font files shipped beside the executable
//
// Windows backend (GDI): the names are the system's own families, no stand-ins; a family that
// is not installed (EnumFontFamiliesExW) is absent rather than silently substituted. Fonts are
// CreateFontW at the negative pixel height, metrics GetTextMetricsW, glyphs GetGlyphIndicesW
// (first plane only), extents GetTextExtentExPointW, coverage ExtTextOutW of white text into a
// 32-bit DIB section (the green byte), private files AddFontResourceExW(FR_PRIVATE).
#pragma once
#include <cstdint>

struct TextFont;  // opaque: one face at one pixel height and weight

// Starts the font library; false when no font machinery is available at all.
bool text_services_init();
void text_services_shutdown();

// Makes a font file usable by this process; false when it cannot be read as a font.
bool text_services_add_private_font(const char* path);
// Forgets every private font file added before.
void text_services_remove_private_fonts();

// True when the family (or its stand-in) is installed.
bool text_services_family_present(const char* family);

TextFont* text_font_create(const char* family, int pixel_height, int weight);
void text_font_destroy(TextFont* font);
// Line metrics in pixels; false when unknown.
bool text_font_metrics(TextFont* font, int* ascent, int* descent);
bool text_font_has_glyph(TextFont* font, uint32_t code_point);
// extents[k] = pixels from the run start to the end of unit k; *width = the run's width.
bool text_font_extents(TextFont* font, const uint16_t* units, int count, int* extents,
                       int* width);
// Draws the run's coverage with its first unit's origin at (x, baseline).
bool text_font_draw(TextFont* font, const uint16_t* units, int count, int x, int baseline,
                    uint8_t* pixels, int width, int height, int stride, int bytes_per_pixel);
