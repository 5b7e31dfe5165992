// Camera list and camera thread against generated sources opened through libavdevice (this
// machine has no webcam): listing, names, the setting reset, pictures, ends and failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/clock.h"
#include "platform/video_devices.h"
#include "recorder/camera_capture.h"

namespace {

// A known picture: a blue ground with a yellow box near the top-left corner and a green box
// near the bottom-right one, so a picture turned upside down or mirrored shows at once.
struct Box {
    int x, y, w, h;
    uint32_t rgb;
};
constexpr uint32_t GROUND = 0x3060C0;
constexpr Box BOX_A = {100, 40, 200, 120, 0xE0C020};

std::string pattern(int w, int h, const char* extra = "", const char* tail = ",realtime") {
    // The second box sits 160 x 100 at 120/180 pixels from the bottom-right corner.
    char url[1024];
    snprintf(url, sizeof url,
             "color=c=0x%06X:size=%dx%d:rate=30%s,"
             "drawbox=x=%d:y=%d:w=%d:h=%d:color=0x%06X:t=fill,"
             "drawbox=x=%d:y=%d:w=160:h=100:color=0x20D040:t=fill,format=yuyv422%s",
             GROUND, w, h, extra, BOX_A.x, BOX_A.y, BOX_A.w, BOX_A.h, BOX_A.rgb, w - 280, h - 280, tail);
    return url;
}

// Limited-range YUV 4:2:2 and back costs a few steps per channel.
constexpr int TOLERANCE = 12;

::testing::AssertionResult pixel_near(const uint32_t* pixels, int width, int x, int y, uint32_t rgb) {
    uint32_t p = pixels[(size_t)y * width + x];
    for (int shift = 0; shift <= 16; shift += 8) {
        int got = (int)((p >> shift) & 0xFF), want = (int)((rgb >> shift) & 0xFF);
        if (abs(got - want) > TOLERANCE) {
            char text[128];
            snprintf(text, sizeof text, "pixel (%d, %d) is 0x%08X, expected about 0x%06X", x, y, p, rgb);
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// Checks the pattern made by `pattern` at its known positions.
void expect_pattern(const uint32_t* pixels, int w, int h) {
    EXPECT_TRUE(pixel_near(pixels, w, BOX_A.x + BOX_A.w / 2, BOX_A.y + BOX_A.h / 2, BOX_A.rgb));
    EXPECT_TRUE(pixel_near(pixels, w, BOX_A.x + 4, BOX_A.y + 4, BOX_A.rgb));
    EXPECT_TRUE(pixel_near(pixels, w, BOX_A.x + BOX_A.w - 5, BOX_A.y + BOX_A.h - 5, BOX_A.rgb));
    EXPECT_TRUE(pixel_near(pixels, w, BOX_A.x - 6, BOX_A.y + 10, GROUND));
    EXPECT_TRUE(pixel_near(pixels, w, BOX_A.x + 10, BOX_A.y + BOX_A.h + 6, GROUND));
    EXPECT_TRUE(pixel_near(pixels, w, w - 280 + 80, h - 280 + 50, 0x20D040));
    // Where the yellow box would be if the picture were flipped or mirrored.
    EXPECT_FALSE(pixel_near(pixels, w, BOX_A.x + BOX_A.w / 2, h - 1 - (BOX_A.y + BOX_A.h / 2), BOX_A.rgb));
    EXPECT_FALSE(pixel_near(pixels, w, w - 1 - (BOX_A.x + BOX_A.w / 2), BOX_A.y + BOX_A.h / 2, BOX_A.rgb));
    EXPECT_EQ(pixels[0] >> 24, 0xFFu);
}

// Waits until the camera thread has stored a real picture (the first one is all zero).
bool wait_for_picture(std::vector<uint32_t>& buffer, int* w, int* h, double seconds = 10) {
    double end = platform_monotonic_seconds() + seconds;
    while (platform_monotonic_seconds() < end) {
        if (camera_copy_frame(buffer.data(), (int)buffer.size(), w, h) && (buffer[0] >> 24) == 0xFF) return true;
        platform_sleep_ms(10);
    }
    return false;
}

bool wait_for_thread_end(double seconds) {
    double end = platform_monotonic_seconds() + seconds;
    while (camera_thread_alive() && platform_monotonic_seconds() < end) platform_sleep_ms(10);
    return !camera_thread_alive();
}

int real_device_count() {
    VideoDeviceEntry entries[CAMERA_MAX_DEVICES];
    video_devices_clear_test_sources();
    return video_devices_list(entries, CAMERA_MAX_DEVICES);
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        camera_run(false);
        ASSERT_TRUE(wait_for_thread_end(15));
        video_devices_clear_test_sources();
        g_settings.camera.store(0);
        if (real_device_count() != 0) GTEST_SKIP() << "this machine has a webcam; these tests need none";
    }
    void TearDown() override {
        camera_run(false);
        video_devices_clear_test_sources();
    }
    // Registers one source and chooses it.
    void use_source(const std::string& url, bool bottom_up = false) {
        ASSERT_TRUE(video_devices_add_test_source("Generated", "lavfi", url.c_str(), bottom_up));
        ASSERT_EQ(camera_enumerate(), 1);
        g_settings.camera.store(0);
    }
};

// Must run first: nothing has created the lock yet.
TEST(CameraLock, CopyRefusedBeforeTheLockExists) {
    uint32_t pixel;
    int w = -1, h = -1;
    EXPECT_FALSE(g_camera_frame.lock_exists.load());
    EXPECT_FALSE(camera_copy_frame(&pixel, 1, &w, &h));
    EXPECT_EQ(w, -1);
}

TEST_F(CameraTest, NoCameraListsNothingAndResetsTheSetting) {
    for (int setting : {0, 3, 7, 100}) {
        g_settings.camera.store(setting);
        EXPECT_EQ(camera_enumerate(), 0);
        EXPECT_EQ(g_settings.camera.load(), 0) << "setting " << setting;
        EXPECT_STREQ(camera_name(0), "");
        EXPECT_STREQ(camera_name(-1), "");
    }
    // A recording with the picture on starts the thread, which finds no device and ends.
    camera_run(true);
    EXPECT_TRUE(wait_for_thread_end(5));
    std::vector<uint32_t> buffer(1920 * 1080);
    int w, h;
    EXPECT_FALSE(camera_copy_frame(buffer.data(), (int)buffer.size(), &w, &h));
    camera_run(false);
    EXPECT_EQ(g_camera_frame.thread, nullptr);
}

TEST_F(CameraTest, ListHoldsEightDevicesInOrder) {
    for (int i = 0; i < 10; i++) {
        char name[32];
        snprintf(name, sizeof name, "Source %d", i);
        ASSERT_TRUE(video_devices_add_test_source(name, "lavfi", "color", false));
    }
    EXPECT_EQ(camera_enumerate(), 8);
    for (int i = 0; i < 8; i++) {
        char name[32];
        snprintf(name, sizeof name, "Source %d", i);
        EXPECT_STREQ(camera_name(i), name);
    }
    EXPECT_STREQ(camera_name(8), "");
    EXPECT_STREQ(camera_name(9), "");
}

TEST_F(CameraTest, SettingResetOnlyWhenNotBelowTheCount) {
    ASSERT_TRUE(video_devices_add_test_source("A", "lavfi", "color", false));
    ASSERT_TRUE(video_devices_add_test_source("B", "lavfi", "color", false));
    struct {
        int before, after;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {5, 0}};
    for (auto c : cases) {
        g_settings.camera.store(c.before);
        EXPECT_EQ(camera_enumerate(), 2);
        EXPECT_EQ(g_settings.camera.load(), c.after) << "setting " << c.before;
    }
}

TEST_F(CameraTest, NamesAreCutAtACharacterBoundaryInto96Bytes) {
    auto repeat = [](const char* s, int n) {
        std::string r;
        for (int i = 0; i < n; i++) r += s;
        return r;
    };
    struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"HD Webcam C270", "HD Webcam C270"},
        {repeat("a", 95), repeat("a", 95)},              // fits exactly with its NUL
        {repeat("a", 96), repeat("a", 95)},              // one byte too long
        {"x" + repeat("\xC3\xBC", 60), "x" + repeat("\xC3\xBC", 47)},  // 2-byte characters: 95 bytes
        {repeat("\xC3\xBC", 60), repeat("\xC3\xBC", 47)},  // 94 bytes: the 48th would end at 96
        {repeat("\xE2\x82\xAC", 40), repeat("\xE2\x82\xAC", 31)},  // 3-byte characters: 93 bytes
        {repeat("\xF0\x9F\x93\xB7", 30), repeat("\xF0\x9F\x93\xB7", 23)},  // 4-byte characters: 92 bytes
        {"Cam\xFF\xFE" "era", "Cam??era"},             // bytes that are not UTF-8 are replaced
    };
    for (const auto& c : cases) ASSERT_TRUE(video_devices_add_test_source(c.name.c_str(), "lavfi", "color", false));
    ASSERT_EQ(camera_enumerate(), 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(std::string(camera_name(i)), cases[i].expected) << "case " << i;
        EXPECT_LE(strlen(camera_name(i)), 95u);
    }
}

struct DeliveryCase {
    const char* label;
    int w, h;
    bool bottom_up;
};

TEST_F(CameraTest, ThreadDeliversUprightBgraPictures) {
    const DeliveryCase cases[] = {
        {"1280x720 top-down", 1280, 720, false},
        {"1280x720 delivered bottom-up", 1280, 720, true},
        {"640x480", 640, 480, false},
    };
    std::vector<uint32_t> buffer(1920 * 1080);
    for (const DeliveryCase& c : cases) {
        SCOPED_TRACE(c.label);
        video_devices_clear_test_sources();
        // A source that claims bottom-up rows really delivers them upside down.
        use_source(pattern(c.w, c.h, "", c.bottom_up ? ",vflip,realtime" : ",realtime"), c.bottom_up);
        camera_run(true);
        int w = 0, h = 0;
        ASSERT_TRUE(wait_for_picture(buffer, &w, &h));
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        expect_pattern(buffer.data(), w, h);
        // Pictures keep coming: a later copy still holds the pattern.
        platform_sleep_ms(200);
        ASSERT_TRUE(camera_copy_frame(buffer.data(), (int)buffer.size(), &w, &h));
        expect_pattern(buffer.data(), w, h);
        camera_run(false);
        EXPECT_FALSE(camera_thread_alive());
        EXPECT_EQ(g_camera_frame.thread, nullptr);
        EXPECT_FALSE(camera_copy_frame(buffer.data(), (int)buffer.size(), &w, &h)) << "picture freed at the end";
    }
}

TEST_F(CameraTest, PictureLargerThanTheCapacityIsNotCopied) {
    use_source(pattern(2560, 1440));
    camera_run(true);
    std::vector<uint32_t> big(2560 * 1440);
    int w = 0, h = 0;
    ASSERT_TRUE(wait_for_picture(big, &w, &h));
    EXPECT_EQ(w, 2560);
    EXPECT_EQ(h, 1440);
    expect_pattern(big.data(), w, h);
    // What the recording thread asks for: at most 1920 x 1080 pixels.
    std::vector<uint32_t> frame(1920 * 1080, 0xDEADBEEF);
    w = h = -1;
    EXPECT_FALSE(camera_copy_frame(frame.data(), 1920 * 1080, &w, &h));
    EXPECT_EQ(w, -1);
    EXPECT_EQ(frame[0], 0xDEADBEEF);
    EXPECT_TRUE(camera_copy_frame(big.data(), 2560 * 1440, &w, &h));
}

TEST_F(CameraTest, SourceThatEndsEndsTheThreadCleanly) {
    use_source(pattern(1280, 720, ":duration=1.5"));
    camera_run(true);
    std::vector<uint32_t> buffer(1920 * 1080);
    int w, h;
    ASSERT_TRUE(wait_for_picture(buffer, &w, &h));
    expect_pattern(buffer.data(), w, h);
    ASSERT_TRUE(wait_for_thread_end(10));
    EXPECT_FALSE(camera_copy_frame(buffer.data(), (int)buffer.size(), &w, &h));
    // The handle is still held until the recording stops the camera; that returns at once.
    EXPECT_NE(g_camera_frame.thread, nullptr);
    camera_run(false);
    EXPECT_EQ(g_camera_frame.thread, nullptr);
    // The next recording starts a fresh thread.
    video_devices_clear_test_sources();
    use_source(pattern(1280, 720));
    camera_run(true);
    ASSERT_TRUE(wait_for_picture(buffer, &w, &h));
    expect_pattern(buffer.data(), w, h);
}

TEST_F(CameraTest, DeviceThatCannotBeOpenedShowsNothing) {
    const char* urls[] = {"nosuchfilter=1", "color=size=0x0", "testsrc=rate=-5"};
    std::vector<uint32_t> buffer(1920 * 1080);
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        video_devices_clear_test_sources();
        use_source(url);
        camera_run(true);
        EXPECT_TRUE(wait_for_thread_end(5));
        int w, h;
        EXPECT_FALSE(camera_copy_frame(buffer.data(), (int)buffer.size(), &w, &h));
        camera_run(false);
    }
}

TEST_F(CameraTest, OpenRefusesEntriesItDidNotList) {
    const char* ids[] = {"/dev/video99", "/etc/passwd", "/dev/null", "kelo-test-source:99", ""};
    for (const char* id : ids) {
        VideoDeviceEntry entry{};
        snprintf(entry.id, sizeof entry.id, "%s", id);
        int w = -1, h = -1;
        bool bottom_up = true;
        EXPECT_EQ(video_stream_open(&entry, &w, &h, &bottom_up), nullptr) << id;
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
    EXPECT_EQ(video_stream_open(nullptr, nullptr, nullptr, nullptr), nullptr);
    video_stream_close(nullptr);
}

TEST_F(CameraTest, EnumerationWhileTheThreadRunsChangesNothing) {
    use_source(pattern(640, 360));
    camera_run(true);
    std::vector<uint32_t> buffer(1920 * 1080);
    int w, h;
    ASSERT_TRUE(wait_for_picture(buffer, &w, &h));
    ASSERT_TRUE(video_devices_add_test_source("Plugged in later", "lavfi", "color", false));
    g_settings.camera.store(4);
    EXPECT_EQ(camera_enumerate(), 1);
    EXPECT_EQ(g_settings.camera.load(), 4);
    EXPECT_STREQ(camera_name(0), "Generated");
    EXPECT_STREQ(camera_name(1), "");
    camera_run(false);
    EXPECT_EQ(camera_enumerate(), 2);
    EXPECT_EQ(g_settings.camera.load(), 0);
    EXPECT_STREQ(camera_name(1), "Plugged in later");
}

TEST_F(CameraTest, RunTwiceKeepsOneThread) {
    use_source(pattern(640, 360));
    camera_run(true);
    PlatformThread* first = g_camera_frame.thread;
    ASSERT_NE(first, nullptr);
    camera_run(true);
    EXPECT_EQ(g_camera_frame.thread, first);
    camera_run(false);
    camera_run(false);
    EXPECT_EQ(g_camera_frame.thread, nullptr);
}

// A read that outlasts the 3000 ms stop wait (a source with one picture every 6 s): the thread
// is let go, its picture withdrawn at once, and no new camera starts until it has ended.
TEST_F(CameraTest, ThreadThatOutlivesItsWaitNeverReachesTheNextRecording) {
    use_source("color=c=0xE0C020:size=320x240:rate=1/6,format=yuyv422,realtime=limit=20");
    camera_run(true);
    std::vector<uint32_t> buffer(1920 * 1080);
    int w, h;
    ASSERT_TRUE(wait_for_picture(buffer, &w, &h));
    camera_run(false);  // waits 3000 ms, then gives up
    EXPECT_EQ(g_camera_frame.thread, nullptr);
    EXPECT_TRUE(camera_thread_alive()) << "the read is still pending";
    EXPECT_FALSE(camera_copy_frame(buffer.data(), (int)buffer.size(), &w, &h));
    // The list stays as it is while that thread lives.
    ASSERT_TRUE(video_devices_add_test_source("Another", "lavfi", "color", false));
    EXPECT_EQ(camera_enumerate(), 1);
    // The next recording goes without a picture rather than share the device.
    camera_run(true);
    EXPECT_EQ(g_camera_frame.thread, nullptr);
    ASSERT_TRUE(wait_for_thread_end(10));
    EXPECT_FALSE(camera_copy_frame(buffer.data(), (int)buffer.size(), &w, &h));
    // Once it has ended, cameras work again.
    EXPECT_EQ(camera_enumerate(), 2);
    video_devices_clear_test_sources();
    use_source(pattern(640, 360));
    camera_run(true);
    ASSERT_TRUE(wait_for_picture(buffer, &w, &h));
    expect_pattern(buffer.data(), w, h);
}

// The MJPEG path (most webcams at 720p and above) through the platform layer: a file of JPEG
// pictures made by ffmpeg, decoded to full-range YUV and converted like a camera's.
TEST_F(CameraTest, MjpegPicturesDecodeUpright) {
    char dir[] = "/tmp/kelo-camera-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/pictures.mjpeg";
    std::string command = "ffmpeg -nostdin -v error -f lavfi -i '" + pattern(1280, 720, "", "") +
                          "' -frames:v 3 -q:v 2 -f mjpeg '" + file + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    ASSERT_TRUE(video_devices_add_test_source("Jpeg camera", "mjpeg", file.c_str(), false));
    VideoDeviceEntry entries[CAMERA_MAX_DEVICES];
    ASSERT_EQ(video_devices_list(entries, CAMERA_MAX_DEVICES), 1);
    int w = 0, h = 0;
    bool bottom_up = true;
    VideoStream* stream = video_stream_open(&entries[0], &w, &h, &bottom_up);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_FALSE(bottom_up);
    int pictures = 0;
    VideoReadResult r;
    VideoPicture picture;
    while ((r = video_stream_read(stream, 1000, &picture)) == VIDEO_READ_PICTURE) {
        ASSERT_GE(picture.length, (int64_t)w * h * 4);
        expect_pattern((const uint32_t*)picture.pixels, w, h);
        pictures++;
    }
    EXPECT_EQ(r, VIDEO_READ_END);
    EXPECT_EQ(pictures, 3);
    video_stream_close(stream);
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
