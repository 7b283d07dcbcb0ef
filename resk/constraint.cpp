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

// out[s-lo] |= bit where viol(x) for the value x of slot s. The operator is
// decided by the caller, so this loop vectorises.
template <class T, class Viol>
void markLoop(const T* vals, std::uint64_t* out, std::int64_t lo, std::int64_t hi,
              std::uint64_t bit, Viol viol) {
  const std::int64_t n = hi - lo;
  const T* v = vals + lo;
  for (std::int64_t k = 0; k < n; ++k) out[k] |= (std::uint64_t{0} - std::uint64_t(viol(v[k]))) & bit;
}

// Counts the members of a present set whose ok entry is true.
inline std::uint32_t hits(const column& col, const std::uint8_t* ok, std::size_t slot) {
  std::uint32_t n = 0;
  for (std::uint32_t m : col.setOf(slot)) n += ok[m];
  return n;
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
  for (std::size_t k = ok.size(); k <= col->dict.size(); ++k) {
    const bool in = targets.contains(std::string_view(col->dict[k - 1]));
    ok.push_back(static_cast<std::uint8_t>(in != negate));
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
  switch (col->kind()) {
    case KindNumeric: {
      const double* v = col->num.data();
      const double x = c.Num;
      switch (c.Op) {
        case OpEq: markLoop(v, out, lo, hi, bit, [x](double y) { return !(y == x); }); return;
        case OpLe: markLoop(v, out, lo, hi, bit, [x](double y) { return !(y <= x); }); return;
        case OpGe: markLoop(v, out, lo, hi, bit, [x](double y) { return !(y >= x); }); return;
        case OpNe: markLoop(v, out, lo, hi, bit, [x](double y) { return (y == x) | (y != y); }); return;
        case OpIn: case OpNotIn: {
          const bool in = c.Op == OpIn;
          if (nums.size() <= kShortList) {
            // Branch-free: one compare per operand; NaN equals none of them.
            const double* ns = nums.data();
            const std::size_t m = nums.size();
            auto hit = [ns, m](double y) {
              bool h = false;
              for (std::size_t j = 0; j < m; ++j) h |= (y == ns[j]);
              return h;
            };
            if (in) markLoop(v, out, lo, hi, bit, [&](double y) { return !hit(y); });
            else markLoop(v, out, lo, hi, bit, [&](double y) { return hit(y) | (y != y); });
          } else {
            for (std::int64_t s = lo; s < hi; ++s)
              if (violated(s)) out[s - lo] |= bit;
          }
          return;
        }
        default:
          return;
      }
    }
    case KindText: {
      const std::uint8_t* okp = ok.data();
      const std::uint32_t* codes = col->codes.data();
      for (std::int64_t s = lo; s < hi; ++s)
        out[s - lo] |= (std::uint64_t{0} - std::uint64_t(okp[codes[s]] == 0)) & bit;
      return;
    }
    case KindSet: {
      const std::uint8_t* okp = ok.data();
      const setRef* refs = col->sets.data();
      const std::uint32_t* mem = col->members.data();
      const auto need32 = static_cast<std::uint32_t>(need);
      auto loop = [&](auto viol) {
        for (std::int64_t s = lo; s < hi; ++s) {
          const setRef r = refs[s];
          bool v = true;
          if (r.len != kAbsent) {
            std::uint32_t n = 0;
            for (std::uint32_t j = 0; j < r.len; ++j) n += okp[mem[r.off + j]];
            v = viol(n);
          }
          out[s - lo] |= (std::uint64_t{0} - std::uint64_t(v)) & bit;
        }
      };
      switch (c.Op) {
        case OpAllOf: loop([need32](std::uint32_t n) { return n < need32; }); return;
        case OpAnyOf: loop([](std::uint32_t n) { return n == 0; }); return;
        case OpNoneOf: loop([](std::uint32_t n) { return n > 0; }); return;
        default: return;
      }
    }
  }
}

}  // namespace resk
