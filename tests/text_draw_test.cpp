// Public text operations: size and weight rules, families, drawing onto the canvas,
// text_draw_fit with the ellipsis, measuring, scale coupling, and the private font files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "draw/canvas.h"
#include "draw/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/draw_test_util.h"
#include "tests/test_os.h"

namespace fs = std::filesystem;

namespace {

// Draws and measures text on a small software target, then checks the returned widths, the pixels
// and the entries left in the text system's cache. The fixture builds a new target, canvas and
// text system for each test that uses it, so entry counts start from nothing. Drawing happens
// between canvas_begin, whose last argument is the scale, and canvas_end. The cached strings show
// what text_draw_fit really drew, since a shortened text has an entry of its own. The closing
// tests build further text systems over prepared font folders.
const Rgba WHITE{1, 1, 1, 1};

// Size times scale is rounded and held to 1 to 400: 11 x 1.25 = 13.75 gives 14, and 500 gives 400.
// Negative and NaN sizes end at 1.
TEST(TextRules, PixelSizeAndWeight) {
    struct {
        float size, scale;
        int px;
    } sizes[] = {{0.2f, 1, 1}, {500, 1, 400}, {22, 1, 22}, {22, 1.5f, 33}, {11, 1.25f, 14},
                 {-3, 1, 1}, {NAN, 1, 1}};
    for (auto& k : sizes) EXPECT_EQ(text_pixel_size(k.size, k.scale), k.px) << k.size;
    // The two ends differ: a weight below 100 becomes the regular 400, not 100, while one above
    // 900 is cut to 900.
    struct {
        int in, out;
    } weights[] = {{50, 400}, {99, 400}, {100, 100}, {700, 700}, {1000, 900}, {-5, 400}};
    for (auto& k : weights) EXPECT_EQ(text_weight(k.in), k.out) << k.in;
}

class TextDrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soft_target_create(&t, 320, 80));
        c = canvas_create(t.renderer);
        ASSERT_NE(c, nullptr);
        s = text_system_create_in(t.renderer, "");
        ASSERT_NE(s, nullptr);
    }
    // The text system and the canvas were made from the target's renderer, so the target goes
    // last.
    void TearDown() override {
        text_system_destroy(s);
        canvas_destroy(c);
        soft_target_destroy(&t);
    }
    // Compares the text alone, so with the same string cached at two sizes or weights the first
    // used slot wins. The pointer leads into the system's own entries and must not be kept across
    // calls that can replace them.
    const TextEntry* find(const char* text) const {
        for (const TextEntry& e : s->entries)
            if (e.used && strcmp(e.text, text) == 0) return &e;
        return nullptr;
    }
    SoftTarget t{};
    Canvas* c = nullptr;
    TextSystem* s = nullptr;
};

TEST_F(TextDrawTest, NothingToDraw) {
    canvas_begin(c, 0, 0, 1);
    EXPECT_EQ(text_draw(s, c, FONT_UI, "", 0, 0, 12, 400, &WHITE, 0), 0);
    EXPECT_EQ(text_draw(s, c, FONT_UI, nullptr, 0, 0, 12, 400, &WHITE, 0), 0);
    EXPECT_EQ(text_draw(nullptr, c, FONT_UI, "x", 0, 0, 12, 400, &WHITE, 0), 0);
    EXPECT_EQ(text_draw(s, nullptr, FONT_UI, "x", 0, 0, 12, 400, &WHITE, 0), 0);
    canvas_end(c);
    // Starting from 5 shows that text_measure writes the zeros itself.
    float w = 5, h = 5;
    text_measure(s, nullptr, FONT_UI, "", 12, 400, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST_F(TextDrawTest, FamilyOutOfRangeIsUi) {
    float w0, h0, w7, h7;
    text_measure(s, nullptr, FONT_UI, "Hello", 14, 400, &w0, &h0);
    text_measure(s, nullptr, 7, "Hello", 14, 400, &w7, &h7);
    // Without this, two measurements that both came back as 0 would count as equal.
    EXPECT_GT(w0, 0);
    EXPECT_EQ(w0, w7);
    EXPECT_EQ(h0, h7);
    text_measure(s, nullptr, -1, "Hello", 14, 400, &w7, &h7);
    EXPECT_EQ(w0, w7);
}

TEST_F(TextDrawTest, DrawsWithTheAscentLineAtY) {
    canvas_begin(c, 0, 0, 1);
    float w = text_draw(s, c, FONT_MONO, "H", 10, 20, 20, 400, &WHITE, 0);
    canvas_end(c);
    const TextEntry* e = find("H");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(w, float(e->width));
    // Lit pixels lie between y = 20 (ascent line) and the baseline, x from 10.
    int lit = 0, min_y = 1000, max_y = -1, min_x = 1000;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 60; ++x)
            if (argb_r(soft_pixel(&t, x, y)) > 128) {
                ++lit;
                min_y = std::min(min_y, y);
                max_y = std::max(max_y, y);
                min_x = std::min(min_x, x);
            }
    // The next three bounds would also hold with no pixel lit, as 1000 >= 20 and -1 <= 20 +
    // ascent, so the count has to be checked too.
    EXPECT_GT(lit, 20);
    EXPECT_GE(min_y, 20);
    EXPECT_LE(max_y, 20 + e->ascent);
    EXPECT_GE(min_x, 10);
    EXPECT_LT(min_x, 10 + e->width);
}

TEST_F(TextDrawTest, AlignmentMovesByTheWidth) {
    canvas_begin(c, 0, 0, 1);
    // Alignment 2 makes x the right end of the text, so the glyphs lie to the left of 200.
    float w = text_draw(s, c, FONT_UI, "Wide", 200, 0, 16, 400, &WHITE, 2);
    canvas_end(c);
    int rightmost = -1;
    for (int x = 0; x < 320; ++x)
        for (int y = 0; y < 30; ++y)
            if (argb_r(soft_pixel(&t, x, y)) > 64) rightmost = std::max(rightmost, x);
    EXPECT_LE(rightmost, 201);
    // The last lit column must fall in the final quarter of the width: for w = 40, between 190 and
    // 201. Text starting or centred at 200 would run past that.
    EXPECT_GE(rightmost, int(200 - w / 4));
}

TEST_F(TextDrawTest, FitKeepsTextThatFits) {
    canvas_begin(c, 0, 0, 1);
    float full = text_draw(s, c, FONT_UI, "hello world", 0, 0, 14, 400, &WHITE, 0);
    // The limit is exactly the measured width, so a text that just fits must count as fitting and
    // stay whole.
    float fit = text_draw_fit(s, c, FONT_UI, "hello world", 0, 0, full, 14, 400, &WHITE);
    canvas_end(c);
    EXPECT_EQ(fit, full);
    EXPECT_EQ(find("hello world\xE2\x80\xA6"), nullptr);
}

TEST_F(TextDrawTest, FitCutsAtWordAndDropsTheSpace) {
    canvas_begin(c, 0, 0, 1);
    float ell, h;
    text_measure(s, c, FONT_UI, "\xE2\x80\xA6", 14, 400, &ell, &h);
    float hello_w, wo_w;
    text_measure(s, c, FONT_UI, "hello w", 14, 400, &wo_w, &h);
    text_measure(s, c, FONT_UI, "hello ", 14, 400, &hello_w, &h);
    // Room for "hello w" minus a pixel plus the ellipsis: the cut ends inside "world".
    float max = wo_w - 1 + ell;
    float drawn = text_draw_fit(s, c, FONT_UI, "hello world", 0, 0, max, 14, 400, &WHITE);
    canvas_end(c);
    // The limit leaves one pixel too little for "hello w", so at most "hello " can stay, and its
    // trailing space goes as well. Finding the joined string shows that the kept text and the
    // ellipsis are drawn as one entry.
    const TextEntry* e = find("hello\xE2\x80\xA6");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(drawn, float(e->width));
    EXPECT_LE(drawn, max + 0.5f);
}

TEST_F(TextDrawTest, FitNarrowerThanTheEllipsisDrawsOnlyIt) {
    canvas_begin(c, 0, 0, 1);
    // The limit of 1 cannot be met; the ellipsis is drawn regardless, and the result is its real
    // width, not the limit.
    float drawn = text_draw_fit(s, c, FONT_UI, "hello world", 0, 0, 1, 14, 400, &WHITE);
    canvas_end(c);
    const TextEntry* e = find("\xE2\x80\xA6");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(drawn, float(e->width));
}

TEST_F(TextDrawTest, FitWithALongTextUsesTheHeap) {
    // An average advance above 1.25 pixels makes 800 letters wider than the limit of 1000, which
    // forces a cut with a long part kept.
    std::string longer(800, 'i');
    canvas_begin(c, 0, 0, 1);
    float drawn = text_draw_fit(s, c, FONT_UI, longer.c_str(), 0, 0, 1000, 12, 400, &WHITE);
    canvas_end(c);
    EXPECT_GT(drawn, 0);
    EXPECT_LE(drawn, 1000.5f);
}

TEST_F(TextDrawTest, MeasureIsInLogicalUnits) {
    float w1, h1, w2, h2;
    canvas_begin(c, 0, 0, 1);
    text_measure(s, c, FONT_MONO, "00:00", 22, 400, &w1, &h1);
    canvas_end(c);
    canvas_begin(c, 0, 0, 2);
    // At scale 2 the font is 44 pixels high instead of 22, and the result is divided back. Each
    // scale measures its own font size, so the two agree only within a tolerance.
    text_measure(s, c, FONT_MONO, "00:00", 22, 400, &w2, &h2);
    canvas_end(c);
    EXPECT_NEAR(w1, w2, 2.0f);
    EXPECT_NEAR(h1, h2, 2.0f);
    EXPECT_GT(h1, 20);
}

TEST_F(TextDrawTest, ScaleChangeRebuildsCachesOnce) {
    canvas_begin(c, 0, 0, 1);
    text_draw(s, c, FONT_UI, "cached", 0, 0, 12, 400, &WHITE, 0);
    canvas_end(c);
    EXPECT_EQ(s->entry_count, 1);
    // A difference this small does not count as a new scale: the entry stays and s->scale remains
    // exactly 1.
    canvas_begin(c, 0, 0, 1.00005f);
    text_draw(s, c, FONT_UI, "cached", 0, 0, 12, 400, &WHITE, 0);
    canvas_end(c);
    EXPECT_EQ(s->entry_count, 1);
    EXPECT_EQ(s->scale, 1.0f);
    canvas_begin(c, 0, 0, 1.5f);
    text_draw(s, c, FONT_UI, "cached", 0, 0, 12, 400, &WHITE, 0);
    EXPECT_EQ(s->scale, 1.5f);
    EXPECT_EQ(s->entry_count, 1);  // the old entry was dropped, the new one made
    // 12 x 1.5 = 18, in the first slot, which proves that the entry was made anew at the new
    // scale.
    EXPECT_EQ(s->entries[0].size, 18);
    // A second string at the same scale must join the first; a cache emptied at every draw would
    // stay at one entry.
    text_draw(s, c, FONT_UI, "more", 0, 0, 12, 400, &WHITE, 0);
    canvas_end(c);
    EXPECT_EQ(s->entry_count, 2);
}

// The build fetches the private fonts into fonts/ beside the executables; when it could not
// (no network, no npm), there is nothing to find, and the check says so.
bool private_fonts_built(std::string* folder) {
    char exe[4096];
    // On this path the caller's folder string is left as it was; below, it is filled in even when
    // a font is missing.
    if (!platform_executable_folder(exe, sizeof(exe))) return false;
    *folder = std::string(exe) + PLATFORM_PATH_SEPARATOR + "fonts";
    return fs::exists(fs::u8path(*folder + "/Micro5-Regular.ttf")) && fs::exists(fs::u8path(*folder + "/Finlandica.ttf"));
}

TEST_F(TextDrawTest, PrivateFontsBesideTheExecutable) {
    std::string fonts;
    // The skip leaves the test before the temporary folder exists, so nothing remains to be
    // removed.
    if (!private_fonts_built(&fonts)) GTEST_SKIP() << "the build could not fetch the fonts";
    // Both files straight in the folder, no "fonts" subfolder.
    const std::string tmpl = test_temp_folder("kelo-fonts");
    ASSERT_FALSE(tmpl.empty());
    const std::string sep = PLATFORM_PATH_SEPARATOR;
    fs::copy_file(fs::u8path(fonts + sep + "Micro5-Regular.ttf"), fs::u8path(tmpl + sep + "Micro5-Regular.ttf"));
    fs::copy_file(fs::u8path(fonts + sep + "Finlandica.ttf"), fs::u8path(tmpl + sep + "Finlandica.ttf"));
    TextSystem* p = text_system_create_in(t.renderer, tmpl.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->private_font_path[0], (tmpl + sep + "Micro5-Regular.ttf").c_str());
    EXPECT_STREQ(p->private_font_path[1], (tmpl + sep + "Finlandica.ttf").c_str());
    EXPECT_TRUE(p->face_available[7]);
    EXPECT_TRUE(p->face_available[8]);
    EXPECT_EQ(p->family_faces[FONT_PIXEL][0], 7);
    EXPECT_EQ(p->family_faces[FONT_DISPLAY][0], 8);
    // The private face is put in front of the whole mono chain, which stays as the fallback: two
    // mono faces would give three here.
    EXPECT_EQ(p->family_count[FONT_PIXEL], 1 + p->family_count[FONT_MONO]);
    EXPECT_EQ(font_face_for(p, FONT_PIXEL, 'K'), 7);
    // The system is destroyed first, so it no longer needs the font files when their folder is
    // removed.
    text_system_destroy(p);
    test_remove_tree(tmpl);

    // The executable's own folder: found in fonts/ first.
    TextSystem* q = text_system_create(t.renderer);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->private_font_path[0], (fonts + sep + "Micro5-Regular.ttf").c_str());
    EXPECT_TRUE(q->face_available[7]);
    text_system_destroy(q);
}

TEST_F(TextDrawTest, MissingOrBrokenFontFilesAreSkipped) {
    const std::string tmpl = test_temp_folder("kelo-fonts");
    ASSERT_FALSE(tmpl.empty());
    const std::string fonts = tmpl + PLATFORM_PATH_SEPARATOR + "fonts";
    fs::create_directory(fs::u8path(fonts));
    // The name is right but the content is not a font, while the second font file is absent
    // altogether, so one system meets both cases.
    FILE* f = platform_file_open((fonts + PLATFORM_PATH_SEPARATOR + "Micro5-Regular.ttf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("not a font", f);
    // Closing writes the buffered text out, so the text system created next finds the bad content
    // and not an empty file.
    fclose(f);
    TextSystem* p = text_system_create_in(t.renderer, tmpl.c_str());
    ASSERT_NE(p, nullptr);
    // An empty path marks a font that was not taken; the broken file must leave no path behind,
    // just like the absent one.
    EXPECT_EQ(p->private_font_path[0][0], 0);
    EXPECT_EQ(p->private_font_path[1][0], 0);
    EXPECT_FALSE(p->face_available[7]);
    // FONT_PIXEL then starts with the mono chain.
    ASSERT_GT(p->family_count[FONT_PIXEL], 0);
    EXPECT_EQ(p->family_faces[FONT_PIXEL][0], p->family_faces[FONT_MONO][0]);
    text_system_destroy(p);
    test_remove_tree(tmpl);
}

}  // namespace
