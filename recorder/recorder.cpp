// The recording controller: output folder and file name, the shared recording values and
// the recording thread's life. Main thread (recording_is_active from any thread).
#include "recorder/recorder.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/screen_capture.h"
#include "platform/thread.h"
#include "recorder/capture_pipeline.h"
#include "recorder/recording_settings.h"

Recorder g_recorder;

double clock_seconds() { return platform_monotonic_seconds(); }

void recorder_fail(const char* text) {
    snprintf(g_recorder.status, sizeof g_recorder.status, "%s", text);
    g_recorder.state.exchange(REC_FAILED);
}

bool recording_folder(char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    int n;
    char videos[RECORDER_PATH_BYTES];
    if (g_recording_settings.out[0]) {
        n = snprintf(out, capacity, "%s", g_recording_settings.out);
    } else if (platform_videos_folder(videos, sizeof videos)) {
        n = snprintf(out, capacity, "%s%sKelo", videos, PLATFORM_PATH_SEPARATOR);
    } else {
        n = snprintf(out, capacity, "Kelo");
    }
    if (n < 0 || (size_t)n >= capacity) {
        out[0] = 0;
        return false;
    }
    platform_create_folder(out);
    return true;
}

bool recording_file_path(const char* folder, int year, int month, int day, int hour, int minute, int second,
                         char* out, size_t capacity) {
    // A second recording within the same second must not take the first one's name; the
    // writer also refuses to open an existing file, so a name taken meanwhile is never lost.
    for (int copy = 1; copy < 1000; copy++) {
        char suffix[8] = "";
        if (copy > 1) snprintf(suffix, sizeof suffix, "-%d", copy);
        int n = snprintf(out, capacity, "%s%skelo-%04d%02d%02d-%02d%02d%02d%s.mp4", folder, PLATFORM_PATH_SEPARATOR,
                         year, month, day, hour, minute, second, suffix);
        if (n < 0 || (size_t)n >= capacity) break;
        // Anything at the name counts, a link that points nowhere too: the writer never
        // follows one, so such a name is taken like any other.
        std::error_code error;
        if (std::filesystem::symlink_status(std::filesystem::u8path(out), error).type() ==
            std::filesystem::file_type::not_found)
            return true;
    }
    if (capacity) out[0] = 0;
    return false;
}

void recording_start(float zoom, double seconds_limit) {
    Recorder& r = g_recorder;
    if (r.thread) {
        int32_t state = r.state.load();
        if (state == REC_STARTING || state == REC_RECORDING) return;
        // A thread that already outlived one full wait is only checked, not waited for again,
        // so a stuck recording does not freeze the interface on every press.
        if (!platform_thread_wait(r.thread, r.thread_overdue ? 0 : RECORDER_THREAD_WAIT_MS)) {
            // It may still touch the recording values, the audio stop flag and its camera;
            // a new recording would share them, so none starts until it has ended.
            r.thread_overdue = true;
            recorder_fail(REC_TEXT_NO_THREAD);
            return;
        }
        platform_thread_release(r.thread);
        r.thread = nullptr;
        r.thread_overdue = false;
    }

    char folder[RECORDER_PATH_BYTES];
    bool have_folder = recording_folder(folder, sizeof folder);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (const std::tm* t = std::localtime(&now)) local = *t;
    // A name that cannot be formed leaves the path empty, and the writer then fails with
    // "CANNOT WRITE FILE" on the recording thread like any unwritable path.
    if (!have_folder || !recording_file_path(folder, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                             local.tm_hour, local.tm_min, local.tm_sec, r.path, sizeof r.path))
        r.path[0] = 0;

    r.fps = g_recording_settings.fps.load(std::memory_order_relaxed);
    if (r.fps <= 0) r.fps = 60;
    r.seconds_limit = seconds_limit > 0 ? seconds_limit : 0;
    r.asking_user.store(0);
    r.stop_requested.store(0);
    r.frames.exchange(0);
    r.frames_dropped.store(0);
    r.writer_name.store(nullptr);
    r.dropped_late.store(0);
    r.dropped_slow_grab.store(0);
    r.dropped_composer.store(0);
    r.dropped_encoder.store(0);
    r.frames_reused.store(0);
    r.grabs_repeated.store(0);
    r.grab_delay_mean_us.store(0);
    r.grab_delay_max_us.store(0);
    r.grab_delay_p99_us.store(0);
    r.status[0] = 0;
    r.zoom_target.store((int32_t)(zoom * 100 + 0.5f));
    r.pan_y.store(0);
    r.pan_x.store(0);
    int32_t x = 0, y = 0;
    screen_pointer_position(&x, &y);
    r.start_cursor_x = x;
    r.start_cursor_y = y;
    r.state.exchange(REC_STARTING);
    r.thread = platform_thread_start(recording_thread, nullptr);
    if (!r.thread) recorder_fail(REC_TEXT_NO_THREAD);
}

void recording_stop() { g_recorder.stop_requested.store(1); }

bool recording_is_active() {
    int32_t state = g_recorder.state.load();
    return state == REC_STARTING || state == REC_RECORDING;
}

void recording_join() {
    Recorder& r = g_recorder;
    if (!r.thread) return;
    if (!platform_thread_wait(r.thread, r.thread_overdue ? 0 : RECORDER_THREAD_WAIT_MS)) {
        // Kept, so that a later start still knows the old thread runs.
        r.thread_overdue = true;
        return;
    }
    platform_thread_release(r.thread);
    r.thread = nullptr;
    r.thread_overdue = false;
}
