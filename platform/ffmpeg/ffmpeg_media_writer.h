// The portable MP4 writer (libx264, FFmpeg's AAC encoder, the program's own MP4 muxer) under names
// of its own, so that a system with a writer of its own can offer both (platform/windows/) and
// one without simply passes the media_writer_* calls on (platform/linux/). Every function keeps
// the contract of its media_writer_* twin in platform/media_writer.h.
#pragma once
#include <cstdint>

#include "platform/media_writer.h"

struct FfmpegWriter;
struct AVCodecContext;

// The recording's H.264 encoder, opened: libx264 with the settings every recording uses (also
// what the encode-only benchmark measures against). Null when it cannot be opened.
AVCodecContext* ffmpeg_h264_encoder_open(int width, int height, int fps, int64_t bitrate);

FfmpegWriter* ffmpeg_writer_create(const char* path, MediaWriterError* error);
int ffmpeg_writer_add_video_stream(FfmpegWriter* writer, int width, int height, int fps, int64_t bitrate);
int ffmpeg_writer_add_audio_stream(FfmpegWriter* writer, const char* label, bool enabled);
bool ffmpeg_writer_begin(FfmpegWriter* writer);
bool ffmpeg_writer_write_video(FfmpegWriter* writer, int stream, const uint32_t* pixels, int stride_bytes, int64_t time,
                               int64_t duration);
bool ffmpeg_writer_write_audio(FfmpegWriter* writer, int stream, const int16_t* samples, int frames, int64_t time);
int ffmpeg_writer_video_reserve(FfmpegWriter* writer, int64_t time, int64_t duration, bool last);
int ffmpeg_writer_video_rows(FfmpegWriter* writer, int stream, const uint32_t* band, int stride_bytes, int row0,
                             int row1);
int ffmpeg_writer_dropped_video_frames(FfmpegWriter* writer);
int ffmpeg_writer_video_frames(FfmpegWriter* writer);
void ffmpeg_writer_end_at(FfmpegWriter* writer, int64_t time);
bool ffmpeg_writer_finalize(FfmpegWriter* writer);
int ffmpeg_writer_index_placement(FfmpegWriter* writer);
void ffmpeg_writer_release(FfmpegWriter* writer);
