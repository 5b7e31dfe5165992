// The tray icon as a StatusNotifierItem, end to end: the real program on the virtual screen
// and the private session bus, a test watcher in this process. Registration, the icon's
// pictures pixel for pixel, tip and title, Activate, the dbusmenu walked and clicked, the
// watcher restarting, and calls with bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/hotkeys.h"
#include "platform/clock.h"
#include "tests/desktop_test_util.h"
#include "tests/sni_test_util.h"

using desktop_test::KeloRun;
using desktop_test::wait_for;

namespace {

// The item's picture as the bus carries it: ARGB32, network byte order.
std::vector<uint8_t> expected_icon(uint32_t colour) {
    std::vector<uint8_t> bytes;
    // Shifting from 24 down puts alpha first whatever the host's byte order: 0xFF102030 becomes FF
    // 10 20 30.
    for (uint32_t p : desktop_test::icon_picture(colour))
        for (int shift : {24, 16, 8, 0}) bytes.push_back((uint8_t)(p >> shift));
    return bytes;
}

// Each test runs with a fresh watcher, client and program. SetUp has the watcher running before
// start() launches kelo, start() stores the item's bus name in `service`, and the helpers below
// ask that name for its picture and menu over the bus.
class TraySni : public ::testing::Test {
protected:
    void SetUp() override {
        REC_TEST_REQUIRE_SERVERS();
        ASSERT_TRUE(client.ok());
        // A fatal failure in SetUp makes gtest skip the test body, but TearDown still runs.
        ASSERT_TRUE(watcher.start()) << "the watcher name is taken";
    }
    void TearDown() override {
        // The program goes first, so it doesn't see its watcher vanish while it shuts down. Some
        // tests have already ended one of the two, so both stops must bear a second call.
        kelo.stop();
        watcher.stop();
    }
    // Starts kelo and waits for its item; fills `service`.
    void start() {
        // ASSERT macros compile only in functions returning void, so the name is handed over in a
        // member and not as a result.
        ASSERT_TRUE(kelo.start("sni"));
        service = watcher.wait_for_item(kelo.pid(), 30);
        ASSERT_FALSE(service.empty()) << "the item did not register";
    }
    // A failed call gives false like a wrong picture does, so this can be polled with wait_for.
    // The vector comparison covers the length as well as the bytes.
    bool icon_is(uint32_t colour) {
        int w = 0, h = 0;
        std::vector<uint8_t> argb;
        return client.icon(service, &w, &h, &argb) && w == 32 && h == 32 && argb == expected_icon(colour);
    }
    std::vector<std::string> labels() {
        sni_test::Layout l;
        std::vector<std::string> out;
        // The marker makes a failed call stand out in the EXPECT_EQ output, where an empty list
        // would look like an empty menu.
        if (!client.layout(service, &l)) return {"<no layout>"};
        for (const sni_test::MenuEntry& e : l.entries) out.push_back(e.type == "separator" ? "---" : e.label);
        return out;
    }
    // Reads the layout anew on each call, because the first entry changes between "Record" and
    // "Stop recording". Gives -1 when the call fails or no entry has the label; among equal labels
    // the first wins.
    int32_t menu_id(const std::string& label) {
        sni_test::Layout l;
        if (!client.layout(service, &l)) return -1;
        for (const sni_test::MenuEntry& e : l.entries)
            if (e.label == label) return e.id;
        return -1;
    }
    // Members are destroyed in reverse order, so kelo goes before the client and the watcher.
    sni_test::Watcher watcher;
    sni_test::Client client;
    KeloRun kelo;
    // Bus name of the item, empty until start() has seen it register.
    std::string service;
};

TEST_F(TraySni, RegistersWithItsPicturesTipAndMenu) {
    start();
    // The well-known name of the item, registered by its owner.
    EXPECT_EQ(service, "org.kde.StatusNotifierItem-" + std::to_string(kelo.pid()) + "-1");
    int w = 0, h = 0, count = 0;
    std::vector<uint8_t> argb;
    ASSERT_TRUE(client.icon(service, &w, &h, &argb, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two long
    // byte lists.
    EXPECT_TRUE(argb == expected_icon(TRAY_IDLE_COLOUR)) << "the idle picture differs";
    EXPECT_EQ(client.tool_tip_title(service), "KELO");
    EXPECT_EQ(client.string_property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title"), "KELO");
    EXPECT_EQ(client.string_property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id"), "kelo");
    EXPECT_EQ(client.string_property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Status"), "Active");
    EXPECT_EQ(client.string_property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Category"),
              "ApplicationStatus");
    // Starts as the opposite of the expected value, so the check below passes only if the call
    // really wrote false.
    bool is_menu = true;
    ASSERT_TRUE(client.bool_property(service, "ItemIsMenu", &is_menu));
    EXPECT_FALSE(is_menu);  // a click is Activate, the menu comes from dbusmenu
    EXPECT_EQ(client.object_property(service, "Menu"), "/MenuBar");

    sni_test::Layout layout;
    ASSERT_TRUE(client.layout(service, &layout));
    EXPECT_EQ(layout.root_children_display, "submenu");
    // The extra parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Record", "Show KELO", "---", "Quit"}));
    // The separator is part of this loop too and must be visible and enabled like the others.
    for (const sni_test::MenuEntry& e : layout.entries) {
        EXPECT_TRUE(e.visible);
        EXPECT_TRUE(e.enabled);
    }
    EXPECT_EQ(client.string_property(service, "/MenuBar", "com.canonical.dbusmenu", "TextDirection"), "ltr");
}

TEST_F(TraySni, ActivateAndTheMenuDriveTheProgram) {
    start();
    // Hidden first, so that "Show KELO" further down has a window to bring back.
    ASSERT_TRUE(kelo.hide());
    // Counted before the click, so signals from startup can't be taken for the answer to it.
    int icons_before = watcher.signals("NewIcon");

    // A click on the icon (Activate) starts a recording; the icon and tip follow.
    double asked = platform_monotonic_seconds();
    ASSERT_TRUE(client.activate(service));
    ASSERT_FALSE(kelo.wait_for_recordings(1, 20).empty()) << "Activate did not start a recording";
    // The picture is read only once below, so the signal has to arrive first.
    ASSERT_TRUE(wait_for([&] { return watcher.signals("NewIcon") > icons_before; }, 10));
    // Printed for information, not checked. Both times must come from the same clock: 2.000 and
    // 2.045 s print as 45 ms.
    printf("Activate to NewIcon: %.0f ms\n", (watcher.last_signal_at("NewIcon") - asked) * 1000);
    EXPECT_TRUE(icon_is(TRAY_RECORDING_COLOUR));
    EXPECT_EQ(client.tool_tip_title(service), "KELO - recording");
    EXPECT_EQ(client.string_property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title"),
              "KELO - recording");
    EXPECT_GT(watcher.signals("NewToolTip"), 0);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Stop recording", "Show KELO", "---", "Quit"}));
    EXPECT_GT(watcher.signals("LayoutUpdated"), 0);

    // "Stop recording" stops it: the icon comes back, the file is finished.
    platform_sleep_ms(1500);
    // The pause before this click lets the recording grow past the 0.5 s required below. The icon
    // is then polled, since the click may return before the recording has stopped.
    ASSERT_TRUE(client.click(service, menu_id("Stop recording")));
    ASSERT_TRUE(wait_for([&] { return icon_is(TRAY_IDLE_COLOUR); }, 20));
    EXPECT_EQ(client.tool_tip_title(service), "KELO");
    std::string first = kelo.recordings().front();
    // Polled, because the file may be finished later than the icon changes back.
    EXPECT_TRUE(wait_for([&] { return desktop_test::recording_seconds(first) > 0.5; }, 20));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Record", "Show KELO", "---", "Quit"}));

    // "Show KELO" brings the window back.
    ASSERT_FALSE(kelo.window_visible());
    // The window was just checked to be hidden, so its return is the work of this click.
    ASSERT_TRUE(client.click(service, menu_id("Show KELO")));
    EXPECT_TRUE(wait_for([&] { return kelo.window_visible(); }, 10));

    // "Record" starts another recording; the separator does nothing.
    ASSERT_TRUE(client.click(service, menu_id("Record")));
    EXPECT_FALSE(kelo.wait_for_recordings(2, 20).empty());
    EXPECT_TRUE(wait_for([&] { return icon_is(TRAY_RECORDING_COLOUR); }, 10));
    sni_test::Layout layout;
    ASSERT_TRUE(client.layout(service, &layout));
    // Taken by position, as "---" is a name that only labels() makes up and menu_id would not find
    // it. Index 2 follows from the order checked above.
    ASSERT_TRUE(client.click(service, layout.entries[2].id));
    // Nothing should happen, so there is no event to wait for, only a fixed time in which a wrong
    // reaction could show.
    platform_sleep_ms(500);
    EXPECT_EQ(kelo.recordings().size(), 2u);
    EXPECT_TRUE(icon_is(TRAY_RECORDING_COLOUR));

    // "Quit" ends the program, finishing the recording; its names leave the bus.
    platform_sleep_ms(1500);
    ASSERT_TRUE(client.click(service, menu_id("Quit")));
    EXPECT_EQ(kelo.wait_exit(30), 0);
    EXPECT_FALSE(client.name_has_owner(service));
    // Read once without polling: the second recording must be complete by the time the process has
    // exited.
    EXPECT_GT(desktop_test::recording_seconds(kelo.recordings().back()), 0.5);
}

// Hosts that draw no menu of their own ask the item for one at a screen point.
TEST_F(TraySni, ContextMenuAndMiddleClick) {
    start();
    ASSERT_TRUE(kelo.hide());
    // call_error takes the argument signature and then the values, here x 700 and y 400, and
    // returns an empty string on success.
    EXPECT_EQ(client.call_error(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", "ii", 700,
                                400),
              "");
    std::vector<std::string> menus;
    // The lambda assigns and tests in one step, so `menus` keeps the ids of the poll that
    // succeeded and menus[0] exists below.
    ASSERT_TRUE(wait_for([&] { return !(menus = desktop_test::find_windows("^KELO menu$", "^KeloTray$")).empty(); }, 10));
    std::string geometry = rec_test::run({"xdotool", "getwindowgeometry", menus[0]});
    // The requested point must become the top-left corner of the menu window.
    EXPECT_NE(geometry.find("Position: 700,400"), std::string::npos) << geometry;
    ASSERT_TRUE(desktop_test::xdo({"key", "Escape"}));
    EXPECT_TRUE(wait_for([&] { return desktop_test::find_windows("^KELO menu$", "^KeloTray$").empty(); }, 10));
    // Neither opening nor dismissing the menu may start a recording.
    EXPECT_TRUE(kelo.recordings().empty());
    EXPECT_TRUE(kelo.alive());
    // A middle click (SecondaryActivate) shows the window: these hosts have no double click.
    EXPECT_EQ(client.call_error(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", "ii",
                                0, 0),
              "");
    EXPECT_TRUE(wait_for([&] { return kelo.window_visible(); }, 10));
    EXPECT_TRUE(kelo.recordings().empty());
}

TEST_F(TraySni, ARestartedWatcherGetsTheItemAgain) {
    start();
    // Frees the watcher name so that `again` can take it. Kelo keeps running and has to register
    // anew by itself.
    watcher.stop();
    sni_test::Watcher again;
    ASSERT_TRUE(again.start());
    std::string service_again = again.wait_for_item(kelo.pid(), 20);
    // The name contains the process id, and the process is the same, so the name must not change.
    EXPECT_EQ(service_again, service);
    // And the item works as before.
    ASSERT_TRUE(client.activate(service_again));
    EXPECT_FALSE(kelo.wait_for_recordings(1, 20).empty());
    again.stop();
}

TEST_F(TraySni, BadCallsGetErrorsAndTheProgramKeepsRunning) {
    start();
    const char* item = "/StatusNotifierItem";
    const char* item_if = "org.kde.StatusNotifierItem";
    const char* menu = "/MenuBar";
    const char* menu_if = "com.canonical.dbusmenu";
    const char* props = "org.freedesktop.DBus.Properties";
    // The calls are made while this array is initialized, in the order of the rows. The values
    // after a signature must match it in number and type: an array takes its count first, so "as"
    // with 0 is empty, and a variant takes its own signature before its value.
    struct Case {
        const char* what;
        // Error name returned by the call, empty if it succeeded.
        std::string error;
    } cases[] = {
        {"Activate with a string", client.call_error(service, item, item_if, "Activate", "s", "x")},
        {"Activate without arguments", client.call_error(service, item, item_if, "Activate", "")},
        {"unknown method", client.call_error(service, item, item_if, "Explode", "")},
        {"unknown interface", client.call_error(service, item, "org.example.Nothing", "Activate", "ii", 1, 2)},
        {"unknown object", client.call_error(service, "/Nope", item_if, "Activate", "ii", 1, 2)},
        {"unknown property", client.call_error(service, item, props, "Get", "ss", item_if, "Nope")},
        {"writing a read-only property", client.call_error(service, item, props, "Set", "ssv", item_if, "Title", "s", "x")},
        {"ContextMenu with too many arguments", client.call_error(service, item, item_if, "ContextMenu", "iii", 1, 2, 3)},
        {"GetLayout with a string", client.call_error(service, menu, menu_if, "GetLayout", "s", "x")},
        {"GetLayout of an unknown item", client.call_error(service, menu, menu_if, "GetLayout", "iias", 99, -1, 0)},
        {"Event for an unknown item", client.call_error(service, menu, menu_if, "Event", "isvu", 99, "clicked", "s", "", 0u)},
        {"Event with a wrong variant position", client.call_error(service, menu, menu_if, "Event", "issu", 1, "clicked", "x", 0u)},
        {"GetProperty of an unknown property", client.call_error(service, menu, menu_if, "GetProperty", "is", 1, "nope")},
        {"AboutToShow of an unknown item", client.call_error(service, menu, menu_if, "AboutToShow", "i", -5)},
        {"Show with an argument", client.call_error(service, "/org/morvanta/Kelo", "org.morvanta.Kelo", "Show", "i", 5)},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.error.empty()) << c.what << " succeeded";
    // The indices are row numbers of the table above, so a row inserted in the middle shifts them.
    // Rows not named here need only fail with some error.
    EXPECT_EQ(cases[0].error, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(cases[2].error, "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(cases[4].error, "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(cases[5].error, "org.freedesktop.DBus.Error.UnknownProperty");
    EXPECT_EQ(cases[6].error, "org.freedesktop.DBus.Error.PropertyReadOnly");
    EXPECT_EQ(cases[9].error, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(cases[10].error, "org.freedesktop.DBus.Error.InvalidArgs");

    // Well-formed calls that do nothing harmful still succeed.
    EXPECT_EQ(client.call_error(service, item, item_if, "Scroll", "is", 3, "vertical"), "");
    // Two entries, ids 99 and 1. The group call succeeds although a single Event for 99 is refused
    // above.
    EXPECT_EQ(client.call_error(service, menu, menu_if, "EventGroup", "a(isvu)", 2, 99, "hovered", "s", "", 0u, 1,
                                "hovered", "s", "", 0u),
              "");
    // The count 2 comes first, then the ids 0 and 77.
    EXPECT_EQ(client.call_error(service, menu, menu_if, "AboutToShowGroup", "ai", 2, 0, 77), "");

    // Still alive, still doing its job.
    ASSERT_TRUE(kelo.alive());
    // A valid Activate after all the refused calls shows that the item still reacts, not merely
    // that the process exists.
    ASSERT_TRUE(client.activate(service));
    EXPECT_FALSE(kelo.wait_for_recordings(1, 20).empty());
    EXPECT_TRUE(kelo.alive());
}

}  // namespace
