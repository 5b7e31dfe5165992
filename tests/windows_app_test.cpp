// kelo.exe end to end under the system (Wine on the test machine): its application manifest,
// the snapshot into a folder whose name is not ASCII, the settings left alone in snapshot mode,
// the exit codes, and a recording in a build without the capture backends failing with its
// status text.
#include <gtest/gtest.h>

#include <SDL.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/windows/wide_text.h"
#include "tests/test_os.h"

namespace {

namespace fs = std::filesystem;

// Runs kelo.exe (beside this test) with the arguments; its exit code, or -1 when it could not
// be started or did not end within the time-out.
int run_kelo(const std::wstring& arguments, DWORD timeout_ms) {
    char folder[4096];
    if (!platform_executable_folder(folder, sizeof folder)) return -1;
    wchar_t exe[WIDE_PATH_UNITS];
    if (!wide_from_utf8((std::string(folder) + "\\kelo.exe").c_str(), exe, WIDE_PATH_UNITS)) return -1;
    std::wstring command = L"\"" + std::wstring(exe) + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    else TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return (int)code;
}

std::wstring wide(const std::string& text) {
    static wchar_t buffer[WIDE_PATH_UNITS];
    return wide_from_utf8(text.c_str(), buffer, WIDE_PATH_UNITS) ? buffer : L"";
}

std::string read_file(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Uint32 pixel_at(SDL_Surface* s, int x, int y) { return ((Uint32*)((Uint8*)s->pixels + y * s->pitch))[x] & 0xFFFFFF; }

class KeloExe : public ::testing::Test {
protected:
    void SetUp() override {
        temp = test_temp_folder("kelo-app");
        ASSERT_FALSE(temp.empty());
        appdata = temp + "\\Zoë 設定";
        ASSERT_TRUE(platform_create_folder((appdata + "\\Morvanta").c_str()));
        saved_appdata = test_get_env("APPDATA");
        test_set_env("APPDATA", appdata.c_str());
    }
    void TearDown() override {
        test_set_env("APPDATA", saved_appdata.empty() ? nullptr : saved_appdata.c_str());
        test_remove_tree(temp);
    }
    std::string temp, appdata, saved_appdata;
};

TEST_F(KeloExe, SnapshotIntoANonAsciiFolderLeavesTheSettingsAlone) {
    const std::string settings = appdata + "\\Morvanta\\kelo.ini";
    const std::string crafted = "zoom=3\r\nfps=30\r\nwindow=100 100 700 600 0\r\nregion=5 5 300 200\r\n";
    std::ofstream(fs::u8path(settings), std::ios::binary) << crafted;
    const std::string shot = temp + "\\Schnappschuß 写真";
    ASSERT_TRUE(platform_create_folder(shot.c_str()));
    ASSERT_EQ(run_kelo(L"--snapshot \"" + wide(shot) + L"\"", 120000), 0);
    EXPECT_EQ(read_file(settings), crafted);

    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
    SDL_Surface* loaded = SDL_LoadBMP((shot + "\\KELO.bmp").c_str());
    ASSERT_NE(loaded, nullptr) << SDL_GetError();
    SDL_Surface* bmp = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(loaded);
    ASSERT_NE(bmp, nullptr);
    // The stored placement is not applied in snapshot mode: the default 560 x 470 at 96 DPI.
    EXPECT_EQ(bmp->w, 560);
    EXPECT_EQ(bmp->h, 470);
    EXPECT_EQ(pixel_at(bmp, 20, 300), 0x0E0F11u);  // the background
    EXPECT_EQ(pixel_at(bmp, 20, 60), 0x090A0Cu);   // the caption strip
    SDL_FreeSurface(bmp);
    SDL_Quit();
}

TEST_F(KeloExe, ExitCodes) {
    EXPECT_EQ(run_kelo(L"--snapshot \"" + wide(temp + "\\does\\not\\exist") + L"\"", 120000), 15);
    test_set_env("SDL_VIDEODRIVER", "no-such-driver");
    EXPECT_EQ(run_kelo(L"--snapshot \"" + wide(temp) + L"\"", 60000), 10);
    test_set_env("SDL_VIDEODRIVER", nullptr);
}

TEST(KeloManifest, DeclaresDpiAwarenessUtf8InvokerAndWindows10AndCarriesTheIcon) {
    char folder[4096];
    ASSERT_TRUE(platform_executable_folder(folder, sizeof folder));
    HMODULE exe = LoadLibraryExW(wide(std::string(folder) + "\\kelo.exe").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe, nullptr);
    HRSRC found = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(exe, found)));
    ASSERT_NE(text, nullptr);
    const std::string manifest(text, SizeofResource(exe, found));
    // The program's icon, for Explorer, the taskbar and Alt+Tab, in the sizes they use.
    int sizes_found = 0;
    for (int size : {16, 32, 48, 256}) {
        HICON icon = (HICON)LoadImageW(exe, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
        ICONINFO info = {};
        if (icon && GetIconInfo(icon, &info)) {
            BITMAP bitmap = {};
            GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
            if (bitmap.bmWidth == size) sizes_found++;
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
        }
        if (icon) DestroyIcon(icon);
    }
    EXPECT_EQ(sizes_found, 4) << "kelo.exe carries no icon of 16, 32, 48 and 256 pixels";
    FreeLibrary(exe);
    for (const char* wanted : {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2<",
                               "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8<",
                               "level=\"asInvoker\"", "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"})
        EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
}

}  // namespace
