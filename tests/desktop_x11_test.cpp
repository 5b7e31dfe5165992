// The Linux desktop backend on a real X server, driven with xdotool: what the global hotkeys
// and the wheel watch report, with locks on, with a combination another client holds and
// after a keyboard layout change; the one-instance claim over the bus and over X; the scroll
// valuator steps of smooth-scrolling wheels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hotkeys.h"
#include "platform/clock.h"
#include "platform/desktop_integration.h"
#include "platform/linux/desktop_linux.h"
#include "tests/desktop_backend_run.h"
#include "tests/desktop_test_util.h"
#include "tests/recording_test_util.h"

using desktop_test::Backend;
using desktop_test::Report;
using desktop_test::wait_for;
using desktop_test::xdo;

namespace {

std::string unique_key(const char* tag) {
    return std::string("/tmp/desktop-x11-test-") + tag + "-" + std::to_string(getpid());
}

class DesktopX11 : public ::testing::Test {
protected:
    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        desktop_test::release_keys();
    }
    void TearDown() override {
        backend.stop();
        desktop_test::release_keys();
    }
    // Presses keys and waits until the backend has had time to see them: a marker hotkey
    // pressed after them must arrive, and reports come in order.
    void settle() {
        int before = backend.count('k', HOTKEY_ZOOM_OUT);
        ASSERT_TRUE(xdo({"key", "ctrl+alt+minus"}));
        ASSERT_TRUE(wait_for([&] { return backend.count('k', HOTKEY_ZOOM_OUT) > before; }, 10));
    }
    Backend backend;
};

TEST_F(DesktopX11, HotkeysReportOnceOrRepeatAsAsked) {
    ASSERT_TRUE(backend.start(unique_key("keys")));
    struct Case {
        std::vector<std::string> keys;
        int32_t id;
    } cases[] = {
        {{"ctrl+alt+r"}, HOTKEY_RECORD},
        {{"ctrl+alt+equal"}, HOTKEY_ZOOM_IN},
        {{"ctrl+alt+plus"}, HOTKEY_ZOOM_IN},  // xdotool adds the Shift that plus needs here
        {{"ctrl+alt+minus"}, HOTKEY_ZOOM_OUT},
    };
    for (const Case& c : cases) {
        backend.take();
        std::vector<std::string> args{"key"};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        ASSERT_TRUE(xdo(args));
        ASSERT_TRUE(wait_for([&] { return backend.count('k', c.id) == 1; }, 10)) << c.keys[0];
        platform_sleep_ms(100);
        std::vector<Report> got = backend.take();
        EXPECT_EQ(got.size(), 1u) << c.keys[0];
    }
    // Not hotkeys: a missing modifier, or an extra one.
    backend.take();
    for (const char* k : {"ctrl+r", "alt+r", "ctrl+shift+r", "ctrl+alt+shift+r", "ctrl+alt+e"}) ASSERT_TRUE(xdo({"key", k}));
    settle();
    EXPECT_EQ(backend.count('k', HOTKEY_RECORD), 0);
    EXPECT_EQ(backend.count('k', HOTKEY_ZOOM_IN), 0);

    // Held past the key repeat: the record key acts once, the zoom key again and again.
    backend.take();
    ASSERT_TRUE(xdo({"keydown", "ctrl+alt+r"}));
    platform_sleep_ms(1500);
    ASSERT_TRUE(xdo({"keyup", "ctrl+alt+r"}));
    ASSERT_TRUE(xdo({"keydown", "ctrl+alt+equal"}));
    platform_sleep_ms(1500);
    ASSERT_TRUE(xdo({"keyup", "ctrl+alt+equal"}));
    settle();
    EXPECT_EQ(backend.count('k', HOTKEY_RECORD), 1);
    EXPECT_GE(backend.count('k', HOTKEY_ZOOM_IN), 5) << "the zoom key did not repeat";
}

TEST_F(DesktopX11, LocksDoNotDisableTheHotkeys) {
    ASSERT_TRUE(backend.start(unique_key("locks")));
    ASSERT_TRUE(xdo({"key", "Num_Lock"}));
    ASSERT_TRUE(xdo({"key", "Caps_Lock"}));
    ASSERT_TRUE(wait_for([] { return desktop_test::lock_state() == (desktop_test::MASK_CAPS_LOCK | desktop_test::MASK_NUM_LOCK); }, 5));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+equal"}));
    settle();
    EXPECT_EQ(backend.count('k', HOTKEY_RECORD), 1);
    EXPECT_EQ(backend.count('k', HOTKEY_ZOOM_IN), 1);
}

// Without a window manager, hiding the focused window leaves the focus with nobody: keys
// are then dropped and grabs never fire, yet the hotkeys keep working.
TEST_F(DesktopX11, HotkeysWorkWhenNothingHasTheFocus) {
    ASSERT_TRUE(backend.start(unique_key("nofocus")));
    desktop_test::focus_nothing();
    platform_sleep_ms(200);
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    ASSERT_TRUE(xdo({"keydown", "ctrl+alt+r"}));
    platform_sleep_ms(1200);
    ASSERT_TRUE(xdo({"keyup", "ctrl+alt+r"}));
    ASSERT_TRUE(xdo({"keydown", "ctrl+alt+equal"}));
    platform_sleep_ms(1200);
    ASSERT_TRUE(xdo({"keyup", "ctrl+alt+equal"}));
    ASSERT_TRUE(xdo({"key", "ctrl+r", "alt+r"}));
    settle();
    EXPECT_EQ(backend.count('k', HOTKEY_RECORD), 2);  // one per press, none per repeat
    EXPECT_GE(backend.count('k', HOTKEY_ZOOM_IN), 5);
    // Focus back on a window: the grabs act again, and nothing counts twice.
    desktop_test::focus_pointer_root();
    platform_sleep_ms(200);
    backend.take();
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    settle();
    EXPECT_EQ(backend.count('k', HOTKEY_RECORD), 1);
}

// A combination another program holds is not taken over while nobody has the focus.
TEST_F(DesktopX11, NoFocusLeavesAHeldCombinationAlone) {
    desktop_test::KeyHolder other;
    ASSERT_TRUE(other.hold("r", desktop_test::MASK_CONTROL | desktop_test::MASK_ALT));
    ASSERT_TRUE(backend.start(unique_key("nofocus-held")));
    desktop_test::focus_nothing();
    platform_sleep_ms(200);
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    settle();
    EXPECT_EQ(backend.count('k', HOTKEY_RECORD), 0);
}

// The usual X keymaps keep Ctrl+Alt+keypad plus and minus for the server (video mode
// switching); where the keymap lets them through, they zoom.
TEST_F(DesktopX11, KeypadKeysWhereTheKeymapLetsThemThrough) {
    ASSERT_TRUE(backend.start(unique_key("keypad")));
    int status = -1;
    rec_test::run({"setxkbmap", "-rules", "evdev", "-model", "pc105", "-layout", "us", "-option", "srvrkeys:none"}, {},
                  &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(xdo({"key", "Num_Lock"}));  // the keypad's plus and minus are the same with Num Lock on
    bool ok = xdo({"key", "ctrl+alt+KP_Add"}) && xdo({"key", "ctrl+alt+KP_Subtract"}) &&
              wait_for([&] { return backend.count('k', HOTKEY_ZOOM_IN) == 1 && backend.count('k', HOTKEY_ZOOM_OUT) == 1; }, 10);
    rec_test::run({"setxkbmap", "-rules", "evdev", "-model", "pc105", "-layout", "us", "-option", ""}, {}, &status);
    EXPECT_TRUE(ok) << "zoom in " << backend.count('k', HOTKEY_ZOOM_IN) << ", zoom out "
                    << backend.count('k', HOTKEY_ZOOM_OUT);
}

TEST_F(DesktopX11, ACombinationAnotherClientHoldsIsMissingAndTheRestWork) {
    desktop_test::KeyHolder other;
    ASSERT_TRUE(other.hold("r", desktop_test::MASK_CONTROL | desktop_test::MASK_ALT));
    ASSERT_TRUE(backend.start(unique_key("held")));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    ASSERT_TRUE(wait_for([&] { return other.presses() == 1; }, 10));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+equal"}));
    settle();
    EXPECT_EQ(backend.count('k', HOTKEY_RECORD), 0);
    EXPECT_EQ(backend.count('k', HOTKEY_ZOOM_IN), 1);
    // The variants with a lock on were free and are ours.
    ASSERT_TRUE(xdo({"key", "Caps_Lock"}));
    ASSERT_TRUE(xdo({"key", "ctrl+alt+r"}));
    settle();
    EXPECT_EQ(backend.count('k', HOTKEY_RECORD), 1);
    EXPECT_EQ(other.presses(), 1);
}

TEST_F(DesktopX11, ALayoutChangeBindsTheKeysAgain) {
    ASSERT_TRUE(backend.start(unique_key("layout")));
    int status = -1;
    rec_test::run({"setxkbmap", "-rules", "evdev", "-model", "pc105", "-layout", "de"}, {}, &status);
    ASSERT_EQ(status, 0);
    // On the German layout plus has a key of its own (where ']' is on the US one) and
    // minus sits where '/' was: both are found and bound again.
    bool ok = xdo({"key", "ctrl+alt+plus"}) && wait_for([&] { return backend.count('k', HOTKEY_ZOOM_IN) == 1; }, 10) &&
              xdo({"key", "ctrl+alt+minus"}) && wait_for([&] { return backend.count('k', HOTKEY_ZOOM_OUT) == 1; }, 10);
    rec_test::run({"setxkbmap", "-rules", "evdev", "-model", "pc105", "-layout", "us"}, {}, &status);
    EXPECT_TRUE(ok) << "zoom in " << backend.count('k', HOTKEY_ZOOM_IN) << ", zoom out "
                    << backend.count('k', HOTKEY_ZOOM_OUT);
    // And back on the US layout.
    backend.take();
    ASSERT_TRUE(xdo({"key", "ctrl+alt+equal"}));
    EXPECT_TRUE(wait_for([&] { return backend.count('k', HOTKEY_ZOOM_IN) == 1; }, 10));
}

TEST_F(DesktopX11, WheelStepsComeWithTheirKeysAndStillReachTheWindow) {
    desktop_test::CountingWindow window;
    ASSERT_TRUE(window.open(100, 100, 400, 300, false));
    ASSERT_TRUE(backend.start(unique_key("wheel")));
    ASSERT_TRUE(xdo({"mousemove", "300", "250"}));
    ASSERT_TRUE(xdo({"click", "5"}));
    ASSERT_TRUE(xdo({"keydown", "alt"}));
    ASSERT_TRUE(xdo({"click", "5", "click", "4", "click", "6", "click", "7", "click", "1"}));
    ASSERT_TRUE(xdo({"keydown", "shift"}));
    ASSERT_TRUE(xdo({"click", "4"}));
    ASSERT_TRUE(xdo({"keyup", "shift"}));
    ASSERT_TRUE(xdo({"keydown", "ctrl"}));
    ASSERT_TRUE(xdo({"click", "5"}));
    ASSERT_TRUE(xdo({"keyup", "ctrl", "alt"}));
    ASSERT_TRUE(xdo({"keydown", "super"}));
    ASSERT_TRUE(xdo({"click", "4"}));
    ASSERT_TRUE(xdo({"keyup", "super"}));
    ASSERT_TRUE(wait_for([&] { return window.presses(4) == 3 && window.presses(5) == 3; }, 10));
    ASSERT_TRUE(wait_for([&] { return backend.count('w', 120) + backend.count('w', -120) == 8; }, 10));
    platform_sleep_ms(200);
    std::vector<Report> got = backend.take();
    const uint32_t alt = DESKTOP_MOD_ALT, shift = DESKTOP_MOD_SHIFT, ctrl = DESKTOP_MOD_CTRL, super = DESKTOP_MOD_SUPER;
    struct Want {
        int32_t delta;
        bool horizontal;
        uint32_t modifiers;
    } want[] = {{-120, false, 0},   {-120, false, alt},         {120, false, alt},         {-120, true, alt},
                {120, true, alt},   {120, false, alt | shift},  {-120, false, ctrl | alt}, {120, false, super}};
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(got[i].kind, 'w');
        EXPECT_EQ(got[i].value, want[i].delta) << i;
        EXPECT_EQ(got[i].horizontal, want[i].horizontal) << i;
        EXPECT_EQ(got[i].modifiers, want[i].modifiers) << i;
    }
    // The window under the pointer got every button, Alt or not: nothing was taken away.
    EXPECT_EQ(window.presses(5), 3);
    EXPECT_EQ(window.presses(4), 3);
    EXPECT_EQ(window.presses(6), 1);
    EXPECT_EQ(window.presses(7), 1);
    EXPECT_EQ(window.presses(1), 1);

    // While recording, the watch also follows smooth-scrolling axes; a plain wheel still
    // counts once.
    desktop_post_recording(backend.desktop(), true);
    platform_sleep_ms(200);
    ASSERT_TRUE(xdo({"keydown", "alt"}));
    ASSERT_TRUE(xdo({"click", "5"}));
    ASSERT_TRUE(xdo({"mousemove_relative", "30", "10"}));
    ASSERT_TRUE(xdo({"keyup", "alt"}));
    ASSERT_TRUE(wait_for([&] { return window.presses(5) == 4; }, 10));
    ASSERT_TRUE(wait_for([&] { return backend.count('w', -120) == 1; }, 10));
    platform_sleep_ms(300);
    EXPECT_EQ(backend.take().size(), 1u);
}

class Instance : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
        saved_bus = bus ? bus : "";
        // Without a session bus the instance is found through an X selection.
        if (!GetParam()) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelo-test-bus", 1);
    }
    void TearDown() override { setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1); }
    std::string saved_bus;
};

TEST_P(Instance, ASecondStartAsksTheFirstToShowItself) {
    const std::string key = unique_key(GetParam() ? "bus" : "x");
    Backend first, second, beside, other_key, later;
    ASSERT_TRUE(first.start(key, true));
    EXPECT_FALSE(first.other_running);

    bool other = false;
    EXPECT_EQ(desktop_open(key.c_str(), true, &other), nullptr);
    EXPECT_TRUE(other);
    EXPECT_TRUE(wait_for([&] { return first.count('s', 0) == 1; }, 10));

    // Without deferring (a timed recording) it runs beside the first; another settings
    // file is another instance.
    ASSERT_TRUE(beside.start(key, false));
    EXPECT_FALSE(beside.other_running);
    ASSERT_TRUE(other_key.start(key + "-other", true));
    EXPECT_FALSE(other_key.other_running);
    platform_sleep_ms(200);
    EXPECT_EQ(first.count('s', 0), 1);

    // When the first ends, the next start is the instance.
    first.stop();
    beside.stop();
    ASSERT_TRUE(later.start(key, true));
    EXPECT_FALSE(later.other_running);
}

INSTANTIATE_TEST_SUITE_P(Ways, Instance, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Bus" : "XSelection"; });

// The step of one smooth-scrolling valuator change.
TEST(ScrollValuators, StepsAddUpToWholeNotches) {
    struct Case {
        const char* name;
        double increment;
        bool horizontal;
        std::vector<double> values;
        int32_t total;
    } cases[] = {
        {"high-resolution wheel, one notch down", 120, false, {120}, -120},
        {"one notch up in eighths", 120, false, {-15, -15, -15, -15, -15, -15, -15, -15}, 120},
        {"classic valuator, two notches down", 1, false, {1, 1}, -240},
        {"touchpad, thirds of a notch", 15, false, {5, 5, 5}, -120},
        {"negative increment turns the direction", -1, false, {1}, 120},
        {"horizontal to the right", 1, true, {1}, 120},
        {"horizontal to the left", 120, true, {-60, -60}, -120},
        {"no increment", 0, false, {10}, 0},
        {"not a number", 1, false, {NAN}, 0},
    };
    for (Case& c : cases) {
        X11ScrollAxis axis{2, 3, c.horizontal, c.increment, 0.0};
        int32_t total = 0;
        for (double v : c.values) total += x11_scroll_step(&axis, v);
        EXPECT_EQ(total, c.total) << c.name;
    }
    // Fractions are kept, not lost: 1/7 notch seven times is one notch.
    X11ScrollAxis axis{2, 3, false, 7, 0.0};
    int32_t total = 0;
    for (int i = 0; i < 7; i++) total += x11_scroll_step(&axis, 1);
    EXPECT_EQ(total, -120);
}

}  // namespace
