// Glyph layout, string cache and rasterizing for the text system. Main thread only. Memory
// is taken only on a cache miss (text copy, texture) and when scratch buffers must grow.
#include "draw/text_cache.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/text_services.h"

// Turns a string and its style into a cached entry with its width, line metrics and, when asked
// for, a texture. On a cache miss, layout decodes the text, picks a face for each code point,
// groups neighbours with the same face into runs and measures them. Rasterizing repeats the
// layout, paints the runs into a coverage bitmap and uploads it. Layout results live in scratch
// arrays shared through TextSystem and last only until the next layout. Entries and fonts sit in
// fixed tables that evict the least recently used, so pointers to them must not be kept across
// later calls.
const char* const TEXT_FACE_NAMES[TEXT_FACES] = {
    "Cascadia Mono", "Consolas", "Segoe UI Symbol", "Yu Gothic UI", "Microsoft YaHei UI",
    "Sans Serif Collection", "Segoe UI", "Micro 5", "Finlandica",
};

namespace {

// Grows a buffer by doubling from 64 (or its old capacity) until it holds need elements.
template <typename T>
bool grow(T** buffer, int32_t* capacity, int32_t need) {
    if (need <= *capacity && *buffer) return true;
    // Counts in 64 bits so that doubling past INT32_MAX is caught below instead of wrapping. A
    // need of 200 on a new buffer goes 64, 128, 256.
    int64_t cap = *capacity > 0 ? *capacity : 64;
    while (cap < need) cap *= 2;
    if (cap > INT32_MAX) return false;
    // When realloc fails the old block stays valid, and the pointer and capacity still describe
    // it.
    void* p = std::realloc(*buffer, size_t(cap) * sizeof(T));
    if (!p) return false;
    *buffer = static_cast<T*>(p);
    *capacity = int32_t(cap);
    return true;
}

// Walks the chain by the address of each link, so removing the head and removing a middle entry
// are the same write. The entry must still hold its hash and next, which is why it is cleared
// last.
void remove_entry(TextSystem* s, int index) {
    TextEntry& e = s->entries[index];
    if (!e.used) return;
    int32_t* link = &s->buckets[e.hash & (TEXT_BUCKETS - 1)];
    while (*link != -1 && *link != index) link = &s->entries[*link].next;
    if (*link == index) *link = e.next;
    if (e.texture) SDL_DestroyTexture(e.texture);
    std::free(e.text);
    std::memset(&e, 0, sizeof(e));
    e.next = -1;
    s->entry_count--;
}

// Paints a diamond outline centred in the item's box. The outline is where u equals 1, and k, the
// distance from the centre to an edge, turns the difference from 1 into pixels: half axes 3 and 4
// give k = 2.4.
void draw_substitute(TextSystem* s, const TextItem& item, int size, int ascent, int pad_x,
                     int pad_y, int bw, int bh) {
    float cx = (item.left + item.right) * 0.5f + float(pad_x);
    float cy = float(ascent) * 0.62f + float(pad_y);
    float hx = float(item.right - item.left) * 0.36f;
    float hy = float(size) * 0.34f;
    if (hx < 1.0f || hy < 1.0f) return;
    float lw = size < 24 ? 1.2f : float(size) / 12.0f;
    float k = hx * hy / std::sqrt(hx * hx + hy * hy);
    for (int i = 0; i < bh; ++i) {
        for (int j = 0; j < bw; ++j) {
            float u = std::fabs((j + 0.5f - cx) / hx) + std::fabs((i + 0.5f - cy) / hy);
            // Coverage fades over one pixel at the edge of the stroke. At size 24 the stroke is 2
            // wide, so a distance of 0.5 gives full coverage, 1 gives half and 1.5 gives none.
            float c = lw * 0.5f + 0.5f - k * std::fabs(u - 1.0f);
            if (c <= 0.0f) continue;
            int v = int((c < 1.0f ? c : 1.0f) * 255.0f + 0.5f);
            // Keeps the larger value, so glyph pixels already drawn here are not weakened.
            uint8_t& d = s->coverage[i * s->coverage_w + j];
            if (v > d) d = uint8_t(v);
        }
    }
}

}  // namespace

// The position must be below length on entry. Any malformed sequence uses up just one byte, so
// decoding picks up again at the next one and a loop over the text always ends. Bytes E2 80 A6
// start with 2, then give 0x80, then 0x2026.
uint32_t utf8_next(const char* text, int length, int* position) {
    int p = *position;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    unsigned b = t[p];
    if (b < 0x80) {
        *position = p + 1;
        return b;
    }
    int extra;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
        extra = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        cp = b & 0x07;
    } else {
        *position = p + 1;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text is never read past it: a final E2 80 yields U+FFFD
    // twice.
    if (p + extra > length - 1) {
        *position = p + 1;
        return 0xFFFD;
    }
    for (int i = 1; i <= extra; ++i) {
        unsigned c = t[p + i];
        if ((c & 0xC0) != 0x80) {
            *position = p + 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    *position = p + 1 + extra;
    return cp;
}

bool face_has_glyph(TextSystem* s, int face, uint32_t cp) {
    if (!s || face < 0 || face >= TEXT_FACES || !s->face_available[face] || !s->probe_font[face])
        return false;
    // Layout stores one 16-bit unit per item, so surrogates and code points above 0xFFFF count as
    // missing from every face.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0xFFFF) return false;
    const uint16_t bit = uint16_t(1u << face);
    int slot = -1;
    // Linear probing that ends at the first free slot or at this code point. The mask works
    // because the slot count is a power of two. A tested bit without its present bit means the
    // face is known to lack the glyph.
    for (int i = 0; i < TEXT_MEMO_SLOTS; ++i) {
        int k = int((cp * 433u + uint32_t(i)) & (TEXT_MEMO_SLOTS - 1));
        GlyphMemo& m = s->glyph_memo[k];
        if (m.used && m.code_point != cp) continue;
        if (m.used && (m.tested & bit)) return (m.present & bit) != 0;
        slot = k;
        break;
    }
    bool present = text_font_has_glyph(s->probe_font[face], cp);
    if (slot >= 0) {
        GlyphMemo& m = s->glyph_memo[slot];
        // New code points stop being remembered at 1536 of 2048 slots, so probes keep meeting free
        // slots. Later ones ask the font each time, while known ones can still gain bits for other
        // faces.
        if (s->glyph_memo_used < TEXT_MEMO_REMEMBERED || m.used) {
            if (!m.used) {
                m = GlyphMemo{cp, 0, 0, 1};
                s->glyph_memo_used++;
            }
            m.tested |= bit;
            if (present) m.present |= bit;
        }
    }
    return present;
}

int font_face_for(TextSystem* s, int family, uint32_t cp) {
    // Control characters, including tab and newline, zero-width marks and variation selectors take
    // no space and are never drawn.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
        (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF)
        return -1;
    if (!s) return -2;
    if (family < 0 || family >= TEXT_FAMILIES) family = 0;
    // A space takes the first face without a glyph test, so it does not break a run of that face.
    if (cp == 0x20) return s->family_count[family] > 0 ? s->family_faces[family][0] : -2;
    for (int i = 0; i < s->family_count[family]; ++i) {
        int face = s->family_faces[family][i];
        if (face_has_glyph(s, face, cp)) return face;
    }
    return -2;
}

// The returned slot belongs to the cache and may be given to another font by a later call.
FontSlot* font_get(TextSystem* s, int face, int height, int weight) {
    if (!s || face < 0 || face >= TEXT_FACES) return nullptr;
    s->font_clock++;
    for (FontSlot& f : s->fonts) {
        if (f.font && f.face == face && f.height == height && f.weight == weight) {
            f.last_use = s->font_clock;
            return &f;
        }
    }
    FontSlot* slot = nullptr;
    for (FontSlot& f : s->fonts) {
        if (!f.font) {
            slot = &f;
            break;
        }
    }
    if (!slot) {
        // With all slots taken, the one with the oldest clock value is emptied. If creating the
        // new font then fails, that slot simply stays free.
        slot = &s->fonts[0];
        for (FontSlot& f : s->fonts)
            if (f.last_use < slot->last_use) slot = &f;
        text_font_destroy(slot->font);
        *slot = FontSlot{};
    }
    TextFont* font = text_font_create(TEXT_FACE_NAMES[face], height, weight);
    if (!font) return nullptr;
    slot->face = face;
    slot->height = height;
    slot->weight = weight;
    slot->font = font;
    slot->last_use = s->font_clock;
    int a = 0, d = 0;
    if (text_font_metrics(font, &a, &d)) {
        slot->ascent = a;
        slot->descent = d;
    } else {
        slot->ascent = height;
        slot->descent = height / 4;
    }
    return slot;
}

// The probe fonts are held elsewhere, so glyph tests keep working after this.
void font_cache_clear(TextSystem* s) {
    if (!s) return;
    for (FontSlot& f : s->fonts) {
        text_font_destroy(f.font);
        f = FontSlot{};
    }
}

// Works in two passes: the first gives each code point a face, the second groups items into runs
// and places them from pen 0. Positions are device pixels.
bool text_layout(TextSystem* s, int family, int size, int weight, const char* text, int length,
                 int* item_count, int* width, int* ascent, int* descent) {
    if (!s || !text || length < 0) return false;
    if (family < 0 || family >= TEXT_FAMILIES) family = 0;
    // Line metrics come from the family's first face alone, so a fallback glyph never changes the
    // line height.
    int asc = size, desc = size / 4;
    if (s->family_count[family] > 0) {
        FontSlot* f = font_get(s, s->family_faces[family][0], size, weight);
        if (f) {
            asc = f->ascent;
            desc = f->descent;
        }
    }
    // Each decoded item uses at least one byte, so length bounds the items, units and runs. The
    // extra element also makes empty text allocate its buffers.
    if (!grow(&s->items, &s->items_capacity, length + 1) ||
        !grow(&s->units, &s->units_capacity, length + 2) ||
        !grow(&s->extents, &s->extents_capacity, length + 2) ||
        !grow(&s->runs, &s->runs_capacity, length + 1))
        return false;
    const int substitute = font_face_for(s, FONT_UI, TEXT_SUBSTITUTE);

    int n = 0;
    for (int p = 0; p < length;) {
        TextItem& it = s->items[n++];
        it.byte_start = p;
        uint32_t cp = utf8_next(text, length, &p);
        it.byte_end = p;
        int face = font_face_for(s, family, cp);
        // Only the code point is swapped for the diamond; the byte range still refers to the
        // original text, which cutting to a width relies on.
        if (face == -2 && substitute >= 0) {
            cp = TEXT_SUBSTITUTE;
            face = substitute;
        }
        it.code_point = int32_t(cp);
        it.face = face;
        it.left = it.right = 0;
        it.unit = -1;
    }

    int pen = 0, unit_count = 0;
    s->run_count = 0;
    for (int i = 0; i < n;) {
        TextItem& it = s->items[i];
        // An invisible item gets zero width and also ends the run before it.
        if (it.face == -1) {
            it.left = it.right = pen;
            ++i;
            continue;
        }
        if (it.face == -2) {
            it.left = pen;
            // Without even a face for the diamond, three fifths of the size is reserved, 12 pixels
            // at size 20, and the rasterizer draws the shape itself.
            pen += (3 * size + 2) / 5;
            it.right = pen;
            ++i;
            continue;
        }
        int face = it.face;
        int first = unit_count;
        int j = i;
        while (j < n && s->items[j].face == face) {
            s->items[j].unit = unit_count;
            s->units[unit_count++] = uint16_t(uint32_t(s->items[j].code_point) & 0xFFFF);
            ++j;
        }
        int count = unit_count - first;
        int run_width = 0;
        FontSlot* f = font_get(s, face, size, weight);
        if (!f || !text_font_extents(f->font, s->units + first, count, s->extents + first,
                                     &run_width)) {
            // Extents are running totals from the start of the run. If measuring fails, half the
            // size per unit stands in: 10, 20, 30 at size 20.
            for (int k = 0; k < count; ++k) s->extents[first + k] = (k + 1) * size / 2;
            run_width = count * size / 2;
        }
        s->runs[s->run_count++] = TextRun{face, first, unit_count, pen};
        for (int k = i; k < j; ++k) {
            int u = s->items[k].unit - first;
            // An item starts where the previous unit's total ends: with totals 7, 15, 22 the
            // second item spans pen + 7 to pen + 15.
            s->items[k].left = pen + (u > 0 ? s->extents[first + u - 1] : 0);
            s->items[k].right = pen + s->extents[first + u];
        }
        pen += run_width;
        i = j;
    }
    s->item_count = n;
    if (item_count) *item_count = n;
    if (width) *width = pen;
    if (ascent) *ascent = asc;
    if (descent) *descent = desc;
    return true;
}

// The style seeds the value before the text bytes are mixed in. Different keys can still collide,
// so the lookup also compares every field and the text.
uint32_t text_key_hash(int family, int size, int weight, const char* text, int length) {
    uint32_t h = (uint32_t(family) * 0x9E3779B1u) ^ (uint32_t(weight) * 0xC2B2AE3Du) ^
                 (uint32_t(size) * 0x85EBCA77u) ^ 0x811C9DC5u;
    for (int i = 0; i < length; ++i) h = (h ^ uint8_t(text[i])) * 0x01000193u;
    return h;
}

TextEntry* text_cache_get(TextSystem* s, int family, int size, int weight, const char* text,
                          bool rasterize) {
    if (!s || !text) return nullptr;
    int length = int(std::strlen(text));
    uint32_t h = text_key_hash(family, size, weight, text, length);
    int bucket = int(h & (TEXT_BUCKETS - 1));
    TextEntry* entry = nullptr;
    for (int i = s->buckets[bucket]; i != -1; i = s->entries[i].next) {
        TextEntry& e = s->entries[i];
        if (e.hash == h && e.length == length && e.family == family && e.size == size &&
            e.weight == weight && std::memcmp(e.text, text, size_t(length)) == 0) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        char* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
        if (!copy) return nullptr;
        std::memcpy(copy, text, size_t(length) + 1);
        int w = 0, a = 0, d = 0;
        // Layout runs before a slot is chosen, so a failure leaves the cache as it was and evicts
        // nothing.
        if (!text_layout(s, family, size, weight, copy, length, nullptr, &w, &a, &d)) {
            std::free(copy);
            return nullptr;
        }
        int slot = -1;
        for (int i = 0; i < TEXT_ENTRIES; ++i) {
            if (!s->entries[i].used) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            slot = 0;
            for (int i = 1; i < TEXT_ENTRIES; ++i)
                if (s->entries[i].last_used < s->entries[slot].last_used) slot = i;
            // Unlinks the old entry from its own chain, which may differ from the new one's,
            // before the slot is overwritten.
            remove_entry(s, slot);
        }
        TextEntry& e = s->entries[slot];
        std::memset(&e, 0, sizeof(e));
        e.used = 1;
        e.hash = h;
        e.length = length;
        // The entry now owns the copy; remove_entry or text_cache_clear frees it.
        e.text = copy;
        e.family = family;
        e.size = size;
        e.weight = weight;
        e.width = w;
        e.ascent = a;
        e.descent = d;
        e.next = s->buckets[bucket];
        s->buckets[bucket] = slot;
        s->entry_count++;
        entry = &e;
    }
    entry->last_used = s->frame;
    // The texture is made on the first draw. The result is ignored because the entry's
    // measurements are useful without it.
    if (rasterize && !entry->rasterized && entry->length > 0 && entry->width > 0)
        text_rasterize(s, entry);
    return entry;
}

bool text_rasterize(TextSystem* s, TextEntry* e) {
    if (!s || !e || !e->used) return false;
    int size = e->size;
    int width = 0, ascent = 0, descent = 0, n = 0;
    // The scratch arrays may hold another string by now, so the layout is repeated to refill items
    // and runs.
    if (!text_layout(s, e->family, size, e->weight, e->text, e->length, &n, &width, &ascent,
                     &descent))
        return false;
    // The margin leaves room for glyph parts outside the line box. At size 24 the pads are 6 and
    // 8, which adds 12 to the width and 16 to the height.
    int pad_x = size / 6 + 2, pad_y = size / 4 + 2;
    int bw = width + 2 * pad_x, bh = ascent + descent + 2 * pad_y;
    if (bw <= 0 || bh <= 0 || bw > TEXT_MAX_BITMAP_W || bh > TEXT_MAX_BITMAP_H) return false;

    if (!s->coverage || s->coverage_w < bw || s->coverage_h < bh) {
        int nw = s->coverage_w < bw ? bw + 64 : s->coverage_w;
        int nh = s->coverage_h < bh ? bh + 16 : s->coverage_h;
        // The new buffer is obtained before the old one is freed, so a failure leaves a usable
        // buffer with matching dimensions. Nothing is copied, since the needed area is cleared
        // next.
        uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size_t(nw) * size_t(nh)));
        if (!buffer) return false;
        std::free(s->coverage);
        s->coverage = buffer;
        s->coverage_w = nw;
        s->coverage_h = nh;
    }
    // Rows are spaced by the buffer's width, which can exceed bw after a wider string.
    const int stride = s->coverage_w;
    for (int y = 0; y < bh; ++y) std::memset(s->coverage + y * stride, 0, size_t(bw));

    for (int r = 0; r < s->run_count; ++r) {
        const TextRun& run = s->runs[r];
        // Fetched again rather than kept from layout, because a font needed for a later run may
        // have evicted this one.
        FontSlot* f = font_get(s, run.face, size, e->weight);
        if (!f) continue;
        text_font_draw(f->font, s->units + run.first, run.end - run.first, run.pen + pad_x,
                       ascent + pad_y, s->coverage, bw, bh, stride, 1);
    }
    for (int i = 0; i < n; ++i)
        if (s->items[i].face == -2)
            draw_substitute(s, s->items[i], size, ascent, pad_x, pad_y, bw, bh);

    // The bitmap limits keep bw * bh at 67108864 or less, which fits an int.
    if (!grow(&s->pixels, &s->pixels_capacity, bw * bh)) return false;
    // Coverage becomes the alpha of white, so 0x80 gives 0x80FFFFFF. Colour is left to the draw,
    // so one texture serves every colour. Rows are packed without gaps to match the bw * 4 pitch.
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x)
            s->pixels[y * bw + x] = (uint32_t(s->coverage[y * stride + x]) << 24) | 0xFFFFFFu;

    SDL_Texture* tex = SDL_CreateTexture(s->renderer, SDL_PIXELFORMAT_ARGB8888,
                                         SDL_TEXTUREACCESS_STATIC, bw, bh);
    if (tex) {
        SDL_UpdateTexture(tex, nullptr, s->pixels, bw * 4);
        SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_BLEND);
        SDL_SetTextureScaleMode(tex, SDL_ScaleModeNearest);
    }
    e->texture = tex;
    e->bitmap_w = bw;
    e->bitmap_h = bh;
    e->pad_x = pad_x;
    e->pad_y = pad_y;
    e->rasterized = 1;
    return true;
}

// Chains need no unlinking because every bucket is reset as well.
void text_cache_clear(TextSystem* s) {
    if (!s) return;
    for (int i = 0; i < TEXT_ENTRIES; ++i) {
        TextEntry& e = s->entries[i];
        if (e.texture) SDL_DestroyTexture(e.texture);
        std::free(e.text);
        std::memset(&e, 0, sizeof(e));
        e.next = -1;
    }
    for (int32_t& b : s->buckets) b = -1;
    s->entry_count = 0;
}

// An entry last used at frame 10 survives frame 130 and is dropped at 131, when its age first
// exceeds 120.
void text_frame_tick(TextSystem* s) {
    if (!s) return;
    s->frame++;
    for (int i = 0; i < TEXT_ENTRIES; ++i)
        if (s->entries[i].used && s->frame - s->entries[i].last_used > TEXT_MAX_AGE)
            remove_entry(s, i);
}
