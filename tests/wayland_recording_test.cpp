// End-to-end recordings of a Wayland desktop: a headless mutter with the GNOME screen-cast
// portal and PipeWire (tools/with-servers.sh --wayland), a Wayland client that animates, and
// the recording driver. The portal's dialog is answered the way a user does, by pointer
// clicks given through mutter's remote-desktop input; the files are checked by decoding them.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>

#include "platform/clock.h"
#include "platform/video_devices.h"
#include "tests/app_test_util.h"
#include "tests/desktop_test_util.h"
#include "tests/draw_test_util.h"
#include "tests/mutter_remote.h"
#include "tests/overlay_test_util.h"
#include "tests/recording_test_util.h"

using namespace rec_test;
using desktop_test::wait_for;

namespace {

const std::string DRIVER = KELO_RECORDING_DRIVER;
const std::string ANIMATOR = KELO_WAYLAND_ANIMATOR;

// The animator's picture (see tests/wayland_animator.cpp): the number's 16 cells of 32 pixels
// across the top left, the gradient red = x / 8, green = y / 8, blue 128 elsewhere.
constexpr int CELLS = 16, CELL = 32;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::milliseconds((int)(s * 1000))); }

// The frame on screen at t seconds: the last one whose time has come.
int frame_at(const std::vector<double>& pts, double t) {
    int f = 0;
    while (f + 1 < (int)pts.size() && pts[f + 1] <= t) f++;
    return f;
}

int channel_distance(const uint8_t* px, int r, int g, int b) {
    return std::max({std::abs(px[0] - r), std::abs(px[1] - g), std::abs(px[2] - b)});
}

class WaylandRecording : public ::testing::Test {
protected:
    std::string home;
    Child animator;

    void SetUp() override {
        if (!getenv("WAYLAND_DISPLAY") || !getenv("PULSE_SERVER")) {
            if (getenv("KELO_TEST_SERVERS")) FAIL() << "WAYLAND_DISPLAY or PULSE_SERVER missing";
            GTEST_SKIP() << "needs tools/with-servers.sh --wayland";
        }
        home = temp_home();
        ASSERT_FALSE(home.empty());
    }
    void TearDown() override {
        stop_animator();
        if (!home.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(home, ec);
        }
    }
    std::vector<std::string> env() const { return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}; }
    std::string token_file() const { return home + "/.config/Morvanta/screencast-token"; }
    std::string videos() const { return home + "/Videos/Kelo"; }

    // A fullscreen client showing numbered pictures; returns once it is on screen.
    void start_animator() {
        animator = spawn({ANIMATOR}, {}, true);
        ASSERT_FALSE(read_line_starting(animator, "ready ", 30).empty()) << "the Wayland client did not start";
    }
    // Stops the client; the pictures the compositor showed, or -1.
    long stop_animator() {
        if (animator.pid <= 0) return -1;
        kill(animator.pid, SIGTERM);
        std::string line = read_line_starting(animator, "frames ", 10);
        wait_child(animator);
        animator = Child{};
        return line.empty() ? -1 : atol(line.c_str() + 7);
    }

    // Answers the portal's dialog once it shows, as a user does.
    void answer_dialog(bool share) {
        std::string error;
        MutterRemote* r = mutter_remote_open(&error);
        ASSERT_NE(r, nullptr) << error;
        const bool answered = mutter_remote_answer_share_dialog(r, share, 60, &error);
        mutter_remote_close(r);
        ASSERT_TRUE(answered) << error;
    }

    // Runs the driver; `dialog` answers the portal's dialog first (0: none expected, 1: share,
    // -1: cancel); `during` runs once the recording is under way.
    Outcome record(std::vector<std::string> args, int dialog, const std::function<void()>& during = {}) {
        std::vector<std::string> argv = {DRIVER};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c = spawn(argv, env(), true);
        if (dialog != 0) answer_dialog(dialog > 0);
        if (HasFatalFailure()) {
            // The driver would wait minutes for an answer.
            kill(c.pid, SIGKILL);
            wait_child(c);
            return Outcome{};
        }
        return follow_recording(c, during);
    }

    // The user's first recording: the dialog, then a token kept for the next ones.
    void grant_once() {
        Outcome o = record({"--seconds", "0.5", "--set", "sys=0"}, 1);
        ASSERT_TRUE(o.started) << o.result;
        ASSERT_EQ(o.state, 0) << o.result;
        ASSERT_TRUE(std::filesystem::exists(token_file()));
    }
};

// The number a decoded frame's cells show; -1 when a cell is neither clearly white nor black.
int frame_number(const uint8_t* strip, int stride_px) {
    int n = 0;
    for (int cell = 0; cell < CELLS; cell++) {
        const uint8_t* p = strip + ((size_t)(CELL / 2) * stride_px + cell * CELL + CELL / 2) * 3;
        const int v = (p[0] + p[1] + p[2]) / 3;
        if (v > 200) n |= 1 << cell;
        else if (v > 55) return -1;
    }
    return n;
}

// The process serving a Unix socket (the peer's credentials), or -1.
pid_t socket_owner(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    close(fd);
    return ok ? cred.pid : -1;
}

// The share of dark pixels (the main window's background) in each frame, from a small copy.
std::vector<double> dark_share_per_frame(const std::string& file) {
    constexpr int W = 160, H = 90;
    int frames = 0;
    const std::vector<uint8_t> raw = decode_scaled(file, W, H, &frames);
    std::vector<double> shares;
    for (size_t at = 0; at + W * H * 3 <= raw.size(); at += W * H * 3) {
        int dark = 0;
        for (size_t i = at; i < at + W * H * 3; i += 3)
            if (raw[i] < 30 && raw[i + 1] < 30 && raw[i + 2] < 30) dark++;
        shares.push_back((double)dark / (W * H));
    }
    return shares;
}

// X11's word on a window: "Iconic", "Normal" or "" (withdrawn or gone).
std::string window_state(const std::string& id) {
    const std::string out = run({"xprop", "-id", id, "WM_STATE"});
    return out.find("Iconic") != std::string::npos ? "Iconic" : out.find("Normal") != std::string::npos ? "Normal" : "";
}

bool wait_window_state(const std::string& id, const char* wanted, double timeout_s) {
    const double end = platform_monotonic_seconds() + timeout_s;
    while (window_state(id) != wanted) {
        if (platform_monotonic_seconds() > end) return false;
        sleep_s(0.1);
    }
    return true;
}

}  // namespace

// The program as a GNOME user runs it: its window on XWayland. A recording that would show the
// window makes it step aside, and here (neither a tray nor a global hotkey is certain on a
// Wayland desktop) it minimizes rather than hides, so the dock - or a second start of the
// program - brings it back to stop the recording. The window is in no frame until then.
TEST_F(WaylandRecording, MainWindowMinimizesForARecordingAndASecondStartBringsItBack) {
    const char* display = getenv("KELO_TEST_XWAYLAND_DISPLAY");
    const char* xauthority = getenv("KELO_TEST_XAUTHORITY");
    ASSERT_TRUE(display && xauthority) << "the test desktop has no XWayland";
    // The X tools below and the program find XWayland; the variables go with this test.
    setenv("DISPLAY", display, 1);
    setenv("XAUTHORITY", xauthority, 1);
    struct Unset {
        ~Unset() {
            unsetenv("DISPLAY");
            unsetenv("XAUTHORITY");
        }
    } unset;

    Child kelo = kelo_start({}, env());
    const std::string id = wait_for_kelo_window(30);
    ASSERT_FALSE(id.empty()) << "no KELO window on XWayland";
    std::string geometry = run({"xdotool", "getwindowgeometry", "--shell", id});
    std::replace(geometry.begin(), geometry.end(), '\n', ' ');
    const int x = atoi(field(" " + geometry, "X").c_str()), y = atoi(field(" " + geometry, "Y").c_str());
    const int w = atoi(field(" " + geometry, "WIDTH").c_str());
    ASSERT_GT(w, 200) << geometry;

    std::string error;
    MutterRemote* hand = mutter_remote_open(&error);
    ASSERT_NE(hand, nullptr) << error;
    // The record button: the middle of the window, 120 pixels down.
    auto click_record = [&] {
        ASSERT_TRUE(mutter_remote_move(hand, x + w / 2, y + 120));
        sleep_s(0.3);
        ASSERT_TRUE(mutter_remote_button(hand, true));
        ASSERT_TRUE(mutter_remote_button(hand, false));
    };
    click_record();
    // The first recording asks for consent. The click on the dialog is also the user's latest
    // input, later than any in the program's window, as when the user works in other windows
    // while recording: a window manager guarding against focus stealing keeps that in mind.
    answer_dialog(true);
    EXPECT_TRUE(wait_window_state(id, "Iconic", 15)) << "the window did not step aside";
    sleep_s(2);

    Child second = kelo_start({}, env());
    EXPECT_EQ(kelo_wait(second, 30), 0) << "the second start did not hand over to the running one";
    ASSERT_TRUE(wait_window_state(id, "Normal", 15)) << "the second start did not bring the window back";
    sleep_s(1);
    click_record();
    sleep_s(1.5);
    mutter_remote_close(hand);
    kill(kelo.pid, SIGTERM);
    ASSERT_EQ(kelo_wait(kelo, 30), 0);

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(videos())) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::vector<double> dark = dark_share_per_frame(files[0]);
    ASSERT_GT(dark.size(), 60u);
    // No part of the window from the first frame on (the zoomed view is on the record button,
    // where the window was) for as long as it was minimized - two seconds, less the portal's
    // start - then the window back until the stop.
    const size_t back = std::find_if(dark.begin(), dark.end(), [](double d) { return d > 0.05; }) - dark.begin();
    EXPECT_GE(back, 30u) << "the window shows from frame " << back;
    EXPECT_GT(dark.back(), 0.3) << "the window is not in the last frame";
}

TEST_F(WaylandRecording, RefusedConsentGivesCaptureDeniedAndNoFile) {
    Outcome o = record({"--seconds", "2"}, -1);
    EXPECT_FALSE(o.started);
    EXPECT_NE(o.state, 0) << o.result;
    EXPECT_EQ(o.status, "CAPTURE DENIED") << o.result;
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(videos()) || std::filesystem::is_empty(videos(), ec)) << "a file was left";
    EXPECT_FALSE(std::filesystem::exists(token_file()));
}

// The consent is asked once: the restore token, kept in a file only the user can read, lets
// the next recording start without the dialog; it records what the client draws.
TEST_F(WaylandRecording, RecordsTheClientsPicturesWithTheSystemSoundAfterOneConsent) {
    grant_once();
    struct stat st {};
    ASSERT_EQ(stat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    start_animator();
    const std::string wav = home + "/tone.wav";
    write_tone_wav(wav, 2.0, 440, 0.5);
    Child tone;
    Outcome o = record({"--seconds", "3", "--set", "zoom=0"}, 0, [&] {
        sleep_s(0.5);
        tone = spawn({"paplay", "--device=kelo_sys", wav});
    });
    wait_child(tone);
    const long shown = stop_animator();
    ASSERT_TRUE(o.started) << o.result;
    ASSERT_EQ(o.state, 0) << o.result;
    EXPECT_EQ(probe_value(probe(o.path, "v:0", "stream=width,height"), "width"), "1280");
    EXPECT_EQ(probe_value(probe(o.path, "v:0", "stream=width,height"), "height"), "720");

    // Every frame shows one of the client's pictures, in the order drawn, and many of them.
    int frames = 0;
    std::vector<uint8_t> strip = decode_crop(o.path, 0, 0, CELLS * CELL, CELL, &frames);
    ASSERT_GT(frames, 20);
    int previous = -1, distinct = 0;
    for (int f = 0; f < frames; f++) {
        const int n = frame_number(&strip[(size_t)f * CELLS * CELL * CELL * 3], CELLS * CELL);
        ASSERT_GE(n, 0) << "frame " << f << " shows no whole picture";
        ASSERT_GE(n, previous) << "frame " << f << " goes back in time";
        if (n != previous) distinct++;
        previous = n;
    }
    // The compositor without a GPU shows some 30-40 pictures a second; on a loaded machine it
    // may show far fewer (the benchmark counts how many of them reach the file).
    EXPECT_GE(distinct, std::min<long>(20, shown / 4)) << "of " << shown << " shown";
    // And the rest of the picture is the client's gradient, at its place.
    std::vector<uint8_t> last = decode_frame(o.path, frames - 1, 1280, 720);
    ASSERT_FALSE(last.empty());
    for (auto [x, y] : {std::pair{100, 600}, {900, 200}, {1200, 700}})
        EXPECT_LE(channel_distance(&last[((size_t)y * 1280 + x) * 3], x / 8, y / 8, 128), 10) << x << "," << y;

    // The system sound is recorded as on X11.
    ASSERT_EQ(stream_count(o.path, "a"), 1);
    std::vector<int16_t> sound = decode_audio(o.path, 0);
    EXPECT_GT(rms(sound, 48000, 48000 * 2), 1000) << "the tone is missing";
}

// The pointer position comes from the stream's cursor metadata: the dot and the zoom follow a
// pointer path; a click draws no ring (Wayland tells applications of no buttons outside their
// windows, so none is guessed).
TEST_F(WaylandRecording, DotAndZoomFollowThePointerAndNoClickRing) {
    grant_once();
    start_animator();
    std::string error;
    MutterRemote* input = mutter_remote_open(&error);
    ASSERT_NE(input, nullptr) << error;
    ASSERT_TRUE(mutter_remote_move(input, 200, 150));
    std::vector<double> moved_at;
    Outcome o = record({"--seconds", "4.5", "--set", "zoom=2", "--set", "sys=0"}, 0, [&] {
        sleep_s(1.5);
        // Across the screen in steps, then a click at the end point.
        for (int i = 1; i <= 10; i++) {
            mutter_remote_move(input, 200 + 80 * i, 150 + 40 * i);
            sleep_s(0.03);
        }
        sleep_s(0.5);
        mutter_remote_button(input, true);
        mutter_remote_button(input, false);
    });
    mutter_remote_close(input);
    ASSERT_TRUE(o.started) << o.result;
    ASSERT_EQ(o.state, 0) << o.result;
    std::vector<double> pts = video_packet_times(o.path);
    ASSERT_GT(pts.size(), 60u);
    // Zoom 2 shows a 640 x 360 part around the pointer, kept inside the monitor.
    struct Case {
        double time;
        int px, py;      // the pointer
        int vx, vy;      // the view's top left it should rest at
    };
    for (const Case& k : {Case{1.2, 200, 150, 0, 0}, Case{4.2, 1000, 550, 640, 360}}) {
        SCOPED_TRACE(k.time);
        std::vector<uint8_t> f = decode_frame(o.path, frame_at(pts, k.time), 1280, 720);
        ASSERT_FALSE(f.empty());
        // The middle of the frame shows the desktop at the middle of the view.
        const int mx = k.vx + 320, my = k.vy + 180;
        EXPECT_LE(channel_distance(&f[((size_t)360 * 1280 + 640) * 3], mx / 8, my / 8, 128), 10);
        // The white dot sits on the pointer.
        const int dx = (k.px - k.vx) * 2, dy = (k.py - k.vy) * 2;
        EXPECT_GT(f[((size_t)dy * 1280 + dx) * 3 + 1], 215) << "no dot at " << dx << "," << dy;
    }
    // No red ring in any frame after the click.
    int frames = 0;
    const int size = 200;
    const int cx = (1000 - 640) * 2, cy = (550 - 360) * 2;
    std::vector<uint8_t> px = decode_crop(o.path, cx - size / 2, cy - size / 2, size, size, &frames);
    int worst = 0;
    for (int f = frame_at(pts, 3.0); f < frames; f++) {
        int red = 0;
        for (int i = 0; i < size * size; i++) {
            const uint8_t* p = &px[((size_t)f * size * size + i) * 3];
            if (p[0] > 170 && p[1] < 110 && p[2] < 110) red++;
        }
        worst = std::max(worst, red);
    }
    EXPECT_EQ(worst, 0) << "a click ring was drawn";
}

// The portal or PipeWire going away mid-recording ends it with "CAPTURE LOST" and a file that
// plays: the GNOME backend (which owns the compositor's screen cast: the stream's node goes
// away), the portal itself (its name leaves the bus), or PipeWire (the stream's connection
// breaks). Each case needs a desktop of its own: what is killed does not come back.
enum Killed { KILL_GNOME_BACKEND, KILL_PORTAL, KILL_PIPEWIRE };

class WaylandPortalLost : public WaylandRecording, public ::testing::WithParamInterface<Killed> {};

TEST_P(WaylandPortalLost, EndsInCaptureLostWithAPlayableFile) {
    // "<backend pid> <portal pid>", from tools/with-servers.sh --wayland.
    const char* pids = getenv("KELO_TEST_PORTAL_PIDS");
    ASSERT_NE(pids, nullptr);
    long portal[2] = {0, 0};
    ASSERT_EQ(sscanf(pids, "%ld %ld", &portal[0], &portal[1]), 2) << pids;
    const pid_t pipewire = socket_owner(std::string(getenv("XDG_RUNTIME_DIR")) + "/pipewire-0");
    ASSERT_GT(pipewire, 0);
    const pid_t victim = GetParam() == KILL_PIPEWIRE ? pipewire : (pid_t)portal[GetParam()];
    ASSERT_GT(victim, 1);  // never a process group
    grant_once();
    start_animator();
    Outcome o = record({"--seconds", "60", "--until-failed", "--set", "sys=0"}, 0, [&] {
        sleep_s(1.5);
        kill(victim, SIGKILL);
    });
    ASSERT_TRUE(o.started) << o.result;
    EXPECT_EQ(o.status, "CAPTURE LOST") << o.result;
    ASSERT_TRUE(std::filesystem::exists(o.path));
    int status = -1;
    run({"ffmpeg", "-v", "error", "-xerror", "-i", o.path, "-f", "null", "-"}, {}, &status);
    EXPECT_EQ(status, 0) << "the file does not decode";
    std::vector<double> pts = video_packet_times(o.path);
    ASSERT_FALSE(pts.empty());
    EXPECT_GT(pts.back(), 1.0);
}

std::string killed_name(const ::testing::TestParamInfo<Killed>& info) {
    static const char* const NAMES[] = {"GnomeBackend", "Portal", "PipeWire"};
    return NAMES[info.param];
}

INSTANTIATE_TEST_SUITE_P(Killed, WaylandPortalLost, ::testing::Values(KILL_GNOME_BACKEND, KILL_PORTAL, KILL_PIPEWIRE),
                         killed_name);

namespace {

// The settings the real program reads in this desktop (its settings folder is the test's).
void write_kelo_settings(const std::string& home, const std::string& lines) {
    std::filesystem::create_directories(home + "/.config/Morvanta");
    write_file(home + "/.config/Morvanta/kelo.ini", lines);
}

// The recordings in the folder, oldest first.
std::vector<std::string> recordings_in(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

double video_seconds(const std::string& file) {
    return atof(probe_value(probe(file, "v:0", "stream=duration"), "duration").c_str());
}

// The picture stays live (the client's numbers go on, none held for a second) and KELO's dark
// window is in no frame.
void expect_live_without_window(const std::string& file) {
    int frames = 0;
    const std::vector<uint8_t> strip = decode_crop(file, 0, 0, CELLS * CELL, CELL, &frames);
    ASSERT_GT(frames, 30) << file;
    int previous = -1, held = 0, longest = 0;
    for (int f = 0; f < frames; f++) {
        const int n = frame_number(&strip[(size_t)f * CELLS * CELL * CELL * 3], CELLS * CELL);
        ASSERT_GE(n, 0) << file << ": frame " << f << " shows no whole picture";
        ASSERT_GE(n, previous) << file << ": frame " << f << " goes back in time";
        held = n == previous ? held + 1 : 1;
        longest = std::max(longest, held);
        previous = n;
    }
    EXPECT_LT(longest, 60) << file << ": one picture held for " << longest << " frames";
    const std::vector<double> dark = dark_share_per_frame(file);
    for (size_t f = 0; f < dark.size(); f++) ASSERT_LT(dark[f], 0.05) << file << ": the window shows in frame " << f;
}

// The status line of the main window at (x, y), as the program draws it, against the desktop's
// picture: the largest difference of a channel over the text (up to 23 letters about the
// middle; the portal's dialog may cover the window beyond).
int status_line_difference(MutterRemote* hand, int x, int y, int w, int h, const char* text) {
    SoftTarget expected{};
    if (!soft_target_create(&expected, w, h) || !soft_target_status_line(&expected, text)) return 255;
    std::vector<uint32_t> screen;
    int32_t sw = 0, sh = 0;
    int worst = 255;
    if (mutter_remote_picture(hand, &screen, &sw, &sh) && x + w <= sw && y + h <= sh) {
        worst = 0;

        for (int j = h - 22; j < h - 8; j++)
            for (int i = w / 2 - 70; i < w / 2 + 70; i++) {
                const uint32_t got = screen[(size_t)(y + j) * sw + x + i];
                const uint32_t want = soft_pixel(&expected, i, j);
                for (int shift = 0; shift < 24; shift += 8)
                    worst = std::max(worst, std::abs((int)((got >> shift) & 255) - (int)((want >> shift) & 255)));
            }
    }
    soft_target_destroy(&expected);
    return worst;
}

}  // namespace

// A session without XWayland: KELO's window is a Wayland window, whose place the program cannot
// learn and whose minimizing the desktop does not report. The window steps aside, the picture
// stays live while it is minimized, a timed run holds exactly its seconds of video (counted
// from the first frame, not from the dialog before it) and ends by itself, and an end signal
// finishes a running recording at once, however the window fares.
class WaylandOnlySession : public WaylandRecording {};

TEST_F(WaylandOnlySession, TheWindowStepsAsideTheVideoStaysLiveAndRunsEndOnTime) {
    ASSERT_EQ(getenv("KELO_TEST_XWAYLAND_DISPLAY"), nullptr) << "this desktop runs XWayland";
    write_kelo_settings(home, "zoom=0\r\nsys=0\r\nmic=0\r\n");
    start_animator();
    // The first run asks for consent; the second starts with the kept grant, and the window
    // minimizes for it as it did for the first.
    for (int run_number = 0; run_number < 2; run_number++) {
        Child kelo = kelo_start({"--record", "3"}, env());
        if (run_number == 0) answer_dialog(true);
        ASSERT_EQ(kelo_wait(kelo, 90), 0) << "run " << run_number;
    }
    std::vector<std::string> files = recordings_in(videos());
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_NEAR(video_seconds(file), 3.0, 1.0 / 60 + 0.001) << "three seconds of video, within a frame";
        expect_live_without_window(file);
    }
    // A run ended from outside while its window is minimized.
    Child kelo = kelo_start({"--record", "60"}, env());
    while (recordings_in(videos()).size() < 3 && kill(kelo.pid, 0) == 0) sleep_s(0.1);
    sleep_s(2);
    const double asked = platform_monotonic_seconds();
    kill(kelo.pid, SIGTERM);
    ASSERT_EQ(kelo_wait(kelo, 20), 0);
    printf("[ SIGTERM ] the program ended %.2f s after it was asked\n", platform_monotonic_seconds() - asked);
    files = recordings_in(videos());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(finished_as_ordinary_mp4(files[2]));
    EXPECT_GT(video_seconds(files[2]), 1.5);
    expect_live_without_window(files[2]);
}

// The desktop's consent dialog takes its time: a timed run does not end meanwhile (closing the
// portal's session under an open dialog crashed the GNOME portal), the window says it waits
// for permission and runs no timer, and the recording's seconds start at the grant. A stop
// while the dialog is open waits for the user's answer, and the portal stays for the next start.
TEST_F(WaylandRecording, TheRecordingsTimeStartsAtTheGrant) {
    const char* display = getenv("KELO_TEST_XWAYLAND_DISPLAY");
    const char* xauthority = getenv("KELO_TEST_XAUTHORITY");
    ASSERT_TRUE(display && xauthority) << "the test desktop has no XWayland";
    setenv("DISPLAY", display, 1);
    setenv("XAUTHORITY", xauthority, 1);
    struct Unset {
        ~Unset() {
            unsetenv("DISPLAY");
            unsetenv("XAUTHORITY");
        }
    } unset;
    // A region away from the window, so that the window stays for the user to see.
    write_kelo_settings(home, "zoom=0\r\nsys=0\r\nmic=0\r\nregion=840 420 400 280\r\n");
    std::string error;
    MutterRemote* hand = mutter_remote_open(&error);
    ASSERT_NE(hand, nullptr) << error;
    struct Close {
        MutterRemote* r;
        ~Close() { mutter_remote_close(r); }
    } close_hand{hand};

    Child kelo = kelo_start({"--record", "2"}, env());
    const std::string id = wait_for_kelo_window(30);
    ASSERT_FALSE(id.empty()) << "no KELO window on XWayland";
    std::string geometry = run({"xdotool", "getwindowgeometry", "--shell", id});
    std::replace(geometry.begin(), geometry.end(), '\n', ' ');
    const int x = atoi(field(" " + geometry, "X").c_str()), y = atoi(field(" " + geometry, "Y").c_str());
    const int w = atoi(field(" " + geometry, "WIDTH").c_str()), h = atoi(field(" " + geometry, "HEIGHT").c_str());
    ASSERT_GT(w, 200) << geometry;
    for (int i = 0; i < 300 && !mutter_remote_share_dialog_shown(hand); i++) sleep_s(0.1);
    ASSERT_TRUE(mutter_remote_share_dialog_shown(hand)) << "no consent dialog";
    // Longer than the run's two seconds, answered by nobody yet.
    int difference = 255;
    for (int i = 0; i < 30 && difference > 3; i++) {
        sleep_s(0.1);
        difference = status_line_difference(hand, x, y, w, h, "WAITING FOR PERMISSION");
    }
    EXPECT_LE(difference, 3) << "the status line does not say it waits";
    sleep_s(2.5);
    ASSERT_EQ(kill(kelo.pid, 0), 0) << "the timed run ended while the dialog was open";
    EXPECT_TRUE(mutter_remote_share_dialog_shown(hand));
    ASSERT_TRUE(mutter_remote_answer_share_dialog(hand, true, 30, &error)) << error;
    ASSERT_EQ(kelo_wait(kelo, 60), 0);
    std::vector<std::string> files = recordings_in(videos());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NEAR(video_seconds(files[0]), 2.0, 1.0 / 60 + 0.001) << "two seconds of video after the grant";

    // The window's own stop while the dialog is open: the dialog is the user's to answer (the
    // program closing it, or its session under it, crashes GNOME's portal backend), and once
    // answered nothing is recorded. The grant is revoked first, so that the dialog shows again.
    std::filesystem::remove(token_file());
    Child app = kelo_start({}, env());
    ASSERT_FALSE(wait_for_kelo_window(30).empty());
    auto click_record = [&] {
        ASSERT_TRUE(mutter_remote_move(hand, x + w / 2, y + 120));
        sleep_s(0.3);
        ASSERT_TRUE(mutter_remote_button(hand, true));
        ASSERT_TRUE(mutter_remote_button(hand, false));
    };
    const pid_t backend = (pid_t)atol(getenv("KELO_TEST_PORTAL_PIDS") ? getenv("KELO_TEST_PORTAL_PIDS") : "0");
    ASSERT_GT(backend, 1);
    click_record();
    for (int i = 0; i < 300 && !mutter_remote_share_dialog_shown(hand); i++) sleep_s(0.1);
    ASSERT_TRUE(mutter_remote_share_dialog_shown(hand)) << "no consent dialog";
    click_record();
    sleep_s(1);
    // The click put KELO's window in front: the user brings the dialog back to answer it (a
    // click on its empty lower part), and it is still there.
    ASSERT_TRUE(mutter_remote_move(hand, 1280 / 2, 720 / 2 + 120));
    ASSERT_TRUE(mutter_remote_button(hand, true));
    ASSERT_TRUE(mutter_remote_button(hand, false));
    for (int i = 0; i < 50 && !mutter_remote_share_dialog_shown(hand); i++) sleep_s(0.1);
    EXPECT_TRUE(mutter_remote_share_dialog_shown(hand)) << "the dialog went away unanswered";
    ASSERT_TRUE(mutter_remote_answer_share_dialog(hand, false, 30, &error)) << error;
    difference = 255;
    for (int i = 0; i < 50 && difference > 3; i++) {
        sleep_s(0.1);
        difference = status_line_difference(hand, x, y, w, h, "NOTHING RECORDED");
    }
    EXPECT_LE(difference, 3) << "the status line does not say that nothing was recorded";
    EXPECT_EQ(kill(backend, 0), 0) << "the portal's backend is gone";
    // The portal is still there: the next start asks again and records.
    click_record();
    ASSERT_TRUE(mutter_remote_answer_share_dialog(hand, true, 30, &error)) << error;
    sleep_s(1.5);
    click_record();
    kill(app.pid, SIGTERM);
    ASSERT_EQ(kelo_wait(app, 30), 0);
    files = recordings_in(videos());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_GT(video_seconds(files[1]), 0.5);
}

// ---- The region picker, the border and the webcam preview under XWayland

namespace {

// Whether an X window of that class (the picker: "KeloPick") exists on the display.
bool x_window_exists(const char* window_class) {
    return run({"xwininfo", "-root", "-children"}).find(std::string("\"") + window_class + "\")") != std::string::npos;
}

// The animator's gradient at a desktop pixel (away from its number's cells), as 0xRRGGBB.
uint32_t animator_pixel(int x, int y) { return (uint32_t)(x / 8) << 16 | (uint32_t)(y / 8) << 8 | 128; }

}  // namespace

// A Wayland desktop with XWayland, as GNOME runs one, showing the animator: the program's X11
// windows (the main window, the picker, the border, the preview) on XWayland, looked at through
// the compositor's own pictures (XWayland hands out no pixels) and driven by mutter's remote
// input.
class XWaylandOverlays : public WaylandRecording {
protected:
    MutterRemote* hand = nullptr;
    Child kelo;
    // The program's window in monitor pixels, and its scale (pixels per logical unit: the
    // first window is 560 units wide).
    int x = 0, y = 0, w = 0, h = 0;
    double scale = 1;

    void SetUp() override {
        WaylandRecording::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        const char* display = getenv("KELO_TEST_XWAYLAND_DISPLAY");
        const char* xauthority = getenv("KELO_TEST_XAUTHORITY");
        ASSERT_TRUE(display && xauthority) << "the test desktop has no XWayland";
        setenv("DISPLAY", display, 1);
        setenv("XAUTHORITY", xauthority, 1);
        std::string error;
        hand = mutter_remote_open(&error);
        ASSERT_NE(hand, nullptr) << error;
        start_animator();
    }
    void TearDown() override {
        if (kelo.pid > 0) kill(kelo.pid, SIGKILL);
        kelo_wait(kelo, 10);
        mutter_remote_close(hand);
        unsetenv("DISPLAY");
        unsetenv("XAUTHORITY");
        WaylandRecording::TearDown();
    }
    // The desktop as the compositor shows it now, 0xRRGGBB at (x, y).
    std::function<uint32_t(int, int)> screen() {
        auto pixels = std::make_shared<std::vector<uint32_t>>();
        int32_t w = 0, h = 0;
        if (!mutter_remote_picture(hand, pixels.get(), &w, &h)) pixels->clear();
        return [pixels, w, h](int x, int y) {
            return x >= 0 && y >= 0 && x < w && y < h && !pixels->empty() ? (*pixels)[(size_t)y * w + x] & 0xFFFFFF
                                                                           : 0xFFFFFFFFu;
        };
    }
    // Starts the program on XWayland and finds its window.
    void start_kelo() {
        kelo = kelo_start({}, env());
        const std::string id = wait_for_kelo_window(30);
        ASSERT_FALSE(id.empty()) << "no KELO window on XWayland";
        std::string geometry = run({"xdotool", "getwindowgeometry", "--shell", id});
        std::replace(geometry.begin(), geometry.end(), '\n', ' ');
        x = atoi(field(" " + geometry, "X").c_str());
        y = atoi(field(" " + geometry, "Y").c_str());
        w = atoi(field(" " + geometry, "WIDTH").c_str());
        h = atoi(field(" " + geometry, "HEIGHT").c_str());
        ASSERT_GT(w, 200) << geometry;
        scale = w / 560.0;
    }
    // A click at a place of the program's window, in its logical units.
    void click_window(double lx, double ly) {
        ASSERT_TRUE(mutter_remote_move(hand, x + lx * scale, y + ly * scale));
        sleep_s(0.3);
        ASSERT_TRUE(mutter_remote_button(hand, true));
        ASSERT_TRUE(mutter_remote_button(hand, false));
    }
    void drag(int x0, int y0, int x1, int y1) {
        ASSERT_TRUE(mutter_remote_move(hand, x0, y0));
        sleep_s(0.2);
        ASSERT_TRUE(mutter_remote_button(hand, true));
        for (int i = 1; i <= 4; i++) ASSERT_TRUE(mutter_remote_move(hand, x0 + (x1 - x0) * i / 4, y0 + (y1 - y0) * i / 4));
        ASSERT_TRUE(mutter_remote_button(hand, false));
    }
};

// The picker on XWayland as the user meets it: opened with the REGION button, it dims the
// desktop, a drag draws the selection, Esc cancels and Enter keeps it - the keys typed on the
// desktop reach it, and the selection is in desktop pixels.
TEST_F(XWaylandOverlays, ThePickerTakesTheDragAndEscapeAndEnter) {
    start_kelo();
    const std::string ini = home + "/.config/Morvanta/kelo.ini";
    // The window takes the focus at a click. Mutter makes the remote keyboard at its first key,
    // and XWayland takes keys from it only a moment later: "=" (zoom in) until the settings
    // file shows the window heard it.
    click_window(280, 330);
    ASSERT_TRUE(wait_for(
        [&] {
            mutter_remote_key(hand, '=');
            return wait_for([&] {
                const std::string settings = read_file(ini);
                return settings.find("zoom=") != std::string::npos && settings.find("zoom=2") == std::string::npos;
            }, 1);
        },
        20))
        << "no key reached the program's window";

    // The picker dims the desktop: black at alpha 150 over it.
    const uint32_t desktop = animator_pixel(1200, 680);
    uint32_t dim = 0;
    for (int s = 0; s < 24; s += 8) dim |= ((((desktop >> s) & 0xFF) * 105 + 127) / 255) << s;

    struct Case {
        uint32_t key;
        bool kept;
    };
    for (const Case& k : {Case{0xff1b, false}, Case{0xff0d, true}}) {
        SCOPED_TRACE(k.kept ? "Enter" : "Escape");
        // The REGION button; the picker takes the pointer once it shows.
        click_window(214, 260);
        ASSERT_TRUE(wait_for([&] { return near_rgb(screen()(1200, 680), dim, 6); }, 10))
            << "no picker: " << std::hex << screen()(1200, 680) << " for " << dim;
        // Right of the program's window, where the animator shows.
        drag(1140, 500, 1260, 620);
        // The outline two pixels thick along the selection's top (away from its handles).
        EXPECT_TRUE(wait_for([&] {
            auto at = screen();
            return near_rgb(at(1170, 499), 0xF5383A, 6) && near_rgb(at(1170, 500), 0xF5383A, 6) &&
                   near_rgb(at(1170, 560), animator_pixel(1170, 560), 6);
        }, 10)) << "no selection at 1140,500 120 x 120";
        ASSERT_TRUE(mutter_remote_key(hand, k.key));
        ASSERT_TRUE(wait_for([] { return !x_window_exists("KeloPick"); }, 10)) << "the key did not reach the picker";
        if (k.kept)
            EXPECT_TRUE(wait_for([&] { return read_file(ini).find("region=1140 500 120 120") != std::string::npos; }, 5))
                << read_file(ini);
        else
            EXPECT_EQ(read_file(ini).find("region=1140 500"), std::string::npos) << read_file(ini);
    }
    kill(kelo.pid, SIGTERM);
    EXPECT_EQ(kelo_wait(kelo, 30), 0);
}

// The recording's border and webcam preview on XWayland: X11 windows cannot be kept out of a
// screen cast either, so they sit beside the recorded region as on X11 - the border 3 pixels
// outside its edges, the preview below its bottom-right corner - above the Wayland client's
// fullscreen window, and none of it is in the video. This process records, as the program does.
TEST_F(XWaylandOverlays, BorderAndPreviewBesideTheRegionAndNotInTheVideo) {
    grant_once();
    // The consent the driver was given is kept in the settings folder this process reads too.
    const std::string config = home + "/.config";
    const std::string outer_config = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    struct Restore {
        std::string config;
        ~Restore() {
            overlay_shutdown();
            video_devices_clear_test_sources();
            if (config.empty()) unsetenv("XDG_CONFIG_HOME");
            else setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        }
    } restore{outer_config};
    ASSERT_TRUE(overlay_test_settings(videos().c_str()));
    ASSERT_TRUE(mutter_remote_move(hand, 1200, 680));  // away from the region: no dot in the video

    recording_start(1.0f);
    ASSERT_TRUE(overlay_frames_until([] { return g_recorder.state.load() == REC_RECORDING; }, 30)) << g_recorder.status;
    std::function<uint32_t(int, int)> at;
    ASSERT_TRUE(overlay_frames_until(
        [&] {
            at = screen();
            return dash_colour(at(397, 197)) && dash_colour(at(1042, 562));
        },
        15))
        << "no border 3 px outside 400,200 640 x 360: " << std::hex << at(397, 197);
    for (int x = 397; x < 1043; x += 3) {
        for (int y : {197, 199, 560, 562}) ASSERT_TRUE(dash_colour(at(x, y))) << x << "," << y;
        EXPECT_TRUE(near_rgb(at(x, 195), animator_pixel(x, 195), 6)) << x;
    }
    for (int y = 200; y < 560; y += 3)
        for (int x : {397, 399, 1040, 1042}) ASSERT_TRUE(dash_colour(at(x, y))) << x << "," << y;
    for (int y = 203; y < 557; y += 11)
        for (int x = 403; x < 1037; x += 11)
            ASSERT_TRUE(near_rgb(at(x, y), animator_pixel(x, y), 6)) << "inside at " << x << "," << y;

    // The preview: a 140 x 78 tile with a red frame, 19 pixels below the region's corner.
    const int tx = 400 + 640 - 140 - 19, ty = 560 + 19;
    EXPECT_TRUE(overlay_frames_until(
        [&] {
            at = screen();
            return near_rgb(at(tx, ty + 39), 0xF5383A, 6) && near_rgb(at(tx + 139, ty + 39), 0xF5383A, 6) &&
                   near_rgb(at(tx + 70, ty + 39), 0x3060C0, 12);
        },
        20))
        << "no preview at " << tx << "," << ty << ": " << std::hex << at(tx + 70, ty + 39);
    overlay_frames_for(1.0);
    recording_stop();
    ASSERT_TRUE(overlay_frames_until([] { return !recording_is_active(); }, 30));
    recording_join();
    overlay_frame();
    EXPECT_TRUE(wait_for([&] { return near_rgb(screen()(397, 197), animator_pixel(397, 197), 6); }, 10))
        << "the border stayed";
    EXPECT_EQ(g_recorder.state.load(), REC_IDLE) << g_recorder.status;

    // No frame has anything red (a dash, the preview's frame) in it, and the last one shows the
    // desktop right to its edges.
    int frames = 0;
    const std::vector<uint8_t> video = decode_crop(g_recorder.path, 0, 0, 640, 360, &frames);
    ASSERT_GT(frames, 30);
    int red = 0;
    for (int f = 0; f < frames; f++)
        for (int y = 0; y < 360; y += 2)
            for (int x = 0; x < 640; x += 2) {
                const uint8_t* p = &video[(((size_t)f * 360 + y) * 640 + x) * 3];
                red += p[0] > 0xC0 && p[1] < 0x70 && p[2] < 0x70;
            }
    EXPECT_EQ(red, 0) << "red pixels (border or preview frame) in the video";
    const uint8_t* last = &video[(size_t)(frames - 1) * 360 * 640 * 3];
    for (int x = 0; x < 640; x += 4)
        for (int y : {0, 359}) {
            const uint32_t want = animator_pixel(400 + x, 200 + y);
            EXPECT_LE(channel_distance(&last[((size_t)y * 640 + x) * 3], want >> 16, (want >> 8) & 0xFF, want & 0xFF), 28)
                << x << "," << y;
        }
}

// ---- The desktop's own stop button for screen sharing

namespace {

// Mutter's monitor as GNOME's display settings set it (its DisplayConfig service), for this run
// only: a whole scale and a turn (0 upright, 1 a quarter turn). False with *error set when
// mutter did not take it.
bool set_monitor(int scale, int transform, std::string* error) {
    const std::vector<std::string> call = {"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                                           "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method"};
    auto display_config = [&](const char* method, std::vector<std::string> args) {
        std::vector<std::string> argv = call;
        argv.push_back(std::string("org.gnome.Mutter.DisplayConfig.") + method);
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    const std::string state = display_config("GetCurrentState", {});
    // "(uint32 SERIAL, [(('Meta-0', ...), [('WxH@RATE', ..."
    const size_t serial_at = state.find("uint32 ");
    const size_t mode_end = state.find('@');
    const size_t mode_start = mode_end == std::string::npos ? mode_end : state.rfind('\'', mode_end);
    if (serial_at == std::string::npos || mode_start == std::string::npos) {
        *error = "no monitor state: " + state;
        return false;
    }
    const std::string serial = std::to_string(atol(state.c_str() + serial_at + 7));
    const std::string mode = state.substr(mode_start, state.find('\'', mode_end) + 1 - mode_start);
    char layout[160];
    snprintf(layout, sizeof layout, "[(0, 0, %d.0, %d, true, [('Meta-0', %s, {})])]", scale, transform, mode.c_str());
    display_config("ApplyMonitorsConfig", {serial, "1", layout, "{}"});
    char applied[48];
    snprintf(applied, sizeof applied, "[(0, 0, %d.0, uint32 %d,", scale, transform);
    if (display_config("GetCurrentState", {}).find(applied) != std::string::npos) return true;
    *error = std::string("mutter did not take ") + layout;
    return false;
}

}  // namespace

class WaylandDesktopStop : public XWaylandOverlays {};

// The user ends the screen cast from the desktop itself (GNOME Shell's screen-sharing indicator:
// mutter closes its screen-cast session, and the portal passes the session's Closed signal on)
// while PipeWire runs on: the recording ends as a stop does, its file finished, and the status
// says SAVED, not CAPTURE LOST. The test desktop has no GNOME Shell; mutter closes the session in
// the same way when the monitor it shares is turned round.
TEST_F(WaylandDesktopStop, EndsTheRecordingAsAStopAndTheStatusSaysSaved) {
    // A region away from the window, so that the window stays for the user to see.
    write_kelo_settings(home, "zoom=0\r\nsys=0\r\nmic=0\r\nregion=840 420 400 280\r\n");
    grant_once();
    start_kelo();
    click_window(280, 120);  // the record button
    ASSERT_TRUE(wait_for([&] { return recordings_in(videos()).size() == 2; }, 30)) << "no recording started";
    sleep_s(2);

    std::string error, upright_error;
    const bool turned = set_monitor(1, 1, &error);
    const bool upright = set_monitor(1, 0, &upright_error);
    ASSERT_TRUE(turned) << error;
    EXPECT_TRUE(upright) << upright_error;
    // The turn ended this test's own screen cast of the monitor as well.
    mutter_remote_close(hand);
    hand = mutter_remote_open(&error);
    ASSERT_NE(hand, nullptr) << error;
    const std::string file = recordings_in(videos())[1];
    ASSERT_TRUE(wait_for([&] { return finished_as_ordinary_mp4(file); }, 30)) << "the file was not finished";
    char saved[64];
    snprintf(saved, sizeof saved, "SAVED  %d FRAMES", (int)video_packet_times(file).size());
    int difference = 255;
    EXPECT_TRUE(wait_for([&] { return (difference = status_line_difference(hand, x, y, w, h, saved)) <= 3; }, 15))
        << "the status line does not say " << saved << " (" << difference << ")";
    EXPECT_GT(status_line_difference(hand, x, y, w, h, "CAPTURE LOST"), 3);
    // Up to the desktop's stop, not to a later stop of the program.
    EXPECT_GT(video_seconds(file), 1.5);
    EXPECT_LT(video_seconds(file), 30.0);
    kill(kelo.pid, SIGTERM);
    EXPECT_EQ(kelo_wait(kelo, 30), 0);
    EXPECT_EQ(recordings_in(videos()).size(), 2u) << "a recording went on";
}

// ---- A monitor at scale 2 (tools/with-servers.sh --wayland --scale 2: 1920 x 1080 pixels, a
// desktop of 960 x 540 units, as GNOME's 200 % sets it)

class WaylandScaled : public XWaylandOverlays {
protected:
    void SetUp() override {
        XWaylandOverlays::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        const std::string state = run({"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                                       "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                                       "org.gnome.Mutter.DisplayConfig.GetCurrentState"});
        ASSERT_NE(state.find("[(0, 0, 2.0,"), std::string::npos) << "the monitor is not at scale 2: " << state;
    }
};

// The stream and its cursor metadata are in the monitor's pixels, and so is everything the
// recording does with them: the picture (the animator draws one of its pixels per monitor
// pixel), the pointer dot and the zoomed view agree to the pixel.
TEST_F(WaylandScaled, PictureDotAndZoomAgreeInMonitorPixels) {
    grant_once();
    ASSERT_TRUE(mutter_remote_move(hand, 300, 200));
    Outcome o = record({"--seconds", "4.5", "--set", "zoom=2", "--set", "sys=0"}, 0, [&] {
        sleep_s(1.5);
        for (int i = 1; i <= 10; i++) {
            mutter_remote_move(hand, 300 + 120 * i, 200 + 60 * i);
            sleep_s(0.03);
        }
    });
    ASSERT_TRUE(o.started) << o.result;
    ASSERT_EQ(o.state, 0) << o.result;
    const std::string size = probe(o.path, "v:0", "stream=width,height");
    ASSERT_EQ(probe_value(size, "width"), "1920") << size;
    ASSERT_EQ(probe_value(size, "height"), "1080") << size;
    const std::vector<double> pts = video_packet_times(o.path);
    ASSERT_GT(pts.size(), 60u);
    // Zoom 2 shows a 960 x 540 part around the pointer, kept inside the monitor, at twice its size.
    struct Case {
        double time;
        int px, py;  // the pointer
        int vx, vy;  // the view's top left it should rest at
    };
    for (const Case& k : {Case{1.2, 300, 200, 0, 0}, Case{4.2, 1500, 800, 960, 530}}) {
        SCOPED_TRACE(k.time);
        const std::vector<uint8_t> f = decode_frame(o.path, frame_at(pts, k.time), 1920, 1080);
        ASSERT_FALSE(f.empty());
        // Output pixel (2i + 1, 2j + 1) shows monitor pixel (vx + i, vy + j), away from the
        // number's cells and the dot.
        for (int j = 60; j < 540; j += 120)
            for (int i = 60; i < 960; i += 150) {
                const uint32_t want = animator_pixel(k.vx + i, k.vy + j);
                if (k.vx + i < CELLS * CELL && k.vy + j < CELL) continue;
                if (std::abs(k.vx + i - k.px) < 20 && std::abs(k.vy + j - k.py) < 20) continue;
                EXPECT_LE(channel_distance(&f[((size_t)(2 * j + 1) * 1920 + 2 * i + 1) * 3], want >> 16, (want >> 8) & 0xFF,
                                           want & 0xFF),
                          10)
                    << "monitor pixel " << k.vx + i << "," << k.vy + j;
            }
        // The white dot sits on the pointer.
        const int dx = (k.px - k.vx) * 2, dy = (k.py - k.vy) * 2;
        EXPECT_GT(f[((size_t)dy * 1920 + dx) * 3 + 1], 215) << "no dot at " << dx << "," << dy;
    }
}

// The program's window on XWayland has its logical size (560 x 470 units, so 1120 x 940
// pixels: X11 programs learn the scale from Xft.dpi), its controls are where its layout puts
// them, and a region it records is taken in the monitor's pixels.
TEST_F(WaylandScaled, TheWindowHasItsLogicalSizeAndRecordsARegionInMonitorPixels) {
    write_kelo_settings(home, "zoom=0\r\nsys=0\r\nmic=0\r\nregion=1200 600 600 400\r\n");
    grant_once();
    start_kelo();
    EXPECT_EQ(w, 1120);
    EXPECT_EQ(h, 940);
    click_window(280, 120);  // the record button starts
    ASSERT_TRUE(wait_for([&] { return recordings_in(videos()).size() == 2; }, 30)) << "no recording started";
    sleep_s(2);
    click_window(280, 120);  // and stops
    const std::string file = recordings_in(videos())[1];
    ASSERT_TRUE(wait_for([&] { return finished_as_ordinary_mp4(file); }, 30)) << "the recording did not stop";
    const std::string size = probe(file, "v:0", "stream=width,height");
    EXPECT_EQ(probe_value(size, "width"), "600") << size;
    EXPECT_EQ(probe_value(size, "height"), "400") << size;
    int frames = 0;
    const std::vector<uint8_t> picture = decode_crop(file, 0, 0, 600, 400, &frames);
    ASSERT_GT(frames, 30);
    const uint8_t* last = &picture[(size_t)(frames - 1) * 600 * 400 * 3];
    for (int j = 10; j < 400; j += 65)
        for (int i = 10; i < 600; i += 65) {
            const uint32_t want = animator_pixel(1200 + i, 600 + j);
            EXPECT_LE(channel_distance(&last[((size_t)j * 600 + i) * 3], want >> 16, (want >> 8) & 0xFF, want & 0xFF), 10)
                << "monitor pixel " << 1200 + i << "," << 600 + j;
        }
    kill(kelo.pid, SIGTERM);
    EXPECT_EQ(kelo_wait(kelo, 30), 0);
}
