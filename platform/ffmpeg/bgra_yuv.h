// Conversion of the recording's BGRA frames into the H.264 encoder's YUV 4:2:0, limited-range
// BT.709 (what the stream is tagged with). Called by the writer on the composer thread.
#pragma once
#include <cstdint>

// src: w x h pixels 0xAARRGGBB (alpha ignored), rows src_stride pixels apart; w and h even.
// Writes the w x h luma plane and the (w / 2) x (h / 2) chroma planes; each chroma sample is
// taken from the average of its 2 x 2 pixels. Every value is within 1 of the exact formula.
// Uses the widest of the paths below that this build and this machine run.
void bgra_to_i420(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                  int u_stride, uint8_t* v, int v_stride);
// The same without vector instructions (tests and machines without SSE2).
void bgra_to_i420_portable(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                           int u_stride, uint8_t* v, int v_stride);
// The vector paths bgra_to_i420 chooses from, for the tests and benchmarks that compare them;
// all give the portable path's bytes. Each returns false, writing nothing, where this build
// (SSE2: an x86 target) or this machine (AVX2) cannot run it.
bool bgra_to_i420_sse2(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                       int u_stride, uint8_t* v, int v_stride);
bool bgra_to_i420_avx2(const uint32_t* src, int src_stride, int w, int h, uint8_t* y, int y_stride, uint8_t* u,
                       int u_stride, uint8_t* v, int v_stride);
