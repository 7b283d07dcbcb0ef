// End-to-end tests of snapshots: a process killed in the middle of snapshot
// passes restarts with exactly the old or the new content of its catalog and
// no temporary file; a data directory that cannot be written makes the
// shutdown fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/harness.hpp"

namespace {

using e2e::Admin;
using e2e::Do;
using e2e::Start;
using e2e::TempDir;

namespace fs = std::filesystem;

constexpr int kBase = 100000;  // items of generation 0; generation g has kBase + g

const char* kSchema =
    R"({"attributes":[{"name":"gen","kind":"numeric"},{"name":"label","kind":"text"},)"
    R"({"name":"tags","kind":"set"}]})";

// Every item of generation g carries gen = g, so one explain tells whether
// the catalog holds exactly that generation.
std::string generation(int g) {
  std::string body = "[";
  for (int i = 0; i < kBase + g; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"item-)" + std::to_string(i) + R"(","values":{"gen":)" + std::to_string(g) +
            R"(,"label":"g)" + std::to_string(g) + "-" + std::to_string(i) + R"(","tags":["t)" +
            std::to_string(i % 7) + R"("]}})";
  }
  return body + "]";
}

std::int64_t intAfter(const std::string& body, const std::string& key) {
  const auto p = body.find("\"" + key + "\":");
  if (p == std::string::npos) return -1;
  return std::atoll(body.c_str() + p + key.size() + 3);
}

// The generation the catalog "big" holds: -1 when there is no such catalog,
// -2 when its content is no whole generation.
int contentGeneration(const std::string& addr) {
  const auto c = Admin(addr, "GET", "/v1/catalogs/big");
  if (c.status == 404) return -1;
  EXPECT_EQ(c.status, 200) << c.body;
  const std::int64_t items = intAfter(c.body, "items");
  const std::int64_t g = items - kBase;
  if (items == 0) return -3;  // created, never filled
  if (g < 0) return -2;
  const auto e = Do(addr, "POST", "/v1/catalogs/big/explain",
                    R"({"constraints":[{"attr":"gen","op":"eq","value":)" + std::to_string(g) +
                        R"(}],"minItems":0})");
  EXPECT_EQ(e.status, 200) << e.body;
  return intAfter(e.body, "matching") == items ? static_cast<int>(g) : -2;
}

std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.find(".tmp") != std::string::npos) out.push_back(n);
  }
  return out;
}

TEST(Snapshots, KilledDuringPassesRestartsWithOldOrNewContent) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  const std::string cfg = dir.File("cfg.json", R"({"snapshotSeconds":1})");
  const std::vector<std::string> env = {"ORINTHD_DATA_DIR=" + data.string()};
  std::mt19937 rng(1234);
  int before = -1;  // the generation restored at the previous start
  int written = -1;  // the generation written by the previous process
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto p = Start(cfg, env);
    const std::string addr = p->Addr(60000);
    ASSERT_FALSE(addr.empty());
    EXPECT_TRUE(tempFiles(data).empty()) << tempFiles(data).front();

    const int got = contentGeneration(addr);
    if (got == -3) {
      EXPECT_TRUE(before == -1 || before == -3);  // created, killed before filling
    } else {
      EXPECT_TRUE(got == before || got == written) << "got " << got << ", before " << before
                                                   << ", written " << written;
    }
    if (got == -1) {
      const auto created = Admin(addr, "PUT", "/v1/catalogs/big", kSchema);
      ASSERT_EQ(created.status, 201) << created.body;
    }
    const auto put = Admin(addr, "PUT", "/v1/catalogs/big/items", generation(round));
    ASSERT_EQ(put.status, 200) << put.body;

    // Kill at a random moment: before, during or after the next pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2500));
    p->Signal(SIGKILL);
    p->Wait();
    before = got;
    written = round;
  }
  auto p = Start(cfg, env);
  ASSERT_FALSE(p->Addr(60000).empty());
  EXPECT_TRUE(tempFiles(data).empty());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Snapshots, UnwritableDataDirMakesShutdownFail) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  auto p = Start("", {"ORINTHD_DATA_DIR=" + data.string()});
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  const auto created = Admin(addr, "PUT", "/v1/catalogs/c", kSchema);
  ASSERT_EQ(created.status, 201) << created.body;
  // Tests may run as root, for whom permissions stop nothing: a regular file
  // in place of the directory stops anyone.
  fs::remove_all(data);
  dir.File("data", "not a directory");

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 1);
  auto line = p->WaitLine("\"msg\":\"snapshot failed\"", 1000);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"level\":\"ERROR\",\"msg\":\"snapshot failed\",\"catalog\":\"c\",\"err\":\"open " +
                       (data / "c.gob.tmp*").string() + ": not a directory\""),
            std::string::npos)
      << *line;
}

// Health and the metrics tell while changes are not reaching the disk, and
// stop telling once a pass writes them.
TEST(Snapshots, FailingPassesShowInHealthAndMetrics) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  const std::string cfg = dir.File("cfg.json", R"({"snapshotSeconds":1})");
  auto p = Start(cfg, {"ORINTHD_DATA_DIR=" + data.string()});
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  // A directory where the file belongs stops the rename, whoever runs this.
  fs::create_directories(data / "c.gob");
  ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/c", kSchema).status, 201);
  ASSERT_TRUE(p->WaitLine("\"msg\":\"snapshot failed\",\"catalog\":\"c\"", 10000));

  auto h = Do(addr, "GET", "/health");
  ASSERT_EQ(h.status, 200);
  EXPECT_NE(h.body.find("\"status\":\"ok\""), std::string::npos) << h.body;
  EXPECT_NE(h.body.find(",\"snapshot\":{\"failing\":1}}"), std::string::npos) << h.body;
  const auto m = Admin(addr, "GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("\norinthd_snapshot_failing_catalogs 1\n"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("\norinthd_snapshot_pass_failures_total 0\n"), std::string::npos) << m.body;

  fs::remove(data / "c.gob");
  bool cleared = false;
  for (int i = 0; i < 100 && !cleared; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h = Do(addr, "GET", "/health");
    cleared = h.status == 200 && h.body.find("snapshot") == std::string::npos;
  }
  EXPECT_TRUE(cleared) << h.body;
  EXPECT_TRUE(fs::is_regular_file(data / "c.gob"));
  EXPECT_EQ(Admin(addr, "GET", "/metrics").body.find("\norinthd_snapshot_last_success_timestamp_seconds 0\n"),
            std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
