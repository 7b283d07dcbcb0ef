// Benchmarks of the explanation engine: a memory-bandwidth reference that
// reads the columns a 10-constraint query touches, the query build (masks and
// groups) and the whole Catalog::Analyze, on synthetic catalogs.

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "resk/analyze.hpp"
#include "resk/bigalloc.hpp"
#include "resk/catalog.hpp"
#include "resk/internal.hpp"
#include "resk/query_testing.hpp"

namespace {

using resk::Attribute;
using resk::Catalog;
using resk::Constraint;

const std::vector<Attribute> kAttrs = {
    {"price", resk::KindNumeric},  {"weight", resk::KindNumeric}, {"rating", resk::KindNumeric},
    {"stock", resk::KindNumeric},  {"year", resk::KindNumeric},   {"colour", resk::KindText},
    {"brand", resk::KindText},     {"origin", resk::KindText},    {"tags", resk::KindSet},
    {"features", resk::KindSet},
};

// Item i of the synthetic catalog seeded with seed: numeric columns with
// about 3% missing, text columns of 50 distinct values, sets of 0-5 members
// out of 30. Every attribute is listed in declaration order, a missing one
// as nothing, as the service builds its items.
struct itemGen {
  std::mt19937_64 rng;
  std::vector<std::string> words, members;

  explicit itemGen(std::uint64_t seed) : rng(seed) {
    for (int k = 0; k < 50; ++k) words.push_back("w" + std::to_string(k));
    for (int k = 0; k < 30; ++k) members.push_back("m" + std::to_string(k));
  }

  void next(resk::Item& it) {
    it.clear();
    auto maybe = [&](const char* name, double v) {
      if (rng() % 100 >= 3) it.emplace_back(name, v);
      else it.emplace_back(name, resk::Value());
    };
    maybe("price", static_cast<double>(rng() % 1000));
    maybe("weight", static_cast<double>(rng() % 100) / 10);
    maybe("rating", static_cast<double>(rng() % 5 + 1));
    maybe("stock", static_cast<double>(rng() % 20));
    maybe("year", static_cast<double>(1990 + rng() % 35));
    it.emplace_back("colour", words[rng() % 50]);
    it.emplace_back("brand", words[rng() % 50]);
    it.emplace_back("origin", words[rng() % 50]);
    for (const char* set : {"tags", "features"}) {
      std::vector<std::string> list;
      for (int k = static_cast<int>(rng() % 6); k > 0; --k) list.push_back(members[rng() % 30]);
      it.emplace_back(set, std::move(list));
    }
  }
};

Catalog* catalog(std::int64_t n) {
  // Benchmarks with several threads ask at once.
  static std::mutex mu;
  std::lock_guard lk(mu);
  static std::map<std::int64_t, std::unique_ptr<Catalog>> cache;
  auto& slot = cache[n];
  if (slot) return slot.get();
  slot = std::make_unique<Catalog>(std::move(*Catalog::New(kAttrs)));
  itemGen gen(static_cast<std::uint64_t>(n));
  resk::Item it;
  for (std::int64_t i = 0; i < n; ++i) {
    gen.next(it);
    (void)slot->Add(it);
  }
  return slot.get();
}

// Every operator kind; few items meet all ten.
const std::vector<Constraint> kQuery = {
    {"price", resk::OpLe, 600, {}, {}, {}},
    {"weight", resk::OpGe, 2, {}, {}, {}},
    {"rating", resk::OpNe, 1, {}, {}, {}},
    {"stock", resk::OpIn, 0, {}, {1, 2, 3, 5, 8, 13}, {}},
    {"year", resk::OpNotIn, 0, {}, {1999, 2005, 2010}, {}},
    {"colour", resk::OpIn, 0, {}, {}, {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10"}},
    {"brand", resk::OpNotIn, 0, {}, {}, {"w1", "w2", "w3"}},
    {"origin", resk::OpEq, 0, "w7", {}, {}},
    {"tags", resk::OpAllOf, 0, {}, {}, {"m1", "m2"}},
    {"features", resk::OpNoneOf, 0, {}, {}, {"m3", "m4"}},
};

// Bytes the query must read per slot: the constrained columns (and their
// set members) plus the live flags.
double bytesPerSlot(const Catalog& c) {
  const auto& impl = c.impl();
  double b = 1;
  for (const resk::column& col : impl.order) {
    switch (col.kind()) {
      case resk::KindNumeric: b += col.coded() ? 1 : 8; break;
      case resk::KindText: b += static_cast<double>(col.codes.width()); break;
      case resk::KindSet:
        b += static_cast<double>(col.bits.width()) +
             4.0 * static_cast<double>(col.members.size()) / static_cast<double>(impl.alive.size());
        break;
    }
  }
  return b;
}

std::map<std::int64_t, double> refSeconds;  // bandwidth reference per size

// Sums the bytes of elements [lo, hi) of an array of width-byte elements.
std::uint64_t sumBytes(const void* data, std::size_t width, std::size_t lo, std::size_t hi) {
  std::uint64_t acc = 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t k = lo * width; k < hi * width; ++k) acc += p[k];
  return acc;
}

template <class Vec>
std::uint64_t sumRange(const Vec& v, std::size_t lo, std::size_t hi) {
  return sumBytes(v.data(), sizeof(typename Vec::value_type), lo, hi);
}

// Reads every column the query touches once, on two threads.
void BM_BandwidthReference(benchmark::State& state) {
  const Catalog& c = *catalog(state.range(0));
  const auto& impl = c.impl();
  const std::size_t S = impl.alive.size();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t out[2] = {0, 0};
    auto work = [&](int k) {
      const std::size_t lo = S * k / 2, hi = S * (k + 1) / 2;
      std::uint64_t acc = 0;
      for (std::size_t s = lo; s < hi; ++s) acc += impl.alive[s];
      for (const resk::column& col : impl.order) {
        if (col.kind() == resk::KindNumeric) {
          switch (col.form) {
            case resk::numForm::levels: acc += sumRange(col.small, lo, hi); break;
            case resk::numForm::decimal: acc += sumRange(col.fixed, lo, hi); break;
            case resk::numForm::plain: acc += sumRange(col.num, lo, hi); break;
          }
        }
        if (col.kind() == resk::KindText)
          col.codes.visit([&](const auto* codes) { acc += sumBytes(codes, col.codes.width(), lo, hi); });
        if (col.kind() == resk::KindSet) {
          acc += sumRange(col.sets, lo, hi);
          acc += sumRange(col.members, col.members.size() * k / 2, col.members.size() * (k + 1) / 2);
        }
      }
      out[k] = acc;
    };
    {
      std::jthread other(work, 1);
      work(0);
    }
    benchmark::DoNotOptimize(out);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  refSeconds[state.range(0)] = total / static_cast<double>(state.iterations());
  const double bytes = bytesPerSlot(c) * static_cast<double>(S);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(S));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["bytes_per_item"] = static_cast<double>(c.MemoryBytes()) / static_cast<double>(S);
}

void report(benchmark::State& state, const Catalog& c, double seconds) {
  const double S = static_cast<double>(c.Slots());
  const double per = seconds / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * c.Slots());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytesPerSlot(c) * S) * state.iterations());
  auto ref = refSeconds.find(state.range(0));
  if (ref != refSeconds.end()) state.counters["ratio_to_ref"] = per / ref->second;
  state.counters["bytes_per_item"] = static_cast<double>(c.MemoryBytes()) / S;
}

// Runs fn, adds its wall time to total and returns what fn returns.
template <class Fn>
auto timed(double& total, Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = fn();
  total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

// Analyzes cs in the benchmark loop, adding the wall time to total. Returns
// the last answer, or nullopt once a failed analysis has stopped the
// benchmark with its error.
std::optional<resk::Analysis> analyzeLoop(benchmark::State& state, const Catalog& c,
                                          const std::vector<Constraint>& cs, const resk::Options& opt,
                                          double& total) {
  std::optional<resk::Analysis> last;
  for (auto _ : state) {
    auto a = timed(total, [&] { return c.Analyze(cs, opt); });
    if (!a) {
      state.SkipWithError(a.error().Msg().c_str());
      return std::nullopt;
    }
    last = std::move(*a);
  }
  return last;
}

// The sizes of an answer as counters.
void countAnswer(benchmark::State& state, const resk::Analysis& a) {
  state.counters["matching"] = static_cast<double>(a.Matching);
  state.counters["grs"] = static_cast<double>(a.GRS.size());
  state.counters["mcs"] = static_cast<double>(a.MCS.size());
}

void BM_QueryBuild(benchmark::State& state) {
  const Catalog& c = *catalog(state.range(0));
  double total = 0;
  for (auto _ : state) {
    auto q = timed(total, [&] { return resk::newQuery(c, kQuery); });
    benchmark::DoNotOptimize(q->glist.data());
  }
  auto q = resk::newQuery(c, kQuery);
  state.counters["groups"] = static_cast<double>(q->glist.size());
  report(state, c, total);
}

// The grouping an analysis starts from: masks, groups in order and their
// sizes, without the item lists (an analysis lists only the groups its
// bounds read; BM_QueryBuild lists them all).
void BM_QueryGroup(benchmark::State& state) {
  const Catalog& c = *catalog(state.range(0));
  double total = 0;
  for (auto _ : state) {
    auto q = timed(total, [&] {
      auto made = resk::compileQuery(c, kQuery);
      made->regroup();
      return made;
    });
    benchmark::DoNotOptimize(q->glist.data());
  }
  report(state, c, total);
}

void BM_Analyze(benchmark::State& state) {
  const Catalog& c = *catalog(state.range(0));
  const resk::Options opt{state.range(1), 0, 0, resk::OrderCanonical};
  double total = 0;
  const auto last = analyzeLoop(state, c, kQuery, opt, total);
  if (!last) return;
  countAnswer(state, *last);
  report(state, c, total);
}

// The CPU time of the whole process so far, every thread's.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Analyze with 8 clients at once, as the service runs explain requests. The
// benchmark's time is wall time per analysis over all clients (the inverse
// of the throughput); latency_ms is what one client waits for one analysis,
// cpu_ms the CPU time of the process per analysis.
void BM_AnalyzeConcurrent(benchmark::State& state) {
  const Catalog& c = *catalog(state.range(0));
  const resk::Options opt{state.range(1), 0, 0, resk::OrderCanonical};
  double total = 0;
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    auto a = timed(total, [&] { return c.Analyze(kQuery, opt); });
    if (!a) {
      state.SkipWithError(a.error().Msg().c_str());
      return;
    }
    benchmark::DoNotOptimize(a->Matching);
  }
  // Every client runs over the same span, so each sees the whole process's
  // CPU time (the crew's included) for all the clients' analyses.
  const double analyses = static_cast<double>(state.iterations() * state.threads());
  state.counters["cpu_ms"] =
      benchmark::Counter(1e3 * (processCpuSeconds() - cpu0) / analyses, benchmark::Counter::kAvgThreads);
  state.counters["latency_ms"] = benchmark::Counter(
      1e3 * total / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}

// The build on one thread: its CPU cost per slot, which a loaded machine
// disturbs less than the two-thread wall time.
void BM_QueryBuildOneChunk(benchmark::State& state) {
  const Catalog& c = *catalog(state.range(0));
  for (auto _ : state) {
    auto q = resk::newQuery(c, kQuery, 1);
    benchmark::DoNotOptimize(q->glist.data());
  }
  state.SetItemsProcessed(state.iterations() * c.Slots());
}

// One constraint of the query marked over 1,000,000 slots in blocks, on one
// thread: where the build's time goes, constraint by constraint.
void BM_MarkOne(benchmark::State& state) {
  const Catalog& c = *catalog(1'000'000);
  auto q = resk::newQuery(c, kQuery, 1);
  const resk::compiled& t = q->cs[static_cast<std::size_t>(state.range(0))];
  // 16-bit words, as the 10-constraint query uses.
  std::vector<std::uint16_t> blk(1024);
  for (auto _ : state) {
    for (std::int64_t b = 0; b < c.Slots(); b += 1024) {
      std::fill(blk.begin(), blk.end(), 0);
      t.markBlock(blk.data(), b, std::min(c.Slots(), b + 1024), std::uint16_t{1});
    }
    benchmark::DoNotOptimize(blk.data());
  }
  state.SetLabel(std::string(t.c.Attr) + " " + std::string(resk::String(t.c.Op)));
  state.SetItemsProcessed(state.iterations() * c.Slots());
}

// An explain on a small catalog: a five-constraint query that succeeds, so
// the fixed costs of a query (compiling, scratch, threads) dominate.
void BM_AnalyzeSmall(benchmark::State& state) {
  const Catalog& c = *catalog(10'000);
  const std::vector<Constraint> cs = {
      {"price", resk::OpLe, 900, {}, {}, {}},
      {"weight", resk::OpGe, 1, {}, {}, {}},
      {"colour", resk::OpNotIn, 0, {}, {}, {"w1", "w2"}},
      {"brand", resk::OpIn, 0, {}, {}, {"w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11"}},
      {"features", resk::OpNoneOf, 0, {}, {}, {"m3"}},
  };
  const resk::Options opt{5, 0, 0, resk::OrderCanonical};
  for (auto _ : state) {
    auto a = c.Analyze(cs, opt);
    if (!a || !a->Success) {
      state.SkipWithError("the query should succeed");
      return;
    }
    benchmark::DoNotOptimize(a->Matching);
  }
}

// Catalog::Add of 5-attribute items in declaration order, into a fresh
// catalog (slot growth included).
void BM_Add(benchmark::State& state) {
  const std::vector<Attribute> attrs(kAttrs.begin() + 4, kAttrs.begin() + 9);  // year .. tags
  itemGen gen(7);
  std::vector<resk::Item> items(static_cast<std::size_t>(state.range(0)));
  resk::Item full;
  for (resk::Item& it : items) {
    gen.next(full);
    it.assign(full.begin() + 4, full.begin() + 9);
  }
  for (auto _ : state) {
    Catalog c = std::move(*Catalog::New(attrs));
    for (const resk::Item& it : items) benchmark::DoNotOptimize(c.Add(it));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A catalog of n items over 24 numeric attributes b0..b23 in which every
// item violates its own set of 12 of the 24 constraints bj <= 0 (bj is bit
// j of a random, distinct pattern): no pattern contains another, so every
// one of them is a minimal relaxation set.
Catalog* patternCatalog(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<Catalog>> cache;
  auto& slot = cache[n];
  if (slot) return slot.get();
  std::vector<Attribute> attrs;
  for (int j = 0; j < 24; ++j) attrs.push_back({"b" + std::to_string(j), resk::KindNumeric});
  slot = std::make_unique<Catalog>(std::move(*Catalog::New(attrs)));
  std::mt19937_64 rng(24);
  std::vector<char> seen(std::size_t{1} << 24, 0);
  resk::Row row(24);
  for (std::int64_t i = 0; i < n;) {
    const std::uint64_t p = rng() & 0xFFFFFF;
    if (std::popcount(p) != 12 || seen[p]) continue;
    seen[p] = 1;
    for (std::size_t j = 0; j < 24; ++j) row.Num(j, static_cast<double>((p >> j) & 1));
    (void)slot->AddRow(row);
    ++i;
  }
  return slot.get();
}

std::vector<Constraint> patternQuery() {
  std::vector<Constraint> cs;
  for (int j = 0; j < 24; ++j) cs.push_back({"b" + std::to_string(j), resk::OpLe, 0, {}, {}, {}});
  return cs;
}

// A catalog shaped like a shop's: n items over numeric n0..n4 (n0 in
// [0, 1000) with two decimals, n1 in [0, 100) with one, n2 0..19, n3 0..9,
// n4 1..5; each missing 5% of the time), text t0..t2 (50 values, missing 3%)
// and sets s0, s1 (absent 5%, else 0-5 distinct members out of 30).
Catalog* shopCatalog(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<Catalog>> cache;
  auto& slot = cache[n];
  if (slot) return slot.get();
  const std::vector<Attribute> attrs = {
      {"n0", resk::KindNumeric}, {"n1", resk::KindNumeric}, {"n2", resk::KindNumeric},
      {"n3", resk::KindNumeric}, {"n4", resk::KindNumeric}, {"t0", resk::KindText},
      {"t1", resk::KindText},    {"t2", resk::KindText},    {"s0", resk::KindSet},
      {"s1", resk::KindSet}};
  slot = std::make_unique<Catalog>(std::move(*Catalog::New(attrs)));
  slot->Reserve(static_cast<std::size_t>(n));
  std::mt19937_64 rng(2024);
  auto below = [&](std::uint64_t k) { return rng() % k; };
  std::vector<std::string> vs, fs;
  for (int k = 0; k < 50; ++k) vs.push_back("v" + std::to_string(k));
  for (int k = 0; k < 30; ++k) fs.push_back("f" + std::to_string(k));
  resk::Row row(attrs.size());
  for (std::int64_t i = 0; i < n; ++i) {
    row.Reset(attrs.size());
    const double num[5] = {static_cast<double>(below(100'000)) / 100, static_cast<double>(below(1000)) / 10,
                           static_cast<double>(below(20)), static_cast<double>(below(10)),
                           static_cast<double>(1 + below(5))};
    for (std::size_t k = 0; k < 5; ++k)
      if (below(1000) >= 50) row.Num(k, num[k]);
    for (std::size_t k = 5; k < 8; ++k)
      if (below(1000) >= 30) row.Text(k, vs[below(50)]);
    for (std::size_t k = 8; k < 10; ++k) {
      if (below(1000) < 50) continue;
      row.Set(k);
      bool used[30] = {};
      for (std::uint64_t want = below(6), got = 0; got < want;) {
        const std::uint64_t m = below(30);
        if (used[m]) continue;
        used[m] = true;
        row.Member(fs[m]);
        ++got;
      }
    }
    (void)slot->AddRow(row);
  }
  return slot.get();
}

std::vector<std::string> names(const char* prefix, int lo, int hi) {
  std::vector<std::string> out;
  for (int k = lo; k <= hi; ++k) out.push_back(prefix + std::to_string(k));
  return out;
}

// A shop filter panel's 24 constraints over shopCatalog: every operator,
// some nearly always met, some rarely, a few implied by others.
std::vector<Constraint> wideQuery() {
  auto numc = [](const char* a, resk::Op op, double v) { return Constraint{a, op, v, {}, {}, {}}; };
  auto nums = [](const char* a, resk::Op op, std::vector<double> v) { return Constraint{a, op, 0, {}, std::move(v), {}}; };
  auto textc = [](const char* a, resk::Op op, std::string v) { return Constraint{a, op, 0, std::move(v), {}, {}}; };
  auto texts = [](const char* a, resk::Op op, std::vector<std::string> v) {
    return Constraint{a, op, 0, {}, {}, std::move(v)};
  };
  return {numc("n0", resk::OpLe, 600),
          numc("n1", resk::OpGe, 10),
          nums("n2", resk::OpIn, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
          numc("n3", resk::OpNe, 3),
          nums("n4", resk::OpNotIn, {1, 2}),
          texts("t0", resk::OpIn, names("v", 0, 24)),
          textc("t1", resk::OpNe, "v0"),
          texts("t2", resk::OpNotIn, names("v", 0, 9)),
          texts("s0", resk::OpAnyOf, names("f", 0, 5)),
          texts("s1", resk::OpAllOf, {"f0", "f1"}),
          numc("n0", resk::OpGe, 50),
          numc("n1", resk::OpLe, 95),
          numc("n2", resk::OpNe, 5),
          numc("n3", resk::OpLe, 8),
          numc("n4", resk::OpGe, 0),
          textc("t0", resk::OpNe, "v3"),
          texts("t1", resk::OpIn, names("v", 0, 39)),
          textc("t2", resk::OpNe, "v44"),
          texts("s0", resk::OpNoneOf, {"f29"}),
          texts("s1", resk::OpNoneOf, {"f28"}),
          numc("n0", resk::OpLe, 900),
          numc("n1", resk::OpGe, 2),
          texts("t0", resk::OpNotIn, {"v49"}),
          texts("s0", resk::OpAnyOf, names("f", 0, 19))};
}

// The 24-constraint query over 1,000,000 items at the argument's minItems
// (maxSize 4, as the service sets it for a threshold above 1), with the
// specified search or, second argument 1, the fast one.
void BM_AnalyzeWide(benchmark::State& state) {
  const Catalog& c = *shopCatalog(1'000'000);
  const std::vector<Constraint> cs = wideQuery();
  const std::int64_t f = state.range(0);
  resk::Options opt{f, f > 1 ? 4 : 0, 0, resk::OrderCost, state.range(1) != 0};
  double total = 0;
  const auto last = analyzeLoop(state, c, cs, opt, total);
  if (!last) return;
  countAnswer(state, *last);
}

// An explain at minItems 1 over 200,000 distinct patterns, with the work
// budget as the argument: every step is charged, so the time should grow in
// proportion to the budget (ns_per_unit about constant) until the budget
// suffices.
void BM_AnalyzePatterns(benchmark::State& state) {
  const Catalog& c = *patternCatalog(200'000);
  const std::vector<Constraint> cs = patternQuery();
  const resk::Options opt{1, 0, state.range(0), resk::OrderCanonical};
  double total = 0;
  bool tooComplex = false;
  for (auto _ : state) {
    auto a = timed(total, [&] { return c.Analyze(cs, opt); });
    tooComplex = !a && a.error().Is(resk::ErrTooComplex);
    if (!a && !tooComplex) {
      state.SkipWithError(a.error().Msg().c_str());
      return;
    }
  }
  const double per = total / static_cast<double>(state.iterations());
  state.counters["too_complex"] = tooComplex ? 1 : 0;
  state.counters["ns_per_unit"] = 1e9 * per / static_cast<double>(state.range(0));
}

// The 10-constraint explain at minItems 5 over the argument's items, plain
// (second argument 0) or with the optional parts asked: counts without each
// constraint, previews of 5, member-level and paired relaxations, and (1)
// two locked constraints or (2) none. Registered together, so the three
// compare within one run.
void BM_AnalyzeAsked(benchmark::State& state) {
  const Catalog& c = *catalog(state.range(0));
  resk::Options opt{5, 0, 0, resk::OrderCanonical};
  if (state.range(1) != 0) {
    opt.WithoutCounts = true;
    opt.Preview = 5;
    opt.Members = true;
    opt.Pareto = true;
    if (state.range(1) == 1) opt.Locked = (1u << 7) | (1u << 9);  // origin, features
  }
  double total = 0;
  const auto last = analyzeLoop(state, c, kQuery, opt, total);
  if (!last) return;
  state.counters["grs"] = static_cast<double>(last->GRS.size());
  report(state, c, total);
}

// Four bounds over 1,000,000 items at minItems 20,000: no pair of them can be
// cleared for enough items, so every relaxation set holds three bounds, and
// with Pareto (argument 1) each gets its combinations of three.
void BM_AnalyzePareto(benchmark::State& state) {
  const Catalog& c = *catalog(1'000'000);
  const std::vector<Constraint> cs = {{"price", resk::OpLe, 100, {}, {}, {}},
                                      {"weight", resk::OpGe, 9, {}, {}, {}},
                                      {"year", resk::OpGe, 2022, {}, {}, {}},
                                      {"stock", resk::OpLe, 1, {}, {}, {}}};
  resk::Options opt{20'000, 0, 0, resk::OrderCost};
  opt.Pareto = state.range(0) != 0;
  double total = 0;
  const auto last = analyzeLoop(state, c, cs, opt, total);
  if (!last) return;
  countAnswer(state, *last);
  std::size_t combos = 0;
  for (const resk::GlobalRelaxation& g : last->GRS) combos += g.Pareto.size();
  state.counters["pareto"] = static_cast<double>(combos);
}

// The same plain explain over 1,000,000 items with the argument's number of
// items to explain (why-not), spread over the catalog.
void BM_AnalyzeWhyNot(benchmark::State& state) {
  const Catalog& c = *catalog(1'000'000);
  resk::Options opt{5, 0, 0, resk::OrderCanonical};
  for (std::int64_t k = 0; k < state.range(0); ++k) opt.WhyNot.push_back(k * 49'999);
  double total = 0;
  (void)analyzeLoop(state, c, kQuery, opt, total);
}

// The why-not part alone: the 20 items' violations, changes and counts over
// a query whose groups are all listed already.
void BM_WhyNotCounts(benchmark::State& state) {
  const Catalog& c = *catalog(1'000'000);
  auto q = resk::newQuery(c, kQuery);
  std::vector<std::int64_t> slots;
  for (std::int64_t k = 0; k < 20; ++k) slots.push_back(k * 49'999);
  for (auto _ : state) benchmark::DoNotOptimize(q->whyNots(slots).data());
}

// BM_AnalyzePatterns asking for a partial answer: under a budget that runs
// out it returns what was found, in time that should grow with the budget.
// Second argument 1: with previews, member-level relaxations and
// combinations of bounds (every pattern's twelve bounds) asked too.
void BM_AnalyzePartial(benchmark::State& state) {
  const Catalog& c = *patternCatalog(200'000);
  const std::vector<Constraint> cs = patternQuery();
  resk::Options opt{1, 0, state.range(0), resk::OrderCanonical};
  opt.Partial = true;
  if (state.range(1) != 0) {
    opt.Preview = 5;
    opt.Members = true;
    opt.Pareto = true;
  }
  double total = 0;
  const auto last = analyzeLoop(state, c, cs, opt, total);
  if (!last) return;
  const double per = total / static_cast<double>(state.iterations());
  state.counters["complete"] = last->Complete ? 1 : 0;
  state.counters["found"] = static_cast<double>(last->GRS.size() + last->MCS.size());
  state.counters["ns_per_unit"] = 1e9 * per / static_cast<double>(state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {100'000, 1'000'000, 10'000'000}) b->Arg(n);
}
void sizesAndThresholds(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {100'000, 1'000'000, 10'000'000})
    for (std::int64_t f : {1, 5}) b->Args({n, f});
}

BENCHMARK(BM_BandwidthReference)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryBuild)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryGroup)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Analyze)->Apply(sizesAndThresholds)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeConcurrent)
    ->Args({1'000'000, 5})
    ->Args({1'000'000, 200})
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkOne)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryBuildOneChunk)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Add)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeWide)
    ->Args({1, 0})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzePatterns)
    ->Arg(20'000'000)
    ->Arg(100'000'000)
    ->Arg(300'000'000)
    ->Arg(2'000'000'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeAsked)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzePareto)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeWhyNot)->Arg(0)->Arg(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhyNotCounts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzePartial)
    ->ArgsProduct({{1'000'000, 3'000'000, 10'000'000, 30'000'000, 100'000'000, 300'000'000}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  resk::keepFreedMemory();  // as the service runs
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
