/*
 * Checks how an explain request travels from JSON text to reply, in process and without a socket.
 * The first tests call constraint conversion, the operator table and the reply encoder directly;
 * the later ones build a Server from a small config, fill its catalog and hand it requests made by
 * hand. Handler tests mostly go through one helper that runs the checks and then the gated step
 * the handler returns, comparing the quick answer with the full one. Expected replies are largely
 * exact strings, so member order, number formatting and the final newline are part of what is
 * pinned. The limits in the shared config and the prices in the shared items feed those strings,
 * so a change to either reaches many expectations.
 */
#include "server/api/explain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/api/server.hpp"
#include "server/base/format.hpp"
#include "server/catalog/registry_testing.hpp"
#include "server/catalog/test_items.hpp"

namespace orinthd {
namespace {

// The one origin that testConfig allows. The cross-origin tests send it to be accepted and vary
// its spelling to be refused.
constexpr std::string_view kOrigin = "https://shop.example";

// The limits here are repeated as literals in the tests: 24 constraints are accepted and 25
// refused, maxSize 6 is accepted and 7 refused, and a default size of 4 hides a relaxation with
// five members. With MaxExplainWork at 0 the queries below get their answers, while TooComplex
// sets it to 1 to provoke the refusal. Tests that need another value change their own copy.
Config testConfig() {
  Config c;
  c.MaxExplainBodyBytes = 1 << 16;
  c.MaxAdminBodyBytes = 1 << 20;
  c.MaxConstraints = 24;
  c.MaxExplainWork = 0;
  c.MaxExplainSize = 6;
  c.DefaultMinItemsSize = 4;
  c.MaxConcurrentExplains = 2;
  c.AllowedOrigins = {std::string(kOrigin)};
  c.AdminKey = "admin-secret-key";
  return c;
}

// One attribute of each kind word, so that a single schema reaches the numeric, text and set
// operator lists.
Schema shopSchema() {
  return Schema{{{"price", "numeric"}, {"color", "text"}, {"tags", "set"}}};
}

// One item of the shop schema; a NaN price is no price.
prepared shopItem(std::string id, double price, std::string color,
                  std::vector<std::string> tags = {}) {
  // Values are added in the order of shopSchema's attributes. An item without a price still gets a
  // price entry, holding an empty value, so the later entries keep their positions.
  resk::Item item;
  item.emplace_back("price", std::isnan(price) ? resk::Value{} : resk::Value{price});
  item.emplace_back("color", std::move(color));
  item.emplace_back("tags", std::move(tags));
  return prepared{std::move(id), std::move(item)};
}

// A server whose config defines the catalog "shop" (shopSchema) holding items.
std::unique_ptr<Server> shopServer(std::vector<prepared> items, Config cfg = testConfig()) {
  // cfg is this function's own copy, so a caller can build several servers from one config. A
  // ReadKey that the caller already set on "shop" stays, because only the Schema member is
  // assigned.
  cfg.Catalogs["shop"].Schema = shopSchema();
  // The wall clock is fixed at the epoch. The rate limit test depends on it: with time standing
  // still no allowance comes back between two requests, however slowly the test runs.
  auto s = Server::newWithClocks(std::move(cfg), nullptr,
                                 [] { return std::chrono::system_clock::time_point{}; });
  // gtest's ASSERT macros return without a value, so they cannot be used in a function that
  // returns one; hence EXPECT here and below.
  EXPECT_TRUE(s.has_value()) << s.error().Msg();
  auto st = (*s)->catalogs.find("shop");
  EXPECT_TRUE(st);
  // Items go straight into the store through upsertItems, which keeps the admin requests and their
  // body limit out of the explain tests.
  auto up = upsertItems((*s)->catalogs, *st, std::move(items));
  EXPECT_TRUE(up.has_value()) << up.error().Msg();
  return std::move(*s);
}

// Builds what the server's front end would otherwise deliver. No router runs here, so the catalog
// name is put into params by hand as well as into the path. Requests share one client address,
// which matters once a rate limit is set; a test that needs a second client overrides remoteAddr.
Request explainRequest(std::string_view body, std::string_view catalog = "shop") {
  Request req;
  req.method = "POST";
  req.path = "/v1/catalogs/" + std::string(catalog) + "/explain";
  req.remoteAddr = "192.0.2.7:4242";
  req.params = {{"name", std::string(catalog)}};
  // Reserving before assigning leaves at least 64 bytes of capacity behind the text, room of the
  // kind simdjson wants past the end of its input. Assigning first could end with a buffer that
  // fits the text exactly.
  req.body.reserve(body.size() + 64);
  req.body.assign(body);
  req.bodyCap = 1 << 16;
  return req;
}

// The reply body without its tookMs member, which varies from run to run.
std::string withoutTook(const std::string& body) {
  // The pattern takes in the comma before the member and the closing brace after it, and the
  // replacement puts the brace back, so the result is still valid JSON. It matches only while
  // tookMs is the last member. The newline that ends a handler reply is left in place, which is
  // why the expected strings end in one.
  static const std::regex took(R"(,"tookMs":[0-9.e+-]+\})");
  return std::regex_replace(body, took, "}");
}

// Runs the handler and, when it hands over a gated step, that step too, as
// the frame does once a gate slot is free: first only if it is quick, then
// in full. A quick reply must be the full one.
statusWriter explain(Server& s, Request req) {
  // The handler is called once per use of this helper even though the step may run twice. A test
  // that counts requests, such as the rate limit one, can therefore count calls of explain().
  statusWriter w;
  gatedStep step = s.handleExplain(w, req);
  // An empty step means that the checks have already written a refusal into w.
  if (!step) return w;
  // Copied before the step runs, so both replies start from the headers that the checks added,
  // such as the cross-origin ones, and the header lists can be compared whole.
  statusWriter full = w;
  if (!step(w, true)) {
    EXPECT_FALSE(w.wroteHeader) << "a step that declines writes nothing";
    // The same step is run again after declining, this time allowed to do the full work. Its
    // result is not needed, as the reply is in w.
    step(w, false);
    return w;
  }
  step(full, false);
  EXPECT_EQ(w.status, full.status);
  EXPECT_EQ(w.headers, full.headers);
  EXPECT_EQ(withoutTook(w.body), withoutTook(full.body));
  return w;
}

// Tells an absent header from one with an empty value. Get cannot do that: the tests below compare
// its result with "" where no header is expected.
bool hasHeader(const statusWriter& w, std::string_view name) {
  for (const auto& h : w.headers) {
    if (asciiIEqual(h.first, name)) return true;
  }
  return false;
}

// Builds the exact error body, newline included. Going through JSONWriter means that quotes inside
// a message, as in a quoted catalog name, are escaped the same way as other strings it writes.
std::string envelope(std::string_view code, std::string_view msg) {
  JSONWriter j;
  j.BeginObject().Key("error").String(code).Key("message").String(msg).EndObject();
  return j.str() + "\n";
}

// ---- constraint conversion -------------------------------------------------

TEST(ToConstraint, MessagesAndOperands) {
  struct Row {
    std::string constraint;  // one constraintIn as JSON
    std::string wantErr;     // empty: converts
  };
  // Rows that differ in one detail mark the borders between messages. A null operand counts as
  // missing, so "value":1 with "values":null converts, while "value":null alone is refused. An
  // absent list and an empty one get different messages. Attribute and operator names are
  // case-sensitive, so "Price" and "EQ" are unknown. An operator that exists but does not suit the
  // kind gets a message listing the valid ones in the order of the kind table.
  const Row rows[] = {
      {R"({"attr":"weight","op":"eq","value":1})", R"(unknown attribute "weight")"},
      {R"({"attr":"Price","op":"eq","value":1})", R"(unknown attribute "Price")"},
      {R"({"attr":"we\"ird","op":"eq","value":1})", R"(unknown attribute "we\"ird")"},
      {R"({"op":"eq","value":1})", R"(unknown attribute "")"},
      {R"({"attr":"price","op":"lt","value":1})", R"(unknown op "lt")"},
      {R"({"attr":"price","op":"EQ","value":1})", R"(unknown op "EQ")"},
      {R"({"attr":"price","op":"allOf","values":[1]})",
       R"(op "allOf" is not valid on the numeric attribute "price" (valid: [eq ne le ge in notIn]))"},
      {R"({"attr":"color","op":"le","value":"a"})",
       R"(op "le" is not valid on the text attribute "color" (valid: [eq ne in notIn]))"},
      {R"({"attr":"tags","op":"eq","value":"a"})",
       R"(op "eq" is not valid on the set attribute "tags" (valid: [allOf anyOf noneOf]))"},
      {R"({"attr":"price","op":"le","values":[1]})", R"(op "le" takes a single "value")"},
      {R"({"attr":"price","op":"le"})", R"(op "le" takes a single "value")"},
      {R"({"attr":"price","op":"le","value":null})", R"(op "le" takes a single "value")"},
      {R"({"attr":"price","op":"le","value":1,"values":[1]})", R"(op "le" takes a single "value")"},
      {R"({"attr":"price","op":"le","value":1,"values":null})", ""},
      {R"({"attr":"price","op":"le","value":"1"})", R"("value" must be a finite number)"},
      {R"({"attr":"price","op":"eq","value":true})", R"("value" must be a finite number)"},
      {R"({"attr":"price","op":"ne","value":[1]})", R"("value" must be a finite number)"},
      {R"({"attr":"price","op":"ge","value":{}})", R"("value" must be a finite number)"},
      {R"({"attr":"color","op":"eq","value":1})", R"("value" must be a string)"},
      {R"({"attr":"color","op":"ne","value":["a"]})", R"("value" must be a string)"},
      {R"({"attr":"color","op":"eq","value":""})", ""},
      {R"({"attr":"price","op":"in","value":1})", R"(op "in" takes "values" (a non-empty array))"},
      {R"({"attr":"price","op":"notIn"})", R"(op "notIn" takes "values" (a non-empty array))"},
      {R"({"attr":"price","op":"in","values":[1],"value":2})",
       R"(op "in" takes "values" (a non-empty array))"},
      {R"({"attr":"price","op":"in","values":[1],"value":null})", ""},
      {R"({"attr":"price","op":"in","values":[]})", R"("values" is empty)"},
      {R"({"attr":"price","op":"in","values":["1"]})", R"("values" must be an array of numbers)"},
      {R"({"attr":"price","op":"in","values":[1,true]})", R"("values" must be an array of numbers)"},
      {R"({"attr":"price","op":"in","values":5})", R"("values" must be an array of numbers)"},
      {R"({"attr":"price","op":"in","values":{}})", R"("values" must be an array of numbers)"},
      {R"({"attr":"color","op":"in","values":[1]})", R"("values" must be an array of strings)"},
      {R"({"attr":"color","op":"notIn","values":"a"})", R"("values" must be an array of strings)"},
      {R"({"attr":"color","op":"in","values":[]})", R"("values" is empty)"},
      {R"({"attr":"tags","op":"allOf","value":"a"})",
       R"(op "allOf" takes "values" (a non-empty array))"},
      {R"({"attr":"tags","op":"anyOf","values":[["a"]]})", R"("values" must be an array of strings)"},
      {R"({"attr":"tags","op":"noneOf","values":[]})", R"("values" is empty)"},
  };
  const Schema schema = shopSchema();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.constraint);
    // The decoded operands point into this parser's document, and a second parse would replace
    // that document. Each row therefore has its own parser, declared before the struct that refers
    // to it so that it is destroyed after it.
    simdjson::dom::parser parser;
    // The constraint is wrapped in a request body so that its operands come out of
    // decodeExplainIn, which is what turns a null or missing member into nullopt.
    const std::string body = R"({"constraints":[)" + row.constraint + "]}";
    auto root = parser.parse(body);
    ASSERT_EQ(root.error(), simdjson::SUCCESS);
    explainIn in;
    // Decoding has to succeed even for the rows that expect an error: an operand of the wrong JSON
    // type is accepted here and only refused by toConstraint, which knows the attribute's kind.
    ASSERT_TRUE(decodeExplainIn(root.value(), in).has_value());
    ASSERT_EQ(in.Constraints.size(), 1u);
    const constraintIn& c = in.Constraints[0];
    auto got = toConstraint(schema, c.Attr, c.Op, c.Value, c.Values);
    if (row.wantErr.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Msg();
    } else {
      // Stops the test if the conversion succeeded, because the next line reads the error.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Msg(), row.wantErr);
    }
  }
}

TEST(ToConstraint, FillsTheOperandOfItsKind) {
  const Schema schema = shopSchema();
  simdjson::dom::parser parser;
  // The order matters: the expectations below address the converted constraints by their position
  // in this list.
  const std::string body = R"({"constraints":[
      {"attr":"price","op":"ge","value":-1.5e3},
      {"attr":"price","op":"notIn","values":[1,null,2.5]},
      {"attr":"color","op":"eq","value":"red"},
      {"attr":"color","op":"in","values":["a",null]},
      {"attr":"tags","op":"noneOf","values":["x"]}]})";
  auto root = parser.parse(body);
  ASSERT_EQ(root.error(), simdjson::SUCCESS);
  explainIn in;
  ASSERT_TRUE(decodeExplainIn(root.value(), in).has_value());
  std::vector<resk::Constraint> cs;
  for (const auto& c : in.Constraints) {
    auto got = toConstraint(schema, c.Attr, c.Op, c.Value, c.Values);
    ASSERT_TRUE(got.has_value()) << got.error().Msg();
    cs.push_back(*got);
  }
  EXPECT_EQ(cs[0].Op, resk::OpGe);
  EXPECT_EQ(cs[0].Num, -1500);
  EXPECT_EQ(cs[1].Op, resk::OpNotIn);
  // A null inside a list is not refused but becomes the zero value of the element type:
  // [1,null,2.5] gives 1, 0, 2.5, and in the text list below ["a",null] gives "a" and "".
  EXPECT_EQ(cs[1].Nums, (std::vector<double>{1, 0, 2.5}));
  EXPECT_EQ(cs[2].Op, resk::OpEq);
  EXPECT_EQ(cs[2].Text, "red");
  EXPECT_EQ(cs[3].Texts, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(cs[4].Op, resk::OpNoneOf);
  EXPECT_EQ(cs[4].Attr, "tags");
  EXPECT_EQ(cs[4].Texts, (std::vector<std::string>{"x"}));
}

// One accepted and one refused operator for each kind word. The last line covers a word that is
// not in the table, which allows nothing, not even an operator that two of the kinds share.
TEST(OpAllowed, FollowsTheKindTable) {
  EXPECT_TRUE(opAllowed("numeric", "notIn"));
  EXPECT_FALSE(opAllowed("numeric", "anyOf"));
  EXPECT_TRUE(opAllowed("text", "ne"));
  EXPECT_FALSE(opAllowed("text", "ge"));
  EXPECT_TRUE(opAllowed("set", "noneOf"));
  EXPECT_FALSE(opAllowed("set", "in"));
  EXPECT_FALSE(opAllowed("other", "eq"));
}

// ---- reply ---------------------------------------------------------

TEST(ExplainReply, ClearHasNoValueAndAdaptAlwaysHasOne) {
  // The analysis is filled in by hand, so the encoder is tested apart from the engine and the
  // numbers need not agree with each other. In a change such as {2, true, 0, 0.5} the fields are
  // the constraint's index, whether it is adapted instead of cleared, the new value and the cost.
  resk::Analysis a;
  a.Matching = 1;
  a.GRS.push_back({.Changes = {{0, false, 0, 1}, {2, true, 0, 0.5}}, .Results = 3, .Cost = 1.5});
  a.MCS.push_back({{0, 2}, {{0, false, 0, 1}, {2, true, 0, 0.25}}});
  // The default request has no locked constraint and asks for no extra part, so neither
  // "relaxable" nor the optional members may appear. The adapted value is 0 on purpose: it has to
  // be written, while the 0 stored in the cleared change must not be.
  const std::string got = encodeExplain(a, 7, explainIn{}, {}, itemFacts{}, 0);
  EXPECT_EQ(got,
            R"({"items":7,"matching":1,"success":false,"relaxations":[{"changes":[)"
            R"({"constraint":0,"action":"clear","cost":1},)"
            R"({"constraint":2,"action":"adapt","value":0,"cost":0.5}],"results":3,"cost":1.5}],)"
            R"("conflicts":[{"constraints":[0,2],"local":[{"constraint":0,"action":"clear","cost":1},)"
            R"({"constraint":2,"action":"adapt","value":0,"cost":0.25}]}],"tookMs":0})");
}

TEST(ExplainReply, EmptyListsAreArrays) {
  resk::Analysis a;
  a.Matching = 4;
  a.Success = true;
  // Without results both lists are still present, as [], so a client can loop over them without a
  // check. The encoder itself adds no newline at the end.
  EXPECT_EQ(encodeExplain(a, 4, explainIn{}, {}, itemFacts{}, 0.123),
            R"({"items":4,"matching":4,"success":true,"relaxations":[],"conflicts":[],"tookMs":0.123})");
}

// ---- cross-origin ----------------------------------------------------------

TEST(Cors, OriginsAreComparedByteForByte) {
  struct Row {
    std::string origin;
    bool allowed;
  };
  // Each refused row differs from the allowed origin in one respect that a URL comparison might
  // forgive: the case of scheme or host, a trailing slash, the default port written out. The last
  // one changes the scheme.
  const Row rows[] = {
      {"https://shop.example", true},
      {"HTTPS://shop.example", false},
      {"https://Shop.example", false},
      {"https://shop.example/", false},
      {"https://shop.example:443", false},
      {"http://shop.example", false},
  };
  auto s = shopServer({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin);
    EXPECT_EQ(s->originAllowed(row.origin), row.allowed);
    Request req = explainRequest("{}");
    req.headers = {{"Origin", row.origin}};
    statusWriter w;
    EXPECT_EQ(s->cors(w, req), row.allowed);
    // Vary is expected on the refusal too, since that reply also depends on the Origin header and
    // a shared cache must not hand it to another origin.
    EXPECT_EQ(w.Get("Vary"), "Origin");
    if (row.allowed) {
      // When it returns true, cors has only added headers and the reply is still open for the
      // handler. When it returns false, the 403 is complete and nothing more should be written.
      EXPECT_FALSE(w.wroteHeader);
      EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), row.origin);
    } else {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body,
                envelope("origin_not_allowed", "origin " + quote(row.origin) + " is not allowed"));
      EXPECT_FALSE(hasHeader(w, "Access-Control-Allow-Origin"));
    }
  }
}

TEST(Cors, WithoutOriginTheHeadersAreUntouched) {
  auto s = shopServer({});
  statusWriter w;
  w.Add("Vary", "Accept");
  EXPECT_TRUE(s->cors(w, explainRequest("{}")));
  // Only the header that the test added itself is there: without an Origin, cors lets the request
  // pass and does not even add Vary.
  EXPECT_EQ(w.headers.size(), 1u);

  statusWriter empty;
  Request req = explainRequest("{}");
  // An Origin header that is present but empty is treated like an absent one, not as an unlisted
  // origin.
  req.headers = {{"Origin", ""}};
  EXPECT_TRUE(s->cors(empty, req));
  EXPECT_TRUE(empty.headers.empty());
}

TEST(Cors, VaryIsAddedAfterExistingValues) {
  auto s = shopServer({});
  statusWriter w;
  w.Add("Vary", "Accept");
  Request req = explainRequest("{}");
  req.headers = {{"Origin", std::string(kOrigin)}};
  EXPECT_TRUE(s->cors(w, req));
  // Checked with ASSERT because the next lines index the list. The new Vary is a header of its own
  // right after the existing one; the old value is neither replaced nor joined with it.
  ASSERT_GE(w.headers.size(), 2u);
  EXPECT_EQ(w.headers[0], (std::pair<std::string, std::string>{"Vary", "Accept"}));
  EXPECT_EQ(w.headers[1], (std::pair<std::string, std::string>{"Vary", "Origin"}));
}

// An empty list allows nobody. It does not mean that no restriction applies: even the origin that
// testConfig normally lists gets 403.
TEST(Cors, EmptyListRefusesEveryOrigin) {
  Config cfg = testConfig();
  cfg.AllowedOrigins.clear();
  auto s = shopServer({}, cfg);
  Request req = explainRequest("{}");
  req.headers = {{"Origin", std::string(kOrigin)}};
  statusWriter w;
  EXPECT_FALSE(s->cors(w, req));
  EXPECT_EQ(w.status, 403);
}

TEST(Preflight, Headers) {
  struct Row {
    std::string name;
    std::string origin;  // empty: no Origin header
    std::string catalog;
    int status;
  };
  // A missing catalog and an invalid catalog name still get 204, so the preflight does not depend
  // on the catalog; those errors belong to the POST that follows. Only the unlisted origin is
  // refused.
  const Row rows[] = {
      {"listed origin", std::string(kOrigin), "shop", 204},
      {"missing catalog", std::string(kOrigin), "nothing-here", 204},
      {"invalid catalog name", std::string(kOrigin), "Not Valid", 204},
      {"no origin", "", "shop", 204},
      {"unlisted origin", "https://evil.example", "shop", 403},
  };
  auto s = shopServer({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Request req = explainRequest("", row.catalog);
    req.method = "OPTIONS";
    if (!row.origin.empty()) req.headers = {{"Origin", row.origin}};
    statusWriter w;
    s->handlePreflight(w, req);
    EXPECT_EQ(w.status, row.status);
    EXPECT_EQ(w.Get("Vary"), row.origin.empty() ? "" : "Origin");
    if (row.status == 204) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(hasHeader(w, "Content-Type"));
      EXPECT_EQ(w.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
      EXPECT_EQ(w.Get("Access-Control-Allow-Headers"), "Content-Type, X-Orinth-Key");
      EXPECT_EQ(w.Get("Access-Control-Max-Age"), "600");
      // For the row without an Origin this compares with "", which is what Get gives for an absent
      // header.
      EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), row.origin);
    } else {
      // A refused preflight must not name any method or origin, otherwise the reply would
      // contradict its status.
      EXPECT_FALSE(hasHeader(w, "Access-Control-Allow-Methods"));
      EXPECT_FALSE(hasHeader(w, "Access-Control-Allow-Origin"));
    }
  }
}

// ---- the explain handler ---------------------------------------------------

// Five items: one priced 80 in blue, the rest red, priced 150, 120, 300 and
// one without a price.
std::vector<prepared> fiveItems() {
  // The prices run from 80 to 300, and the span of 220 is the divisor of the adapt costs expected
  // below, so moving either end changes those numbers. Only b has both tags, and c and e have
  // none, which the tests on tag constraints rely on.
  const double none = std::nan("");
  return {shopItem("a", 80, "blue", {"wifi"}), shopItem("b", 150, "red", {"wifi", "gps"}),
          shopItem("c", 120, "red"), shopItem("d", 300, "red", {"gps"}),
          shopItem("e", none, "red")};
}

// Several rows carry two faults to fix which check comes first: too many constraints before
// negative numbers, negative numbers before order, and order before maxSize. Clients see only the
// first fault, so reordering the checks changes replies.
TEST(HandleExplain, RefusalsInCheckOrder) {
  struct Row {
    std::string name;
    std::string catalog;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // Holds a negative minItems besides 25 constraints, one above the limit. The constraints are
  // empty objects that would not convert either, so the expected message shows that the count is
  // checked first.
  std::string tooMany = R"({"minItems":-1,"constraints":[)";
  for (int i = 0; i < 25; ++i) tooMany += std::string(i ? "," : "") + "{}";
  tooMany += "]}";
  std::string atLimit = R"({"constraints":[)";
  // Exactly 24 valid constraints, the largest number that still passes.
  for (int i = 0; i < 24; ++i) atLimit += std::string(i ? "," : "") + R"({"attr":"price","op":"ge","value":0})";
  atLimit += "]}";
  // An empty message means that only the error code is compared, and an empty code means success.
  // Numbers are treated by their use: minItems must fit a 64-bit integer, while an operand of 1e20
  // is read as a double and accepted. An operand of 1e400 is refused later, as a bad constraint,
  // but a weight of 1e400 is already bad JSON. A body of null counts as an empty request.
  const Row rows[] = {
      {"invalid name", "Shop!", "{}", 400, "bad_name", ""},
      {"no catalog", "gone", "{}", 404, "no_catalog", R"(no catalog "gone")"},
      {"empty body", "shop", "", 400, "bad_json", ""},
      {"unknown member", "shop", R"({"limit":3})", 400, "bad_json", ""},
      {"unknown constraint member", "shop", R"({"constraints":[{"attr":"price","val":1}]})", 400,
       "bad_json", ""},
      {"fractional minItems", "shop", R"({"minItems":1.5})", 400, "bad_json", ""},
      {"minItems as a string", "shop", R"({"minItems":"2"})", 400, "bad_json", ""},
      {"order as a number", "shop", R"({"order":1})", 400, "bad_json", ""},
      {"number beyond float64", "shop",
       R"({"constraints":[{"attr":"price","op":"le","value":1e400}]})", 400, "bad_constraint",
       R"(constraint 0: "value" must be a finite number)"},
      {"list number beyond float64", "shop",
       R"({"constraints":[{"attr":"price","op":"in","values":[1,-1e999]}]})", 400, "bad_constraint",
       R"(constraint 0: "values" must be an array of numbers)"},
      {"minItems beyond 64 bits", "shop", R"({"minItems":18446744073709551616})", 400, "bad_json",
       "invalid JSON: minItems: number 1.8446744073709552e+19 is out of the 64-bit integer range"},
      {"minItems beyond float64", "shop", R"({"minItems":1e400})", 400, "bad_json",
       "invalid JSON: minItems: number 1e400 is out of the 64-bit integer range"},
      {"operand beyond 64 bits", "shop",
       R"({"constraints":[{"attr":"price","op":"le","value":-9223372036854775809}],"x":100000000000000000000})",
       400, "bad_json", R"(invalid JSON: unknown member "x")"},
      {"operand beyond 64 bits reads as a double", "shop",
       R"({"constraints":[{"attr":"price","op":"ge","value":100000000000000000000}]})", 200, "", ""},
      {"too many constraints first", "shop", tooMany, 400, "too_many_constraints",
       "25 constraints, the maximum is 24"},
      {"negative minItems", "shop", R"({"minItems":-1,"order":"x"})", 400, "bad_options",
       "minItems and maxSize must not be negative"},
      {"negative maxSize", "shop", R"({"maxSize":-1})", 400, "bad_options",
       "minItems and maxSize must not be negative"},
      {"order letter case", "shop", R"({"order":"Cost","maxSize":7})", 400, "bad_options",
       R"(order must be "cost" or "canonical")"},
      {"maxSize above the limit", "shop", R"({"maxSize":7})", 400, "bad_options",
       "maxSize is at most 6"},
      {"bad constraint names its position", "shop",
       R"({"constraints":[{"attr":"price","op":"le","value":1},{"attr":"price","op":"le","values":[1]}]})",
       400, "bad_constraint", R"(constraint 1: op "le" takes a single "value")"},
      {"catalog smaller than minItems", "shop", R"({"minItems":9})", 422, "cannot_explain",
       "the catalog has 5 items, fewer than MinItems = 9: nothing can be relaxed"},
      {"maxSize at the limit", "shop", R"({"maxSize":6,"order":"canonical"})", 200, "", ""},
      {"constraints at the limit", "shop", atLimit, 200, "", ""},
      {"member names fold case", "shop", R"({"MinItems":2,"ORDER":"cost","Constraints":null})",
       200, "", ""},
      {"locked as a string", "shop",
       R"({"constraints":[{"attr":"price","op":"le","value":1,"locked":"yes"}]})", 400, "bad_json", ""},
      {"weight as a string", "shop",
       R"({"constraints":[{"attr":"price","op":"le","value":1,"weight":"2"}]})", 400, "bad_json", ""},
      {"weight beyond float64", "shop",
       R"({"constraints":[{"attr":"price","op":"le","value":1,"weight":1e400}]})", 400, "bad_json", ""},
      {"zero weight", "shop",
       R"({"constraints":[{"attr":"price","op":"le","value":1},{"attr":"price","op":"le","value":1,"weight":0}]})",
       400, "bad_options", "constraint 1: weight must be a positive number of at most 1000000"},
      {"negative weight", "shop", R"({"constraints":[{"attr":"price","op":"le","value":1,"weight":-2}]})",
       400, "bad_options", "constraint 0: weight must be a positive number of at most 1000000"},
      // Two such weights would sum to an infinite cost, which JSON cannot hold.
      {"weight above the limit", "shop",
       R"({"constraints":[{"attr":"price","op":"le","value":1,"weight":1.7e308}]})", 400, "bad_options",
       "constraint 0: weight must be a positive number of at most 1000000"},
      {"weight at the limit", "shop", R"({"constraints":[{"attr":"price","op":"le","value":1,"weight":1e6}]})",
       200, "", ""},
      {"small weight", "shop", R"({"constraints":[{"attr":"price","op":"le","value":1,"weight":1e-9}]})",
       200, "", ""},
      {"preview above the limit", "shop", R"({"preview":21})", 400, "bad_options",
       "preview must be between 0 and 20"},
      {"negative preview", "shop", R"({"preview":-1})", 400, "bad_options",
       "preview must be between 0 and 20"},
      {"preview at the limit", "shop", R"({"preview":20})", 200, "", ""},
      {"preview as a boolean", "shop", R"({"preview":true})", 400, "bad_json", ""},
      {"whyNot above the limit", "shop",
       R"({"whyNot":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17","18","19","20","21"]})",
       400, "bad_options", "whyNot holds at most 20 ids"},
      {"whyNot of numbers", "shop", R"({"whyNot":[1]})", 400, "bad_json", ""},
      {"partial as a number", "shop", R"({"partial":1})", 400, "bad_json", ""},
      {"every asked part", "shop",
       R"({"withoutCounts":true,"preview":3,"members":true,"pareto":true,"whyNot":["a"],"partial":true})",
       200, "", ""},
      {"null body", "shop", "null", 200, "", ""},
  };
  // One server answers all rows, which works because the requests change nothing in the catalog
  // and testConfig sets no rate limit.
  auto s = shopServer(fiveItems());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    statusWriter w = explain(*s, explainRequest(row.body, row.catalog));
    EXPECT_EQ(w.status, row.status) << w.body;
    EXPECT_EQ(w.Get("Content-Type"), "application/json");
    // Successful rows end here; only their status and content type matter.
    if (row.code.empty()) continue;
    EXPECT_NE(w.body.find(R"("error":")" + row.code + "\""), std::string::npos) << w.body;
    if (!row.message.empty()) {
      EXPECT_EQ(w.body, envelope(row.code, row.message));
    }
  }
}

TEST(HandleExplain, AskedPartsOnlyWhenAsked) {
  // price le 100, color eq red (locked), tags allOf wifi, gps. Item a
  // violates the colour and the tags, b only the price, c, d and e the price
  // and the tags. Clearing colour is not allowed, so adapting the price to
  // b's 150 is the one relaxation.
  auto s = shopServer(fiveItems());
  // Shared by both requests below, so that any difference between the replies comes from the asked
  // parts alone.
  const std::string cs =
      R"("constraints":[{"attr":"price","op":"le","value":100},{"attr":"color","op":"eq","value":"red","locked":true},)"
      R"({"attr":"tags","op":"allOf","values":["wifi","gps"]}])";
  // The ids in whyNot are deliberately unsorted and include one that no item has. The reply lists
  // them in the order sent and marks the unknown id as not found instead of failing.
  statusWriter w = explain(*s, explainRequest("{" + cs +
                                              R"(,"withoutCounts":true,"preview":2,"members":true,"pareto":true,)"
                                              R"("whyNot":["c","zz","a"],"partial":true})"));
  ASSERT_EQ(w.status, 200) << w.body;
  // withoutCounts is [1,0,0]: without the price bound b matches, while leaving out the colour or
  // the tags admits nothing. For c the change costs 20/220 for moving the price to 120 plus 1 for
  // clearing the tags, 1.0909 in all. Item a violates the locked colour, so its entry has
  // violations but no change.
  EXPECT_EQ(withoutTook(w.body),
            R"({"items":5,"matching":0,"success":false,"withoutCounts":[1,0,0],"preview":[],)"
            R"("relaxations":[{"changes":[{"constraint":0,"action":"adapt","value":150,"cost":0.22727272727272727}],)"
            R"("results":1,"cost":0.22727272727272727,"preview":["b"],"members":[],"pareto":[]}],)"
            R"("conflicts":[{"constraints":[0,1],"local":[{"constraint":0,"action":"adapt","value":120,)"
            R"("cost":0.09090909090909091}],"relaxable":true},{"constraints":[0,2],"local":[)"
            R"({"constraint":0,"action":"adapt","value":150,"cost":0.22727272727272727},)"
            R"({"constraint":2,"action":"clear","cost":1}],"relaxable":true}],)"
            R"("whyNot":[{"id":"c","found":true,"violations":[{"constraint":0,"value":120,"distance":20},)"
            R"({"constraint":2,"value":[]}],"change":{"changes":[{"constraint":0,"action":"adapt","value":120,)"
            R"("cost":0.09090909090909091},{"constraint":2,"action":"clear","cost":1}],"results":1,)"
            R"("cost":1.0909090909090908}},{"id":"zz","found":false},)"
            R"({"id":"a","found":true,"violations":[{"constraint":1,"value":"blue"},{"constraint":2,"value":["wifi"]}]}],)"
            R"("complete":true})"
            "\n");

  // The same question without the asked parts is answered as always.
  statusWriter plain = explain(*s, explainRequest("{" + cs + "}"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body.find("preview"), std::string::npos) << plain.body;
  // "relaxable" is not an asked part. It appears because a constraint is locked, so it is in the
  // plain reply too.
  EXPECT_NE(plain.body.find(R"("relaxable":true)"), std::string::npos) << plain.body;
}

TEST(HandleExplain, LockedConflictsAndWeights) {
  // Only item x is blue and cheap: each constraint alone is a conflict.
  std::vector<prepared> items = {shopItem("x", 50, "blue"), shopItem("y", 500, "red")};
  auto s = shopServer(items);
  // Two items are needed and there are only two, so y has to be let in. It violates both
  // constraints and the colour is locked, which leaves no relaxation at all.
  statusWriter w = explain(
      *s, explainRequest(R"({"minItems":2,"constraints":[{"attr":"color","op":"eq","value":"blue","locked":true},)"
                         R"({"attr":"price","op":"le","value":100,"weight":3}]})"));
  ASSERT_EQ(w.status, 200) << w.body;
  // The conflict on the locked colour has no local change and is not relaxable. The price would
  // have to rise to 500, the column's largest value, so it is cleared; the clear cost of 1 times
  // the weight of 3 gives 3.
  EXPECT_EQ(withoutTook(w.body),
            R"({"items":2,"matching":1,"success":false,"relaxations":[],"conflicts":[)"
            R"({"constraints":[0],"local":[],"relaxable":false},)"
            R"({"constraints":[1],"local":[{"constraint":1,"action":"clear","cost":3}],"relaxable":true}]})"
            "\n");
}

TEST(HandleExplain, MemberRemovalsOfAnAllOf) {
  // Clearing the tags admits four red items; leaving out nfc alone admits b.
  auto s = shopServer(fiveItems());
  statusWriter w = explain(
      *s, explainRequest(R"({"members":true,"constraints":[{"attr":"color","op":"eq","value":"red"},)"
                         R"({"attr":"tags","op":"allOf","values":["wifi","gps","nfc"]},)"
                         R"({"attr":"color","op":"in","values":["red","green"]}]})"));
  ASSERT_EQ(w.status, 200) << w.body;
  // Four results come from clearing the whole tag constraint. The finer suggestion keeps wifi and
  // gps, which b has, and so gives one result. Both colour constraints hold for the red items and
  // get no entry in members.
  EXPECT_NE(w.body.find(R"("results":4,"cost":1,"members":[{"constraint":1,"remove":[{"values":["nfc"],"results":1}]}]})"),
            std::string::npos)
      << w.body;
}

TEST(HandleExplain, RefusedBeforeTheGateLeavesNoGatedStep) {
  auto s = shopServer(fiveItems());
  statusWriter w;
  Request req = explainRequest(R"({"maxSize":7})");
  // An empty step and a finished 400 go together: a request refused by the checks never has to
  // wait for a gate slot.
  EXPECT_FALSE(s->handleExplain(w, req));
  EXPECT_EQ(w.status, 400);

  statusWriter ok;
  Request good = explainRequest("{}");
  // The opposite case: a valid request gives a step and leaves the reply unwritten, since the
  // answer comes only from running the step.
  EXPECT_TRUE(s->handleExplain(ok, good));
  EXPECT_FALSE(ok.wroteHeader);
}

TEST(HandleExplain, QuickOnlyWhenCountingAnswers) {
  auto s = shopServer(fiveItems());
  // Whether the step answers when asked to be quick; the reply is checked
  // against the full one by explain().
  const auto quick = [&](const std::string& body) {
    statusWriter w;
    Request req = explainRequest(body);
    gatedStep step = s->handleExplain(w, req);
    // EXPECT is used because the lambda returns a value. The return line tests the step again, as
    // calling an empty one would throw.
    EXPECT_TRUE(step) << w.body;
    return step && step(w, true);
  };
  // Matches the four items that have a price. The unpriced one violates the bound, so 4 is the
  // largest minItems that counting alone can satisfy, and 5 is the first that needs the groups.
  const std::string cheap = R"("constraints":[{"attr":"price","op":"le","value":1000}])";
  // The last body has an operand that does not convert. It still gets a step, and that step can
  // answer quickly, because reporting a bad constraint needs no analysis. An option sent as false
  // counts as not asked for.
  for (const std::string& body : {"{" + cheap + "}", "{" + cheap + R"(,"minItems":4,"members":false})",
                                 std::string(R"({"constraints":[{"attr":"price","op":"in","values":["x"]}]})")}) {
    EXPECT_TRUE(quick(body)) << body;
    explain(*s, explainRequest(body));
  }
  // Too few match, or more is asked than the count: the groups are needed.
  for (const std::string& body : {"{" + cheap + R"(,"minItems":5})", "{" + cheap + R"(,"preview":1})",
                                 "{" + cheap + R"(,"members":true})", "{" + cheap + R"(,"whyNot":["a"]})"}) {
    // Declining is the right result here, not a failure; explain() then repeats the request and
    // runs the step in full.
    EXPECT_FALSE(quick(body)) << body;
    explain(*s, explainRequest(body));
  }

}

TEST(HandleExplain, InPlaceWorkWaitsForNoWriter) {
  // The checks, read key included, and a quick step run on a connection's
  // own thread: a write holding the store must not stall them.
  Config cfg = testConfig();
  cfg.Catalogs["shop"].ReadKey = "reader-key-1";
  auto s = shopServer(fiveItems(), cfg);
  std::shared_ptr<store> st = s->catalogs.find("shop");
  // Two one-way signals: locked tells the test that the writer holds the store, done tells the
  // writer to let go. Sleeping instead would make the outcome depend on timing.
  std::promise<void> locked, done;
  // Locking and unlocking both happen on this thread, since a mutex has to be released by the
  // thread that took it.
  std::thread writer([&] {
    registryTesting::lockStore(*st);
    locked.set_value();
    done.get_future().wait();
    registryTesting::unlockStore(*st);
  });
  // Without this wait the handler could run before the lock is taken, and the test would pass
  // without testing anything.
  locked.get_future().wait();
  statusWriter refused;
  Request keyless = explainRequest("{}");
  // The 401 arrives while the store is still locked, so the read key is checked without waiting
  // for the store. If it did wait, the test would hang here, as the writer is released only
  // further down.
  EXPECT_FALSE(s->handleExplain(refused, keyless));
  EXPECT_EQ(refused.status, 401);
  statusWriter w;
  Request req = explainRequest("{}");
  req.headers = {{"X-Orinth-Key", "reader-key-1"}};
  gatedStep step = s->handleExplain(w, req);
  ASSERT_TRUE(step);
  // With the store held, a quick step reports that it cannot answer instead of blocking, and
  // leaves the reply untouched so that it can be tried again.
  EXPECT_FALSE(step(w, true));
  EXPECT_FALSE(w.wroteHeader);
  done.set_value();
  // Joining guarantees that the store is unlocked before the step is tried again. The same step
  // object then succeeds, so declining has not used it up.
  writer.join();
  EXPECT_TRUE(step(w, true));
  EXPECT_EQ(w.status, 200) << w.body;
}

TEST(HandleExplain, NoConstraintsMatchEveryItem) {
  auto s = shopServer(fiveItems());
  // minItems equals the size of the catalog, the largest value that can still succeed.
  statusWriter w = explain(*s, explainRequest(R"({"constraints":[],"minItems":5})"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(withoutTook(w.body),
            R"({"items":5,"matching":5,"success":true,"relaxations":[],"conflicts":[]})"
            "\n");
  // The comparison above removes tookMs, so its presence is checked separately.
  EXPECT_NE(w.body.find(R"("tookMs":)"), std::string::npos);
}

TEST(HandleExplain, AdaptsAnAtMostBound) {
  // price le 100 and color eq red: the blue item at 80 violates only the
  // colour; the red ones at 150, 120, 300 and the unpriced one only the
  // price. Two items needed: the price bound widens to 150 (cost 50/220 of
  // the 80..300 range) and lets 150 and 120 through.
  auto s = shopServer(fiveItems());
  statusWriter w = explain(
      *s, explainRequest(R"({"minItems":2,"constraints":[{"attr":"price","op":"le","value":100},)"
                         R"({"attr":"color","op":"eq","value":"red"}]})"));
  ASSERT_EQ(w.status, 200) << w.body;
  // The two adapted values differ because a conflict is judged without the other constraints. For
  // the price alone, 120 is enough: a at 80 and c at 120 make two items. The relaxation must also
  // keep the colour, which rules out a, so it has to reach b at 150. The colour alone matches four
  // items and is therefore no conflict.
  EXPECT_EQ(withoutTook(w.body),
            R"({"items":5,"matching":0,"success":false,"relaxations":[{"changes":[)"
            R"({"constraint":0,"action":"adapt","value":150,"cost":0.22727272727272727}],)"
            R"("results":2,"cost":0.22727272727272727}],"conflicts":[{"constraints":[0],"local":[)"
            R"({"constraint":0,"action":"adapt","value":120,"cost":0.09090909090909091}]}]})"
            "\n");
}

TEST(HandleExplain, ClearsWhenTheBoundReachesTheLargestValue) {
  // Three items needed: the third smallest price within reach is 300, the
  // column's largest, so price is cleared and all four red items match.
  auto s = shopServer(fiveItems());
  statusWriter w = explain(
      *s, explainRequest(R"({"minItems":3,"constraints":[{"attr":"price","op":"le","value":100},)"
                         R"({"attr":"color","op":"eq","value":"red"}]})"));
  ASSERT_EQ(w.status, 200) << w.body;
  // A bound of 300 would give three results. Clearing gives four because it also admits the item
  // without a price, which no bound can reach.
  EXPECT_NE(w.body.find(R"("relaxations":[{"changes":[{"constraint":0,"action":"clear","cost":1}],)"
                        R"("results":4,"cost":1}])"),
            std::string::npos)
      << w.body;
}

TEST(HandleExplain, TwoConstraintsEachViolatedByOneItem) {
  // Item x violates only A (color), item y only B (tags).
  std::vector<prepared> items = {shopItem("x", 1, "blue", {"gps"}),
                                 shopItem("y", 2, "red", {"wifi"})};
  // Used with three sets of options below; only minItems, maxSize and order change the answer.
  const std::string cs =
      R"("constraints":[{"attr":"color","op":"eq","value":"red"},{"attr":"tags","op":"allOf","values":["gps"]}])";
  auto s = shopServer(items);

  statusWriter one = explain(*s, explainRequest("{" + cs + "}"));
  ASSERT_EQ(one.status, 200) << one.body;
  // One item is enough, and each constraint alone lets one through, so only the pair is a conflict
  // and clearing either side resolves it.
  EXPECT_EQ(withoutTook(one.body),
            R"({"items":2,"matching":0,"success":false,"relaxations":[)"
            R"({"changes":[{"constraint":0,"action":"clear","cost":1}],"results":1,"cost":1},)"
            R"({"changes":[{"constraint":1,"action":"clear","cost":1}],"results":1,"cost":1}],)"
            R"("conflicts":[{"constraints":[0,1],"local":[{"constraint":0,"action":"clear","cost":1},)"
            R"({"constraint":1,"action":"clear","cost":1}]}]})"
            "\n");

  statusWriter two = explain(*s, explainRequest(R"({"minItems":2,"order":"canonical",)" + cs + "}"));
  ASSERT_EQ(two.status, 200) << two.body;
  // With both items needed, each constraint alone already leaves too few and is a conflict by
  // itself. The only relaxation has to clear both, at a cost of 1 + 1 = 2.
  EXPECT_EQ(withoutTook(two.body),
            R"({"items":2,"matching":0,"success":false,"relaxations":[)"
            R"({"changes":[{"constraint":0,"action":"clear","cost":1},{"constraint":1,"action":"clear","cost":1}],)"
            R"("results":2,"cost":2}],"conflicts":[)"
            R"({"constraints":[0],"local":[{"constraint":0,"action":"clear","cost":1}]},)"
            R"({"constraints":[1],"local":[{"constraint":1,"action":"clear","cost":1}]}]})"
            "\n");

  // Only two-member relaxation sets, and at most one member allowed.
  statusWriter capped = explain(*s, explainRequest(R"({"minItems":2,"maxSize":1,)" + cs + "}"));
  ASSERT_EQ(capped.status, 200) << capped.body;
  // The size limit removes the relaxation but not the explanation: the conflicts are still
  // reported.
  EXPECT_NE(capped.body.find(R"("success":false,"relaxations":[],"conflicts":[{)"),
            std::string::npos)
      << capped.body;
}

TEST(HandleExplain, AdaptToZeroKeepsItsValue) {
  // The second item gives the column a range, -5 to 0, and keeps 0 from being its smallest value.
  // Moving the bound from 5 to 0 covers 5 of a range of 5, hence the cost of 1.
  std::vector<prepared> items = {shopItem("x", 0, "red"), shopItem("y", -5, "red")};
  auto s = shopServer(items);
  statusWriter w =
      explain(*s, explainRequest(R"({"constraints":[{"attr":"price","op":"ge","value":5}]})"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find(R"({"constraint":0,"action":"adapt","value":0,"cost":1})"),
            std::string::npos)
      << w.body;
}

TEST(HandleExplain, SizeLimitDefaults) {
  // Three items that all violate all five constraints: the only relaxation
  // set has five members, so the size limit decides whether it is reported.
  struct Row {
    std::string name;
    std::int64_t defaultSize;
    std::string options;
    bool relaxed;  // the five-member relaxation is reported
  };
  // The configured default applies only when more than one item is needed and the request gives no
  // maxSize. The last row sets a default above the limit of 6 that requests must respect, and it
  // is accepted.
  const Row rows[] = {
      {"threshold 1 has no limit", 4, "", true},
      {"threshold 3 takes the default of 4", 4, R"("minItems":3,)", false},
      {"an explicit size of 5", 4, R"("minItems":3,"maxSize":5,)", true},
      {"a negative default means no limit", -1, R"("minItems":3,)", true},
      {"the default may exceed maxExplainSize", 9, R"("minItems":3,)", true},
  };
  std::vector<prepared> items = {shopItem("x", 1, "a"), shopItem("y", 1, "b"),
                                 shopItem("z", 1, "c")};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config cfg = testConfig();
    cfg.DefaultMinItemsSize = row.defaultSize;
    // Replaces the usual schema with one that has four more text attributes, so that five
    // constraints can each use an attribute of their own. shopServer always installs shopSchema,
    // so the server is built directly here.
    cfg.Catalogs["shop"].Schema =
        Schema{{{"price", "numeric"}, {"color", "text"}, {"tags", "set"}, {"a", "text"},
                {"b", "text"}, {"c", "text"}, {"d", "text"}}};
    auto made = Server::newWithClocks(cfg, nullptr, [] { return std::chrono::system_clock::now(); });
    ASSERT_TRUE(made.has_value());
    auto& s = *made;
    std::vector<prepared> rows5;
    for (const auto& it : items) {
      // A copy, because the base items are used again for the next row and must not collect the
      // extra attributes twice.
      prepared p = it;
      for (const char* attr : {"a", "b", "c", "d"}) p.item.emplace_back(attr, std::string("v"));
      rows5.push_back(std::move(p));
    }
    ASSERT_TRUE(upsertItems(s->catalogs, *s->catalogs.find("shop"), rows5).has_value());
    // The options text is either empty or ends in a comma, so it can stand directly before the
    // constraints member.
    std::string body = "{" + row.options + R"("constraints":[)";
    // All items are priced 1, below this bound, and hold "v" where the constraints added next want
    // "w". Each item thus violates all five, and letting even one in means relaxing all five.
    body += R"({"attr":"price","op":"ge","value":5})";
    for (const char* attr : {"a", "b", "c", "d"}) {
      body += R"(,{"attr":")" + std::string(attr) + R"(","op":"eq","value":"w"})";
    }
    body += "]}";
    statusWriter w = explain(*s, explainRequest(body));
    ASSERT_EQ(w.status, 200) << w.body;
    // The left side is true when the reply does not contain an empty relaxations list, that is,
    // when the five-member relaxation was reported.
    EXPECT_EQ(w.body.find(R"("relaxations":[])") == std::string::npos, row.relaxed) << w.body;
  }
}

TEST(HandleExplain, TooComplex) {
  Config cfg = testConfig();
  // The smallest positive budget. The query below matches nothing, so it cannot be answered by
  // counting and has to start the search that uses up the budget.
  cfg.MaxExplainWork = 1;
  auto s = shopServer(fiveItems(), cfg);
  statusWriter w = explain(
      *s, explainRequest(R"({"minItems":2,"constraints":[{"attr":"color","op":"eq","value":"x"}]})"));
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(w.body,
            envelope("too_complex",
                     "this query has too many conflicting combinations of constraints to explain "
                     "within the work budget: send fewer constraints or a smaller maxSize"));
}

TEST(HandleExplain, CorsHeadersStayOnErrorReplies) {
  auto s = shopServer(fiveItems());
  Request req = explainRequest(R"({"maxSize":7})");
  req.headers = {{"Origin", std::string(kOrigin)}};
  statusWriter w = explain(*s, req);
  EXPECT_EQ(w.status, 400);
  // The checks add these headers before the options are refused, and writing the error must keep
  // them; a browser would otherwise hide the error body from the calling page.
  EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(w.Get("Vary"), "Origin");
}

TEST(HandleExplain, RateLimitCountsRequestsPastTheOriginCheck) {
  Config cfg = testConfig();
  cfg.RateLimitPerSecond = 1;
  // One request per address and, with the clock standing still, no second one later.
  cfg.RateLimitBurst = 1;
  auto s = shopServer(fiveItems(), cfg);  // the clock stands still

  Request refused = explainRequest("{}");
  refused.headers = {{"Origin", "https://other.example"}};
  // More refused requests than the burst allows. The next request from the same address still gets
  // 200, so an origin refusal does not use up the allowance.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(explain(*s, refused).status, 403);

  EXPECT_EQ(explain(*s, explainRequest("{}")).status, 200);
  statusWriter limited = explain(*s, explainRequest("{}"));
  EXPECT_EQ(limited.status, 429);
  // At one request per second the next one is possible after a second.
  EXPECT_EQ(limited.Get("Retry-After"), "1");
  EXPECT_EQ(limited.body, envelope("rate_limited", "too many requests from this address"));

  Request other = explainRequest("{}");
  // A different address has an allowance of its own, so it is served while the first one is still
  // limited.
  other.remoteAddr = "198.51.100.1:1";
  EXPECT_EQ(explain(*s, other).status, 200);
}

TEST(HandleExplain, ReadKeyUnlessAdmin) {
  Config cfg = testConfig();
  cfg.Catalogs["shop"].ReadKey = "reader-key-1";
  auto s = shopServer(fiveItems(), cfg);
  EXPECT_EQ(explain(*s, explainRequest("{}")).status, 401);

  Request keyed = explainRequest("{}");
  keyed.headers = {{"X-Orinth-Key", "reader-key-1"}};
  EXPECT_EQ(explain(*s, keyed).status, 200);

  Request admin = explainRequest("{}");
  // The wrong reader key is sent on purpose: a valid admin key is enough, and a bad key beside it
  // must not turn the request into a 401.
  admin.headers = {{"X-Admin-Key", "admin-secret-key"}, {"X-Orinth-Key", "wrong"}};
  EXPECT_EQ(explain(*s, admin).status, 200);
}

}  // namespace
}  // namespace orinthd
