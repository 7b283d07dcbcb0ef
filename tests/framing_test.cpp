// The frame against broken framing and bodies nobody asked for, through the
// real binary over raw sockets: every fault is answered and logged, bodies
// are bounded by route and by a shared budget, and drains end.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/harness.hpp"

namespace {

using e2e::Conn;
using e2e::Process;
using e2e::Response;

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    proc = e2e::Start("", {"ORINTHD_RATE_PER_SECOND=-1"});
    addr = proc->Addr();
    ASSERT_FALSE(addr.empty());
  }
  // The request log line of path, with its status.
  bool Logged(const std::string& path, int status) {
    return proc->WaitLine("\"path\":\"" + path + "\",\"status\":" + std::to_string(status) + ",", 5000)
        .has_value();
  }
  std::unique_ptr<Process> proc;
  std::string addr;
};

TEST_F(Framing, EveryFramingFaultIsAnsweredAndLogged) {
  struct Case {
    std::string name;
    std::string head;  // up to the body
    std::string body;
    bool endWrite;  // the client then closes its side
    int status;
  };
  const std::string chunked = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"size zz", "", "zz\r\nhello\r\n0\r\n\r\n", false, 400},
      {"size -5", "", "-5\r\nhello\r\n0\r\n\r\n", false, 400},
      {"size 0x5", "", "0x5\r\nhello\r\n0\r\n\r\n", false, 400},
      {"size past 64 bits", "", "10000000000000000\r\nhello\r\n0\r\n\r\n", false, 400},
      {"bare LF chunk lines", "", "5\nhello\n0\n\n", false, 400},
      {"bare LF after the data", "", "5\r\nhello\n0\r\n\r\n", false, 400},
      {"Content-Length trailer", "", "5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n", false, 400},
      {"folded trailer", "", "5\r\nhello\r\n0\r\nX-A: 1\r\n 2\r\n\r\n", false, 400},
      {"last chunk, then the end", "", "5\r\nhello\r\n0\r\n", true, 400},
      {"last chunk, then a request", "", "5\r\nhello\r\n0\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", false, 400},
      {"body ends early", " HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n", "{\"constraints\":", true, 400},
      {"obs-fold", " HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded\r\nContent-Length: 2\r\n\r\n", "{}", false, 400},
      {"white space before the first field", " HTTP/1.1\r\n Host: x\r\n\r\n", "", false, 400},
      {"bare LF header", " HTTP/1.1\nHost: x\n\n", "", false, 400},
      {"gzip coding", " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "0\r\n\r\n", false, 501},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/v1/catalogs/case" + std::to_string(n++) + "/explain";
    Conn conn(addr);
    ASSERT_TRUE(conn.SendRaw("POST " + path + (c.head.empty() ? chunked : c.head) + c.body));
    if (c.endWrite) ::shutdown(conn.fd(), SHUT_WR);
    const Response r = conn.Read(false, 5000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.body, c.status == 400 ? "400 Bad Request" : "501 Not Implemented");
    EXPECT_TRUE(conn.ClosedByPeer());
    EXPECT_TRUE(Logged(path, c.status));
  }
  // A sound chunked body with extensions and a trailer is read.
  Conn ok(addr);
  ASSERT_TRUE(ok.SendRaw("POST /v1/catalogs/none/explain" + chunked + "1;a=b\r\n{\r\n1 ; q=\"x y\"\r\n}\r\n0\r\nX-Sum: 1\r\n\r\n"));
  const Response r = ok.Read(false, 5000);
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("\"no_catalog\""), std::string::npos) << r.body;
  // A chunk size that fits 64 bits but not the cap is refused as too large,
  // before its data.
  ASSERT_EQ(e2e::Admin(addr, "PUT", "/v1/catalogs/shoes", R"({"attributes":[{"name":"price","kind":"numeric"}]})").status,
            201);
  Conn big(addr);
  ASSERT_TRUE(big.SendRaw("POST /v1/catalogs/shoes/explain" + chunked + "100000000\r\n"));
  const Response tl = big.Read(false, 5000);
  EXPECT_EQ(tl.status, 413);
  EXPECT_EQ(tl.body, R"({"error":"body_too_large","message":"request body larger than 65536 bytes"})" "\n");
  EXPECT_TRUE(big.ClosedByPeer());
}

TEST_F(Framing, AFoldedAdminKeyIsRefused) {
  const std::string key = e2e::kAdminKey;
  const std::string half = key.substr(0, key.size() / 2);
  for (const std::string fold : {" ", "\t", "  "}) {
    SCOPED_TRACE(testing::PrintToString(fold));
    Conn c(addr);
    ASSERT_TRUE(c.SendRaw("GET /v1/catalogs HTTP/1.1\r\nHost: x\r\nX-Admin-Key: " + half + "\r\n" + fold +
                          key.substr(half.size()) + "\r\n\r\n"));
    EXPECT_EQ(c.Read(false, 5000).status, 400);
  }
  EXPECT_EQ(e2e::Admin(addr, "GET", "/v1/catalogs").status, 200);  // unfolded, it works
}

TEST_F(Framing, RedirectTargetsThatWouldNotFitAreRefused) {
  // Non-ASCII bytes are escaped three to one in Location.
  for (const std::size_t n : {std::size_t{5000}, std::size_t{21000}, std::size_t{22000}}) {
    SCOPED_TRACE(n);
    const std::string path = "/x//" + std::string(n, '\xC3');
    Conn c(addr);
    ASSERT_TRUE(c.SendRaw("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const Response r = c.Read(false, 5000);
    if (n == 5000) {
      EXPECT_EQ(r.status, 301);
      EXPECT_EQ(r.Header("Location").size(), 3 + 3 * n);
      EXPECT_EQ(r.body, "Moved Permanently.\n");
    } else {
      EXPECT_EQ(r.status, 414);
      EXPECT_EQ(r.body, "414 URI Too Long");
      EXPECT_FALSE(r.Has("Location"));
    }
  }
  // The query string counts too.
  Conn q(addr);
  ASSERT_TRUE(q.SendRaw("GET /a//b?" + std::string(20000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(q.Read(false, 5000).status, 414);
}

TEST_F(Framing, RoutesWithoutABodyLeaveALargeOneUnread) {
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/health", 200},
      {"GET", "/nowhere", 404},
      {"DELETE", "/health", 405},
      {"OPTIONS", "/v1/catalogs/x/explain", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A declared megabyte is answered at once, unread, and the connection
    // closed; a few bytes are read and the connection kept.
    Conn big(addr);
    ASSERT_TRUE(big.SendRaw(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\nab"));
    const Response r = big.Read(false, 5000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(big.ClosedByPeer());

    Conn small(addr);
    ASSERT_TRUE(small.SendRaw(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                              std::string(100, 'b')));
    EXPECT_EQ(small.Read(false, 5000).status, c.status);
    ASSERT_TRUE(small.Send("GET", "/health"));
    EXPECT_EQ(small.Read(false, 5000).status, 200);
  }
  // Chunked, past the cap as it arrives.
  Conn chunked(addr);
  ASSERT_TRUE(chunked.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" +
                              std::string(0x2000, 'c') + "\r\n"));
  EXPECT_EQ(chunked.Read(false, 5000).status, 200);
  EXPECT_TRUE(chunked.ClosedByPeer());
}

TEST_F(Framing, BodiesInFlightShareABudget) {
  // Each connection sends all but the last byte of an explain body of the
  // largest size; the budget holds 16 MiB, about 256 of them, and the rest
  // are refused at once.
  constexpr int kConns = 300;
  constexpr std::size_t kBody = 65536;
  const std::string head = "POST /v1/catalogs/x/explain HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  const std::string part(kBody - 1, ' ');
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Conn>(addr));
    ASSERT_TRUE(conns.back()->SendRaw(head + part));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int busy = 0;
  int waiting = 0;
  for (auto& c : conns) {
    const Response r = c->Read(false, 2);
    if (r.status == 0) {
      ++waiting;
      continue;
    }
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("Retry-After"), "1");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.body, R"({"error":"busy","message":"too many request bodies in progress"})" "\n");
    ++busy;
  }
  EXPECT_GE(busy, kConns - 256);
  EXPECT_GT(waiting, 200);
  EXPECT_TRUE(Logged("/v1/catalogs/x/explain", 503));
  // Those waiting complete normally, and the budget comes back.
  int answered = 0;
  for (auto& c : conns) {
    if (!c->SendRaw(" ")) continue;
    if (c->Read(false, 5000).status == 404) ++answered;
  }
  EXPECT_EQ(answered, waiting);
  conns.clear();
  EXPECT_EQ(e2e::Do(addr, "POST", "/v1/catalogs/x/explain", std::string(kBody, ' ')).status, 404);
}

TEST(FramingBudget, AChunkedBodyRefusedAtItsCapFreesItsBudget) {
  // An explain cap as large as the shared budget: a chunked body that
  // fills it, then names a chunk past the cap, is refused (answered, here
  // 404 for the catalog, and its connection closed after a drain). What had
  // arrived is not held while the refused connection drains, so the next
  // caller's body is read.
  e2e::TempDir dir;
  const auto cfg = dir.File("c.json", R"({"maxExplainBodyBytes": 16777216})");
  auto p = e2e::Start(cfg, {"ORINTHD_RATE_PER_SECOND=-1"});
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  constexpr std::size_t kFirst = (16u << 20) - 4096;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", kFirst);
  Conn refused(addr);
  ASSERT_TRUE(refused.SendRaw("POST /v1/catalogs/x/explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + std::string(kFirst, ' ') + "\r\n1000000\r\n"));
  EXPECT_EQ(refused.Read(false, 10000).status, 404);
  // The refused connection is still open and draining.
  EXPECT_EQ(e2e::Do(addr, "POST", "/v1/catalogs/x/explain", std::string(8192, ' ')).status, 404);
}

TEST_F(Framing, DrainAfterAnEarlyReplyEnds) {
  // A keyless upload is refused before its body; the client never stops
  // sending, and the connection is closed all the same.
  for (const std::string path : {"/v1/catalogs/x/items", "/v1/catalogs/x/nothing"}) {
    SCOPED_TRACE(path);
    Conn c(addr);
    ASSERT_TRUE(c.SendRaw("PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::atomic<bool> refused{false};  // a send failed: the server has closed
    std::thread sender([&] {
      const std::string junk(65536, 'j');
      while (!stop.load() && c.SendRaw(junk)) {
      }
      refused = true;
    });
    const Response r = c.Read(false, 5000);
    EXPECT_EQ(r.status, path.ends_with("items") ? 401 : 404);
    for (int i = 0; i < 1000 && !refused.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(refused.load());
    stop = true;
    ::shutdown(c.fd(), SHUT_RDWR);
    sender.join();
  }
}

TEST(FramingUploads, ChunkedUploadPastTheCapIsRefused) {
  e2e::TempDir dir;
  const auto cfg = dir.File("c.json", R"({"maxAdminBodyBytes": 8388608})");
  auto p = e2e::Start(cfg);
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  ASSERT_EQ(e2e::Admin(addr, "PUT", "/v1/catalogs/shoes", R"({"attributes":[{"name":"price","kind":"numeric"}]})").status,
            201);
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked);
    Conn c(addr);
    const std::string te = chunked ? "Transfer-Encoding: chunked" : "Content-Length: 8388609";
    ASSERT_TRUE(c.SendRaw("PUT /v1/catalogs/shoes/items HTTP/1.1\r\nHost: x\r\nX-Admin-Key: " +
                          std::string(e2e::kAdminKey) + "\r\n" + te + "\r\n\r\n"));
    // Chunked: 16 MiB in 1 MiB chunks, refused once it passes 8 MiB.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    for (int i = 0; chunked && i < 16; ++i) {
      if (!c.SendRaw(chunk)) break;
    }
    const Response r = c.Read(false, 10000);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"body_too_large","message":"request body larger than 8388608 bytes"})" "\n");
  }
  // An upload just under the cap, in chunks, is read whole.
  std::string items = "[";
  while (items.size() < (6u << 20)) items += R"({"id":"i)" + std::to_string(items.size()) + R"(","values":{"price":1}},)";
  items.back() = ']';
  Conn c(addr);
  std::string body;
  for (std::size_t i = 0; i < items.size(); i += 100000) {
    const std::string piece = items.substr(i, 100000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    body += std::string(size) + "\r\n" + piece + "\r\n";
  }
  ASSERT_TRUE(c.SendRaw("PUT /v1/catalogs/shoes/items HTTP/1.1\r\nHost: x\r\nX-Admin-Key: " +
                        std::string(e2e::kAdminKey) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n"));
  const Response r = c.Read(false, 20000);
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
