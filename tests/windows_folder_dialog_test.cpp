// The folder chooser on Windows driven like a user would: the dialog is found by its title,
// a folder typed into it and confirmed, or the dialog cancelled; the chosen path comes back in
// UTF-8, the caller's idle function runs while it is up, and it works from the program's
// multithreaded apartment.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
// windows.h still defines the 16-bit pointer words, which would eat the fixture's near().
#undef near
#undef far

#include <atomic>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/folder_dialog.h"
#include "platform/paths.h"
#include "platform/windows/wide_text.h"
#include "tests/settings_panel_fixture.h"
#include "tests/test_os.h"

namespace {

const char TITLE[] = "KELO OUTPUT FOLDER";

HWND wait_for_dialog(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        HWND dialog = FindWindowW(nullptr, L"KELO OUTPUT FOLDER");
        if (dialog && IsWindowVisible(dialog)) return dialog;
        Sleep(50);
    }
    return nullptr;
}

BOOL CALLBACK find_edit(HWND child, LPARAM param) {
    wchar_t cls[32];
    if (GetClassNameW(child, cls, 32) && lstrcmpiW(cls, L"Edit") == 0 && IsWindowVisible(child)) {
        *reinterpret_cast<HWND*>(param) = child;
        return FALSE;
    }
    return TRUE;
}

// What a user does in the dialog, from another thread while the test's thread sits in it.
struct Driver {
    std::string type;  // folder to type and confirm; empty: cancel
    std::atomic<bool> found{false};
    void run() {
        HWND dialog = wait_for_dialog(30000);
        if (!dialog) return;
        found = true;
        Sleep(300);  // let the dialog finish filling itself
        if (type.empty()) {
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
            return;
        }
        wchar_t path[WIDE_PATH_UNITS];
        wide_from_utf8(type.c_str(), path, WIDE_PATH_UNITS);
        // Typing a folder and confirming may first enter it; confirming again with nothing
        // typed then picks the folder that is open.
        for (int attempt = 0; attempt < 3 && IsWindow(dialog); attempt++) {
            HWND edit = nullptr;
            EnumChildWindows(dialog, find_edit, reinterpret_cast<LPARAM>(&edit));
            if (edit) SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(attempt == 0 ? path : L""));
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            for (int i = 0; i < 40 && IsWindow(dialog) && IsWindowVisible(dialog); i++) Sleep(50);
        }
    }
};

class WindowsFolderDialog : public ::testing::Test {
protected:
    void SetUp() override {
        temp = test_temp_folder("kelo-dialog");
        ASSERT_FALSE(temp.empty());
        target = temp + "\\Clips ünïcode 録画";
        ASSERT_TRUE(platform_create_folder(target.c_str()));
    }
    void TearDown() override { test_remove_tree(temp); }
    std::string temp, target;
};

int g_idle_calls = 0;
void count_idle(void*) { g_idle_calls++; }

TEST_F(WindowsFolderDialog, AFolderTypedAndConfirmedComesBackInUtf8) {
    Driver driver;
    driver.type = target;
    std::thread user([&] { driver.run(); });
    char out[4096] = "unchanged";
    g_idle_calls = 0;
    bool picked = platform_pick_folder(TITLE, temp.c_str(), out, sizeof out, count_idle, nullptr);
    user.join();
    ASSERT_TRUE(driver.found) << "no dialog titled " << TITLE << " appeared";
    ASSERT_TRUE(picked);
    EXPECT_EQ(std::string(out), target);
    // The driver leaves the dialog up for at least 300 ms before it acts.
    EXPECT_GE(g_idle_calls, 5);
}

// The program's main thread lives in the multithreaded apartment (set up at start-up); the
// dialog runs there as it is.
TEST_F(WindowsFolderDialog, WorksInTheProgramsMultithreadedApartment) {
    Driver driver;
    driver.type = target;
    std::thread user([&] { driver.run(); });
    char out[4096] = "unchanged";
    bool picked = false;
    HRESULT apartment = E_FAIL;
    std::thread program([&] {
        apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        picked = platform_pick_folder(TITLE, temp.c_str(), out, sizeof out, nullptr, nullptr);
        if (SUCCEEDED(apartment)) CoUninitialize();
    });
    program.join();
    user.join();
    ASSERT_TRUE(SUCCEEDED(apartment));
    ASSERT_TRUE(driver.found) << "no dialog titled " << TITLE << " appeared";
    ASSERT_TRUE(picked);
    EXPECT_EQ(std::string(out), target);
}

TEST_F(WindowsFolderDialog, CancelLeavesTheBufferAlone) {
    Driver driver;
    std::thread user([&] { driver.run(); });
    char out[4096] = "unchanged";
    bool picked = platform_pick_folder(TITLE, target.c_str(), out, sizeof out, nullptr, nullptr);
    user.join();
    ASSERT_TRUE(driver.found);
    EXPECT_FALSE(picked);
    EXPECT_STREQ(out, "unchanged");
}

TEST_F(WindowsFolderDialog, AChoiceThatDoesNotFitIsRefused) {
    Driver driver;
    driver.type = target;
    std::thread user([&] { driver.run(); });
    char out[8] = "keep";
    bool picked = platform_pick_folder(TITLE, temp.c_str(), out, sizeof out, nullptr, nullptr);
    user.join();
    ASSERT_TRUE(driver.found);
    EXPECT_FALSE(picked);
    EXPECT_STREQ(out, "keep");
}

// The settings panel's "OUTPUT" button through the real dialog: the folder becomes the output
// folder, and a click made on the program's window while the dialog is up is dropped.
class WindowsPanelPicker : public SettingsPanelTest {
protected:
    void SetUp() override {
        SettingsPanelTest::SetUp();
        temp = test_temp_folder("kelo-dialog");
        ASSERT_FALSE(temp.empty());
        target = temp + "\\Clips ünïcode 録画";
        ASSERT_TRUE(platform_create_folder(target.c_str()));
    }
    void TearDown() override {
        test_remove_tree(temp);
        SettingsPanelTest::TearDown();
    }
    std::string temp, target;
};

TEST_F(WindowsPanelPicker, OutputButtonSetsTheFolderAndDropsInputMadeMeanwhile) {
    Driver driver;
    driver.type = target;
    std::thread user([&] { driver.run(); });
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_Event press = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 10, 10);
    ASSERT_EQ(SDL_PushEvent(&press), 1);
    ASSERT_TRUE(click(10));
    user.join();
    ASSERT_TRUE(driver.found);
    EXPECT_TRUE(g_app.dirty);
    EXPECT_EQ(std::string(g_settings.out), target);
    EXPECT_STREQ(settings_panel_folder_caption(), "CUSTOM");
    int presses = 0;
    SDL_Event e;
    while (SDL_PollEvent(&e)) presses += e.type == SDL_MOUSEBUTTONDOWN;
    EXPECT_EQ(presses, 0);
}

}  // namespace
