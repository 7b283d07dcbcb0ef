/*
 * Pins down the values and the exact error texts of the decoding helpers, since callers show those
 * texts. Most tests parse a short literal with simdjson and pass the element to one getter; the
 * FirstValue test works on plain text with byte offsets. Output variables start with a
 * recognisable value where a test has to tell "left alone" from "written" or "cleared".
 */
#include "server/base/jsondecode.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orinthd {
namespace {

// The element refers to storage inside p, and the next parse with p reuses it, so each result must
// be used before parsing again.
simdjson::dom::element parse(simdjson::dom::parser& p, const std::string& json) {
  simdjson::dom::element el;
  EXPECT_EQ(p.parse(json).get(el), simdjson::SUCCESS) << json;
  return el;
}

TEST(JSONDecode, GetInt64) {
  struct Case {
    std::string json;
    std::int64_t want;
    std::string err;  // "" when it decodes
  };
  // The rows sit on the edges of the type switch: 9223372036854775808 is one above the maximum and
  // arrives as unsigned, and 1.0 prints as "1" because the message formats the double, not the
  // source text. The want of a failing row is not looked at.
  const Case cases[] = {
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"null", 77, ""},  // null leaves the field as it was
      {"9223372036854775808", 0, "number 9223372036854775808 is out of the 64-bit integer range"},
      {"1.0", 0, "number 1 is not an integer"},
      {"1e3", 0, "number 1000 is not an integer"},
      {"-2.5", 0, "number -2.5 is not an integer"},
      {"18446744073709551616.0", 0, "number 1.8446744073709552e+19 is out of the 64-bit integer range"},
      {R"({"\u0000":"1e400"})", 0, "number 1e400 is out of the 64-bit integer range"},
      {"\"1\"", 0, "cannot decode string into an integer"},
      {"true", 0, "cannot decode boolean into an integer"},
  };
  simdjson::dom::parser p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Differs from the 0 of a fresh variable, so the null row can show that the value was left
    // untouched.
    std::int64_t v = 77;
    auto st = getInt64(parse(p, c.json), v);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Msg();
      EXPECT_EQ(v, c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Msg(), c.err);
    }
  }
}

TEST(JSONDecode, BeyondRangeIsANumberThatFitsNothing) {
  simdjson::dom::parser p;
  const auto v = parse(p, R"({"\u0000":"-1e999"})");
  std::string_view literal;
  ASSERT_TRUE(beyondRange(v, &literal));
  EXPECT_EQ(literal, "-1e999");
  EXPECT_EQ(jsonTypeName(v), "number");
  double d = 0;
  EXPECT_EQ(getDouble(v, d).error().Msg(), "number -1e999 is out of range");
  std::string s;
  EXPECT_EQ(getString(v, s).error().Msg(), "cannot decode number into a string");
  static constexpr std::string_view kFields[] = {"a"};
  // Non-strict, with a callback that accepts everything, so the error can come only from the
  // marker check. Without it the NUL member would be skipped as unknown and decoding would
  // succeed.
  EXPECT_EQ(decodeObject(v, kFields, false, [](std::size_t, simdjson::dom::element) -> resk::Status { return {}; })
                .error().Msg(),
            "cannot decode number into an object");
  // Near misses, each breaking one condition: an empty key, a value that is not a string, a second
  // member, and a bare string in place of an object.
  for (const char* other : {R"({"":"1e400"})", R"({"\u0000":1})", R"({"\u0000":"1","b":2})", "\"1e400\""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(beyondRange(parse(p, other)));
  }
}

TEST(JSONDecode, OtherGetters) {
  simdjson::dom::parser p;
  double d = 0;
  ASSERT_TRUE(getDouble(parse(p, "7"), d).has_value());
  EXPECT_EQ(d, 7);
  // The largest unsigned integer has no exact double; both it and the expected literal round to
  // 2^64.
  ASSERT_TRUE(getDouble(parse(p, "18446744073709551615"), d).has_value());
  EXPECT_EQ(d, 18446744073709551615.0);
  EXPECT_EQ(getDouble(parse(p, "[]"), d).error().Msg(), "cannot decode array into a number");

  bool b = true;
  ASSERT_TRUE(getBool(parse(p, "null"), b).has_value());
  EXPECT_TRUE(b);
  EXPECT_EQ(getBool(parse(p, "1"), b).error().Msg(), "cannot decode number into a boolean");

  // Starts non-empty to show that the getter replaces old contents and that null empties the list.
  std::vector<std::string> list = {"old"};
  ASSERT_TRUE(getStringList(parse(p, R"(["a",null,""])"), list).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", ""}));
  ASSERT_TRUE(getStringList(parse(p, "null"), list).has_value());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(getStringList(parse(p, R"(["a",{}])"), list).error().Msg(),
            "[1]: cannot decode object into a string");

  std::map<std::string, std::string> m;
  // "A" appears twice, and its later value "3" must win.
  ASSERT_TRUE(getStringMap(parse(p, R"({"A":"1","b":"2","A":"3"})"), m).has_value());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"A", "3"}, {"b", "2"}}));
}

TEST(JSONDecode, MatchField) {
  static constexpr std::string_view kFields[] = {"maxSize", "MAXSIZE2", "id"};
  EXPECT_EQ(matchField(kFields, "maxSize"), 0u);
  EXPECT_EQ(matchField(kFields, "MaxSize"), 0u);
  EXPECT_EQ(matchField(kFields, "maxsize2"), 1u);
  EXPECT_EQ(matchField(kFields, "ID"), 2u);
  // A prefix or a trailing space is no match, and the result is then the field count, 3.
  EXPECT_EQ(matchField(kFields, "i"), 3u);
  EXPECT_EQ(matchField(kFields, "maxSize "), 3u);
  // An exact match wins over an earlier one that differs only in case.
  static constexpr std::string_view kCased[] = {"Name", "name"};
  EXPECT_EQ(matchField(kCased, "name"), 1u);
  // No field equals "NAME" exactly, so the case-insensitive pass takes the first candidate.
  EXPECT_EQ(matchField(kCased, "NAME"), 0u);
}

TEST(FirstValue, Extent) {
  struct Case {
    std::string text;
    std::size_t begin, end;
  };
  // Offsets count bytes of the unescaped text. In {"a":"\\"} 1 the two backslashes are one escape,
  // so the next quote closes the string and the brace at 9 ends the value at 10. In "a\"b" the
  // escaped quote at 3 must not end the string, which closes at 6.
  const Case cases[] = {
      {"{}", 0, 2},
      {" [1,[2]] x", 1, 8},
      {R"("a\"b" )", 0, 6},
      {"12.5e3\n", 0, 6},
      {"true", 0, 4},
      {"{\"a\":\"\\\\\"} 1", 0, 10},
      {"[1,2", 0, 4},  // unclosed: all of it, for the parser to refuse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ext = firstValue(c.text);
    ASSERT_TRUE(ext.has_value()) << ext.error().Msg();
    EXPECT_EQ(ext->begin, c.begin);
    EXPECT_EQ(ext->end, c.end);
  }
  // The number stops at index 1, where '}' is neither part of it nor white space.
  auto glued = firstValue("1}");
  ASSERT_FALSE(glued.has_value());
  EXPECT_EQ(glued.error().Msg(), "invalid character '}' after top-level value");
}

}  // namespace
}  // namespace orinthd
