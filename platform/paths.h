// Folders the program reads and writes: the settings folder, the user's Videos folder, the
// executable's folder, and folder creation. Main thread and recording thread.
// Contract: paths are UTF-8 and use the platform separator; results never end with a
// separator; a result that does not fit the buffer is a failure, never a cut path.
#pragma once
#include <cstddef>

// The platform's path separator as a one-character string ("/" here, "\\" on Windows).
extern const char PLATFORM_PATH_SEPARATOR[];

// The folder under which the program keeps its settings: $APPDATA when set; otherwise (Linux)
// $XDG_CONFIG_HOME, or ~/.config. False when none can be named.
bool platform_config_root(char* out, size_t capacity);
// The user's Videos folder (Windows: the Videos known folder; Linux: the XDG "VIDEOS" user
// folder, else ~/Videos). False when unknown.
bool platform_videos_folder(char* out, size_t capacity);
// The folder holding the running executable. False when unknown.
bool platform_executable_folder(char* out, size_t capacity);
// The folder of the program's installed data files (fonts/ inside it) when the executable runs
// from an installed tree (Linux: <prefix>/share/kelo beside <prefix>/bin). False when there is
// none, as when running from the build folder or where data files sit beside the executable.
bool platform_installed_data_folder(char* out, size_t capacity);
// Creates the folder and any missing parents; true when it exists afterwards.
bool platform_create_folder(const char* path);
// Starts the desktop's file manager on the folder (an argument vector, never a shell; only an
// existing folder is handed over on Windows, where the shell would start a file). False when
// no opener could be started.
bool platform_open_folder(const char* path);
// True once after one or more openers started by platform_open_folder ended without opening
// the folder (the desktop has nothing to show folders with). Where opening is synchronous
// (Windows) the result of platform_open_folder already says it and this is always false.
bool platform_open_folder_failed();
