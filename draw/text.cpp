// Text drawing, fitting and measuring over the string cache, and font start-up. Main thread.
#include "draw/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "draw/shapes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text_services.h"

namespace {

// Starts the font machinery and draws, fits and measures UTF-8 strings through the string cache.
// Each of these operations first matches the caches to the canvas scale, then looks up an entry
// whose sizes are in device pixels and divides them by the scale for the caller. Fitting also
// reads the item positions that layout leaves in the shared TextSystem, then passes the shortened
// copy to the plain draw. Start-up fixes each family's fallback order, so private fonts are
// registered before the faces are probed.
const char* const PRIVATE_FONT_FILES[2] = {"Micro5-Regular.ttf", "Finlandica.ttf"};
const char ELLIPSIS[] = "\xE2\x80\xA6";

// For each file the "fonts" subfolder is tried before the folder itself, and the first copy that
// registers wins. Its path is kept only then; teardown reads a non-empty path as a sign that fonts
// must be removed.
void add_private_fonts(TextSystem* s, const char* folder) {
    if (!folder || !*folder) return;
    for (int f = 0; f < 2; ++f) {
        for (int where = 0; where < 2; ++where) {
            char path[TEXT_PATH_BYTES];
            int n = std::snprintf(path, sizeof(path), "%s%s%s%s%s", folder,
                                  PLATFORM_PATH_SEPARATOR, where == 0 ? "fonts" : "",
                                  where == 0 ? PLATFORM_PATH_SEPARATOR : "",
                                  PRIVATE_FONT_FILES[f]);
            if (n <= 0 || n >= int(sizeof(path))) continue;  // a cut path would name another file
            if (!platform_is_file(path) || !text_services_add_private_font(path)) continue;
            std::memcpy(s->private_font_path[f], path, size_t(n) + 1);
            break;
        }
    }
}

// Missing faces are skipped without leaving a gap, so the order of the calls is the order in which
// glyphs are searched.
void add_face(TextSystem* s, int family, int face) {
    if (s->face_available[face]) s->family_faces[family][s->family_count[family]++] = face;
}

// Clears the caches when the canvas's device scale changed since they were built.
void couple_scale(TextSystem* s, const Canvas* canvas) {
    float scale = canvas_scale(canvas);
    if ((scale > 0.0f || !canvas) && std::fabs(scale - s->scale) > 0.0001f) {
        // Both caches hold device-pixel sizes, so every entry or slot pointer taken earlier is
        // dead after this. The probe fonts and glyph memo do not depend on scale and stay.
        text_cache_clear(s);
        font_cache_clear(s);
        s->scale = scale;
    }
}

// The family is part of the cache key, so clamping first lets all invalid values share the entries
// of family 0.
int clamp_family(int family) { return family < 0 || family >= TEXT_FAMILIES ? 0 : family; }

}  // namespace

// Rounds to the nearest pixel within 1 to 400: size 13 at scale 1.25 gives 16.25, so 16. The
// negated test also sends NaN to 1.
int text_pixel_size(float size, float scale) {
    float v = size * scale + 0.5f;
    if (!(v >= 1.0f)) return 1;
    if (v >= 400.0f) return 400;
    return int(v);
}

int text_weight(int weight) {
    if (weight < 100) return 400;
    return weight > 900 ? 900 : weight;
}

TextSystem* text_system_create_in(SDL_Renderer* renderer, const char* folder) {
    if (!text_services_init()) return nullptr;
    TextSystem* s = static_cast<TextSystem*>(std::calloc(1, sizeof(TextSystem)));
    if (!s) return nullptr;
    s->renderer = renderer;
    s->scale = 1.0f;
    // Index 0 is a real entry, so the zeroed memory must be changed to -1 to mean an empty chain.
    for (int32_t& b : s->buckets) b = -1;
    for (TextEntry& e : s->entries) e.next = -1;
    add_private_fonts(s, folder);
    for (int face = 0; face < TEXT_FACES; ++face) {
        if (!text_services_family_present(TEXT_FACE_NAMES[face])) continue;
        s->probe_font[face] = text_font_create(TEXT_FACE_NAMES[face], 32, 400);
        s->face_available[face] = s->probe_font[face] != nullptr;
    }
    add_face(s, FONT_MONO, 0);
    add_face(s, FONT_MONO, 1);
    for (int face = 2; face <= 6; ++face) {
        add_face(s, FONT_UI, face);
        add_face(s, FONT_MONO, face);
    }
    add_face(s, FONT_PIXEL, 7);
    add_face(s, FONT_DISPLAY, 8);
    // Needs the finished mono list: with all faces present, FONT_PIXEL becomes 7, 0, 1, 2 to 6.
    for (int i = 0; i < s->family_count[FONT_MONO]; ++i) {
        int face = s->family_faces[FONT_MONO][i];
        s->family_faces[FONT_PIXEL][s->family_count[FONT_PIXEL]++] = face;
        s->family_faces[FONT_DISPLAY][s->family_count[FONT_DISPLAY]++] = face;
    }
    return s;
}

TextSystem* text_system_create(SDL_Renderer* renderer) {
    char folder[TEXT_PATH_BYTES];
    // An installed program keeps its fonts with its other data; a build keeps them beside itself.
    if (!platform_installed_data_folder(folder, sizeof(folder)) && !platform_executable_folder(folder, sizeof(folder)))
        folder[0] = 0;
    return text_system_create_in(renderer, folder);
}

// Call this while the renderer still exists, since the cached textures belong to it. Every font
// object goes before the private font files are withdrawn.
void text_system_destroy(TextSystem* s) {
    if (!s) return;
    text_cache_clear(s);
    font_cache_clear(s);
    for (TextFont*& f : s->probe_font) {
        text_font_destroy(f);
        f = nullptr;
    }
    if (s->private_font_path[0][0] || s->private_font_path[1][0])
        text_services_remove_private_fonts();
    std::free(s->items);
    std::free(s->units);
    std::free(s->extents);
    std::free(s->runs);
    std::free(s->coverage);
    std::free(s->pixels);
    std::free(s);
}

float text_draw(TextSystem* s, Canvas* canvas, int family, const char* text, float x, float y,
                float size, int weight, const Rgba* colour, int alignment) {
    if (!s || !canvas || !text || !*text || !colour) return 0.0f;
    couple_scale(s, canvas);
    float scale = s->scale;
    TextEntry* e = text_cache_get(s, clamp_family(family), text_pixel_size(size, scale),
                                  text_weight(weight), text, true);
    if (!e) return 0.0f;
    float w = float(e->width) / scale;
    // An entry 80 pixels wide at scale 2 is 40 units, so centring on x 100 starts it at 80.
    if (alignment == 1) x -= w / 2;
    else if (alignment == 2) x -= w;
    // An entry without a texture still reports its width. The negative pads cancel the bitmap's
    // margin, so the line box itself starts at x, y.
    if (e->texture)
        canvas_draw_texture(canvas, e->texture, x, y, -e->pad_x, -e->pad_y, e->bitmap_w,
                            e->bitmap_h, colour);
    return w;
}

float text_draw_fit(TextSystem* s, Canvas* canvas, int family, const char* text, float x,
                    float y, float max_width, float size, int weight, const Rgba* colour) {
    if (!s || !canvas || !text || !*text || !colour) return 0.0f;
    couple_scale(s, canvas);
    const float scale = s->scale;
    family = clamp_family(family);
    const int px = text_pixel_size(size, scale), wt = text_weight(weight);
    TextEntry* e = text_cache_get(s, family, px, wt, text, false);
    if (!e) return 0.0f;
    if (max_width * scale + 0.5f >= float(e->width))
        return text_draw(s, canvas, family, text, x, y, size, weight, colour, 0);

    // Must come before text_layout: a cache miss here runs its own layout and would overwrite the
    // items read below.
    TextEntry* ell = text_cache_get(s, family, px, wt, ELLIPSIS, false);
    int ellipsis = ell ? ell->width : 0;
    int length = int(std::strlen(text));
    int n = 0;
    if (!text_layout(s, family, px, wt, text, length, &n, nullptr, nullptr, nullptr)) return 0.0f;
    const int limit = int(max_width * scale) - ellipsis;
    // Cuts only at item ends, so no UTF-8 sequence is split. With max_width 100, scale 1.5 and a
    // 14-pixel ellipsis, the limit is 136. A negative limit keeps cut at 0 and only the ellipsis
    // is drawn.
    int cut = 0;
    for (int i = 0; i < n && s->items[i].right <= limit; ++i) cut = s->items[i].byte_end;
    while (cut > 0 && text[cut - 1] == ' ') --cut;

    char local[512];
    // sizeof(ELLIPSIS) is 4 and includes the terminator, so cuts of up to 508 bytes stay on the
    // stack.
    const size_t need = size_t(cut) + sizeof(ELLIPSIS);
    char* buffer = need <= sizeof(local) ? local : static_cast<char*>(std::malloc(need));
    if (!buffer) return 0.0f;
    std::memcpy(buffer, text, size_t(cut));
    std::memcpy(buffer + cut, ELLIPSIS, sizeof(ELLIPSIS));
    float w = text_draw(s, canvas, family, buffer, x, y, size, weight, colour, 0);
    if (buffer != local) std::free(buffer);
    return w;
}

void text_measure(TextSystem* s, const Canvas* canvas, int family, const char* text, float size,
                  int weight, float* width, float* height) {
    if (width) *width = 0.0f;
    if (height) *height = 0.0f;
    if (!s || !text || !*text) return;
    couple_scale(s, canvas);
    // Measuring makes no texture; a later draw of the same string reuses this entry and adds one.
    TextEntry* e = text_cache_get(s, clamp_family(family), text_pixel_size(size, s->scale),
                                  text_weight(weight), text, false);
    if (!e) return;
    if (width) *width = float(e->width) / s->scale;
    if (height) *height = float(e->ascent + e->descent) / s->scale;
}
