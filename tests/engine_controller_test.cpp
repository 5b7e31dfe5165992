// The recording controller and the pipeline's size rules, called in-process: crop, output
// size, bit rate, file names, and the start/stop state machine on the real X server.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
// After gtest: Xlib's macros would break its templates.
#include <X11/Xlib.h>

#include "app/settings.h"
#include "platform/clock.h"
#include "recorder/capture_pipeline.h"
#include "recorder/recorder.h"

namespace {

// Checks the recorder from pure arithmetic up to real recordings. The size and bit rate tests only
// compare returned numbers, while the folder tests each work in a fresh temporary directory.
// Controller builds on that directory and drives recording_start, recording_stop and
// recording_join, watching the shared g_recorder while the recording runs on its own thread.
// Because g_settings and g_recorder are global, each controller test resets the settings first,
// and stops and joins the recording before its folder is removed.
struct CropCase {
    const char* name;
    int32_t mw, mh;
    bool enabled;
    int32_t rx, ry, rw, rh;
    PipelineCrop crop;
    PipelineOutSize out;
};

class PipelineSizes : public ::testing::TestWithParam<CropCase> {};

TEST_P(PipelineSizes, CropAndOutputSize) {
    const CropCase& c = GetParam();
    PipelineCrop crop = pipeline_crop(c.mw, c.mh, c.enabled, c.rx, c.ry, c.rw, c.rh);
    EXPECT_EQ(crop.x, c.crop.x);
    EXPECT_EQ(crop.y, c.crop.y);
    EXPECT_EQ(crop.w, c.crop.w);
    EXPECT_EQ(crop.h, c.crop.h);
    // Fed with the computed crop, not the expected one, so a wrong crop usually shows up in both
    // halves of the check.
    PipelineOutSize out = pipeline_out_size(crop.w, crop.h);
    EXPECT_EQ(out.w, c.out.w);
    EXPECT_EQ(out.h, c.out.h);
}

// The crop is the part of the region on the monitor: -100 to 300 becomes 0 to 300. If less than 16
// pixels remain, as with 1920 - 1910 = 10, the whole monitor is used; INT32_MIN + INT32_MAX = -1
// ends left of the monitor and does the same. The output is scaled down to fit 1920 x 1080, made
// even and raised to at least 64 per side: 1440 * 1920 / 3440 = 803.7 gives 802, and 101 x 57
// gives 100 x 64.
INSTANTIATE_TEST_SUITE_P(
    Table, PipelineSizes,
    ::testing::Values(
        CropCase{"FullHd", 1920, 1080, false, 0, 0, 0, 0, {0, 0, 1920, 1080}, {1920, 1080}},
        CropCase{"Qhd", 2560, 1440, false, 0, 0, 0, 0, {0, 0, 2560, 1440}, {1920, 1080}},
        CropCase{"UltraWide", 3440, 1440, false, 0, 0, 0, 0, {0, 0, 3440, 1440}, {1920, 802}},
        CropCase{"Region101x57", 1920, 1080, true, 500, 300, 101, 57, {500, 300, 101, 57}, {100, 64}},
        CropCase{"RegionLeftOutside", 1920, 1080, true, -100, 50, 400, 300, {0, 50, 300, 300}, {300, 300}},
        CropCase{"RegionPastRightBottom", 1920, 1080, true, 1800, 1000, 400, 300, {1800, 1000, 120, 80}, {120, 80}},
        CropCase{"ClippedUnder16", 1920, 1080, true, 1910, 100, 400, 300, {0, 0, 1920, 1080}, {1920, 1080}},
        CropCase{"NarrowStretched", 1920, 1080, true, 10, 10, 20, 200, {10, 10, 20, 200}, {64, 200}},
        CropCase{"OddSizes", 1920, 1080, true, 0, 0, 1001, 701, {0, 0, 1001, 701}, {1000, 700}},
        // Edges beyond what 32 bits hold: the part on the monitor, never a wrapped size.
        CropCase{"FarEdgeOverflows", 1920, 1080, true, 1000, 500, INT32_MAX, INT32_MAX, {1000, 500, 920, 580},
                 {920, 580}},
        CropCase{"FarEdgeOverflowsPastTheMonitor", 1920, 1080, true, 1900, 1060, INT32_MAX, INT32_MAX,
                 {1900, 1060, 20, 20}, {64, 64}},
        CropCase{"StartsFarLeft", 1920, 1080, true, INT32_MIN, 0, INT32_MAX, 500, {0, 0, 1920, 1080}, {1920, 1080}}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return std::string(info.param.name); });

// The rate is 0.12 bit per pixel: 1920 * 1080 * 30 * 0.12 = 7464960, and 100 * 64 * 60 * 0.12 =
// 46080.
TEST(PipelineBitrate, FollowsThePixelRate) {
    EXPECT_EQ(pipeline_video_bitrate(1920, 1080, 30), 7464960u);
    EXPECT_EQ(pipeline_video_bitrate(1920, 1080, 60), 14929920u);
    EXPECT_EQ(pipeline_video_bitrate(100, 64, 60), 46080u);
}

class TempFolder : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/kelo-engine-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir, ec);
    }
};

TEST_F(TempFolder, FileNameCarriesTheTimeAndNeverRepeats) {
    char path[RECORDER_PATH_BYTES];
    ASSERT_TRUE(recording_file_path(dir.c_str(), 2026, 3, 7, 9, 5, 2, path, sizeof path));
    EXPECT_EQ(std::string(path), dir + "/kelo-20260307-090502.mp4");
    // Takes the first name, so the same second has to yield "-2" on the next call.
    std::ofstream(path) << "taken";
    ASSERT_TRUE(recording_file_path(dir.c_str(), 2026, 3, 7, 9, 5, 2, path, sizeof path));
    EXPECT_EQ(std::string(path), dir + "/kelo-20260307-090502-2.mp4");
    // A link that points nowhere takes its name too: the writer would refuse to follow it.
    std::filesystem::create_symlink(dir + "/gone", path);
    ASSERT_TRUE(recording_file_path(dir.c_str(), 2026, 3, 7, 9, 5, 2, path, sizeof path));
    EXPECT_EQ(std::string(path), dir + "/kelo-20260307-090502-3.mp4");
    // A name that does not fit is refused, never cut.
    char small[20];
    // The file name alone has 24 characters, so 20 bytes are too few whatever the folder.
    EXPECT_FALSE(recording_file_path(dir.c_str(), 2026, 3, 7, 9, 5, 2, small, sizeof small));
}

TEST_F(TempFolder, FolderComesFromTheOutSetting) {
    settings_defaults();
    // Neither "a" nor "b" exists yet, so the whole chain of folders has to be created.
    const std::string out = dir + "/a/b";
    snprintf(g_settings.out, sizeof g_settings.out, "%s", out.c_str());
    char folder[RECORDER_PATH_BYTES];
    ASSERT_TRUE(recording_folder(folder, sizeof folder));
    EXPECT_EQ(std::string(folder), out);
    EXPECT_TRUE(std::filesystem::is_directory(out)) << "the folder is created";
}

TEST_F(TempFolder, VideosFolderWhenOutIsEmpty) {
    settings_defaults();
    const char* old_home = getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", dir.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    char folder[RECORDER_PATH_BYTES];
    ASSERT_TRUE(recording_folder(folder, sizeof folder));
    EXPECT_EQ(std::string(folder), dir + "/Videos/Kelo");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/Videos/Kelo"));
    setenv("HOME", saved.c_str(), 1);
}

// The state machine on the real servers.
class Controller : public TempFolder {
protected:
    // Xvfb resets itself whenever its last client leaves; staying connected keeps it steady
    // between the recordings of a test.
    Display* keep_alive = nullptr;
    void SetUp() override {
        // Without a display the tests are skipped, but they fail if KELO_TEST_SERVERS is set to
        // any value, even "0".
        if (!getenv("DISPLAY")) {
            if (getenv("KELO_TEST_SERVERS")) FAIL() << "DISPLAY missing";
            GTEST_SKIP() << "needs tools/with-servers.sh";
        }
        keep_alive = XOpenDisplay(nullptr);
        ASSERT_NE(keep_alive, nullptr);
        TempFolder::SetUp();
        settings_defaults();
        snprintf(g_settings.out, sizeof g_settings.out, "%s", dir.c_str());
        g_settings.sys = 0;
        g_settings.pip = 0;
    }
    void TearDown() override {
        // Also ends a recording left running by a failed assertion. The stop only asks; the join
        // waits for the thread, so nothing is still writing when the folder goes.
        recording_stop();
        recording_join();
        if (keep_alive) XCloseDisplay(keep_alive);
        TempFolder::TearDown();
    }
    // Polls every 5 ms until the state is anything other than the given one, or returns false
    // after the time limit. Success does not say which state came next, so callers check that
    // themselves.
    static bool wait_state_not(int32_t state, double seconds) {
        double end = platform_monotonic_seconds() + seconds;
        while (g_recorder.state.load() == state) {
            if (platform_monotonic_seconds() > end) return false;
            platform_sleep_ms(5);
        }
        return true;
    }
};

TEST_F(Controller, StartWhileRunningChangesNothing) {
    recording_start(2.0f);
    ASSERT_TRUE(recording_is_active());
    // Zoom is kept in percent: 2.0 becomes 200. The second start asks for 1.0, so a value still at
    // 200 shows that it was ignored.
    EXPECT_EQ(g_recorder.zoom_target.load(), 200);
    // A copy, because g_recorder.path is a shared buffer that a new start could overwrite.
    const std::string path = g_recorder.path;
    PlatformThread* thread = g_recorder.thread;
    ASSERT_TRUE(wait_state_not(REC_STARTING, 10));
    ASSERT_EQ(g_recorder.state.load(), REC_RECORDING);
    EXPECT_EQ(g_recorder.capture_rect.valid.load(), 1);
    // These sizes hold only on a server whose monitor is 1920 x 1080.
    EXPECT_EQ(g_recorder.capture_rect.w, 1920);
    EXPECT_EQ(g_recorder.capture_rect.h, 1080);
    // Time for some frames to arrive before the count is checked below.
    platform_sleep_ms(300);
    recording_start(1.0f);
    EXPECT_EQ(std::string(g_recorder.path), path);
    EXPECT_EQ(g_recorder.thread, thread);
    EXPECT_EQ(g_recorder.zoom_target.load(), 200);
    EXPECT_GT(g_recorder.frames.load(), 0);
    recording_stop();
    // The stop returns at once; the state turns idle only once the file is complete.
    ASSERT_TRUE(wait_state_not(REC_RECORDING, 20));
    EXPECT_EQ(g_recorder.state.load(), REC_IDLE);
    EXPECT_EQ(g_recorder.capture_rect.valid.load(), 0);
    EXPECT_TRUE(std::filesystem::file_size(path) > 0);
    // The ".part" name must be gone once the state is idle.
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
}

TEST_F(Controller, StopDuringSetUpProducesNoFrame) {
    recording_start(1.0f);
    // No wait for REC_RECORDING here: the stop comes straight after the start, and the result must
    // be idle with no frames, not a failure.
    recording_stop();
    recording_join();
    EXPECT_EQ(g_recorder.state.load(), REC_IDLE);
    EXPECT_EQ(g_recorder.frames.load(), 0);
}

TEST_F(Controller, RestartAfterFailureStartsAfresh) {
    // "plain" is a regular file, so the folder "plain/sub" cannot be created and the start fails.
    std::ofstream(dir + "/plain") << "x";
    snprintf(g_settings.out, sizeof g_settings.out, "%s/plain/sub", dir.c_str());
    recording_start(1.0f);
    ASSERT_TRUE(wait_state_not(REC_STARTING, 10));
    EXPECT_EQ(g_recorder.state.load(), REC_FAILED);
    EXPECT_STREQ(g_recorder.status, "CANNOT WRITE FILE");
    // The failure stays until the next start.
    platform_sleep_ms(100);
    EXPECT_EQ(g_recorder.state.load(), REC_FAILED);
    EXPECT_STREQ(g_recorder.status, "CANNOT WRITE FILE");

    snprintf(g_settings.out, sizeof g_settings.out, "%s", dir.c_str());
    recording_start(1.0f);
    // Checked right after the call, without waiting: recording_start itself clears the old message
    // and leaves the failed state.
    EXPECT_STREQ(g_recorder.status, "");
    EXPECT_TRUE(recording_is_active());
    ASSERT_TRUE(wait_state_not(REC_STARTING, 10));
    EXPECT_EQ(g_recorder.state.load(), REC_RECORDING);
    platform_sleep_ms(200);
    recording_stop();
    // Once the join returns, the state is final and needs no polling.
    recording_join();
    EXPECT_EQ(g_recorder.state.load(), REC_IDLE);
}

}  // namespace
