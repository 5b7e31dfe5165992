// Running the kelo program as a user would, for end-to-end tests: a private settings
// folder, an environment, exit codes, and the X tools that drive a real window.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct KeloProcess {
    pid_t pid = -1;
};

// A fresh folder under /tmp, removed by remove_tree.
std::string make_temp_folder(const char* tag);
void remove_tree(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Starts the kelo executable with arguments; extra_env entries ("NAME=value") are added to
// (or replace) the environment.
KeloProcess kelo_start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env);
// Waits up to timeout_s for the process; returns its exit code, or -1 on time-out (the
// process is then killed) and -2 when it died of a signal.
int kelo_wait(KeloProcess& process, double timeout_s);
// Runs a command (argument vector) and returns its standard output; *status gets the exit code.
std::string run_command(const std::vector<std::string>& args, int* status = nullptr);
// Waits until a visible window titled exactly "KELO" exists; returns its X id or "".
std::string wait_for_kelo_window(double timeout_s);
