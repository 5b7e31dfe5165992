// Hotkeys in a Wayland session through the desktop portal's global shortcuts, on the headless
// Wayland desktop. With --shortcuts (tools/with-servers.sh) KDE's shortcut service and portal
// backend give the portal global shortcuts; keys are typed on the X server that service reads
// the keyboard from, so every press goes key -> kglobalaccel -> portal -> program. Without it
// (GNOME 43's portal has no global shortcuts) nothing is bound and the rest still works.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/desktop_portal.h"
#include "tests/desktop_backend_run.h"
#include "tests/desktop_test_util.h"
#include "tests/mutter_remote.h"
#include "tests/sni_test_util.h"

using desktop_test::Backend;
using desktop_test::wait_for;

namespace {

// Presses on the keyboard kglobalaccel listens to.
bool keyboard(std::vector<std::string> args) {
    const char* display = getenv("KELO_TEST_SHORTCUT_KEYBOARD");
    if (!display) return false;
    args.insert(args.begin(), "xdotool");
    int status = -1;
    rec_test::run(args, {std::string("DISPLAY=") + display}, &status);
    return status == 0;
}

bool keyboard_repeat(bool on) {
    const char* display = getenv("KELO_TEST_SHORTCUT_KEYBOARD");
    int status = -1;
    rec_test::run({"xset", "r", on ? "on" : "off"}, {std::string("DISPLAY=") + (display ? display : "")}, &status);
    return status == 0;
}

void release_keyboard() {
    keyboard({"keyup", "ctrl", "alt", "shift", "r", "plus", "equal", "minus"});
    keyboard_repeat(true);
}

// What kglobalaccel holds for the program: the shortcut names of its component "kelo".
std::string bound_shortcuts() {
    return rec_test::run({"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
                          "/component/kelo", "--method", "org.kde.kglobalaccel.Component.shortcutNames", "default"});
}

bool all_bound(const std::string& names) {
    return names.find("'ctrl-alt-r'") != std::string::npos && names.find("'ctrl-alt-plus'") != std::string::npos &&
           names.find("'ctrl-alt-minus'") != std::string::npos;
}

std::string unique_key(const char* tag) {
    return std::string("/tmp/portal-shortcuts-test-") + tag + "-" + std::to_string(getpid());
}

// The backend as the program's hotkey thread runs it, with its portal state and bus name
// copied out on its own thread.
class Watched {
public:
    Watched() {
        backend.on_thread = [this](DesktopIntegration* d) {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = d->shortcuts.state;
            session_ = d->shortcuts.session;
            const char* unique = nullptr;
            if (d->bus && sd_bus_get_unique_name(d->bus, &unique) >= 0 && unique) unique_ = unique;
        };
    }
    PortalShortcutsState state() {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    std::string unique_name() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unique_;
    }
    std::string session() {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    }
    Backend backend;

private:
    std::mutex mutex_;
    PortalShortcutsState state_ = SHORTCUTS_UNUSED;
    std::string unique_, session_;
};

class PortalShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("KELO_TEST_SHORTCUT_KEYBOARD")) {
            if (getenv("KELO_TEST_SERVERS")) FAIL() << "KELO_TEST_SHORTCUT_KEYBOARD missing";
            GTEST_SKIP() << "needs tools/with-servers.sh --shortcuts";
        }
        release_keyboard();
    }
    void TearDown() override {
        watched.backend.stop();
        release_keyboard();
        if (kde_backend.pid > 0) {
            kill(kde_backend.pid, SIGTERM);
            rec_test::wait_child(kde_backend);
        }
    }
    void start_bound() {
        ASSERT_TRUE(watched.backend.start(unique_key("bound")));
        ASSERT_TRUE(wait_for([&] { return watched.state() == SHORTCUTS_BOUND; }, 30))
            << "state " << watched.state();
        ASSERT_TRUE(wait_for([] { return all_bound(bound_shortcuts()); }, 10)) << bound_shortcuts();
    }
    // Waits until a tap of Ctrl+Alt+minus has come through: everything typed before it has.
    void settle() {
        const int before = watched.backend.count('k', HOTKEY_ZOOM_OUT);
        ASSERT_TRUE(keyboard({"key", "ctrl+alt+minus"}));
        ASSERT_TRUE(wait_for([&] { return watched.backend.count('k', HOTKEY_ZOOM_OUT) > before; }, 20));
    }
    // Holds Ctrl+Alt+plus for two seconds: zoom steps come while it is held, no more than the
    // X server's repeat could give (made-up repeats beside the desktop's would double them),
    // and none after the release.
    void hold_zoom_in(const char* repeated_by) {
        watched.backend.take();
        const double down = platform_monotonic_seconds();
        ASSERT_TRUE(keyboard({"keydown", "ctrl+alt+plus"}));
        platform_sleep_ms(2000);
        ASSERT_TRUE(keyboard({"keyup", "ctrl+alt+plus"}));
        const double held = platform_monotonic_seconds() - down;
        settle();
        const int steps = watched.backend.count('k', HOTKEY_ZOOM_IN);
        fprintf(stderr, "figure: %d zoom steps while held %.2f s (%s)\n", steps, held, repeated_by);
        EXPECT_GE(steps, 10);
        EXPECT_LE(steps, 2 + (int)(held / 0.040));
        platform_sleep_ms(500);
        EXPECT_EQ(watched.backend.count('k', HOTKEY_ZOOM_IN), steps);
    }
    Watched watched;
    rec_test::Child kde_backend;  // a portal backend a test started again
};

TEST_F(PortalShortcuts, TheDesktopBindsEveryHotkeyAndEachPressReportsOnce) {
    const double asked = platform_monotonic_seconds();
    start_bound();
    fprintf(stderr, "figure: bound %.3f s after the start\n", platform_monotonic_seconds() - asked);
    struct Case {
        const char* keys;
        int32_t id;
    } cases[] = {{"ctrl+alt+r", HOTKEY_RECORD}, {"ctrl+alt+plus", HOTKEY_ZOOM_IN}, {"ctrl+alt+minus", HOTKEY_ZOOM_OUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        watched.backend.take();
        const double pressed = platform_monotonic_seconds();
        ASSERT_TRUE(keyboard({"key", c.keys}));
        ASSERT_TRUE(wait_for([&] { return watched.backend.count('k', c.id) >= 1; }, 20));
        fprintf(stderr, "figure: %s reported %.1f ms after the key went down\n", c.keys,
                (platform_monotonic_seconds() - pressed) * 1000.0);
        settle();
        std::vector<desktop_test::Report> got = watched.backend.take();
        int reports = 0;
        for (const desktop_test::Report& r : got) reports += r.kind == 'k' && r.value == c.id;
        // Minus is also the marker of settle().
        EXPECT_EQ(reports, c.id == HOTKEY_ZOOM_OUT ? 2 : 1);
    }
}

// A held key: the record hotkey toggles once, a zoom hotkey steps with the key repeat and
// stops with the release. This desktop repeats the activation itself: those repeats are
// passed on, none made up beside them.
TEST_F(PortalShortcuts, HeldKeysReportOnceOrFollowTheDesktopsRepeat) {
    start_bound();
    ASSERT_TRUE(keyboard({"keydown", "ctrl+alt+r"}));
    platform_sleep_ms(1500);
    ASSERT_TRUE(keyboard({"keyup", "ctrl+alt+r"}));
    settle();
    EXPECT_EQ(watched.backend.count('k', HOTKEY_RECORD), 1);

    hold_zoom_in("desktop's repeat");
}

// A desktop that reports only the press and the release (here: the keyboard's own repeat
// off): the zoom steps are repeated by the program while the key is held, and end with it.
TEST_F(PortalShortcuts, HeldZoomRepeatsWhereTheDesktopOnlyReportsPressAndRelease) {
    start_bound();
    ASSERT_TRUE(keyboard_repeat(false));
    settle();  // one release seen: this desktop says when a key comes up
    hold_zoom_in("repeated by the program");

    // Held record: still once.
    ASSERT_TRUE(keyboard({"keydown", "ctrl+alt+r"}));
    platform_sleep_ms(1500);
    ASSERT_TRUE(keyboard({"keyup", "ctrl+alt+r"}));
    settle();
    EXPECT_EQ(watched.backend.count('k', HOTKEY_RECORD), 1);
}

// Anyone on the bus can send a signal named like the portal's to the program's connection;
// only the portal's own count.
TEST_F(PortalShortcuts, ActivationsFromOtherClientsAreIgnored) {
    start_bound();
    const std::string target = watched.unique_name();
    const std::string session = watched.session();
    ASSERT_FALSE(target.empty());
    ASSERT_FALSE(session.empty());
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    for (const char* destination : {target.c_str(), (const char*)nullptr}) {
        for (const char* member : {"Activated", "Deactivated", "Activated"}) {
            sd_bus_message* m = nullptr;
            ASSERT_GE(sd_bus_message_new_signal(bus, &m, PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts", member), 0);
            ASSERT_GE(sd_bus_message_append(m, "osta{sv}", session.c_str(), "ctrl-alt-r", (uint64_t)0, 0), 0);
            if (destination) {
                ASSERT_GE(sd_bus_message_set_destination(m, destination), 0);
            }
            ASSERT_GE(sd_bus_send(bus, m, nullptr), 0);
            sd_bus_message_unref(m);
        }
    }
    // The session's Closed, too: the hotkeys must keep working.
    ASSERT_GE(sd_bus_emit_signal(bus, session.c_str(), PORTAL_SESSION_INTERFACE, "Closed", nullptr), 0);
    sd_bus_flush(bus);
    sd_bus_flush_close_unref(bus);
    settle();
    EXPECT_EQ(watched.backend.count('k', HOTKEY_RECORD), 0);
    EXPECT_EQ(watched.state(), SHORTCUTS_BOUND);
    ASSERT_TRUE(keyboard({"key", "ctrl+alt+r"}));
    EXPECT_TRUE(wait_for([&] { return watched.backend.count('k', HOTKEY_RECORD) == 1; }, 20));
}

// The desktop's portal going away takes the bindings with it, quietly; a portal started again
// (its backend by the desktop, the portal itself by the bus, as a desktop does) is asked again
// and the hotkeys come back.
TEST_F(PortalShortcuts, ThePortalGoingAwayIsQuietAndItsReturnBindsAgain) {
    start_bound();
    const char* pids = getenv("KELO_TEST_PORTAL_PIDS");
    const char* kde_pid = getenv("KELO_TEST_KDE_PORTAL_PID");
    const char* kde_portal = getenv("KELO_TEST_KDE_PORTAL");
    ASSERT_TRUE(pids && kde_pid && kde_portal);
    const std::string list = pids;
    const pid_t portal = (pid_t)atol(list.substr(list.rfind(' ') + 1).c_str());
    ASSERT_GT(portal, 0);
    ASSERT_EQ(kill(portal, SIGTERM), 0);
    ASSERT_EQ(kill((pid_t)atol(kde_pid), SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return watched.state() == SHORTCUTS_ABSENT; }, 20)) << "state " << watched.state();
    ASSERT_TRUE(wait_for(
        [] {
            return rec_test::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                  "org.freedesktop.impl.portal.desktop.kde"})
                       .find("false") != std::string::npos;
        },
        20));
    ASSERT_TRUE(keyboard({"key", "ctrl+alt+r"}));
    platform_sleep_ms(1000);
    EXPECT_EQ(watched.backend.count('k', HOTKEY_RECORD), 0);

    kde_backend = rec_test::spawn({kde_portal}, {"XDG_CURRENT_DESKTOP=KDE", "QT_QPA_PLATFORM=offscreen"});
    int status = -1;
    rec_test::run({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.impl.portal.desktop.kde"}, {},
                  &status);
    ASSERT_EQ(status, 0);
    // Any call to the portal's name starts it again.
    rec_test::run({"gdbus", "introspect", "--session", "--dest", PORTAL_NAME, "--object-path", PORTAL_PATH});
    ASSERT_TRUE(wait_for([&] { return watched.state() == SHORTCUTS_BOUND; }, 30)) << "state " << watched.state();
    ASSERT_TRUE(keyboard({"key", "ctrl+alt+r"}));
    EXPECT_TRUE(wait_for([&] { return watched.backend.count('k', HOTKEY_RECORD) == 1; }, 20));
}

// The real program: Ctrl+Alt+R typed while nothing of it has the focus starts a recording
// (the screen-cast portal asks once, answered as a user does) and the second one ends it.
TEST_F(PortalShortcuts, CtrlAltRStartsAndStopsARecordingOfTheWaylandDesktop) {
    desktop_test::KeloRun kelo;
    ASSERT_TRUE(kelo.start("portal-shortcuts", "zoom=2\r\n"));
    ASSERT_TRUE(wait_for([] { return all_bound(bound_shortcuts()); }, 60)) << bound_shortcuts();
    // Bound in kglobalaccel is not yet heard by the program (the portal's answer may still be
    // on its way): Ctrl+Alt+minus lowers the saved zoom once it is.
    ASSERT_TRUE(wait_for(
        [&] {
            keyboard({"key", "ctrl+alt+minus"});
            return wait_for(
                [&] {
                    const std::string settings = kelo.settings();
                    return settings.find("zoom=") != std::string::npos && settings.find("zoom=2") == std::string::npos;
                },
                1);
        },
        60))
        << kelo.settings();

    ASSERT_TRUE(keyboard({"key", "ctrl+alt+r"}));
    std::string error;
    MutterRemote* remote = mutter_remote_open(&error);
    ASSERT_NE(remote, nullptr) << error;
    const bool shared = mutter_remote_answer_share_dialog(remote, true, 60, &error);
    mutter_remote_close(remote);
    ASSERT_TRUE(shared) << error;
    const std::string file = kelo.wait_for_recordings(1, 30);
    ASSERT_FALSE(file.empty()) << "no recording started";
    platform_sleep_ms(2000);
    ASSERT_TRUE(keyboard({"key", "ctrl+alt+r"}));
    // The file is finished (readable, with its length) once the recording has stopped.
    EXPECT_TRUE(wait_for([&] { return desktop_test::recording_seconds(file) > 1.0; }, 30));
    const double seconds = desktop_test::recording_seconds(file);
    platform_sleep_ms(1000);
    EXPECT_EQ(desktop_test::recording_seconds(file), seconds) << "the recording went on";
    EXPECT_EQ(kelo.recordings().size(), 1u);

    // Asked once: the next Ctrl+Alt+R records at once.
    const double pressed = platform_monotonic_seconds();
    ASSERT_TRUE(keyboard({"key", "ctrl+alt+r"}));
    const std::string second = kelo.wait_for_recordings(2, 30);
    ASSERT_FALSE(second.empty()) << "the second Ctrl+Alt+R started no recording";
    fprintf(stderr, "figure: Ctrl+Alt+R to the recording's file %.0f ms (no dialog)\n",
            (platform_monotonic_seconds() - pressed) * 1000.0);
    platform_sleep_ms(1500);
    ASSERT_TRUE(keyboard({"key", "ctrl+alt+r"}));
    EXPECT_TRUE(wait_for([&] { return desktop_test::recording_seconds(second) > 0.5; }, 30));
    EXPECT_EQ(kelo.stop(), 0);
}

// GNOME 43's portal has no global shortcuts: nothing is bound, nothing fails, and the tray
// (a StatusNotifierItem on the session bus) works as anywhere.
class PortalWithoutShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("WAYLAND_DISPLAY") || getenv("KELO_TEST_SHORTCUT_KEYBOARD")) {
            if (getenv("KELO_TEST_SERVERS")) FAIL() << "needs tools/with-servers.sh --wayland without --shortcuts";
            GTEST_SKIP() << "needs tools/with-servers.sh --wayland";
        }
    }
};

TEST_F(PortalWithoutShortcuts, NothingIsBoundAndTheTrayStillWorks) {
    // The desktop is what it claims: its portal offers no global shortcuts.
    const std::string interfaces = rec_test::run({"gdbus", "introspect", "--session", "--dest", PORTAL_NAME,
                                                  "--object-path", PORTAL_PATH});
    ASSERT_NE(interfaces.find("org.freedesktop.portal.ScreenCast"), std::string::npos) << interfaces;
    ASSERT_EQ(interfaces.find("org.freedesktop.portal.GlobalShortcuts"), std::string::npos);

    sni_test::Watcher watcher;
    ASSERT_TRUE(watcher.start());
    Watched watched;
    DesktopTrayLook look{};
    std::vector<uint32_t> picture(DESKTOP_ICON_SIZE * DESKTOP_ICON_SIZE, 0xFF00FF00u);
    look.idle_picture = look.recording_picture = picture.data();
    look.title = look.idle_tip = look.recording_tip = "KELO";
    // The tray goes up on the backend's thread after the hotkeys, as the program does it.
    bool tray_made = false;
    auto observe = watched.backend.on_thread;
    watched.backend.on_thread = [&](DesktopIntegration* d) {
        if (!tray_made) tray_made = desktop_tray_create(d, &look);
        observe(d);
    };
    ASSERT_TRUE(watched.backend.start(unique_key("absent")));
    desktop_wake(watched.backend.desktop());
    ASSERT_TRUE(wait_for([&] { return watched.state() == SHORTCUTS_ABSENT; }, 30)) << "state " << watched.state();
    const std::string item = watcher.wait_for_item(getpid(), 20);
    ASSERT_FALSE(item.empty()) << "the tray icon did not register";
    sni_test::Client client;
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.tool_tip_title(item), "KELO");
    EXPECT_EQ(watched.state(), SHORTCUTS_ABSENT);
}

// The real program on that desktop: no global hotkeys, and its window's own keys still work
// (here "=" zooms in, as a user would press it in the window).
TEST_F(PortalWithoutShortcuts, TheWindowsOwnKeysStillWork) {
    desktop_test::KeloRun kelo;
    ASSERT_TRUE(kelo.start("portal-absent", "zoom=2\r\n"));
    std::string error;
    MutterRemote* remote = mutter_remote_open(&error);
    ASSERT_NE(remote, nullptr) << error;
    // The window takes the focus once it is up; until then the key goes nowhere.
    const bool zoomed = wait_for(
        [&] {
            mutter_remote_key(remote, 0x3d);
            return wait_for([&] { return kelo.settings().find("zoom=3") != std::string::npos; }, 1);
        },
        60);
    mutter_remote_close(remote);
    EXPECT_TRUE(zoomed) << kelo.settings();
    EXPECT_TRUE(kelo.alive());
    EXPECT_EQ(kelo.stop(), 0);
}

}  // namespace
