/*
 * Records latencies into histogram buckets and renders metrics as Prometheus text. An observation
 * touches a single bucket; the cumulative counts the format wants are summed only when written.
 * The writer appends everything to one string: head puts down the name and labels, and its caller
 * adds the value and the line feed.
 */
#include "server/base/metrics.hpp"

#include "server/base/format.hpp"

namespace orinthd {

void histogram::observeMicros(std::int64_t us) {
  // A negative duration would wrap to a huge unsigned number in the sum below.
  if (us < 0) us = 0;
  const double secs = static_cast<double>(us) / 1e6;
  // Stops at the first bound that is not below secs: 2000 us is 0.002 s and lands at index 2
  // (0.0025). Beyond 10 s the scan runs off the bounds to index 14, the extra +Inf bucket.
  std::size_t b = 0;
  while (b < kLatencyBounds.size() && secs > kLatencyBounds[b]) ++b;
  buckets[b].fetch_add(1, std::memory_order_relaxed);
  sumMicros.fetch_add(static_cast<std::uint64_t>(us), std::memory_order_relaxed);
}

namespace {

// A label value with the escapes the format asks for: backslash, double
// quote and line feed.
void appendLabelValue(std::string& out, std::string_view v) {
  for (const char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

}  // namespace

// help is written as given, without escapes, so it has to be a single line.
void promWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Leaves the line open after one space, ready for the value. The extra label goes last and serves
// for le; an empty extraName means there is none.
void promWriter::head(std::string_view name, labels ls, std::string_view extraName,
                      std::string_view extraValue) {
  out_.append(name);
  if (ls.empty() && extraName.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto one = [&](std::string_view k, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_.append(k).append("=\"");
    appendLabelValue(out_, v);
    out_ += '"';
  };
  for (const auto& [k, v] : ls) one(k, v);
  if (!extraName.empty()) one(extraName, extraValue);
  out_.append("} ");
}

void promWriter::sample(std::string_view name, labels ls, double value) {
  head(name, ls);
  out_.append(formatFloat(value)).append("\n");
}

void promWriter::sample(std::string_view name, labels ls, std::uint64_t value) {
  head(name, ls);
  // Written as an integer, since a double would lose digits above 2^53.
  out_.append(std::to_string(value)).append("\n");
}

void promWriter::histogramSamples(std::string_view name, labels ls, const histogram& h) {
  const std::string bucket = std::string(name) + "_bucket";
  // Buckets holding 1, 0, 1 are written as 1, 1, 2. _count reuses this total, so it equals the
  // +Inf bucket even while other threads keep observing.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < h.buckets.size(); ++b) {
    cumulative += h.buckets[b].load(std::memory_order_relaxed);
    const std::string le = b < kLatencyBounds.size() ? formatFloat(kLatencyBounds[b]) : "+Inf";
    head(bucket, ls, "le", le);
    out_.append(std::to_string(cumulative)).append("\n");
  }
  head(std::string(name) + "_sum", ls);
  out_.append(formatFloat(static_cast<double>(h.sumMicros.load(std::memory_order_relaxed)) / 1e6))
      .append("\n");
  head(std::string(name) + "_count", ls);
  out_.append(std::to_string(cumulative)).append("\n");
}

}  // namespace orinthd
