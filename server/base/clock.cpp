/*
 * Sleeps on a condition variable that nobody notifies, so only the deadline or a stop request ends
 * the wait.
 */
#include "server/base/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace orinthd {

bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace orinthd
