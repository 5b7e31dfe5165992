// The audio thread against a real pulse server, writing into a recording media writer: what it
// writes, where on the recording's clock, and that it ends quietly when it cannot capture.
#include "recorder/audio_capture.h"

#include "platform/clock.h"
#include "platform/media_writer.h"
#include "platform/thread.h"
#include "tests/audio_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

constexpr int RATE = 48000;
constexpr int STOP_WAIT_MS = 3000;  // the recording thread's wait for an audio thread

struct ThreadRun {
    WriterLog log;
    MediaWriter* writer = nullptr;
    AudioTrack track{};
    PlatformThread* thread = nullptr;
};

void start_track(ThreadRun* run, int loopback, double origin) {
    run->writer = test_writer_create(&run->log);
    uint32_t stream = 0;
    ASSERT_TRUE(add_audio_stream(run->writer, AUDIO_LABEL_SYSTEM, true, &stream));
    audio_track_init(&run->track, loopback, stream, run->writer, nullptr);
    run->track.clock_origin.store(origin);
    audio_stop.store(0);
    run->thread = platform_thread_start(audio_thread, &run->track);
    ASSERT_NE(run->thread, nullptr);
}

// Sets the stop flag and waits as the recording thread does; true when the thread ended in time.
bool stop_track(ThreadRun* run) {
    audio_stop.store(1);
    bool ended = platform_thread_wait(run->thread, STOP_WAIT_MS);
    if (ended) platform_thread_release(run->thread);
    run->thread = nullptr;
    return ended;
}

// Checks the written packets are increasing and laid end to end; returns the largest gap or
// overlap between neighbours and adds up all of them in *total.
int64_t check_written_line(const WriterLog& log, uint32_t stream, int64_t* total = nullptr) {
    int64_t previous_end = -1, largest = 0, sum = 0;
    for (const WrittenPacket& p : log.packets) {
        EXPECT_EQ(p.stream, (int)stream);
        EXPECT_GE(p.time, 0);
        int64_t position = (int64_t)std::llround((double)p.time * RATE / 1e7);
        if (previous_end >= 0) {
            EXPECT_GT(position, previous_end - p.frames) << "packets go backwards";
            int64_t step = std::llabs(position - previous_end);
            sum += step;
            if (step > largest) largest = step;
        }
        previous_end = position + p.frames;
    }
    if (total) *total = sum;
    return largest;
}

// Recording position (frames) of a given frame index of the written samples.
int64_t written_position_of(const WriterLog& log, int64_t index) {
    int64_t at = 0;
    for (const WrittenPacket& p : log.packets) {
        if (index < at + p.frames) return (int64_t)std::llround((double)p.time * RATE / 1e7) + (index - at);
        at += p.frames;
    }
    return -1;
}

}  // namespace

TEST(AudioThread, AddsAStreamThroughTheWriter) {
    WriterLog log;
    MediaWriter* writer = test_writer_create(&log);
    uint32_t a = 99, b = 99;
    EXPECT_TRUE(add_audio_stream(writer, AUDIO_LABEL_SYSTEM, true, &a));
    EXPECT_TRUE(add_audio_stream(writer, AUDIO_LABEL_MICROPHONE, false, &b));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_FALSE(add_audio_stream(nullptr, AUDIO_LABEL_SYSTEM, true, &a));
    EXPECT_FALSE(add_audio_stream(writer, AUDIO_LABEL_SYSTEM, true, nullptr));
    test_writer_release(writer);
}

TEST(AudioThread, WritesTheSystemSoundContinuouslyOnTheRecordingClock) {
    REQUIRE_AUDIO_SERVER();
    ThreadRun run;
    double origin = platform_monotonic_seconds();
    start_track(&run, 1, origin);
    platform_sleep_ms(300);

    // Play half a second of silence (a new player may stutter as it starts), then a 3 s ramp; its
    // first frame is played at its write plus the player's latency.
    const int frames = 3 * RATE;
    std::vector<int16_t> ramp((size_t)RATE * 2, 0);
    std::vector<int16_t> signal = audio_make_ramp(frames);
    ramp.insert(ramp.end(), signal.begin(), signal.end());
    TestPlayer player;
    ASSERT_TRUE(test_player_open(&player, nullptr, 30));
    // Written at the pace it plays, so that the player's queue, and with it the uncertainty of
    // when a frame is played, stays small.
    double played = 0;
    double begin = platform_monotonic_seconds();
    for (int at = 0; at < frames + RATE; at += 480) {
        double due = begin + (double)at / RATE;
        double now = platform_monotonic_seconds();
        if (due > now + 0.005) platform_sleep_ms((int)((due - now) * 1000) - 5);
        // When the ramp's first frame (written one second in) is played, from the first piece
        // from there on whose playing time the player can tell.
        if (at >= RATE && played == 0) {
            double latency = test_player_latency(&player);
            if (latency > 0) played = platform_monotonic_seconds() + latency - (double)(at - RATE) / RATE;
        }
        ASSERT_TRUE(test_player_write(&player, ramp.data() + (size_t)at * 2, 480));
    }
    test_player_close(&player);
    platform_sleep_ms(300);
    ASSERT_TRUE(stop_track(&run)) << "the audio thread must end within the recording's wait";
    test_writer_release(run.writer);

    std::lock_guard<std::mutex> lock(run.log.mutex);
    ASSERT_FALSE(run.log.packets.empty());
    int64_t steered = 0;
    int64_t largest = check_written_line(run.log, run.track.stream, &steered);
    RampMatch match = audio_find_ramp(run.log.samples, true);
    ASSERT_GE(match.start, 0);
    EXPECT_EQ(match.length, frames);
    EXPECT_EQ(match.start + match.length + match.silent_inside, (int64_t)run.log.samples.size() / 2);
    double landed = (double)written_position_of(run.log, match.start) / RATE;
    double offset = landed - (played - origin);
    printf("[ thread ] %zu packets; ramp start lands %+.2f ms from when it was played; steered by %lld single "
           "frames in all\n",
           run.log.packets.size(), offset * 1e3, (long long)steered);
    EXPECT_LT(std::fabs(offset), 0.020);
    // Steering moves single frames; anything more would be a jump over a gap in the capture.
    EXPECT_LE(largest, 1);
}

TEST(AudioThread, MicrophoneTrackCarriesTheMicrophone) {
    REQUIRE_AUDIO_SERVER();
    ThreadRun run;
    start_track(&run, 0, platform_monotonic_seconds());
    platform_sleep_ms(200);
    const int frames = 2 * RATE;
    std::string wav = "/tmp/kelo-audio-thread-" + std::to_string(getpid()) + ".wav";
    // Half a second of silence first, as a new player may stutter while it starts.
    std::vector<int16_t> signal((size_t)RATE, 0);
    std::vector<int16_t> ramp = audio_make_ramp(frames);
    signal.insert(signal.end(), ramp.begin(), ramp.end());
    ASSERT_TRUE(test_write_wav(wav, signal));
    int pid = test_feed_microphone(wav);
    ASSERT_GT(pid, 0);
    test_wait_process(pid, 10000);
    unlink(wav.c_str());
    platform_sleep_ms(300);
    ASSERT_TRUE(stop_track(&run));
    test_writer_release(run.writer);
    std::lock_guard<std::mutex> lock(run.log.mutex);
    RampMatch match = audio_find_ramp(run.log.samples, true);
    ASSERT_GE(match.start, 0);
    EXPECT_EQ(match.length, frames);
    EXPECT_EQ(match.start + match.length + match.silent_inside, (int64_t)run.log.samples.size() / 2);
    EXPECT_LE(check_written_line(run.log, run.track.stream), 1);
}

// A writer that takes one sound track (Media Foundation's MPEG-4 sink) keeps the mix of both
// sources and refuses their own tracks: the microphone then feeds the mix alone, and nothing is
// written anywhere but into the mix.
TEST(AudioThread, ASourceWithoutATrackOfItsOwnStillFeedsTheMix) {
    REQUIRE_AUDIO_SERVER();
    ThreadRun run;
    run.writer = test_writer_create(&run.log);
    uint32_t mix_stream = 0;
    ASSERT_TRUE(add_audio_stream(run.writer, AUDIO_LABEL_MIX, true, &mix_stream));
    AudioMix mix{};
    ASSERT_TRUE(audio_mix_init(&mix, run.writer, mix_stream));
    // The system sound has no thread here (its track was refused too and nothing plays).
    audio_mix_input_ended(&mix, AUDIO_MIX_INPUT_SYSTEM);
    audio_track_init(&run.track, 0, AUDIO_TRACK_MIX_ONLY, run.writer, &mix);
    run.track.clock_origin.store(platform_monotonic_seconds());
    audio_stop.store(0);
    run.thread = platform_thread_start(audio_thread, &run.track);
    ASSERT_NE(run.thread, nullptr);
    platform_sleep_ms(200);
    const int frames = RATE;
    std::string wav = "/tmp/kelo-audio-mix-only-" + std::to_string(getpid()) + ".wav";
    std::vector<int16_t> signal((size_t)RATE, 0);
    std::vector<int16_t> ramp = audio_make_ramp(frames);
    signal.insert(signal.end(), ramp.begin(), ramp.end());
    ASSERT_TRUE(test_write_wav(wav, signal));
    int pid = test_feed_microphone(wav);
    ASSERT_GT(pid, 0);
    test_wait_process(pid, 10000);
    unlink(wav.c_str());
    platform_sleep_ms(300);
    ASSERT_TRUE(stop_track(&run));
    audio_mix_finish(&mix);
    audio_mix_free(&mix);
    test_writer_release(run.writer);
    std::lock_guard<std::mutex> lock(run.log.mutex);
    ASSERT_FALSE(run.log.packets.empty()) << "the mix stayed silent";
    for (const WrittenPacket& p : run.log.packets) EXPECT_EQ(p.stream, (int)mix_stream);
    RampMatch match = audio_find_ramp(run.log.samples, true);
    ASSERT_GE(match.start, 0) << "the microphone is not in the mix";
    EXPECT_EQ(match.length, frames);
}

TEST(AudioThread, AudioCapturedBeforeTheOriginIsCutNotShifted) {
    REQUIRE_AUDIO_SERVER();
    ThreadRun run;
    // The recording's clock starts 0.3 s after the thread: everything before is cut, and the
    // first packet written starts exactly at the origin.
    start_track(&run, 1, platform_monotonic_seconds() + 0.3);
    platform_sleep_ms(800);
    ASSERT_TRUE(stop_track(&run));
    test_writer_release(run.writer);
    std::lock_guard<std::mutex> lock(run.log.mutex);
    ASSERT_FALSE(run.log.packets.empty());
    EXPECT_EQ(run.log.packets.front().time, 0);
    check_written_line(run.log, run.track.stream);
    int64_t total = 0;
    for (const WrittenPacket& p : run.log.packets) total += p.frames;
    EXPECT_LT(total, RATE * 6 / 10) << "only what was captured after the origin";
}

TEST(AudioThread, ASourceLostMidRecordingIsReopenedAndTheGapKept) {
    REQUIRE_AUDIO_SERVER();
    ThreadRun run;
    double origin = platform_monotonic_seconds();
    start_track(&run, 1, origin);
    platform_sleep_ms(1000);
    ASSERT_EQ(test_kill_own_record_streams(), 1);
    platform_sleep_ms(2000);
    double stopped = platform_monotonic_seconds();
    ASSERT_TRUE(stop_track(&run));
    test_writer_release(run.writer);

    std::lock_guard<std::mutex> lock(run.log.mutex);
    ASSERT_FALSE(run.log.packets.empty());
    int64_t previous_end = -1, gap = 0, gap_at = 0;
    for (const WrittenPacket& p : run.log.packets) {
        int64_t position = (int64_t)std::llround((double)p.time * RATE / 1e7);
        if (previous_end >= 0 && position - previous_end > gap) {
            gap = position - previous_end;
            gap_at = position;
        }
        previous_end = position + p.frames;
    }
    printf("[ thread ] source lost at 1.0 s: a gap of %.0f ms up to %.2f s, capture went on to %.2f s of %.2f s\n",
           gap * 1e3 / RATE, (double)gap_at / RATE, (double)previous_end / RATE, stopped - origin);
    // Gone for at least the reopen interval, back well before the end, and still on the clock.
    EXPECT_GE(gap, RATE * 4 / 10);
    EXPECT_LE(gap, RATE * 3 / 2);
    EXPECT_LT(gap_at, (int64_t)((stopped - origin - 0.5) * RATE));
    EXPECT_NEAR((double)previous_end / RATE, stopped - origin, 0.1);
}

namespace {
struct QuietRun {
    ThreadRun* run;
    bool ended;
};
void run_quietly(void* arg) {
    QuietRun* q = (QuietRun*)arg;
    start_track(q->run, q->run->track.loopback, platform_monotonic_seconds());
    // No stop request: a thread that cannot capture must end by itself.
    q->ended = platform_thread_wait(q->run->thread, STOP_WAIT_MS);
    if (q->ended) platform_thread_release(q->run->thread);
    q->run->thread = nullptr;
}
}  // namespace

struct QuietCase {
    const char* name;
    const char* pulse_server;
    int loopback;
};

class AudioThreadQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(AudioThreadQuiet, EndsAtOnceWithNothingWritten) {
    const QuietCase c = GetParam();
    ScopedEnv server("PULSE_SERVER", c.pulse_server);
    ThreadRun run;
    run.track.loopback = c.loopback;
    QuietRun q{&run, false};
    double t = platform_monotonic_seconds();
    std::string printed = test_capture_stderr(run_quietly, &q);
    printf("[ %s ] thread ended after %.1f ms\n", c.name, (platform_monotonic_seconds() - t) * 1e3);
    EXPECT_TRUE(q.ended) << c.name;
    EXPECT_EQ(printed, "") << c.name;
    std::lock_guard<std::mutex> lock(run.log.mutex);
    EXPECT_TRUE(run.log.packets.empty()) << c.name;
    test_writer_release(run.writer);
}

INSTANTIATE_TEST_SUITE_P(NoServer, AudioThreadQuiet,
                         ::testing::Values(QuietCase{"system, no server", "unix:/nonexistent/kelo/native", 1},
                                           QuietCase{"microphone, no server", "unix:/nonexistent/kelo/native", 0},
                                           QuietCase{"system, server address garbage", "tcp:[::1:x", 1}),
                         [](const ::testing::TestParamInfo<QuietCase>& i) { return "Case" + std::to_string(i.index); });

TEST(AudioThread, StopRequestedBeforeStartWritesNothing) {
    REQUIRE_AUDIO_SERVER();
    WriterLog log;
    MediaWriter* writer = test_writer_create(&log);
    AudioTrack track;
    audio_track_init(&track, 1, 1, writer, nullptr);
    track.clock_origin.store(platform_monotonic_seconds());
    audio_stop.store(1);
    PlatformThread* thread = platform_thread_start(audio_thread, &track);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(platform_thread_wait(thread, STOP_WAIT_MS));
    platform_thread_release(thread);
    EXPECT_TRUE(log.packets.empty());
    test_writer_release(writer);
}
