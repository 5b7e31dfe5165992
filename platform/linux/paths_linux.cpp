// Folders on a freedesktop system: XDG config and user folders, /proc for the executable,
// and xdg-open for showing a folder. Main thread and recording thread.
#include "platform/paths.h"

#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

const char PLATFORM_PATH_SEPARATOR[] = "/";

namespace {

// Openers that ended without opening anything, counted by their reaper threads.
std::atomic<int32_t> g_open_failures{0};

bool copy_path(char* out, size_t capacity, const char* a, const char* b = "") {
    if (!out || capacity == 0) return false;
    int n = snprintf(out, capacity, "%s%s", a, b);
    if (n < 0 || (size_t)n >= capacity) {
        out[0] = 0;
        return false;
    }
    // A trailing separator would double up when callers append names.
    while (n > 1 && out[n - 1] == '/') out[--n] = 0;
    return true;
}

const char* home_folder() {
    const char* home = getenv("HOME");
    return (home && home[0]) ? home : nullptr;
}

// Reads XDG_VIDEOS_DIR from user-dirs.dirs: a line XDG_VIDEOS_DIR="$HOME/Videos" or an
// absolute quoted path. Only the "$HOME/" prefix is expanded, as the format allows.
bool videos_from_user_dirs(char* out, size_t capacity) {
    const char* home = home_folder();
    char file[4096];
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        if (!copy_path(file, sizeof file, config, "/user-dirs.dirs")) return false;
    } else {
        if (!home || !copy_path(file, sizeof file, home, "/.config/user-dirs.dirs")) return false;
    }
    FILE* f = fopen(file, "r");
    if (!f) return false;
    char line[4200];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (strncmp(p, "XDG_VIDEOS_DIR=\"", 16) != 0) continue;
        p += 16;
        const char* end = strchr(p, '"');
        if (!end) continue;
        std::string_view value(p, (size_t)(end - p));
        if (value.substr(0, 6) == "$HOME/" || value == "$HOME") {
            if (!home) continue;
            std::string_view rest = value.substr(5);
            char tail[4096];
            if (rest.size() >= sizeof tail) continue;
            memcpy(tail, rest.data(), rest.size());
            tail[rest.size()] = 0;
            found = copy_path(out, capacity, home, tail);
        } else if (!value.empty() && value[0] == '/') {
            char full[4096];
            if (value.size() >= sizeof full) continue;
            memcpy(full, value.data(), value.size());
            full[value.size()] = 0;
            found = copy_path(out, capacity, full);
        }
    }
    fclose(f);
    return found;
}

}  // namespace

bool platform_config_root(char* out, size_t capacity) {
    const char* appdata = getenv("APPDATA");
    if (appdata && appdata[0]) return copy_path(out, capacity, appdata);
    const char* config = getenv("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (config && config[0] == '/') return copy_path(out, capacity, config);
    const char* home = home_folder();
    return home && copy_path(out, capacity, home, "/.config");
}

bool platform_videos_folder(char* out, size_t capacity) {
    if (videos_from_user_dirs(out, capacity)) return true;
    const char* home = home_folder();
    return home && copy_path(out, capacity, home, "/Videos");
}

bool platform_executable_folder(char* out, size_t capacity) {
    if (!out || capacity < 2) return false;
    ssize_t n = readlink("/proc/self/exe", out, capacity - 1);
    if (n <= 0 || (size_t)n >= capacity - 1) return false;
    out[n] = 0;
    char* slash = strrchr(out, '/');
    if (!slash) return false;
    if (slash == out) slash[1] = 0;
    else *slash = 0;
    return true;
}

bool platform_installed_data_folder(char* out, size_t capacity) {
    char bin[4096];
    if (!platform_executable_folder(bin, sizeof bin)) return false;
    size_t length = strlen(bin);
    if (length < 4 || strcmp(bin + length - 4, "/bin") != 0) return false;
    bin[length - 4] = 0;
    struct stat st;
    return copy_path(out, capacity, bin, "/share/kelo") && stat(out, &st) == 0 && S_ISDIR(st.st_mode);
}

bool platform_create_folder(const char* path) {
    if (!path || !path[0]) return false;
    char partial[4096];
    size_t len = strlen(path);
    if (len >= sizeof partial) return false;
    memcpy(partial, path, len + 1);
    for (size_t i = 1; i <= len; i++) {
        if (partial[i] != '/' && partial[i] != 0) continue;
        char saved = partial[i];
        partial[i] = 0;
        if (mkdir(partial, 0755) != 0 && errno != EEXIST) return false;
        partial[i] = saved;
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool platform_open_folder(const char* path) {
    if (!path || !path[0]) return false;
    char* const argv[] = {(char*)"xdg-open", (char*)path, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    // Reap the launcher in the background so it never lingers as a zombie. xdg-open exists on
    // desktops that have nothing to show folders with too; it then ends with a non-zero status.
    std::thread([pid] {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            g_open_failures.fetch_add(1);
    }).detach();
    return true;
}

bool platform_open_folder_failed() { return g_open_failures.exchange(0) > 0; }
