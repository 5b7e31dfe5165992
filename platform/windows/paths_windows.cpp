// Folders on Windows: %APPDATA%, the Videos known folder, the executable's folder, folder
// creation and showing a folder in Explorer. Every path crosses to Windows as UTF-16.
// Main thread and recording thread.
#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <cwchar>

#include "platform/windows/wide_text.h"

const char PLATFORM_PATH_SEPARATOR[] = "\\";

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// UTF-16 to the caller's UTF-8 buffer without trailing separators (a drive root keeps its
// backslash, "C:\", since "C:" alone means the drive's current folder).
bool finish_path(wchar_t* wide, char* out, size_t capacity) {
    size_t n = wcslen(wide);
    while (n > 1 && is_separator(wide[n - 1]) && !(n == 3 && wide[1] == L':')) wide[--n] = 0;
    if (n == 0) return false;
    return utf8_from_wide(wide, out, capacity);
}

// How many leading units of the path name a root that cannot be created: "C:\", "\\server\share\"
// or "\\?\C:\". Folders are created from there on.
size_t root_length(const wchar_t* p) {
    size_t n = wcslen(p);
    if (n >= 4 && p[0] == L'\\' && p[1] == L'\\' && p[2] == L'?' && p[3] == L'\\') {
        // Long-path prefix: the part after it is an ordinary drive path.
        return 4 + root_length(p + 4);
    }
    if (n >= 2 && is_separator(p[0]) && is_separator(p[1])) {
        // UNC: \\server\share\ is the root.
        size_t i = 2;
        int parts = 0;
        while (i < n && parts < 2) {
            while (i < n && !is_separator(p[i])) i++;
            parts++;
            if (i < n) i++;
        }
        return i;
    }
    if (n >= 2 && p[1] == L':') return (n >= 3 && is_separator(p[2])) ? 3 : 2;
    if (n >= 1 && is_separator(p[0])) return 1;
    return 0;
}

}  // namespace

bool platform_config_root(char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = 0;
    wchar_t wide[WIDE_PATH_UNITS];
    DWORD n = GetEnvironmentVariableW(L"APPDATA", wide, (DWORD)WIDE_PATH_UNITS);
    if (n == 0 || n >= WIDE_PATH_UNITS) return false;
    return finish_path(wide, out, capacity);
}

bool platform_videos_folder(char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = 0;
    PWSTR folder = nullptr;
    bool ok = false;
    // KF_FLAG_DEFAULT: the folder as the user has it (possibly moved), not created here.
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Videos, 0, nullptr, &folder)) && folder) {
        wchar_t wide[WIDE_PATH_UNITS];
        size_t n = wcslen(folder);
        if (n < WIDE_PATH_UNITS) {
            memcpy(wide, folder, (n + 1) * sizeof(wchar_t));
            ok = finish_path(wide, out, capacity);
        }
    }
    CoTaskMemFree(folder);
    return ok;
}

bool platform_executable_folder(char* out, size_t capacity) {
    if (!out || capacity < 2) return false;
    out[0] = 0;
    wchar_t wide[WIDE_PATH_UNITS];
    DWORD n = GetModuleFileNameW(nullptr, wide, (DWORD)WIDE_PATH_UNITS);
    if (n == 0 || n >= WIDE_PATH_UNITS) return false;  // a cut name is no name
    wchar_t* slash = wcsrchr(wide, L'\\');
    if (!slash) return false;
    slash[1] = 0;
    return finish_path(wide, out, capacity);
}

// The fonts sit beside kelo.exe (fonts\ or the folder itself) wherever it was unpacked or
// installed: there is no separate data tree.
bool platform_installed_data_folder(char* out, size_t capacity) {
    if (out && capacity > 0) out[0] = 0;
    return false;
}

bool platform_create_folder(const char* path) {
    wchar_t wide[WIDE_PATH_UNITS];
    if (!path || !wide_from_utf8(path, wide, WIDE_PATH_UNITS) || !wide[0]) return false;
    size_t len = wcslen(wide);
    for (size_t i = root_length(wide); i <= len; i++) {
        if (i < len && !is_separator(wide[i])) continue;
        if (i == 0 || is_separator(wide[i - 1])) continue;  // doubled separators
        wchar_t saved = wide[i];
        wide[i] = 0;
        // An existing folder is fine; anything else shows up in the final check.
        CreateDirectoryW(wide, nullptr);
        wide[i] = saved;
    }
    DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool platform_open_folder(const char* path) {
    wchar_t wide[WIDE_PATH_UNITS];
    if (!path || !wide_from_utf8(path, wide, WIDE_PATH_UNITS) || !wide[0]) return false;
    // "open" on a file would start it; the settings file names this path, so only a folder
    // that exists is handed to the shell.
    DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    HINSTANCE result = ShellExecuteW(nullptr, L"open", wide, nullptr, nullptr, SW_SHOWNORMAL);
    return (INT_PTR)result > 32;
}

// ShellExecuteW has answered before platform_open_folder returns: nothing is left to report.
bool platform_open_folder_failed() { return false; }
