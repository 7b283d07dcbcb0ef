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
constexpr std::size_t kShortList = 16;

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

// Numeric IN / NOT IN over a short operand list: one vectorised pass per
// operand collects all-ones in hit[k] when v[k] equals any operand (NaN
// equals none), then a last pass turns the hits into violations.
void markList(const double* __restrict v, std::uint64_t* __restrict out, std::int64_t n,
              std::uint64_t bit, std::span<const double> ops, bool in) {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  std::uint64_t hit[kMarkBlock];
  for (std::int64_t b = 0; b < n; b += kMarkBlock) {
    const std::int64_t m = std::min<std::int64_t>(kMarkBlock, n - b);
    const double* vb = v + b;
    std::uint64_t* ob = out + b;
    // NOT IN: a missing value violates, so it starts as a hit.
    if (in) std::fill(hit, hit + m, 0);
    else
      for (std::int64_t k = 0; k < m; ++k) hit[k] = vb[k] != vb[k] ? kAll : 0;
    for (double x : ops)
      for (std::int64_t k = 0; k < m; ++k) hit[k] |= vb[k] == x ? kAll : 0;
    if (in)
      for (std::int64_t k = 0; k < m; ++k) ob[k] |= ~hit[k] & bit;
    else
      for (std::int64_t k = 0; k < m; ++k) ob[k] |= hit[k] & bit;
  }
}

// Scratch of the set kernel, per thread so concurrent queries never share it.
struct setScratch {
  std::vector<std::uint32_t> from, to;  // per slot: member range; kNoList when absent
  std::vector<std::uint32_t> cum;       // running count of target members
};
constexpr std::uint32_t kNoList = 0xFFFFFFFFu;
setScratch& scratch() {
  thread_local setScratch s;
  return s;
}

// Set test over slots [lo, hi): c(s) is the number of targets among the
// members of slot s, counted by the ok table since members are distinct. The
// lists of a block usually lie together in the member pool (they are appended
// in slot order), so instead of a variable-length loop per slot the kernel
// takes a running count over the pool range the block uses and reads each
// slot's count as the difference of two entries: no branch per member or per
// slot. A range scattered by updates falls back to the loop per slot.
template <class Viol>
void markSets(const column& col, const std::uint8_t* okp, std::uint64_t* out, std::int64_t lo,
              std::int64_t hi, std::uint64_t bit, Viol viol) {
  const setRef* refs = col.sets.data() + lo;
  const std::uint32_t* mem = col.members.data();
  const auto n = static_cast<std::size_t>(hi - lo);
  setScratch& sc = scratch();
  sc.from.resize(n);
  sc.to.resize(n);
  std::uint32_t* from = sc.from.data();
  std::uint32_t* to = sc.to.data();
  std::uint32_t first = kNoList, last = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const setRef r = refs[k];
    const bool present = r.len != kAbsent;
    from[k] = present ? r.off : kNoList;
    to[k] = present ? r.off + r.len : 0;
    first = std::min(first, from[k]);
    last = std::max(last, to[k]);
  }
  if (first == kNoList) {  // no list at all: every slot is missing
    for (std::size_t k = 0; k < n; ++k) out[k] |= bit;
    return;
  }
  const std::size_t span = last - first;
  if (span > 8 * n + 64) {
    for (std::size_t k = 0; k < n; ++k) {
      bool v = true;
      if (from[k] != kNoList) {
        std::uint32_t c = 0;
        for (std::uint32_t j = from[k]; j < to[k]; ++j) c += okp[mem[j]];
        v = viol(c);
      }
      out[k] |= v ? bit : 0;
    }
    return;
  }
  sc.cum.resize(span + 1);
  std::uint32_t* cum = sc.cum.data();
  cum[0] = 0;
  const std::uint32_t* m = mem + first;
  for (std::size_t j = 0; j < span; ++j) cum[j + 1] = cum[j] + okp[m[j]];
  for (std::size_t k = 0; k < n; ++k) {
    const bool absent = from[k] == kNoList;
    const std::uint32_t a = absent ? 0 : from[k] - first, e = absent ? 0 : to[k] - first;
    out[k] |= (absent || viol(cum[e] - cum[a])) ? bit : 0;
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
    auto it = col->dictIdx.find(t);
    if (it != col->dictIdx.end() && it->second >= from) ok[it->second] = static_cast<std::uint8_t>(!negate);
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
