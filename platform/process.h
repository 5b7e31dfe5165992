// Process-wide services of the entry point: what the system needs set up before windows and
// threads exist, and the request to end that comes from outside the program. Main thread.
// Contract: platform_process_start runs once, first thing after SDL_Init; its failures are not
// fatal (the features that need it are then missing). The end handler may run on any thread or
// in a signal handler, so it must only store to a lock-free atomic.
#pragma once

// Windows: COM for this thread (multithreaded apartment). Linux: nothing to do.
void platform_process_start();
void platform_process_end();
// Calls handler when the system asks the program to end from outside (SIGINT, SIGTERM, or SIGHUP
// when its terminal closes or the session ends; Ctrl+C or Ctrl+Break in the console on Windows).
void platform_on_end_request(void (*handler)());
