#include "resk/fastsearch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace resk {
namespace {

using Sets = std::vector<std::uint64_t>;

// The count tests as the level-wise route runs them, scanning every group.
Sets slowRelaxations(int n, std::int64_t maxSize, const std::vector<pcount>& pc, std::int64_t f) {
  auto test = [&](std::uint64_t s) {
    std::int64_t sum = 0;
    for (const pcount& p : pc) sum += (p.mask & ~s) == 0 ? p.n : 0;
    return sum >= f;
  };
  return *levelwise(n, maxSize, static_cast<std::int64_t>(pc.size()), nullptr, test);
}
Sets slowConflicts(int n, std::int64_t maxSize, const std::vector<pcount>& pc, std::int64_t f) {
  auto test = [&](std::uint64_t s) {
    std::int64_t sum = 0;
    for (const pcount& p : pc) sum += (p.mask & s) == 0 ? p.n : 0;
    return sum < f;
  };
  return *levelwise(n, maxSize, static_cast<std::int64_t>(pc.size()), nullptr, test);
}

// Random groups over n constraints: each constraint violated with its own
// rate, so that some are nearly always met and some nearly never, as in a
// real query; distinct masks, sizes 1..30.
std::vector<pcount> randomGroups(std::mt19937_64& rng, int n, int groups) {
  std::vector<double> rate(static_cast<std::size_t>(n));
  for (double& r : rate) r = std::uniform_real_distribution<double>(0.02, 0.7)(rng);
  std::vector<pcount> pc;
  std::vector<std::uint64_t> seen;
  for (int k = 0; k < groups * 2 && static_cast<int>(pc.size()) < groups; ++k) {
    std::uint64_t m = 0;
    for (int i = 0; i < n; ++i)
      if (std::bernoulli_distribution(rate[static_cast<std::size_t>(i)])(rng)) m |= std::uint64_t{1} << i;
    if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
    seen.push_back(m);
    pc.push_back({m, 1 + static_cast<std::int64_t>(rng() % 30)});
  }
  return pc;
}

// The fast searches find exactly what the level-wise searches find with an
// unlimited budget, over narrow and wide queries, any size limit, and
// thresholds from 2 to most of the items (small group lists take the scans,
// larger ones the tables).
TEST(FastSearchTest, AgreesWithLevelwise) {
  std::mt19937_64 rng(17);
  struct Shape {
    int rounds, nLo, nHi, groupsHi;
    std::int64_t maxSizeLo, maxSizeHi;  // 0 is no limit
  };
  const Shape shapes[] = {
      {300, 1, 10, 60, 0, 4},     // tables over every subset
      {60, 8, 14, 400, 0, 6},     // tables, some up to a size and scans above
      {40, 14, 20, 3, 4, 6},      // too few groups for tables: scans
      {10, 20, 24, 2500, 2, 4},   // wide queries, tables over unions of parts
  };
  for (const Shape& sh : shapes) {
    for (int round = 0; round < sh.rounds; ++round) {
      const int n = sh.nLo + static_cast<int>(rng() % static_cast<unsigned>(sh.nHi - sh.nLo + 1));
      const int groups = 1 + static_cast<int>(rng() % static_cast<unsigned>(sh.groupsHi));
      std::vector<pcount> pc = randomGroups(rng, n, groups);
      std::int64_t live = 0;
      for (const pcount& p : pc) live += p.n;
      const std::int64_t maxSize =
          sh.maxSizeLo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(sh.maxSizeHi - sh.maxSizeLo + 1));
      const std::int64_t f = 2 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(live));
      SCOPED_TRACE(testing::Message() << "n " << n << " groups " << pc.size() << " maxSize " << maxSize
                                      << " f " << f);
      auto r = fastRelaxations(n, maxSize, pc, f, nullptr);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, slowRelaxations(n, maxSize, pc, f));
      auto k = fastConflicts(n, maxSize, pc, f, nullptr);
      ASSERT_TRUE(k);
      EXPECT_EQ(*k, slowConflicts(n, maxSize, pc, f));
    }
  }
}

// Each search is charged and stops with ErrTooComplex when the budget runs
// out, also while building its tables.
TEST(FastSearchTest, BudgetBoundsTheSearch) {
  std::mt19937_64 rng(5);
  const std::vector<pcount> pc = randomGroups(rng, 12, 300);
  for (std::int64_t units : {1, 100, 10'000}) {
    SCOPED_TRACE(units);
    budget b = newBudget(units);
    auto k = fastConflicts(12, 0, pc, 50, &b);
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().Is(ErrTooComplex));
    budget c = newBudget(units);
    auto r = fastRelaxations(12, 0, pc, 1'000'000, &c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTooComplex));
  }
}

}  // namespace
}  // namespace resk
