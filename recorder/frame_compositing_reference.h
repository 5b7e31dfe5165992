// Plain scalar versions of the frame routines, written for clarity rather than speed: the oracle
// the fast routines are tested against and the baseline of the benchmarks. Any thread.
#pragma once
#include <cstdint>

#include "recorder/zoom_camera.h"

// Pixels are 0xAARRGGBB words, rows top first, packed without gaps.
uint32_t ref_sample_bilinear(const uint32_t* img, int w, int h, float x, float y);
void ref_scale_view(const uint32_t* src, int src_w, int src_h, ViewRect view, uint32_t* out, int out_w,
                    int out_h);
void ref_draw_disc(uint32_t* img, int w, int h, float cx, float cy, float radius, float thickness,
                   uint32_t rgb, float alpha, bool filled);
void ref_render_pip_tile(uint32_t* tile, int tw, int th, const uint32_t* cam, int cam_w, int cam_h, bool round,
                         float s);
