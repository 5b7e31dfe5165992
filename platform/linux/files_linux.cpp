// Files by path on a POSIX system, where paths are bytes and UTF-8 passes through. Any thread.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

FILE* platform_file_open(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    return fopen(path, mode);
}

FILE* platform_file_open_regular(const char* path, long long max_bytes) {
    if (!path) return nullptr;
    // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_bytes ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

FILE* platform_file_create_beside(const char* path, char* created, size_t capacity) {
    if (!path || !created) return nullptr;
    int n = snprintf(created, capacity, "%s.XXXXXX", path);
    if (n < 0 || (size_t)n >= capacity) return nullptr;
    // mkostemp creates with O_CREAT | O_EXCL: a name that exists, a link included, is never opened.
    int fd = mkostemp(created, O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The settings are the user's own; mkostemp's 0600 would otherwise stay on the renamed file.
    fchmod(fd, 0644);
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(created);
    }
    return f;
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
