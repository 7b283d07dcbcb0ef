#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/base/metrics.hpp"
#include "server/http/frame.hpp"

namespace orinthd {

// The statuses counted one by one; any other counts under the last slot.
inline constexpr std::array<int, 18> kCountedStatuses{200, 201, 204, 301, 400, 401, 403, 404, 405,
                                                      409, 413, 422, 429, 431, 500, 501, 503, 0};

// The slot of status in kCountedStatuses (the last one for any other).
[[nodiscard]] std::size_t statusSlot(int status);

// The service's own counters, all atomics: counting a request costs a few
// relaxed adds. Routes are counted by their index in the route table; the
// slot after the last route stands for requests that no route took.
struct serviceMetrics {
  static constexpr std::size_t kMaxRoutes = 24;

  struct routeCounters {
    std::array<counter, kCountedStatuses.size()> byStatus;
    histogram latency;
  };
  std::array<routeCounters, kMaxRoutes + 1> routes;
  histogram explainAnalysis;  // an explain's conversion, analysis and reply building
  frameStats frame;           // kept by the HTTP frame

  // Counts one finished request; route -1 for none.
  void request(int route, int status, std::int64_t micros);
};

// A route's method and pattern, as labels.
struct routeName {
  std::string_view method;
  std::string_view pattern;
};
// The route table's routes by index.
[[nodiscard]] std::span<const routeName> routeNames();

// The resident memory of this process in bytes, 0 when unknown.
[[nodiscard]] std::int64_t residentBytes();

}  // namespace orinthd
