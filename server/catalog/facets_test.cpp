/*
 * Checks the summary that facets computes for each attribute: item counts, numeric bounds,
 * distinct counts and top values. The first two tests share the catalog that shop builds, while
 * the last builds its own. Results are read by position, so fs[0], fs[1] and fs[2] depend on the
 * order of attrs in shop. values turns a facet's value list into pairs, so that content and order
 * are compared in one expectation.
 */
#include "server/catalog/facets.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orinthd {
namespace {

using strings = std::vector<std::string>;

// Four items, the last removed, so its values must not count.
resk::Catalog shop() {
  const std::vector<resk::Attribute> attrs{
      {"price", resk::KindNumeric}, {"color", resk::KindText}, {"tags", resk::KindSet}};
  auto cat = resk::Catalog::New(attrs);
  EXPECT_TRUE(cat);
  const std::vector<resk::Item> items{
      {{"price", 20.0}, {"color", std::string("red")}, {"tags", strings{"wifi", "gps"}}},
      {{"price", 5.5}, {"color", std::string("blue")}, {"tags", strings{"wifi"}}},
      {{"color", std::string("red")}},
      {{"price", 1000.0}, {"color", std::string("green")}, {"tags", strings{"nfc"}}},
  };
  for (const auto& it : items) EXPECT_TRUE(cat->Add(it));
  EXPECT_TRUE(cat->Remove(3));
  return std::move(*cat);
}

std::vector<std::pair<std::string, std::int64_t>> values(const facet& f) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& v : f.Values) out.emplace_back(v.Value, v.Count);
  return out;
}

TEST(Facets, NumericBoundsAndTopValuesOfLiveItems) {
  const resk::Catalog cat = shop();
  const auto fs = facets(cat, 10);
  ASSERT_EQ(fs.size(), 3u);
  // Only live items that have a price count: the third has none and the fourth is removed, so 20
  // and 5.5 remain and 1000 must not become Max.
  EXPECT_EQ(fs[0].Items, 2);
  EXPECT_EQ(fs[0].Min, 5.5);
  EXPECT_EQ(fs[0].Max, 20.0);
  EXPECT_EQ(fs[1].Items, 3);
  EXPECT_EQ(fs[1].Distinct, 2);
  EXPECT_EQ(values(fs[1]), (std::vector<std::pair<std::string, std::int64_t>>{{"red", 2}, {"blue", 1}}));
  EXPECT_EQ(fs[2].Items, 2);
  EXPECT_EQ(fs[2].Distinct, 2);
  EXPECT_EQ(values(fs[2]), (std::vector<std::pair<std::string, std::int64_t>>{{"wifi", 2}, {"gps", 1}}));
}

TEST(Facets, TopCutsAfterOrderingByCountThenValue) {
  const resk::Catalog cat = shop();
  struct Case {
    std::size_t top;
    std::vector<std::pair<std::string, std::int64_t>> tags;
  };
  // On the live items wifi occurs twice and gps once, so a cut of 1 keeps wifi, 0 keeps nothing,
  // and 5 is more than there is to keep.
  const Case cases[] = {{0, {}}, {1, {{"wifi", 2}}}, {5, {{"wifi", 2}, {"gps", 1}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    const auto fs = facets(cat, c.top);
    EXPECT_EQ(values(fs[2]), c.tags);
    EXPECT_EQ(fs[2].Distinct, 2);  // counted whatever the cut
  }
}

TEST(Facets, NoLiveValuesLeavesBoundsOut) {
  const std::vector<resk::Attribute> attrs{{"price", resk::KindNumeric}, {"color", resk::KindText}};
  auto cat = resk::Catalog::New(attrs);
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->Add({{"color", std::string("a")}}));
  const auto fs = facets(*cat, 10);
  // The one item has only a color, so price must report unset bounds, not zeros.
  EXPECT_EQ(fs[0].Items, 0);
  EXPECT_FALSE(fs[0].Min.has_value());
  EXPECT_FALSE(fs[0].Max.has_value());
}

}  // namespace
}  // namespace orinthd
