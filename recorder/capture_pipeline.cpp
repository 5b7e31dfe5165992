// The recording thread: capture set-up, the frame loop on the recording's clock, and the
// teardown that always finalizes the file. Recording thread only (one per recording).
#include "recorder/capture_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/settings.h"
#include "platform/clock.h"
#include "platform/media_writer.h"
#include "platform/screen_capture.h"
#include "platform/thread.h"
#include "recorder/audio_capture.h"
#include "recorder/camera_capture.h"
#include "recorder/frame_compositing.h"
#include "recorder/recorder.h"
#include "recorder/zoom_camera.h"

namespace {

constexpr int CAMERA_COPY_PIXELS = 1920 * 1080;
constexpr int AUDIO_STOP_WAIT_MS = 3000;
// How long the clock waits for the audio sources to deliver: opening one takes some 50-100 ms
// (the server starts the stream); one that is slower starts a little after the video instead.
constexpr int AUDIO_START_WAIT_MS = 1000;
// How long the audio threads get at the end to capture up to the end of the video by
// themselves (they bound it themselves to 300 ms) before they are told to stop at once.
constexpr int AUDIO_TAIL_WAIT_MS = 500;
constexpr int REGAIN_ATTEMPTS = 50;
constexpr int REGAIN_PAUSE_MS = 100;
// Past this lag the frame index jumps back to the wall clock instead of racing through
// the missed slots.
constexpr double CATCH_UP_SECONDS = 0.25;

// Everything one recording owns. Lives on the heap so that it can outlast the teardown
// while a late audio thread still holds its track and the writer.
struct RecordingWork {
    ScreenCapture* capture;
    ScreenCaptureMonitor monitor;
    PipelineCrop crop;
    PipelineOutSize out;
    uint32_t* full;
    uint32_t* frame;
    uint32_t* camera_copy;
    uint32_t* tile;
    ComposeScratch scratch;
    bool scratch_ready;
    MediaWriter* writer;
    AudioTrack tracks[2];
    PlatformThread* audio_threads[2];
    int track_count;
    AudioMix mix;  // the default track when both sources are recorded
    bool mix_on;
    bool pip_on;
    bool have_frame;
    int32_t slot;  // M: the next frame's slot
    double last_time;
    ZoomCamera camera;
    ClickMark click;
    int32_t mouse_x, mouse_y;  // last known pointer, desktop pixels
};

const char* pipeline_open_error_text(ScreenCaptureOpenError error) {
    switch (error) {
    case SCREEN_CAPTURE_NO_DESKTOP: return REC_TEXT_NO_DXGI;
    case SCREEN_CAPTURE_NO_MONITOR: return REC_TEXT_NO_DISPLAY;
    case SCREEN_CAPTURE_NO_DEVICE: return REC_TEXT_NO_D3D11;
    case SCREEN_CAPTURE_DENIED: return REC_TEXT_CAPTURE_DENIED;
    case SCREEN_CAPTURE_NO_BUFFER:
    default: return REC_TEXT_NO_STAGING;
    }
}

uint32_t* pipeline_alloc(int64_t pixels) {
    return static_cast<uint32_t*>(calloc((size_t)pixels, 4));
}

// Set-up; false after a failure has been reported.
bool pipeline_setup(RecordingWork* w) {
    Recorder& r = g_recorder;
    w->pip_on = g_settings.pip.load(std::memory_order_relaxed) != 0;
    zoom_camera_start(&w->camera, r.zoom_target.load(std::memory_order_relaxed));
    click_mark_reset(&w->click);

    const CaptureRegion region = g_settings.region;
    int32_t px = r.start_cursor_x, py = r.start_cursor_y;
    if (region.enabled) {
        px = region.x + region.w / 2;
        py = region.y + region.h / 2;
    }
    ScreenCaptureOpenError open_error = SCREEN_CAPTURE_OPEN_OK;
    w->capture = screen_capture_open(px, py, &w->monitor, &open_error);
    if (!w->capture) {
        recorder_fail(pipeline_open_error_text(open_error));
        return false;
    }

    const ScreenCaptureMonitor& m = w->monitor;
    w->crop = pipeline_crop(m.width, m.height, region.enabled != 0, region.x - m.left, region.y - m.top, region.w,
                            region.h);
    r.capture_rect.x = m.left + w->crop.x;
    r.capture_rect.y = m.top + w->crop.y;
    r.capture_rect.w = w->crop.w;
    r.capture_rect.h = w->crop.h;
    r.capture_rect.valid.store(1);
    w->out = pipeline_out_size(w->crop.w, w->crop.h);

    w->full = pipeline_alloc((int64_t)m.width * m.height);
    w->frame = pipeline_alloc((int64_t)w->out.w * w->out.h);
    w->camera_copy = pipeline_alloc(CAMERA_COPY_PIXELS);
    w->tile = pipeline_alloc((int64_t)w->out.w * w->out.h);
    w->scratch_ready = compose_scratch_init(&w->scratch, w->out.w, w->out.h);
    if (!w->full || !w->frame || !w->camera_copy || !w->tile || !w->scratch_ready) {
        recorder_fail(REC_TEXT_OUT_OF_MEMORY);
        return false;
    }

    MediaWriterError writer_error = MEDIA_WRITER_OK;
    w->writer = r.path[0] ? media_writer_create(r.path, &writer_error) : nullptr;
    if (!w->writer) {
        recorder_fail(writer_error == MEDIA_WRITER_NO_ENCODER ? REC_TEXT_NO_H264 : REC_TEXT_CANNOT_WRITE_FILE);
        return false;
    }
    int64_t bitrate = pipeline_video_bitrate(w->out.w, w->out.h, r.fps);
    if (media_writer_add_video_stream(w->writer, w->out.w, w->out.h, r.fps, bitrate) != 0) {
        recorder_fail(REC_TEXT_NO_H264);
        return false;
    }
    // With both sources the first audio track is their mix, played by default, and the two
    // follow apart for editors, left off so that players do not play them twice. System
    // sound before the microphone: the track order players show.
    const bool sys = g_settings.sys.load(std::memory_order_relaxed) != 0;
    const bool mic = g_settings.mic.load(std::memory_order_relaxed) != 0;
    if (sys && mic && audio_mix_init(&w->mix, w->writer, 0)) {
        uint32_t stream = 0;
        w->mix_on = add_audio_stream(w->writer, AUDIO_LABEL_MIX, true, &stream);
        if (w->mix_on) w->mix.stream = stream;
        else audio_mix_free(&w->mix);
    }
    const int32_t sources[2] = {sys ? 1 : -1, mic ? 0 : -1};
    for (int32_t loopback : sources) {
        if (loopback < 0) continue;
        uint32_t stream = 0;
        const char* label = loopback ? AUDIO_LABEL_SYSTEM : AUDIO_LABEL_MICROPHONE;
        if (!add_audio_stream(w->writer, label, !w->mix_on, &stream)) {
            // The mix then goes on with the other source alone.
            if (w->mix_on) audio_mix_input_ended(&w->mix, loopback ? AUDIO_MIX_INPUT_SYSTEM : AUDIO_MIX_INPUT_MICROPHONE);
            continue;
        }
        audio_track_init(&w->tracks[w->track_count++], loopback, stream, w->writer, w->mix_on ? &w->mix : nullptr);
    }
    if (!media_writer_begin(w->writer)) {
        recorder_fail(REC_TEXT_ENCODER_REFUSED);
        return false;
    }

    // The audio threads open their sources first, and the clock starts once they deliver,
    // so that the tracks have sound from the first frame on.
    audio_stop.store(0);
    for (int i = 0; i < w->track_count; i++) {
        // A track whose thread cannot start simply stays empty.
        w->audio_threads[i] = platform_thread_start(audio_thread, &w->tracks[i]);
        if (!w->audio_threads[i] && w->mix_on)
            audio_mix_input_ended(&w->mix, w->tracks[i].loopback ? AUDIO_MIX_INPUT_SYSTEM : AUDIO_MIX_INPUT_MICROPHONE);
    }
    const double audio_deadline = clock_seconds() + AUDIO_START_WAIT_MS / 1000.0;
    for (int i = 0; i < w->track_count; i++)
        while (w->audio_threads[i] && !w->tracks[i].delivering.load() && clock_seconds() < audio_deadline &&
               !r.stop_requested.load())
            platform_sleep_ms(2);

    bool left = false;
    int32_t x = r.start_cursor_x, y = r.start_cursor_y;
    screen_capture_pointer(w->capture, &x, &y, &left);
    w->mouse_x = x;
    w->mouse_y = y;
    w->click.was_down = left;
    zoom_camera_place(&w->camera, (float)(x - m.left), (float)(y - m.top));
    r.clock_origin = clock_seconds();
    w->last_time = r.clock_origin;
    for (int i = 0; i < w->track_count; i++) w->tracks[i].clock_origin.store(r.clock_origin);
    if (w->pip_on) {
        camera_enumerate();
        camera_run(true);
    }
    r.state.exchange(REC_RECORDING);
    return true;
}

// Desktop access went away: try to get it back. False after a reported failure.
bool pipeline_regain(RecordingWork* w) {
    for (int attempt = 0; attempt < REGAIN_ATTEMPTS; attempt++) {
        if (g_recorder.stop_requested.load()) break;
        platform_sleep_ms(REGAIN_PAUSE_MS);
        if (screen_capture_regain(w->capture)) return true;
    }
    recorder_fail(REC_TEXT_CAPTURE_LOST);
    return false;
}

// Composes and queues frame M; false after a reported failure.
bool pipeline_produce(RecordingWork* w, double now) {
    Recorder& r = g_recorder;
    const float dt = (float)(now - w->last_time);
    bool left = false;
    int32_t x, y;
    if (screen_capture_pointer(w->capture, &x, &y, &left)) {
        w->mouse_x = x;
        w->mouse_y = y;
    }
    const float mx = (float)(w->mouse_x - w->monitor.left);
    const float my = (float)(w->mouse_y - w->monitor.top);
    ZoomInputs zoom{r.zoom_target.load(std::memory_order_relaxed), &r.pan_x, &r.pan_y,
                    ZoomCrop{w->crop.x, w->crop.y, w->crop.w, w->crop.h}};
    const ViewRect view = camera_step(&w->camera, dt, mx, my, zoom);

    if (w->have_frame) {
        scale_view(&w->scratch, w->full, w->monitor.width, w->monitor.height, view, w->frame, w->out.w, w->out.h);
    } else {
        memset(w->frame, 0, (size_t)w->out.w * w->out.h * 4);
    }

    FrameOverlays overlays{};
    overlays.elapsed = (float)(now - r.clock_origin);
    overlays.mouse_x = mx;
    overlays.mouse_y = my;
    overlays.left_down = left;
    overlays.clicks = g_settings.clicks.load(std::memory_order_relaxed) != 0;
    overlays.round = g_settings.round.load(std::memory_order_relaxed) != 0;
    overlays.pip = w->pip_on && g_camera_frame.lock_exists.load();
    if (overlays.pip) {
        int cw = 0, ch = 0;
        if (camera_copy_frame(w->camera_copy, CAMERA_COPY_PIXELS, &cw, &ch) && cw > 0 && ch > 0) {
            overlays.cam = w->camera_copy;
            overlays.cam_w = cw;
            overlays.cam_h = ch;
            overlays.cam_stride = cw;
        }
    }
    compose_frame_overlays(&w->scratch, &w->click, w->frame, w->out.w, w->out.h, view, overlays, w->tile);

    const int64_t time = (int64_t)w->slot * 10000000 / r.fps;
    const int64_t duration = 10000000 / r.fps;
    if (!media_writer_write_video(w->writer, 0, w->frame, w->out.w * 4, time, duration)) {
        recorder_fail(REC_TEXT_WRITE_FAILED);
        return false;
    }
    w->slot++;
    r.frames.exchange(w->slot);
    const double due = r.clock_origin + (double)(w->slot - 1) / r.fps;
    if (now - due > CATCH_UP_SECONDS) w->slot = (int32_t)((now - r.clock_origin) * r.fps) + 1;
    w->last_time = now;
    return true;
}

void pipeline_loop(RecordingWork* w) {
    Recorder& r = g_recorder;
    while (!r.stop_requested.load()) {
        const double due = r.clock_origin + (double)w->slot / r.fps;
        const double now = clock_seconds();
        if (due > now) {
            const int wait = (int)((due - now) * 1000);
            if (wait == 0) continue;
            ScreenCaptureResult result = screen_capture_acquire(w->capture, wait, w->full);
            if (result == SCREEN_CAPTURE_NEW_IMAGE) {
                w->have_frame = true;
            } else if (result == SCREEN_CAPTURE_ACCESS_LOST) {
                if (!pipeline_regain(w)) return;
            } else if (result == SCREEN_CAPTURE_ERROR) {
                recorder_fail(REC_TEXT_CAPTURE_LOST);
                return;
            }
            continue;
        }
        if (!pipeline_produce(w, now)) return;
    }
}

// The teardown, in its fixed order. Returns false when some audio thread outlived its
// wait (then the writer and the tracks must stay alive until it ends).
bool pipeline_teardown(RecordingWork* w) {
    Recorder& r = g_recorder;
    // The tracks run to the end of the recording (now, or the end of the last frame if that
    // is later): each audio thread first captures what the server still holds up to there,
    // then all are told to stop. After frames that stalled before the stop the sound goes
    // on to it, as the picture would have.
    const double end = std::max(clock_seconds(), r.clock_origin + (r.fps > 0 ? (double)r.frames.load() / r.fps : 0.0));
    for (int i = 0; i < w->track_count; i++) w->tracks[i].end_time.store(end);
    for (int i = 0; i < w->track_count; i++)
        if (w->audio_threads[i] && platform_thread_wait(w->audio_threads[i], AUDIO_TAIL_WAIT_MS)) {
            platform_thread_release(w->audio_threads[i]);
            w->audio_threads[i] = nullptr;
        }
    audio_stop.store(1);
    bool all_ended = true;
    for (int i = 0; i < w->track_count; i++) {
        if (!w->audio_threads[i]) continue;
        if (platform_thread_wait(w->audio_threads[i], AUDIO_STOP_WAIT_MS - AUDIO_TAIL_WAIT_MS)) {
            platform_thread_release(w->audio_threads[i]);
            w->audio_threads[i] = nullptr;
        } else {
            all_ended = false;
        }
    }
    if (w->mix_on) audio_mix_finish(&w->mix);
    camera_run(false);
    if (w->writer) {
        if (w->track_count > 0) media_writer_end_at(w->writer, (int64_t)((end - r.clock_origin) * 10000000));
        // Finalizing closes the audio streams first, so a late audio thread writes nothing.
        // A file that could not be completed (the disk filled up at the end) is not a
        // success, even when every frame was queued in time.
        bool complete = media_writer_finalize(w->writer);
        r.frames_dropped.store(media_writer_dropped_video_frames(w->writer));
        if (!complete && r.state.load() != REC_FAILED && r.path[0]) recorder_fail(REC_TEXT_WRITE_FAILED);
    }
    screen_capture_close(w->capture);
    w->capture = nullptr;
    free(w->full);
    free(w->frame);
    free(w->camera_copy);
    free(w->tile);
    w->full = w->frame = w->camera_copy = w->tile = nullptr;
    if (w->scratch_ready) compose_scratch_free(&w->scratch);
    r.capture_rect.valid.store(0);
    int32_t state = r.state.load();
    if (state != REC_FAILED) r.state.exchange(REC_IDLE);
    return all_ended;
}

}  // namespace

PipelineCrop pipeline_crop(int32_t monitor_w, int32_t monitor_h, bool region_enabled, int32_t rx, int32_t ry,
                           int32_t rw, int32_t rh) {
    PipelineCrop whole{0, 0, monitor_w, monitor_h};
    if (!region_enabled) return whole;
    PipelineCrop c;
    c.x = std::max(rx, 0);
    c.y = std::max(ry, 0);
    c.w = rx < 0 ? rx + rw : rw;
    c.h = ry < 0 ? ry + rh : rh;
    if (c.x + c.w > monitor_w) c.w = monitor_w - c.x;
    if (c.y + c.h > monitor_h) c.h = monitor_h - c.y;
    if (c.w < 16 || c.h < 16) return whole;
    return c;
}

PipelineOutSize pipeline_out_size(int32_t cw, int32_t ch) {
    PipelineOutSize s;
    if (cw > 1920) {
        s.w = 1920;
        s.h = (int32_t)((int64_t)ch * 1920 / cw) & ~1;
    } else {
        s.w = std::max(cw & ~1, 64);
        s.h = ch & ~1;
    }
    s.h = std::max(s.h, 64);
    return s;
}

uint32_t pipeline_video_bitrate(int32_t out_w, int32_t out_h, int32_t fps) {
    return (uint32_t)(uint64_t)(int64_t)((double)out_h * out_w * fps * 0.12);
}

void recording_thread(void*) {
    RecordingWork* w = new (std::nothrow) RecordingWork{};
    if (!w) {
        recorder_fail(REC_TEXT_OUT_OF_MEMORY);
        g_recorder.capture_rect.valid.store(0);
        return;
    }
    if (pipeline_setup(w)) pipeline_loop(w);
    if (!pipeline_teardown(w)) {
        // An audio thread missed its wait: the file is already finalized and the state
        // published; this thread stays (and with it the next recording waits) until the
        // late thread has let go of its track and the writer.
        for (int i = 0; i < w->track_count; i++) {
            if (!w->audio_threads[i]) continue;
            while (!platform_thread_wait(w->audio_threads[i], 1000)) {
            }
            platform_thread_release(w->audio_threads[i]);
        }
    }
    media_writer_release(w->writer);
    if (w->mix_on) audio_mix_free(&w->mix);
    delete w;
}
