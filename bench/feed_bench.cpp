// Feed parsing throughput for a generated 1,000,000-record catalog in each
// format, and (with --full=csv|json|ndjson) one full feed run from a file:
// open + parse + ReplaceAll, with its time and peak memory.
//
//   feed_bench                      parse benchmarks (MB/s)
//   feed_bench --full=ndjson        one full run in this process

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "server/ingest/feed.hpp"
#include "server/base/log.hpp"
#include "server/catalog/registry.hpp"
#include "server/ingest/scheduler.hpp"

namespace orinthd {
namespace {

// Sizes the generated document and is also the count BM_ParseFeed demands back, so the two cannot
// drift apart.
constexpr int kRecords = 1'000'000;

// The attribute names here must match the CSV header and the JSON keys written by generate; the id
// is not an attribute but is named separately by IDColumn in feedFor.
Schema benchSchema() {
  return Schema{{{"price", "numeric"},
                 {"rating", "numeric"},
                 {"brand", "text"},
                 {"colour", "text"},
                 {"features", "set"}}};
}

// Writes kRecords records of a product catalog in format to emit, a few
// percent of values missing. The same seed gives the same document.
template <class Emit>
void generate(const std::string& format, Emit emit) {
  // The draws below index these tables with literal moduli (8 brands, 7 colours, 8 features), so
  // resizing a table means changing its modulus too.
  static const char* brands[] = {"Acme", "Borealis", "Corvid & Sons", "Dunmore", "Elkhorn",
                                 "Fjord", "Gantry", "Halcyon"};
  static const char* colours[] = {"red", "blue", "green", "black", "white", "silver", "navy"};
  static const char* features[] = {"wifi", "gps", "bluetooth", "waterproof", "nfc", "usb-c",
                                   "fast-charge", "dual-sim"};
  std::mt19937_64 rng(42);
  std::string line;
  const bool csv = format.starts_with("csv");
  if (csv) emit("id,price,rating,brand,colour,features\n");
  if (format == "json") emit("[\n");
  for (int i = 0; i < kRecords; ++i) {
    // Every random draw is made whatever the format and even when the value ends up missing, so
    // all formats describe the same records.
    const bool noPrice = rng() % 100 < 3, noColour = rng() % 100 < 3;
    char price[32], rating[32];
    std::snprintf(price, sizeof price, "%.2f", 5 + static_cast<double>(rng() % 200000) / 100);
    std::snprintf(rating, sizeof rating, "%.1f", static_cast<double>(rng() % 50) / 10);
    const char* brand = brands[rng() % 8];
    const char* colour = colours[rng() % 7];
    // At most 3, which is the size of feats. The features are drawn independently, so a record can
    // list the same one twice.
    const int nf = static_cast<int>(rng() % 4);
    std::string feats[3];
    for (int k = 0; k < nf; ++k) feats[k] = features[rng() % 8];
    // Ids run from sku-1000000 to sku-1999999: unique and all of one length.
    const std::string id = "sku-" + std::to_string(1000000 + i);
    line.clear();
    if (csv) {
      const char* q = format == "csv" ? "\"" : "";  // "csv-bare" quotes nothing
      // A missing value is an empty field in CSV, while the JSON branch leaves the key out.
      line += id + "," + (noPrice ? "" : price) + "," + rating + "," + q + brand + q + "," +
              (noColour ? "" : colour) + ",";
      for (int k = 0; k < nf; ++k) line += (k ? "|" : "") + feats[k];
      line += "\n";
    } else {
      line += "{\"id\":\"" + id + "\"";
      if (!noPrice) line += std::string(",\"price\":") + price;
      line += std::string(",\"rating\":") + rating + ",\"brand\":\"" + brand + "\"";
      if (!noColour) line += std::string(",\"colour\":\"") + colour + "\"";
      line += ",\"features\":[";
      for (int k = 0; k < nf; ++k) line += (k ? ",\"" : "\"") + feats[k] + "\"";
      line += "]}";
      // A JSON array needs a comma after every record but the last; the other format of this
      // branch, ndjson, ends each record with a bare newline.
      line += format == "json" ? (i + 1 < kRecords ? ",\n" : "\n") : "\n";
    }
    emit(line);
  }
  if (format == "json") emit("]\n");
}

// Generated on first use and kept until exit. Map elements do not move when other formats are
// added, so returned references, and views over them, stay valid.
const std::string& document(const std::string& format) {
  static std::map<std::string, std::string> docs;
  auto& d = docs[format];
  if (d.empty()) generate(format, [&](std::string_view s) { d += s; });
  return d;
}

// A stream over bytes owned elsewhere.
byteStream viewStream(std::string_view data) {
  // The offset is shared, so copies of the read callback continue from one position instead of
  // each starting over.
  auto off = std::make_shared<std::size_t>(0);
  byteStream s;
  s.read = [data, off](char* buf, std::size_t n) -> resk::Result<std::size_t> {
    // The final read is cut to what remains, and later ones return 0: with 10 bytes left and n =
    // 64 it gives 10, then 0.
    const std::size_t k = std::min(n, data.size() - *off);
    std::memcpy(buf, data.data() + *off, k);
    *off += k;
    return k;
  };
  return s;
}

FeedConfig feedFor(const std::string& format) {
  FeedConfig f;
  // "csv-bare" differs only in how generate quotes; the parser sees it as plain "csv".
  f.Format = format.starts_with("csv") ? "csv" : format;
  f.IntervalSeconds = 300;
  f.Mode = "replace";
  f.IDColumn = "id";
  // Must be the character generate puts between features in CSV.
  f.SetSeparator = "|";
  f.MaxBytes = std::int64_t{1} << 30;
  return f;
}

void BM_ParseFeed(benchmark::State& state, const std::string& format) {
  // Fetched before the loop so that generating the document is not timed.
  const std::string& doc = document(format);
  const FeedConfig f = feedFor(format);
  const auto schema = std::make_shared<const Schema>(benchSchema());
  for (auto _ : state) {
    byteStream in = viewStream(doc);
    auto items = ParseFeed(in, f, schema);
    // Checking the count keeps a parse that loses records from being reported as a throughput
    // figure.
    if (!items || items->size() != kRecords) {
      state.SkipWithError(items ? "wrong count" : items.error().Msg().c_str());
      break;
    }
    benchmark::DoNotOptimize(items->built.ids[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

// The fixed iteration count replaces the library's own calibration, which keeps runs over a
// million records short.
BENCHMARK_CAPTURE(BM_ParseFeed, csv, std::string("csv"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ParseFeed, csv_bare, std::string("csv-bare"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ParseFeed, ndjson, std::string("ndjson"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ParseFeed, json, std::string("json"))->Unit(benchmark::kMillisecond)->Iterations(3);

long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  // The second statm field counts resident pages, converted here to KiB: with 4096-byte pages,
  // 25,600 pages give 102,400.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One full run from a file: open + parse + ReplaceAll.
int fullRun(const std::string& format) {
  // The process id keeps simultaneous runs from overwriting each other's file.
  const std::string path = "/tmp/feed_bench_" + std::to_string(getpid()) + "." + format;
  {
    std::ofstream out(path, std::ios::binary);
    // Records go straight to the file, so the whole document is never held in memory and cannot
    // inflate the peak measured later. The enclosing scope closes, and so flushes, the stream
    // before the size is read.
    generate(format, [&](std::string_view s) { out.write(s.data(), static_cast<std::streamsize>(s.size())); });
  }
  std::ifstream sz(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<double>(sz.tellg());

  FeedConfig f = feedFor(format);
  f.Source = path;
  catalogRegistry reg;
  if (auto made = reg.SetSchema("bench", benchSchema()); !made) {
    std::fprintf(stderr, "%s\n", made.error().Msg().c_str());
    return 1;
  }
  // Hands freed heap back to the system so the baseline does not include leftovers from generating
  // the file.
  malloc_trim(0);
  const long before = rssKiB();
  const auto t0 = std::chrono::steady_clock::now();
  auto ran = RunFeed(reg, [] { return std::chrono::system_clock::now(); }, {}, "bench", &f);
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ran) {
    std::fprintf(stderr, "run failed: %s\n", ran.error().Msg().c_str());
    return 1;
  }
  malloc_trim(0);
  // Read while reg is still alive, so the growth over the baseline includes the catalog it holds.
  const long after = rssKiB();
  rusage ru{};
  // On Linux ru_maxrss is in KiB and is the highest value over the process's whole life, which is
  // why a full run gets a process without the benchmarks.
  getrusage(RUSAGE_SELF, &ru);
  // With a baseline of 20 MiB, a peak of 620 and 320 after the run, the catalog counts as 300 MiB
  // and the ratio is 600 / 300 = 2.00. The max with 1 prevents a division by zero when memory did
  // not grow.
  std::printf(
      "full run %-6s %8.1f MB in %.2f s = %6.1f MB/s; peak RSS %ld MiB, baseline %ld MiB, "
      "after run %ld MiB (catalog ~%ld MiB); peak over baseline = %.2f x catalog\n",
      format.c_str(), bytes / 1e6, secs, bytes / 1e6 / secs, ru.ru_maxrss / 1024, before / 1024,
      after / 1024, (after - before) / 1024,
      static_cast<double>(ru.ru_maxrss - before) / static_cast<double>(std::max(1L, after - before)));
  std::remove(path.c_str());
  return 0;
}

}  // namespace
}  // namespace orinthd

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 7 is the length of "--full=", and what follows is the format. This is handled before
    // benchmark::Initialize, so a full run ignores the other arguments and its result becomes the
    // exit code.
    if (std::strncmp(argv[i], "--full=", 7) == 0) return orinthd::fullRun(argv[i] + 7);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
