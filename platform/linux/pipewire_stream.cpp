// The screen-cast stream on PipeWire: its thread (pw_thread_loop) negotiates a CPU-memory
// picture with cursor metadata and copies each new picture into a free buffer of a small
// queue; the recording thread takes them out in order, one a frame, and copies parts of the
// one it shows.
#include "platform/linux/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"

namespace {

// Cursor bitmaps up to this size are accepted; the compositor sends no metadata at all to a
// stream that offers less room than its cursor needs.
constexpr int CURSOR_MAX = 384;
constexpr size_t cursor_meta_size(int w, int h) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + (size_t)w * h * 4;
}

// The compositor's pictures do not keep to the recording's frame slots: two may arrive within
// one slot. The second then waits for the next slot instead of overtaking the first, so every
// picture reaches the video, at most about a slot late. Buffers: the one shown, up to
// WAITING_MAX waiting, and one being filled; when the queue is full the oldest waiting picture
// gives way.
constexpr int WAITING_MAX = 2;
constexpr int PICTURES = WAITING_MAX + 2;

std::once_flag g_pw_init;

}  // namespace

struct PwFrameStream {
    pw_thread_loop* loop;
    pw_context* context;
    pw_core* core;
    pw_stream* stream;
    pw_registry* registry;
    spa_hook core_listener;
    spa_hook stream_listener;
    spa_hook registry_listener;
    uint32_t node;  // the compositor's node the stream is linked to
    int event_fd;
    // Written by PipeWire's thread only.
    uint32_t format;  // SPA_VIDEO_FORMAT_*
    int32_t width, height;  // negotiated size
    int last_in;            // the buffer taken in last (waiting or shown, so never refilled next)
    std::atomic<bool> count_changes;
    // Under the lock.
    std::mutex lock;
    uint32_t* pictures[PICTURES];  // each frame_w x frame_h (the size at the first picture)
    double arrived[PICTURES];      // platform_monotonic_seconds when each was taken in
    int32_t frame_w, frame_h;
    int shown;  // the buffer the recording reads; -1 before the first
    int waiting[WAITING_MAX];  // oldest first
    int waiting_count;
    bool has_pointer;
    int32_t pointer_x, pointer_y;
    double pointer_moment;
    PwFrameStreamCounts counts;
    std::atomic<bool> lost;
    std::atomic<bool> disconnected;  // the connection to PipeWire itself broke
    std::atomic<int> synced;         // the sequence number of the newest round trip answered
};

namespace {

void pw_stream_signal(PwFrameStream* s) {
    const uint64_t one = 1;
    ssize_t ignored = write(s->event_fd, &one, sizeof one);
    (void)ignored;
}

void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
    PwFrameStream* s = static_cast<PwFrameStream*>(data);
    // The remote closing (the compositor or PipeWire gone) shows as an error on the core.
    if (id == PW_ID_CORE || res == -EPIPE) {
        (void)message;
        s->disconnected.store(true);
        s->lost.store(true);
        pw_stream_signal(s);
    }
}

// The compositor's node going away (its screen-cast session ended: the portal backend that
// owned it is gone) only pauses our stream, which also happens for harmless reasons; the node's
// removal from the registry is what tells.
void on_global_remove(void* data, uint32_t id) {
    PwFrameStream* s = static_cast<PwFrameStream*>(data);
    if (id == s->node) {
        s->lost.store(true);
        pw_stream_signal(s);
    }
}

pw_registry_events make_registry_events() {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = on_global_remove;
    return e;
}

const pw_registry_events REGISTRY_EVENTS = make_registry_events();

void on_core_done(void* data, uint32_t id, int seq) {
    if (id == PW_ID_CORE) static_cast<PwFrameStream*>(data)->synced.store(seq);
}

pw_core_events make_core_events() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = on_core_done;
    e.error = on_core_error;
    return e;
}

const pw_core_events CORE_EVENTS = make_core_events();

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    PwFrameStream* s = static_cast<PwFrameStream*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        s->lost.store(true);
        pw_stream_signal(s);
    }
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    PwFrameStream* s = static_cast<PwFrameStream*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    s->format = info.format;
    s->width = (int32_t)info.size.width;
    s->height = (int32_t)info.size.height;

    // CPU memory only: a GPU-less compositor has nothing else, and a picture in CPU memory is
    // what the recording reads anyway.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[4];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int((int)cursor_meta_size(64, 64), (int)cursor_meta_size(1, 1),
                                 (int)cursor_meta_size(CURSOR_MAX, CURSOR_MAX))));
    pw_stream_update_params(s->stream, params, 4);
}

// Takes the pointer position from a buffer's cursor metadata, if it has any.
void stream_take_cursor(PwFrameStream* s, spa_buffer* buffer) {
    auto* cursor = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    // Id 0: no pointer on this monitor; the last position stays.
    if (!cursor || cursor->id == 0) return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->has_pointer = true;
    s->pointer_x = cursor->position.x;
    s->pointer_y = cursor->position.y;
    s->pointer_moment = platform_monotonic_seconds();
    s->counts.cursor_updates++;
}

bool stream_has_picture(spa_buffer* buffer) {
    if (buffer->n_datas < 1 || !buffer->datas[0].data || !buffer->datas[0].chunk) return false;
    const spa_chunk* chunk = buffer->datas[0].chunk;
    // A buffer that only moves the pointer comes with an empty chunk.
    if (chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    return !header || !(header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
}

// A buffer neither shown nor waiting; with PICTURES buffers there always is one.
int stream_free_picture(PwFrameStream* s) {
    std::lock_guard<std::mutex> guard(s->lock);
    for (int i = 0; i < PICTURES; i++) {
        bool used = i == s->shown;
        for (int k = 0; k < s->waiting_count; k++) used = used || i == s->waiting[k];
        if (!used) return i;
    }
    return -1;
}

// Under the lock, with a picture waiting.
int stream_pop_waiting(PwFrameStream* s) {
    const int first = s->waiting[0];
    s->waiting_count--;
    for (int k = 0; k < s->waiting_count; k++) s->waiting[k] = s->waiting[k + 1];
    return first;
}

void stream_drop_oldest_waiting(PwFrameStream* s) {
    stream_pop_waiting(s);
    s->counts.passed_over++;
}

// Copies a picture buffer into a free queue buffer as 0xAARRGGBB words, then queues it.
void stream_take_picture(PwFrameStream* s, spa_buffer* buffer) {
    const spa_data& d = buffer->datas[0];
    const int32_t stride = d.chunk->stride > 0 ? d.chunk->stride : s->width * 4;
    // The crop region says which part of the buffer holds the picture.
    int32_t cx = 0, cy = 0, cw = s->width, ch = s->height;
    auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (crop && spa_meta_region_is_valid(crop)) {
        cx = std::clamp(crop->region.position.x, 0, std::max(s->width - 1, 0));
        cy = std::clamp(crop->region.position.y, 0, std::max(s->height - 1, 0));
        cw = std::min((int32_t)crop->region.size.width, s->width - cx);
        ch = std::min((int32_t)crop->region.size.height, s->height - cy);
    }
    if (!s->pictures[0]) {
        // The first picture fixes the size; every buffer holds exactly that much.
        std::lock_guard<std::mutex> guard(s->lock);
        s->frame_w = cw;
        s->frame_h = ch;
        for (uint32_t*& picture : s->pictures) picture = static_cast<uint32_t*>(calloc((size_t)cw * ch, 4));
        if (std::count(std::begin(s->pictures), std::end(s->pictures), nullptr) > 0) {
            for (uint32_t*& picture : s->pictures) {
                free(picture);
                picture = nullptr;
            }
            s->lost.store(true);
            pw_stream_signal(s);
            return;
        }
    }
    if (cw != s->frame_w || ch != s->frame_h) {
        // The monitor changed size: this stream no longer shows what the recording was set up for.
        s->lost.store(true);
        pw_stream_signal(s);
        return;
    }
    const uint8_t* base = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    const size_t need = (size_t)(cy + ch - 1) * stride + (size_t)(cx + cw) * 4;
    if (d.chunk->offset + need > d.maxsize) return;  // a buffer smaller than its own description
    const bool swap_rb = s->format == SPA_VIDEO_FORMAT_RGBx || s->format == SPA_VIDEO_FORMAT_RGBA;
    const int target = stream_free_picture(s);
    if (target < 0) return;
    for (int32_t row = 0; row < ch; row++) {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(base + (size_t)(cy + row) * stride) + cx;
        uint32_t* dst = s->pictures[target] + (size_t)row * cw;
        if (!swap_rb) {
            memcpy(dst, src, (size_t)cw * 4);
        } else {
            for (int32_t x = 0; x < cw; x++) {
                const uint32_t p = src[x];
                dst[x] = (p & 0xFF00FF00u) | ((p & 0xFF) << 16) | ((p >> 16) & 0xFF);
            }
        }
    }
    const bool changed = s->count_changes.load(std::memory_order_relaxed) &&
                         (s->last_in < 0 || memcmp(s->pictures[target], s->pictures[s->last_in], (size_t)cw * ch * 4) != 0);
    s->last_in = target;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (changed) s->counts.changed++;
        if (s->waiting_count == WAITING_MAX) stream_drop_oldest_waiting(s);
        s->arrived[target] = platform_monotonic_seconds();
        s->waiting[s->waiting_count++] = target;
        s->counts.copied++;
    }
    pw_stream_signal(s);
}

// Every queued buffer gives its cursor position; of the pictures only the newest is copied,
// the older ones it overtook in PipeWire's queue go back at once.
void on_process(void* data) {
    PwFrameStream* s = static_cast<PwFrameStream*>(data);
    pw_buffer* held = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
        stream_take_cursor(s, b->buffer);
        if (!stream_has_picture(b->buffer)) {
            pw_stream_queue_buffer(s->stream, b);
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(s->lock);
            s->counts.pictures++;
        }
        if (held) pw_stream_queue_buffer(s->stream, held);
        held = b;
    }
    if (!held) return;
    stream_take_picture(s, held->buffer);
    pw_stream_queue_buffer(s->stream, held);
}

pw_stream_events make_stream_events() {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
}

const pw_stream_events STREAM_EVENTS = make_stream_events();

bool stream_connect(PwFrameStream* s, int fd, uint32_t node) {
    s->core = pw_context_connect_fd(s->context, fd, nullptr, 0);
    if (!s->core) return false;
    pw_core_add_listener(s->core, &s->core_listener, &CORE_EVENTS, s);
    s->node = node;
    s->registry = pw_core_get_registry(s->core, PW_VERSION_REGISTRY, 0);
    if (s->registry) pw_registry_add_listener(s->registry, &s->registry_listener, &REGISTRY_EVENTS, s);
    s->stream = pw_stream_new(s->core, "KELO screen",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s->stream) return false;
    pw_stream_add_listener(s->stream, &s->stream_listener, &STREAM_EVENTS, s);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_rectangle size_default = SPA_RECTANGLE(1920, 1080), size_min = SPA_RECTANGLE(1, 1),
                        size_max = SPA_RECTANGLE(16384, 16384);
    const spa_fraction rate_default = SPA_FRACTION(60, 1), rate_min = SPA_FRACTION(0, 1),
                       rate_max = SPA_FRACTION(360, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    const int r = pw_stream_connect(s->stream, PW_DIRECTION_INPUT, node,
                                    (pw_stream_flags)(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    return r >= 0;
}

}  // namespace

PwFrameStream* pw_frame_stream_open(int fd, uint32_t node, int timeout_ms, int32_t* width, int32_t* height,
                                    PwFrameStreamOpenError* error) {
    std::call_once(g_pw_init, [] { pw_init(nullptr, nullptr); });
    PwFrameStream* s = new (std::nothrow) PwFrameStream{};
    if (!s) {
        close(fd);
        *error = PW_FRAME_STREAM_NO_MEMORY;
        return nullptr;
    }
    s->shown = -1;
    s->last_in = -1;
    s->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->loop = pw_thread_loop_new("kelo-screen", nullptr);
    s->context = s->loop ? pw_context_new(pw_thread_loop_get_loop(s->loop), nullptr, 0) : nullptr;
    if (s->event_fd < 0 || !s->context || pw_thread_loop_start(s->loop) < 0) {
        close(fd);
        pw_frame_stream_close(s);
        *error = PW_FRAME_STREAM_NO_MEMORY;
        return nullptr;
    }
    pw_thread_loop_lock(s->loop);
    const bool connected = stream_connect(s, fd, node);  // the core owns fd from here on, even on failure
    pw_thread_loop_unlock(s->loop);
    if (!connected) {
        pw_frame_stream_close(s);
        *error = PW_FRAME_STREAM_NO_CONNECTION;
        return nullptr;
    }
    const double deadline = platform_monotonic_seconds() + timeout_ms / 1000.0;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(s->lock);
            if (s->waiting_count > 0) {
                *width = s->frame_w;
                *height = s->frame_h;
                break;
            }
        }
        if (s->lost.load() || platform_monotonic_seconds() > deadline) {
            const bool lost = s->lost.load();
            pw_frame_stream_close(s);
            *error = lost ? PW_FRAME_STREAM_NO_CONNECTION : PW_FRAME_STREAM_NO_FORMAT;
            return nullptr;
        }
        platform_sleep_ms(5);
    }
    *error = PW_FRAME_STREAM_OK;
    return s;
}

bool pw_frame_stream_alive(PwFrameStream* s) { return s && !s->lost.load(); }

bool pw_frame_stream_daemon_answers(PwFrameStream* s, int timeout_ms) {
    if (!s || !s->core || s->disconnected.load()) return false;
    pw_thread_loop_lock(s->loop);
    const int seq = pw_core_sync(s->core, PW_ID_CORE, 0);
    pw_thread_loop_unlock(s->loop);
    if (seq < 0) return false;
    const double deadline = platform_monotonic_seconds() + timeout_ms / 1000.0;
    while (s->synced.load() != seq) {
        if (s->disconnected.load() || platform_monotonic_seconds() > deadline) return false;
        platform_sleep_ms(2);
    }
    return !s->disconnected.load();
}

int pw_frame_stream_event_fd(PwFrameStream* s) { return s ? s->event_fd : -1; }

void pw_frame_stream_drain_events(PwFrameStream* s) {
    uint64_t drained;
    ssize_t ignored = read(s->event_fd, &drained, sizeof drained);
    (void)ignored;
}

int pw_frame_stream_waiting(PwFrameStream* s) {
    std::lock_guard<std::mutex> guard(s->lock);
    return s->waiting_count;
}

bool pw_frame_stream_show_next(PwFrameStream* s, double max_wait) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->waiting_count == 0) return false;
    const double now = platform_monotonic_seconds();
    while (s->waiting_count > 1 && now - s->arrived[s->waiting[0]] > max_wait) stream_drop_oldest_waiting(s);
    s->shown = stream_pop_waiting(s);
    s->counts.shown++;
    return true;
}

bool pw_frame_stream_copy(PwFrameStream* s, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* dst,
                          int32_t dst_stride) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->shown < 0 || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > s->frame_w || y + h > s->frame_h)
        return false;
    for (int32_t row = 0; row < h; row++)
        memcpy(dst + (size_t)row * dst_stride, s->pictures[s->shown] + (size_t)(y + row) * s->frame_w + x, (size_t)w * 4);
    return true;
}

bool pw_frame_stream_pointer(PwFrameStream* s, int32_t* x, int32_t* y, double* moment) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (!s->has_pointer) return false;
    *x = s->pointer_x;
    *y = s->pointer_y;
    if (moment) *moment = s->pointer_moment;
    return true;
}

void pw_frame_stream_count_changes(PwFrameStream* s) { s->count_changes.store(true); }

PwFrameStreamCounts pw_frame_stream_counts(PwFrameStream* s) {
    std::lock_guard<std::mutex> guard(s->lock);
    return s->counts;
}

void pw_frame_stream_close(PwFrameStream* s) {
    if (!s) return;
    if (s->loop) pw_thread_loop_lock(s->loop);
    if (s->stream) {
        spa_hook_remove(&s->stream_listener);
        pw_stream_destroy(s->stream);
    }
    if (s->registry) {
        spa_hook_remove(&s->registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s->registry));
    }
    if (s->core) {
        spa_hook_remove(&s->core_listener);
        pw_core_disconnect(s->core);
    }
    if (s->loop) pw_thread_loop_unlock(s->loop);
    if (s->loop) pw_thread_loop_stop(s->loop);
    if (s->context) pw_context_destroy(s->context);
    if (s->loop) pw_thread_loop_destroy(s->loop);
    if (s->event_fd >= 0) close(s->event_fd);
    for (uint32_t* picture : s->pictures) free(picture);
    delete s;
}
