#include "resk/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace resk {
namespace {

TEST(RunChunks, AChunkThatThrowsOnTheCallerWaitsForTheOthers) {
  // The workers' chunks share the caller's state: the exception may leave
  // only once they are done with it, and the crew serves the next build.
  std::atomic<int> finished{0};
  EXPECT_THROW(runChunks(4,
                         [&](int k) {
                           if (k == 0) throw std::runtime_error("chunk 0");
                           std::this_thread::sleep_for(std::chrono::milliseconds(50));
                           ++finished;
                         }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 3);

  std::atomic<int> ran{0};
  runChunks(4, [&](int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ++ran;
  });
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace resk
