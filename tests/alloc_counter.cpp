// Replaces malloc, calloc and realloc for the test executable it is linked into and counts their
// calls while asked to (see tests/alloc_counter.h).
#include "tests/alloc_counter.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KELO_COUNT_ALLOCATIONS 0
#else
#define KELO_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> all{0};
std::atomic<long> own{0};
}  // namespace

// The linker provides these symbols; only their addresses mean anything, bounding the executable's
// own code.
extern "C" char __executable_start;
extern "C" char etext;

// Runs inside malloc, calloc and realloc, so it must not allocate: while counting is on, that
// would recurse without end.
static void alloc_counter_count(void* caller) {
    if (!counting.load(std::memory_order_relaxed)) return;
    all++;
    if ((char*)caller >= &__executable_start && (char*)caller < &etext) own++;
}

#if KELO_COUNT_ALLOCATIONS
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n) {
    // The return address has to be taken here; inside alloc_counter_count it would point into this
    // wrapper, and each counted call would look like the program's own.
    alloc_counter_count(__builtin_return_address(0));
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    alloc_counter_count(__builtin_return_address(0));
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    alloc_counter_count(__builtin_return_address(0));
    return __libc_realloc(p, n);
}
#endif

bool alloc_counter_works() { return KELO_COUNT_ALLOCATIONS != 0; }

void alloc_counter_start() {
    // Counting is switched on last, so the zeroing can't wipe calls of the new period.
    all = 0;
    own = 0;
    counting = true;
}

void alloc_counter_stop() { counting = false; }

long alloc_counter_all() { return all.load(); }

long alloc_counter_own() { return own.load(); }
