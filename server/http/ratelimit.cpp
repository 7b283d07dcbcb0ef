/*
 * Limits requests per key with token buckets that refill only when they are used, from the time
 * since the last call. allow counts the refusals that take reports, and both take and cleanup hold
 * mu around sweep.
 */
#include "server/http/ratelimit.hpp"

namespace orinthd {

namespace {

// d in seconds: whole seconds plus the remaining nanoseconds over 1e9, so a
// long idle time keeps its nanosecond precision.
double seconds(std::chrono::system_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  constexpr std::int64_t kNano = 1000000000;
  return static_cast<double>(ns / kNano) + static_cast<double>(ns % kNano) / 1e9;
}

}  // namespace

std::unique_ptr<limiter> limiter::newLimiter(double rate, double burst) {
  auto l = std::make_unique<limiter>();
  l->rate = rate;
  l->burst = burst;
  return l;
}

limiterPurpose purposeOf(std::string_view key) {
  if (key.starts_with("auth:")) return PurposeAdminKey;
  if (key.starts_with("key:")) return PurposeReadKey;
  return PurposeExplain;
}

bool limiter::allow(const std::string& key, std::chrono::steady_clock::time_point now) {
  const bool ok = take(key, now);
  if (!ok) refused[purposeOf(key)].fetch_add(1, std::memory_order_relaxed);
  return ok;
}

bool limiter::take(const std::string& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu);
  auto it = buckets.find(key);
  if (it == buckets.end()) {
    // Only a new key can meet this limit, so the sweep's full scan under the lock is spared for
    // known keys.
    if (static_cast<std::int64_t>(buckets.size()) >= max) {
      sweep(now);
      if (static_cast<std::int64_t>(buckets.size()) >= max) return false;
    }
    it = buckets.emplace(key, bucket{burst, now}).first;
  }
  bucket& b = it->second;
  // At a rate of 20, 100 ms adds 2 tokens.
  b.tokens += seconds(now - b.last) * rate;
  if (b.tokens > burst) b.tokens = burst;
  // Moves on refusals too: the elapsed time is already in tokens and must not be credited twice.
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void limiter::sweep(std::chrono::steady_clock::time_point now) {
  std::erase_if(buckets, [&](const auto& kv) {
    const bucket& b = kv.second;
    // A full bucket equals the one a new key would get, so erasing it changes no later decision.
    return b.tokens + seconds(now - b.last) * rate >= burst;
  });
}

void limiter::cleanup(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu);
  sweep(now);
}

}  // namespace orinthd
