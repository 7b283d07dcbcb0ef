#include "resk/search.hpp"

#include <algorithm>
#include <unordered_set>

namespace resk {

std::vector<std::int64_t> indexes(std::uint64_t s) {
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(popcount(s)));
  for (; s != 0; s &= s - 1) out.push_back(trailing(s));
  return out;
}

budget newBudget(std::int64_t maxWork) {
  if (maxWork < 0) return {std::numeric_limits<std::int64_t>::max()};
  if (maxWork == 0) return {20'000'000};
  return {maxWork};
}

Status spend(budget* b, std::int64_t n) {
  if (b == nullptr) return {};
  // Charges are never negative, so once the units are negative they stay
  // negative; a spent budget is not charged further (no wrap-around).
  if (b->left < 0) return std::unexpected(ErrTooComplex);
  b->left -= n;
  if (b->left < 0) return std::unexpected(ErrTooComplex);
  return {};
}

Result<std::vector<std::uint64_t>> levelwise(int n, std::int64_t maxSize, std::int64_t groups,
                                             budget* b, const setTest& test) {
  std::vector<std::uint64_t> result, level, parents, next;
  for (int i = 0; i < n; ++i) level.push_back(std::uint64_t{1} << i);
  std::unordered_set<std::uint64_t> failed;
  for (std::int64_t k = 1; !level.empty() && (maxSize == 0 || k <= maxSize); ++k) {
    if (auto st = spend(b, (groups + 1) * static_cast<std::int64_t>(level.size())); !st)
      return std::unexpected(st.error());
    failed.clear();
    parents.clear();
    for (std::uint64_t c : level) {
      if (test(c)) {
        result.push_back(c);
      } else {
        failed.insert(c);
        parents.push_back(c);
      }
    }
    next.clear();
    for (std::uint64_t c : parents) {
      for (int e = 64 - leadingZeros(c); e < n; ++e) {
        const std::uint64_t cand = c | (std::uint64_t{1} << e);
        if (auto st = spend(b, popcount(cand) + 1); !st) return std::unexpected(st.error());
        bool keep = true;
        for (std::uint64_t r = cand; r != 0 && keep; r &= r - 1)
          keep = failed.contains(cand & ~(r & -r));
        if (keep) next.push_back(cand);
      }
    }
    level.swap(next);
  }
  return result;
}

Result<std::vector<std::uint64_t>> minimalSets(std::vector<std::uint64_t>& sets, budget* b) {
  const auto m = static_cast<std::int64_t>(sets.size());
  if (m > 0) {
    const std::int64_t log2m = 63 - std::countl_zero(static_cast<std::uint64_t>(m));
    if (auto st = spend(b, m * (log2m + 2)); !st) return std::unexpected(st.error());
  }
  std::sort(sets.begin(), sets.end(), [](std::uint64_t a, std::uint64_t c) { return less(a, c); });
  std::vector<std::uint64_t> kept;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::uint64_t s = sets[i];
    if (i > 0 && s == sets[i - 1]) continue;
    if (auto st = spend(b, static_cast<std::int64_t>(kept.size()) + 1); !st)
      return std::unexpected(st.error());
    bool covered = false;
    for (std::uint64_t k : kept) {
      if ((k & s) == k) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(s);
  }
  return kept;
}

Result<std::vector<std::uint64_t>> minimalTransversals(const std::vector<std::uint64_t>& sets,
                                                       budget* b) {
  std::vector<std::uint64_t> t{0};
  std::vector<std::uint64_t> grown;
  for (std::uint64_t a : sets) {
    grown.clear();
    for (std::uint64_t x : t) {
      if ((x & a) != 0) {
        grown.push_back(x);
        continue;
      }
      for (std::uint64_t r = a; r != 0; r &= r - 1) grown.push_back(x | (r & -r));
    }
    if (auto st = spend(b, static_cast<std::int64_t>(grown.size())); !st)
      return std::unexpected(st.error());
    auto next = minimalSets(grown, b);
    if (!next) return std::unexpected(next.error());
    t = std::move(*next);
  }
  return t;
}

}  // namespace resk
