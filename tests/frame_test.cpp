// End-to-end tests of the process entry and the HTTP frame, against the real
// binary on a loopback port.
#include <gtest/gtest.h>

#include <regex>

#include "tests/harness.hpp"

namespace {

using e2e::Admin;
using e2e::Do;
using e2e::Process;
using e2e::Start;

// Each block ends its Process before the next begins. Asking for the version or for help exits
// with 0, an unknown flag with 2.
TEST(Process, VersionHelpAndBadFlags) {
  {
    // -version never reads the configuration.
    Process p({"-version", "-config", "/does/not/exist.json"});
    EXPECT_EQ(p.Wait(), 0);
  }
  {
    Process p({"--bogus"});
    EXPECT_EQ(p.Wait(), 2);
    // Read after Wait, when the process has ended, and joined because the usage text may spread
    // over several lines.
    const auto lines = p.Lines();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find("-config"), std::string::npos) << all;  // the usage text
  }
  {
    Process p({"-h"});
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST(Process, ConfigErrorsExitTwo) {
  Process p({"-addr", "127.0.0.1:0"});  // no file, no ORINTHD_ADMIN_KEY
  EXPECT_EQ(p.Wait(), 2);
  auto line = p.WaitLine("\"msg\":\"config\"", 1000);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("adminKey (ORINTHD_ADMIN_KEY) must be set and at least 16 characters long"),
            std::string::npos);
  EXPECT_NE(line->find("\"level\":\"ERROR\""), std::string::npos);
}

// The second process asks for the port that the first still holds, so the first must stay alive to
// the end. The second gets a valid admin key to get past the configuration check; its exit code is
// then 1 for the failed listen, not 2 for bad configuration.
TEST(Process, ListenFailureExitsOneWithoutListening) {
  auto first = Start();
  const std::string addr = first->Addr();
  ASSERT_FALSE(addr.empty());
  Process second({"-addr", addr}, {std::string("ORINTHD_ADMIN_KEY=") + e2e::kAdminKey});
  EXPECT_EQ(second.Wait(), 1);
  std::string all;
  for (const auto& l : second.Lines()) all += l + "\n";
  EXPECT_NE(all.find("\"msg\":\"run\""), std::string::npos) << all;
  EXPECT_EQ(all.find("orinthd listening"), std::string::npos) << all;
  EXPECT_EQ(all.find("orinthd stopped"), std::string::npos) << all;
}

// Each test gets a server process of its own, so catalogs made in one test can't show up in
// another. A failed assertion in SetUp makes gtest skip the test body, so the tests can use addr
// unchecked. Proxy trust is switched on for the forwarded address expected in RequestLogLine.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    proc = Start("", {"ORINTHD_TRUST_PROXY=true"});
    addr = proc->Addr();
    ASSERT_FALSE(addr.empty());
  }
  std::unique_ptr<Process> proc;
  std::string addr;
};

TEST_F(Frame, ListeningLineAndCleanStop) {
  auto line = proc->WaitLine("orinthd listening");
  ASSERT_TRUE(line);
  // Anchored at both ends, so an added, missing or reordered field fails. The port is matched
  // loosely because it differs between runs.
  EXPECT_TRUE(std::regex_search(*line, std::regex(R"(^\{"time":"[^"]+","level":"INFO","msg":"orinthd listening","addr":"127\.0\.0\.1:\d+","items":0\}$)")))
      << *line;
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(), 0);
  EXPECT_TRUE(proc->WaitLine("\"msg\":\"orinthd stopped\"", 1000));
}

TEST_F(Frame, HealthOfAnEmptyServer) {
  auto r = Do(addr, "GET", "/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // regex_match has to cover the whole body, including the closing newline; just the commit and
  // the uptime may vary.
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"status":"ok","version":"1\.0\.0","commit":"[0-9a-f]{12}","uptimeSeconds":\d+,"items":0,"catalogs":\{\}\}\n)")))
      << r.body;

  auto h = Do(addr, "HEAD", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Type"), "application/json");
}

TEST_F(Frame, RouterReplies) {
  // A trailing slash is not redirected, unlike the doubled slash below. The 404 also comes without
  // a key, whereas the known path /v1/catalogs answers 401.
  auto nf = Do(addr, "GET", "/v1/catalogs/");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");

  auto na = Do(addr, "DELETE", "/health");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(na.body, "Method Not Allowed\n");

  auto mv = Do(addr, "GET", "/v1//catalogs?x=1&y=2");
  EXPECT_EQ(mv.status, 301);
  EXPECT_EQ(mv.Header("Location"), "/v1/catalogs?x=1&y=2");

  auto unauth = Do(addr, "GET", "/v1/catalogs");
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(unauth.Header("WWW-Authenticate"), "Bearer realm=\"orinthd\"");
  // The newline sits in a separate ordinary literal because a raw string would keep the backslash
  // and the n as two characters.
  EXPECT_EQ(unauth.body, R"({"error":"unauthorized","message":"missing or wrong admin key"})" "\n");
}

TEST_F(Frame, RequestLogLine) {
  Do(addr, "GET", "/nowhere%20else?q=1", "", {{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}});
  auto line = proc->WaitLine("/nowhere else");
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_search(
      *line, std::regex(R"("level":"INFO","msg":"request","method":"GET","path":"/nowhere else","status":404,"ms":[0-9.e-]+,"ip":"10\.0\.0\.1"\}$)")))
      << *line;
}

TEST_F(Frame, HeaderLimit) {
  // Exactly at the limit passes; one byte more is refused, also when it
  // arrives as many short lines.
  const std::string start = "GET /health HTTP/1.1\r\nHost: test\r\n";
  // Builds a request of exactly total bytes, counting the final empty line. The start is 34 bytes;
  // for 32768, ten lines of 911 bytes and 25 of 912 leave 822 bytes, which the last line fills
  // with 810 v's. For 32769 that line grows by one.
  auto withPadding = [&](std::size_t total) {
    std::string h = start;
    std::size_t i = 0;
    while (h.size() + 2 < total) {
      std::string line = "X-Pad-" + std::to_string(i++) + ": ";
      std::size_t room = total - 2 - h.size();
      // Too little room for the name, one byte of value and the line end. The rest goes in before
      // the last CRLF, lengthening the previous value so that the total is still met.
      if (room < line.size() + 3) {
        // pad the previous line instead
        h.insert(h.size() - 2, std::string(room, 'p'));
        break;
      }
      // The cap of 900 keeps the lines short and many; taking off the name and the CRLF lets the
      // last line end exactly at the target.
      std::size_t fill = std::min<std::size_t>(900, room - line.size() - 2);
      h += line + std::string(fill, 'v') + "\r\n";
    }
    h += "\r\n";
    return h;
  };
  for (std::size_t total : {std::size_t{32768}, std::size_t{32769}}) {
    SCOPED_TRACE(total);
    std::string req = withPadding(total);
    // Checks the helper itself, since an error of one byte would make the status below
    // meaningless.
    ASSERT_EQ(req.size(), total);
    e2e::Conn c(addr);
    c.SendRaw(req);
    auto r = c.Read();
    EXPECT_EQ(r.status, total == 32768 ? 200 : 431);
  }
}

TEST_F(Frame, KeepAliveAndBodyCaps) {
  // All three requests share this connection, so a server that closed it after a reply would fail
  // the second round.
  e2e::Conn c(addr);
  for (int i = 0; i < 3; ++i) {
    c.Send("GET", "/health");
    EXPECT_EQ(c.Read().status, 200);
  }
  // A schema body over its 1 MiB cap.
  std::string big(1048577, ' ');
  // The body is one byte over 1048576 and holds nothing but spaces, yet the reply must name the
  // size, not bad JSON.
  auto r = Admin(addr, "PUT", "/v1/catalogs/big", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"body_too_large","message":"request body larger than 1048576 bytes"})" "\n");
}

TEST_F(Frame, StopWaitsForARequestInFlight) {
  // A request whose body is still arriving when SIGTERM comes completes.
  ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/shoes", R"({"attributes":[{"name":"price","kind":"numeric"}]})").status, 201);
  e2e::Conn c(addr);
  const std::string body = R"([{"id":"a","values":{"price":3}}])";
  // Announces the full length but sends five bytes of the body, which keeps the request open until
  // the rest follows.
  c.SendRaw("POST /v1/catalogs/shoes/items HTTP/1.1\r\nHost: t\r\nX-Admin-Key: " + std::string(e2e::kAdminKey) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
  // Gives the server time to take up the request before the signal; the second pause lets it stop
  // accepting before the late connection is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  proc->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // New connections are refused while the request drains.
  e2e::Conn late(addr);
  // Refusal may show as a failed connect, a failed send or no 200 within 500 ms, and each of these
  // passes.
  EXPECT_FALSE(late.ok() && late.Send("GET", "/health") && late.Read(false, 500).status == 200);
  c.SendRaw(body.substr(5));
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items":1,"upserted":1})" "\n");
  // Checked after the reply, so the process has to finish the request and still exit with 0.
  EXPECT_EQ(proc->Wait(), 0);
}

}  // namespace

namespace {

// Starts its own server instead of using the fixture, because the time-outs of one second must
// come from a configuration file.
TEST(FrameTimeouts, SlowBodyIsCutAtTheReadTimeout) {
  e2e::TempDir dir;
  const auto cfg = dir.File("c.json", R"({"readTimeoutSeconds": 1, "writeTimeoutSeconds": 1})");
  auto p = e2e::Start(cfg);
  const std::string addr = p->Addr();
  ASSERT_FALSE(addr.empty());
  e2e::Conn c(addr);
  // Seven of the 100 announced bytes are sent, so the server is left waiting for the others.
  c.SendRaw("PUT /v1/catalogs/slow HTTP/1.1\r\nHost: t\r\nX-Admin-Key: " + std::string(e2e::kAdminKey) +
            "\r\nContent-Length: 100\r\n\r\n{\"attri");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByPeer(5000));
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The clock starts after the send, when the server's second may already be running, so the lower
  // bound is 800 ms rather than 1000.
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  // The server is still there for others.
  EXPECT_EQ(e2e::Do(addr, "GET", "/health").status, 200);
}

}  // namespace

namespace {

TEST_F(Frame, UnauthenticatedUploadIsNotRead) {
  // The guard refuses before the body: the reply comes without waiting for
  // the announced megabytes, and the connection is closed after it.
  e2e::Conn c(addr);
  c.SendRaw("PUT /v1/catalogs/x/items HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n[");
  auto r = c.Read(false, 5000);
  EXPECT_EQ(r.status, 401);
  // Closing matters because body bytes sent later on a kept connection would be read as the next
  // request.
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(Frame, ExpectContinueIsAnswered) {
  ASSERT_EQ(Admin(addr, "PUT", "/v1/catalogs/shoes", R"({"attributes":[{"name":"price","kind":"numeric"}]})").status, 201);
  e2e::Conn c(addr);
  const std::string body = R"([{"id":"a","values":{"price":3}}])";
  c.SendRaw("POST /v1/catalogs/shoes/items HTTP/1.1\r\nHost: t\r\nX-Admin-Key: " + std::string(e2e::kAdminKey) +
            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // The interim reply arrives before any body byte is sent.
  pollfd p{c.fd(), POLLIN, 0};
  // A result of 1 means the socket became readable within five seconds; 0 would mean the server
  // was itself waiting for the body.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[64] = {};
  // Takes the interim reply off the socket directly, so that the later Read starts at the final
  // reply. The exact comparison works because the body has not been sent, so no final reply can
  // follow in the same buffer.
  const auto n = ::recv(c.fd(), buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  c.SendRaw(body);
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items":1,"upserted":1})" "\n");
}

}  // namespace
