/*
 * Pins down the edges of the histogram buckets and the exact text the writer produces, including
 * label escapes, samples without labels and cumulative bucket counts.
 */
#include "server/base/metrics.hpp"

#include <array>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace orinthd {
namespace {

using label = std::pair<std::string_view, std::string_view>;

TEST(Histogram, BucketsAreInclusiveUpperBounds) {
  struct Case {
    std::int64_t micros;
    std::size_t bucket;
  };
  // 10 s exactly still belongs to the last finite bucket, 13, and one microsecond more goes to 14.
  // The negative input counts as zero.
  const Case cases[] = {
      {0, 0}, {500, 0}, {501, 1}, {1000, 1}, {9'999'999, 13}, {10'000'000, 13}, {10'000'001, 14}, {-5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    // A fresh histogram for each case, so that all the other buckets must read zero.
    histogram h;
    h.observeMicros(c.micros);
    for (std::size_t b = 0; b < h.buckets.size(); ++b) EXPECT_EQ(h.buckets[b].load(), b == c.bucket ? 1u : 0u);
  }
}

TEST(PromWriter, WritesFamiliesSamplesAndCumulativeHistograms) {
  histogram h;
  // These fall into buckets 0, 2 and 14 and add up to 20,002,300 us, the 20.0023 expected in _sum.
  h.observeMicros(300);
  h.observeMicros(2000);
  h.observeMicros(20'000'000);
  promWriter p;
  p.family("x_total", "counter", "Things.");
  const std::array<label, 1> odd{{{"path", "a\"b\\c\nd"}}};
  // The explicit type picks the integer overload; a plain 7 would be ambiguous between it and
  // double.
  p.sample("x_total", odd, std::uint64_t{7});
  p.sample("x_total", std::span<const label>{}, 0.25);
  const std::array<label, 1> route{{{"route", "/r"}}};
  p.histogramSamples("t_seconds", route, h);
  const std::string out = p.Take();
  // Everything before the histogram is compared whole, so order and spacing count too.
  EXPECT_EQ(out.substr(0, out.find("t_seconds")),
            "# HELP x_total Things.\n# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\"} 7\nx_total 0.25\n");
  EXPECT_NE(out.find("t_seconds_bucket{route=\"/r\",le=\"0.0005\"} 1\n"), std::string::npos) << out;
  // Nothing fell into this bucket itself; the 1 is carried over from the one below.
  EXPECT_NE(out.find("t_seconds_bucket{route=\"/r\",le=\"0.001\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("t_seconds_bucket{route=\"/r\",le=\"0.0025\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("t_seconds_bucket{route=\"/r\",le=\"10\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("t_seconds_bucket{route=\"/r\",le=\"+Inf\"} 3\n"), std::string::npos);
  EXPECT_NE(out.find("t_seconds_sum{route=\"/r\"} 20.0023\n"), std::string::npos);
  EXPECT_NE(out.find("t_seconds_count{route=\"/r\"} 3\n"), std::string::npos);
}

}  // namespace
}  // namespace orinthd
