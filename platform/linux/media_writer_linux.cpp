// The MP4 writer on Linux: the portable one is the only one, so every call goes straight to it
// and the writer's handle is the portable writer itself. Threads as platform/media_writer.h says.
#include "platform/media_writer.h"

#include "platform/ffmpeg/ffmpeg_media_writer.h"

namespace {

FfmpegWriter* portable(MediaWriter* w) { return reinterpret_cast<FfmpegWriter*>(w); }

}  // namespace

// The system has no encoder of its own: every choice is the portable writer.
MediaWriter* media_writer_create(const char* path, MediaWriterError* error, MediaWriterChoice) {
    return reinterpret_cast<MediaWriter*>(ffmpeg_writer_create(path, error));
}

int media_writer_add_video_stream(MediaWriter* w, int width, int height, int fps, int64_t bitrate) {
    return ffmpeg_writer_add_video_stream(portable(w), width, height, fps, bitrate);
}

int media_writer_add_audio_stream(MediaWriter* w, const char* label, bool enabled) {
    return ffmpeg_writer_add_audio_stream(portable(w), label, enabled);
}

bool media_writer_begin(MediaWriter* w) { return ffmpeg_writer_begin(portable(w)); }

bool media_writer_write_video(MediaWriter* w, int stream, const uint32_t* pixels, int stride_bytes, int64_t time,
                              int64_t duration) {
    return ffmpeg_writer_write_video(portable(w), stream, pixels, stride_bytes, time, duration);
}

bool media_writer_write_audio(MediaWriter* w, int stream, const int16_t* samples, int frames, int64_t time) {
    return ffmpeg_writer_write_audio(portable(w), stream, samples, frames, time);
}

int media_writer_video_reserve(MediaWriter* w, int64_t time, int64_t duration, bool last) {
    return ffmpeg_writer_video_reserve(portable(w), time, duration, last);
}

int media_writer_video_rows(MediaWriter* w, int stream, const uint32_t* band, int stride_bytes, int row0, int row1) {
    return ffmpeg_writer_video_rows(portable(w), stream, band, stride_bytes, row0, row1);
}

int media_writer_dropped_video_frames(MediaWriter* w) { return ffmpeg_writer_dropped_video_frames(portable(w)); }

int media_writer_video_frames(MediaWriter* w) { return ffmpeg_writer_video_frames(portable(w)); }

void media_writer_end_at(MediaWriter* w, int64_t time) { ffmpeg_writer_end_at(portable(w), time); }

bool media_writer_finalize(MediaWriter* w) { return ffmpeg_writer_finalize(portable(w)); }

int media_writer_index_placement(MediaWriter* w) { return ffmpeg_writer_index_placement(portable(w)); }

const char* media_writer_name(MediaWriter*) { return nullptr; }

void media_writer_release(MediaWriter* w) { ffmpeg_writer_release(portable(w)); }
