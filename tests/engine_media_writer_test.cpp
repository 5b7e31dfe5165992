// The FFmpeg MP4 writer on its own: audio gaps and overlaps on the time line, stream order,
// refusing to replace a file, and writes after finalize. Files are checked with ffprobe.
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/media_writer.h"
#include "tests/recording_test_util.h"

using namespace rec_test;

namespace {

class MediaWriterTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = temp_home(); }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::vector<int16_t> tone(int frames, double amplitude, int start_frame = 0) {
    std::vector<int16_t> s((size_t)frames * 2);
    for (int i = 0; i < frames; i++) {
        int16_t v = (int16_t)(amplitude * 32767 * std::sin(2 * M_PI * 1000 * (i + start_frame) / 48000.0));
        s[2 * i] = s[2 * i + 1] = v;
    }
    return s;
}

int64_t at_seconds(double s) { return (int64_t)(s * 10000000 + 0.5); }

void write_grey_video(MediaWriter* w, int frames) {
    std::vector<uint32_t> px(64 * 64, 0xFF808080u);
    for (int i = 0; i < frames; i++) {
        ASSERT_TRUE(media_writer_write_video(w, 0, px.data(), 64 * 4, (int64_t)i * 10000000 / 30, 10000000 / 30));
        // Paced like a recording, so the encoder queue never overflows here.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
}

TEST_F(MediaWriterTest, AudioGapsBecomeSilenceAndOverlapsAreTrimmed) {
    const std::string path = dir + "/a.mp4";
    MediaWriterError error;
    MediaWriter* w = media_writer_create(path.c_str(), &error);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(media_writer_add_video_stream(w, 64, 64, 30, 100000), 0);
    ASSERT_EQ(media_writer_add_audio_stream(w), 1);
    ASSERT_TRUE(media_writer_begin(w));
    write_grey_video(w, 30);
    // 0.1-0.3 s loud (the first 0.1 s is a gap before the first packet), 0.3-0.5 s nothing
    // arrives, 0.5-0.7 s quiet, then a packet claiming 0.6-0.8 s that overlaps the previous
    // one by 0.1 s: its first half is dropped, the rest plays at 0.7-0.8 s.
    std::vector<int16_t> a = tone(9600, 0.5), b = tone(9600, 0.1), c = tone(9600, 0.3);
    ASSERT_TRUE(media_writer_write_audio(w, 1, a.data(), 9600, at_seconds(0.1)));
    ASSERT_TRUE(media_writer_write_audio(w, 1, b.data(), 9600, at_seconds(0.5)));
    ASSERT_TRUE(media_writer_write_audio(w, 1, c.data(), 9600, at_seconds(0.6)));
    ASSERT_TRUE(media_writer_finalize(w));
    // A late writer (an audio thread that outlived its wait) is turned away harmlessly.
    EXPECT_FALSE(media_writer_write_audio(w, 1, a.data(), 9600, at_seconds(0.8)));
    media_writer_release(w);

    std::vector<int16_t> s = decode_audio(path, 0);
    auto level = [&](double from, double to) { return rms(s, (size_t)(from * 48000), (size_t)(to * 48000)); };
    const double full = 32767 * 0.7071;
    EXPECT_LT(level(0.01, 0.09), 0.01 * full);
    EXPECT_NEAR(level(0.12, 0.28), 0.5 * full, 0.05 * full);
    EXPECT_LT(level(0.32, 0.48), 0.01 * full);
    EXPECT_NEAR(level(0.52, 0.68), 0.1 * full, 0.02 * full);
    EXPECT_NEAR(level(0.72, 0.78), 0.3 * full, 0.04 * full);
    // Silence carries the track to the end of the video (30 frames at 30 fps).
    EXPECT_LT(level(0.82, 0.98), 0.01 * full);
    EXPECT_NEAR(s.size() / 48000.0, 1.0, 0.03);
}

TEST_F(MediaWriterTest, StreamsInOrderVideoThenAudioTracks) {
    const std::string path = dir + "/b.mp4";
    MediaWriter* w = media_writer_create(path.c_str(), nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(media_writer_add_video_stream(w, 64, 64, 30, 100000), 0);
    EXPECT_EQ(media_writer_add_audio_stream(w), 1);
    EXPECT_EQ(media_writer_add_audio_stream(w), 2);
    EXPECT_EQ(media_writer_add_audio_stream(w), -1) << "two audio tracks at most";
    ASSERT_TRUE(media_writer_begin(w));
    write_grey_video(w, 15);
    ASSERT_TRUE(media_writer_finalize(w));
    media_writer_release(w);
    std::string s = probe(path, "", "stream=index,codec_name");
    EXPECT_NE(s.find("index=0\ncodec_name=h264"), std::string::npos) << s;
    EXPECT_NE(s.find("index=1\ncodec_name=aac"), std::string::npos) << s;
    EXPECT_NE(s.find("index=2\ncodec_name=aac"), std::string::npos) << s;
    EXPECT_EQ(atoi(probe_value(probe(path, "v:0", "stream=nb_read_packets", true), "nb_read_packets").c_str()), 15);
    // The audio tracks got nothing, and still last as long as the video.
    EXPECT_NEAR(atof(probe_value(probe(path, "a:1", "stream=duration"), "duration").c_str()), 0.5, 0.05);
}

TEST_F(MediaWriterTest, NeverReplacesAnExistingFile) {
    const std::string path = dir + "/c.mp4";
    std::ofstream(path) << "earlier recording";
    MediaWriterError error = MEDIA_WRITER_OK;
    EXPECT_EQ(media_writer_create(path.c_str(), &error), nullptr);
    EXPECT_EQ(error, MEDIA_WRITER_CANNOT_CREATE_FILE);
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "earlier recording");
}

TEST_F(MediaWriterTest, MissingFolderCannotBeCreated) {
    MediaWriterError error = MEDIA_WRITER_OK;
    EXPECT_EQ(media_writer_create((dir + "/missing/d.mp4").c_str(), &error), nullptr);
    EXPECT_EQ(error, MEDIA_WRITER_CANNOT_CREATE_FILE);
}

TEST_F(MediaWriterTest, AWriterThatNeverBeganLeavesNoFile) {
    const std::string path = dir + "/e.mp4";
    MediaWriter* w = media_writer_create(path.c_str(), nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(media_writer_finalize(w));
    media_writer_release(w);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
