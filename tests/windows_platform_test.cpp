// The Windows backends of the platform headers against the system itself: the clock, awaitable
// threads, folders and files by non-ASCII UTF-8 paths, monitors, the animation setting and
// capture exclusion. Runs under Wine as on Windows; where Wine lacks a call the test goes up to
// it and records what the system answered.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "platform/windows/wide_text.h"
#include "tests/test_os.h"

#ifndef WDA_EXCLUDEFROMCAPTURE
// Lets the file build with SDK headers that do not define the constant; headers that do keep their
// own definition.
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

namespace {

namespace fs = std::filesystem;

// The static buffer is overwritten by the next call, but the result is a std::wstring copy, so
// earlier results stay valid. Text that cannot be converted gives an empty string. Two threads may
// not call this at once.
std::wstring wide(const std::string& text) {
    static wchar_t buffer[WIDE_PATH_UNITS];
    return wide_from_utf8(text.c_str(), buffer, WIDE_PATH_UNITS) ? buffer : L"";
}

TEST(WindowsClock, MonotonicAndSleeps) {
    double a = platform_monotonic_seconds();
    platform_sleep_ms(50);
    double b = platform_monotonic_seconds();
    // The bound is 45 ms for a 50 ms sleep, which leaves 5 ms for timer granularity.
    EXPECT_GE(b - a, 0.045);
    double previous = b;
    for (int i = 0; i < 10000; i++) {
        double t = platform_monotonic_seconds();
        // Equal readings are accepted because two calls can fall within one clock tick; a step
        // backwards fails.
        ASSERT_GE(t, previous);
        previous = t;
    }
}

TEST(WindowsThread, WaitsAreBoundedAndReleaseNeverBlocks) {
    // The thread functions are lambdas without captures, as a plain function pointer requires, so
    // they reach these flags through static storage. Statics keep their values when the test is
    // repeated in one process, hence the resets below.
    static std::atomic<int> go{0}, done{0};
    go = 0;
    done = 0;
    PlatformThread* t = platform_thread_start(
        [](void*) {
            while (!go.load()) Sleep(1);
            done = 1;
        },
        nullptr);
    ASSERT_NE(t, nullptr);
    // The thread spins until `go` is set, so this wait has to time out. The same handle is waited
    // on again below, so a timed-out wait must leave it usable.
    EXPECT_FALSE(platform_thread_wait(t, 30));
    go = 1;
    EXPECT_TRUE(platform_thread_wait(t, 10000));
    EXPECT_EQ(done.load(), 1);
    platform_thread_release(t);

    // A thread released while it runs finishes by itself.
    static std::atomic<int> late{0};
    late = 0;
    PlatformThread* u = platform_thread_start(
        [](void*) {
            Sleep(100);
            late = 1;
        },
        nullptr);
    ASSERT_NE(u, nullptr);
    platform_thread_release(u);
    // The handle was given up above, so the flag is polled instead: at most 500 rounds of 10 ms,
    // about 5 s, for a thread that needs about 100 ms.
    for (int i = 0; i < 500 && !late.load(); i++) Sleep(10);
    EXPECT_EQ(late.load(), 1);
    EXPECT_EQ(platform_thread_start(nullptr, nullptr), nullptr);
}

class WindowsFolders : public ::testing::Test {
protected:
    // Creates `temp` alone. `root` is just a path below it until a test creates the folder, and
    // its accents, Japanese and Greek letters would not survive a trip through an ANSI code page
    // such as 1252.
    void SetUp() override {
        temp = test_temp_folder("kelo-paths");
        ASSERT_FALSE(temp.empty());
        root = temp + "\\Vidéos ü 録画 Ωmega";
    }
    void TearDown() override { test_remove_tree(temp); }
    std::string temp, root;
};

TEST_F(WindowsFolders, ConfigRootIsAppDataAsTheSystemHasIt) {
    // The variable belongs to the whole process, so the old value is put back at the end. An empty
    // saved value is taken as unset and restored by passing null.
    std::string saved = test_get_env("APPDATA");
    test_set_env("APPDATA", (root + "\\").c_str());
    char out[4096];
    ASSERT_TRUE(platform_config_root(out, sizeof out));
    EXPECT_EQ(std::string(out), root);  // no trailing separator
    // Eight bytes cannot hold the path, and the call has to fail rather than return its beginning.
    EXPECT_FALSE(platform_config_root(out, 8));  // never a cut path
    test_set_env("APPDATA", nullptr);
    EXPECT_FALSE(platform_config_root(out, sizeof out));
    test_set_env("APPDATA", saved.empty() ? nullptr : saved.c_str());
}

TEST_F(WindowsFolders, VideosAndExecutableFolders) {
    char videos[4096];
    ASSERT_TRUE(platform_videos_folder(videos, sizeof videos));
    // The expected value comes from the shell itself, so the test also holds for a user whose
    // Videos folder was moved. The shell allocates the string and the caller frees it with
    // CoTaskMemFree.
    PWSTR known = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Videos, 0, nullptr, &known)));
    char expected[4096];
    ASSERT_TRUE(utf8_from_wide(known, expected, sizeof expected));
    CoTaskMemFree(known);
    EXPECT_STREQ(videos, expected);

    char exe[4096];
    ASSERT_TRUE(platform_executable_folder(exe, sizeof exe));
    EXPECT_NE(exe[strlen(exe) - 1], '\\');
    // Ties the test to its program's file name: renaming the build target breaks this check.
    EXPECT_TRUE(platform_is_file((std::string(exe) + "\\windows_platform_test.exe").c_str())) << exe;
    EXPECT_FALSE(platform_executable_folder(exe, 4));
}

TEST_F(WindowsFolders, CreateNestedNonAsciiFoldersInEitherSeparator) {
    // Mixes both separators and ends in one. The checks below ask for the same folder with
    // backslashes and no trailing separator, once through the platform layer and once straight
    // from Win32.
    const std::string nested = root + "\\a\\b/c ç\\";
    ASSERT_TRUE(platform_create_folder(nested.c_str()));
    EXPECT_TRUE(platform_is_folder((root + "\\a\\b\\c ç").c_str()));
    DWORD attributes = GetFileAttributesW(wide(root + "\\a\\b\\c ç").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(platform_create_folder(nested.c_str()));  // existing is fine
    // A file in the way is not a folder.
    std::ofstream(fs::u8path(root + "\\file")) << "x";
    EXPECT_FALSE(platform_create_folder((root + "\\file\\below").c_str()));
    EXPECT_FALSE(platform_create_folder(""));
    // The byte 0xFF cannot occur in UTF-8, so this path has no wide form and must be refused.
    EXPECT_FALSE(platform_create_folder("bad\xFF"));
}

TEST_F(WindowsFolders, FilesOpenReplaceAndRemoveByUtf8Path) {
    ASSERT_TRUE(platform_create_folder(root.c_str()));
    const std::string a = root + "\\ünïcode.ini", b = root + "\\ünïcode.ini.tmp";
    // The first pass replaces a target that does not exist yet, the second one that holds "first".
    // Reading the text back shows that the new content arrived.
    for (const char* text : {"first", "second"}) {
        FILE* f = platform_file_open(b.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        // The commit works on the open stream, so it comes before fclose. The file is closed
        // before the replace because an open handle can make Windows refuse to rename it.
        EXPECT_TRUE(platform_file_commit(f));
        fclose(f);
        // Replacing works whether the target exists or not.
        ASSERT_TRUE(platform_file_replace(b.c_str(), a.c_str())) << GetLastError();
        EXPECT_FALSE(platform_is_file(b.c_str()));
        std::ifstream in(fs::u8path(a));
        std::string got;
        in >> got;
        EXPECT_EQ(got, text);
    }
    EXPECT_TRUE(platform_is_file(a.c_str()));
    EXPECT_FALSE(platform_is_folder(a.c_str()));
    EXPECT_TRUE(platform_is_folder(root.c_str()));
    EXPECT_FALSE(platform_is_file(root.c_str()));
    // A replace whose source is missing must fail without harming the target, which the next line
    // confirms.
    EXPECT_FALSE(platform_file_replace((root + "\\missing").c_str(), a.c_str()));
    EXPECT_TRUE(platform_is_file(a.c_str()));
    EXPECT_TRUE(platform_file_remove(a.c_str()));
    EXPECT_FALSE(platform_is_file(a.c_str()));
    EXPECT_FALSE(platform_file_remove(a.c_str()));
    EXPECT_EQ(platform_file_open((root + "\\no\\such\\file").c_str(), "rb"), nullptr);
}

TEST_F(WindowsFolders, OpeningAFileIsRefused) {
    // The folder comes from the settings file; the shell's "open" would start a program.
    ASSERT_TRUE(platform_create_folder(root.c_str()));
    const std::string program = root + "\\run.bat";
    std::ofstream(fs::u8path(program)) << "echo started > \"" << root << "\\started.txt\"\r\n";
    EXPECT_FALSE(platform_open_folder(program.c_str()));
    EXPECT_FALSE(platform_open_folder((root + "\\missing").c_str()));
    // Gives a wrongly started batch file time to write its marker; without the pause, the missing
    // marker would prove little.
    Sleep(500);
    EXPECT_FALSE(platform_is_file((root + "\\started.txt").c_str()));
}

class WindowsDisplay : public ::testing::Test {
protected:
    // SDL's video system is started once for the suite, while gtest builds a new fixture object
    // per test, so `window` starts null each time and TearDown destroys what that test opened.
    static void SetUpTestSuite() { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }
    void TearDown() override {
        if (window) SDL_DestroyWindow(window);
    }
    HWND hwnd_of(SDL_Window* w) {
        SDL_SysWMinfo info;
        // SDL reads the version from the structure to decide whether it can fill it, so it must be
        // set before the call.
        SDL_VERSION(&info.version);
        return SDL_GetWindowWMInfo(w, &info) ? info.info.win.window : nullptr;
    }
    SDL_Window* window = nullptr;
};

TEST_F(WindowsDisplay, MonitorsPrimaryFirstAsSdlSeesThem) {
    PlatformMonitor monitors[8];
    int n = platform_monitors(monitors, 8);
    ASSERT_GE(n, 1);
    // SDL counts the displays independently; the comparison holds for up to the eight monitors the
    // array has room for.
    EXPECT_EQ(n, SDL_GetNumVideoDisplays());
    EXPECT_TRUE(monitors[0].primary);
    for (int i = 1; i < n; i++) EXPECT_FALSE(monitors[i].primary);
    SDL_Rect bounds;
    ASSERT_EQ(SDL_GetDisplayBounds(0, &bounds), 0);
    EXPECT_EQ(monitors[0].x, bounds.x);
    EXPECT_EQ(monitors[0].y, bounds.y);
    EXPECT_EQ(monitors[0].w, bounds.w);
    EXPECT_EQ(monitors[0].h, bounds.h);
    EXPECT_EQ(platform_monitors(monitors, 0), 0);
    EXPECT_EQ(platform_monitors(nullptr, 4), 0);
}

TEST_F(WindowsDisplay, DpiScaleFromTheWindow) {
    window = SDL_CreateWindow("dpi", 10, 10, 200, 100, SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI);
    ASSERT_NE(window, nullptr);
    UINT dpi = GetDpiForWindow(hwnd_of(window));
    ASSERT_GT(dpi, 0u);
    // 96 DPI is scale 1, so a window at 144 DPI must report 1.5. Without a window the scale is 1.
    EXPECT_FLOAT_EQ(platform_window_dpi_scale(window), dpi / 96.0f);
    EXPECT_FLOAT_EQ(platform_window_dpi_scale(nullptr), 1.0f);
    RecordProperty("window_dpi", (int)dpi);
}

TEST_F(WindowsDisplay, ReduceMotionFollowsTheClientAreaAnimationSetting) {
    BOOL saved = TRUE;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &saved, 0));
    for (BOOL animate : {FALSE, TRUE}) {
        // The set call takes the value itself in the pointer argument, whereas the get call writes
        // through it. The final 0 keeps the change out of the user profile; the saved setting is
        // restored after the loop.
        ASSERT_TRUE(SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0, (PVOID)(INT_PTR)animate, 0));
        bool reduce = !animate;
        ASSERT_TRUE(platform_reduce_motion(nullptr, &reduce));
        EXPECT_EQ(reduce, !animate);
    }
    SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0, (PVOID)(INT_PTR)saved, 0);
    EXPECT_FALSE(platform_reduce_motion(nullptr, nullptr));
}

TEST_F(WindowsDisplay, CaptureExclusionAsTheSystemAllowsIt) {
    window = SDL_CreateWindow("exclude", 10, 10, 200, 100, SDL_WINDOW_SHOWN | SDL_WINDOW_BORDERLESS);
    ASSERT_NE(window, nullptr);
    HWND hwnd = hwnd_of(window);
    ASSERT_NE(hwnd, nullptr);
    bool excluded = platform_exclude_from_capture(window);
    // Read at once, before another system call can overwrite the thread's last error.
    DWORD error = excluded ? 0 : GetLastError();
    // Starts at a value that is neither of the two affinities checked below, so a failed read
    // cannot pass for an answer.
    DWORD affinity = 0xFFFF;
    BOOL read = GetWindowDisplayAffinity(hwnd, &affinity);
    RecordProperty("exclude_from_capture", excluded ? "yes" : ("no, error " + std::to_string(error)).c_str());
    // Before Windows 10 version 2004 (build 19041) the system would take the exclusion and
    // black the window out instead: it is never asked there.
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion reports the system's real version whatever the program's manifest declares,
    // and needs the structure's size filled in first.
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")))(
        &version);
    // Version 10 build 18363 gives false and build 19045 gives true. Windows 11 still reports
    // major version 10, with builds from 22000, so it passes by the build number.
    const bool asked = version.dwMajorVersion > 10 || (version.dwMajorVersion == 10 && version.dwBuildNumber >= 19041);
    RecordProperty("windows_build", (int)version.dwBuildNumber);
    if (excluded) {
        EXPECT_TRUE(asked);
        EXPECT_TRUE(read);
        EXPECT_EQ(affinity, (DWORD)WDA_EXCLUDEFROMCAPTURE);
    } else {
        // Asked, the system refused (Wine 8 as Windows 10: ERROR_NOT_ENOUGH_MEMORY); not asked,
        // nothing was tried. Either way the window keeps the default affinity.
        if (asked) {
            EXPECT_NE(error, 0u);
        }
        if (read) {
            EXPECT_EQ(affinity, (DWORD)WDA_NONE);
        }
    }
    EXPECT_FALSE(platform_exclude_from_capture(nullptr));
    EXPECT_TRUE(platform_window_moves_block_loop());
}

}  // namespace
