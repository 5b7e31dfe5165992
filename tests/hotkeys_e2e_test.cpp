// The real program's global hotkeys, Alt+wheel panning and one-instance behaviour on the
// virtual screen, driven with xdotool; the pan is checked in the decoded recording.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/desktop_test_util.h"

using desktop_test::KeloRun;
using desktop_test::wait_for;
using desktop_test::xdo;

namespace {

class Hotkeys : public ::testing::Test {
protected:
    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        desktop_test::release_keys();
    }
    void TearDown() override {
        kelo.stop();
        desktop_test::release_keys();
    }
    KeloRun kelo;
};

TEST_F(Hotkeys, CtrlAltRRecordsWhileTheWindowIsHidden) {
    ASSERT_TRUE(kelo.start("hotkeys-record"));
    ASSERT_TRUE(kelo.hide());
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    std::string file = kelo.wait_for_recordings(1, 20);
    ASSERT_FALSE(file.empty()) << "Ctrl+Alt+R did not start a recording";
    platform_sleep_ms(2000);
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    // Stopped: the file is finished and stops growing; no second file.
    EXPECT_TRUE(wait_for([&] { return desktop_test::recording_seconds(file) > 1.5; }, 20));
    double seconds = desktop_test::recording_seconds(file);
    platform_sleep_ms(1500);
    EXPECT_EQ(desktop_test::recording_seconds(file), seconds);
    EXPECT_LT(seconds, 4.0);
    EXPECT_EQ(kelo.recordings().size(), 1u);
    EXPECT_FALSE(kelo.window_visible());

    // Held down, the record key toggles once, not once per key repeat.
    ASSERT_TRUE(xdo({"keydown", "ctrl+alt+r"}));
    platform_sleep_ms(2000);
    ASSERT_TRUE(xdo({"keyup", "ctrl+alt+r"}));
    EXPECT_FALSE(kelo.wait_for_recordings(2, 20).empty());
    platform_sleep_ms(1000);
    EXPECT_EQ(kelo.recordings().size(), 2u);
}

TEST_F(Hotkeys, HeldZoomKeysStepToTheEndAndTheSettingsFollow) {
    ASSERT_TRUE(kelo.start("hotkeys-zoom", "zoom=0\r\n"));
    ASSERT_TRUE(kelo.hide());
    ASSERT_TRUE(xdo({"keydown", "ctrl+alt+plus"}));
    // Every step is written; the last one is the top of the range.
    EXPECT_TRUE(kelo.settings_contain("zoom=4\r\n", 10));
    ASSERT_TRUE(xdo({"keyup", "ctrl+alt+plus", "shift"}));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+minus"}));
    EXPECT_TRUE(kelo.settings_contain("zoom=3\r\n", 10));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+equal"}));
    EXPECT_TRUE(kelo.settings_contain("zoom=4\r\n", 10));
    ASSERT_TRUE(xdo({"keydown", "ctrl+alt+minus"}));
    EXPECT_TRUE(kelo.settings_contain("zoom=0\r\n", 10));
    ASSERT_TRUE(xdo({"keyup", "ctrl+alt+minus"}));
}

TEST_F(Hotkeys, ACombinationAnotherProgramHoldsLeavesTheOthersWorking) {
    desktop_test::KeyHolder other;
    ASSERT_TRUE(other.hold("r", desktop_test::MASK_CONTROL | desktop_test::MASK_ALT));
    ASSERT_TRUE(kelo.start("hotkeys-held", "zoom=2\r\n"));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    ASSERT_TRUE(wait_for([&] { return other.presses() == 1; }, 10));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+equal"}));
    EXPECT_TRUE(kelo.settings_contain("zoom=3\r\n", 10));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+minus", "ctrl+alt+minus"}));
    EXPECT_TRUE(kelo.settings_contain("zoom=1\r\n", 10));
    EXPECT_TRUE(kelo.recordings().empty());
    EXPECT_TRUE(kelo.alive());
}

// The view's centre in a decoded frame of a 2x recording of the gradient: output pixel
// (i, j) shows screen (left + i / 2, top + j / 2), whose colour is (x / 8, y / 8, 128).
bool view_is(const std::vector<uint8_t>& frame, int left, int top, std::string* why) {
    const int points[][2] = {{40, 400}, {1800, 400}, {40, 1000}, {1800, 1000}, {900, 700}, {300, 200}};
    for (const auto& p : points) {
        const uint8_t* px = &frame[((size_t)p[1] * 1920 + p[0]) * 3];
        int r = (left + p[0] / 2) / 8, g = (top + p[1] / 2) / 8;
        if (std::abs(px[0] - r) > 4 || std::abs(px[1] - g) > 4 || std::abs(px[2] - 128) > 6) {
            *why = "at " + std::to_string(p[0]) + "," + std::to_string(p[1]) + " got " + std::to_string(px[0]) + " " +
                   std::to_string(px[1]) + " " + std::to_string(px[2]) + ", want " + std::to_string(r) + " " +
                   std::to_string(g) + " 128";
            return false;
        }
    }
    return true;
}

struct PanCase {
    const char* name;
    const char* invertpan;
    const char* panmod;
    std::vector<std::vector<std::string>> wheel;  // xdotool commands while recording
    int centre_x, centre_y;                      // where the view ends up
    int presses[8];                              // buttons the window under the pointer gets
};

class AltWheel : public Hotkeys, public ::testing::WithParamInterface<PanCase> {};

TEST_P(AltWheel, PansTheRecordedViewAndTheWindowStillScrolls) {
    const PanCase& c = GetParam();
    ASSERT_TRUE(kelo.start("hotkeys-pan", std::string("zoom=2\r\ninvertpan=") + c.invertpan + "\r\npanmod=" + c.panmod + "\r\n"));
    ASSERT_TRUE(kelo.hide());
    desktop_test::CountingWindow gradient;
    ASSERT_TRUE(gradient.open(0, 0, 1920, 1080, true));
    ASSERT_TRUE(xdo({"mousemove", "960", "540"}));
    ASSERT_TRUE(xdo({"mousemove_relative", "1", "0"}));
    ASSERT_TRUE(xdo({"mousemove_relative", "--", "-1", "0"}));
    // Before the recording the wheel pans nothing (a new recording starts unpanned anyway).
    ASSERT_TRUE(xdo({"keydown", "alt", "click", "5", "keyup", "alt"}));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    std::string file = kelo.wait_for_recordings(1, 20);
    ASSERT_FALSE(file.empty());
    platform_sleep_ms(1500);  // the camera settles on the pointer
    for (const std::vector<std::string>& command : c.wheel) ASSERT_TRUE(xdo(command));
    platform_sleep_ms(2500);  // and then on the panned point
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    ASSERT_TRUE(wait_for([&] { return desktop_test::recording_seconds(file) > 3; }, 20));
    platform_sleep_ms(1000);

    int packets = (int)rec_test::video_packet_times(file).size();
    std::vector<uint8_t> frame = rec_test::decode_frame(file, std::max(0, packets - 5), 1920, 1080);
    ASSERT_FALSE(frame.empty());
    std::string why;
    EXPECT_TRUE(view_is(frame, c.centre_x - 480, c.centre_y - 270, &why)) << why;
    for (int b = 4; b <= 7; b++) EXPECT_EQ(gradient.presses(b), c.presses[b]) << "button " << b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AltWheel,
    ::testing::Values(
        // Plain wheel: nothing; Alt+down three notches: 240 px down; Alt+Shift+up twice: 160 px left.
        PanCase{"VerticalAndShift",
                "0",
                "alt",
                {{"click", "5", "click", "5"},
                 {"keydown", "alt"},
                 {"click", "5", "click", "5", "click", "5"},
                 {"keydown", "shift"},
                 {"click", "4", "click", "4"},
                 {"keyup", "shift", "alt"}},
                960 - 160,
                540 + 240,
                {0, 0, 0, 0, 2, 6, 0, 0}},
        // invertpan: the horizontal wheel to the right twice moves the view 160 px right.
        PanCase{"HorizontalInverted",
                "1",
                "alt",
                {{"keydown", "alt"}, {"click", "7", "click", "7"}, {"keyup", "alt"}},
                960 + 160,
                540,
                {0, 0, 0, 0, 0, 1, 0, 2}},
        // panmod=super, for desktops that keep Alt+wheel (and Ctrl+Alt+wheel) for themselves:
        // those pan nothing, Super+wheel up twice moves the view 160 px up.
        PanCase{"SuperModifier",
                "0",
                "super",
                {{"keydown", "alt"},
                 {"click", "5", "click", "5"},
                 {"keydown", "ctrl"},
                 {"click", "5"},
                 {"keyup", "ctrl", "alt"},
                 {"keydown", "super"},
                 {"click", "4", "click", "4"},
                 {"keyup", "super"}},
                960,
                540 - 160,
                {0, 0, 0, 0, 2, 4, 0, 0}}),
    [](const ::testing::TestParamInfo<PanCase>& info) { return std::string(info.param.name); });

TEST_F(Hotkeys, ASecondStartShowsTheFirstAndEnds) {
    ASSERT_TRUE(kelo.start("instance"));
    ASSERT_TRUE(kelo.hide());
    rec_test::Child second = kelo.start_again();
    EXPECT_EQ(kelo_wait(second, 20), 0);
    EXPECT_TRUE(wait_for([&] { return kelo.window_visible(); }, 10)) << "the first window did not come back";
    EXPECT_EQ(desktop_test::find_windows("^KELO$", "^kelo$").size(), 1u);

    // A timed recording is not turned away: it runs beside, records and ends.
    rec_test::Child timed = kelo.start_again({"--record", "1"});
    EXPECT_EQ(kelo_wait(timed, 60), 0);
    EXPECT_EQ(kelo.recordings().size(), 1u);
    EXPECT_TRUE(kelo.alive());

    // Without a session bus the instance is found through the X server.
    EXPECT_EQ(kelo.stop(), 0);
    KeloRun no_bus;
    ASSERT_TRUE(no_bus.start("instance-nobus", "", {}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}));
    ASSERT_TRUE(no_bus.hide());
    rec_test::Child again = no_bus.start_again();
    EXPECT_EQ(kelo_wait(again, 20), 0);
    EXPECT_TRUE(wait_for([&] { return no_bus.window_visible(); }, 10));
    EXPECT_EQ(no_bus.stop(), 0);
}

TEST_F(Hotkeys, ShutDownReleasesTheHotkeys) {
    ASSERT_TRUE(kelo.start("hotkeys-exit"));
    desktop_test::KeyHolder while_running;
    EXPECT_FALSE(while_running.hold("r", desktop_test::MASK_CONTROL | desktop_test::MASK_ALT));
    while_running.release();
    double asked = platform_monotonic_seconds();
    EXPECT_EQ(kelo.stop(), 0);
    printf("SIGTERM to exit: %.0f ms\n", (platform_monotonic_seconds() - asked) * 1000);
    desktop_test::KeyHolder after;
    EXPECT_TRUE(after.hold("r", desktop_test::MASK_CONTROL | desktop_test::MASK_ALT));
}

}  // namespace
