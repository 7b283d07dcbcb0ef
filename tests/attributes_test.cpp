// End-to-end tests of the attributes route against the real binary: its
// replies follow the catalog through writes and re-creation, many callers at
// once get one answer, and its guards reply as explain's do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.hpp"

namespace {

using e2e::Admin;
using e2e::Do;
using e2e::Response;

constexpr const char* kSchema =
    R"({"attributes":[{"name":"price","kind":"numeric"},{"name":"color","kind":"text"},)"
    R"({"name":"tags","kind":"set"}]})";

std::string attributesPath(const std::string& name, const std::string& query = "") {
  return "/v1/catalogs/" + name + "/attributes" + (query.empty() ? "" : "?" + query);
}

// n items with a spread of prices, 37 colours and up to three tags each.
std::string manyItems(int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"i)" + std::to_string(i) + R"(","values":{"price":)" + std::to_string(i % 1000) +
            R"(,"color":"c)" + std::to_string(i % 37) + R"(","tags":["t)" + std::to_string(i % 5) +
            R"(","u)" + std::to_string(i % 11) + R"("]}})";
  }
  return body + "]";
}

class Attributes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new e2e::TempDir();
    const std::string cfg = dir->File("config.json", R"({
      "allowedOrigins": ["https://shop.example"],
      "rateLimitPerSecond": -1
    })");
    proc = e2e::Start(cfg).release();
    addr = proc->Addr();
    ASSERT_FALSE(addr.empty());
  }
  static void TearDownTestSuite() {
    delete proc;
    delete dir;
  }

  static void makeCatalog(const std::string& name, const std::string& items) {
    ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/" + name, kSchema).status, 201);
    const Response r = Admin(addr, "PUT", "/v1/catalogs/" + name + "/items", items);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static inline e2e::TempDir* dir = nullptr;
  static inline e2e::Process* proc = nullptr;
  static inline std::string addr;
};

// A catalog deleted and made again goes through the same versions of its
// content as the first: its description must be of the new one.
TEST_F(Attributes, ACatalogMadeAgainIsDescribedAfresh) {
  makeCatalog("again", R"([{"id":"a","values":{"price":1,"color":"red"}}])");
  Response first = Do(addr, "GET", attributesPath("again"));
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(R"({"value":"red","count":1})"), std::string::npos) << first.body;

  ASSERT_EQ(Admin(addr, "DELETE", "/v1/catalogs/again").status, 204);
  EXPECT_EQ(Do(addr, "GET", attributesPath("again")).status, 404);
  makeCatalog("again", R"([{"id":"a","values":{"price":2,"color":"blue"}}])");
  Response second = Do(addr, "GET", attributesPath("again"));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body,
            R"({"name":"again","items":1,"attributes":[{"name":"price","kind":"numeric","items":1,"min":2,"max":2},)"
            R"({"name":"color","kind":"text","items":1,"distinct":1,"values":[{"value":"blue","count":1}]},)"
            R"({"name":"tags","kind":"set","items":0,"distinct":0,"values":[]}]})"
            "\n");
}

// Callers that arrive together, while /health is asked too, all get the
// description of the catalog as it is; a write then shows in the next one.
TEST_F(Attributes, CallersAtOnceGetTheCurrentDescription) {
  constexpr int kItems = 30000;
  makeCatalog("many", manyItems(kItems));
  const std::vector<std::string> tops = {"", "top=1", "top=100", "top=0"};
  std::vector<Response> got(16);
  std::vector<Response> health(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = Do(addr, "GET", attributesPath("many", tops[i % tops.size()])); });
  }
  for (auto& h : health) callers.emplace_back([&h] { h = Do(addr, "GET", "/health"); });
  for (auto& t : callers) t.join();
  for (const Response& h : health) EXPECT_EQ(h.status, 200);

  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(tops[i % tops.size()]);
    const Response again = Do(addr, "GET", attributesPath("many", tops[i % tops.size()]));
    ASSERT_EQ(got[i].status, 200) << got[i].body;
    EXPECT_EQ(got[i].body, again.body);
    EXPECT_EQ(got[i].Header("Content-Type"), "application/json");
    EXPECT_NE(got[i].body.find(R"({"name":"many","items":30000,)"), std::string::npos);
  }
  const Response all = Do(addr, "GET", attributesPath("many", "top=100"));
  EXPECT_NE(all.body.find(R"("distinct":37,)"), std::string::npos);
  EXPECT_NE(all.body.find(R"({"name":"price","kind":"numeric","items":30000,"min":0,"max":999})"),
            std::string::npos);

  ASSERT_EQ(Admin(addr, "POST", "/v1/catalogs/many/items",
                  R"([{"id":"new","values":{"price":5000,"color":"zz"}}])")
                .status,
            200);
  const Response after = Do(addr, "GET", attributesPath("many", "top=100"));
  EXPECT_NE(after.body.find(R"({"name":"many","items":30001,)"), std::string::npos);
  EXPECT_NE(after.body.find(R"("distinct":38,)"), std::string::npos);
  EXPECT_NE(after.body.find(R"("min":0,"max":5000})"), std::string::npos);
}

// The guards answer through the real frame as explain's do, cross-origin
// headers included, for a reply from a fresh scan and from a kept one.
TEST_F(Attributes, GuardsAndCrossOriginHeaders) {
  makeCatalog("guarded", R"([{"id":"a","values":{"price":1}}])");
  ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/guarded/read-key", R"({"readKey":"reader-key-1"})").status, 200);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string allowOrigin;  // expected Access-Control-Allow-Origin ("" for none)
  };
  const Case cases[] = {
      {"guarded", {}, 401, ""},
      {"guarded", {{"X-Orinth-Key", "wrong-key-1"}}, 403, ""},
      {"guarded", {{"X-Orinth-Key", "reader-key-1"}}, 200, ""},
      {"guarded", {{"X-Orinth-Key", "reader-key-1"}, {"Origin", "https://shop.example"}}, 200,
       "https://shop.example"},
      {"guarded", {{"X-Orinth-Key", "reader-key-1"}, {"Origin", "https://evil.example"}}, 403, ""},
      {"guarded", {{"X-Admin-Key", e2e::kAdminKey}}, 200, ""},
      {"nothere", {}, 404, ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(round) + " " + c.name + " " + std::to_string(c.status));
      const Response r = Do(addr, "GET", attributesPath(c.name), "", c.headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allowOrigin);
      const bool withOrigin = std::any_of(c.headers.begin(), c.headers.end(),
                                          [](const auto& h) { return h.first == "Origin"; });
      EXPECT_EQ(r.Has("Vary"), withOrigin);
    }
  }
  const Response pre = Do(addr, "OPTIONS", attributesPath("nothere"), "", {{"Origin", "https://shop.example"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET, OPTIONS");
}

}  // namespace
