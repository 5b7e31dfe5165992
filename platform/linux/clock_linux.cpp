// Monotonic clock on CLOCK_MONOTONIC. Any thread.
#include "platform/clock.h"

#include <time.h>

double platform_monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void platform_sleep_ms(int milliseconds) {
    if (milliseconds <= 0) return;
    // 1500 becomes 1 s plus 500000000 ns, keeping tv_nsec below one second.
    timespec ts{milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    // A signal leaves the unslept time in ts, so the next pass sleeps only that.
    while (nanosleep(&ts, &ts) != 0) {
    }
}
