// Files by path on Windows: UTF-8 paths become UTF-16 for the wide CRT and Win32 calls, so the
// active code page never matters. Any thread.
#include "platform/files.h"

#include <io.h>
#include <windows.h>

#include "platform/windows/wide_text.h"

namespace {

DWORD attributes_of(const char* path) {
    wchar_t wide[WIDE_PATH_UNITS];
    if (!wide_from_utf8(path, wide, WIDE_PATH_UNITS) || !wide[0]) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(wide);
}

}  // namespace

FILE* platform_file_open(const char* path, const char* mode) {
    wchar_t wide_path[WIDE_PATH_UNITS];
    wchar_t wide_mode[16];
    if (!path || !mode || !wide_from_utf8(path, wide_path, WIDE_PATH_UNITS) || !wide_path[0] ||
        !wide_from_utf8(mode, wide_mode, 16))
        return nullptr;
    return _wfopen(wide_path, wide_mode);
}

bool platform_file_commit(FILE* file) { return file && fflush(file) == 0 && _commit(_fileno(file)) == 0; }

bool platform_file_replace(const char* from, const char* to) {
    wchar_t wide_from[WIDE_PATH_UNITS];
    wchar_t wide_to[WIDE_PATH_UNITS];
    if (!wide_from_utf8(from, wide_from, WIDE_PATH_UNITS) || !wide_from_utf8(to, wide_to, WIDE_PATH_UNITS) ||
        !wide_from[0] || !wide_to[0])
        return false;
    // The CRT's rename refuses an existing target; MoveFileEx replaces it in one step.
    return MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool platform_file_remove(const char* path) {
    wchar_t wide[WIDE_PATH_UNITS];
    return wide_from_utf8(path, wide, WIDE_PATH_UNITS) && wide[0] && DeleteFileW(wide) != 0;
}

bool platform_is_file(const char* path) {
    DWORD a = attributes_of(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool platform_is_folder(const char* path) {
    DWORD a = attributes_of(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
