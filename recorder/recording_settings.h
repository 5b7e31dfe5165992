// The options a recording reads while it runs, and the region the overlays and the picker
// work on. They are part of the program's settings (the settings file fills and keeps them);
// the main thread changes them, recording threads read the 32-bit ones atomically (relaxed
// loads are enough: each value stands alone).
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/media_writer.h"

// Desktop pixels; enabled = 1 records only this rectangle, 0 the whole monitor.
struct CaptureRegion {
    int32_t enabled, x, y, w, h;
};

// Longest output folder kept, in bytes of UTF-8: 259 UTF-16 units never need more.
constexpr int SETTINGS_OUT_BYTES = 780;

struct RecordingSettings {
    std::atomic<int32_t> fps;        // 30 or 60
    std::atomic<int32_t> clicks;     // non-zero: click rings in the recording
    std::atomic<int32_t> pip;        // non-zero: webcam tile in the recording
    std::atomic<int32_t> round;      // non-zero: the tile is round
    std::atomic<int32_t> camera;     // index into the camera list
    std::atomic<int32_t> sys;        // non-zero: record system sound
    std::atomic<int32_t> mic;        // non-zero: record the microphone
    std::atomic<int32_t> encoder;    // a MediaWriterChoice: which MP4 writer records
    char out[SETTINGS_OUT_BYTES];    // output folder, UTF-8; empty = Videos/Kelo
    CaptureRegion region;
};

// The program's settings record seen as its recording options (the same values).
extern RecordingSettings& g_recording_settings;
