// Monotonic clock on the performance counter. Any thread.
#include "platform/clock.h"

#include <windows.h>

namespace {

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
    Sleep((DWORD)milliseconds);
}
