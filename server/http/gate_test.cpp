/*
 * Checks the gate's arrival order, its immediate grant and its capacity under contention, with
 * callbacks that record each wake.
 */
#include "server/http/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orinthd {
namespace {

TEST(ExplainGate, HandsSlotsToWaitersInOrder) {
  explainGate g(1);
  ASSERT_TRUE(g.tryAcquire());
  EXPECT_FALSE(g.tryAcquire());

  std::vector<int> woken;
  const auto t1 = g.wait([&] { woken.push_back(1); });
  const auto t2 = g.wait([&] { woken.push_back(2); });
  EXPECT_TRUE(woken.empty());

  g.release();  // to waiter 1
  EXPECT_EQ(woken, std::vector<int>{1});
  EXPECT_FALSE(g.cancel(t1));  // already granted: the caller owns the slot
  EXPECT_TRUE(g.cancel(t2));   // withdrawn before any slot reached it
  g.release();                 // waiter 1 done; nobody waits
  EXPECT_EQ(g.available(), 1);
}

TEST(ExplainGate, FreeSlotWakesAtOnce) {
  explainGate g(2);
  int woken = 0;
  const auto t = g.wait([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(g.cancel(t));
  // The woken waiter still holds one of the two slots; the failed cancel did not give it back.
  EXPECT_EQ(g.available(), 1);
  g.release();
  EXPECT_EQ(g.available(), 2);
}

TEST(ExplainGate, ConcurrentUseNeverExceedsCapacity) {
  explainGate g(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        std::atomic<bool> granted{false};
        // When a slot is free, wake runs inside wait, so granted can be true before t is set;
        // otherwise another thread's release sets it.
        const auto t = g.wait([&] { granted = true; });
        while (!granted.load()) std::this_thread::yield();
        (void)g.cancel(t);
        const int n = ++inside;
        int p = peak.load();
        // Raises peak to n unless a larger value is already there. A failed exchange reloads p, so
        // the comparison runs again on the current peak.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        --inside;
        g.release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(g.available(), 3);
}

}  // namespace
}  // namespace orinthd
