// The FFmpeg MP4 writer on its own: audio gaps and overlaps on the time line, stream order and
// labels, refusing to replace a file, writes after finalize, finishing a long file in place,
// and a disk that fills up while the file is finished. Files are checked with ffprobe.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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
    ASSERT_EQ(media_writer_add_audio_stream(w, "System sound", true), 1);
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
    EXPECT_EQ(media_writer_add_audio_stream(w, "System sound and microphone", true), 1);
    EXPECT_EQ(media_writer_add_audio_stream(w, "System sound", false), 2);
    EXPECT_EQ(media_writer_add_audio_stream(w, "Microphone", false), 3);
    EXPECT_EQ(media_writer_add_audio_stream(w, "More", false), -1) << "three audio tracks at most";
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
    // Labelled as given; only the enabled one plays by default, all sound tracks are
    // alternatives of each other.
    std::vector<TrackHeader> tracks = track_headers(path);
    ASSERT_EQ(tracks.size(), 4u);
    const char* names[4] = {"Video", "System sound and microphone", "System sound", "Microphone"};
    // FFmpeg (ffprobe) reads the handler's name as the stream's label.
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(probe_value(probe(path, std::to_string(i), "stream_tags=handler_name"), "TAG:handler_name"),
                  names[i]);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(tracks[i].name, names[i]);
        EXPECT_EQ(tracks[i].user_name, names[i]);
        EXPECT_EQ(tracks[i].handler_type, i == 0 ? "vide" : "soun");
        EXPECT_EQ(tracks[i].flags, i < 2 ? 3u : 2u) << names[i];
        EXPECT_EQ(tracks[i].alternate_group, i == 0 ? 0 : 1) << names[i];
    }
}

TEST_F(MediaWriterTest, NeverReplacesAnExistingFile) {
    const std::string path = dir + "/c.mp4";
    std::ofstream(path) << "earlier recording";
    MediaWriterError error = MEDIA_WRITER_OK;
    EXPECT_EQ(media_writer_create(path.c_str(), &error), nullptr);
    EXPECT_EQ(error, MEDIA_WRITER_FILE_EXISTS);
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "earlier recording");
}

TEST_F(MediaWriterTest, NeverFollowsALinkAtTheName) {
    // A link that points nowhere, and one at a file elsewhere: neither is followed or touched.
    const std::string target = dir + "/elsewhere.txt";
    std::ofstream(target) << "someone else's";
    const std::pair<std::string, std::string> links[] = {{dir + "/dangling.mp4", dir + "/nothing-here"},
                                                         {dir + "/pointing.mp4", target}};
    for (const auto& [link, to] : links) {
        std::filesystem::create_symlink(to, link);
        MediaWriterError error = MEDIA_WRITER_OK;
        EXPECT_EQ(media_writer_create(link.c_str(), &error), nullptr) << link;
        EXPECT_EQ(error, MEDIA_WRITER_FILE_EXISTS) << link;
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/nothing-here"));
    std::stringstream content;
    content << std::ifstream(target).rdbuf();
    EXPECT_EQ(content.str(), "someone else's");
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

namespace {

// Media for the long and the disk-full cases: 64x64 video at 30 fps (a frame every slot,
// paced so that the encoder queue keeps up) and a tone on each audio track, written in
// 10 ms packets. The 64x64 video keeps the file small; the index grows with the number of
// samples, as for a large picture.
struct Feed {
    MediaWriter* w;
    int audio_tracks;
    int64_t video_slots = 0;
    int64_t audio_frames = 0;

    // Writes up to `seconds` of both; false as soon as a write fails.
    bool run(double seconds) {
        std::vector<uint32_t> px(64 * 64);
        const int64_t slots_end = video_slots + (int64_t)(seconds * 30);
        while (video_slots < slots_end) {
            for (uint32_t& p : px) p = 0xFF000000u | (uint32_t)(video_slots * 2654435761u);
            if (!media_writer_write_video(w, 0, px.data(), 64 * 4, video_slots * 10000000 / 30, 10000000 / 30))
                return false;
            video_slots++;
            const int64_t audio_end = video_slots * 48000 / 30;
            while (audio_frames < audio_end) {
                std::vector<int16_t> t = tone(480, 0.3, (int)(audio_frames % 48000));
                for (int a = 0; a < audio_tracks; a++)
                    if (!media_writer_write_audio(w, 1 + a, t.data(), 480, audio_frames * 10000000 / 48000))
                        return false;
                audio_frames += 480;
            }
            if (video_slots % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

MediaWriter* three_track_writer(const std::string& path) {
    MediaWriter* w = media_writer_create(path.c_str(), nullptr);
    if (!w) return nullptr;
    bool ok = media_writer_add_video_stream(w, 64, 64, 30, 64 * 64 * 30 * 12 / 100) == 0 &&
              media_writer_add_audio_stream(w, "System sound and microphone", true) == 1 &&
              media_writer_add_audio_stream(w, "System sound", false) == 2 &&
              media_writer_add_audio_stream(w, "Microphone", false) == 3 && media_writer_begin(w);
    if (!ok) {
        media_writer_release(w);
        return nullptr;
    }
    return w;
}

ino_t inode_of(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

double stream_seconds(const std::string& path, const std::string& select) {
    return atof(probe_value(probe(path, select, "stream=duration"), "duration").c_str());
}

int read_packets(const std::string& path) {
    return atoi(probe_value(probe(path, "v:0", "stream=nb_read_packets", true), "nb_read_packets").c_str());
}

bool decodes_cleanly(const std::string& file) {
    int status = -1;
    run({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-map", "0", "-f", "null", "-"}, {}, &status);
    return status == 0;
}

}  // namespace

// An encoder that falls behind: frames arrive far faster than it encodes them, so the queue
// fills and frames are dropped, yet every frame in the file is the picture written for its
// time (a queued frame is never refilled before it is encoded) and the last one is kept.
TEST_F(MediaWriterTest, AFloodedQueueDropsFramesButNeverMixesThemUp) {
    const std::string path = dir + "/flood.mp4";
    constexpr int W = 1280, H = 720, FPS = 60, FRAMES = 150;
    MediaWriter* w = media_writer_create(path.c_str(), nullptr);
    ASSERT_NE(w, nullptr);
    // A rate the noise cannot starve the grey of.
    ASSERT_EQ(media_writer_add_video_stream(w, W, H, FPS, (int64_t)W * H * FPS * 4), 0);
    ASSERT_TRUE(media_writer_begin(w));
    // The top half is a flat grey that names the frame; the bottom half is noise, which keeps
    // the encoder slower than the writes.
    auto grey_of = [](int i) { return 20 + (i * 7) % 200; };
    std::vector<uint32_t> px((size_t)W * H);
    uint32_t seed = 1;
    for (int i = 0; i < FRAMES; i++) {
        const uint32_t g = (uint32_t)grey_of(i);
        for (size_t k = 0; k < px.size() / 2; k++) px[k] = 0xFF000000u | g << 16 | g << 8 | g;
        for (size_t k = px.size() / 2; k < px.size(); k++) px[k] = (seed = seed * 1664525u + 1013904223u) >> 8;
        const int64_t time = (int64_t)i * 10000000 / FPS, duration = 10000000 / FPS;
        const int take = media_writer_video_reserve(w, time, duration, i == FRAMES - 1);
        ASSERT_GE(take, 0);
        if (take) {
            ASSERT_TRUE(media_writer_write_video(w, 0, px.data(), W * 4, time, duration));
        }
    }
    const int dropped = media_writer_dropped_video_frames(w);
    ASSERT_TRUE(media_writer_finalize(w));
    media_writer_release(w);
    ASSERT_GT(dropped, 0) << "the queue never filled: nothing here tested a backlog";

    const std::vector<double> pts = video_packet_times(path);
    int frames = 0;
    const std::vector<uint8_t> crop = decode_crop(path, W / 2 - 8, H / 4 - 8, 16, 16, &frames);
    ASSERT_EQ(frames, (int)pts.size());
    EXPECT_EQ(frames, FRAMES - dropped);
    ASSERT_FALSE(pts.empty());
    EXPECT_EQ(std::lround(pts.back() * FPS), FRAMES - 1) << "the last frame is kept";
    for (int f = 0; f < frames; f++) {
        const int slot = (int)std::lround(pts[f] * FPS);
        const uint8_t* p = crop.data() + (size_t)f * 16 * 16 * 3 + (8 * 16 + 8) * 3;
        EXPECT_NEAR(p[1], grey_of(slot), 4) << "frame at slot " << slot;
    }
}

// Frames handed over in bands of rows (as the composer finishes them) are the frames written
// whole: bands of any even height, a band the writer leaves (out of turn, or ending on an odd
// row) taken by the write from its pixels, and rows taken from a band never read again from the
// pixels of the write (here overwritten by then). Stripes of distinct colours show a band
// converted in the wrong place, a missing band (a reused frame's old stripes), and chroma
// rows off by one.
TEST_F(MediaWriterTest, FramesGivenInBandsAreTheFramesGivenWhole) {
    const std::string path = dir + "/bands.mp4";
    // Stripes 6 rows high: their edges fall between chroma rows, and inside most bands' first
    // rows.
    constexpr int W = 256, H = 144, FPS = 30, FRAMES = 36, STRIPE = 6;
    MediaWriter* w = media_writer_create(path.c_str(), nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(media_writer_add_video_stream(w, W, H, FPS, (int64_t)W * H * FPS * 4), 0);
    ASSERT_TRUE(media_writer_begin(w));
    const uint32_t palette[] = {0xFFE02020u, 0xFF20C020u, 0xFF2030E0u, 0xFFF0F020u, 0xFF20E0E0u, 0xFFE020E0u,
                                0xFFF0F0F0u, 0xFF101010u, 0xFF808080u, 0xFFF08020u, 0xFF8020F0u, 0xFF20F080u};
    constexpr int COLOURS = sizeof(palette) / sizeof(palette[0]);
    auto colour = [&](int frame, int row) { return palette[(row / STRIPE + 5 * frame) % COLOURS]; };
    // Each frame's bands as (first row, end row); none: the frame is written whole.
    const std::vector<std::vector<std::pair<int, int>>> schedules = {
        {},
        {{0, 32}, {32, 64}, {64, 96}, {96, 128}, {128, 144}},
        {{0, 2}, {2, 32}, {32, 96}, {96, 144}},
        {{0, 32}, {32, 65}, {65, 144}},  // ends on an odd row: the rest is the write's
        {{0, 32}, {64, 96}, {96, 144}},  // out of turn: from row 32 on, the write's
        {{0, 144}},
    };
    std::vector<uint32_t> px((size_t)W * H), band((size_t)W * H);
    for (int i = 0; i < FRAMES; i++) {
        for (int y = 0; y < H; y++) std::fill(px.begin() + (size_t)y * W, px.begin() + (size_t)(y + 1) * W, colour(i, y));
        const int64_t time = (int64_t)i * 10000000 / FPS, duration = 10000000 / FPS;
        const int take = media_writer_video_reserve(w, time, duration, i == FRAMES - 1);
        ASSERT_GE(take, 0);
        if (!take) continue;
        for (const auto& [row0, row1] : schedules[i % schedules.size()]) {
            std::copy(px.begin() + (size_t)row0 * W, px.begin() + (size_t)row1 * W, band.begin());
            const int took = media_writer_video_rows(w, 0, band.data(), W * 4, row0, row1);
            ASSERT_GE(took, 0);
            std::fill(band.begin(), band.end(), 0xFF00FF00u);
            // Rows taken are the writer's: the write's pixels there no longer count.
            if (took) std::fill(px.begin() + (size_t)row0 * W, px.begin() + (size_t)row1 * W, 0xFF00FF00u);
        }
        ASSERT_TRUE(media_writer_write_video(w, 0, px.data(), W * 4, time, duration));
        // Paced like a recording, so every frame gets a place.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(media_writer_finalize(w));
    media_writer_release(w);

    const std::vector<double> pts = video_packet_times(path);
    int frames = 0;
    const std::vector<uint8_t> rgb = decode_crop(path, 0, 0, W, H, &frames);
    ASSERT_EQ(frames, (int)pts.size());
    ASSERT_GE(frames, FRAMES * 3 / 4);
    for (int f = 0; f < frames; f++) {
        const int slot = (int)std::lround(pts[f] * FPS);
        for (int y = 0; y < H; y++) {
            if (y % STRIPE == 0 || y % STRIPE == STRIPE - 1) continue;  // the edges blur
            const uint32_t want = colour(slot, y);
            const uint8_t* p = rgb.data() + ((size_t)f * W * H + (size_t)y * W + W / 2) * 3;
            for (int c = 0; c < 3; c++)
                ASSERT_NEAR(p[c], (int)(want >> (16 - 8 * c)) & 0xFF, 12)
                    << "frame at slot " << slot << " (schedule " << slot % schedules.size() << "), row " << y;
        }
    }
}

// A recording long enough that its index no longer fits the room kept for it before the
// media: finishing writes the index after the media and turns the file into an ordinary
// MP4 in place (same file, nothing copied), with every frame and sample indexed.
TEST_F(MediaWriterTest, ALongRecordingIsFinishedInPlaceWithItsIndexAfterTheMedia) {
    const std::string path = dir + "/long.mp4";
    MediaWriter* w = three_track_writer(path);
    ASSERT_NE(w, nullptr);
    Feed feed{w, 3};
    ASSERT_TRUE(feed.run(75));
    const ino_t before = inode_of(path);
    ASSERT_TRUE(media_writer_finalize(w));
    EXPECT_EQ(media_writer_index_placement(w), 2);
    const int dropped = media_writer_dropped_video_frames(w);
    media_writer_release(w);

    EXPECT_EQ(inode_of(path), before) << "finished in place";
    std::vector<std::string> boxes = top_boxes(path);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), "moov");
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mdat"), 1);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_TRUE(decodes_cleanly(path));
    const int indexed = atoi(probe_value(probe(path, "v:0", "stream=nb_frames"), "nb_frames").c_str());
    EXPECT_EQ(indexed, read_packets(path));
    EXPECT_EQ(indexed, feed.video_slots - dropped);
    for (const char* a : {"a:0", "a:1", "a:2"}) EXPECT_NEAR(stream_seconds(path, a), 75.0, 0.05) << a;
    EXPECT_NEAR(stream_seconds(path, "v:0"), 75.0, 0.05);
}

struct FullCase {
    const char* name;
    double seconds;  // written before the disk fills
    int placement;   // where the index ends up: 1 in its room, 0 nowhere (the file stays fragmented)
};

class MediaWriterDiskFull : public MediaWriterTest, public ::testing::WithParamInterface<FullCase> {};

// The disk fills just before the end: the last fragment cannot be written when the file is
// finished.
// The file is cut back to its last whole fragment and still plays; it gets its complete
// index when that fits the room kept for it, and otherwise stays a fragmented file with its
// live index. Either way finalize reports the loss.
TEST_P(MediaWriterDiskFull, WhileFinishingTheFileStaysPlayable) {
    const FullCase c = GetParam();
    const std::string disk = dir + "/disk";
    std::filesystem::create_directories(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=12m"), 0) << "mounting a small tmpfs needs root";
    const std::string path = disk + "/full.mp4";
    MediaWriter* w = three_track_writer(path);
    ASSERT_NE(w, nullptr);
    Feed feed{w, 3};
    ASSERT_TRUE(feed.run(c.seconds));
    // Everything but the last moments is in whole fragments now; fill the disk to the last page.
    const int filler = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(filler, 0);
    std::vector<char> block(1 << 16, 1);
    for (size_t n = block.size(); n > 0;) {
        ssize_t written = write(filler, block.data(), n);
        if (written <= 0) {
            if (n == 1) break;
            n /= 2;
        }
    }
    close(filler);
    // The end: what the writer still holds (the last fragment, the encoders' delay) finds no room.
    EXPECT_FALSE(media_writer_finalize(w));
    EXPECT_EQ(media_writer_index_placement(w), c.placement);
    const int dropped = media_writer_dropped_video_frames(w);
    media_writer_release(w);

    std::vector<std::string> boxes = top_boxes(path);
    if (c.placement == 0) {
        EXPECT_GT(std::count(boxes.begin(), boxes.end(), "moof"), 0);
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "sidx"), 1);
    } else {
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    }
    EXPECT_TRUE(decodes_cleanly(path));
    const double video = stream_seconds(path, "v:0") > 0 ? stream_seconds(path, "v:0")
                                                          : atof(probe_value(probe(path, "", "format=duration"),
                                                                             "duration").c_str());
    printf("[ %s: %.2f s written before the disk filled, %.2f s in the file ]\n", c.name, c.seconds, video);
    EXPECT_GT(video, c.seconds - 1.0);
    EXPECT_LE(video, c.seconds + 0.3);
    // Every frame the encoder took before the last fragment (the feed outruns it now and then).
    EXPECT_GT(read_packets(path), (int)((c.seconds - 1.0) * 30) - dropped);
    umount2(disk.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaWriterDiskFull,
                         ::testing::Values(FullCase{"IndexFitsItsRoom", 5, 1}, FullCase{"IndexTooLargeForItsRoom", 70, 0}),
                         [](const ::testing::TestParamInfo<FullCase>& i) { return std::string(i.param.name); });

// The file loses its name while it is written: it, or its folder, is deleted or moved away a
// second in. The writer notices at the next fragment, puts the whole recording back at its
// name, and finishes it there; where the name cannot be had again, it says the write failed.
TEST_F(MediaWriterTest, AFileThatLosesItsNameIsBroughtBack) {
    struct Case {
        const char* name;
        void (*disrupt)(const std::string& folder, const std::string& file);
        bool restorable;
    } cases[] = {
        {"file deleted", [](const std::string&, const std::string& f) { unlink(f.c_str()); }, true},
        {"folder deleted", [](const std::string& d, const std::string&) { std::filesystem::remove_all(d); }, true},
        {"file renamed away", [](const std::string&, const std::string& f) { rename(f.c_str(), (f + ".old").c_str()); },
         true},
        {"folder renamed away",
         [](const std::string& d, const std::string&) { rename(d.c_str(), (d + "-old").c_str()); }, true},
        {"folder replaced by a file",
         [](const std::string& d, const std::string&) {
             std::filesystem::remove_all(d);
             std::ofstream(d) << "not a folder";
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = dir + "/case" + std::to_string(n++) + "/sub";
        ASSERT_TRUE(std::filesystem::create_directories(folder));
        const std::string path = folder + "/rec.mp4";
        MediaWriter* w = three_track_writer(path);
        ASSERT_NE(w, nullptr) << c.name;
        Feed feed{w, 3};
        ASSERT_TRUE(feed.run(1.0)) << c.name;
        c.disrupt(folder, path);
        const bool written = feed.run(1.0);
        const bool complete = media_writer_finalize(w);
        media_writer_release(w);
        if (c.restorable) {
            EXPECT_TRUE(written) << c.name;
            EXPECT_TRUE(complete) << c.name;
            ASSERT_TRUE(std::filesystem::is_regular_file(path)) << c.name;
            EXPECT_EQ(read_packets(path), 60) << c.name << ": every frame, from the first one";
            EXPECT_NEAR(stream_seconds(path, "v:0"), 2.0, 0.05) << c.name;
            EXPECT_TRUE(decodes_cleanly(path)) << c.name;
        } else {
            EXPECT_FALSE(written && complete) << c.name << ": a file nobody can reach is no saved recording";
        }
    }
}
