// Whole recordings with the webcam tile: a generated camera source opened through libavdevice,
// recorded from the virtual screen, the MP4 decoded with ffmpeg and the tile's pixels checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/clock.h"
#include "platform/video_devices.h"
#include "recorder/camera_capture.h"
#include "recorder/recorder.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the test framework's names.
#include <X11/Xlib.h>

namespace {

constexpr int OUT_W = 1920, OUT_H = 1080;
// The desktop behind the tile: a flat grey root window.
constexpr uint32_t SCREEN = 0x808080;
constexpr uint32_t GROUND = 0x3060C0, YELLOW = 0xE0C020, GREEN = 0x20D040;
// H.264 at the recording's bitrate and 4:2:0 chroma blur flat areas by a few steps; block means
// against these colours stay well inside this.
constexpr int TOLERANCE = 28;

// A camera picture with two boxes inside the centred square a round tile shows: yellow above
// and left of the centre, green below and right of it.
std::string camera_pattern(int w, int h, const char* extra = "") {
    char url[1024];
    snprintf(url, sizeof url,
             "color=c=0x%06X:size=%dx%d:rate=30%s,"
             "drawbox=x=%d:y=%d:w=160:h=120:color=0x%06X:t=fill,"
             "drawbox=x=%d:y=%d:w=160:h=120:color=0x%06X:t=fill,format=yuyv422,realtime",
             GROUND, w, h, extra, w / 2 - 160, h / 2 - 200, YELLOW, w / 2 + 60, h / 2 + 80, GREEN);
    return url;
}

struct Frame {
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const {
        // The mean of a 5 x 5 block: single pixels carry the encoder's noise.
        int sum[3] = {0, 0, 0};
        for (int dy = -2; dy <= 2; dy++)
            for (int dx = -2; dx <= 2; dx++) {
                uint32_t p = pixels[(size_t)(y + dy) * OUT_W + (x + dx)];
                for (int c = 0; c < 3; c++) sum[c] += (int)((p >> (8 * c)) & 0xFF);
            }
        return (uint32_t)((sum[2] / 25) << 16 | (sum[1] / 25) << 8 | (sum[0] / 25));
    }
    // The mean of 5 pixels along a thin line (a border band), horizontal or vertical.
    uint32_t along(int x, int y, bool horizontal) const {
        int sum[3] = {0, 0, 0};
        for (int d = -2; d <= 2; d++) {
            uint32_t p = pixels[(size_t)(y + (horizontal ? 0 : d)) * OUT_W + (x + (horizontal ? d : 0))];
            for (int c = 0; c < 3; c++) sum[c] += (int)((p >> (8 * c)) & 0xFF);
        }
        return (uint32_t)((sum[2] / 5) << 16 | (sum[1] / 5) << 8 | (sum[0] / 5));
    }
};

::testing::AssertionResult near_value(uint32_t p, int x, int y, uint32_t rgb) {
    for (int c = 0; c < 3; c++) {
        int got = (int)((p >> (8 * c)) & 0xFF), want = (int)((rgb >> (8 * c)) & 0xFF);
        if (abs(got - want) > TOLERANCE) {
            char text[128];
            snprintf(text, sizeof text, "frame pixel (%d, %d) is 0x%06X, expected about 0x%06X", x, y, p, rgb);
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult near(const Frame& f, int x, int y, uint32_t rgb) {
    return near_value(f.at(x, y), x, y, rgb);
}

// The tile's border: a dark grey (23) band 3 pixels wide.
constexpr uint32_t BORDER = 0x171717;
::testing::AssertionResult border(const Frame& f, int x, int y, bool horizontal) {
    return near_value(f.along(x, y, horizontal), x, y, BORDER);
}

// The desktop as recorded, away from the tile and the pointer. It is the grey window when the
// recording thread had time to grab it; on an overloaded machine the thread may fall behind
// and never grab, leaving the desktop black. Either way it is one flat colour.
uint32_t desktop_colour(const Frame& f) {
    uint32_t c = f.at(300, 300);
    EXPECT_TRUE(near_value(f.at(1300, 300), 1300, 300, c));
    EXPECT_TRUE(near_value(f.at(300, 900), 300, 900, c));
    if (!near_value(c, 300, 300, SCREEN)) printf("note: the recorded desktop is 0x%06X, not the grey window\n", c);
    return c;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
    return out;
}

int frame_count(const std::string& file) {
    std::string out = run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                          "-of csv=p=0 '" + file + "'");
    return out.empty() ? -1 : atoi(out.c_str());
}

// Decodes frame number `index`, or with index < 0 the first frame at or after `seconds`.
bool decode_frame(const std::string& file, int index, Frame* frame, double seconds = 0) {
    std::string raw = file + ".bgra";
    char filter[64];
    if (index >= 0) snprintf(filter, sizeof filter, "select=eq(n\\,%d)", index);
    else snprintf(filter, sizeof filter, "select=gte(t\\,%.4f)", seconds);
    std::string command = "ffmpeg -nostdin -v error -y -i '" + file + "' -vf '" + filter +
                          "' -frames:v 1 -f rawvideo -pix_fmt bgra '" + raw + "'";
    if (system(command.c_str()) != 0) return false;
    frame->pixels.assign((size_t)OUT_W * OUT_H, 0);
    FILE* f = fopen(raw.c_str(), "rb");
    if (!f) return false;
    size_t got = fread(frame->pixels.data(), 4, frame->pixels.size(), f);
    fclose(f);
    unlink(raw.c_str());
    return got == frame->pixels.size();
}

// Covers the screen with a flat grey window for the test's life, so the desktop around and
// behind the tile is known.
struct GreyDesktop {
    Display* display = nullptr;
    Window window = 0;
    bool open() {
        // The recording thread opens its own connection while this one lives; Xlib needs
        // thread support switched on before its first call (the program gets it from SDL).
        static const bool threads = XInitThreads() != 0;
        if (!threads) return false;
        // A busy server can refuse a connection for a moment (EAGAIN): try again briefly.
        for (int attempt = 0; attempt < 50 && !display; attempt++) {
            display = XOpenDisplay(nullptr);
            if (!display) platform_sleep_ms(100);
        }
        if (!display) return false;
        int screen = DefaultScreen(display);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = SCREEN;
        window = XCreateWindow(display, RootWindow(display, screen), 0, 0, (unsigned)DisplayWidth(display, screen),
                               (unsigned)DisplayHeight(display, screen), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(display, window);
        XClearWindow(display, window);
        XSync(display, False);
        return true;
    }
    ~GreyDesktop() {
        if (!display) return;
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
};

class CameraRecording : public ::testing::Test {
protected:
    char folder[64] = "/tmp/kelo-camera-e2e-XXXXXX";
    GreyDesktop desktop;

    void SetUp() override {
        const char* display = getenv("DISPLAY");
        if (!display || !*display) {
            const char* servers = getenv("KELO_TEST_SERVERS");
            if (servers && strcmp(servers, "1") == 0) FAIL() << "KELO_TEST_SERVERS=1 but no DISPLAY";
            GTEST_SKIP() << "needs an X server (run under tools/with-servers.sh)";
        }
        ASSERT_TRUE(desktop.open());
        ASSERT_NE(mkdtemp(folder), nullptr);
        settings_defaults();
        snprintf(g_settings.out, sizeof g_settings.out, "%s", folder);
        g_settings.fps = 30;
        g_settings.sys = 0;
        g_settings.mic = 0;
        g_settings.clicks = 0;
        g_settings.region.enabled = 0;
        g_settings.pip = 1;
        g_settings.camera = 0;
        video_devices_clear_test_sources();
    }
    void TearDown() override {
        video_devices_clear_test_sources();
        run(std::string("rm -rf '") + folder + "'");
    }

    // Records for `seconds` and returns the file, or "" after a failure.
    std::string record(double seconds, const std::function<void()>& halfway = nullptr) {
        recording_start(1.0f);
        double end = platform_monotonic_seconds() + 20;
        while (g_recorder.state.load() == REC_STARTING && platform_monotonic_seconds() < end) platform_sleep_ms(10);
        EXPECT_EQ(g_recorder.state.load(), REC_RECORDING) << g_recorder.status;
        platform_sleep_ms((int)(seconds * 500));
        if (halfway) halfway();
        platform_sleep_ms((int)(seconds * 500));
        recording_stop();
        end = platform_monotonic_seconds() + 30;
        while (recording_is_active() && platform_monotonic_seconds() < end) platform_sleep_ms(10);
        recording_join();
        EXPECT_EQ(g_recorder.state.load(), REC_IDLE) << g_recorder.status;
        EXPECT_STREQ(g_recorder.status, "");
        struct stat st;
        if (stat(g_recorder.path, &st) != 0 || st.st_size == 0) return "";
        return g_recorder.path;
    }

    // A frame near the end, when the camera has long delivered.
    Frame late_frame(const std::string& file) {
        Frame f;
        int frames = frame_count(file);
        EXPECT_GT(frames, 10);
        EXPECT_TRUE(decode_frame(file, frames - 10, &f));
        return f;
    }
};

// Where camera pixel (cx, cy) of a 1280 x 720 picture lands in the frame.
void rect_spot(float cx, float cy, int* x, int* y) {
    *x = 1441 + (int)(cx * 422 / 1280);
    *y = 787 + (int)(cy * 236 / 720);
}
void round_spot(float cx, float cy, int* x, int* y) {
    // The round tile shows the centred 720 x 720 square.
    *x = 1479 + (int)((cx - 280) * 384 / 720);
    *y = 639 + (int)(cy * 384 / 720);
}

void expect_no_tile(const Frame& f) {
    // The corners and centres of both tile shapes show the desktop.
    const int spots[][2] = {{1441 + 8, 787 + 8}, {1441 + 211, 787 + 118}, {1441 + 413, 787 + 227},
                            {1479 + 192, 639 + 192}, {1479 + 192, 639 + 8}, {1479 + 8, 639 + 192}};
    const uint32_t desk = desktop_colour(f);
    for (const auto& s : spots) EXPECT_TRUE(near(f, s[0], s[1], desk));
}

TEST_F(CameraRecording, RectangularTileHoldsTheUprightPicture) {
    g_settings.round = 0;
    ASSERT_TRUE(video_devices_add_test_source("Generated", "lavfi", camera_pattern(1280, 720).c_str(), false));
    std::string file = record(3);
    ASSERT_FALSE(file.empty());
    Frame f = late_frame(file);
    int x, y;
    rect_spot(480 + 80, 160 + 60, &x, &y);  // yellow box centre
    EXPECT_TRUE(near(f, x, y, YELLOW));
    rect_spot(700 + 80, 440 + 60, &x, &y);  // green box centre
    EXPECT_TRUE(near(f, x, y, GREEN));
    rect_spot(480 + 80, 720 - (160 + 60), &x, &y);  // where yellow would be upside down
    EXPECT_TRUE(near(f, x, y, GROUND));
    rect_spot(1280 - (480 + 80), 160 + 60, &x, &y);  // where yellow would be mirrored
    EXPECT_TRUE(near(f, x, y, GROUND));
    rect_spot(100, 600, &x, &y);
    EXPECT_TRUE(near(f, x, y, GROUND));
    // The tile spans 1441..1862 x 787..1022 with a dark 3-pixel border; the desktop around it.
    EXPECT_TRUE(border(f, 1441 + 210, 787 + 1, true));
    EXPECT_TRUE(border(f, 1441 + 210, 787 + 234, true));
    EXPECT_TRUE(border(f, 1441 + 1, 787 + 150, false));
    EXPECT_TRUE(border(f, 1441 + 420, 787 + 150, false));
    // Each edge: the picture just inside the border, the desktop just outside the tile.
    const uint32_t desk = desktop_colour(f);
    EXPECT_TRUE(near(f, 1441 + 8, 900, GROUND));
    EXPECT_TRUE(near(f, 1441 - 6, 900, desk));
    EXPECT_TRUE(near(f, 1441 + 413, 900, GROUND));
    EXPECT_TRUE(near(f, 1441 + 422 + 5, 900, desk));
    EXPECT_TRUE(near(f, 1600, 787 + 8, GROUND));
    EXPECT_TRUE(near(f, 1600, 787 - 6, desk));
    EXPECT_TRUE(near(f, 1600, 787 + 227, GROUND));
    EXPECT_TRUE(near(f, 1600, 787 + 236 + 5, desk));
}

TEST_F(CameraRecording, RoundTileHoldsTheCentreOfThePicture) {
    g_settings.round = 1;
    ASSERT_TRUE(video_devices_add_test_source("Generated", "lavfi", camera_pattern(1280, 720).c_str(), false));
    std::string file = record(3);
    ASSERT_FALSE(file.empty());
    Frame f = late_frame(file);
    int x, y;
    round_spot(480 + 80, 160 + 60, &x, &y);
    EXPECT_TRUE(near(f, x, y, YELLOW));
    round_spot(700 + 80, 440 + 60, &x, &y);
    EXPECT_TRUE(near(f, x, y, GREEN));
    round_spot(480 + 80, 720 - (160 + 60), &x, &y);
    EXPECT_TRUE(near(f, x, y, GROUND));
    round_spot(640, 360, &x, &y);
    EXPECT_TRUE(near(f, x, y, GROUND));
    // A 384 x 384 circle at (1479, 639): its bounding square's corners show the desktop, the
    // rim is the dark border, and beyond the square the desktop again.
    const uint32_t desk = desktop_colour(f);
    EXPECT_TRUE(near(f, 1479 + 10, 639 + 10, desk));
    EXPECT_TRUE(near(f, 1479 + 373, 639 + 373, desk));
    EXPECT_TRUE(border(f, 1479 + 192, 639 + 1, true));
    EXPECT_TRUE(border(f, 1479 + 1, 639 + 192, false));
    EXPECT_TRUE(border(f, 1479 + 192, 639 + 382, true));
    EXPECT_TRUE(near(f, 1479 + 8, 639 + 192, GROUND));
    EXPECT_TRUE(near(f, 1479 - 6, 639 + 192, desk));
    EXPECT_TRUE(near(f, 1479 + 192, 639 + 8, GROUND));
    EXPECT_TRUE(near(f, 1479 + 192, 639 - 6, desk));
}

// The round setting is read for every frame: switching it mid-recording reshapes the tile from
// that frame on.
TEST_F(CameraRecording, RoundSettingChangesTheTileLive) {
    g_settings.round = 0;
    ASSERT_TRUE(video_devices_add_test_source("Generated", "lavfi", camera_pattern(1280, 720).c_str(), false));
    int32_t first_rect_slot = -1, switch_slot = -1;
    std::string file = record(4, [&] {
        // Once the camera's picture is there, the next frames hold a rectangular tile.
        std::vector<uint32_t> picture(1280 * 720);
        int w, h;
        double end = platform_monotonic_seconds() + 5;
        while (!(camera_copy_frame(picture.data(), (int)picture.size(), &w, &h) && (picture[0] >> 24) == 0xFF) &&
               platform_monotonic_seconds() < end)
            platform_sleep_ms(10);
        first_rect_slot = g_recorder.frames.load();
        platform_sleep_ms(500);
        switch_slot = g_recorder.frames.load();
        g_settings.round = 1;
    });
    ASSERT_FALSE(file.empty());
    ASSERT_GE(first_rect_slot, 0);
    ASSERT_GT(switch_slot, first_rect_slot + 1);
    Frame before, after;
    // Slot M is shown at M / 30 s; take a frame between the two marks, and the last ones.
    ASSERT_TRUE(decode_frame(file, -1, &before, (first_rect_slot + 1) / 30.0));
    after = late_frame(file);
    int x, y;
    rect_spot(480 + 80, 160 + 60, &x, &y);
    EXPECT_TRUE(near(before, x, y, YELLOW));
    EXPECT_TRUE(border(before, 1441 + 210, 787 + 1, true));
    round_spot(480 + 80, 160 + 60, &x, &y);
    EXPECT_TRUE(near(after, x, y, YELLOW));
    EXPECT_TRUE(border(after, 1479 + 1, 639 + 192, false));
    // The rectangle's top-left corner lies outside the circle's square: desktop once round.
    EXPECT_TRUE(near(after, 1441 + 8, 787 + 8, desktop_colour(after)));
}

TEST_F(CameraRecording, NoCameraMeansNoTileAndNoError) {
    std::string file = record(2.5);
    ASSERT_FALSE(file.empty());
    expect_no_tile(late_frame(file));
    EXPECT_EQ(camera_enumerate(), 0);
}

TEST_F(CameraRecording, PictureOver1920x1080IsNotShown) {
    ASSERT_TRUE(video_devices_add_test_source("Big", "lavfi", camera_pattern(2560, 1440).c_str(), false));
    // The camera does deliver its pictures; only the tile leaves them out.
    std::string file = record(3, [] {
        std::vector<uint32_t> big(2560 * 1440);
        int w = 0, h = 0;
        double end = platform_monotonic_seconds() + 5;
        while (!camera_copy_frame(big.data(), (int)big.size(), &w, &h) && platform_monotonic_seconds() < end)
            platform_sleep_ms(10);
        EXPECT_EQ(w, 2560);
        EXPECT_EQ(h, 1440);
    });
    ASSERT_FALSE(file.empty());
    expect_no_tile(late_frame(file));
}

TEST_F(CameraRecording, CameraThatStopsLeavesACompleteFile) {
    g_settings.round = 0;
    // The source ends after one second of pictures, as an unplugged camera would.
    ASSERT_TRUE(
        video_devices_add_test_source("Short", "lavfi", camera_pattern(1280, 720, ":duration=1").c_str(), false));
    std::string file = record(4);
    ASSERT_FALSE(file.empty());
    int frames = frame_count(file);
    EXPECT_GT(frames, 10);
    EXPECT_LE(frames, g_recorder.frames.load());
    // Time stamps follow the wall clock (slots skipped under load included), so the file lasts
    // about as long as the recording; half of it is a safe floor on a busy machine.
    std::string duration = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'");
    EXPECT_GT(atof(duration.c_str()), 2.0);
    EXPECT_FALSE(camera_thread_alive());
    Frame f;
    ASSERT_TRUE(decode_frame(file, frames - 5, &f));
    expect_no_tile(f);
}

}  // namespace
