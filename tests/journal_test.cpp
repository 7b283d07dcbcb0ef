// End-to-end tests of the journal of record: no acknowledged write is lost
// to a SIGKILL and nothing unacknowledged half-appears; a damaged last entry
// is dropped while damage before it stops the start; a full disk refuses
// writes with 503 and recovers without a restart; a long journal replays.

#include <sqlite3.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.hpp"

namespace {

using e2e::Admin;
using e2e::Do;
using e2e::Start;
using e2e::TempDir;

namespace fs = std::filesystem;

std::string configWith(const fs::path& data, std::string_view extra = "") {
  return R"({"dataDir": ")" + data.string() + R"(", "journal": {}, "rateLimitPerSecond": -1)" +
         std::string(extra) + "}";
}

const char* kSchemaA = R"({"attributes":[{"name":"state","kind":"text"}]})";
const char* kSchemaB = R"({"attributes":[{"name":"state","kind":"text"},{"name":"n","kind":"numeric"}]})";

// The "state" values of a catalog's items, from its attributes reply (each
// item's state is distinct); nullopt when the catalog cannot be read.
std::optional<std::set<std::string>> statesOf(const std::string& addr, const std::string& name) {
  const auto r = Admin(addr, "GET", "/v1/catalogs/" + name + "/attributes?top=100");
  if (r.status != 200) return std::nullopt;
  std::set<std::string> out;
  const std::string key = "\"value\":\"";
  for (std::size_t p = r.body.find(key); p != std::string::npos; p = r.body.find(key, p)) {
    p += key.size();
    out.insert(r.body.substr(p, r.body.find('"', p) - p));
  }
  return out;
}

std::string itemsBody(const std::map<std::string, std::string>& items) {
  std::string b = "[";
  for (const auto& [id, state] : items) {
    if (b.size() > 1) b += ',';
    b += R"({"id":")" + id + R"(","values":{"state":")" + state + R"("}})";
  }
  return b + "]";
}

// One writer's catalog as the writer knows it: the items it was told are
// written, and the write whose reply it never got (if any).
struct model {
  std::map<std::string, std::string> items;  // id -> state
  bool schemaB = false;
  // The write in flight when the process died: its effect, applied to a copy.
  std::optional<std::map<std::string, std::string>> pending;
  std::optional<bool> pendingSchemaB;

  [[nodiscard]] std::set<std::string> states(const std::map<std::string, std::string>& m) const {
    std::set<std::string> s;
    for (const auto& [id, st] : m) s.insert(id + "=" + st);
    return s;
  }
};

// Writes to catalog name until a request gets no reply; every reply it did
// get is in m, the one it did not is m.pending.
void writeUntilKilled(const std::string& addr, const std::string& name, model& m, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int n = 0;; ++n) {
    const int op = static_cast<int>(rng() % 10);
    std::map<std::string, std::string> next = m.items;
    std::optional<bool> nextSchema;
    e2e::Response r;
    if (op < 5) {  // upsert 1-3 items
      std::map<std::string, std::string> batch;
      for (unsigned k = 0, c = 1 + rng() % 3; k < c; ++k) {
        const std::string id = "i" + std::to_string(rng() % 12);
        batch[id] = "s" + std::to_string(seed) + "-" + std::to_string(n) + "-" + std::to_string(k);
      }
      std::map<std::string, std::string> b2;
      for (auto& [id, st] : batch) b2[id] = id + "=" + st;  // the state carries its id
      for (auto& [id, st] : b2) next[id] = st.substr(id.size() + 1);
      r = Admin(addr, "POST", "/v1/catalogs/" + name + "/items", itemsBody(b2));
      if (r.status == 200) {
        m.items = next;
        continue;
      }
    } else if (op < 7) {  // delete one item
      const std::string id = "i" + std::to_string(rng() % 12);
      next.erase(id);
      r = Admin(addr, "DELETE", "/v1/catalogs/" + name + "/items/" + id);
      if (r.status == 204 || r.status == 404) {
        m.items = next;
        continue;
      }
    } else if (op < 9) {  // replace with 0-4 items
      next.clear();
      std::map<std::string, std::string> b2;
      for (unsigned k = 0, c = rng() % 5; k < c; ++k) {
        const std::string id = "i" + std::to_string(rng() % 12);
        next[id] = "r" + std::to_string(seed) + "-" + std::to_string(n);
        b2[id] = id + "=" + next[id];
      }
      r = Admin(addr, "PUT", "/v1/catalogs/" + name + "/items", itemsBody(b2));
      if (r.status == 200) {
        m.items = next;
        continue;
      }
    } else {  // redefine the catalog: its items are cleared
      nextSchema = !m.schemaB;
      next.clear();
      r = Admin(addr, "PUT", "/v1/catalogs/" + name, *nextSchema ? kSchemaB : kSchemaA);
      if (r.status == 200 || r.status == 201) {
        m.items = next;
        m.schemaB = *nextSchema;
        continue;
      }
    }
    // No reply (or a refusal): the process is gone; this write may or may
    // not have been applied.
    if (r.status != 0) ADD_FAILURE() << name << ": " << r.status << " " << r.body;
    m.pending = next;
    m.pendingSchemaB = nextSchema;
    return;
  }
}

TEST(Journal, KillLoopLosesNoAcknowledgedWrite) {
  TempDir dir;
  const std::string cfg = dir.File("orinthd.json", configWith(dir.path / "data", R"(, "snapshotSeconds": 1)"));
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  std::vector<model> models(kWriters);
  std::mt19937 rng(20270104);
  int pendingSeen = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto p = Start(cfg);
    const std::string addr = p->Addr();
    ASSERT_FALSE(addr.empty());
    // What survived the last kill: each catalog holds what its writer was
    // told, or that plus the write it got no reply to, and nothing else.
    for (int t = 0; t < kWriters; ++t) {
      const std::string name = "w" + std::to_string(t);
      model& m = models[t];
      if (round == 0) {
        ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/" + name, kSchemaA).status, 201);
        continue;
      }
      auto got = statesOf(addr, name);
      ASSERT_TRUE(got) << name;
      const std::set<std::string>& have = *got;
      const auto acked = m.states(m.items);
      if (have != acked) {
        ASSERT_TRUE(m.pending) << name << ": an acknowledged write is missing";
        ASSERT_EQ(have, m.states(*m.pending)) << name << ": neither the acknowledged nor the pending state";
        m.items = *m.pending;
        if (m.pendingSchemaB) m.schemaB = *m.pendingSchemaB;
        ++pendingSeen;
      } else if (m.pendingSchemaB) {
        // A redefinition to the same items (none) is told apart by the schema.
        const auto c = Admin(addr, "GET", "/v1/catalogs/" + name);
        const bool isB = c.body.find("\"n\"") != std::string::npos;
        ASSERT_TRUE(isB == m.schemaB || isB == *m.pendingSchemaB) << c.body;
        m.schemaB = isB;
      }
      m.pending.reset();
      m.pendingSchemaB.reset();
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t, seed = static_cast<std::uint32_t>(round * 100 + t)] {
        writeUntilKilled(addr, "w" + std::to_string(t), models[t], seed);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    p->Signal(SIGKILL);
    p->Wait();
    for (auto& w : writers) w.join();
  }
  // How often a kill fell between a commit and its reply.
  RecordProperty("pendingApplied", pendingSeen);
}

// Runs statements against the journal file of a stopped process.
void sql(const fs::path& data, const std::string& stmt) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "journal.sqlite").string().c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, stmt.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(Journal, ADamagedLastEntryIsDroppedAndEarlierDamageStopsTheStart) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  const std::string cfg = dir.File("orinthd.json", configWith(data, R"(, "snapshotSeconds": 3600)"));
  auto write = [&](auto&& body) {
    auto p = Start(cfg);
    const std::string addr = p->Addr();
    ASSERT_FALSE(addr.empty());
    body(addr);
    p->Signal(SIGKILL);
    p->Wait();
  };
  write([](const std::string& addr) {
    ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/shop", kSchemaA).status, 201);
    for (int i = 0; i < 4; ++i) {
      auto r = Admin(addr, "POST", "/v1/catalogs/shop/items",
                     itemsBody({{"i" + std::to_string(i), "v" + std::to_string(i)}}));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Header("X-Orinth-Revision"), std::to_string(i + 2));
    }
  });
  // The last entry (revision 5) torn: dropped and logged, the rest replays.
  sql(data, "UPDATE entries SET payload = substr(payload, 1, length(payload) - 3) WHERE revision = 5");
  {
    auto p = Start(cfg);
    const std::string addr = p->Addr();
    ASSERT_FALSE(addr.empty());
    EXPECT_TRUE(p->WaitLine(R"("msg":"damaged last journal entry dropped","catalog":"shop","epoch":)"));
    auto got = statesOf(addr, "shop");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::set<std::string>{"v0", "v1", "v2"}));
    const auto h = Do(addr, "GET", "/health");
    EXPECT_NE(h.body.find(R"("shop":{"items":3,"revision":4})"), std::string::npos) << h.body;
    // The next write takes the dropped entry's revision.
    auto r = Admin(addr, "POST", "/v1/catalogs/shop/items", itemsBody({{"i9", "v9"}}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Orinth-Revision"), "5");
    p->Signal(SIGKILL);
    p->Wait();
  }
  struct Case {
    std::string name;
    std::string damage;
    std::string want;
  };
  const Case cases[] = {
      {"damage before the last entry",
       "UPDATE entries SET payload = x'00' WHERE revision = 3",
       R"(journal: catalog \"shop\" epoch )"},
      {"a gap", "DELETE FROM entries WHERE revision = 3", "revision 4: a gap: the catalog is at revision 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir.path / ("copy-" + std::to_string(&c - cases));
    fs::copy(data, copy, fs::copy_options::recursive);
    sql(copy, c.damage);
    auto p = Start(dir.File("copy.json", configWith(copy)));
    EXPECT_EQ(p->Wait(), 1);
    bool found = false;
    for (const std::string& line : p->Lines()) found = found || line.find(c.want) != std::string::npos;
    EXPECT_TRUE(found) << c.want;
  }
}

TEST(Journal, AFullDiskRefusesWritesUntilThereIsRoomAgain) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  if (geteuid() != 0 || ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs for the data directory (needs root)";
  }
  struct unmount {
    fs::path p;
    ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } um{data};
  const std::string cfg = dir.File("orinthd.json", configWith(data, R"(, "snapshotSeconds": 3600)"));
  auto p = Start(cfg);
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/shop", kSchemaA).status, 201);
  ASSERT_EQ(Admin(addr, "POST", "/v1/catalogs/shop/items", itemsBody({{"a", "1"}})).status, 200);

  // Fill what is left of the disk.
  const fs::path filler = data / "filler";
  {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(64 << 10, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  std::map<std::string, std::string> big;
  for (int i = 0; i < 2000; ++i) big["b" + std::to_string(i)] = std::string(100, 'y');
  auto r = Admin(addr, "POST", "/v1/catalogs/shop/items", itemsBody(big));
  ASSERT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find(R"("error":"journal_unavailable","message":"the journal cannot commit the write: )"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(Admin(addr, "DELETE", "/v1/catalogs/shop/items/a").status, 503);
  // Nothing of the refused writes applied; explains go on.
  auto got = statesOf(addr, "shop");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::set<std::string>{"1"}));
  auto e = Do(addr, "POST", "/v1/catalogs/shop/explain", R"({"constraints":[{"attr":"state","op":"eq","value":"1"}]})",
              {{"Content-Type", "application/json"}});
  EXPECT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.Header("X-Orinth-Revision"), "2");
  const auto m = Admin(addr, "GET", "/metrics");
  EXPECT_EQ(m.body.find("orinthd_journal_failures_total 0\n"), std::string::npos);

  // Room again: the same write succeeds, with no restart.
  fs::remove(filler);
  r = Admin(addr, "POST", "/v1/catalogs/shop/items", itemsBody(big));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("X-Orinth-Revision"), "3");
  p->Signal(SIGKILL);
  p->Wait();
  auto again = Start(cfg);
  const std::string addr2 = again->Addr();
  ASSERT_FALSE(addr2.empty());
  const auto h = Do(addr2, "GET", "/health");
  EXPECT_NE(h.body.find(R"("shop":{"items":2001,"revision":3})"), std::string::npos) << h.body;
}

TEST(Journal, ALongJournalReplays) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  const std::string cfg = dir.File(
      "orinthd.json", configWith(data, R"(, "snapshotSeconds": 3600, "allowedOrigins": ["https://shop.example"])"));
  constexpr int kWriters = 8, kWrites = 150, kItems = 20;
  {
    auto p = Start(cfg);
    const std::string addr = p->Addr();
    ASSERT_FALSE(addr.empty());
    ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/shop", kSchemaA).status, 201);
    std::vector<std::thread> ws;
    std::atomic<int> bad{0};
    for (int t = 0; t < kWriters; ++t) {
      ws.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          std::map<std::string, std::string> b;
          for (int k = 0; k < kItems; ++k) {
            b["t" + std::to_string(t) + "-" + std::to_string((i * kItems + k) % 1000)] = std::to_string(i);
          }
          if (Admin(addr, "POST", "/v1/catalogs/shop/items", itemsBody(b)).status != 200) ++bad;
        }
      });
    }
    for (auto& w : ws) w.join();
    ASSERT_EQ(bad.load(), 0);
    p->Signal(SIGKILL);
    p->Wait();
  }
  EXPECT_FALSE(fs::exists(data / "shop.gob"));  // everything is in the journal
  auto p = Start(cfg);
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  EXPECT_TRUE(p->WaitLine(R"("msg":"journal replayed","entries":)" + std::to_string(1 + kWriters * kWrites)));
  const auto h = Do(addr, "GET", "/health");
  EXPECT_NE(h.body.find(R"("shop":{"items":)" + std::to_string(kWriters * 1000) + R"(,"revision":)" +
                        std::to_string(1 + kWriters * kWrites) + "}"),
            std::string::npos)
      << h.body;
  const auto c = Admin(addr, "GET", "/v1/catalogs/shop");
  EXPECT_NE(c.body.find(R"("readKey":false,"revision":)" + std::to_string(1 + kWriters * kWrites) + "}"),
            std::string::npos)
      << c.body;
  // A page may read which revision its explain saw.
  const auto e = Do(addr, "POST", "/v1/catalogs/shop/explain", R"({"constraints":[{"attr":"state","op":"eq","value":"1"}]})",
                    {{"Content-Type", "application/json"}, {"Origin", "https://shop.example"}});
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.Header("X-Orinth-Revision"), std::to_string(1 + kWriters * kWrites));
  EXPECT_EQ(e.Header("Access-Control-Expose-Headers"), "Retry-After, X-Orinth-Revision");
  // A clean stop writes the snapshot, which lets the journal go.
  p->Signal(SIGHUP);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(fs::exists(data / "shop.gob"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "journal.sqlite").string().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM entries", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(q, 0), 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
}

}  // namespace
