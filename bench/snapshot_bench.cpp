// Snapshot write and load of a 1,000,000-item catalog with five attributes
// (two numeric, two text, one set). Reports the capture time (the store's read
// lock is held for exactly that long), the whole pass (capture, encode, write,
// flush, rename), the load (decode and rebuild), the file size, and the load's
// peak memory against the memory the restored catalog keeps.
//
//   snapshot_bench [--items=N] [benchmark flags]

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include "server/api/server.hpp"
#include "server/catalog/test_items.hpp"
#include "server/persist/snapshot_format.hpp"
#include "server/persist/snapshot_testing.hpp"

namespace orinthd {
namespace {

namespace fs = std::filesystem;

std::int64_t gItems = 1000000;

fs::path benchDir() {
  static const fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "snapbenchXXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

Schema benchSchema() {
  Schema s;
  s.Attributes = {{"price", "numeric"}, {"rating", "numeric"}, {"brand", "text"},
                  {"title", "text"},    {"tags", "set"}};
  return s;
}

std::vector<prepared> benchItems(std::int64_t n) {
  std::vector<prepared> out;
  out.reserve(static_cast<std::size_t>(n));
  std::uint64_t x = 88172645463325252ull;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (std::int64_t i = 0; i < n; ++i) {
    resk::Item it;
    it.reserve(5);
    it.emplace_back("price", static_cast<double>(rnd() % 100000) / 100.0);
    if (i % 10 == 0) {
      it.emplace_back("rating", std::monostate());
    } else {
      it.emplace_back("rating", static_cast<double>(rnd() % 50) / 10.0);
    }
    it.emplace_back("brand", "brand-" + std::to_string(rnd() % 1000));
    it.emplace_back("title", "title " + std::to_string(rnd() % 200000));
    std::vector<std::string> tags;
    for (int k = 0, m = static_cast<int>(rnd() % 4); k < m; ++k) tags.push_back("tag" + std::to_string(rnd() % 50));
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    it.emplace_back("tags", std::move(tags));
    out.push_back({"item-" + std::to_string(1000000 + i), std::move(it)});
  }
  return out;
}

Config benchConfig() {
  Config c;
  c.DataDir = benchDir().string();
  return c;
}

std::unique_ptr<Server> newBenchServer() {
  auto s = Server::newWithClocks(benchConfig(), std::make_shared<Logger>([](std::string_view) {}),
                                 [] { return std::chrono::system_clock::now(); });
  if (!s) {
    std::fprintf(stderr, "server: %s\n", s.error().Msg().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

// The server holding the catalog "big", built once.
Server& source() {
  static std::unique_ptr<Server> s = [] {
    fs::remove(benchDir() / "big.gob");
    auto srv = newBenchServer();
    if (!srv->catalogs.SetSchema("big", benchSchema())) std::exit(1);
    if (!replaceItems(srv->catalogs, *srv->catalogs.find("big"), benchItems(gItems))) std::exit(1);
    return srv;
  }();
  return *s;
}

std::int64_t procStatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return 0;
}

// Capture alone: the time the store's read lock is held by a pass.
void BM_Capture(benchmark::State& state) {
  auto st = source().catalogs.find("big");
  for (auto _ : state) {
    snapFile rec = capture(*st);
    benchmark::DoNotOptimize(rec.IDs.size());
  }
  state.counters["items"] = static_cast<double>(gItems);
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->Iterations(3);

// One pass over a changed catalog: capture, encode, write, flush, rename.
void BM_Write(benchmark::State& state) {
  Server& s = source();
  auto st = s.catalogs.find("big");
  for (auto _ : state) {
    st->version.fetch_add(1);
    if (!s.snaps.Snapshot()) state.SkipWithError("snapshot failed");
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(benchDir() / "big.gob")) / 1e6;
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Iterations(3);

// Start-up load of the file (decode and rebuild), run in a fresh process so
// that memory freed earlier in this one cannot hide the load's own peak.
// The child reports the rise of its resident high-water mark over its level
// before loading (peak), what it still holds after loading (kept), and the
// load's time.
void BM_Load(benchmark::State& state) {
  if (!fs::exists(benchDir() / "big.gob")) {
    Server& s = source();
    if (!s.snaps.Snapshot()) state.SkipWithError("snapshot failed");
  }
  double peakMB = 0, keptMB = 0, engineMB = 0, cpuMs = 0, decodeMs = 0;
  for (auto _ : state) {
    const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --load-child=" + benchDir().string();
    FILE* f = ::popen(cmd.c_str(), "r");
    double ms = 0;
    long long peak = 0, kept = 0, engine = 0;
    if (f == nullptr ||
        std::fscanf(f, "%lf %lf %lf %lld %lld %lld", &ms, &cpuMs, &decodeMs, &peak, &kept, &engine) != 6) {
      state.SkipWithError("load child failed");
    }
    if (f != nullptr) ::pclose(f);
    state.SetIterationTime(ms / 1000);
    peakMB = static_cast<double>(peak) / 1024;
    keptMB = static_cast<double>(kept) / 1024;
    engineMB = static_cast<double>(engine) / (1 << 20);
  }
  state.counters["cpu_ms"] = cpuMs;
  state.counters["decode_ms"] = decodeMs;
  state.counters["peak_MB"] = peakMB;
  state.counters["kept_MB"] = keptMB;
  state.counters["engine_MB"] = engineMB;
  state.counters["peak_over_kept"] = keptMB > 0 ? peakMB / keptMB : 0;
}

// The child side of BM_Load: prints "ms cpuMs decodeMs peakKB keptKB engineBytes".
int loadChild(const std::string& dir) {
  Config c;
  c.DataDir = dir;
  const std::int64_t base = procStatusKB("VmRSS:");
  timespec c0{}, c1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  const auto t0 = std::chrono::steady_clock::now();
  auto s = Server::newWithClocks(c, std::make_shared<Logger>([](std::string_view) {}),
                                 [] { return std::chrono::system_clock::now(); });
  const auto t1 = std::chrono::steady_clock::now();
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  if (!s) {
    std::fprintf(stderr, "load: %s\n", s.error().Msg().c_str());
    return 1;
  }
  const std::int64_t peak = procStatusKB("VmHWM:");
  ::malloc_trim(0);
  const std::int64_t kept = procStatusKB("VmRSS:");
  // The decoding share of the load, timed alone afterwards.
  const auto d0 = std::chrono::steady_clock::now();
  const int fd = ::open((fs::path(dir) / "big.gob").c_str(), O_RDONLY);
  auto rec = decodeSnapshot(fd);
  ::close(fd);
  const auto d1 = std::chrono::steady_clock::now();
  if (!rec) return 1;
  const double cpuMs = static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 +
                       static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6;
  std::size_t engineBytes = 0;
  {
    auto big = (*s)->catalogs.find("big");
    store::reader lock(*big);
    engineBytes = big->catalog().MemoryBytes();
  }
  std::printf("%f %f %f %lld %lld %lld\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
              cpuMs, std::chrono::duration<double, std::milli>(d1 - d0).count(),
              static_cast<long long>(peak - base), static_cast<long long>(kept - base),
              static_cast<long long>(engineBytes));
  return 0;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();


}  // namespace
}  // namespace orinthd

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--load-child=", 13) == 0) {
    return orinthd::loadChild(argv[1] + 13);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--items=", 8) == 0) {
      orinthd::gItems = std::atoll(argv[i] + 8);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(orinthd::benchDir(), ec);
  return 0;
}
