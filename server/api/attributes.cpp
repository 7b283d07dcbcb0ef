// The facet metadata route: what a filter interface is built from, served
// under the same rules as explain (origin check, per-address limit, read key).
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "server/api/limits.hpp"
#include "server/api/server.hpp"
#include "server/base/format.hpp"
#include "server/base/json_writer.hpp"
#include "server/catalog/facets.hpp"
#include "server/http/ratelimit.hpp"
#include "server/http/reply.hpp"

namespace orinthd {
namespace {

constexpr std::int64_t kDefaultTop = 10;

// The top query parameter: absent gives the default; nullopt once a 400
// has been written.
std::optional<std::size_t> topOf(statusWriter& w, const Request& req) {
  const auto raw = req.Query("top");
  if (!raw) return kDefaultTop;
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), n);
  if (ec != std::errc{} || end != raw->data() + raw->size() || n < 0 || n > kMaxAttributeValues) {
    fail(w, 400, "bad_options", "top must be an integer from 0 to " + std::to_string(kMaxAttributeValues));
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

void writeFacet(JSONWriter& j, const AttrDef& def, const facet& f) {
  j.BeginObject().Key("name").String(def.Name).Key("kind").String(def.Kind).Key("items").Int(f.Items);
  if (def.Kind == "numeric") {
    if (f.Min) j.Key("min").Float(*f.Min).Key("max").Float(*f.Max);
  } else {
    j.Key("distinct").Int(f.Distinct).Key("values").BeginArray();
    for (const valueCount& v : f.Values) {
      j.BeginObject().Key("value").String(v.Value).Key("count").Int(v.Count).EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
}

}  // namespace

void Server::handleAttributes(statusWriter& w, Request& req) {
  if (!cors(w, req)) return;
  if (rl && !rl->allow(clientIP(req), ticks())) {
    w.Set("Retry-After", "1");
    fail(w, 429, "rate_limited", "too many requests from this address");
    return;
  }
  auto st = requireCatalog(w, req);
  if (!st) return;
  if (!hasAdminKey(req) && !checkReadKey(w, req, *st)) return;
  const auto top = topOf(w, req);
  if (!top) return;

  std::shared_ptr<const Schema> schema;
  std::vector<facet> fs;
  std::int64_t items = 0;
  {
    store::reader lock(*st);
    schema = st->schema();
    fs = facets(st->catalog(), *top);
    items = st->catalog().Len();
  }
  JSONWriter j;
  j.BeginObject().Key("name").String(st->name).Key("items").Int(items).Key("attributes").BeginArray();
  for (std::size_t i = 0; i < schema->Attributes.size(); ++i) {
    writeFacet(j, schema->Attributes[i], i < fs.size() ? fs[i] : facet{});
  }
  j.EndArray().EndObject();
  writeJSON(w, 200, j);
}

void Server::handleAttributesPreflight(statusWriter& w, Request& req) {
  preflight(w, req, "GET, OPTIONS");
}

}  // namespace orinthd
