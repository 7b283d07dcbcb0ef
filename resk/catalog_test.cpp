/*
 * Checks a catalog both from outside, by adding, updating, removing and reading back items and
 * rows, and from inside, by looking at a column's dictionary, bounds, storage form and member
 * pool. Most tests build the same three-column catalog, and the calls that take a column number
 * rely on its order. Failed writes are followed by a look at the state that must not have moved.
 * The longer tests keep a plain model beside the catalog, indexed by slot, and compare the two
 * after many writes. The order of adds and removes matters throughout, because it decides which
 * slot the next add returns.
 */
#include "resk/catalog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "resk/internal.hpp"

namespace resk {
namespace {

using Strs = std::vector<std::string>;

// The order of the attributes fixes their column numbers: price is 0, colour 1 and tags 2 in calls
// such as Num(0, s) and Text(1, s). The result of New is dereferenced unchecked, so the names must
// stay distinct.
Catalog newCat() {
  const std::vector<Attribute> attrs = {{"price", KindNumeric}, {"colour", KindText}, {"tags", KindSet}};
  return std::move(*Catalog::New(attrs));
}

// The name must exist, since the result of find is not checked. The reference points into the
// catalog, so a test can hold it across writes and watch the column change.
const column& col(const Catalog& c, const std::string& name) { return *c.impl().find(name); }

TEST(CatalogTest, DuplicateAttribute) {
  // The kinds differ, so the name alone makes the second attribute a duplicate.
  const std::vector<Attribute> attrs = {{"a", KindNumeric}, {"a", KindText}};
  auto c = Catalog::New(attrs);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Msg(), "duplicate attribute \"a\"");
}

TEST(CatalogTest, ValuesReadBack) {
  struct Case {
    const char* name;
    Item in;
    Item want;
  };
  const Case cases[] = {
      {"missing and null are absent", {{"colour", std::monostate{}}}, {}},
      {"NaN is missing", {{"price", std::numeric_limits<double>::quiet_NaN()}}, {}},
      {"true is 1", {{"price", true}}, {{"price", 1.0}}},
      {"false is 0", {{"price", false}}, {{"price", 0.0}}},
      {"integers", {{"price", std::int64_t{7}}}, {{"price", 7.0}}},
      {"empty string is a value", {{"colour", std::string()}}, {{"colour", std::string()}}},
      {"set dedupes keeping first order", {{"tags", Strs{"a", "b", "a"}}}, {{"tags", Strs{"a", "b"}}}},
      {"set keeps written order", {{"tags", Strs{"b", "a"}}}, {{"tags", Strs{"b", "a"}}}},
      {"empty set is a value", {{"tags", Strs{}}}, {{"tags", Strs{}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Catalog c = newCat();
    auto slot = c.Add(tc.in);
    ASSERT_TRUE(slot);
    auto got = c.Get(*slot);
    ASSERT_TRUE(got);
    // An absent attribute has no entry in the item read back. Null and NaN therefore compare equal
    // to an empty item, while an empty string or an empty set must still appear.
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(CatalogTest, WrongForms) {
  struct Case {
    Item in;
    std::string want;
  };
  const Case cases[] = {
      {{{"nope", 1.0}}, "unknown attribute \"nope\""},
      {{{"price", std::string("x")}}, "attribute \"price\" is numeric, got string"},
      {{{"colour", 1.0}}, "attribute \"colour\" is text, got float64"},
      {{{"colour", Strs{"x"}}}, "attribute \"colour\" is text, got []string"},
      {{{"tags", std::string("x")}}, "attribute \"tags\" is a set, got string"},
      {{{"tags", true}}, "attribute \"tags\" is a set, got bool"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    Catalog c = newCat();
    auto slot = c.Add(tc.in);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().Msg(), tc.want);
    // A refused item takes no slot and adds no string to the text dictionary.
    EXPECT_EQ(c.Slots(), 0);
    EXPECT_TRUE(col(c, "colour").dict.empty());
  }
}

TEST(CatalogTest, SlotReuseIsLastFreedFirst) {
  Catalog c = newCat();
  ASSERT_EQ(*c.Add({}), 0);
  ASSERT_EQ(*c.Add({}), 1);
  // Slot 0 is freed before slot 1, so the next adds return 1, then 0, and only then the new slot
  // 2.
  ASSERT_TRUE(c.Remove(0));
  ASSERT_TRUE(c.Remove(1));
  EXPECT_EQ(c.Len(), 0);
  EXPECT_EQ(*c.Add({}), 1);
  EXPECT_EQ(*c.Add({}), 0);
  EXPECT_EQ(*c.Add({}), 2);
  EXPECT_EQ(c.Len(), 3);
  // Slots counts the slots ever made, live or free. Five adds made only three, because two of them
  // refilled freed ones.
  EXPECT_EQ(c.Slots(), 3);
}

TEST(CatalogTest, ReusedSlotIsOverwritten) {
  Catalog c = newCat();
  auto s = *c.Add({{"price", 5.0}, {"colour", std::string("red")}, {"tags", Strs{"a"}}});
  ASSERT_TRUE(c.Remove(s));
  EXPECT_FALSE(c.Get(s));
  // The new item names only price, so the old colour and tags must not show through in the reused
  // slot.
  ASSERT_EQ(*c.Add({{"price", 6.0}}), s);
  EXPECT_EQ(*c.Get(s), (Item{{"price", 6.0}}));
}

TEST(CatalogTest, NotAliveSlots) {
  Catalog c = newCat();
  ASSERT_TRUE(c.Add({{"price", 1.0}}));
  ASSERT_TRUE(c.Add({{"price", 2.0}}));
  ASSERT_TRUE(c.Remove(1));
  // Three ways of not being alive: freed, negative, and one past the last slot, since two adds
  // made only slots 0 and 1.
  for (std::int64_t slot : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{2}}) {
    SCOPED_TRACE(slot);
    auto st = c.Update(slot, {{"price", 9.0}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Msg(), "no item " + std::to_string(slot));
    auto rm = c.Remove(slot);
    ASSERT_FALSE(rm);
    EXPECT_EQ(rm.error().Msg(), "no item " + std::to_string(slot));
    EXPECT_FALSE(c.Alive(slot));
  }
  EXPECT_EQ(c.Num(0, 1), 2.0);  // the freed slot keeps its stale value
  EXPECT_EQ(c.Len(), 1);
}

TEST(CatalogTest, FailedUpdateChangesNothing) {
  Catalog c = newCat();
  auto s = *c.Add({{"price", 1.0}, {"colour", std::string("red")}});
  // A valid price sits beside an unknown name. An update that wrote values as it checked them
  // could leave price at 2.
  auto st = c.Update(s, {{"price", 2.0}, {"nope", 1.0}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Msg(), "unknown attribute \"nope\"");
  st = c.Update(s, {{"colour", std::string("blue")}, {"price", std::string("x")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(*c.Get(s), (Item{{"price", 1.0}, {"colour", std::string("red")}}));
  // The refused "blue" must not have entered the dictionary either, which reading the item back
  // would not reveal.
  EXPECT_EQ(col(c, "colour").dict.size(), 1u);
}

TEST(CatalogTest, UpdateKeepsUnnamedAndClearsNull) {
  Catalog c = newCat();
  auto s = *c.Add({{"price", 1.0}, {"colour", std::string("red")}, {"tags", Strs{"x"}}});
  // Null clears an attribute that the update names; colour, which it does not name, keeps its
  // value.
  ASSERT_TRUE(c.Update(s, {{"price", 3.0}, {"tags", std::monostate{}}}));
  EXPECT_EQ(*c.Get(s), (Item{{"price", 3.0}, {"colour", std::string("red")}}));
}

TEST(CatalogTest, BoundsAfterRemoval) {
  Catalog c = newCat();
  const column& price = col(c, "price");
  auto a = *c.Add({{"price", 1.0}});
  auto b = *c.Add({{"price", 5.0}});
  auto d = *c.Add({{"price", 3.0}});
  EXPECT_EQ(bounds(c.impl(), price), std::make_pair(1.0, 5.0));
  ASSERT_TRUE(c.Remove(a));
  EXPECT_TRUE(price.dirty);
  // The value 1 was the lower bound, so its removal leaves the stored bounds too wide. While the
  // column is dirty, bounds works out the live range, 3 to 5, and the stored lo stays 1 until
  // Settle.
  EXPECT_EQ(bounds(c.impl(), price), std::make_pair(3.0, 5.0));
  EXPECT_EQ(price.lo, 1.0);  // the read path stores nothing
  c.Settle();
  EXPECT_FALSE(price.dirty);
  EXPECT_EQ(std::make_pair(price.lo, price.hi), std::make_pair(3.0, 5.0));
  // Overwriting a value on a bound marks it too.
  ASSERT_TRUE(c.Update(b, {{"price", 4.0}}));
  EXPECT_TRUE(price.dirty);
  EXPECT_EQ(bounds(c.impl(), price), std::make_pair(3.0, 4.0));
  ASSERT_TRUE(c.Remove(b));
  ASSERT_TRUE(c.Remove(d));
  // With no values left the range is empty, lo above hi. These infinities are the neutral start
  // for min and max: folding in one number makes both bounds that number.
  c.Settle();
  EXPECT_EQ(price.lo, std::numeric_limits<double>::infinity());
  EXPECT_EQ(price.hi, -std::numeric_limits<double>::infinity());
}

TEST(CatalogTest, RemovingInnerValueKeepsBoundsClean) {
  Catalog c = newCat();
  ASSERT_TRUE(c.Add({{"price", 1.0}}));
  auto mid = *c.Add({{"price", 2.0}});
  ASSERT_TRUE(c.Add({{"price", 3.0}}));
  // Taking 2 from between 1 and 3 cannot move either bound, so no rescan is needed.
  ASSERT_TRUE(c.Remove(mid));
  EXPECT_FALSE(col(c, "price").dirty);
}

// The dictionary's byte compare, at every length its loads split on and
// with the difference at every position.
TEST(CatalogTest, SameBytesAtEveryLengthAndPosition) {
  for (std::size_t n = 0; n <= 24; ++n) {
    const std::string a(n, 'x');
    EXPECT_TRUE(resk::sameBytes(a, std::string(n, 'x'))) << n;
    // The longer string starts with the same n bytes, so only the length tells the two apart.
    EXPECT_FALSE(resk::sameBytes(a, std::string(n + 1, 'x'))) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = 'y';
      EXPECT_FALSE(resk::sameBytes(a, b)) << n << " " << at;
    }
  }
}

TEST(CatalogTest, TextCodesAreNeverReused) {
  Catalog c = newCat();
  auto s = *c.Add({{"colour", std::string("red")}});
  ASSERT_TRUE(c.Add({{"colour", std::string("blue")}}));
  ASSERT_TRUE(c.Remove(s));
  auto t = *c.Add({{"colour", std::string("green")}});
  // The only red item is gone, but its dictionary entry stays, so writing red again finds code 1.
  // Codes count from 1 because 0 stands for missing. compiled::sync depends on this: it keeps the
  // ok entries of codes it has already seen and fills in only newer ones, so a code passed on to
  // another string would be tested wrongly.
  ASSERT_TRUE(c.Update(t, {{"colour", std::string("red")}}));
  const column& colour = col(c, "colour");
  EXPECT_EQ(colour.dict, (Strs{"red", "blue", "green"}));
  EXPECT_EQ(colour.codes[static_cast<std::size_t>(t)], 1u);
}

// Numbers live as level codes until a column has held too many distinct
// values, then as decimals while they have few places, else as doubles;
// text codes take a byte until the dictionary outgrows one. Whatever the
// form, every slot reads back what was last written, -0 and 0 apart, the
// bounds follow the live values, and a restore gets the same values.
TEST(CatalogTest, ValuesReadBackThroughEveryForm) {
  struct Phase {
    int distinct;   // values drawn from this many
    double step;    // value k is k * step
    bool negZero;   // -0 among them
    numForm form;   // the column's form after the phase
    std::size_t textWidth;
  };
  // The phases of a path run on one catalog, so each form also reflects the values written before.
  // In the first path -0 rules out decimals, as an integer has no negative zero, and the column
  // goes plain. In the second, steps of 0.5 and 0.125 need one and three places, while thirds have
  // no finite decimal. 400 names need codes above 255, hence the wider text codes.
  const std::vector<Phase> paths[] = {
      {{100, 0.5, true, numForm::levels, 1}, {400, 0.5, true, numForm::plain, 4}},
      {{100, 0.5, false, numForm::levels, 1},
       {400, 0.5, false, numForm::decimal, 4},
       {400, 0.125, false, numForm::decimal, 4},
       {400, 1.0 / 3, false, numForm::plain, 4}},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.size());
    Catalog c = newCat();
    // The fixed seed and the plain remainders below give the same sequence on each run and with
    // each standard library.
    std::mt19937 rng(3);
    std::vector<double> price;      // by slot; NaN for missing
    std::vector<std::string> name;  // by slot; "" for missing
    std::vector<bool> live;
    for (const Phase& ph : path) {
      SCOPED_TRACE(ph.distinct);
      for (int i = 0; i < 2000; ++i) {
        // Two draws beyond the distinct values stand for zero and for missing. With 100 values and
        // a step of 0.5, draw 0 gives -25, draw 99 gives 24.5, draw 100 a zero and draw 101 NaN.
        const int v = static_cast<int>(rng() % static_cast<unsigned>(ph.distinct + 2));
        const double x = v == ph.distinct     ? (ph.negZero ? -0.0 : 0.0)
                         : v == ph.distinct + 1 ? std::nan("")
                                                : (v - ph.distinct / 2) * ph.step;
        const std::string n = rng() % 8 == 0 ? "" : "n" + std::to_string(rng() % static_cast<unsigned>(ph.distinct));
        // Missing is written as null, not as an empty string, because an empty string is a value
        // of its own and the model uses "" for missing.
        const Value nv = n.empty() ? Value() : Value(n);
        // The draw may be one past the last known slot, which leads to an add, as does a freed
        // slot. A live slot is removed one time in four and otherwise updated.
        const auto s = static_cast<std::size_t>(rng() % (price.size() + 1));
        if (s < price.size() && live[s] && rng() % 4 == 0) {
          ASSERT_TRUE(c.Remove(static_cast<std::int64_t>(s)));
          live[s] = false;
        } else if (s < price.size() && live[s]) {
          ASSERT_TRUE(c.Update(static_cast<std::int64_t>(s), {{"price", x}, {"colour", nv}}));
          price[s] = x;
          name[s] = n;
        } else {
          // The catalog picks the slot, which need not be s, so the model is filled in at the slot
          // returned.
          const auto slot = static_cast<std::size_t>(*c.Add({{"price", x}, {"colour", nv}}));
          if (slot >= price.size()) {
            price.resize(slot + 1);
            name.resize(slot + 1);
            live.resize(slot + 1);
          }
          price[slot] = x;
          name[slot] = n;
          live[slot] = true;
        }
      }
      ASSERT_EQ(col(c, "price").form, ph.form);
      ASSERT_EQ(col(c, "colour").codes.width(), ph.textWidth);
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (std::size_t s = 0; s < price.size(); ++s) {
        // A freed slot may still hold its stale value, which must count neither in the comparison
        // nor in the bounds.
        if (!live[s]) continue;
        const double x = c.Num(0, static_cast<std::int64_t>(s));
        ASSERT_EQ(std::isnan(x), std::isnan(price[s])) << "slot " << s;
        if (!std::isnan(x)) {
          ASSERT_EQ(x, price[s]) << "slot " << s;
          // The comparison above holds between -0 and 0, so the sign is checked on its own.
          ASSERT_EQ(std::signbit(x), std::signbit(price[s])) << "slot " << s;
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
        ASSERT_EQ(c.Text(1, static_cast<std::int64_t>(s)).value_or(""), name[s]) << "slot " << s;
      }
      // Fails if no live slot had a number, as lo and hi would still be the infinities they
      // started from.
      ASSERT_LE(lo, hi);
      EXPECT_EQ(scanBounds(c.impl(), col(c, "price")), std::make_pair(lo, hi));
    }

    // A restore loads the live values column by column (into the form they
    // need, which history may have made wider in c).
    Catalog r = newCat();
    // Live items are packed together as they load, so the index in loaded is the slot in r, not
    // the slot the item had in c.
    std::vector<double> loaded;
    for (std::size_t s = 0; s < price.size(); ++s) {
      if (!live[s]) continue;
      r.LoadNum(0, price[s]);
      r.LoadText(1, name[s]);
      r.LoadSet(2);
      loaded.push_back(price[s]);
    }
    ASSERT_TRUE(r.FinishLoad(loaded.size()));
    for (std::size_t s = 0; s < loaded.size(); ++s) {
      const double x = r.Num(0, static_cast<std::int64_t>(s));
      // NaN is not equal to itself, so a missing value needs its own test.
      ASSERT_TRUE(x == loaded[s] || (std::isnan(x) && std::isnan(loaded[s]))) << "slot " << s;
      ASSERT_EQ(std::signbit(x), std::signbit(loaded[s])) << "slot " << s;
    }
  }
}

// Rewriting sets many times, longer and shorter, exercises in-place
// overwrites and compaction of the member pool.
TEST(CatalogTest, SetRewritesReadBack) {
  Catalog c = newCat();
  std::vector<std::int32_t> slots;
  for (int i = 0; i < 50; ++i) slots.push_back(*c.Add({{"tags", Strs{"a"}}}));
  std::vector<Strs> want(50, Strs{"a"});
  for (int round = 0; round < 5000; ++round) {
    // 7 and 50 share no factor, so each run of 50 rounds visits every slot once, and 5000 rounds
    // rewrite each slot 100 times.
    const int k = (round * 7) % 50;
    Strs list;
    // The length runs from 0 to 8 and the names come from eleven. Round 8 gives m8, m0, m3, m6,
    // m9, m1, m4, m7.
    for (int j = 0; j < (round % 9); ++j) list.push_back(std::string("m").append(std::to_string((round + j * 3) % 11)));
    Strs dedup;
    for (auto& s : list)
      if (std::find(dedup.begin(), dedup.end(), s) == dedup.end()) dedup.push_back(s);
    if (round % 13 == 0) {
      ASSERT_TRUE(c.Update(slots[k], {{"tags", std::monostate{}}}));
      want[k].clear();
      // An absent list differs from an empty one, which rounds divisible by 9 write. The model
      // marks it with a string that no round uses as a member.
      want[k].push_back("<absent>");
    } else {
      ASSERT_TRUE(c.Update(slots[k], {{"tags", list}}));
      want[k] = dedup;
    }
  }
  // Garbage is compacted away: the pool stays near the live lists' size.
  EXPECT_LT(col(c, "tags").members.size(), 3 * 4096u);
  std::vector<std::string_view> got;
  for (int k = 0; k < 50; ++k) {
    SCOPED_TRACE(k);
    if (!want[k].empty() && want[k][0] == "<absent>") {
      EXPECT_FALSE(c.Members(2, slots[k], got));
      continue;
    }
    ASSERT_TRUE(c.Members(2, slots[k], got));
    EXPECT_EQ(Strs(got.begin(), got.end()), want[k]);
  }
}

TEST(CatalogTest, ColumnAccessors) {
  Catalog c = newCat();
  ASSERT_TRUE(c.Add({{"price", 2.5}, {"colour", std::string("red")}, {"tags", Strs{}}}));
  // An item with no values gives slot 1, where each accessor must report missing.
  ASSERT_TRUE(c.Add({}));
  EXPECT_EQ(c.Columns(), 3u);
  EXPECT_EQ(c.Attr(1).Name, "colour");
  EXPECT_EQ(c.Attr(2).Kind, KindSet);
  EXPECT_EQ(c.Num(0, 0), 2.5);
  EXPECT_TRUE(std::isnan(c.Num(0, 1)));
  EXPECT_EQ(c.Text(1, 0), "red");
  EXPECT_FALSE(c.Text(1, 1));
  // The old content shows that Members replaces what the vector held, even when the set is empty.
  std::vector<std::string_view> m{"junk"};
  EXPECT_TRUE(c.Members(2, 0, m));
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(c.Members(2, 1, m));
  EXPECT_GT(c.MemoryBytes(), 0u);
}

// Rows write what the equivalent items write, replace every value on update,
// and read back as views of the catalog.
TEST(CatalogTest, RowsMatchItems) {
  Catalog byRow = newCat();
  Catalog byItem = newCat();
  Row r(3);
  r.Num(0, 4.5);
  r.Text(1, "red");
  // Member takes no column, so the calls that follow add to the list started here. The second "b"
  // is dropped on reading back, as it is for an item.
  r.Set(2);
  r.Member("b");
  r.Member("a");
  r.Member("b");
  const Item full{{"price", 4.5}, {"colour", std::string("red")}, {"tags", Strs{"b", "a", "b"}}};
  ASSERT_EQ(*byRow.AddRow(r), *byItem.Add(full));
  EXPECT_EQ(*byRow.Get(0), *byItem.Get(0));

  r.Reset(3);
  r.Set(2);  // present and empty; price and colour become missing
  // Unlike Update, which keeps what it does not name, a row replaces the whole item, so the
  // earlier price and colour must go.
  ASSERT_TRUE(byRow.UpdateRow(0, r));
  EXPECT_EQ(*byRow.Get(0), (Item{{"tags", Strs{}}}));
  EXPECT_TRUE(std::isnan(byRow.Num(0, 0)));

  Row back;
  ASSERT_TRUE(byItem.ReadRow(0, back));
  // The row read from one catalog can be written to another. Slot 0 is still live, so the add
  // returns 1.
  ASSERT_EQ(*byRow.AddRow(back), 1);
  EXPECT_EQ(*byRow.Get(1), *byItem.Get(0));
  EXPECT_FALSE(byItem.ReadRow(5, back));

  auto st = byRow.UpdateRow(7, back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Msg(), "no item 7");
}

TEST(CatalogTest, RowOfWrongFormWritesNothing) {
  struct Case {
    std::function<void(Row&)> fill;
    std::string want;
  };
  const Case cases[] = {
      {[](Row& r) { r.Text(0, "x"); }, "attribute \"price\" is numeric, got string"},
      {[](Row& r) { r.Num(1, 1); }, "attribute \"colour\" is text, got float64"},
      {[](Row& r) {
         // The valid text comes in an earlier column than the wrong one, so writing columns before
         // all are checked would leave "red" in the dictionary.
         r.Text(1, "red");
         r.Text(2, "x");
       },
       "attribute \"tags\" is a set, got string"},
      {[](Row& r) { r.Reset(2); }, "row of 2 values for 3 columns"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    Catalog c = newCat();
    Row r(3);
    tc.fill(r);
    auto slot = c.AddRow(r);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().Msg(), tc.want);
    EXPECT_EQ(c.Slots(), 0);
    EXPECT_TRUE(col(c, "colour").dict.empty());
  }
}

}  // namespace
}  // namespace resk
