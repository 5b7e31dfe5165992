// The MP4 writer for the older writer interface, which the Media Foundation backend does not
// fill: every call answers that there is no encoder, so a recording fails with its status
// text; nothing pretends to record. Any thread.
#include "platform/media_writer.h"

MediaWriter* media_writer_create(const char*, MediaWriterError* error) {
    if (error) *error = MEDIA_WRITER_NO_ENCODER;
    return nullptr;
}

int media_writer_add_video_stream(MediaWriter*, int, int, int, int64_t) { return -1; }

int media_writer_add_audio_stream(MediaWriter*) { return -1; }

bool media_writer_begin(MediaWriter*) { return false; }

bool media_writer_write_video(MediaWriter*, int, const uint32_t*, int, int64_t, int64_t) { return false; }

bool media_writer_write_audio(MediaWriter*, int, const int16_t*, int, int64_t) { return false; }

int media_writer_dropped_video_frames(MediaWriter*) { return 0; }

bool media_writer_finalize(MediaWriter*) { return false; }

void media_writer_release(MediaWriter*) {}
