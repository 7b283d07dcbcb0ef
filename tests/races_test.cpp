// End-to-end test of item writes racing schema changes and catalog
// deletions: every write is answered without a 5xx, a write that lost its
// race wrote nothing, and a write answered 2xx is visible.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kSchemaA = R"({"attributes":[{"name":"tag","kind":"text"},{"name":"n","kind":"numeric"}]})";
const std::string kSchemaB = R"({"attributes":[{"name":"n","kind":"set"},{"name":"tag","kind":"text"}]})";

// A kept-alive connection that reconnects when the server closed it.
class client {
 public:
  explicit client(std::string addr) : addr_(std::move(addr)) {}

  e2e::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                   bool admin = true) {
    std::vector<std::pair<std::string, std::string>> hs;
    if (admin) hs.emplace_back("X-Admin-Key", e2e::kAdminKey);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!c_ || !c_->ok()) c_ = std::make_unique<e2e::Conn>(addr_);
      if (c_->Send(method, target, body, hs)) {
        auto r = c_->Read();
        if (r.status != 0) return r;
      }
      c_.reset();
    }
    return {};
  }

 private:
  std::string addr_;
  std::unique_ptr<e2e::Conn> c_;
};

// The number after "key": in a JSON reply, or -1.
std::int64_t member(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stoll(body.substr(at + key.size() + 3));
}

std::string code(const e2e::Response& r) {
  const auto at = r.body.find("\"error\":\"");
  if (at == std::string::npos) return {};
  return r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9);
}

TEST(Races, ItemWritesUnderSchemaAndCatalogChurn) {
  auto p = e2e::Start("", {"ORINTHD_RATE_PER_SECOND=-1"});
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());

  constexpr int kCatalogs = 3;
  constexpr int kBatch = 20;
  auto path = [](int c) { return "/v1/catalogs/c" + std::to_string(c); };
  {
    client admin(addr);
    for (int c = 0; c < kCatalogs; ++c) ASSERT_EQ(admin.Do("PUT", path(c), kSchemaA).status, 201);
  }

  // epoch[c] is odd while a schema change or deletion of catalog c is in
  // flight and grows by two with each one: a write and its check seen
  // within one even epoch had no such change between them.
  std::atomic<std::uint64_t> epoch[kCatalogs] = {};
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + 3s;

  std::mutex mu;
  std::map<std::string, int> seen;  // "op status code" -> count
  std::vector<std::string> faults;
  auto note = [&](const std::string& what, bool fault) {
    std::lock_guard lock(mu);
    ++seen[what];
    if (fault && faults.size() < 20) faults.push_back(what);
  };

  std::thread churner([&] {
    client admin(addr);
    std::mt19937 rng(7);
    bool toB[kCatalogs] = {};
    while (std::chrono::steady_clock::now() < deadline) {
      const int c = static_cast<int>(rng() % kCatalogs);
      epoch[c].fetch_add(1);
      if (rng() % 5 < 3) {
        toB[c] = !toB[c];
        const auto r = admin.Do("PUT", path(c), toB[c] ? kSchemaB : kSchemaA);
        note("put-schema " + std::to_string(r.status), r.status != 200 && r.status != 201);
      } else {
        const auto d = admin.Do("DELETE", path(c));
        note("delete-catalog " + std::to_string(d.status), d.status != 204);
        const auto r = admin.Do("PUT", path(c), kSchemaA);
        toB[c] = false;
        note("put-schema " + std::to_string(r.status), r.status != 201);
      }
      epoch[c].fetch_add(1);
    }
    stop = true;
  });

  std::vector<std::thread> writers;
  for (int c = 0; c < kCatalogs; ++c) {
    writers.emplace_back([&, c] {
      client cl(addr);
      std::mt19937 rng(100 + c);
      // How many items of a batch the catalog shows now, -1 when the
      // catalog is gone.
      auto visible = [&](const std::string& tag) -> std::int64_t {
        const auto r = cl.Do("POST", path(c) + "/explain",
                             R"({"constraints":[{"attr":"tag","op":"eq","value":")" + tag + R"("}]})", false);
        if (r.status == 404) return -1;
        // An empty catalog has nothing to explain.
        if (r.status == 422 && r.body.find("the catalog has 0 items") != std::string::npos) return 0;
        if (r.status != 200) {
          note("explain " + std::to_string(r.status) + " " + r.body, true);
          return -2;
        }
        return member(r.body, "matching");
      };
      std::string lastTag;
      for (int k = 0; !stop.load(); ++k) {
        const std::string tag = "w" + std::to_string(c) + "-" + std::to_string(k);
        std::string body = "[";
        for (int i = 0; i < kBatch; ++i) {
          if (i > 0) body += ',';
          body += R"({"id":")" + tag + "-" + std::to_string(i) + R"(","values":{"tag":")" + tag + R"("}})";
        }
        body += ']';
        const unsigned op = rng() % 4;
        const std::uint64_t e0 = epoch[c].load();
        if (op == 3) {
          if (lastTag.empty()) continue;
          const auto r = cl.Do("DELETE", path(c) + "/items/" + lastTag + "-0");
          const std::string what = "delete-item " + std::to_string(r.status) + " " + code(r);
          note(what, r.status != 204 && !(r.status == 404 && (code(r) == "no_item" || code(r) == "no_catalog")));
          continue;
        }
        const bool replace = op == 2;
        const auto r = cl.Do(replace ? "PUT" : "POST", path(c) + "/items", body);
        const std::string what = std::string(replace ? "replace " : "upsert ") + std::to_string(r.status) + " " + code(r);
        const bool raced = (r.status == 404 && code(r) == "no_catalog") ||
                           (r.status == 409 && code(r) == "schema_changed");
        note(what, r.status != 200 && !raced);
        if (raced) {
          // Nothing of the batch was written, and nobody else writes its tag.
          const auto n = visible(tag);
          if (n > 0) note(what + ": " + std::to_string(n) + " items of the refused batch visible", true);
          continue;
        }
        if (r.status != 200) continue;
        lastTag = tag;
        if (e0 % 2 != 0 || epoch[c].load() != e0) continue;
        const auto n = visible(tag);
        if (epoch[c].load() != e0) continue;  // a change landed before the check
        note("checked visible", false);
        if (n != kBatch) note(what + ": " + std::to_string(n) + " of " + std::to_string(kBatch) + " visible", true);
        if (replace && member(r.body, "items") != kBatch) note(what + ": items " + r.body, true);
      }
    });
  }
  churner.join();
  for (auto& t : writers) t.join();

  std::string summary;
  int raced = 0;
  for (const auto& [what, n] : seen) {
    summary += what + ": " + std::to_string(n) + "\n";
    if (what.find("schema_changed") != std::string::npos || what.find("no_catalog") != std::string::npos) raced += n;
  }
  for (const auto& f : faults) ADD_FAILURE() << f;
  for (const auto& [what, n] : seen) {
    EXPECT_EQ(what.find(" 5"), std::string::npos) << what << "\n" << summary;
  }
  std::printf("%s", summary.c_str());
  EXPECT_GT(raced, 0) << "no write met a change\n" << summary;
  EXPECT_GT(seen["checked visible"], 0) << summary;

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
