// The test helpers of test_os.h on POSIX calls.
#include "tests/test_os.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

// Gives tests fresh folders, environment variables and folder removal through POSIX calls and
// std::filesystem; failures come back as an empty string or false, except that test_set_env
// reports nothing.
std::string test_temp_folder(const char* prefix) {
    std::string templ = std::string("/tmp/") + (prefix ? prefix : "kelo-test") + "-XXXXXX";
    return mkdtemp(templ.data()) ? templ : std::string();
}

void test_set_env(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

std::string test_get_env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

bool test_remove_tree(const std::string& path) {
    // With an error code remove_all does not throw, and a path that was never there counts as
    // removed.
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !error && !std::filesystem::exists(path, error);
}

bool test_change_folder(const std::string& path) { return chdir(path.c_str()) == 0; }

std::string test_current_folder() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}
