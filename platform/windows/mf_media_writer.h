// The MP4 writer on Media Foundation's sink writer under names of its own, beside the portable
// one (platform/ffmpeg/ffmpeg_media_writer.h); media_writer_windows.cpp decides which one
// writes a recording. Every function keeps the contract of its media_writer_* twin in
// platform/media_writer.h, except where said here.
#pragma once
#include <cstdint>

#include "platform/media_writer.h"

struct MfWriter;

// MEDIA_WRITER_NO_ENCODER: no Media Foundation, or no MP4 sink writer.
MfWriter* mf_writer_create(const char* path, MediaWriterError* error);
// -1 also when the H.264 encoder is missing; a hardware encoder that refuses the stream is
// replaced by the software one first.
int mf_writer_add_video_stream(MfWriter* writer, int width, int height, int fps, int64_t bitrate);
// The MPEG-4 sink takes one audio stream: a second one is refused (-1). The label is not kept.
int mf_writer_add_audio_stream(MfWriter* writer, const char* label, bool enabled);
// False when the encoder or the sink refuses the streams (after the software encoder's try).
bool mf_writer_begin(MfWriter* writer);
bool mf_writer_write_video(MfWriter* writer, int stream, const uint32_t* pixels, int stride_bytes, int64_t time,
                           int64_t duration);
bool mf_writer_write_audio(MfWriter* writer, int stream, const int16_t* samples, int frames, int64_t time);
int mf_writer_video_reserve(MfWriter* writer, int64_t time, int64_t duration, bool last);
int mf_writer_dropped_video_frames(MfWriter* writer);
int mf_writer_video_frames(MfWriter* writer);
void mf_writer_end_at(MfWriter* writer, int64_t time);
bool mf_writer_finalize(MfWriter* writer);
int mf_writer_index_placement(MfWriter* writer);
// Stops the writer, removes its file whatever it holds and frees it: another writer takes the
// recording over under the same name.
void mf_writer_abandon(MfWriter* writer);
void mf_writer_release(MfWriter* writer);
