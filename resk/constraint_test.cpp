#include "resk/constraint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "resk/compiled.hpp"
#include "resk/internal.hpp"

namespace resk {
namespace {

using Strs = std::vector<std::string>;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Slot 0: x 5, colour red, tags [a b]; slot 1: nothing; slot 2: x 0,
// colour "", tags []; slot 3: x -0, colour blue, tags [c].
Catalog fixture() {
  const std::vector<Attribute> attrs = {{"x", KindNumeric}, {"colour", KindText}, {"tags", KindSet}};
  Catalog c = std::move(*Catalog::New(attrs));
  (void)c.Add({{"x", 5.0}, {"colour", std::string("red")}, {"tags", Strs{"a", "b"}}});
  (void)c.Add({});
  (void)c.Add({{"x", 0.0}, {"colour", std::string()}, {"tags", Strs{}}});
  (void)c.Add({{"x", -0.0}, {"colour", std::string("blue")}, {"tags", Strs{"c"}}});
  return c;
}

Constraint num(const char* a, Op op, double v) { return Constraint{a, op, v, {}, {}, {}}; }
Constraint nums(const char* a, Op op, std::vector<double> v) { return Constraint{a, op, 0, {}, v, {}}; }
Constraint text(const char* a, Op op, std::string v) { return Constraint{a, op, 0, v, {}, {}}; }
Constraint texts(const char* a, Op op, Strs v) { return Constraint{a, op, 0, {}, {}, v}; }

TEST(ConstraintTest, OpStrings) {
  const std::pair<Op, const char*> cases[] = {
      {OpEq, "="},   {OpLe, "<="},         {OpGe, ">="},         {OpNe, "!="},        {OpIn, "IN"},
      {OpNotIn, "NOT IN"}, {OpAllOf, "ALL OF"}, {OpAnyOf, "ANY OF"}, {OpNoneOf, "NONE OF"},
  };
  for (auto [op, want] : cases) EXPECT_EQ(String(op), want);
}

TEST(ConstraintTest, CompileErrors) {
  Catalog cat = fixture();
  struct Case {
    Constraint c;
    std::string want;
  };
  const Case cases[] = {
      {num("x", OpEq, kNan), "constraint on \"x\": NaN value"},
      {num("x", OpLe, kNan), "constraint on \"x\": NaN value"},
      {nums("x", OpIn, {1, kNan}), "constraint on \"x\": NaN value"},
      {nums("x", OpIn, {}), "constraint on \"x\": empty list"},
      {nums("x", OpNotIn, {}), "constraint on \"x\": empty list"},
      {texts("x", OpAllOf, {"a"}), "constraint on \"x\": operator ALL OF is not valid on a numeric attribute"},
      {texts("colour", OpIn, {}), "constraint on \"colour\": empty list"},
      {num("colour", OpLe, 1), "constraint on \"colour\": operator <= is not valid on a text attribute"},
      {texts("colour", OpAnyOf, {"a"}), "constraint on \"colour\": operator ANY OF is not valid on a text attribute"},
      {texts("tags", OpAllOf, {}), "constraint on \"tags\": empty list"},
      {texts("tags", OpNoneOf, {}), "constraint on \"tags\": empty list"},
      {text("tags", OpEq, "a"), "constraint on \"tags\": operator = is not valid on a set attribute"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto t = compile(*cat.impl().find(tc.c.Attr), tc.c);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Msg(), tc.want);
  }
}

TEST(ConstraintTest, Violated) {
  Catalog cat = fixture();
  struct Case {
    const char* name;
    Constraint c;
    std::vector<bool> want;  // per slot 0..3
  };
  const Case cases[] = {
      {"x = 5", num("x", OpEq, 5), {false, true, true, true}},
      {"x = 0 matches -0", num("x", OpEq, 0), {true, true, false, false}},
      {"x <= 0", num("x", OpLe, 0), {true, true, false, false}},
      {"x >= 1", num("x", OpGe, 1), {false, true, true, true}},
      {"x != 5 violated by missing", num("x", OpNe, 5), {true, true, false, false}},
      {"x IN 5, 7", nums("x", OpIn, {7, 5}), {false, true, true, true}},
      {"x NOT IN 0", nums("x", OpNotIn, {0}), {false, true, true, true}},
      {"colour = red", text("colour", OpEq, "red"), {false, true, true, true}},
      {"colour = empty string", text("colour", OpEq, ""), {true, true, false, true}},
      {"colour != red", text("colour", OpNe, "red"), {true, true, false, false}},
      {"colour IN red, green", texts("colour", OpIn, {"red", "green"}), {false, true, true, true}},
      {"colour NOT IN red violated by missing", texts("colour", OpNotIn, {"red"}), {true, true, false, false}},
      {"tags ALL OF a, a, b", texts("tags", OpAllOf, {"a", "a", "b"}), {false, true, true, true}},
      {"tags ALL OF a, z", texts("tags", OpAllOf, {"a", "z"}), {true, true, true, true}},
      {"tags ANY OF b, c", texts("tags", OpAnyOf, {"b", "c"}), {false, true, true, false}},
      {"tags NONE OF a", texts("tags", OpNoneOf, {"a"}), {true, true, false, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = compile(*cat.impl().find(tc.c.Attr), tc.c);
    ASSERT_TRUE(t) << t.error().Msg();
    std::vector<std::uint64_t> mask(4, 0);
    t->mark(mask, 0, 4, 2);
    for (std::int64_t s = 0; s < 4; ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(t->violated(s), tc.want[s]);
      EXPECT_EQ(mask[s], tc.want[s] ? 2u : 0u);
    }
  }
}

TEST(ConstraintTest, AllOfNeedCountsDistinctTargets) {
  Catalog cat = fixture();
  auto t = compile(*cat.impl().find("tags"), texts("tags", OpAllOf, {"a", "a", "b"}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->need, 2);
}

// Operand lists are kept sorted as strings compare, repeats dropped:
// strings equal in their first eight bytes, embedded zero bytes, prefixes
// and bytes above 0x7f included.
TEST(ConstraintTest, TargetsSortedAndDistinct) {
  Catalog cat = fixture();
  const Strs list = {"b", std::string("a\0", 2), "a", "abcdefghij", "abcdefghi", "abcdefgh", "\xff", "a",
                     "abcdefghij", std::string("a\0b", 3), "", "\x7f", "abcdefgha"};
  auto t = compile(*cat.impl().find("colour"), texts("colour", OpIn, list));
  ASSERT_TRUE(t);
  Strs want = list;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(t->targets, want);
}

TEST(ConstraintTest, SyncCoversNewStrings) {
  Catalog cat = fixture();
  auto t = compile(*cat.impl().find("colour"), texts("colour", OpIn, {"green"}));
  ASSERT_TRUE(t);
  auto s = *cat.Add({{"colour", std::string("green")}});
  t->sync();
  EXPECT_EQ(t->ok.size(), cat.impl().find("colour")->dict.size() + 1);
  EXPECT_FALSE(t->violated(s));
  EXPECT_TRUE(t->violated(0));
}

// mark must agree with violated on every operator, on a range that starts
// and ends inside the array, and leave other bits alone.
// Marks slots [lo, hi) with the top bit of M into words that already hold
// bit 0, as a query does with words of that width, and compares every slot
// with violated: marks land only in range and leave other bits alone.
template <class M>
void expectMarks(isa set, const compiled& t, std::int64_t lo, std::int64_t hi, std::int64_t slots) {
  SCOPED_TRACE(sizeof(M) * 8);
  constexpr auto top = static_cast<M>(std::uint64_t{1} << (sizeof(M) * 8 - 1));
  std::vector<M> out(static_cast<std::size_t>(slots), 1);
  t.markBlockWith(set, out.data() + lo, lo, hi, top);
  for (std::int64_t s = 0; s < slots; ++s) {
    const bool in = s >= lo && s < hi;
    ASSERT_EQ(out[s], static_cast<M>(1 | ((in && t.violated(s)) ? top : 0))) << "slot " << s;
  }
}

// Every word width, with the kernels of every instruction set this
// processor runs.
void expectMarksAllWidths(const compiled& t, std::int64_t lo, std::int64_t hi, std::int64_t slots) {
  for (isa set : {isa::plain, isa::avx2, isa::avx512}) {
    if (set > cpuIsa()) break;
    SCOPED_TRACE(static_cast<int>(set));
    expectMarks<std::uint8_t>(set, t, lo, hi, slots);
    expectMarks<std::uint16_t>(set, t, lo, hi, slots);
    expectMarks<std::uint32_t>(set, t, lo, hi, slots);
    expectMarks<std::uint64_t>(set, t, lo, hi, slots);
  }
  // And the copy the engine chose.
  expectMarks<std::uint16_t>(kernelIsa(), t, lo, hi, slots);
}

TEST(ConstraintTest, MarkAgreesWithViolated) {
  // Numbers in every form: x with 40 levels (one word of ok bits), w with
  // 200 (a table), d decimals of two places, y plain doubles. t has a small
  // dictionary, u one of more than 64 strings (and 32-bit codes).
  const std::vector<Attribute> attrs = {{"x", KindNumeric}, {"w", KindNumeric}, {"d", KindNumeric},
                                        {"y", KindNumeric}, {"t", KindText},    {"u", KindText},
                                        {"s", KindSet}};
  Catalog cat = std::move(*Catalog::New(attrs));
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Item it;
    if (rng() % 10) it.emplace_back("x", static_cast<double>(rng() % 40));
    if (rng() % 10) it.emplace_back("w", static_cast<double>(rng() % 200) / 4);
    if (rng() % 10) it.emplace_back("d", static_cast<double>(rng() % 2000) / 4 - 20);
    if (rng() % 10) it.emplace_back("y", static_cast<double>(rng() % 2000) / 3);
    if (rng() % 10) it.emplace_back("t", "v" + std::to_string(rng() % 12));
    if (rng() % 10) it.emplace_back("u", "v" + std::to_string(rng() % 300));
    if (rng() % 10) {
      Strs set;
      for (int k = rng() % 5; k > 0; --k) set.push_back("m" + std::to_string(rng() % 9));
      it.emplace_back("s", set);
    }
    ASSERT_TRUE(cat.Add(it));
  }
  // Operand lists of every length class: a few, eight, 30 and more than 32.
  std::vector<double> eight, longList, veryLong;
  for (int k = 0; k < 8; k += 1) eight.push_back(k * 3);
  for (int k = 0; k < 30; k += 1) longList.push_back(k);
  for (int k = 0; k < 40; k += 1) veryLong.push_back(k * 0.5);
  ASSERT_EQ(cat.impl().find("x")->form, numForm::levels);
  ASSERT_EQ(cat.impl().find("w")->form, numForm::levels);
  ASSERT_EQ(cat.impl().find("d")->form, numForm::decimal);
  ASSERT_EQ(cat.impl().find("y")->form, numForm::plain);
  ASSERT_EQ(cat.impl().find("u")->codes.width(), 4u);
  std::vector<Constraint> cases;
  for (const char* a : {"x", "w", "d", "y"}) {
    // Bounds between stored values, on one, beyond all, and lists.
    for (double v : {3.0, 20.0, 20.25, 20.3, -1.0, -20.0, 1000.0, -0.0, 1e300, -1e300}) {
      for (Op op : {OpEq, OpLe, OpGe, OpNe}) cases.push_back(num(a, op, v));
    }
    for (const auto& list : {std::vector<double>{1, 2, 3}, eight, longList, veryLong}) {
      cases.push_back(nums(a, OpIn, list));
      cases.push_back(nums(a, OpNotIn, list));
    }
  }
  for (const Constraint& c : {
      text("t", OpEq, "v1"), text("t", OpNe, "v1"),
      texts("t", OpIn, {"v1", "v2"}), texts("t", OpNotIn, {"v1", "v2"}), texts("u", OpIn, {"v1", "v150"}),
      texts("u", OpNotIn, {"v1", "v150"}), text("u", OpEq, "v150"), text("u", OpNe, "v150"),
      text("u", OpEq, "nope"), text("u", OpNe, "nope"), text("t", OpEq, "nope"), text("t", OpNe, "nope"),
      texts("s", OpAllOf, {"m1", "m2"}), texts("s", OpAnyOf, {"m1", "m2"}), texts("s", OpNoneOf, {"m1", "m2"}),
      // A target no item holds: never in the dictionary.
      texts("s", OpAllOf, {"m1", "nope"}), texts("s", OpAnyOf, {"nope"}), texts("s", OpNoneOf, {"nope"}),
  })
    cases.push_back(c);
  for (const Constraint& c : cases) {
    SCOPED_TRACE(std::string(c.Attr) + " " + std::string(String(c.Op)) + " " + std::to_string(c.Num) + " " +
                 std::to_string(c.Nums.size()));
    auto t = compile(*cat.impl().find(c.Attr), c);
    ASSERT_TRUE(t);
    std::vector<std::uint64_t> mask(3000, 1);
    t->mark(mask, 17, 2990, std::uint64_t{1} << 40);
    for (std::int64_t s = 0; s < 3000; ++s) {
      const bool in = s >= 17 && s < 2990;
      const std::uint64_t want = 1 | ((in && t->violated(s)) ? std::uint64_t{1} << 40 : 0);
      ASSERT_EQ(mask[s], want) << "slot " << s;
    }
    expectMarksAllWidths(*t, 17, 2990, 3000);
  }
}

// A write can add a level between others, which renumbers the codes above
// it, or push a column out of levels altogether: a test made before either
// must not use its tables, and after sync it marks by the new ones.
TEST(ConstraintTest, MarkAfterLevelsChange) {
  const std::vector<Attribute> attrs = {{"x", KindNumeric}};
  Catalog cat = std::move(*Catalog::New(attrs));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cat.Add({{"x", static_cast<double>(i % 10)}}));
  auto t = compile(*cat.impl().find("x"), num("x", OpLe, 4.5));
  ASSERT_TRUE(t);
  auto expectAgrees = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::uint16_t> out(static_cast<std::size_t>(cat.Slots()), 0);
    t->markBlock(out.data(), 0, cat.Slots(), std::uint16_t{1});
    for (std::int64_t s = 0; s < cat.Slots(); ++s) ASSERT_EQ(out[s], t->violated(s) ? 1 : 0) << "slot " << s;
  };
  ASSERT_TRUE(cat.Add({{"x", 2.5}}));  // a level between 2 and 3: codes 4 and up move
  expectAgrees("stale levels");
  t->sync();
  expectAgrees("synced levels");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(cat.Add({{"x", 100.0 + i}}));
  ASSERT_EQ(cat.impl().find("x")->form, numForm::decimal);
  expectAgrees("decimal, stale");
  t->sync();
  expectAgrees("decimal, synced");
  ASSERT_TRUE(cat.Add({{"x", 0.25}}));  // two places: every number is scaled up
  expectAgrees("more places, stale");
  t->sync();
  expectAgrees("more places, synced");
  ASSERT_TRUE(cat.Add({{"x", 1.0 / 3}}));
  ASSERT_EQ(cat.impl().find("x")->form, numForm::plain);
  expectAgrees("plain, stale");
  t->sync();
  expectAgrees("plain, synced");
}

// Member words take 32 bits until the dictionary outgrows them; the words
// then widen in place, absent lists staying absent and empty ones empty.
TEST(ConstraintTest, MarkAcrossMemberWordWidths) {
  const std::vector<Attribute> attrs = {{"s", KindSet}};
  Catalog cat = std::move(*Catalog::New(attrs));
  std::mt19937 rng(9);
  auto addSome = [&](int members) {
    for (int i = 0; i < 500; ++i) {
      if (rng() % 8 == 0) {
        ASSERT_TRUE(cat.Add({}));
        continue;
      }
      Strs set;
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) set.push_back("m" + std::to_string(rng() % members));
      ASSERT_TRUE(cat.Add({{"s", set}}));
    }
  };
  for (const auto& [members, width] : {std::pair{31, 4u}, std::pair{40, 8u}}) {
    SCOPED_TRACE(members);
    addSome(members);
    ASSERT_EQ(cat.impl().find("s")->bits.width(), width);
    for (Op op : {OpAllOf, OpAnyOf, OpNoneOf}) {
      auto t = compile(*cat.impl().find("s"), texts("s", op, {"m0", "m30"}));
      ASSERT_TRUE(t);
      expectMarksAllWidths(*t, 0, cat.Slots(), cat.Slots());
    }
  }
}

// A set column of 70 strings, m0 .. m69 with codes 1 .. 70: more strings
// than a slot's member word has bits, so m63 .. m69 share bits with m0 ..
// m6. Targets on a shared bit are told apart by the member lists, the others
// by the words alone; both must agree with violated.
TEST(ConstraintTest, MarkAgreesWithViolatedOnSharedMemberBits) {
  const std::vector<Attribute> attrs = {{"s", KindSet}};
  Catalog cat = std::move(*Catalog::New(attrs));
  Strs all;
  for (int k = 0; k < 70; ++k) all.push_back("m" + std::to_string(k));
  ASSERT_TRUE(cat.Add({{"s", all}}));
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    if (rng() % 10 == 0) {
      ASSERT_TRUE(cat.Add({}));
      continue;
    }
    Strs set;
    for (int k = static_cast<int>(rng() % 6); k > 0; --k) set.push_back("m" + std::to_string(rng() % 70));
    ASSERT_TRUE(cat.Add({{"s", set}}));
  }
  const Strs targetLists[] = {
      {"m1", "m20"},   // m1 shares its bit with m64
      {"m20", "m30"},  // bits of their own
      {"m64"},         // shares with m1
      {"m2", "m65"},   // both on one bit
      {"m69", "m7"},   // the last shared bit (with m6) and the first unshared one
  };
  for (const Strs& targets : targetLists) {
    for (Op op : {OpAllOf, OpAnyOf, OpNoneOf}) {
      SCOPED_TRACE(std::string(String(op)) + " " + targets.front() + " " + targets.back());
      auto t = compile(*cat.impl().find("s"), texts("s", op, targets));
      ASSERT_TRUE(t);
      std::vector<std::uint64_t> mask(cat.Slots(), 4);
      t->mark(mask, 0, cat.Slots(), 1);
      for (std::int64_t s = 0; s < cat.Slots(); ++s)
        ASSERT_EQ(mask[s], 4 | (t->violated(s) ? 1u : 0u)) << "slot " << s;
      expectMarksAllWidths(*t, 0, cat.Slots(), cat.Slots());
    }
  }
}

// Set lists that updates have moved, shrunk in place, cleared or emptied no
// longer lie back to back in slot order; one very long list spreads a block's
// members wide. Marking must still agree with violated slot by slot.
TEST(ConstraintTest, MarkAgreesWithViolatedOnScatteredSets) {
  const std::vector<Attribute> attrs = {{"s", KindSet}};
  Catalog cat = std::move(*Catalog::New(attrs));
  std::mt19937 rng(11);
  auto randomSet = [&](int most) {
    Strs set;
    for (int k = static_cast<int>(rng() % (most + 1)); k > 0; --k) set.push_back("m" + std::to_string(rng() % 9));
    return set;
  };
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(cat.Add({{"s", randomSet(4)}}));
  Strs longSet;
  for (int k = 0; k < 50000; ++k) longSet.push_back("x" + std::to_string(k));
  longSet.push_back("m1");
  ASSERT_TRUE(cat.Update(2500, {{"s", longSet}}));
  for (int i = 0; i < 1500; ++i) {
    const std::int64_t slot = rng() % 6000;
    // The long list stays (dropping it would compact the pool), and so do the
    // ends of the marked ranges, so that the lists between them are strays.
    if (slot == 0 || slot == 2399 || slot == 2500 || slot == 5999) continue;
    switch (rng() % 5) {
      case 0: ASSERT_TRUE(cat.Update(slot, {{"s", randomSet(8)}})); break;  // moved or shrunk
      case 1: ASSERT_TRUE(cat.Update(slot, {{"s", Value()}})); break;       // cleared
      case 2: ASSERT_TRUE(cat.Update(slot, {{"s", Strs{}}})); break;        // empty
      case 3:  // removed, and the slot taken again by a new item
        ASSERT_TRUE(cat.Remove(slot));
        ASSERT_EQ(*cat.Add({{"s", randomSet(4)}}), slot);
        break;
      default: break;
    }
  }
  const Constraint cases[] = {
      texts("s", OpAllOf, {"m1", "m2"}),
      texts("s", OpAnyOf, {"m1", "m2"}),
      texts("s", OpNoneOf, {"m1", "m2"}),
      // x100 entered the dictionary after 63 other strings.
      texts("s", OpAllOf, {"m1", "x100"}),
      texts("s", OpAnyOf, {"m2", "x100"}),
      texts("s", OpNoneOf, {"x100"}),
  };
  for (const Constraint& c : cases) {
    SCOPED_TRACE(std::string(String(c.Op)) + " " + c.Texts.back());
    auto t = compile(*cat.impl().find(c.Attr), c);
    ASSERT_TRUE(t);
    // Without and with the long list.
    for (auto [lo, hi] : {std::pair<std::int64_t, std::int64_t>{0, 2400}, {0, 6000}}) {
      SCOPED_TRACE(hi);
      std::vector<std::uint64_t> mask(6000, 2);
      t->mark(mask, lo, hi, 1);
      for (std::int64_t s = 0; s < 6000; ++s) {
        const bool in = s >= lo && s < hi;
        ASSERT_EQ(mask[s], 2 | ((in && t->violated(s)) ? 1u : 0u)) << "slot " << s;
      }
      expectMarksAllWidths(*t, lo, hi, 6000);
    }
  }
}

}  // namespace
}  // namespace resk
