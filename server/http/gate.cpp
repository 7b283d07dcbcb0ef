/*
 * Grants a fixed number of slots to callers that try once or queue a callback. A released slot
 * passes straight to the oldest waiter without raising free_, so no newcomer can take it in
 * between.
 */
#include "server/http/gate.hpp"

#include <algorithm>

namespace orinthd {

bool explainGate::tryAcquire() {
  std::lock_guard lock(mu_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return true;
  }
  return false;
}

std::uint64_t explainGate::wait(std::function<void()> wake) {
  std::unique_lock lock(mu_);
  const std::uint64_t t = next_++;
  if (free_ > 0 && queue_.empty()) {
    --free_;
    // Unlocks before the call because wake may use the gate again, and locking mu_ twice on one
    // thread is undefined.
    lock.unlock();
    wake();
    return t;
  }
  queue_.push_back({t, std::move(wake)});
  return t;
}

bool explainGate::cancel(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const waiter& w) { return w.ticket == ticket; });
  if (it == queue_.end()) return false;  // already granted
  queue_.erase(it);
  return true;
}

void explainGate::release() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      ++free_;
      return;
    }
    wake = std::move(queue_.front().wake);
    queue_.pop_front();
  }
  wake();
}

std::int64_t explainGate::available() {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace orinthd
