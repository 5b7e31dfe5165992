/*
 * Runs the kelo program as a child process and gives tests its files, output, window and exit
 * code. The Child from kelo_start carries the pid and output pipe through the later calls. Output
 * has to be read before kelo_wait, which closes the pipes. Waits for output, exit and window end
 * at a deadline on the monotonic clock.
 */
#include "tests/app_test_util.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/clock.h"

std::string make_temp_folder(const char* tag) {
    std::string templ = std::string("/tmp/kelo-") + tag + "-XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back(0);
    // mkdtemp fills in the X's in place, so it needs this writable, null-terminated copy.
    return mkdtemp(buffer.data());
}

void remove_tree(const std::string& path) {
    if (path.rfind("/tmp/kelo-", 0) != 0) return;
    run({"rm", "-rf", path});
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

rec_test::Child kelo_start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                           bool read_error_output) {
    std::vector<std::string> full{KELO_EXECUTABLE};
    full.insert(full.end(), args.begin(), args.end());
    return rec_test::spawn(full, extra_env, true, false, read_error_output);
}

std::string read_all_output(rec_test::Child& process, double timeout_s) {
    std::string all = process.buffer;
    process.buffer.clear();
    const double end = platform_monotonic_seconds() + timeout_s;
    while (process.out >= 0) {
        const int left = (int)((end - platform_monotonic_seconds()) * 1000);
        if (left <= 0) break;
        pollfd p{process.out, POLLIN, 0};
        // A timeout or interrupted poll returns to the deadline check, which ends the loop with
        // the text so far and the pipe still open.
        if (poll(&p, 1, left) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(process.out, chunk, sizeof chunk);
        if (n <= 0) {
            close(process.out);
            process.out = -1;
            break;
        }
        all.append(chunk, (size_t)n);
    }
    return all;
}

// Negative results can't be mistaken for exit codes: -1 means killed after the timeout, -2 ended
// by a signal, -3 no process to wait for.
int kelo_wait(rec_test::Child& process, double timeout_s) {
    if (process.pid <= 0) return -3;
    double end = platform_monotonic_seconds() + timeout_s;
    int status = 0;
    while (waitpid(process.pid, &status, WNOHANG) != process.pid) {
        if (platform_monotonic_seconds() > end) {
            kill(process.pid, SIGKILL);
            rec_test::wait_child(process);
            return -1;
        }
        platform_sleep_ms(20);
    }
    // The waitpid above has already reaped the child, so its pid must not be waited for or
    // signalled again.
    process.pid = -1;
    rec_test::wait_child(process);  // closes the pipes
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -2;
}

std::string wait_for_kelo_window(double timeout_s) {
    double end = platform_monotonic_seconds() + timeout_s;
    while (platform_monotonic_seconds() < end) {
        std::string id = run({"xdotool", "search", "--onlyvisible", "--name", "^KELO$"});
        if (!id.empty()) return id.substr(0, id.find('\n'));
        platform_sleep_ms(100);
    }
    return "";
}
