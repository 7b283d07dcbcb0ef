/*
 * Drives the HTTP API handlers in-process and checks status codes, exact reply bodies and headers,
 * and what ends up in the catalogs. The fixture builds a server around a clock that tests move by
 * hand, so uptime, token refill and snapshot times are exact. Most tests pass a built request
 * straight to a handler method, which skips routing and the admin key check; tests about routes,
 * metrics access and redirects go through the route helper, which calls serveHTTP and then
 * logRequest. State lives in the server held by the fixture, so steps within one test build on
 * each other, while each test starts with a new server. Several tables rely on their order, either
 * because items accumulate or because rate limit tokens run out.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/ratelimit.hpp"
#include "server/catalog/readkey.hpp"
#include "server/api/server.hpp"
#include "server/catalog/registry_testing.hpp"
#include "server/catalog/test_items.hpp"

namespace orinthd {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::system_clock::time_point;

// Attribute order matters as well as the names: price is index 0 and color is index 1. The
// configured catalogs use this schema, and createShop sends the same three attributes in the same
// order.
const Schema kShop{{{"price", "numeric"}, {"color", "text"}, {"tags", "set"}}};

// Builds a request as a handler sees it after routing: path parameters arrive already split out
// and decoded in params. Path and query stay unset, so tests that need them assign them
// afterwards.
Request makeReq(std::string method, std::vector<std::pair<std::string, std::string>> params,
                std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.params = std::move(params);
  r.headers = std::move(headers);
  // The same client address and port for every request, so requests in one test draw on the same
  // rate limit buckets. ReadKeyGate looks the bucket up by this address without the port.
  r.remoteAddr = "192.0.2.7:5555";
  r.body.reserve(body.size() + 64);
  r.body = std::move(body);
  // The move assignment may swap in a different buffer, so the spare room is reserved again on the
  // final string. Whatever the body's length, at least 64 bytes of capacity follow it.
  r.body.reserve(r.body.size() + 64);
  // 1 GiB, far above the 1 MiB admin limit set in build, so this field does not get in the way of
  // the test that sends a body of exactly 1 MiB.
  r.bodyCap = 1 << 30;
  return r;
}

// Expected error reply. The code is quoted here, but msg is pasted in raw, so callers pass a
// complete JSON string with its own quotes and escapes. The final newline is part of the reply and
// is compared too.
std::string errJSON(std::string_view code, std::string_view msg) {
  return "{\"error\":\"" + std::string(code) + "\",\"message\":" + std::string(msg) + "}\n";
}

// Shared fixture: a server with two configured catalogs, cfgcat without a feed and fed with one.
// Tests add the catalog shop through the API when they need one that may be changed there.
class HandlersTest : public ::testing::Test {
 protected:
  // Twenty tokens a second with a burst of 40 is enough for the tests that do not look at rate
  // limiting.
  void SetUp() override { build(20, 40); }

  // Replaces the server with a new one that has the given limits. A test may call it again after
  // SetUp; catalogs, read keys and buckets of the earlier server are gone afterwards, so
  // createShop has to follow it.
  void build(double rate, std::int64_t burst) {
    Config cfg;
    cfg.AdminKey = "admin-secret";
    cfg.RateLimitPerSecond = rate;
    cfg.RateLimitBurst = burst;
    cfg.MaxConcurrentExplains = 1;
    cfg.MaxAdminBodyBytes = 1 << 20;
    cfg.Catalogs["cfgcat"].Schema = kShop;
    cfg.Catalogs["fed"].Schema = kShop;
    FeedConfig feed;
    // The path does not exist, so the feed supplies no items. Tests that need a feed result write
    // it into the status by hand.
    feed.Source = "/nonexistent.json";
    feed.Format = "json";
    cfg.Catalogs["fed"].Feed = feed;
    // The lambda captures the fixture and reads the clock member at the time of the call, so
    // assigning to clock in a test takes effect in the running server at once.
    auto s = Server::newWithClocks(std::move(cfg), std::make_shared<Logger>(), [this] { return clock; });
    // A failed ASSERT returns from build alone, not from the test that called it.
    ASSERT_TRUE(s) << s.error().Msg();
    srv = std::move(*s);
  }

  using H = void (Server::*)(statusWriter&, Request&);
  // Runs a handler that answers completely by itself. The request is a by-value copy, so a test
  // can reuse its own request, and the writer is returned for inspection.
  statusWriter call(H h, Request req) {
    statusWriter w;
    (srv.get()->*h)(w, req);
    return w;
  }
  // A handler that may hand over a gated step: the step runs as the frame
  // runs it with a slot free, first only if it is quick, then in full.
  using G = gatedStep (Server::*)(statusWriter&, Request&);
  statusWriter call(G h, Request req) {
    statusWriter w;
    // An empty step means the handler has already answered, for instance with a refusal. Otherwise
    // the first run, with true, reports whether it finished; false leads to the full run. The
    // request is a parameter of this function, so it outlives both runs of the step.
    if (gatedStep step = (srv.get()->*h)(w, req); step && !step(w, true)) step(w, false);
    return w;
  }
  // Sends a schema as a PUT with the name as path parameter. The body is passed through untouched,
  // so tests can send malformed JSON.
  statusWriter put(std::string name, std::string body) {
    return call(&Server::handlePutCatalog, makeReq("PUT", {{"name", name}}, std::move(body)));
  }
  // Common to upsert and replace, which share a signature and a body format; this lets tables and
  // loops run the same body through both.
  statusWriter items(H h, std::string name, std::string body) {
    return call(h, makeReq("POST", {{"name", name}}, std::move(body)));
  }
  // Expects 201, so the catalog must not exist yet. A test that calls it repeatedly has to delete
  // shop or rebuild the server first.
  void createShop() {
    auto w = put("shop", R"({"attributes":[{"name":"price","kind":"numeric"},{"name":"color","kind":"text"},{"name":"tags","kind":"set"}]})");
    ASSERT_EQ(w.status, 201) << w.body;
  }

  // Starts at one million seconds after the epoch, a fixed value, so that timestamps in replies
  // are reproducible. Declared before srv so that it is destroyed after the server whose clock
  // function reads it.
  TP clock = TP{} + 1000000s;
  std::unique_ptr<Server> srv;
};

TEST_F(HandlersTest, HealthOfAServerWithOnlyConfiguredCatalogs) {
  TP start = clock;
  // 90.7 seconds of uptime must show as 90: the reply carries whole seconds, cut off rather than
  // rounded.
  clock = start + 90s + 700ms;
  auto w = call(&Server::handleHealth, makeReq("GET", {}));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  // The whole body is compared, so member order counts too: catalogs come in name order, and the
  // feed member appears for fed but not for cfgcat. Before a run the feed has neither lastRun nor
  // lastError.
  EXPECT_EQ(w.body, "{\"status\":\"ok\",\"version\":\"1.0.0\",\"commit\":\"" + std::string(kCommit) +
                        "\",\"uptimeSeconds\":90,\"items\":0,\"catalogs\":{"
                        "\"cfgcat\":{\"items\":0},\"fed\":{\"items\":0,\"feed\":{\"items\":0}}}}\n");

  auto fed = srv->catalogs.find("fed");
  {
    // Status changes go through updateFeed. Resetting the struct first leaves just the three
    // fields set here different from their defaults.
    fed->updateFeed([](FeedStatus& f) {
      f = FeedStatus{};
      f.LastRun = "2024-01-02T03:04:05Z";
      f.LastError = "open: boom";
      f.LastErrorSummary = "open: boom";
    });
  }
  // Writes the item to the registry without going through a handler. The item must show twice in
  // the next reply, in cfgcat's own count and in the total.
  ASSERT_TRUE(upsertItems(srv->catalogs, *srv->catalogs.find("cfgcat"), {prepared{"a", {{"price", 1.0}}}}));
  w = call(&Server::handleHealth, makeReq("GET", {}));
  EXPECT_EQ(w.body, "{\"status\":\"ok\",\"version\":\"1.0.0\",\"commit\":\"" + std::string(kCommit) +
                        "\",\"uptimeSeconds\":90,\"items\":1,\"catalogs\":{"
                        "\"cfgcat\":{\"items\":1},\"fed\":{\"items\":0,\"feed\":{\"lastRun\":"
                        "\"2024-01-02T03:04:05Z\",\"lastError\":\"open: boom\",\"items\":0}}}}\n");
}

// The reply must carry the short summary of a feed error, since the full error text can contain a
// file path. Health is asked for without a key here.
TEST_F(HandlersTest, HealthShowsAFeedErrorsKindNotItsText) {
  auto fed = srv->catalogs.find("fed");
  struct Case {
    std::string summary;
    std::string shown;
  };
  // The second case has an error but no summary. The reply then falls back to a fixed phrase
  // instead of showing the full text or dropping lastError.
  for (const Case& c : {Case{"cannot open the source", "cannot open the source"}, Case{"", "feed run failed"}}) {
    fed->updateFeed([&](FeedStatus& f) {
      f.LastRun = "2024-01-02T03:04:05Z";
      f.LastError = "open /srv/secret/feed.json: permission denied";
      f.LastErrorSummary = c.summary;
    });
    auto w = call(&Server::handleHealth, makeReq("GET", {}));
    EXPECT_NE(w.body.find("\"fed\":{\"items\":0,\"feed\":{\"lastRun\":\"2024-01-02T03:04:05Z\",\"lastError\":\"" +
                          c.shown + "\",\"items\":0}}"),
              std::string::npos)
        << w.body;
    // Searches the whole body, not just the feed member, so the path may not turn up anywhere in
    // the reply.
    EXPECT_EQ(w.body.find("secret"), std::string::npos) << w.body;
  }
}

// With no catalogs at all, the replies must still hold an empty object and an empty array, not
// null or a missing member.
TEST_F(HandlersTest, EmptyServerListsAndReports) {
  Config cfg;
  cfg.AdminKey = "admin-secret";
  cfg.MaxConcurrentExplains = 1;
  auto s = Server::newWithClocks(std::move(cfg), std::make_shared<Logger>(), [this] { return clock; });
  ASSERT_TRUE(s);
  // Takes the place of the server from SetUp, which has two configured catalogs and would not give
  // empty lists.
  srv = std::move(*s);
  auto w = call(&Server::handleHealth, makeReq("GET", {}));
  EXPECT_NE(w.body.find("\"items\":0,\"catalogs\":{}}\n"), std::string::npos) << w.body;
  w = call(&Server::handleListCatalogs, makeReq("GET", {}));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"catalogs\":[]}\n");
}

TEST_F(HandlersTest, ListAndGetDescribeCatalogs) {
  createShop();
  auto w = call(&Server::handleGetCatalog, makeReq("GET", {{"name", "shop"}}));
  const std::string attrs =
      "\"attributes\":[{\"name\":\"price\",\"kind\":\"numeric\"},{\"name\":\"color\",\"kind\":"
      "\"text\"},{\"name\":\"tags\",\"kind\":\"set\"}]";
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"name\":\"shop\",\"items\":0," + attrs + ",\"readKey\":false}\n");
  w = call(&Server::handleListCatalogs, makeReq("GET", {}));
  // The list is sorted by name, and fromConfig appears just for the two catalogs from the
  // configuration; for shop it is left out rather than sent as false. readKey is a plain yes or no
  // and is present for each.
  EXPECT_EQ(w.body, "{\"catalogs\":[{\"name\":\"cfgcat\",\"items\":0," + attrs +
                        ",\"fromConfig\":true,\"readKey\":false},{\"name\":\"fed\",\"items\":0," +
                        attrs + ",\"fromConfig\":true,\"readKey\":false},{\"name\":\"shop\","
                        "\"items\":0," + attrs + ",\"readKey\":false}]}\n");
}

// A name's validity is read off the status: none of these catalogs exists, so a valid name gets as
// far as the lookup and yields 404, while an invalid one stops earlier with 400.
TEST_F(HandlersTest, CatalogNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The two long names sit on either side of the limit: one leading character plus up to 63 more
  // makes 64. The last case is there because in many regex engines a closing $ also matches just
  // before a final newline.
  const Case cases[] = {
      {"a", true},         {"7", true},          {"a-b_c", true},
      {std::string(64, 'x'), true},             {std::string(65, 'x'), false},
      {"Shop", false},     {"-a", false},        {"_a", false},
      {"a.b", false},      {"a\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(&Server::handleGetCatalog, makeReq("GET", {{"name", c.name}}));
    if (c.valid) {
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.body, errJSON("no_catalog", "\"no catalog \\\"" + c.name + "\\\"\""));
    } else {
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body, errJSON("bad_name", "\"catalog name must match ^[a-z0-9][a-z0-9_-]{0,63}$\""));
    }
  }
}

// One catalog goes through four PUTs: creation, the same schema while empty, the same schema with
// an item, and a changed kind. Just the last one may clear the items.
TEST_F(HandlersTest, PutCatalogCreatesKeepsOrClears) {
  auto w = put("shop", R"({"attributes":[{"name":"price","kind":"numeric"}]})");
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"created\":true,\"itemsCleared\":false,\"name\":\"shop\"}\n");
  // Member names match without regard to case.
  w = put("shop", R"({"Attributes":[{"NAME":"price","Kind":"numeric"}]})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"created\":false,\"itemsCleared\":false,\"name\":\"shop\"}\n");
  // Puts one item in, so that the two PUTs that follow have something to keep or to clear.
  ASSERT_EQ(items(&Server::handleUpsertItems, "shop", R"([{"id":"a","values":{"price":1}}])").status, 200);
  w = put("shop", R"({"attributes":[{"name":"price","kind":"numeric"}]})");
  EXPECT_EQ(w.body, "{\"created\":false,\"itemsCleared\":false,\"name\":\"shop\"}\n");
  EXPECT_EQ(srv->catalogs.Total(), 1);
  // The attribute keeps its name but turns from numeric to text. That counts as a different
  // schema, so the stored item goes and the total drops from 1 to 0, although the reply is still
  // 200 and not 201.
  w = put("shop", R"({"attributes":[{"name":"price","kind":"text"}]})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"created\":false,\"itemsCleared\":true,\"name\":\"shop\"}\n");
  EXPECT_EQ(srv->catalogs.Total(), 0);
}

TEST_F(HandlersTest, PutCatalogRefusals) {
  struct Case {
    const char* name;
    std::string catalog, body;
    int status;
    std::string code, msg;  // msg empty: only the prefix is checked
  };
  // Order of checks matters in the first two rows: a configured catalog answers 409 even when the
  // body is malformed or empty, so ownership is settled before the body is parsed. A null body
  // parses fine and then fails as a schema without attributes.
  const Case cases[] = {
      {"configured, bad body", "cfgcat", "{", 409, "defined_by_config",
       "catalog \\\"cfgcat\\\" is defined by the config file\"}"},
      {"configured, no body", "fed", "", 409, "defined_by_config",
       "catalog \\\"fed\\\" is defined by the config file\"}"},
      {"bad name", "A", "{}", 400, "bad_name", "catalog name must match ^[a-z0-9][a-z0-9_-]{0,63}$"},
      {"extra member", "shop", R"({"attributes":[{"name":"p","kind":"numeric"}],"x":1})", 400,
       "bad_json", ""},
      {"extra attribute member", "shop", R"({"attributes":[{"name":"p","kind":"numeric","y":2}]})",
       400, "bad_json", ""},
      {"wrong type", "shop", R"({"attributes":{}})", 400, "bad_json", ""},
      {"empty body", "shop", "", 400, "bad_json", ""},
      {"trailing data", "shop", R"({"attributes":[]} {})", 400, "bad_json",
       "unexpected data after the JSON document"},
      {"no attributes", "shop", R"({"attributes":[]})", 400, "bad_schema", "schema has no attributes"},
      {"null body", "shop", "null", 400, "bad_schema", "schema has no attributes"},
      {"bad kind", "shop", R"({"attributes":[{"name":"p","kind":"date"}]})", 400, "bad_schema", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = put(c.catalog, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    // The expected text stops inside the message, without its closing quote, so an empty msg
    // matches any message and a partial one matches by its beginning.
    EXPECT_NE(w.body.find("{\"error\":\"" + c.code + "\",\"message\":\"" + c.msg), std::string::npos)
        << w.body;
    // For JSON errors without a given text, just the common prefix is required; the remainder is
    // left open. The trailing data row is exempt because its message has no such prefix.
    if (c.code == "bad_json" && c.msg.empty()) {
      EXPECT_NE(w.body.find("\"message\":\"invalid JSON: "), std::string::npos) << w.body;
    }
  }
  // A refused PUT must not leave an empty catalog behind, which an implementation that creates
  // first and validates later would do.
  EXPECT_EQ(srv->catalogs.find("shop"), nullptr);
}

// Deletes the same catalog twice: the first reply is an empty 204 without a content type, the
// second a 404. The later requests show that a configured catalog is refused and that a bad name
// is caught here too.
TEST_F(HandlersTest, DeleteCatalog) {
  createShop();
  auto w = call(&Server::handleDeleteCatalog, makeReq("DELETE", {{"name", "shop"}}));
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.Get("Content-Type"), "");
  EXPECT_EQ(srv->catalogs.find("shop"), nullptr);
  w = call(&Server::handleDeleteCatalog, makeReq("DELETE", {{"name", "shop"}}));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, errJSON("no_catalog", "\"no catalog \\\"shop\\\"\""));
  w = call(&Server::handleDeleteCatalog, makeReq("DELETE", {{"name", "cfgcat"}}));
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, errJSON("defined_by_config", "\"catalog \\\"cfgcat\\\" is defined by the config file\""));
  w = call(&Server::handleDeleteCatalog, makeReq("DELETE", {{"name", "Bad"}}));
  EXPECT_EQ(w.status, 400);
}

// The steps run in order against one catalog, so the items count in each reply includes what
// earlier steps stored.
TEST_F(HandlersTest, UpsertAndReplaceReplies) {
  createShop();
  struct Step {
    const char* name;
    H h;
    std::string body;
    std::string want;
  };
  // The running total goes 1, 2, 2, 4, 6, 8, then 2 and 0 after the replaces. Counts are of
  // distinct ids: a sent twice gives upserted 1, and x, y, x gives replaced 2. The brackets row
  // has closing brackets, an escaped backslash and an escaped quote inside strings, which must not
  // end an item early. The next row starts at 2 to the power 64 and also puts a number below the
  // signed 64-bit range in an ignored member.
  const Step steps[] = {
      {"duplicate id", &Server::handleUpsertItems,
       R"([{"id":"a","values":{"price":1}},{"id":"a","values":{"price":2}}])",
       "{\"items\":1,\"upserted\":1}\n"},
      {"extra members ignored", &Server::handleUpsertItems,
       R"([{"ID":"b","Values":{"color":"red"},"extra":[1,2]}])", "{\"items\":2,\"upserted\":1}\n"},
      {"null body", &Server::handleUpsertItems, "null", "{\"items\":2,\"upserted\":0}\n"},
      {"null values", &Server::handleUpsertItems, R"([{"id":"c","values":null},{"id":"d"}])",
       "{\"items\":4,\"upserted\":2}\n"},
      {"brackets and escaped quotes in strings", &Server::handleUpsertItems,
       " [ {\"id\":\"e]}\\\\\",\"values\":{\"color\":\"\\\"[{\"}} ,\n{\"id\":\"f\"} ] \n",
       "{\"items\":6,\"upserted\":2}\n"},
      {"integers beyond 64 bits read as doubles", &Server::handleUpsertItems,
       R"([{"id":"g","values":{"price":18446744073709551616},"n":-9223372036854775809},)"
       R"({"id":"h","values":{"price":100000000000000000000}}])",
       "{\"items\":8,\"upserted\":2}\n"},
      {"replace", &Server::handleReplaceItems,
       R"([{"id":"x","values":{"tags":["p","q"]}},{"id":"y","values":{}},{"id":"x","values":{}}])",
       "{\"items\":2,\"replaced\":2}\n"},
      {"replace empty", &Server::handleReplaceItems, "[]", "{\"items\":0,\"replaced\":0}\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto w = items(s.h, "shop", s.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, s.want);
    EXPECT_EQ(w.Get("Content-Type"), "application/json");
  }
  // The last step replaced the content with an empty array, so the registry's total must have
  // followed both the additions and the removals down to zero.
  EXPECT_EQ(srv->catalogs.Total(), 0);
}

// The reply counts a repeated id once but does not say which values were kept; this reads the
// store to show that the later price, 2, won.
TEST_F(HandlersTest, UpsertWritesTheLastValuesOfADuplicate) {
  createShop();
  ASSERT_EQ(items(&Server::handleUpsertItems, "shop",
                  R"([{"id":"a","values":{"price":1}},{"id":"a","values":{"price":2}}])")
                .status,
            200);
  auto st = srv->catalogs.find("shop");
  // Direct reads of the catalog take the store's reader lock first and keep it until the end of
  // the scope. Index 0 in the read below is price.
  store::reader lock(*st);
  EXPECT_EQ(st->catalog().Num(0, st->slotOf("a")), 2);
}

// JSON allows -0, but an integer type has no negative zero, so reading the literal as an integer
// would lose the sign. The price must be stored as a negative zero however the literal is written.
TEST_F(HandlersTest, ItemValuesKeepTheSignOfZero) {
  struct Case {
    std::string name;
    std::string body;
    bool negative;  // price of "a"
  };
  const std::string item = R"([{"id":"a","values":{"price":-0,"color":"-0"}}])";
  // A body at the cap still fits once -0 is rewritten.
  std::string atCap = item.substr(0, item.size() - 1);
  // Pads with spaces before the closing bracket up to exactly 1 MiB, the configured admin body
  // limit. The item text is 47 bytes, 46 without its bracket, so 1048529 spaces and the bracket
  // give 1048576.
  atCap += std::string((1 << 20) - atCap.size() - 1, ' ') + "]";
  const Case cases[] = {
      {"integer literal", item, true},
      {"fraction", R"([{"id":"a","values":{"price":-0.0}}])", true},
      {"positive", R"([{"id":"a","values":{"price":0}}])", false},
      {"exponent of a negative zero", R"([{"id":"a","values":{"price":-0e5}}])", true},
      {"body at the cap", atCap, true},
  };
  createShop();
  auto st = srv->catalogs.find("shop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Upsert and replace are both tried, since each has to keep the sign. The item has the same id
    // in all cases, so an upsert overwrites the value of the case before.
    for (H h : {&Server::handleUpsertItems, &Server::handleReplaceItems}) {
      auto w = items(h, "shop", c.body);
      ASSERT_EQ(w.status, 200) << w.body;
      // The lock ends with the loop body, before the next request writes to the same store.
      store::reader lock(*st);
      const auto slot = st->slotOf("a");
      EXPECT_EQ(st->catalog().Num(0, slot), 0);
      // Negative and positive zero compare equal, so the check above passes for either; the sign
      // bit tells them apart.
      EXPECT_EQ(std::signbit(st->catalog().Num(0, slot)), c.negative);
    }
  }
  // Reads what the last case left behind. That case must stay last, or another that sends a color
  // must take its place: the fraction, positive and exponent bodies have none. Index 1 is color,
  // and the string "-0" must come through as it was sent.
  store::reader lock(*st);
  EXPECT_EQ(st->catalog().Text(1, st->slotOf("a")), "-0");  // strings unchanged
}

// Refusals for both item writes. A single stored item serves as the witness that none of them
// changed the catalog.
TEST_F(HandlersTest, ItemWriteRefusals) {
  createShop();
  ASSERT_EQ(items(&Server::handleUpsertItems, "shop", R"([{"id":"keep","values":{"price":1}}])").status,
            200);
  const std::string idRule = "item id must be 1 to 256 characters without surrounding spaces";
  struct Case {
    const char* name;
    std::string catalog, body;
    int status;
    std::string code, msg;  // msg empty: only "invalid JSON: " is checked
  };
  // Item numbers in messages count from zero, so a fault in the second element is item 1. In the
  // wrong kind row the id is q"x: it is quoted and escaped once for the message, then the message
  // is escaped again as JSON, which gives the run of backslashes. As with schemas, a catalog run
  // by a feed answers 409 before its malformed body matters.
  const Case cases[] = {
      {"leading space", "shop", R"([{"id":"ok","values":{}},{"id":" b","values":{}}])", 400,
       "bad_item", "item 1: " + idRule},
      {"long id", "shop", R"([{"id":")" + std::string(257, 'i') + R"(","values":{}}])", 400,
       "bad_item", "item 0: " + idRule},
      {"missing id", "shop", R"([{"values":{}}])", 400, "bad_item", "item 0: " + idRule},
      {"null element", "shop", R"([null])", 400, "bad_item", "item 0: " + idRule},
      {"unknown attribute", "shop", R"([{"id":"a","values":{"zz":1}}])", 400, "bad_item",
       "item 0 (id \\\"a\\\"): unknown attribute \\\"zz\\\""},
      {"wrong kind", "shop", R"([{"id":"ok"},{"id":"q\"x","values":{"price":"12"}}])", 400,
       "bad_item", "item 1 (id \\\"q\\\\\\\"x\\\"): attribute \\\"price\\\" is numeric, got 12"},
      {"element not an object", "shop", R"([{"id":"a"},7])", 400, "bad_json", ""},
      {"id not a string", "shop", R"([{"id":5,"values":{}}])", 400, "bad_json", ""},
      {"values not an object", "shop", R"([{"id":"a","values":[1]}])", 400, "bad_json", ""},
      {"body not an array", "shop", R"({"id":"a"})", 400, "bad_json", ""},
      {"malformed", "shop", R"([{"id":"a")", 400, "bad_json", ""},
      // A fault anywhere in the body outranks an item refused before it.
      {"bad item, then malformed", "shop", R"([{"id":" b"},{"id":"a",}])", 400, "bad_json", ""},
      {"bad item, then bad UTF-8", "shop", "[{\"id\":\" b\"},{\"id\":\"\xff\"}]", 400, "bad_json", ""},
      {"bad item, then wrong shape", "shop", R"([{"id":" b"},{"id":"a","values":3}])", 400, "bad_json", ""},
      {"bad item, then a missing comma", "shop", R"([{"id":" b"} {"id":"a"}])", 400, "bad_json", ""},
      {"feed catalog", "fed", "[]", 409, "managed_by_feed",
       "catalog \\\"fed\\\" is loaded from a feed; items cannot be written through the API"},
      {"feed catalog, bad body", "fed", "{", 409, "managed_by_feed", ""},
      {"no catalog", "nope", "[]", 404, "no_catalog", "no catalog \\\"nope\\\""},
      {"bad name", "No", "[]", 400, "bad_name", ""},
  };
  for (H h : {&Server::handleUpsertItems, &Server::handleReplaceItems}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto w = items(h, c.catalog, c.body);
      EXPECT_EQ(w.status, c.status) << w.body;
      std::string prefix = "{\"error\":\"" + c.code + "\",\"message\":\"";
      if (c.code == "bad_json") prefix += "invalid JSON: ";
      // Searching backwards from position 0 can match just at the start, so this is a starts-with
      // test.
      EXPECT_EQ(w.body.rfind(prefix + c.msg, 0), 0u) << w.body;
      // A given message must be the whole message: nothing may follow it but the closing quote,
      // the brace and the newline.
      if (!c.msg.empty()) {
        EXPECT_EQ(w.body, prefix + c.msg + "\"}\n");
      }
    }
  }
  // Kept out of the table because this reply is bad_json without the "invalid JSON: " prefix that
  // the loop above adds for that code. The refused item comes first in the body, yet the trailing
  // data decides the answer.
  for (H h : {&Server::handleUpsertItems, &Server::handleReplaceItems}) {
    auto w = items(h, "shop", R"([{"id":" b"}] [])");
    EXPECT_EQ(w.body, R"({"error":"bad_json","message":"unexpected data after the JSON document"})"
                      "\n");
  }
  // Nothing was written by any refused request.
  auto st = srv->catalogs.find("shop");
  // Some refused batches began with a valid item, such as the one with id ok. A count of 1 shows
  // that a batch is written whole or not at all.
  EXPECT_EQ(st->liveItems(), 1);
  EXPECT_TRUE(slotOfID(*st, "keep") >= 0);
  EXPECT_EQ(srv->catalogs.Total(), 1);
}

// Being configured protects a catalog's schema and its existence, not its items. It is the feed
// that closes a catalog to item writes, and cfgcat has none.
TEST_F(HandlersTest, ConfiguredCatalogWithoutFeedAcceptsItems) {
  auto w = items(&Server::handleUpsertItems, "cfgcat", R"([{"id":"a","values":{"price":1}}])");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"items\":1,\"upserted\":1}\n");
  w = call(&Server::handleDeleteItem, makeReq("DELETE", {{"name", "cfgcat"}, {"id", "a"}}));
  EXPECT_EQ(w.status, 204);
}

// The id contains a slash, which is fine here because the handler receives it already decoded as a
// parameter.
TEST_F(HandlersTest, DeleteItem) {
  createShop();
  ASSERT_EQ(items(&Server::handleUpsertItems, "shop", R"([{"id":"a/b","values":{}}])").status, 200);
  auto del = [&](std::string name, std::string id) {
    return call(&Server::handleDeleteItem, makeReq("DELETE", {{"name", name}, {"id", id}}));
  };
  auto w = del("shop", "a/b");
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(srv->catalogs.Total(), 0);
  w = del("shop", "a/b");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, errJSON("no_item", "\"no item \\\"a/b\\\"\""));
  w = del("shop", " never ");  // taken as it arrives, not trimmed
  EXPECT_EQ(w.body, errJSON("no_item", "\"no item \\\" never \\\"\""));
  w = del("fed", "x");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body.find("\"error\":\"managed_by_feed\""), 1u);
  w = del("gone", "x");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, errJSON("no_catalog", "\"no catalog \\\"gone\\\"\""));
}

// Items are converted against the schema before the write is made. If the schema changes in
// between, the converted values no longer fit the store, so the write must answer 409 and leave
// the store empty.
TEST_F(HandlersTest, WritesRacingASchemaChangeAnswerConflictAndWriteNothing) {
  struct Case {
    std::string name;
    H handler;
    Schema next;  // the schema installed while the write waits
  };
  // Each row pairs a handler with the schema that arrives during the wait. Together they cover
  // attributes removed, one added at the end, and a kind changed while the names stay the same.
  const Case cases[] = {
      {"upsert, attribute gone", &Server::handleUpsertItems, Schema{{{"w", "numeric"}}}},
      {"replace, attribute gone", &Server::handleReplaceItems, Schema{{{"w", "numeric"}}}},
      // The batch would fit the new schema by name; still converted for
      // another one, so it is refused rather than guessed at.
      {"upsert, attribute added", &Server::handleUpsertItems,
       Schema{{{"price", "numeric"}, {"color", "text"}, {"tags", "set"}, {"w", "numeric"}}}},
      {"replace, kind changed", &Server::handleReplaceItems,
       Schema{{{"price", "numeric"}, {"color", "numeric"}, {"tags", "set"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs shop with its original schema, and createShop insists on creating it. In
    // the first round there is nothing to delete yet.
    srv->catalogs.DeleteCatalog("shop");
    createShop();
    auto st = srv->catalogs.find("shop");
    // Written by the thread and read here after the join, so it is declared outside the block and
    // is not touched in between.
    statusWriter w;
    {
      // With writes paused the request converts its items, then waits for
      // the write; the schema changes meanwhile.
      registryTesting::pauseWrites(srv->catalogs);
      std::thread t([&] {
        Request req = makeReq("POST", {{"name", "shop"}}, R"([{"id":"a","values":{"price":1,"color":"red"}}])");
        (srv.get()->*c.handler)(w, req);
      });
      // The request gives no signal once its items are converted, so this pause has to be long
      // enough for that. A request that read the schema after the reset would not be exercising
      // the conflict.
      std::this_thread::sleep_for(200ms);
      // The new schema goes in while writes are still paused. Resuming first would let the waiting
      // request finish against the old schema and answer 200.
      EXPECT_TRUE(registryTesting::resetStore(srv->catalogs, *st, c.next));
      registryTesting::resumeWrites(srv->catalogs);
      t.join();
    }
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(w.body, errJSON("schema_changed", "\"the schema changed while the items were being loaded\""));
    EXPECT_EQ(st->liveItems(), 0);
    // The registry keeps a running total; it must still equal the sum counted over the stores
    // after the reset and the refused write.
    EXPECT_EQ(srv->catalogs.Total(), srv->catalogs.sumLive());
  }
}

// ---- read keys --------------------------------------------------------------

TEST_F(HandlersTest, SetAndRemoveReadKey) {
  createShop();
  auto st = srv->catalogs.find("shop");
  // The store's version moves with changes to its read key as well as its content. The checks
  // below count the steps from here instead of assuming a starting value.
  const auto v0 = st->version.load();
  auto w = call(&Server::handleSetReadKey,
                makeReq("PUT", {{"name", "shop"}}, R"({"readKey":"abcdefgh"})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"name\":\"shop\",\"readKey\":true}\n");
  EXPECT_EQ(st->version.load(), v0 + 1);
  // The store holds the key's hash, 32 raw bytes, and not the key itself. Replies say just whether
  // a key is set.
  EXPECT_EQ(st->readKeyNow(), hashReadKey("abcdefgh"));
  EXPECT_EQ(st->readKeyNow().size(), 32u);
  w = call(&Server::handleGetCatalog, makeReq("GET", {{"name", "shop"}}));
  EXPECT_NE(w.body.find("\"readKey\":true}"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("abcdefgh"), std::string::npos);

  // Removing a key that is already gone succeeds as well, so a client may repeat the request.
  for (int i = 0; i < 2; ++i) {
    w = call(&Server::handleDeleteReadKey, makeReq("DELETE", {{"name", "shop"}}));
    EXPECT_EQ(w.status, 204);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(st->readKeyNow(), "");
  }
  // One step for setting the key and one for each of the two removals, including the second, which
  // found no key to remove.
  EXPECT_EQ(st->version.load(), v0 + 3);
}

// Browsers send an origin with scheme and host in lower case, without a default port and without a
// path. An origin written another way has to be brought to that form before the two can be
// compared as strings.
TEST(BrowserOrigin, TheFormABrowserSends) {
  struct Case {
    std::string_view written, sent;
  };
  // Port 443 is dropped for https and 80 for http, since each is its scheme's default; 8080 stays
  // because it is part of what the browser sends.
  const Case cases[] = {
      {"https://shop.example", "https://shop.example"},
      {"https://Shop.Example", "https://shop.example"},
      {"HTTPS://shop.example", "https://shop.example"},
      {"https://shop.example:443", "https://shop.example"},
      {"http://shop.example:80", "http://shop.example"},
      {"http://shop.example:8080", "http://shop.example:8080"},
      {"https://shop.example/store", "https://shop.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(browserOrigin(c.written), c.sent);
  }
}

TEST(HashReadKey, IsSHA256) {
  const std::string d = hashReadKey("abc");
  // Must be fatal, because the lines below index up to byte 31. The size also shows that the
  // digest is raw bytes; as hex text it would be 64 characters.
  ASSERT_EQ(d.size(), 32u);
  // The first four bytes of the well-known SHA-256 digest of abc; the last byte is checked further
  // down. The casts are needed because char may be signed, in which case 0xba would compare as a
  // negative number.
  static const unsigned char want[4] = {0xba, 0x78, 0x16, 0xbf};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<unsigned char>(d[i]), want[i]);
  EXPECT_EQ(static_cast<unsigned char>(d[31]), 0xad);
}

// Each refusal is checked by the beginning of its reply, and afterwards the store must show no key
// and an unchanged version.
TEST_F(HandlersTest, SetReadKeyRefusals) {
  createShop();
  const std::string lenMsg = "readKey must be 8 to 128 characters";
  const std::string asciiMsg = "readKey must be printable ASCII without spaces";
  struct Case {
    const char* name;
    std::string catalog, body;
    int status;
    std::string code, msg;
  };
  // Seven and 129 characters lie just outside the allowed 8 to 128. In the tab row the body holds
  // the JSON escape, so the characters are checked after decoding. An empty object counts as a key
  // of length zero, and a configured catalog is refused before its malformed body is read.
  const Case cases[] = {
      {"7 characters", "shop", R"({"readKey":"abcdefg"})", 400, "bad_read_key", lenMsg},
      {"129 characters", "shop", R"({"readKey":")" + std::string(129, 'k') + "\"}", 400,
       "bad_read_key", lenMsg},
      {"space", "shop", R"({"readKey":"abcd efgh"})", 400, "bad_read_key", asciiMsg},
      {"tab", "shop", R"({"readKey":"abcd\tefgh"})", 400, "bad_read_key", asciiMsg},
      {"non-ASCII", "shop", R"({"readKey":"abcdéfgh"})", 400, "bad_read_key", asciiMsg},
      {"empty object", "shop", "{}", 400, "bad_read_key", lenMsg},
      {"extra member", "shop", R"({"readKey":"abcdefgh","x":1})", 400, "bad_json", "invalid JSON: "},
      {"configured", "cfgcat", "{", 409, "defined_by_config",
       "catalog \\\"cfgcat\\\" is defined by the config file: change its readKey there"},
      {"no catalog", "none", R"({"readKey":"abcdefgh"})", 404, "no_catalog", "no catalog \\\"none\\\""},
      {"bad name", "-x", R"({"readKey":"abcdefgh"})", 400, "bad_name", "catalog name must match"},
  };
  auto st = srv->catalogs.find("shop");
  const auto v0 = st->version.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(&Server::handleSetReadKey, makeReq("PUT", {{"name", c.catalog}}, c.body));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body.rfind("{\"error\":\"" + c.code + "\",\"message\":\"" + c.msg, 0), 0u) << w.body;
  }
  EXPECT_EQ(st->readKeyNow(), "");
  // An equal version shows more than an empty key does: a key set and then taken back would also
  // have moved it.
  EXPECT_EQ(st->version.load(), v0);
  // The 128-character key is the longest accepted.
  auto w = call(&Server::handleSetReadKey,
                makeReq("PUT", {{"name", "shop"}}, R"({"readKey":")" + std::string(128, '~') + "\"}"));
  // The tilde is the last printable ASCII character, so this request tests the upper end of the
  // character range along with the upper end of the length.
  EXPECT_EQ(w.status, 200);

  for (auto [name, status] : {std::pair{"cfgcat", 409}, std::pair{"none", 404}, std::pair{"A", 400}}) {
    SCOPED_TRACE(name);
    w = call(&Server::handleDeleteReadKey, makeReq("DELETE", {{"name", name}}));
    EXPECT_EQ(w.status, status);
  }
  EXPECT_EQ(srv->catalogs.find("cfgcat")->readKeyNow(), "");
}

// Calls the read key check on its own, without a handler around it, and follows the tokens through
// the buckets. The clock stands still until the end, so no token comes back unnoticed.
TEST_F(HandlersTest, ReadKeyGate) {
  build(1, 2);  // two failures per client, then one a second
  createShop();
  auto st = srv->catalogs.find("shop");
  auto check = [&](std::vector<std::pair<std::string, std::string>> headers) {
    statusWriter w;
    Request req = makeReq("POST", {{"name", "shop"}}, "", std::move(headers));
    bool ok = srv->checkReadKey(w, req, *st);
    if (ok) {
      // A request that is let through must not have its reply started, because the caller still
      // has to write its own status and headers.
      EXPECT_FALSE(w.wroteHeader);
    }
    return std::pair{ok, w};
  };
  // A catalog without a key admits everything.
  EXPECT_TRUE(check({}).first);
  EXPECT_TRUE(check({{"X-Orinth-Key", "whatever"}}).first);
  // The registry takes the hash, so the test does the hashing that the PUT handler would otherwise
  // do. The next request spells the header in lower case, as header names match without regard to
  // case.
  srv->catalogs.SetReadKey(*st, hashReadKey("right-key"));
  EXPECT_TRUE(check({{"x-orinth-key", "right-key"}}).first);

  const std::string required =
      errJSON("read_key_required", "\"this catalog requires its read key in the X-Orinth-Key header\"");
  const std::string invalid =
      errJSON("read_key_invalid", "\"the read key in X-Orinth-Key is not valid for this catalog\"");
  for (int i = 0; i < 5; ++i) {  // missing or empty: 401 and no token taken
    auto [ok, w] = check(i % 2 ? std::vector<std::pair<std::string, std::string>>{}
                               : std::vector<std::pair<std::string, std::string>>{{"X-Orinth-Key", ""}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, required);
  }
  // An empty map shows that neither the missing keys nor the accepted one above touched the
  // limiter.
  EXPECT_TRUE(srv->rl->buckets.empty());

  // These two wrong keys use up the burst of 2. They are still answered with 403, since a token
  // was there for each.
  for (int i = 0; i < 2; ++i) {
    auto [ok, w] = check({{"X-Orinth-Key", "wrong-key"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, invalid);
  }
  // The bucket's name is made of the purpose and the client's address without its port, so new
  // connections from one client share a bucket.
  EXPECT_EQ(srv->rl->buckets.count("key:192.0.2.7"), 1u);
  // The third failure at the same clock time finds no token left and gets 429 in place of 403.
  auto [ok, w] = check({{"X-Orinth-Key", "wrong-key"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, errJSON("rate_limited", "\"too many failed attempts\""));
  // The right key is never limited; a second later a wrong one gets 403 again.
  EXPECT_TRUE(check({{"X-Orinth-Key", "right-key"}}).first);
  // At a rate of 1 per second this brings back exactly one token, enough for one more answer of
  // 403.
  clock += 1s;
  EXPECT_EQ(check({{"X-Orinth-Key", "wrong-key"}}).second.status, 403);
}

TEST_F(HandlersTest, ReadKeyGateWithoutLimiter) {
  // A negative rate turns the limiter off, so all hundred wrong keys get 403 and none gets 429.
  // The wrong key itself is still refused.
  build(-1, 0);
  createShop();
  auto st = srv->catalogs.find("shop");
  srv->catalogs.SetReadKey(*st, hashReadKey("right-key"));
  for (int i = 0; i < 100; ++i) {
    statusWriter w;
    Request req = makeReq("POST", {{"name", "shop"}}, "", {{"X-Orinth-Key", "nope-nope"}});
    ASSERT_FALSE(srv->checkReadKey(w, req, *st));
    ASSERT_EQ(w.status, 403);
  }
}

// Three items with gaps, so that each attribute's own count differs from the catalog's: item c has
// no price and no tags, which gives 2 for both.
TEST_F(HandlersTest, AttributesDescribeLiveValues) {
  createShop();
  auto w = items(&Server::handleUpsertItems, "shop",
                 R"([{"id":"a","values":{"price":3,"color":"red","tags":["x","y"]}},)"
                 R"({"id":"b","values":{"price":1.5,"color":"red","tags":["y"]}},)"
                 R"({"id":"c","values":{"color":"blue"}}])");
  ASSERT_EQ(w.status, 200) << w.body;
  Request req = makeReq("GET", {{"name", "shop"}});
  // Limits the listed values to one for each attribute, without changing distinct. Color lists
  // just red, found twice, but still reports 2 distinct values; for tags it is y, found in a and
  // b.
  req.rawQuery = "top=1";
  w = call(&Server::handleAttributes, req);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            R"({"name":"shop","items":3,"attributes":[)"
            R"({"name":"price","kind":"numeric","items":2,"min":1.5,"max":3},)"
            R"({"name":"color","kind":"text","items":3,"distinct":2,"values":[{"value":"red","count":2}]},)"
            R"({"name":"tags","kind":"set","items":2,"distinct":2,"values":[{"value":"y","count":2}]}]})"
            "\n");
}

// Covers the guards and the query option together. The admin key opens a catalog that has a read
// key, so it stands in for that key here.
TEST_F(HandlersTest, AttributesRefusals) {
  createShop();
  auto st = srv->catalogs.find("shop");
  srv->catalogs.SetReadKey(*st, hashReadKey("right-key"));
  struct Case {
    std::string name, query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
  };
  // The option top goes up to 100, so 101 is refused and 100 passes. Negative numbers, trailing
  // letters and a broken percent escape are errors rather than being ignored, while an unknown
  // option is skipped. The default burst of 40 covers all these requests, so 429 cannot get in the
  // way.
  const Case cases[] = {
      {"shop", "", {}, 401, "read_key_required"},
      {"shop", "", {{"X-Orinth-Key", "wrong-key"}}, 403, "read_key_invalid"},
      {"shop", "", {{"X-Orinth-Key", "right-key"}}, 200, ""},
      {"shop", "", {{"X-Admin-Key", "admin-secret"}}, 200, ""},
      {"nope", "", {}, 404, "no_catalog"},
      {"No", "", {}, 400, "bad_name"},
      {"shop", "", {{"Origin", "https://evil.example"}}, 403, "origin_not_allowed"},
      {"shop", "top=101", {{"X-Orinth-Key", "right-key"}}, 400, "bad_options"},
      {"shop", "top=-1", {{"X-Orinth-Key", "right-key"}}, 400, "bad_options"},
      {"shop", "top=1x", {{"X-Orinth-Key", "right-key"}}, 400, "bad_options"},
      {"shop", "top=%zz", {{"X-Orinth-Key", "right-key"}}, 400, "bad_options"},
      {"shop", "other=1&top=100", {{"X-Orinth-Key", "right-key"}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "?" + c.query);
    Request req = makeReq("GET", {{"name", c.name}}, "", c.headers);
    req.rawQuery = c.query;
    auto w = call(&Server::handleAttributes, req);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.code.empty()) {
      EXPECT_NE(w.body.find("\"error\":\"" + c.code + "\""), std::string::npos) << w.body;
    }
  }
}

// Facets are kept per version of a store's content: every kind of write
// must show in the next reply, whatever top it asks for.
TEST_F(HandlersTest, AttributesFollowEveryWrite) {
  createShop();
  // Takes the raw query string, so an empty argument means that no option was sent and the default
  // applies.
  auto attrs = [&](std::string top = "") {
    Request req = makeReq("GET", {{"name", "shop"}});
    req.rawQuery = top;
    return call(&Server::handleAttributes, req).body;
  };
  auto write = [&](H h, std::string body) { ASSERT_EQ(items(h, "shop", std::move(body)).status, 200); };
  // Without values a numeric attribute leaves out min and max, while text and set attributes keep
  // distinct at 0 and an empty list. This text is compared again after the catalog has been
  // emptied.
  const std::string empty =
      R"({"name":"shop","items":0,"attributes":[{"name":"price","kind":"numeric","items":0},)"
      R"({"name":"color","kind":"text","items":0,"distinct":0,"values":[]},)"
      R"({"name":"tags","kind":"set","items":0,"distinct":0,"values":[]}]})" "\n";
  EXPECT_EQ(attrs(), empty);
  write(&Server::handleUpsertItems, R"([{"id":"a","values":{"price":3,"color":"red","tags":["x"]}},)"
                                    R"({"id":"b","values":{"price":1,"color":"blue","tags":["x","y"]}}])");
  // Values are ordered by count first and then by name: blue and red both occur once, so blue
  // leads, while x with 2 comes before y with 1.
  const std::string two =
      R"({"name":"shop","items":2,"attributes":[{"name":"price","kind":"numeric","items":2,"min":1,"max":3},)"
      R"({"name":"color","kind":"text","items":2,"distinct":2,"values":[{"value":"blue","count":1},{"value":"red","count":1}]},)"
      R"({"name":"tags","kind":"set","items":2,"distinct":2,"values":[{"value":"x","count":2},{"value":"y","count":1}]}]})" "\n";
  EXPECT_EQ(attrs(), two);
  // The content has not changed between these requests, but top has. A kept result must therefore
  // not be tied to the top it was first computed for; with top=0 the list is empty while distinct
  // stays 2.
  EXPECT_EQ(attrs("top=100"), two);
  EXPECT_NE(attrs("top=1").find(R"("values":[{"value":"blue","count":1}]})"), std::string::npos);
  EXPECT_NE(attrs("top=0").find(R"("distinct":2,"values":[]})"), std::string::npos);

  // Overwrites item a, so its old values have to leave the facets: price 3 gives way to 7 as the
  // maximum, and red disappears as blue rises to 2.
  write(&Server::handleUpsertItems, R"([{"id":"a","values":{"price":7,"color":"blue"}}])");
  EXPECT_NE(attrs().find(R"("min":1,"max":7})"), std::string::npos);
  EXPECT_NE(attrs().find(R"("values":[{"value":"blue","count":2}]})"), std::string::npos);

  ASSERT_EQ(call(&Server::handleDeleteItem, makeReq("DELETE", {{"name", "shop"}, {"id", "a"}})).status, 204);
  EXPECT_NE(attrs().find(R"({"name":"shop","items":1,)"), std::string::npos);

  // Replacing with an empty array must give the same text as a catalog that has not been written
  // to.
  write(&Server::handleReplaceItems, "[]");
  EXPECT_EQ(attrs(), empty);

  // A schema change counts as a write too: the reply must describe the new attribute and none of
  // the old ones.
  ASSERT_EQ(put("shop", R"({"attributes":[{"name":"size","kind":"numeric"}]})").status, 200);
  EXPECT_EQ(attrs(), R"({"name":"shop","items":0,"attributes":[{"name":"size","kind":"numeric","items":0}]})" "\n");
}

// Explain and attributes pass one prelude: the origin first (taking no
// token), then the per-address limit, the catalog, and its read key.
TEST_F(HandlersTest, PublicReadsPassTheirGuardsInOneOrder) {
  struct Step {
    std::string catalog;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
  };
  // With a burst of 2 the order is visible in the statuses. The foreign origin costs nothing, or
  // the third step would already be 429. The fourth names a missing catalog and yet gets 429, so
  // the limit comes before the lookup. The last shows that an admin key does not lift the address
  // limit.
  const Step steps[] = {
      {"nope", {{"Origin", "https://evil.example"}}, 403, "origin_not_allowed"},
      {"Bad", {}, 400, "bad_name"},                    // first token
      {"shop", {}, 401, "read_key_required"},          // second token
      {"nope", {}, 429, "rate_limited"},               // none left: before the lookup
      {"shop", {{"X-Admin-Key", "admin-secret"}}, 429, "rate_limited"},
  };
  for (const bool explain : {true, false}) {
    SCOPED_TRACE(explain ? "explain" : "attributes");
    // Starts over with full buckets, so the second route is not charged for the first one's
    // requests.
    build(1, 2);
    createShop();
    // Sets the key by calling the admin handler directly. This uses none of the two tokens that
    // the steps below count on.
    ASSERT_EQ(call(&Server::handleSetReadKey, makeReq("PUT", {{"name", "shop"}}, R"({"readKey":"right-key"})"))
                  .status,
              200);
    for (const Step& s : steps) {
      SCOPED_TRACE(s.catalog + " " + std::to_string(s.status));
      Request req = makeReq(explain ? "POST" : "GET", {{"name", s.catalog}}, explain ? "{}" : "", s.headers);
      // Both handlers return a gated step, so the two pointers have the same type and select the
      // call overload that runs the step.
      const statusWriter w = call(explain ? &Server::handleExplain : &Server::handleAttributes, req);
      EXPECT_EQ(w.status, s.status) << w.body;
      EXPECT_NE(w.body.find("\"error\":\"" + s.code + "\""), std::string::npos) << w.body;
      // One token returns each second, so a limited client is told to wait 1 second. The other
      // refusals must not carry the header.
      EXPECT_EQ(w.Get("Retry-After"), s.status == 429 ? "1" : "");
    }
  }
}

// No public route but /health runs on the control pool, which /health and
// the admin routes keep to themselves: the frame serves the others as it
// serves explain.
TEST_F(HandlersTest, OnlyHealthAndAdminRoutesRunOnTheControlPool) {
  // The page and its script are routes just while the playground is on, so it has to be on for
  // them to be classified.
  srv->cfg.Playground = true;
  struct Case {
    std::string method, path;
    bool asPublic;
  };
  const Case cases[] = {
      {"GET", "/health", false},
      {"GET", "/v1/catalogs", false},
      {"PUT", "/v1/catalogs/shop", false},
      {"POST", "/v1/catalogs/shop/items", false},
      {"GET", "/metrics", false},
      {"POST", "/v1/catalogs/shop/explain", true},
      {"OPTIONS", "/v1/catalogs/shop/explain", true},
      {"GET", "/v1/catalogs/shop/attributes", true},
      {"OPTIONS", "/v1/catalogs/shop/attributes", true},
      {"GET", "/openapi.json", true},
      {"GET", "/", true},
      {"GET", "/orinthd.js", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Sending the admin key must not move a public route to the control pool, nor an admin route
    // off it: the route decides, not the caller.
    for (const bool admin : {false, true}) {
      Request req = makeReq(c.method, {}, "", admin ? decltype(req.headers){{"X-Admin-Key", "admin-secret"}}
                                                    : decltype(req.headers){});
      req.path = c.path;
      EXPECT_EQ(srv->admit(req, c.path).gated, c.asPublic);
    }
  }
}

TEST_F(HandlersTest, AttributesPreflightAllowsGet) {
  srv->cfg.AllowedOrigins = {"https://shop.example"};
  // The catalog named here does not exist, and the preflight still succeeds. A browser sends no
  // read key with a preflight, so the reply depends on the origin and not on the catalog.
  auto w = call(&Server::handleAttributesPreflight,
                makeReq("OPTIONS", {{"name", "any"}}, "", {{"Origin", "https://shop.example"}}));
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(w.Get("Access-Control-Allow-Headers"), "Content-Type, X-Orinth-Key");
  EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), "https://shop.example");
}

// A request through the route table, as the frame hands it over.
statusWriter route(Server& s, std::string method, std::string path,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req = makeReq(std::move(method), {}, "", std::move(headers));
  req.path = path;
  statusWriter w;
  // An empty step means that serveHTTP has already answered, with a redirect or an error for
  // example. Otherwise the step is run in full at once, without the quick attempt that the call
  // helper makes.
  if (auto step = s.serveHTTP(w, req, path)) step(w, false);
  // Comes after the step, so that the final status is recorded. The duration is a fixed number;
  // the metrics test expects it within the 0.0025 second bucket.
  s.logRequest(req, w.status, 1500);
  return w;
}

// The requests go through route, because the admin key is checked there and not in the handler,
// and because the counters need the logging step.
TEST_F(HandlersTest, MetricsNeedTheAdminKeyAndCountRequests) {
  EXPECT_EQ(route(*srv, "GET", "/metrics").status, 401);
  route(*srv, "GET", "/health");
  route(*srv, "GET", "/no/such/path");
  auto w = route(*srv, "GET", "/metrics", {{"Authorization", "Bearer admin-secret"}});
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // An unknown path is counted under route none with an empty method, so made-up paths and methods
  // do not add new label values. Counters that are still at zero are printed as well. The refused
  // request above shows up as a 401.
  for (const std::string line : {
           "orinthd_http_requests_total{method=\"GET\",route=\"/metrics\",status=\"401\"} 1\n",
           "orinthd_http_requests_total{method=\"GET\",route=\"/health\",status=\"200\"} 1\n",
           "orinthd_http_requests_total{method=\"\",route=\"none\",status=\"404\"} 1\n",
           "orinthd_http_request_duration_seconds_bucket{method=\"GET\",route=\"/health\",le=\"0.0025\"} 1\n",
           "orinthd_rate_limited_total{purpose=\"admin_key\"} 0\n",
           "orinthd_catalog_items{catalog=\"cfgcat\"} 0\n",
           "orinthd_feed_runs_total{catalog=\"fed\"} 0\n",
           "orinthd_open_connections 0\n",
       }) {
    EXPECT_NE(w.body.find(line), std::string::npos) << line << w.body;
  }
  // Feed metrics exist just for catalogs that have a feed, so cfgcat must have no such line, not
  // even with a value of zero.
  EXPECT_EQ(w.body.find("orinthd_feed_runs_total{catalog=\"cfgcat\"}"), std::string::npos);
}

// Takes the snapshots through failure, success and failure again, and checks that health and
// metrics tell the same story at each stage.
TEST_F(HandlersTest, FailingSnapshotPassesShowInHealthAndMetrics) {
  // mkdtemp writes the generated name into its argument, so the template has to be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/handlers-snap-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  Config cfg;
  cfg.AdminKey = "admin-secret";
  cfg.MaxConcurrentExplains = 1;
  cfg.DataDir = dir.string();
  auto s = Server::newWithClocks(std::move(cfg), std::make_shared<Logger>([](std::string_view) {}), [this] { return clock; });
  ASSERT_TRUE(s) << s.error().Msg();
  srv = std::move(*s);
  createShop();
  ASSERT_TRUE(srv->catalogs.SetSchema("other", kShop));
  auto healthBody = [&] { return call(&Server::handleHealth, makeReq("GET", {})).body; };
  auto metric = [&](const std::string& name) {
    const std::string body = call(&Server::handleMetrics, makeReq("GET", {})).body;
    // The newline before and the space after the name pin the match to a whole metric name at the
    // start of a line, so comment lines and longer names do not match. The value starts after
    // newline, name and space: with a match at 10 and a name of 3 characters it starts at 15.
    const auto at = body.find("\n" + name + " ");
    return at == std::string::npos ? std::string("absent") : body.substr(at + name.size() + 2, body.find('\n', at + 1) - at - name.size() - 2);
  };
  EXPECT_EQ(metric("orinthd_snapshot_last_success_timestamp_seconds"), "0");

  // A directory where the file belongs: the rename fails, whoever runs this.
  std::filesystem::create_directory(dir / "shop.gob");
  // One failing catalog makes the whole pass count as failed, even though the other one is
  // written.
  ASSERT_FALSE(srv->snaps.Snapshot());
  EXPECT_TRUE(std::filesystem::exists(dir / "other.gob"));  // the others are written
  std::string body = healthBody();
  EXPECT_NE(body.find("\"status\":\"ok\""), std::string::npos) << body;
  // The server still reports status ok, and the snapshot member gives the number of failing
  // catalogs. It has no lastOk yet because no pass has succeeded.
  EXPECT_NE(body.find("}},\"snapshot\":{\"failing\":1}}\n"), std::string::npos) << body;
  EXPECT_EQ(metric("orinthd_snapshot_pass_failures_total"), "1");
  EXPECT_EQ(metric("orinthd_snapshot_failing_catalogs"), "1");
  EXPECT_EQ(metric("orinthd_snapshot_last_success_timestamp_seconds"), "0");

  std::filesystem::remove(dir / "shop.gob");
  clock += 5s;
  ASSERT_TRUE(srv->snaps.Snapshot());
  // Whole seconds, as the metric and the timestamp show them. The clock started at 1000000 and
  // moved by 5, so this is 1000005.
  const auto okAt = std::chrono::floor<std::chrono::seconds>(clock.time_since_epoch()).count();
  // Once nothing is failing, the snapshot member disappears from the health reply altogether.
  EXPECT_EQ(healthBody().find("snapshot"), std::string::npos);
  EXPECT_EQ(metric("orinthd_snapshot_failing_catalogs"), "0");
  EXPECT_EQ(metric("orinthd_snapshot_last_success_timestamp_seconds"), std::to_string(okAt));

  // Failing again: the time of the last pass that wrote everything shows.
  ASSERT_TRUE(srv->catalogs.SetSchema("shop", Schema{{{"w", "numeric"}}}));
  // The successful pass left a regular file here. It has to go before a directory can take its
  // name and block the rename again.
  std::filesystem::remove(dir / "shop.gob");
  std::filesystem::create_directory(dir / "shop.gob");
  // Moves on to 1000010, so the check below can tell the last successful time from the time of
  // this failed pass.
  clock += 5s;
  ASSERT_FALSE(srv->snaps.Snapshot());
  body = healthBody();
  EXPECT_NE(body.find(",\"snapshot\":{\"lastOk\":\"" + formatRFC3339UTC(okAt) + "\",\"failing\":1}}\n"),
            std::string::npos)
      << body;
  // The counter adds up over the server's life, so the success in between has not reset it.
  EXPECT_EQ(metric("orinthd_snapshot_pass_failures_total"), "2");
  std::filesystem::remove_all(dir);
}

TEST_F(HandlersTest, PlaygroundRoutesExistOnlyWhenOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    // Flipped on a running server and effective for the next request, so the setting is looked up
    // per request and not fixed at construction.
    srv->cfg.Playground = on;
    auto page = route(*srv, "GET", "/");
    auto client = route(*srv, "GET", "/orinthd.js");
    auto post = route(*srv, "POST", "/");
    EXPECT_EQ(page.status, on ? 200 : 404);
    EXPECT_EQ(client.status, on ? 200 : 404);
    // With the playground on, the path exists but takes no POST, hence 405. With it off the path
    // must look like any unknown one, hence 404.
    EXPECT_EQ(post.status, on ? 405 : 404);
    if (on) {
      EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(client.Get("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
  // The loop ends with the playground switched on, so this request runs in that state.
  auto doc = route(*srv, "GET", "/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Get("Content-Type"), "application/json");
}

// A catalog name of "/ " decodes into a doubled slash: the router redirects
// before any route sees it, so the reply is 301 on every route with a name.
TEST_F(HandlersTest, AnEncodedSlashMakingADoubleSlashRedirects) {
  // The methods differ in whether the explain path accepts them, but the redirect comes first, so
  // the answer is the same for all three.
  for (const std::string method : {"OPTIONS", "POST", "GET"}) {
    SCOPED_TRACE(method);
    auto w = route(*srv, method, "/v1/catalogs/%2F%20/explain");
    EXPECT_EQ(w.status, 301);
    // The path decodes to two slashes and a space after catalogs. The doubled slash is merged into
    // one and the space is encoded again, which leaves %20 as the name in the new location.
    EXPECT_EQ(w.Get("Location"), "/v1/catalogs/%20/explain");
  }
}

}  // namespace
}  // namespace orinthd
