// Awaitable threads on std::thread. The handle and the running thread share one control
// block, so a thread that outlives its wait can still finish and free it safely.
#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {
struct ThreadControl {
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
};
}  // namespace

struct PlatformThread {
    std::shared_ptr<ThreadControl> control;
    std::thread thread;
};

PlatformThread* platform_thread_start(void (*fn)(void*), void* arg) {
    if (!fn) return nullptr;
    PlatformThread* handle = new (std::nothrow) PlatformThread;
    if (!handle) return nullptr;
    handle->control = std::make_shared<ThreadControl>();
    std::shared_ptr<ThreadControl> control = handle->control;
    try {
        handle->thread = std::thread([control, fn, arg] {
            fn(arg);
            std::lock_guard<std::mutex> lock(control->mutex);
            control->ended = true;
            control->ended_signal.notify_all();
        });
    } catch (...) {
        delete handle;
        return nullptr;
    }
    return handle;
}

bool platform_thread_wait(PlatformThread* handle, int timeout_ms) {
    if (!handle) return true;
    std::unique_lock<std::mutex> lock(handle->control->mutex);
    return handle->control->ended_signal.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                                  [&] { return handle->control->ended; });
}

void platform_thread_release(PlatformThread* handle) {
    if (!handle) return;
    bool ended;
    {
        std::lock_guard<std::mutex> lock(handle->control->mutex);
        ended = handle->control->ended;
    }
    // An ended thread is joined to reclaim it at once; a running one is left to finish alone.
    if (ended && handle->thread.joinable()) handle->thread.join();
    else if (handle->thread.joinable()) handle->thread.detach();
    delete handle;
}
