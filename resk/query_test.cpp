#include "resk/query.hpp"
#include "resk/query_testing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace resk {
namespace {

using Strs = std::vector<std::string>;
using Slots = std::vector<std::int32_t>;

Catalog numCat(std::vector<double> xs) {
  const std::vector<Attribute> attrs = {{"x", KindNumeric}};
  Catalog c = std::move(*Catalog::New(attrs));
  for (double x : xs) (void)c.Add({{"x", x}});
  return c;
}

Constraint le(double v) { return Constraint{"x", OpLe, v, {}, {}, {}}; }

Slots items(const group& g) { return Slots(g.items.begin(), g.items.end()); }

// A catalog of n items over attributes a0..a(k-1), each 0 or 1 at random,
// with a slot freed every 1 to `gaps` slots, and in cs the constraints
// "ai <= 0": nearly every item a mask of its own once n is large.
Catalog bitCatalog(int k, int n, unsigned seed, int gaps, std::vector<Constraint>& cs) {
  std::vector<Attribute> attrs;
  for (int i = 0; i < k; ++i) {
    attrs.push_back({"a" + std::to_string(i), KindNumeric});
    cs.push_back(Constraint{attrs.back().Name, OpLe, 0, {}, {}, {}});
  }
  Catalog c = std::move(*Catalog::New(attrs));
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i) {
    Item it;
    for (const Attribute& a : attrs) it.emplace_back(a.Name, static_cast<double>(rng() % 2));
    EXPECT_TRUE(c.Add(it));
  }
  for (int i = 0; i < n; i += 1 + static_cast<int>(rng() % static_cast<unsigned>(gaps))) EXPECT_TRUE(c.Remove(i));
  return c;
}

TEST(QueryTest, NoConstraints) {
  Catalog c = numCat({1, 2, 3});
  auto q = newQuery(c, {});
  ASSERT_TRUE(q);
  ASSERT_EQ(q->glist.size(), 1u);
  EXPECT_EQ(q->glist[0].mask, 0u);
  EXPECT_EQ(items(q->glist[0]), (Slots{0, 1, 2}));

  Catalog empty = numCat({});
  auto e = newQuery(empty, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->glist.empty());
  EXPECT_EQ(e->groupOf(0), maskIndex::kFree);
}

TEST(QueryTest, GroupsInOrderOfLowestSlot) {
  Catalog c = numCat({1, 5, 1});
  const Constraint cs[] = {le(2)};
  auto q = newQuery(c, cs);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->glist.size(), 2u);
  EXPECT_EQ(q->glist[0].mask, 0u);
  EXPECT_EQ(items(q->glist[0]), (Slots{0, 2}));
  EXPECT_EQ(q->glist[1].mask, 1u);
  EXPECT_EQ(items(q->glist[1]), (Slots{1}));
  EXPECT_EQ(q->groupOf(1), 1u);
  EXPECT_EQ(q->groupOf(0), 0u);
  EXPECT_EQ(q->groupOf(2), maskIndex::kFree);
}

TEST(QueryTest, ConstraintCountLimit) {
  Catalog c = numCat({1, 100});
  std::vector<Constraint> cs(65, le(50));
  auto q = newQuery(c, cs);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Msg(), "query has 65 constraints, the maximum is 64");
  cs.pop_back();
  cs.back() = le(200);  // constraint 63 is met by both items
  cs[0] = Constraint{"x", OpGe, 50, {}, {}, {}};
  q = newQuery(c, cs);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->glist.size(), 2u);
  const std::uint64_t all62 = (std::uint64_t{1} << 63) - 2;  // bits 1..62
  EXPECT_EQ(q->glist[0].mask, 1u);        // item 1 violates only >= 50
  EXPECT_EQ(q->glist[1].mask, all62);     // item 100 violates 1..62
  cs.back() = le(50);
  q = newQuery(c, cs);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->glist[1].mask, all62 | (std::uint64_t{1} << 63));
}

TEST(QueryTest, ConstraintErrors) {
  Catalog c = numCat({1});
  struct Case {
    std::vector<Constraint> cs;
    std::string want;
  };
  const Case cases[] = {
      {{Constraint{"y", OpLe, 1, {}, {}, {}}}, "constraint 0: unknown attribute \"y\""},
      {{le(1), Constraint{"x", OpAllOf, 0, {}, {}, {"a"}}},
       "constraint 1: constraint on \"x\": operator ALL OF is not valid on a numeric attribute"},
      {{le(1), le(2), Constraint{"x", OpIn, 0, {}, {}, {}}}, "constraint 2: constraint on \"x\": empty list"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto q = newQuery(c, tc.cs);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Msg(), tc.want);
  }
}

TEST(QueryTest, FreedSlotsInNoGroup) {
  Catalog c = numCat({1, 5, 1, 7, 2});
  ASSERT_TRUE(c.Remove(0));
  ASSERT_TRUE(c.Remove(3));
  const Constraint cs[] = {le(2)};
  auto q = newQuery(c, cs);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->glist.size(), 2u);
  EXPECT_EQ(q->glist[0].mask, 1u);
  EXPECT_EQ(items(q->glist[0]), (Slots{1}));
  EXPECT_EQ(items(q->glist[1]), (Slots{2, 4}));
}

void checkChunkings(const Catalog& c, const std::vector<Constraint>& cs);

// A catalog several times the parallel threshold, with freed slots and runs
// of equal masks, grouped in 1, 2, 3 and 7 chunks: glist order and item
// lists must not depend on the chunking.
TEST(QueryTest, ParallelEqualsSingleChunk) {
  const std::vector<Attribute> attrs = {
      {"n", KindNumeric}, {"m", KindNumeric}, {"t", KindText}, {"s", KindSet}};
  Catalog c = std::move(*Catalog::New(attrs));
  std::mt19937 rng(42);
  const int kItems = 200'000;
  for (int i = 0; i < kItems; ++i) {
    Item it;
    // Long runs in the first half, noise in the second; a group that only
    // starts late in the catalog (n above 990 only past slot 150,000).
    const int r = i < kItems / 2 ? (i / 5000) % 7 : static_cast<int>(rng() % 100);
    it.emplace_back("n", i > 150'000 && rng() % 100 == 0 ? 995.0 : static_cast<double>(r));
    if (rng() % 20) it.emplace_back("m", static_cast<double>(rng() % 50));
    it.emplace_back("t", "c" + std::to_string(rng() % 6));
    Strs set;
    for (int k = rng() % 4; k > 0; --k) set.push_back("s" + std::to_string(rng() % 8));
    it.emplace_back("s", set);
    ASSERT_TRUE(c.Add(it));
  }
  for (int i = 0; i < kItems; i += 1 + static_cast<int>(rng() % 37)) ASSERT_TRUE(c.Remove(i));
  const std::vector<Constraint> few = {
      Constraint{"n", OpLe, 3, {}, {}, {}},
      Constraint{"m", OpIn, 0, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {}},
      Constraint{"t", OpNotIn, 0, {}, {}, {"c1", "c2"}},
      Constraint{"s", OpAnyOf, 0, {}, {}, {"s1", "s3"}},
      Constraint{"n", OpLe, 990, {}, {}, {}},
  };
  // Too many constraints for a table indexed by the mask: groups are found
  // by hashing.
  std::vector<Constraint> many = few;
  for (int k = 0; k < 10; ++k) many.push_back(Constraint{"m", OpGe, 5.0 * k, {}, {}, {}});
  for (const auto& cs : {few, many}) {
    SCOPED_TRACE(cs.size());
    checkChunkings(c, cs);
  }
}

// Nearly every item has a mask of its own: the hash grouping runs out of
// room and starts over with more, in one chunk as in twenty.
TEST(QueryTest, GroupsOutgrowingTheirTable) {
  std::vector<Constraint> cs;
  const Catalog c = bitCatalog(17, 40'000, 7, 11, cs);
  auto q = newQuery(c, cs, 1);
  ASSERT_TRUE(q);
  EXPECT_GT(q->glist.size(), 20'000u);
  checkChunkings(c, cs);
}

// Builds the query in one chunk, then in several and in concurrent builds;
// every build must give the same glist and item lists.
void checkChunkings(const Catalog& c, const std::vector<Constraint>& cs) {
  auto one = newQuery(c, cs, 1);
  ASSERT_TRUE(one);
  std::int64_t total = 0;
  for (const group& g : one->glist) {
    total += static_cast<std::int64_t>(g.items.size());
    for (std::int32_t s : g.items) ASSERT_TRUE(c.Alive(s));
  }
  EXPECT_EQ(total, c.Len());
  EXPECT_GT(one->glist.size(), 16u);
  auto same = [&](const Query& q) {
    ASSERT_EQ(q.glist.size(), one->glist.size());
    for (std::size_t g = 0; g < q.glist.size(); ++g) {
      ASSERT_EQ(q.glist[g].mask, one->glist[g].mask) << g;
      ASSERT_EQ(items(q.glist[g]), items(one->glist[g])) << g;
      ASSERT_EQ(q.groupOf(q.glist[g].mask), g);
    }
  };
  // 20 chunks is more than the parked workers: the build makes its own.
  for (int chunks : {0, 2, 3, 7, 20, 2}) {
    SCOPED_TRACE(chunks);
    auto q = newQuery(c, cs, chunks);
    ASSERT_TRUE(q);
    same(*q);
  }
  // Lists made afterwards for some groups only, as an analysis asks for
  // them: the same lists for those, none for the others. Every other group
  // holds many of the items, every sixteenth few.
  for (auto [chunks, stride] : {std::pair{1, 2}, {3, 2}, {1, 16}, {3, 16}}) {
    SCOPED_TRACE(testing::Message() << chunks << " chunks, stride " << stride);
    auto q = compileQuery(c, cs);
    ASSERT_TRUE(q);
    q->regroup(chunks);
    std::vector<char> want(q->glist.size());
    for (std::size_t g = 1; g < want.size(); g += stride) want[g] = 1;
    q->list(want);
    ASSERT_EQ(q->glist.size(), one->glist.size());
    for (std::size_t g = 0; g < q->glist.size(); ++g) {
      ASSERT_EQ(q->glist[g].mask, one->glist[g].mask) << g;
      ASSERT_EQ(q->glist[g].size, one->glist[g].size) << g;
      ASSERT_EQ(items(q->glist[g]), want[g] ? items(one->glist[g]) : Slots{}) << g;
    }
  }
  // Builds running at once: one gets the parked workers, the others run
  // their chunks on their own thread, and none sees another's chunks.
  std::vector<std::optional<Query>> got(3);
  {
    std::vector<std::jthread> ts;
    for (std::size_t k = 0; k < got.size(); ++k)
      ts.emplace_back([&, k] {
        for (int rep = 0; rep < 4; ++rep) {
          auto q = newQuery(c, cs, 2 + static_cast<int>(k));
          if (q) got[k] = std::move(*q);
        }
      });
  }
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(got[k].has_value());
    same(*got[k]);
  }
}

// Lists of a few groups among thousands, as the table indexed by the mask
// numbers them (groups past 512 share a filter bit with earlier ones), with
// freed slots: the same lists as a full build, none for the others.
TEST(QueryTest, FewListedAmongManyGroups) {
  std::vector<Constraint> cs;
  const Catalog c = bitCatalog(12, 30'000, 5, 9, cs);
  auto full = newQuery(c, cs, 1);
  ASSERT_TRUE(full);
  ASSERT_GT(full->glist.size(), 2048u);
  for (int chunks : {1, 2}) {
    SCOPED_TRACE(chunks);
    auto q = compileQuery(c, cs);
    ASSERT_TRUE(q);
    q->regroup(chunks);
    std::vector<char> want(q->glist.size());
    for (std::size_t g = 3; g < want.size(); g += 97) want[g] = 1;
    q->list(want);
    ASSERT_EQ(q->glist.size(), full->glist.size());
    for (std::size_t g = 0; g < q->glist.size(); ++g)
      ASSERT_EQ(items(q->glist[g]), want[g] ? items(full->glist[g]) : Slots{}) << g;
  }
}

// Masks computed block by block agree with violated slot by slot, for every
// mask word width (up to 8, up to 16 and more constraints) and both ways of
// finding groups (the table indexed by the mask up to 12 constraints).
TEST(QueryTest, MasksMatchViolated) {
  Catalog c = numCat({});
  std::mt19937 rng(3);
  for (int i = 0; i < 5000; ++i) (void)c.Add({{"x", static_cast<double>(rng() % 10)}});
  for (int i = 0; i < 5000; i += 7) ASSERT_TRUE(c.Remove(i));
  std::vector<Constraint> all;
  // x <= 9 .. 5 and x != 0 .. 4 in turn: x = 5 always matches.
  for (int k = 0; k < 10; ++k) {
    all.push_back(le(9.0 - k / 2));
    all.push_back(Constraint{"x", OpNe, static_cast<double>(k % 5), {}, {}, {}});
  }
  for (std::size_t n : {3u, 8u, 9u, 12u, 13u, 16u, 17u, 20u}) {
    SCOPED_TRACE(n);
    const std::vector<Constraint> cs(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    auto q = newQuery(c, cs);
    ASSERT_TRUE(q);
    std::int64_t total = 0;
    for (const group& g : q->glist) {
      total += static_cast<std::int64_t>(g.items.size());
      for (std::int32_t s : g.items) {
        std::uint64_t want = 0;
        for (std::size_t i = 0; i < cs.size(); ++i)
          if (q->cs[i].violated(s)) want |= std::uint64_t{1} << i;
        ASSERT_EQ(g.mask, want) << s;
      }
    }
    EXPECT_EQ(total, c.Len());
    auto quick = compileQuery(c, cs);
    ASSERT_TRUE(quick);
    const std::size_t g = q->groupOf(0);
    ASSERT_NE(g, maskIndex::kFree);
    EXPECT_EQ(quick->quickMatching(), static_cast<std::int64_t>(q->glist[g].items.size()));
  }
}

}  // namespace
}  // namespace resk
