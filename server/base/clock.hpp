#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace orinthd {

// The service's wall clock; tests inject their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;
// The service's monotonic clock: what paces refills and time-outs, immune
// to steps of the wall clock.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Sleeps until the steady-clock time t or until stop is requested; false
// when stopped.
bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t);

// Sleeps for d or until stop is requested; false when stopped.
inline bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  return sleepUntil(std::move(stop), std::chrono::steady_clock::now() + d);
}

}  // namespace orinthd
