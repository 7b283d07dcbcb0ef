/*
 * Counts and sorts slots by mask, group or cell, sums tables over subsets, and counts items under
 * bounds, with the instruction set chosen at run time. The processor's widest set, capped by an
 * environment variable, is settled at first use and kept in function-local statics that the
 * dispatchers consult. Each dispatcher then hands its arguments to a wide copy or to the plain
 * loop. The vector copies that work in fixed strides pass their leftover slots to the plain loop,
 * so both must agree on every input. The placing kernels advance the caller's cursors as they
 * write, so a later call can carry on where the last one stopped.
 */
#include "resk/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <string_view>

#if RESK_X86
#include <immintrin.h>
#endif

namespace resk {

// --- the choice of instruction set -------------------------------------------

isa cpuIsa() {
#if RESK_X86
  static const isa best = [] {
    __builtin_cpu_init();  // a static initialiser may get here first
    // Tested before AVX2, because a processor with these four also reports AVX2 and would
    // otherwise be ranked too low. All four are required, since RESK_TARGET_AVX512 lets the
    // compiler use any of them.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
      return isa::avx512;
    if (__builtin_cpu_supports("avx2")) return isa::avx2;
    return isa::plain;
  }();
  return best;
#else
  return isa::plain;
#endif
}

// Reports the processor alone, regardless of RESK_MAX_ISA; countGathered joins it with kernelIsa()
// so that the cap still counts.
bool cpuBmi2() {
#if RESK_X86
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

bool cpuVbmi() {
#if RESK_X86
  static const bool has = [] {
    __builtin_cpu_init();
    // The full avx512 rank is asked for too, because RESK_TARGET_VBMI enables those four
    // extensions beside VBMI.
    return cpuIsa() == isa::avx512 && __builtin_cpu_supports("avx512vbmi") != 0;
  }();
  return has;
#else
  return false;
#endif
}

isa cappedIsa(isa cpu, const char* cap) {
  if (cap == nullptr || *cap == '\0') return cpu;
  std::string_view v(cap);
  const auto is = [&](std::string_view name) {
    // The sizes are compared first, so std::equal can't read past the end of name. Only the
    // letters of v are lowered, so the names given must be in lower case. The cast keeps tolower
    // from getting a negative char, which is undefined.
    return v.size() == name.size() && std::equal(v.begin(), v.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  // Starting from plain means that the word "plain" needs no test of its own.
  isa limit = isa::plain;
  if (is("avx512")) limit = isa::avx512;
  else if (is("avx2")) limit = isa::avx2;
  // Relies on the enumerators of isa standing in rising order. The cap can only lower the rank:
  // avx512 asked for on an avx2 processor gives avx2.
  return std::min(cpu, limit);
}

isa kernelIsa() {
  static const isa chosen = cappedIsa(cpuIsa(), std::getenv("RESK_MAX_ISA"));
  return chosen;
}

namespace {

// Shared by the dispatchers that have just an AVX-512 copy. Without x86 it is false whatever the
// cap says, as cpuIsa() is then plain and the cap can't raise it.
bool useAvx512() {
  static const bool use = kernelIsa() == isa::avx512;
  return use;
}

}  // namespace

// --- countClear ----------------------------------------------------------------

// Same-width lanes and a block-sized counter, so that the count vectorises.
template <class M>
std::uint32_t countClearPlain(const M* blk, const std::uint8_t* live, std::int64_t n) {
  // The live byte is ANDed with a compare result of 0 or 1, so only its bit 0 counts here, while
  // the AVX-512 copies test the whole byte for non-zero. The two agree because live holds nothing
  // but 0 and 1.
  std::uint32_t c = 0;
  for (std::int64_t k = 0; k < n; ++k)
    c += static_cast<std::uint32_t>(static_cast<M>(blk[k] == 0) & static_cast<M>(live[k]));
  return c;
}
// The header only declares the template, so each mask width callers use must be instantiated here,
// or linking fails.
template std::uint32_t countClearPlain(const std::uint8_t*, const std::uint8_t*, std::int64_t);
template std::uint32_t countClearPlain(const std::uint16_t*, const std::uint8_t*, std::int64_t);
template std::uint32_t countClearPlain(const std::uint32_t*, const std::uint8_t*, std::int64_t);
template std::uint32_t countClearPlain(const std::uint64_t*, const std::uint8_t*, std::int64_t);

#if RESK_X86
// 16-bit masks: 64 slots' compares and live bytes make two bit masks, and
// their AND is counted.
RESK_TARGET_AVX512 std::uint32_t countClearAvx512(const std::uint16_t* blk, const std::uint8_t* live,
                                                  std::int64_t n) {
  const __m512i zero = _mm512_setzero_si512();
  std::uint32_t c = 0;
  std::int64_t k = 0;
  for (; k + 64 <= n; k += 64) {
    // lo covers slots k to k+31 and hi the next 32. Both are held in 64 bits so that hi can be
    // shifted up by 32 without loss: a clear mask at slot k+40 sets bit 8 of hi, which becomes bit
    // 40 and meets live byte 40.
    const std::uint64_t lo = _mm512_cmpeq_epi16_mask(_mm512_loadu_si512(blk + k), zero);
    const std::uint64_t hi = _mm512_cmpeq_epi16_mask(_mm512_loadu_si512(blk + k + 32), zero);
    const __m512i on = _mm512_loadu_si512(live + k);
    const std::uint64_t alive = _mm512_test_epi8_mask(on, on);
    c += static_cast<std::uint32_t>(std::popcount((lo | hi << 32) & alive));
  }
  // At most 63 slots are left, and with n below 64 this call does all the work.
  return c + countClearPlain(blk + k, live + k, n - k);
}

// 8-bit masks: one compare per 64 slots.
RESK_TARGET_AVX512 std::uint32_t countClearAvx512(const std::uint8_t* blk, const std::uint8_t* live,
                                                  std::int64_t n) {
  std::uint32_t c = 0;
  std::int64_t k = 0;
  for (; k + 64 <= n; k += 64) {
    const __m512i m = _mm512_loadu_si512(blk + k);
    const __m512i on = _mm512_loadu_si512(live + k);
    // testn sets a bit where the byte is zero. Used as the mask of the next test, it leaves bits
    // only for slots that are both clear and live.
    const __mmask64 clear = _mm512_testn_epi8_mask(m, m);
    c += static_cast<std::uint32_t>(std::popcount(_mm512_mask_test_epi8_mask(clear, on, on)));
  }
  return c + countClearPlain(blk + k, live + k, n - k);
}
#else
// Not selected without x86, but countClear still names it, so a definition has to exist.
std::uint32_t countClearAvx512(const std::uint16_t* blk, const std::uint8_t* live, std::int64_t n) {
  return countClearPlain(blk, live, n);
}
std::uint32_t countClearAvx512(const std::uint8_t* blk, const std::uint8_t* live, std::int64_t n) {
  return countClearPlain(blk, live, n);
}
#endif

template <class M>
std::uint32_t countClear(const M* blk, const std::uint8_t* live, std::int64_t n) {
  // Has to be if constexpr: the 32- and 64-bit masks have no AVX-512 overload, so the call would
  // not compile for them.
  if constexpr (sizeof(M) <= 2) {
    if (useAvx512()) return countClearAvx512(blk, live, n);
  }
  return countClearPlain(blk, live, n);
}
template std::uint32_t countClear(const std::uint8_t*, const std::uint8_t*, std::int64_t);
template std::uint32_t countClear(const std::uint16_t*, const std::uint8_t*, std::int64_t);
template std::uint32_t countClear(const std::uint32_t*, const std::uint8_t*, std::int64_t);
template std::uint32_t countClear(const std::uint64_t*, const std::uint8_t*, std::int64_t);

// --- placeFew ------------------------------------------------------------------

// A branch per slot that nearly always goes one way, and no store for the
// slots of unwanted groups.
template <class Gid>
void placeFewPlain(const Gid* gid, std::int64_t lo, std::int64_t hi, const char* wp, std::size_t /*groups*/,
                   std::int64_t* cp, std::int32_t* arena) {
  for (std::int64_t s = lo; s < hi; ++s) {
    const std::int32_t g = gid[s];
    // The sign is tested first, since wp[-1] would lie outside the array. Each group's cursor
    // moves on by one per slot: with cp[3] at 10, slots 5 and 9 of group 3 go to arena[10] and
    // arena[11], and cp[3] ends at 12. The caller must leave each wanted group enough room, and
    // slot numbers must fit in 32 bits.
    if (g >= 0 && wp[g]) arena[cp[g]++] = static_cast<std::int32_t>(s);
  }
}
template void placeFewPlain(const std::int16_t*, std::int64_t, std::int64_t, const char*, std::size_t,
                            std::int64_t*, std::int32_t*);
template void placeFewPlain(const std::int32_t*, std::int64_t, std::int64_t, const char*, std::size_t,
                            std::int64_t*, std::int32_t*);

#if RESK_X86
// 32 slots at a time: their groups are looked up in a 512-bit filter of the
// wanted groups (bit g modulo 512), and only the slots it passes are tested
// one by one. A freed slot's -1 may pass; the test turns it away.
RESK_TARGET_AVX512 void placeFewAvx512(const std::int16_t* gid, std::int64_t lo, std::int64_t hi, const char* wp,
                                       std::size_t groups, std::int64_t* cp, std::int32_t* arena) {
  alignas(64) std::uint16_t words[32] = {};
  // Group 530 sets word 33 & 31 = 1, bit 2, the same bit as group 18. With more than 512 groups
  // the filter can therefore pass unwanted ones, though it never drops a wanted one.
  for (std::size_t g = 0; g < groups; ++g)
    if (wp[g]) words[(g >> 4) & 31] |= static_cast<std::uint16_t>(1u << (g & 15));
  const __m512i filter = _mm512_load_si512(words);
  const __m512i low4 = _mm512_set1_epi16(15), one = _mm512_set1_epi16(1);
  std::int64_t s = lo;
  for (; s + 32 <= hi; s += 32) {
    const __m512i g = _mm512_loadu_si512(gid + s);
    // vpermw reads the low 5 bits of each index: bits 4..8 of the group.
    const __m512i word = _mm512_permutexvar_epi16(_mm512_srli_epi16(g, 4), filter);
    // Moves each slot's filter bit down to bit 0. The shift count must be cut to its low four
    // bits, as a count of 16 or more would give zero.
    const __m512i bit = _mm512_srlv_epi16(word, _mm512_and_si512(g, low4));
    // Clearing the lowest set bit each round visits the slots in rising order, which keeps the
    // arena in slot order.
    for (std::uint32_t pass = _mm512_test_epi16_mask(bit, one); pass != 0; pass &= pass - 1) {
      const std::int64_t t = s + std::countr_zero(pass);
      const std::int32_t k = gid[t];
      // The exact test behind the filter. A gid of -1 looks up bit 511, so it passes whenever a
      // wanted group has that bit, and k >= 0 must come before wp[k].
      if (k >= 0 && wp[k]) arena[cp[k]++] = static_cast<std::int32_t>(t);
    }
  }
  placeFewPlain(gid, s, hi, wp, groups, cp, arena);
}
#else
void placeFewAvx512(const std::int16_t* gid, std::int64_t lo, std::int64_t hi, const char* wp, std::size_t groups,
                    std::int64_t* cp, std::int32_t* arena) {
  placeFewPlain(gid, lo, hi, wp, groups, cp, arena);
}
#endif

template <class Gid>
void placeFew(const Gid* gid, std::int64_t lo, std::int64_t hi, const char* wp, std::size_t groups,
              std::int64_t* cp, std::int32_t* arena) {
  // Only 16-bit group numbers have a wide copy; 32-bit ones take the plain loop on every
  // processor.
  if constexpr (sizeof(Gid) == 2) {
    if (useAvx512()) return placeFewAvx512(gid, lo, hi, wp, groups, cp, arena);
  }
  placeFewPlain(gid, lo, hi, wp, groups, cp, arena);
}
template void placeFew(const std::int16_t*, std::int64_t, std::int64_t, const char*, std::size_t, std::int64_t*,
                       std::int32_t*);
template void placeFew(const std::int32_t*, std::int64_t, std::int64_t, const char*, std::size_t, std::int64_t*,
                       std::int32_t*);

// --- placeCells ----------------------------------------------------------------

void placeCellsPlain(const std::int32_t* gid, std::int64_t lo, std::int64_t hi, const std::uint32_t* bits,
                     std::int64_t* cur, std::int32_t* arena) {
  for (std::int64_t s = lo; s < hi; ++s) {
    const std::int32_t g = gid[s];
    // Cell 70 is bit 6 of word 2. The sign test comes first because -1 >> 5 is still -1 and would
    // read before the table.
    if (g >= 0 && ((bits[g >> 5] >> (g & 31)) & 1) != 0) arena[cur[g]++] = static_cast<std::int32_t>(s);
  }
}

#if RESK_X86
// 16 slots at a time: their bits gathered at once (freed slots' -1 masked
// off), and only the slots with theirs set placed one by one.
RESK_TARGET_AVX512 void placeCellsAvx512(const std::int32_t* gid, std::int64_t lo, std::int64_t hi,
                                         const std::uint32_t* bits, std::int64_t* cur, std::int32_t* arena) {
  const __m512i zero = _mm512_setzero_si512(), low5 = _mm512_set1_epi32(31), one = _mm512_set1_epi32(1);
  std::int64_t s = lo;
  for (; s + 16 <= hi; s += 16) {
    const __m512i g = _mm512_loadu_si512(gid + s);
    const __mmask16 live = _mm512_cmpge_epi32_mask(g, zero);
    // Lanes outside live are not loaded and stay zero, so a negative cell can't cause a read
    // outside bits. The scale of 4 turns word numbers into byte offsets.
    const __m512i word = _mm512_mask_i32gather_epi32(zero, live, _mm512_maskz_srli_epi32(live, g, 5), bits, 4);
    const __m512i bit = _mm512_maskz_srlv_epi32(live, word, _mm512_and_si512(g, low5));
    for (std::uint32_t pass = _mm512_test_epi32_mask(bit, one); pass != 0; pass &= pass - 1) {
      const std::int64_t t = s + std::countr_zero(pass);
      // No second test is needed, unlike in placeFewAvx512, because each cell has a bit of its
      // own. The stores go one by one since two slots of the same vector may share a cell, and the
      // second needs the cursor the first has moved.
      arena[cur[gid[t]]++] = static_cast<std::int32_t>(t);
    }
  }
  placeCellsPlain(gid, s, hi, bits, cur, arena);
}
#else
void placeCellsAvx512(const std::int32_t* gid, std::int64_t lo, std::int64_t hi, const std::uint32_t* bits,
                      std::int64_t* cur, std::int32_t* arena) {
  placeCellsPlain(gid, lo, hi, bits, cur, arena);
}
#endif

void placeCells(const std::int32_t* gid, std::int64_t lo, std::int64_t hi, const std::uint32_t* bits,
                std::int64_t* cur, std::int32_t* arena) {
  if (useAvx512()) return placeCellsAvx512(gid, lo, hi, bits, cur, arena);
  placeCellsPlain(gid, lo, hi, bits, cur, arena);
}

// --- subsetSums ----------------------------------------------------------------

void subsetSumsPlain(std::uint32_t* a, int p) {
  const std::size_t size = std::size_t{1} << p;
  // Pass j adds each entry without bit j to its partner with it, and the entries it reads are not
  // written in that pass, so it works in place. With p = 2, {1, 2, 3, 4} becomes {1, 3, 3, 7} and
  // then {1, 3, 4, 10}.
  for (int j = 0; j < p; ++j) {
    const std::size_t step = std::size_t{1} << j;
    for (std::size_t base = 0; base < size; base += 2 * step)
      for (std::size_t i = 0; i < step; ++i) a[base + step + i] += a[base + i];
  }
}

#if RESK_X86
// The four low positions within each vector of 16 entries by lane permutes
// (lane i adds lane i - 2^j where bit j of i is set), the higher ones by
// whole vectors. Tables of fewer than 16 entries take the plain loop.
RESK_TARGET_AVX512 void subsetSumsAvx512(std::uint32_t* a, int p) {
  // A whole-vector load would run past the end of so small a table.
  if (p < 4) return subsetSumsPlain(a, p);
  const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  // Bit i of set[j] is bit j of i, so set[0] picks the odd lanes.
  const __mmask16 set[4] = {0xAAAA, 0xCCCC, 0xF0F0, 0xFF00};
  __m512i from[4];
  // Lanes below 2^j get a negative index here, which does no harm: set[j] zeroes what they would
  // fetch.
  for (int j = 0; j < 4; ++j) from[j] = _mm512_sub_epi32(lanes, _mm512_set1_epi32(1 << j));
  const std::size_t size = std::size_t{1} << p;
  for (std::size_t v = 0; v < size; v += 16) {
    __m512i x = _mm512_loadu_si512(a + v);
    // Each step must start from the x the last one left, as the sums build up position by
    // position.
    for (int j = 0; j < 4; ++j) x = _mm512_add_epi32(x, _mm512_maskz_permutexvar_epi32(set[j], from[j], x));
    _mm512_storeu_si512(a + v, x);
  }
  // From here on step is a multiple of 16, so whole vectors fill each half and no tail remains.
  for (int j = 4; j < p; ++j) {
    const std::size_t step = std::size_t{1} << j;
    for (std::size_t base = 0; base < size; base += 2 * step)
      for (std::size_t i = 0; i < step; i += 16) {
        const __m512i lo = _mm512_loadu_si512(a + base + i);
        const __m512i hi = _mm512_loadu_si512(a + base + step + i);
        _mm512_storeu_si512(a + base + step + i, _mm512_add_epi32(hi, lo));
      }
  }
}
#else
void subsetSumsAvx512(std::uint32_t* a, int p) { subsetSumsPlain(a, p); }
#endif

void subsetSums(std::uint32_t* a, int p) {
  if (useAvx512()) return subsetSumsAvx512(a, p);
  subsetSumsPlain(a, p);
}

// --- countGathered -------------------------------------------------------------

// A shift and a mask per run of consecutive bits of sel (the parts of a
// block of the miss tables are such runs), where the instruction takes one.
void countGatheredPlain(std::uint32_t* z, std::span<const pcount> groups, std::uint64_t sel) {
  struct run {
    int from, to;  // the run's lowest bit in the mask, and in the result
    std::uint64_t bits;
  };
  // 32 is enough: runs are parted by at least one clear bit, so 64 bits hold at most 32 of them.
  run runs[32];
  int n = 0, to = 0;
  for (std::uint64_t r = sel; r != 0;) {
    const int from = std::countr_zero(r);
    const int len = std::countr_one(r >> from);
    // A run of 64 arises when sel is all ones; shifting by 64 is undefined, hence the separate
    // case.
    const std::uint64_t bits = len >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1;
    runs[n++] = {from, to, bits};
    to += len;
    // Drops the run just recorded. One that reaches bit 63 ends the loop with 0, again to avoid a
    // shift by 64.
    r &= len + from >= 64 ? 0 : ~std::uint64_t{0} << (from + len);
  }
  for (const pcount& g : groups) {
    std::uint64_t x = 0;
    // With sel = 110110 in binary, the runs start at bits 1 and 4, and the second lands at bit 2
    // of the result. A mask of 100010 gives 1 from the first and 2 << 2 from the second, so x = 9.
    // z needs 2^popcount(sel) entries; with sel = 0 every group adds to z[0].
    for (int i = 0; i < n; ++i) x |= ((g.mask >> runs[i].from) & runs[i].bits) << runs[i].to;
    z[x] += static_cast<std::uint32_t>(g.n);
  }
}

#if RESK_X86
RESK_TARGET_BMI2 void countGatheredBmi2(std::uint32_t* z, std::span<const pcount> groups, std::uint64_t sel) {
  // The pext instruction packs the selected bits in the same order in one step, so no runs have to
  // be prepared.
  for (const pcount& g : groups) z[_pext_u64(g.mask, sel)] += static_cast<std::uint32_t>(g.n);
}
#else
void countGatheredBmi2(std::uint32_t* z, std::span<const pcount> groups, std::uint64_t sel) {
  countGatheredPlain(z, groups, sel);
}
#endif

void countGathered(std::uint32_t* z, std::span<const pcount> groups, std::uint64_t sel) {
  // The rank is checked as well as the processor, so that a cap of plain also turns off BMI2.
  static const bool gather = kernelIsa() >= isa::avx2 && cpuBmi2();
  if (gather) return countGatheredBmi2(z, groups, sel);
  countGatheredPlain(z, groups, sel);
}

// --- countPassing --------------------------------------------------------------

namespace {

// Flat loops, the usual one or two bounds fused, with 64-bit lanes as wide
// as the values.
inline std::int64_t countPassingLoops(std::span<const double* const> cols, std::span<const double> ts,
                                      std::size_t size, std::uint64_t* __restrict pass) {
  // The __restrict pointers promise the compiler that pass overlaps none of the columns. A NaN
  // value or bound compares false, so that item doesn't pass.
  std::uint64_t n = 0;
  if (cols.size() == 1) {
    const double* __restrict a = cols[0];
    const double ta = ts[0];
    for (std::size_t s = 0; s < size; ++s) n += a[s] <= ta ? 1 : 0;
    return static_cast<std::int64_t>(n);
  }
  if (cols.size() == 2) {
    const double *__restrict a = cols[0], *__restrict b = cols[1];
    const double ta = ts[0], tb = ts[1];
    // A plain & evaluates both compares for each item, leaving no branch in the way of
    // vectorising.
    for (std::size_t s = 0; s < size; ++s) n += (a[s] <= ta) & (b[s] <= tb) ? 1 : 0;
    return static_cast<std::int64_t>(n);
  }
  // Reached with no bounds or with three and more; the shorter cases leave pass untouched.
  // Starting from 1 makes every item pass when there are no bounds, and since each lane stays 0 or
  // 1, their sum is the count.
  std::fill(pass, pass + size, std::uint64_t{1});
  for (std::size_t d = 0; d < cols.size(); ++d) {
    const double* __restrict a = cols[d];
    const double t = ts[d];
    for (std::size_t s = 0; s < size; ++s) pass[s] &= a[s] <= t ? 1 : 0;
  }
  for (std::size_t s = 0; s < size; ++s) n += pass[s];
  return static_cast<std::int64_t>(n);
}

}  // namespace

// flatten pulls the shared loops into this body. In the two copies below, that is what gets them
// compiled for the wider set; as an ordinary call they would run the baseline code.
__attribute__((flatten)) std::int64_t countPassingPlain(std::span<const double* const> cols,
                                                        std::span<const double> ts, std::size_t size,
                                                        std::uint64_t* pass) {
  return countPassingLoops(cols, ts, size, pass);
}
RESK_TARGET_AVX2 __attribute__((flatten)) std::int64_t countPassingAvx2(std::span<const double* const> cols,
                                                                        std::span<const double> ts,
                                                                        std::size_t size, std::uint64_t* pass) {
  return countPassingLoops(cols, ts, size, pass);
}
RESK_TARGET_AVX512 __attribute__((flatten)) std::int64_t countPassingAvx512(std::span<const double* const> cols,
                                                                            std::span<const double> ts,
                                                                            std::size_t size, std::uint64_t* pass) {
  return countPassingLoops(cols, ts, size, pass);
}

std::int64_t countPassing(std::span<const double* const> cols, std::span<const double> ts, std::size_t size,
                          std::uint64_t* pass) {
  // Unlike the slot kernels, this one has a copy for each rank, so it switches on the rank itself
  // rather than asking useAvx512().
  static const isa level = kernelIsa();
  switch (level) {
    case isa::avx512: return countPassingAvx512(cols, ts, size, pass);
    case isa::avx2: return countPassingAvx2(cols, ts, size, pass);
    case isa::plain: break;
  }
  return countPassingPlain(cols, ts, size, pass);
}

}  // namespace resk
