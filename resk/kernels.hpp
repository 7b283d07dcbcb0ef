#pragma once

// The engine's hand-vectorised loops besides marking (which lives with the
// constraints in constraint.cpp and obeys the same choice), and the one
// choice of instruction set that all of them follow.
//
// Each kernel has a plain version, named fooPlain, that runs anywhere, and
// beside it its copies for wider instruction sets (fooAvx2, fooAvx512,
// fooBmi2), which give the same results; foo itself calls the version that
// kernelIsa() allows. The copies exist only where RESK_X86 is 1.

#include <cstddef>
#include <cstdint>
#include <span>

// The one switch for x86-specific code in the engine. RESK_X86 is 1 when
// the compiler targets x86 and the build has not asked for a portable engine
// (RESK_PORTABLE, set by the ORINTHD_PORTABLE build option); code that uses
// x86 features goes through the macros and functions here, never through
// its own #if on the target.
#if defined(RESK_PORTABLE) || !(defined(__x86_64__) || defined(__i386__)) || \
    !(defined(__GNUC__) || defined(__clang__))
#define RESK_X86 0
#else
#define RESK_X86 1
#endif

// Function attributes that compile one copy of a function for a wider
// instruction set. Without x86 they expand to nothing, so the copies are
// plain ones, and kernelIsa never selects them.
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

// The instruction sets the kernels have versions for, by rank. avx512
// stands for AVX-512 F, BW, VL and DQ.
enum class isa { plain, avx2, avx512 };

// The widest of them this processor runs (detected once); plain without
// x86.
isa cpuIsa();
// Extensions some kernels use within a set: BMI2 (bit gathers) with avx2
// or wider, VBMI (byte permutes) with avx512. False without x86.
bool cpuBmi2();
bool cpuVbmi();

// The widest instruction set cpu allows under the cap cap, the value of
// RESK_MAX_ISA: plain, avx2 or avx512 (any case); unset or empty, no cap;
// anything else, plain.
isa cappedIsa(isa cpu, const char* cap);
// The set every kernel (marking too) uses: cpuIsa() under RESK_MAX_ISA,
// both read once, at first use.
isa kernelIsa();

// One group's violation set and its number of items.
struct pcount {
  std::uint64_t mask = 0;
  std::int64_t n = 0;
};

// The live slots among n whose mask in blk is clear (live[k] is 0 or 1).
template <class M>
std::uint32_t countClearPlain(const M* blk, const std::uint8_t* live, std::int64_t n);
std::uint32_t countClearAvx512(const std::uint16_t* blk, const std::uint8_t* live, std::int64_t n);
std::uint32_t countClearAvx512(const std::uint8_t* blk, const std::uint8_t* live, std::int64_t n);
template <class M>
std::uint32_t countClear(const M* blk, const std::uint8_t* live, std::int64_t n);

// Places each slot s of [lo, hi) whose group g = gid[s] is wanted (g >= 0,
// wp[g] set; groups: the size of wp) at arena[cp[g]++], in slot order.
template <class Gid>
void placeFewPlain(const Gid* gid, std::int64_t lo, std::int64_t hi, const char* wp, std::size_t groups,
                   std::int64_t* cp, std::int32_t* arena);
void placeFewAvx512(const std::int16_t* gid, std::int64_t lo, std::int64_t hi, const char* wp, std::size_t groups,
                    std::int64_t* cp, std::int32_t* arena);
template <class Gid>
void placeFew(const Gid* gid, std::int64_t lo, std::int64_t hi, const char* wp, std::size_t groups,
              std::int64_t* cp, std::int32_t* arena);

// Places each slot s of [lo, hi) whose cell c = gid[s] has its bit set in
// bits (c >= 0) at arena[cur[c]++], in slot order.
void placeCellsPlain(const std::int32_t* gid, std::int64_t lo, std::int64_t hi, const std::uint32_t* bits,
                     std::int64_t* cur, std::int32_t* arena);
void placeCellsAvx512(const std::int32_t* gid, std::int64_t lo, std::int64_t hi, const std::uint32_t* bits,
                      std::int64_t* cur, std::int32_t* arena);
void placeCells(const std::int32_t* gid, std::int64_t lo, std::int64_t hi, const std::uint32_t* bits,
                std::int64_t* cur, std::int32_t* arena);

// Adds to each entry x of a table of 2^p counts the entries of x's proper
// subsets: afterwards entry x holds the items whose pattern lies within x.
void subsetSumsPlain(std::uint32_t* a, int p);
void subsetSumsAvx512(std::uint32_t* a, int p);
void subsetSums(std::uint32_t* a, int p);

// z[x] += n for each group, where x gathers the group's mask bits at the
// set bits of sel, lowest first.
void countGatheredPlain(std::uint32_t* z, std::span<const pcount> groups, std::uint64_t sel);
void countGatheredBmi2(std::uint32_t* z, std::span<const pcount> groups, std::uint64_t sel);
void countGathered(std::uint32_t* z, std::span<const pcount> groups, std::uint64_t sel);

// How many of size items pass every bound: item s passes bound d when
// cols[d][s] <= ts[d] (pass is scratch of size lanes). The versions are one
// loop compiled for each set: g++ vectorises these compares into 64-bit
// counts only from AVX2 on.
std::int64_t countPassingPlain(std::span<const double* const> cols, std::span<const double> ts, std::size_t size,
                               std::uint64_t* pass);
std::int64_t countPassingAvx2(std::span<const double* const> cols, std::span<const double> ts, std::size_t size,
                              std::uint64_t* pass);
std::int64_t countPassingAvx512(std::span<const double* const> cols, std::span<const double> ts, std::size_t size,
                                std::uint64_t* pass);
std::int64_t countPassing(std::span<const double* const> cols, std::span<const double> ts, std::size_t size,
                          std::uint64_t* pass);

}  // namespace resk
