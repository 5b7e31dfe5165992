// Helpers for the audio tests: a player that feeds the private pulse server, a reader that
// collects what a capture delivers, and a media writer that records what audio threads write.
#pragma once
#include "platform/audio_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MediaWriter;

// True when a pulse server is there to test against (PULSE_SERVER set, as tools/with-servers.sh does).
bool audio_test_server_available();
// True when the test servers were promised (KELO_TEST_SERVERS=1): then a missing one is a failure.
bool audio_test_servers_promised();

// Skips a test without an audio server, or fails it when the server was promised.
#define REQUIRE_AUDIO_SERVER()                                                              \
    do {                                                                                   \
        if (!audio_test_server_available()) {                                              \
            if (audio_test_servers_promised()) FAIL() << "test servers promised but no PULSE_SERVER"; \
            GTEST_SKIP() << "no audio server (run under tools/with-servers.sh)";          \
        }                                                                                  \
    } while (0)

// Frame i of the test ramp: left counts up from 1, right is its complement, so a lost, doubled
// or reordered frame anywhere shows as a break in the sequence.
inline int16_t audio_ramp_left(int64_t i) { return (int16_t)(uint16_t)((i + 1) & 0xFFFF); }
inline int16_t audio_ramp_right(int64_t i) { return (int16_t)~audio_ramp_left(i); }
std::vector<int16_t> audio_make_ramp(int frames);

// Where the ramp starts in `samples` and how far it runs in order. A player that runs dry for a
// moment leaves silence in the signal, either inserted (the ramp goes on after it) or in place of
// ramp frames (the ramp goes on as many frames later): both are the player's doing and are
// accepted; any other break, such as a lost or doubled frame, ends the match.
struct RampMatch {
    int64_t start;          // first frame of the ramp, -1 when not found
    int64_t length;         // ramp frames accounted for from there on (found or replaced)
    int64_t silent_inside;  // silent (or held) frames inserted between ramp frames, and after the last
    int64_t replaced;       // ramp frames the player replaced by silence
    int64_t end;            // frame index in the samples where the match stopped
};
// Where the ramp broke and what came instead, for a failure message.
std::string audio_describe_break(const std::vector<int16_t>& samples, const RampMatch& match);
// held: a frame that repeats the ramp frame before it counts as inserted, like silence (the
// audio thread holds a frame over a steering step); otherwise it breaks the ramp.
RampMatch audio_find_ramp(const std::vector<int16_t>& samples, bool held = false);

// A pulse playback stream into a sink (null: the default sink) with a short buffer, fed from a
// thread: silence, with sounds inserted at requested times.
struct TestPlayer {
    void* simple = nullptr;  // pa_simple*
    std::string sink;
    int buffer_ms = 0;
};
bool test_player_open(TestPlayer* player, const char* sink, int buffer_ms);
// A fresh stream in place of the old one, whose figures a server held up (or a player that ran
// dry) left meaningless; what was queued is dropped.
bool test_player_restart(TestPlayer* player);
// Writes the samples (blocking while the server's buffer is full).
bool test_player_write(TestPlayer* player, const int16_t* samples, int frames);
// Seconds until a frame written now is played.
// Seconds until what is written now is played; negative when the server cannot say (an
// error, or a stream that ran dry).
double test_player_latency(TestPlayer* player);
void test_player_close(TestPlayer* player);

// Feeds a sink in real time, 10 ms at a time, so that its queue (and with it the
// doubt about when a frame is heard) stays small; on request (beep_wanted) the next pieces are
// a 100 ms 1 kHz beep, and the time that beep is heard (platform_monotonic_seconds) is
// published in beep_heard_at.
struct BeepFeeder {
    TestPlayer player;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> beep_wanted{false};
    std::atomic<bool> ready{false};  // the player can tell when a beep will be heard
    std::atomic<double> beep_heard_at{0};
    std::vector<int16_t> beep;
};
// Plays into `sink`, or the default sink when it is null; a player that ran dry and is opened
// again plays into the same one.
bool beep_feeder_start(BeepFeeder* feeder, const char* sink = nullptr);
void beep_feeder_stop(BeepFeeder* feeder);
// A full-screen override-redirect window on its own X connection (DISPLAY), black at first, for
// the flash that goes with a beep. Xlib stays out of this header: its macros break gtest.
struct FlashWindow;
FlashWindow* flash_window_open();
// Paints the window white or black; returns when the change reached the screen (the middle of
// sending it and the server's answer, platform_monotonic_seconds).
double flash_window_show(FlashWindow* flash, bool white);
void flash_window_close(FlashWindow* flash);
// Asks the feeder for a beep, waits until it is heard and flashes the screen at that instant.
// Returns when the beep was heard and when the flash reached the screen (a busy machine may
// flash late).
struct BeepFlash {
    double heard, shown;
};
BeepFlash flash_with_beep(BeepFeeder* feeder, FlashWindow* flash, bool white);

// The starts of the beeps in a 48 kHz track: where loud sound begins after at least 0.2 s
// without any, in seconds.
std::vector<double> beep_starts(const std::vector<int16_t>& sound);

// Plays a 16-bit stereo 48 kHz file into "kelo_mic_feed", which the test microphone "kelo_mic"
// hears (tools/with-servers.sh). Returns the player's process id, or -1.
int test_feed_microphone(const std::string& wav_path);
// Writes a 16-bit stereo 48 kHz WAV file of the samples followed by 2 s of silence.
bool test_write_wav(const std::string& path, const std::vector<int16_t>& samples);
// Waits for a spawned process (up to timeout_ms, then kills it).
void test_wait_process(int pid, int timeout_ms);

// Reads a capture on its own thread, keeping every sample and packet.
struct CapturedPacket {
    double time;
    double read_at;   // platform_monotonic_seconds() when read returned it
    int64_t first;    // index of its first frame in `samples`
    int frames;
    bool silent;
};
struct CaptureRecorder {
    AudioCapture* capture = nullptr;
    std::atomic<int32_t> stop{0};
    std::thread thread;
    std::vector<int16_t> samples;
    std::vector<CapturedPacket> packets;
    int max_pause_ms = 0;  // after about one read in 20, pause a random 0..max ms: packets pile up
    bool ended = false;    // the capture reported AUDIO_READ_ENDED
};
void capture_recorder_start(CaptureRecorder* rec, AudioCapture* capture);
void capture_recorder_stop(CaptureRecorder* rec);

// A second, plain recording of a pulse source beside the capture under test: what the server
// itself delivered. PipeWire now and then loses a graph cycle of a playing stream, and a break
// the tap shows as well is the server's, not the capture's.
struct SourceTap {
    void* simple = nullptr;  // pa_simple*
    std::atomic<bool> quit{false};
    std::thread thread;
    std::vector<int16_t> samples;
    bool failed = false;  // a read failed: the samples stop there
};
bool source_tap_start(SourceTap* tap, const char* source);
void source_tap_stop(SourceTap* tap);
// A recording of the ramp read from its start: the ramp frames it holds, by index in the order
// they came (a frame's left value names it modulo 65536, the sequence unwraps it), and where it
// departs from a plain run of the ramp: silence inside it, a jump, or frames that are no ramp
// frames. Each departure is given as the ramp index that was due there.
struct RampReading {
    std::vector<int64_t> frames;
    std::vector<int64_t> departures;
    std::vector<int64_t> foreign;  // the departures that are runs of frames no ramp frame
    int64_t lost = 0;              // ramp frames it skipped (lost, or replaced by silence or foreign frames)
};
RampReading audio_read_ramp(const std::vector<int16_t>& samples, int64_t start);

// What an audio thread wrote through the media writer.
struct WrittenPacket {
    int stream;
    int64_t time;
    int frames;
};
struct WriterLog {
    std::mutex mutex;
    std::vector<WrittenPacket> packets;
    std::vector<int16_t> samples;
    int streams_added = 0;
};
// The MediaWriter the recording writer hands out; its log collects every write.
MediaWriter* test_writer_create(WriterLog* log);
void test_writer_release(MediaWriter* writer);

// Ends this process's recording streams from the server side, as a server restart or an
// unplugged device would; returns how many were ended.
int test_kill_own_record_streams();

// Scoped change of an environment variable, restored on destruction.
struct ScopedEnv {
    std::string name;
    bool had = false;
    std::string old;
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
};

// Runs fn with stderr captured; returns what was printed.
std::string test_capture_stderr(void (*fn)(void*), void* arg);
