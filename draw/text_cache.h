// The text system's record and everything below the public text operations: UTF-8
// decoding, face fallback with a glyph memo, the font cache, layout, the string cache and
// rasterizing into white-with-alpha textures. Main thread only.
#pragma once
#include <SDL.h>
#include <cstdint>

struct TextFont;

enum FontFamily : int32_t { FONT_UI = 0, FONT_MONO = 1, FONT_PIXEL = 2, FONT_DISPLAY = 3 };

constexpr int TEXT_FACES = 9;
constexpr int TEXT_FAMILIES = 4;
constexpr int TEXT_MEMO_SLOTS = 2048;
constexpr int TEXT_MEMO_REMEMBERED = 1536;
constexpr int TEXT_FONT_SLOTS = 32;
constexpr int TEXT_ENTRIES = 256;
constexpr int TEXT_BUCKETS = 512;
constexpr int TEXT_MAX_AGE = 120;  // frames a string may go unused before it is dropped
constexpr int TEXT_MAX_BITMAP_W = 16384;
constexpr int TEXT_MAX_BITMAP_H = 4096;
constexpr int TEXT_PATH_BYTES = 4096;
constexpr uint32_t TEXT_SUBSTITUTE = 0x25C7;  // white diamond

// Family names of the nine faces, by face index.
extern const char* const TEXT_FACE_NAMES[TEXT_FACES];

struct GlyphMemo {
    uint32_t code_point;
    uint16_t tested;   // one bit per face
    uint16_t present;  // one bit per face
    uint8_t used;
};

struct FontSlot {
    int32_t face, height, weight;
    TextFont* font;  // null = free slot
    int32_t ascent, descent;
    int32_t last_use;
};

struct TextEntry {
    uint8_t used;
    uint32_t hash;
    int32_t length;
    char* text;  // private NUL-terminated copy
    int32_t family, size, weight;
    int32_t next;
    int32_t width, ascent, descent;
    int32_t bitmap_w, bitmap_h;
    int32_t pad_x, pad_y;
    uint8_t rasterized;
    SDL_Texture* texture;
    int32_t last_used;
};

struct TextItem {
    int32_t code_point, byte_start, byte_end, face, left, right, unit;
};

struct TextRun {
    int32_t face, first, end, pen;
};

struct TextSystem {
    SDL_Renderer* renderer;
    float scale;
    bool face_available[TEXT_FACES];
    TextFont* probe_font[TEXT_FACES];
    char private_font_path[2][TEXT_PATH_BYTES];
    int32_t family_faces[TEXT_FAMILIES][TEXT_FACES];
    int32_t family_count[TEXT_FAMILIES];
    GlyphMemo glyph_memo[TEXT_MEMO_SLOTS];
    int32_t glyph_memo_used;
    FontSlot fonts[TEXT_FONT_SLOTS];
    int32_t font_clock;
    TextEntry entries[TEXT_ENTRIES];
    int32_t buckets[TEXT_BUCKETS];
    int32_t entry_count;
    int32_t frame;
    // Scratch of the last layout; grows by doubling and is kept.
    TextItem* items;
    int32_t items_capacity;
    int32_t item_count;
    uint16_t* units;
    int32_t units_capacity;
    int32_t* extents;
    int32_t extents_capacity;
    TextRun* runs;
    int32_t runs_capacity;
    int32_t run_count;
    // Coverage bitmap (one byte a pixel), only grows.
    uint8_t* coverage;
    int32_t coverage_w, coverage_h;
    uint32_t* pixels;
    int32_t pixels_capacity;
};

// Decodes one code point at *position (advanced); malformed input gives U+FFFD.
uint32_t utf8_next(const char* text, int length, int* position);
// Face for a code point in a family: -1 invisible, -2 no face has it.
int font_face_for(TextSystem* system, int family, uint32_t code_point);
bool face_has_glyph(TextSystem* system, int face, uint32_t code_point);
FontSlot* font_get(TextSystem* system, int face, int pixel_height, int weight);
void font_cache_clear(TextSystem* system);
bool text_layout(TextSystem* system, int family, int size, int weight, const char* text,
                 int length, int* item_count, int* width, int* ascent, int* descent);
TextEntry* text_cache_get(TextSystem* system, int family, int size, int weight, const char* text,
                          bool rasterize);
bool text_rasterize(TextSystem* system, TextEntry* entry);
void text_cache_clear(TextSystem* system);
void text_frame_tick(TextSystem* system);
uint32_t text_key_hash(int family, int size, int weight, const char* text, int length);
