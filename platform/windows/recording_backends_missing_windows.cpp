// The recording engine's Windows backends for desktop capture and the MP4 writer are not
// part of this build yet. Every entry point answers that the facility is missing, so a
// recording fails at once with the engine's own text ("NO DXGI"); nothing pretends to record.
// Only the pointer position is real. Any thread.
#include <windows.h>

#include "platform/media_writer.h"
#include "platform/screen_capture.h"

ScreenCapture* screen_capture_open(int32_t, int32_t, ScreenCaptureMonitor*, ScreenCaptureOpenError* error) {
    if (error) *error = SCREEN_CAPTURE_NO_DESKTOP;
    return nullptr;
}

ScreenCaptureResult screen_capture_acquire(ScreenCapture*, int, uint32_t*) { return SCREEN_CAPTURE_ERROR; }

bool screen_capture_regain(ScreenCapture*) { return false; }

bool screen_capture_pointer(ScreenCapture*, int32_t*, int32_t*, bool*) { return false; }

void screen_capture_close(ScreenCapture*) {}

bool screen_pointer_position(int32_t* x, int32_t* y) {
    POINT p;
    if (!x || !y || !GetCursorPos(&p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}

MediaWriter* media_writer_create(const char*, MediaWriterError* error) {
    if (error) *error = MEDIA_WRITER_NO_ENCODER;
    return nullptr;
}

int media_writer_add_video_stream(MediaWriter*, int, int, int, int64_t) { return -1; }

int media_writer_add_audio_stream(MediaWriter*, const char*, bool) { return -1; }

bool media_writer_begin(MediaWriter*) { return false; }

bool media_writer_write_video(MediaWriter*, int, const uint32_t*, int, int64_t, int64_t) { return false; }

bool media_writer_write_audio(MediaWriter*, int, const int16_t*, int, int64_t) { return false; }

int media_writer_dropped_video_frames(MediaWriter*) { return 0; }

void media_writer_end_at(MediaWriter*, int64_t) {}

bool media_writer_finalize(MediaWriter*) { return false; }

int media_writer_index_placement(MediaWriter*) { return 0; }

void media_writer_release(MediaWriter*) {}
