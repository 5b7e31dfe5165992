// Frame composition for the recording thread: table-driven fixed-point resampling (SSE2 where the
// compiler targets it, AVX2 where the processor also has that, portable integers otherwise),
// disc and ring blending, the webcam tile. Recording thread only; nothing here allocates after
// compose_scratch_init.
#include "recorder/frame_compositing.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KELO_HAVE_SSE2 1
#else
#define KELO_HAVE_SSE2 0
#endif

#if KELO_HAVE_SSE2 && KELO_X86_DISPATCH
#include <immintrin.h>
#define KELO_HAVE_AVX2 1
#define KELO_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define KELO_HAVE_AVX2 0
#endif

// Fixed-point layout of the resampler. Source bytes are lerped horizontally into 16-bit lanes
// scaled by 64 (0..16320), then vertically, then rounded back. Weights are Q15 (1.0 is stored as
// 32767, which costs under 1/64 of a level); the product's high half (mulhi) drops the 16 bits.
// Each stage errs by at most 1/64 of a level, so the result stays well inside the promised
// tolerance of 1 against the float computation. The four-tap average keeps each tap at scale 32,
// so the sum of two taps still fits the same lanes.
namespace {

constexpr int kCacheSlots = 4;  // a four-tap output row needs at most four source rows

// Lanes per cached row: the width plus the padding column, rounded to a whole 16-byte pair.
inline size_t cache_stride(int cap_w) {
    return (size_t)((cap_w + 3) & ~1) * 4;
}

inline int channel(uint32_t p, int shift) {
    return (int)((p >> shift) & 0xFF);
}

inline bool finite_all(float a, float b, float c, float d) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// Positions far outside any image only need to land on the clamped edge; keeping them inside
// +-2^24 keeps the float-to-int conversions defined.
inline float tame(float v) {
    if (!(v > -16777216.0f)) return -16777216.0f;
    if (v > 16777216.0f) return 16777216.0f;
    return v;
}

inline int16_t q15(float f) {
    int q = (int)(f * 32768.0f + 0.5f);
    if (q > 32767) q = 32767;
    if (q < 0) q = 0;
    return (int16_t)q;
}

inline int16_t mulhi16(int16_t a, int16_t b) {
    return (int16_t)(((int32_t)a * (int32_t)b) >> 16);
}

// Bilinear sample of a w x h image at (x, y), clamped to its edges, reading only the part of it
// held in `part`: the rectangle (px, py, pw, ph) of the image, rows `stride` apart. Pixels the
// sample needs outside the part are replaced by the part's nearest edge pixels.
uint32_t sample_part(const uint32_t* part, int stride, int px, int py, int pw, int ph, int w, int h, float x,
                     float y) {
    x = tame(x);
    y = tame(y);
    int x0 = (int)std::floor(x);
    int y0 = (int)std::floor(y);
    float fx = x - (float)x0;
    float fy = y - (float)y0;
    int c0 = x0 < 0 ? 0 : (x0 > w - 1 ? w - 1 : x0);
    int c1 = c0 + 1 < w ? c0 + 1 : c0;
    int r0 = y0 < 0 ? 0 : (y0 > h - 1 ? h - 1 : y0);
    int r1 = r0 + 1 < h ? r0 + 1 : r0;
    auto in_x = [&](int c) { c -= px; return c < 0 ? 0 : (c > pw - 1 ? pw - 1 : c); };
    auto in_y = [&](int r) { r -= py; return r < 0 ? 0 : (r > ph - 1 ? ph - 1 : r); };
    c0 = in_x(c0);
    c1 = in_x(c1);
    r0 = in_y(r0);
    r1 = in_y(r1);
    uint32_t a = part[(size_t)r0 * stride + c0];
    uint32_t b = part[(size_t)r0 * stride + c1];
    uint32_t c = part[(size_t)r1 * stride + c0];
    uint32_t d = part[(size_t)r1 * stride + c1];
    uint32_t result = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        float ca = (float)channel(a, shift), cb = (float)channel(b, shift);
        float cc = (float)channel(c, shift), cd = (float)channel(d, shift);
        float top = ca + (cb - ca) * fx;
        float bottom = cc + (cd - cc) * fx;
        float v = top * (1.0f - fy) + bottom * fy;
        result |= (uint32_t)(int)(v + 0.5f) << shift;
    }
    return result;
}

inline uint32_t sample_stride(const uint32_t* img, int w, int h, int stride, float x, float y) {
    return sample_part(img, stride, 0, 0, w, h, w, h, x, y);
}

// Column entry: the pair (c, c + 1) is always read together (one 8-byte load), so a position at
// or past the last column becomes the pair (w - 2, w - 1) with full weight on the second, and a
// position left of column 0 keeps its fraction on the pair (0, 1), as the float sampler does.
// Needs w >= 2.
inline void column_entry(float x, int w, int32_t* col, int16_t* wx4) {
    x = tame(x);
    int x0 = (int)std::floor(x);
    float fx = x - (float)x0;
    int c;
    if (x0 < 0) {
        c = 0;
    } else if (x0 >= w - 1) {
        c = w - 2;
        fx = 1.0f;
    } else {
        c = x0;
    }
    int16_t q = q15(fx);
    *col = c;
    wx4[0] = wx4[1] = wx4[2] = wx4[3] = q;
}

inline void row_entry(float y, int h, int32_t* e) {
    y = tame(y);
    int y0 = (int)std::floor(y);
    float fy = y - (float)y0;
    int r0 = y0 < 0 ? 0 : (y0 > h - 1 ? h - 1 : y0);
    int r1 = r0 + 1 < h ? r0 + 1 : r0;
    e[0] = r0;
    e[1] = r1;
    e[2] = r1 == r0 ? 0 : q15(fy);
}

// Odd widths are processed as if one column longer; the extra entry repeats the last one and its
// result is never stored.
void pad_columns(ComposeScratch* s, int out_w, bool four) {
    if ((out_w & 1) == 0) return;
    s->col_a[out_w] = s->col_a[out_w - 1];
    std::memcpy(s->wx_a + out_w * 4, s->wx_a + (out_w - 1) * 4, 4 * sizeof(int16_t));
    if (four) {
        s->col_b[out_w] = s->col_b[out_w - 1];
        std::memcpy(s->wx_b + out_w * 4, s->wx_b + (out_w - 1) * 4, 4 * sizeof(int16_t));
    }
}

// ---- horizontal pass: one source row into filtered 16-bit lanes ----

void hpass_scalar(const uint32_t* row, const ComposeScratch* s, int n, bool four, int16_t* dst) {
    for (int i = 0; i < n; i++) {
        const uint32_t* pa = row + s->col_a[i];
        int16_t wa = s->wx_a[i * 4];
        if (!four) {
            for (int k = 0; k < 4; k++) {
                int a = channel(pa[0], k * 8), b = channel(pa[1], k * 8);
                dst[i * 4 + k] = (int16_t)((a << 6) + mulhi16((int16_t)((b - a) * 128), wa));
            }
        } else {
            const uint32_t* pb = row + s->col_b[i];
            int16_t wb = s->wx_b[i * 4];
            for (int k = 0; k < 4; k++) {
                int a = channel(pa[0], k * 8), b = channel(pa[1], k * 8);
                int c = channel(pb[0], k * 8), d = channel(pb[1], k * 8);
                int ha = (a << 5) + mulhi16((int16_t)((b - a) * 64), wa);
                int hb = (c << 5) + mulhi16((int16_t)((d - c) * 64), wb);
                dst[i * 4 + k] = (int16_t)(ha + hb);
            }
        }
    }
}

#if KELO_HAVE_SSE2
// Two output columns per step: their source pairs are gathered as [a0 a1 | b0 b1] and lerped in
// 16-bit lanes. The alpha lane is computed and ignored.
inline __m128i lerp_pair_sse2(const uint32_t* row, int32_t c0, int32_t c1, const int16_t* w, int sa, int sd) {
    const __m128i zero = _mm_setzero_si128();
    __m128i p0 = _mm_loadl_epi64((const __m128i*)(row + c0));
    __m128i p1 = _mm_loadl_epi64((const __m128i*)(row + c1));
    __m128i ab = _mm_shuffle_epi32(_mm_unpacklo_epi64(p0, p1), _MM_SHUFFLE(3, 1, 2, 0));
    __m128i a = _mm_unpacklo_epi8(ab, zero);
    __m128i b = _mm_unpackhi_epi8(ab, zero);
    __m128i d = _mm_sll_epi16(_mm_sub_epi16(b, a), _mm_cvtsi32_si128(sd));
    __m128i wt = _mm_load_si128((const __m128i*)w);
    return _mm_add_epi16(_mm_sll_epi16(a, _mm_cvtsi32_si128(sa)), _mm_mulhi_epi16(d, wt));
}

// Output columns [from, n); both even.
void hpass_sse2(const uint32_t* row, const ComposeScratch* s, int from, int n, bool four, int16_t* dst) {
    if (!four) {
        for (int i = from; i < n; i += 2) {
            __m128i h = lerp_pair_sse2(row, s->col_a[i], s->col_a[i + 1], s->wx_a + i * 4, 6, 7);
            _mm_store_si128((__m128i*)(dst + i * 4), h);
        }
    } else {
        for (int i = from; i < n; i += 2) {
            __m128i ha = lerp_pair_sse2(row, s->col_a[i], s->col_a[i + 1], s->wx_a + i * 4, 5, 6);
            __m128i hb = lerp_pair_sse2(row, s->col_b[i], s->col_b[i + 1], s->wx_b + i * 4, 5, 6);
            _mm_store_si128((__m128i*)(dst + i * 4), _mm_add_epi16(ha, hb));
        }
    }
}
#endif

#if KELO_HAVE_AVX2
// The SSE2 lerp on 16-bit lanes, four columns at a time: a << SA plus ((b - a) << SD) x weight.
template <int SA, int SD>
KELO_TARGET_AVX2 inline __m256i lerp16_avx2(__m256i a, __m256i b, const int16_t* w) {
    const __m256i d = _mm256_slli_epi16(_mm256_sub_epi16(b, a), SD);
    return _mm256_add_epi16(_mm256_slli_epi16(a, SA), _mm256_mulhi_epi16(d, _mm256_loadu_si256((const __m256i*)w)));
}

// Four output columns from four 8-byte loads: each 128-bit half holds two of them as the SSE2
// pair does, [a0 b0 a1 b1 | a2 b2 a3 b3].
template <int SA, int SD>
KELO_TARGET_AVX2 inline __m256i lerp_quad_avx2(const uint32_t* row, const int32_t* col, const int16_t* w) {
    auto two = [row](int32_t c0, int32_t c1) {
        const __m128d lo = _mm_castsi128_pd(_mm_loadl_epi64((const __m128i*)(row + c0)));
        return _mm_castpd_si128(_mm_loadh_pd(lo, (const double*)(row + c1)));
    };
    const __m256i ab = _mm256_shuffle_epi32(
        _mm256_inserti128_si256(_mm256_castsi128_si256(two(col[0], col[1])), two(col[2], col[3]), 1),
        _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i zero = _mm256_setzero_si256();
    return lerp16_avx2<SA, SD>(_mm256_unpacklo_epi8(ab, zero), _mm256_unpackhi_epi8(ab, zero), w);
}

// row_w: pixels readable in the row. A magnified view's eight neighbouring columns draw on at
// most eight neighbouring source pixels, so one 32-byte load and two lane permutes fetch all
// their pairs; otherwise (shrinking, the far right edge) each pair is loaded on its own. The
// column table never decreases, so the offsets from the first column are never negative.
KELO_TARGET_AVX2 void hpass_avx2(const uint32_t* row, int row_w, const ComposeScratch* s, int n, bool four,
                                 int16_t* dst) {
    const __m256i zero = _mm256_setzero_si256();
    int i = 0;
    if (!four) {
        const __m256i one = _mm256_set1_epi32(1);
        // Columns 0 1 4 5 2 3 6 7, so the byte unpacks give columns 0-3, then 4-7, in order.
        const __m256i spread = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
        for (; i + 8 <= n; i += 8) {
            const int32_t c0 = s->col_a[i];
            __m256i h0, h1;
            if (s->col_a[i + 7] - c0 <= 6 && c0 + 8 <= row_w) {
                const __m256i window = _mm256_loadu_si256((const __m256i*)(row + c0));
                const __m256i cols = _mm256_loadu_si256((const __m256i*)(s->col_a + i));
                const __m256i at = _mm256_permutevar8x32_epi32(_mm256_sub_epi32(cols, _mm256_set1_epi32(c0)), spread);
                const __m256i a = _mm256_permutevar8x32_epi32(window, at);
                const __m256i b = _mm256_permutevar8x32_epi32(window, _mm256_add_epi32(at, one));
                h0 = lerp16_avx2<6, 7>(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), s->wx_a + i * 4);
                h1 = lerp16_avx2<6, 7>(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                       s->wx_a + i * 4 + 16);
            } else {
                h0 = lerp_quad_avx2<6, 7>(row, s->col_a + i, s->wx_a + i * 4);
                h1 = lerp_quad_avx2<6, 7>(row, s->col_a + i + 4, s->wx_a + i * 4 + 16);
            }
            _mm256_storeu_si256((__m256i*)(dst + i * 4), h0);
            _mm256_storeu_si256((__m256i*)(dst + i * 4 + 16), h1);
        }
    } else {
        for (; i + 4 <= n; i += 4) {
            const __m256i ha = lerp_quad_avx2<5, 6>(row, s->col_a + i, s->wx_a + i * 4);
            const __m256i hb = lerp_quad_avx2<5, 6>(row, s->col_b + i, s->wx_b + i * 4);
            _mm256_storeu_si256((__m256i*)(dst + i * 4), _mm256_add_epi16(ha, hb));
        }
    }
    hpass_sse2(row, s, i, n, four, dst);
}
#endif

// ---- vertical pass: two (or four) filtered rows into one output row ----

void vpass_scalar(const int16_t* t0, const int16_t* t1, int16_t w0, const int16_t* u0, const int16_t* u1,
                  int16_t w1, bool four, uint32_t* out, int n) {
    for (int i = 0; i < n; i++) {
        uint32_t p = 0xFF000000u;
        for (int k = 0; k < 3; k++) {
            int idx = i * 4 + k;
            int v = t0[idx] + mulhi16((int16_t)((t1[idx] - t0[idx]) * 2), w0);
            if (four) {
                v += u0[idx] + mulhi16((int16_t)((u1[idx] - u0[idx]) * 2), w1);
                v >>= 7;
            } else {
                v = (v + 32) >> 6;
            }
            if (v > 255) v = 255;
            if (v < 0) v = 0;
            p |= (uint32_t)v << (k * 8);
        }
        out[i] = p;
    }
}

#if KELO_HAVE_SSE2
inline __m128i vlerp_sse2(const int16_t* t, const int16_t* b, __m128i w) {
    __m128i vt = _mm_load_si128((const __m128i*)t);
    __m128i vb = _mm_load_si128((const __m128i*)b);
    return _mm_add_epi16(vt, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(vb, vt), 1), w));
}

inline __m128i vpair_sse2(const int16_t* t0, const int16_t* t1, __m128i w0, const int16_t* u0, const int16_t* u1,
                          __m128i w1, bool four, int i) {
    __m128i v = vlerp_sse2(t0 + i * 4, t1 + i * 4, w0);
    if (four) return _mm_srli_epi16(_mm_add_epi16(v, vlerp_sse2(u0 + i * 4, u1 + i * 4, w1)), 7);
    return _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(32)), 6);
}

// t0, t1, u0, u1 16-byte aligned.
void vpass_sse2(const int16_t* t0, const int16_t* t1, int16_t w0, const int16_t* u0, const int16_t* u1,
                int16_t w1, bool four, uint32_t* out, int n) {
    const __m128i vw0 = _mm_set1_epi16(w0);
    const __m128i vw1 = _mm_set1_epi16(w1);
    const __m128i alpha = _mm_set1_epi32((int)0xFF000000u);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i a = vpair_sse2(t0, t1, vw0, u0, u1, vw1, four, i);
        __m128i b = vpair_sse2(t0, t1, vw0, u0, u1, vw1, four, i + 2);
        _mm_storeu_si128((__m128i*)(out + i), _mm_or_si128(_mm_packus_epi16(a, b), alpha));
    }
    for (; i < n; i += 2) {
        __m128i a = vpair_sse2(t0, t1, vw0, u0, u1, vw1, four, i);
        __m128i p = _mm_or_si128(_mm_packus_epi16(a, a), alpha);
        if (i + 1 < n)
            _mm_storel_epi64((__m128i*)(out + i), p);
        else
            out[i] = (uint32_t)_mm_cvtsi128_si32(p);
    }
}
#endif

#if KELO_HAVE_AVX2
KELO_TARGET_AVX2 inline __m256i vlerp_avx2(__m256i t, __m256i b, __m256i w) {
    return _mm256_add_epi16(t, _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(b, t), 1), w));
}

KELO_TARGET_AVX2 inline __m256i load16(const int16_t* p) {
    return _mm256_loadu_si256((const __m256i*)p);
}

// Eight pixels (two registers of four, 16-bit lanes) into bytes with opaque alpha. The pack
// works within 128-bit halves and leaves the pixel pairs in the order 01 45 23 67.
KELO_TARGET_AVX2 inline void store8_avx2(uint32_t* out, __m256i a, __m256i b) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256((__m256i*)out, _mm256_or_si256(packed, _mm256_set1_epi32((int)0xFF000000u)));
}

template <bool FOUR>
KELO_TARGET_AVX2 void vpass_avx2(const int16_t* t0, const int16_t* t1, int16_t w0, const int16_t* u0,
                                 const int16_t* u1, int16_t w1, uint32_t* out, int n) {
    const __m256i vw0 = _mm256_set1_epi16(w0), vw1 = _mm256_set1_epi16(w1);
    const __m256i round = _mm256_set1_epi16(32);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i half[2];
        for (int h = 0; h < 2; h++) {
            const int k = (i + 4 * h) * 4;
            const __m256i v = vlerp_avx2(load16(t0 + k), load16(t1 + k), vw0);
            if (FOUR)
                half[h] = _mm256_srli_epi16(_mm256_add_epi16(v, vlerp_avx2(load16(u0 + k), load16(u1 + k), vw1)), 7);
            else
                half[h] = _mm256_srli_epi16(_mm256_add_epi16(v, round), 6);
        }
        store8_avx2(out + i, half[0], half[1]);
    }
    vpass_sse2(t0 + i * 4, t1 + i * 4, w0, u0 + i * 4, u1 + i * 4, w1, FOUR, out + i, n - i);
}
#endif

// The resampler's instructions for a scratch: the widest this machine runs, unless a test or a
// benchmark asks for a narrower path.
enum class Isa { scalar, sse2, avx2 };

Isa resample_isa(const ComposeScratch* s) {
    if ((s && s->force_scalar) || !KELO_HAVE_SSE2) return Isa::scalar;
    if (!(s && s->force_sse2) && KELO_HAVE_AVX2 && cpu_has_avx2()) return Isa::avx2;
    return Isa::sse2;
}

// Empties the cache of filtered rows, whose rows belong to the tables of the last frame or tile.
void forget_filtered_rows(ComposeScratch* s) {
    for (int k = 0; k < kCacheSlots; k++) {
        s->cache_row[k] = -1;
        s->cache_used[k] = 0;
    }
}

// row_w: pixels in each source row (the AVX2 pass reads whole windows of a row).
const int16_t* filtered_row(ComposeScratch* s, Isa isa, const uint32_t* src, int src_stride,
                            [[maybe_unused]] int row_w, int r, uint32_t tick, bool four, int n_even) {
    int victim = 0;
    for (int k = 0; k < kCacheSlots; k++) {
        if (s->cache_row[k] == r) {
            s->cache_used[k] = tick;
            return s->cache + (size_t)k * cache_stride(s->cap_w);
        }
        if (s->cache_used[k] < s->cache_used[victim]) victim = k;
    }
    int16_t* dst = s->cache + (size_t)victim * cache_stride(s->cap_w);
    const uint32_t* row = src + (size_t)r * src_stride;
    switch (isa) {
#if KELO_HAVE_AVX2
    case Isa::avx2:
        hpass_avx2(row, row_w, s, n_even, four, dst);
        break;
#endif
#if KELO_HAVE_SSE2
    case Isa::sse2:
        hpass_sse2(row, s, 0, n_even, four, dst);
        break;
#endif
    default:
        hpass_scalar(row, s, n_even, four, dst);
    }
    s->cache_row[victim] = r;
    s->cache_used[victim] = tick;
    return dst;
}

// Runs the resampler over output rows [row0, row1) of tables already built for the frame, into
// `band` (row row0 first, rows out_stride apart), from a source whose rows hold src_w pixels.
// The cache keeps the last few filtered source rows, so a magnified view filters each source
// row once, across bands as well.
void resample_tables(ComposeScratch* s, const uint32_t* src, int src_w, int src_stride, uint32_t* band, int out_w,
                     int row0, int row1, int out_stride, bool four) {
    const Isa isa = resample_isa(s);
    int n_even = (out_w + 1) & ~1;
    for (int j = row0; j < row1; j++) {
        uint32_t tick = (uint32_t)j + 1;
        const int32_t* ra = s->row_a + j * 3;
        const int16_t* t0 = filtered_row(s, isa, src, src_stride, src_w, ra[0], tick, four, n_even);
        const int16_t* t1 = filtered_row(s, isa, src, src_stride, src_w, ra[1], tick, four, n_even);
        const int16_t* u0 = t0;
        const int16_t* u1 = t1;
        int16_t w1 = 0;
        if (four) {
            const int32_t* rb = s->row_b + j * 3;
            u0 = filtered_row(s, isa, src, src_stride, src_w, rb[0], tick, four, n_even);
            u1 = filtered_row(s, isa, src, src_stride, src_w, rb[1], tick, four, n_even);
            w1 = (int16_t)rb[2];
        }
        uint32_t* dst = band + (size_t)(j - row0) * out_stride;
        switch (isa) {
#if KELO_HAVE_AVX2
        case Isa::avx2:
            if (four)
                vpass_avx2<true>(t0, t1, (int16_t)ra[2], u0, u1, w1, dst, out_w);
            else
                vpass_avx2<false>(t0, t1, (int16_t)ra[2], u0, u1, w1, dst, out_w);
            break;
#endif
#if KELO_HAVE_SSE2
        case Isa::sse2:
            vpass_sse2(t0, t1, (int16_t)ra[2], u0, u1, w1, four, dst, out_w);
            break;
#endif
        default:
            vpass_scalar(t0, t1, (int16_t)ra[2], u0, u1, w1, four, dst, out_w);
        }
    }
}

// Whole-pixel view at step 1: each output pixel is its source pixel. src points at the view's
// top-left pixel, rows `stride` apart.
void copy_rows(const uint32_t* src, int stride, uint32_t* out, int out_w, int out_h) {
    for (int j = 0; j < out_h; j++) {
        const uint32_t* s = src + (size_t)j * stride;
        uint32_t* d = out + (size_t)j * out_w;
        int i = 0;
#if KELO_HAVE_SSE2
        const __m128i alpha = _mm_set1_epi32((int)0xFF000000u);
        for (; i + 4 <= out_w; i += 4)
            _mm_storeu_si128((__m128i*)(d + i), _mm_or_si128(_mm_loadu_si128((const __m128i*)(s + i)), alpha));
#endif
        for (; i < out_w; i++) d[i] = s[i] | 0xFF000000u;
    }
}

#if KELO_HAVE_AVX2
// The sums of 4 pairs of neighbouring pixels (8 from p), per channel in 16-bit lanes. A byte
// shuffle puts each channel of a pair side by side, so one multiply-add by 1 sums the pair,
// already in the output's channel order.
KELO_TARGET_AVX2 inline __m256i pair_sums_avx2(const uint32_t* p) {
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                           7, 8, 12, 9, 13, 10, 14, 11, 15);
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256((const __m256i*)p), pairs),
                                _mm256_set1_epi8(1));
}

// The first out_w & ~7 pixels of a box_rows row, 8 per step; returns how many.
KELO_TARGET_AVX2 int box_row_avx2(const uint32_t* s0, const uint32_t* s1, uint32_t* d, int out_w) {
    int i = 0;
    for (; i + 8 <= out_w; i += 8) {
        // Output pixels 0-3 from source pixels 0-7, then 4-7.
        const __m256i a =
            _mm256_srli_epi16(_mm256_add_epi16(pair_sums_avx2(s0 + 2 * i), pair_sums_avx2(s1 + 2 * i)), 2);
        const __m256i b =
            _mm256_srli_epi16(_mm256_add_epi16(pair_sums_avx2(s0 + 2 * i + 8), pair_sums_avx2(s1 + 2 * i + 8)), 2);
        store8_avx2(d + i, a, b);
    }
    return i;
}
#endif

// Whole-pixel view at step 2: the four taps land on pixel centres, so the average is the exact
// 2 x 2 box. src points at the view's top-left pixel, rows `stride` apart.
void box_rows(const uint32_t* src, int stride, uint32_t* out, int out_w, int out_h, [[maybe_unused]] Isa isa) {
    for (int j = 0; j < out_h; j++) {
        const uint32_t* s0 = src + (size_t)(2 * j) * stride;
        const uint32_t* s1 = s0 + stride;
        uint32_t* d = out + (size_t)j * out_w;
        int i = 0;
#if KELO_HAVE_AVX2
        if (isa == Isa::avx2) i = box_row_avx2(s0, s1, d, out_w);
#endif
#if KELO_HAVE_SSE2
        const __m128i zero = _mm_setzero_si128();
        const __m128i alpha = _mm_set1_epi32((int)0xFF000000u);
        for (; i + 4 <= out_w; i += 4) {
            __m128i o[2];
            for (int h = 0; h < 2; h++) {
                __m128i x0 = _mm_loadu_si128((const __m128i*)(s0 + 2 * i + 4 * h));
                __m128i x1 = _mm_loadu_si128((const __m128i*)(s1 + 2 * i + 4 * h));
                __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(x0, zero), _mm_unpacklo_epi8(x1, zero));
                __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(x0, zero), _mm_unpackhi_epi8(x1, zero));
                __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
                o[h] = _mm_srli_epi16(sum, 2);
            }
            _mm_storeu_si128((__m128i*)(d + i), _mm_or_si128(_mm_packus_epi16(o[0], o[1]), alpha));
        }
#endif
        for (; i < out_w; i++) {
            uint32_t a = s0[2 * i], b = s0[2 * i + 1], c = s1[2 * i], e = s1[2 * i + 1];
            uint32_t p = 0xFF000000u;
            for (int shift = 0; shift <= 16; shift += 8)
                p |= (uint32_t)((channel(a, shift) + channel(b, shift) + channel(c, shift) + channel(e, shift)) / 4)
                     << shift;
            d[i] = p;
        }
    }
}

// The slow path for outputs the scratch was not made for: the float sampler per pixel.
void scale_view_plain(const uint32_t* part, int stride, ImageRect pr, int src_w, int src_h, ViewRect view,
                      uint32_t* band, int out_w, int out_h, int row0, int row1) {
    float step_x = view.w / (float)out_w;
    float step_y = view.h / (float)out_h;
    bool four = step_x >= 1.5f;
    float qx = step_x / 4.0f, qy = step_y / 4.0f;
    auto sample = [&](float x, float y) {
        return sample_part(part, stride, pr.x, pr.y, pr.w, pr.h, src_w, src_h, x, y);
    };
    for (int j = row0; j < row1; j++) {
        float sy = ((float)j + 0.5f) * step_y + view.y - 0.5f;
        for (int i = 0; i < out_w; i++) {
            float sx = ((float)i + 0.5f) * step_x + view.x - 0.5f;
            uint32_t p;
            if (!four) {
                p = sample(sx, sy);
            } else {
                uint32_t s0 = sample(sx - qx, sy - qy);
                uint32_t s1 = sample(sx + qx, sy - qy);
                uint32_t s2 = sample(sx - qx, sy + qy);
                uint32_t s3 = sample(sx + qx, sy + qy);
                p = 0;
                for (int shift = 0; shift <= 16; shift += 8)
                    p |= (uint32_t)((channel(s0, shift) + channel(s1, shift) + channel(s2, shift) +
                                     channel(s3, shift)) / 4)
                         << shift;
            }
            band[(size_t)(j - row0) * out_w + i] = p | 0xFF000000u;
        }
    }
}

// Moves a column pair or a row pair, found in whole-image coordinates, into the part: entries
// past the part's edges are pulled onto them (the footprint keeps that from happening).
inline int32_t into_part(int32_t v, int32_t origin, int32_t last) {
    v -= origin;
    return v < 0 ? 0 : (v > last ? last : v);
}

inline bool scratch_fits(const ComposeScratch* s, int out_w, int out_h) {
    return s && s->block && out_w <= s->cap_w && out_h <= s->cap_h;
}

inline bool whole(float v) {
    return v == std::floor(v);
}

}  // namespace

bool compose_scratch_init(ComposeScratch* s, int max_w, int max_h) {
    if (!s) return false;
    compose_scratch_free(s);
    if (max_w <= 0 || max_h <= 0 || max_w > (1 << 16) || max_h > (1 << 16)) return false;
    size_t cols = (size_t)max_w + 2;
    size_t rows = (size_t)max_h;
    size_t sizes[7] = {
        cols * sizeof(int32_t),     cols * sizeof(int32_t),     cols * 4 * sizeof(int16_t),
        cols * 4 * sizeof(int16_t), rows * 3 * sizeof(int32_t), rows * 3 * sizeof(int32_t),
        kCacheSlots * cache_stride(max_w) * sizeof(int16_t),
    };
    size_t total = 64;
    for (size_t sz : sizes) total += (sz + 63) & ~(size_t)63;
    unsigned char* block = new (std::nothrow) unsigned char[total];
    if (!block) return false;
    std::memset(block, 0, total);
    uintptr_t p = ((uintptr_t)block + 63) & ~(uintptr_t)63;
    void* parts[7];
    for (int k = 0; k < 7; k++) {
        parts[k] = (void*)p;
        p += (sizes[k] + 63) & ~(size_t)63;
    }
    s->block = block;
    s->cap_w = max_w;
    s->cap_h = max_h;
    s->col_a = (int32_t*)parts[0];
    s->col_b = (int32_t*)parts[1];
    s->wx_a = (int16_t*)parts[2];
    s->wx_b = (int16_t*)parts[3];
    s->row_a = (int32_t*)parts[4];
    s->row_b = (int32_t*)parts[5];
    s->cache = (int16_t*)parts[6];
    forget_filtered_rows(s);
    return true;
}

void compose_scratch_free(ComposeScratch* s) {
    if (!s) return;
    delete[] (unsigned char*)s->block;
    const bool force_scalar = s->force_scalar, force_sse2 = s->force_sse2;
    *s = ComposeScratch{};
    s->force_scalar = force_scalar;
    s->force_sse2 = force_sse2;
}

uint32_t sample_bilinear(const uint32_t* img, int w, int h, float x, float y) {
    if (!img || w <= 0 || h <= 0) return 0;
    return sample_stride(img, w, h, w, x, y);
}

void scale_view(ComposeScratch* scratch, const uint32_t* src, int src_w, int src_h, ViewRect view, uint32_t* out,
                int out_w, int out_h) {
    scale_view_part(scratch, src, src_w, ImageRect{0, 0, src_w, src_h}, src_w, src_h, view, out, out_w, out_h);
}

ImageRect scale_view_footprint(ViewRect view, int src_w, int src_h, int margin) {
    ImageRect whole{0, 0, src_w > 0 ? src_w : 0, src_h > 0 ? src_h : 0};
    if (src_w <= 0 || src_h <= 0 || !finite_all(view.x, view.y, view.w, view.h) || !(view.w > 0.0f) ||
        !(view.h > 0.0f))
        return whole;
    if (margin < 0) margin = 0;
    // Every tap lies within half a pixel of the view, and reads its column (row) and the next;
    // two pixels more on each side also cover the rounding of the float positions.
    auto span = [margin](float lo, float extent, int size, int32_t* start, int32_t* length) {
        double a = std::floor((double)tame(lo)) - 2 - margin;
        double b = std::ceil((double)tame(lo) + (double)extent) + 2 + margin;
        a = a < 0 ? 0 : (a > size ? size : a);
        b = b < 0 ? 0 : (b > size ? size : b);
        int32_t s0 = (int32_t)a, s1 = (int32_t)b;
        // A view beyond an edge still reads the edge pixels (and their neighbour).
        int32_t least = size < 2 ? size : 2;
        if (s0 > size - least) s0 = size - least;
        if (s1 < s0 + least) s1 = s0 + least;
        *start = s0;
        *length = s1 - s0;
    };
    ImageRect r;
    span(view.x, view.w, src_w, &r.x, &r.w);
    span(view.y, view.h, src_h, &r.y, &r.h);
    return r;
}

ViewScalePlan scale_view_plan(ComposeScratch* scratch, const uint32_t* part, int stride, ImageRect pr, int src_w,
                              int src_h, ViewRect view, int out_w, int out_h) {
    ViewScalePlan plan{};
    plan.out_w = out_w > 0 ? out_w : 0;
    plan.out_h = out_h > 0 ? out_h : 0;
    if (!part || src_w <= 0 || src_h <= 0 || pr.w <= 0 || pr.h <= 0 || stride < pr.w ||
        !finite_all(view.x, view.y, view.w, view.h) || !(view.w > 0.0f) || !(view.h > 0.0f) || plan.out_w == 0 ||
        plan.out_h == 0) {
        plan.how = ViewScalePlan::black;
        return plan;
    }
    plan.part = part;
    plan.stride = stride;
    plan.pr = pr;
    plan.src_w = src_w;
    plan.src_h = src_h;
    plan.view = view;
    float step_x = view.w / (float)out_w;
    float step_y = view.h / (float)out_h;
    bool four = step_x >= 1.5f;
    plan.four = four;

    if (whole(view.x) && whole(view.y) && view.x >= 0.0f && view.y >= 0.0f && view.x < 16777216.0f &&
        view.y < 16777216.0f) {
        // Relative to the part; the view must lie inside both the image and the part.
        int64_t vx = (int64_t)view.x, vy = (int64_t)view.y;
        int64_t rx = vx - pr.x, ry = vy - pr.y;
        auto inside = [&](int64_t span_w, int64_t span_h) {
            return vx + span_w <= src_w && vy + span_h <= src_h && rx >= 0 && ry >= 0 && rx + span_w <= pr.w &&
                   ry + span_h <= pr.h;
        };
        plan.part = part + (size_t)(ry > 0 ? ry : 0) * stride + (rx > 0 ? rx : 0);
        if (step_x == 1.0f && step_y == 1.0f && inside(out_w, out_h)) {
            plan.how = ViewScalePlan::copy;
            return plan;
        }
        if (step_x == 2.0f && step_y == 2.0f && inside(2 * (int64_t)out_w, 2 * (int64_t)out_h)) {
            plan.how = ViewScalePlan::box;
            return plan;
        }
        plan.part = part;
    }

    if (!scratch_fits(scratch, out_w, out_h) || src_w < 2 || pr.w < 2) {
        plan.how = ViewScalePlan::plain;
        return plan;
    }

    ComposeScratch* s = scratch;
    plan.how = ViewScalePlan::tables;
    forget_filtered_rows(s);
    const int32_t key[8] = {pr.x, pr.y, pr.w, pr.h, src_w, src_h, out_w, out_h};
    if (s->view_tables && s->tables_view.x == view.x && s->tables_view.y == view.y && s->tables_view.w == view.w &&
        s->tables_view.h == view.h && std::memcmp(s->tables_key, key, sizeof key) == 0)
        return plan;
    // The tables are built in whole-image coordinates, exactly as for the whole image, and only
    // then moved into the part, so a part that covers the footprint gives the same pixels.
    float qx = step_x / 4.0f, qy = step_y / 4.0f;
    for (int i = 0; i < out_w; i++) {
        float sx = ((float)i + 0.5f) * step_x + view.x - 0.5f;
        if (four) {
            column_entry(sx - qx, src_w, s->col_a + i, s->wx_a + i * 4);
            column_entry(sx + qx, src_w, s->col_b + i, s->wx_b + i * 4);
            s->col_b[i] = into_part(s->col_b[i], pr.x, pr.w - 2);
        } else {
            column_entry(sx, src_w, s->col_a + i, s->wx_a + i * 4);
        }
        s->col_a[i] = into_part(s->col_a[i], pr.x, pr.w - 2);
    }
    pad_columns(s, out_w, four);
    for (int j = 0; j < out_h; j++) {
        float sy = ((float)j + 0.5f) * step_y + view.y - 0.5f;
        int32_t* ea = s->row_a + j * 3;
        row_entry(four ? sy - qy : sy, src_h, ea);
        ea[0] = into_part(ea[0], pr.y, pr.h - 1);
        ea[1] = into_part(ea[1], pr.y, pr.h - 1);
        if (four) {
            int32_t* eb = s->row_b + j * 3;
            row_entry(sy + qy, src_h, eb);
            eb[0] = into_part(eb[0], pr.y, pr.h - 1);
            eb[1] = into_part(eb[1], pr.y, pr.h - 1);
        }
    }
    s->view_tables = true;
    s->tables_view = view;
    std::memcpy(s->tables_key, key, sizeof key);
    return plan;
}

void scale_view_rows(ComposeScratch* scratch, const ViewScalePlan& plan, uint32_t* band, int row0, int row1) {
    if (!band || row0 < 0) return;
    if (row1 > plan.out_h) row1 = plan.out_h;
    if (row0 >= row1) return;
    const int out_w = plan.out_w, rows = row1 - row0;
    switch (plan.how) {
    case ViewScalePlan::black:
        std::memset(band, 0, (size_t)out_w * rows * sizeof(uint32_t));
        break;
    case ViewScalePlan::copy:
        copy_rows(plan.part + (size_t)row0 * plan.stride, plan.stride, band, out_w, rows);
        break;
    case ViewScalePlan::box:
        box_rows(plan.part + (size_t)(2 * row0) * plan.stride, plan.stride, band, out_w, rows, resample_isa(scratch));
        break;
    case ViewScalePlan::plain:
        scale_view_plain(plan.part, plan.stride, plan.pr, plan.src_w, plan.src_h, plan.view, band, out_w, plan.out_h,
                         row0, row1);
        break;
    case ViewScalePlan::tables:
        resample_tables(scratch, plan.part, plan.pr.w, plan.stride, band, out_w, row0, row1, out_w, plan.four);
        break;
    }
}

void scale_view_part(ComposeScratch* scratch, const uint32_t* part, int stride, ImageRect pr, int src_w, int src_h,
                     ViewRect view, uint32_t* out, int out_w, int out_h) {
    if (!out || out_w <= 0 || out_h <= 0) return;
    scale_view_rows(scratch, scale_view_plan(scratch, part, stride, pr, src_w, src_h, view, out_w, out_h), out, 0,
                    out_h);
}

namespace {

// draw_disc within rows [row_lo, row_hi) of a w x h image, of which `band` holds those rows (row
// row_lo first): every pixel it touches there it sets exactly as the whole disc would.
void draw_disc_rows(uint32_t* band, int w, int h, int row_lo, int row_hi, float cx, float cy, float radius,
                    float thickness, uint32_t rgb, float alpha, bool filled) {
    if (!band || w <= 0 || h <= 0 || row_lo < 0) return;
    if (!(alpha > 0.0f)) return;
    if (!finite_all(cx, cy, radius, thickness) || !std::isfinite(alpha)) return;
    // The visited square, as (int) truncation of the float bounds; the bounds are first pulled
    // into [-1, size] so a far-off centre cannot overflow the conversion.
    auto bound = [](float v, int size) {
        if (v < -1.0f) v = -1.0f;
        if (v > (float)size) v = (float)size;
        return (int)v;
    };
    float ext = radius + thickness + 1.0f;
    int row0 = bound(cy - ext, h), row1 = bound(cy + ext, h);
    int col0 = bound(cx - ext, w), col1 = bound(cx + ext, w);
    if (row0 < 0) row0 = 0;
    if (col0 < 0) col0 = 0;
    if (row1 > h - 1) row1 = h - 1;
    if (col1 > w - 1) col1 = w - 1;
    if (row0 < row_lo) row0 = row_lo;
    if (row1 > row_hi - 1) row1 = row_hi - 1;

    // Only pixels whose coverage can be positive are evaluated; the reach of the coverage is
    // widened by a pixel on each side so float rounding can never skip one.
    float outer = filled ? radius + 0.5f : radius + thickness * 0.5f + 0.5f;
    float inner = filled ? -1.0f : radius - thickness * 0.5f - 0.5f;
    float cr = (float)channel(rgb, 16), cg = (float)channel(rgb, 8), cb = (float)channel(rgb, 0);
    for (int r = row0; r <= row1; r++) {
        float dy = (float)r + 0.5f - cy;
        float dy2 = dy * dy;
        float reach = outer + 1.0f;
        if (!(outer > -1.0f) || dy2 >= reach * reach) continue;
        float half = std::sqrt(outer * outer - dy2 > 0.0f ? outer * outer - dy2 : 0.0f) + 1.0f;
        int c0 = bound(cx - 0.5f - half, w), c1 = bound(cx - 0.5f + half, w) + 1;
        if (c0 < col0) c0 = col0;
        if (c1 > col1) c1 = col1;
        int hole0 = 1, hole1 = 0;  // columns certainly inside the ring's hole
        if (inner > 1.0f && dy2 < (inner - 1.0f) * (inner - 1.0f)) {
            float ih = std::sqrt((inner - 1.0f) * (inner - 1.0f) - dy2) - 1.0f;
            if (ih > 0.0f) {
                hole0 = bound(cx - 0.5f - ih, w) + 1;
                hole1 = bound(cx - 0.5f + ih, w) - 1;
            }
        }
        uint32_t* line = band + (size_t)(r - row_lo) * w;
        for (int c = c0; c <= c1; c++) {
            if (c >= hole0 && c <= hole1) {
                c = hole1;
                continue;
            }
            float dx = (float)c + 0.5f - cx;
            float d = std::sqrt(dx * dx + dy * dy);
            float coverage = filled ? radius + 0.5f - d : thickness * 0.5f + 0.5f - std::fabs(d - radius);
            if (coverage <= 0.0f) continue;
            float a = (coverage < 1.0f ? coverage : 1.0f) * alpha;
            uint32_t old = line[c];
            float ob = (float)channel(old, 0), og = (float)channel(old, 8), orr = (float)channel(old, 16);
            line[c] = 0xFF000000u | (uint32_t)(int)(orr + (cr - orr) * a + 0.5f) << 16 |
                      (uint32_t)(int)(og + (cg - og) * a + 0.5f) << 8 | (uint32_t)(int)(ob + (cb - ob) * a + 0.5f);
        }
    }
}

}  // namespace

void draw_disc(uint32_t* img, int w, int h, float cx, float cy, float radius, float thickness, uint32_t rgb,
               float alpha, bool filled) {
    draw_disc_rows(img, w, h, 0, h, cx, cy, radius, thickness, rgb, alpha, filled);
}

PipSize pip_size(int reference_w, int cam_w, int cam_h, bool round) {
    PipSize size;
    if (round) {
        size.w = (int)(reference_w * 0.2) & ~1;
        size.h = size.w;
    } else {
        size.w = (int)(reference_w * 0.22) & ~1;
        if (cam_w > 0) {
            float hf = (float)cam_h * (float)size.w / (float)cam_w;
            if (!(hf < 1e8f)) hf = 1e8f;  // an absurd picture must not overflow the conversion
            size.h = (int)hf & ~1;
        } else {
            size.h = size.w * 9 / 16;
        }
    }
    if (size.w < 8) size.w = 8;
    if (size.h < 8) size.h = 8;
    return size;
}

void render_pip_tile(ComposeScratch* scratch, uint32_t* tile, int tw, int th, const uint32_t* cam, int cam_w,
                     int cam_h, int cam_stride, bool round, float s) {
    if (!tile || tw <= 0 || th <= 0) return;
    if (!cam || cam_w <= 0 || cam_h <= 0 || cam_stride < cam_w) {
        std::memset(tile, 0, (size_t)tw * th * sizeof(uint32_t));
        return;
    }
    float b = (s > 0.6f ? s : 0.6f) * 3.0f;
    float c = (float)tw / 2.0f;
    int m = cam_w < cam_h ? cam_w : cam_h;
    float off_x = round ? (float)(cam_w - m) / 2.0f : 0.0f;
    float off_y = round ? (float)(cam_h - m) / 2.0f : 0.0f;
    float span_x = round ? (float)m : (float)cam_w;
    float span_y = round ? (float)m : (float)cam_h;

    // First the camera picture resampled into the whole tile, then the frame and the mask.
    if (scratch_fits(scratch, tw, th) && cam_w >= 2) {
        ComposeScratch* sc = scratch;
        sc->view_tables = false;
        for (int i = 0; i < tw; i++)
            column_entry(((float)i + 0.5f) / (float)tw * span_x + off_x - 0.5f, cam_w, sc->col_a + i, sc->wx_a + i * 4);
        pad_columns(sc, tw, false);
        for (int j = 0; j < th; j++)
            row_entry(((float)j + 0.5f) / (float)th * span_y + off_y - 0.5f, cam_h, sc->row_a + j * 3);
        forget_filtered_rows(sc);
        resample_tables(sc, cam, cam_w, cam_stride, tile, tw, 0, th, tw, false);
    } else {
        for (int j = 0; j < th; j++)
            for (int i = 0; i < tw; i++)
                tile[(size_t)j * tw + i] =
                    sample_stride(cam, cam_w, cam_h, cam_stride, ((float)i + 0.5f) / (float)tw * span_x + off_x - 0.5f,
                                  ((float)j + 0.5f) / (float)th * span_y + off_y - 0.5f);
    }

    const uint32_t grey = 0xFF171717u;  // 22.95 rounds to 23 in every channel
    const float reach_out = c + 1.5f;     // beyond: certainly transparent
    const float reach_in = c - b - 1.5f;  // within: certainly the plain picture
    for (int j = 0; j < th; j++) {
        uint32_t* line = tile + (size_t)j * tw;
        if (!round) {
            bool edge_row = (float)j < b || (float)j >= (float)th - b;
            for (int i = 0; i < tw; i++) {
                bool edge = edge_row || (float)i < b || (float)i >= (float)tw - b;
                line[i] = edge ? grey : (line[i] | 0xFF000000u);
            }
            continue;
        }
        // Only the rim needs the coverage formula: columns certainly outside the circle (a pixel
        // of margin beyond its edge) are transparent, columns certainly inside the border keep
        // the picture. The margins make the shortcut agree with the formula exactly.
        float dy = (float)j + 0.5f - c;
        float dy2 = dy * dy;
        int cov_lo = 0, cov_hi = -1;
        if (dy2 < reach_out * reach_out) {
            float hw = std::sqrt(reach_out * reach_out - dy2) + 1.0f;
            cov_lo = (int)std::floor(c - 0.5f - hw);
            cov_hi = (int)std::ceil(c - 0.5f + hw);
            if (cov_lo < 0) cov_lo = 0;
            if (cov_hi > tw - 1) cov_hi = tw - 1;
        }
        int in_lo = 1, in_hi = 0;
        if (reach_in > 0.0f && dy2 < reach_in * reach_in) {
            float hw = std::sqrt(reach_in * reach_in - dy2) - 1.0f;
            if (hw > 0.0f) {
                in_lo = (int)std::floor(c - 0.5f - hw) + 1;
                in_hi = (int)std::ceil(c - 0.5f + hw) - 1;
            }
        }
        for (int i = 0; i < cov_lo && i < tw; i++) line[i] = 0;
        for (int i = cov_hi + 1 > 0 ? cov_hi + 1 : 0; i < tw; i++) line[i] = 0;
        for (int i = cov_lo; i <= cov_hi; i++) {
            if (i >= in_lo && i <= in_hi) {
                line[i] |= 0xFF000000u;
                continue;
            }
            float dx = (float)i + 0.5f - c;
            float d = std::sqrt(dx * dx + dy * dy);
            float o = std::fmin(std::fmax(c - d + 0.5f, 0.0f), 1.0f);
            float u = std::fmin(std::fmax(c - b - d + 0.5f, 0.0f), 1.0f);
            if (u >= 1.0f) {
                line[i] |= 0xFF000000u;
            } else if (o <= 0.0f) {
                line[i] = 0;
            } else {
                uint32_t cc = line[i];
                uint32_t p = (uint32_t)(int)(o * 255.0f + 0.5f) << 24;
                for (int shift = 0; shift <= 16; shift += 8) {
                    float v = ((float)channel(cc, shift) * u + (1.0f - u) * 22.95f) * o;
                    p |= (uint32_t)(int)(v + 0.5f) << shift;
                }
                line[i] = p;
            }
        }
    }
}

namespace {

// pip_blend within rows [row_lo, row_hi) of an out_w x out_h frame, of which `band` holds those
// rows (row row_lo first).
void pip_blend_rows(uint32_t* band, int out_w, int out_h, const uint32_t* tile, int tw, int th, int x, int y,
                    int row_lo, int row_hi) {
    if (!band || !tile || out_w <= 0 || out_h <= 0 || tw <= 0 || th <= 0 || row_lo < 0) return;
    if (row_hi > out_h) row_hi = out_h;
    int i0 = x < 0 ? -x : 0;
    int i1 = tw;
    if ((int64_t)x + i1 > out_w) i1 = (int)(out_w - (int64_t)x);
    const int j0 = (int)std::max<int64_t>(0, (int64_t)row_lo - y);
    const int j1 = (int)std::min<int64_t>(th, (int64_t)row_hi - y);
    const int n = i1 - i0;
    for (int j = j0; j < j1; j++) {
        const uint32_t* t = tile + (size_t)j * tw + i0;
        uint32_t* o = band + ((int64_t)y + j - row_lo) * out_w + (x + i0);
        int i = 0;
#if KELO_HAVE_SSE2
        // floor(v / 255) for v <= 65025 is (v + 1 + (v >> 8)) >> 8, exactly.
        const __m128i zero = _mm_setzero_si128();
        const __m128i one = _mm_set1_epi16(1);
        const __m128i full = _mm_set1_epi32(255);
        const __m128i alpha = _mm_set1_epi32((int)0xFF000000u);
        for (; i + 4 <= n; i += 4) {
            __m128i tp = _mm_loadu_si128((const __m128i*)(t + i));
            __m128i op = _mm_loadu_si128((const __m128i*)(o + i));
            __m128i a32 = _mm_srli_epi32(tp, 24);
            __m128i inv = _mm_packs_epi32(_mm_sub_epi32(full, a32), zero);
            inv = _mm_unpacklo_epi16(inv, inv);
            __m128i inv01 = _mm_unpacklo_epi32(inv, inv), inv23 = _mm_unpackhi_epi32(inv, inv);
            __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(op, zero), inv01);
            __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(op, zero), inv23);
            lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo, one), _mm_srli_epi16(lo, 8)), 8);
            hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi, one), _mm_srli_epi16(hi, 8)), 8);
            __m128i res = _mm_or_si128(_mm_adds_epu8(_mm_packus_epi16(lo, hi), tp), alpha);
            __m128i keep = _mm_cmpeq_epi32(a32, zero);
            res = _mm_or_si128(_mm_and_si128(keep, op), _mm_andnot_si128(keep, res));
            _mm_storeu_si128((__m128i*)(o + i), res);
        }
#endif
        for (; i < n; i++) {
            uint32_t tp = t[i];
            uint32_t a = tp >> 24;
            if (a == 0) continue;
            uint32_t op = o[i];
            uint32_t p = 0xFF000000u;
            for (int shift = 0; shift <= 16; shift += 8) {
                uint32_t v = (((op >> shift) & 0xFF) * (255 - a)) / 255 + ((tp >> shift) & 0xFF);
                p |= (v > 255 ? 255 : v) << shift;
            }
            o[i] = p;
        }
    }
}

}  // namespace

void pip_blend(uint32_t* out, int out_w, int out_h, const uint32_t* tile, int tw, int th, int x, int y) {
    pip_blend_rows(out, out_w, out_h, tile, tw, th, x, y, 0, out_h);
}

void click_mark_reset(ClickMark* click) {
    if (!click) return;
    click->time = -1.0f;
    click->x = 0.0f;
    click->y = 0.0f;
    click->was_down = false;
}

void click_mark_detect(ClickMark* click, float elapsed, float mouse_x, float mouse_y, bool left_down) {
    if (!click) return;
    if (left_down && !click->was_down) {
        click->time = elapsed;
        click->x = mouse_x;
        click->y = mouse_y;
    }
    click->was_down = left_down;
}

namespace {

// The ring of the last click as it looks at `elapsed`, after this frame's click detection.
void plan_click_ring(ClickMark* click, int out_w, ViewRect view, float elapsed, float mouse_x, float mouse_y,
                     bool left_down, bool clicks, OverlayPlan* plan) {
    plan->ring = false;
    if (!click) return;
    click_mark_detect(click, elapsed, mouse_x, mouse_y, left_down);
    if (!clicks || click->time < 0.0f) return;
    float age = (elapsed - click->time) / 0.55f;
    if (age >= 1.0f) {
        click->time = -1.0f;
        return;
    }
    float z = (float)out_w / view.w;
    float s = (float)out_w / 1920.0f;
    plan->ring = true;
    plan->ring_x = (click->x - view.x) * z;
    plan->ring_y = (click->y - view.y) * z;
    plan->ring_radius = (age * 40.0f + 10.0f) * s + 4.0f;
    plan->ring_alpha = 1.0f - age;
}

void plan_pointer_dot(int out_w, int out_h, ViewRect view, float mouse_x, float mouse_y, OverlayPlan* plan) {
    float z = (float)out_w / view.w;
    float s = (float)out_w / 1920.0f;
    float px = (mouse_x - view.x) * z;
    float py = (mouse_y - view.y) * z;
    plan->dot = px >= -20.0f && px < (float)out_w + 20.0f && py >= -20.0f && py < (float)out_h + 20.0f;
    plan->dot_x = px;
    plan->dot_y = py;
    plan->dot_radius = (s > 0.6f ? s : 0.6f) * 7.0f;
}

// Renders the webcam tile into `tile` and places it in the bottom-right corner.
void plan_pip(ComposeScratch* scratch, int out_w, int out_h, const uint32_t* cam, int cam_w, int cam_h,
              int cam_stride, bool round, uint32_t* tile, OverlayPlan* plan) {
    plan->pip = false;
    if (!tile || !cam || cam_w <= 0 || cam_h <= 0) return;
    if ((int64_t)cam_w * cam_h > PIP_MAX_PICTURE_PIXELS) return;
    int margin = (int)(out_w * 0.03);
    PipSize size = pip_size(out_w, cam_w, cam_h, round);
    int x = out_w - size.w - margin;
    int y = out_h - size.h - margin;
    if ((int64_t)size.w * size.h > (int64_t)out_w * out_h || x < 0 || y < 0) return;
    render_pip_tile(scratch, tile, size.w, size.h, cam, cam_w, cam_h, cam_stride, round, (float)out_w / 1920.0f);
    plan->pip = true;
    plan->pip_x = x;
    plan->pip_y = y;
    plan->pip_w = size.w;
    plan->pip_h = size.h;
}

}  // namespace

void compose_click_ring(ClickMark* click, uint32_t* out, int out_w, int out_h, ViewRect view, float elapsed,
                        float mouse_x, float mouse_y, bool left_down, bool clicks) {
    OverlayPlan plan{};
    plan_click_ring(click, out_w, view, elapsed, mouse_x, mouse_y, left_down, clicks, &plan);
    compose_overlays_rows(plan, out, out_w, out_h, nullptr, 0, out_h);
}

void compose_pointer_dot(uint32_t* out, int out_w, int out_h, ViewRect view, float mouse_x, float mouse_y) {
    OverlayPlan plan{};
    plan_pointer_dot(out_w, out_h, view, mouse_x, mouse_y, &plan);
    compose_overlays_rows(plan, out, out_w, out_h, nullptr, 0, out_h);
}

bool compose_pip(ComposeScratch* scratch, uint32_t* out, int out_w, int out_h, const uint32_t* cam, int cam_w,
                 int cam_h, int cam_stride, bool round, uint32_t* tile) {
    if (!out) return false;
    OverlayPlan plan{};
    plan_pip(scratch, out_w, out_h, cam, cam_w, cam_h, cam_stride, round, tile, &plan);
    compose_overlays_rows(plan, out, out_w, out_h, tile, 0, out_h);
    return plan.pip;
}

OverlayPlan compose_overlays_plan(ComposeScratch* scratch, ClickMark* click, int out_w, int out_h, ViewRect view,
                                  const FrameOverlays& in, uint32_t* tile) {
    OverlayPlan plan{};
    if (out_w <= 0 || out_h <= 0) return plan;
    plan_click_ring(click, out_w, view, in.elapsed, in.mouse_x, in.mouse_y, in.left_down, in.clicks, &plan);
    plan_pointer_dot(out_w, out_h, view, in.mouse_x, in.mouse_y, &plan);
    if (in.pip) plan_pip(scratch, out_w, out_h, in.cam, in.cam_w, in.cam_h, in.cam_stride, in.round, tile, &plan);
    return plan;
}

void compose_overlays_rows(const OverlayPlan& plan, uint32_t* band, int out_w, int out_h, const uint32_t* tile,
                           int row0, int row1) {
    if (!band || out_w <= 0 || out_h <= 0) return;
    if (plan.ring)
        draw_disc_rows(band, out_w, out_h, row0, row1, plan.ring_x, plan.ring_y, plan.ring_radius, 3.0f, 0xF5383Au,
                       plan.ring_alpha, false);
    if (plan.dot) {
        draw_disc_rows(band, out_w, out_h, row0, row1, plan.dot_x, plan.dot_y, plan.dot_radius + 1.5f, 0.0f,
                       0x000000u, 0.55f, true);
        draw_disc_rows(band, out_w, out_h, row0, row1, plan.dot_x, plan.dot_y, plan.dot_radius, 0.0f, 0xFFFFFFu, 1.0f,
                       true);
    }
    if (plan.pip) pip_blend_rows(band, out_w, out_h, tile, plan.pip_w, plan.pip_h, plan.pip_x, plan.pip_y, row0, row1);
}

void compose_frame_overlays(ComposeScratch* scratch, ClickMark* click, uint32_t* out, int out_w, int out_h,
                            ViewRect view, const FrameOverlays& in, uint32_t* tile) {
    if (!out || out_w <= 0 || out_h <= 0) return;
    compose_overlays_rows(compose_overlays_plan(scratch, click, out_w, out_h, view, in, tile), out, out_w, out_h, tile,
                          0, out_h);
}
