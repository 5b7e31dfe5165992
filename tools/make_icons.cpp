// Draws KELO's desktop icons from the tray icon's picture, in its idle colour, on a rounded
// square of the main window's colour so that the light picture shows on light menus too:
// PNGs at the hicolor theme's usual sizes and a scalable SVG, laid out as share/icons/hicolor.
// Runs at build time.
//
//   make_icons OUTPUT_DIR APP_ID
#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/tray_icon.h"

namespace {

constexpr int SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};
// The backdrop: the main window's background, corners rounded by this share of the side.
constexpr uint32_t BACKDROP_COLOUR = 0xFF0E0F11u;
constexpr double CORNER_SHARE = 0.125;
// Samples per pixel along each axis: enough that every edge gets 1/256 steps of coverage.
constexpr int SUBSAMPLES = 16;

bool make_folder(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool inside_backdrop(double u, double v) {  // u, v in picture units, 0..TRAY_ICON_SIZE
    const double side = TRAY_ICON_SIZE, r = CORNER_SHARE * side;
    double dx = u < r ? r - u : u > side - r ? u - (side - r) : 0;
    double dy = v < r ? r - v : v > side - r ? v - (side - r) : 0;
    return dx * dx + dy * dy <= r * r;
}

// The colour under one point of the icon, in picture units.
uint32_t colour_at(double u, double v) {
    if (tray_icon_pixel_set((int)std::floor(u), (int)std::floor(v))) return TRAY_IDLE_COLOUR;
    return inside_backdrop(u, v) ? BACKDROP_COLOUR : 0;
}

// Straight-alpha RGBA bytes of the icon at `size` pixels, each pixel the average of its
// samples (premultiplied while summing so transparent samples add no colour).
std::vector<uint8_t> render(int size) {
    std::vector<uint8_t> rgba((size_t)size * size * 4);
    const double unit = (double)TRAY_ICON_SIZE / size;
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            double sum[4] = {0, 0, 0, 0};
            for (int sy = 0; sy < SUBSAMPLES; sy++) {
                for (int sx = 0; sx < SUBSAMPLES; sx++) {
                    uint32_t c = colour_at((x + (sx + 0.5) / SUBSAMPLES) * unit, (y + (sy + 0.5) / SUBSAMPLES) * unit);
                    double a = (c >> 24) / 255.0;
                    sum[0] += a * ((c >> 16) & 255);
                    sum[1] += a * ((c >> 8) & 255);
                    sum[2] += a * (c & 255);
                    sum[3] += a;
                }
            }
            uint8_t* p = &rgba[((size_t)y * size + x) * 4];
            double alpha = sum[3] / (SUBSAMPLES * SUBSAMPLES);
            for (int k = 0; k < 3; k++) p[k] = alpha > 0 ? (uint8_t)std::lround(sum[k] / sum[3]) : 0;
            p[3] = (uint8_t)std::lround(alpha * 255);
        }
    }
    return rgba;
}

bool write_png(const std::string& path, int size, const std::vector<uint8_t>& rgba) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    if (ok && setjmp(png_jmpbuf(png))) ok = false;
    if (ok) {
        png_init_io(png, f);
        png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < size; y++) png_write_row(png, &rgba[(size_t)y * size * 4]);
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0 && ok;
}

std::string hex(uint32_t colour) {
    char text[8];
    snprintf(text, sizeof text, "#%06X", colour & 0xFFFFFFu);
    return text;
}

// The picture as rectangles: runs of set pixels in each row, rows with the same runs merged.
std::string svg() {
    const int n = TRAY_ICON_SIZE;
    char head[512];
    snprintf(head, sizeof head,
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n"
             "  <rect width=\"%d\" height=\"%d\" rx=\"%g\" fill=\"%s\"/>\n  <g fill=\"%s\">\n",
             n * 8, n * 8, n, n, n, n, CORNER_SHARE * n, hex(BACKDROP_COLOUR).c_str(), hex(TRAY_IDLE_COLOUR).c_str());
    std::string out = head;
    auto runs = [n](int y) {
        std::vector<std::pair<int, int>> r;
        for (int x = 0; x < n; x++) {
            if (!tray_icon_pixel_set(x, y)) continue;
            int start = x;
            while (x + 1 < n && tray_icon_pixel_set(x + 1, y)) x++;
            r.push_back({start, x + 1 - start});
        }
        return r;
    };
    for (int y = 0; y < n;) {
        auto row = runs(y);
        int height = 1;
        while (y + height < n && runs(y + height) == row) height++;
        for (auto [x, w] : row) {
            char rect[96];
            snprintf(rect, sizeof rect, "    <rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>\n", x, y, w, height);
            out += rect;
        }
        y += height;
    }
    return out + "  </g>\n</svg>\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s OUTPUT_DIR APP_ID\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1], app_id = argv[2];
    for (int size : SIZES) {
        std::string folder = root + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
        if (!make_folder(folder) || !write_png(folder + "/" + app_id + ".png", size, render(size))) {
            fprintf(stderr, "make_icons: cannot write the %d px icon under %s\n", size, folder.c_str());
            return 1;
        }
    }
    std::string folder = root + "/scalable/apps";
    FILE* f = make_folder(folder) ? fopen((folder + "/" + app_id + ".svg").c_str(), "wb") : nullptr;
    std::string text = svg();
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        fprintf(stderr, "make_icons: cannot write the scalable icon under %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
