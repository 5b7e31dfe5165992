// Folder chooser on Linux: zenity, else kdialog, started with posix_spawnp and an argument
// vector; the chosen path comes back on a pipe. Main thread.
#include "platform/folder_dialog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How often the caller's idle function runs while the chooser is up.
constexpr int IDLE_INTERVAL_MS = 20;
// Longest answer read from a chooser; longer output is not a path we could use.
constexpr size_t ANSWER_BYTES = 8192;

enum SpawnResult { CHOOSER_MISSING, CHOOSER_FAILED, CHOOSER_CANCELLED, CHOOSER_PICKED };

void call_idle(void (*idle)(void*), void* user) {
    if (idle) idle(user);
}

// Runs argv with stdout on a pipe, stdin and stderr on /dev/null, and collects stdout until
// the child ends. The caller's idle function keeps running meanwhile.
SpawnResult run_chooser(char* const argv[], char* answer, size_t* length, void (*idle)(void*), void* user) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return CHOOSER_FAILED;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc == ENOENT || rc == EACCES || rc == ENOTDIR ? CHOOSER_MISSING : CHOOSER_FAILED;
    }

    size_t used = 0;
    bool overflow = false;
    for (;;) {
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int ready = poll(&pfd, 1, IDLE_INTERVAL_MS);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            char chunk[512];
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;  // end of output: the chooser is closing
            size_t take = (size_t)n;
            if (used + take >= ANSWER_BYTES) {
                overflow = true;
                take = used < ANSWER_BYTES - 1 ? ANSWER_BYTES - 1 - used : 0;
            }
            memcpy(answer + used, chunk, take);
            used += take;
            continue;
        }
        call_idle(idle, user);
    }
    close(fds[0]);
    answer[used] = 0;
    *length = used;

    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return CHOOSER_FAILED;  // reaped elsewhere: the outcome is unknown
        call_idle(idle, user);
        usleep(IDLE_INTERVAL_MS * 1000);
    }
    if (!WIFEXITED(status)) return CHOOSER_FAILED;
    if (WEXITSTATUS(status) == 127) return CHOOSER_MISSING;  // a wrapper that found no program
    if (WEXITSTATUS(status) != 0) return CHOOSER_CANCELLED;
    return overflow ? CHOOSER_FAILED : CHOOSER_PICKED;
}

// The first line of the answer as an absolute folder that exists; false otherwise.
bool take_folder(char* answer, size_t length, char* out, size_t capacity) {
    char* end = (char*)memchr(answer, '\n', length);
    if (end) *end = 0;
    size_t n = strlen(answer);
    while (n > 0 && answer[n - 1] == '\r') answer[--n] = 0;
    while (n > 1 && answer[n - 1] == '/') answer[--n] = 0;
    if (n == 0 || answer[0] != '/' || n >= capacity) return false;
    struct stat st;
    if (stat(answer, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    memcpy(out, answer, n + 1);
    return true;
}

}  // namespace

bool platform_pick_folder(const char* title, const char* start, char* out, size_t capacity,
                          void (*idle)(void*), void* user) {
    if (!out || capacity == 0) return false;
    char title_arg[512];
    snprintf(title_arg, sizeof title_arg, "--title=%s", title ? title : "");
    // A start folder too long for a path is simply not passed.
    const bool has_start = start && start[0] && strlen(start) < 4096;
    char start_folder[4096];
    snprintf(start_folder, sizeof start_folder, "%s", has_start ? start : ".");
    // zenity opens inside the folder only when the name ends with a separator.
    char filename_arg[4096 + 16];
    snprintf(filename_arg, sizeof filename_arg, "--filename=%s/", start_folder);

    char* zenity[] = {(char*)"zenity", (char*)"--file-selection", (char*)"--directory", title_arg,
                      has_start ? filename_arg : nullptr, nullptr};
    char* kdialog[] = {(char*)"kdialog", (char*)"--getexistingdirectory", start_folder,
                       (char*)"--title", (char*)(title ? title : ""), nullptr};
    char* const* choosers[] = {zenity, kdialog};

    static char answer[ANSWER_BYTES];
    for (char* const* argv : choosers) {
        size_t length = 0;
        SpawnResult r = run_chooser(argv, answer, &length, idle, user);
        if (r == CHOOSER_MISSING) continue;
        return r == CHOOSER_PICKED && take_folder(answer, length, out, capacity);
    }
    return false;
}
