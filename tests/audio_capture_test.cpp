// The pulse capture backend against a real server (tools/with-servers.sh): format, whole and
// unduplicated data, capture times of known sounds, silence, and quiet refusals.
#include "platform/audio_capture.h"

#include "platform/clock.h"
#include "tests/audio_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int RATE = 48000;

// Plays `samples` into the default sink in 10 ms pieces, then lets it drain. The player keeps a
// quarter second queued: with less it can run dry now and then, and the sink then plays zeros
// into the middle of the signal.
bool play_into_system(const std::vector<int16_t>& samples) {
    TestPlayer player;
    if (!test_player_open(&player, nullptr, 250)) return false;
    int frames = (int)samples.size() / 2;
    for (int at = 0; at < frames; at += 480) {
        int n = frames - at < 480 ? frames - at : 480;
        if (!test_player_write(&player, samples.data() + (size_t)at * 2, n)) return false;
    }
    test_player_close(&player);
    return true;
}

// Largest distance between a packet's time and the time the frame count since the first packet
// gives it: how far the stamps wander from a continuous stream.
double worst_stamp_wander(const std::vector<CapturedPacket>& packets) {
    double worst = 0;
    for (const CapturedPacket& p : packets) {
        double continuous = packets[0].time + (double)(p.first - packets[0].first) / RATE;
        worst = std::fmax(worst, std::fabs(p.time - continuous));
    }
    return worst;
}

// Four graph cycles of 256 frames: how far around a departure the server made two readers of one
// source may differ.
constexpr int64_t SERVER_BREAK_SLACK = 1024;

void expect_increasing_times(const std::vector<CapturedPacket>& packets) {
    for (size_t i = 1; i < packets.size(); i++)
        ASSERT_GT(packets[i].time, packets[i - 1].time) << "packet " << i;
}

}  // namespace

struct SourceCase {
    const char* name;
    AudioSource source;
    int seconds;
    const char* server_source;  // the pulse source the capture records (tools/with-servers.sh)
};

class AudioCaptureWhole : public ::testing::TestWithParam<SourceCase> {};

TEST_P(AudioCaptureWhole, DeliversEveryFrameOnceInFormat) {
    REQUIRE_AUDIO_SERVER();
    const SourceCase c = GetParam();
    AudioCapture* capture = audio_capture_open(c.source, nullptr, nullptr);
    ASSERT_NE(capture, nullptr) << c.name;
    SourceTap tap;
    ASSERT_TRUE(source_tap_start(&tap, c.server_source)) << c.server_source;
    CaptureRecorder rec;
    capture_recorder_start(&rec, capture);
    platform_sleep_ms(200);

    const int frames = c.seconds * RATE;
    std::vector<int16_t> ramp = audio_make_ramp(frames);
    // Half a second of silence first: a new playback stream on PipeWire's pulse server can
    // stutter while it starts, and the stutter must not fall into the signal.
    std::vector<int16_t> signal((size_t)RATE, 0);
    signal.insert(signal.end(), ramp.begin(), ramp.end());
    if (c.source == AUDIO_SOURCE_SYSTEM) {
        ASSERT_TRUE(play_into_system(signal));
    } else {
        std::string wav = "/tmp/kelo-audio-ramp-" + std::to_string(getpid()) + ".wav";
        ASSERT_TRUE(test_write_wav(wav, signal));
        int pid = test_feed_microphone(wav);
        ASSERT_GT(pid, 0) << "paplay could not be started";
        test_wait_process(pid, (c.seconds + 8) * 1000);
        unlink(wav.c_str());
    }
    platform_sleep_ms(300);
    capture_recorder_stop(&rec);
    audio_capture_close(capture);
    source_tap_stop(&tap);

    ASSERT_FALSE(rec.ended);
    ASSERT_FALSE(rec.packets.empty());
    ASSERT_FALSE(tap.failed);
    RampMatch served = audio_find_ramp(tap.samples);
    ASSERT_GE(served.start, 0) << c.name << ": the server never delivered the played signal";
    RampMatch match = audio_find_ramp(rec.samples);
    ASSERT_GE(match.start, 0) << c.name << ": the played signal never arrived";
    // Every frame once and in order, and the frames the server delivered: a lost or doubled
    // frame breaks the run, and after the signal started nothing but it and silence arrives.
    // Now and then PipeWire loses a graph cycle of the player's stream, or fills it with silence
    // or one channel's silence, and each reader of the source may see that cycle differently:
    // around such a departure in the tap, and only there, the capture may differ from it.
    const RampReading captured = audio_read_ramp(rec.samples, match.start);
    const RampReading delivered = audio_read_ramp(tap.samples, served.start);
    auto server_departed_near = [&](int64_t index) {
        for (int64_t d : delivered.departures)
            if (index >= d - SERVER_BREAK_SLACK && index <= d + SERVER_BREAK_SLACK) return true;
        return false;
    };
    for (size_t k = 1; k < captured.frames.size(); k++)
        ASSERT_GT(captured.frames[k], captured.frames[k - 1]) << c.name << ": ramp frame " << captured.frames[k]
                                                              << " came again or out of order";
    std::vector<char> in_capture((size_t)frames, 0), in_delivery((size_t)frames, 0);
    for (int64_t i : captured.frames) {
        ASSERT_TRUE(i >= 0 && i < frames) << c.name << ": a frame that was never played, ramp index " << i;
        in_capture[(size_t)i] = 1;
    }
    for (int64_t i : delivered.frames)
        if (i >= 0 && i < frames) in_delivery[(size_t)i] = 1;
    int64_t differ = 0, first_differ = -1;
    for (int64_t i = 0; i < frames; i++) {
        if (in_capture[(size_t)i] == in_delivery[(size_t)i] || server_departed_near(i)) continue;
        if (differ++ == 0) first_differ = i;
    }
    const bool holds = differ > 0 && in_capture[(size_t)first_differ];
    EXPECT_EQ(differ, 0) << c.name << ": the capture " << (holds ? "holds" : "lacks") << " ramp frame "
                         << first_differ << " and " << differ - 1 << " more, unlike the server's delivery; "
                         << audio_describe_break(rec.samples, match);
    for (int64_t f : captured.foreign)
        EXPECT_TRUE(server_departed_near(f)) << c.name << ": frames that are no ramp frames where ramp frame " << f
                                             << " was due";
    if (!delivered.departures.empty())
        printf("[ %s ] the server itself departed from the signal %zu times, first where ramp frame %lld was due\n",
               c.name, delivered.departures.size(), (long long)delivered.departures[0]);
    expect_increasing_times(rec.packets);
    double wander = worst_stamp_wander(rec.packets);
    printf("[ %s ] %zu packets, %lld frames, stamps within %.2f ms of a continuous stream; the player left "
           "%lld silent frames in and %lld in place of the signal\n",
           c.name, rec.packets.size(), (long long)(rec.samples.size() / 2), wander * 1e3,
           (long long)match.silent_inside, (long long)match.replaced);
    // A server that lost frames of the signal had stalled, and the times it captures at move with
    // it (times across a stall are the timing test's below): only a server that lost nothing is
    // held to one continuous stream.
    if (delivered.lost == 0) {
        EXPECT_LT(wander, 0.030) << "packet times must follow the frames, not the reads";
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, AudioCaptureWhole,
                         ::testing::Values(SourceCase{"system sound", AUDIO_SOURCE_SYSTEM, 5, "kelo_sys.monitor"},
                                           SourceCase{"microphone", AUDIO_SOURCE_MICROPHONE, 3, "kelo_mic"}),
                         [](const ::testing::TestParamInfo<SourceCase>& i) {
                             return i.param.source == AUDIO_SOURCE_SYSTEM ? std::string("System")
                                                                          : std::string("Microphone");
                         });

struct TimingCase {
    const char* name;
    int max_pause_ms;  // the reader stalls up to this long after each packet, so packets pile up
    const char* held_server;  // environment variable naming a server process held up mid-way
    int hold_ms;
    double bound;  // how far a click may land from when it was played (see audio_sync_e2e)
};

class AudioCaptureTiming : public ::testing::TestWithParam<TimingCase> {};

// Clicks played at known monotonic times land at those times: the time a click was handed to
// the server plus the player's own latency is when it was played.
TEST_P(AudioCaptureTiming, ClicksLandWhenTheyWerePlayed) {
    REQUIRE_AUDIO_SERVER();
    const TimingCase c = GetParam();
    AudioCapture* capture = audio_capture_open(AUDIO_SOURCE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(capture, nullptr);
    CaptureRecorder rec;
    rec.max_pause_ms = c.max_pause_ms;
    capture_recorder_start(&rec, capture);

    TestPlayer player;
    ASSERT_TRUE(test_player_open(&player, nullptr, 40));
    const int clicks = 6;
    std::vector<double> written, played;
    int16_t piece[240 * 2];
    bool held = false;
    const double start = platform_monotonic_seconds();
    double due = start + 0.5;  // the next click
    while ((int)written.size() < clicks || platform_monotonic_seconds() < due) {
        for (int16_t& s : piece) s = 0;
        const double now = platform_monotonic_seconds();
        // A click goes out only where the player can tell when it will be played.
        const double latency = (int)written.size() < clicks && now >= due ? test_player_latency(&player) : 0;
        if (latency > 0) {
            double at = platform_monotonic_seconds();
            for (int i = 0; i < 48; i++) piece[i * 2] = piece[i * 2 + 1] = 20000;
            written.push_back(at);
            played.push_back(at + latency);
            due += 0.5;
        } else if (latency < 0 && now > due + 0.1) {
            // A player that ran dry on a busy machine cannot say when it plays: a fresh one can.
            ASSERT_TRUE(test_player_restart(&player));
        }
        ASSERT_TRUE(test_player_write(&player, piece, 240));
        if (c.held_server && !held && now >= start + 1.2) {
            held = true;
            const char* pid = getenv(c.held_server);
            ASSERT_NE(pid, nullptr) << c.held_server;
            kill(atoi(pid), SIGSTOP);
            platform_sleep_ms(c.hold_ms);
            kill(atoi(pid), SIGCONT);
            // The test's own player was held up too: its figures say nothing any more. The
            // clicks go on a second after the server runs again: the capture takes a skip for
            // one only once it has held half a second (see audio_sync_e2e).
            ASSERT_TRUE(test_player_restart(&player));
            due = std::fmax(due, platform_monotonic_seconds() + 1.0);
        }
    }
    test_player_close(&player);
    platform_sleep_ms(400);
    capture_recorder_stop(&rec);
    audio_capture_close(capture);

    ASSERT_FALSE(rec.ended);
    expect_increasing_times(rec.packets);
    std::vector<double> stamps;
    for (int64_t i = 0, last = -RATE; i < (int64_t)rec.samples.size() / 2; i++) {
        if (rec.samples[i * 2] <= 10000 || i - last <= RATE / 10) continue;
        last = i;
        size_t p = 0;
        while (p + 1 < rec.packets.size() && rec.packets[p + 1].first <= i) p++;
        stamps.push_back(rec.packets[p].time + (double)(i - rec.packets[p].first) / RATE);
    }
    // A server that is held up, or skips under load, may lose a click with the rest of what it
    // could not deliver: each click heard is matched with the one played nearest to it (they
    // are half a second apart), and most must be heard.
    double worst = 0, sum = 0;
    int heard = 0;
    for (int k = 0; k < clicks; k++) {
        const double* nearest = nullptr;
        for (const double& stamp : stamps)
            if (!nearest || std::fabs(stamp - played[k]) < std::fabs(*nearest - played[k])) nearest = &stamp;
        if (!nearest || std::fabs(*nearest - played[k]) > 0.25) {
            printf("[ %s ] click %d: not heard\n", c.name, k);
            continue;
        }
        const double offset = *nearest - played[k];
        printf("[ %s ] click %d: stamped %+.2f ms from when it was played (%.2f ms after it was written)\n",
               c.name, k, offset * 1e3, (*nearest - written[k]) * 1e3);
        heard++;
        sum += offset;
        worst = std::fmax(worst, std::fabs(offset));
        // Causality: nothing is captured before it was handed to the server.
        EXPECT_GT(*nearest, written[k] - 0.005) << "click " << k;
    }
    printf("[ %s ] %d of %d heard, mean offset %+.2f ms, worst %.2f ms\n", c.name, heard, clicks,
           heard ? sum / heard * 1e3 : 0.0, worst * 1e3);
    EXPECT_GE(heard, clicks - 2);
    EXPECT_LE((int)stamps.size(), clicks) << "something else was heard as a click";
    // The player's and the capture's latency figures each wander by a few ms. The stamps may
    // rightly jump where the server skipped what it could not deliver.
    EXPECT_LT(worst, c.bound);
}

INSTANTIATE_TEST_SUITE_P(Readers, AudioCaptureTiming,
                         ::testing::Values(TimingCase{"prompt reader", 0, nullptr, 0, 0.020},
                                           TimingCase{"stalling reader", 300, nullptr, 0, 0.020},
                                           TimingCase{"pulse server held up", 0, "KELO_TEST_PIPEWIRE_PULSE_PID", 300, 0.020},
                                           TimingCase{"pipewire held up", 0, "KELO_TEST_PIPEWIRE_PID", 300, 0.050}),
                         [](const ::testing::TestParamInfo<TimingCase>& i) {
                             std::string name;
                             for (const char* p = i.param.name; *p; p++)
                                 if (*p != ' ') name += (char)(p == i.param.name || p[-1] == ' ' ? toupper(*p) : *p);
                             return name;
                         });

TEST(AudioCapture, NothingPlayingGivesContinuousSilence) {
    REQUIRE_AUDIO_SERVER();
    AudioCapture* capture = audio_capture_open(AUDIO_SOURCE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(capture, nullptr);
    CaptureRecorder rec;
    double start = platform_monotonic_seconds();
    capture_recorder_start(&rec, capture);
    platform_sleep_ms(1000);
    capture_recorder_stop(&rec);
    double elapsed = platform_monotonic_seconds() - start;
    audio_capture_close(capture);
    ASSERT_FALSE(rec.packets.empty());
    for (int16_t s : rec.samples) ASSERT_EQ(s, 0);
    // The stream keeps running through silence: about as many frames as time passed.
    double captured = (double)rec.samples.size() / 2 / RATE;
    EXPECT_GT(captured, elapsed - 0.15);
    EXPECT_LT(captured, elapsed + 0.05);
    expect_increasing_times(rec.packets);
}

namespace {
struct OpenAttempt {
    AudioSource source;
    const char* device;
    const std::atomic<int32_t>* stop;
    AudioCapture* result;
    double seconds;
};
void open_attempt(void* arg) {
    OpenAttempt* a = (OpenAttempt*)arg;
    double t = platform_monotonic_seconds();
    a->result = audio_capture_open(a->source, a->device, a->stop);
    a->seconds = platform_monotonic_seconds() - t;
}
}  // namespace

struct RefusalCase {
    const char* name;
    const char* pulse_server;  // null: the test server
    AudioSource source;
    const char* device;
    bool stop_set;
};

class AudioCaptureRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AudioCaptureRefusal, FailsQuietlyWithNothingOpen) {
    const RefusalCase c = GetParam();
    if (!c.pulse_server) REQUIRE_AUDIO_SERVER();
    ScopedEnv server("PULSE_SERVER", c.pulse_server ? c.pulse_server : getenv("PULSE_SERVER"));
    std::atomic<int32_t> stop{c.stop_set ? 1 : 0};
    OpenAttempt attempt{c.source, c.device, &stop, nullptr, 0};
    std::string printed = test_capture_stderr(open_attempt, &attempt);
    EXPECT_EQ(attempt.result, nullptr) << c.name;
    audio_capture_close(attempt.result);
    EXPECT_EQ(printed, "") << c.name;
    printf("[ %s ] refused after %.1f ms\n", c.name, attempt.seconds * 1e3);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AudioCaptureRefusal,
    ::testing::Values(
        RefusalCase{"no server (system)", "unix:/nonexistent/kelo/native", AUDIO_SOURCE_SYSTEM, nullptr, false},
        RefusalCase{"no server (microphone)", "unix:/nonexistent/kelo/native", AUDIO_SOURCE_MICROPHONE, nullptr,
                    false},
        RefusalCase{"unknown microphone", nullptr, AUDIO_SOURCE_MICROPHONE, "kelo_no_such_source", false},
        RefusalCase{"unknown output", nullptr, AUDIO_SOURCE_SYSTEM, "kelo_no_such_sink", false},
        RefusalCase{"microphone that is a monitor", nullptr, AUDIO_SOURCE_MICROPHONE, "kelo_sys.monitor", false},
        RefusalCase{"stop already requested", nullptr, AUDIO_SOURCE_SYSTEM, nullptr, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return "Case" + std::to_string(i.index); });

TEST(AudioCapture, NamedDevicesOpen) {
    REQUIRE_AUDIO_SERVER();
    AudioCapture* sys = audio_capture_open(AUDIO_SOURCE_SYSTEM, "kelo_sys", nullptr);
    EXPECT_NE(sys, nullptr);
    AudioCapture* mic = audio_capture_open(AUDIO_SOURCE_MICROPHONE, "kelo_mic", nullptr);
    EXPECT_NE(mic, nullptr);
    AudioPacket packet;
    bool sys_got = false, mic_got = false;
    for (int i = 0; i < 100 && !(sys_got && mic_got); i++) {
        if (sys && audio_capture_read(sys, &packet, 10) == AUDIO_READ_PACKET) sys_got = true;
        if (mic && audio_capture_read(mic, &packet, 10) == AUDIO_READ_PACKET) mic_got = true;
    }
    EXPECT_TRUE(sys_got);
    EXPECT_TRUE(mic_got);
    audio_capture_close(sys);
    audio_capture_close(mic);
    audio_capture_close(nullptr);
    EXPECT_EQ(audio_capture_read(nullptr, &packet, 0), AUDIO_READ_ENDED);
}

TEST(AudioCapture, AStreamEndedByTheServerReportsEnded) {
    REQUIRE_AUDIO_SERVER();
    AudioCapture* capture = audio_capture_open(AUDIO_SOURCE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(capture, nullptr);
    AudioPacket packet;
    int packets = 0;
    for (int i = 0; i < 100 && packets < 5; i++)
        if (audio_capture_read(capture, &packet, 10) == AUDIO_READ_PACKET) packets++;
    ASSERT_EQ(packets, 5);
    ASSERT_EQ(test_kill_own_record_streams(), 1);
    AudioReadResult result = AUDIO_READ_PACKET;
    for (int i = 0; i < 300 && result != AUDIO_READ_ENDED; i++) result = audio_capture_read(capture, &packet, 10);
    EXPECT_EQ(result, AUDIO_READ_ENDED);
    EXPECT_EQ(audio_capture_read(capture, &packet, 10), AUDIO_READ_ENDED);
    audio_capture_close(capture);
}
