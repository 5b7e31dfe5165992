// The mix of system sound and microphone (the default track with both sources): sums on one
// time line, written as far as both inputs came, never twice, never lost to a lagging or
// ended input. Written through the audio tests' recording media writer.
#include "recorder/audio_capture.h"

#include "tests/audio_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int RATE = 48000;

struct MixRun {
    WriterLog log;
    MediaWriter* writer = test_writer_create(&log);
    AudioMix mix{};
    MixRun() { EXPECT_TRUE(audio_mix_init(&mix, writer, 1)); }
    ~MixRun() {
        audio_mix_free(&mix);
        test_writer_release(writer);
    }
    // Constant stereo packets, as an audio thread hands them over.
    void add(int input, int64_t position, int frames, int16_t value) {
        std::vector<int16_t> s((size_t)frames * 2, value);
        audio_mix_add(&mix, input, position, s.data(), frames);
    }
    int64_t written() const {
        int64_t n = 0;
        for (const WrittenPacket& p : log.packets) n += p.frames;
        return n;
    }
    int16_t at(int64_t frame) const { return log.samples[(size_t)frame * 2]; }
};

// The written packets follow each other without gap or overlap from position 0.
void expect_contiguous(const WriterLog& log) {
    int64_t next = 0;
    for (const WrittenPacket& p : log.packets) {
        EXPECT_EQ(p.stream, 1);
        EXPECT_EQ(p.time, audio_position_to_time(next));
        next += p.frames;
    }
}

}  // namespace

TEST(AudioMix, SumsBothInputsAsFarAsBothCame) {
    MixRun r;
    r.add(AUDIO_MIX_INPUT_SYSTEM, 0, 480, 1000);
    EXPECT_EQ(r.written(), 0) << "the microphone has not delivered yet";
    r.add(AUDIO_MIX_INPUT_MICROPHONE, 0, 240, 200);
    EXPECT_EQ(r.written(), 240);
    r.add(AUDIO_MIX_INPUT_MICROPHONE, 240, 480, -300);
    EXPECT_EQ(r.written(), 480);
    r.add(AUDIO_MIX_INPUT_SYSTEM, 480, 480, 50);
    EXPECT_EQ(r.written(), 720);
    audio_mix_finish(&r.mix);
    ASSERT_EQ(r.written(), 960);
    expect_contiguous(r.log);
    EXPECT_EQ(r.at(0), 1200);
    EXPECT_EQ(r.at(239), 1200);
    EXPECT_EQ(r.at(240), 700);
    EXPECT_EQ(r.at(479), 700);
    EXPECT_EQ(r.at(480), -250);
    EXPECT_EQ(r.at(719), -250);
    EXPECT_EQ(r.at(720), 50) << "after the microphone's end only the system sound";
    EXPECT_EQ(r.log.samples[1], 1200) << "both channels";
}

TEST(AudioMix, LoudSumsAreClippedNotWrapped) {
    MixRun r;
    r.add(AUDIO_MIX_INPUT_SYSTEM, 0, 100, 30000);
    r.add(AUDIO_MIX_INPUT_MICROPHONE, 0, 100, 30000);
    r.add(AUDIO_MIX_INPUT_SYSTEM, 100, 100, -30000);
    r.add(AUDIO_MIX_INPUT_MICROPHONE, 100, 100, -30000);
    ASSERT_EQ(r.written(), 200);
    EXPECT_EQ(r.at(0), 32767);
    EXPECT_EQ(r.at(150), -32768);
}

TEST(AudioMix, GapsAreSilenceAndOverlapsCountOnce) {
    MixRun r;
    r.add(AUDIO_MIX_INPUT_MICROPHONE, 0, 2000, 10);
    // The system sound starts late (a gap of 500 frames), then one packet overlaps the one
    // before it by 100 frames: its own track drops that part, so does the mix.
    r.add(AUDIO_MIX_INPUT_SYSTEM, 500, 500, 1000);
    r.add(AUDIO_MIX_INPUT_SYSTEM, 900, 500, 2000);
    EXPECT_EQ(r.written(), 1400);
    expect_contiguous(r.log);
    EXPECT_EQ(r.at(0), 10);
    EXPECT_EQ(r.at(499), 10);
    EXPECT_EQ(r.at(500), 1010);
    EXPECT_EQ(r.at(999), 1010);
    EXPECT_EQ(r.at(1000), 2010);
    EXPECT_EQ(r.at(1399), 2010);
}

TEST(AudioMix, AnEndedInputNoLongerHoldsItBack) {
    MixRun r;
    r.add(AUDIO_MIX_INPUT_SYSTEM, 0, 4800, 100);
    EXPECT_EQ(r.written(), 0);
    // The microphone's thread ended (no device): the mix is the system sound alone from here.
    audio_mix_input_ended(&r.mix, AUDIO_MIX_INPUT_MICROPHONE);
    EXPECT_EQ(r.written(), 4800);
    r.add(AUDIO_MIX_INPUT_SYSTEM, 4800, 480, 100);
    EXPECT_EQ(r.written(), 5280);
    expect_contiguous(r.log);
}

TEST(AudioMix, AnInputLaggingMoreThanTheRingCountsAsSilenceForTheOldestPart) {
    MixRun r;
    // The microphone delivers the first 0.1 s, then nothing while its server restarts; the
    // system sound goes on for 3 s. The mix holds at most 2 s of it back.
    r.add(AUDIO_MIX_INPUT_MICROPHONE, 0, 4800, 7);
    for (int64_t at = 0; at < 3 * RATE; at += 480) r.add(AUDIO_MIX_INPUT_SYSTEM, at, 480, 100);
    const int64_t held = 3 * RATE - r.written();
    EXPECT_LE(held, 2 * RATE);
    EXPECT_GE(r.written(), RATE - 480);
    EXPECT_EQ(r.at(0), 107);
    EXPECT_EQ(r.at(4800), 100);
    // Microphone sound for a time the mix has written already is left out; the rest counts.
    const int64_t out = r.written();
    r.add(AUDIO_MIX_INPUT_MICROPHONE, out - 480, 960, 7);
    audio_mix_finish(&r.mix);
    EXPECT_EQ(r.written(), 3 * RATE);
    expect_contiguous(r.log);
    EXPECT_EQ(r.at(out - 1), 100);
    EXPECT_EQ(r.at(out), 107);
    EXPECT_EQ(r.at(out + 479), 107);
    EXPECT_EQ(r.at(out + 480), 100);
}
