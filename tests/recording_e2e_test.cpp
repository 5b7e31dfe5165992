// End-to-end recordings on the real X server and audio server: the files are checked with
// ffprobe and by decoding their pictures and sound. Runs the recording driver program.
#include <signal.h>
#include <sys/mount.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>

#include "tests/audio_test_support.h"
#include "tests/recording_test_util.h"
// After gtest: Xlib's macros (None, Bool, Status) would break its templates.
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

using namespace rec_test;

namespace {

const std::string DRIVER = KELO_RECORDING_DRIVER;
const std::string WITH_SERVERS = std::string(KELO_SOURCE_DIR) + "/tools/with-servers.sh";

class RecordingE2E : public ::testing::Test {
protected:
    std::string home;
    // Xvfb resets itself (pointer back to the centre) whenever its last client leaves, so
    // the test stays connected while it places the pointer with xdotool.
    Display* keep_alive = nullptr;

    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        keep_alive = XOpenDisplay(nullptr);
        ASSERT_NE(keep_alive, nullptr);
        home = temp_home();
        ASSERT_FALSE(home.empty());
    }
    void TearDown() override {
        if (keep_alive) XCloseDisplay(keep_alive);
        if (!home.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(home, ec);
        }
    }
    std::vector<std::string> env() const { return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}; }

    // Runs the driver with args; `during` runs once the recording is under way.
    Outcome record(std::vector<std::string> args, const std::function<void()>& during = {},
                   const std::vector<std::string>& prefix = {}, std::vector<std::string> extra_env = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(DRIVER);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> e = env();
        e.insert(e.end(), extra_env.begin(), extra_env.end());
        Child c = spawn(argv, e, true);
        return follow_recording(c, during);
    }
};

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::milliseconds((int)(s * 1000))); }

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    int status = -1;
    run(args, {}, &status);
    ASSERT_EQ(status, 0) << "xdotool failed";
}

// Plays a tone into the system sink while the returned child lives.
Child play_tone(const std::string& wav) { return spawn({"paplay", "--device=kelo_sys", wav}); }
void stop_child(Child& c) {
    if (c.pid > 0) kill(c.pid, SIGTERM);
    wait_child(c);
}

double probe_double(const std::string& file, const std::string& select, const std::string& key) {
    return atof(probe_value(probe(file, select, "stream=" + key), key).c_str());
}

bool decodes_cleanly(const std::string& file) {
    int status = -1;
    run({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"}, {}, &status);
    return status == 0;
}

// Presentation time of the last video frame that can be read, in seconds.
double last_video_time(const std::string& file) {
    std::vector<double> pts = video_packet_times(file);
    return pts.empty() ? -1 : pts.back();
}

int video_packets(const std::string& file) {
    return atoi(probe_value(probe(file, "v:0", "stream=nb_read_packets", true), "nb_read_packets").c_str());
}

// The duration gst-discoverer reports (GStreamer's demuxer, without playing the file); -1
// when it reports none.
double gstreamer_duration(const std::string& file) {
    std::string out = run({"gst-discoverer-1.0", file});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Duration: (\\d+):(\\d+):([0-9.]+)"))) return -1;
    return atof(m[1].str().c_str()) * 3600 + atof(m[2].str().c_str()) * 60 + atof(m[3].str().c_str());
}

int channel_distance(const uint8_t* px, int r, int g, int b) {
    return std::max({std::abs(px[0] - r), std::abs(px[1] - g), std::abs(px[2] - b)});
}

}  // namespace

TEST_F(RecordingE2E, DefaultSettingsMakeH264At60WithTheSystemSound) {
    const std::string wav = home + "/tone.wav";
    write_tone_wav(wav, 8, 440, 0.5);
    Child tone;
    Outcome o = record({"--seconds", "4", "--pattern", "gradient"}, [&] { tone = play_tone(wav); });
    stop_child(tone);
    ASSERT_TRUE(o.started) << o.result;
    EXPECT_EQ(o.state, 0);
    EXPECT_EQ(o.status, "-");
    EXPECT_TRUE(std::regex_match(o.path, std::regex(home + "/Videos/Kelo/kelo-[0-9]{8}-[0-9]{6}\\.mp4"))) << o.path;

    std::string v = probe(o.path, "v:0", "stream=codec_name,width,height,r_frame_rate");
    EXPECT_EQ(probe_value(v, "codec_name"), "h264");
    EXPECT_EQ(probe_value(v, "width"), "1920");
    EXPECT_EQ(probe_value(v, "height"), "1080");
    EXPECT_EQ(probe_value(v, "r_frame_rate"), "60/1");
    double duration = atof(probe_value(probe(o.path, "", "format=duration"), "duration").c_str());
    EXPECT_GT(duration, 3.8);
    EXPECT_LT(duration, 4.6);
    // (Whether every slot got a frame depends on the machine's load: the benchmark's business.)
    // The count the program shows when it is done ("SAVED  %d FRAMES") is what the file holds.
    EXPECT_GT(video_packets(o.path), 0);
    EXPECT_EQ(o.frames, video_packets(o.path));
    // The last frame is taken at the stop, however busy the encoder was: the video lasts as
    // long as the recording.
    EXPECT_GT(last_video_time(o.path), 3.8);

    ASSERT_EQ(stream_count(o.path, "a"), 1);
    std::string a = probe(o.path, "a:0", "stream=codec_name,sample_rate,channels");
    EXPECT_EQ(probe_value(a, "codec_name"), "aac");
    EXPECT_EQ(probe_value(a, "sample_rate"), "48000");
    EXPECT_EQ(probe_value(a, "channels"), "2");
    std::vector<int16_t> sound = decode_audio(o.path, 0);
    EXPECT_GT(rms(sound, 48000, 48000 * 3), 0.5 * 32767 * 0.707 * 0.5) << "the tone is missing";

    // A normal stop leaves an ordinary MP4 with its index up front and no fragments left
    // at the top (they are inside the one mdat).
    std::vector<std::string> boxes = top_boxes(o.path);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_TRUE(moov != boxes.end() && mdat != boxes.end() && moov < mdat);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mdat"), 1);
    EXPECT_TRUE(decodes_cleanly(o.path));
    // The index is complete: it lists every frame the recording handed over (the count the
    // recorder reports), and every one of them can be read.
    const int indexed = atoi(probe_value(probe(o.path, "v:0", "stream=nb_frames"), "nb_frames").c_str());
    EXPECT_EQ(indexed, video_packets(o.path));
    EXPECT_EQ(indexed, o.frames);
    // (Slots skipped when the machine fell behind are the benchmark's business, as above.)

    // Every frame shows the desktop, the first one too (a player's poster frame, a seek to 0):
    // the test picture, whose blue is 128 everywhere (the view at zoom 2 follows the pointer,
    // so which part of the picture shows is not fixed).
    const int last = std::max(0, video_packets(o.path) - 10);
    for (int f : {0, 1, last}) {
        std::vector<uint8_t> frame = decode_frame(o.path, f, 1920, 1080);
        ASSERT_FALSE(frame.empty()) << "frame " << f;
        for (const auto& p : {std::array<int, 2>{100, 540}, {1500, 200}, {700, 900}}) {
            const uint8_t* px = &frame[((size_t)p[1] * 1920 + p[0]) * 3];
            EXPECT_NEAR(px[2], 128, 6) << "frame " << f << " at " << p[0] << "," << p[1];
        }
    }
}

struct TrackCase {
    const char* name;
    std::vector<std::string> settings;
    int audio_tracks;
    const char* frame_rate;
};

class RecordingTracks : public RecordingE2E, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(RecordingTracks, SettingsChooseTracksAndRate) {
    const TrackCase& t = GetParam();
    const std::string wav = home + "/tone.wav";
    write_tone_wav(wav, 6, 440, 0.5);
    std::vector<std::string> args = {"--seconds", "3"};
    for (const std::string& s : t.settings) {
        args.push_back("--set");
        args.push_back(s);
    }
    Child tone;
    Outcome o = record(args, [&] { tone = play_tone(wav); });
    stop_child(tone);
    ASSERT_TRUE(o.started) << o.result;
    EXPECT_EQ(o.state, 0);
    EXPECT_EQ(probe_value(probe(o.path, "v:0", "stream=r_frame_rate"), "r_frame_rate"), t.frame_rate);
    ASSERT_EQ(stream_count(o.path, "a"), t.audio_tracks);
    if (t.audio_tracks == 3) {
        // The mix, then the system sound, then the microphone: the tone went to the system
        // sink, the microphone heard nothing.
        EXPECT_GT(rms(decode_audio(o.path, 0), 48000, 48000 * 2), 4000);
        EXPECT_GT(rms(decode_audio(o.path, 1), 48000, 48000 * 2), 4000);
        EXPECT_LT(rms(decode_audio(o.path, 2), 48000, 48000 * 2), 100);
        // All three run to the end together, at least as long as the picture (longer when
        // the last frames stalled before the stop on a busy machine).
        const double mix = probe_double(o.path, "a:0", "duration");
        for (const char* track : {"a:1", "a:2"}) EXPECT_NEAR(probe_double(o.path, track, "duration"), mix, 0.03) << track;
        EXPECT_GE(mix, probe_double(o.path, "v:0", "duration") - 0.05);
    }
    // Video stream first, audio after it.
    EXPECT_EQ(probe_value(probe(o.path, "v:0", "stream=index"), "index"), "0");
    EXPECT_TRUE(decodes_cleanly(o.path));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordingTracks,
    ::testing::Values(TrackCase{"MicToo", {"mic=1"}, 3, "60/1"}, TrackCase{"NoSound", {"sys=0", "mic=0"}, 0, "60/1"},
                      TrackCase{"Fps30", {"fps=30"}, 1, "30/1"}),
    [](const ::testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

TEST_F(RecordingE2E, PointerDotFollowsThePointerAndAClickLeavesARing) {
    xdotool({"mousemove", "600", "400"});
    Outcome o = record({"--seconds", "3", "--set", "zoom=0", "--pattern", "gradient"}, [] {
        sleep_s(1.2);
        xdotool({"click", "1"});
    });
    ASSERT_TRUE(o.started) << o.result;
    ASSERT_EQ(o.state, 0);
    int frames = 0;
    const int size = 160;
    std::vector<uint8_t> px = decode_crop(o.path, 600 - size / 2, 400 - size / 2, size, size, &frames);
    std::vector<double> pts = video_packet_times(o.path);
    ASSERT_EQ((size_t)frames, pts.size());
    // (A busy machine loses some frames; the test needs a few before the click and after it.)
    ASSERT_GT(frames, 20);
    auto at = [&](int f, int x, int y) { return &px[(((size_t)f * size + y) * size + x) * 3]; };

    // The last frame, long after the ring faded: a white dot on the pointer, the test
    // picture around it.
    const int last = frames - 1;
    for (int dy = -4; dy <= 4; dy++)
        for (int dx = -4; dx <= 4; dx++)
            if (dx * dx + dy * dy <= 16) {
                EXPECT_GT(at(last, 80 + dx, 80 + dy)[1], 215) << dx << "," << dy;
            }
    const uint8_t* outside = at(last, 80 + 20, 80);
    EXPECT_LE(channel_distance(outside, (620 / 8), (400 / 8), 128), 8);

    // Some frame after the click shows the red ring around the click point.
    int best = 0;
    for (int f = 0; f < frames; f++) best = std::max(best, ring_pixels(px, f, size, 12));
    EXPECT_GT(best, 60) << "no click ring";
    // And a frame from before the click has none.
    int early = 0;
    while (early + 1 < frames && pts[early + 1] < 0.8) early++;
    EXPECT_EQ(ring_pixels(px, early, size, 0), 0);
}

TEST_F(RecordingE2E, ZoomTwoWithThePointerInTheCornerRestsAgainstTheCorner) {
    xdotool({"mousemove", "1919", "1079"});
    Outcome o = record({"--seconds", "2", "--set", "zoom=2", "--pattern", "gradient"});
    ASSERT_TRUE(o.started) << o.result;
    ASSERT_EQ(o.state, 0);
    std::vector<uint8_t> frame = decode_frame(o.path, std::max(0, video_packets(o.path) - 3), 1920, 1080);
    ASSERT_FALSE(frame.empty());
    // The view is the bottom-right quarter: output (i, j) shows screen (960 + i/2, 540 + j/2),
    // whose test colour is (x / 8, y / 8, 128).
    const int points[][2] = {{20, 20}, {1800, 100}, {100, 1000}, {960, 540}, {1700, 900}};
    for (const auto& p : points) {
        const int sx = 960 + p[0] / 2, sy = 540 + p[1] / 2;
        const uint8_t* px = &frame[((size_t)p[1] * 1920 + p[0]) * 3];
        EXPECT_LE(channel_distance(px, sx / 8, sy / 8, 128), 6)
            << "at " << p[0] << "," << p[1] << " got " << (int)px[0] << " " << (int)px[1] << " " << (int)px[2];
    }
}

// What lies just outside a recorded region (here a white line, as the border drawn around the
// region would be) stays out of the video also when the zoomed view rests on the region's edge:
// the scaler's taps there must not reach past it.
TEST_F(RecordingE2E, NothingOutsideTheRegionBleedsIntoAZoomedView) {
    const int rx = 600, ry = 400, rw = 200, rh = 200;
    const int screen = DefaultScreen(keep_alive);
    XSetWindowAttributes attr{};
    attr.override_redirect = True;
    attr.background_pixel = BlackPixel(keep_alive, screen);
    Window backdrop = XCreateWindow(keep_alive, RootWindow(keep_alive, screen), 0, 0,
                                    (unsigned)DisplayWidth(keep_alive, screen), (unsigned)DisplayHeight(keep_alive, screen),
                                    0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attr);
    XMapRaised(keep_alive, backdrop);
    GC gc = XCreateGC(keep_alive, backdrop, 0, nullptr);
    XSetForeground(keep_alive, gc, WhitePixel(keep_alive, screen));
    auto draw_frame = [&] {
        // One pixel outside the region all round.
        XDrawRectangle(keep_alive, backdrop, gc, rx - 1, ry - 1, rw + 1, rh + 1);
        XSync(keep_alive, False);
    };
    draw_frame();
    // Beyond the corner: the view rests against it, and the pointer's dot is out of the picture.
    xdotool({"mousemove", std::to_string(rx - 40), std::to_string(ry - 40)});
    Outcome o = record({"--seconds", "1.5", "--set", "zoom=2", "--region",
                        std::to_string(rx) + "," + std::to_string(ry) + "," + std::to_string(rw) + "," + std::to_string(rh)},
                       draw_frame);
    XFreeGC(keep_alive, gc);
    XDestroyWindow(keep_alive, backdrop);
    XSync(keep_alive, False);
    ASSERT_TRUE(o.started) << o.result;
    ASSERT_EQ(o.state, 0) << o.result;
    const int frames = video_packets(o.path);
    ASSERT_GT(frames, 30);
    // The view has settled against the top-left corner: its first row and column show the
    // region's own (black) pixels only.
    std::vector<uint8_t> frame = decode_frame(o.path, frames - 5, rw, rh);
    ASSERT_FALSE(frame.empty());
    int brightest = 0;
    for (int i = 0; i < rw; i++)
        for (const uint8_t* p : {&frame[(size_t)i * 3], &frame[(size_t)i * rw * 3]})
            brightest = std::max({brightest, (int)p[0], (int)p[1], (int)p[2]});
    EXPECT_LE(brightest, 24) << "the line outside the region shows along the video's edge";
}

TEST_F(RecordingE2E, RegionOf101By57RecordsAt100By64) {
    Outcome o = record({"--seconds", "1", "--region", "500,300,101,57"});
    ASSERT_TRUE(o.started) << o.result;
    std::string v = probe(o.path, "v:0", "stream=width,height");
    EXPECT_EQ(probe_value(v, "width"), "100");
    EXPECT_EQ(probe_value(v, "height"), "64");
}

TEST_F(RecordingE2E, WideScreenIsScaledTo1920) {
    Outcome o = record({"--seconds", "1.5"}, {}, {WITH_SERVERS, "--size", "2560x1440"});
    ASSERT_TRUE(o.started) << o.result;
    EXPECT_EQ(o.state, 0);
    std::string v = probe(o.path, "v:0", "stream=width,height");
    EXPECT_EQ(probe_value(v, "width"), "1920");
    EXPECT_EQ(probe_value(v, "height"), "1080");
}

// Where a stream begins and ends as FFmpeg reads it: its first packet's time and the end of
// its last packet, in seconds.
struct StreamSpan {
    double start = -1, end = -1;
};

StreamSpan stream_span(const std::string& file, int stream) {
    StreamSpan span;
    span.start = atof(probe_value(probe(file, std::to_string(stream), "stream=start_time"), "start_time").c_str());
    std::string packets = run({"ffprobe", "-v", "error", "-select_streams", std::to_string(stream), "-show_entries",
                               "packet=pts_time,duration_time", "-of", "csv=p=0", file});
    size_t last = packets.rfind('\n', packets.size() >= 2 ? packets.size() - 2 : 0);
    double pts = 0, duration = 0;
    if (sscanf(packets.c_str() + (last == std::string::npos ? 0 : last + 1), "%lf,%lf", &pts, &duration) == 2)
        span.end = pts + duration;
    return span;
}

TEST_F(RecordingE2E, KilledRecordingKeepsAllButTheLastMoment) {
    // Both sources: the mixed track and the two apart, four streams that must agree.
    std::vector<std::string> argv = {DRIVER, "--seconds", "60", "--pattern", "gradient", "--set", "mic=1"};
    Child c = spawn(argv, env());
    std::string line = read_line_starting(c, "recording ", 60);
    ASSERT_FALSE(line.empty());
    auto started = std::chrono::steady_clock::now();
    const std::string path = line.substr(10);
    std::this_thread::sleep_until(started + std::chrono::seconds(10));
    kill(c.pid, SIGKILL);
    wait_child(c);
    // Seconds of video the file holds: the time of its last readable frame plus one frame.
    const double seconds = last_video_time(path) + 1.0 / 60;
    // The length players report without playing the file through: FFmpeg's (browsers and
    // mpv) and GStreamer's.
    const double ffmpeg_length = atof(probe_value(probe(path, "", "format=duration"), "duration").c_str());
    const double gstreamer_length = gstreamer_duration(path);
    printf("[ killed after 10 s of recording: %.2f s of video, %d frames; reported %.2f s (FFmpeg), %.2f s "
           "(GStreamer) ]\n",
           seconds, video_packets(path), ffmpeg_length, gstreamer_length);
    EXPECT_GE(seconds, 9.0);
    EXPECT_TRUE(decodes_cleanly(path));
    EXPECT_NEAR(ffmpeg_length, seconds, 1.0);
    EXPECT_NEAR(gstreamer_length, seconds, 1.0);
    // Every stream starts at 0 (the sound's encoder delay is described, not played) and all
    // end together, so players agree on the length: within a video frame and a sound frame.
    const double video_frame = 1.0 / 60, sound_frame = 1024.0 / 48000;
    StreamSpan video = stream_span(path, 0);
    EXPECT_NEAR(video.start, 0, video_frame + 1e-6);
    for (int stream = 1; stream <= 3; stream++) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        StreamSpan sound = stream_span(path, stream);
        EXPECT_NEAR(sound.start, 0, 1e-6);
        EXPECT_NEAR(sound.end, video.end, video_frame + sound_frame) << "video ends at " << video.end;
    }
    EXPECT_NEAR(ffmpeg_length, video.end, video_frame + sound_frame);
    EXPECT_NEAR(gstreamer_length, video.end, video_frame + sound_frame);
}

TEST_F(RecordingE2E, FullDiskEndsInWriteFailedWithAPlayableFile) {
    const std::string dir = home + "/small";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m"), 0) << "mounting a small tmpfs needs root";
    Outcome o = record({"--seconds", "60", "--until-failed", "--pattern", "noise", "--set", "out=" + dir});
    ASSERT_TRUE(o.started) << o.result;
    EXPECT_EQ(o.state, 3);
    EXPECT_EQ(o.status, "WRITE FAILED");
    EXPECT_GT(video_packets(o.path), 0);
    EXPECT_TRUE(decodes_cleanly(o.path));
    // The user tries again on the same full disk: that recording fails too, and leaves no
    // file that holds nothing beside the first.
    Outcome retry = record({"--seconds", "60", "--until-failed", "--pattern", "noise", "--set", "out=" + dir});
    EXPECT_EQ(retry.state, 3);
    EXPECT_EQ(retry.status, "WRITE FAILED");
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        files++;
        const std::string path = e.path().string();
        EXPECT_GT(e.file_size(), 0u) << path;
        EXPECT_GT(video_packets(path), 0) << path;
        EXPECT_TRUE(decodes_cleanly(path)) << path;
    }
    EXPECT_GE(files, 1);
    EXPECT_TRUE(std::filesystem::exists(o.path));
    umount2(dir.c_str(), MNT_DETACH);
}

TEST_F(RecordingE2E, UnwritableFolderGivesCannotWriteFile) {
    // A folder below a regular file can never be created, even by root.
    std::ofstream(home + "/plain") << "x";
    Outcome o = record({"--seconds", "1", "--set", "out=" + home + "/plain/sub"});
    EXPECT_FALSE(o.started);
    EXPECT_EQ(o.state, 3);
    EXPECT_EQ(o.status, "CANNOT WRITE FILE");
}

TEST_F(RecordingE2E, RecordingsInTheSameSecondKeepBothFiles) {
    std::vector<std::string> argv = {DRIVER, "--seconds", "0.2", "--repeat", "3"};
    Child c = spawn(argv, env());
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) paths.push_back(field(read_line_starting(c, "result ", 60), "path"));
    wait_child(c);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end()) << "a file name was used twice";
    for (const std::string& p : paths) {
        EXPECT_TRUE(std::filesystem::exists(p)) << p;
        EXPECT_GT(video_packets(p), 0) << p;
    }
}

// The X server goes away a second into the recording. Either the recording waits out the
// attempts to get it back, or a stop arrives while it is still trying: both end in
// "CAPTURE LOST" with the file kept.
class LostServer : public RecordingE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LostServer, EndsInCaptureLostWithAPlayableFile) {
    const bool stop_while_regaining = GetParam();
    // A private X server this test can take away mid-recording; it names its display once
    // it accepts connections. (-noreset: it would otherwise reset whenever its last client
    // leaves, and a recording that connects just then finds no display.)
    Child xvfb = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"});
    const std::string number = read_line_starting(xvfb, "", 20);
    ASSERT_FALSE(number.empty());
    const std::string display = ":" + number;
    std::vector<std::string> args = {"--seconds", "60", "--until-failed"};
    if (stop_while_regaining) args = {"--seconds", "2"};
    Outcome o = record(args, [&] {
        sleep_s(1);
        kill(xvfb.pid, SIGKILL);
        wait_child(xvfb);
    }, {}, {"DISPLAY=" + display});
    if (xvfb.pid > 0) {
        kill(xvfb.pid, SIGKILL);
        wait_child(xvfb);
    }
    ASSERT_TRUE(o.started) << o.result;
    EXPECT_EQ(o.state, 3);
    EXPECT_EQ(o.status, "CAPTURE LOST");
    EXPECT_GT(video_packets(o.path), 30);
    EXPECT_TRUE(decodes_cleanly(o.path));
}

INSTANTIATE_TEST_SUITE_P(Table, LostServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "StopWhileRegaining" : "AttemptsRunOut");
                         });

// A beep and a full-screen flash made at the same instant must meet in the file: the
// audio and the video share one clock.
TEST_F(RecordingE2E, BeepAndFlashLandTogether) {
    FlashWindow* screen_flash = flash_window_open();
    ASSERT_NE(screen_flash, nullptr);

    // The system sink is fed silence continuously (the blocking writes pace it), so the
    // beep queues behind a known amount of sound: the playback latency the server reports
    // at that moment, which is taken off the measured offset.
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr buffer{(uint32_t)-1, 48000 * 4 * 30 / 1000, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1};
    int pa_error = 0;
    pa_simple* player = pa_simple_new(nullptr, "kelo-test", PA_STREAM_PLAYBACK, "kelo_sys", "beep", &spec, nullptr,
                                      &buffer, &pa_error);
    ASSERT_NE(player, nullptr) << pa_strerror(pa_error);
    std::mutex feed;
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        std::vector<int16_t> silence(480 * 2, 0);
        while (!stop) {
            std::lock_guard<std::mutex> lock(feed);
            if (pa_simple_write(player, silence.data(), silence.size() * 2, nullptr) < 0) break;
        }
    });
    std::vector<int16_t> beep(4800 * 2);
    for (int i = 0; i < 4800; i++) beep[2 * i] = beep[2 * i + 1] = (int16_t)(26000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    double playback_latency = 0;

    Outcome o = record({"--seconds", "3.5", "--set", "zoom=0"}, [&] {
        sleep_s(1.5);
        std::lock_guard<std::mutex> lock(feed);
        flash_window_show(screen_flash, true);
        playback_latency = pa_simple_get_latency(player, nullptr) * 1e-6;
        ASSERT_GE(pa_simple_write(player, beep.data(), beep.size() * 2, nullptr), 0);
    });
    stop = true;
    feeder.join();
    pa_simple_free(player);
    flash_window_close(screen_flash);
    ASSERT_TRUE(o.started) << o.result;

    // The flash: the first frame that turned white, at its presentation time, and the frame
    // before it (a busy machine may have lost the slots between them).
    std::vector<double> pts = video_packet_times(o.path);
    int frames = 0;
    // (Away from the pointer, whose white dot is in every frame.)
    std::vector<uint8_t> centre = decode_crop(o.path, 300, 200, 16, 16, &frames);
    ASSERT_EQ((size_t)frames, pts.size());
    double flash = -1, before_flash = -1;
    for (int f = 1; f < frames && flash < 0; f++)
        if (centre[(size_t)f * 16 * 16 * 3 + (8 * 16 + 2) * 3] > 200) {
            flash = pts[f];
            before_flash = pts[f - 1];
        }
    ASSERT_GT(flash, 0) << "no flash in the video";

    // The beep: the first loud sample of the system-sound track.
    std::vector<int16_t> sound = decode_audio(o.path, 0);
    double beep_at = -1;
    for (size_t i = 0; i < sound.size() && beep_at < 0; i++)
        if (std::abs(sound[i]) > 8000) beep_at = i / 48000.0;
    ASSERT_GT(beep_at, 0) << "no beep in the audio";
    const double heard = beep_at - playback_latency;
    const double offset = heard - flash;
    printf("[ flash at %.3f s (frame before at %.3f s), beep at %.3f s, playback latency %.0f ms: offset %+.0f ms ]\n",
           flash, before_flash, beep_at, playback_latency * 1000, offset * 1000);
    // Each frame shows the desktop as of the middle of its slot, so the flash belongs in the
    // frame whose slot the beep falls in: between the frame before it and the flash's frame,
    // give or take the doubt about when the beep was heard.
    EXPECT_GE(heard, before_flash - 0.030);
    EXPECT_LE(heard, flash + 0.030);
}

// With system sound and microphone both on, every player plays both voices: the first
// audio track is their mix and plays by default; the two follow apart for editors, labelled
// and left off. And no track of several recordings has a hole in a sound that never stops.
TEST_F(RecordingE2E, BothVoicesPlayByDefaultAndNoTrackHasAGap) {
    const std::string system_wav = home + "/system.wav", microphone_wav = home + "/microphone.wav";
    write_tone_wav(system_wav, 40, 440, 0.3);
    write_tone_wav(microphone_wav, 40, 880, 0.3);
    Child system = play_tone(system_wav);
    const int microphone = test_feed_microphone(microphone_wav);
    ASSERT_GT(microphone, 0) << "paplay could not be started";
    sleep_s(1);  // both sounds flowing before the first recording starts

    const int recordings = 3;
    Child c = spawn({DRIVER, "--seconds", "3", "--repeat", std::to_string(recordings), "--set", "mic=1"}, env());
    std::vector<std::string> paths;
    for (int i = 0; i < recordings; i++) {
        std::string result = read_line_starting(c, "result ", 60);
        ASSERT_EQ(field(result, "state"), "0") << result;
        paths.push_back(field(result, "path"));
    }
    wait_child(c);
    stop_child(system);
    kill(microphone, SIGTERM);
    test_wait_process(microphone, 5000);

    const double quarter = 0.3 * 32767 * 0.25;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<TrackHeader> tracks = track_headers(path);
        ASSERT_EQ(tracks.size(), 4u);
        EXPECT_EQ(tracks[0].handler_type, "vide");
        const char* names[3] = {"System sound and microphone", "System sound", "Microphone"};
        for (int a = 0; a < 3; a++) {
            const TrackHeader& t = tracks[1 + a];
            EXPECT_EQ(t.handler_type, "soun");
            EXPECT_EQ(t.name, names[a]);
            // Enabled (1) only for the mix; all in the presentation (2) and in one group of
            // alternatives, so a player picks one and never doubles the voices.
            EXPECT_EQ(t.flags, a == 0 ? 3u : 2u) << names[a];
            EXPECT_EQ(t.alternate_group, 1) << names[a];
            EXPECT_EQ(probe_value(probe(path, "a:" + std::to_string(a), "stream_disposition=default"),
                                  "DISPOSITION:default"),
                      a == 0 ? "1" : "0")
                << names[a];
        }
        EXPECT_EQ(tracks[0].flags, 3u);

        for (int a = 0; a < 3; a++) {
            std::vector<int16_t> sound = decode_audio(path, a);
            ASSERT_GT(sound.size(), 48000u * 2) << names[a];
            // Both tones in the mix, each source alone in its own track.
            const double low = tone_amplitude(sound, 0, sound.size(), 440);
            const double high = tone_amplitude(sound, 0, sound.size(), 880);
            printf("[ %s: 440 Hz at %.0f, 880 Hz at %.0f ]\n", names[a], low, high);
            if (a != 2) EXPECT_GT(low, quarter) << names[a];
            else EXPECT_LT(low, quarter / 10) << names[a];
            if (a != 1) EXPECT_GT(high, quarter) << names[a];
            else EXPECT_LT(high, quarter / 10) << names[a];
            // No hole longer than one AAC frame anywhere, start and end included.
            size_t at = 0;
            const size_t quiet = longest_quiet_run(sound, 100, &at);
            EXPECT_LE(quiet, 1024u) << names[a] << ": " << quiet << " quiet samples at " << at / 48000.0 << " s";
            // Nor any shorter break: a sample added, dropped or zeroed shows in the tone. A
            // time line that moves by a sample at a time breaks hundreds of windows; a server
            // that loses a moment of sound under load breaks one or two each time. (A steering
            // step holds a sample, which stays under the limits.)
            const std::vector<double> tones = a == 0 ? std::vector<double>{440, 880}
                                                     : std::vector<double>{a == 1 ? 440.0 : 880.0};
            const double amplitude = 0.3 * 32767;
            const int breaks = tone_breaks(sound, tones, a == 0 ? 1.5 * amplitude : 0.2 * amplitude);
            printf("[ %s: %d broken 10 ms windows ]\n", names[a], breaks);
            EXPECT_LE(breaks, 20) << names[a];
        }
    }
}
