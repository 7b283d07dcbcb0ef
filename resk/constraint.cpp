#include "resk/constraint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "resk/compiled.hpp"
#include "resk/kernels.hpp"

#if RESK_X86
#include <immintrin.h>
#endif

namespace resk {

std::string_view String(Op op) {
  switch (op) {
    case OpEq: return "=";
    case OpLe: return "<=";
    case OpGe: return ">=";
    case OpNe: return "!=";
    case OpIn: return "IN";
    case OpNotIn: return "NOT IN";
    case OpAllOf: return "ALL OF";
    case OpAnyOf: return "ANY OF";
    case OpNoneOf: return "NONE OF";
  }
  return "?";
}

namespace {

// Numeric IN lists up to this length are matched by a branch-free scan of
// the operands; longer ones by binary search.
constexpr std::size_t kShortList = 32;

std::string invalidOp(Op op, const char* kind) {
  return "operator " + std::string(String(op)) + " is not valid on a " + kind + " attribute";
}

// Slots a kernel's stack scratch covers at a time.
constexpr std::int64_t kMarkBlock = 1024;

// Counts the members of a present set whose ok entry is true.
inline std::uint32_t hits(const column& col, const std::uint8_t* ok, std::size_t slot) {
  std::uint32_t n = 0;
  for (std::uint32_t m : col.setOf(slot)) n += ok[m];
  return n;
}

// out[k] |= bit for each value v[k], k < n, that violates. The operator is
// decided by the caller and each kernel is written so that it vectorises: a
// select between bit and 0, no branch and no per-slot call.
template <class M, class Viol>
void markNum(const double* __restrict v, M* __restrict out, std::int64_t n, M bit, Viol viol) {
  for (std::int64_t k = 0; k < n; ++k) out[k] |= viol(v[k]) ? bit : M{0};
}

// hit[k] |= bit when v[k] equals one of the G operands o (NaN equals none):
// one vectorised pass with G compares per value. A select between bit and 0
// vectorises; one between all ones and 0 does not with g++ 12.
template <std::size_t G, class M>
void hitPass(const double* __restrict v, M* __restrict hit, std::int64_t n, const double* o, M bit) {
  double x[G];
  for (std::size_t j = 0; j < G; ++j) x[j] = o[j];
  for (std::int64_t k = 0; k < n; ++k) {
    const double y = v[k];
    M h = 0;
    for (std::size_t j = 0; j < G; ++j) h |= y == x[j] ? bit : M{0};
    hit[k] |= h;
  }
}

// Numeric IN / NOT IN over nine to kShortList operands: the operands are
// compared up to eight at a time (the count fixed at compile time, so the
// compares unroll into one vectorised pass), then the hits turn into
// violations. Shorter lists take one pass in markFew.
template <class M>
void markList(const double* __restrict v, M* __restrict out, std::int64_t n, M bit,
              std::span<const double> ops, bool in) {
  M hit[kMarkBlock];
  for (std::int64_t b = 0; b < n; b += kMarkBlock) {
    const std::int64_t m = std::min<std::int64_t>(kMarkBlock, n - b);
    const double* vb = v + b;
    M* ob = out + b;
    // NOT IN: a missing value violates, so it starts as a hit.
    if (in) std::fill(hit, hit + m, M{0});
    else
      for (std::int64_t k = 0; k < m; ++k) hit[k] = vb[k] != vb[k] ? bit : M{0};
    for (std::size_t g = 0; g < ops.size(); g += 8) {
      const double* o = ops.data() + g;
      switch (std::min<std::size_t>(8, ops.size() - g)) {
        case 1: hitPass<1>(vb, hit, m, o, bit); break;
        case 2: hitPass<2>(vb, hit, m, o, bit); break;
        case 3: hitPass<3>(vb, hit, m, o, bit); break;
        case 4: hitPass<4>(vb, hit, m, o, bit); break;
        case 5: hitPass<5>(vb, hit, m, o, bit); break;
        case 6: hitPass<6>(vb, hit, m, o, bit); break;
        case 7: hitPass<7>(vb, hit, m, o, bit); break;
        default: hitPass<8>(vb, hit, m, o, bit); break;
      }
    }
    if (in)
      for (std::int64_t k = 0; k < m; ++k) ob[k] |= static_cast<M>(hit[k] ^ bit);
    else
      for (std::int64_t k = 0; k < m; ++k) ob[k] |= hit[k];
  }
}

// Set test over the column's member words (memberBit of every member, or
// kNoSet for an absent list): one word operation per slot, with viol(w)
// deciding from a word alone. A slot whose word shows a bit of t.amb may hold
// a target or another member on that bit; its member list decides, counted
// by the ok table as in violated.
template <class W, class M, class Viol, class Count>
void markWords(const compiled& t, const W* __restrict w, M* __restrict out, std::int64_t lo, std::int64_t n,
               M bit, Viol viol, Count countViol) {
  const column& col = *t.col;
  for (std::int64_t k = 0; k < n; ++k) out[k] |= viol(w[k]) ? bit : M{0};
  const auto amb = static_cast<W>(t.amb);  // none while the words are narrow
  if (amb == 0) return;
  const std::uint8_t* okp = t.ok.data();
  const std::uint32_t* mem = col.members.data();
  for (std::int64_t k = 0; k < n; ++k) {
    if ((w[k] & amb) == 0) continue;
    const setRef r = col.sets[static_cast<std::size_t>(lo + k)];
    std::uint32_t c = 0;
    for (std::uint32_t j = 0; j < r.len; ++j) c += okp[mem[r.off + j]];
    out[k] = static_cast<M>((out[k] & ~bit) | (countViol(c) ? bit : M{0}));
  }
}

// A set constraint over member words of type W, whose top bit marks an
// absent list.
template <class W, class M>
void markSet(const compiled& t, const W* words, M* out, std::int64_t lo, std::int64_t n, M bit) {
  const auto want = static_cast<W>(t.want);
  const W withAbsent = want | static_cast<W>(W{1} << (sizeof(W) * 8 - 1));
  const auto need32 = static_cast<std::uint32_t>(t.need);
  switch (t.c.Op) {
    case OpAllOf:
      // A target outside the dictionary is held by no item.
      if (t.found < t.need) {
        for (std::int64_t k = 0; k < n; ++k) out[k] |= bit;
        return;
      }
      markWords(
          t, words, out, lo, n, bit, [=](W w) { return (w & withAbsent) != want; },
          [need32](std::uint32_t c) { return c < need32; });
      return;
    case OpAnyOf:
      markWords(
          t, words, out, lo, n, bit, [=](W w) { return (w & want) == 0; }, [](std::uint32_t c) { return c == 0; });
      return;
    case OpNoneOf:
      markWords(
          t, words, out, lo, n, bit, [=](W w) { return (w & withAbsent) != 0; },
          [](std::uint32_t c) { return c != 0; });
      return;
    default:
      return;
  }
}

// Numeric IN / NOT IN over at most eight operands in one pass: G compares
// per value, their count fixed at compile time so that they unroll.
template <std::size_t G, bool In, class M>
void markFew(const double* __restrict v, M* __restrict out, std::int64_t n, const double* o, M bit) {
  double x[G];
  for (std::size_t j = 0; j < G; ++j) x[j] = o[j];
  // The compares run on 64-bit lanes, as wide as the values; the result is
  // narrowed once per value.
  const std::uint64_t b64 = bit;
  for (std::int64_t k = 0; k < n; ++k) {
    const double y = v[k];
    std::uint64_t h = 0;
    for (std::size_t j = 0; j < G; ++j) h |= y == x[j] ? b64 : 0;
    // NaN equals no operand: IN finds no hit, NOT IN adds the missing bit.
    if constexpr (In) out[k] |= static_cast<M>(h ^ b64);
    else out[k] |= static_cast<M>(h | (y != y ? b64 : 0));
  }
}

template <bool In, class M>
void markFewOf(const double* v, M* out, std::int64_t n, std::span<const double> ops, M bit) {
  const double* o = ops.data();
  switch (ops.size()) {
    case 1: markFew<1, In>(v, out, n, o, bit); return;
    case 2: markFew<2, In>(v, out, n, o, bit); return;
    case 3: markFew<3, In>(v, out, n, o, bit); return;
    case 4: markFew<4, In>(v, out, n, o, bit); return;
    case 5: markFew<5, In>(v, out, n, o, bit); return;
    case 6: markFew<6, In>(v, out, n, o, bit); return;
    case 7: markFew<7, In>(v, out, n, o, bit); return;
    default: markFew<8, In>(v, out, n, o, bit); return;
  }
}

#if RESK_X86
// out[0..63] |= bit where v has a bit set.
template <class M>
RESK_TARGET_VBMI inline void orWhere(M* out, __mmask64 v, M bit) {
  if constexpr (sizeof(M) == 1) {
    const __m512i o = _mm512_loadu_si512(out);
    _mm512_storeu_si512(out, _mm512_mask_mov_epi8(o, v, _mm512_or_si512(o, _mm512_set1_epi8(static_cast<char>(bit)))));
  } else {
    constexpr int kLanes = 64 / sizeof(M);
    __m512i b;
    if constexpr (sizeof(M) == 2) b = _mm512_set1_epi16(static_cast<short>(bit));
    else if constexpr (sizeof(M) == 4) b = _mm512_set1_epi32(static_cast<int>(bit));
    else b = _mm512_set1_epi64(static_cast<long long>(bit));
    for (int i = 0; i < 64 / kLanes; ++i) {
      M* at = out + i * kLanes;
      const __m512i o = _mm512_loadu_si512(at);
      const std::uint64_t part = (v >> (i * kLanes)) & ((std::uint64_t{1} << kLanes) - 1);
      __m512i r;
      if constexpr (sizeof(M) == 2) r = _mm512_mask_mov_epi16(o, static_cast<__mmask32>(part), _mm512_or_si512(o, b));
      else if constexpr (sizeof(M) == 4) r = _mm512_mask_or_epi32(o, static_cast<__mmask16>(part), o, b);
      else r = _mm512_mask_or_epi64(o, static_cast<__mmask8>(part), o, b);
      _mm512_storeu_si512(at, r);
    }
  }
}

// Byte codes all below 64 against an ok table of at most 64 entries: one
// byte permute looks up 64 slots, where the bit test takes a 64-bit lane
// per slot.
template <class M>
RESK_TARGET_VBMI void markByteCodes(std::uint64_t okBits, const std::uint8_t* codes, M* out, std::int64_t n, M bit) {
  alignas(64) std::uint8_t viol[64];
  for (int c = 0; c < 64; ++c) viol[c] = ((okBits >> c) & 1) != 0 ? 0 : 0x80;
  const __m512i table = _mm512_load_si512(viol);
  std::int64_t k = 0;
  for (; k + 64 <= n; k += 64) {
    const __m512i c = _mm512_loadu_si512(codes + k);
    // The zero-masking form: the plain one trips a false warning of g++ 12.
    orWhere(out + k, _mm512_movepi8_mask(_mm512_maskz_permutexvar_epi8(~__mmask64{0}, c, table)), bit);
  }
  for (; k < n; ++k) out[k] |= viol[codes[k]] != 0 ? bit : M{0};
}
#endif

// Codes (level or dictionary codes, of any width) against t.ok: a bit test
// per slot while the table fits one word, else a table load. With Permute
// (the AVX-512 copy), byte codes go 64 at a time where the processor can.
template <bool Permute, class C, class M>
void markCodes(const compiled& t, const C* __restrict codes, M* __restrict out, std::int64_t n, M bit) {
  if (t.single != 0) {
    // EQ / NE on text: a compare per slot, whatever the dictionary's size.
    // Code 0 (missing) differs from the target, and NE fails it too.
    const auto code = static_cast<C>(t.single);
    if (t.c.Op == OpEq) {
      for (std::int64_t k = 0; k < n; ++k) out[k] |= codes[k] != code ? bit : M{0};
    } else {
      for (std::int64_t k = 0; k < n; ++k) out[k] |= codes[k] == code || codes[k] == 0 ? bit : M{0};
    }
    return;
  }
#if RESK_X86
  static const bool permute = cpuVbmi();
  if constexpr (Permute && sizeof(C) == 1) {
    if (permute && t.ok.size() <= 64) {
      markByteCodes(t.okBits, codes, out, n, bit);
      return;
    }
  }
#endif
  if (t.ok.size() <= 64) {
    // The whole ok table in one word: a shift per slot, no load.
    const std::uint64_t okBits = t.okBits;
    for (std::int64_t k = 0; k < n; ++k) out[k] |= ((okBits >> codes[k]) & 1) ? M{0} : bit;
    return;
  }
  // ok is 1 for a satisfying code, so ok - 1 is all ones exactly for a
  // violating one (code 0, missing, included).
  const std::uint8_t* okp = t.ok.data();
  for (std::int64_t k = 0; k < n; ++k) out[k] |= static_cast<M>((M{okp[codes[k]]} - 1) & bit);
}

// Plain numbers: v[k] is the value of slot lo + k.
template <class M>
void markDoubles(const compiled& t, const double* v, M* out, std::int64_t n, M bit) {
  // NaN fails every comparison, so a missing value violates.
  const double x = t.c.Num;
  switch (t.c.Op) {
    case OpEq: markNum(v, out, n, bit, [x](double y) { return !(y == x); }); return;
    case OpLe: markNum(v, out, n, bit, [x](double y) { return !(y <= x); }); return;
    case OpGe: markNum(v, out, n, bit, [x](double y) { return !(y >= x); }); return;
    case OpNe: markNum(v, out, n, bit, [x](double y) { return y == x || y != y; }); return;
    case OpIn: case OpNotIn: {
      const bool in = t.c.Op == OpIn;
      if (t.nums.size() <= 8) {
        if (in) markFewOf<true>(v, out, n, t.nums, bit);
        else markFewOf<false>(v, out, n, t.nums, bit);
        return;
      }
      if (t.nums.size() <= kShortList) {
        markList(v, out, n, bit, t.nums, in);
        return;
      }
      for (std::int64_t k = 0; k < n; ++k) out[k] |= t.violatedBy(v[k]) ? bit : M{0};
      return;
    }
    default:
      return;
  }
}

// Numbers held as integers that keep the values' order (level codes,
// decimals): a bound or an equality passes one run of them, tested by one
// subtraction and compare per slot on lanes as narrow as the integers.
template <class K, class M>
void markRun(const K* __restrict codes, M* __restrict out, std::int64_t n, K first, K len, M bit) {
  for (std::int64_t k = 0; k < n; ++k) out[k] |= static_cast<K>(codes[k] - first) < len ? M{0} : bit;
}

// A numeric column in whichever form it holds its values.
template <bool Permute, class M>
void markNumeric(const compiled& t, M* out, std::int64_t lo, std::int64_t hi, M bit) {
  const column& col = *t.col;
  const std::int64_t n = hi - lo;
  if (col.form == numForm::plain) {
    markDoubles(t, col.num.data() + lo, out, n, bit);
    return;
  }
  // Runs and tables made before the stored numbers changed meaning (sync
  // not run since a write) would mislead: such a test goes by the values.
  if (t.numEpoch != col.numEpoch) {
    for (std::int64_t s = lo; s < hi; ++s) out[s - lo] |= t.violated(s) ? bit : M{0};
    return;
  }
  if (col.form == numForm::levels) {
    const std::uint8_t* codes = col.small.data() + lo;
    if (t.codeRun)
      markRun(codes, out, n, static_cast<std::uint8_t>(t.runFirst), static_cast<std::uint8_t>(t.runLen), bit);
    else
      markCodes<Permute>(t, codes, out, n, bit);
    return;
  }
  const std::int32_t* fixed = col.fixed.data() + lo;
  if (t.codeRun) {
    markRun(reinterpret_cast<const std::uint32_t*>(fixed), out, n, t.runFirst, t.runLen, bit);
    return;
  }
  // Other tests take the decimals back to doubles, a stretch at a time.
  constexpr std::int64_t kStretch = 512;
  double v[kStretch];
  const double scale = kTenTo[col.places];
  for (std::int64_t b = 0; b < n; b += kStretch) {
    const std::int64_t m = std::min(kStretch, n - b);
    for (std::int64_t k = 0; k < m; ++k) v[k] = decimalValue(fixed[b + k], scale);
    markDoubles(t, v, out + b, m, bit);
  }
}

// The body of markBlock. Compiled for the baseline instruction set, AVX2
// and AVX-512, with every kernel inlined into each copy.
template <bool Permute, class M>
inline void markAny(const compiled& t, M* out, std::int64_t lo, std::int64_t hi, M bit) {
  const column& col = *t.col;
  const std::int64_t n = hi - lo;
  switch (col.kind()) {
    case KindNumeric:
      markNumeric<Permute>(t, out, lo, hi, bit);
      return;
    case KindText:
      col.codes.visit([&](const auto* codes) { markCodes<Permute>(t, codes + lo, out, n, bit); });
      return;
    case KindSet:
      col.bits.visit([&](const auto* words) { markSet(t, words + lo, out, lo, n, bit); });
      return;
  }
}

template <class M>
__attribute__((flatten)) void markPlain(const compiled& t, M* out, std::int64_t lo, std::int64_t hi,
                                       M bit) {
  markAny<false>(t, out, lo, hi, bit);
}

template <class M>
RESK_TARGET_AVX2 __attribute__((flatten)) void markAvx2(const compiled& t, M* out, std::int64_t lo,
                                                        std::int64_t hi, M bit) {
  markAny<false>(t, out, lo, hi, bit);
}

template <class M>
RESK_TARGET_AVX512 __attribute__((flatten)) void markAvx512(const compiled& t, M* out, std::int64_t lo,
                                                            std::int64_t hi, M bit) {
  markAny<true>(t, out, lo, hi, bit);
}

// The distinct strings of list, sorted. The sort moves views keyed by their
// first eight bytes (big-endian, zero-filled: the same order as the
// strings'), so that most comparisons are one of integers, not a call.
std::vector<std::string> sortedDistinct(const std::vector<std::string>& list) {
  struct keyed {
    std::uint64_t head;
    std::string_view s;
  };
  std::vector<keyed> order;
  order.reserve(list.size());
  for (const std::string& s : list) {
    unsigned char b[8] = {};
    std::memcpy(b, s.data(), std::min<std::size_t>(8, s.size()));
    std::uint64_t head = 0;
    for (unsigned char c : b) head = head << 8 | c;
    order.push_back({head, s});
  }
  std::sort(order.begin(), order.end(),
            [](const keyed& a, const keyed& b) { return a.head != b.head ? a.head < b.head : a.s < b.s; });
  std::vector<std::string> out;
  out.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k)
    if (k == 0 || order[k].s != order[k - 1].s) out.emplace_back(order[k].s);
  return out;
}

}  // namespace

Result<compiled> compile(const column& col, const Constraint& c) {
  compiled t;
  t.col = &col;
  t.c = c;
  auto fail = [&](const std::string& inner) {
    return std::unexpected(Error("constraint on " + quote(c.Attr) + ": " + inner));
  };
  switch (col.kind()) {
    case KindNumeric:
      switch (c.Op) {
        case OpEq: case OpLe: case OpGe: case OpNe:
          if (std::isnan(c.Num)) return fail("NaN value");
          break;
        case OpIn: case OpNotIn:
          if (c.Nums.empty()) return fail("empty list");
          for (double x : c.Nums) {
            if (std::isnan(x)) return fail("NaN value");
            t.nums.push_back(x);
          }
          // -0 and 0 compare equal, so deduplication by == keeps either.
          std::sort(t.nums.begin(), t.nums.end());
          t.nums.erase(std::unique(t.nums.begin(), t.nums.end()), t.nums.end());
          break;
        default:
          return fail(invalidOp(c.Op, "numeric"));
      }
      break;
    case KindText:
      switch (c.Op) {
        case OpEq: case OpNe:
          t.targets.push_back(c.Text);
          break;
        case OpIn: case OpNotIn:
          if (c.Texts.empty()) return fail("empty list");
          t.targets = sortedDistinct(c.Texts);
          break;
        default:
          return fail(invalidOp(c.Op, "text"));
      }
      break;
    case KindSet:
      switch (c.Op) {
        case OpAllOf: case OpAnyOf: case OpNoneOf:
          if (c.Texts.empty()) return fail("empty list");
          t.targets = sortedDistinct(c.Texts);
          t.need = static_cast<std::int64_t>(t.targets.size());
          break;
        default:
          return fail(invalidOp(c.Op, "set"));
      }
      break;
  }
  t.sync();
  return t;
}

void compiled::sync() {
  if (col->kind() == KindNumeric) {
    syncNumeric();
    return;
  }
  if (ok.empty()) ok.push_back(0);
  const bool negate = c.Op == OpNe || c.Op == OpNotIn;
  const std::size_t from = ok.size();
  if (from > col->dict.size()) return;
  // Look the few targets up in the dictionary rather than every new entry up
  // among the targets: the cost per query then does not grow with the
  // dictionary beyond filling the table.
  ok.resize(col->dict.size() + 1, static_cast<std::uint8_t>(negate));
  want = 0;
  found = 0;
  single = 0;
  for (const std::string& t : targets) {
    const std::uint32_t k = col->dictIdx.find(col->dict, t);
    if (k == 0) continue;
    if (k >= from) ok[k] = static_cast<std::uint8_t>(!negate);
    want |= memberBit(k);
    ++found;
    if (col->kind() == KindText && (c.Op == OpEq || c.Op == OpNe)) single = k;
  }
  // Bit b is shared once code b + 64 exists, next to code b + 1.
  const std::size_t d = col->dict.size();
  const std::uint64_t crowded = d <= 63 ? 0 : d >= 126 ? ~kNoSet : (std::uint64_t{1} << (d - 63)) - 1;
  amb = want & crowded;
  okBits = 0;
  if (ok.size() <= 64)
    for (std::size_t k = 0; k < ok.size(); ++k) okBits |= std::uint64_t{ok[k]} << k;
}

void compiled::syncNumeric() {
  if (numEpoch == col->numEpoch) return;
  numEpoch = col->numEpoch;
  ok.clear();
  okBits = 0;
  codeRun = false;
  runFirst = runLen = 0;
  if (col->form == numForm::levels) {
    const std::vector<double>& lv = col->levels;
    ok.assign(lv.size(), 0);
    std::size_t first = lv.size(), last = 0, passing = 0;
    for (std::size_t k = 1; k < lv.size(); ++k) {
      if (violatedBy(lv[k])) continue;
      ok[k] = 1;
      okBits |= k < 64 ? std::uint64_t{1} << k : 0;
      first = std::min(first, k);
      last = k;
      ++passing;
    }
    // Codes keep the values' order, so a bound's codes are one run; so are
    // equality's (-0 and 0 both), and often those of a list.
    codeRun = passing == 0 || passing == last - first + 1;
    if (passing != 0) runFirst = static_cast<std::uint32_t>(first), runLen = static_cast<std::uint32_t>(passing);
    return;
  }
  if (col->form == numForm::decimal) decimalRun();
}

void compiled::decimalRun() {
  // The numbers k other than kNoDecimal, whose values k / scale ascend
  // with k (a correctly rounded division keeps the order).
  constexpr std::int64_t kLeast = std::int64_t{kNoDecimal} + 1;
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  const double scale = kTenTo[col->places];
  auto value = [scale](std::int64_t k) { return static_cast<double>(k) / scale; };
  // The largest k whose value is at most v (kLeast - 1: none), and the
  // smallest whose value is at least v (kMost + 1: none). The scaled bound
  // is off by a rounding at most; the loops settle it.
  auto atMost = [&](double v) {
    auto k = static_cast<std::int64_t>(std::clamp(std::floor(v * scale), double(kLeast - 1), double(kMost)));
    while (k < kMost && value(k + 1) <= v) ++k;
    while (k >= kLeast && value(k) > v) --k;
    return k;
  };
  auto atLeast = [&](double v) {
    auto k = static_cast<std::int64_t>(std::clamp(std::ceil(v * scale), double(kLeast), double(kMost + 1)));
    while (k > kLeast && value(k - 1) >= v) --k;
    while (k <= kMost && value(k) < v) ++k;
    return k;
  };
  std::int64_t a = 0, b = 0;
  switch (c.Op) {
    case OpLe: a = kLeast, b = atMost(c.Num); break;
    case OpGe: a = atLeast(c.Num), b = kMost; break;
    case OpEq: a = atLeast(c.Num), b = atMost(c.Num); break;
    default: return;  // marked through doubles
  }
  codeRun = true;
  if (a <= b) {
    runFirst = static_cast<std::uint32_t>(static_cast<std::int32_t>(a));
    runLen = static_cast<std::uint32_t>(b - a + 1);
  }
}

bool compiled::violated(std::int64_t slot) const {
  const auto s = static_cast<std::size_t>(slot);
  switch (col->kind()) {
    case KindNumeric:
      return violatedBy(col->numAt(s));
    case KindText:
      return ok[col->codes[s]] == 0;
    case KindSet: {
      if (col->sets[s].len == kAbsent) return true;
      const std::uint32_t n = hits(*col, ok.data(), s);
      switch (c.Op) {
        case OpAllOf: return n < need;
        case OpAnyOf: return n == 0;
        case OpNoneOf: return n > 0;
        default: return true;
      }
    }
  }
  return true;
}

bool compiled::violatedBy(double x) const {
  if (std::isnan(x)) return true;
  switch (c.Op) {
    case OpEq: return x != c.Num;
    case OpLe: return !(x <= c.Num);
    case OpGe: return !(x >= c.Num);
    case OpNe: return x == c.Num;
    case OpIn: return !std::binary_search(nums.begin(), nums.end(), x);
    case OpNotIn: return std::binary_search(nums.begin(), nums.end(), x);
    default: return true;
  }
}

void compiled::mark(std::span<std::uint64_t> mask, std::int64_t lo, std::int64_t hi,
                    std::uint64_t bit) const {
  markBlock(mask.data() + lo, lo, hi, bit);
}

template <class M>
void compiled::markBlock(M* out, std::int64_t lo, std::int64_t hi, M bit) const {
  static const isa set = kernelIsa();
  markBlockWith(set, out, lo, hi, bit);
}

template <class M>
void compiled::markBlockWith(isa set, M* out, std::int64_t lo, std::int64_t hi, M bit) const {
  if (hi <= lo) return;
  switch (set) {
    case isa::avx512: markAvx512(*this, out, lo, hi, bit); return;
    case isa::avx2: markAvx2(*this, out, lo, hi, bit); return;
    case isa::plain: markPlain(*this, out, lo, hi, bit); return;
  }
}

template void compiled::markBlock(std::uint8_t*, std::int64_t, std::int64_t, std::uint8_t) const;
template void compiled::markBlock(std::uint16_t*, std::int64_t, std::int64_t, std::uint16_t) const;
template void compiled::markBlock(std::uint32_t*, std::int64_t, std::int64_t, std::uint32_t) const;
template void compiled::markBlock(std::uint64_t*, std::int64_t, std::int64_t, std::uint64_t) const;
template void compiled::markBlockWith(isa, std::uint8_t*, std::int64_t, std::int64_t, std::uint8_t) const;
template void compiled::markBlockWith(isa, std::uint16_t*, std::int64_t, std::int64_t, std::uint16_t) const;
template void compiled::markBlockWith(isa, std::uint32_t*, std::int64_t, std::int64_t, std::uint32_t) const;
template void compiled::markBlockWith(isa, std::uint64_t*, std::int64_t, std::int64_t, std::uint64_t) const;

}  // namespace resk
