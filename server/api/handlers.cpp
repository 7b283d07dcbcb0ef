#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <simdjson.h>

#include "server/config/config.hpp"
#include "server/http/decode.hpp"
#include "server/base/json_writer.hpp"
#include "server/base/jsondecode.hpp"
#include "server/base/jsonscan.hpp"
#include "server/http/reply.hpp"
#include "server/catalog/schema.hpp"
#include "server/api/limits.hpp"
#include "server/api/server.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {

namespace {


std::string noCatalog(std::string_view name) { return "no catalog " + quote(name); }

void writeFeedStatus(JSONWriter& j, const FeedStatus& f) {
  j.BeginObject();
  if (!f.LastRun.empty()) j.Key("lastRun").String(f.LastRun);
  if (!f.LastOK.empty()) j.Key("lastOk").String(f.LastOK);
  // The reply is public: it shows the kind of failure, never the message
  // itself, which can carry paths, hosts and the feed's data (the log has it).
  if (!f.LastError.empty()) {
    j.Key("lastError").String(f.LastErrorSummary.empty() ? std::string_view("feed run failed")
                                                         : std::string_view(f.LastErrorSummary));
  }
  j.Key("items").Int(f.Items);
  j.EndObject();
}

// The catalogInfo of st: name, items, attributes, fromConfig (omitted when
// false), readKey. Reads the store under its read lock.
void writeInfo(JSONWriter& j, const Server& s, const store& st) {
  std::int64_t items = 0;
  std::shared_ptr<const Schema> schema;
  bool hasKey = false;
  std::uint64_t revision = 0;
  {
    store::reader lock(st);
    items = st.catalog().Len();
    schema = st.schema();
    hasKey = st.hasReadKey();
    revision = st.revision.load();
  }
  j.BeginObject();
  j.Key("name").String(st.name);
  j.Key("items").Int(items);
  j.Key("attributes").BeginArray();
  for (const AttrDef& a : schema->Attributes) {
    j.BeginObject().Key("name").String(a.Name).Key("kind").String(a.Kind).EndObject();
  }
  j.EndArray();
  if (s.configLocked(st.name)) j.Key("fromConfig").Bool(true);
  j.Key("readKey").Bool(hasKey);
  if (s.catalogs.journaled()) j.Key("revision").Uint(revision);
  j.EndObject();
}

// Whether the configuration loads this catalog from a feed.
bool hasFeed(const Server& s, const std::string& name) {
  auto it = s.cfg.Catalogs.find(name);
  return it != s.cfg.Catalogs.end() && it->second.Feed.has_value();
}

// One element of an item-write body, as views into the parsed document.
struct itemIn {
  std::string_view id;
  simdjson::dom::object values;
  bool hasValues = false;
};

// Reads one itemIn: members id (string) and values (object), matched
// exactly, else without regard to ASCII case; other members are ignored.
resk::Status decodeItemIn(simdjson::dom::element e, itemIn& out) {
  static constexpr std::string_view kFields[] = {"id", "values"};
  return decodeObject(e, kFields, /*strict=*/false,
                      [&](std::size_t f, simdjson::dom::element v) -> resk::Status {
    if (f == 0) {
      if (v.is_null()) return {};
      if (v.get_string().get(out.id) != simdjson::SUCCESS) {
        return resk::Fail("cannot decode " + std::string(jsonTypeName(v)) + " into a string");
      }
      return {};
    }
    if (v.is_null()) {
      out.hasValues = false;
      return {};
    }
    if (v.get_object().get(out.values) != simdjson::SUCCESS) {
      return resk::Fail("cannot decode " + std::string(jsonTypeName(v)) + " into an object");
    }
    out.hasValues = true;
    return {};
  });
}

// Checks the shape of an item-write body (null, or an array of itemIn) so
// that every decoding failure is reported before any conversion.
resk::Status checkItemsBody(simdjson::dom::element root) {
  return decodeArray(root, [](std::size_t, simdjson::dom::element e) {
    itemIn in;
    return decodeItemIn(e, in);
  });
}

// The store for an item write, or null after replying.
std::shared_ptr<store> writableCatalog(Server& s, statusWriter& w, const Request& req) {
  auto st = s.requireCatalog(w, req);
  if (!st) return nullptr;
  const std::string& name = st->name;
  if (hasFeed(s, name)) {
    fail(w, 409, "managed_by_feed",
         "catalog " + quote(name) +
             " is loaded from a feed; items cannot be written through the API");
    return nullptr;
  }
  return st;
}

// Converts item-write elements into a batch, one at a time. The first item
// that cannot be converted ends the conversion; its message is kept for the
// reply, which waits until the whole body has been checked.
class itemConverter {
 public:
  explicit itemConverter(itemBatch b) : batch_(std::move(b)) {}

  void add(const itemIn& in) {
    if (!bad_.empty()) return;
    const std::size_t i = next_++;
    if (auto id = trimID(in.id); !id) {
      bad_ = "item " + std::to_string(i) + ": " + id.error().Msg();
      return;
    }
    auto st = in.hasValues ? batch_.schema->toRow(in.values, row_) : batch_.schema->toRow(row_);
    if (st) st = batch_.put(in.id, row_);
    if (!st) bad_ = "item " + std::to_string(i) + " (id " + quote(in.id) + "): " + st.error().Msg();
  }
  // The message of the first item refused, or empty.
  [[nodiscard]] const std::string& bad() const { return bad_; }
  itemBatch take() {
    batch_.seal();
    return std::move(batch_);
  }

 private:
  itemBatch batch_;
  resk::Row row_;
  std::string bad_;
  std::size_t next_ = 0;
};

// Decodes the body and converts every item against the store's schema into
// a batch. Nothing after replying; one bad item refuses the whole request,
// and every decoding failure is reported before any conversion failure.
std::optional<itemBatch> readItems(Server& s, statusWriter& w, Request& req, const store& st) {
  auto fresh = [&]() -> std::optional<itemConverter> {
    auto b = itemBatch::New(st.schemaNow());
    if (!b) {
      fail(w, 500, "internal", b.error().Msg());
      return std::nullopt;
    }
    return itemConverter(std::move(*b));
  };
  auto conv = fresh();
  if (!conv) return std::nullopt;
  // The parser reads -0 as the integer 0; rewritten as -0.0 it keeps its
  // sign. The body was read under the cap, so the cap allows for the growth.
  std::int64_t grown = 0;
  const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.cfg.MaxAdminBodyBytes));
  if (!req.bodyTooLarge && req.body.size() <= cap && mayHoldNegativeZero(req.body)) {
    const std::size_t before = req.body.size();
    signNegativeZeros(req.body, simdjson::SIMDJSON_PADDING);
    grown = static_cast<std::int64_t>(req.body.size() - before);
  }
  {
    // The usual body, an array of items, is read element by element.
    simdjson::dom::parser parser;
    // Elements sit one level down in the body: their depth limit is one less.
    [[maybe_unused]] auto reserved = parser.allocate(64 * 1024, simdjson::DEFAULT_MAX_DEPTH - 1);
    const bool streamed = eachArrayElement(req, s.cfg.MaxAdminBodyBytes + grown, parser,
                                           [&](simdjson::dom::element e) -> resk::Status {
      itemIn in;
      if (auto ok = decodeItemIn(e, in); !ok) return ok;
      conv->add(in);
      return {};
    });
    if (streamed) {
      std::string().swap(req.body);
      if (!conv->bad().empty()) {
        fail(w, 400, "bad_item", conv->bad());
        return std::nullopt;
      }
      return conv->take();
    }
  }
  // Anything else is decoded whole, which reports the fault or accepts a
  // null body (no items).
  conv = fresh();
  if (!conv) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (!decodeBody(w, req, itemsBodyCap(s.cfg) + grown, parser,
                  [&](simdjson::dom::element r) -> resk::Status {
                    root = r;
                    return checkItemsBody(r);
                  })) {
    return std::nullopt;
  }
  std::string().swap(req.body);
  simdjson::dom::array arr;
  if (root.get_array().get(arr) == simdjson::SUCCESS) {
    for (simdjson::dom::element e : arr) {
      itemIn in;
      (void)decodeItemIn(e, in);  // shape checked above
      conv->add(in);
    }
  }
  if (!conv->bad().empty()) {
    fail(w, 400, "bad_item", conv->bad());
    return std::nullopt;
  }
  return conv->take();
}

// With a journal, the revision header of a write's reply: the revision the
// write's record made, or the catalog's when the write changed nothing.
void setRevision(const Server& s, statusWriter& w, const writeOutcome& info, const store* st) {
  if (!s.catalogs.journaled()) return;
  const std::uint64_t rev = info.revision != 0 ? info.revision : st ? st->revision.load() : 0;
  w.Set("X-Orinth-Revision", std::to_string(rev));
}

// Whether st is still the catalog hosted under its name: false once a
// deletion (and perhaps a new catalog of that name) replaced it.
bool stillHosted(const Server& s, const store& st) { return s.catalogs.find(st.name).get() == &st; }

// Finishes an item write: 200 with the catalog's item count and then
// countKey, or the refusal. A write that lost a race is the client's to
// retry and wrote nothing: 404 "no_catalog" when the catalog was deleted
// meanwhile, 409 "schema_changed" when its schema changed after the items
// were converted. Any other failure is a fault: 500 "internal".
void writeResult(const Server& s, statusWriter& w, const store& st, const resk::Status& err,
                 std::string_view countKey, std::int64_t count, const writeOutcome& info) {
  if (!err) {
    if (err.error().Is(ErrJournalUnavailable)) {
      fail(w, 503, "journal_unavailable", err.error().Msg());
    } else if (!stillHosted(s, st)) {
      fail(w, 404, "no_catalog", noCatalog(st.name));
    } else if (err.error().Is(ErrSchemaChanged)) {
      fail(w, 409, "schema_changed", err.error().Msg());
    } else {
      fail(w, 500, "internal", err.error().Msg());
    }
    return;
  }
  const std::int64_t items = st.liveItems();
  setRevision(s, w, info, &st);
  JSONWriter j;
  j.BeginObject().Key("items").Int(items).Key(countKey).Int(count).EndObject();
  writeJSON(w, 200, j);
}

}  // namespace


void Server::handleHealth(statusWriter& w, Request& req) {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(now() - started).count();
  JSONWriter j;
  j.BeginObject();
  j.Key("status").String("ok");
  j.Key("version").String(kVersion);
  j.Key("commit").String(kCommit);
  j.Key("uptimeSeconds").Int(uptime);
  j.Key("items").Int(catalogs.Total());
  j.Key("catalogs").BeginObject();
  // Each store's locks are taken alone, on a copy of the list.
  for (const auto& st : catalogs.list()) {
    const std::int64_t items = st->liveItems();
    j.Key(st->name).BeginObject().Key("items").Int(items);
    if (catalogs.journaled()) j.Key("revision").Uint(st->revision.load());
    if (hasFeed(*this, st->name)) {
      j.Key("feed");
      writeFeedStatus(j, st->feedNow());
    }
    j.EndObject();
  }
  j.EndObject();
  // Only while changes are not reaching the disk: the catalogs whose file
  // the last snapshot pass could not write, and when all were last written.
  if (const std::int64_t failing = snaps.failing.load(); failing > 0) {
    j.Key("snapshot").BeginObject();
    if (const std::int64_t ok = snaps.lastOKUnix.load(); ok > 0) j.Key("lastOk").String(formatRFC3339UTC(ok));
    j.Key("failing").Int(failing);
    j.EndObject();
  }
  j.EndObject();
  writeJSON(w, 200, j);
}

void Server::handleListCatalogs(statusWriter& w, Request& req) {
  const auto all = catalogs.list();  // in name order
  JSONWriter j;
  j.BeginObject().Key("catalogs").BeginArray();
  for (const auto& st : all) writeInfo(j, *this, *st);
  j.EndArray().EndObject();
  writeJSON(w, 200, j);
}

void Server::handleGetCatalog(statusWriter& w, Request& req) {
  auto st = requireCatalog(w, req);
  if (!st) return;
  JSONWriter j;
  writeInfo(j, *this, *st);
  writeJSON(w, 200, j);
}

namespace {

// The catalog name of a create or delete request, or nothing after a reply:
// an invalid name, or a catalog that the config file defines.
std::optional<std::string> apiManagedName(const Server& s, statusWriter& w, const Request& req) {
  auto [_, name] = s.catalogFromPath(w, req);
  if (!validCatalogName(name)) return std::nullopt;
  if (s.configLocked(name)) {
    fail(w, 409, "defined_by_config", "catalog " + quote(name) + " is defined by the config file");
    return std::nullopt;
  }
  return name;
}

}  // namespace

void Server::handlePutCatalog(statusWriter& w, Request& req) {
  const auto name = apiManagedName(*this, w, req);
  if (!name) return;
  Schema schema;
  {
    simdjson::dom::parser parser;
    if (!decodeBody(w, req, schemaBodyCap(cfg), parser,
                    [&](simdjson::dom::element root) { return decodeSchema(root, schema, /*strict=*/true); })) {
      return;
    }
  }
  if (auto ok = schema.Validate(); !ok) {
    fail(w, 400, "bad_schema", ok.error().Msg());
    return;
  }
  writeOutcome info;
  auto r = catalogs.SetSchema(*name, schema, &info);
  if (!r) {
    if (r.error().Is(ErrJournalUnavailable)) {
      fail(w, 503, "journal_unavailable", r.error().Msg());
      return;
    }
    fail(w, 500, "internal", r.error().Msg());
    return;
  }
  setRevision(*this, w, info, catalogs.find(*name).get());
  JSONWriter j;
  j.BeginObject()
      .Key("created")
      .Bool(r->created)
      .Key("itemsCleared")
      .Bool(r->itemsCleared)
      .Key("name")
      .String(*name)
      .EndObject();
  writeJSON(w, r->created ? 201 : 200, j);
}

void Server::handleDeleteCatalog(statusWriter& w, Request& req) {
  const auto name = apiManagedName(*this, w, req);
  if (!name) return;
  writeOutcome info;
  if (!catalogs.DeleteCatalog(*name, &info)) {
    if (info.journalFailure) {
      fail(w, 503, "journal_unavailable", info.journalFailure->Msg());
      return;
    }
    fail(w, 404, "no_catalog", noCatalog(*name));
    return;
  }
  setRevision(*this, w, info, nullptr);
  writeEmpty(w, 204);
}

namespace {

// The shared body of the two item writes: convert the request's items, then
// write them with op and report the distinct ids under label.
template <class Op>
void writeItems(Server& srv, statusWriter& w, Request& req, std::string_view label, Op op) {
  auto st = writableCatalog(srv, w, req);
  if (!st) return;
  auto items = readItems(srv, w, req, *st);
  if (!items) return;
  // Duplicates collapsed in the batch (last values, first position), which
  // also gives the count of distinct ids.
  const auto n = static_cast<std::int64_t>(items->size());
  writeOutcome info;
  auto err = op(*st, std::move(*items), &info);
  writeResult(srv, w, *st, err, label, n, info);
}

}  // namespace

void Server::handleUpsertItems(statusWriter& w, Request& req) {
  writeItems(*this, w, req, "upserted", [this](orinthd::store& st, itemBatch items, writeOutcome* info) {
    return catalogs.Upsert(st, std::move(items), staleBatch::refuse, info);
  });
}

void Server::handleReplaceItems(statusWriter& w, Request& req) {
  writeItems(*this, w, req, "replaced", [this](orinthd::store& st, itemBatch items, writeOutcome* info) {
    return catalogs.ReplaceAll(st, std::move(items), staleBatch::refuse, info);
  });
}

void Server::handleDeleteItem(statusWriter& w, Request& req) {
  auto st = writableCatalog(*this, w, req);
  if (!st) return;
  std::string_view id = req.Param("id");
  writeOutcome info;
  if (!catalogs.Delete(*st, id, &info)) {
    if (info.journalFailure) {
      fail(w, 503, "journal_unavailable", info.journalFailure->Msg());
      return;
    }
    // A catalog deleted after it was looked up holds no items either.
    if (!stillHosted(*this, *st)) {
      fail(w, 404, "no_catalog", noCatalog(st->name));
      return;
    }
    fail(w, 404, "no_item", "no item " + quote(id));
    return;
  }
  setRevision(*this, w, info, st.get());
  writeEmpty(w, 204);
}

}  // namespace orinthd
