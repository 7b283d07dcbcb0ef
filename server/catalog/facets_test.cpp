#include "server/catalog/facets.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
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

namespace orinthd {
namespace {

// A computation that records its calls and gives facets of version v.
struct counted {
  std::atomic<int> calls{0};
  facetCache::compute of(std::uint64_t v, std::int64_t items = 0) {
    return [this, v, items] {
      ++calls;
      versionFacets f;
      f.version = v;
      f.items = items;
      return f;
    };
  }
};

TEST(FacetCache, ComputesOncePerVersionAndKeepsTheLatest) {
  facetCache cache;
  counted c;
  auto owner = std::make_shared<int>(0);
  EXPECT_EQ(cache.peek(owner, 1), nullptr);
  const auto first = cache.get(owner, 1, c.of(1, 10));
  EXPECT_EQ(cache.get(owner, 1, c.of(1, 99)), first);
  EXPECT_EQ(cache.peek(owner, 1), first);
  EXPECT_EQ(c.calls, 1);

  // A newer version is computed afresh; the older one is not served for it.
  EXPECT_EQ(cache.peek(owner, 2), nullptr);
  const auto second = cache.get(owner, 2, c.of(2, 20));
  EXPECT_EQ(c.calls, 2);
  EXPECT_EQ(second->items, 20);
  EXPECT_EQ(cache.peek(owner, 1), second);  // later than asked serves too

  // A computation that finds content newer than asked names its version.
  const auto third = cache.get(owner, 3, c.of(5, 50));
  EXPECT_EQ(cache.peek(owner, 4), third);
  EXPECT_EQ(cache.peek(owner, 6), nullptr);
}

TEST(FacetCache, OwnersAreToldApartByIdentity) {
  facetCache cache;
  counted c;
  auto a = std::make_shared<int>(0);
  auto b = std::make_shared<int>(0);
  (void)cache.get(a, 1, c.of(1, 1));
  EXPECT_EQ(cache.peek(b, 1), nullptr);
  EXPECT_EQ(cache.get(b, 1, c.of(1, 2))->items, 2);
  EXPECT_EQ(cache.peek(a, 1)->items, 1);

  // An owner made after another has gone starts with nothing, at whatever
  // address it lands and with the same version numbers.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    std::shared_ptr<int> gone(new int(0));
    (void)cache.get(gone, 1, c.of(1, 7));
    gone.reset();
    std::shared_ptr<int> fresh(new int(0));
    EXPECT_EQ(cache.peek(fresh, 1), nullptr);
    EXPECT_EQ(cache.get(fresh, 1, c.of(1, 8))->items, 8);
  }
}

TEST(FacetCache, ConcurrentCallersShareOneComputation) {
  facetCache cache;
  auto owner = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const facetCache::compute slow = [&] {
    ++calls;
    released.wait();
    versionFacets f;
    f.version = 1;
    return f;
  };
  std::vector<std::shared_ptr<const versionFacets>> got(8);
  std::vector<std::thread> callers;
  for (auto& g : got) callers.emplace_back([&, out = &g] { *out = cache.get(owner, 1, slow); });
  // Give the callers time to queue behind the first; the outcome must not
  // depend on how many did.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cache.peek(owner, 1), nullptr);  // never waits for the one in flight
  release.set_value();
  for (auto& t : callers) t.join();
  EXPECT_EQ(calls, 1);
  for (const auto& g : got) EXPECT_EQ(g, got.front());
}

TEST(FacetCache, AFailedComputationLeavesTheNextCallerToCompute) {
  facetCache cache;
  counted c;
  auto owner = std::make_shared<int>(0);
  EXPECT_THROW((void)cache.get(owner, 1, [] () -> versionFacets { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(cache.peek(owner, 1), nullptr);
  EXPECT_EQ(cache.get(owner, 1, c.of(1, 3))->items, 3);
  EXPECT_EQ(c.calls, 1);
}

}  // namespace
}  // namespace orinthd
