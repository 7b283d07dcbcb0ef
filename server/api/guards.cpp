// The guards every request passes before its handler's work: the client's
// address, the admin key, the origin (CORS), the limiter, the catalog named
// by the path and its read key. A guard that refuses writes the reply itself
// and returns false (or null); its caller returns at once.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "server/api/server.hpp"
#include "server/base/format.hpp"
#include "server/base/text.hpp"
#include "server/catalog/readkey.hpp"
#include "server/catalog/schema.hpp"
#include "server/catalog/store.hpp"
#include "server/http/ratelimit.hpp"
#include "server/http/reply.hpp"

namespace orinthd {

namespace {

// Whether s is an IPv4 or IPv6 address in text form.
bool isIPAddress(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  unsigned char out[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, buf, out) == 1 || inet_pton(AF_INET6, buf, out) == 1;
}

}  // namespace

std::string Server::clientIP(const Request& req) const {
  if (cfg.TrustProxy) {
    // The proxy appends the address it saw; an entry that is not an address
    // is not trusted, so junk can neither mint limiter buckets nor fill logs.
    std::string_view xff = req.Header("X-Forwarded-For");
    const auto comma = xff.rfind(',');
    std::string_view last = trimASCIISpace(comma == std::string_view::npos ? xff : xff.substr(comma + 1));
    if (isIPAddress(last)) return std::string(last);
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

bool Server::admitted(statusWriter& w, const Request& req) {
  if (hasAdminKey(req)) return true;
  if (rl && !rl->allow("auth:" + clientIP(req), ticks())) {
    fail(w, 429, "rate_limited", "too many failed attempts");
    return false;
  }
  w.Set("WWW-Authenticate", "Bearer realm=\"orinthd\"");
  fail(w, 401, "unauthorized", "missing or wrong admin key");
  return false;
}

bool Server::originAllowed(std::string_view origin) const {
  for (const auto& o : cfg.AllowedOrigins) {
    if (o == origin) return true;
  }
  return false;
}

namespace {

// Whether origin names the host the request was sent to: the page of the
// playground calling its own service, which browsers mark with an Origin
// header on every POST.
bool sameOrigin(std::string_view origin, std::string_view host) {
  const auto sep = origin.find("://");
  return !host.empty() && sep != std::string_view::npos && origin.substr(sep + 3) == host;
}

}  // namespace

bool Server::cors(statusWriter& w, const Request& req) const {
  const std::string_view origin = req.Header("Origin");
  if (origin.empty()) return true;
  w.Add("Vary", "Origin");
  if (!originAllowed(origin) && !(cfg.Playground && sameOrigin(origin, req.Header("Host")))) {
    fail(w, 403, "origin_not_allowed", "origin " + quote(origin) + " is not allowed");
    return false;
  }
  w.Set("Access-Control-Allow-Origin", origin);
  // Lets the page read when to retry after a 429 or 503 (and, with a
  // journal, which revision of the catalog an explain saw).
  w.Set("Access-Control-Expose-Headers", catalogs.journaled() ? "Retry-After, X-Orinth-Revision" : "Retry-After");
  return true;
}

void Server::preflight(statusWriter& w, const Request& req, std::string_view methods) const {
  if (!cors(w, req)) return;
  w.Set("Access-Control-Allow-Methods", methods);
  w.Set("Access-Control-Allow-Headers", "Content-Type, X-Orinth-Key");
  w.Set("Access-Control-Max-Age", "600");
  writeEmpty(w, 204);
}

std::shared_ptr<orinthd::store> Server::publicRead(statusWriter& w, const Request& req) {
  if (!cors(w, req)) return nullptr;
  if (rl && !rl->allow(clientIP(req), ticks())) {
    w.Set("Retry-After", "1");
    fail(w, 429, "rate_limited", "too many requests from this address");
    return nullptr;
  }
  auto st = requireCatalog(w, req);
  if (!st) return nullptr;
  if (!hasAdminKey(req) && !checkReadKey(w, req, *st)) return nullptr;
  return st;
}

std::pair<std::shared_ptr<store>, std::string> Server::catalogFromPath(statusWriter& w,
                                                                       const Request& req) const {
  std::string name(req.Param("name"));
  if (!validCatalogName(name)) {
    fail(w, 400, "bad_name", "catalog name must match " + std::string(kCatalogNamePattern));
    return {nullptr, std::move(name)};
  }
  return {catalogs.find(name), std::move(name)};
}

std::shared_ptr<store> Server::requireCatalog(statusWriter& w, const Request& req) const {
  auto [st, name] = catalogFromPath(w, req);
  if (!st && validCatalogName(name)) fail(w, 404, "no_catalog", "no catalog " + resk::quote(name));
  return st;
}

bool Server::checkReadKey(statusWriter& w, const Request& req, const orinthd::store& st) {
  std::string_view presented = req.Header(kReadKeyHeader);
  if (st.judgeReadKey(presented) != KeyInvalid) return true;
  if (presented.empty()) {
    fail(w, 401, "read_key_required",
         "this catalog requires its read key in the " + std::string(kReadKeyHeader) + " header");
    return false;
  }
  if (rl && !rl->allow("key:" + clientIP(req), ticks())) {
    fail(w, 429, "rate_limited", "too many failed attempts");
    return false;
  }
  fail(w, 403, "read_key_invalid",
       "the read key in " + std::string(kReadKeyHeader) + " is not valid for this catalog");
  return false;
}

}  // namespace orinthd
