#include "tests/app_test_util.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock.h"

extern char** environ;

std::string make_temp_folder(const char* tag) {
    std::string templ = std::string("/tmp/kelo-") + tag + "-XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back(0);
    return mkdtemp(buffer.data());
}

void remove_tree(const std::string& path) {
    if (path.rfind("/tmp/kelo-", 0) != 0) return;
    run_command({"rm", "-rf", path});
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, int stdout_fd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra_env)
            if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const std::string& x : extra_env)
        if (x.back() != '=') env.push_back(x);  // "NAME=" removes NAME
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back((char*)e.c_str());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

KeloProcess kelo_start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> full{KELO_EXECUTABLE};
    full.insert(full.end(), args.begin(), args.end());
    return KeloProcess{spawn(full, extra_env, -1)};
}

int kelo_wait(KeloProcess& process, double timeout_s) {
    if (process.pid <= 0) return -3;
    double end = platform_monotonic_seconds() + timeout_s;
    int status = 0;
    while (true) {
        pid_t r = waitpid(process.pid, &status, WNOHANG);
        if (r == process.pid) break;
        if (platform_monotonic_seconds() > end) {
            kill(process.pid, SIGKILL);
            waitpid(process.pid, &status, 0);
            process.pid = -1;
            return -1;
        }
        platform_sleep_ms(20);
    }
    process.pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -2;
}

std::string run_command(const std::vector<std::string>& args, int* status) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = spawn(args, {}, fds[1]);
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, (size_t)n);
    close(fds[0]);
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    if (status) *status = (pid > 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string wait_for_kelo_window(double timeout_s) {
    double end = platform_monotonic_seconds() + timeout_s;
    while (platform_monotonic_seconds() < end) {
        std::string id = run_command({"xdotool", "search", "--onlyvisible", "--name", "^KELO$"});
        if (!id.empty()) return id.substr(0, id.find('\n'));
        platform_sleep_ms(100);
    }
    return "";
}
