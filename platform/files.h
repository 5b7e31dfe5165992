// Opening, committing, replacing and testing files by UTF-8 path. Any thread.
// Contract: paths are UTF-8 with the platform separator; a backend hands them to the system
// in its own encoding (UTF-16 on Windows), so names outside ASCII work everywhere.
#pragma once
#include <cstdio>

// fopen with a UTF-8 path and fopen's modes; null on failure.
FILE* platform_file_open(const char* path, const char* mode);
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
