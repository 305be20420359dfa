#pragma once
// The filters and measures are built twice on x86-64, for AVX2 and for the baseline,
// and the loader picks the one the processor runs; the results are identical.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VQD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VQD_VECTOR_CLONES
#endif
