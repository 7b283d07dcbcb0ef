#pragma once

// Constraint sets, their canonical order, the work budget and the minimal
// set searches. A set is a 64-bit word; bit i stands for constraint i.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "resk/error.hpp"

namespace resk {

inline int popcount(std::uint64_t s) {
#if defined(__POPCNT__)
  return std::popcount(s);
#else
  // Without the instruction std::popcount is a library call: the same sum
  // of bits, inline.
  s -= (s >> 1) & 0x5555555555555555ull;
  s = (s & 0x3333333333333333ull) + ((s >> 2) & 0x3333333333333333ull);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((s * 0x0101010101010101ull) >> 56);
#endif
}
// Non-member positions above the highest member; 64 for the empty set.
inline int leadingZeros(std::uint64_t s) { return std::countl_zero(s); }
// Position of the lowest member; s must not be empty.
inline int trailing(std::uint64_t s) { return std::countr_zero(s); }
// Member positions in ascending order.
std::vector<std::int64_t> indexes(std::uint64_t s);

// Canonical order: fewer members first; among equal sizes, the
// lexicographic order of the ascending member lists.
inline bool less(std::uint64_t a, std::uint64_t b) {
  const int pa = popcount(a), pb = popcount(b);
  if (pa != pb) return pa < pb;
  const std::uint64_t x = a ^ b;
  if (x == 0) return false;
  // Both share every member below the lowest difference; the set holding
  // that position has the smaller next member.
  return ((a >> trailing(x)) & 1) != 0;
}

// Nonzero 64-bit words (sets or masks) by open addressing on the word itself,
// 0 marking a free cell, for at most the count given to reset, at half load
// then: a level's failed sets, the exact masks of a search's groups.
class wordTable {
 public:
  void reset(std::size_t expect) {
    std::size_t cap = 16;
    while (cap < expect * 2) cap *= 2;
    cells_.assign(cap, 0);
    shift_ = 64 - std::countr_zero(cap);
  }
  // The cell of w (not 0): where it is, else the free one where it goes.
  [[nodiscard]] std::size_t find(std::uint64_t w) const {
    std::size_t h = slot(w);
    while (cells_[h] != 0 && cells_[h] != w) h = (h + 1) & (cells_.size() - 1);
    return h;
  }
  // Adds w; its cell.
  std::size_t insert(std::uint64_t w) {
    const std::size_t h = find(w);
    cells_[h] = w;
    return h;
  }
  [[nodiscard]] bool contains(std::uint64_t w) const { return cells_[find(w)] == w; }
  [[nodiscard]] std::size_t capacity() const { return cells_.size(); }
  // The word in cell h, 0 when free.
  [[nodiscard]] std::uint64_t operator[](std::size_t h) const { return cells_[h]; }

 private:
  [[nodiscard]] std::size_t slot(std::uint64_t w) const { return (w * 0x9E3779B97F4A7C15ull) >> shift_; }
  std::vector<std::uint64_t> cells_;
  int shift_ = 60;
};

// Work units left to one analysis. Once negative, every charge fails.
struct budget {
  std::int64_t left = 0;
};

// negative: unlimited (the largest int64); 0: 20,000,000; positive: maxWork.
budget newBudget(std::int64_t maxWork);

// Charges n units; ErrTooComplex when the units left drop below zero. A null
// budget charges nothing and never fails.
Status spend(budget* b, std::int64_t n);

using setTest = std::function<bool(std::uint64_t)>;

// Every minimal set over constraints 0..n-1 passing the monotone test, with at
// most maxSize members (0: any size; negative: none tried), smallest first and
// canonical within a size. groups is what one test scans, for charging. The
// tests of a large level may run on several threads at once.
// When the budget runs out and found is given, it receives the sets found so
// far: a prefix of the whole answer, each set minimal.
Result<std::vector<std::uint64_t>> levelwise(int n, std::int64_t maxSize, std::int64_t groups,
                                             budget* b, const setTest& test,
                                             std::vector<std::uint64_t>* found = nullptr);
// levelwise with the charge of one test of a k-member set given by testCost(k).
Result<std::vector<std::uint64_t>> levelwiseCosting(int n, std::int64_t maxSize, budget* b,
                                                    const std::function<std::int64_t(int)>& testCost,
                                                    const setTest& test,
                                                    std::vector<std::uint64_t>* found = nullptr);

// The distinct minimal members of sets, canonical; sorts sets in place.
Result<std::vector<std::uint64_t>> minimalSets(std::vector<std::uint64_t>& sets, budget* b);

// As minimalSets (the same list, sets sorted in place), charged for the work
// it does and sub-quadratic when the sets' union has at most 26 members: it
// then marks which subsets of the union hold a given set, in one pass per
// member over a bitmap of 2^u bits, instead of comparing sets pairwise. It
// takes whichever of the two costs less.
Result<std::vector<std::uint64_t>> minimalMasks(std::vector<std::uint64_t>& sets, budget* b);

// The minimal sets that share a member with every given set, canonical.
Result<std::vector<std::uint64_t>> minimalTransversals(const std::vector<std::uint64_t>& sets,
                                                       budget* b);

}  // namespace resk
