// End-to-end tests of feeds: configured feeds load at start-up and the
// health endpoint shows their status; the demo configuration loads its
// catalog.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/harness.hpp"

namespace {

using e2e::Do;
using e2e::Start;
using e2e::TempDir;

// Both catalogs share this schema. Its attribute names are the CSV header columns that follow id,
// so a change here needs the same change in the CSV rows below.
const char* kSchema =
    R"({"attributes":[{"name":"price","kind":"numeric"},{"name":"colour","kind":"text"},)"
    R"({"name":"tags","kind":"set"}]})";

// The source goes into the JSON text unescaped, so a path holding a quote or backslash would break
// the configuration. The interval of 3600 seconds is far longer than the test runs.
std::string catalogWithFeed(const std::string& source) {
  return R"({"schema":)" + std::string(kSchema) + R"(,"feed":{"source":")" + source +
         R"(","format":"csv","intervalSeconds":3600}})";
}

TEST(Feeds, LoadAtStartAndShowInHealth) {
  TempDir dir;
  const std::string good = dir.File("good.csv", "id,price,colour,tags\na,1,red,x|y\nb,2,blue,\n");
  const std::string missing = (dir.path / "missing.csv").string();
  const std::string cfg = dir.File(
      "cfg.json", R"({"catalogs":{"good":)" + catalogWithFeed(good) + R"(,"broken":)" +
                      catalogWithFeed(missing) + "}}");
  auto p = Start(cfg);
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  auto loaded = p->WaitLine("\"msg\":\"feed loaded\"");
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->find("\"catalog\":\"good\""), std::string::npos) << *loaded;
  auto failed = p->WaitLine("\"msg\":\"feed failed\"");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("\"level\":\"ERROR\",\"msg\":\"feed failed\",\"catalog\":\"broken\",\"err\":"
                         "\"open " + missing + ": no such file or directory\""),
            std::string::npos)
      << *failed;

  const auto h = Do(addr, "GET", "/health");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_NE(h.body.find("\"items\":2"), std::string::npos) << h.body;
  // The good feed: items and lastOk equal to lastRun, no lastError.
  const auto goodAt = h.body.find("\"good\":");
  ASSERT_NE(goodAt, std::string::npos) << h.body;
  const std::string goodPart = h.body.substr(goodAt, h.body.find('}', h.body.find("\"feed\"", goodAt)) - goodAt);
  EXPECT_NE(goodPart.find("\"items\":2"), std::string::npos) << goodPart;
  EXPECT_NE(goodPart.find("\"lastOk\":\""), std::string::npos) << goodPart;
  EXPECT_EQ(goodPart.find("lastError"), std::string::npos) << goodPart;
  // The broken one: the kind of failure (the path stays in the log), never
  // a success.
  const auto brokenAt = h.body.find("\"broken\":");
  ASSERT_NE(brokenAt, std::string::npos) << h.body;
  const std::string brokenPart = h.body.substr(brokenAt, h.body.find('}', h.body.find("\"feed\"", brokenAt)) - brokenAt);
  EXPECT_NE(brokenPart.find("\"lastError\":\"cannot open the source\""), std::string::npos) << brokenPart;
  EXPECT_EQ(h.body.find(dir.path.string()), std::string::npos) << h.body;
  EXPECT_EQ(brokenPart.find("lastOk"), std::string::npos) << brokenPart;

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// The demo configuration (with its feed path made absolute) loads the demo
// catalog.
TEST(Feeds, DemoCatalogLoads) {
  std::ifstream in(std::string(ORINTHD_SOURCE_DIR) + "/demo/orinthd.json");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cfg = ss.str();
  const std::string rel = "\"demo/products.csv\"";
  const auto at = cfg.find(rel);
  ASSERT_NE(at, std::string::npos);
  cfg.replace(at, rel.size(), "\"" + std::string(ORINTHD_SOURCE_DIR) + "/demo/products.csv\"");
  TempDir dir;
  // The demo keeps a journal, which needs a data directory (scripts/run
  // gives it one).
  auto p = Start(dir.File("demo.json", cfg), {"ORINTHD_DATA_DIR=" + (dir.path / "data").string()});
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  ASSERT_TRUE(p->WaitLine("\"msg\":\"feed loaded\",\"catalog\":\"products\""));
  const auto h = Do(addr, "GET", "/health");
  ASSERT_EQ(h.status, 200);
  EXPECT_NE(h.body.find("\"products\":{\"items\":360,"), std::string::npos) << h.body;

  // The walkthrough's narrow query runs short and has something to explain.
  const auto r = Do(addr, "POST", "/v1/catalogs/products/explain",
                    R"({"constraints":[{"attr":"price","op":"le","value":300},)"
                    R"({"attr":"colour","op":"in","values":["red","blue"]},)"
                    R"({"attr":"features","op":"allOf","values":["wifi","gps"]}],"minItems":5})",
                    {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"success\":false"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"conflicts\":[{"), std::string::npos) << r.body;
}

}  // namespace
