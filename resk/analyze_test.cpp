/*
 * Checks the catalog's constraint analysis in two ways: on small hand-built catalogs whose answers
 * can be worked out by eye, and on random ones whose answers are recomputed from the definitions
 * by enumerating subsets. The random tests build a catalog and a parallel list of plain rows from
 * the same draws, give the catalog to Analyze and the rows to reference, and compare the results
 * field by field through the expectSame overloads. Rows must stay in slot order, because previews
 * and why-not entries name slots. The generators have fixed seeds, so a failing round, shown by
 * its trace, can be repeated.
 */
#include "resk/analyze.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "resk/query_testing.hpp"
#include "resk/search.hpp"

namespace resk {
namespace {

using Strs = std::vector<std::string>;
using Ints = std::vector<std::int64_t>;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Constraint is filled by position: attribute, operator, number, text, list of numbers, list of
// texts. A new field in the middle would silently shift the values in every such initializer here.
Constraint num(const char* a, Op op, double v) { return Constraint{a, op, v, {}, {}, {}}; }
Constraint text(const char* a, Op op, std::string v) { return Constraint{a, op, 0, v, {}, {}}; }

Catalog newCat() {
  const std::vector<Attribute> attrs = {
      {"price", KindNumeric}, {"size", KindNumeric}, {"colour", KindText}, {"tags", KindSet}};
  // The result of New is dereferenced unchecked, which holds as long as this fixed attribute list
  // stays valid.
  return std::move(*Catalog::New(attrs));
}

// A missing number is passed as NaN, while a null colour leaves the attribute out of the item
// altogether. The assertion returns from this helper only, so a failed Add marks the test as
// failed but lets it run on.
void add(Catalog& c, double price, const char* colour, double size = kNan) {
  Item it{{"price", price}, {"size", size}};
  if (colour) it.emplace_back("colour", std::string(colour));
  ASSERT_TRUE(c.Add(it));
}

// Two items: one violating only A (price <= 10), one only B (colour = red).
Catalog twoItems() {
  // With kAB the violation masks are 0b01 for the first item (50 is above 10, but it is red) and
  // 0b10 for the second (5 is fine, blue is not). No item meets both constraints, so Matching is
  // 0.
  Catalog c = newCat();
  add(c, 50, "red");
  add(c, 5, "blue");
  return c;
}
const std::vector<Constraint> kAB = {num("price", OpLe, 10), text("colour", OpEq, "red")};

// Keeps the order of the answer, so comparing with a literal list checks the canonical order of
// the conflicts as well as their members.
std::vector<Ints> conflicts(const Analysis& a) {
  std::vector<Ints> out;
  for (const Conflict& c : a.MCS) out.push_back(c.Constraints);
  return out;
}
// Gives one list per entry of GRS, not per distinct set: a set with two bounds that can each be
// adapted alone shows up twice.
std::vector<Ints> relaxed(const Analysis& a) {
  std::vector<Ints> out;
  for (const GlobalRelaxation& g : a.GRS) {
    Ints members;
    for (const Relaxation& r : g.Changes) members.push_back(r.Constraint);
    out.push_back(members);
  }
  return out;
}

TEST(AnalyzeTest, OptionErrorsInOrder) {
  Catalog c = twoItems();
  struct Case {
    Options opt;
    std::string want;
  };
  // The second case has two faults at once, a bad MinItems and a bad Order, and expects the
  // message for MinItems. That pins the order in which the options are checked.
  const Case cases[] = {
      {{-1, 0, 0, OrderCanonical}, "MinItems must be >= 1"},
      {{-1, 0, 0, static_cast<Order>(2)}, "MinItems must be >= 1"},
      {{1, 0, 0, static_cast<Order>(2)}, "unknown Order 2"},
      {{3, 0, 0, OrderCanonical},
       "the catalog has 2 items, fewer than MinItems = 3: nothing can be relaxed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto a = c.Analyze(kAB, tc.opt);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Msg(), tc.want);
  }
  // Here the constraint and MinItems are both bad and the constraint's message must win, so the
  // query is checked before the options.
  const std::vector<Constraint> bad = {num("nope", OpLe, 1)};
  auto a = c.Analyze(bad, {-1, 0, 0, OrderCanonical});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Msg(), "constraint 0: unknown attribute \"nope\"");
}

TEST(AnalyzeTest, CatalogTooSmall) {
  Catalog empty = newCat();
  // Default options carry MinItems 0, which stands for 1; the message shows the threshold after
  // that replacement.
  auto a = empty.Analyze({}, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Msg(), "the catalog has 0 items, fewer than MinItems = 1: nothing can be relaxed");

  Catalog c = twoItems();
  // Without constraints both items match, so a threshold of 2 is met exactly. A threshold of 3
  // exceeds the catalog and fails, since no relaxation could reach it.
  auto all = c.Analyze({}, {2, 0, 0, OrderCanonical});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Success);
  EXPECT_EQ(all->Matching, 2);
  auto more = c.Analyze({}, {3, 0, 0, OrderCanonical});
  ASSERT_FALSE(more);
}

TEST(AnalyzeTest, SuccessUsesNoBudget) {
  Catalog c = twoItems();
  const std::vector<Constraint> cs = {num("price", OpLe, 100)};
  // A budget of one unit would run out in a search (BudgetBoundaries shows two such items needing
  // 17 or 18), so success here shows that a query already meeting the threshold returns before any
  // work is charged.
  auto a = c.Analyze(cs, {2, 0, 1, OrderCanonical});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Success);
  EXPECT_EQ(a->Matching, 2);
  EXPECT_TRUE(a->GRS.empty());
  EXPECT_TRUE(a->MCS.empty());
}

TEST(AnalyzeTest, TwoRoutes) {
  Catalog c = twoItems();
  auto one = c.Analyze(kAB, {1, 0, -1, OrderCanonical});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Success);
  EXPECT_EQ(one->Matching, 0);
  // For a threshold of 1, dropping either constraint admits one item, so {0} and {1} are both
  // minimal. Keeping both admits none while keeping one admits an item, hence the single conflict
  // {0,1}.
  EXPECT_EQ(relaxed(*one), (std::vector<Ints>{{0}, {1}}));
  EXPECT_EQ(conflicts(*one), (std::vector<Ints>{{0, 1}}));
  auto two = c.Analyze(kAB, {2, 0, -1, OrderCanonical});
  ASSERT_TRUE(two);
  // For a threshold of 2 either constraint alone is already too strict: each keeps just one of the
  // two items. Both must therefore be relaxed together, and each is a conflict by itself.
  EXPECT_EQ(relaxed(*two), (std::vector<Ints>{{0, 1}}));
  EXPECT_EQ(two->GRS[0].Results, 2);
  EXPECT_EQ(conflicts(*two), (std::vector<Ints>{{0}, {1}}));
}

// The exact budget boundaries: the dual route charges the reduction of the
// group masks (9 units here: sorting 6, filtering 3) and the transversal
// search (8), the level-wise route both searches (12 + 6).
TEST(AnalyzeTest, BudgetBoundaries) {
  Catalog c = twoItems();
  struct Case {
    std::int64_t minItems, maxWork;
    bool ok;
  };
  // Each passing budget is paired with one that is a single unit short: 9 + 8 = 17 for one item,
  // 12 + 6 = 18 for two. Budgets of 9 and 12 cover exactly the first stage and must still fail in
  // the second.
  const Case cases[] = {{1, 17, true}, {1, 16, false}, {1, 9, false}, {2, 18, true},
                        {2, 17, false}, {2, 12, false}, {2, 1, false}, {1, 1, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.minItems << " items, work " << tc.maxWork);
    auto a = c.Analyze(kAB, {tc.minItems, 0, tc.maxWork, OrderCanonical});
    ASSERT_EQ(a.has_value(), tc.ok);
    if (tc.ok) continue;
    EXPECT_TRUE(a.error().Is(ErrTooComplex));
    EXPECT_EQ(a.error().Msg(),
              "resk: too complex: the query has too many conflicting combinations of constraints to "
              "explain; use fewer constraints or a smaller maxSize");
  }
}

// Many distinct violation patterns that all contain constraint 0: the
// answer is tiny (relax {0}, conflict {0}), and so is the transversal
// search (4 units), but reducing the 32 patterns to the minimal one is work
// too, and a small budget runs out there.
TEST(AnalyzeTest, ReducingManyPatternsIsCharged) {
  std::vector<Attribute> attrs;
  std::vector<Constraint> cs;
  for (int j = 0; j < 6; ++j) {
    attrs.push_back({"a" + std::to_string(j), KindNumeric});
    cs.push_back(Constraint{"a" + std::to_string(j), OpLe, 0, {}, {}, {}});
  }
  Catalog c = std::move(*Catalog::New(attrs));
  for (int k = 0; k < 32; ++k) {
    // Bit 0 is set in each pattern and k fills bits 1 to 5, so k = 5 gives 0b001011, a violation
    // of constraints 0, 1 and 3. The pattern for k = 0 is {0} alone, which is a subset of the
    // other 31 and the one that survives the reduction.
    const int pattern = 1 | (k << 1);
    Item it;
    // A set bit becomes the value 1, which violates \"<= 0\", and a clear bit becomes 0, which
    // meets it. The item's violation mask is therefore exactly the pattern.
    for (int j = 0; j < 6; ++j) it.emplace_back(attrs[j].Name, static_cast<double>((pattern >> j) & 1));
    ASSERT_TRUE(c.Add(it));
  }
  // Sorting 32 sets costs 32 * 7, the subset bitmap over 6 positions 7,
  // checking the sets 32 * 7: 455, then 4 for the transversals.
  struct Case {
    std::int64_t maxWork;
    bool ok;
  };
  // 455 + 4 = 459 is the smallest budget that suffices, so 458 must fail. Budgets of 50 and 5 run
  // out inside the reduction.
  const Case cases[] = {{-1, true}, {459, true}, {458, false}, {50, false}, {5, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.maxWork);
    auto a = c.Analyze(cs, {1, 0, tc.maxWork, OrderCanonical});
    ASSERT_EQ(a.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_TRUE(a.error().Is(ErrTooComplex));
      continue;
    }
    EXPECT_EQ(relaxed(*a), (std::vector<Ints>{{0}}));
    EXPECT_EQ(conflicts(*a), (std::vector<Ints>{{0}}));
  }
}

TEST(AnalyzeTest, SizeFilter) {
  // Every item violates two constraints, so every relaxation set has two.
  Catalog c = newCat();
  add(c, 50, "blue", 1);
  add(c, 60, "green", 2);
  // Both items violate all three constraints: 50 and 60 are above 10, neither is red, and sizes 1
  // and 2 are below 5. The one minimal relaxation set is thus {0,1,2}, while each constraint alone
  // already leaves no item and is a conflict.
  const std::vector<Constraint> cs = {num("price", OpLe, 10), text("colour", OpEq, "red"),
                                      num("size", OpGe, 5)};
  // MaxSize 1 drops the set of three, leaving GRS empty without an error, and keeps the conflicts,
  // which have one member each.
  auto a = c.Analyze(cs, {1, 1, -1, OrderCanonical});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Success);
  EXPECT_TRUE(a->GRS.empty());
  EXPECT_EQ(conflicts(*a), (std::vector<Ints>{{0}, {1}, {2}}));
  // A negative size is no limit on either route.
  for (std::int64_t f : {1, 2}) {
    SCOPED_TRACE(f);
    auto neg = c.Analyze(cs, {f, -3, -1, OrderCanonical});
    auto zero = c.Analyze(cs, {f, 0, -1, OrderCanonical});
    ASSERT_TRUE(neg);
    ASSERT_TRUE(zero);
    EXPECT_FALSE(neg->GRS.empty());
    EXPECT_EQ(relaxed(*neg), relaxed(*zero));
    EXPECT_EQ(conflicts(*neg), conflicts(*zero));
  }
}

TEST(AnalyzeTest, CostOrderIsStable) {
  // Constraint 0 (colour) is only clearable (cost 1); constraint 1 (price
  // <= 10) adapts to 20 at cost 10/90. Both are relaxation sets alone.
  Catalog c = newCat();
  // The price column runs from 5 to 100, a range of 95. Moving the bound from 10 to the cheapest
  // red item at 20 therefore costs 10/95, far below the 1 charged for clearing the colour
  // constraint.
  add(c, 5, "blue");
  add(c, 20, "red");
  add(c, 100, "red");
  const std::vector<Constraint> cs = {text("colour", OpEq, "red"), num("price", OpLe, 10)};
  auto canon = c.Analyze(cs, {1, 0, -1, OrderCanonical});
  ASSERT_TRUE(canon);
  ASSERT_EQ(relaxed(*canon), (std::vector<Ints>{{0}, {1}}));
  auto cost = c.Analyze(cs, {1, 0, -1, OrderCost});
  ASSERT_TRUE(cost);
  ASSERT_EQ(relaxed(*cost), (std::vector<Ints>{{1}, {0}}));
  EXPECT_DOUBLE_EQ(cost->GRS[0].Cost, 10.0 / 95.0);
  EXPECT_EQ(cost->GRS[0].Changes[0].Value, 20);
  // One result: 20 is within the new bound, 100 is beyond it, and the blue item at 5 still fails
  // the colour constraint, which stays in force.
  EXPECT_EQ(cost->GRS[0].Results, 1);
  // Conflict {0,1}: local relaxations reorder by cost too.
  ASSERT_EQ(cost->MCS.size(), 1u);
  EXPECT_EQ(cost->MCS[0].Constraints, (Ints{0, 1}));
  ASSERT_EQ(cost->MCS[0].Local.size(), 2u);
  EXPECT_EQ(cost->MCS[0].Local[0].Constraint, 1);
  EXPECT_EQ(cost->MCS[0].Local[1].Constraint, 0);
  EXPECT_EQ(canon->MCS[0].Local[0].Constraint, 0);

  // Equal costs keep the canonical order.
  Catalog d = newCat();
  add(d, 5, "blue", 1);
  add(d, 50, "red", 9);
  // The two constraints contradict each other, so the blue item violates the first and the red
  // item the second. Neither can be adapted, both cost 1, and a sort that is not stable could swap
  // them.
  const std::vector<Constraint> ties = {text("colour", OpEq, "red"), text("colour", OpNe, "red")};
  auto t = d.Analyze(ties, {1, 0, -1, OrderCost});
  ASSERT_TRUE(t);
  EXPECT_EQ(relaxed(*t), (std::vector<Ints>{{0}, {1}}));
}

// price <= 100 alone in the relaxation set; items within it priced 150, 120,
// 300 and one without a price; 80 lies outside (it violates colour).
Catalog priceCat() {
  // Under kPrice the first four items violate price alone, the one without a price included,
  // because a missing value violates a bound. The column's range is 80 to 300, the divisor 220 in
  // the costs below.
  Catalog c = newCat();
  add(c, 150, "red");
  add(c, 120, "red");
  add(c, 300, "red");
  add(c, kNan, "red");
  add(c, 80, "blue");
  return c;
}
const std::vector<Constraint> kPrice = {num("price", OpLe, 100), text("colour", OpEq, "red")};

TEST(AnalyzeTest, BoundAdaptsToTheFthValue) {
  Catalog c = priceCat();
  auto q = newQuery(c, kPrice);
  ASSERT_TRUE(q);
  // The first argument is a bit mask of constraints (1 is the set {0}), the second the threshold.
  // The prices that become reachable are 120, 150 and 300 in order, so two items need a bound of
  // 150 at a cost of (150 - 100) / 220.
  auto g = q->globalRelaxations(1, 2);
  ASSERT_EQ(g.size(), 1u);
  ASSERT_EQ(g[0].Changes.size(), 1u);
  EXPECT_TRUE(g[0].Changes[0].Adapt);
  EXPECT_EQ(g[0].Changes[0].Value, 150);
  EXPECT_DOUBLE_EQ(g[0].Cost, 50.0 / 220.0);
  EXPECT_EQ(g[0].Results, 2);

  // A bound at the column's largest value would hold back no priced item, so the constraint is
  // cleared instead. Clearing also admits the item without a price, which no bound can do, so the
  // count is 4 rather than 3.
  auto three = q->globalRelaxations(1, 3);  // v = 300 is the column's top
  ASSERT_EQ(three.size(), 1u);
  EXPECT_FALSE(three[0].Changes[0].Adapt);
  EXPECT_EQ(three[0].Changes[0].Value, 0);
  EXPECT_EQ(three[0].Cost, 1);
  EXPECT_EQ(three[0].Results, 4);

  auto a = c.Analyze(kPrice, {2, 0, -1, OrderCanonical});
  ASSERT_TRUE(a);
  ASSERT_EQ(relaxed(*a), (std::vector<Ints>{{0}}));
  EXPECT_EQ(a->GRS[0].Results, 2);
}

TEST(AnalyzeTest, BoundTiesAndDirection) {
  Catalog c = newCat();
  add(c, 120, "red");
  add(c, 120, "red");
  add(c, 150, "red");
  add(c, 10, "blue");
  auto q = newQuery(c, kPrice);
  ASSERT_TRUE(q);
  auto g = q->globalRelaxations(1, 1);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Changes[0].Value, 120);
  EXPECT_EQ(g[0].Results, 2);  // ties count

  const std::vector<Constraint> ge = {num("price", OpGe, 200), text("colour", OpEq, "red")};
  auto qg = newQuery(c, ge);
  ASSERT_TRUE(qg);
  // The predicate receives a violation mask and here accepts those with no bit other than bit 0.
  // That leaves out the blue item at 10, which violates both constraints, and the values
  // considered are 150, 120 and 120.
  auto [v, ok] = qg->bound(0, [](std::uint64_t m) { return (m & ~std::uint64_t{1}) == 0; }, 2);
  EXPECT_EQ(v, 120);  // descending: 150, 120, 120
  EXPECT_TRUE(ok);
  auto [v3, ok3] = qg->bound(0, [](std::uint64_t m) { return (m & ~std::uint64_t{1}) == 0; }, 3);
  EXPECT_EQ(v3, 120);
  EXPECT_TRUE(ok3);  // the column's smallest value is 10
  // The distance is |120 - 200| = 80 and the column's range is 150 - 10 = 140.
  EXPECT_DOUBLE_EQ(qg->adaptCost(0, 120), 80.0 / 140.0);
  // Accepting every mask brings in the item at 10. It is the fourth value in descending order and
  // also the column's smallest, so the value is returned with a false flag, meaning clear rather
  // than adapt.
  auto [v4, ok4] = qg->bound(0, [](std::uint64_t) { return true; }, 4);
  EXPECT_EQ(v4, 10);
  EXPECT_FALSE(ok4);
  // Only four items have a price, so there is no fifth value and the answer is 0 with a false
  // flag.
  auto [v5, ok5] = qg->bound(0, [](std::uint64_t) { return true; }, 5);
  EXPECT_EQ(v5, 0);
  EXPECT_FALSE(ok5);
}

TEST(AnalyzeTest, FlatColumnCostsOne) {
  Catalog c = newCat();
  add(c, 7, "blue");
  add(c, 7, "red");
  const std::vector<Constraint> cs = {num("price", OpLe, 1)};
  auto q = newQuery(c, cs);
  ASSERT_TRUE(q);
  // Smallest and largest value are both 7, so the range is 0 and a share of it is undefined;
  // adapting then costs as much as clearing. A cleared relaxation reports Value 0 whatever value
  // was passed in.
  EXPECT_EQ(q->adaptCost(0, 7), 1);
  EXPECT_EQ(q->relaxation(0, 7, true).Cost, 1);
  EXPECT_EQ(q->relaxation(0, 7, false).Value, 0);
}

TEST(AnalyzeTest, BoundsSeeRemovedExtremes) {
  Catalog c = priceCat();
  add(c, 1000, "blue");
  // Slot 5 is the item just added, after slots 0 to 4 of priceCat. If the removed 1000 still
  // counted, the divisor would be 920 instead of 220.
  ASSERT_TRUE(c.Remove(5));  // dirty: the stored range is still 80..1000
  auto q = newQuery(c, kPrice);
  ASSERT_TRUE(q);
  EXPECT_DOUBLE_EQ(q->adaptCost(0, 150), 50.0 / 220.0);
}

TEST(AnalyzeTest, TwoAdaptableMembers) {
  // Two items violate both price <= 10 and size >= 10; a third only colour.
  Catalog c = newCat();
  add(c, 20, "red", 5);
  add(c, 30, "red", 2);
  add(c, 5, "blue", 50);
  const std::vector<Constraint> cs = {num("price", OpLe, 10), num("size", OpGe, 10),
                                      text("colour", OpEq, "red")};
  auto q = newQuery(c, cs);
  ASSERT_TRUE(q);
  // The set {0,1} gives one answer for each bound that can be adapted alone, the other being
  // cleared. Prices span 5 to 30, so adapting price to 20 costs 10/25 + 1; sizes span 2 to 50, so
  // adapting size to 5 costs 1 + 5/48. Each admits one of the two red items.
  auto g = q->globalRelaxations(0b011, 1);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_TRUE(g[0].Changes[0].Adapt);
  EXPECT_FALSE(g[0].Changes[1].Adapt);
  EXPECT_EQ(g[0].Changes[0].Value, 20);
  EXPECT_DOUBLE_EQ(g[0].Cost, 10.0 / 25.0 + 1);
  EXPECT_EQ(g[0].Results, 1);
  EXPECT_FALSE(g[1].Changes[0].Adapt);
  EXPECT_TRUE(g[1].Changes[1].Adapt);
  EXPECT_EQ(g[1].Changes[1].Value, 5);
  EXPECT_DOUBLE_EQ(g[1].Cost, 1 + 5.0 / 48.0);
  EXPECT_EQ(g[1].Results, 1);
}

TEST(AnalyzeTest, ConflictClearsWhatCannotAdapt) {
  Catalog c = newCat();
  add(c, 20, "red");
  add(c, 5, "blue");
  add(c, 300, "blue");
  const std::vector<Constraint> cs = {num("price", OpLe, 10), text("colour", OpEq, "red")};
  auto q = newQuery(c, cs);
  ASSERT_TRUE(q);
  // A local relaxation changes one member while the conflict's other members stay in force. For
  // price the rest is colour, so the blue items at 5 and 300 are not candidates, though they still
  // set the range: 10 / (300 - 5).
  Conflict k = q->conflict(0b11, 1);
  EXPECT_EQ(k.Constraints, (Ints{0, 1}));
  ASSERT_EQ(k.Local.size(), 2u);
  // price alone: among red items (rest = colour) 20 is the bound.
  EXPECT_TRUE(k.Local[0].Adapt);
  EXPECT_EQ(k.Local[0].Value, 20);
  EXPECT_DOUBLE_EQ(k.Local[0].Cost, 10.0 / 295.0);
  EXPECT_FALSE(k.Local[1].Adapt);
  EXPECT_EQ(k.Local[1].Value, 0);
  EXPECT_EQ(k.Local[1].Cost, 1);
  // With f = 2 there are too few red items: cleared.
  Conflict k2 = q->conflict(0b11, 2);
  EXPECT_FALSE(k2.Local[0].Adapt);
  EXPECT_EQ(k2.Local[0].Cost, 1);
}

// ---- randomized comparison with a brute-force reference -----------------

struct row {
  double x, y;
  int t;                  // -1 missing
  std::vector<int> s;     // members
  // Tells a missing set from an empty one. A missing set violates every set constraint, while an
  // empty one meets the operator that forbids the listed members. Members may be drawn even when
  // this is false, so s is read only after checking it.
  bool sPresent;
};

// The name of set member k ("s3"), built in steps: "s" + ... trips a false
// -Wrestrict in g++ 12.
std::string member(int k) {
  std::string s = "s";
  s += std::to_string(k);
  return s;
}

// Decides by direct comparison whether a row violates a constraint, sharing nothing with the
// catalog's own evaluation so that an error there cannot hide here. A missing value violates every
// constraint, the negative ones included.
bool refViolates(const row& r, const Constraint& c) {
  auto numv = [&](double v) {
    if (std::isnan(v)) return true;
    switch (c.Op) {
      case OpEq: return !(v == c.Num);
      case OpLe: return !(v <= c.Num);
      case OpGe: return !(v >= c.Num);
      case OpNe: return v == c.Num;
      case OpIn: return std::find(c.Nums.begin(), c.Nums.end(), v) == c.Nums.end();
      case OpNotIn: return std::find(c.Nums.begin(), c.Nums.end(), v) != c.Nums.end();
      default: return true;
    }
  };
  if (c.Attr == "x") return numv(r.x);
  if (c.Attr == "y") return numv(r.y);
  if (c.Attr == "t") {
    if (r.t < 0) return true;
    const std::string v = "t" + std::to_string(r.t);
    // One membership test serves all four text operators, since the single text and the list are
    // never both filled by the generators. The first two operators need it true, the others false.
    const bool in = std::find(c.Texts.begin(), c.Texts.end(), v) != c.Texts.end() || c.Text == v;
    return c.Op == OpEq || c.Op == OpIn ? !in : in;
  }
  if (!r.sPresent) return true;
  int hits = 0;
  // Targets may be drawn twice. Counted once each, and with a row's members distinct, hits is the
  // number of targets held: for \"s1, s1\" a row with s1 has one hit out of one target and meets
  // the ALL OF.
  Strs distinct;
  for (const auto& tg : c.Texts)
    if (std::find(distinct.begin(), distinct.end(), tg) == distinct.end()) distinct.push_back(tg);
  for (const auto& tg : distinct)
    for (int m : r.s) hits += member(m) == tg;
  if (c.Op == OpAllOf) return hits < static_cast<int>(distinct.size());
  if (c.Op == OpAnyOf) return hits == 0;
  return hits > 0;
}

// Orders sets by size and then by their positions compared from the lowest. Comparing the masks as
// numbers would differ: {3} (0b1000) comes before {0,1} (0b0011) here because it is smaller in
// size.
bool canonLess(std::uint64_t a, std::uint64_t b) {
  const Ints ia = indexes(a), ib = indexes(b);
  if (ia.size() != ib.size()) return ia.size() < ib.size();
  return ia < ib;
}

// What the reference needs for the answer's optional parts: the options
// asking for them, each row's slot, and the strings of the text and set
// columns in dictionary order (the order in which items first brought them).
struct refExtras {
  Options opt;
  // Parallel to the rows: slots[k] is the catalog slot of row k. Slots ascend, so results gathered
  // in row order are in slot order too.
  std::vector<std::int64_t> slots;
  Strs tDict, sDict;
};

// Constraint c of a relaxation eased member by member, by definition: over
// the rows the relaxation yields (yields(k)), every minimal removal from an
// ALL OF that reaches f, or the values whose addition to an IN or ANY OF
// admits the most rows.
template <class Yields>
MemberRelaxation refMembers(const std::vector<row>& rows, const std::vector<std::uint64_t>& masks,
                            const std::vector<Constraint>& cs, int c, std::int64_t f, const refExtras& x,
                            Yields yields) {
  const Constraint& k = cs[static_cast<std::size_t>(c)];
  MemberRelaxation m{c, k.Op == OpAllOf, {}};
  const bool add = (k.Attr == "t" && k.Op == OpIn) || (k.Attr == "s" && k.Op == OpAnyOf);
  if (!m.Remove && !add) return m;
  // Rows admitted by the relaxation are split by constraint c: base counts those that meet it
  // already and stay whatever is changed, while out holds those that an eased form of it could win
  // back.
  std::int64_t base = 0;
  std::vector<std::size_t> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!yields(r)) continue;
    if ((masks[r] >> c) & 1) out.push_back(r);
    else ++base;
  }
  if (m.Remove) {
    Strs T;
    for (const auto& t : k.Texts)
      if (std::find(T.begin(), T.end(), t) == T.end()) T.push_back(t);
    // With a single distinct target, the only removal would empty the list, which amounts to
    // clearing the constraint and is not an easing.
    if (T.size() < 2) return m;
    // Counts the rows admitted once the targets in mask d are left out: a row from out is won back
    // if it has a set holding every target outside d. With T = {s1, s2, s3} and d = 0b010, it
    // needs s1 and s3.
    auto count = [&](std::uint64_t d) {
      std::int64_t n = base;
      for (std::size_t r : out) {
        bool all = rows[r].sPresent;
        for (std::size_t j = 0; j < T.size() && all; ++j) {
          if ((d >> j) & 1) continue;
          bool held = false;
          for (int mem : rows[r].s) held = held || member(mem) == T[j];
          all = held;
        }
        n += all;
      }
      return n;
    };
    std::vector<std::uint64_t> sets;
    const std::uint64_t full = (std::uint64_t{1} << T.size()) - 1;
    // Runs over removals that are neither empty nor complete, so at least one target remains.
    for (std::uint64_t d = 1; d < full; ++d) {
      bool minimal = count(d) >= f;
      // Walks the proper non-empty subsets of d by repeated (sub - 1) & d: for d = 0b110 it visits
      // 0b100 and 0b010. If one of them already reaches f, d removes more than it must and is not
      // minimal.
      for (std::uint64_t sub = (d - 1) & d; sub != 0 && minimal; sub = (sub - 1) & d) minimal = count(sub) < f;
      if (minimal) sets.push_back(d);
    }
    std::sort(sets.begin(), sets.end(), canonLess);
    if (sets.size() > 10) sets.resize(10);
    for (std::uint64_t d : sets) {
      MemberChange ch;
      for (auto j : indexes(d)) ch.Values.push_back(T[static_cast<std::size_t>(j)]);
      ch.Results = count(d);
      m.Changes.push_back(ch);
    }
    return m;
  }
  const Strs& dict = k.Attr == "t" ? x.tDict : x.sDict;
  std::vector<std::int64_t> gain(dict.size(), 0);
  auto at = [&](const std::string& v) { return std::find(dict.begin(), dict.end(), v) - dict.begin(); };
  for (std::size_t r : out) {
    // Each row counts once for each value it holds, because adding any one of them would admit it.
    // Values already listed in the constraint get no gain here, as a row holding one would meet
    // the constraint and not be in out.
    if (k.Attr == "t" && rows[r].t >= 0) ++gain[at("t" + std::to_string(rows[r].t))];
    if (k.Attr == "s" && rows[r].sPresent)
      for (int mem : rows[r].s) ++gain[at(member(mem))];
  }
  std::vector<std::size_t> order(dict.size());
  for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
  // The sort must be stable: values with the same gain stay in dictionary order, the order the
  // answer is compared in.
  std::stable_sort(order.begin(), order.end(), [&](auto p, auto q) { return gain[p] > gain[q]; });
  for (std::size_t j : order)
    if (gain[j] > 0 && m.Changes.size() < 5) m.Changes.push_back(MemberChange{{dict[j]}, base + gain[j]});
  return m;
}

// The Pareto-minimal combinations of the bounds of relaxation set s, by
// definition: each bound takes a value of the rows within s below its
// column's extreme, or clears (the others clear always); a combination
// that lets f rows match is minimal when no bound can take its next tighter
// value and still let f rows match (reaching is monotone). Those adapting
// two bounds or more, cheapest first (ties in the order enumerated), at
// most 5.
template <class Range, class Rel>
std::vector<GlobalRelaxation> refPareto(const std::vector<row>& rows, const std::vector<std::uint64_t>& masks,
                                        const std::vector<Constraint>& cs, std::uint64_t s, std::int64_t f,
                                        Range colRange, Rel rel) {
  const Ints mem = indexes(s);
  Ints movable;
  for (auto c : mem)
    if ((cs[c].Attr == "x" || cs[c].Attr == "y") && (cs[c].Op == OpLe || cs[c].Op == OpGe)) movable.push_back(c);
  const std::size_t k = movable.size();
  auto val = [&](std::size_t r, std::int64_t i) { return cs[i].Attr == "x" ? rows[r].x : rows[r].y; };
  // Each bound's values tightest first; the one past the last clears.
  std::vector<std::vector<double>> opts(k);
  // Collects the values each bound may move to, taken from the rows within s. The column's extreme
  // is left out because a bound there would exclude no row with a value; clearing takes its place.
  for (std::size_t d = 0; d < k; ++d) {
    const std::int64_t i = movable[d];
    const auto [lo, hi] = colRange(static_cast<int>(i));
    for (std::size_t r = 0; r < rows.size(); ++r)
      if ((masks[r] & ~s) == 0 && !std::isnan(val(r, i)) && val(r, i) != (cs[i].Op == OpLe ? hi : lo))
        opts[d].push_back(val(r, i));
    std::sort(opts[d].begin(), opts[d].end());
    opts[d].erase(std::unique(opts[d].begin(), opts[d].end()), opts[d].end());
    // A lower bound is tightest at its largest value, so its list is reversed. Index 0 is then the
    // tightest choice in either direction, and a higher index is looser.
    if (cs[i].Op == OpGe) std::reverse(opts[d].begin(), opts[d].end());
  }
  // Counts the rows within s that meet every chosen bound. An index equal to the list's size means
  // cleared: that bound is skipped, which also lets in rows with no value in its column.
  auto reach = [&](const std::vector<std::size_t>& at) {
    std::int64_t n = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      bool in = (masks[r] & ~s) == 0;
      for (std::size_t d = 0; d < k && in; ++d) {
        if (at[d] == opts[d].size()) continue;
        const double w = val(r, movable[d]), v = opts[d][at[d]];
        in = !std::isnan(w) && (cs[movable[d]].Op == OpLe ? w <= v : w >= v);
      }
      n += in;
    }
    return n;
  };
  std::vector<GlobalRelaxation> found;
  std::vector<std::size_t> at(k, 0);  // every combination, the last bound fastest
  for (bool more = k > 0; more;) {
    bool minimal = reach(at) >= f;
    std::size_t adapted = 0;
    // Tightens each bound by one step, recounts, and puts the index back. The loop stops once
    // minimal is false, leaving adapted short, which does no harm because both are needed below.
    for (std::size_t d = 0; d < k && minimal; ++d) {
      adapted += at[d] < opts[d].size();
      if (at[d] == 0) continue;
      --at[d];
      minimal = reach(at) < f;
      ++at[d];
    }
    if (minimal && adapted >= 2) {
      GlobalRelaxation g;
      for (auto c : mem) {
        // The position among the movable bounds equals k for a member that cannot be adapted. The
        // test d < k must come first, since at[d] would otherwise read past the end.
        const std::size_t d = std::find(movable.begin(), movable.end(), c) - movable.begin();
        const bool adapt = d < k && at[d] < opts[d].size();
        g.Changes.push_back(rel(static_cast<int>(c), adapt ? opts[d][at[d]] : 0, adapt));
        g.Cost += g.Changes.back().Cost;
      }
      g.Results = reach(at);
      found.push_back(g);
    }
    more = false;
    // Counts like an odometer whose digit d runs from 0 to opts[d].size() inclusive, the last
    // value meaning cleared. With lists of 2 and 1 values it visits 3 * 2 = 6 combinations: (0,0),
    // (0,1), (1,0), (1,1), (2,0), (2,1). When every digit wraps to 0, more stays false and the
    // outer loop ends.
    for (std::size_t d = k; d-- > 0 && !more;) {
      if (++at[d] <= opts[d].size()) more = true;
      else at[d] = 0;
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& p, const auto& q) { return p.Cost < q.Cost; });
  if (found.size() > 5) found.resize(5);
  return found;
}

// The whole analysis computed from its definitions by enumerating subsets.
Analysis reference(const std::vector<row>& rows, const std::vector<Constraint>& cs, std::int64_t f,
                   std::int64_t maxSize, Order order, const refExtras& x = {}) {
  // Turns each row into a mask of the constraints it violates; nearly everything below is counting
  // over these masks. The subsets of n constraints are enumerated, so the cost doubles with each
  // constraint and n must stay small.
  const int n = static_cast<int>(cs.size());
  std::vector<std::uint64_t> masks;
  for (const row& r : rows) {
    std::uint64_t m = 0;
    for (int i = 0; i < n; ++i)
      if (refViolates(r, cs[i])) m |= std::uint64_t{1} << i;
    masks.push_back(m);
  }
  auto valueOf = [&](const row& r, int i) { return cs[i].Attr == "x" ? r.x : r.y; };
  // The range covers all rows of the column, not just those a relaxation admits, so costs for the
  // same constraint are comparable across sets.
  auto colRange = [&](int i) {
    double lo = INFINITY, hi = -INFINITY;
    for (const row& r : rows) {
      double v = valueOf(r, i);
      if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    return std::make_pair(lo, hi);
  };
  auto adapt = [&](int i) { return (cs[i].Attr == "x" || cs[i].Attr == "y") && (cs[i].Op == OpLe || cs[i].Op == OpGe); };
  auto meetsBound = [&](const row& r, int i, double v) {
    const double val = valueOf(r, i);
    return !std::isnan(val) && (cs[i].Op == OpLe ? val <= v : val >= v);
  };
  // Returns the f-th tightest value among the picked rows, and whether the bound can adapt to it.
  // With fewer than f values, or with the value at the column's loosest end, the flag is false and
  // the caller clears the constraint.
  auto bnd = [&](int i, auto pick) -> std::pair<double, bool> {
    std::vector<double> vals;
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (pick(masks[k]) && !std::isnan(valueOf(rows[k], i))) vals.push_back(valueOf(rows[k], i));
    if (static_cast<std::int64_t>(vals.size()) < f) return {0, false};
    auto [lo, hi] = colRange(i);
    if (cs[i].Op == OpLe) {
      std::sort(vals.begin(), vals.end());
      return {vals[f - 1], vals[f - 1] != hi};
    }
    std::sort(vals.rbegin(), vals.rend());
    return {vals[f - 1], vals[f - 1] != lo};
  };
  auto weight = [&](int i) { return static_cast<std::size_t>(i) < x.opt.Weights.size() ? x.opt.Weights[i] : 1.0; };
  auto rel = [&](int i, double v, bool ad) {
    if (!ad) return Relaxation{i, false, 0, weight(i)};
    auto [lo, hi] = colRange(i);
    // The share is capped at 1 because the query's number may lie outside the column. For x <= 0
    // over values 15 to 17, moving to 16 would give 16 / 2 = 8, more than clearing costs. A column
    // with one distinct value has no range and costs 1.
    double cost = hi > lo ? std::min(1.0, std::abs(v - cs[i].Num) / (hi - lo)) : 1.0;
    return Relaxation{i, true, v, cost * weight(i)};
  };
  // The first Preview rows' slots of those that pass keep.
  auto preview = [&](auto keep) {
    std::vector<std::int32_t> out;
    for (std::size_t k = 0; k < rows.size() && static_cast<std::int64_t>(out.size()) < x.opt.Preview; ++k)
      if (keep(k)) out.push_back(static_cast<std::int32_t>(x.slots[k]));
    return out;
  };
  Analysis a;
  for (auto m : masks) a.Matching += m == 0;
  a.Success = a.Matching >= f;
  // Both exits go through this, so counts, preview and why-not entries are filled whether or not
  // the query already reaches the threshold.
  auto finish = [&]() {
    if (x.opt.WithoutCounts)
      for (int i = 0; i < n; ++i) {
        std::int64_t k = 0;
        // Clearing bit i from the mask leaves 0 for rows that violate nothing, or nothing but
        // constraint i. A mask of 0b010 counts for i = 1 and for no other constraint.
        for (auto m : masks) k += (m & ~(std::uint64_t{1} << i)) == 0;
        a.WithoutCounts.push_back(k);
      }
    if (x.opt.Preview > 0) a.Preview = preview([&](std::size_t k) { return masks[k] == 0; });
    for (std::int64_t slot : x.opt.WhyNot) {
      const std::size_t r = std::find(x.slots.begin(), x.slots.end(), slot) - x.slots.begin();
      WhyNot w;
      w.Slot = slot;
      const std::uint64_t v = masks[r];
      GlobalRelaxation change;
      std::vector<std::pair<int, double>> moved;
      for (auto i : indexes(v)) {
        const int c = static_cast<int>(i);
        // A violated bound moves exactly to the item's own value. A missing value, or a constraint
        // that is no bound, gives NaN: the distance is then undefined and the constraint is
        // cleared instead.
        const double val = adapt(c) ? valueOf(rows[r], c) : kNan;
        w.Violations.push_back({i, std::isnan(val) ? kNan : std::abs(val - cs[c].Num)});
        change.Changes.push_back(rel(c, std::isnan(val) ? 0 : val, !std::isnan(val)));
        change.Cost += change.Changes.back().Cost;
        if (!std::isnan(val)) moved.emplace_back(c, val);
      }
      // A row is counted when everything it violates is among the item's violations and it meets
      // every moved bound. Cleared constraints ask nothing of it. The item itself qualifies, so
      // the count is at least 1.
      for (std::size_t k = 0; k < rows.size(); ++k)
        change.Results += (masks[k] & ~v) == 0 &&
                          std::all_of(moved.begin(), moved.end(), [&](auto m) { return meetsBound(rows[k], m.first, m.second); });
      if (v != 0 && (v & x.opt.Locked) == 0) w.Change = change;
      a.WhyNot.push_back(w);
    }
    return a;
  };
  if (a.Success) return finish();
  std::vector<std::uint64_t> R, K;
  // Shifting a 64-bit value by 64 is undefined, so a full set of constraints gets its own case.
  const std::uint64_t all = n == 64 ? ~0ull : (std::uint64_t{1} << n) - 1;
  auto within = [&](std::uint64_t s) {
    std::int64_t k = 0;
    for (auto m : masks) k += (m & ~s) == 0;
    return k;
  };
  auto avoid = [&](std::uint64_t s) {
    std::int64_t k = 0;
    for (auto m : masks) k += (m & s) == 0;
    return k;
  };
  // Tests each subset as a relaxation set (enough rows violate nothing outside it) and as a
  // conflict (too few rows violate nothing inside it). Both properties survive adding members, so
  // it is enough for minimality to drop one member at a time, which the inner loop does by
  // clearing the lowest bit of r in turn.
  for (std::uint64_t s = 1; s <= all; ++s) {
    if (maxSize > 0 && popcount(s) > maxSize) continue;
    bool minR = within(s) >= f, minK = avoid(s) < f;
    for (std::uint64_t r = s; r; r &= r - 1) {
      const std::uint64_t sub = s & ~(r & -r);
      minR = minR && !(within(sub) >= f);
      minK = minK && !(avoid(sub) < f);
    }
    // A minimal set touching a locked constraint is dropped, not replaced by a larger one.
    // Conflicts stay, because a locked constraint can still be part of the reason for a failure.
    if (minR && (s & x.opt.Locked) == 0) R.push_back(s);
    if (minK) K.push_back(s);
  }
  std::sort(R.begin(), R.end(), canonLess);
  std::sort(K.begin(), K.end(), canonLess);
  for (std::uint64_t s : R) {
    const Ints mem = indexes(s);
    auto in = [s](std::uint64_t m) { return (m & ~s) == 0; };
    // The rows of the relaxation adapting ad to v (ad < 0: none).
    auto yields = [&](std::size_t k, std::int64_t ad, double v) {
      return in(masks[k]) && (ad < 0 || meetsBound(rows[k], static_cast<int>(ad), v));
    };
    // Builds the answer that adapts constraint ad to v and clears the other members; ad = -1
    // matches none of them and clears them all.
    auto build = [&](std::int64_t ad, double v) {
      GlobalRelaxation g;
      for (auto c : mem) {
        g.Changes.push_back(rel(static_cast<int>(c), v, c == ad));
        g.Cost += g.Changes.back().Cost;
      }
      for (std::size_t k = 0; k < rows.size(); ++k) g.Results += yields(k, ad, v);
      if (x.opt.Preview > 0) g.Preview = preview([&](std::size_t k) { return yields(k, ad, v); });
      if (x.opt.Members)
        for (auto c : mem)
          if (c != ad)
            if (auto m = refMembers(rows, masks, cs, static_cast<int>(c), f, x,
                                    [&](std::size_t k) { return yields(k, ad, v); });
                !m.Changes.empty())
              g.Members.push_back(m);
      return g;
    };
    std::size_t before = a.GRS.size();
    for (auto d : mem) {
      if (!adapt(static_cast<int>(d))) continue;
      auto [v, ok] = bnd(static_cast<int>(d), in);
      if (ok) a.GRS.push_back(build(d, v));
    }
    // Clearing everything is reported only if no bound of the set could be adapted alone;
    // otherwise each adapted form has been added already.
    if (a.GRS.size() == before) a.GRS.push_back(build(-1, 0));
    // Combinations are worked out only when at least two bounds could be adapted singly. Every
    // entry of the same set then carries the same list.
    if (x.opt.Pareto && a.GRS.size() - before > 1) {
      const auto pairs = refPareto(rows, masks, cs, s, f, colRange, rel);
      for (std::size_t g = before; g < a.GRS.size(); ++g) a.GRS[g].Pareto = pairs;
    }
  }
  for (std::uint64_t s : K) {
    Conflict c;
    c.Constraints = indexes(s);
    for (auto e : c.Constraints) {
      const std::uint64_t rest = s & ~(std::uint64_t{1} << e);
      if ((x.opt.Locked >> e) & 1) continue;
      if (!adapt(static_cast<int>(e))) {
        c.Local.push_back(rel(static_cast<int>(e), 0, false));
        continue;
      }
      // Candidates are the rows that violate none of the conflict's other members; violations
      // outside the conflict do not matter. If the flag is false, rel ignores v and gives a
      // cleared constraint with Value 0.
      auto [v, ok] = bnd(static_cast<int>(e), [rest](std::uint64_t m) { return (m & rest) == 0; });
      c.Local.push_back(rel(static_cast<int>(e), v, ok));
    }
    a.MCS.push_back(c);
  }
  if (order == OrderCost) {
    auto byCost = [](const auto& p, const auto& q) { return p.Cost < q.Cost; };
    // Applied on top of the canonical order, so entries of equal cost stay in that order. The
    // conflicts themselves are not reordered, just the local relaxations inside each.
    std::stable_sort(a.GRS.begin(), a.GRS.end(), byCost);
    for (auto& c : a.MCS) std::stable_sort(c.Local.begin(), c.Local.end(), byCost);
  }
  return finish();
}

void expectSame(const Relaxation& got, const Relaxation& want) {
  EXPECT_EQ(got.Constraint, want.Constraint);
  EXPECT_EQ(got.Adapt, want.Adapt);
  // Values are compared exactly, since both sides take them from the data unchanged. Costs are
  // computed and may differ in the last bits, so they get a tolerance.
  EXPECT_EQ(got.Value, want.Value);
  EXPECT_DOUBLE_EQ(got.Cost, want.Cost);
}

void expectSame(const GlobalRelaxation& got, const GlobalRelaxation& want) {
  EXPECT_EQ(got.Results, want.Results);
  EXPECT_DOUBLE_EQ(got.Cost, want.Cost);
  // Sizes are asserted before elements are indexed. A failed assertion leaves this overload only,
  // so the caller goes on to compare the other entries.
  ASSERT_EQ(got.Changes.size(), want.Changes.size());
  for (std::size_t k = 0; k < want.Changes.size(); ++k) expectSame(got.Changes[k], want.Changes[k]);
  EXPECT_EQ(got.Preview, want.Preview);
  ASSERT_EQ(got.Members.size(), want.Members.size());
  for (std::size_t k = 0; k < want.Members.size(); ++k) {
    EXPECT_EQ(got.Members[k].Constraint, want.Members[k].Constraint);
    EXPECT_EQ(got.Members[k].Remove, want.Members[k].Remove);
    ASSERT_EQ(got.Members[k].Changes.size(), want.Members[k].Changes.size());
    for (std::size_t j = 0; j < want.Members[k].Changes.size(); ++j) {
      EXPECT_EQ(got.Members[k].Changes[j].Values, want.Members[k].Changes[j].Values);
      EXPECT_EQ(got.Members[k].Changes[j].Results, want.Members[k].Changes[j].Results);
    }
  }
  ASSERT_EQ(got.Pareto.size(), want.Pareto.size());
  // The recursion ends after one level when the answers agree, as refPareto leaves the Pareto list
  // of its own entries empty and the sizes are compared first.
  for (std::size_t k = 0; k < want.Pareto.size(); ++k) expectSame(got.Pareto[k], want.Pareto[k]);
}

void expectSame(const Analysis& got, const Analysis& want) {
  EXPECT_EQ(got.Matching, want.Matching);
  EXPECT_EQ(got.Success, want.Success);
  EXPECT_EQ(got.Complete, want.Complete);
  EXPECT_EQ(got.WithoutCounts, want.WithoutCounts);
  EXPECT_EQ(got.Preview, want.Preview);
  ASSERT_EQ(got.WhyNot.size(), want.WhyNot.size());
  for (std::size_t w = 0; w < want.WhyNot.size(); ++w) {
    EXPECT_EQ(got.WhyNot[w].Slot, want.WhyNot[w].Slot);
    ASSERT_EQ(got.WhyNot[w].Violations.size(), want.WhyNot[w].Violations.size());
    for (std::size_t k = 0; k < want.WhyNot[w].Violations.size(); ++k) {
      const Violation &g = got.WhyNot[w].Violations[k], &v = want.WhyNot[w].Violations[k];
      EXPECT_EQ(g.Constraint, v.Constraint);
      // NaN never equals itself, so an expected NaN has to be tested for on the other side instead
      // of compared.
      if (std::isnan(v.Distance)) EXPECT_TRUE(std::isnan(g.Distance));
      else EXPECT_DOUBLE_EQ(g.Distance, v.Distance);
    }
    ASSERT_EQ(got.WhyNot[w].Change.has_value(), want.WhyNot[w].Change.has_value());
    if (want.WhyNot[w].Change) expectSame(*got.WhyNot[w].Change, *want.WhyNot[w].Change);
  }
  ASSERT_EQ(got.GRS.size(), want.GRS.size());
  for (std::size_t g = 0; g < want.GRS.size(); ++g) expectSame(got.GRS[g], want.GRS[g]);
  ASSERT_EQ(got.MCS.size(), want.MCS.size());
  for (std::size_t k = 0; k < want.MCS.size(); ++k) {
    EXPECT_EQ(got.MCS[k].Constraints, want.MCS[k].Constraints);
    ASSERT_EQ(got.MCS[k].Local.size(), want.MCS[k].Local.size());
    for (std::size_t j = 0; j < want.MCS[k].Local.size(); ++j)
      expectSame(got.MCS[k].Local[j], want.MCS[k].Local[j]);
  }
}

// A random row of the test catalog, and its item.
row randomRow(const std::function<int(int)>& pick, Item& it) {
  // Elements of a braced list are evaluated from left to right, so the draws come in a fixed order
  // and a seed gives the same rows again. Each attribute is missing with a chance of about one in
  // eight.
  row r{pick(8) ? static_cast<double>(pick(20)) : kNan, pick(8) ? static_cast<double>(pick(20)) : kNan,
        pick(8) ? pick(5) : -1, {}, pick(8) != 0};
  for (int k = pick(4); k > 0; --k) {
    int m = pick(6);
    if (std::find(r.s.begin(), r.s.end(), m) == r.s.end()) r.s.push_back(m);
  }
  it.clear();
  if (!std::isnan(r.x)) it.emplace_back("x", r.x);
  if (!std::isnan(r.y)) it.emplace_back("y", r.y);
  if (r.t >= 0) it.emplace_back("t", "t" + std::to_string(r.t));
  if (r.sPresent) {
    Strs set;
    for (int m : r.s) set.push_back("s" + std::to_string(m));
    it.emplace_back("s", set);
  }
  return r;
}

// A random constraint on the test catalog's attributes.
Constraint randomConstraint(const std::function<int(int)>& pick) {
  const char* numAttr = pick(2) ? "x" : "y";
  // Four of the nine cases give bounds, the constraints that can be adapted. List values are drawn
  // independently and may repeat, which exercises duplicate targets.
  switch (pick(9)) {
    case 0: case 1: return num(numAttr, OpLe, pick(20));
    case 2: case 3: return num(numAttr, OpGe, pick(20));
    case 4: return num(numAttr, pick(2) ? OpEq : OpNe, pick(20));
    case 5: return Constraint{numAttr, pick(2) ? OpIn : OpNotIn, 0, {}, {double(pick(20)), double(pick(20))}, {}};
    case 6: return text("t", pick(2) ? OpEq : OpNe, "t" + std::to_string(pick(5)));
    case 7: return Constraint{"t", pick(2) ? OpIn : OpNotIn, 0, {}, {}, {"t" + std::to_string(pick(5)), "t" + std::to_string(pick(5))}};
    // Adding to OpAllOf relies on the three set operators having consecutive values, starting with
    // that one.
    default: return Constraint{"s", static_cast<Op>(OpAllOf + pick(3)), 0, {}, {}, {"s" + std::to_string(pick(6)), "s" + std::to_string(pick(6))}};
  }
}

// A random catalog of 5 to 29 items, a few of them removed again (freed
// slots and stale bounds), with the rows of its live items in slot order
// and what the reference needs besides.
// The attributes that randomRow fills.
const std::vector<Attribute>& randomAttrs() {
  static const std::vector<Attribute> attrs = {
      {"x", KindNumeric}, {"y", KindNumeric}, {"t", KindText}, {"s", KindSet}};
  return attrs;
}

// A catalog of n random rows, each also appended to rows when given.
Catalog randomCatalog(const std::function<int(int)>& pick, std::int64_t n, std::vector<row>* rows = nullptr) {
  // Nothing is removed here, so row i belongs to the i-th item added.
  // WhyNotCountsMatchRecountsOverManySlots depends on that when it pairs slots with rows.
  Catalog cat = std::move(*Catalog::New(randomAttrs()));
  Item it;
  for (std::int64_t i = 0; i < n; ++i) {
    row r = randomRow(pick, it);
    if (rows != nullptr) rows->push_back(std::move(r));
    EXPECT_TRUE(cat.Add(it));
  }
  return cat;
}

struct fixture {
  Catalog cat;
  std::vector<row> rows;
  refExtras x;
};

fixture randomFixture(const std::function<int(int)>& pick) {
  fixture fx{std::move(*Catalog::New(randomAttrs())), {}, {}};
  auto remember = [](Strs& dict, const std::string& v) {
    if (std::find(dict.begin(), dict.end(), v) == dict.end()) dict.push_back(v);
  };
  // The number columns in each of their forms: seed items with too many
  // distinct values for levels (decimals, or not even those) come first and
  // are removed once the fixture's items are in.
  const int seedForm = pick(3);
  const int seeds = seedForm == 0 ? 0 : 300;
  for (int k = 0; k < seeds; ++k) {
    // The seeds lie at 1000 and above in x, and at -1000 and below in y, far from the 0 to 19 of
    // the real rows. If a range still included them after their removal, the costs would no longer
    // match the reference.
    const double v = 1000 + (seedForm == 1 ? k * 0.5 : k / 3.0);
    EXPECT_TRUE(fx.cat.Add({{"x", v}, {"y", -v}}));
  }
  const int items = 5 + pick(25);
  Item it;
  for (int i = 0; i < items; ++i) {
    fx.rows.push_back(randomRow(pick, it));
    EXPECT_TRUE(fx.cat.Add(it));
    const row& r = fx.rows.back();
    // Strings are recorded in the order the items first bring them and are not taken back when an
    // item is removed below.
    if (r.t >= 0) remember(fx.x.tDict, "t" + std::to_string(r.t));
    if (r.sPresent)
      for (int m : r.s) remember(fx.x.sDict, member(m));
  }
  // The seeds went in first and hold slots 0 to 299, so they can be removed by number. Removing
  // them after the real items keeps those items from taking over the freed slots.
  for (std::int64_t s = 0; s < seeds; ++s) EXPECT_TRUE(fx.cat.Remove(s));
  for (int k = pick(3); k > 0 && !fx.rows.empty(); --k) {
    const int victim = pick(static_cast<int>(fx.rows.size()));
    std::int64_t slot = -1;
    // Finds the slot of the victim-th live item by counting live slots from the start. With 300
    // seeds gone and no other removal yet, row 2 is in slot 302. Erasing the same position from
    // rows keeps the two in step.
    for (std::int64_t s = 0, live = -1; s < fx.cat.Slots(); ++s)
      if (fx.cat.Alive(s) && ++live == victim) slot = s;
    EXPECT_TRUE(fx.cat.Remove(slot));
    fx.rows.erase(fx.rows.begin() + victim);
  }
  for (std::int64_t s = 0; s < fx.cat.Slots(); ++s)
    if (fx.cat.Alive(s)) fx.x.slots.push_back(s);
  return fx;
}

TEST(AnalyzeTest, MatchesBruteForce) {
  std::mt19937 rng(1234);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    fixture fx = randomFixture(pick);
    const std::vector<row>& rows = fx.rows;
    std::vector<Constraint> cs;
    const int n = 1 + pick(7);
    for (int i = 0; i < n; ++i) cs.push_back(randomConstraint(pick));
    for (std::int64_t f : {1, 2, 3}) {
      // A threshold above the number of items is an error in Analyze, not an answer, so there
      // would be nothing to compare.
      if (f > static_cast<std::int64_t>(rows.size())) continue;
      for (std::int64_t maxSize : {0, 2}) {
        const Order order = pick(2) ? OrderCost : OrderCanonical;
        const Analysis want = reference(rows, cs, f, maxSize, order);
        // Both searches are held to the same reference, so they must agree with each other down to
        // the order of the entries.
        for (bool fast : {false, true}) {
          SCOPED_TRACE(testing::Message() << "f " << f << " maxSize " << maxSize << " order " << order
                                          << " fast " << fast);
          auto got = fx.cat.Analyze(cs, {f, maxSize, -1, order, fast});
          ASSERT_TRUE(got) << got.error().Msg();
          expectSame(*got, want);
        }
      }
    }
  }
}

// As MatchesBruteForce over hundreds of items and 10 to 13 constraints: a
// hundred groups and more, so that the groups meeting a conflict's other
// members span several words of group bits.
TEST(AnalyzeTest, MatchesBruteForceOverManyGroups) {
  std::mt19937 rng(77);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  int manyGroups = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<row> rows;
    Catalog cat = randomCatalog(pick, 300 + pick(900), &rows);
    std::vector<Constraint> cs;
    for (int i = 0, n = 10 + pick(4); i < n; ++i) cs.push_back(randomConstraint(pick));
    auto q = newQuery(cat, cs);
    ASSERT_TRUE(q);
    // More than 128 groups need at least three 64-bit words. The check after the loop fails if the
    // random draws stop producing such rounds, since the test would then no longer reach the case
    // it is for.
    manyGroups += q->glist.size() > 128 ? 1 : 0;
    for (std::int64_t f : {std::int64_t{5}, std::int64_t{60}}) {
      const Analysis want = reference(rows, cs, f, 3, OrderCost);
      for (bool fast : {false, true}) {
        SCOPED_TRACE(testing::Message() << "f " << f << " fast " << fast);
        auto got = cat.Analyze(cs, {f, 3, -1, OrderCost, fast});
        ASSERT_TRUE(got) << got.error().Msg();
        expectSame(*got, want);
      }
    }
  }
  EXPECT_GT(manyGroups, 3);
}

// The group bits of each constraint, for up to 64 constraints and a last
// word of groups only partly filled.
TEST(AnalyzeTest, ViolatorBitsFollowTheMasks) {
  std::mt19937 rng(5);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  Catalog cat = randomCatalog(pick, 2000);
  for (int n : {3, 40, 64}) {
    SCOPED_TRACE(n);
    std::vector<Constraint> cs;
    for (int i = 0; i < n; ++i) cs.push_back(randomConstraint(pick));
    auto q = newQuery(cat, cs);
    ASSERT_TRUE(q);
    const std::vector<std::uint64_t>& rows = q->violators();
    // Rounds up to whole words: 130 groups take 3. The bits lie constraint by constraint, so with
    // 3 words each, group 70 of constraint 2 is bit 6 of word 2 * 3 + 1 = 7.
    const std::size_t words = (q->glist.size() + 63) / 64;
    ASSERT_EQ(rows.size(), cs.size() * words);
    for (std::size_t i = 0; i < cs.size(); ++i)
      for (std::size_t g = 0; g < words * 64; ++g) {
        const bool set = (rows[i * words + g / 64] >> (g % 64)) & 1;
        // The loop runs to the end of the last word, so bits past the last group are checked too
        // and must be zero.
        ASSERT_EQ(set, g < q->glist.size() && ((q->glist[g].mask >> i) & 1)) << i << " " << g;
      }
    if (n == 40) {
      EXPECT_GT(q->glist.size() % 64, 0u);
    }
  }
}

// Over a catalog large enough for it, many conflicts are turned into answers
// in parallel: the same answers, in the same order, as one at a time.
TEST(AnalyzeTest, ManyConflictsAnsweredInParallel) {
  std::mt19937 rng(31);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  Catalog cat = randomCatalog(pick, kParallelSlots + 5000);
  std::vector<Constraint> cs;
  for (int i = 0; i < 14; ++i) cs.push_back(randomConstraint(pick));
  for (std::int64_t f : {2000, 20000}) {
    SCOPED_TRACE(f);
    auto q = compileQuery(cat, cs);
    ASSERT_TRUE(q);
    q->regroup();
    auto a = q->Analyze({f, 3, -1, OrderCanonical, true});
    ASSERT_TRUE(a) << a.error().Msg();
    // Fails the test if the query yields too few conflicts, because comparing a short list would
    // show nothing about the parallel path.
    ASSERT_GE(a->MCS.size(), kSharedConflicts);
    for (const Conflict& got : a->MCS) {
      // Turns the reported positions back into a mask, so that the same conflict can be answered
      // singly and compared. Canonical order matters here: conflict takes no order option, so the
      // local lists must not be sorted by cost.
      std::uint64_t c = 0;
      for (std::int64_t i : got.Constraints) c |= std::uint64_t{1} << i;
      const Conflict want = q->conflict(c, f);
      EXPECT_EQ(got.Constraints, want.Constraints);
      ASSERT_EQ(got.Local.size(), want.Local.size());
      for (std::size_t k = 0; k < want.Local.size(); ++k) expectSame(got.Local[k], want.Local[k]);
    }
  }
}

// Random constraints, with ALL OF of up to four targets so that removal sets
// of more than one member occur.
std::vector<Constraint> randomConstraints(const std::function<int(int)>& pick, int n) {
  std::vector<Constraint> cs;
  for (int i = 0; i < n; ++i) {
    cs.push_back(randomConstraint(pick));
    if (cs.back().Op == OpAllOf)
      for (int k = pick(3); k > 0; --k) cs.back().Texts.push_back(member(pick(6)));
  }
  return cs;
}

// The answer's optional parts equal their definitions, computed by brute
// force: counts without each constraint recounted, locked constraints never
// relaxed, weighted costs, previews of items that meet the (relaxed) query,
// why-nots with the count their change yields, minimal member-level and
// Pareto-minimal paired relaxations.
TEST(AnalyzeTest, OptionalPartsMatchBruteForce) {
  std::mt19937 rng(4321);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    fixture fx = randomFixture(pick);
    const int n = 1 + pick(6);
    const std::vector<Constraint> cs = randomConstraints(pick, n);
    // A reference into the fixture: reference reads these same options through fx.x, so whatever
    // is set here applies to both sides.
    Options& opt = fx.x.opt;
    // Combining two random words with AND locks each constraint with a chance of about one in
    // four, which leaves most queries something to relax.
    if (pick(2)) opt.Locked = rng() & ((std::uint64_t{1} << n) - 1) & rng();
    if (pick(2))
      for (int i = 0; i < n; ++i) opt.Weights.push_back(pick(2) ? 1 : 0.5 + pick(4));
    opt.WithoutCounts = true;
    opt.Preview = pick(4);
    opt.Members = true;
    opt.Pareto = true;
    // Several items, so that their changes share the groups they read.
    for (int k = pick(7); k > 0; --k) opt.WhyNot.push_back(fx.x.slots[pick(static_cast<int>(fx.x.slots.size()))]);
    opt.MaxWork = -1;
    for (std::int64_t f : {1, 2, 3}) {
      if (f > static_cast<std::int64_t>(fx.rows.size())) continue;
      opt.MinItems = f;
      opt.MaxSize = pick(2) ? 0 : 2;
      opt.Order = pick(2) ? OrderCost : OrderCanonical;
      const Analysis want = reference(fx.rows, cs, f, opt.MaxSize, opt.Order, fx.x);
      for (bool fast : {false, true}) {
        SCOPED_TRACE(testing::Message() << "f " << f << " maxSize " << opt.MaxSize << " order " << opt.Order
                                        << " fast " << fast << " locked " << opt.Locked);
        opt.FastSearch = fast;
        auto got = fx.cat.Analyze(cs, opt);
        ASSERT_TRUE(got) << got.error().Msg();
        expectSame(*got, want);
      }
    }
  }
}

// Combinations of three and four bounds over two columns (each column
// bounded from both sides, so that widening one side can stand in for the
// other), equal their definitions: every one reaches the threshold with the
// count a recount gives, none can tighten a bound and still reach it, and
// none is tighter than another in every bound.
TEST(AnalyzeTest, ParetoOverSeveralBoundsMatchesBruteForce) {
  std::mt19937 rng(8080);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  int wide = 0;  // combinations adapting three bounds or more
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    fixture fx = randomFixture(pick);
    std::vector<Constraint> cs = {num("x", OpLe, pick(10)), num("y", OpGe, 10 + pick(10)),
                                  num(pick(2) ? "x" : "y", OpGe, 5 + pick(10))};
    if (pick(2)) cs.push_back(num("y", OpLe, pick(10)));
    Options& opt = fx.x.opt;
    opt.Pareto = true;
    opt.MaxWork = -1;
    opt.MinItems = 1 + pick(4);
    // A fixture can shrink to three items (five drawn, two removed) while the threshold goes up to
    // 4, which Analyze would refuse as an error.
    if (opt.MinItems > static_cast<std::int64_t>(fx.rows.size())) continue;
    const Analysis want = reference(fx.rows, cs, opt.MinItems, 0, OrderCanonical, fx.x);
    auto got = fx.cat.Analyze(cs, opt);
    ASSERT_TRUE(got) << got.error().Msg();
    expectSame(*got, want);
    for (const GlobalRelaxation& g : got->GRS) {
      for (const GlobalRelaxation& p : g.Pareto) {
        EXPECT_GE(p.Results, opt.MinItems);
        wide += std::count_if(p.Changes.begin(), p.Changes.end(), [](const Relaxation& r) { return r.Adapt; }) >= 3;
        // p is no looser than q in any bound (a cleared bound is loosest).
        auto tighterOrEqual = [&](const GlobalRelaxation& q) {
          // Compares bound by bound. If q clears it, p can be no looser; if p clears it and q does
          // not, p is looser. Otherwise the values decide: for an upper bound 12 is tighter than
          // 14, for a lower bound the reverse.
          for (std::size_t k = 0; k < p.Changes.size(); ++k) {
            const Relaxation &a = p.Changes[k], &b = q.Changes[k];
            if (!b.Adapt) continue;
            if (!a.Adapt) return false;
            const bool le = cs[static_cast<std::size_t>(a.Constraint)].Op == OpLe;
            if (le ? a.Value > b.Value : a.Value < b.Value) return false;
          }
          return true;
        };
        for (const GlobalRelaxation& q : g.Pareto) {
          if (&q == &p) continue;
          EXPECT_FALSE(tighterOrEqual(q)) << "a combination tighter than another";
        }
      }
    }
  }
  // Guards against a test that passes without having seen a combination of three or more adapted
  // bounds.
  EXPECT_GT(wide, 0);
}

// Why-not counts over a catalog wide enough that its groups are read in
// several ranges of slots, with changes that move one, two and three bounds,
// equal recounts.
TEST(AnalyzeTest, WhyNotCountsMatchRecountsOverManySlots) {
  std::mt19937 rng(2024);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  std::vector<row> rows;
  Catalog cat = randomCatalog(pick, 100'000, &rows);
  // Two upper bounds on x let one value break both. An item with x = 10 and y = 3 violates
  // constraints 0, 1 and 2, and its change moves three bounds, to 10, 3 and 10.
  const std::vector<Constraint> cs = {num("x", OpLe, 5), num("y", OpGe, 12), num("x", OpLe, 8),
                                      text("t", OpEq, "t1"), num("y", OpLe, 17), num("x", OpGe, 2)};
  refExtras x;
  // No item was removed, so every slot is live and slot s belongs to row s.
  for (std::int64_t s = 0; s < cat.Slots(); ++s) x.slots.push_back(s);
  for (int k = 0; k < 20; ++k) x.opt.WhyNot.push_back(pick(100'000));
  x.opt.MinItems = 1;
  const Analysis want = reference(rows, cs, 1, 0, OrderCanonical, x);
  auto got = cat.Analyze(cs, x.opt);
  ASSERT_TRUE(got) << got.error().Msg();
  // Only the why-not entries are compared; the rest of the answer is left to the other tests.
  ASSERT_EQ(got->WhyNot.size(), want.WhyNot.size());
  for (std::size_t w = 0; w < want.WhyNot.size(); ++w) {
    SCOPED_TRACE(want.WhyNot[w].Slot);
    ASSERT_EQ(got->WhyNot[w].Change.has_value(), want.WhyNot[w].Change.has_value());
    if (want.WhyNot[w].Change) expectSame(*got->WhyNot[w].Change, *want.WhyNot[w].Change);
  }
}

// Under a budget that runs out, a partial answer holds a prefix of the whole
// answer's relaxation sets and conflicts (canonical order), each entry as in
// the whole answer; without Partial the analysis fails as before.
TEST(AnalyzeTest, PartialAnswersArePrefixes) {
  std::mt19937 rng(777);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  int partials = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    fixture fx = randomFixture(pick);
    const std::vector<Constraint> cs = randomConstraints(pick, 2 + pick(6));
    const std::int64_t f = 1 + pick(3);
    if (f > static_cast<std::int64_t>(fx.rows.size())) continue;
    Options opt{f, 0, -1, OrderCanonical, pick(2) == 0};
    opt.Partial = true;
    auto whole = fx.cat.Analyze(cs, opt);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->Complete);
    for (std::int64_t work : {1, 5, 20, 60, 200}) {
      SCOPED_TRACE(work);
      opt.MaxWork = work;
      opt.Partial = false;
      // The same budget without Partial tells what to expect: it must succeed where the partial
      // answer is complete, and fail where it is not.
      auto strict = fx.cat.Analyze(cs, opt);
      opt.Partial = true;
      auto got = fx.cat.Analyze(cs, opt);
      ASSERT_TRUE(got);
      if (got->Complete) {
        ASSERT_TRUE(strict);
        expectSame(*got, *whole);
        continue;
      }
      ++partials;
      ASSERT_FALSE(strict);
      EXPECT_TRUE(strict.error().Is(ErrTooComplex));
      ASSERT_LE(got->GRS.size(), whole->GRS.size());
      // Relaxation entries must equal those of the whole answer in full, while conflicts are
      // matched by their constraints alone. Canonical order is what makes the comparison by index
      // meaningful.
      for (std::size_t g = 0; g < got->GRS.size(); ++g) expectSame(got->GRS[g], whole->GRS[g]);
      ASSERT_LE(got->MCS.size(), whole->MCS.size());
      for (std::size_t k = 0; k < got->MCS.size(); ++k) EXPECT_EQ(got->MCS[k].Constraints, whole->MCS[k].Constraints);
    }
  }
  EXPECT_GT(partials, 0);
}

// The fast search's answers equal the level-wise search's on wide queries
// (up to 24 constraints) over catalogs of a few thousand items.
TEST(AnalyzeTest, FastSearchAgreesOnWideQueries) {
  std::mt19937 rng(99);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Catalog cat = randomCatalog(pick, 200 + pick(3000));
    std::vector<Constraint> cs;
    // With up to 24 constraints there are over 16 million subsets, too many to enumerate for each
    // round, so the level-wise search serves as the standard here instead of reference.
    for (int i = 0, n = 12 + pick(13); i < n; ++i) cs.push_back(randomConstraint(pick));
    // Odd rounds use small thresholds of 2 to 31, even rounds thresholds of up to about a quarter
    // of the catalog, so both sparse and demanding queries are covered.
    const std::int64_t f = 2 + pick(round % 2 ? 30 : static_cast<int>(cat.Len()) / 4);
    const std::int64_t maxSize = 2 + pick(3);
    SCOPED_TRACE(testing::Message() << cs.size() << " constraints, f " << f << " maxSize " << maxSize);
    auto want = cat.Analyze(cs, {f, maxSize, -1, OrderCost, false});
    auto got = cat.Analyze(cs, {f, maxSize, -1, OrderCost, true});
    ASSERT_TRUE(want);
    ASSERT_TRUE(got);
    expectSame(*got, *want);
  }
}

}  // namespace
}  // namespace resk
