// The recording thread: capture set-up, the frame loop on the recording's clock (pointer,
// zoom camera and the grab of each slot's picture), and the teardown that always finalizes the
// file; beside it the composer thread, which resamples and decorates each slot's picture and
// hands it to the writer. One of each per recording.
#include "recorder/capture_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/media_writer.h"
#include "platform/screen_capture.h"
#include "platform/thread.h"
#include "recorder/audio_capture.h"
#include "recorder/camera_capture.h"
#include "recorder/frame_compositing.h"
#include "recorder/recorder.h"
#include "recorder/recording_settings.h"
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
// Pixels grabbed around what the view needs, so that on a still desktop a gliding camera keeps
// using the last picture for a few frames instead of asking the desktop for a new one.
constexpr int GRAB_MARGIN = 16;
// How long the recording thread waits at most in one piece, so it sees a stop request soon.
constexpr int WAIT_SLICE_MS = 20;
// The most a frame may start before the moment its picture shows: a change then reaches the
// video at most this much ahead of its sound, below what viewers notice (and the figure the
// recording is measured against).
constexpr double AV_EARLY_MAX = 0.020;

// One frame slot for the composer: everything it needs, read at the slot's time.
struct FrameJob {
    int32_t slot;
    int image;             // the capture image the picture is in, -1 for none yet (black)
    ScreenImage picture;
    ViewRect view;
    ClickMark click;       // already updated for this frame
    FrameOverlays overlays;
    bool last;             // the recording's final frame: never dropped for lack of room
};

// Jobs that may wait for the composer. Two ride out the moments another process holds the
// composer's core for a slot or so; more would only make a composer that cannot keep up lag.
constexpr int COMPOSER_QUEUE = 2;
static_assert(SCREEN_CAPTURE_IMAGES >= COMPOSER_QUEUE + 2, "an image for each waiting job, the busy one, the grab");
// Rows the composer finishes at a time: a 1920-wide band in BGRA and in YUV is about 340 KB,
// which stays in a core's cache between resampling, overlays and conversion. Even, as the
// conversion's chroma rows pair them up.
constexpr int COMPOSE_BAND_ROWS = 32;

// The composer thread: resamples and decorates each slot's picture, has the writer convert it
// and queue it for the encoder. It takes one job at a time; a job that arrives while the queue
// is full replaces the newest waiting one (that slot is lost), so a composer that falls behind
// loses slots evenly instead of lagging further and further.
struct Composer {
    std::mutex mutex;
    std::condition_variable signal;
    FrameJob pending[COMPOSER_QUEUE];  // oldest first
    int waiting;                       // jobs in pending
    int busy_image;        // the image the job in hand reads, -1 when idle
    bool quit;
    PlatformThread* thread;
    std::atomic<bool> write_failed;
    std::atomic<int32_t> replaced;  // slots lost because a newer job replaced theirs
    // Owned by the composer thread while it runs.
    ComposeScratch scratch;
    bool scratch_ready;
    uint32_t* band;   // COMPOSE_BAND_ROWS rows of the frame being composed
    uint32_t* frame;  // the whole frame, for a writer that takes only whole frames
    bool rows_taken;  // the writer took the last band: the next is composed in `band`
    uint32_t* camera_copy;
    uint32_t* tile;
    MediaWriter* writer;
    int32_t out_w, out_h, fps;
    int32_t monitor_w, monitor_h;
    bool pip_on;
};

// Everything one recording owns. Lives on the heap so that it can outlast the teardown
// while a late audio thread still holds its track and the writer.
struct RecordingWork {
    bool limit_reached;  // a timed recording ended by itself at its length
    ScreenCapture* capture;
    ScreenCaptureMonitor monitor;
    PipelineCrop crop;
    PipelineOutSize out;
    MediaWriter* writer;
    AudioTrack tracks[2];
    PlatformThread* audio_threads[2];
    int track_count;
    AudioMix mix;  // the default track when both sources are recorded
    bool mix_on;
    bool pip_on;
    int32_t slot;  // M: the next frame's slot
    double last_time;
    ZoomCamera camera;
    ClickMark click;
    int32_t mouse_x, mouse_y;  // last known pointer, desktop pixels
    // The newest grabbed picture, which later slots reuse while the desktop reports no change.
    int current_image;          // -1: none
    ScreenImage current;
    Composer composer;
    // Figures for the end of the recording.
    int32_t late_slots;         // slots passed over because the thread came too late for them
    int32_t slow_grab_slots;    // slots passed over because a grab was held up past them
    int32_t regrabs;            // grabs repeated because the camera moved beyond the first one
    int32_t reused;
    int64_t grabs;
    double grab_delay_sum, grab_delay_max;
    // Grab delays in 0.5 ms steps; the last bucket holds everything from 63.5 ms on.
    int32_t grab_delay_buckets[128];
};

uint32_t* pipeline_alloc(int64_t pixels) {
    return static_cast<uint32_t*>(calloc((size_t)pixels, 4));
}

// The moment slot M's picture is taken: the middle of its display interval [M, M + 1) / fps,
// so a change on the desktop shows in the frame whose interval it falls in, at most half a
// slot early or late, instead of up to a whole slot late.
double pipeline_slot_time(int32_t slot) {
    return g_recorder.clock_origin + ((double)slot + 0.5) / g_recorder.fps;
}

// The earliest slot that may show a picture taken at `moment` (recording clock): one that
// starts no more than AV_EARLY_MAX before it, and not after it.
int32_t pipeline_slot_for(double moment) {
    const double at = (moment - g_recorder.clock_origin) * g_recorder.fps;
    return (int32_t)std::min(std::floor(at), std::ceil(at - AV_EARLY_MAX * g_recorder.fps));
}

// ---- the composer thread ----

void composer_compose(Composer* c, FrameJob& job, bool last) {
    const int64_t time = (int64_t)job.slot * 10000000 / c->fps;
    const int64_t duration = 10000000 / c->fps;
    // Asked first, so a frame the encoder has no room for costs nothing.
    const int take = media_writer_video_reserve(c->writer, time, duration, last);
    if (take < 0) {
        c->write_failed.store(true);
        return;
    }
    if (take == 0) return;
    job.overlays.pip = c->pip_on && g_camera_frame.lock_exists.load();
    if (job.overlays.pip) {
        int cw = 0, ch = 0;
        if (camera_copy_frame(c->camera_copy, CAMERA_COPY_PIXELS, &cw, &ch) && cw > 0 && ch > 0) {
            job.overlays.cam = c->camera_copy;
            job.overlays.cam_w = cw;
            job.overlays.cam_h = ch;
            job.overlays.cam_stride = cw;
        }
    }
    // The overlays' plan first: the webcam tile is rendered with the scratch the view's plan
    // then keeps.
    const OverlayPlan overlays =
        compose_overlays_plan(&c->scratch, &job.click, c->out_w, c->out_h, job.view, job.overlays, c->tile);
    // No picture yet: black.
    const ScreenImage& p = job.picture;
    const ImageRect part{p.rect.x, p.rect.y, p.rect.w, p.rect.h};
    const ViewScalePlan view = scale_view_plan(&c->scratch, job.image >= 0 ? p.pixels : nullptr, p.stride, part,
                                               c->monitor_w, c->monitor_h, job.view, c->out_w, c->out_h);
    // Band by band, each finished and handed to the writer while it is still in the cache: a
    // whole composed frame (8 MB at 1080p) would go out to memory and be read back for the
    // conversion. For a writer that takes only whole frames the bands are composed in the frame.
    for (int row = 0; row < c->out_h; row += COMPOSE_BAND_ROWS) {
        const int end = std::min(c->out_h, row + COMPOSE_BAND_ROWS);
        uint32_t* const band = c->rows_taken ? c->band : c->frame + (size_t)row * c->out_w;
        scale_view_rows(&c->scratch, view, band, row, end);
        compose_overlays_rows(overlays, band, c->out_w, c->out_h, c->tile, row, end);
        const int took = media_writer_video_rows(c->writer, 0, band, c->out_w * 4, row, end);
        if (took < 0) {
            c->write_failed.store(true);
            return;
        }
        if (took == 0 && band == c->band)
            memcpy(c->frame + (size_t)row * c->out_w, band, (size_t)(end - row) * c->out_w * 4);
        c->rows_taken = took == 1;
    }
    if (!media_writer_write_video(c->writer, 0, c->frame, c->out_w * 4, time, duration)) {
        c->write_failed.store(true);
        return;
    }
    g_recorder.frames.exchange(job.slot + 1);
}

void composer_main(void* arg) {
    Composer* c = static_cast<Composer*>(arg);
    for (;;) {
        FrameJob job;
        {
            std::unique_lock<std::mutex> lock(c->mutex);
            c->signal.wait(lock, [c] { return c->waiting > 0 || c->quit; });
            // A stop still composes the waiting frames.
            if (c->waiting == 0) break;
            job = c->pending[0];
            for (int i = 1; i < c->waiting; i++) c->pending[i - 1] = c->pending[i];
            c->waiting--;
            c->busy_image = job.image;
        }
        if (!c->write_failed.load()) composer_compose(c, job, job.last);
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->busy_image = -1;
        }
        c->signal.notify_all();
    }
}

// Hands a job over; with the queue full the newest waiting job is replaced.
void composer_post(Composer* c, const FrameJob& job) {
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->waiting == COMPOSER_QUEUE) {
            c->replaced.fetch_add(1);
            c->waiting--;
        }
        c->pending[c->waiting++] = job;
    }
    c->signal.notify_all();
}

// An image no job uses and that is not `keep`: there always is one, as at most COMPOSER_QUEUE
// jobs wait and one is in hand.
int composer_free_image(Composer* c, int keep) {
    std::lock_guard<std::mutex> lock(c->mutex);
    for (int i = 0; i < SCREEN_CAPTURE_IMAGES; i++) {
        bool used = i == keep || i == c->busy_image;
        for (int j = 0; j < c->waiting && !used; j++) used = c->pending[j].image == i;
        if (!used) return i;
    }
    return -1;
}

// Waits until the composer holds no image (before the capture may free them): the waiting
// jobs are dropped, the one in hand finished.
void composer_let_go(Composer* c) {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->replaced.fetch_add(c->waiting);
    c->waiting = 0;
    c->signal.wait(lock, [c] { return c->busy_image < 0; });
}

bool composer_start(Composer* c) {
    c->busy_image = -1;
    c->thread = platform_thread_start(composer_main, c);
    return c->thread != nullptr;
}

// Finishes the waiting jobs, then ends the thread. It never blocks on anything but its own lock
// and the writer's queue lock, so the wait ends.
void composer_stop(Composer* c) {
    if (!c->thread) return;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->quit = true;
    }
    c->signal.notify_all();
    while (!platform_thread_wait(c->thread, 1000)) {
    }
    platform_thread_release(c->thread);
    c->thread = nullptr;
}

// ---- the recording thread ----

ScreenRect pipeline_grab_rect(const RecordingWork* w, ViewRect view, int margin);

// Set-up; false after a failure has been reported.
bool pipeline_setup(RecordingWork* w) {
    Recorder& r = g_recorder;
    w->pip_on = g_recording_settings.pip.load(std::memory_order_relaxed) != 0;
    zoom_camera_start(&w->camera, r.zoom_target.load(std::memory_order_relaxed));
    click_mark_reset(&w->click);
    w->current_image = -1;

    const CaptureRegion region = g_recording_settings.region;
    int32_t px = r.start_cursor_x, py = r.start_cursor_y;
    if (region.enabled) {
        px = region.x + region.w / 2;
        py = region.y + region.h / 2;
    }
    ScreenCaptureOpenError open_error = SCREEN_CAPTURE_OPEN_OK;
    const ScreenCaptureOpening opening{&r.stop_requested, &r.asking_user};
    w->capture = screen_capture_open(px, py, &w->monitor, &open_error, &opening);
    if (!w->capture) {
        // Stopped while the desktop asked the user: nothing recorded, and no failure either.
        if (open_error != SCREEN_CAPTURE_STOPPED) recorder_fail(screen_capture_open_error_text(open_error));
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

    Composer& c = w->composer;
    c.band = pipeline_alloc((int64_t)w->out.w * COMPOSE_BAND_ROWS);
    c.rows_taken = true;
    c.frame = pipeline_alloc((int64_t)w->out.w * w->out.h);
    c.camera_copy = pipeline_alloc(CAMERA_COPY_PIXELS);
    c.tile = pipeline_alloc((int64_t)w->out.w * w->out.h);
    c.scratch_ready = compose_scratch_init(&c.scratch, w->out.w, w->out.h);
    if (!c.band || !c.frame || !c.camera_copy || !c.tile || !c.scratch_ready) {
        recorder_fail(REC_TEXT_OUT_OF_MEMORY);
        return false;
    }

    MediaWriterError writer_error = MEDIA_WRITER_OK;
    const auto choice = (MediaWriterChoice)g_recording_settings.encoder.load(std::memory_order_relaxed);
    w->writer = r.path[0] ? media_writer_create(r.path, &writer_error, choice) : nullptr;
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
    const bool sys = g_recording_settings.sys.load(std::memory_order_relaxed) != 0;
    const bool mic = g_recording_settings.mic.load(std::memory_order_relaxed) != 0;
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
            // A writer that takes fewer tracks (one, for Media Foundation's MPEG-4 sink) still
            // gets the source in the mix, which would otherwise stay silent; without a mix the
            // source is left out.
            if (!w->mix_on) continue;
            stream = AUDIO_TRACK_MIX_ONLY;
        }
        audio_track_init(&w->tracks[w->track_count++], loopback, stream, w->writer, w->mix_on ? &w->mix : nullptr);
    }
    if (!media_writer_begin(w->writer)) {
        recorder_fail(REC_TEXT_ENCODER_REFUSED);
        return false;
    }
    c.writer = w->writer;
    c.out_w = w->out.w;
    c.out_h = w->out.h;
    c.fps = r.fps;
    c.monitor_w = m.width;
    c.monitor_h = m.height;
    c.pip_on = w->pip_on;
    if (!composer_start(&c)) {
        recorder_fail(REC_TEXT_NO_THREAD);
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
    // The first desktop picture is there before the first slot, so the video never opens on
    // black. The composer's band is touched once here too, as the capture touched its images:
    // a first touch costs far more than the work on those pages, and the composer would pay it
    // within the first frames. The whole frame (for a writer that takes only whole frames), the
    // tile and the camera copy (only with the webcam) are left to their first use.
    memset(w->composer.band, 0, (size_t)w->out.w * COMPOSE_BAND_ROWS * 4);
    ZoomInputs still{r.zoom_target.load(std::memory_order_relaxed), nullptr, nullptr,
                     ZoomCrop{w->crop.x, w->crop.y, w->crop.w, w->crop.h}};
    const ScreenRect first =
        pipeline_grab_rect(w, camera_step(&w->camera, 0.0f, w->camera.cam_x, w->camera.cam_y, still), GRAB_MARGIN);
    // (A grab that fails here is left to the frame loop, which knows how to regain access.)
    ScreenImage picture{};
    if (screen_capture_grab(w->capture, 0, first, &picture) == SCREEN_CAPTURE_NEW_IMAGE) {
        w->current_image = 0;
        w->current = picture;
    }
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
    // Regaining may free the images; the composer must be done with them first.
    composer_let_go(&w->composer);
    w->current_image = -1;
    for (int attempt = 0; attempt < REGAIN_ATTEMPTS; attempt++) {
        if (g_recorder.stop_requested.load()) break;
        platform_sleep_ms(REGAIN_PAUSE_MS);
        if (screen_capture_regain(w->capture)) return true;
    }
    recorder_fail(REC_TEXT_CAPTURE_LOST);
    return false;
}

// What of the monitor the view needs: its footprint with a margin, kept to the crop. A zoomed
// view resting on the crop's edge has filter taps reaching a pixel past it; they read the
// crop's edge pixels instead, so nothing outside the region (its border on screen, for one)
// tints the video's edge. Margin 0 is what the view reads; the grab adds GRAB_MARGIN.
ScreenRect pipeline_grab_rect(const RecordingWork* w, ViewRect view, int margin) {
    ImageRect need = scale_view_footprint(view, w->monitor.width, w->monitor.height, margin);
    const int32_t x0 = std::max(w->crop.x, 0), y0 = std::max(w->crop.y, 0);
    const int32_t x1 = std::min(w->crop.x + w->crop.w, w->monitor.width);
    const int32_t y1 = std::min(w->crop.y + w->crop.h, w->monitor.height);
    int32_t a = std::max(need.x, x0), b = std::max(need.y, y0);
    int32_t c = std::min(need.x + need.w, x1), d = std::min(need.y + need.h, y1);
    if (c - a < 2 || d - b < 2) return ScreenRect{need.x, need.y, need.w, need.h};
    return ScreenRect{a, b, c - a, d - b};
}

bool rect_contains(const ScreenRect& outer, const ScreenRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

enum GrabOutcome { GRAB_DONE, GRAB_REGAINED, GRAB_FAILED, GRAB_ENDED };

// Grabs rect into a free image and makes it the current picture; *moment is when it shows (the
// middle of the grab). A lost desktop is regained (that slot goes without a frame); a failure
// is reported; a capture the user ended from the desktop ends the recording as a stop.
GrabOutcome pipeline_grab(RecordingWork* w, ScreenRect rect, double slot_time, double* moment) {
    const int index = composer_free_image(&w->composer, w->current_image);
    ScreenImage picture{};
    const double asked = clock_seconds();
    ScreenCaptureResult result = screen_capture_grab(w->capture, index, rect, &picture);
    if (result == SCREEN_CAPTURE_ACCESS_LOST) {
        w->late_slots++;
        return pipeline_regain(w) ? GRAB_REGAINED : GRAB_FAILED;
    }
    if (result == SCREEN_CAPTURE_ENDED) return GRAB_ENDED;
    if (result != SCREEN_CAPTURE_NEW_IMAGE) {
        recorder_fail(REC_TEXT_CAPTURE_LOST);
        return GRAB_FAILED;
    }
    w->current_image = index;
    w->current = picture;
    const double done = clock_seconds();
    const double delay = done - slot_time;
    w->grabs++;
    w->grab_delay_sum += delay;
    w->grab_delay_max = std::max(w->grab_delay_max, delay);
    w->grab_delay_buckets[std::clamp((int)(delay * 2000), 0, 127)]++;
    *moment = 0.5 * (asked + done);
    return GRAB_DONE;
}

// Takes slot M at its time: the picture first (grabbed now unless the last one still shows
// the view), then the pointer and the camera, and hands it all to the composer. The grab goes
// first because each request to a busy desktop waits its turn: asked second, the picture would
// come a whole round trip later. Its part of the monitor follows from the camera stepped with
// the pointer of the slot before; the margin around it covers the camera's motion within one
// slot, and in the rare case it does not, the part is grabbed again. False when the recording
// ends here: after a reported failure, or the capture ended by the user from the desktop.
bool pipeline_take_slot(RecordingWork* w, double now, double slot_time, bool last) {
    Recorder& r = g_recorder;
    const float dt = (float)(now - w->last_time);
    const ZoomCrop crop{w->crop.x, w->crop.y, w->crop.w, w->crop.h};
    const int32_t zoom_target = r.zoom_target.load(std::memory_order_relaxed);

    // The view as the last known pointer would move it, on copies of the camera and the pan.
    ZoomCamera guess_camera = w->camera;
    std::atomic<int32_t> guess_pan_x{r.pan_x.load(std::memory_order_relaxed)};
    std::atomic<int32_t> guess_pan_y{r.pan_y.load(std::memory_order_relaxed)};
    const ViewRect guess =
        camera_step(&guess_camera, dt, (float)(w->mouse_x - w->monitor.left), (float)(w->mouse_y - w->monitor.top),
                    ZoomInputs{zoom_target, &guess_pan_x, &guess_pan_y, crop});
    const ScreenRect wanted = pipeline_grab_rect(w, guess, GRAB_MARGIN);
    double moment = -1;  // when the picture shows; -1: reused, it still shows the view now
    if (w->current_image >= 0 && rect_contains(w->current.rect, wanted) &&
        !screen_capture_changed(w->capture, wanted)) {
        w->reused++;
    } else {
        const GrabOutcome got = pipeline_grab(w, wanted, slot_time, &moment);
        if (got != GRAB_DONE) return got == GRAB_REGAINED;
    }

    bool left = false;
    int32_t x, y;
    if (screen_capture_pointer(w->capture, &x, &y, &left)) {
        w->mouse_x = x;
        w->mouse_y = y;
    }
    const float mx = (float)(w->mouse_x - w->monitor.left);
    const float my = (float)(w->mouse_y - w->monitor.top);
    const ViewRect view = camera_step(&w->camera, dt, mx, my, ZoomInputs{zoom_target, &r.pan_x, &r.pan_y, crop});
    const float elapsed = (float)(now - r.clock_origin);
    click_mark_detect(&w->click, elapsed, mx, my, left);
    w->last_time = now;
    if (!rect_contains(w->current.rect, pipeline_grab_rect(w, view, 0))) {
        w->regrabs++;
        const GrabOutcome got = pipeline_grab(w, pipeline_grab_rect(w, view, GRAB_MARGIN), slot_time, &moment);
        if (got != GRAB_DONE) return got == GRAB_REGAINED;
    }

    if (moment >= 0) {
        // A grab held up (the desktop busy, this thread kept from running) shows a later
        // moment than its slot's. Shown in that slot, a change would appear early against the
        // sound by as much as the grab was late; up to AV_EARLY_MAX that is accepted, beyond it
        // the picture takes the first slot that shows it no more than that early (never one
        // that starts after the moment), and the slots in between go without a frame.
        const int32_t shown = pipeline_slot_for(moment);
        if (shown > w->slot) {
            w->slow_grab_slots += shown - w->slot;
            w->slot = shown;
        }
    }

    FrameJob job{};
    job.slot = w->slot;
    job.image = w->current_image;
    job.picture = w->current;
    job.view = view;
    job.click = w->click;
    job.overlays.elapsed = elapsed;
    job.overlays.mouse_x = mx;
    job.overlays.mouse_y = my;
    job.overlays.left_down = left;
    job.overlays.clicks = g_recording_settings.clicks.load(std::memory_order_relaxed) != 0;
    job.overlays.round = g_recording_settings.round.load(std::memory_order_relaxed) != 0;
    job.last = last;
    composer_post(&w->composer, job);
    return true;
}

// Passes over the slots whose time went by while the thread could not run, so the video keeps
// to the wall clock and loses single slots rather than running behind and then jumping.
double pipeline_skip_late(RecordingWork* w, double now, double slot_time) {
    const int32_t behind = (int32_t)std::floor((now - slot_time) * g_recorder.fps);
    if (behind <= 0) return slot_time;
    w->slot += behind;
    w->late_slots += behind;
    return pipeline_slot_time(w->slot);
}

void pipeline_loop(RecordingWork* w) {
    Recorder& r = g_recorder;
    // A timed recording holds exactly its slots; its last one is taken like a stop's last frame.
    const int32_t limit = r.seconds_limit > 0 ? (int32_t)std::llround(r.seconds_limit * r.fps) : 0;
    while (!r.stop_requested.load()) {
        if (limit > 0 && w->slot >= limit) {
            w->limit_reached = true;
            return;
        }
        if (w->composer.write_failed.load()) {
            recorder_fail(REC_TEXT_WRITE_FAILED);
            return;
        }
        double slot_time = pipeline_slot_time(w->slot);
        const double now = clock_seconds();
        if (slot_time > now) {
            // Rounded up: waking a little after the slot's time costs nothing, spinning through
            // the last millisecond would cost a few per cent of a core.
            const int wait = std::min((int)std::ceil((slot_time - now) * 1000), WAIT_SLICE_MS);
            ScreenCaptureResult result = screen_capture_wait(w->capture, wait);
            if (result == SCREEN_CAPTURE_ACCESS_LOST) {
                if (!pipeline_regain(w)) return;
            } else if (result == SCREEN_CAPTURE_ENDED) {
                // The user stopped it from the desktop: the last frame taken is the last there is.
                return;
            } else if (result == SCREEN_CAPTURE_ERROR) {
                recorder_fail(REC_TEXT_CAPTURE_LOST);
                return;
            }
            continue;
        }
        slot_time = pipeline_skip_late(w, now, slot_time);
        if (limit > 0 && w->slot >= limit) continue;
        if (!pipeline_take_slot(w, now, slot_time, limit > 0 && w->slot + 1 >= limit)) return;
        w->slot++;
    }
    // The stop: one more frame, taken now, so the video lasts until the moment of the stop (a
    // stop during set-up still makes no frame at all).
    if (w->slot > 0 && r.state.load() != REC_FAILED) {
        const double now = clock_seconds();
        const double slot_time = pipeline_skip_late(w, now, pipeline_slot_time(w->slot));
        pipeline_take_slot(w, now, slot_time, true);
        w->slot++;
    }
}

// The teardown, in its fixed order. Returns false when some audio thread outlived its
// wait (then the writer and the tracks must stay alive until it ends).
bool pipeline_teardown(RecordingWork* w) {
    Recorder& r = g_recorder;
    // The frame in hand is finished before anything it uses goes away.
    composer_stop(&w->composer);
    // The tracks run to the end of the recording (now, or the end of the last frame if that
    // is later): each audio thread first captures what the server still holds up to there,
    // then all are told to stop. After frames that stalled before the stop the sound goes
    // on to it, as the picture would have.
    // A timed recording ends at its length exactly, however late this thread got here.
    const double end = w->limit_reached ? r.clock_origin + r.seconds_limit
                                        : std::max(clock_seconds(),
                                                   r.clock_origin + (r.fps > 0 ? (double)r.frames.load() / r.fps : 0.0));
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
        r.writer_name.store(media_writer_name(w->writer));
        // The count shown to the user is what the file holds; slots without a frame are
        // dropped ones (taken too late, replaced by a newer one, or no room to encode them).
        r.frames.exchange(media_writer_video_frames(w->writer));
        r.dropped_late.store(w->late_slots);
        r.dropped_slow_grab.store(w->slow_grab_slots);
        r.dropped_composer.store(w->composer.replaced.load());
        r.dropped_encoder.store(media_writer_dropped_video_frames(w->writer));
        r.frames_dropped.store(r.dropped_late.load() + r.dropped_slow_grab.load() + r.dropped_composer.load() +
                               r.dropped_encoder.load());
        if (!complete && r.state.load() != REC_FAILED && r.path[0]) recorder_fail(REC_TEXT_WRITE_FAILED);
    }
    r.frames_reused.store(w->reused);
    r.grabs_repeated.store(w->regrabs);
    if (w->grabs > 0) {
        r.grab_delay_mean_us.store((int32_t)(w->grab_delay_sum / (double)w->grabs * 1e6));
        r.grab_delay_max_us.store((int32_t)(w->grab_delay_max * 1e6));
        int64_t seen = 0;
        int bucket = 0;
        while (bucket < 127 && (seen += w->grab_delay_buckets[bucket]) * 100 < w->grabs * 99) bucket++;
        r.grab_delay_p99_us.store((bucket + 1) * 500);
    }
    screen_capture_close(w->capture);
    w->capture = nullptr;
    Composer& c = w->composer;
    free(c.band);
    free(c.frame);
    free(c.camera_copy);
    free(c.tile);
    c.frame = c.camera_copy = c.tile = nullptr;
    if (c.scratch_ready) compose_scratch_free(&c.scratch);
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
    // In 64 bits: a region's far edge may lie beyond what 32 bits hold.
    const int64_t left = std::max<int64_t>(rx, 0), top = std::max<int64_t>(ry, 0);
    const int64_t right = std::min<int64_t>((int64_t)rx + rw, monitor_w);
    const int64_t bottom = std::min<int64_t>((int64_t)ry + rh, monitor_h);
    if (right - left < 16 || bottom - top < 16) return whole;
    return PipelineCrop{(int32_t)left, (int32_t)top, (int32_t)(right - left), (int32_t)(bottom - top)};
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
