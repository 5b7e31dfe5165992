// Counts the allocations of the whole process (malloc, calloc, realloc; operator new ends in
// malloc) while switched on, and apart those called from the test program's own code, so the
// per-frame tests can prove a path allocates nothing. Off under the address sanitizer, which
// owns malloc: the plain build proves it.
#pragma once

bool alloc_counter_works();
// Zeroes both counts and counts from now on, on every thread.
void alloc_counter_start();
void alloc_counter_stop();
long alloc_counter_all();
// Those whose caller lies in the test executable's own code (not SDL's, not libc's).
long alloc_counter_own();
