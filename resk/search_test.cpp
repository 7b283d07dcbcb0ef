#include "resk/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace resk {
namespace {

using Sets = std::vector<std::uint64_t>;

constexpr std::uint64_t set(std::initializer_list<int> members) {
  std::uint64_t s = 0;
  for (int m : members) s |= std::uint64_t{1} << m;
  return s;
}

TEST(SearchTest, SetOperations) {
  EXPECT_EQ(popcount(set({0, 5, 63})), 3);
  EXPECT_EQ(leadingZeros(0), 64);
  EXPECT_EQ(leadingZeros(set({2})), 61);
  EXPECT_EQ(trailing(set({3, 9})), 3);
  EXPECT_EQ(indexes(set({9, 0, 63})), (std::vector<std::int64_t>{0, 9, 63}));
}

TEST(SearchTest, CanonicalOrder) {
  struct Case {
    std::uint64_t a, b;
    bool want;
  };
  const Case cases[] = {
      {set({2}), set({0, 3}), true},
      {set({0, 3}), set({1, 2}), true},
      {set({1, 2}), set({0, 1, 2}), true},
      {set({0, 3}), set({2}), false},
      {set({1, 2}), set({0, 3}), false},
      {set({0, 2, 5}), set({0, 3, 4}), true},
      {set({0, 63}), set({1, 2}), true},
      {set({1, 2}), set({1, 2}), false},
      {0, set({0}), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.a << " vs " << tc.b);
    EXPECT_EQ(less(tc.a, tc.b), tc.want);
  }
}

TEST(SearchTest, Budget) {
  EXPECT_EQ(newBudget(0).left, 20'000'000);
  EXPECT_EQ(newBudget(-1).left, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(newBudget(7).left, 7);
  budget b = newBudget(5);
  EXPECT_TRUE(spend(&b, 5));  // exactly zero left is not exhaustion
  auto st = spend(&b, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTooComplex));
  EXPECT_EQ(st.error().Msg(), "resk: too complex");
  EXPECT_FALSE(spend(&b, 0));  // stays spent
  EXPECT_TRUE(spend(nullptr, 1'000'000));
}

TEST(SearchTest, LevelwiseNoConstraints) {
  budget b = newBudget(1);
  auto r = levelwise(0, 0, 10, &b, [](std::uint64_t) { return true; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(b.left, 1);
}

TEST(SearchTest, LevelwiseTestsAndCharges) {
  struct Case {
    const char* name;
    std::int64_t maxSize;
    Sets tested;
    Sets want;
    std::int64_t charged;
  };
  const Sets singles = {set({0}), set({1}), set({2})};
  const Sets all = {set({0}), set({1}), set({2}), set({0, 1}), set({0, 2}), set({1, 2})};
  // groups = 2: level 1 costs 3*3 = 9, forming the three pairs 3*3 = 9,
  // level 2 costs 3*3 = 9, and forming {0,1,2} from {0,2}... is impossible
  // (no position above 2), so nothing more.
  const Case cases[] = {
      {"no limit", 0, all, {set({0, 1})}, 27},
      {"size 1 forms but does not test the pairs", 1, singles, {}, 18},
      {"negative size tries nothing", -1, {}, {}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sets tested;
    budget b = newBudget(1000);
    auto r = levelwise(3, tc.maxSize, 2, &b, [&](std::uint64_t s) {
      tested.push_back(s);
      return (s & set({0, 1})) == set({0, 1});
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tc.want);
    EXPECT_EQ(tested, tc.tested);
    EXPECT_EQ(1000 - b.left, tc.charged);
  }
}

TEST(SearchTest, LevelwiseRunsOutBeforeTestingPairs) {
  Sets tested;
  budget b = newBudget(10);
  auto r = levelwise(3, 0, 2, &b, [&](std::uint64_t s) {
    tested.push_back(s);
    return false;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooComplex));
  EXPECT_EQ(tested, (Sets{set({0}), set({1}), set({2})}));
  // Exactly enough for level 1 and the three pairs, but not their test.
  budget exact = newBudget(18);
  EXPECT_FALSE(levelwise(3, 0, 2, &exact, [](std::uint64_t) { return false; }));
  budget enough = newBudget(9 + 9 + 9 + 4);  // + the triple {0,1,2}, size 3
  auto ok = levelwise(3, 0, 2, &enough, [](std::uint64_t s) { return s == set({0, 1, 2}); });
  ASSERT_FALSE(ok);  // testing the triple needs 3 more
  budget full = newBudget(9 + 9 + 9 + 4 + 3);
  ok = levelwise(3, 0, 2, &full, [](std::uint64_t s) { return s == set({0, 1, 2}); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Sets{set({0, 1, 2})}));
  EXPECT_EQ(full.left, 0);
}

TEST(SearchTest, LevelwiseDropsCandidatesWithPassingSubsets) {
  // {0} passes, so {0,1} and {0,2} are never formed; {1,2} is tested.
  Sets tested;
  auto r = levelwise(3, 0, 0, nullptr, [&](std::uint64_t s) {
    tested.push_back(s);
    return (s & set({0})) != 0 || s == set({1, 2});
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Sets{set({0}), set({1, 2})}));
  EXPECT_EQ(tested, (Sets{set({0}), set({1}), set({2}), set({1, 2})}));
}

// Over 16 constraints the levels of three to five members hold thousands of
// sets, whose tests run on several threads: the sets passing a test of
// "holds one of a random family" are the family's minimal members, in
// canonical order, whatever the threads.
TEST(SearchTest, LevelwiseOverLargeLevels) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Sets family;
    for (int k = 0; k < 40; ++k) {
      std::uint64_t m = 0;
      for (int size = 3 + static_cast<int>(rng() % 4); popcount(m) < size;) m |= std::uint64_t{1} << (rng() % 16);
      family.push_back(m);
    }
    Sets want = family;
    want = *minimalSets(want, nullptr);
    const std::int64_t maxSize = round % 2 == 0 ? 0 : 5;
    std::erase_if(want, [&](std::uint64_t m) { return maxSize > 0 && popcount(m) > maxSize; });
    auto r = levelwise(16, maxSize, 0, nullptr, [&](std::uint64_t s) {
      return std::any_of(family.begin(), family.end(), [s](std::uint64_t m) { return (m & ~s) == 0; });
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
  }
}

TEST(SearchTest, MinimalSets) {
  Sets in = {set({0, 1}), set({1}), set({0, 1}), set({2, 3})};
  budget b = newBudget(100);
  auto r = minimalSets(in, &b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Sets{set({1}), set({2, 3})}));
  // 4 sets: 4*(2+2) = 16 for sorting; {1}: 1, {0,1}: 2, duplicate: 0,
  // {2,3}: 2 (one kept so far... two after {1} only: {0,1} was dropped).
  EXPECT_EQ(100 - b.left, 16 + 1 + 2 + 2);
  EXPECT_EQ(in, (Sets{set({1}), set({0, 1}), set({0, 1}), set({2, 3})}));  // sorted in place

  Sets empty;
  budget none = newBudget(1);
  auto e = minimalSets(empty, &none);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  EXPECT_EQ(none.left, 1);
}

TEST(SearchTest, MinimalSetsSortCharge) {
  const std::pair<int, std::int64_t> cases[] = {{1, 2}, {2, 6}, {3, 9}, {4, 16}, {8, 40}};
  for (auto [m, sortCharge] : cases) {
    SCOPED_TRACE(m);
    Sets in(static_cast<std::size_t>(m), set({0}));  // all equal: one walk charge
    budget b = newBudget(1000);
    ASSERT_TRUE(minimalSets(in, &b));
    EXPECT_EQ(1000 - b.left, sortCharge + 1);
  }
}

// The bitmap reduction gives minimalSets' answer: random lists over narrow
// unions (bitmap) and wide ones (pairwise), with duplicates and the empty set.
TEST(SearchTest, MinimalMasksAgreeWithMinimalSets) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int width = round % 4 == 0 ? 40 : 1 + round % 24;
    const std::size_t m = 1 + rng() % 300;
    Sets in;
    for (std::size_t k = 0; k < m; ++k) {
      std::uint64_t s = 0;
      for (int j = 0; j < width; ++j)
        if (rng() % 4 == 0) s |= std::uint64_t{1} << j;
      in.push_back(s);
    }
    if (round % 10 == 0) in.push_back(0);
    Sets copy = in;
    auto want = minimalSets(copy, nullptr);
    auto got = minimalMasks(in, nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  }
}

TEST(SearchTest, MinimalMasksCharges) {
  struct Case {
    const char* name;
    Sets in;
    std::int64_t charge;
  };
  const Case cases[] = {
      // Pairwise is cheaper: minimalSets' own charges, 6 + 1 + 2.
      {"two sets", {set({0}), set({1})}, 9},
      // Nine sets over 3 positions: sorting 9 * 5, the bitmap 4 * 1,
      // checking the sets 9 * 4 (40 where pairwise would be 45).
      {"nine over three",
       {set({0}), set({1}), set({2}), set({0, 1}), set({0, 2}), set({1, 2}), set({0, 1, 2}), set({0}),
        set({1})},
       45 + 4 + 36},
      {"none", {}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sets in = tc.in;
    budget b = newBudget(1000);
    ASSERT_TRUE(minimalMasks(in, &b));
    EXPECT_EQ(1000 - b.left, tc.charge);
    Sets tight = tc.in;
    if (tc.charge == 0) continue;
    budget t = newBudget(tc.charge - 1);
    auto r = minimalMasks(tight, &t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTooComplex));
  }
}

TEST(SearchTest, MinimalTransversals) {
  struct Case {
    const char* name;
    Sets in;
    Sets want;
  };
  const Case cases[] = {
      {"two overlapping", {set({0, 1}), set({1, 2})}, {set({1}), set({0, 2})}},
      {"empty list", {}, {0}},
      {"empty set", {0}, {}},
      {"empty set later", {set({0}), 0, set({1})}, {}},
      {"disjoint", {set({0}), set({1})}, {set({0, 1})}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = minimalTransversals(tc.in, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tc.want);
  }
}

TEST(SearchTest, MinimalTransversalsCharges) {
  // [{0,1},{1,2}]: step 1 builds [{0},{1}] (2) and reduces it (6 + 1 + 2);
  // step 2 builds [{0,1},{0,2},{1}] (3) and reduces it (9 + 1 + 2 + 2).
  const std::int64_t total = 2 + 9 + 3 + 14;
  budget b = newBudget(total);
  ASSERT_TRUE(minimalTransversals({set({0, 1}), set({1, 2})}, &b));
  EXPECT_EQ(b.left, 0);
  budget tight = newBudget(total - 1);
  auto r = minimalTransversals({set({0, 1}), set({1, 2})}, &tight);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooComplex));
}

}  // namespace
}  // namespace resk
