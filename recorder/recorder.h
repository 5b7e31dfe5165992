// The recording controller: starts and stops recordings and publishes their state, status
// text, frame count and recorded rectangle. Main thread; the recording thread writes back.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

enum RecordingState : int32_t {
    REC_IDLE = 0,
    REC_STARTING = 1,
    REC_RECORDING = 2,
    REC_FAILED = 3,
};

// The desktop rectangle being recorded. x, y, w, h are written before valid becomes 1 and
// stay unchanged until it returns to 0; read them only after seeing valid set and the
// state REC_RECORDING.
struct CaptureRect {
    std::atomic<int32_t> valid;
    int32_t x, y, w, h;
};

inline constexpr int RECORDER_STATUS_BYTES = 96;
// Room for the longest output folder the settings keep plus the file name.
inline constexpr int RECORDER_PATH_BYTES = 1024;
// Bounded waits: the recording thread at a new start and at exit.
inline constexpr int RECORDER_THREAD_WAIT_MS = 15000;

// The fixed status texts (the only texts the engine ever shows). The screen capture's set-up
// failures are named by the platform's capture backend (screen_capture_open_error_text), in
// the terms of that platform.
inline constexpr char REC_TEXT_NO_THREAD[] = "NO THREAD";
inline constexpr char REC_TEXT_OUT_OF_MEMORY[] = "OUT OF MEMORY";
inline constexpr char REC_TEXT_CANNOT_WRITE_FILE[] = "CANNOT WRITE FILE";
inline constexpr char REC_TEXT_NO_H264[] = "NO H.264 ENCODER";
inline constexpr char REC_TEXT_ENCODER_REFUSED[] = "ENCODER REFUSED";
inline constexpr char REC_TEXT_CAPTURE_LOST[] = "CAPTURE LOST";
inline constexpr char REC_TEXT_WRITE_FAILED[] = "WRITE FAILED";

struct PlatformThread;

struct Recorder {
    std::atomic<int32_t> state;           // a RecordingState; written by exchange only
    std::atomic<int32_t> stop_requested;  // set by recording_stop, polled by the thread
    PlatformThread* thread;               // current or last recording thread; main thread only
    // While recording: the slot index of the last frame handed to the encoder + 1; once the
    // recording has ended: the frames the file holds.
    std::atomic<int32_t> frames;
    char status[RECORDER_STATUS_BYTES];   // read after seeing REC_FAILED (or the thread ended)
    char path[RECORDER_PATH_BYTES];       // UTF-8 path of the current or last recording's file
    int32_t fps;                          // this recording's frame rate
    std::atomic<int32_t> zoom_target;     // wanted zoom in hundredths; the UI may store it any time
    std::atomic<int32_t> pan_x, pan_y;    // pan offsets in desktop pixels (added to atomically)
    int32_t start_cursor_x, start_cursor_y;
    CaptureRect capture_rect;
    double clock_origin;                  // clock_seconds() when the frame loop began (the first
                                          // frame's time); published before REC_RECORDING
    double seconds_limit;                 // a timed recording's length in seconds; 0: until stopped
    std::atomic<int32_t> asking_user;     // 1 while the desktop asks the user to allow the capture
    bool thread_overdue;                  // the held thread outlived a full bounded wait
    // Figures of the last recording, set before its thread ends:
    std::atomic<int32_t> frames_dropped;  // slots without a frame in the file, the sum of:
    std::atomic<int32_t> dropped_late;      //  passed over, the recording thread came too late
    std::atomic<int32_t> dropped_slow_grab; //  passed over, a grab held up past them showed a later moment
    std::atomic<int32_t> dropped_composer;  //  replaced by a newer slot before the composer got to it
    std::atomic<int32_t> dropped_encoder;   //  no room in the encoder's queue
    std::atomic<int32_t> frames_reused;   // frames showing the picture of the frame before, because
                                          // the desktop reported no change in the view since
    std::atomic<int32_t> grabs_repeated;  // grabs made again because the camera moved past the first
    std::atomic<int32_t> grab_delay_mean_us;  // from a slot's time to its grab being done
    std::atomic<int32_t> grab_delay_max_us;
    std::atomic<int32_t> grab_delay_p99_us;   // 99 % of the grabs were done within this (0.5 ms steps)
    // The writer that wrote the file (media_writer_name), null where the system has only one.
    std::atomic<const char*> writer_name;
};

extern Recorder g_recorder;

// Seconds on the monotonic clock: the time base of every sample of a recording.
double clock_seconds();

// Starts a recording at the given zoom factor unless one is running. When the previous
// recording thread does not end within the bounded wait, nothing starts: the state becomes
// REC_FAILED with "NO THREAD" (no later recording ever shares anything with that thread).
// With a seconds_limit the recording ends by itself once it holds that many seconds of video,
// counted from its first frame (not from a desktop's consent dialog before it).
void recording_start(float zoom, double seconds_limit = 0);
// Asks the running recording to end; returns at once.
void recording_stop();
// True while the state is REC_STARTING or REC_RECORDING. Any thread.
bool recording_is_active();
// At exit, after recording_stop: waits for the recording thread (bounded) and drops it.
void recording_join();
// The output folder: the `out` setting, else the Videos folder's "Kelo", else "Kelo";
// created if missing (failure ignored). False when the name does not fit.
bool recording_folder(char* out, size_t capacity);

// The file name for a start time: "kelo-YYYYMMDD-HHMMSS.mp4", or with "-2", "-3", ...
// before the extension when that name is taken in the folder. False when nothing fits.
bool recording_file_path(const char* folder, int year, int month, int day, int hour, int minute, int second,
                         char* out, size_t capacity);

// For the recording thread: writes a fixed status text, then the state REC_FAILED.
void recorder_fail(const char* text);
