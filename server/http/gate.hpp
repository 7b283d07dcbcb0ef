#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace orinthd {

// explainGate is a counting semaphore whose waiters are callbacks, so a
// request can wait for a slot without holding a thread. Slots go to waiters
// in arrival order.
class explainGate {
 public:
  explicit explainGate(std::int64_t capacity) : free_(capacity), capacity_(capacity) {}

  // Takes a slot when one is free.
  bool tryAcquire();
  // Queues a waiter; wake is called (on the releasing thread, with no lock
  // held) once a slot has been handed to it. Returns the waiter's ticket.
  std::uint64_t wait(std::function<void()> wake);
  // Withdraws a waiter. Returns false when a slot had already been handed to
  // it: the caller then holds that slot and must release it.
  bool cancel(std::uint64_t ticket);
  // Gives a slot back: to the first waiter, or to the pool.
  void release();

  [[nodiscard]] std::int64_t capacity() const { return capacity_; }
  [[nodiscard]] std::int64_t available();

 private:
  struct waiter {
    std::uint64_t ticket;
    std::function<void()> wake;
  };
  std::mutex mu_;
  std::int64_t free_;          // guarded by mu_
  std::deque<waiter> queue_;   // guarded by mu_
  std::uint64_t next_ = 1;     // guarded by mu_
  const std::int64_t capacity_;
};

}  // namespace orinthd
