// A modal folder chooser for the output folder. Main thread.
// Contract: platform_pick_folder shows the system's folder chooser and returns only when it
// is gone. True means the user picked a folder and `out` holds its absolute path (UTF-8, no
// trailing separator except for the root); false means cancelled, failed, a path that does not
// fit `capacity`, or no chooser available, and `out` is left untouched. A backend with no
// chooser returns false at once. While the chooser is up the backend calls `idle(user)` every
// few tens of milliseconds (when idle is not null) so the caller can keep its own windows
// answering the window manager. A chooser that is another program (Linux) is started with an
// argument vector, never through a shell; one that is a system dialog (Windows) runs on a
// thread of the backend's own, so the caller's thread never shares its message loop.
#pragma once
#include <cstddef>

// start: the folder the chooser opens in, or null/empty for its own default.
bool platform_pick_folder(const char* title, const char* start, char* out, size_t capacity,
                          void (*idle)(void* user), void* user);
