// Threads that can be awaited with a time-out. Any thread may start one; one thread waits.
// Contract: a thread that outlives its wait keeps running on its own; releasing the handle
// never blocks and never frees anything the thread still uses (the handle's shared state
// lives until both sides are done).
#pragma once

struct PlatformThread;

// Starts fn(arg) on a new thread; null when the system refuses.
PlatformThread* platform_thread_start(void (*fn)(void*), void* arg);
// Waits up to timeout_ms for the thread to end; true when it has ended.
bool platform_thread_wait(PlatformThread* thread, int timeout_ms);
// Drops the handle; a thread still running is left to finish by itself.
void platform_thread_release(PlatformThread* thread);
