#pragma once

// Exact searches over group counts for the minimal relaxation sets and the
// minimal conflicts of a threshold above 1. They find what levelwise finds
// with the count tests (the same sets in the same order), but answer each
// test from a table or a handful of groups instead of a scan of every
// group, and are charged for the work they do.

#include <cstdint>
#include <span>
#include <vector>

#include "resk/error.hpp"
#include "resk/kernels.hpp"
#include "resk/search.hpp"

namespace resk {

// The minimal sets S over constraints 0..n-1 with at most maxSize members
// (0: any) such that the groups whose masks lie within S hold at least f
// items: clearing S lets f items match. Each test sums the groups with masks
// inside S, found by enumerating the subsets of S among the small masks, or
// by scanning the groups with no more members than S, whichever is cheaper.
// found as for levelwise.
Result<std::vector<std::uint64_t>> fastRelaxations(int n, std::int64_t maxSize,
                                                   std::span<const pcount> groups, std::int64_t f,
                                                   budget* b, std::vector<std::uint64_t>* found = nullptr);

// The minimal sets S over constraints 0..n-1 with at most maxSize members
// (0: any) such that the groups whose masks miss S hold fewer than f items.
// Sets up to some size are answered from tables: the constraints are cut
// into parts, and for every union of k parts a table over its subsets holds
// the items whose violations within it lie in each subset (a subset-sum
// pass), so the items meeting S are one look-up. Larger sets scan the
// groups. The table size is chosen to cost least in all. found as for
// levelwise.
Result<std::vector<std::uint64_t>> fastConflicts(int n, std::int64_t maxSize, std::span<const pcount> groups,
                                                 std::int64_t f, budget* b,
                                                 std::vector<std::uint64_t>* found = nullptr);

}  // namespace resk
