// The recording thread: sets up capture and the writer, produces frames on a fixed clock,
// tears everything down. One thread per recording, started by recording_start.
#pragma once
#include <cstdint>

// Thread body (platform_thread_start); takes no argument. Reports only through g_recorder.
void recording_thread(void* unused);

// The recorded part of a monitor of width x height for a region given relative to the
// monitor's top-left corner (clipped; under 16 pixels either way means the whole monitor).
struct PipelineCrop {
    int32_t x, y, w, h;
};
PipelineCrop pipeline_crop(int32_t monitor_w, int32_t monitor_h, bool region_enabled, int32_t region_x,
                           int32_t region_y, int32_t region_w, int32_t region_h);

// The encoded size for a crop: at most 1920 wide, even, at least 64 either way.
struct PipelineOutSize {
    int32_t w, h;
};
PipelineOutSize pipeline_out_size(int32_t crop_w, int32_t crop_h);

// The video bit rate: w x h x fps x 0.12 in double precision, truncated, low 32 bits.
uint32_t pipeline_video_bitrate(int32_t out_w, int32_t out_h, int32_t fps);
