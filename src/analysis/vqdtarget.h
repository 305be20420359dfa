#pragma once
// The filters and measures are built twice on x86-64, for AVX2 and for the baseline,
// and the loader picks the one the processor runs; the results are identical.
// VQD_BASELINE_ONLY builds the baseline alone, so that the tests can run it anywhere.
// Clang 14 does not emit the dispatchers of cloned C++ functions that other
// files call, so clang builds (the fuzz build) take the baseline.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(VQD_BASELINE_ONLY)
#define VQD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VQD_VECTOR_CLONES
#endif
