#include "server/http/ratelimit.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace orinthd {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

const TP t0 = TP{} + std::chrono::hours(24 * 365 * 50);

TEST(Limiter, BurstThenOneTokenPerInterval) {
  auto l = newLimiter(20, 40);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(l->allow("1.2.3.4", t0)) << i;
  EXPECT_FALSE(l->allow("1.2.3.4", t0));
  // 49 ms refill 0.98 of a token: still refused.
  EXPECT_FALSE(l->allow("1.2.3.4", t0 + 49ms));
  // The refused call above still moved last; 1 ms more completes the token.
  EXPECT_TRUE(l->allow("1.2.3.4", t0 + 50ms));
  EXPECT_FALSE(l->allow("1.2.3.4", t0 + 50ms));
  EXPECT_TRUE(l->allow("1.2.3.4", t0 + 100ms));
  EXPECT_FALSE(l->allow("1.2.3.4", t0 + 100ms));
}

TEST(Limiter, KeysAreSeparateBuckets) {
  auto l = newLimiter(1, 2);
  EXPECT_TRUE(l->allow("a", t0));
  EXPECT_TRUE(l->allow("a", t0));
  EXPECT_FALSE(l->allow("a", t0));
  EXPECT_TRUE(l->allow("auth:a", t0));
  EXPECT_TRUE(l->allow("key:a", t0));
}

TEST(Limiter, RefillIsCappedAtBurst) {
  auto l = newLimiter(10, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l->allow("k", t0));
  // An hour later the bucket holds 3, not 36000.
  TP later = t0 + 1h;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l->allow("k", later));
  EXPECT_FALSE(l->allow("k", later));
}

TEST(Limiter, BurstBelowOneRefusesEverything) {
  struct Case {
    double rate, burst;
  };
  for (Case c : {Case{20, 0.5}, Case{20, 0}, Case{1000, 0.999}}) {
    SCOPED_TRACE(c.burst);
    auto l = newLimiter(c.rate, c.burst);
    EXPECT_FALSE(l->allow("k", t0));
    EXPECT_FALSE(l->allow("k", t0 + 10s));
    EXPECT_FALSE(l->allow("other", t0 + 1h));
  }
}

TEST(Limiter, CleanupRemovesOnlyRefilledBuckets) {
  auto l = newLimiter(1, 4);
  ASSERT_TRUE(l->allow("spent", t0));  // 3 left: full again after 1 s
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(l->allow("empty", t0));  // full after 4 s
  l->cleanup(t0 + 2s);
  EXPECT_EQ(l->buckets.count("spent"), 0u);
  ASSERT_EQ(l->buckets.count("empty"), 1u);
  l->cleanup(t0 + 4s);
  EXPECT_TRUE(l->buckets.empty());
  // A swept key starts again with a full bucket.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(l->allow("empty", t0 + 4s)) << i;
  EXPECT_FALSE(l->allow("empty", t0 + 4s));
}

TEST(Limiter, FullTableRefusesNewKeysUntilASweepMakesRoom) {
  auto l = newLimiter(1, 2);
  l->max = 2;
  ASSERT_TRUE(l->allow("a", t0));
  ASSERT_TRUE(l->allow("b", t0));
  // Neither bucket has refilled: the new key is refused and gets no bucket.
  EXPECT_FALSE(l->allow("c", t0));
  EXPECT_EQ(l->buckets.count("c"), 0u);
  // Known keys still take tokens.
  EXPECT_TRUE(l->allow("a", t0));
  // After a second, "b" (1 token spent) has refilled and is swept; "a" (2
  // spent) has not.
  EXPECT_TRUE(l->allow("c", t0 + 1s));
  EXPECT_EQ(l->buckets.count("b"), 0u);
  EXPECT_EQ(l->buckets.count("a"), 1u);
  EXPECT_EQ(l->buckets.size(), 2u);
}

TEST(Limiter, NewLimiterDefaults) {
  auto l = newLimiter(20, 40);
  EXPECT_EQ(l->rate, 20);
  EXPECT_EQ(l->burst, 40);
  EXPECT_EQ(l->max, 1048576);
  EXPECT_TRUE(l->buckets.empty());
}

TEST(Limiter, CountsRefusalsByPurpose) {
  auto l = newLimiter(1, 1);
  for (const std::string key : {"10.0.0.1", "auth:10.0.0.1", "key:10.0.0.1", "auth:10.0.0.2"}) {
    ASSERT_TRUE(l->allow(key, t0));
    ASSERT_FALSE(l->allow(key, t0));
  }
  EXPECT_FALSE(l->allow("10.0.0.1", t0));
  EXPECT_EQ(l->refused[PurposeExplain].load(), 2u);
  EXPECT_EQ(l->refused[PurposeAdminKey].load(), 2u);
  EXPECT_EQ(l->refused[PurposeReadKey].load(), 1u);
}

}  // namespace
}  // namespace orinthd
