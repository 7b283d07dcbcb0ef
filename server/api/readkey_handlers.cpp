/*
 * Sets or clears the read key of one catalog. Both handlers first resolve the catalog through
 * keyTarget, which has already replied when it yields no store. They then pass a digest, or an
 * empty one to clear, to catalogs.SetReadKey, and report success only after checking for a journal
 * failure.
 */
#include "server/catalog/readkey.hpp"

#include <mutex>
#include <shared_mutex>

#include <simdjson.h>

#include "server/config/config.hpp"
#include "server/http/decode.hpp"
#include "server/base/jsondecode.hpp"
#include "server/base/json_writer.hpp"
#include "server/http/ratelimit.hpp"
#include "server/http/reply.hpp"
#include "server/api/limits.hpp"
#include "server/api/server.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {


namespace {

// The set-key body {"readKey": string}; any other member is refused.
resk::Status decodeReadKeyBody(simdjson::dom::element root, std::string& key) {
  static constexpr std::string_view kFields[] = {"readKey"};
  return decodeObject(root, kFields, /*strict=*/true,
                      [&](std::size_t, simdjson::dom::element v) { return getString(v, key); });
}

// The catalog whose read key a request changes, or null after a reply: no
// such catalog, or one whose key the config file defines.
std::pair<std::shared_ptr<store>, std::string> keyTarget(const Server& srv, statusWriter& w,
                                                         const Request& req) {
  auto st = srv.requireCatalog(w, req);
  if (!st) return {nullptr, std::string(req.Param("name"))};
  const std::string& name = st->name;
  if (srv.configLocked(name)) {
    fail(w, 409, "defined_by_config",
         "catalog " + quote(name) + " is defined by the config file: change its readKey there");
    return {nullptr, name};
  }
  // The shared pointer keeps the store alive for the handler even if another request deletes the
  // catalog meanwhile.
  return {st, name};
}

}  // namespace

void Server::handleSetReadKey(statusWriter& w, Request& req) {
  auto [st, name] = keyTarget(*this, w, req);
  if (!st) return;
  std::string key;
  simdjson::dom::parser parser;
  if (!decodeBody(w, req, readKeyBodyCap(cfg), parser,
                  [&](simdjson::dom::element root) { return decodeReadKeyBody(root, key); })) {
    return;
  }
  // The plain key has to be checked here, as only its digest goes on to the catalogs.
  if (auto ok = validateReadKey(key); !ok) {
    fail(w, 400, "bad_read_key", ok.error().Msg());
    return;
  }
  std::string digest = hashReadKey(key);
  writeOutcome info;
  catalogs.SetReadKey(*st, std::move(digest), &info);
  if (info.journalFailure) {
    fail(w, 503, "journal_unavailable", info.journalFailure->Msg());
    return;
  }
  // A revision of 0 in info falls back to the store's current one: 7 is sent as 7, 0 as whatever
  // st->revision holds.
  if (catalogs.journaled()) w.Set("X-Orinth-Revision", std::to_string(info.revision ? info.revision : st->revision.load()));
  JSONWriter j;
  // The reply says only that a key is set; neither the key nor its digest is echoed.
  j.BeginObject().Key("name").String(name).Key("readKey").Bool(true).EndObject();
  writeJSON(w, 200, j);
}

void Server::handleDeleteReadKey(statusWriter& w, Request& req) {
  auto [st, name] = keyTarget(*this, w, req);
  if (!st) return;
  writeOutcome info;
  // Nothing here checks for an existing key: clearing a catalog that has none takes the same path
  // and, unless the journal fails, also ends in 204.
  catalogs.SetReadKey(*st, {}, &info);
  if (info.journalFailure) {
    fail(w, 503, "journal_unavailable", info.journalFailure->Msg());
    return;
  }
  if (catalogs.journaled()) w.Set("X-Orinth-Revision", std::to_string(info.revision ? info.revision : st->revision.load()));
  writeEmpty(w, 204);
}

}  // namespace orinthd
