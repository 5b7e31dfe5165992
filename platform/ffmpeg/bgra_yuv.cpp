// BGRA to YUV 4:2:0 (limited-range BT.709) for the encoder: fixed-point with SSE2 where the
// compiler targets it, AVX2 where the processor also has that. A general scaler spends about
// 5 ms on a 1080p frame here; this pass does the same work in a fraction of that, which a
// 60 fps recording on two cores needs. Every path computes the same integers, so they agree
// bit for bit.
#include "platform/ffmpeg/bgra_yuv.h"

#include <initializer_list>

#include "platform/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KELO_YUV_SSE2 1
#else
#define KELO_YUV_SSE2 0
#endif

#if KELO_YUV_SSE2 && KELO_X86_DISPATCH
#include <immintrin.h>
#define KELO_YUV_AVX2 1
#define KELO_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define KELO_YUV_AVX2 0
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

// Columns [from, w) of one pair of rows; from is even.
void rows_sse2(const uint32_t* s0, const uint32_t* s1, int from, int w, uint8_t* y0, uint8_t* y1, uint8_t* u,
               uint8_t* v) {
    const __m128i cy = _mm_setr_epi16(YB, YG, YR, 0, YB, YG, YR, 0);
    const __m128i cu = _mm_setr_epi16(UB, UG, UR, 0, UB, UG, UR, 0);
    const __m128i cv = _mm_setr_epi16(VB, VG, VR, 0, VB, VG, VR, 0);
    const __m128i yadd = _mm_set1_epi32(Y_ADD);
    const __m128i cadd = _mm_set1_epi32(C_ADD);
    int x = from;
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

#if KELO_YUV_AVX2
// Two 16-bit coefficients as one 32-bit lane, first in the low half (madd pairs them so).
constexpr int pair16(int lo, int hi) {
    return (int)((uint32_t)(uint16_t)lo | (uint32_t)(uint16_t)hi << 16);
}

// 8 pixels as 16-bit lanes without unpacking: (B, R) pairs and (G, A) pairs. One multiply-add
// of each then leaves every pixel's weighted sum in its own 32-bit lane, in pixel order, which
// saves the pairwise additions the SSE2 pass needs.
struct Split8 {
    __m256i br, ga;
};

KELO_TARGET_AVX2 inline Split8 split8(const uint32_t* p) {
    const __m256i x = _mm256_loadu_si256((const __m256i*)p);
    return {_mm256_and_si256(x, _mm256_set1_epi32(0x00FF00FF)), _mm256_srli_epi16(x, 8)};
}

// cbr holds the (B, R) coefficients, cg the (G, 0) ones.
KELO_TARGET_AVX2 inline __m256i weigh8(const Split8& p, __m256i cbr, __m256i cg) {
    return _mm256_add_epi32(_mm256_madd_epi16(p.br, cbr), _mm256_madd_epi16(p.ga, cg));
}

// 32 luma values in 32-bit lanes (4 registers of 8, in pixel order) stored as bytes. The packs
// work within 128-bit halves and leave the 4-byte groups in the order 0 2 4 6 1 3 5 7.
KELO_TARGET_AVX2 inline void store_luma32(uint8_t* dst, const __m256i y[4]) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(y[0], y[1]), _mm256_packs_epi32(y[2], y[3]));
    _mm256_storeu_si256((__m256i*)dst, _mm256_permutevar8x32_epi32(bytes, order));
}

// 16 chroma values as 16-bit lanes from the weighted columns of 16 blocks (4 registers of 8
// columns). hadd sums adjacent columns, which leaves blocks 0 1 4 5 | 2 3 6 7 from registers 0
// and 1; the pack keeps that order.
KELO_TARGET_AVX2 inline __m256i chroma16(const __m256i c[4], __m256i add) {
    const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(c[0], c[1]), add), 17);
    const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(c[2], c[3]), add), 17);
    return _mm256_packs_epi32(lo, hi);
}

// 32 columns of two rows per step: 64 luma samples and 16 of each chroma plane.
KELO_TARGET_AVX2 void rows_avx2(const uint32_t* s0, const uint32_t* s1, int from, int w, uint8_t* y0, uint8_t* y1,
                                uint8_t* u, uint8_t* v) {
    const __m256i cy_br = _mm256_set1_epi32(pair16(YB, YR)), cy_g = _mm256_set1_epi32(pair16(YG, 0));
    const __m256i cu_br = _mm256_set1_epi32(pair16(UB, UR)), cu_g = _mm256_set1_epi32(pair16(UG, 0));
    const __m256i cv_br = _mm256_set1_epi32(pair16(VB, VR)), cv_g = _mm256_set1_epi32(pair16(VG, 0));
    const __m256i yadd = _mm256_set1_epi32(Y_ADD);
    const __m256i cadd = _mm256_set1_epi32(C_ADD);
    // After the packs each half holds U (then V) of the block pairs 0 2 4 6 and 1 3 5 7 (16-bit
    // units once the 64-bit quarters are regrouped); this restores 0 1 2 ... 7.
    const __m256i pair_order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                                                3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    int x = from;
    for (; x + 32 <= w; x += 32) {
        __m256i ya[4], yb[4], cu[4], cv[4];
        for (int k = 0; k < 4; k++) {
            const Split8 p = split8(s0 + x + 8 * k), q = split8(s1 + x + 8 * k);
            ya[k] = _mm256_srai_epi32(_mm256_add_epi32(weigh8(p, cy_br, cy_g), yadd), 15);
            yb[k] = _mm256_srai_epi32(_mm256_add_epi32(weigh8(q, cy_br, cy_g), yadd), 15);
            // Both rows of a column at once (16-bit sums of two bytes); the column pairs of a
            // block are added after the weighting, which is the same integer sum.
            const Split8 col{_mm256_add_epi16(p.br, q.br), _mm256_add_epi16(p.ga, q.ga)};
            cu[k] = weigh8(col, cu_br, cu_g);
            cv[k] = weigh8(col, cv_br, cv_g);
        }
        store_luma32(y0 + x, ya);
        store_luma32(y1 + x, yb);
        __m256i uv = _mm256_packus_epi16(chroma16(cu, cadd), chroma16(cv, cadd));
        uv = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, _MM_SHUFFLE(3, 1, 2, 0)), pair_order);
        _mm_storeu_si128((__m128i*)(u + x / 2), _mm256_castsi256_si128(uv));
        _mm_storeu_si128((__m128i*)(v + x / 2), _mm256_extracti128_si256(uv, 1));
    }
    rows_sse2(s0, s1, x, w, y0, y1, u, v);
}
#endif

using RowsFn = void (*)(const uint32_t* s0, const uint32_t* s1, int from, int w, uint8_t* y0, uint8_t* y1,
                        uint8_t* u, uint8_t* v);

// The whole frame with one row routine; false (nothing written) without one.
bool convert(RowsFn rows, const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
             int u_stride, uint8_t* v, int v_stride) {
    if (!rows) return false;
    for (int row = 0; row + 1 < h; row += 2)
        rows(src + (size_t)row * src_stride, src + (size_t)(row + 1) * src_stride, 0, w & ~1,
             y + (size_t)row * y_stride, y + (size_t)(row + 1) * y_stride, u + (size_t)(row / 2) * u_stride,
             v + (size_t)(row / 2) * v_stride);
    return true;
}

RowsFn sse2_rows() {
#if KELO_YUV_SSE2
    return rows_sse2;
#else
    return nullptr;
#endif
}

RowsFn avx2_rows() {
#if KELO_YUV_AVX2
    return cpu_has_avx2() ? rows_avx2 : nullptr;
#else
    return nullptr;
#endif
}

}  // namespace

void bgra_to_i420_portable(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                           int u_stride, uint8_t* v, int v_stride) {
    convert(rows_portable, src, src_stride, w, h, y, y_stride, u, u_stride, v, v_stride);
}

bool bgra_to_i420_sse2(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                       int u_stride, uint8_t* v, int v_stride) {
    return convert(sse2_rows(), src, src_stride, w, h, y, y_stride, u, u_stride, v, v_stride);
}

bool bgra_to_i420_avx2(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                       int u_stride, uint8_t* v, int v_stride) {
    return convert(avx2_rows(), src, src_stride, w, h, y, y_stride, u, u_stride, v, v_stride);
}

void bgra_to_i420(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                  int u_stride, uint8_t* v, int v_stride) {
    RowsFn rows = avx2_rows();
    if (!rows) rows = sse2_rows();
    if (!rows) rows = rows_portable;
    convert(rows, src, src_stride, w, h, y, y_stride, u, u_stride, v, v_stride);
}
