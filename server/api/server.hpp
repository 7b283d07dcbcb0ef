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
#include "server/config/config.hpp"
#include "server/http/http.hpp"
#include "server/base/log.hpp"
#include "server/catalog/store.hpp"
#include "server/base/version.hpp"

namespace orinthd {


struct limiter;
class explainGate;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct setSchemaResult {
  bool itemsCleared = false;
  bool created = false;
};

// The one server object shared by every request handler and background task.
//
// Lock order: writeMu -> mu -> store::mu. A store's feedMu and the limiter's
// lock are taken alone. Within an explain request the gate slot is taken
// before the store's lock and given back after it.
class Server {
 public:
  // newServer with the system clock.
  static resk::Result<std::unique_ptr<Server>> New(Config cfg, std::shared_ptr<Logger> log);
  static resk::Result<std::unique_ptr<Server>> newServer(Config cfg, std::shared_ptr<Logger> log,
                                                         Clock now);
  ~Server();

  // Serves until stop is requested, then drains (at most 20 s), stops the
  // background tasks, takes the final snapshot and returns. onListening, if
  // set, is called with the bound address once the listener is open.
  resk::Status Run(std::stop_token stop);

  // The route table: routes the request by its raw (undecoded) path and runs
  // the handler, behind the admin guard where the route has one. Runs on a
  // worker thread.
  void serveHTTP(statusWriter& w, Request& req, std::string_view rawPath);
  // Whether the route behind the admin guard (the frame skips the body of a
  // guarded request without the admin key).
  bool isGuarded(std::string_view method, std::string_view rawPath) const;
  // The request log line.
  void logRequest(const Request& req, int status, std::int64_t micros) const;

  // --- stores and writes ---
  // The store of that name, or null.
  std::shared_ptr<orinthd::store> store(std::string_view name) const;
  // Item writes take a batch (converted and deduplicated by the caller) or
  // a list of prepared items, which are converted for the store's schema
  // first. Upsert adds new ids and changes existing ones; ReplaceAll makes
  // the items the catalog's whole content.
  resk::Status Upsert(orinthd::store& st, itemBatch items);
  resk::Status Upsert(orinthd::store& st, std::vector<prepared> items);
  bool Delete(orinthd::store& st, std::string_view id);
  resk::Status ReplaceAll(orinthd::store& st, itemBatch items);
  resk::Status ReplaceAll(orinthd::store& st, std::vector<prepared> items);
  resk::Result<setSchemaResult> SetSchema(const std::string& name, const Schema& attrs);
  bool DeleteCatalog(const std::string& name);
  std::int64_t sumLive() const;
  void recount();
  std::int64_t Total() const { return total.load(); }
  bool configLocked(std::string_view name) const;

  // --- snapshots ---
  resk::Status Snapshot();
  void snapshotLoop(std::stop_token token);
  resk::Status loadSnapshots();
  void removeSnapshot(std::string_view name);
  std::string snapPath(std::string_view name) const;

  // --- feeds ---
  resk::Status RunFeed(std::stop_token ctx, const std::string& name);
  void feedLoop(std::stop_token ctx, const std::string& name, const FeedConfig& feed);

  // --- HTTP: guard, keys, handlers ---
  std::string clientIP(const Request& req) const;
  bool hasAdminKey(const Request& req) const;
  Handler admin(Handler h);
  // Returns the store named by the {name} parameter (or null) and the name;
  // an invalid name has been answered with 400 "bad_name".
  std::pair<std::shared_ptr<orinthd::store>, std::string> catalogFromPath(statusWriter& w,
                                                                          const Request& req) const;
  bool checkReadKey(statusWriter& w, const Request& req, const orinthd::store& st);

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
  void handleExplain(statusWriter& w, Request& req);
  void handlePreflight(statusWriter& w, Request& req);
  bool cors(statusWriter& w, const Request& req) const;
  bool originAllowed(std::string_view origin) const;

  // The cap for a route's request body (the frame reads at most this much).
  std::int64_t bodyCap(std::string_view method, std::string_view path) const;

  // --- fields ---
  Config cfg;
  std::shared_ptr<Logger> log;
  Clock now;

  std::mutex writeMu;  // one catalog or item write at a time
  mutable RWMutex mu;  // guards stores
  std::map<std::string, std::shared_ptr<orinthd::store>, std::less<>> stores;
  std::atomic<std::int64_t> total{0};  // live items over all catalogs

  std::unique_ptr<limiter> rl;          // null when rate limiting is off
  std::unique_ptr<explainGate> explain;  // bounds concurrent analyses
  std::int64_t gateCapacity = 0;
  std::chrono::system_clock::time_point started;

  // Called by Run with the bound address once listening (tests, main).
  std::function<void(const std::string& addr)> onListening;

 private:
  Server() = default;
};

}  // namespace orinthd
