// Plain scalar frame routines: float per channel, one pixel at a time, nothing precomputed.
// Kept only as the oracle for tests and the baseline for benchmarks.
#include "recorder/frame_compositing_reference.h"

#include <cmath>

// Each routine works out one output pixel at a time directly from its position. The view scaler
// and the webcam tile both map the pixel's centre back to a source position and fetch colour
// through the shared bilinear sampler, while the disc routine blends over pixels already in the
// image. Nothing is kept between calls, so the routines can run in any order. Sizes are not
// checked: widths and heights must be positive.
static inline int channel(uint32_t p, int shift) {
    return (int)((p >> shift) & 0xFF);
}

// A whole-number position is a pixel's centre here, so callers working in edge-based coordinates
// subtract 0.5 first. At the last column or row the second index repeats the first, which keeps
// the read inside the image. The returned alpha byte is 0.
uint32_t ref_sample_bilinear(const uint32_t* img, int w, int h, float x, float y) {
    int x0 = (int)std::floor(x);
    int y0 = (int)std::floor(y);
    float fx = x - (float)x0;
    float fy = y - (float)y0;
    int c0 = x0 < 0 ? 0 : (x0 > w - 1 ? w - 1 : x0);
    int c1 = c0 + 1 < w ? c0 + 1 : c0;
    int r0 = y0 < 0 ? 0 : (y0 > h - 1 ? h - 1 : y0);
    int r1 = r0 + 1 < h ? r0 + 1 : r0;
    uint32_t a = img[(size_t)r0 * w + c0];
    uint32_t b = img[(size_t)r0 * w + c1];
    uint32_t c = img[(size_t)r1 * w + c0];
    uint32_t d = img[(size_t)r1 * w + c1];
    uint32_t result = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        float ca = (float)channel(a, shift), cb = (float)channel(b, shift);
        float cc = (float)channel(c, shift), cd = (float)channel(d, shift);
        float top = ca + (cb - ca) * fx;
        float bottom = cc + (cd - cc) * fx;
        float v = top * (1.0f - fy) + bottom * fy;
        // Both fractions lie in 0 to 1, so v stays within 0 to 255 and the shifted value cannot
        // spill into the next channel.
        result |= (uint32_t)(int)(v + 0.5f) << shift;
    }
    return result;
}

void ref_scale_view(const uint32_t* src, int src_w, int src_h, ViewRect view, uint32_t* out, int out_w,
                    int out_h) {
    float step_x = view.w / (float)out_w;
    float step_y = view.h / (float)out_h;
    for (int j = 0; j < out_h; j++) {
        for (int i = 0; i < out_w; i++) {
            // Maps pixel centre to pixel centre. At step 1 with view.x 0, sx equals i, a plain
            // copy; at step 2, column 0 gives 0.5, midway between source pixels 0 and 1.
            float sx = ((float)i + 0.5f) * step_x + view.x - 0.5f;
            float sy = ((float)j + 0.5f) * step_y + view.y - 0.5f;
            uint32_t p;
            if (step_x < 1.5f) {
                p = ref_sample_bilinear(src, src_w, src_h, sx, sy);
            } else {
                // Only the horizontal step selects this branch. With both steps 2 the offsets are
                // 0.5, so column 0 samples at exactly 0 and 1 and the four samples are a 2 x 2
                // block.
                float qx = step_x / 4.0f, qy = step_y / 4.0f;
                uint32_t s0 = ref_sample_bilinear(src, src_w, src_h, sx - qx, sy - qy);
                uint32_t s1 = ref_sample_bilinear(src, src_w, src_h, sx + qx, sy - qy);
                uint32_t s2 = ref_sample_bilinear(src, src_w, src_h, sx - qx, sy + qy);
                uint32_t s3 = ref_sample_bilinear(src, src_w, src_h, sx + qx, sy + qy);
                p = 0;
                for (int shift = 0; shift <= 16; shift += 8) {
                    int sum = channel(s0, shift) + channel(s1, shift) + channel(s2, shift) + channel(s3, shift);
                    p |= (uint32_t)(sum / 4) << shift;
                }
            }
            out[(size_t)j * out_w + i] = p | 0xFF000000u;
        }
    }
}

// The alpha must not exceed 1, or the blend could leave the channel's range.
void ref_draw_disc(uint32_t* img, int w, int h, float cx, float cy, float radius, float thickness,
                   uint32_t rgb, float alpha, bool filled) {
    if (alpha <= 0.0f) return;
    int row0 = (int)(cy - radius - thickness - 1.0f);
    int row1 = (int)(cy + radius + thickness + 1.0f);
    int col0 = (int)(cx - radius - thickness - 1.0f);
    int col1 = (int)(cx + radius + thickness + 1.0f);
    if (row0 < 0) row0 = 0;
    if (col0 < 0) col0 = 0;
    for (int r = row0; r <= row1 && r < h; r++) {
        for (int c = col0; c <= col1 && c < w; c++) {
            float dx = (float)c + 0.5f - cx;
            float dy = (float)r + 0.5f - cy;
            float d = std::sqrt(dx * dx + dy * dy);
            // Coverage falls from 1 to 0 across one pixel at the edge. A disc of radius 5 is full
            // at distance 4.5, half at 5 and gone at 5.5; a ring of thickness 4 fades between 1.5
            // and 2.5 pixels either side of its radius.
            float coverage = filled ? radius + 0.5f - d : thickness * 0.5f + 0.5f - std::fabs(d - radius);
            if (coverage <= 0.0f) continue;
            float a = (coverage < 1.0f ? coverage : 1.0f) * alpha;
            uint32_t old = img[(size_t)r * w + c];
            uint32_t p = 0xFF000000u;
            for (int shift = 0; shift <= 16; shift += 8) {
                float o = (float)channel(old, shift);
                float col = (float)channel(rgb, shift);
                p |= (uint32_t)(int)(o + (col - o) * a + 0.5f) << shift;
            }
            img[(size_t)r * w + c] = p;
        }
    }
}

void ref_render_pip_tile(uint32_t* tile, int tw, int th, const uint32_t* cam, int cam_w, int cam_h, bool round,
                         float s) {
    float b = (s > 0.6f ? s : 0.6f) * 3.0f;
    // The centre serves both axes, so a round tile must be square.
    float c = (float)tw / 2.0f;
    int m = cam_w < cam_h ? cam_w : cam_h;
    for (int j = 0; j < th; j++) {
        for (int i = 0; i < tw; i++) {
            float o, u, sx, sy;
            if (round) {
                float dx = (float)i + 0.5f - c, dy = (float)j + 0.5f - c;
                float d = std::sqrt(dx * dx + dy * dy);
                // o covers the whole disc and u only the picture inside the border; where o is 1
                // and u is 0 the border shows alone.
                o = std::fmin(std::fmax(c - d + 0.5f, 0.0f), 1.0f);
                u = std::fmin(std::fmax(c - b - d + 0.5f, 0.0f), 1.0f);
                // A 1280 x 720 picture gives m 720 and an offset of 280, so the crop spans columns
                // 280 to 1000.
                sx = ((float)i + 0.5f) / (float)tw * (float)m + (float)(cam_w - m) / 2.0f;
                sy = ((float)j + 0.5f) / (float)th * (float)m + (float)(cam_h - m) / 2.0f;
            } else {
                o = 1.0f;
                bool edge = (float)i < b || (float)j < b || (float)i >= (float)tw - b || (float)j >= (float)th - b;
                u = edge ? 0.0f : 1.0f;
                sx = ((float)i + 0.5f) / (float)tw * (float)cam_w;
                sy = ((float)j + 0.5f) / (float)th * (float)cam_h;
            }
            uint32_t cc = ref_sample_bilinear(cam, cam_w, cam_h, sx - 0.5f, sy - 0.5f);
            uint32_t p = (uint32_t)(int)(o * 255.0f + 0.5f) << 24;
            for (int shift = 0; shift <= 16; shift += 8) {
                // Multiplying by o premultiplies the colour to match the alpha above, and makes
                // pixels outside the circle entirely 0.
                float v = ((float)channel(cc, shift) * u + (1.0f - u) * 22.95f) * o;
                p |= (uint32_t)(int)(v + 0.5f) << shift;
            }
            tile[(size_t)j * tw + i] = p;
        }
    }
}
