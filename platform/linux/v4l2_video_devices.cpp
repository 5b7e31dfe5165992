// V4L2 webcams: listing /dev/video* with VIDIOC_QUERYCAP, reading through libavdevice and
// libavcodec, converting to BGRA with libswscale. Listing: main or recording thread; a stream
// belongs to the camera thread that opened it.
#include "platform/video_devices.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// Device nodes remembered between listings. A system with more video nodes than this lists
// the lowest-numbered ones.
constexpr int V4L2_CACHE_SLOTS = 64;
constexpr int TEST_SOURCE_SLOTS = 16;
constexpr const char TEST_SOURCE_PREFIX[] = "kelo-test-source:";
// How long a read sleeps when the device has no picture yet: short against a 33 ms frame
// interval, so it adds little latency, yet wakes the thread at most 250 times a second.
constexpr int V4L2_POLL_MS = 4;
// How long opening waits for a first picture when the input does not say its size up front.
constexpr double V4L2_FIRST_PICTURE_WAIT_S = 3.0;
// After this long without a picture a read checks whether the device node still exists.
constexpr double V4L2_STALL_CHECK_S = 1.0;

struct V4l2CacheSlot {
    bool used;
    bool seen;     // found in the current listing pass
    bool capture;  // has the video-capture capability and could be queried
    int number;    // N of /dev/videoN
    dev_t rdev;
    ino_t ino;
    timespec ctime;
    char name[VIDEO_DEVICE_NAME_BYTES];
};

struct TestSource {
    char name[VIDEO_DEVICE_NAME_BYTES];
    char format[32];
    char url[1024];
    bool bottom_up;
};

std::mutex g_list_mutex;  // guards the cache
V4l2CacheSlot g_cache[V4L2_CACHE_SLOTS];

std::mutex g_test_mutex;  // guards the test sources
TestSource g_test_sources[TEST_SOURCE_SLOTS];
int g_test_count = 0;

std::once_flag g_register_once;

// Copies a device's name, replacing bytes that are not well-formed UTF-8 with '?' and cutting
// at a character boundary so the result fits `capacity` bytes with its NUL.
void v4l2_copy_utf8(char* out, int capacity, const unsigned char* in, int in_length) {
    int o = 0;
    int i = 0;
    while (i < in_length && in[i] != 0) {
        unsigned char c = in[i];
        int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= in_length;
        for (int k = 1; ok && k < n; k++) ok = (in[i + k] & 0xC0) == 0x80;
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
        if (ok && n == 2 && c < 0xC2) ok = false;
        if (ok && n == 3 && ((c == 0xE0 && in[i + 1] < 0xA0) || (c == 0xED && in[i + 1] >= 0xA0))) ok = false;
        if (ok && n == 4 && ((c == 0xF0 && in[i + 1] < 0x90) || c > 0xF4 || (c == 0xF4 && in[i + 1] >= 0x90)))
            ok = false;
        if (!ok) n = 1;
        if (o + n >= capacity) break;
        if (ok) {
            memcpy(out + o, in + i, (size_t)n);
        } else {
            out[o] = '?';
        }
        o += n;
        i += n;
    }
    out[o] = 0;
}

bool v4l2_parse_node_name(const char* name, int* number) {
    if (strncmp(name, "video", 5) != 0 || name[5] == 0) return false;
    int value = 0;
    for (const char* p = name + 5; *p; p++) {
        if (*p < '0' || *p > '9' || value > 100000) return false;
        value = value * 10 + (*p - '0');
    }
    *number = value;
    return true;
}

// Opens the node only to ask what it is; a node that cannot be opened (no permission, gone)
// cannot be used for recording either, so it is not listed.
void v4l2_query_node(V4l2CacheSlot* slot, const char* path) {
    slot->capture = false;
    slot->name[0] = 0;
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    v4l2_capability cap;
    memset(&cap, 0, sizeof cap);
    int r;
    do {
        r = ioctl(fd, VIDIOC_QUERYCAP, &cap);
    } while (r < 0 && errno == EINTR);
    close(fd);
    if (r < 0) return;
    // One physical camera often has a second node for metadata; device_caps tells them apart.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return;
    v4l2_copy_utf8(slot->name, VIDEO_DEVICE_NAME_BYTES, cap.card, (int)sizeof cap.card);
    if (slot->name[0] == 0) snprintf(slot->name, sizeof slot->name, "video%d", slot->number);
    slot->capture = true;
}

void v4l2_refresh_cache() {
    for (V4l2CacheSlot& s : g_cache) s.seen = false;
    DIR* dir = opendir("/dev");
    if (dir) {
        while (dirent* e = readdir(dir)) {
            int number;
            if (!v4l2_parse_node_name(e->d_name, &number)) continue;
            char path[64];
            snprintf(path, sizeof path, "/dev/video%d", number);
            struct stat st;
            if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            V4l2CacheSlot* slot = nullptr;
            for (V4l2CacheSlot& s : g_cache)
                if (s.used && s.number == number) slot = &s;
            bool changed = !slot || slot->rdev != st.st_rdev || slot->ino != st.st_ino ||
                           slot->ctime.tv_sec != st.st_ctim.tv_sec || slot->ctime.tv_nsec != st.st_ctim.tv_nsec;
            if (!slot) {
                for (V4l2CacheSlot& s : g_cache)
                    if (!s.used) {
                        slot = &s;
                        break;
                    }
                if (!slot) continue;  // table full
                slot->used = true;
                slot->number = number;
            }
            slot->seen = true;
            if (changed) {
                slot->rdev = st.st_rdev;
                slot->ino = st.st_ino;
                slot->ctime = st.st_ctim;
                v4l2_query_node(slot, path);
            }
        }
        closedir(dir);
    }
    for (V4l2CacheSlot& s : g_cache)
        if (s.used && !s.seen) s.used = false;
}

void v4l2_register_devices() { std::call_once(g_register_once, [] { avdevice_register_all(); }); }

// MJPEG decodes to the "J" formats, which mean full range; libswscale wants the plain format
// with the range said explicitly.
AVPixelFormat v4l2_plain_format(AVPixelFormat format, bool* full_range) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: *full_range = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: *full_range = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: *full_range = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: *full_range = true; return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: *full_range = true; return AV_PIX_FMT_YUV411P;
        default: return format;
    }
}

}  // namespace

struct VideoStream;
namespace {
VideoReadResult v4l2_next_frame(VideoStream* s, double deadline);
}

struct VideoStream {
    AVFormatContext* format;
    AVCodecContext* decoder;
    SwsContext* scaler;
    AVPacket* packet;
    AVFrame* frame;
    int stream_index;
    int width, height;
    bool bottom_up;
    bool draining;  // the input ended; the decoder is giving back what it holds
    bool pending;   // s->frame holds a decoded picture not handed out yet
    // What the scaler was set up for, to notice a change of the decoded format mid-stream.
    int scaler_w, scaler_h, scaler_format, scaler_full_range;
    // Packed 4:2:2 pictures are first unpacked into planes (see v4l2_convert).
    SwsContext* unpacker;
    int unpacker_format, unpacker_full_range;
    uint8_t* planar[4];
    int planar_lines[4];
    uint8_t* bgra;  // width x height x 4
    // A V4L2 node, to notice an unplugged camera whose driver only ever answers "nothing yet".
    char node[VIDEO_DEVICE_ID_BYTES];
    dev_t node_rdev;
    double last_picture, last_node_check;
};

int video_devices_list(VideoDeviceEntry* out, int max) {
    if (!out || max <= 0) return 0;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(g_list_mutex);
        v4l2_refresh_cache();
        const V4l2CacheSlot* order[V4L2_CACHE_SLOTS];
        int n = 0;
        for (const V4l2CacheSlot& s : g_cache)
            if (s.used && s.capture) order[n++] = &s;
        std::sort(order, order + n,
                  [](const V4l2CacheSlot* a, const V4l2CacheSlot* b) { return a->number < b->number; });
        for (int i = 0; i < n && count < max; i++) {
            VideoDeviceEntry& e = out[count++];
            memcpy(e.name, order[i]->name, sizeof e.name);
            snprintf(e.id, sizeof e.id, "/dev/video%d", order[i]->number);
        }
    }
    std::lock_guard<std::mutex> lock(g_test_mutex);
    for (int i = 0; i < g_test_count && count < max; i++) {
        VideoDeviceEntry& e = out[count++];
        memcpy(e.name, g_test_sources[i].name, sizeof e.name);
        snprintf(e.id, sizeof e.id, "%s%d", TEST_SOURCE_PREFIX, i);
    }
    return count;
}

VideoStream* video_stream_open(const VideoDeviceEntry* device, int* width, int* height, bool* bottom_up) {
    if (width) *width = 0;
    if (height) *height = 0;
    if (bottom_up) *bottom_up = false;
    if (!device) return nullptr;
    v4l2_register_devices();

    char input_format[32] = "video4linux2";
    char url[1024];
    bool rows_bottom_up = false;
    const size_t prefix = sizeof TEST_SOURCE_PREFIX - 1;
    if (strncmp(device->id, TEST_SOURCE_PREFIX, prefix) == 0) {
        int index = atoi(device->id + prefix);
        std::lock_guard<std::mutex> lock(g_test_mutex);
        if (index < 0 || index >= g_test_count) return nullptr;
        snprintf(input_format, sizeof input_format, "%s", g_test_sources[index].format);
        snprintf(url, sizeof url, "%s", g_test_sources[index].url);
        rows_bottom_up = g_test_sources[index].bottom_up;
    } else {
        if (strncmp(device->id, "/dev/video", 10) != 0) return nullptr;
        snprintf(url, sizeof url, "%s", device->id);
    }
    const bool is_node = strcmp(input_format, "video4linux2") == 0;
    struct stat node_stat = {};
    if (is_node && stat(url, &node_stat) != 0) return nullptr;

    const AVInputFormat* input = av_find_input_format(input_format);
    if (!input) return nullptr;
    VideoStream* s = (VideoStream*)calloc(1, sizeof(VideoStream));
    if (!s) return nullptr;
    s->stream_index = -1;
    s->bottom_up = rows_bottom_up;
    s->scaler_format = -1;
    s->unpacker_format = -1;
    if (is_node) {
        snprintf(s->node, sizeof s->node, "%s", device->id);
        s->node_rdev = node_stat.st_rdev;
    }
    s->last_picture = s->last_node_check = platform_monotonic_seconds();

    s->format = avformat_alloc_context();
    if (!s->format) {
        video_stream_close(s);
        return nullptr;
    }
    // Non-blocking reads let the read time-out work: V4L2 answers "nothing yet" at once and
    // the wait happens here, in short sleeps, instead of inside the driver.
    s->format->flags |= AVFMT_FLAG_NONBLOCK;
    // No options: the device keeps its own size and format, as the user set it up.
    if (avformat_open_input(&s->format, url, input, nullptr) < 0) {
        s->format = nullptr;  // freed by avformat_open_input on failure
        video_stream_close(s);
        return nullptr;
    }
    for (unsigned i = 0; i < s->format->nb_streams; i++)
        if (s->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            s->stream_index = (int)i;
            break;
        }
    if (s->stream_index < 0) {
        video_stream_close(s);
        return nullptr;
    }
    const AVCodecParameters* par = s->format->streams[s->stream_index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    s->decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!s->decoder || avcodec_parameters_to_context(s->decoder, par) < 0) {
        video_stream_close(s);
        return nullptr;
    }
    // One thread: frame threading would hold pictures back and add latency to a live source.
    s->decoder->thread_count = 1;
    if (avcodec_open2(s->decoder, codec, nullptr) < 0) {
        video_stream_close(s);
        return nullptr;
    }
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    s->width = par->width > 0 ? par->width : 0;
    s->height = par->height > 0 ? par->height : 0;
    if (!s->packet || !s->frame) {
        video_stream_close(s);
        return nullptr;
    }
    // Some inputs (a raw MJPEG stream) tell their size only in their first picture: decode it
    // now and hand it out on the first read.
    if (s->width <= 0 || s->height <= 0) {
        if (v4l2_next_frame(s, platform_monotonic_seconds() + V4L2_FIRST_PICTURE_WAIT_S) == VIDEO_READ_PICTURE) {
            s->width = s->frame->width;
            s->height = s->frame->height;
            s->pending = true;
        }
    }
    if ((int64_t)s->width * s->height > 0 && (int64_t)s->width * s->height <= (int64_t)INT32_MAX / 4) {
        s->bgra = (uint8_t*)av_malloc((size_t)s->width * s->height * 4);
        if (!s->bgra) {
            video_stream_close(s);
            return nullptr;
        }
    } else {
        s->width = s->height = 0;
    }
    if (width) *width = s->width;
    if (height) *height = s->height;
    if (bottom_up) *bottom_up = s->bottom_up;
    return s;
}

namespace {

bool v4l2_packed_422(AVPixelFormat format) {
    return format == AV_PIX_FMT_YUYV422 || format == AV_PIX_FMT_UYVY422 || format == AV_PIX_FMT_YVYU422;
}

bool v4l2_convert(VideoStream* s) {
    const AVFrame* f = s->frame;
    if (!s->bgra || f->width <= 0 || f->height <= 0) return false;
    bool full_range = f->color_range == AVCOL_RANGE_JPEG;
    AVPixelFormat format = v4l2_plain_format((AVPixelFormat)f->format, &full_range);
    const uint8_t* const* data = f->data;
    const int* lines = f->linesize;
    // libswscale has no fast path from packed YUYV to BGRA, but a fast one from planar 4:2:2:
    // unpacking first (a plain shuffle) makes the whole conversion about three times cheaper.
    if (v4l2_packed_422(format) && f->width == s->width && f->height == s->height) {
        if (!s->planar[0]) {
            if (av_image_alloc(s->planar, s->planar_lines, s->width, s->height, AV_PIX_FMT_YUV422P, 32) < 0) {
                s->planar[0] = nullptr;
                return false;
            }
        }
        if (!s->unpacker || s->unpacker_format != format || s->unpacker_full_range != (int)full_range) {
            s->unpacker = sws_getCachedContext(s->unpacker, f->width, f->height, format, f->width, f->height,
                                               AV_PIX_FMT_YUV422P, SWS_POINT, nullptr, nullptr, nullptr);
            if (!s->unpacker) return false;
            // Same range on both sides: the samples are only moved, never rescaled.
            const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
            sws_setColorspaceDetails(s->unpacker, coefficients, full_range, coefficients, full_range, 0, 1 << 16,
                                     1 << 16);
            s->unpacker_format = format;
            s->unpacker_full_range = full_range;
        }
        if (sws_scale(s->unpacker, f->data, f->linesize, 0, f->height, s->planar, s->planar_lines) <= 0) return false;
        data = s->planar;
        lines = s->planar_lines;
        format = AV_PIX_FMT_YUV422P;
    }
    if (!s->scaler || s->scaler_w != f->width || s->scaler_h != f->height || s->scaler_format != format ||
        s->scaler_full_range != (int)full_range) {
        s->scaler = sws_getCachedContext(s->scaler, f->width, f->height, format, s->width, s->height,
                                         AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!s->scaler) return false;
        int colorspace = f->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
        const int* coefficients = sws_getCoefficients(colorspace);
        sws_setColorspaceDetails(s->scaler, coefficients, full_range ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
        s->scaler_w = f->width;
        s->scaler_h = f->height;
        s->scaler_format = format;
        s->scaler_full_range = full_range;
    }
    uint8_t* dst[4] = {s->bgra, nullptr, nullptr, nullptr};
    int dst_stride[4] = {s->width * 4, 0, 0, 0};
    return sws_scale(s->scaler, data, lines, 0, f->height, dst, dst_stride) > 0;
}

}  // namespace

namespace {

// Decodes the next picture into s->frame, waiting until `deadline`.
VideoReadResult v4l2_next_frame(VideoStream* s, double deadline) {
    for (;;) {
        int r = avcodec_receive_frame(s->decoder, s->frame);
        if (r == 0) {
            s->last_picture = platform_monotonic_seconds();
            return VIDEO_READ_PICTURE;
        }
        if (r == AVERROR_EOF) return VIDEO_READ_END;
        if (r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) return VIDEO_READ_ERROR;
        if (s->draining) return VIDEO_READ_END;

        r = av_read_frame(s->format, s->packet);
        if (r == AVERROR(EAGAIN)) {
            double now = platform_monotonic_seconds();
            // Pictures stopped a while ago: if the node is gone (or is another device now), the
            // camera was unplugged.
            if (s->node[0] && now - s->last_picture >= V4L2_STALL_CHECK_S &&
                now - s->last_node_check >= V4L2_STALL_CHECK_S) {
                s->last_node_check = now;
                struct stat st;
                if (stat(s->node, &st) != 0 || st.st_rdev != s->node_rdev) return VIDEO_READ_END;
            }
            double left = deadline - now;
            if (left <= 0) return VIDEO_READ_TIMEOUT;
            int ms = (int)(left * 1000.0) + 1;
            platform_sleep_ms(ms < V4L2_POLL_MS ? ms : V4L2_POLL_MS);
            continue;
        }
        if (r == AVERROR_EOF) {
            s->draining = true;
            avcodec_send_packet(s->decoder, nullptr);
            continue;
        }
        // An unplugged camera answers ENODEV (or EIO while it goes away): the end, not a fault.
        if (r == AVERROR(ENODEV) || r == AVERROR(EIO) || r == AVERROR(ENXIO)) return VIDEO_READ_END;
        if (r < 0) return VIDEO_READ_ERROR;
        if (s->packet->stream_index == s->stream_index) {
            r = avcodec_send_packet(s->decoder, s->packet);
            // A damaged picture (a torn MJPEG frame) is skipped; the next one may be fine.
            if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
                av_packet_unref(s->packet);
                return VIDEO_READ_ERROR;
            }
        }
        av_packet_unref(s->packet);
    }
}

}  // namespace

VideoReadResult video_stream_read(VideoStream* s, int timeout_ms, VideoPicture* picture) {
    if (!s || !picture) return VIDEO_READ_ERROR;
    picture->pixels = nullptr;
    picture->length = 0;
    double deadline = platform_monotonic_seconds() + (timeout_ms > 0 ? timeout_ms : 0) / 1000.0;
    for (;;) {
        VideoReadResult r = VIDEO_READ_PICTURE;
        if (s->pending) s->pending = false;  // the picture open decoded to learn the size
        else r = v4l2_next_frame(s, deadline);
        if (r != VIDEO_READ_PICTURE) return r;
        bool ok = v4l2_convert(s);
        av_frame_unref(s->frame);
        if (!ok) continue;  // a picture that cannot be converted is dropped, not fatal
        picture->pixels = s->bgra;
        picture->length = (int64_t)s->width * s->height * 4;
        return VIDEO_READ_PICTURE;
    }
}

void video_stream_close(VideoStream* s) {
    if (!s) return;
    sws_freeContext(s->scaler);
    sws_freeContext(s->unpacker);
    av_freep(&s->planar[0]);
    av_frame_free(&s->frame);
    av_packet_free(&s->packet);
    avcodec_free_context(&s->decoder);
    if (s->format) avformat_close_input(&s->format);
    av_free(s->bgra);
    free(s);
}

bool video_devices_add_test_source(const char* name, const char* input_format, const char* url, bool bottom_up) {
    if (!name || !input_format || !url) return false;
    std::lock_guard<std::mutex> lock(g_test_mutex);
    if (g_test_count >= TEST_SOURCE_SLOTS) return false;
    TestSource& t = g_test_sources[g_test_count];
    v4l2_copy_utf8(t.name, VIDEO_DEVICE_NAME_BYTES, (const unsigned char*)name, (int)strlen(name));
    snprintf(t.format, sizeof t.format, "%s", input_format);
    snprintf(t.url, sizeof t.url, "%s", url);
    t.bottom_up = bottom_up;
    g_test_count++;
    return true;
}

void video_devices_clear_test_sources() {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    g_test_count = 0;
}
