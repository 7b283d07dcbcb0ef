// The facet metadata route: what a filter interface is built from, served
// under the same rules as explain (origin check, per-address limit, read key).
#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "server/api/limits.hpp"
#include "server/api/server.hpp"
#include "server/base/format.hpp"
#include "server/base/json_writer.hpp"
#include "server/catalog/facets.hpp"
#include "server/http/reply.hpp"

namespace orinthd {
namespace {

// Answers a request for a catalog's attributes with one JSON object per schema attribute, holding
// a numeric range or, for other kinds, value counts. The handler works through the refusals first,
// then reads top, gathers schema and facets under the store's shared lock, and builds the reply
// once the lock is released. Schema order ties the parts together: facet i describes attribute i.
constexpr std::int64_t kDefaultTop = 10;

// The top query parameter: absent gives the default; nullopt once a 400
// has been written.
std::optional<std::size_t> topOf(statusWriter& w, const Request& req) {
  const auto raw = req.Query("top");
  if (!raw) return kDefaultTop;
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), n);
  // The end check refuses trailing text such as "5x", and ec catches an overflowing or empty
  // value, so "top=" is a 400 and not the default.
  if (ec != std::errc{} || end != raw->data() + raw->size() || n < 0 || n > kMaxAttributeValues) {
    fail(w, 400, "bad_options", "top must be an integer from 0 to " + std::to_string(kMaxAttributeValues));
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

// A facet with at most top of its values (the cache holds the most any
// request may ask for).
void writeFacet(JSONWriter& j, const AttrDef& def, const facet& f, std::size_t top) {
  j.BeginObject().Key("name").String(def.Name).Key("kind").String(def.Kind).Key("items").Int(f.Items);
  if (def.Kind == "numeric") {
    if (f.Min) j.Key("min").Float(*f.Min).Key("max").Float(*f.Max);
  } else {
    j.Key("distinct").Int(f.Distinct).Key("values").BeginArray();
    for (const valueCount& v : std::span(f.Values).first(std::min(top, f.Values.size()))) {
      j.BeginObject().Key("value").String(v.Value).Key("count").Int(v.Count).EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
}

void writeAttributes(statusWriter& w, const store& st, const versionFacets& fs, std::size_t top) {
  JSONWriter j;
  j.BeginObject().Key("name").String(st.name).Key("items").Int(fs.items).Key("attributes").BeginArray();
  for (std::size_t i = 0; i < fs.schema->Attributes.size(); ++i) {
    writeFacet(j, fs.schema->Attributes[i], i < fs.facets.size() ? fs.facets[i] : facet{}, top);
  }
  j.EndArray().EndObject();
  writeJSON(w, 200, j);
}

// The facets of the store's content with its version, read together; one
// pass over the live items.
versionFacets readFacets(const std::shared_ptr<store>& st) {
  versionFacets fs;
  {
    store::reader lock(*st);
    fs.version = st->version.load();
    fs.schema = st->schema();
    fs.facets = facets(st->catalog(), kMaxAttributeValues);
    fs.items = st->catalog().Len();
  }
  return fs;
}

}  // namespace

// A scan of every live item costs about a microsecond per item, and facets
// change only with the content: a version already described is answered at
// once, where the request was read; a new one is scanned under a gate slot,
// once however many ask (see facetCache).
gatedStep Server::handleAttributes(statusWriter& w, Request& req) {
  auto st = publicRead(w, req);
  if (!st) return nullptr;
  const auto top = topOf(w, req);
  if (!top) return nullptr;
  if (auto known = attributeFacets.peek(st, st->version.load())) {
    writeAttributes(w, *st, *known, *top);
    return nullptr;
  }
  return [cache = &attributeFacets, st = std::move(st), top = *top](statusWriter& w, bool quickOnly) {
    const std::uint64_t version = st->version.load();
    auto fs = quickOnly ? cache->peek(st, version) : cache->get(st, version, [&st] { return readFacets(st); });
    if (!fs) return false;
    writeAttributes(w, *st, *fs, top);
    return true;
  };
}

void Server::handleAttributesPreflight(statusWriter& w, Request& req) {
  preflight(w, req, "GET, OPTIONS");
}

}  // namespace orinthd
