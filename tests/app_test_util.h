// Running the kelo program as a user would, for end-to-end tests: a private settings
// folder, exit codes with a time-out, and waiting for its window on the X server.
// Starting programs and reading their output comes from the recording test helpers.
#pragma once
#include <string>
#include <vector>

#include "tests/recording_test_util.h"

using rec_test::run;

// A fresh folder under /tmp, removed by remove_tree.
std::string make_temp_folder(const char* tag);
void remove_tree(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Starts the kelo executable with arguments; extra_env entries ("NAME=value") are added to
// (or replace) the environment. Its error output stays on the test's, or with
// read_error_output joins its standard output on the pipe the test reads.
rec_test::Child kelo_start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                           bool read_error_output = false);
// Everything the process wrote to the pipe until it closed it (it ended), at most timeout_s.
std::string read_all_output(rec_test::Child& process, double timeout_s);
// Waits up to timeout_s for the process; returns its exit code, or -1 on time-out (the
// process is then killed) and -2 when it died of a signal.
int kelo_wait(rec_test::Child& process, double timeout_s);
// Waits until a visible window titled exactly "KELO" exists; returns its X id or "".
std::string wait_for_kelo_window(double timeout_s);
