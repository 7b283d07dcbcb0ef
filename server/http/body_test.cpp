#include "server/http/body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orinthd {
namespace {

using outcome = chunkedDecoder::outcome;

struct decoded {
  outcome result;
  std::string body;
  std::size_t used = 0;
};

// Decodes in, fed one byte at a time when trickle is set (every split
// point must give the same answer as the whole).
decoded decode(std::string_view in, bool trickle, std::uint64_t cap = 1 << 20) {
  bodyBuffer body(cap, nullptr);
  chunkedDecoder d;
  std::string pending;
  std::size_t used = 0;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t k = trickle ? 1 : in.size();
    pending.append(in.substr(i, k));
    i += k;
    const auto s = d.feed(pending, body);
    pending.erase(0, s.used);
    used = i - pending.size();
    if (s.result != outcome::More) {
      return {s.result, s.result == outcome::Done ? body.take() : std::string(), used};
    }
  }
  return {outcome::More, {}, used};
}

TEST(ChunkedDecoder, Cases) {
  struct Case {
    std::string in;
    outcome want;
    std::string body;
  };
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", outcome::Done, "hello"},
      {"5;name=value;q=\"a \\\" b\"\r\nhello\r\n6 ; x\r\n world\r\n000\r\nX-Sum: 1\r\n\r\n", outcome::Done,
       "hello world"},
      {"A\r\n0123456789\r\n0\r\n\r\n", outcome::Done, "0123456789"},
      {"0\r\n\r\n", outcome::Done, ""},
      {"zz\r\nhello\r\n0\r\n\r\n", outcome::Bad, ""},
      {"-5\r\nhello\r\n0\r\n\r\n", outcome::Bad, ""},
      {"0x5\r\nhello\r\n0\r\n\r\n", outcome::Bad, ""},
      {"+5\r\nhello\r\n0\r\n\r\n", outcome::Bad, ""},
      {"\r\nhello\r\n0\r\n\r\n", outcome::Bad, ""},
      {"10000000000000000\r\n", outcome::Bad, ""},    // 2^64: does not fit
      {"100000000\r\n", outcome::TooLarge, ""},       // fits, but past the cap
      {"5\nhello\n0\n\n", outcome::Bad, ""},           // bare LF
      {"5\r\nhello\n0\r\n\r\n", outcome::Bad, ""},     // bare LF after the data
      {"5\r\nhelloXY0\r\n\r\n", outcome::Bad, ""},     // data longer than its size
      {"5\rhello\r\n", outcome::Bad, ""},              // bare CR
      {"5;\r\nhello\r\n0\r\n\r\n", outcome::Bad, ""},  // an empty extension
      {"5;a=\"open\r\nhello\r\n0\r\n\r\n", outcome::Bad, ""},
      {"0\r\nContent-Length: 5\r\n\r\n", outcome::Bad, ""},
      {"0\r\ntransfer-encoding: chunked\r\n\r\n", outcome::Bad, ""},
      {"0\r\nX-A: 1\r\n folded\r\n\r\n", outcome::Bad, ""},
      {"0\r\nno colon\r\n\r\n", outcome::Bad, ""},
      {"0\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", outcome::Bad, ""},  // the last CRLF missing
      {"0\r\n", outcome::More, ""},
      {"5\r\nhel", outcome::More, ""},
  };
  for (const Case& c : cases) {
    for (const bool trickle : {false, true}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(c.in) << (trickle ? " trickled" : ""));
      const decoded d = decode(c.in, trickle);
      EXPECT_EQ(d.result, c.want);
      if (c.want == outcome::Done) {
        EXPECT_EQ(d.body, c.body);
        EXPECT_EQ(d.used, c.in.size());
      }
    }
  }
}

TEST(ChunkedDecoder, StopsAtTheEndOfTheBody) {
  // A pipelined request after the body is left for the next read.
  const std::string next = "GET /health HTTP/1.1\r\n\r\n";
  const decoded d = decode("3\r\nabc\r\n0\r\n\r\n" + next, false);
  EXPECT_EQ(d.result, outcome::Done);
  EXPECT_EQ(d.body, "abc");
  EXPECT_EQ(d.used, 13u);
}

TEST(ChunkedDecoder, LinesAreBounded) {
  // A chunk-size line or trailer section that never ends is refused once it
  // passes the limit, without waiting for its end.
  for (const std::string prefix : {"1;", "0\r\nX-T: "}) {
    SCOPED_TRACE(prefix);
    const std::string in = prefix + std::string(chunkedDecoder::kLineLimit, 'a');
    EXPECT_EQ(decode(in, false).result, outcome::Bad);
  }
  std::string trailers = "0\r\n";
  while (trailers.size() < chunkedDecoder::kLineLimit) trailers += "X-T: 0123456789\r\n";
  EXPECT_EQ(decode(trailers + "\r\n", false).result, outcome::Bad);
}

TEST(BodyBuffer, CapBudgetAndBlocks) {
  bodyBudget budget(10);
  {
    bodyBuffer b(8, &budget);
    EXPECT_EQ(b.put("12345"), bodyBuffer::putResult::Ok);
    EXPECT_EQ(budget.used(), 5);
    bodyBuffer other(100, &budget);
    EXPECT_EQ(other.put("123456"), bodyBuffer::putResult::NoBudget);  // 11 > 10
    EXPECT_EQ(other.put("12345"), bodyBuffer::putResult::Ok);
    EXPECT_EQ(budget.used(), 10);
    EXPECT_EQ(b.put("6789"), bodyBuffer::putResult::TooLarge);  // 9 > cap 8: all given back
    EXPECT_EQ(budget.used(), 5);
    other.clear();
    EXPECT_EQ(budget.used(), 0);
    EXPECT_EQ(other.put("12"), bodyBuffer::putResult::Ok);
  }
  EXPECT_EQ(budget.used(), 0);  // given back with the buffers

  // Past the first block the body goes into page blocks, and comes back
  // whole, in order, with room after it.
  const std::size_t n = bodyBuffer::kFirstBlock + bodyBuffer::kBlock + 12345;
  bodyBuffer big(n, nullptr);
  std::string want;
  for (std::size_t i = 0; want.size() < n; ++i) {
    std::string piece(std::min<std::size_t>(7919, n - want.size()), static_cast<char>('a' + i % 26));
    want += piece;
    ASSERT_EQ(big.put(piece), bodyBuffer::putResult::Ok);
  }
  EXPECT_EQ(big.put("x"), bodyBuffer::putResult::TooLarge);
  bodyBuffer again(n, nullptr);
  ASSERT_EQ(again.put(want), bodyBuffer::putResult::Ok);
  const std::string got = again.take();
  EXPECT_EQ(got, want);
  EXPECT_GE(got.capacity(), got.size() + bodyBuffer::kPadding);
}

TEST(HeaderLines, Soundness) {
  struct Case {
    std::string head;
    bool sound;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Admin-Key: abc\r\n def\r\n", false},  // obs-fold
      {"GET / HTTP/1.1\r\nX-A: 1\r\n\tmore\r\n", false},
      {"GET / HTTP/1.1\r\n Host: x\r\n", false},  // white space before the first field
      {"GET / HTTP/1.1\nHost: x\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\rY: 1\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    EXPECT_EQ(headerLinesSound(c.head), c.sound);
  }
}

}  // namespace
}  // namespace orinthd
