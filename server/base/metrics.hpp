#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orinthd {

// A monotonically increasing count, cheap enough for every request: one
// relaxed atomic add.
struct counter {
  std::atomic<std::uint64_t> n{0};
  void inc(std::uint64_t by = 1) { n.fetch_add(by, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t get() const { return n.load(std::memory_order_relaxed); }
};

// Upper bounds (seconds) of the latency buckets every histogram uses: half a
// millisecond to ten seconds, the range a request or an analysis spans.
inline constexpr std::array<double, 14> kLatencyBounds{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A latency histogram over kLatencyBounds. observe is a short scan and two
// relaxed atomic adds; counts are per bucket (not cumulative) until written.
struct histogram {
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> buckets{};  // last: +Inf
  std::atomic<std::uint64_t> sumMicros{0};

  void observeMicros(std::int64_t us);
  void observe(std::chrono::steady_clock::duration d) {
    observeMicros(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
};

// Writes the Prometheus text exposition format (version 0.0.4). Each family
// is announced once with family(), then its samples follow.
class promWriter {
 public:
  using labels = std::span<const std::pair<std::string_view, std::string_view>>;

  // The # HELP and # TYPE lines of a family.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, labels ls, double value);
  void sample(std::string_view name, labels ls, std::uint64_t value);
  // The _bucket, _sum and _count samples of a histogram.
  void histogramSamples(std::string_view name, labels ls, const histogram& h);

  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  void head(std::string_view name, labels ls, std::string_view extraName = {},
            std::string_view extraValue = {});
  std::string out_;
};

// The content type of a reply in that format.
inline constexpr std::string_view kPromContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orinthd
