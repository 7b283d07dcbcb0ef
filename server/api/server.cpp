#include "server/api/server.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "server/http/gate.hpp"
#include "server/http/ratelimit.hpp"
#include "server/catalog/readkey.hpp"
#include "server/http/reply.hpp"
#include "server/http/route.hpp"
#include "server/ingest/scheduler.hpp"

namespace orinthd {

resk::Result<std::unique_ptr<Server>> Server::New(Config cfg, std::shared_ptr<Logger> log) {
  return newServer(std::move(cfg), std::move(log), [] { return std::chrono::system_clock::now(); });
}

Server::Server(Config c, std::shared_ptr<Logger> l, Clock n)
    : cfg(std::move(c)),
      log(l ? std::move(l) : std::make_shared<Logger>()),
      now(std::move(n)),
      catalogs([this](const std::string& name) { snaps.remove(name); }),
      snaps(cfg.DataDir, catalogs, *log) {}

resk::Result<std::unique_ptr<Server>> Server::newServer(Config cfg, std::shared_ptr<Logger> log,
                                                        Clock now) {
  std::int64_t capacity = cfg.MaxConcurrentExplains;
  if (capacity < 1) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    capacity = 4 * static_cast<std::int64_t>(n);
  }
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(log), std::move(now)));
  s->started = s->now();
  s->gateCapacity = capacity;
  s->explain = std::make_unique<explainGate>(capacity);
  if (s->cfg.RateLimitPerSecond > 0) {
    s->rl = newLimiter(s->cfg.RateLimitPerSecond, static_cast<double>(s->cfg.RateLimitBurst));
  }
  if (auto st = s->snaps.load(s->cfg.Catalogs); !st) return std::unexpected(st.error());

  // Configured catalogs that no snapshot restored start empty; every
  // configured read key replaces the one a snapshot held.
  for (const auto& [name, cc] : s->cfg.Catalogs) {
    std::string digest = cc.ReadKey.empty() ? std::string() : hashReadKey(cc.ReadKey);
    if (std::shared_ptr<orinthd::store> st = s->catalogs.find(name)) {
      // Restored from its file: the configured key replaces the file's
      // without counting as a change.
      lockGuard lock(st->mu);
      st->readKey = std::move(digest);
      continue;
    }
    auto created = newStore(name, cc.Schema.value_or(Schema{}));
    if (!created) return std::unexpected(created.error());
    (*created)->readKey = std::move(digest);  // not shared yet
    s->catalogs.install(std::move(*created));
  }
  return s;
}

resk::Status Server::RunFeed(std::stop_token ctx, const std::string& name) {
  const auto cc = cfg.Catalogs.find(name);
  const FeedConfig* feed = cc != cfg.Catalogs.end() && cc->second.Feed ? &*cc->second.Feed : nullptr;
  return orinthd::RunFeed(catalogs, now, std::move(ctx), name, feed);
}

Server::~Server() = default;

bool Server::configLocked(std::string_view name) const {
  return cfg.Catalogs.find(std::string(name)) != cfg.Catalogs.end();
}

std::string Server::clientIP(const Request& req) const {
  if (cfg.TrustProxy) {
    std::string_view xff = req.Header("X-Forwarded-For");
    if (!xff.empty()) {
      const auto comma = xff.rfind(',');
      std::string_view last = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
      const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      };
      while (!last.empty() && isSpace(last.front())) last.remove_prefix(1);
      while (!last.empty() && isSpace(last.back())) last.remove_suffix(1);
      return std::string(last);
    }
  }
  std::string_view a = req.remoteAddr;
  const auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::string(a);
  std::string_view host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::string(a);  // an IPv6 address without brackets: cannot split
  }
  return std::string(host);
}

bool Server::hasAdminKey(const Request& req) const {
  std::string_view presented = req.Header("X-Admin-Key");
  std::string_view auth = req.Header("Authorization");
  if (auth.starts_with("Bearer ")) presented = auth.substr(7);
  const std::string& want = cfg.AdminKey;
  if (presented.size() != want.size()) return false;
  return CRYPTO_memcmp(presented.data(), want.data(), want.size()) == 0;
}

Handler Server::admin(Handler h) {
  return [this, h = std::move(h)](statusWriter& w, Request& req) {
    if (hasAdminKey(req)) {
      h(w, req);
      return;
    }
    if (rl && !rl->allow("auth:" + clientIP(req), now())) {
      fail(w, 429, "rate_limited", "too many failed attempts");
      return;
    }
    w.Set("WWW-Authenticate", "Bearer realm=\"orinthd\"");
    fail(w, 401, "unauthorized", "missing or wrong admin key");
  };
}

namespace {

struct routeDef {
  std::string_view method;
  std::string_view pattern;
  void (Server::*handler)(statusWriter&, Request&);
  bool guarded;
};

const routeDef kRoutes[] = {
    {"GET", "/health", &Server::handleHealth, false},
    {"GET", "/v1/catalogs", &Server::handleListCatalogs, true},
    {"GET", "/v1/catalogs/{name}", &Server::handleGetCatalog, true},
    {"PUT", "/v1/catalogs/{name}", &Server::handlePutCatalog, true},
    {"DELETE", "/v1/catalogs/{name}", &Server::handleDeleteCatalog, true},
    {"PUT", "/v1/catalogs/{name}/read-key", &Server::handleSetReadKey, true},
    {"DELETE", "/v1/catalogs/{name}/read-key", &Server::handleDeleteReadKey, true},
    {"POST", "/v1/catalogs/{name}/items", &Server::handleUpsertItems, true},
    {"PUT", "/v1/catalogs/{name}/items", &Server::handleReplaceItems, true},
    {"DELETE", "/v1/catalogs/{name}/items/{id}", &Server::handleDeleteItem, true},
    {"POST", "/v1/catalogs/{name}/explain", &Server::handleExplain, false},
    {"OPTIONS", "/v1/catalogs/{name}/explain", &Server::handlePreflight, false},
};

const routeTable& table() {
  static const routeTable t = [] {
    routeTable r;
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) r.Add(kRoutes[i].method, kRoutes[i].pattern, i);
    return r;
  }();
  return t;
}

}  // namespace

bool Server::isGuarded(std::string_view method, std::string_view rawPath) const {
  auto m = table().Match(method, rawPath);
  return m.kind == routeMatch::Found && kRoutes[m.index].guarded;
}

std::int64_t Server::bodyCap(std::string_view method, std::string_view rawPath) const {
  auto m = table().Match(method, rawPath);
  if (m.kind != routeMatch::Found) return 1 << 20;
  const auto h = kRoutes[m.index].handler;
  if (h == &Server::handlePutCatalog) return 1048576;
  if (h == &Server::handleSetReadKey) return 4096;
  if (h == &Server::handleUpsertItems || h == &Server::handleReplaceItems) return cfg.MaxAdminBodyBytes;
  if (h == &Server::handleExplain) return cfg.MaxExplainBodyBytes;
  return 1 << 20;
}

namespace {

// The router's own plain-text replies.
void writePlain(statusWriter& w, int status, std::string_view body) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

void Server::serveHTTP(statusWriter& w, Request& req, std::string_view rawPath) {
  auto m = table().Match(req.method, rawPath);
  switch (m.kind) {
    case routeMatch::Redirect: {
      std::string loc = m.location;
      if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
      w.Set("Location", loc);
      w.Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      if (req.method == "GET" || req.method == "HEAD") {
        w.Write("<a href=\"" + loc + "\">Moved Permanently</a>.\n\n");
      }
      return;
    }
    case routeMatch::BadRequest:
      w.Set("Connection", "close");
      writePlain(w, 400, "400 Bad Request");
      return;
    case routeMatch::NotFound:
      w.Set("X-Content-Type-Options", "nosniff");
      writePlain(w, 404, "404 page not found\n");
      return;
    case routeMatch::MethodNotAllowed:
      w.Set("Allow", m.allow);
      w.Set("X-Content-Type-Options", "nosniff");
      writePlain(w, 405, "Method Not Allowed\n");
      return;
    case routeMatch::Found:
      break;
  }
  req.params = std::move(m.params);
  const routeDef& r = kRoutes[m.index];
  if (r.guarded) {
    admin([this, h = r.handler](statusWriter& w2, Request& q) { (this->*h)(w2, q); })(w, req);
  } else {
    (this->*r.handler)(w, req);
  }
}

void Server::logRequest(const Request& req, int status, std::int64_t micros) const {
  log->Info("request", {{"method", req.method},
                        {"path", req.path},
                        {"status", status},
                        {"ms", static_cast<double>(micros) / 1000.0},
                        {"ip", clientIP(req)}});
}

}  // namespace orinthd
