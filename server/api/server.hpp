#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "resk/error.hpp"
#include "server/api/metrics.hpp"
#include "server/config/config.hpp"
#include "server/http/frame.hpp"
#include "server/http/http.hpp"
#include "server/base/log.hpp"
#include "server/base/clock.hpp"
#include "server/catalog/facets.hpp"
#include "server/catalog/registry.hpp"
#include "server/catalog/store.hpp"
#include "server/persist/snapshotter.hpp"
#include "server/persist/journal.hpp"
#include "server/base/version.hpp"

namespace orinthd {


struct limiter;
class explainGate;


// The form a browser sends in its Origin header for the origin written
// (lower-case scheme and host, no default port, no path).
std::string browserOrigin(std::string_view origin);

// The one server object shared by every request handler and background task.
//
// Locks: the registry's (see catalogRegistry), then a store's. A store's
// feed lock, the facet cache's and the limiter's are taken alone. Within an explain request
// the gate slot is taken before the store's lock and given back after it.
class Server {
 public:
  // newWithClocks with the system clocks.
  static resk::Result<std::unique_ptr<Server>> New(Config cfg, std::shared_ptr<Logger> log);
  // now is the wall clock; ticks the monotonic one that paces the rate
  // limiter (when empty, now read as monotonic: a test's one clock).
  static resk::Result<std::unique_ptr<Server>> newWithClocks(Config cfg, std::shared_ptr<Logger> log,
                                                             Clock now, SteadyClock ticks = {});
  ~Server();

  // Serves until stop is requested, then drains (at most 20 s), stops the
  // background tasks, takes the final snapshot and returns. onListening, if
  // set, is called with the bound address once the listener is open.
  resk::Status Run(std::stop_token stop);

  // The route table: routes the request by its raw (undecoded) path and runs
  // the handler, behind the admin guard where the route has one. Runs on a
  // worker thread.
  // Returns the gated step of a handler that has one left to run.
  gatedStep serveHTTP(statusWriter& w, Request& req, std::string_view rawPath);
  // The body policy of a request by its route: the route's body cap, and
  // whether to skip the body (a guarded route without the admin key). A
  // request that finds its route keeps it, so serveHTTP routes it once.
  bodyPolicy admit(Request& req, std::string_view rawPath) const;
  // Routes a request that admit has not: sets its route and parameters, or
  // writes the router's own reply (redirect, 400, 404, 405) and is false.
  bool routeRequest(statusWriter& w, Request& req, std::string_view rawPath) const;
  // The request log line, and the request's count in the metrics.
  void logRequest(const Request& req, int status, std::int64_t micros);

  // --- feeds ---
  bool configLocked(std::string_view name) const;

  // --- HTTP: guard, keys, handlers ---
  std::string clientIP(const Request& req) const;
  bool hasAdminKey(const Request& req) const;
  // The admin guard: true with the admin key; otherwise replies 401 (or 429
  // for an address that keeps failing) and returns false.
  bool admitted(statusWriter& w, const Request& req);
  // The store named by the {name} parameter, or null once the reply is
  // written: 400 "bad_name" or 404 "no_catalog".
  std::shared_ptr<orinthd::store> requireCatalog(statusWriter& w, const Request& req) const;
  // Returns the store named by the {name} parameter (or null) and the name;
  // an invalid name has been answered with 400 "bad_name".
  std::pair<std::shared_ptr<orinthd::store>, std::string> catalogFromPath(statusWriter& w,
                                                                          const Request& req) const;
  bool checkReadKey(statusWriter& w, const Request& req, const orinthd::store& st);
  // The guards of every public read, in this order: the origin (cors), the
  // per-address limit, the catalog named by the path, and its read key
  // unless the admin key is presented. The store, or null once the refusal
  // has been written.
  std::shared_ptr<orinthd::store> publicRead(statusWriter& w, const Request& req);

  void handleHealth(statusWriter& w, Request& req);
  void handleListCatalogs(statusWriter& w, Request& req);
  void handleGetCatalog(statusWriter& w, Request& req);
  void handlePutCatalog(statusWriter& w, Request& req);
  void handleDeleteCatalog(statusWriter& w, Request& req);
  void handleSetReadKey(statusWriter& w, Request& req);
  void handleDeleteReadKey(statusWriter& w, Request& req);
  void handleUpsertItems(statusWriter& w, Request& req);
  void handleReplaceItems(statusWriter& w, Request& req);
  void handleDeleteItem(statusWriter& w, Request& req);
  gatedStep handleExplain(statusWriter& w, Request& req);
  void handlePreflight(statusWriter& w, Request& req);
  gatedStep handleAttributes(statusWriter& w, Request& req);
  void handleAttributesPreflight(statusWriter& w, Request& req);
  void handleMetrics(statusWriter& w, Request& req);
  void handleOpenAPI(statusWriter& w, Request& req);
  void handlePlayground(statusWriter& w, Request& req);
  void handleClientModule(statusWriter& w, Request& req);
  bool cors(statusWriter& w, const Request& req) const;
  // Answers a cross-origin preflight for a route taking methods.
  void preflight(statusWriter& w, const Request& req, std::string_view methods) const;
  bool originAllowed(std::string_view origin) const;


  // --- fields ---
  Config cfg;
  std::shared_ptr<Logger> log;
  Clock now;
  SteadyClock ticks;

  catalogRegistry catalogs;  // the hosted catalogs and every write to them
  snapshotter snaps;         // their files in cfg.DataDir
  // With a journal section: the journal of record every write commits to
  // first (null without one), and its figures for /metrics.
  std::unique_ptr<journal> jnl;
  struct journalFigures {
    histogram commitTime;  // every group commit, failed ones too
    counter commits;       // group commits that succeeded
    counter records;       // records they committed
    counter bytes;         // payload bytes they committed
    counter failures;      // group commits that failed
  } journalStats;

  std::unique_ptr<limiter> rl;          // null when rate limiting is off
  std::unique_ptr<explainGate> explain;  // bounds concurrent analyses
  std::int64_t gateCapacity = 0;
  std::chrono::system_clock::time_point started;
  serviceMetrics metrics;  // atomics only: shared by every handler without a lock
  facetCache attributeFacets;  // each store's facets at its latest version asked for

  // Called by Run with the bound address once listening (tests, main).
  std::function<void(const std::string& addr)> onListening;

 private:
  Server(Config c, std::shared_ptr<Logger> l, Clock n);
  // Start-up with a journal section: opens the journal, replays what the
  // snapshots do not cover and routes every write through it.
  resk::Status openJournal();
};

}  // namespace orinthd
