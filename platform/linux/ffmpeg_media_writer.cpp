// The MP4 writer on FFmpeg: libx264 on an encoder thread behind a bounded frame queue,
// native AAC encoded on the audio threads, fragmented MP4 while recording, rewritten as an
// ordinary MP4 on finalize. Video comes from one thread (the recording's composer), audio from
// up to two audio threads.
#include "platform/media_writer.h"

#include "platform/linux/bgra_yuv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// shows the previous picture longer).
constexpr int VIDEO_QUEUE_MAX = 24;
constexpr int VIDEO_QUEUE_MIN = 8;
// How long the last frame of a recording may wait for room in the queue.
constexpr int VIDEO_LAST_FRAME_WAIT_MS = 2000;

// How many offered frames the queue takes one of, by how full it is: all while under half
// full, then every 2nd, 4th and, past seven eighths, every 8th; none when full. An encoder that
// falls behind (a busy machine) thus loses pictures evenly, an occasional repeated slot, where
// taking everything until the queue is full and then nothing would freeze the video for as
// long as the shortfall lasts.
int ffmpeg_writer_keep_every(int count, int size) {
    if (count >= size) return 0;
    if (count * 2 < size) return 1;
    if (count * 4 < size * 3) return 2;
    if (count * 8 < size * 7) return 4;
    return 8;
}
// Fragments are cut at least this often, so a killed recording loses at most about this
// much beyond what the encoder still holds.
constexpr const char* FRAGMENT_MICROSECONDS = "200000";
// The audio threads already lay packets end to end and steer them against drift, so a
// packet is placed exactly where its time says: a gap becomes silence, an overlap is
// trimmed.
constexpr int64_t AUDIO_SLACK_FRAMES = 0;
constexpr int AUDIO_RATE = 48000;
constexpr int MAX_AUDIO = 2;
constexpr int PATH_BYTES = 4096;

struct VideoSlot {
    AVFrame* frame;  // YUV 4:2:0 with its pts set
};

struct WriterAudio {
    std::mutex mutex;             // one caller at a time per stream; taken before the mux lock
    AVCodecContext* encoder;
    AVStream* stream;
    AVFrame* frame;               // planar float, filled up to `filled` frames
    AVPacket* packet;
    int filled;
    int64_t frame_start;          // sample position of the frame's first sample
    int64_t next_position;        // sample position just past everything written
    bool closed;
    int index;
};

}  // namespace

struct MediaWriter {
    char path[PATH_BYTES];
    int fd;
    AVIOContext* io;
    AVFormatContext* format;
    std::mutex mux;               // every muxer call
    std::atomic<bool> failed;
    bool begun;
    bool finalized;

    // Video.
    AVCodecContext* video_encoder;
    AVStream* video_stream;
    AVPacket* video_packet;
    int width, height, fps;
    std::atomic<int> dropped;
    std::atomic<int> video_packets;  // video packets in the file
    std::atomic<int64_t> video_end;  // end time of the last frame handed in (100-ns units)
    int offered_since_kept;          // frames offered since the queue last took one
    bool reserved;                   // media_writer_video_reserve promised the next write a place

    // Bounded queue between the recording thread and the encoder thread.
    VideoSlot slots[VIDEO_QUEUE_MAX];
    int queue_size;
    std::mutex queue_mutex;
    std::condition_variable queue_signal;
    int queue_head, queue_count;
    bool queue_quit;
    std::thread encoder_thread;

    // Keeps written data on the disk about once a second, without blocking the writers.
    std::thread sync_thread;
    std::mutex sync_mutex;
    std::condition_variable sync_signal;
    bool sync_quit;

    WriterAudio audio[MAX_AUDIO];
    int audio_count;
};

namespace {

int ffmpeg_writer_io_write(void* opaque, uint8_t* buf, int size) {
    MediaWriter* w = static_cast<MediaWriter*>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = write(w->fd, buf + done, (size_t)(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            w->failed.store(true);
            return AVERROR(err);
        }
        done += (int)n;
    }
    return size;
}

int64_t ffmpeg_writer_io_seek(void* opaque, int64_t offset, int whence) {
    MediaWriter* w = static_cast<MediaWriter*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(w->fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    }
    off_t r = lseek(w->fd, (off_t)offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : (int64_t)r;
}

// Muxes one packet; a failure marks the writer failed for every caller.
void ffmpeg_writer_mux(MediaWriter* w, AVPacket* packet, AVCodecContext* encoder, AVStream* stream) {
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    std::lock_guard<std::mutex> lock(w->mux);
    if (w->failed.load()) {
        av_packet_unref(packet);
        return;
    }
    if (av_write_frame(w->format, packet) < 0) w->failed.store(true);
    av_packet_unref(packet);
}

void ffmpeg_writer_drain(MediaWriter* w, AVCodecContext* encoder, AVStream* stream, AVPacket* packet) {
    while (avcodec_receive_packet(encoder, packet) == 0) {
        const bool video = encoder == w->video_encoder;
        ffmpeg_writer_mux(w, packet, encoder, stream);
        if (video && !w->failed.load()) w->video_packets.fetch_add(1);
    }
}

void ffmpeg_writer_encode_video(MediaWriter* w, const VideoSlot& slot) {
    // Draining until the encoder wants more also means it has taken its own copy of the
    // picture, so the slot can be refilled afterwards.
    if (avcodec_send_frame(w->video_encoder, slot.frame) < 0) return;
    ffmpeg_writer_drain(w, w->video_encoder, w->video_stream, w->video_packet);
}

void ffmpeg_writer_encoder_main(MediaWriter* w) {
    for (;;) {
        VideoSlot slot;
        {
            std::unique_lock<std::mutex> lock(w->queue_mutex);
            w->queue_signal.wait(lock, [&] { return w->queue_count > 0 || w->queue_quit; });
            if (w->queue_count == 0) break;
            slot = w->slots[w->queue_head];
        }
        // The slot stays counted while it is encoded, so the producer cannot reuse it.
        ffmpeg_writer_encode_video(w, slot);
        {
            std::lock_guard<std::mutex> lock(w->queue_mutex);
            w->queue_head = (w->queue_head + 1) % w->queue_size;
            w->queue_count--;
        }
        // A last frame may be waiting for room.
        w->queue_signal.notify_all();
    }
    if (avcodec_send_frame(w->video_encoder, nullptr) == 0)
        ffmpeg_writer_drain(w, w->video_encoder, w->video_stream, w->video_packet);
}

void ffmpeg_writer_sync_main(MediaWriter* w) {
    std::unique_lock<std::mutex> lock(w->sync_mutex);
    while (!w->sync_quit) {
        w->sync_signal.wait_for(lock, std::chrono::seconds(1));
        if (w->sync_quit) break;
        lock.unlock();
        fdatasync(w->fd);
        lock.lock();
    }
}

// Encodes the filled part of the audio frame (a short last frame only at the end).
void ffmpeg_writer_audio_flush_frame(MediaWriter* w, WriterAudio* a) {
    if (a->filled == 0) return;
    a->frame->nb_samples = a->filled;
    a->frame->pts = a->frame_start;
    if (avcodec_send_frame(a->encoder, a->frame) == 0) ffmpeg_writer_drain(w, a->encoder, a->stream, a->packet);
    a->filled = 0;
    a->frame->nb_samples = a->encoder->frame_size;
}

// Appends frames (null samples = silence) at next_position.
void ffmpeg_writer_audio_append(MediaWriter* w, WriterAudio* a, const int16_t* samples, int64_t frames) {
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

void ffmpeg_writer_free_codecs(MediaWriter* w) {
    for (int i = 0; i < w->audio_count; i++) {
        avcodec_free_context(&w->audio[i].encoder);
        av_frame_free(&w->audio[i].frame);
        av_packet_free(&w->audio[i].packet);
    }
    avcodec_free_context(&w->video_encoder);
    av_packet_free(&w->video_packet);
    for (VideoSlot& s : w->slots) av_frame_free(&s.frame);
}

// After a failed write the file ends in a partly written fragment. Cutting it back to the
// last complete top-level box leaves a clean file that plays up to that point.
void ffmpeg_writer_cut_to_last_box(const char* path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    const int64_t size = st.st_size;
    int64_t offset = 0, good = 0;
    while (offset + 8 <= size) {
        uint8_t head[16];
        if (pread(fd, head, 16, offset) < 8) break;
        int64_t box = ((int64_t)head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        if (box == 1) {
            if (offset + 16 > size) break;
            box = 0;
            for (int i = 8; i < 16; i++) box = (box << 8) | head[i];
        }
        if (box < 8 || offset + box > size) break;
        // A fragment's header is only worth keeping together with its data.
        if (memcmp(head + 4, "moof", 4) != 0) good = offset + box;
        offset += box;
    }
    if (good < size) {
        if (ftruncate(fd, good) == 0) fsync(fd);
    }
    close(fd);
}

// Copies the fragmented recording into an ordinary MP4 with its index up front, beside
// it, and swaps it in. Any failure (for example no room for the copy) leaves the
// fragmented file, which plays as it is.
bool ffmpeg_writer_rewrite(const char* path) {
    char temp[PATH_BYTES + 8];
    if (snprintf(temp, sizeof temp, "%s.part", path) >= (int)sizeof temp) return false;
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = av_packet_alloc();
    bool ok = packet && avformat_open_input(&in, path, nullptr, nullptr) == 0 &&
              avformat_alloc_output_context2(&out, nullptr, "mp4", temp) >= 0;
    for (unsigned i = 0; ok && i < in->nb_streams; i++) {
        AVStream* s = avformat_new_stream(out, nullptr);
        ok = s && avcodec_parameters_copy(s->codecpar, in->streams[i]->codecpar) >= 0;
        if (ok) {
            s->codecpar->codec_tag = 0;
            // The fragmented index does not carry the AAC frame size the muxer wants to see.
            if (s->codecpar->codec_id == AV_CODEC_ID_AAC && s->codecpar->frame_size == 0)
                s->codecpar->frame_size = 1024;
            s->time_base = in->streams[i]->time_base;
        }
    }
    bool opened = ok && avio_open(&out->pb, temp, AVIO_FLAG_WRITE) >= 0;
    ok = opened;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    bool header = ok && avformat_write_header(out, &options) >= 0;
    av_dict_free(&options);
    ok = header;
    while (ok) {
        int r = av_read_frame(in, packet);
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            ok = false;
            break;
        }
        av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base,
                             out->streams[packet->stream_index]->time_base);
        packet->pos = -1;
        ok = av_interleaved_write_frame(out, packet) >= 0;
    }
    if (header && av_write_trailer(out) < 0) ok = false;
    if (opened) {
        if (out->pb->error < 0) ok = false;
        avio_closep(&out->pb);
    }
    avformat_free_context(out);
    avformat_close_input(&in);
    av_packet_free(&packet);
    if (ok) {
        int fd = open(temp, O_RDONLY | O_CLOEXEC);
        ok = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
    }
    if (ok && rename(temp, path) == 0) return true;
    unlink(temp);
    return false;
}

}  // namespace

MediaWriter* media_writer_create(const char* path, MediaWriterError* error) {
    // Encoder chatter has nowhere to go in a desktop program; real failures come back as results.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    if (error) *error = MEDIA_WRITER_CANNOT_CREATE_FILE;
    if (!path || strlen(path) >= PATH_BYTES) return nullptr;
    MediaWriter* w = new (std::nothrow) MediaWriter{};
    if (!w) return nullptr;
    snprintf(w->path, sizeof w->path, "%s", path);
    // Never replaces an existing file: a recording must not destroy an earlier one.
    w->fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (w->fd < 0) {
        delete w;
        return nullptr;
    }
    const int buffer_size = 1 << 16;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
    w->io = buffer ? avio_alloc_context(buffer, buffer_size, 1, w, nullptr, ffmpeg_writer_io_write,
                                        ffmpeg_writer_io_seek)
                   : nullptr;
    if (!w->io || avformat_alloc_output_context2(&w->format, nullptr, "mp4", path) < 0) {
        if (w->io) {
            av_freep(&w->io->buffer);
            avio_context_free(&w->io);
        } else {
            av_free(buffer);
        }
        close(w->fd);
        unlink(path);
        delete w;
        if (error) *error = MEDIA_WRITER_NO_ENCODER;
        return nullptr;
    }
    w->format->pb = w->io;
    w->format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
    if (error) *error = MEDIA_WRITER_OK;
    return w;
}

int media_writer_add_video_stream(MediaWriter* w, int width, int height, int fps, int64_t bitrate) {
    if (!w || w->begun || w->video_encoder || width <= 0 || height <= 0 || (width | height) & 1 || fps <= 0)
        return -1;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return -1;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return -1;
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
    if (w->format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", X264_PRESET, 0);
    AVStream* s = avformat_new_stream(w->format, nullptr);
    if (!s || avcodec_open2(c, codec, nullptr) < 0 || avcodec_parameters_from_context(s->codecpar, c) < 0) {
        avcodec_free_context(&c);
        return -1;
    }
    s->time_base = c->time_base;
    s->avg_frame_rate = c->framerate;
    w->video_encoder = c;
    w->video_stream = s;
    w->width = width;
    w->height = height;
    w->fps = fps;
    w->video_packet = av_packet_alloc();
    bool ok = w->video_packet != nullptr;
    w->queue_size = std::clamp(fps * 3 / 10, VIDEO_QUEUE_MIN, VIDEO_QUEUE_MAX);
    for (int i = 0; ok && i < w->queue_size; i++) {
        AVFrame* f = w->slots[i].frame = av_frame_alloc();
        ok = f != nullptr;
        if (!ok) break;
        f->format = AV_PIX_FMT_YUV420P;
        f->width = width;
        f->height = height;
        f->color_range = AVCOL_RANGE_MPEG;
        f->colorspace = AVCOL_SPC_BT709;
        // Left untouched: each slot's pages are faulted in by its first conversion (about a
        // millisecond at 1080p, spread over the first frames), where touching them all here
        // would hold up the start of every recording (56 MB at 1080p60, a good part of a
        // second on a busy machine).
        ok = av_frame_get_buffer(f, 0) >= 0;
    }
    if (!ok) return -1;
    return s->index;
}

int media_writer_add_audio_stream(MediaWriter* w) {
    if (!w || w->begun || w->audio_count >= MAX_AUDIO) return -1;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return -1;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return -1;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = AUDIO_RATE;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 192000;
    c->time_base = AVRational{1, AUDIO_RATE};
    if (w->format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVStream* s = avformat_new_stream(w->format, nullptr);
    if (!s || avcodec_open2(c, codec, nullptr) < 0 || avcodec_parameters_from_context(s->codecpar, c) < 0) {
        avcodec_free_context(&c);
        return -1;
    }
    s->time_base = c->time_base;
    WriterAudio& a = w->audio[w->audio_count];
    a.encoder = c;
    a.stream = s;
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
    a.index = s->index;
    w->audio_count++;
    if (!ok) {
        // The stream stays in the file as an empty track; nothing is ever encoded into it.
        avcodec_free_context(&a.encoder);
        return -1;
    }
    return s->index;
}

bool media_writer_begin(MediaWriter* w) {
    if (!w || w->begun || !w->video_encoder) return false;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", FRAGMENT_MICROSECONDS, 0);
    int r = avformat_write_header(w->format, &options);
    av_dict_free(&options);
    if (r < 0) return false;
    avio_flush(w->io);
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
bool ffmpeg_writer_take_locked(MediaWriter* w, int64_t time, int64_t duration) {
    const int every = ffmpeg_writer_keep_every(w->queue_count, w->queue_size);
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

int media_writer_video_reserve(MediaWriter* w, int64_t time, int64_t duration, bool last) {
    if (!w || !w->begun || w->finalized || !w->video_stream || w->failed.load()) return -1;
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

bool media_writer_write_video(MediaWriter* w, int stream, const uint32_t* pixels, int stride_bytes, int64_t time,
                              int64_t duration) {
    if (!w || !w->begun || w->finalized || !w->video_stream || stream != w->video_stream->index) return false;
    if (w->failed.load()) return false;
    int slot;
    {
        std::lock_guard<std::mutex> lock(w->queue_mutex);
        // A reservation holds: only this thread adds to the queue, the encoder only empties it.
        if (!w->reserved && !ffmpeg_writer_take_locked(w, time, duration)) return true;
        w->reserved = false;
        slot = (w->queue_head + w->queue_count) % w->queue_size;
    }
    // Only this thread fills slots, and the encoder never reads past queue_count. The
    // conversion (about 1 ms at 1080p) is the one piece of encoding done here: it replaces
    // the copy a BGRA queue would need and keeps the queue small. Limited-range BT.709, as
    // the stream says.
    AVFrame* f = w->slots[slot].frame;
    if (av_frame_make_writable(f) < 0) return !w->failed.load();
    bgra_to_i420(pixels, stride_bytes / 4, w->width, w->height, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                 f->data[2], f->linesize[2]);
    f->pts = av_rescale_rnd(time, w->fps, 10000000, AV_ROUND_NEAR_INF);
    if (time + duration > w->video_end.load()) w->video_end.store(time + duration);
    {
        std::lock_guard<std::mutex> lock(w->queue_mutex);
        w->queue_count++;
    }
    w->queue_signal.notify_all();
    return true;
}

bool media_writer_write_audio(MediaWriter* w, int stream, const int16_t* samples, int frames, int64_t time) {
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

int media_writer_dropped_video_frames(MediaWriter* w) { return w ? w->dropped.load() : 0; }

int media_writer_video_frames(MediaWriter* w) { return w ? w->video_packets.load() : 0; }

bool media_writer_finalize(MediaWriter* w) {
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
    // Closing each audio stream under its lock: a late audio thread finds it closed and
    // writes nothing more.
    for (int i = 0; i < w->audio_count; i++) {
        WriterAudio* a = &w->audio[i];
        std::lock_guard<std::mutex> lock(a->mutex);
        a->closed = true;
        if (!w->begun || !a->encoder) continue;
        // Every track runs to the end of the video: a source that went quiet (or never
        // delivered, like a missing microphone) is silence, and the track is still there.
        const int64_t end = av_rescale_rnd(w->video_end.load(), AUDIO_RATE, 10000000, AV_ROUND_NEAR_INF);
        if (end > a->next_position && !w->failed.load()) ffmpeg_writer_audio_append(w, a, nullptr, end - a->next_position);
        ffmpeg_writer_audio_flush_frame(w, a);
        if (avcodec_send_frame(a->encoder, nullptr) == 0) ffmpeg_writer_drain(w, a->encoder, a->stream, a->packet);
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
    {
        std::lock_guard<std::mutex> lock(w->mux);
        if (w->begun && !w->failed.load()) complete = av_write_trailer(w->format) >= 0;
        avio_flush(w->io);
        if (w->io->error < 0) complete = false;
        // The context does not own its buffer (it may have replaced the one we gave it).
        av_freep(&w->io->buffer);
        avio_context_free(&w->io);
        w->format->pb = nullptr;
        avformat_free_context(w->format);
        w->format = nullptr;
    }
    if (fsync(w->fd) != 0) complete = false;
    close(w->fd);
    w->fd = -1;
    ffmpeg_writer_free_codecs(w);
    if (!w->begun) {
        // Nothing was ever written: an empty file is no recording.
        unlink(w->path);
        return false;
    }
    if (!complete) {
        ffmpeg_writer_cut_to_last_box(w->path);
        return false;
    }
    ffmpeg_writer_rewrite(w->path);
    return true;
}

void media_writer_release(MediaWriter* w) {
    if (!w) return;
    if (!w->finalized) {
        // Dropping an unfinished writer: stop its threads, keep what reached the file.
        media_writer_finalize(w);
    }
    delete w;
}
