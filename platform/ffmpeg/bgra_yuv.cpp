// BGRA to YUV 4:2:0 (limited-range BT.709) for the encoder: fixed-point with SSE2 where the
// compiler targets it. A general scaler spends about 5 ms on a 1080p frame here; this pass
// does the same work in a fraction of that, which a 60 fps recording on two cores needs.
#include "platform/ffmpeg/bgra_yuv.h"

#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KELO_YUV_SSE2 1
#else
#define KELO_YUV_SSE2 0
#endif

namespace {

// BT.709 from full-range RGB into limited range, in Q15: Y = 16 + 0.182586 R + 0.614231 G
// + 0.062007 B; Cb = 128 - 0.100644 R - 0.338572 G + 0.439216 B; Cr = 128 + 0.439216 R
// - 0.398942 G - 0.040274 B. The chroma rows sum to zero, so grey stays exactly 128.
constexpr int YR = 5983, YG = 20127, YB = 2032;
constexpr int UR = -3298, UG = -11094, UB = 14392;
constexpr int VR = 14392, VG = -13073, VB = -1319;
constexpr int Y_ADD = (16 << 15) + (1 << 14);
// Chroma works on sums of four pixels: two more bits of shift.
constexpr int C_ADD = (128 << 17) + (1 << 16);

inline int channel(uint32_t p, int shift) { return (int)((p >> shift) & 0xFF); }

inline uint8_t luma(uint32_t p) {
    return (uint8_t)((YR * channel(p, 16) + YG * channel(p, 8) + YB * channel(p, 0) + Y_ADD) >> 15);
}

// Chroma of the 2 x 2 block with top-left pixels a (row 0) and c (row 1).
inline void chroma(const uint32_t* a, const uint32_t* c, uint8_t* u, uint8_t* v) {
    int r = 0, g = 0, b = 0;
    for (const uint32_t* p : {a, a + 1, c, c + 1}) {
        r += channel(*p, 16);
        g += channel(*p, 8);
        b += channel(*p, 0);
    }
    *u = (uint8_t)((UR * r + UG * g + UB * b + C_ADD) >> 17);
    *v = (uint8_t)((VR * r + VG * g + VB * b + C_ADD) >> 17);
}

// Columns [from, w) of one pair of rows.
void rows_portable(const uint32_t* s0, const uint32_t* s1, int from, int w, uint8_t* y0, uint8_t* y1, uint8_t* u,
                   uint8_t* v) {
    for (int x = from; x < w; x += 2) {
        y0[x] = luma(s0[x]);
        y0[x + 1] = luma(s0[x + 1]);
        y1[x] = luma(s1[x]);
        y1[x + 1] = luma(s1[x + 1]);
        chroma(s0 + x, s1 + x, u + x / 2, v + x / 2);
    }
}

#if KELO_YUV_SSE2
// Sums adjacent 32-bit lanes of a and b: [a0 + a1, a2 + a3, b0 + b1, b2 + b3].
inline __m128i pair_sums(__m128i a, __m128i b) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

// Luma of 4 pixels as 32-bit lanes.
inline __m128i luma4(__m128i p, __m128i coeff, __m128i add) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_madd_epi16(_mm_unpacklo_epi8(p, zero), coeff);
    const __m128i b = _mm_madd_epi16(_mm_unpackhi_epi8(p, zero), coeff);
    return _mm_srai_epi32(_mm_add_epi32(pair_sums(a, b), add), 15);
}

// 16-bit sums over the 2 x 2 blocks of 4 columns of two rows: [B G R A] of block 0, then block 1.
inline __m128i block_sums(__m128i p, __m128i q) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(p, zero), _mm_unpacklo_epi8(q, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(p, zero), _mm_unpackhi_epi8(q, zero));
    const __m128i lo_sum = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    const __m128i hi_sum = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    return _mm_unpacklo_epi64(lo_sum, hi_sum);
}

// Chroma of 4 blocks (from two block_sums) as 32-bit lanes.
inline __m128i chroma4(__m128i b01, __m128i b23, __m128i coeff, __m128i add) {
    return _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(b01, coeff), _mm_madd_epi16(b23, coeff)), add), 17);
}

void rows_sse2(const uint32_t* s0, const uint32_t* s1, int w, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v) {
    const __m128i cy = _mm_setr_epi16(YB, YG, YR, 0, YB, YG, YR, 0);
    const __m128i cu = _mm_setr_epi16(UB, UG, UR, 0, UB, UG, UR, 0);
    const __m128i cv = _mm_setr_epi16(VB, VG, VR, 0, VB, VG, VR, 0);
    const __m128i yadd = _mm_set1_epi32(Y_ADD);
    const __m128i cadd = _mm_set1_epi32(C_ADD);
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        __m128i p[4], q[4];
        for (int k = 0; k < 4; k++) {
            p[k] = _mm_loadu_si128((const __m128i*)(s0 + x + 4 * k));
            q[k] = _mm_loadu_si128((const __m128i*)(s1 + x + 4 * k));
        }
        const __m128i ya = _mm_packs_epi32(luma4(p[0], cy, yadd), luma4(p[1], cy, yadd));
        const __m128i yb = _mm_packs_epi32(luma4(p[2], cy, yadd), luma4(p[3], cy, yadd));
        _mm_storeu_si128((__m128i*)(y0 + x), _mm_packus_epi16(ya, yb));
        const __m128i za = _mm_packs_epi32(luma4(q[0], cy, yadd), luma4(q[1], cy, yadd));
        const __m128i zb = _mm_packs_epi32(luma4(q[2], cy, yadd), luma4(q[3], cy, yadd));
        _mm_storeu_si128((__m128i*)(y1 + x), _mm_packus_epi16(za, zb));
        __m128i blocks[4];
        for (int k = 0; k < 4; k++) blocks[k] = block_sums(p[k], q[k]);
        const __m128i ua = _mm_packs_epi32(chroma4(blocks[0], blocks[1], cu, cadd), chroma4(blocks[2], blocks[3], cu, cadd));
        const __m128i va = _mm_packs_epi32(chroma4(blocks[0], blocks[1], cv, cadd), chroma4(blocks[2], blocks[3], cv, cadd));
        _mm_storel_epi64((__m128i*)(u + x / 2), _mm_packus_epi16(ua, ua));
        _mm_storel_epi64((__m128i*)(v + x / 2), _mm_packus_epi16(va, va));
    }
    rows_portable(s0, s1, x, w, y0, y1, u, v);
}
#endif

}  // namespace

void bgra_to_i420_portable(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                           int u_stride, uint8_t* v, int v_stride) {
    for (int row = 0; row + 1 < h; row += 2)
        rows_portable(src + (size_t)row * src_stride, src + (size_t)(row + 1) * src_stride, 0, w & ~1,
                      y + (size_t)row * y_stride, y + (size_t)(row + 1) * y_stride, u + (size_t)(row / 2) * u_stride,
                      v + (size_t)(row / 2) * v_stride);
}

void bgra_to_i420(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                  int u_stride, uint8_t* v, int v_stride) {
#if KELO_YUV_SSE2
    for (int row = 0; row + 1 < h; row += 2)
        rows_sse2(src + (size_t)row * src_stride, src + (size_t)(row + 1) * src_stride, w & ~1,
                  y + (size_t)row * y_stride, y + (size_t)(row + 1) * y_stride, u + (size_t)(row / 2) * u_stride,
                  v + (size_t)(row / 2) * v_stride);
#else
    bgra_to_i420_portable(src, src_stride, w, h, y, y_stride, u, u_stride, v, v_stride);
#endif
}
