// The frame against hostile or careless clients: smuggling attempts, bodies
// and chunk lines without end, silent connections, connection floods, and
// forwarded-for headers that are not addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/harness.hpp"

namespace {

using e2e::Conn;
using e2e::Do;
using e2e::Process;
using e2e::Response;

// The process's resident memory in kB.
long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    proc = e2e::Start("", {"ORINTHD_TRUST_PROXY=true", "ORINTHD_MAX_CONNECTIONS=8"});
    addr = proc->Addr();
    ASSERT_FALSE(addr.empty());
  }
  std::unique_ptr<Process> proc;
  std::string addr;
};

TEST_F(Hardening, TransferEncodingOtherThanFinalChunkedIsRefused) {
  // The body would be a second request if the first were read as having none.
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string te;
    int status;
  };
  const Case cases[] = {
      {"gzip", 400},           {"identity", 400},       {"chunked, identity", 400},
      {"chunked, chunked", 400}, {"gzip, chunked", 501}, {"x-custom, chunked", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.te);
    Conn conn(addr);
    ASSERT_TRUE(conn.SendRaw("POST /v1/catalogs/x/explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
                             c.te + "\r\nContent-Type: application/json\r\n\r\n" + smuggled));
    Response r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(conn.Read(false, 1000).status, 0);  // no second reply
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  // Chunked as the only coding still works.
  Conn ok(addr);
  ASSERT_TRUE(ok.SendRaw("POST /v1/catalogs/x/explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "2\r\n{}\r\n0\r\n\r\n"));
  EXPECT_EQ(ok.Read().status, 404);
}

TEST_F(Hardening, EndlessChunkLineOrTrailerIsRefusedWithBoundedMemory) {
  const long before = residentKB(proc->Pid());
  ASSERT_GT(before, 0);
  for (const std::string_view prefix : {"1;", "0\r\nX-Trailer: "}) {
    SCOPED_TRACE(prefix);
    Conn c(addr);
    ASSERT_TRUE(c.SendRaw("POST /v1/catalogs/x/explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          std::string(prefix)));
    const std::string junk(64 * 1024, 'a');
    for (int i = 0; i < 256; ++i) {  // up to 16 MB, until the server stops reading
      if (!c.SendRaw(junk)) break;
    }
    EXPECT_EQ(c.Read(false, 5000).status, 400);
  }
  // Well under what the unbounded buffer took (hundreds of MB).
  EXPECT_LT(residentKB(proc->Pid()) - before, 16 * 1024);
}

TEST_F(Hardening, SilentConnectionIsClosedAtTheHeaderTimeout) {
  Conn c(addr);
  ASSERT_TRUE(c.ok());
  // The header time-out is 10 s; the keep-alive idle time (120 s) applies
  // only after a first request.
  EXPECT_TRUE(c.ClosedByPeer(30000));
}

TEST_F(Hardening, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Conn>(addr));
    ASSERT_TRUE(held.back()->Send("GET", "/health"));
    ASSERT_EQ(held.back()->Read().status, 200);  // kept alive, counted
  }
  Conn extra(addr);
  EXPECT_TRUE(extra.ClosedByPeer(5000));
  held.pop_back();
  // The slot comes back once a connection closes.
  Response r;
  for (int attempt = 0; attempt < 50 && r.status != 200; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = Do(addr, "GET", "/health");
  }
  EXPECT_EQ(r.status, 200);
}

TEST_F(Hardening, ForwardedForCountsOnlyWhenItIsAnAddress) {
  struct Case {
    std::string xff;
    std::string ip;
  };
  const Case cases[] = {
      {"203.0.113.5, 198.51.100.7", "198.51.100.7"},
      {"2001:db8::1", "2001:db8::1"},
      {std::string(30000, 'j'), "127.0.0.1"},
      {"10.0.0.1, not-an-address", "127.0.0.1"},
      {"999.1.1.1", "127.0.0.1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    const std::string path = "/probe" + std::to_string(n++);
    Do(addr, "GET", path, "", {{"X-Forwarded-For", c.xff}});
    auto line = proc->WaitLine("\"path\":\"" + path + "\"");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"ip\":\"" + c.ip + "\"}"), std::string::npos) << line->substr(0, 200);
  }
}

TEST_F(Hardening, RepliesCarryADateAndRedirectsKeepTheirTargetInLocation) {
  Response h = Do(addr, "GET", "/health");
  EXPECT_TRUE(std::regex_match(h.Header("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
      << h.Header("Date");
  Response r = Do(addr, "GET", "/v1//catalogs?q=\"><script>x</script>");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/v1/catalogs?q=\"><script>x</script>");
  // The body does not echo the target, so a long one is not sent twice.
  EXPECT_EQ(r.body, "Moved Permanently.\n");
}

}  // namespace
