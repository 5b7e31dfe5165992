// The test helpers of test_os.h on Win32 calls, with UTF-16 underneath.
#include "tests/test_os.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/windows/wide_text.h"

namespace {

// Takes and returns UTF-8 while calling the wide Win32 functions, with wide converting on the way
// in and narrow on the way out. Both fill a static buffer and return a copy, so a result outlives
// the next conversion, but calls must stay on one thread.
std::wstring wide(const std::string& text) {
    static wchar_t buffer[WIDE_PATH_UNITS];
    return wide_from_utf8(text.c_str(), buffer, WIDE_PATH_UNITS) ? buffer : L"";
}

std::string narrow(const wchar_t* text) {
    static char buffer[WIDE_PATH_UNITS * 3];
    return utf8_from_wide(text, buffer, sizeof buffer) ? buffer : "";
}

}  // namespace

std::string test_temp_folder(const char* prefix) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    // When the buffer is too small the call returns the size it needs, so a larger n means base
    // holds no path.
    if (n == 0 || n > MAX_PATH) return "";
    std::wstring stem = base + wide(prefix ? prefix : "kelo-test");
    for (unsigned attempt = 0; attempt < 1000; attempt++) {
        wchar_t suffix[32];
        // Adding attempt makes the names differ even when retries fall within one clock tick.
        swprintf(suffix, 32, L"-%lu-%u", (unsigned long)GetCurrentProcessId(), GetTickCount() + attempt);
        std::wstring folder = stem + suffix;
        if (CreateDirectoryW(folder.c_str(), nullptr)) return narrow(folder.c_str());
        // Only a taken name is worth another try.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
    }
    return "";
}

// An empty value removes the variable, so null and "" act alike here.
void test_set_env(const char* name, const char* value) {
    // _wputenv_s updates the C runtime's copy and the process environment block both.
    _wputenv_s(wide(name).c_str(), value ? wide(value).c_str() : L"");
}

std::string test_get_env(const char* name) {
    wchar_t buffer[WIDE_PATH_UNITS];
    DWORD n = GetEnvironmentVariableW(wide(name).c_str(), buffer, WIDE_PATH_UNITS);
    return n > 0 && n < WIDE_PATH_UNITS ? narrow(buffer) : "";
}

bool test_remove_tree(const std::string& path) {
    std::error_code error;
    // A plain char path would be read in the ANSI code page.
    std::filesystem::path p = std::filesystem::u8path(path);
    std::filesystem::remove_all(p, error);
    return !error && !std::filesystem::exists(p, error);
}

bool test_change_folder(const std::string& path) { return SetCurrentDirectoryW(wide(path).c_str()) != 0; }

std::string test_current_folder() {
    wchar_t buffer[WIDE_PATH_UNITS];
    DWORD n = GetCurrentDirectoryW(WIDE_PATH_UNITS, buffer);
    return n > 0 && n < WIDE_PATH_UNITS ? narrow(buffer) : "";
}
