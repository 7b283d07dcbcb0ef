#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orinthd {

// A token bucket: tokens left after the last refill (may be fractional).
struct bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last;
};

// A token-bucket limiter keyed by string. One limiter serves every purpose;
// the purposes keep apart by the key's form: the client address (explain
// requests), "auth:" + address (failed admin attempts) and "key:" + address
// (wrong read keys).
struct limiter {
  static constexpr std::int64_t kMaxBuckets = 1048576;

  double rate = 0;   // tokens added per second to every bucket
  double burst = 0;  // capacity, and the tokens a new bucket starts with
  std::int64_t max = kMaxBuckets;  // most buckets held at once

  // Refusals by the key's purpose (limiterPurpose), for metrics.
  std::array<std::atomic<std::uint64_t>, 3> refused{};

  // Guards buckets and every bucket in it.
  std::mutex mu;
  std::unordered_map<std::string, bucket> buckets;

  // A limiter with no buckets and max 1048576.
  static std::unique_ptr<limiter> newLimiter(double rate, double burst);

  // Takes a token for key at now; false when the request is to be refused.
  // A key without a bucket meeting a full table is refused after a sweep
  // finds no room.
  bool allow(const std::string& key, std::chrono::steady_clock::time_point now);

  // allow without the count of refusals.
  bool take(const std::string& key, std::chrono::steady_clock::time_point now);

  // Removes every bucket that has refilled completely by now. The caller
  // holds mu.
  void sweep(std::chrono::steady_clock::time_point now);

  // sweep under mu.
  void cleanup(std::chrono::steady_clock::time_point now);
};

// The purposes by key form, in the order of limiter::refused.
enum limiterPurpose : std::uint8_t { PurposeExplain, PurposeAdminKey, PurposeReadKey };
inline constexpr std::array<std::string_view, 3> kLimiterPurposes{"explain", "admin_key", "read_key"};
[[nodiscard]] limiterPurpose purposeOf(std::string_view key);

inline std::unique_ptr<limiter> newLimiter(double rate, double burst) {
  return limiter::newLimiter(rate, burst);
}

}  // namespace orinthd
