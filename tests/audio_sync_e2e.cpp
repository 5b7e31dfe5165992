// End to end: beeps played at the same instants as full-screen flashes meet in the recorded
// file. Runs the recording driver on the real X and audio servers, decodes the file with ffmpeg.
#include "platform/clock.h"
#include "tests/audio_test_support.h"
#include "tests/recording_test_util.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace rec_test;

namespace {

const std::string DRIVER = KELO_RECORDING_DRIVER;
constexpr int PAIRS = 5;

struct SyncCase {
    const char* name;
    const char* held_server;  // environment variable naming a server process held up mid-way, or null
    // How far a beep may land from where it was heard. The pulse server held up skips what it
    // could not deliver, which the capture tells at once. PipeWire's graph held up catches up on
    // part of the time it lost, and right after, its figures for the test's player and for the
    // capture differ by up to about 40 ms: which of the two is right cannot be told from here.
    double spacing_bound;
};

class AudioSyncE2E : public ::testing::TestWithParam<SyncCase> {};

// Holds the server process up for 0.3 s, as a busy machine or a debugger would.
void hold_server(const char* variable) {
    const char* pid = getenv(variable);
    ASSERT_NE(pid, nullptr) << variable;
    kill(atoi(pid), SIGSTOP);
    platform_sleep_ms(300);
    kill(atoi(pid), SIGCONT);
}

}  // namespace

// Beeps played at the same instants as full-screen flashes meet in the file; with the sound
// server held up between the second and third pair, the beeps after it still do. A server held
// up skips what it could not deliver, and sound placed by where it stood before would land up
// to the skip early for seconds.
TEST_P(AudioSyncE2E, BeepsAndFlashesMeetInTheFile) {
    REC_TEST_REQUIRE_SERVERS();
    const SyncCase sc = GetParam();
    std::string home = temp_home();
    ASSERT_FALSE(home.empty());
    FlashWindow* flash = flash_window_open();
    ASSERT_NE(flash, nullptr);

    BeepFeeder feeder;
    ASSERT_TRUE(beep_feeder_start(&feeder));

    // A small region keeps the encoder ahead on a busy machine: a dropped video frame would show
    // a flash late and blame the audio for it.
    Child c = spawn({DRIVER, "--seconds", "9", "--set", "zoom=0", "--set", "mic=0", "--region", "0,0,640,360"},
                    {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, true);
    std::string line = read_line_starting(c, "recording ", 60, "result ");
    ASSERT_FALSE(line.empty()) << "the recording did not start";

    // Each pair: ask for a beep, wait until it is heard, flash the screen at that instant.
    double scheduling[PAIRS];  // flash shown minus beep heard, as far as this test can tell
    double heard_at[PAIRS];
    double begin = platform_monotonic_seconds();
    for (int k = 0; k < PAIRS; k++) {
        if (sc.held_server && k == 2) {
            // Between two pairs, clear of the last beep.
            while (platform_monotonic_seconds() < begin + 1.0 + 1.2 * 1.5) platform_sleep_ms(5);
            hold_server(sc.held_server);
            // The test's own beeps were held up too: a fresh player knows when it plays again.
            beep_feeder_stop(&feeder);
            ASSERT_TRUE(beep_feeder_start(&feeder));
        }
        // The pairs after a hold come a second after it at the earliest: the capture takes a
        // skip for one only once it has held half a second (a busy server's delivery can lag
        // as long), and sound in between may still be early by it.
        double due = begin + 1.0 + 1.2 * k + (k >= 2 ? 0.8 : 0.0);
        while (platform_monotonic_seconds() < due) platform_sleep_ms(5);
        const BeepFlash pair = flash_with_beep(&feeder, flash, k % 2 == 0);
        heard_at[k] = pair.heard;
        scheduling[k] = pair.shown - pair.heard;
    }
    std::string result = read_line_starting(c, "result ", 120);
    wait_child(c);
    beep_feeder_stop(&feeder);
    flash_window_close(flash);
    std::string path = field(result, "path");
    ASSERT_EQ(field(result, "state"), "0") << result;
    printf("[ %s ]\n", result.c_str());

    // Flashes: the first frame of each change of a patch's brightness, away from the centre
    // where the recording draws the pointer.
    std::vector<double> flashes = flash_frame_times(path, 200, 200);
    std::vector<double> beeps = beep_starts(decode_audio(path, 0));
    ASSERT_EQ((int)flashes.size(), PAIRS) << "flashes seen in the video";
    ASSERT_EQ((int)beeps.size(), PAIRS) << "beeps heard in the system-sound track";

    for (int k = 0; k < PAIRS; k++) {
        // On a busy machine this test itself may flash late; the recording answers only for
        // the offset with that lateness taken out.
        double offset = beeps[k] - flashes[k] + scheduling[k];
        printf("[ pair %d ] flash in frame at %.3f s, beep at %.3f s: offset %+.1f ms (the test flashed %.1f ms "
               "after the beep was heard)\n",
               k, flashes[k], beeps[k], offset * 1e3, scheduling[k] * 1e3);
        EXPECT_LE(std::fabs(offset), 0.050) << "pair " << k;
    }
    // The beeps spread over five seconds: in the track they keep the spacing they were heard
    // with, or the track drifts or jumps (the flashes cannot tell: a frame shows them up to a
    // slot late). When each beep was heard is itself known only to the server's latency reports,
    // which wander by several milliseconds, so the bound leaves room for that.
    for (int k = 1; k < PAIRS; k++) {
        double spacing_error = (beeps[k] - beeps[0]) - (heard_at[k] - heard_at[0]);
        printf("[ beep %d ] spacing from the first beep off by %+.1f ms\n", k, spacing_error * 1e3);
        EXPECT_LE(std::fabs(spacing_error), sc.spacing_bound) << "beep " << k;
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

INSTANTIATE_TEST_SUITE_P(Servers, AudioSyncE2E,
                         ::testing::Values(SyncCase{"Steady", nullptr, 0.020},
                                           SyncCase{"PulseServerHeldUp", "KELO_TEST_PIPEWIRE_PULSE_PID", 0.020},
                                           SyncCase{"PipewireHeldUp", "KELO_TEST_PIPEWIRE_PID", 0.050}),
                         [](const ::testing::TestParamInfo<SyncCase>& i) { return std::string(i.param.name); });
