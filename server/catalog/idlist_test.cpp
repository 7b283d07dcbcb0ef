#include "server/catalog/idlist.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orinthd {
namespace {

// Random appends, overwrites, clears and resizes against a vector of
// strings, through many rewrites of the pool. Some ids are copied from the
// list itself, whose pool may move while they are written.
TEST(IdList, AgreesWithAVectorOfStrings) {
  idList ids;
  std::vector<std::string> want;
  std::uint64_t x = 88172645463325252ull;
  auto rnd = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  std::size_t peak = 0;
  for (int step = 0; step < 200000; ++step) {
    std::string id = std::string(1 + rnd() % 20, 'a' + static_cast<char>(rnd() % 26));
    std::string_view from = id;
    if (!want.empty() && rnd() % 4 == 0) {
      const std::size_t k = rnd() % want.size();
      from = ids[k];
      id = want[k];
    }
    const std::uint64_t op = rnd() % 10;
    if (want.empty() || op < 2) {
      ids.push_back(from);
      want.push_back(id);
    } else if (op < 6) {
      const std::size_t s = rnd() % want.size();
      ids.set(s, from);
      want[s] = id;
    } else if (op < 9) {
      const std::size_t s = rnd() % want.size();
      ids.clear(s);
      want[s].clear();
    } else {
      const std::size_t n = rnd() % (2 * want.size() + 1);
      ids.resize(n);
      want.resize(n);
    }
    ASSERT_EQ(ids.size(), want.size());
    std::size_t live = 0;
    for (const std::string& w : want) live += w.size();
    // Garbage never outweighs both the ids and the slots for long.
    ASSERT_LE(ids.poolBytes(), 2 * std::max(live, want.size()) + 20) << step;
    peak = std::max(peak, ids.poolBytes());
  }
  ASSERT_GT(peak, 0u);
  for (std::size_t s = 0; s < want.size(); ++s) EXPECT_EQ(ids[s], want[s]) << s;
}

TEST(IdList, EqualityIgnoresThePoolLayout) {
  idList a{"x", "", "yy"};
  idList b;
  b.resize(3);
  b.set(2, "zz");
  b.set(0, "x");
  b.set(2, "yy");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.poolBytes(), b.poolBytes());
  b.reserve(1000);
  EXPECT_EQ(a, b);
  b.clear(0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (idList{"x", ""}));
  std::vector<std::string_view> seen;
  for (std::string_view id : a) seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<std::string_view>{"x", "", "yy"}));
}

}  // namespace
}  // namespace orinthd
