// The screen-cast stream reader against a real PipeWire: a video source node of the test's own
// sends numbered pictures exactly when the test says, the reader under test takes them in on
// its own PipeWire thread, and the test shows them the way the recording does, one a frame.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>

#include "platform/clock.h"
#include "platform/linux/pipewire_stream.h"
#include "tests/mutter_remote.h"

namespace {

constexpr int W = 64, H = 32;

// A driving video source: source_send sends one picture whose every pixel is the picture's
// number.
struct PictureSource {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::atomic<uint32_t> next_number{1};
    std::atomic<uint32_t> node{SPA_ID_INVALID};
};

void source_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* src = static_cast<PictureSource*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(W * H * 4), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(W * 4)))};
    pw_stream_update_params(src->stream, params, 1);
}

void source_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* src = static_cast<PictureSource*>(data);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        src->node.store(pw_stream_get_node_id(src->stream));
}

pw_stream_events source_events() {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = source_param_changed;
    e.state_changed = source_state_changed;
    return e;
}
const pw_stream_events SOURCE_EVENTS = source_events();

bool source_start(PictureSource* src) {
    pw_init(nullptr, nullptr);
    src->loop = pw_thread_loop_new("test-source", nullptr);
    if (!src->loop) return false;
    src->context = pw_context_new(pw_thread_loop_get_loop(src->loop), nullptr, 0);
    if (!src->context || pw_thread_loop_start(src->loop) < 0) return false;
    pw_thread_loop_lock(src->loop);
    src->core = pw_context_connect(src->context, nullptr, 0);
    if (src->core) {
        src->stream = pw_stream_new(src->core, "test pictures",
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
    }
    if (src->stream) {
        pw_stream_add_listener(src->stream, &src->listener, &SOURCE_EVENTS, src);
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_rectangle size = SPA_RECTANGLE(W, H);
        const spa_fraction rate = SPA_FRACTION(0, 1);
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
        pw_stream_connect(src->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          (pw_stream_flags)(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    }
    pw_thread_loop_unlock(src->loop);
    const double deadline = platform_monotonic_seconds() + 10;
    while (src->node.load() == SPA_ID_INVALID && platform_monotonic_seconds() < deadline) platform_sleep_ms(5);
    return src->node.load() != SPA_ID_INVALID;
}

// The picture is queued before the graph runs: queued from the process callback instead, it
// would go out only with the next run.
void source_send(PictureSource* src) {
    pw_thread_loop_lock(src->loop);
    if (pw_buffer* b = pw_stream_dequeue_buffer(src->stream)) {
        spa_data& d = b->buffer->datas[0];
        if (d.data && d.maxsize >= (uint32_t)(W * H * 4)) {
            const uint32_t pixel = 0xFF000000u | src->next_number.fetch_add(1);
            auto* pixels = static_cast<uint32_t*>(d.data);
            for (int i = 0; i < W * H; i++) pixels[i] = pixel;
            d.chunk->offset = 0;
            d.chunk->stride = W * 4;
            d.chunk->size = W * H * 4;
        }
        pw_stream_queue_buffer(src->stream, b);
    }
    pw_stream_trigger_process(src->stream);
    pw_thread_loop_unlock(src->loop);
}

void source_stop(PictureSource* src) {
    if (src->loop) pw_thread_loop_stop(src->loop);
    if (src->stream) pw_stream_destroy(src->stream);
    if (src->core) pw_core_disconnect(src->core);
    if (src->context) pw_context_destroy(src->context);
    if (src->loop) pw_thread_loop_destroy(src->loop);
}


class PipeWireStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(source_start(&source)) << "the test's picture source did not come up in PipeWire";
        const int fd = pipewire_test_socket();
        ASSERT_GE(fd, 0);
        // The reader waits for a first picture; the source sends one until it has it.
        auto opened = std::async(std::launch::async, [&] {
            int32_t w = 0, h = 0;
            PwFrameStreamOpenError error;
            PwFrameStream* s = pw_frame_stream_open(fd, source.node.load(), 10000, &w, &h, &error);
            EXPECT_EQ(w, W);
            EXPECT_EQ(h, H);
            return s;
        });
        while (opened.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) source_send(&source);
        stream = opened.get();
        ASSERT_NE(stream, nullptr);
        while (pw_frame_stream_show_next(stream, 0)) {
        }
    }
    void TearDown() override {
        pw_frame_stream_close(stream);
        source_stop(&source);
    }

    // Sends one picture and waits until the reader has it queued; returns its number.
    uint32_t send_one() {
        const uint32_t number = source.next_number.load();
        const int64_t before = pw_frame_stream_counts(stream).copied;
        source_send(&source);
        const double deadline = platform_monotonic_seconds() + 10;
        while (pw_frame_stream_counts(stream).copied == before && platform_monotonic_seconds() < deadline)
            platform_sleep_ms(1);
        EXPECT_GT(pw_frame_stream_counts(stream).copied, before) << "picture " << number << " never arrived";
        return number;
    }

    uint32_t shown_number() {
        uint32_t pixels[W * H] = {};
        EXPECT_TRUE(pw_frame_stream_copy(stream, 0, 0, W, H, pixels, W));
        return pixels[W * H / 2] & 0xFFFFFFu;
    }

    PictureSource source;
    PwFrameStream* stream = nullptr;
};

// Two pictures before one frame: both are shown, in order, the second a frame later; with
// nothing new the last one stays.
TEST_F(PipeWireStream, PicturesArrivingTogetherAreShownOneAFrameInOrder) {
    const uint32_t first = send_one();
    const uint32_t second = send_one();
    EXPECT_EQ(pw_frame_stream_waiting(stream), 2);
    ASSERT_TRUE(pw_frame_stream_show_next(stream, 10));
    EXPECT_EQ(shown_number(), first);
    ASSERT_TRUE(pw_frame_stream_show_next(stream, 10));
    EXPECT_EQ(shown_number(), second);
    EXPECT_FALSE(pw_frame_stream_show_next(stream, 10));
    EXPECT_EQ(shown_number(), second);
    EXPECT_EQ(pw_frame_stream_counts(stream).passed_over, 0);
}

// A recording held up: of a burst only the two newest wait, and pictures that waited too long
// give way to a newer one, so the video does not fall behind the desktop.
TEST_F(PipeWireStream, BacklogGivesWayToTheNewest) {
    send_one();
    send_one();
    const uint32_t third = send_one();
    const uint32_t fourth = send_one();
    EXPECT_EQ(pw_frame_stream_waiting(stream), 2);
    EXPECT_EQ(pw_frame_stream_counts(stream).passed_over, 2);
    ASSERT_TRUE(pw_frame_stream_show_next(stream, 10));
    EXPECT_EQ(shown_number(), third);
    ASSERT_TRUE(pw_frame_stream_show_next(stream, 10));
    EXPECT_EQ(shown_number(), fourth);

    send_one();
    const uint32_t newest = send_one();
    platform_sleep_ms(60);
    ASSERT_TRUE(pw_frame_stream_show_next(stream, 0.04));
    EXPECT_EQ(shown_number(), newest);
    EXPECT_EQ(pw_frame_stream_waiting(stream), 0);
    EXPECT_EQ(pw_frame_stream_counts(stream).passed_over, 3);
}

}  // namespace
