#include "resk/constraint.hpp"

#include <algorithm>
#include <cmath>

#include "resk/compiled.hpp"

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

// A member stretch too long to count at once.
constexpr std::size_t kNoSpan = ~std::size_t{0};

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
template <class Viol>
void markNum(const double* __restrict v, std::uint64_t* __restrict out, std::int64_t n,
             std::uint64_t bit, Viol viol) {
  for (std::int64_t k = 0; k < n; ++k) out[k] |= viol(v[k]) ? bit : 0;
}

// hit[k] |= bit when v[k] equals one of the G operands o (NaN equals none):
// one vectorised pass with G compares per value. A select between bit and 0
// vectorises; one between all ones and 0 does not with g++ 12.
template <std::size_t G>
void hitPass(const double* __restrict v, std::uint64_t* __restrict hit, std::int64_t n,
             const double* o, std::uint64_t bit) {
  double x[G];
  for (std::size_t j = 0; j < G; ++j) x[j] = o[j];
  for (std::int64_t k = 0; k < n; ++k) {
    const double y = v[k];
    std::uint64_t h = 0;
    for (std::size_t j = 0; j < G; ++j) h |= y == x[j] ? bit : 0;
    hit[k] |= h;
  }
}

// Numeric IN / NOT IN over a short operand list: the operands are compared
// up to eight at a time (the count fixed at compile time, so the compares
// unroll into one vectorised pass), then the hits turn into violations.
void markList(const double* __restrict v, std::uint64_t* __restrict out, std::int64_t n,
              std::uint64_t bit, std::span<const double> ops, bool in) {
  std::uint64_t hit[kMarkBlock];
  for (std::int64_t b = 0; b < n; b += kMarkBlock) {
    const std::int64_t m = std::min<std::int64_t>(kMarkBlock, n - b);
    const double* vb = v + b;
    std::uint64_t* ob = out + b;
    // NOT IN: a missing value violates, so it starts as a hit.
    if (in) std::fill(hit, hit + m, 0);
    else
      for (std::int64_t k = 0; k < m; ++k) hit[k] = vb[k] != vb[k] ? bit : 0;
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
      for (std::int64_t k = 0; k < m; ++k) ob[k] |= hit[k] ^ bit;
    else
      for (std::int64_t k = 0; k < m; ++k) ob[k] |= hit[k];
  }
}

// Running counts of the set kernel, per thread so concurrent queries never
// share them.
std::vector<std::uint32_t>& setScratch() {
  thread_local std::vector<std::uint32_t> cum;
  return cum;
}

// Set test over slots [lo, hi): c(s) is the number of targets among the
// members of slot s, counted by the ok table since members are distinct.
// Lists are appended to the member pool in slot order, so the lists of a
// block usually lie back to back in one stretch of the pool. Instead of a
// variable-length loop per slot, the kernel then takes a running count over
// that stretch and reads each slot's count as the difference of two entries:
// no branch per member or per slot. Whether the lists really lay back to back
// is checked on the way (indexes are clamped so that a stray list reads
// nothing out of range); if not, the block's bit is cleared and the block is
// marked again by a loop per slot.
template <class Viol>
void markSets(const column& col, const std::uint8_t* okp, std::uint64_t* out, std::int64_t lo,
              std::int64_t hi, std::uint64_t bit, Viol viol) {
  const setRef* refs = col.sets.data() + lo;
  const std::uint32_t* mem = col.members.data();
  const auto n = static_cast<std::size_t>(hi - lo);
  std::size_t f = 0, l = n;
  while (f < n && refs[f].len == kAbsent) ++f;
  if (f == n) {  // no list at all: every slot is missing
    for (std::size_t k = 0; k < n; ++k) out[k] |= bit;
    return;
  }
  while (refs[l - 1].len == kAbsent) --l;
  const std::uint32_t first = refs[f].off, last = refs[l - 1].off + refs[l - 1].len;
  const std::size_t span = last >= first ? last - first : kNoSpan;
  if (span <= 8 * n + 64) {
    std::vector<std::uint32_t>& cum = setScratch();
    cum.resize(span + 1);
    std::uint32_t* cp = cum.data();
    cp[0] = 0;
    const std::uint32_t* m = mem + first;
    // The sum stays in a register: okp may alias cp, so cp[j] would be
    // reloaded after every store.
    std::uint32_t run = 0;
    for (std::size_t j = 0; j < span; ++j) {
      run += okp[m[j]];
      cp[j + 1] = run;
    }
    const auto sp = static_cast<std::uint32_t>(span);
    std::uint32_t at = 0;  // where the next present list must start, from first
    bool stray = false;
    for (std::size_t k = 0; k < n; ++k) {
      const setRef r = refs[k];
      const bool present = r.len != kAbsent;
      const std::uint32_t len = present ? r.len : 0;
      stray |= (len != 0) & (r.off - first != at);  // an empty list reads nothing
      const std::uint32_t a = std::min(at, sp), e = std::min(at + len, sp);
      out[k] |= (!present || viol(cp[e] - cp[a])) ? bit : 0;
      at += len;
    }
    if (!stray) return;
    for (std::size_t k = 0; k < n; ++k) out[k] &= ~bit;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const setRef r = refs[k];
    bool v = true;
    if (r.len != kAbsent) {
      std::uint32_t c = 0;
      for (std::uint32_t j = 0; j < r.len; ++j) c += okp[mem[r.off + j]];
      v = viol(c);
    }
    out[k] |= v ? bit : 0;
  }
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
      return t;
    case KindText:
      switch (c.Op) {
        case OpEq: case OpNe:
          t.targets.insert(c.Text);
          break;
        case OpIn: case OpNotIn:
          if (c.Texts.empty()) return fail("empty list");
          t.targets.insert(c.Texts.begin(), c.Texts.end());
          break;
        default:
          return fail(invalidOp(c.Op, "text"));
      }
      break;
    case KindSet:
      switch (c.Op) {
        case OpAllOf: case OpAnyOf: case OpNoneOf:
          if (c.Texts.empty()) return fail("empty list");
          t.targets.insert(c.Texts.begin(), c.Texts.end());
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
  if (col->kind() == KindNumeric) return;
  if (ok.empty()) ok.push_back(0);
  const bool negate = c.Op == OpNe || c.Op == OpNotIn;
  const std::size_t from = ok.size();
  if (from > col->dict.size()) return;
  // Look the few targets up in the dictionary rather than every new entry up
  // among the targets: the cost per query then does not grow with the
  // dictionary beyond filling the table.
  ok.resize(col->dict.size() + 1, static_cast<std::uint8_t>(negate));
  for (const std::string& t : targets) {
    const std::uint32_t k = col->dictIdx.find(col->dict, t);
    if (k != 0 && k >= from) ok[k] = static_cast<std::uint8_t>(!negate);
  }
}

bool compiled::violated(std::int64_t slot) const {
  const auto s = static_cast<std::size_t>(slot);
  switch (col->kind()) {
    case KindNumeric: {
      const double x = col->num[s];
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

void compiled::mark(std::span<std::uint64_t> mask, std::int64_t lo, std::int64_t hi,
                    std::uint64_t bit) const {
  markBlock(mask.data() + lo, lo, hi, bit);
}

void compiled::prefetch(std::int64_t lo, std::int64_t hi) const {
  if (hi <= lo) return;
  const auto n = static_cast<std::size_t>(hi - lo);
  const char* p = nullptr;
  std::size_t bytes = 0;
  switch (col->kind()) {
    case KindNumeric: p = reinterpret_cast<const char*>(col->num.data() + lo); bytes = n * sizeof(double); break;
    case KindText: p = reinterpret_cast<const char*>(col->codes.data() + lo); bytes = n * sizeof(std::uint32_t); break;
    case KindSet: p = reinterpret_cast<const char*>(col->sets.data() + lo); bytes = n * sizeof(setRef); break;
  }
  // Into L2 (locality 2): the block after the current one, not its own.
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at, 0, 2);
}

void compiled::markBlock(std::uint64_t* out, std::int64_t lo, std::int64_t hi, std::uint64_t bit) const {
  if (hi <= lo) return;
  const std::int64_t n = hi - lo;
  switch (col->kind()) {
    case KindNumeric: {
      // NaN fails every comparison, so a missing value violates.
      const double* v = col->num.data() + lo;
      const double x = c.Num;
      switch (c.Op) {
        case OpEq: markNum(v, out, n, bit, [x](double y) { return !(y == x); }); return;
        case OpLe: markNum(v, out, n, bit, [x](double y) { return !(y <= x); }); return;
        case OpGe: markNum(v, out, n, bit, [x](double y) { return !(y >= x); }); return;
        case OpNe:
          markNum(v, out, n, bit, [x](double y) { return y == x; });
          markNum(v, out, n, bit, [](double y) { return y != y; });
          return;
        case OpIn: case OpNotIn:
          if (nums.size() <= kShortList) {
            markList(v, out, n, bit, nums, c.Op == OpIn);
            return;
          }
          for (std::int64_t s = lo; s < hi; ++s) out[s - lo] |= violated(s) ? bit : 0;
          return;
        default:
          return;
      }
    }
    case KindText: {
      // ok is 1 for a satisfying code, so ok - 1 is all ones exactly for a
      // violating one (code 0, missing, included).
      const std::uint8_t* okp = ok.data();
      const std::uint32_t* codes = col->codes.data() + lo;
      for (std::int64_t k = 0; k < n; ++k) out[k] |= (std::uint64_t{okp[codes[k]]} - 1) & bit;
      return;
    }
    case KindSet: {
      const std::uint8_t* okp = ok.data();
      const auto need32 = static_cast<std::uint32_t>(need);
      switch (c.Op) {
        case OpAllOf:
          markSets(*col, okp, out, lo, hi, bit, [need32](std::uint32_t k) { return k < need32; });
          return;
        case OpAnyOf: markSets(*col, okp, out, lo, hi, bit, [](std::uint32_t k) { return k == 0; }); return;
        case OpNoneOf: markSets(*col, okp, out, lo, hi, bit, [](std::uint32_t k) { return k != 0; }); return;
        default: return;
      }
    }
  }
}

}  // namespace resk
