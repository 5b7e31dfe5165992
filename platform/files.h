// Opening, committing, replacing and testing files by UTF-8 path. Any thread.
// Contract: paths are UTF-8 with the platform separator; a backend hands them to the system
// in its own encoding (UTF-16 on Windows), so names outside ASCII work everywhere.
#pragma once
#include <cstdio>

// fopen with a UTF-8 path and fopen's modes; null on failure.
FILE* platform_file_open(const char* path, const char* mode);
// Opens a file for reading ("rb") only when the path leads to a regular file of at most
// max_bytes: never a folder, a device (an endless /dev/zero) or a pipe, and it never waits for
// one to open. Links are followed. Null otherwise.
FILE* platform_file_open_regular(const char* path, long long max_bytes);
// Creates a new file for writing ("wb") in the folder of `path`, under a name no other file
// has (the name of `path` plus a unique ending), exclusively and never through a link planted
// there; its path goes to `created`. Null when none could be made.
FILE* platform_file_create_beside(const char* path, char* created, size_t capacity);
// Flushes the stream and asks the system to put its data on disk; false on any failure.
bool platform_file_commit(FILE* file);
// Moves `from` over `to`, replacing an existing `to`; false when it could not be done (both
// files are then as before).
bool platform_file_replace(const char* from, const char* to);
// Deletes a file; false when it could not.
bool platform_file_remove(const char* path);
// True when the path names an existing regular file (not a folder).
bool platform_is_file(const char* path);
// True when the path names an existing folder.
bool platform_is_folder(const char* path);
