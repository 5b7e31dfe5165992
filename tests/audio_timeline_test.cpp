// Placing captured packets on the recording's time line: continuity, steering against drift,
// jumps over real gaps, and the writer's time units. Pure; runs anywhere.
#include "recorder/audio_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace {

constexpr double RATE = 48000.0;

struct LineRun {
    int64_t max_abs_error = 0;  // placed minus true position, worst case, frames
    int64_t final_error = 0;
    int64_t gaps_and_overlaps = 0;  // sum of |position - end of previous packet|
    int64_t largest_step = 0;
};

// Feeds `seconds` of 480-frame packets whose true start is `true_start(frame)` and whose
// measured start adds uniform noise of +-noise_ms.
template <typename TrueStart>
LineRun run_line(AudioTimeline* line, double seconds, double noise_ms, TrueStart true_start, int packet = 480) {
    std::mt19937 random(1234);
    std::uniform_real_distribution<double> noise(-noise_ms, noise_ms);
    LineRun run;
    int64_t previous_end = 0;
    bool first = true;
    for (int64_t f = 0; f < (int64_t)(seconds * RATE); f += packet) {
        double truth = true_start(f);
        int64_t position = audio_timeline_place(line, truth + noise(random) * RATE / 1000.0, packet);
        int64_t error = position - std::llround(truth);
        if (std::llabs(error) > run.max_abs_error) run.max_abs_error = std::llabs(error);
        run.final_error = error;
        if (!first) {
            int64_t step = std::llabs(position - previous_end);
            run.gaps_and_overlaps += step;
            if (step > run.largest_step) run.largest_step = step;
        }
        first = false;
        previous_end = position + packet;
    }
    return run;
}

}  // namespace

TEST(AudioTimeline, FirstPacketAnchorsAtItsMeasuredPosition) {
    AudioTimeline line;
    audio_timeline_reset(&line);
    EXPECT_EQ(audio_timeline_place(&line, 1234.4, 480), 1234);
    EXPECT_EQ(audio_timeline_place(&line, 1234.4 + 480, 480), 1234 + 480);
    EXPECT_EQ(line.jumps, 0);
}

TEST(AudioTimeline, JitteredPacketsAreLaidEndToEnd) {
    AudioTimeline line;
    audio_timeline_reset(&line);
    // A steady clock measured with +-3 ms of jitter (what the pulse server's figures show).
    LineRun run = run_line(&line, 20.0, 3.0, [](int64_t f) { return 5000.0 + (double)f; });
    EXPECT_EQ(line.jumps, 0);
    EXPECT_LE(run.gaps_and_overlaps, 0) << "steady packets must stay exactly contiguous";
    EXPECT_LE(run.max_abs_error, 3 * 48 + 1) << "never further off than the first measurement";
}

struct DriftCase {
    double ppm;  // device clock against the monotonic clock
    double seconds;
};

class AudioTimelineDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(AudioTimelineDrift, FollowsADriftingDeviceClockInSingleFrames) {
    const DriftCase c = GetParam();
    AudioTimeline line;
    audio_timeline_reset(&line);
    // Frame f was really captured at f * (1 + ppm) frames of monotonic time.
    LineRun run = run_line(&line, c.seconds, 2.0, [&](int64_t f) { return (double)f * (1.0 + c.ppm * 1e-6); });
    EXPECT_EQ(line.jumps, 0);
    // The dead band plus the smoothing lag: never more than 6 ms away from the truth.
    EXPECT_LE(run.max_abs_error, 6 * 48) << "drift " << c.ppm << " ppm";
    EXPECT_LE(std::llabs(run.final_error), AUDIO_TIMELINE_DEAD_BAND_FRAMES + 2 * 48);
    // Steering moves at most 1 frame + 0.2 % of a 480-frame packet at a time.
    EXPECT_LE(run.largest_step, 1);
    double expected_steps = std::fabs(c.ppm) * 1e-6 * c.seconds * RATE;
    EXPECT_LE((double)run.gaps_and_overlaps, expected_steps + 2 * AUDIO_TIMELINE_DEAD_BAND_FRAMES);
}

INSTANTIATE_TEST_SUITE_P(Drifts, AudioTimelineDrift,
                         ::testing::Values(DriftCase{0, 30}, DriftCase{100, 60}, DriftCase{-100, 60},
                                           DriftCase{500, 60}, DriftCase{-1000, 60}));

struct JumpCase {
    const char* name;
    double jump_ms;  // sudden change of the measured start against the laid line
    bool jumps;      // re-anchored at once (true) or steered (false)
};

class AudioTimelineJump : public ::testing::TestWithParam<JumpCase> {};

TEST_P(AudioTimelineJump, RealGapsJumpSmallOffsetsAreSteered) {
    const JumpCase c = GetParam();
    AudioTimeline line;
    audio_timeline_reset(&line);
    int64_t f = 0;
    for (; f < 48000; f += 480) audio_timeline_place(&line, (double)f, 480);
    double shifted = (double)f + c.jump_ms * 48.0;
    int64_t position = audio_timeline_place(&line, shifted, 480);
    if (c.jumps) {
        EXPECT_EQ(line.jumps, 1) << c.name;
        EXPECT_EQ(position, std::llround(shifted)) << c.name;
    } else {
        EXPECT_EQ(line.jumps, 0) << c.name;
        EXPECT_LE(std::llabs(position - f), 1) << c.name << ": at most one frame per packet";
    }
}

INSTANTIATE_TEST_SUITE_P(Jumps, AudioTimelineJump,
                         ::testing::Values(JumpCase{"data lost (200 ms later)", 200, true},
                                           JumpCase{"device suspended (2 s later)", 2000, true},
                                           JumpCase{"clock went back 100 ms", -100, true},
                                           JumpCase{"10 ms late", 10, false},
                                           JumpCase{"10 ms early", -10, false},
                                           JumpCase{"just under the jump limit", 49, false}));

TEST(AudioTimeline, AnOffFirstMeasurementIsSteeredAwayWithinSeconds) {
    AudioTimeline line;
    audio_timeline_reset(&line);
    // The first packet is measured 20 ms late, every later one exactly.
    int64_t first = audio_timeline_place(&line, 20 * 48.0, 480);
    EXPECT_EQ(first, 20 * 48);
    int64_t position = 0;
    int64_t f = 480;
    for (; f < 48000 * 20; f += 480) position = audio_timeline_place(&line, (double)f, 480);
    EXPECT_EQ(line.jumps, 0);
    EXPECT_LE(std::llabs(position - (f - 480)), AUDIO_TIMELINE_DEAD_BAND_FRAMES);
}

TEST(AudioTimeline, WriterTimesConvertBackToTheSamePosition) {
    const int64_t positions[] = {0, 1, 2, 3, 47, 48, 479, 480, 47999, 48000, 48001, 172800000, 1234567891};
    for (int64_t p : positions) {
        int64_t time = audio_position_to_time(p);
        // The writer may round to nearest or truncate; both must land on p.
        int64_t rounded = (int64_t)std::llround((double)time * 48000.0 / 1e7);
        int64_t truncated = (time * 48000) / 10000000;
        EXPECT_EQ(rounded, p) << p;
        EXPECT_EQ(truncated, p) << p;
    }
}
