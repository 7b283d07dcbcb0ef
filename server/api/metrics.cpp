/*
 * Counts finished requests and renders the service's figures as one Prometheus text page. Each
 * request is folded into a route slot and a status slot of fixed arrays; the page reads those back
 * beside figures kept by the HTTP frame, the explain gate, the snapshots, the journal and the
 * catalogs. The handler holds no lock across the page, so two figures on it may come from slightly
 * different moments. The page is complete in memory before the reply begins.
 */
#include "server/api/metrics.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "server/api/server.hpp"
#include "server/base/version.hpp"
#include "server/http/gate.hpp"
#include "server/http/ratelimit.hpp"
#include "server/http/reply.hpp"

namespace orinthd {

// The search stops before the last entry, whose 0 marks the catch-all and is no status to match.
// So 404 gives 7, while 414, the reply to an overlong redirect, is not in the list and gives 17.
std::size_t statusSlot(int status) {
  for (std::size_t i = 0; i + 1 < kCountedStatuses.size(); ++i) {
    if (kCountedStatuses[i] == status) return i;
  }
  return kCountedStatuses.size() - 1;
}

void serviceMetrics::request(int route, int status, std::int64_t micros) {
  // The sign is tested before the cast, which would turn -1 into a huge index. Route 3 keeps slot
  // 3; -1 and anything from 24 up go to slot 24, the extra element at the end of routes.
  const std::size_t r =
      route >= 0 && static_cast<std::size_t>(route) < kMaxRoutes ? static_cast<std::size_t>(route) : kMaxRoutes;
  routes[r].byStatus[statusSlot(status)].inc();
  routes[r].latency.observeMicros(micros);
}

std::int64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  // The kernel gives both figures in pages. The total size is read only to reach the resident
  // count behind it.
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  // With 4096-byte pages, 2560 resident pages give 10485760 bytes.
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

using label = std::pair<std::string_view, std::string_view>;

// The requests and latencies by route; routes never requested are left out.
void writeRequests(promWriter& p, const serviceMetrics& m) {
  const auto names = routeNames();
  // Slots past the route table share the "none" labels. While routes arrive as table indexes or
  // -1, only the last of these is counted, and the zero checks below drop the rest, so no series
  // is written twice.
  auto labelsOf = [&](std::size_t r) {
    return r < names.size() ? std::array<label, 2>{{{"method", names[r].method}, {"route", names[r].pattern}}}
                            : std::array<label, 2>{{{"method", ""}, {"route", "none"}}};
  };
  p.family("orinthd_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  for (std::size_t r = 0; r < m.routes.size(); ++r) {
    const auto ls = labelsOf(r);
    for (std::size_t s = 0; s < kCountedStatuses.size(); ++s) {
      const std::uint64_t n = m.routes[r].byStatus[s].get();
      if (n == 0) continue;
      // The label only views its text, so the number needs a named string that outlives the call
      // to sample.
      const std::string status = kCountedStatuses[s] == 0 ? "other" : std::to_string(kCountedStatuses[s]);
      const std::array<label, 3> withStatus{ls[0], ls[1], {"status", status}};
      p.sample("orinthd_http_requests_total", withStatus, n);
    }
  }
  p.family("orinthd_http_request_duration_seconds", "histogram",
           "Time from a request's first byte to its reply being ready, by route.");
  for (std::size_t r = 0; r < m.routes.size(); ++r) {
    // request() adds to a status count and to the latency together, so a sum of zero means the
    // histogram has nothing to show either.
    std::uint64_t any = 0;
    for (const auto& c : m.routes[r].byStatus) any += c.get();
    if (any == 0) continue;
    p.histogramSamples("orinthd_http_request_duration_seconds", labelsOf(r), m.routes[r].latency);
  }
}

// Live items per catalog and the feed counts of catalogs loaded from feeds.
void writeCatalogs(promWriter& p, const Server& s) {
  struct row {
    std::string name;
    std::int64_t items = 0;
    bool fed = false;
    FeedStatus feed;
  };
  // The text format wants a family's samples together, so the catalogs are read once and each
  // family walks the same rows. A catalog's runs and failures thus come from one feedNow()
  // reading, and the names that the labels view stay alive.
  std::vector<row> rows;
  for (const auto& st : s.catalogs.list()) {
    row r;
    r.name = st->name;
    r.items = st->liveItems();
    // The config decides whether a catalog has a feed. One without gets no feed samples, rather
    // than zeros that would look like a feed that never ran.
    const auto cc = s.cfg.Catalogs.find(st->name);
    if (cc != s.cfg.Catalogs.end() && cc->second.Feed) {
      r.fed = true;
      r.feed = st->feedNow();
    }
    rows.push_back(std::move(r));
  }
  p.family("orinthd_catalog_items", "gauge", "Live items per catalog.");
  for (const row& r : rows) {
    const std::array<label, 1> ls{{{"catalog", r.name}}};
    p.sample("orinthd_catalog_items", ls, static_cast<std::uint64_t>(r.items));
  }
  p.family("orinthd_feed_runs_total", "counter", "Feed runs per catalog.");
  for (const row& r : rows) {
    if (!r.fed) continue;
    const std::array<label, 1> ls{{{"catalog", r.name}}};
    p.sample("orinthd_feed_runs_total", ls, static_cast<std::uint64_t>(r.feed.Runs));
  }
  p.family("orinthd_feed_failures_total", "counter", "Failed feed runs per catalog.");
  for (const row& r : rows) {
    if (!r.fed) continue;
    const std::array<label, 1> ls{{{"catalog", r.name}}};
    p.sample("orinthd_feed_failures_total", ls, static_cast<std::uint64_t>(r.feed.Failures));
  }
  p.family("orinthd_feed_last_success_timestamp_seconds", "gauge",
           "Unix time of the last successful feed run per catalog; 0 before the first.");
  for (const row& r : rows) {
    if (!r.fed) continue;
    const std::array<label, 1> ls{{{"catalog", r.name}}};
    p.sample("orinthd_feed_last_success_timestamp_seconds", ls, static_cast<std::uint64_t>(r.feed.LastOKUnix));
  }
}

}  // namespace

void Server::handleMetrics(statusWriter& w, Request&) {
  promWriter p;
  constexpr std::span<const label> none;
  const std::array<label, 2> build{{{"version", kVersion}, {"commit", kCommit}}};
  p.family("orinthd_build_info", "gauge", "Always 1, labelled with the version and commit.");
  p.sample("orinthd_build_info", build, std::uint64_t{1});

  writeRequests(p, metrics);
  p.family("orinthd_explain_analysis_seconds", "histogram",
           "Time an explain spends converting, analysing and under the catalog's read lock.");
  p.histogramSamples("orinthd_explain_analysis_seconds", none, metrics.explainAnalysis);

  const frameStats& f = metrics.frame;
  p.family("orinthd_gate_slots", "gauge", "Explain analyses that may run at once.");
  // Fixed at start-up: MaxConcurrentExplains, or four per processor when that is below 1, so 8
  // processors give 32.
  p.sample("orinthd_gate_slots", none, static_cast<std::uint64_t>(explain->capacity()));
  p.family("orinthd_gate_slots_free", "gauge", "Explain gate slots free now.");
  // A negative count cast to unsigned would print as a number near 18 quintillion, so it is held
  // at 0 first; the later clamps do the same.
  p.sample("orinthd_gate_slots_free", none, static_cast<std::uint64_t>(std::max<std::int64_t>(0, explain->available())));
  p.family("orinthd_gate_waits_total", "counter", "Explain requests that found every slot taken and waited.");
  p.sample("orinthd_gate_waits_total", none, f.gateWaits.get());
  p.family("orinthd_gate_wait_seconds", "histogram", "How long those requests waited for a slot.");
  p.histogramSamples("orinthd_gate_wait_seconds", none, f.gateWait);
  p.family("orinthd_gate_busy_total", "counter", "Explain requests answered 503 busy after waiting.");
  p.sample("orinthd_gate_busy_total", none, f.gateBusy.get());
  p.family("orinthd_gate_abandoned_total", "counter", "Explain requests abandoned by their client while waiting.");
  p.sample("orinthd_gate_abandoned_total", none, f.gateAbandoned.get());

  p.family("orinthd_rate_limited_total", "counter",
           "Requests refused by the per-address limiter, by purpose.");
  for (std::size_t k = 0; k < kLimiterPurposes.size(); ++k) {
    const std::array<label, 1> ls{{{"purpose", kLimiterPurposes[k]}}};
    // rl is null when RateLimitPerSecond is not above 0; each purpose still gets its sample, at 0.
    // A relaxed load is enough for a lone number.
    p.sample("orinthd_rate_limited_total", ls, rl ? rl->refused[k].load(std::memory_order_relaxed) : 0);
  }

  writeCatalogs(p, *this);

  p.family("orinthd_snapshot_pass_seconds", "histogram", "Duration of each snapshot pass.");
  p.histogramSamples("orinthd_snapshot_pass_seconds", none, snaps.passTime);
  p.family("orinthd_snapshot_failures_total", "counter", "Catalog snapshot files that could not be written.");
  p.sample("orinthd_snapshot_failures_total", none, snaps.failures.get());
  p.family("orinthd_snapshot_pass_failures_total", "counter",
           "Snapshot passes that left some catalog's changes unwritten.");
  p.sample("orinthd_snapshot_pass_failures_total", none, snaps.failedPasses.get());
  p.family("orinthd_snapshot_failing_catalogs", "gauge",
           "Catalogs whose file the last snapshot pass could not write.");
  p.sample("orinthd_snapshot_failing_catalogs", none, static_cast<std::uint64_t>(std::max<std::int64_t>(0, snaps.failing.load())));
  p.family("orinthd_snapshot_last_success_timestamp_seconds", "gauge",
           "Unix time at the end of the last snapshot pass that left nothing unwritten; 0 before the first.");
  p.sample("orinthd_snapshot_last_success_timestamp_seconds", none,
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, snaps.lastOKUnix.load())));

  // jnl is set only when the config asks for a journal. Without one these families are absent,
  // unlike the limiter's.
  if (jnl) {
    // openJournal's commit hook fills these. It times an append before looking at the outcome, so
    // 5 commits and 1 failure make 6 observations, while records and bytes grow on success alone.
    const journalFigures& js = journalStats;
    p.family("orinthd_journal_commit_seconds", "histogram", "Duration of each journal group commit.");
    p.histogramSamples("orinthd_journal_commit_seconds", none, js.commitTime);
    p.family("orinthd_journal_commits_total", "counter", "Journal group commits that succeeded.");
    p.sample("orinthd_journal_commits_total", none, js.commits.get());
    p.family("orinthd_journal_records_total", "counter", "Write records those commits made durable.");
    p.sample("orinthd_journal_records_total", none, js.records.get());
    p.family("orinthd_journal_bytes_total", "counter", "Payload bytes of those records.");
    p.sample("orinthd_journal_bytes_total", none, js.bytes.get());
    p.family("orinthd_journal_failures_total", "counter",
             "Journal group commits that failed; their writes were refused and applied nothing.");
    p.sample("orinthd_journal_failures_total", none, js.failures.get());
    p.family("orinthd_journal_pending_records", "gauge",
             "Records held in the journal that no snapshot covers yet (replayed at start-up).");
    // Asked of the journal at each scrape. If the count fails, the sample is 0 and the rest of the
    // page is still served.
    auto held = jnl->count();
    p.sample("orinthd_journal_pending_records", none, static_cast<std::uint64_t>(held ? *held : 0));
  }

  p.family("orinthd_open_connections", "gauge", "Open client connections.");
  p.sample("orinthd_open_connections", none,
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.connections.load())));
  p.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  p.sample("process_resident_memory_bytes", none, static_cast<std::uint64_t>(residentBytes()));

  w.Set("Content-Type", kPromContentType);
  // A cached copy would show counters standing still.
  w.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(p.Take());
}

}  // namespace orinthd
