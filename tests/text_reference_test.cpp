// The font services of every system against one table measured with the Linux backend
// (FreeType) on the DejaVu faces, which both systems can load by name: line metrics, run
// widths and the ink of a drawn run (amount, centre, extent) must agree within what hinting
// and rasterizer differences explain. KELO_WRITE_TEXT_REFERENCE=FILE writes a new table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/text_services.h"
#include "tests/test_os.h"
#include "tests/text_reference_data.h"

namespace {

// What the table holds for one face, size, weight and text.
struct Measured {
    int ascent, descent, width;
    long ink;               // sum of coverage
    double centre_x, centre_y;  // ink centre relative to the pen origin
    int left, top, right, bottom;  // ink box (coverage >= 64), relative to the pen origin
};

std::vector<uint16_t> units_of(const char* ascii) {
    std::vector<uint16_t> u;
    for (const char* p = ascii; *p; ++p) u.push_back((uint16_t)(unsigned char)*p);
    return u;
}

bool measure(const TextReferenceCase& c, Measured* m) {
    TextFont* f = text_font_create(c.family, c.pixels, c.weight);
    if (!f) return false;
    std::vector<uint16_t> units = units_of(c.text);
    bool ok = text_font_metrics(f, &m->ascent, &m->descent) &&
              text_font_extents(f, units.data(), (int)units.size(), nullptr, &m->width);
    const int pad = c.pixels, w = m->width + 2 * pad, h = m->ascent + m->descent + 2 * pad;
    std::vector<uint8_t> cover((size_t)w * h, 0);
    ok = ok && text_font_draw(f, units.data(), (int)units.size(), pad, pad + m->ascent, cover.data(), w, h, w, 1);
    text_font_destroy(f);
    if (!ok) return false;
    double sx = 0, sy = 0;
    m->ink = 0;
    m->left = m->top = 1 << 20;
    m->right = m->bottom = -(1 << 20);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int v = cover[(size_t)y * w + x];
            m->ink += v;
            sx += (double)v * (x + 0.5 - pad);
            sy += (double)v * (y + 0.5 - pad - m->ascent);
            if (v >= 64) {
                if (x - pad < m->left) m->left = x - pad;
                if (x - pad > m->right) m->right = x - pad;
                if (y - pad - m->ascent < m->top) m->top = y - pad - m->ascent;
                if (y - pad - m->ascent > m->bottom) m->bottom = y - pad - m->ascent;
            }
        }
    m->centre_x = m->ink ? sx / m->ink : 0;
    m->centre_y = m->ink ? sy / m->ink : 0;
    return true;
}

class TextReferenceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(text_services_init()); }
};

TEST_F(TextReferenceTest, AgreesWithTheLinuxMeasurements) {
    std::string out_path = test_get_env("KELO_WRITE_TEXT_REFERENCE");
    FILE* out = out_path.empty() ? nullptr : fopen(out_path.c_str(), "w");
    for (const TextReferenceCase& c : TEXT_REFERENCE) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.pixels) + "px w" + std::to_string(c.weight) +
                     " '" + c.text + "'");
        Measured m{};
        ASSERT_TRUE(measure(c, &m));
        if (out)
            fprintf(out, "    {\"%s\", %d, %d, \"%s\", %d, %d, %d, %ld, %.2f, %.2f, %d, %d, %d, %d},\n", c.family,
                    c.pixels, c.weight, c.text, m.ascent, m.descent, m.width, m.ink, m.centre_x, m.centre_y, m.left,
                    m.top, m.right, m.bottom);
        // Line metrics come from the same font tables; rounding may differ by a pixel.
        EXPECT_NEAR(m.ascent, c.ascent, 1);
        EXPECT_NEAR(m.descent, c.descent, 1);
        // Hinted advances may round each glyph the other way.
        EXPECT_NEAR(m.width, c.width, std::max(2.0, 0.05 * c.width));
        // Rasterizers differ in gamma, hinting and sub-pixel filters, not in where the ink is:
        // GDI (Wine 8) lays a quarter more ink on 11-pixel text than FreeType, 6 % at 40 pixels.
        EXPECT_NEAR((double)m.ink, (double)c.ink, 0.3 * c.ink);
        EXPECT_NEAR(m.centre_x, c.centre_x, std::max(1.5, 0.03 * c.width));
        EXPECT_NEAR(m.centre_y, c.centre_y, 1.5);
        EXPECT_NEAR(m.left, c.left, 2);
        EXPECT_NEAR(m.right, c.right, std::max(2.0, 0.05 * c.width));
        EXPECT_NEAR(m.top, c.top, 2);
        EXPECT_NEAR(m.bottom, c.bottom, 2);
    }
    if (out) fclose(out);
}

}  // namespace
