#pragma once

// The one switch for x86-specific code in the engine. RESK_X86 is 1 when
// the compiler targets x86 and the build has not asked for a portable engine
// (RESK_NO_X86, set by the ORINTHD_PORTABLE build option); code that uses
// x86 features goes through the macros and functions here, never through
// its own #if.

#if defined(RESK_NO_X86) || !(defined(__x86_64__) || defined(__i386__)) || \
    !(defined(__GNUC__) || defined(__clang__))
#define RESK_X86 0
#else
#define RESK_X86 1
#endif

// Function attributes that compile one copy of a function for a wider
// instruction set. Without x86 they expand to nothing, so the copies are
// plain ones, and x86Level never selects them.
#if RESK_X86
#define RESK_TARGET_AVX2 __attribute__((target("avx2")))
#define RESK_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,prefer-vector-width=512")))
#define RESK_TARGET_BMI2 __attribute__((target("bmi2")))
#define RESK_TARGET_VBMI \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,prefer-vector-width=512")))
#else
#define RESK_TARGET_AVX2
#define RESK_TARGET_AVX512
#define RESK_TARGET_BMI2
#define RESK_TARGET_VBMI
#endif

namespace resk {

// The widest instruction set this processor runs among those the engine
// has copies for: 0 baseline, 1 AVX2, 2 AVX-512 (F, BW, VL and DQ). Always
// 0 without x86.
inline int x86Level() {
#if RESK_X86
  __builtin_cpu_init();  // a static initialiser may get here first
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
    return 2;
  if (__builtin_cpu_supports("avx2")) return 1;
#endif
  return 0;
}

// Whether this processor has AVX-512 with byte permutes (VBMI). Always
// false without x86.
inline bool x86Vbmi() {
#if RESK_X86
  return x86Level() == 2 && __builtin_cpu_supports("avx512vbmi");
#else
  return false;
#endif
}

// Whether this processor has BMI2 (bit gathers by mask, among others).
// Always false without x86.
inline bool x86Bmi2() {
#if RESK_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

}  // namespace resk
