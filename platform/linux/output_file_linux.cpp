// A recording's file on a POSIX system. A file that loses its name keeps its data as long as
// it is open, so the writer can put it back: a hard link when it still has another name,
// otherwise a copy at the name that takes over the open descriptor's number (so a sync on
// another thread meets either file, never a closed one).
#include "platform/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/paths.h"

struct OutputFile {
    int fd;
    char path[PATH_MAX];
};

namespace {

bool output_file_same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Makes the folder that holds `path` again.
bool output_file_make_folder(const char* path) {
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s", path);
    char* slash = strrchr(folder, '/');
    if (!slash || slash == folder) return true;
    *slash = 0;
    return platform_create_folder(folder);
}

// Copies everything of `from` into `to`, which is empty.
bool output_file_copy(int from, int to) {
    struct stat st;
    if (fstat(from, &st) != 0) return false;
    off_t in = 0, out = 0;
    while (in < st.st_size) {
        ssize_t n = copy_file_range(from, &in, to, &out, (size_t)(st.st_size - in), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    if (in >= st.st_size) return true;
    // Where the kernel cannot copy between the two (another kind of file system), by hand.
    static thread_local char block[1 << 16];
    while (in < st.st_size) {
        ssize_t n = pread(from, block, std::min<off_t>(sizeof block, st.st_size - in), in);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(to, block + done, (size_t)(n - done), in + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
        in += n;
    }
    return true;
}

}  // namespace

OutputFile* output_file_create(const char* path, OutputFileError* error) {
    if (error) *error = OUTPUT_FILE_CANNOT_OPEN;
    if (!path || strlen(path) >= PATH_MAX) return nullptr;
    // O_EXCL also refuses a link at the name, even one that points nowhere. Read access lets
    // the data be copied back should the file lose its name.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error && errno == EEXIST) *error = OUTPUT_FILE_EXISTS;
        return nullptr;
    }
    OutputFile* f = new (std::nothrow) OutputFile{};
    if (!f) {
        close(fd);
        unlink(path);
        return nullptr;
    }
    f->fd = fd;
    snprintf(f->path, sizeof f->path, "%s", path);
    if (error) *error = OUTPUT_FILE_OK;
    return f;
}

bool output_file_write_at(OutputFile* f, const OutputSpan* spans, int count, int64_t offset) {
    if (!f || count < 0 || (count > 0 && !spans)) return false;
    iovec batch[64];
    int next = 0;          // the first span not wholly written
    size_t done_in_next = 0;  // bytes of it already written
    while (next < count) {
        int n = 0;
        for (int i = next; i < count && n < (int)(sizeof batch / sizeof batch[0]); i++) {
            if (spans[i].size == 0) continue;
            size_t skip = i == next ? done_in_next : 0;
            batch[n++] = iovec{const_cast<char*>(static_cast<const char*>(spans[i].data)) + skip, spans[i].size - skip};
        }
        if (n == 0) return true;
        ssize_t written = pwritev(f->fd, batch, n, (off_t)offset);
        if (written < 0 && errno == EINTR) continue;
        // Nothing written for something asked is a full disk, as far as the caller can tell.
        if (written <= 0) return false;
        offset += written;
        size_t left = (size_t)written;
        while (next < count && left >= spans[next].size - done_in_next) {
            left -= spans[next].size - done_in_next;
            done_in_next = 0;
            next++;
        }
        done_in_next += left;
    }
    return true;
}

bool output_file_truncate(OutputFile* f, int64_t size) { return f && ftruncate(f->fd, (off_t)size) == 0; }

bool output_file_sync(OutputFile* f) { return f && fdatasync(f->fd) == 0; }

OutputFilePlace output_file_keep_at_name(OutputFile* f) {
    if (!f) return OUTPUT_FILE_LOST;
    struct stat mine, there;
    if (fstat(f->fd, &mine) != 0) return OUTPUT_FILE_LOST;
    if (lstat(f->path, &there) == 0) {
        // Another file took the name meanwhile: it is not ours to replace.
        return output_file_same(mine, there) ? OUTPUT_FILE_AT_NAME : OUTPUT_FILE_LOST;
    }
    if (errno != ENOENT && errno != ENOTDIR) return OUTPUT_FILE_LOST;
    if (!output_file_make_folder(f->path)) return OUTPUT_FILE_LOST;
    if (mine.st_nlink > 0) {
        // Renamed or moved away: one more name for the same file, no copy.
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", f->fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, f->path, AT_SYMLINK_FOLLOW) == 0) return OUTPUT_FILE_RESTORED;
    }
    int copy = open(f->path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mine.st_mode & 07777);
    if (copy < 0) return OUTPUT_FILE_LOST;
    if (!output_file_copy(f->fd, copy) || dup2(copy, f->fd) < 0) {
        close(copy);
        unlink(f->path);
        return OUTPUT_FILE_LOST;
    }
    close(copy);
    return OUTPUT_FILE_RESTORED;
}

bool output_file_close(OutputFile* f, bool remove) {
    if (!f) return false;
    bool ok = remove || fsync(f->fd) == 0;
    if (remove) {
        // Only our own file goes: whatever else took its name meanwhile stays.
        struct stat mine, there;
        if (fstat(f->fd, &mine) == 0 && lstat(f->path, &there) == 0 && output_file_same(mine, there)) unlink(f->path);
    }
    close(f->fd);
    delete f;
    return ok;
}
