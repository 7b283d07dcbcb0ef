// Item writes through the real path: a JSON body of 1,000,000 items of five
// attributes (two numeric, two text, one set) is decoded, converted and
// written by the upsert and replace handlers. Reports the time and the peak
// resident set during the call against the size of the body.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "server/api/metrics.hpp"
#include "server/api/server.hpp"

namespace orinthd {
namespace {

constexpr int kItems = 1000000;

std::string makeBody(int n, int idOffset) {
  static const char* kColors[] = {"red", "green", "blue", "black", "white", "silver"};
  std::string b;
  b.reserve(static_cast<std::size_t>(n) * 150 + 64);
  b += '[';
  for (int i = 0; i < n; ++i) {
    if (i) b += ',';
    b += "{\"id\":\"item-" + std::to_string(i + idOffset) + "\",\"values\":{\"price\":" +
         std::to_string((std::int64_t{i} * 7919) % 100000 / 100.0).substr(0, 7) +
         ",\"rating\":" + std::to_string(i % 50) + ",\"brand\":\"brand-" +
         std::to_string(i % 997) + "\",\"color\":\"" + kColors[i % 6] + "\",\"tags\":[\"t" +
         std::to_string(i % 13) + "\",\"t" + std::to_string(i % 29) + "\"]}}";
  }
  b += ']';
  return b;
}

// Resets the peak resident set so a later peakRSS() covers only what follows.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Peak (VmHWM) and current (VmRSS) resident set in bytes.
std::pair<double, double> rss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  double hwm = 0, cur = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) * 1024;
    if (line.rfind("VmRSS:", 0) == 0) cur = std::stod(line.substr(6)) * 1024;
  }
  return {hwm, cur};
}

std::unique_ptr<Server> makeServer() {
  Config cfg;
  cfg.AdminKey = "k";
  cfg.MaxConcurrentExplains = 1;
  cfg.MaxAdminBodyBytes = std::int64_t{512} << 20;
  auto s = Server::newWithClocks(std::move(cfg), std::make_shared<Logger>(),
                                 [] { return std::chrono::system_clock::now(); });
  if (!s) std::abort();
  Schema schema{{{"price", "numeric"},
                 {"rating", "numeric"},
                 {"brand", "text"},
                 {"color", "text"},
                 {"tags", "set"}}};
  if (!(*s)->catalogs.SetSchema("shop", schema)) std::abort();
  return std::move(*s);
}

void runWrite(benchmark::State& state, bool replace) {
  auto srv = makeServer();
  const std::string body = makeBody(kItems, 0);
  // The catalog starts full, as it is in service.
  {
    Request req;
    req.params = {{"name", "shop"}};
    req.body.reserve(body.size() + 64);
    req.body = body;
    statusWriter w;
    srv->handleReplaceItems(w, req);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
  }
  double peak = 0, base = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Request req;
    req.method = replace ? "PUT" : "POST";
    req.params = {{"name", "shop"}};
    req.body.reserve(body.size() + 64);
    req.body = body;
    statusWriter w;
    resetPeak();
    base = rss().second;
    state.ResumeTiming();
    if (replace) {
      srv->handleReplaceItems(w, req);
    } else {
      srv->handleUpsertItems(w, req);
    }
    state.PauseTiming();
    peak = std::max(peak, rss().first);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
    state.ResumeTiming();
  }
  const double bodyBytes = static_cast<double>(body.size());
  state.counters["body_MB"] = bodyBytes / 1e6;
  // base: the resident set before the call (the request body, the catalog
  // already held, this benchmark's own copy of the body).
  state.counters["base_MB"] = base / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_x_body"] = peak / bodyBytes;
  // The service's own peak: everything but this benchmark's copy of the
  // body (the request body, the catalog already held, the new one).
  state.counters["service_x_body"] = (peak - bodyBytes) / bodyBytes;
  // What the call itself adds on top of the request it was handed.
  state.counters["added_x_body"] = (peak - base) / bodyBytes;
}

// One small explain through the handler alone, without the network: the
// explain-specific work that a request adds to the HTTP frame's (decoding,
// conversion, the analysis of a 10,000-item catalog, the reply).
void BM_ExplainSmall(benchmark::State& state) {
  Config cfg;
  cfg.AdminKey = "k";
  cfg.RateLimitPerSecond = -1;
  cfg.defaults();
  auto made = Server::newWithClocks(std::move(cfg), std::make_shared<Logger>(),
                                    [] { return std::chrono::system_clock::now(); });
  if (!made) std::abort();
  Server& srv = **made;
  Schema schema{{{"price", "numeric"},
                 {"rating", "numeric"},
                 {"brand", "text"},
                 {"color", "text"},
                 {"tags", "set"}}};
  if (!srv.catalogs.SetSchema("shop", schema)) std::abort();
  {
    Request req;
    req.params = {{"name", "shop"}};
    const std::string body = makeBody(10000, 0);
    req.body.reserve(body.size() + 64);
    req.body = body;
    statusWriter w;
    srv.handleReplaceItems(w, req);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
  }
  const std::string body =
      R"({"constraints":[{"attr":"price","op":"le","value":600},{"attr":"rating","op":"ge","value":10},)"
      R"({"attr":"color","op":"in","values":["red","blue"]},{"attr":"brand","op":"ne","value":"brand-1"},)"
      R"({"attr":"tags","op":"anyOf","values":["t1","t2"]}],"minItems":10})";
  for (auto _ : state) {
    Request req;
    req.method = "POST";
    req.remoteAddr = "127.0.0.1:5555";
    req.params = {{"name", "shop"}};
    req.body.reserve(body.size() + 64);
    req.body = body;
    statusWriter w;
    if (gatedStep step = srv.handleExplain(w, req); step && !step(w, true)) step(w, false);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
    benchmark::DoNotOptimize(w.body.data());
  }
}

// What the metrics add to one explain request: the request counter and
// latency histogram, and the analysis-time histogram. Set against
// BM_ExplainSmall, it is the counters' share of a small explain.
void BM_MetricsPerExplain(benchmark::State& state) {
  serviceMetrics m;
  std::int64_t us = 0;
  for (auto _ : state) {
    m.request(10, 200, 40 + (us++ & 63));
    m.explainAnalysis.observe(std::chrono::microseconds(20 + (us & 31)));
  }
  benchmark::DoNotOptimize(m.routes[10].byStatus[0].n.load());
}

void BM_ReplaceItems(benchmark::State& state) { runWrite(state, true); }
void BM_UpsertItems(benchmark::State& state) { runWrite(state, false); }

BENCHMARK(BM_ExplainSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsPerExplain);
BENCHMARK(BM_ReplaceItems)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UpsertItems)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace orinthd

BENCHMARK_MAIN();
