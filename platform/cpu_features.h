// Which wider vector instructions this machine runs. The program itself assumes no more than
// SSE2 on x86, so it still starts on older processors; the per-frame routines keep a faster
// path beside their SSE2 one and take it when the processor has it.
#pragma once

// GCC and Clang on x86 can compile single functions for AVX2 (__attribute__((target("avx2"))))
// and ask the processor at run time; other compilers and targets keep the baseline paths.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KELO_X86_DISPATCH 1
#else
#define KELO_X86_DISPATCH 0
#endif

// True when AVX2 code may run here. The processor is asked once; the answer never changes.
inline bool cpu_has_avx2() {
#if KELO_X86_DISPATCH
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}
