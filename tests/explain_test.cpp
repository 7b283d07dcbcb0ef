// End-to-end tests of the explain endpoint and its cross-origin rules,
// against the real binary on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <regex>
#include <set>

#include "server/base/format.hpp"
#include "server/base/json_writer.hpp"
#include "tests/harness.hpp"

namespace {

using e2e::Admin;
using e2e::Do;
using e2e::Response;

// Must match the first allowedOrigins entry of the suite's config byte for byte, since the origin
// check does an exact comparison (see CrossOriginHeaders).
constexpr const char* kOrigin = "https://shop.example";

// The running time differs from run to run, so it is cut before bodies are compared as strings.
// The pattern takes the closing brace with it and puts it back, which ties it to tookMs being the
// last member: {"conflicts":[],"tookMs":0.12} becomes {"conflicts":[]}.
std::string withoutTook(const std::string& body) {
  static const std::regex took(R"(,"tookMs":[0-9.e+-]+\})");
  return std::regex_replace(body, took, "}");
}

// The exact bytes of an error reply, with error before message and a newline at the end. Tests
// compare whole bodies with it, so a change of member order or a lost newline fails them.
std::string envelope(std::string_view code, std::string_view msg) {
  orinthd::JSONWriter j;
  j.BeginObject().Key("error").String(code).Key("message").String(msg).EndObject();
  return j.str() + "\n";
}

std::string explainPath(const std::string& name) { return "/v1/catalogs/" + name + "/explain"; }

// A running server with the catalogs "shop" (price, color, tags) and
// "secret" (same schema, with a read key).
class Explain : public ::testing::Test {
 protected:
  // Runs once for the suite: one server process and its two catalogs serve every test of the
  // fixture. The expected replies spell out counts and ids of these five items, so a test that
  // writes should use a catalog of its own, as the randomized one does with "rand".
  static void SetUpTestSuite() {
    dir = new e2e::TempDir();
    // The negative rate switches limiting off; the tests send hundreds of requests from one
    // address and would otherwise run into 429 replies.
    const std::string cfg = dir->File("config.json", R"({
      "allowedOrigins": ["https://shop.example", "http://localhost:3000"],
      "rateLimitPerSecond": -1
    })");
    proc = e2e::Start(cfg).release();
    addr = proc->Addr();
    ASSERT_FALSE(addr.empty());
    const std::string schema =
        R"({"attributes":[{"name":"price","kind":"numeric"},{"name":"color","kind":"text"},)"
        R"({"name":"tags","kind":"set"}]})";
    for (const char* name : {"shop", "secret"}) {
      // 201 means the catalog was created by this call, so this also checks that the server
      // started out empty.
      ASSERT_EQ(Admin(addr, "PUT", std::string("/v1/catalogs/") + name, schema).status, 201);
      // The gaps are deliberate inputs to the tests below: c has no tags, and e has neither a
      // price nor tags. The prices run from 80 to 300, so costs on price are fractions of 220.
      Response r = Admin(addr, "PUT", std::string("/v1/catalogs/") + name + "/items",
                         R"([{"id":"a","values":{"price":80,"color":"blue","tags":["wifi"]}},)"
                         R"({"id":"b","values":{"price":150,"color":"red","tags":["wifi","gps"]}},)"
                         R"({"id":"c","values":{"price":120,"color":"red"}},)"
                         R"({"id":"d","values":{"price":300,"color":"red","tags":["gps"]}},)"
                         R"({"id":"e","values":{"color":"red"}}])");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // Set last, and on "secret" alone, so the two catalogs differ in nothing but the key.
    ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/secret/read-key", R"({"readKey":"reader-key-1"})")
                  .status,
              200);
  }
  static void TearDownTestSuite() {
    // The process goes before the directory that holds its config file.
    delete proc;
    delete dir;
  }

  static Response post(const std::string& catalog, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return Do(addr, "POST", explainPath(catalog), body, std::move(headers));
  }

  static inline e2e::TempDir* dir = nullptr;
  static inline e2e::Process* proc = nullptr;
  static inline std::string addr;
};

// Each row breaks one thing and expects one status and code.
TEST_F(Explain, FailureTable) {
  struct Row {
    std::string name;
    std::string catalog;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
    std::string message;  // empty: not compared
  };
  // 25 empty constraints, one above the limit of 24. They are not valid constraints either, so the
  // row also shows that the count is checked before the contents.
  std::string tooMany = R"({"constraints":[)";
  for (int i = 0; i < 25; ++i) tooMany += std::string(i ? "," : "") + "{}";
  tooMany += "]}";
  // The filler alone is 65536 bytes; with the 12 bytes of JSON around it the body goes over the
  // limit.
  const std::string tooLarge = R"({"order":")" + std::string(65536, 'x') + R"("})";
  const Row rows[] = {
      {"origin not listed", "shop", "{}", {{"Origin", "https://shop.example/"}}, 403,
       "origin_not_allowed", R"(origin "https://shop.example/" is not allowed)"},
      {"invalid name", "Shop", "{}", {}, 400, "bad_name", ""},
      {"no catalog", "gone", "{}", {}, 404, "no_catalog", R"(no catalog "gone")"},
      {"read key missing", "secret", "{}", {}, 401, "read_key_required",
       "this catalog requires its read key in the X-Orinth-Key header"},
      {"read key wrong", "secret", "{}", {{"X-Orinth-Key", "reader-key-2"}}, 403,
       "read_key_invalid", "the read key in X-Orinth-Key is not valid for this catalog"},
      {"malformed body", "shop", "{", {}, 400, "bad_json", ""},
      {"unknown member", "shop", R"({"minItem":2})", {}, 400, "bad_json", ""},
      {"second document", "shop", "{} {}", {}, 400, "bad_json",
       "unexpected data after the JSON document"},
      {"body too large", "shop", tooLarge, {}, 413, "body_too_large",
       "request body larger than 65536 bytes"},
      {"too many constraints", "shop", tooMany, {}, 400, "too_many_constraints",
       "25 constraints, the maximum is 24"},
      {"negative maxSize", "shop", R"({"maxSize":-2})", {}, 400, "bad_options",
       "minItems and maxSize must not be negative"},
      {"order word", "shop", R"({"order":"Cost"})", {}, 400, "bad_options",
       R"(order must be "cost" or "canonical")"},
      {"maxSize 7", "shop", R"({"maxSize":7})", {}, 400, "bad_options", "maxSize is at most 6"},
      {"bad constraint", "shop", R"({"constraints":[{"attr":"price","op":"le","values":[1]}]})",
       {}, 400, "bad_constraint", R"(constraint 0: op "le" takes a single "value")"},
      {"allOf on numeric", "shop", R"({"constraints":[{"attr":"price","op":"allOf","values":["a"]}]})",
       {}, 400, "bad_constraint",
       R"(constraint 0: op "allOf" is not valid on the numeric attribute "price" (valid: [eq ne le ge in notIn]))"},
      {"string for a number", "shop", R"({"constraints":[{"attr":"price","op":"eq","value":"5"}]})",
       {}, 400, "bad_constraint", R"(constraint 0: "value" must be a finite number)"},
      {"empty values", "shop", R"({"constraints":[{"attr":"color","op":"in","values":[]}]})", {},
       400, "bad_constraint", R"(constraint 0: "values" is empty)"},
      {"catalog too small", "shop", R"({"minItems":6})", {}, 422, "cannot_explain",
       "the catalog has 5 items, fewer than MinItems = 6: nothing can be relaxed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Response r = post(row.catalog, row.body, row.headers);
    EXPECT_EQ(r.status, row.status) << r.body;
    // The code is checked as the first member of the body on every row, so rows without a message
    // still pin it.
    EXPECT_NE(r.body.find(R"({"error":")" + row.code + "\""), std::string::npos) << r.body;
    if (!row.message.empty()) {
      EXPECT_EQ(r.body, envelope(row.code, row.message));
    }
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
}

// The CORS headers depend on the Origin header: none without it, Vary and the echoed origin for a
// listed one, and Vary alone for a refused one.
TEST_F(Explain, CrossOriginHeaders) {
  Response none = post("shop", "{}");
  EXPECT_EQ(none.status, 200);
  EXPECT_FALSE(none.Has("Vary"));
  EXPECT_FALSE(none.Has("Access-Control-Allow-Origin"));

  Response listed = post("shop", "{}", {{"Origin", kOrigin}});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.Header("Vary"), "Origin");
  EXPECT_EQ(listed.Header("Access-Control-Allow-Origin"), kOrigin);

  // Headers set by the origin check stay on error replies.
  Response failed = post("shop", R"({"maxSize":9})", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Header("Access-Control-Allow-Origin"), "http://localhost:3000");

  // Each of these is close to a listed origin or special to browsers, and all are refused: the
  // check does not fold the case of the scheme, drop the default port, or let the opaque origin
  // "null" through.
  for (const char* bad : {"HTTPS://shop.example", "https://shop.example:443", "null"}) {
    SCOPED_TRACE(bad);
    Response r = post("shop", "{}", {{"Origin", bad}});
    EXPECT_EQ(r.status, 403);
    // Vary stays on the refusal because the reply depended on the Origin header; a cache must not
    // hand it to another origin.
    EXPECT_EQ(r.Header("Vary"), "Origin");
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
  }
}

// The preflight is answered from the origin alone. A catalog that does not exist gets the same 204
// as "shop", so a page cannot use preflights to find out which names exist.
TEST_F(Explain, Preflight) {
  for (const char* catalog : {"shop", "no-such-catalog"}) {
    SCOPED_TRACE(catalog);
    Response r = Do(addr, "OPTIONS", explainPath(catalog), "", {{"Origin", kOrigin}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, X-Orinth-Key");
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(r.Header("Vary"), "Origin");
    EXPECT_FALSE(r.Has("Content-Type"));
  }
  Response refused = Do(addr, "OPTIONS", explainPath("shop"), "", {{"Origin", "https://x.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            envelope("origin_not_allowed", R"(origin "https://x.example" is not allowed)"));
}

TEST_F(Explain, WorkedExamples) {
  const std::string cs =
      R"("constraints":[{"attr":"price","op":"le","value":100},{"attr":"color","op":"eq","value":"red"}])";
  // No item is both red and at most 100. Dropping the price limit leaves b, c, d and e; their
  // known prices are 120, 150 and 300, and the second lowest, 150, is the smallest limit that lets
  // two items in. Its cost is (150 - 100) / (300 - 80) = 0.227. The conflict is the price alone,
  // as a single item meets it; the local fix ignores colour, so among 80, 120, 150 and 300 it
  // needs just 120.
  Response two = post("shop", R"({"minItems":2,)" + cs + "}");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(withoutTook(two.body),
            R"({"items":5,"matching":0,"success":false,"relaxations":[{"changes":[)"
            R"({"constraint":0,"action":"adapt","value":150,"cost":0.22727272727272727}],)"
            R"("results":2,"cost":0.22727272727272727}],"conflicts":[{"constraints":[0],"local":[)"
            R"({"constraint":0,"action":"adapt","value":120,"cost":0.09090909090909091}]}]})"
            "\n");
  // Checks what withoutTook removes: tookMs closes the object, has at most three decimals, and is
  // followed by the newline.
  EXPECT_TRUE(std::regex_search(two.body, std::regex(R"(,"tookMs":[0-9]+(\.[0-9]{1,3})?\}\n$)")))
      << two.body;

  // With three items wanted the limit would have to reach 300, the highest price in the catalog,
  // where it no longer excludes any price. The constraint is cleared instead, at cost 1, and e,
  // which has no price, now counts too: 4 results.
  Response three = post("shop", R"({"minItems":3,)" + cs + "}");
  ASSERT_EQ(three.status, 200) << three.body;
  EXPECT_NE(three.body.find(R"("relaxations":[{"changes":[{"constraint":0,"action":"clear","cost":1}],"results":4,"cost":1}])"),
            std::string::npos)
      << three.body;

  // minItems is left out and two items match, which is enough, so both lists come back empty.
  Response ok = post("shop", R"({"constraints":[{"attr":"tags","op":"anyOf","values":["gps"]}]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(withoutTook(ok.body),
            R"({"items":5,"matching":2,"success":true,"relaxations":[],"conflicts":[]})"
            "\n");

  // A null "value" next to "values" counts as absent; a real one would be an error for this op.
  // The request also shows that the right read key opens the catalog.
  Response nullValue = post(
      "secret", R"({"constraints":[{"attr":"color","op":"in","values":["red"],"value":null}]})",
      {{"X-Orinth-Key", "reader-key-1"}});
  EXPECT_EQ(nullValue.status, 200) << nullValue.body;
  // The admin key is accepted in place of the read key.
  Response admin = post("secret", "{}", {{"X-Admin-Key", e2e::kAdminKey}});
  EXPECT_EQ(admin.status, 200) << admin.body;
}

// ---- randomized comparison with a brute-force reference ----------------

struct refItem {
  // NaN also falls out of the later range tests without a special case, because any <= or >=
  // comparison with it is false.
  double price = NAN;  // NaN: missing
  double weight = NAN;
  std::optional<std::string> color;
  // nullopt means the item has no tags attribute, while an empty list is a present value. They
  // behave differently: the empty list satisfies noneOf, the missing one fails it.
  std::optional<std::vector<std::string>> tags;
};

// Which value field counts depends on attr and op: num for eq, ne, le and ge on numbers, nums for
// in and notIn, text for eq and ne on color, texts for the rest. The randomized test may fill a
// field the op does not use; violates and constraintJSON ignore it.
struct refConstraint {
  std::string attr;  // "price", "weight", "color", "tags"
  std::string op;
  double num = 0;
  std::string text;
  std::vector<double> nums;
  std::vector<std::string> texts;
};

// True when the item fails the constraint. A missing value fails every op, the negative ones
// included: an item without a color violates ne "red" as well as eq "red".
bool violates(const refConstraint& c, const refItem& it) {
  if (c.attr == "price" || c.attr == "weight") {
    const double v = c.attr == "price" ? it.price : it.weight;
    if (std::isnan(v)) return true;
    if (c.op == "eq") return v != c.num;
    if (c.op == "ne") return v == c.num;
    if (c.op == "le") return !(v <= c.num);
    if (c.op == "ge") return !(v >= c.num);
    const bool in = std::find(c.nums.begin(), c.nums.end(), v) != c.nums.end();
    // Only in and notIn are left here; in is violated when the value is absent from the list,
    // notIn when it is present.
    return c.op == "in" ? !in : in;
  }
  if (c.attr == "color") {
    if (!it.color) return true;
    std::vector<std::string> targets = c.texts;
    if (c.op == "eq" || c.op == "ne") targets = {c.text};
    const bool in = std::find(targets.begin(), targets.end(), *it.color) != targets.end();
    return (c.op == "eq" || c.op == "in") ? !in : in;
  }
  if (!it.tags) return true;
  // A set, so a target given twice counts once in both held and the size it is compared with.
  std::set<std::string> targets(c.texts.begin(), c.texts.end());
  std::size_t held = 0;
  for (const auto& t : targets) {
    if (std::find(it.tags->begin(), it.tags->end(), t) != it.tags->end()) ++held;
  }
  if (c.op == "allOf") return held < targets.size();
  if (c.op == "anyOf") return held == 0;
  return held > 0;
}

// Orders sets by size, then by their members compared in ascending order. This is not numeric
// order: {0,3} is 9 and {1,2} is 6, yet {0,3} comes first because 0 < 1.
bool canonicalLess(std::uint64_t a, std::uint64_t b) {
  if (std::popcount(a) != std::popcount(b)) return std::popcount(a) < std::popcount(b);
  while (a != b) {
    const int x = std::countr_zero(a), y = std::countr_zero(b);
    if (x != y) return x < y;
    // Clears the lowest bit of each, which was equal. Both sets have the same size, so they run
    // out together and neither is zero while they still differ.
    a &= a - 1;
    b &= b - 1;
  }
  return false;
}

// Bit positions in ascending order; the order of changes and conflict members in the expected
// reply comes from here.
std::vector<int> members(std::uint64_t s) {
  std::vector<int> out;
  for (int i = 0; i < 64; ++i) {
    if (s >> i & 1) out.push_back(i);
  }
  return out;
}

// value has a meaning only when adapt is true; otherwise the constraint is dropped, which costs 1.
struct refRelax {
  int constraint;
  bool adapt;
  double value;
  double cost;
};

// The expected reply (without tookMs) or, for a failure, the status and code.
struct refAnswer {
  int status = 200;
  std::string body;
};

// Computes the whole expected body the slow way: it turns each item into a bit mask of the
// constraints it violates, then tests every subset of constraints. That is 63 subsets for the 6
// constraints the caller sends at most; the work doubles with each further one. f is the number of
// items wanted, at least 1.
refAnswer reference(const std::vector<refItem>& items, const std::vector<refConstraint>& cs,
                    std::int64_t f, std::int64_t maxSize, bool byCost) {
  const int n = static_cast<int>(cs.size());
  std::vector<std::uint64_t> masks;
  for (const auto& it : items) {
    std::uint64_t m = 0;
    // Bit i is set when the item fails constraint i, so a mask of 0 is a match. With price <= 100
    // and color red, a blue item at 80 gets binary 10.
    for (int i = 0; i < n; ++i) m |= violates(cs[i], it) ? std::uint64_t{1} << i : 0;
    masks.push_back(m);
  }
  const auto matching = std::count(masks.begin(), masks.end(), std::uint64_t{0});
  const auto live = static_cast<std::int64_t>(items.size());
  orinthd::JSONWriter j;
  // Members are written in the server's order, because the bodies are compared as strings.
  j.BeginObject().Key("items").Int(live).Key("matching").Int(matching);
  if (matching >= f) {
    j.Key("success").Bool(true).Key("relaxations").BeginArray().EndArray();
    j.Key("conflicts").BeginArray().EndArray().EndObject();
    return {200, j.str() + "\n"};
  }
  // Even with all constraints dropped there are too few items. An empty catalog ends here too, as
  // f is at least 1.
  if (live < f) {
    return {422, envelope("cannot_explain",
                          "the catalog has " + std::to_string(live) + " items, fewer than MinItems = " +
                              std::to_string(f) + ": nothing can be relaxed")};
  }
  auto count = [&](auto pass) {
    std::int64_t c = 0;
    for (auto m : masks) c += pass(m) ? 1 : 0;
    return c;
  };
  // Dropping the constraints in s helps an item if it violates nothing outside s.
  auto relaxes = [&](std::uint64_t s) { return count([s](auto m) { return (m & ~s) == 0; }) >= f; };
  // The constraints in s conflict when fewer than f items satisfy all of them together.
  auto conflicts = [&](std::uint64_t s) { return count([s](auto m) { return (m & s) == 0; }) < f; };
  // Both tests, once true for a set, stay true for every larger one. It is therefore enough to try
  // removing one member at a time: if no such smaller set passes, no subset does. The empty set
  // passes neither test, since the code gets here only with too few matches and enough items.
  auto minimal = [&](auto test) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = 1; s < (std::uint64_t{1} << n); ++s) {
      if (!test(s)) continue;
      bool min = true;
      for (int e : members(s)) min = min && !test(s & ~(std::uint64_t{1} << e));
      // The size limit is applied after minimality, so a minimal set that is too large is left
      // out, not replaced. 0 means no limit.
      if (min && (maxSize == 0 || std::popcount(s) <= maxSize)) out.push_back(s);
    }
    std::sort(out.begin(), out.end(), canonicalLess);
    return out;
  };
  auto column = [&](int i) {
    std::vector<double> v;
    for (const auto& it : items) v.push_back(cs[i].attr == "price" ? it.price : it.weight);
    return v;
  };
  // The range covers every item with a value, not just those that could match, so the cost scale
  // is the same in each answer.
  auto bounds = [&](int i) {
    double lo = INFINITY, hi = -INFINITY;
    for (double x : column(i)) {
      if (!std::isnan(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    }
    return std::pair{lo, hi};
  };
  auto adaptable = [&](int i) {
    return (cs[i].attr == "price" || cs[i].attr == "weight") && (cs[i].op == "le" || cs[i].op == "ge");
  };
  // The nearest new limit for constraint i that lets in f of the items chosen by pass, or nullopt
  // when the constraint has to be cleared. Items without a value cannot be reached by moving a
  // limit, so fewer than f values means nullopt.
  auto bound = [&](int i, auto pass) -> std::optional<double> {
    std::vector<double> vals;
    const auto col = column(i);
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (pass(masks[k]) && !std::isnan(col[k])) vals.push_back(col[k]);
    }
    if (static_cast<std::int64_t>(vals.size()) < f) return std::nullopt;
    const auto [lo, hi] = bounds(i);
    if (cs[i].op == "le") {
      std::sort(vals.begin(), vals.end());
      const double v = vals[f - 1];
      // The f-th smallest value is the tightest "le" limit that admits f items. From 120, 150 and
      // 300, f = 2 gives 150; f = 3 gives 300, and if that is the column's maximum the limit would
      // exclude nothing, so it counts as a clear.
      return v != hi ? std::optional(v) : std::nullopt;
    }
    // The mirror case for "ge": the f-th largest value, refused when it is the column's minimum.
    std::sort(vals.begin(), vals.end(), std::greater<>());
    const double v = vals[f - 1];
    return v != lo ? std::optional(v) : std::nullopt;
  };
  auto relax = [&](int i, std::optional<double> v) {
    if (!v) return refRelax{i, false, 0, 1};
    const auto [lo, hi] = bounds(i);
    // Distance moved as a share of the column's range, capped at the cost of a clear. With prices
    // 5 and 8 and the constraint le 0, moving to 5 is 5 / 3 of the range and costs 1.
    const double cost = hi > lo ? std::min(1.0, std::fabs(*v - cs[i].num) / (hi - lo)) : 1.0;
    return refRelax{i, true, *v, cost};
  };
  struct global {
    std::vector<refRelax> changes;
    std::int64_t results;
    double cost;
  };
  std::vector<global> grs;
  for (std::uint64_t s : minimal(relaxes)) {
    auto within = [s](std::uint64_t m) { return (m & ~s) == 0; };
    // One answer for the set s: constraint a moves to v and the other members are cleared. With a
    // = -1 all of them are cleared.
    auto build = [&](int a, double v) {
      global g{{}, 0, 0};
      for (int c : members(s)) g.changes.push_back(relax(c, c == a ? std::optional(v) : std::nullopt));
      for (const auto& ch : g.changes) g.cost += ch.cost;
      const auto col = a >= 0 ? column(a) : std::vector<double>();
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (!within(masks[k])) continue;
        // Results are counted against the moved limit, so they may exceed f when several items
        // share the value v. An item with no value fails either comparison and is skipped.
        if (a >= 0 && !(cs[a].op == "le" ? col[k] <= v : col[k] >= v)) continue;
        ++g.results;
      }
      return g;
    };
    // Each member that can move gives an answer of its own, so a set of two movable limits can
    // yield two answers, each adapting one and clearing the other. If none can move, the set still
    // gets one answer that clears everything.
    std::size_t before = grs.size();
    for (int d : members(s)) {
      if (!adaptable(d)) continue;
      if (auto v = bound(d, within)) grs.push_back(build(d, *v));
    }
    if (grs.size() == before) grs.push_back(build(-1, 0));
  }
  struct conflict {
    std::uint64_t set;
    std::vector<refRelax> local;
  };
  std::vector<conflict> mcs;
  for (std::uint64_t s : minimal(conflicts)) {
    conflict k{s, {}};
    for (int e : members(s)) {
      // Because s is minimal, at least f items satisfy the rest of it, so changing this one member
      // is enough to resolve the conflict. The new limit is searched among those items.
      const std::uint64_t rest = s & ~(std::uint64_t{1} << e);
      auto pass = [rest](std::uint64_t m) { return (m & rest) == 0; };
      k.local.push_back(adaptable(e) ? relax(e, bound(e, pass)) : relax(e, std::nullopt));
    }
    mcs.push_back(std::move(k));
  }
  if (byCost) {
    // Stable sorts, so answers of equal cost keep canonical order. The conflicts themselves stay
    // in canonical order; only the fixes inside each are sorted.
    std::stable_sort(grs.begin(), grs.end(), [](auto& a, auto& b) { return a.cost < b.cost; });
    for (auto& k : mcs) {
      std::stable_sort(k.local.begin(), k.local.end(), [](auto& a, auto& b) { return a.cost < b.cost; });
    }
  }
  auto writeRelax = [&j](const refRelax& r) {
    j.BeginObject().Key("constraint").Int(r.constraint).Key("action").String(r.adapt ? "adapt" : "clear");
    if (r.adapt) j.Key("value").Float(r.value);
    j.Key("cost").Float(r.cost).EndObject();
  };
  j.Key("success").Bool(false).Key("relaxations").BeginArray();
  for (const auto& g : grs) {
    j.BeginObject().Key("changes").BeginArray();
    for (const auto& r : g.changes) writeRelax(r);
    j.EndArray().Key("results").Int(g.results).Key("cost").Float(g.cost).EndObject();
  }
  j.EndArray().Key("conflicts").BeginArray();
  for (const auto& k : mcs) {
    j.BeginObject().Key("constraints").BeginArray();
    for (int m : members(k.set)) j.Int(m);
    j.EndArray().Key("local").BeginArray();
    for (const auto& r : k.local) writeRelax(r);
    j.EndArray().EndObject();
  }
  j.EndArray().EndObject();
  return {200, j.str() + "\n"};
}

// Missing values are left out of the JSON altogether, which is how the server learns that the item
// lacks them.
std::string itemJSON(const std::string& id, const refItem& it) {
  orinthd::JSONWriter j;
  j.BeginObject().Key("id").String(id).Key("values").BeginObject();
  if (!std::isnan(it.price)) j.Key("price").Float(it.price);
  if (!std::isnan(it.weight)) j.Key("weight").Float(it.weight);
  if (it.color) j.Key("color").String(*it.color);
  if (it.tags) {
    j.Key("tags").BeginArray();
    for (const auto& t : *it.tags) j.String(t);
    j.EndArray();
  }
  j.EndObject().EndObject();
  return j.Take();
}

std::string constraintJSON(const refConstraint& c) {
  orinthd::JSONWriter j;
  j.BeginObject().Key("attr").String(c.attr).Key("op").String(c.op);
  const bool numeric = c.attr == "price" || c.attr == "weight";
  // Set ops take a list even for one tag, as do in and notIn; the other ops take a single "value".
  // Sending the wrong one is a bad_constraint error.
  if (c.op == "in" || c.op == "notIn" || c.attr == "tags") {
    j.Key("values").BeginArray();
    if (numeric) {
      for (double x : c.nums) j.Float(x);
    } else {
      for (const auto& t : c.texts) j.String(t);
    }
    j.EndArray();
  } else if (numeric) {
    j.Key("value").Float(c.num);
  } else {
    j.Key("value").String(c.text);
  }
  j.EndObject();
  return j.Take();
}

TEST_F(Explain, AskedParts) {
  // Item c has no tags and e neither tags nor a price; a is blue. Colour
  // may not be cleared, so the price must reach b's 150 (its weight doubles
  // the cost); conflicts still name the colour.
  Response r = post("shop", R"({"constraints":[{"attr":"price","op":"le","value":100,"weight":2},)"
                            R"({"attr":"color","op":"eq","value":"red","locked":true},)"
                            R"({"attr":"tags","op":"anyOf","values":["gps"]}],)"
                            R"("withoutCounts":true,"preview":5,"whyNot":["e","nope"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // withoutCounts gives the matches with one constraint dropped: without the price, b and d match;
  // without the colour or the tags, nothing does. The locked colour still appears in conflict
  // [0,1] but gets no fix there. For e both violated constraints are cleared at 2 + 1 = 3, which
  // also lets in b, c and d: 4 results.
  EXPECT_EQ(withoutTook(r.body),
            R"({"items":5,"matching":0,"success":false,"withoutCounts":[2,0,0],"preview":[],)"
            R"("relaxations":[{"changes":[{"constraint":0,"action":"adapt","value":150,"cost":0.45454545454545453}],)"
            R"("results":1,"cost":0.45454545454545453,"preview":["b"]}],)"
            R"("conflicts":[{"constraints":[0,1],"local":[{"constraint":0,"action":"adapt","value":120,)"
            R"("cost":0.18181818181818182}],"relaxable":true},{"constraints":[0,2],"local":[)"
            R"({"constraint":0,"action":"adapt","value":150,"cost":0.45454545454545453},)"
            R"({"constraint":2,"action":"clear","cost":1}],"relaxable":true}],)"
            R"("whyNot":[{"id":"e","found":true,"violations":[{"constraint":0,"value":null},)"
            R"({"constraint":2,"value":null}],"change":{"changes":[{"constraint":0,"action":"clear","cost":2},)"
            R"({"constraint":2,"action":"clear","cost":1}],"results":4,"cost":3}},{"id":"nope","found":false}]})"
            "\n");
}

TEST_F(Explain, RandomizedAgainstBruteForce) {
  const std::string schema =
      R"({"attributes":[{"name":"price","kind":"numeric"},{"name":"weight","kind":"numeric"},)"
      R"({"name":"color","kind":"text"},{"name":"tags","kind":"set"}]})";
  ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/rand", schema).status, 201);
  // A fixed seed, and plain remainders instead of a standard distribution, whose output differs
  // between library implementations: a failing round comes back with the same data on any
  // platform.
  std::mt19937 rng(20240611);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Short value lists make equal values common, which exercises ties at the f-th value and limits
  // that land on the column's extremes.
  const std::vector<double> prices = {0, 1, 2, 2.5, 3, 5, 8};
  const std::vector<double> weights = {-1, 0, 0.25, 10};
  const std::vector<std::string> colors = {"red", "green", "blue", ""};
  const std::vector<std::string> tags = {"x", "y", "z"};
  for (int round = 0; round < 120; ++round) {
    // 0 to 11 items, so some rounds run against an empty catalog and expect the 422 reply.
    std::vector<refItem> items(static_cast<std::size_t>(pick(12)));
    std::string body = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
      refItem& it = items[k];
      if (pick(5)) it.price = prices[pick(prices.size())];
      if (pick(4)) it.weight = weights[pick(weights.size())];
      if (pick(5)) it.color = colors[pick(colors.size())];
      if (pick(4)) {
        it.tags.emplace();
        for (const auto& t : tags) {
          if (pick(2)) it.tags->push_back(t);
        }
      }
      body += (k ? "," : "") + itemJSON("i" + std::to_string(k), it);
    }
    body += "]";
    // Replaces the items of the round before; the reference knows only this round's.
    Response put = Admin(addr, "PUT", "/v1/catalogs/rand/items", body);
    ASSERT_EQ(put.status, 200) << put.body;

    // One to six constraints, several of which may fall on the same attribute and even contradict
    // each other.
    std::vector<refConstraint> cs(static_cast<std::size_t>(1 + pick(6)));
    std::string req = R"({"constraints":[)";
    for (std::size_t i = 0; i < cs.size(); ++i) {
      refConstraint& c = cs[i];
      const int kind = pick(4);
      if (kind < 2) {
        c.attr = kind == 0 ? "price" : "weight";
        const auto& dom = kind == 0 ? prices : weights;
        // le and ge are listed twice so that half of the numeric picks are constraints that can be
        // adapted.
        static const char* ops[] = {"eq", "ne", "le", "ge", "le", "ge", "in", "notIn"};
        c.op = ops[pick(8)];
        c.num = dom[pick(dom.size())];
        for (int m = 0, e = 1 + pick(3); m < e; ++m) c.nums.push_back(dom[pick(dom.size())]);
      } else if (kind == 2) {
        c.attr = "color";
        static const char* ops[] = {"eq", "ne", "in", "notIn"};
        c.op = ops[pick(4)];
        c.text = colors[pick(colors.size())];
        for (int m = 0, e = 1 + pick(3); m < e; ++m) c.texts.push_back(colors[pick(colors.size())]);
      } else {
        c.attr = "tags";
        static const char* ops[] = {"allOf", "anyOf", "noneOf"};
        c.op = ops[pick(3)];
        for (int m = 0, e = 1 + pick(3); m < e; ++m) c.texts.push_back(tags[pick(tags.size())]);
      }
      req += (i ? "," : "") + constraintJSON(c);
    }
    const std::int64_t minItems = pick(4);  // 0 stands for 1
    const std::int64_t maxSize = pick(4);
    const bool byCost = pick(2) == 0;
    req += "],\"minItems\":" + std::to_string(minItems) + ",\"maxSize\":" + std::to_string(maxSize) +
           ",\"order\":\"" + (byCost ? "cost" : "canonical") + "\"}";
    const std::int64_t f = minItems == 0 ? 1 : minItems;
    const refAnswer want = reference(items, cs, f, maxSize, byCost);

    // Prints the items and the request on failure, enough to replay the round by hand.
    SCOPED_TRACE("round " + std::to_string(round) + "\nitems " + body + "\nrequest " + req);
    Response got = post("rand", req);
    ASSERT_EQ(got.status, want.status) << got.body;
    ASSERT_EQ(withoutTook(got.body), want.body);
  }
}

// Needs a server of its own, since the shared one has no rate limit. At 0.001 tokens a second a
// token takes 1000 seconds to return, so the burst of 2 is all the test gets.
TEST(ExplainLimits, RateLimitedWithRetryAfter) {
  e2e::TempDir dir;
  auto proc = e2e::Start(dir.File("c.json", R"({"rateLimitPerSecond":0.001,"rateLimitBurst":2,
      "allowedOrigins":["https://shop.example"]})"));
  const std::string addr = proc->Addr();
  ASSERT_FALSE(addr.empty());
  // Refused origins take no token.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Do(addr, "POST", explainPath("none"), "{}", {{"Origin", "https://evil.example"}}).status,
              403);
  }
  // Requests for a catalog that does not exist still use up tokens: these two take both, and the
  // third is refused before any lookup.
  EXPECT_EQ(Do(addr, "POST", explainPath("none"), "{}").status, 404);
  EXPECT_EQ(Do(addr, "POST", explainPath("none"), "{}").status, 404);
  Response r = Do(addr, "POST", explainPath("none"), "{}");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(r.body, envelope("rate_limited", "too many requests from this address"));
}

// ---- the gate ----------------------------------------------------------

// A catalog of 2000 items over 40 numeric attributes with random 0/1
// values, and requests that need every item: no set of constraints relaxes
// them, so the level-wise search tests every set of up to maxSize of the n
// constraints, each test scanning about 2000 groups.
constexpr int kHeavyAttrs = 64;
constexpr int kHeavyItems = 2000;

// Returns void because ASSERT_EQ can only be used in functions that do.
void loadHeavy(const std::string& addr) {
  std::string schema = R"({"attributes":[)";
  for (int a = 0; a < kHeavyAttrs; ++a) {
    schema += std::string(a ? "," : "") + R"({"name":"a)" + std::to_string(a) + R"(","kind":"numeric"})";
  }
  schema += "]}";
  ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/heavy", schema).status, 201);
  std::mt19937 rng(7);
  std::string body = "[";
  for (int i = 0; i < kHeavyItems; ++i) {
    body += std::string(i ? "," : "") + R"({"id":"h)" + std::to_string(i) + R"(","values":{)";
    for (int a = 0; a < kHeavyAttrs; ++a) {
      body += std::string(a ? "," : "") + "\"a" + std::to_string(a) + "\":" + std::to_string(rng() & 1);
    }
    body += "}}";
  }
  body += "]";
  Response r = Admin(addr, "PUT", "/v1/catalogs/heavy/items", body);
  ASSERT_EQ(r.status, 200) << r.body;
}

// Asks for value 0 on the first n attributes and wants all the items back, so an item with a 1 in
// any of them stands in the way. n must not exceed kHeavyAttrs, or the request names attributes
// the catalog lacks.
std::string heavyRequest(int n, int maxSize) {
  std::string req = R"({"minItems":)" + std::to_string(kHeavyItems) + R"(,"maxSize":)" +
                    std::to_string(maxSize) + R"(,"constraints":[)";
  for (int a = 0; a < n; ++a) {
    req += std::string(a ? "," : "") + R"({"attr":"a)" + std::to_string(a) + R"(","op":"eq","value":0})";
  }
  return req + "]}";
}

// The sets of up to maxSize of n constraints: the tests a heavy request runs.
double heavySets(int n, int maxSize) {
  double total = 0, c = 1;
  for (int k = 1; k <= maxSize; ++k) {
    // Each binomial coefficient follows from the one before: C(24,1) = 24, then 24 * 23 / 2 = 276,
    // 2024 and 10626. heavySets(24, 4) is their sum, 12950.
    c = c * (n - k + 1) / k;
    total += c;
  }
  return total;
}

// Measures a small search, then picks the constraint count, at the largest
// maxSize, of one that keeps a slot busy for well over five seconds.
std::pair<int, int> slowSearch(const std::string& addr) {
  // Timed on the running server, because the size of a slow request depends on the machine. If the
  // 12950 sets of the sample take 0.1 s, 15 s needs about 1.94 million sets, and n stops at 35,
  // which has 2007327.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Do(addr, "POST", explainPath("heavy"), heavyRequest(24, 4)).status, 200);
  const double perSet =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / heavySets(24, 4);
  const int size = 6;
  int n = 24;
  while (perSet * heavySets(n, size) < 15 && n < kHeavyAttrs) ++n;
  return {n, size};
}

// Every value of a0 is 0 or 1, so all items match and there is nothing to search: whatever delays
// or refuses this request is the wait for a slot.
constexpr const char* kQuick = R"({"constraints":[{"attr":"a0","op":"ge","value":0}]})";

TEST(ExplainGate, TooComplexUnderTheDefaultBudget) {
  e2e::TempDir dir;
  auto proc = e2e::Start(dir.File("c.json", R"({"rateLimitPerSecond":-1})"));
  const std::string addr = proc->Addr();
  ASSERT_FALSE(addr.empty());
  loadHeavy(addr);
  // 24 constraints and maxSize 6 are the largest values the default limits accept. They make
  // 190050 sets, too many for the default budget.
  Response r = Do(addr, "POST", explainPath("heavy"), heavyRequest(24, 6));
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.body, envelope("too_complex",
                             "this query has too many conflicting combinations of constraints to "
                             "explain within the work budget: send fewer constraints or a smaller "
                             "maxSize"));
}

TEST(ExplainGate, PartialAnswerWhenTheBudgetRunsOut) {
  e2e::TempDir dir;
  auto proc = e2e::Start(dir.File("c.json", R"({"rateLimitPerSecond":-1})"));
  const std::string addr = proc->Addr();
  ASSERT_FALSE(addr.empty());
  loadHeavy(addr);
  std::string req = heavyRequest(24, 6);
  // Goes in just before the closing brace, as a further member after the constraints.
  req.insert(req.size() - 1, R"(,"partial":true)");
  Response r = Do(addr, "POST", explainPath("heavy"), req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("complete":false,"tookMs":)"), std::string::npos) << r.body;
}

TEST(ExplainGate, BusyAfterFiveSecondsAndSlotsComeBack) {
  e2e::TempDir dir;
  // One slot makes the contention certain. The other two limits are raised because slowSearch may
  // choose more than 24 constraints and a search the default budget would cut short, freeing the
  // slot too early.
  auto proc = e2e::Start(dir.File("c.json", R"({"rateLimitPerSecond":-1,"maxConcurrentExplains":1,
      "maxConstraints":64,"maxExplainWork":300000000000})"));
  const std::string addr = proc->Addr();
  ASSERT_FALSE(addr.empty());
  loadHeavy(addr);

  const auto [n, size] = slowSearch(addr);

  // The slow analysis holds the only slot; its client hangs up later.
  e2e::Conn slow(addr);
  ASSERT_TRUE(slow.Send("POST", explainPath("heavy"), heavyRequest(n, size)));
  // Gives the server time to put the slow request in the slot; otherwise one of the quick ones
  // could get there first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // A client that gives up while waiting for a slot.
  e2e::Conn quitter(addr);
  ASSERT_TRUE(quitter.Send("POST", explainPath("heavy"), kQuick));

  Response busy = Do(addr, "POST", explainPath("heavy"), kQuick);
  // The message shows the chosen size, because a search that ends too soon on this machine would
  // also fail here.
  EXPECT_EQ(busy.status, 503) << busy.body << " (n " << n << ", maxSize " << size << ")";
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(busy.body, envelope("busy", "too many explanations in progress"));
  quitter.Close();
  slow.Close();

  // Once the slow analysis ends its slot is free again, and the abandoned
  // waiter took none.
  int status = 0;
  // The slow search may still be running, so 503 is accepted for a while. A refused attempt has
  // itself waited for the slot, which is why the loop does not sleep.
  for (int attempt = 0; attempt < 12 && status != 200; ++attempt) {
    status = Do(addr, "POST", explainPath("heavy"), kQuick).status;
  }
  EXPECT_EQ(status, 200);
  // With one slot in total, this fails if the request before it did not give the slot back.
  Response again = Do(addr, "POST", explainPath("heavy"), kQuick);
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST(ExplainGate, HealthAnswersWhileEverySlotAnalyses) {
  e2e::TempDir dir;
  auto proc = e2e::Start(dir.File("c.json", R"({"rateLimitPerSecond":-1,"maxConcurrentExplains":2,
      "maxConstraints":64,"maxExplainWork":300000000000})"));
  const std::string addr = proc->Addr();
  ASSERT_FALSE(addr.empty());
  loadHeavy(addr);
  // Measured before any slot is taken, so the sample does not compete with the searches it is used
  // to size.
  const auto [n, size] = slowSearch(addr);

  // Two slow analyses take both slots (and more threads than the handlers
  // have); health and an admin read still get a thread of their own.
  e2e::Conn slow1(addr), slow2(addr);
  ASSERT_TRUE(slow1.Send("POST", explainPath("heavy"), heavyRequest(n, size)));
  ASSERT_TRUE(slow2.Send("POST", explainPath("heavy"), heavyRequest(n, size)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Do(addr, "GET", "/health").status, 200);
  EXPECT_EQ(e2e::Admin(addr, "GET", "/v1/catalogs").status, 200);
  // Both analyses were still running meanwhile.
  EXPECT_EQ(slow1.Read(false, 1).status, 0);
  EXPECT_EQ(slow2.Read(false, 1).status, 0);
}

}  // namespace
