// Font services of the system's backend (FreeType and fontconfig, or GDI): family resolution
// (with stand-ins on Linux, with the test prefix's font replacements under Wine), weights,
// glyph presence, extents against drawing, 8- and 32-bit coverage, private font files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/text_services.h"

namespace {

class TextServicesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(text_services_init()); }
};

TEST_F(TextServicesTest, FamiliesResolveToInstalledFacesOrNothing) {
    EXPECT_TRUE(text_services_family_present("DejaVu Sans"));
    EXPECT_TRUE(text_services_family_present("dejavu sans mono"));  // names ignore case
    EXPECT_FALSE(text_services_family_present("No Such Family 12345"));
    EXPECT_FALSE(text_services_family_present(""));
    EXPECT_FALSE(text_services_family_present(nullptr));
    // Roles that DejaVu (a dependency) always fills.
    EXPECT_TRUE(text_services_family_present("Segoe UI Symbol"));
    EXPECT_TRUE(text_services_family_present("Cascadia Mono"));
    // The private faces have no stand-ins.
    EXPECT_FALSE(text_services_family_present("Micro 5"));
    EXPECT_FALSE(text_services_family_present("Finlandica"));
    EXPECT_EQ(text_font_create("No Such Family 12345", 12, 400), nullptr);
    EXPECT_EQ(text_font_create("DejaVu Sans", 0, 400), nullptr);
}

TEST_F(TextServicesTest, MetricsGlyphsAndExtents) {
    TextFont* f = text_font_create("Segoe UI Symbol", 20, 400);
    ASSERT_NE(f, nullptr);
    int ascent = 0, descent = 0;
    ASSERT_TRUE(text_font_metrics(f, &ascent, &descent));
    EXPECT_GE(ascent, 15);
    EXPECT_LE(ascent, 24);
    EXPECT_GE(descent, 3);
    EXPECT_TRUE(text_font_has_glyph(f, 'A'));
    EXPECT_TRUE(text_font_has_glyph(f, 0x232B));
    EXPECT_FALSE(text_font_has_glyph(f, 0xE000));  // private use: not in DejaVu
    const uint16_t units[] = {'W', 'i', 'W'};
    int extents[3], width = 0;
    ASSERT_TRUE(text_font_extents(f, units, 3, extents, &width));
    EXPECT_GT(extents[0], 0);
    EXPECT_LT(extents[1] - extents[0], extents[0]);  // i is narrower than W
    EXPECT_EQ(extents[2] - extents[1], extents[0]);
    EXPECT_EQ(width, extents[2]);
    text_font_destroy(f);
}

// Draws "I|I" and checks each glyph's ink lies inside its extent slot.
TEST_F(TextServicesTest, DrawingAdvancesByTheExtents) {
    TextFont* f = text_font_create("Cascadia Mono", 24, 400);  // a monospace stand-in
    ASSERT_NE(f, nullptr);
    const uint16_t units[] = {'l', 'l', 'l', 'l'};
    int extents[4], width = 0;
    ASSERT_TRUE(text_font_extents(f, units, 4, extents, &width));
    const int w = width + 20, h = 40;
    std::vector<uint8_t> gray(size_t(w * h), 0);
    ASSERT_TRUE(text_font_draw(f, units, 4, 10, 30, gray.data(), w, h, w, 1));
    // Ink centre of each glyph, one per slot.
    for (int k = 0; k < 4; ++k) {
        int lo = 10 + (k ? extents[k - 1] : 0), hi = 10 + extents[k];
        long sum = 0, weighted = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool mine = x >= lo && x < hi;
                if (!mine) continue;
                sum += gray[size_t(y * w + x)];
                weighted += long(gray[size_t(y * w + x)]) * x;
            }
        ASSERT_GT(sum, 0) << k;
        double centre = double(weighted) / double(sum);
        EXPECT_NEAR(centre, (lo + hi) / 2.0, (hi - lo) / 3.0) << k;
    }
    // 32-bit coverage writes B, G, R and leaves A alone, like the 8-bit buffer.
    std::vector<uint8_t> bgra(size_t(w * h * 4), 0);
    for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 7;
    ASSERT_TRUE(text_font_draw(f, units, 4, 10, 30, bgra.data(), w, h, w * 4, 4));
    for (int i = 0; i < w * h; ++i) {
        ASSERT_EQ(bgra[size_t(i * 4 + 1)], gray[size_t(i)]);
        ASSERT_EQ(bgra[size_t(i * 4)], gray[size_t(i)]);
        ASSERT_EQ(bgra[size_t(i * 4 + 3)], 7);
    }
    // Clipped drawing stays inside the buffer.
    std::vector<uint8_t> tiny(16, 0);
    EXPECT_TRUE(text_font_draw(f, units, 4, -5, 10, tiny.data(), 4, 4, 4, 1));
    EXPECT_FALSE(text_font_draw(f, units, 4, 0, 0, tiny.data(), 4, 4, 4, 3));
    text_font_destroy(f);
}

TEST_F(TextServicesTest, BoldIsWider) {
    TextFont* regular = text_font_create("Segoe UI Symbol", 20, 400);
    TextFont* bold = text_font_create("Segoe UI Symbol", 20, 700);
    ASSERT_NE(regular, nullptr);
    ASSERT_NE(bold, nullptr);
    const uint16_t units[] = {'B', 'o', 'l', 'd', ' ', 't', 'e', 'x', 't'};
    int wr = 0, wb = 0;
    ASSERT_TRUE(text_font_extents(regular, units, 9, nullptr, &wr));
    ASSERT_TRUE(text_font_extents(bold, units, 9, nullptr, &wb));
    EXPECT_GT(wb, wr);
    text_font_destroy(regular);
    text_font_destroy(bold);
}

TEST_F(TextServicesTest, PrivateFontFiles) {
    EXPECT_FALSE(text_services_add_private_font("/nonexistent/font.ttf"));
    EXPECT_FALSE(text_services_add_private_font("/etc/hostname"));
    char exe[4096];
    ASSERT_TRUE(platform_executable_folder(exe, sizeof(exe)));
    std::string micro = std::string(exe) + PLATFORM_PATH_SEPARATOR + "fonts" + PLATFORM_PATH_SEPARATOR +
                        "Micro5-Regular.ttf";
    if (!std::filesystem::exists(std::filesystem::u8path(micro))) GTEST_SKIP() << "the build could not fetch the fonts";
    ASSERT_TRUE(text_services_add_private_font(micro.c_str()));
    EXPECT_TRUE(text_services_family_present("Micro 5"));
    TextFont* f = text_font_create("Micro 5", 40, 400);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(text_font_has_glyph(f, 'K'));
    text_font_destroy(f);
    text_services_remove_private_fonts();
    EXPECT_FALSE(text_services_family_present("Micro 5"));
}

}  // namespace
