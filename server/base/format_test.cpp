/*
 * Pins the exact text that quoting, float formatting, JSON writing and logging produce, and what
 * the float parser accepts. Most tests walk a table of inputs and expected results, with
 * SCOPED_TRACE naming the failing row. The tables cluster around the points where the output
 * changes form, so a shifted threshold or a changed escape shows up as a string mismatch. The
 * tests share no state and can run in any order.
 */
#include "server/base/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/base/json_writer.hpp"
#include "server/base/log.hpp"

namespace orinthd {
namespace {

TEST(Quote, EscapesLikeAGoStringLiteral) {
  struct Case {
    std::string in, want;
  };
  // The nul row gives its length explicitly, since a plain literal would end at the zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"price", R"("price")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // printable UTF-8 stays
      {"\xc2\xa0", R"("\u00a0")"},                  // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\xff")"},                  // invalid UTF-8 byte
      {"\xc3", R"("\xc3")"},                        // truncated sequence
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xcd\xb8", R"("\u0378")"},                  // unassigned
      {"\xd8\x80", R"("\u0600")"},                  // format characters
      {"\xd8\x9c", R"("\u061c")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},    // private use
      {"\xe2\x80\x8b", R"("\u200b")"},             // zero width space
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},  // CJK stays
      {"a\xcc\x81", "\"a\xcc\x81\""},             // a combining mark stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Runs each value through the message, JSON and id forms side by side. The rows straddle the
// switches: 123456 and 1e6 for messages, 1e20 and 1e21 or 1e-6 and 1e-7 for JSON, while the id
// never takes an exponent. For 1.5e300 the id is the digits 15 plus 299 zeros, because exponent
// 300 means 301 digits in all.
TEST(FloatForms, ThreeTextForms) {
  struct Case {
    double v;
    std::string message, json, id;
  };
  const Case cases[] = {
      {0, "0", "0", "0"},
      {1, "1", "1", "1"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {0.1, "0.1", "0.1", "0.1"},
      {42, "42", "42", "42"},
      {123456, "123456", "123456", "123456"},
      {1e6, "1e+06", "1000000", "1000000"},
      {1234567, "1.234567e+06", "1234567", "1234567"},
      {1e20, "1e+20", "100000000000000000000", "100000000000000000000"},
      {1e21, "1e+21", "1e+21", "1000000000000000000000"},
      {1.5e300, "1.5e+300", "1.5e+300",
       "15" + std::string(299, '0')},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "0.00001"},
      {1e-6, "1e-06", "0.000001", "0.000001"},
      {1e-7, "1e-07", "1e-7", "0.0000001"},
      {50.0 / 220.0, "0.22727272727272727", "0.22727272727272727", "0.22727272727272727"},
      {5e-324, "5e-324", "5e-324", "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(formatFloat(c.v), c.message);
    EXPECT_EQ(jsonFloat(c.v), c.json);
    EXPECT_EQ(plainFloat(c.v), c.id);
  }
  // Only the message form is checked for non-finite values; infinity carries an explicit plus
  // sign.
  EXPECT_EQ(formatFloat(std::nan("")), "NaN");
  EXPECT_EQ(formatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(JSONWriter, EscapesAndMemberOrder) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\\", R"("line\nfeed\ttab\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff\xc3(", "\"ok\xef\xbf\xbd\xef\xbf\xbd(\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }

  // Keys must appear in call order, z before a, not sorted. The last value is the largest unsigned
  // 64-bit integer, which a signed or floating-point path could not carry exactly.
  JSONWriter j;
  j.BeginObject()
      .Key("z").Int(-3)
      .Key("a").BeginArray().Float(0.5).Bool(true).Null().EndArray()
      .Key("m").BeginObject().EndObject()
      .Key("e").BeginArray().EndArray()
      .Key("u").Uint(18446744073709551615ull)
      .EndObject();
  EXPECT_EQ(j.str(), R"({"z":-3,"a":[0.5,true,null],"m":{},"e":[],"u":18446744073709551615})");
}

TEST(Logger, KeyOrderAndTimeForm) {
  std::string got;
  // The sink keeps only the latest line, which is enough because a single entry is logged.
  Logger log([&](std::string_view line) { got = line; });
  log.Info("request", {{"method", "GET"}, {"status", 200}, {"ms", 1.5}, {"ok", true},
                       {"err", resk::Error("boom")}});
  // {"time":"...","level":"INFO","msg":"request","method":"GET",...}
  ASSERT_TRUE(got.starts_with("{\"time\":\"")) << got;
  // The timestamp varies from run to run, so the exact comparison starts at the quote that closes
  // it and runs through the trailing newline.
  const auto rest = got.substr(got.find("\",\"level\""));
  EXPECT_EQ(rest,
            "\",\"level\":\"INFO\",\"msg\":\"request\",\"method\":\"GET\",\"status\":200,\"ms\":1.5,"
            "\"ok\":true,\"err\":\"boom\"}\n");
  // The time value starts at index 9, right after the opening {"time":" of the line.
  const std::string time = got.substr(9, got.find('"', 9) - 9);
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], 'T');
  // The zone may be Z or a six-character offset such as +02:00, whose sign sits six places from
  // the end.
  EXPECT_TRUE(time.back() == 'Z' || time[time.size() - 6] == '+' || time[time.size() - 6] == '-') << time;
  EXPECT_EQ(formatRFC3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339UTC(1781515371), "2026-06-15T09:22:51Z");
}

// A null result means the text was refused: overflow, an empty string, a lone or doubled sign, and
// leading or trailing extras. Underflow is not a refusal, so 1e-400 gives 0. In hex the p exponent
// is a power of two, so 0x1p4 is 1 times 16.
TEST(ParseFloat, WholeStringForms) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.5", 1.5},        {"-2", -2.0},          {"+3e2", 300.0},     {"0x1p4", 16.0},
      {"-0X10", -16.0},    {"inf", inf},          {"-Infinity", -inf}, {"1e-400", 0.0},
      {"1e400", std::nullopt},  {"", std::nullopt},   {"+-1", std::nullopt}, {"0x-1", std::nullopt},
      {"1.5x", std::nullopt},   {" 1", std::nullopt}, {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseFloat(c.in), c.want);
  }
  // NaN compares unequal even to itself, so it cannot be a row in the table and needs isnan.
  const auto nan = parseFloat("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace orinthd
