// A modal folder chooser for the output folder. Main thread.
// Contract: platform_pick_folder shows the system's folder chooser and returns only when it
// is gone. True means the user picked a folder and `out` holds its absolute path (UTF-8, no
// trailing separator except for the root); false means cancelled, failed, a path that does not
// fit `capacity`, or no chooser available, and `out` is left untouched. A backend with no
// chooser returns false at once. Where the chooser is another program (Linux) the backend
// calls `idle(user)` every few tens of milliseconds while it is up (when idle is not null) so
// the caller can keep its own windows answering the window manager, and starts the chooser
// with an argument vector, never through a shell. Where the chooser is a modal dialog of this
// thread (Windows), its own message loop keeps the caller's windows answering, and the backend
// calls `idle(user)` once after it closes, so input received meanwhile can still be dropped.
#pragma once
#include <cstddef>

// start: the folder the chooser opens in, or null/empty for its own default.
bool platform_pick_folder(const char* title, const char* start, char* out, size_t capacity,
                          void (*idle)(void* user), void* user);
