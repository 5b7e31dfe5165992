// What tests need of the operating system, said the same way on every platform: fresh
// temporary folders, environment variables, removing a folder tree. Paths are UTF-8 with the
// platform separator. Test programs only (the main thread).
#pragma once
#include <string>

// Creates a new, empty folder under the system's temporary folder; "" on failure.
std::string test_temp_folder(const char* prefix);
// Sets (value not null) or removes (value null) a variable of this process's environment,
// where both the C runtime and the system calls see it.
void test_set_env(const char* name, const char* value);
// The variable's value, or "" when it is not set.
std::string test_get_env(const char* name);
// Removes the folder and everything below it; true when it is gone.
bool test_remove_tree(const std::string& path);
// Makes the folder the process's current folder; true on success.
bool test_change_folder(const std::string& path);
// The process's current folder, or "" when unknown.
std::string test_current_folder();
