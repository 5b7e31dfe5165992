// Windows recordings end to end: kelo.exe under Wine records the virtual screen and the audio
// server's microphone, and the files are checked here with Linux's ffprobe and ffmpeg. A Linux
// program, run by tools/test-windows.sh inside its servers after the Windows build (it needs
// kelo.exe, so ctest does not run it): KELO_WINDOWS_EXE names kelo.exe, KELO_WINDOWS_CLICK_TARGET
// the test window of the Windows build, WINEPREFIX the prepared prefix with its wineserver up.
#include "platform/clock.h"
#include "tests/audio_test_support.h"
#include "tests/desktop_test_util.h"
#include "tests/recording_test_util.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace rec_test;
namespace fs = std::filesystem;

namespace {

constexpr int SCREEN_W = 1920, SCREEN_H = 1080;

std::string env_or_empty(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

void sleep_s(double s) { platform_sleep_ms((int)(s * 1000)); }

// The gradient of the recording tests at screen (x, y): (x / 8, y / 8, 128).
int channel_distance(const uint8_t* px, int r, int g, int b) {
    return std::max({std::abs(px[0] - r), std::abs(px[1] - g), std::abs(px[2] - b)});
}

// A Windows program run under Wine, and what its run cost.
struct WineRun {
    Child child;
    double started = 0;
    double cpu_s = 0;   // user and system time of the process, once it ended
    double wall_s = 0;
    bool timed_out = false;
};

// kelo.exe with settings of the test's own (in the prefix's APPDATA, removed afterwards) and a
// recordings folder of its own (under the test's folder, seen through Wine's Z: drive).
class WineRecording : public ::testing::Test {
protected:
    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        exe = env_or_empty("KELO_WINDOWS_EXE");
        ASSERT_FALSE(exe.empty()) << "KELO_WINDOWS_EXE names no kelo.exe";
        ASSERT_TRUE(fs::exists(exe)) << exe;
        ASSERT_FALSE(env_or_empty("WINEPREFIX").empty());
        root = temp_home();
        ASSERT_FALSE(root.empty());
        videos = root + "/videos";
        fs::create_directories(videos);
        // Wine sets APPDATA itself: the settings go where the prefix's user keeps them.
        const std::string appdata = trimmed(run({"wine", "cmd", "/c", "echo", "%APPDATA%"}));
        settings_folder = trimmed(run({"winepath", "-u", appdata})) + "/Morvanta";
        ASSERT_TRUE(fs::is_directory(fs::path(settings_folder).parent_path())) << appdata;
        fs::create_directories(settings_folder);
        desktop_test::release_keys();
    }
    void TearDown() override {
        for (WineRun* run : running) {
            stop(*run);
            delete run;
        }
        std::error_code ec;
        if (!settings_folder.empty()) fs::remove(settings_folder + "/kelo.ini", ec);
        if (!root.empty() && !HasFailure()) fs::remove_all(root, ec);
    }

    std::string windows_path(const std::string& unix_path) { return trimmed(run({"winepath", "-w", unix_path})); }

    // The settings file kelo.exe reads, CR LF as the program writes it.
    void settings(const std::vector<std::string>& lines) {
        std::ofstream f(settings_folder + "/kelo.ini", std::ios::binary);
        for (const std::string& l : lines) f << l << "\r\n";
        f << "out=" << windows_path(videos) << "\r\n";
    }

    WineRun* start(const std::string& program, const std::vector<std::string>& args) {
        WineRun* r = new WineRun;
        std::vector<std::string> argv = {"wine", program};
        argv.insert(argv.end(), args.begin(), args.end());
        r->started = platform_monotonic_seconds();
        r->child = spawn(argv);
        running.push_back(r);
        return r;
    }

    // Waits up to timeout_s for the program to end; its exit status, -1 when it had to be
    // killed. Its processor time is the children's time this wait adds.
    int finish(WineRun& r, double timeout_s) {
        int status = -1;
        const double until = platform_monotonic_seconds() + timeout_s;
        while (r.child.pid > 0) {
            rusage usage{};
            const pid_t done = wait4(r.child.pid, &status, WNOHANG, &usage);
            if (done == r.child.pid) {
                r.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                          usage.ru_stime.tv_usec * 1e-6;
                r.wall_s = platform_monotonic_seconds() - r.started;
                r.child.pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (platform_monotonic_seconds() > until) {
                r.timed_out = true;
                stop(r);
                return -1;
            }
            platform_sleep_ms(50);
        }
        return -1;
    }

    void stop(WineRun& r) {
        if (r.child.pid <= 0) return;
        kill(r.child.pid, SIGKILL);
        waitpid(r.child.pid, nullptr, 0);
        r.child.pid = -1;
    }

    // The recording's file, once it exists (the writer makes it when the recording starts).
    std::string wait_for_recording(double timeout_s) {
        std::string found;
        desktop_test::wait_for(
            [&] {
                for (const auto& e : fs::directory_iterator(videos))
                    if (e.path().extension() == ".mp4") found = e.path().string();
                return !found.empty();
            },
            timeout_s);
        return found;
    }

    // Frames in the file against the slots of its duration, and the processor time, as the
    // figures of the run.
    void report(const char* what, const std::string& path, const WineRun& r, int fps) {
        const double duration = atof(probe_value(probe(path, "", "format=duration"), "duration").c_str());
        const int frames = (int)video_packet_times(path).size();
        printf("[ %s ] %d frames in the file for %.0f slots (%.2f s at %d fps); kelo.exe used %.2f s of processor "
               "in %.2f s (%.0f %% of a core)\n",
               what, frames, duration * fps, duration, fps, r.cpu_s, r.wall_s, 100.0 * r.cpu_s / r.wall_s);
        RecordProperty(std::string(what) + "_frames", frames);
        RecordProperty(std::string(what) + "_slots", (int)std::lround(duration * fps));
    }

    std::string exe, root, videos, settings_folder;
    std::vector<WineRun*> running;
};

bool decodes_cleanly(const std::string& file) {
    int status = -1;
    run({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"}, {}, &status);
    return status == 0;
}

// A 440 Hz tone at half scale, `seconds` long.
std::vector<int16_t> tone(double seconds) {
    std::vector<int16_t> s((size_t)(seconds * 48000) * 2);
    for (size_t i = 0; i < s.size() / 2; i++)
        s[2 * i] = s[2 * i + 1] = (int16_t)(16000 * std::sin(2 * M_PI * 440 * (double)i / 48000));
    return s;
}

}  // namespace

// --record 5 at zoom 1: the X screen's picture in its colours and places, the pointer dot, a
// click's ring, and the microphone's tone (captured through WASAPI from the audio server's
// microphone, which hears what is played into kelo_mic_feed) in its track.
TEST_F(WineRecording, TimedRecordingShowsTheScreenThePointerAClickAndTheMicrophone) {
    desktop_test::CountingWindow gradient;
    ASSERT_TRUE(gradient.open(0, 0, SCREEN_W, SCREEN_H, true));
    // Wine hears of a click only on one of its own windows: a black one of the Windows build
    // takes it, inside the recorded screen.
    const std::string target = env_or_empty("KELO_WINDOWS_CLICK_TARGET");
    ASSERT_TRUE(fs::exists(target)) << "KELO_WINDOWS_CLICK_TARGET: " << target;
    WineRun* click_target = start(target, {"1200", "600", "300", "200", "60"});
    ASSERT_TRUE(desktop_test::wait_for(
        [&] { return !trimmed(run({"xdotool", "search", "--onlyvisible", "--name", "^click target$"})).empty(); }, 60))
        << "the click target did not show";
    const std::string wav = root + "/tone.wav";
    ASSERT_TRUE(test_write_wav(wav, tone(30)));
    Child player = spawn({"paplay", "--device=kelo_mic_feed", wav});
    ASSERT_TRUE(desktop_test::xdo({"mousemove", "1350", "700"}));

    settings({"zoom=0", "fps=30", "sys=0", "mic=1", "pip=0", "clicks=1"});
    WineRun* kelo = start(exe, {"--record", "8"});
    const std::string path = wait_for_recording(60);
    ASSERT_FALSE(path.empty()) << "no recording started";
    // The file is made before the sound sources start and the frames with them (up to a
    // second): the click comes once the frames run.
    sleep_s(3.0);
    // Held as long as a hand holds a click: the program looks at the button every few
    // milliseconds, not at each press.
    ASSERT_TRUE(desktop_test::xdo({"mousedown", "1"}));
    sleep_s(0.15);
    ASSERT_TRUE(desktop_test::xdo({"mouseup", "1"}));
    EXPECT_EQ(finish(*kelo, 90), 0);
    kill(player.pid, SIGTERM);
    wait_child(player);
    stop(*click_target);
    report("timed recording", path, *kelo, 30);

    // Linux's tools read it: H.264 and one AAC track, the microphone.
    EXPECT_TRUE(decodes_cleanly(path));
    std::string v = probe(path, "v:0", "stream=codec_name,width,height,r_frame_rate");
    EXPECT_EQ(probe_value(v, "codec_name"), "h264");
    EXPECT_EQ(probe_value(v, "width"), "1920");
    EXPECT_EQ(probe_value(v, "height"), "1080");
    EXPECT_EQ(probe_value(v, "r_frame_rate"), "30/1");
    ASSERT_EQ(stream_count(path, "a"), 1);
    EXPECT_EQ(probe_value(probe(path, "a:0", "stream_tags=handler_name"), "TAG:handler_name"), "Microphone");
    // A timed recording holds its seconds of video counted from its first frame, within a frame,
    // however long Wine's writer and sound took to start; the sound runs as long as the picture,
    // the tone all through it.
    auto end_of = [&](const char* stream) {
        const std::string p = probe(path, stream, "stream=start_time,duration");
        return atof(probe_value(p, "start_time").c_str()) + atof(probe_value(p, "duration").c_str());
    };
    const double video = end_of("v:0"), audio = end_of("a:0");
    EXPECT_NEAR(video, 8.0, 1.0 / 30);
    EXPECT_NEAR(audio, video, 0.1);
    std::vector<int16_t> sound = decode_audio(path, 0);
    ASSERT_GT(sound.size(), (size_t)(48000 * 2));
    EXPECT_GT(rms(sound, 24000, sound.size() - 24000), 16000 * 0.707 * 0.5) << "the microphone's tone is missing";

    // The screen at zoom 1, away from the pointer and the click target: the gradient.
    const std::vector<double> pts = video_packet_times(path);
    ASSERT_GT(pts.size(), 10u);
    std::vector<uint8_t> frame = decode_frame(path, (int)pts.size() - 5, SCREEN_W, SCREEN_H);
    ASSERT_FALSE(frame.empty());
    for (const auto& p : {std::array<int, 2>{100, 540}, {1500, 200}, {700, 900}, {1800, 1000}, {200, 100}}) {
        const uint8_t* px = &frame[((size_t)p[1] * SCREEN_W + p[0]) * 3];
        EXPECT_LE(channel_distance(px, p[0] / 8, p[1] / 8, 128), 8)
            << "at " << p[0] << "," << p[1] << " got " << (int)px[0] << " " << (int)px[1] << " " << (int)px[2];
    }

    // Around the pointer: the white dot on the black target, and after the click a red ring.
    const int size = 160, cx = 1350, cy = 700;
    int frames = 0;
    std::vector<uint8_t> px = decode_crop(path, cx - size / 2, cy - size / 2, size, size, &frames);
    ASSERT_EQ((size_t)frames, pts.size());
    auto at = [&](int f, int x, int y) { return &px[(((size_t)f * size + y) * size + x) * 3]; };
    const int last = frames - 1;
    EXPECT_GT(at(last, 80, 80)[1], 200) << "no pointer dot";
    EXPECT_LT(at(last, 80 + 30, 80)[1], 40) << "the target is not black around the dot";
    int best = 0;
    for (int f = 0; f < frames; f++) best = std::max(best, ring_pixels(px, f, size, 12));
    EXPECT_GT(best, 60) << "no click ring";
}

// Beeps played into the microphone at the instants the screen flashes meet in the file within
// 40 ms; the offsets are Wine's latency as the recording sees it. (The session's end comes
// last: Wine ends every process of the prefix with it.)
TEST_F(WineRecording, FlashesAndBeepsMeetWithinFortyMilliseconds) {
    constexpr int PAIRS = 4;
    FlashWindow* flash = flash_window_open();
    ASSERT_NE(flash, nullptr);
    // The beeps go where the microphone hears them.
    BeepFeeder feeder;
    ASSERT_TRUE(beep_feeder_start(&feeder, "kelo_mic_feed"));

    // A small region keeps the encoder ahead: a dropped frame would show a flash late. At 60
    // frames a second a flash shows in a frame at most 8 ms from when it happened.
    settings({"zoom=0", "fps=60", "sys=0", "mic=1", "pip=0", "region=0 0 640 360"});
    WineRun* kelo = start(exe, {"--record", "8"});
    const std::string path = wait_for_recording(60);
    ASSERT_FALSE(path.empty()) << "no recording started";
    // The file is made before the sound sources start and the clock with them (up to a second).
    double scheduling[PAIRS];
    const double begin = platform_monotonic_seconds() + 1.0;
    for (int k = 0; k < PAIRS; k++) {
        while (platform_monotonic_seconds() < begin + 1.0 + k) platform_sleep_ms(5);
        const BeepFlash pair = flash_with_beep(&feeder, flash, k % 2 == 0);
        scheduling[k] = pair.shown - pair.heard;
    }
    EXPECT_EQ(finish(*kelo, 90), 0);
    beep_feeder_stop(&feeder);
    flash_window_close(flash);
    report("flash and beep", path, *kelo, 60);

    std::vector<double> flashes = flash_frame_times(path, 200, 200);
    std::vector<double> beeps = beep_starts(decode_audio(path, 0));
    std::string seen;
    for (double t : flashes) seen += " flash " + std::to_string(t);
    for (double t : beeps) seen += " beep " + std::to_string(t);
    ASSERT_EQ((int)flashes.size(), PAIRS) << "flashes seen in the video:" << seen;
    ASSERT_EQ((int)beeps.size(), PAIRS) << "beeps heard in the microphone track:" << seen;
    for (int k = 0; k < PAIRS; k++) {
        const double offset = beeps[k] - flashes[k] + scheduling[k];
        printf("[ pair %d ] flash in frame at %.3f s, beep at %.3f s: offset %+.1f ms (the test flashed %.1f ms after "
               "the beep was heard)\n",
               k, flashes[k], beeps[k], offset * 1e3, scheduling[k] * 1e3);
        EXPECT_LE(std::fabs(offset), 0.040) << "pair " << k;
    }
}

// A recording started from the window (Space), at zoom 2 following the pointer, ended by the
// end of the session (log-off): the file is finished before the program goes.
TEST_F(WineRecording, WindowRecordingFollowsThePointerAndIsFinishedWhenTheSessionEnds) {
    desktop_test::CountingWindow gradient;
    ASSERT_TRUE(gradient.open(0, 0, SCREEN_W, SCREEN_H, true));
    ASSERT_TRUE(desktop_test::xdo({"mousemove", "300", "300"}));
    settings({"zoom=2", "fps=30", "sys=0", "mic=0", "pip=0", "window=100 100 560 470 0"});
    WineRun* kelo = start(exe, {});
    std::string window;
    ASSERT_TRUE(desktop_test::wait_for(
        [&] {
            window = trimmed(run({"xdotool", "search", "--onlyvisible", "--name", "^KELO$"}));
            return !window.empty();
        },
        60))
        << "the window did not show";
    window = window.substr(0, window.find('\n'));
    // The keys go to the window under the pointer once it has the focus.
    ASSERT_TRUE(desktop_test::xdo({"mousemove", "300", "300"}));
    ASSERT_TRUE(desktop_test::xdo({"windowfocus", window}));
    sleep_s(0.5);
    ASSERT_TRUE(desktop_test::xdo({"key", "space"}));
    const std::string path = wait_for_recording(30);
    ASSERT_FALSE(path.empty()) << "Space in the window started no recording";
    sleep_s(2.0);
    ASSERT_TRUE(desktop_test::xdo({"mousemove", "1600", "800"}));
    sleep_s(2.0);
    // Log-off: Wine sends the session's end to every window, as Windows does, and then ends
    // the processes that are left (so the exit code is Wine's, not the program's).
    const double ending = platform_monotonic_seconds();
    int status = -1;
    run({"wineboot", "--end-session"}, {}, &status);
    finish(*kelo, 30);
    EXPECT_FALSE(kelo->timed_out) << "kelo.exe outlived the session";
    printf("[ session end ] kelo.exe ended %.2f s after the session's end began\n", platform_monotonic_seconds() - ending);
    report("window recording", path, *kelo, 30);

    // Finished in place: one index before the media, no fragments left, every frame readable.
    std::vector<std::string> boxes = top_boxes(path);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_TRUE(decodes_cleanly(path));

    // The view follows the pointer: a 2x view is 960 x 540, centred on the pointer as far as
    // the screen lets it; output pixel (i, j) shows screen (left + i / 2, top + j / 2).
    const std::vector<double> pts = video_packet_times(path);
    ASSERT_GT(pts.size(), 60u);
    auto view_at = [&](int f, int left, int top, std::string* why) {
        std::vector<uint8_t> frame = decode_frame(path, f, SCREEN_W, SCREEN_H);
        if (frame.empty()) return false;
        for (const auto& p : {std::array<int, 2>{40, 400}, {1800, 300}, {900, 1000}, {300, 200}}) {
            const uint8_t* px = &frame[((size_t)p[1] * SCREEN_W + p[0]) * 3];
            const int r = (left + p[0] / 2) / 8, g = (top + p[1] / 2) / 8;
            if (channel_distance(px, r, g, 128) > 8) {
                *why = "frame " + std::to_string(f) + " at " + std::to_string(p[0]) + "," + std::to_string(p[1]) +
                       " got " + std::to_string(px[0]) + " " + std::to_string(px[1]) + " " + std::to_string(px[2]) +
                       ", want " + std::to_string(r) + " " + std::to_string(g) + " 128";
                return false;
            }
        }
        return true;
    };
    // Pointer at (300, 300): the view rests on the left edge, its top at 300 - 270.
    int before_move = 0;
    while (before_move + 1 < (int)pts.size() && pts[before_move + 1] < 1.6) before_move++;
    std::string why;
    EXPECT_TRUE(view_at(before_move, 0, 30, &why)) << why;
    // Pointer at (1600, 800): the view rests on the right edge, its top at 800 - 270.
    EXPECT_TRUE(view_at((int)pts.size() - 3, 960, 530, &why)) << why;
}
