// Awaitable threads on CreateThread. The thread handle itself is the awaitable object; the
// start record belongs to the new thread, so nothing the thread uses is freed by the waiter.
#include "platform/thread.h"

#include <windows.h>

#include <new>

namespace {

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
};

DWORD WINAPI thread_entry(LPVOID param) {
    ThreadStart start = *static_cast<ThreadStart*>(param);
    delete static_cast<ThreadStart*>(param);
    start.fn(start.arg);
    return 0;
}

}  // namespace

struct PlatformThread {
    HANDLE handle;
};

PlatformThread* platform_thread_start(void (*fn)(void*), void* arg) {
    if (!fn) return nullptr;
    PlatformThread* thread = new (std::nothrow) PlatformThread{nullptr};
    ThreadStart* start = new (std::nothrow) ThreadStart{fn, arg};
    if (!thread || !start) {
        delete thread;
        delete start;
        return nullptr;
    }
    thread->handle = CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
    if (!thread->handle) {
        delete start;
        delete thread;
        return nullptr;
    }
    return thread;
}

bool platform_thread_wait(PlatformThread* thread, int timeout_ms) {
    if (!thread) return true;
    return WaitForSingleObject(thread->handle, timeout_ms < 0 ? 0 : (DWORD)timeout_ms) == WAIT_OBJECT_0;
}

void platform_thread_release(PlatformThread* thread) {
    if (!thread) return;
    // Closing the handle never stops the thread; a running one finishes by itself.
    CloseHandle(thread->handle);
    delete thread;
}
