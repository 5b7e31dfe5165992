// Files by path on a POSIX system, where paths are bytes and UTF-8 passes through. Any thread.
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

FILE* platform_file_open(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    return fopen(path, mode);
}

bool platform_file_commit(FILE* file) { return file && fflush(file) == 0 && fsync(fileno(file)) == 0; }

bool platform_file_replace(const char* from, const char* to) { return from && to && rename(from, to) == 0; }

bool platform_file_remove(const char* path) { return path && unlink(path) == 0; }

bool platform_is_file(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool platform_is_folder(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
