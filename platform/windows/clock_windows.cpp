// Monotonic clock on the performance counter, and sleeps on high-resolution waitable timers.
// Any thread.
#include "platform/clock.h"

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// One timer per sleeping thread, closed when the thread ends. A high-resolution timer (Windows
// 10 1803 and later) wakes on time whatever timer resolution the system grants the process:
// Windows 11 ignores the 1 ms SDL asks for once the program is hidden or covered, and a plain
// Sleep of 8 ms or less then lasts 15.6 ms. Null where the system has no such timer.
struct SleepTimer {
    HANDLE handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ~SleepTimer() {
        if (handle) CloseHandle(handle);
    }
};

// The counter's frequency is fixed at boot; read it once.
double counter_period() {
    static const double period = [] {
        LARGE_INTEGER frequency;
        return QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 ? 1.0 / (double)frequency.QuadPart
                                                                               : 1e-7;
    }();
    return period;
}

}  // namespace

double platform_monotonic_seconds() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart * counter_period();
}

void platform_sleep_ms(int milliseconds) {
    if (milliseconds <= 0) return;
    thread_local SleepTimer timer;
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)milliseconds * 10000;  // relative, in 100-ns units
    if (timer.handle && SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE) &&
        WaitForSingleObject(timer.handle, INFINITE) == WAIT_OBJECT_0)
        return;
    Sleep((DWORD)milliseconds);
}
