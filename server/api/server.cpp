#include "server/api/server.hpp"


#include <cstring>

#include <algorithm>
#include <thread>

#include "server/http/gate.hpp"
#include "server/http/ratelimit.hpp"
#include "server/catalog/readkey.hpp"
#include "server/http/reply.hpp"
#include "server/api/limits.hpp"
#include "server/base/format.hpp"
#include "server/base/text.hpp"
#include "server/http/frame.hpp"
#include "server/http/route.hpp"
#include "server/ingest/scheduler.hpp"
#include "server/persist/journal_replay.hpp"

namespace orinthd {

namespace {
constexpr auto kDrainDeadline = std::chrono::seconds(20);
}  // namespace

resk::Result<std::unique_ptr<Server>> Server::New(Config cfg, std::shared_ptr<Logger> log) {
  return newWithClocks(std::move(cfg), std::move(log), [] { return std::chrono::system_clock::now(); },
                       [] { return std::chrono::steady_clock::now(); });
}

Server::Server(Config c, std::shared_ptr<Logger> l, Clock n)
    : cfg(std::move(c)),
      log(l ? std::move(l) : std::make_shared<Logger>()),
      now(std::move(n)),
      catalogs([this](const std::string& name) { snaps.remove(name); }),
      snaps(cfg.DataDir, catalogs, *log) {}

resk::Result<std::unique_ptr<Server>> Server::newWithClocks(Config cfg, std::shared_ptr<Logger> log,
                                                            Clock now, SteadyClock ticks) {
  std::int64_t capacity = cfg.MaxConcurrentExplains;
  if (capacity < 1) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    capacity = 4 * static_cast<std::int64_t>(n);
  }
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(log), std::move(now)));
  s->ticks = ticks ? std::move(ticks) : [n = s->now] {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(n().time_since_epoch()));
  };
  s->started = s->now();
  s->snaps.now = s->now;
  s->gateCapacity = capacity;
  s->explain = std::make_unique<explainGate>(capacity);
  if (s->cfg.RateLimitPerSecond > 0) {
    s->rl = newLimiter(s->cfg.RateLimitPerSecond, static_cast<double>(s->cfg.RateLimitBurst));
  }
  for (const std::string& o : s->cfg.AllowedOrigins) {
    // Matching stays byte for byte; an entry that no browser sends is worth
    // a word at start-up, since it silently refuses every request.
    if (const std::string sent = browserOrigin(o); sent != o) {
      s->log->Warn("allowed origin is not the form browsers send", {{"origin", o}, {"sent", sent}});
    }
  }
  if (auto st = s->snaps.load(s->cfg.Catalogs); !st) return std::unexpected(st.error());
  if (s->cfg.Journal) {
    if (auto st = s->openJournal(); !st) return std::unexpected(st.error());
  }
  return s;
}

resk::Status Server::openJournal() {
  const journalSync sync = cfg.Journal->Sync == "everysec" ? journalSync::everysec : journalSync::always;
  auto j = journal::open(cfg.DataDir, sync);
  if (!j) return std::unexpected(j.error());
  jnl = std::move(*j);
  journalHook hook;
  hook.commit = [this](std::span<const journalRecord> group) -> resk::Status {
    std::vector<journalEntryView> views;
    views.reserve(group.size());
    for (const journalRecord& r : group) {
      views.push_back({r.catalog, r.epoch, r.revision, static_cast<std::uint8_t>(r.kind), r.payload, {}});
      if (r.items) {
        views.back().produce = [&r](const std::function<void(std::string_view)>& sink) {
          encodeItems(*r.items, r.stale, sink);
        };
      }
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    auto st = jnl->append(views, &bytes);
    journalStats.commitTime.observe(std::chrono::steady_clock::now() - start);
    if (!st) {
      journalStats.failures.inc();
      log->Error("journal commit failed", {{"err", st.error()}});
      return st;
    }
    journalStats.commits.inc();
    journalStats.records.inc(group.size());
    journalStats.bytes.inc(bytes);
    return {};
  };
  hook.dropped = [this](const std::string& name, std::uint64_t epoch) {
    if (auto st = jnl->dropEpoch(name, epoch); !st) {
      log->Warn("journal entries of a deleted catalog kept", {{"catalog", name}, {"err", st.error()}});
    }
  };
  catalogs.setJournal(std::move(hook));
  if (auto st = replayJournal(*jnl, catalogs, *log, [this](std::string_view name) { return configLocked(name); });
      !st) {
    return st;
  }
  snaps.stamped = true;
  snaps.onSaved = [this](const std::string& name, const snapStamp& covered) {
    if (auto st = jnl->dropThrough(name, covered.epoch, covered.revision); !st) {
      log->Warn("journal entries a snapshot covers kept", {{"catalog", name}, {"err", st.error()}});
    }
  };
  return {};
}

Server::~Server() = default;

bool Server::configLocked(std::string_view name) const {
  return cfg.Catalogs.find(std::string(name)) != cfg.Catalogs.end();
}

std::string browserOrigin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::string(origin);
  std::string_view rest = origin.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string out;
  out.reserve(origin.size());
  for (const char c : origin.substr(0, sep)) out += asciiLower(c);
  const std::string_view defaultPort = out == "https" ? ":443" : out == "http" ? ":80" : "";
  if (!defaultPort.empty() && rest.ends_with(defaultPort)) rest.remove_suffix(defaultPort.size());
  out += "://";
  for (const char c : rest) out += asciiLower(c);
  return out;
}



namespace {

// The route table. Each route's handler either replies (handler) or may
// return the part of its work that must hold an explain-gate slot (gated);
// guarded routes pass the admin guard first; bodyCap bounds what the frame
// reads of the body.
struct routeDef {
  std::string_view method;
  std::string_view pattern;
  void (Server::*handler)(statusWriter&, Request&);
  gatedStep (Server::*gated)(statusWriter&, Request&);
  bool guarded;
  std::int64_t (*bodyCap)(const Config&);
};

const routeDef kRoutes[] = {
    {"GET", "/health", &Server::handleHealth, nullptr, false, defaultBodyCap},
    {"GET", "/v1/catalogs", &Server::handleListCatalogs, nullptr, true, defaultBodyCap},
    {"GET", "/v1/catalogs/{name}", &Server::handleGetCatalog, nullptr, true, defaultBodyCap},
    {"PUT", "/v1/catalogs/{name}", &Server::handlePutCatalog, nullptr, true, schemaBodyCap},
    {"DELETE", "/v1/catalogs/{name}", &Server::handleDeleteCatalog, nullptr, true, defaultBodyCap},
    {"PUT", "/v1/catalogs/{name}/read-key", &Server::handleSetReadKey, nullptr, true, readKeyBodyCap},
    {"DELETE", "/v1/catalogs/{name}/read-key", &Server::handleDeleteReadKey, nullptr, true, defaultBodyCap},
    {"POST", "/v1/catalogs/{name}/items", &Server::handleUpsertItems, nullptr, true, itemsBodyCap},
    {"PUT", "/v1/catalogs/{name}/items", &Server::handleReplaceItems, nullptr, true, itemsBodyCap},
    {"DELETE", "/v1/catalogs/{name}/items/{id}", &Server::handleDeleteItem, nullptr, true, defaultBodyCap},
    {"POST", "/v1/catalogs/{name}/explain", nullptr, &Server::handleExplain, false, explainBodyCap},
    {"OPTIONS", "/v1/catalogs/{name}/explain", &Server::handlePreflight, nullptr, false, defaultBodyCap},
    {"GET", "/v1/catalogs/{name}/attributes", nullptr, &Server::handleAttributes, false, defaultBodyCap},
    {"OPTIONS", "/v1/catalogs/{name}/attributes", &Server::handleAttributesPreflight, nullptr, false,
     defaultBodyCap},
    {"GET", "/metrics", &Server::handleMetrics, nullptr, true, defaultBodyCap},
    {"GET", "/openapi.json", &Server::handleOpenAPI, nullptr, false, defaultBodyCap},
    // The playground's routes, last: they exist only when it is on.
    {"GET", "/", &Server::handlePlayground, nullptr, false, defaultBodyCap},
    {"GET", "/orinthd.js", &Server::handleClientModule, nullptr, false, defaultBodyCap},
};
constexpr std::size_t kPlaygroundRoutes = 2;
static_assert(std::size(kRoutes) <= serviceMetrics::kMaxRoutes);

// Whether the frame serves a route as it serves explain (on the connection's
// own thread for a small request, else on the handler pool) rather than on
// the control pool: every public route but /health, so that no caller
// without a key holds the threads that /health and the admin routes need.
// A handler without a gated step replies in microseconds.
bool servedAsPublic(const routeDef& r) { return !r.guarded && r.handler != &Server::handleHealth; }

// The route table, with the playground's routes or without them (then
// their paths answer 404 like any unknown path).
const routeTable& table(bool playground) {
  static const auto build = [](std::size_t n) {
    routeTable r;
    for (std::size_t i = 0; i < n; ++i) r.Add(kRoutes[i].method, kRoutes[i].pattern, i);
    return r;
  };
  static const routeTable with = build(std::size(kRoutes));
  static const routeTable without = build(std::size(kRoutes) - kPlaygroundRoutes);
  return playground ? with : without;
}

const auto kRouteNames = [] {
  std::array<routeName, std::size(kRoutes)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = {kRoutes[i].method, kRoutes[i].pattern};
  return names;
}();

// The router's own plain-text replies.
void writePlain(statusWriter& w, int status, std::string_view body) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::span<const routeName> routeNames() { return kRouteNames; }

bodyPolicy Server::admit(Request& req, std::string_view rawPath) const {
  auto m = table(cfg.Playground).Match(req.method, rawPath);
  const bool key = hasAdminKey(req);
  if (m.kind != routeMatch::Found) return bodyPolicy{.cap = defaultBodyCap(cfg), .skip = false, .budgeted = !key};
  req.params = std::move(m.params);
  req.route = static_cast<int>(m.index);
  const routeDef& r = kRoutes[m.index];
  return bodyPolicy{
      .cap = r.bodyCap(cfg), .skip = r.guarded && !key, .gated = servedAsPublic(r), .budgeted = !key};
}

gatedStep Server::serveHTTP(statusWriter& w, Request& req, std::string_view rawPath) {
  if (req.route < 0 && !routeRequest(w, req, rawPath)) return nullptr;
  const routeDef& r = kRoutes[static_cast<std::size_t>(req.route)];
  if (r.guarded && !admitted(w, req)) return nullptr;
  if (r.gated) return (this->*r.gated)(w, req);
  (this->*r.handler)(w, req);
  return nullptr;
}

bool Server::routeRequest(statusWriter& w, Request& req, std::string_view rawPath) const {
  auto m = table(cfg.Playground).Match(req.method, rawPath);
  switch (m.kind) {
    case routeMatch::Redirect: {
      std::string loc = m.location;
      if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
      if (loc.size() > kMaxLocation) {
        writePlain(w, 414, "414 URI Too Long");
        return false;
      }
      w.Set("Location", loc);
      w.Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      // The target is in Location alone: echoing it doubles a long reply.
      if (req.method == "GET" || req.method == "HEAD") w.Write("Moved Permanently.\n");
      return false;
    }
    case routeMatch::BadRequest:
      w.Set("Connection", "close");
      writePlain(w, 400, "400 Bad Request");
      return false;
    case routeMatch::NotFound:
      w.Set("X-Content-Type-Options", "nosniff");
      writePlain(w, 404, "404 page not found\n");
      return false;
    case routeMatch::MethodNotAllowed:
      w.Set("Allow", m.allow);
      w.Set("X-Content-Type-Options", "nosniff");
      writePlain(w, 405, "Method Not Allowed\n");
      return false;
    case routeMatch::Found:
      break;
  }
  req.params = std::move(m.params);
  req.route = static_cast<int>(m.index);
  return true;
}

void Server::logRequest(const Request& req, int status, std::int64_t micros) {
  metrics.request(req.route, status, micros);
  log->Info("request", {{"method", req.method},
                        {"path", req.path},
                        {"status", status},
                        {"ms", static_cast<double>(micros) / 1000.0},
                        {"ip", clientIP(req)}});
}

resk::Status Server::Run(std::stop_token stop) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  frameOptions opt{
      .addr = cfg.Addr,
      .readTimeoutSeconds = cfg.ReadTimeoutSeconds,
      .writeTimeoutSeconds = cfg.WriteTimeoutSeconds,
      .maxConnections = cfg.MaxConnections,
      // An I/O thread per processor, each with its own connections. One
      // handler thread per processor (at least two) for explains: handlers
      // are processor time, and more threads only add wake-ups to the
      // hand-off from the I/O threads. Health and admin routes have threads
      // of their own, which no public route occupies (servedAsPublic); a
      // step that had to wait for a slot runs on the gated pool, one thread
      // per slot.
      .ioThreads = cpus,
      .handlerThreads = std::max(2u, cpus),
      .controlThreads = 2,
      .gatedThreads = static_cast<unsigned>(std::max<std::int64_t>(1, gateCapacity)),
  };
  frameService svc{
      .admit = [this](Request& req, std::string_view rawPath) { return admit(req, rawPath); },
      .serve = [this](statusWriter& w, Request& req, std::string_view rawPath) {
        return serveHTTP(w, req, rawPath);
      },
      .logRequest = [this](const Request& req, int status, std::int64_t us) { logRequest(req, status, us); },
  };
  // When the drain times out, Shutdown leaves the frame and its threads to
  // the end of the process, as main leaves this server.
  auto http = std::make_unique<httpServer>(std::move(svc), *explain, metrics.frame, std::move(opt));
  auto bound = http->Listen();
  if (!bound) return std::unexpected(bound.error());

  // Background tasks, stopped by their own token after the HTTP server.
  std::stop_source bg;
  std::vector<std::jthread> tasks;
  for (const auto& [name, cc] : cfg.Catalogs) {
    if (!cc.Feed) continue;
    tasks.emplace_back([this, tok = bg.get_token(), name, feed = *cc.Feed] {
      feedLoop(catalogs, now, *log, tok, name, feed);
    });
  }
  if (!cfg.DataDir.empty()) {
    tasks.emplace_back([this, tok = bg.get_token()] { snaps.loop(tok, cfg.SnapshotSeconds); });
  }
  if (rl) {
    tasks.emplace_back([this, tok = bg.get_token()] {
      while (sleepFor(tok, std::chrono::seconds(60))) rl->cleanup(ticks());
    });
  }
  if (jnl && cfg.Journal->Sync == "everysec") {
    // Commits reach the log at once; this puts them on stable storage.
    tasks.emplace_back([this, tok = bg.get_token()] {
      while (sleepFor(tok, std::chrono::milliseconds(500))) {
        if (auto st = jnl->flush(); !st) log->Warn("journal flush failed", {{"err", st.error()}});
      }
    });
  }

  http->Start();
  log->Info("orinthd listening", {{"addr", *bound}, {"items", catalogs.Total()}});
  if (onListening) onListening(*bound);

  resk::Status result = http->Wait(stop);
  // A drain that times out leaves the frame's threads running to the end of
  // the process; the server object then stays alive too (main).
  if (auto drained = http->Shutdown(kDrainDeadline); !drained && result) {
    result = std::unexpected(drained.error());
  }
  http.reset();

  bg.request_stop();
  tasks.clear();  // joins

  if (auto snap = snaps.Snapshot(); !snap && result) result = std::unexpected(snap.error());
  if (jnl) (void)jnl->flush();
  log->Info("orinthd stopped");
  return result;
}


}  // namespace orinthd
