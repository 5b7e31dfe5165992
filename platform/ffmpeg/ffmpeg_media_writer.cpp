// The MP4 writer on FFmpeg: libx264 on an encoder thread behind a bounded frame queue,
// native AAC encoded on the audio threads, the container by mp4_muxer (fragmented while
// recording, finished in place). Video comes from one thread (the recording's composer), audio
// from up to two audio threads.
#include "platform/ffmpeg/ffmpeg_media_writer.h"

#include "platform/ffmpeg/bgra_yuv.h"
#include "platform/ffmpeg/mp4_muxer.h"
#include "platform/output_file.h"
#include "platform/video_queue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

// ultrafast: at 1080p60 it costs about 0.8 of a core here, which leaves the second core for
// capture, zoom and compositing; superfast (1.2 cores) would not fit beside them on two cores.
constexpr const char* X264_PRESET = "ultrafast";
// Frames waiting for the encoder, already in the encoder's YUV 4:2:0 (3 MB at 1080p, where
// the BGRA picture would take 8 MB): 0.3 s of frames, at least 8, absorb the encoder being
// starved by other work for that long. When full, the newest frame is dropped (its slot
// shows the previous picture longer). A frame is taken again as soon as the encoder is done
// with it, so an encoder that keeps up only ever touches two or three of them.
constexpr int VIDEO_QUEUE_MAX = 24;
constexpr int VIDEO_QUEUE_MIN = 8;
// How long the last frame of a recording may wait for room in the queue.
constexpr int VIDEO_LAST_FRAME_WAIT_MS = 2000;

// The audio threads already lay packets end to end and steer them against drift, so a
// packet is placed exactly where its time says: a gap becomes silence, an overlap is
// trimmed.
constexpr int64_t AUDIO_SLACK_FRAMES = 0;
constexpr int AUDIO_RATE = 48000;
// A mix of both sources and the two sources apart.
constexpr int MAX_AUDIO = 3;
constexpr int LABEL_BYTES = 64;
// Video times in the file: a thousand units per frame keeps every frame time exact.
constexpr int VIDEO_UNITS_PER_FRAME = 1000;

struct WriterAudio {
    std::mutex mutex;             // one caller at a time per stream; taken before the mux lock
    AVCodecContext* encoder;
    char label[LABEL_BYTES];
    bool enabled;
    AVFrame* frame;               // planar float, filled up to `filled` frames
    AVPacket* packet;
    int filled;
    int64_t frame_start;          // sample position of the frame's first sample
    int64_t next_position;        // sample position just past everything written
    bool closed;
    int index;
};

}  // namespace

struct FfmpegWriter {
    OutputFile* file;
    Mp4Mux* container;
    std::mutex mux;               // every container call
    int32_t fragments_checked;    // fragments when the file was last found at its name
    std::atomic<bool> failed;
    bool begun;
    bool finalized;

    // Video.
    AVCodecContext* video_encoder;
    AVPacket* video_packet;
    int width, height, fps;
    std::atomic<int> dropped;
    std::atomic<int> video_packets;  // video packets in the file
    std::atomic<int64_t> video_end;  // end time of the last frame handed in (100-ns units)
    std::atomic<int64_t> end_at;     // the recording's end if later (ffmpeg_writer_end_at)
    int offered_since_kept;          // frames offered since the queue last took one
    bool reserved;                   // ffmpeg_writer_video_reserve promised the next write a place
    AVFrame* filling;                // the reserved place's frame while its rows come in bands
    int filled_rows;                 // rows of `filling` converted so far

    // Bounded queue between the recording thread and the encoder thread: YUV 4:2:0 frames with
    // their pts set, oldest first; beside it the frames free to be filled, the one freed last
    // on top (its memory is already mapped and likely still in the cache).
    AVFrame* frames[VIDEO_QUEUE_MAX];  // every frame, for freeing
    AVFrame* queued[VIDEO_QUEUE_MAX];
    AVFrame* spare[VIDEO_QUEUE_MAX];
    int queue_size;
    std::mutex queue_mutex;
    std::condition_variable queue_signal;
    int queue_head, queue_count, spare_count;
    bool queue_quit;
    std::thread encoder_thread;

    // Keeps written data on the disk about once a second, without blocking the writers.
    std::thread sync_thread;
    std::mutex sync_mutex;
    std::condition_variable sync_signal;
    bool sync_quit;

    WriterAudio audio[MAX_AUDIO];
    int audio_count;
    int index_placement;  // after finalize: 1 index before the media, 2 after it
};

namespace {

// Hands one coded packet to the container; a failure marks the writer failed for every
// caller. Times arrive in the encoder's units: frames for video, samples for audio.
void ffmpeg_writer_mux(FfmpegWriter* w, AVPacket* packet, int track) {
    const bool video = track == 0;
    const int64_t scale = video ? VIDEO_UNITS_PER_FRAME : 1;
    const int64_t dts = (packet->dts == AV_NOPTS_VALUE ? packet->pts : packet->dts) * scale;
    const int64_t pts = packet->pts == AV_NOPTS_VALUE ? dts : packet->pts * scale;
    std::lock_guard<std::mutex> lock(w->mux);
    if (!w->failed.load() &&
        !mp4_mux_write_sample(w->container, track, packet->data, packet->size, dts, (int32_t)(pts - dts),
                              (packet->flags & AV_PKT_FLAG_KEY) != 0) &&
        mp4_mux_failed(w->container))
        w->failed.store(true);
    av_packet_unref(packet);
    // Each new fragment: is the file still where the user will look for it? A folder or file
    // deleted (or moved away) meanwhile gets it back at its name; where that cannot be done,
    // writing on would only fill a file nobody can reach.
    const int32_t fragments = mp4_mux_fragments(w->container);
    if (fragments != w->fragments_checked) {
        w->fragments_checked = fragments;
        if (output_file_keep_at_name(w->file) == OUTPUT_FILE_LOST) w->failed.store(true);
    }
}

void ffmpeg_writer_drain(FfmpegWriter* w, AVCodecContext* encoder, int track, AVPacket* packet) {
    while (avcodec_receive_packet(encoder, packet) == 0) {
        ffmpeg_writer_mux(w, packet, track);
        if (track == 0 && !w->failed.load()) w->video_packets.fetch_add(1);
    }
}

void ffmpeg_writer_encode_video(FfmpegWriter* w, AVFrame* frame) {
    // Draining until the encoder wants more also means it has taken its own copy of the
    // picture, so the frame can be refilled afterwards.
    if (avcodec_send_frame(w->video_encoder, frame) < 0) return;
    ffmpeg_writer_drain(w, w->video_encoder, 0, w->video_packet);
}

void ffmpeg_writer_encoder_main(FfmpegWriter* w) {
    for (;;) {
        AVFrame* frame;
        {
            std::unique_lock<std::mutex> lock(w->queue_mutex);
            w->queue_signal.wait(lock, [&] { return w->queue_count > 0 || w->queue_quit; });
            if (w->queue_count == 0) break;
            frame = w->queued[w->queue_head];
        }
        // The frame stays counted while it is encoded, so the producer cannot take it yet.
        ffmpeg_writer_encode_video(w, frame);
        {
            std::lock_guard<std::mutex> lock(w->queue_mutex);
            w->queue_head = (w->queue_head + 1) % w->queue_size;
            w->queue_count--;
            w->spare[w->spare_count++] = frame;
        }
        // A last frame may be waiting for room.
        w->queue_signal.notify_all();
    }
    if (avcodec_send_frame(w->video_encoder, nullptr) == 0)
        ffmpeg_writer_drain(w, w->video_encoder, 0, w->video_packet);
}

void ffmpeg_writer_sync_main(FfmpegWriter* w) {
    std::unique_lock<std::mutex> lock(w->sync_mutex);
    while (!w->sync_quit) {
        w->sync_signal.wait_for(lock, std::chrono::seconds(1));
        if (w->sync_quit) break;
        lock.unlock();
        output_file_sync(w->file);
        lock.lock();
    }
}

// Encodes the filled part of the audio frame (a short last frame only at the end).
void ffmpeg_writer_audio_flush_frame(FfmpegWriter* w, WriterAudio* a) {
    if (a->filled == 0) return;
    a->frame->nb_samples = a->filled;
    a->frame->pts = a->frame_start;
    if (avcodec_send_frame(a->encoder, a->frame) == 0) ffmpeg_writer_drain(w, a->encoder, a->index, a->packet);
    a->filled = 0;
    a->frame->nb_samples = a->encoder->frame_size;
}

// Appends frames (null samples = silence) at next_position.
void ffmpeg_writer_audio_append(FfmpegWriter* w, WriterAudio* a, const int16_t* samples, int64_t frames) {
    const int frame_size = a->encoder->frame_size;
    while (frames > 0) {
        if (a->filled == 0) {
            if (av_frame_make_writable(a->frame) < 0) return;
            a->frame_start = a->next_position;
        }
        int n = (int)std::min<int64_t>(frames, frame_size - a->filled);
        float* left = reinterpret_cast<float*>(a->frame->data[0]) + a->filled;
        float* right = reinterpret_cast<float*>(a->frame->data[1]) + a->filled;
        if (samples) {
            for (int i = 0; i < n; i++) {
                left[i] = samples[2 * i] * (1.0f / 32768.0f);
                right[i] = samples[2 * i + 1] * (1.0f / 32768.0f);
            }
            samples += 2 * n;
        } else {
            memset(left, 0, sizeof(float) * n);
            memset(right, 0, sizeof(float) * n);
        }
        a->filled += n;
        a->next_position += n;
        frames -= n;
        if (a->filled == frame_size) ffmpeg_writer_audio_flush_frame(w, a);
    }
}

void ffmpeg_writer_free_codecs(FfmpegWriter* w) {
    for (int i = 0; i < w->audio_count; i++) {
        avcodec_free_context(&w->audio[i].encoder);
        av_frame_free(&w->audio[i].frame);
        av_packet_free(&w->audio[i].packet);
    }
    avcodec_free_context(&w->video_encoder);
    av_packet_free(&w->video_packet);
    for (AVFrame*& f : w->frames) av_frame_free(&f);
}

}  // namespace

FfmpegWriter* ffmpeg_writer_create(const char* path, MediaWriterError* error) {
    // Encoder chatter has nowhere to go in a desktop program; real failures come back as results.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    if (error) *error = MEDIA_WRITER_CANNOT_CREATE_FILE;
    if (!path) return nullptr;
    FfmpegWriter* w = new (std::nothrow) FfmpegWriter{};
    if (!w) return nullptr;
    // Never replaces an existing file: a recording must not destroy an earlier one.
    OutputFileError file_error = OUTPUT_FILE_CANNOT_OPEN;
    w->file = output_file_create(path, &file_error);
    if (!w->file) {
        if (error && file_error == OUTPUT_FILE_EXISTS) *error = MEDIA_WRITER_FILE_EXISTS;
        delete w;
        return nullptr;
    }
    if (error) *error = MEDIA_WRITER_OK;
    return w;
}

AVCodecContext* ffmpeg_h264_encoder_open(int width, int height, int fps, int64_t bitrate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    c->width = width;
    c->height = height;
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->sample_aspect_ratio = AVRational{1, 1};
    c->bit_rate = bitrate;
    // A short VBV keeps the average without letting a busy second balloon the file.
    c->rc_max_rate = bitrate * 2;
    c->rc_buffer_size = (int)std::min<int64_t>(bitrate * 2, INT32_MAX);
    c->gop_size = fps * 2;
    c->max_b_frames = 0;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    // The container takes SPS and PPS once, in its header.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", X264_PRESET, 0);
    if (avcodec_open2(c, codec, nullptr) < 0 || c->extradata_size <= 0) avcodec_free_context(&c);
    return c;
}

int ffmpeg_writer_add_video_stream(FfmpegWriter* w, int width, int height, int fps, int64_t bitrate) {
    if (!w || w->begun || w->video_encoder || width <= 0 || height <= 0 || (width | height) & 1 || fps <= 0)
        return -1;
    AVCodecContext* c = ffmpeg_h264_encoder_open(width, height, fps, bitrate);
    if (!c) return -1;
    w->video_encoder = c;
    w->width = width;
    w->height = height;
    w->fps = fps;
    w->video_packet = av_packet_alloc();
    bool ok = w->video_packet != nullptr;
    w->queue_size = std::clamp(fps * 3 / 10, VIDEO_QUEUE_MIN, VIDEO_QUEUE_MAX);
    for (int i = 0; ok && i < w->queue_size; i++) {
        AVFrame* f = w->frames[i] = av_frame_alloc();
        ok = f != nullptr;
        if (!ok) break;
        f->format = AV_PIX_FMT_YUV420P;
        f->width = width;
        f->height = height;
        f->color_range = AVCOL_RANGE_MPEG;
        f->colorspace = AVCOL_SPC_BT709;
        // Left untouched: a frame's pages are faulted in by its first conversion (about a
        // millisecond at 1080p), and only the frames the encoder's backlog ever needs get there,
        // where touching them all here would hold up the start of every recording (56 MB at
        // 1080p60, a good part of a second on a busy machine).
        ok = av_frame_get_buffer(f, 0) >= 0;
    }
    if (!ok) return -1;
    // All spare, the first on top.
    for (int i = 0; i < w->queue_size; i++) w->spare[i] = w->frames[w->queue_size - 1 - i];
    w->spare_count = w->queue_size;
    return 0;
}

int ffmpeg_writer_add_audio_stream(FfmpegWriter* w, const char* label, bool enabled) {
    if (!w || w->begun || !w->video_encoder || w->audio_count >= MAX_AUDIO) return -1;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return -1;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return -1;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = AUDIO_RATE;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 192000;
    c->time_base = AVRational{1, AUDIO_RATE};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0 || c->extradata_size <= 0 || c->frame_size <= 0) {
        avcodec_free_context(&c);
        return -1;
    }
    WriterAudio& a = w->audio[w->audio_count];
    a.encoder = c;
    snprintf(a.label, sizeof a.label, "%s", label ? label : "");
    a.enabled = enabled;
    a.frame = av_frame_alloc();
    a.packet = av_packet_alloc();
    bool ok = a.frame && a.packet;
    if (ok) {
        a.frame->format = AV_SAMPLE_FMT_FLTP;
        a.frame->sample_rate = AUDIO_RATE;
        av_channel_layout_copy(&a.frame->ch_layout, &c->ch_layout);
        a.frame->nb_samples = c->frame_size;
        ok = av_frame_get_buffer(a.frame, 0) >= 0;
    }
    if (!ok) {
        avcodec_free_context(&a.encoder);
        av_frame_free(&a.frame);
        av_packet_free(&a.packet);
        return -1;
    }
    a.index = 1 + w->audio_count;
    w->audio_count++;
    return a.index;
}

bool ffmpeg_writer_begin(FfmpegWriter* w) {
    if (!w || w->begun || !w->video_encoder) return false;
    Mp4TrackInfo infos[1 + MAX_AUDIO] = {};
    Mp4TrackInfo& v = infos[0];
    v.kind = MP4_TRACK_H264;
    v.timescale = w->fps * VIDEO_UNITS_PER_FRAME;
    v.default_duration = VIDEO_UNITS_PER_FRAME;
    v.config = w->video_encoder->extradata;
    v.config_size = w->video_encoder->extradata_size;
    v.width = w->width;
    v.height = w->height;
    v.bitrate = (int32_t)std::min<int64_t>(w->video_encoder->bit_rate, INT32_MAX);
    v.name = "Video";
    v.enabled = true;
    for (int i = 0; i < w->audio_count; i++) {
        const WriterAudio& a = w->audio[i];
        Mp4TrackInfo& s = infos[1 + i];
        s.kind = MP4_TRACK_AAC;
        s.timescale = AUDIO_RATE;
        s.default_duration = a.encoder->frame_size;
        s.priming = a.encoder->initial_padding;
        s.config = a.encoder->extradata;
        s.config_size = a.encoder->extradata_size;
        s.channels = 2;
        s.sample_rate = AUDIO_RATE;
        s.bitrate = (int32_t)a.encoder->bit_rate;
        s.name = a.label;
        s.enabled = a.enabled;
    }
    const int64_t reserve = mp4_mux_reserve_for(w->fps, w->audio_count, w->video_encoder->bit_rate);
    w->container = mp4_mux_create(w->file, infos, 1 + w->audio_count, reserve);
    if (!w->container) return false;
    // A header that could not be written (a full disk) is a failed write like any later one.
    if (mp4_mux_failed(w->container)) w->failed.store(true);
    w->begun = true;
    try {
        w->encoder_thread = std::thread(ffmpeg_writer_encoder_main, w);
        w->sync_thread = std::thread(ffmpeg_writer_sync_main, w);
    } catch (...) {
        if (w->encoder_thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(w->queue_mutex);
                w->queue_quit = true;
            }
            w->queue_signal.notify_all();
            w->encoder_thread.join();
        }
        w->failed.store(true);
        return false;
    }
    return true;
}

namespace {

// The queue's decision for one offered frame (recording thread side, under queue_mutex): true
// when it takes the frame; a refused frame is counted as dropped.
bool ffmpeg_writer_take_locked(FfmpegWriter* w, int64_t time, int64_t duration) {
    const int every = video_queue_keep_every(w->queue_count, w->queue_size);
    bool take = every > 0 && ++w->offered_since_kept >= every;
    if (take) {
        w->offered_since_kept = 0;
        return true;
    }
    w->dropped.fetch_add(1);
    if (time + duration > w->video_end.load()) w->video_end.store(time + duration);
    return false;
}

}  // namespace

int ffmpeg_writer_video_reserve(FfmpegWriter* w, int64_t time, int64_t duration, bool last) {
    if (!w || !w->begun || w->finalized || !w->video_encoder || w->failed.load()) return -1;
    std::unique_lock<std::mutex> lock(w->queue_mutex);
    if (last && !w->reserved) {
        // The video must reach the moment the recording was stopped: the last frame waits
        // for the encoder to make room (bounded; the encoder never stops taking frames).
        w->queue_signal.wait_for(lock, std::chrono::milliseconds(VIDEO_LAST_FRAME_WAIT_MS),
                                 [w] { return w->queue_count < w->queue_size; });
        if (w->queue_count < w->queue_size) {
            w->offered_since_kept = 0;
            w->reserved = true;
        }
    }
    if (!w->reserved) w->reserved = ffmpeg_writer_take_locked(w, time, duration);
    return w->reserved ? 1 : 0;
}

namespace {

// Converts rows [row0, row1) of the frame into f from `band`, which holds them (row row0 first,
// rows stride_bytes apart); row0 even.
void ffmpeg_writer_convert_rows(FfmpegWriter* w, AVFrame* f, const uint32_t* band, int stride_bytes, int row0,
                                int row1) {
    bgra_to_i420(band, stride_bytes / 4, w->width, row1 - row0, f->data[0] + (size_t)row0 * f->linesize[0],
                 f->linesize[0], f->data[1] + (size_t)(row0 / 2) * f->linesize[1], f->linesize[1],
                 f->data[2] + (size_t)(row0 / 2) * f->linesize[2], f->linesize[2]);
}

// A spare frame the encoder no longer reads, ready to be written, or null (it stays a spare).
AVFrame* ffmpeg_writer_writable_spare(FfmpegWriter* w) {
    AVFrame* f;
    {
        std::lock_guard<std::mutex> lock(w->queue_mutex);
        f = w->spare[--w->spare_count];
    }
    if (av_frame_make_writable(f) < 0) {
        std::lock_guard<std::mutex> lock(w->queue_mutex);
        w->spare[w->spare_count++] = f;
        return nullptr;
    }
    return f;
}

}  // namespace

int ffmpeg_writer_video_rows(FfmpegWriter* w, int stream, const uint32_t* band, int stride_bytes, int row0, int row1) {
    if (!w || !w->begun || w->finalized || !w->video_encoder || stream != 0 || !band) return -1;
    if (w->failed.load()) return -1;
    // Out of turn, or ending on an odd row (which shares its chroma with the next): left for
    // the write, which converts whatever the bands did not.
    if (row0 < 0 || row0 >= row1 || row1 > w->height || (row1 % 2 != 0 && row1 != w->height)) return 0;
    {
        std::lock_guard<std::mutex> lock(w->queue_mutex);
        if (!w->reserved) return 0;
    }
    if (!w->filling) {
        // The reservation holds a spare for this frame: only this thread takes spares.
        w->filling = ffmpeg_writer_writable_spare(w);
        w->filled_rows = 0;
        if (!w->filling) return 0;
    }
    if (row0 != w->filled_rows) return 0;
    ffmpeg_writer_convert_rows(w, w->filling, band, stride_bytes, row0, row1);
    w->filled_rows = row1;
    return 1;
}

bool ffmpeg_writer_write_video(FfmpegWriter* w, int stream, const uint32_t* pixels, int stride_bytes, int64_t time,
                              int64_t duration) {
    if (!w || !w->begun || w->finalized || !w->video_encoder || stream != 0) return false;
    if (w->failed.load()) return false;
    {
        std::lock_guard<std::mutex> lock(w->queue_mutex);
        // A reservation holds: only this thread adds to the queue, the encoder only empties it,
        // and every frame not queued (or being encoded) is a spare.
        if (!w->reserved && !ffmpeg_writer_take_locked(w, time, duration)) return true;
        w->reserved = false;
    }
    // The encoder never reads a frame before it is queued. The conversion (about 0.5 ms at
    // 1080p, mostly done band by band above) is the one piece of encoding done here: it
    // replaces the copy a BGRA queue would need and keeps the queue small. Limited-range
    // BT.709, as the stream says.
    AVFrame* f = w->filling;
    int from = w->filled_rows;
    w->filling = nullptr;
    w->filled_rows = 0;
    if (!f) {
        f = ffmpeg_writer_writable_spare(w);
        from = 0;
        if (!f) return !w->failed.load();
    }
    if (from < w->height)
        ffmpeg_writer_convert_rows(w, f, pixels + (size_t)from * (stride_bytes / 4), stride_bytes, from, w->height);
    f->pts = av_rescale_rnd(time, w->fps, 10000000, AV_ROUND_NEAR_INF);
    if (time + duration > w->video_end.load()) w->video_end.store(time + duration);
    {
        std::lock_guard<std::mutex> lock(w->queue_mutex);
        w->queued[(w->queue_head + w->queue_count) % w->queue_size] = f;
        w->queue_count++;
    }
    w->queue_signal.notify_all();
    return true;
}

bool ffmpeg_writer_write_audio(FfmpegWriter* w, int stream, const int16_t* samples, int frames, int64_t time) {
    if (!w || !w->begun || frames < 0) return false;
    WriterAudio* a = nullptr;
    for (int i = 0; i < w->audio_count; i++)
        if (w->audio[i].index == stream) a = &w->audio[i];
    if (!a) return false;
    std::lock_guard<std::mutex> lock(a->mutex);
    if (a->closed || !a->encoder || w->failed.load()) return false;
    int64_t position = av_rescale_rnd(time < 0 ? 0 : time, AUDIO_RATE, 10000000, AV_ROUND_NEAR_INF);
    if (position > a->next_position + AUDIO_SLACK_FRAMES) {
        ffmpeg_writer_audio_append(w, a, nullptr, position - a->next_position);
    } else if (position < a->next_position - AUDIO_SLACK_FRAMES) {
        int64_t overlap = a->next_position - position;
        if (overlap >= frames) return !w->failed.load();
        samples += 2 * overlap;
        frames -= (int)overlap;
    }
    if (samples) ffmpeg_writer_audio_append(w, a, samples, frames);
    return !w->failed.load();
}

int ffmpeg_writer_dropped_video_frames(FfmpegWriter* w) { return w ? w->dropped.load() : 0; }

int ffmpeg_writer_video_frames(FfmpegWriter* w) { return w ? w->video_packets.load() : 0; }

void ffmpeg_writer_end_at(FfmpegWriter* w, int64_t time) {
    if (w) w->end_at.store(time);
}

bool ffmpeg_writer_finalize(FfmpegWriter* w) {
    if (!w || w->finalized) return false;
    w->finalized = true;
    if (w->encoder_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(w->queue_mutex);
            w->queue_quit = true;
        }
        w->queue_signal.notify_all();
        w->encoder_thread.join();
    }
    const int64_t end_time = std::max(w->video_end.load(), w->end_at.load());
    // Closing each audio stream under its lock: a late audio thread finds it closed and
    // writes nothing more.
    for (int i = 0; i < w->audio_count; i++) {
        WriterAudio* a = &w->audio[i];
        std::lock_guard<std::mutex> lock(a->mutex);
        a->closed = true;
        if (!w->begun || !a->encoder) continue;
        // Every track runs to the end: a source that went quiet (or never delivered, like a
        // missing microphone) is silence, and the track is still there.
        const int64_t end = av_rescale_rnd(end_time, AUDIO_RATE, 10000000, AV_ROUND_NEAR_INF);
        if (end > a->next_position && !w->failed.load()) ffmpeg_writer_audio_append(w, a, nullptr, end - a->next_position);
        ffmpeg_writer_audio_flush_frame(w, a);
        if (avcodec_send_frame(a->encoder, nullptr) == 0) ffmpeg_writer_drain(w, a->encoder, a->index, a->packet);
    }
    if (w->sync_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(w->sync_mutex);
            w->sync_quit = true;
        }
        w->sync_signal.notify_all();
        w->sync_thread.join();
    }
    bool complete = false;
    bool holds_media = false;
    {
        std::lock_guard<std::mutex> lock(w->mux);
        if (w->container) {
            // After a failed write the container still cuts the file back to its last whole
            // fragment and indexes it, so what was written plays.
            complete = mp4_mux_finish(w->container, end_time / 1e7) && !w->failed.load();
            // Sound alone from the first moments, without a picture, is no recording either.
            holds_media = mp4_mux_samples(w->container, 0) > 0;
            // A finished file nobody can find is no saved recording.
            if (holds_media && output_file_keep_at_name(w->file) == OUTPUT_FILE_LOST) complete = false;
            w->index_placement = mp4_mux_index_placement(w->container);
            mp4_mux_free(w->container);
            w->container = nullptr;
        }
    }
    // No picture reached the file (never begun, or a disk that was full from the start): a
    // file that holds nothing is no recording.
    if (!output_file_close(w->file, !holds_media)) complete = false;
    w->file = nullptr;
    ffmpeg_writer_free_codecs(w);
    // A recording stopped before its first frame lost nothing.
    if (!holds_media) return w->begun && !w->failed.load();
    return complete;
}

int ffmpeg_writer_index_placement(FfmpegWriter* w) { return w ? w->index_placement : 0; }

void ffmpeg_writer_release(FfmpegWriter* w) {
    if (!w) return;
    if (!w->finalized) {
        // Dropping an unfinished writer: stop its threads, keep what reached the file.
        ffmpeg_writer_finalize(w);
    }
    delete w;
}
