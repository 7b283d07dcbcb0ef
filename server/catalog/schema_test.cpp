/*
 * Checks a schema from its definition to the items made with it: validation, comparison, lookups,
 * the empty catalog built from it, conversion of JSON objects, decoding from JSON, and the rule
 * for item ids. The conversion tests go through convert, which parses text, has toRow fill a row
 * and itemOf turn that row into named values. Error texts are compared whole, so a change of
 * wording breaks these tests.
 */
#include "server/catalog/schema.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orinthd {
namespace {

Schema schemaOf(std::vector<AttrDef> attrs) { return Schema{std::move(attrs)}; }

// The catalog every conversion test uses.
Schema shop() { return schemaOf({{"price", "numeric"}, {"title", "text"}, {"tags", "set"}}); }

// Pins the order of the checks as well as their wording: attributes are taken in list order, and
// within one attribute the name's length comes first, then the duplicate check, then the kind.
// That is why an empty name with the kind "bogus" is reported for its name.
TEST(Schema, ValidateMessages) {
  struct Case {
    std::string name;
    std::vector<AttrDef> attrs;
    std::string want;  // "" for valid
  };
  // The limit is 256 attributes, so the two lists sit on either side of it: max holds a0 to a255
  // and over has a256 as well.
  std::vector<AttrDef> max(256), over(257);
  for (std::size_t i = 0; i < over.size(); ++i) {
    over[i] = {"a" + std::to_string(i), "text"};
    if (i < max.size()) max[i] = over[i];
  }
  const std::string twoByte30 = [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xc3\xa9"; return s; }();
  // 40 repeats of a two-byte character are 80 bytes; the refusal shows that the limit of 64 is
  // counted in bytes, since 40 characters would fit. The 30 repeats above make 60 bytes and pass.
  const std::string twoByte40 = [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xc3\xa9"; return s; }();
  const Case cases[] = {
      {"no attributes", {}, "schema has no attributes"},
      {"256 attributes", max, ""},
      {"257 attributes", over, "schema has more than 256 attributes"},
      {"name of 64 bytes", {{std::string(64, 'n'), "set"}}, ""},
      {"name of 65 bytes", {{std::string(65, 'n'), "set"}},
       "attribute name \"" + std::string(65, 'n') + "\" must be 1 to 64 characters"},
      {"empty name", {{"", "text"}}, R"(attribute name "" must be 1 to 64 characters)"},
      {"empty name before bad kind", {{"", "bogus"}}, R"(attribute name "" must be 1 to 64 characters)"},
      {"60 bytes of two-byte characters", {{twoByte30, "text"}}, ""},
      {"80 bytes of two-byte characters", {{twoByte40, "text"}},
       "attribute name \"" + twoByte40 + "\" must be 1 to 64 characters"},
      {"names differing in case", {{"Price", "numeric"}, {"price", "numeric"}}, ""},
      {"duplicate name", {{"price", "numeric"}, {"title", "text"}, {"price", "text"}},
       R"(duplicate attribute "price")"},
      {"duplicate before its kind", {{"a", "text"}, {"a", "nope"}}, R"(duplicate attribute "a")"},
      {"kind with capital", {{"a", "Numeric"}}, R"(attribute "a": kind must be numeric, text or set, got "Numeric")"},
      {"kind with spaces", {{"a", " set "}}, R"(attribute "a": kind must be numeric, text or set, got " set ")"},
      {"empty kind", {{"a", ""}}, R"(attribute "a": kind must be numeric, text or set, got "")"},
      {"first failing attribute wins", {{"a", "text"}, {"b", "x"}, {"", "text"}},
       R"(attribute "b": kind must be numeric, text or set, got "x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = schemaOf(c.attrs).Validate();
    if (c.want.empty()) {
      // The error is read only when the expectation fails; a result that holds a value has no
      // error to read.
      EXPECT_TRUE(st.has_value()) << st.error().Msg();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Msg(), c.want);
    }
  }
}

// The second half of the pair says whether the name is known. An unknown name still gives
// KindNumeric as its first half, so a caller must look at the flag before using the kind; "Set"
// shows that case matters.
TEST(Schema, KindOf) {
  EXPECT_EQ(kindOf("numeric"), std::make_pair(resk::KindNumeric, true));
  EXPECT_EQ(kindOf("text"), std::make_pair(resk::KindText, true));
  EXPECT_EQ(kindOf("set"), std::make_pair(resk::KindSet, true));
  EXPECT_EQ(kindOf("Set"), std::make_pair(resk::KindNumeric, false));
}

TEST(Schema, Equal) {
  const Schema a = shop();
  EXPECT_TRUE(a.equal(shop()));
  Schema reordered = schemaOf({{"title", "text"}, {"price", "numeric"}, {"tags", "set"}});
  // The same attributes in another order make a different schema, because an attribute's position
  // is its column in the catalog.
  EXPECT_FALSE(a.equal(reordered));
  Schema kind = shop();
  kind.Attributes[1].Kind = "set";
  EXPECT_FALSE(a.equal(kind));
  Schema shorter = shop();
  shorter.Attributes.pop_back();
  // shorter is a's first two attributes, so a comparison that walked only the shorter list would
  // find no difference. Asking both ways catches a length check that works in one direction only.
  EXPECT_FALSE(a.equal(shorter));
  EXPECT_FALSE(shorter.equal(a));
}

TEST(Schema, Attr) {
  const Schema s = shop();
  ASSERT_NE(s.attr("title"), nullptr);
  EXPECT_EQ(s.attr("title")->Kind, "text");
  EXPECT_EQ(s.attr("Title"), nullptr);
  EXPECT_EQ(s.attr(""), nullptr);
}

TEST(Schema, NewCatalogHasTheColumnsInOrder) {
  auto cat = shop().newCatalog();
  ASSERT_TRUE(cat.has_value()) << cat.error().Msg();
  ASSERT_EQ(cat->Columns(), 3u);
  EXPECT_EQ(cat->Attr(0).Name, "price");
  EXPECT_EQ(cat->Attr(0).Kind, resk::KindNumeric);
  EXPECT_EQ(cat->Attr(1).Kind, resk::KindText);
  EXPECT_EQ(cat->Attr(2).Name, "tags");
  EXPECT_EQ(cat->Attr(2).Kind, resk::KindSet);
  EXPECT_EQ(cat->Len(), 0);
}

// Parses json (an object) and converts it with the shop schema.
resk::Result<resk::Item> convert(const std::string& json, const ToItemOpts& opts = {}) {
  // obj refers to memory owned by the parser, and the next parse overwrites it. Each call finishes
  // with obj before it returns, so one parser can serve all calls, from one thread at a time.
  static simdjson::dom::parser parser;
  simdjson::dom::object obj;
  auto err = parser.parse(json).get(obj);
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function must
  // return a result.
  EXPECT_EQ(err, simdjson::SUCCESS) << json;
  resk::Row row;
  if (auto st = shop().toRow(obj, row, opts); !st) return std::unexpected(st.error());
  return shop().itemOf(row);
}

TEST(Schema, ToItemConvertsEveryAttributeInSchemaOrder) {
  auto item = convert(R"({"tags":["a","","a"],"title":"","price":-2.5})");
  ASSERT_TRUE(item.has_value()) << item.error().Msg();
  // The entries follow the schema, not the JSON. An empty title is a text value, not a missing
  // one, and the set keeps its repeated "a" and its empty member as given.
  resk::Item want = {{"price", -2.5}, {"title", std::string()},
                     {"tags", std::vector<std::string>{"a", "", "a"}}};
  EXPECT_EQ(*item, want);

  // Absent and null attributes are nothing; an empty array is an empty set.
  item = convert(R"({"price":null,"tags":[]})");
  ASSERT_TRUE(item.has_value()) << item.error().Msg();
  want = {{"price", std::monostate{}}, {"title", std::monostate{}},
          {"tags", std::vector<std::string>{}}};
  EXPECT_EQ(*item, want);

  item = convert("{}");
  ASSERT_TRUE(item.has_value());
  want = {{"price", std::monostate{}}, {"title", std::monostate{}}, {"tags", std::monostate{}}};
  EXPECT_EQ(*item, want);

  // Integers of every width become doubles; a repeated key keeps its last value.
  item = convert(R"({"price":"x","price":18446744073709551615})");
  ASSERT_TRUE(item.has_value()) << item.error().Msg();
  // This is 2^64 - 1, too large for a signed 64-bit integer; as a double it rounds to 2^64. The
  // first price, "x", raises no error although it is of the wrong kind, so a value overridden by a
  // later one is not checked.
  EXPECT_EQ((*item)[0].second, resk::Value(18446744073709551615.0));
}

TEST(Schema, ToItemFailures) {
  struct Case {
    std::string json;
    std::string want;
  };
  // The messages print the offending value in a fixed form: strings without quotes, null as nil in
  // angle brackets, arrays in brackets separated by spaces, and object members sorted by key, so
  // that b and a come out as a and b.
  const Case cases[] = {
      {R"({"colour":"red"})", R"(unknown attribute "colour")"},
      // Keys are all checked before any value is converted.
      {R"({"price":"cheap","colour":"red"})", R"(unknown attribute "colour")"},
      {R"({"title":5})", R"(attribute "title" is text, got 5)"},
      {R"({"title":["a"]})", R"(attribute "title" is text, got [a])"},
      {R"({"price":"12"})", R"(attribute "price" is numeric, got 12)"},
      {R"({"price":true})", R"(attribute "price" is numeric, got true)"},
      {R"({"price":1e21,"title":false})", R"(attribute "title" is text, got false)"},
      {R"({"price":[1,2.5,"x",null]})", R"(attribute "price" is numeric, got [1 2.5 x <nil>])"},
      {R"({"price":{"b":1,"a":[true]}})", R"(attribute "price" is numeric, got map[a:[true] b:1])"},
      {R"({"tags":"red"})", R"(attribute "tags" is a set (array of strings), got red)"},
      {R"({"tags":["red",1e-7]})", R"(attribute "tags" is a set of strings, got element 1e-07)"},
      {R"({"tags":["red",null]})", R"(attribute "tags" is a set of strings, got element <nil>)"},
      // The first failing attribute in schema order is reported.
      {R"({"tags":5,"price":"x"})", R"(attribute "price" is numeric, got x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto item = convert(c.json);
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().Msg(), c.want);
  }
}

ToItemOpts skipping(std::string_view key) {
  ToItemOpts o;
  o.skip = key;
  return o;
}

TEST(Schema, ToItemOptions) {
  auto item = convert(R"({"id":"x","price":1})", skipping("id"));
  ASSERT_TRUE(item.has_value()) << item.error().Msg();
  EXPECT_EQ((*item)[0].second, resk::Value(1.0));

  // Skipping covers the named key alone: id passes and other is refused.
  item = convert(R"({"id":"x","other":2})", skipping("id"));
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().Msg(), R"(unknown attribute "other")");

  ToItemOpts ignore;
  ignore.ignoreUnknown = true;
  item = convert(R"({"other":2,"title":"t"})", ignore);
  ASSERT_TRUE(item.has_value()) << item.error().Msg();
  EXPECT_EQ((*item)[1].second, resk::Value(std::string("t")));
}

TEST(Schema, ToRowFailures) {
  auto item = convert(R"({"sku":"k1","tags":["a","b"],"price":3})", skipping("sku"));
  ASSERT_TRUE(item.has_value()) << item.error().Msg();
  // Three entries, one per attribute: sku was skipped and title, which the JSON lacks, is nothing.
  resk::Item want = {{"price", 3.0}, {"title", std::monostate{}},
                     {"tags", std::vector<std::string>{"a", "b"}}};
  EXPECT_EQ(*item, want);

  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"number as text", R"({"title":1e6})", R"(attribute "title" is text, got 1e+06)"},
      {"number in a set", R"({"tags":["a",2]})", R"(attribute "tags" is a set of strings, got element 2)"},
      {"unknown key", R"({"price":1,"x":""})", R"(unknown attribute "x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = convert(c.json);
    ASSERT_FALSE(it.has_value());
    EXPECT_EQ(it.error().Msg(), c.want);
  }
  resk::Row row;
  // Without a JSON object, toRow makes the row of an item that has no values; it converts to the
  // same item as {} does.
  ASSERT_TRUE(shop().toRow(row).has_value());
  EXPECT_EQ(shop().itemOf(row),
            (resk::Item{{"price", std::monostate{}}, {"title", std::monostate{}}, {"tags", std::monostate{}}}));
}

TEST(Schema, DecodeSchema) {
  simdjson::dom::parser parser;
  simdjson::dom::element el;
  // Member names match regardless of case, as Attributes and KIND show, and a null element is
  // decoded as an attribute with an empty name. Decoding does not refuse it; Validate would.
  ASSERT_EQ(parser.parse(std::string(R"({"Attributes":[{"name":"a","KIND":"text"},null]})")).get(el),
            simdjson::SUCCESS);
  Schema s;
  ASSERT_TRUE(decodeSchema(el, s, true).has_value());
  ASSERT_EQ(s.Attributes.size(), 2u);
  EXPECT_EQ(s.Attributes[0].Name, "a");
  EXPECT_EQ(s.Attributes[0].Kind, "text");
  EXPECT_EQ(s.Attributes[1].Name, "");

  ASSERT_EQ(parser.parse(std::string(R"({"attributes":[{"name":"a","kind":"text","x":1}]})")).get(el),
            simdjson::SUCCESS);
  auto st = decodeSchema(el, s, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Msg(), R"(attributes: [0]: unknown member "x")");
  // The last argument decides about unknown members: true refuses them, false passes over them.
  EXPECT_TRUE(decodeSchema(el, s, false).has_value());
}

// trimID judges an id rather than trimming it: an accepted id comes back byte for byte, and one
// with white space at either end is refused. Bytes that are not valid UTF-8 are let through.
TEST(TrimID, Rule) {
  const std::string msg = "item id must be 1 to 256 characters without surrounding spaces";
  struct Case {
    std::string name;
    std::string id;
    bool ok;
  };
  // Some literals are split before the letter a because a hex escape takes in every hex digit that
  // follows it, and a is one. The hair space and the zero width space differ by one in their last
  // byte, 8a and 8b, and only the first counts as white space.
  const Case cases[] = {
      {"plain", "sku-1", true},
      {"inner space", "a b", true},
      {"256 bytes", std::string(256, 'x'), true},
      {"one byte", "x", true},
      {"non-ASCII letters", "\xc3\xa9t\xc3\xa9", true},
      {"invalid UTF-8 at the ends", "\xff" "a\xc3", true},
      {"empty", "", false},
      {"257 bytes", std::string(257, 'x'), false},
      {"leading space", " a", false},
      {"trailing tab", "a\t", false},
      {"leading no-break space", "\xc2\xa0" "a", false},
      {"trailing no-break space", "a\xc2\xa0", false},
      {"trailing next line", "a\xc2\x85", false},
      {"leading ideographic space", "\xe3\x80\x80" "a", false},
      {"trailing line separator", "a\xe2\x80\xa8", false},
      {"trailing hair space", "a\xe2\x80\x8a", false},
      {"only a space", " ", false},
      {"zero width space is not white space", "a\xe2\x80\x8b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = trimID(c.id);
    if (c.ok) {
      ASSERT_TRUE(id.has_value()) << id.error().Msg();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().Msg(), msg);
    }
  }
}

}  // namespace
}  // namespace orinthd
