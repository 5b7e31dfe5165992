// Text cache below the public operations: UTF-8 decoding, face choice and the glyph memo,
// layout, the string cache's hash, buckets, LRU replacement and age eviction, rasterizing.
// Real fonts through FreeType and fontconfig; software renderer for the textures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "draw/text.h"
#include "draw/text_cache.h"
#include "platform/text_services.h"
#include "tests/draw_test_util.h"

namespace {

TEST(Utf8, Decoding) {
    struct Case {
        std::string bytes;
        std::vector<uint32_t> code_points;
        std::vector<int> positions;
    } cases[] = {
        {"A", {0x41}, {1}},
        {"\xC3\xA9", {0xE9}, {2}},
        {"\xE2\x80\xA6", {0x2026}, {3}},
        {"\xF0\x9F\x98\x80", {0x1F600}, {4}},
        {"\xC3", {0xFFFD}, {1}},                         // lead byte alone at the end
        {"\xE2\x82\x41", {0xFFFD, 0xFFFD, 0x41}, {1, 2, 3}},
        {"\x80", {0xFFFD}, {1}},                         // stray continuation byte
        {"\xFF" "A", {0xFFFD, 0x41}, {1, 2}},
        {"\xE2\x80", {0xFFFD, 0xFFFD}, {1, 2}},          // cut short
        {"\xC0\xAF", {0x2F}, {2}},                       // overlong forms are not checked
    };
    for (const Case& k : cases) {
        int pos = 0;
        for (size_t i = 0; i < k.code_points.size(); ++i) {
            uint32_t cp = utf8_next(k.bytes.data(), int(k.bytes.size()), &pos);
            EXPECT_EQ(cp, k.code_points[i]) << "case " << k.bytes << " item " << i;
            EXPECT_EQ(pos, k.positions[i]);
        }
        EXPECT_EQ(pos, int(k.bytes.size()));
    }
}

TEST(TextHash, MatchesTheKeyFormula) {
    uint32_t h = (1u * 0x9E3779B1u) ^ (700u * 0xC2B2AE3Du) ^ (22u * 0x85EBCA77u) ^ 0x811C9DC5u;
    for (char ch : std::string("00:05")) h = (h ^ uint8_t(ch)) * 0x01000193u;
    EXPECT_EQ(text_key_hash(1, 22, 700, "00:05", 5), h);
}

class TextCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_target_create(&t, 64, 64));
        s = text_system_create_in(t.renderer, "");
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        text_system_destroy(s);
        soft_target_destroy(&t);
    }
    // Every used entry is reachable from exactly one bucket chain.
    void check_chains() {
        int reachable = 0;
        for (int b = 0; b < TEXT_BUCKETS; ++b)
            for (int i = s->buckets[b]; i != -1; i = s->entries[i].next) {
                ASSERT_TRUE(s->entries[i].used);
                ASSERT_EQ(int(s->entries[i].hash & (TEXT_BUCKETS - 1)), b);
                ++reachable;
            }
        int used = 0;
        for (const TextEntry& e : s->entries) used += e.used;
        EXPECT_EQ(reachable, used);
        EXPECT_EQ(used, s->entry_count);
    }
    SoftTarget t{};
    TextSystem* s = nullptr;
};

TEST_F(TextCacheTest, LinuxFacesFillTheirRoles) {
    // fonts-dejavu-core is a dependency: the UI and mono families are never empty.
    ASSERT_GT(s->family_count[FONT_UI], 0);
    ASSERT_GT(s->family_count[FONT_MONO], 0);
    EXPECT_EQ(s->family_count[FONT_PIXEL], s->family_count[FONT_MONO]);  // no private fonts here
    // The keyboard panel's symbols are all found in the UI family.
    for (uint32_t cp : {0x232Bu, 0x21B5u, 0x21E7u, 0x2423u, 0x2190u, 0x2191u, 0x2192u, 0x2193u,
                        0x25C7u, 0x2026u})
        EXPECT_GE(font_face_for(s, FONT_UI, cp), 0) << std::hex << cp;
    EXPECT_EQ(font_face_for(s, FONT_UI, 0x20), s->family_faces[FONT_UI][0]);
    EXPECT_EQ(font_face_for(s, FONT_MONO, 'A'), s->family_faces[FONT_MONO][0]);
}

TEST_F(TextCacheTest, InvisibleAndMissingCodePoints) {
    for (uint32_t cp : {0x0u, 0x1Fu, 0x7Fu, 0x9Fu, 0x200Bu, 0x200Fu, 0xFE00u, 0xFE0Fu, 0xFEFFu})
        EXPECT_EQ(font_face_for(s, FONT_UI, cp), -1) << std::hex << cp;
    EXPECT_EQ(font_face_for(s, FONT_UI, 0x1F600), -2);  // above U+FFFF: never in a face
    EXPECT_EQ(font_face_for(s, FONT_UI, 0xD800), -2);
    EXPECT_FALSE(face_has_glyph(s, 9, 'A'));
    EXPECT_FALSE(face_has_glyph(s, -1, 'A'));
}

TEST_F(TextCacheTest, GlyphMemoRemembersPerCodePoint) {
    int face = s->family_faces[FONT_UI][0];
    int before = s->glyph_memo_used;
    EXPECT_TRUE(face_has_glyph(s, face, 'Q'));
    EXPECT_EQ(s->glyph_memo_used, before + 1);
    EXPECT_TRUE(face_has_glyph(s, face, 'Q'));
    EXPECT_EQ(s->glyph_memo_used, before + 1);
    const GlyphMemo* m = nullptr;
    for (const GlyphMemo& g : s->glyph_memo)
        if (g.used && g.code_point == 'Q') m = &g;
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->tested & (1u << face));
    EXPECT_TRUE(m->present & (1u << face));
    // Beyond 1536 remembered code points new ones are answered but not stored.
    s->glyph_memo_used = TEXT_MEMO_REMEMBERED;
    EXPECT_TRUE(face_has_glyph(s, face, 'Z'));
    EXPECT_EQ(s->glyph_memo_used, TEXT_MEMO_REMEMBERED);
}

TEST_F(TextCacheTest, ZeroWidthSpaceAndSubstitutes) {
    const char text[] = "a\xE2\x80\x8B" "b";
    int n = 0, w = 0, a = 0, d = 0;
    ASSERT_TRUE(text_layout(s, FONT_UI, 20, 400, text, int(strlen(text)), &n, &w, &a, &d));
    ASSERT_EQ(n, 3);
    EXPECT_EQ(s->items[1].face, -1);
    EXPECT_EQ(s->items[1].left, s->items[1].right);
    EXPECT_EQ(s->items[1].left, s->items[0].right);
    EXPECT_EQ(s->items[2].left, s->items[0].right);
    EXPECT_EQ(w, s->items[2].right);
    EXPECT_GT(a, 0);

    const char emoji[] = "x\xF0\x9F\x98\x80";
    ASSERT_TRUE(text_layout(s, FONT_MONO, 20, 400, emoji, int(strlen(emoji)), &n, &w, &a, &d));
    ASSERT_EQ(n, 2);
    EXPECT_EQ(s->items[1].code_point, 0x25C7);
    EXPECT_EQ(s->items[1].face, font_face_for(s, FONT_UI, 0x25C7));
    EXPECT_EQ(s->items[1].byte_end, int(strlen(emoji)));
}

TEST_F(TextCacheTest, NoFontsAtAllStillLaysOut) {
    for (int f = 0; f < TEXT_FAMILIES; ++f) s->family_count[f] = 0;
    for (bool& a : s->face_available) a = false;
    int n = 0, w = 0, a = 0, d = 0;
    ASSERT_TRUE(text_layout(s, FONT_UI, 20, 400, "ab c", 4, &n, &w, &a, &d));
    EXPECT_EQ(a, 20);
    EXPECT_EQ(d, 5);
    EXPECT_EQ(w, 4 * ((3 * 20 + 2) / 5));  // the space has no face either: a diamond advance
    TextEntry* e = text_cache_get(s, FONT_UI, 20, 400, "ab", true);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->rasterized);
    EXPECT_NE(e->texture, nullptr);
    EXPECT_EQ(e->bitmap_w, 2 * 12 + 2 * (20 / 6 + 2));
    // The drawn diamond outline: its left tip lies on the centre line.
    int pad_x = e->pad_x, pad_y = e->pad_y;
    float cx = 6 + pad_x, cy = 20 * 0.62f + pad_y, hx = 12 * 0.36f;
    int j = int(cx - hx), i = int(cy);
    EXPECT_GT(s->coverage[i * s->coverage_w + j], 100);
    EXPECT_EQ(s->coverage[int(cy) * s->coverage_w + int(cx)], 0);  // hollow
}

TEST_F(TextCacheTest, KeyIncludesWeightFamilyAndSize) {
    TextEntry* a = text_cache_get(s, FONT_UI, 20, 400, "Same", false);
    TextEntry* b = text_cache_get(s, FONT_UI, 20, 700, "Same", false);
    TextEntry* c = text_cache_get(s, FONT_MONO, 20, 400, "Same", false);
    TextEntry* d = text_cache_get(s, FONT_UI, 21, 400, "Same", false);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(text_cache_get(s, FONT_UI, 20, 400, "Same", false), a);
    EXPECT_EQ(s->entry_count, 4);
    EXPECT_FALSE(a->rasterized);  // measuring never rasterizes
    check_chains();
}

TEST_F(TextCacheTest, LruReplacementAt256) {
    char text[16];
    for (int i = 0; i < 256; ++i) {
        s->frame = 1000 + i;
        snprintf(text, sizeof(text), "s%d", i);
        ASSERT_NE(text_cache_get(s, FONT_UI, 12, 400, text, false), nullptr);
    }
    EXPECT_EQ(s->entry_count, 256);
    s->frame = 2000;
    text_cache_get(s, FONT_UI, 12, 400, "s0", false);  // s0 is recent again; s1 is now oldest
    TextEntry* fresh = text_cache_get(s, FONT_UI, 12, 400, "new", false);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(s->entry_count, 256);
    bool has_s0 = false, has_s1 = false;
    for (const TextEntry& e : s->entries) {
        if (!e.used) continue;
        has_s0 |= strcmp(e.text, "s0") == 0;
        has_s1 |= strcmp(e.text, "s1") == 0;
    }
    EXPECT_TRUE(has_s0);
    EXPECT_FALSE(has_s1);
    check_chains();
}

TEST_F(TextCacheTest, AgeEvictionAt120Frames) {
    s->frame = 500;
    text_cache_get(s, FONT_UI, 12, 400, "old", true);
    s->frame = 501;
    text_cache_get(s, FONT_UI, 12, 400, "kept", true);
    s->frame = 620;
    text_frame_tick(s);  // frame 621: "old" is 121 behind, "kept" 120
    EXPECT_EQ(s->frame, 621);
    EXPECT_EQ(s->entry_count, 1);
    bool kept = false;
    for (const TextEntry& e : s->entries) kept |= e.used && strcmp(e.text, "kept") == 0;
    EXPECT_TRUE(kept);
    check_chains();
    text_cache_clear(s);
    EXPECT_EQ(s->entry_count, 0);
    for (int b : s->buckets) EXPECT_EQ(b, -1);
}

TEST_F(TextCacheTest, ManyStringsKeepChainsWhole) {
    char text[32];
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 300; ++i) {
            s->frame++;
            snprintf(text, sizeof(text), "%d:%d", round, i * 7);
            text_cache_get(s, FONT_MONO, 11, 400, text, false);
        }
        for (int k = 0; k < 50; ++k) text_frame_tick(s);
        check_chains();
    }
}

TEST_F(TextCacheTest, RasterizedTextureIsWhiteWithCoverage) {
    TextEntry* e = text_cache_get(s, FONT_UI, 24, 400, "Hi", true);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->texture, nullptr);
    EXPECT_EQ(e->pad_x, 24 / 6 + 2);
    EXPECT_EQ(e->pad_y, 24 / 4 + 2);
    EXPECT_EQ(e->bitmap_w, e->width + 2 * e->pad_x);
    EXPECT_EQ(e->bitmap_h, e->ascent + e->descent + 2 * e->pad_y);
    int full = 0;
    for (int i = 0; i < e->bitmap_w * e->bitmap_h; ++i) {
        EXPECT_EQ(s->pixels[i] & 0xFFFFFFu, 0xFFFFFFu);
        full += (s->pixels[i] >> 24) == 255;
    }
    EXPECT_GT(full, 20);  // the H's stems are solid
    // Empty text: an entry, but nothing to rasterize.
    TextEntry* empty = text_cache_get(s, FONT_UI, 24, 400, "", true);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->rasterized);
    // Too large for a bitmap: measured, never drawn.
    std::string huge(3000, 'W');
    TextEntry* big = text_cache_get(s, FONT_UI, 40, 400, huge.c_str(), true);
    ASSERT_NE(big, nullptr);
    EXPECT_GT(big->width, TEXT_MAX_BITMAP_W);
    EXPECT_FALSE(big->rasterized);
    EXPECT_EQ(big->texture, nullptr);
}

TEST_F(TextCacheTest, FontCacheReusesAndReplaces) {
    FontSlot* a = font_get(s, s->family_faces[FONT_UI][0], 10, 400);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(font_get(s, s->family_faces[FONT_UI][0], 10, 400), a);
    int face = s->family_faces[FONT_UI][0];
    for (int h = 11; h < 11 + TEXT_FONT_SLOTS; ++h) ASSERT_NE(font_get(s, face, h, 400), nullptr);
    // 33 heights through 32 slots: the least recently used (height 10) was replaced.
    bool has10 = false;
    for (const FontSlot& f : s->fonts) has10 |= f.font && f.height == 10;
    EXPECT_FALSE(has10);
    EXPECT_GT(a->ascent, 0);
}

// A face whose glyph probe answers but whose fonts cannot be made: the run is measured as
// n x s / 2 and the line metrics fall back to s and s / 4.
TEST_F(TextCacheTest, UnmeasurableRunUsesHalfTheSize) {
    ASSERT_FALSE(s->face_available[7]);  // no private "Micro 5" file in this system
    s->probe_font[7] = text_font_create("DejaVu Sans", 32, 400);
    ASSERT_NE(s->probe_font[7], nullptr);
    s->face_available[7] = true;
    s->family_faces[FONT_PIXEL][0] = 7;
    s->family_count[FONT_PIXEL] = 1;
    int n = 0, w = 0, a = 0, d = 0;
    ASSERT_TRUE(text_layout(s, FONT_PIXEL, 18, 400, "abcde", 5, &n, &w, &a, &d));
    EXPECT_EQ(w, 5 * 18 / 2);
    EXPECT_EQ(a, 18);
    EXPECT_EQ(d, 4);
    EXPECT_EQ(s->items[2].left, 2 * 18 / 2);
    EXPECT_EQ(s->items[2].right, 3 * 18 / 2);
    EXPECT_EQ(s->run_count, 1);
}

}  // namespace
