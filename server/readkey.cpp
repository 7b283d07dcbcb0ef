/*
 * Guards reads of a catalog with an optional key and lets requests set or clear that key. Only a
 * SHA-256 digest of the key is put in the store, and an empty digest means that reads are open. A
 * check hashes the presented header value and compares digests; a change goes through
 * setReadKeyLocked under the store's mutex, which also raises the version that snapshot passes
 * compare.
 */
#include "server/readkey.hpp"

#include <mutex>
#include <shared_mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include "server/config.hpp"
#include "server/decode.hpp"
#include "server/jsondecode.hpp"
#include "server/json_writer.hpp"
#include "server/ratelimit.hpp"
#include "server/reply.hpp"
#include "server/server.hpp"
#include "server/store.hpp"

namespace orinthd {

// Returns the 32 raw digest bytes, not hex text. They may include zero bytes, so the length is
// passed explicitly. The result is never empty, even for an empty key, which keeps it distinct
// from "no key set".
std::string hashReadKey(std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(key.data(), key.size(), out, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    // A digest that cannot be computed must never match anything, nor read
    // as "no key".
    return std::string(32, '\xff');
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Returns {key required, key accepted}. The digest is copied under the shared lock so that hashing
// and comparing run without holding up writers.
std::pair<bool, bool> store::readKeyOK(std::string_view presented) const {
  std::string digest;
  {
    std::shared_lock lock(mu);
    digest = readKey;
  }
  if (digest.empty()) return {false, true};
  std::string got = hashReadKey(presented);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  // Its time does not depend on where the bytes differ.
  bool ok = got.size() == digest.size() &&
            CRYPTO_memcmp(got.data(), digest.data(), digest.size()) == 0;
  return {true, ok};
}

// The caller must hold mu exclusively. Without the version bump, a snapshot pass would see version
// equal to saved and skip the store, and a restart would bring back the old key.
void store::setReadKeyLocked(std::string digest) {
  readKey = std::move(digest);
  version.fetch_add(1);
}

// On false the reply is already written, so the caller must stop.
bool Server::checkReadKey(statusWriter& w, const Request& req, const orinthd::store& st) {
  std::string_view presented = req.Header(kReadKeyHeader);
  auto [required, ok] = st.readKeyOK(presented);
  if (!required || ok) return true;
  if (presented.empty()) {
    fail(w, 401, "read_key_required",
         "this catalog requires its read key in the " + std::string(kReadKeyHeader) + " header");
    return false;
  }
  // Only wrong, non-empty keys reach the limiter; a correct key passes even for a client over its
  // limit. The count is per client address, so failures on different catalogs add up.
  if (rl && !rl->allow("key:" + clientIP(req), now())) {
    fail(w, 429, "rate_limited", "too many failed attempts");
    return false;
  }
  fail(w, 403, "read_key_invalid",
       "the read key in " + std::string(kReadKeyHeader) + " is not valid for this catalog");
  return false;
}

namespace {

constexpr std::int64_t kReadKeyBodyCap = 4096;

// The set-key body {"readKey": string}; any other member is refused.
resk::Status decodeReadKeyBody(simdjson::dom::element root, std::string& key) {
  static constexpr std::string_view kFields[] = {"readKey"};
  return decodeObject(root, kFields, /*strict=*/true,
                      [&](std::size_t, simdjson::dom::element v) { return getString(v, key); });
}

}  // namespace

namespace {

// The catalog whose read key a request changes, or null after a reply: no
// such catalog, or one whose key the config file defines.
std::pair<std::shared_ptr<store>, std::string> keyTarget(const Server& srv, statusWriter& w,
                                                         const Request& req) {
  auto [st, name] = srv.catalogFromPath(w, req);
  if (!st) {
    if (validCatalogName(name)) fail(w, 404, "no_catalog", "no catalog " + resk::quote(name));
    return {nullptr, name};
  }
  if (srv.configLocked(name)) {
    fail(w, 409, "defined_by_config",
         "catalog " + resk::quote(name) + " is defined by the config file: change its readKey there");
    return {nullptr, name};
  }
  return {st, name};
}

}  // namespace

void Server::handleSetReadKey(statusWriter& w, Request& req) {
  auto [st, name] = keyTarget(*this, w, req);
  if (!st) return;
  std::string key;
  // Declared outside the callback because the parsed elements point into the parser's memory.
  simdjson::dom::parser parser;
  if (!decodeBody(w, req, kReadKeyBodyCap, parser,
                  [&](simdjson::dom::element root) { return decodeReadKeyBody(root, key); })) {
    return;
  }
  if (auto ok = validateReadKey(key); !ok) {
    fail(w, 400, "bad_read_key", ok.error().Msg());
    return;
  }
  // Hashed before locking, so the exclusive lock covers just the move and the version bump.
  std::string digest = hashReadKey(key);
  {
    std::unique_lock lock(st->mu);
    st->setReadKeyLocked(std::move(digest));
  }
  JSONWriter j;
  j.BeginObject().Key("name").String(name).Key("readKey").Bool(true).EndObject();
  writeJSON(w, 200, j);
}

void Server::handleDeleteReadKey(statusWriter& w, Request& req) {
  auto [st, name] = keyTarget(*this, w, req);
  if (!st) return;
  {
    std::unique_lock lock(st->mu);
    // An empty digest opens the catalog to reads. Repeating the delete still gives 204 and bumps
    // the version again.
    st->setReadKeyLocked({});
  }
  writeEmpty(w, 204);
}

}  // namespace orinthd
