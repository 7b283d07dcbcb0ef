#include "server/base/jsonscan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orinthd {
namespace {

TEST(JSONScan, ValueEnd) {
  struct Case {
    std::string text;
    // The offset where the value starts; want counts from the start of text too, not from here.
    // The value at 2 in the third case is 9 bytes long, so its end is 11.
    std::size_t at;
    std::size_t want;  // npos when not closed
  };
  const std::size_t npos = std::string_view::npos;
  // 84 bytes in all, with the escaped quote at offsets 41 and 42, so a scan that skips ahead in
  // blocks still has to notice it.
  const std::string longString = "\"" + std::string(40, 'x') + "\\\"" + std::string(40, 'y') + "\"";
  const Case cases[] = {
      {"{}", 0, 2},
      {"[1,[2],{\"a\":[]}] tail", 0, 16},
      {"  {\"}\":\"]\"}", 2, 11},         // brackets inside strings do not count
      {"{\"a\\\\\":1}", 0, 9},           // an escaped backslash ends before the quote
      {"{\"a\\\"}\"}", 0, 8},            // an escaped quote does not end the string
      {"\"abc\",", 0, 5},
      {longString + ",", 0, longString.size()},  // beyond one sixteen-byte block
      {"{\"a\":[1,2]", 0, npos},
      {"\"open", 0, npos},
      {"[" + std::string(100, ' ') + "]", 0, 102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valueEnd(c.text, c.at), c.want);
  }
}

TEST(JSONScan, ScannerResumesAcrossPieces) {
  const std::string text = R"({"a":"x\"}y","b":[{"c":"\\"}]} rest)";
  const std::size_t want = text.find(" rest");
  // With pieces of one byte, a backslash and the character it escapes always arrive in separate
  // calls.
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    SCOPED_TRACE(piece);
    valueEndScanner sc;
    const char* end = nullptr;
    for (std::size_t at = 0; at < text.size() && end == nullptr; at += piece) {
      // Each piece points into text itself, so the returned pointer gives an offset in the whole.
      end = sc.scan(text.data() + at, text.data() + std::min(text.size(), at + piece));
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(end - text.data()), want);
  }
}

TEST(JSONScan, WidenNumbers) {
  struct Case {
    std::string in;
    std::string plain;   // markBeyondRange off
    std::string marked;  // markBeyondRange on
  };
  const Case cases[] = {
      {"[18446744073709551615,-9223372036854775808]", "[18446744073709551615,-9223372036854775808]",
       "[18446744073709551615,-9223372036854775808]"},  // the 64-bit limits stay
      {"[18446744073709551616,-9223372036854775809]", "[18446744073709551616.0,-9223372036854775809.0]",
       "[18446744073709551616.0,-9223372036854775809.0]"},
      {R"({"n":100000000000000000000})", R"({"n":100000000000000000000.0})",
       R"({"n":100000000000000000000.0})"},
      {"[1e400,-1e999,1.5,1e-400]", "[1e400,-1e999,1.5,1e-400]",
       R"([{"\u0000":"1e400"},{"\u0000":"-1e999"},1.5,1e-400])"},
      {"1" + std::string(400, '0'), "1" + std::string(400, '0'),
       R"({"\u0000":"1)" + std::string(400, '0') + "\"}"},
      {R"(["18446744073709551616","\"1e400"])", R"(["18446744073709551616","\"1e400"])",
       R"(["18446744073709551616","\"1e400"])"},  // strings are copied
      {"[1-2,--1]", "[1-2,--1]", "[1-2,--1]"},  // malformed: left to the parser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(widenNumbers(c.in, false), c.plain);
    EXPECT_EQ(widenNumbers(c.in, true), c.marked);
  }
}

TEST(JSONScan, NegativeZeros) {
  struct Case {
    std::string in;
    std::string want;  // after signNegativeZeros
    bool flagged;      // mayHoldNegativeZero
  };
  const Case cases[] = {
      {"-0", "-0.0", true},
      {R"({"a":-0,"b":[-0, -0 ,1],"c":-0})", R"({"a":-0.0,"b":[-0.0, -0.0 ,1],"c":-0.0})", true},
      {"[-0\n]", "[-0.0\n]", true},
      // Other literals that hold "-0" keep their form; strings are copied.
      {"[-0.0,-0e1,-0.5,1e-0,-05,0,-10]", "[-0.0,-0e1,-0.5,1e-0,-05,0,-10]", false},
      {R"(["-0","\"-0",-1])", R"(["-0","\"-0",-1])", false},
      {R"({"-0":"x"})", R"({"-0":"x"})", false},
      // Ids such as "sku-0" are common and cost no rewrite pass; a string
      // that looks like a value position is only a false alarm.
      {R"([{"id":"sku-0","v":1},{"id":"brand-0"}])", R"([{"id":"sku-0","v":1},{"id":"brand-0"}])", false},
      {R"(["a: -0",1])", R"(["a: -0",1])", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mayHoldNegativeZero(c.in), c.flagged);
    std::string s = c.in;
    const bool changed = signNegativeZeros(s, 64);
    EXPECT_EQ(changed, c.want != c.in);
    EXPECT_EQ(s, c.want);
    if (changed) {
      EXPECT_GE(s.capacity(), c.want.size() + 64);
    }
  }
}

}  // namespace
}  // namespace orinthd
