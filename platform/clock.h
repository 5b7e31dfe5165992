// Monotonic time and sleeping. Any thread.
// Contract: a backend returns seconds from a steady clock that never jumps (the Windows
// backend uses QueryPerformanceCounter); the origin is arbitrary but fixed per process.
#pragma once

double platform_monotonic_seconds();
void platform_sleep_ms(int milliseconds);
