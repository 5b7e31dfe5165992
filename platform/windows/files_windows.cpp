// Files by path on Windows: UTF-8 paths become UTF-16 for the wide CRT and Win32 calls, so the
// active code page never matters. Any thread.
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/windows/wide_text.h"

namespace {

// A path that is empty or cannot be converted gets the same answer as a missing file, so both
// tests below report false for it.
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

// The checks run on the opened handle rather than on the path, so they describe the very file that
// will be read. Its size is compared once, at opening; a file of exactly max_bytes passes.
FILE* platform_file_open_regular(const char* path, long long max_bytes) {
    wchar_t wide[WIDE_PATH_UNITS];
    if (!path || !wide_from_utf8(path, wide, WIDE_PATH_UNITS) || !wide[0]) return nullptr;
    // Full sharing lets other programs go on writing, renaming or deleting the file while it is
    // open here.
    HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    // Only files on a disk: a named pipe or a device (CON, NUL) is not a settings file.
    bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                   !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && GetFileSizeEx(h, &size) &&
                   size.QuadPart <= max_bytes;
    // From here the descriptor owns the handle: on failure CloseHandle is still due, on success
    // _close, and after _fdopen the caller's fclose, releases everything.
    int fd = regular ? _open_osfhandle((intptr_t)h, _O_RDONLY | _O_BINARY) : -1;
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "rb");
    if (!f) _close(fd);
    return f;
}

FILE* platform_file_create_beside(const char* path, char* created, size_t capacity) {
    if (!path || !created) return nullptr;
    static LONG counter = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        // The counter goes up on every attempt, so retries and calls from other threads within one
        // clock tick still get different endings.
        unsigned ending = (unsigned)GetCurrentProcessId() * 2654435761u ^ (unsigned)GetTickCount() ^
                          (unsigned)InterlockedIncrement(&counter) * 40503u;
        // The ending adds nine characters: a 20-character path gives n = 29 and needs a capacity
        // of at least 30 with the terminator.
        int n = snprintf(created, capacity, "%s.%08x", path, ending);
        wchar_t wide[WIDE_PATH_UNITS];
        if (n < 0 || (size_t)n >= capacity || !wide_from_utf8(created, wide, WIDE_PATH_UNITS)) return nullptr;
        // CREATE_NEW fails on any existing name, a link included.
        HANDLE h = CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Only a taken name is worth another try; other errors end the search at once.
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return nullptr;
        }
        int fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(h);
            DeleteFileW(wide);
            return nullptr;
        }
        FILE* f = _fdopen(fd, "wb");
        // The descriptor is closed before the delete, because the file was opened without sharing.
        if (!f) {
            _close(fd);
            DeleteFileW(wide);
        }
        return f;
    }
    return nullptr;
}

// fflush must come first: _commit writes out only what has already left the stream's buffer.
bool platform_file_commit(FILE* file) { return file && fflush(file) == 0 && _commit(_fileno(file)) == 0; }

// A file from platform_file_create_beside must be closed before this, since its unshared handle
// would block the move.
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
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // count as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
