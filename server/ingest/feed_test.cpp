/*
 * Exercises feeds from raw bytes up to whole runs: documents parsed from memory, sources opened
 * from disk or a loopback HTTP server, and runs that load a catalog and record its status. The
 * parse tests share one chain: a string becomes a stream with a chosen read size, ParseFeed turns
 * it into a batch, and the batch is copied into a plain list that is compared as text. Many
 * documents are parsed twice, in tiny and in large reads, since the result must not depend on
 * where a read ends. The HTTP tests run the server on its own thread, so its handlers and recorded
 * requests sit behind a mutex. The run tests use a temporary directory and a clock that moves only
 * when a test moves it.
 */
#include "server/ingest/feed.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "server/catalog/oplog.hpp"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/base/format.hpp"
#include "server/base/log.hpp"
#include "server/catalog/registry.hpp"
#include "server/config/config.hpp"
#include "server/ingest/scheduler.hpp"

namespace orinthd {
namespace {

// A stream over a string's bytes.
byteStream stringStream(std::string data) {
  // The offset lives in shared state because ParseFeed copies the read function out of the stream
  // it is given; copies of the function then continue from one common position.
  struct state {
    std::string data;
    std::size_t off = 0;
  };
  auto s = std::make_shared<state>(state{std::move(data)});
  byteStream out;
  // Must be taken from s after the move above: data itself has been moved from by then.
  out.size = static_cast<std::int64_t>(s->data.size());
  out.read = [s](char* buf, std::size_t n) -> resk::Result<std::size_t> {
    // Never reads past the end: once off reaches the size, k is 0, which is how a stream reports
    // its end.
    const std::size_t k = std::min(n, s->data.size() - s->off);
    std::memcpy(buf, s->data.data() + s->off, k);
    s->off += k;
    return k;
  };
  // Nothing to release: the bytes go away with the last copy of the read function.
  out.close = [] {};
  return out;
}

// --- fixtures ---------------------------------------------------------------

Schema shopSchema() {
  // One attribute of each kind the tests use. The names are shared with the CSV headers in the
  // cases, with show() and with the expected error texts, so renaming one here means changing
  // those too.
  return Schema{{{"price", "numeric"}, {"colour", "text"}, {"tags", "set"}}};
}

// Settings for a feed with the default budget of 1 << 20, that is 1048576 bytes. Tests that open a
// source replace Source; the parse tests hand ParseFeed a stream of their own and leave it as it
// is.
FeedConfig feedOf(std::string format, std::int64_t maxBytes = 1 << 20) {
  FeedConfig f;
  f.Source = "unused";
  f.Format = std::move(format);
  f.IntervalSeconds = 300;
  f.Mode = "replace";
  // Names both the CSV column and the JSON key that hold an item's id.
  f.IDColumn = "id";
  // Splits a set field in CSV, so "x|y" gives the two elements x and y. JSON feeds give sets as
  // arrays instead.
  f.SetSeparator = "|";
  f.MaxBytes = maxBytes;
  return f;
}

// A stream over doc that hands out at most chunk bytes per read.
byteStream trickle(std::string doc, std::size_t chunk) {
  // The document and the position reached in it, shared by the copies of the read function.
  auto s = std::make_shared<std::pair<std::string, std::size_t>>(std::move(doc), 0);
  // No close function is set, because ParseFeed leaves closing to its caller and the callers of
  // this helper have nothing to close. The size is not set either; a test that needs one assigns
  // it afterwards.
  byteStream out;
  out.read = [s, chunk](char* buf, std::size_t n) -> resk::Result<std::size_t> {
    // The smallest of three limits: the reader's buffer, the chunk and what is left. With chunk
    // 777 and 1000 bytes left, the reads give 777, then 223, then 0 for the end.
    const std::size_t k = std::min({n, chunk, s->first.size() - s->second});
    std::memcpy(buf, s->first.data() + s->second, k);
    s->second += k;
    return k;
  };
  return out;
}

// A parsed batch as its list of items (one per distinct id).
resk::Result<std::vector<prepared>> listed(resk::Result<itemBatch> b) {
  // Passes a parse error through unchanged, so tests can compare the exact message.
  if (!b) return std::unexpected(b.error());
  std::vector<prepared> out;
  // The id is copied into a string of its own, since the batch is a by-value parameter and does
  // not outlive this call.
  for (std::size_t k = 0; k < b->size(); ++k) out.push_back(prepared{std::string(b->built.ids[k]), b->item(k)});
  return out;
}

// Makes a fresh schema for each parse, so no test depends on what another did with it.
std::shared_ptr<const Schema> shop() { return std::make_shared<const Schema>(shopSchema()); }

// Parses doc from memory against the shop schema. The default chunk hands a short document over in
// as few reads as the reader's buffer allows; a chunk of 1 gives a byte at a time. maxBytes is the
// feed's budget.
resk::Result<std::vector<prepared>> parse(const std::string& format, std::string doc,
                                          std::size_t chunk = 1 << 20,
                                          std::int64_t maxBytes = 1 << 20) {
  byteStream in = trickle(std::move(doc), chunk);
  return listed(ParseFeed(in, feedOf(format, maxBytes), shop()));
}

// The outcome of a parse as one comparable text: the error, or the ids.
std::string outcome(const resk::Result<std::vector<prepared>>& r) {
  // Keeps the whole error message, record label included, so two parses count as equal only when
  // they fail at the same record for the same reason. On success the ids are listed in order, for
  // example "ok: a b"; values are not part of the text and need show().
  if (!r) return "error: " + r.error().Msg();
  std::string s = "ok:";
  for (const auto& p : *r) s += " " + p.id;
  return s;
}

// Looks an attribute up by name, so the tests do not depend on the order in which an item stores
// its values. The reference points into p and is good only as long as p is.
const resk::Value& valueOf(const prepared& p, std::string_view attr) {
  for (const auto& [name, v] : p.item) {
    if (name == attr) return v;
  }
  // Static, so the reference returned for an unknown attribute stays valid after the call. The
  // failure is recorded but does not stop the test, which is why something has to be returned.
  static const resk::Value none;
  ADD_FAILURE() << "no attribute " << attr;
  return none;
}

// One item's three values in a printable form: "-" for missing.
std::string show(const prepared& p) {
  // Prints price, colour and tags in that order with a blank between, for example "1.5 <red>
  // [x,y]". A "?" stands for a value of the wrong type, which keeps such a mistake apart from a
  // missing value.
  std::string s;
  const auto& price = valueOf(p, "price");
  if (auto* d = std::get_if<double>(&price)) {
    char buf[64];
    // %g drops needless zeros and keeps the sign of a negative zero, so 0x1p3 shows as 8 and -0 as
    // -0. It prints six significant digits, enough for the longest price in the cases, 1234.5.
    std::snprintf(buf, sizeof buf, "%g", *d);
    s += buf;
  } else {
    s += std::holds_alternative<std::monostate>(price) ? "-" : "?";
  }
  s += " ";
  const auto& colour = valueOf(p, "colour");
  if (auto* t = std::get_if<std::string>(&colour)) {
    // The brackets make blanks visible: a text of one space prints as "< >" and cannot be taken
    // for a missing one.
    s += "<" + *t + ">";
  } else {
    s += std::holds_alternative<std::monostate>(colour) ? "-" : "?";
  }
  s += " ";
  const auto& tags = valueOf(p, "tags");
  if (auto* v = std::get_if<std::vector<std::string>>(&tags)) {
    // An empty set prints as "[]", distinct from the "-" of a missing value.
    s += "[";
    for (std::size_t i = 0; i < v->size(); ++i) s += (i ? "," : "") + (*v)[i];
    s += "]";
  } else {
    s += std::holds_alternative<std::monostate>(tags) ? "-" : "?";
  }
  return s;
}

// --- parsing ----------------------------------------------------------------

TEST(ParseFeed, CSVFieldValues) {
  struct tc {
    const char* name;
    std::string doc;
    std::string id;
    std::string want;
  };
  // Each document holds exactly one record, whose id and printed values are compared. An empty
  // field is missing, but a blank one is present: in "a,, ,  " the colour is one space and the
  // tags are an empty set, because trimming leaves no element. Hexadecimal numbers carry a binary
  // exponent: 0x1p3 is 1 times 8, and -0x1.8p1 is -1.5 times 2, so -3.
  const std::vector<tc> cases = {
      {"plain", "id,price,colour,tags\na,1.5,red,x|y\n", "a", "1.5 <red> [x,y]"},
      {"empty fields are missing", "id,price,colour,tags\na,,,\n", "a", "- - -"},
      {"set of one space is empty", "id,price,colour,tags\na,, ,  \n", "a", "- < > []"},
      {"text keeps its spaces", "id,price,colour,tags\na,, a ,\n", "a", "- < a > -"},
      {"number between spaces", "id,price,colour,tags\na, 7 ,,\n", "a", "7 - -"},
      {"hexadecimal", "id,price,colour,tags\na,0x1p3,,\n", "a", "8 - -"},
      {"negative hexadecimal", "id,price,colour,tags\na,-0x1.8p1,,\n", "a", "-3 - -"},
      {"signed decimal", "id,price,colour,tags\na,+2e2,,\n", "a", "200 - -"},
      {"underflow is zero", "id,price,colour,tags\na,1e-400,,\n", "a", "0 - -"},
      {"set parts trimmed, empties dropped", "id,price,colour,tags\na,,,| b || c |\n", "a",
       "- - [b,c]"},
      {"only separators", "id,price,colour,tags\na,,,|||\n", "a", "- - []"},
      {"quoted comma and quote", "id,price,colour,tags\na,,\"r,\"\"d\"\"\",\n", "a", "- <r,\"d\"> -"},
      {"every field quoted", "\"id\",\"price\",\"colour\",\"tags\"\n\"a\",\"2\",\"red\",\"x|y\"\r\n", "a",
       "2 <red> [x,y]"},
      {"empty quoted field is missing", "id,price,colour,tags\na,,\"\",\n", "a", "- - -"},
      {"quoted line break", "id,price,colour,tags\na,,\"l1\nl2\",\n", "a", "- <l1\nl2> -"},
      {"CRLF", "id,price,colour,tags\r\na,1,red,x\r\n", "a", "1 <red> [x]"},
      {"CRLF after an empty last field", "id,price,colour,tags\r\na,1,red,\r\n", "a", "1 <red> -"},
      {"carriage return inside a field", "id,price,colour,tags\na,,r\rd,\n", "a", "- <r\rd> -"},
      {"record longer than 32 bytes", "id,price,colour,tags\nabcdefghijklmnop,1234.5,qrstuvwxyz0123456789,x|y|z\n",
       "abcdefghijklmnop", "1234.5 <qrstuvwxyz0123456789> [x,y,z]"},
      {"no final line break", "id,price,colour,tags\na,1,red,x", "a", "1 <red> [x]"},
      {"last field empty at end", "id,price,colour,tags\na,1,red,", "a", "1 <red> -"},
      {"blank lines skipped", "\nid,price,colour,tags\n\n\r\na,1,,\n\n", "a", "1 - -"},
      {"byte order mark", "\xEF\xBB\xBFid,price,colour,tags\na,1,,\n", "a", "1 - -"},
      {"byte order mark before a quoted header", "\xEF\xBB\xBF\"id\",\"price\",colour,tags\na,1,,\n", "a",
       "1 - -"},
      {"negative zero", "id,price,colour,tags\na,-0,,\n", "a", "-0 - -"},
      {"header names trimmed", " id , price,colour ,tags\na,1,,\n", "a", "1 - -"},
      {"columns in any order, extras ignored", "tags,extra,colour,id,price\nx,zz,red,a,2\n", "a",
       "2 <red> [x]"},
      {"a later column of the same name wins", "id,price,colour,tags,price\na,1,,,2\n", "a",
       "2 - -"},
      {"id with inner space", "id,price,colour,tags\na b,,,\n", "a b", "- - -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of one byte put a read boundary at each place in the document, for instance between a
    // carriage return and its line feed, or inside the byte order mark. The large chunk covers the
    // ordinary case.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      auto r = parse("csv", c.doc, chunk);
      // ASSERT rather than EXPECT here and on the size: the lines below dereference r and take its
      // first element, which must exist.
      ASSERT_TRUE(r) << r.error().Msg();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].id, c.id);
      EXPECT_EQ(show((*r)[0]), c.want);
    }
  }
}

TEST(ParseFeed, JSONValues) {
  struct tc {
    const char* name;
    std::string format, doc;
    std::string want;  // ids, then each item shown
  };
  // A number used as an id becomes plain digits without an exponent. One beyond 64 bits goes
  // through a double: 123456789012345678901234567890 keeps 17 significant digits,
  // 12345678901234568, followed by 13 zeros. In a JSON feed, text after the closing bracket is not
  // looked at, and NDJSON values need no line break between them. When a key is repeated the last
  // value wins, for the id as well.
  const std::vector<tc> cases = {
      {"array", "json", R"([{"id":"a","price":1,"colour":"red","tags":["x"]}])",
       "a: 1 <red> [x]"},
      {"number id", "json", R"([{"id":7}])", "7: - - -"},
      {"fractional id", "json", R"([{"id":1.5}])", "1.5: - - -"},
      {"large id has no exponent", "ndjson", R"({"id":1e21})",
       "1000000000000000000000: - - -"},
      {"integer beyond 64 bits", "ndjson", R"({"id":123456789012345678901234567890})",
       "123456789012345680000000000000: - - -"},
      {"unknown keys ignored, null missing", "json",
       R"([{"id":"a","other":{"x":[1]},"price":null}])", "a: - - -"},
      {"whitespace around", "json", " \n[ {\"id\":\"a\"} ,\n{\"id\":\"b\"} ] trailing junk",
       "a: - - -|b: - - -"},
      {"ndjson lines", "ndjson", "{\"id\":\"a\"}\n\n{\"id\":\"b\",\"price\":2}\n",
       "a: - - -|b: 2 - -"},
      {"ndjson values touching", "ndjson", R"({"id":"a"}{"id":"b"})", "a: - - -|b: - - -"},
      {"a repeated key, the id's too, keeps its last value", "ndjson",
       R"({"id":"a","price":1,"id":"b","price":2})", "b: 2 - -"},
      {"escapes in strings", "ndjson", R"({"id":"a\"}","colour":"x\\"})", "a\"}: - <x\\> -"},
      {"negative zero keeps its sign", "json", "[{\"id\":\"a\",\"price\":-0},\n{\"id\":-0,\"price\":-0.0}]",
       "a: -0 - -|-0: -0 - -"},
      {"negative zero in ndjson, a line and touching values", "ndjson",
       "{\"id\":\"a\",\"price\":-0}\n{\"id\":\"b\",\"colour\":\"-0\",\"price\":0}{\"id\":\"c\",\"price\":-0}",
       "a: -0 - -|b: 0 <-0> -|c: -0 - -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      auto r = parse(c.format, c.doc, chunk);
      ASSERT_TRUE(r) << r.error().Msg();
      std::string got;
      // Joins the items as "a: - - -|b: 2 - -", so one comparison checks their number, order, ids
      // and values.
      for (const auto& p : *r) got += (got.empty() ? "" : "|") + p.id + ": " + show(p);
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ParseFeed, EmptyDocuments) {
  struct tc {
    const char* format;
    std::string doc;
  };
  // Having no records is a success when the format's frame is intact: a CSV header with or without
  // its line break, an empty array, or nothing but blanks in NDJSON. A CSV or JSON document of
  // zero bytes is an error instead, as the Errors test shows.
  for (const auto& c : std::vector<tc>{{"csv", "id,price,colour,tags\n"},
                                       {"csv", "id,price,colour,tags"},
                                       {"ndjson", ""},
                                       {"ndjson", " \n\n "},
                                       {"json", "[]"},
                                       {"json", " [ \n ] "}}) {
    SCOPED_TRACE(std::string(c.format) + " " + quote(c.doc));
    auto r = parse(c.format, c.doc);
    ASSERT_TRUE(r) << r.error().Msg();
    EXPECT_TRUE(r->empty());
  }
}

TEST(ParseFeed, Errors) {
  struct tc {
    const char* format;
    std::string doc;
    std::string want;
  };
  const std::string h = "id,price,colour,tags\n";
  const std::vector<tc> cases = {
      {"csv", "", "csv header: EOF"},
      {"csv", "\n\n", "csv header: EOF"},
      {"csv", "name,price\n", "csv has no \"id\" column"},
      {"csv", "id,price,colour\n", "csv has no column for attribute \"tags\""},
      {"csv", h + "a,1,,\nb,1\n", "csv line 3: record on line 3: wrong number of fields"},
      {"csv", h + "a,1,\"x\ny\",\nb,abc,,\n",
       "csv line 3: attribute \"price\": \"abc\" is not a number"},
      {"csv", h + "a,,\"x\ny\",\nb,,x\"y,\n",
       "csv line 3: parse error on line 4, column 5: bare \" in non-quoted-field"},
      {"csv", h + "a,,\"x\"y,\n", "csv line 2: parse error on line 2, column 7: extraneous or missing \" in quoted-field"},
      {"csv", h + "a,,\"x\ny,\n",
       "csv line 2: parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
      {"csv", h + "a, abc ,,\n", "csv line 2: attribute \"price\": \" abc \" is not a number"},
      {"csv", h + "a,1e400,,\n", "csv line 2: attribute \"price\": \"1e400\" is not a number"},
      {"csv", h + "a,0x,,\n", "csv line 2: attribute \"price\": \"0x\" is not a number"},
      {"csv", h + "a,--1,,\n", "csv line 2: attribute \"price\": \"--1\" is not a number"},
      {"csv", h + "a,inf,,\n", "csv line 2 (id \"a\"): attribute \"price\" is numeric, got +Inf"},
      {"csv", h + "a,NaN,,\n", "csv line 2 (id \"a\"): attribute \"price\" is numeric, got NaN"},
      {"csv", h + " a,1,,\n",
       "csv line 2: item id must be 1 to 256 characters without surrounding spaces"},
      {"csv", h + ",1,,\n",
       "csv line 2: item id must be 1 to 256 characters without surrounding spaces"},
      {"json", "", "json feed must be an array of objects"},
      {"json", "{\"id\":\"a\"}", "json feed must be an array of objects"},
      {"json", "[{\"id\":true}]", "json record 1: \"id\" must be a string or number"},
      {"json", "[{\"id\":\"a\"},null]", "json record 2: missing \"id\""},
      {"json", "[{\"price\":1}]", "json record 1: missing \"id\""},
      {"json", "[{\"id\":null}]", "json record 1: missing \"id\""},
      {"json", "[1]", "json record 1: cannot decode number into an object"},
      {"json", "[[]]", "json record 1: cannot decode array into an object"},
      {"json", "[{\"id\":\"a\"}", "json feed: unexpected EOF"},
      {"json", "[{\"id\":\"a\"}}", "json feed: invalid character \"}\" looking for end of array"},
      {"json", "[{\"id\":\"a\"", "json record 1: unexpected EOF"},
      {"json", "[{\"id\":\"a\"},]",
       "json record 2: invalid character ']' looking for beginning of value"},
      {"json", "[{\"id\":\"a\"} {\"id\":\"b\"}]",
       "json record 2: invalid character \"{\" after array element"},
      {"json", "[{\"id\":\"a\",\"price\":\"x\"}]",
       "json record 1 (id \"a\"): attribute \"price\" is numeric, got x"},
      {"json", "[{\"id\":\"a\",\"tags\":\"x\"}]",
       "json record 1 (id \"a\"): attribute \"tags\" is a set (array of strings), got x"},
      {"json", "[{\"id\":\" a\"}]",
       "json record 1: item id must be 1 to 256 characters without surrounding spaces"},
      {"json", "[{\"id\":\"a\",\"price\":1e400}]",
       "json record 1: problem while parsing a number"},
      {"json", "[{\"id\":\"a\"},{\"id\":\"b\",\"colour\":\"\xff\"}]",
       "json record 2: the input is not valid UTF-8"},
      {"json", "[{\"id\":\"a\" \"x\":1}]", "json record 1: the JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {"ndjson", "{\"id\":\"a\"}\n[1]\n", "ndjson record 2: cannot decode array into an object"},
      {"ndjson", "{\"id\":\"a\"}\n7\n", "ndjson record 2: cannot decode number into an object"},
      {"ndjson", "{\"id\":\"a\"}\ntrue\n", "ndjson record 2: cannot decode boolean into an object"},
      {"ndjson", "{\"id\":\"a\"}\n{\"id\":", "ndjson record 2: unexpected EOF"},
      {"ndjson", "{\"id\":\"a\"}\n}\n",
       "ndjson record 2: invalid character '}' looking for beginning of value"},
      {"ndjson", "{\"id\":\"a\"}\ntru\n",
       "ndjson record 2: problem while parsing an atom starting with the letter 't'"},
      {"ndjson", "{\"id\":\"a\"}\n{\"id\":\"b\xc3\"}\n{\"id\":\"c\"}\n",
       "ndjson record 2: the input is not valid UTF-8"},
      {"ndjson", "{\"id\":[1]}", "ndjson record 1: \"id\" must be a string or number"},
      {"ndjson", "{\"id\":\"a\",\"tags\":[1]}",
       "ndjson record 1 (id \"a\"): attribute \"tags\" is a set of strings, got element 1"},
      {"xml", "", "unknown feed format \"xml\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + quote(c.doc));
    // The message has to be the same for both read sizes, including the line and column it names.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      auto r = parse(c.format, c.doc, chunk);
      // Shows the ids that were parsed when a document that should fail does not.
      ASSERT_FALSE(r) << outcome(r);
      EXPECT_EQ(r.error().Msg(), c.want);
    }
  }
}

TEST(ParseFeed, SizeCap) {
  struct tc {
    const char* format;
    std::string doc;
    std::string overMsg;  // the failure with one byte less of budget
  };
  const std::vector<tc> cases = {
      {"csv", "id,price,colour,tags\na,1,,\nb,2,,\n", "csv line 3: feed larger than maxBytes"},
      {"json", "[{\"id\":\"a\"},{\"id\":\"b\"}]", "json feed: feed larger than maxBytes"},
      {"ndjson", "{\"id\":\"a\"}\n{\"id\":\"b\"}\n", "ndjson record 3: feed larger than maxBytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto size = static_cast<std::int64_t>(c.doc.size());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      // A budget of exactly the document's size must pass: the cap refuses bytes beyond maxBytes,
      // not the byte that reaches it.
      auto exact = parse(c.format, c.doc, chunk, size);
      ASSERT_TRUE(exact) << exact.error().Msg();
      EXPECT_EQ(exact->size(), 2u);
      auto over = parse(c.format, c.doc, chunk, size - 1);
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().Msg(), c.overMsg);
      // The label put in front of the message must not hide the kind of error, because
      // feedErrorSummary recognises an oversized feed by Is() and not by its text.
      EXPECT_TRUE(over.error().Is(ErrFeedTooLarge));
    }
  }
  // Cut inside a record, the cap surfaces in that record's message.
  auto r = parse("ndjson", "{\"id\":\"a\"}\n{\"id\":\"b\"}\n", 1 << 20, 15);
  // The first value and its line break take 11 bytes, so a budget of 15 ends after four bytes of
  // the second one, {"id, and the error belongs to record 2.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Msg(), "ndjson record 2: feed larger than maxBytes");
}

TEST(Capped, ProbesOneByteAtTheBudget) {
  byteStream src = stringStream("abcd");
  // The budget equals the length of the source, so after the four bytes the next read has to tell
  // a source that ended from one that goes on. Here it ended, and the answer is 0.
  byteStream c = capped(std::move(src), 4);
  char buf[16];
  auto n = c.read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  auto end = c.read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  byteStream longer = capped(stringStream("abcde"), 4);
  EXPECT_EQ(longer.size, 4);  // the smaller of the source's size and the cap
  // The first four bytes are still handed out although the source holds five; the failure comes
  // with the read after them. A consumer may therefore have used part of a feed before it learns
  // that the feed is too large.
  ASSERT_TRUE(longer.read(buf, sizeof buf));
  auto over = longer.read(buf, sizeof buf);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Msg(), "feed larger than maxBytes");
}

// Documents large enough to cross the readers' block and buffer boundaries
// parse the same whatever the source's read sizes.
TEST(ParseFeed, LargeDocumentsAcrossBlocks) {
  std::string csv = "id,price,colour,tags\n", nd, js = "[";
  const std::string longText(70000, 'x');  // beyond the JSON reader's first chunk
  // Item 200 carries the long text, so it has ordinary records on both sides; a reader that loses
  // its place in it would spoil the records that follow.
  for (int i = 0; i < 400; ++i) {
    const std::string id = "item" + std::to_string(i);
    const std::string colour = i == 200 ? longText : "c" + std::to_string(i);
    // Quoted colours and CRLF line ends make the CSV reader handle quotes and two-byte line ends
    // across its block boundaries too.
    csv += id + "," + std::to_string(i) + ",\"" + colour + "\",a|b\r\n";
    const std::string obj = "{\"id\":\"" + id + "\",\"price\":" + std::to_string(i) +
                            ",\"colour\":\"" + colour + "\",\"tags\":[\"a\",\"b\"]}";
    nd += obj + "\n";
    // A comma goes before each object but the first, and the closing bracket is added after the
    // loop.
    js += (i ? "," : "") + obj;
  }
  js += "]";
  for (const auto& [format, doc] : std::vector<std::pair<std::string, std::string>>{
           {"csv", csv}, {"ndjson", nd}, {"json", js}}) {
    SCOPED_TRACE(format);
    auto whole = parse(format, doc, 1 << 30, 1 << 30);
    ASSERT_TRUE(whole) << whole.error().Msg();
    ASSERT_EQ(whole->size(), 400u);
    // Checks the long record itself and then the last one, which can come out right only if the
    // reader found its way through all the records between them.
    EXPECT_EQ(show((*whole)[200]), "200 <" + longText + "> [a,b]");
    EXPECT_EQ(show((*whole)[399]), "399 <c399> [a,b]");
    // 4093 is three less than 4096, so the ends of the reads drift against blocks of a power of
    // two and fall at varying places in the records.
    auto bits = parse(format, doc, 4093, 1 << 30);
    ASSERT_TRUE(bits) << bits.error().Msg();
    // Compares ids and their order only; the values were checked on the parse above.
    EXPECT_EQ(outcome(bits), outcome(whole));
  }
}

// A feed of more items than the batch's probe parses to the same items
// whatever size its source claims: room made for too few items, for the
// right number or for too many changes nothing but the room.
TEST(ParseFeed, RoomForItemsFromTheSourceSize) {
  std::string doc;
  // More items than the probe, so that the guess made from the source's size comes into play and
  // is then put to the test by the items that follow.
  const std::size_t n = itemBatch::kProbeItems + 1000;
  for (std::size_t i = 0; i < n; ++i)
    doc += "{\"id\":\"i" + std::to_string(i) + "\",\"price\":" + std::to_string(i % 97) + "}\n";
  const auto size = static_cast<std::int64_t>(doc.size());
  // ParseFeed estimates the items as those given so far, divided by the bytes read, times the
  // size, plus a tenth. At an even pace the true size leads to about 1.1 n, a quarter of it to
  // about 0.28 n, which is too little room, and three times it to 3.3 n. With -1 the size is not
  // above zero and no estimate is set up.
  for (std::int64_t claimed : {std::int64_t{-1}, size / 4, size, size * 3}) {
    SCOPED_TRACE(claimed);
    byteStream in = trickle(doc, 1 << 16);
    // The claim is set by hand and may be untrue; trickle still ends where the document ends.
    in.size = claimed;
    auto got = listed(ParseFeed(in, feedOf("ndjson", std::int64_t{1} << 30), shop()));
    ASSERT_TRUE(got) << got.error().Msg();
    ASSERT_EQ(got->size(), n);
    // The first item, the first one beyond the probe and the last: the places where moving to a
    // larger room could lose or shift an item.
    for (std::size_t k : {std::size_t{0}, itemBatch::kProbeItems, n - 1}) {
      EXPECT_EQ((*got)[k].id, "i" + std::to_string(k));
      EXPECT_EQ(show((*got)[k]), std::to_string(k % 97) + " - -");
    }
  }
}

// A record refused after thousands of good ones (stored by then on the
// writer's second thread) fails the feed with that record's own message.
TEST(ParseFeed, ErrorAfterManyRecords) {
  std::string doc;
  for (int i = 0; i < 5000; ++i) doc += "{\"id\":\"i" + std::to_string(i) + "\",\"price\":1}\n";
  doc += "{\"id\":\"bad\",\"price\":\"x\"}\n";
  byteStream in = trickle(doc, 1 << 16);
  auto got = listed(ParseFeed(in, feedOf("ndjson", std::int64_t{1} << 30), shop()));
  ASSERT_FALSE(got);
  // Records count from 1, so the one after 5000 good records is number 5001. The error has to name
  // it even though thousands of items were already accepted.
  EXPECT_EQ(got.error().Msg(), "ndjson record 5001 (id \"bad\"): attribute \"price\" is numeric, got x");
}

// However the records are laid out over lines (one per line, all on one
// line, several per line, spread over lines), a JSON or NDJSON feed parses
// to the same items, and so does any error.
TEST(ParseFeed, JSONRecordLayouts) {
  std::vector<std::string> objs;
  for (int i = 0; i < 3000; ++i) {
    objs.push_back("{\"id\":\"r" + std::to_string(i) + "\",\"price\":" + std::to_string(i % 97) +
                   ",\"colour\":\"c" + std::to_string(i % 7) + "\",\"tags\":[\"a\"]}");
  }
  // One record with line breaks between its keys and inside its array, so that a reader may not
  // take the end of a line for the end of a record, even in the layout with one record per line.
  objs[1234] = "{\"id\":\"r1234\",\n  \"price\": 5,\n  \"tags\": [\"x\",\n \"y\"]\n}";
  // Joins the records into one document: an array with commas, or NDJSON with blanks. A line break
  // comes before record i when i is a multiple of perLine: 1 puts each record on a new line, 3
  // breaks before records 3, 6 and so on, and 1000000 exceeds the 3000 records, so no break is
  // added between them.
  auto layout = [&](bool list, int perLine, bool broken) {
    std::string doc = list ? "[" : "";
    for (std::size_t i = 0; i < objs.size(); ++i) {
      if (i > 0) doc += list ? "," : " ";
      if (i > 0 && i % static_cast<std::size_t>(perLine) == 0) doc += "\r\n";
      // Index 2500 is record 2501, counting from 1. Its price has no value, so the document stays
      // well formed up to that point.
      doc += broken && i == 2500 ? "{\"id\":\"r2500\",\"price\":}" : objs[i];
    }
    return doc + (list ? "]\n" : "\n");
  };
  for (const bool list : {false, true}) {
    for (const bool broken : {false, true}) {
      const std::string format = list ? "json" : "ndjson";
      SCOPED_TRACE(format + (broken ? " broken" : ""));
      // The layout with one record per line sets the outcome that the other layouts have to match.
      const auto want = outcome(parse(format, layout(list, 1, broken), 1 << 30, 1 << 30));
      // rfind with position 0 can match only at the start, so this is a prefix test. It makes sure
      // the reference itself is right: equal but wrong outcomes would otherwise pass.
      EXPECT_EQ(want.rfind(broken ? "error: " + format + " record 2501: " : "ok: r0 r1", 0), 0u) << want.substr(0, 200);
      for (const int perLine : {3, 1000000}) {
        SCOPED_TRACE(perLine);
        EXPECT_EQ(outcome(parse(format, layout(list, perLine, broken), 1 << 30, 1 << 30)), want);
        // The same layout in reads of 777 bytes, so records are also cut by the ends of reads.
        EXPECT_EQ(outcome(parse(format, layout(list, perLine, broken), 777, 1 << 30)), want);
      }
    }
  }
}

// Mutated documents fail with an error or parse, never crash, and give the
// same outcome whatever the read sizes.
TEST(ParseFeed, FuzzMutations) {
  // Valid documents rich in what can go wrong when changed: doubled quotes, a line break inside a
  // field, mixed line ends, escapes, and unknown keys with nested values.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"csv",
       "id,price,colour,tags\na,1.5,red,x|y\n\"b\",\"2\",\"a \"\"q\"\"\",\"p\nq\"\r\nc,0x1p2,,\n"},
      {"json",
       "[{\"id\":\"a\",\"price\":1.5,\"colour\":\"red\",\"tags\":[\"x\",\"y\"]},\n"
       " {\"id\":2,\"colour\":\"a\\\"\\u00e9\",\"extra\":{\"k\":[1,2,{}]}},{\"id\":\"c\"}]"},
      {"ndjson",
       "{\"id\":\"a\",\"price\":1.5,\"colour\":\"red\",\"tags\":[\"x\",\"y\"]}\n"
       "{\"id\":2,\"colour\":\"a\\\"\\u00e9\",\"extra\":{\"k\":[1,2,{}]}}\n\n{\"id\":\"c\"}\n"},
  };
  const char kSpecials[] = "\"\\,{}[]:\n\r \xff\xc3\0|0x";
  // The length is given because a string built from the bare pointer would stop at the NUL.
  // Subtracting 1 leaves out the terminator and nothing else.
  const std::string specials(kSpecials, sizeof kSpecials - 1);  // the NUL included
  // A fixed seed, and plain remainders instead of the library's distributions, give the same
  // documents in each run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  int ok = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    // Takes the seeds in turn, so each of the three formats gets 1000 of the 3000 rounds.
    const auto& [format, seed] = seeds[static_cast<std::size_t>(round) % seeds.size()];
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Stops once the document is empty, since an earlier edit may have cut it to nothing and the
    // remainder by its size below would divide by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = rng() % doc.size();
      // Five kinds of damage: replace a byte, insert one, remove up to 8, repeat up to 16, or cut
      // the document off. Erasing or copying past the end is harmless, as both calls stop at the
      // end of the string.
      switch (rng() % 5) {
        case 0: doc[at] = specials[rng() % specials.size()]; break;
        case 1: doc.insert(at, 1, specials[rng() % specials.size()]); break;
        case 2: doc.erase(at, 1 + rng() % 8); break;
        case 3: doc.insert(at, doc.substr(at, 1 + rng() % 16)); break;
        default: doc.resize(at); break;
      }
    }
    // Quotes the mutated document, so that a failure report shows its control bytes and can be
    // turned into a case of its own.
    SCOPED_TRACE(format + " " + quote(doc));
    const auto whole = outcome(parse(format, doc));
    // Reads of 1 to 5 bytes, compared with the parse in large reads: the ids or the whole error
    // message must agree.
    const auto bits = outcome(parse(format, doc, 1 + rng() % 5));
    ASSERT_EQ(whole, bits);
    (whole.starts_with("ok") ? ok : failed)++;
  }
  // Guards the test itself: if the mutations made nothing but valid documents, or nothing but
  // broken ones, half of the behaviour would go untested.
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0);
}

// --- sources ----------------------------------------------------------------

TEST(Open, FileErrors) {
  FeedConfig f = feedOf("csv");
  f.Source = "/nonexistent-dir/feed.csv";
  auto r = openFeed(f, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Msg(), "open /nonexistent-dir/feed.csv: no such file or directory");

  f.Source = "file:///etc/hostname";  // not a URL to us: a relative path
  r = openFeed(f, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Msg(), "open file:///etc/hostname: no such file or directory");

  // Opening a directory succeeds and reading it fails. The error therefore comes out of ParseFeed,
  // with the label of the part being read, here the CSV header.
  f.Source = "/tmp";
  r = openFeed(f, {});
  ASSERT_TRUE(r) << r.error().Msg();
  auto parsed = listed(ParseFeed(*r, f, shop()));
  // Closing is up to the caller, and it is done before the assertions so that a failed one cannot
  // skip it.
  r->close();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Msg(), "csv header: read /tmp: is a directory");
}

TEST(CanonicalHeader, Forms) {
  struct tc {
    const char* in;
    const char* want;
  };
  // The letter after a hyphen is raised and other letters are lowered. In "x--y" the second hyphen
  // asks for a capital again, so y becomes Y; a digit has no case but uses up the capital, so in
  // "a1-b2" only a and b change.
  for (const auto& c : std::vector<tc>{{"content-type", "Content-Type"},
                                       {"X-API-KEY", "X-Api-Key"},
                                       {"accept", "Accept"},
                                       {"x--y", "X--Y"},
                                       {"a1-b2", "A1-B2"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalHeader(c.in), c.want);
  }
}

// A loopback HTTP server: one connection at a time, each answered by the
// handler registered for the request's path.
class testServer {
 public:
  using Handler = std::function<void(int fd)>;

  testServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // port chosen is read back below and used by url().
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is set: the thread uses the socket
    // without a lock, so it must not change any more.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~testServer() {
    // The order matters: the loop notices the request at its next poll, within 50 ms when idle,
    // and the socket is closed only after the join, when nothing uses its descriptor any longer. A
    // handler still running delays the join until it returns.
    thread_.request_stop();
    thread_.join();
    ::close(lfd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void on(const std::string& path, Handler h) {
    // The server thread looks handlers up while a test may still be adding them.
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(h);
  }
  // Returns a copy of the request heads, in order of arrival, so a test can examine them while the
  // server goes on recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  static void send(int fd, std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
      // connection the client has closed into an error return; without it the signal would end the
      // test process.
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Builds a handler that sends a complete response. Each header line in extra must bring its own
  // line break, since the blank line that ends the head follows it directly. The strings are
  // captured by value because the handler runs long after this call.
  static Handler reply(std::string status, std::string body, std::string extra = "") {
    return [=](int fd) {
      send(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n" + extra + "\r\n" + body);
    };
  }
  // Blocks until the client closes the connection (at most 20 s).
  static void waitForClose(int fd) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    for (int i = 0; i < 200; ++i) {
      // Bytes that still arrive are read and dropped; a recv result of 0 or less means the
      // connection is gone. Without that, waiting data would make poll return at once each time.
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{lfd_, POLLIN, 0};
      // The short timeout is what lets the loop look at the stop request while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string head;
      char buf[1024];
      // Reads up to the blank line that ends the request head. The requests are GETs without a
      // body, so nothing after it is needed.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The path stands between the first two blanks. In "GET /ok HTTP/1.1" they are at 3 and 7,
      // so the path starts at 4 and is 7 - 3 - 1 = 3 characters long.
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      const std::string path =
          sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      // The handler is copied under the lock and called without it. A handler may block for
      // seconds, and requests() must still answer meanwhile; the stop test relies on that.
      Handler h;
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler answers, so once a client has its response the request is
        // already in the list.
        requests_.push_back(head);
        if (auto it = handlers_.find(path); it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(fd);
      } else {
        send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      ::close(fd);
    }
  }

  int lfd_ = -1;
  int port_ = 0;
  // Guards handlers_ and requests_, which the test and the server thread both use. The socket and
  // the port need no lock: they are set before the thread starts.
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

const std::string kCSV = "id,price,colour,tags\na,1,red,x\nb,2,blue,y|z\n";

resk::Result<std::vector<prepared>> fetchAndParse(const FeedConfig& f, std::stop_token ctx = {}) {
  auto in = openFeed(f, ctx);
  if (!in) return std::unexpected(in.error());
  auto r = listed(ParseFeed(*in, f, shop()));
  in->close();
  return r;
}

TEST(OpenHTTP, Answers) {
  testServer srv;
  srv.on("/ok", testServer::reply("200 OK", kCSV));
  // The 404 has a body, so it is refused when the first body bytes arrive. The 204 has none and is
  // refused when the transfer has ended; both must report the status line.
  srv.on("/missing", testServer::reply("404 Not Found", "nope"));
  srv.on("/empty", testServer::reply("204 No Content", ""));
  srv.on("/bare", [](int fd) {
    // A status line without a reason phrase: onHeader finds no blank in "503" and adds the usual
    // phrase for the code.
    testServer::send(fd, "HTTP/1.1 503\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  // A relative location, which has to be resolved against the current URL before it can be
  // followed.
  srv.on("/moved", testServer::reply("302 Found", "", "Location: /ok\r\n"));
  // Redirects to itself. Ten redirects are followed, hops 0 to 9, and the eleventh response is the
  // one that gives up.
  srv.on("/loop", testServer::reply("302 Found", "", "Location: /loop\r\n"));
  srv.on("/to-file", testServer::reply("302 Found", "", "Location: file:///etc/passwd\r\n"));
  srv.on("/reset", [](int fd) {
    // Promises 100000 bytes and sends 44, so the three CSV lines get through and the connection
    // breaks while the parser asks for a fourth.
    testServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + kCSV);
    linger l{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });

  struct tc {
    const char* path;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"/ok", "ok: a b"},
      {"/moved", "ok: a b"},
      {"/missing", "error: GET feed: 404 Not Found"},
      {"/empty", "error: GET feed: 204 No Content"},
      {"/bare", "error: GET feed: 503 Service Unavailable"},
      {"/loop", "error: fetch feed: Maximum (10) redirects followed"},
      {"/to-file", "error: fetch feed: "},  // refused; libcurl's own wording follows
      {"/reset", "error: csv line 4: fetch feed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FeedConfig f = feedOf("csv");
    f.Source = srv.url(c.path);
    const std::string got = outcome(fetchAndParse(f));
    // A prefix test, because the end of some messages is libcurl's own text and can differ between
    // its versions.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST(OpenHTTP, SendsCanonicalHeaders) {
  testServer srv;
  srv.on("/ok", testServer::reply("200 OK", kCSV));
  FeedConfig f = feedOf("csv");
  f.Source = srv.url("/ok");
  // Neither name is in canonical form, one being all lower-case and the other mixed, so the test
  // shows that names are rewritten before they are sent.
  f.Headers = {{"content-type", "text/csv"}, {"x-API-key", "secret"}};
  auto r = fetchAndParse(f);
  ASSERT_TRUE(r) << r.error().Msg();
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The line breaks around the text make this match a whole header line and not part of another
  // one.
  EXPECT_NE(reqs[0].find("\r\nContent-Type: text/csv\r\n"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nX-Api-Key: secret\r\n"), std::string::npos) << reqs[0];

  // A line break in a value would start a header of its own. openHTTP checks names and values
  // before it starts a transfer, so the error names the header and nothing is sent.
  f.Headers = {{"x-bad", "a\r\nInjected: 1"}};
  EXPECT_EQ(outcome(fetchAndParse(f)), "error: invalid header field value for \"x-bad\"");
}

TEST(OpenHTTP, HeadersGoToTheConfiguredOriginOnly) {
  // Both servers listen on the same host and differ only in their port, so the test also shows
  // that the port counts as part of the origin.
  testServer home, other;
  other.on("/ok", testServer::reply("200 OK", kCSV));
  home.on("/ok", testServer::reply("200 OK", kCSV));
  home.on("/here", testServer::reply("302 Found", "", "Location: /ok\r\n"));
  home.on("/away", testServer::reply("302 Found", "", "Location: " + other.url("/ok") + "\r\n"));
  FeedConfig f = feedOf("csv");
  f.Headers = {{"x-api-key", "secret"}};

  f.Source = home.url("/here");
  ASSERT_EQ(outcome(fetchAndParse(f)), "ok: a b");
  f.Source = home.url("/away");
  ASSERT_EQ(outcome(fetchAndParse(f)), "ok: a b");

  const auto mine = home.requests();
  // Two requests for the redirect that stays at home, /here and then /ok, and one for /away. The
  // configured header must be on each, including the one made after the redirect.
  ASSERT_EQ(mine.size(), 3u);
  for (const auto& r : mine) EXPECT_NE(r.find("\r\nX-Api-Key: secret\r\n"), std::string::npos) << r;
  const auto theirs = other.requests();
  ASSERT_EQ(theirs.size(), 1u);
  // The redirected request does reach the other server, but without the configured header.
  EXPECT_EQ(theirs[0].find("X-Api-Key"), std::string::npos) << theirs[0];
}

TEST(OpenHTTP, SizeCapCountsBytesRead) {
  testServer srv;
  srv.on("/ok", testServer::reply("200 OK", kCSV));
  // The budget equals the body's 44 bytes. Headers do not count towards it, or the first fetch
  // would already fail.
  FeedConfig f = feedOf("csv", static_cast<std::int64_t>(kCSV.size()));
  f.Source = srv.url("/ok");
  EXPECT_EQ(outcome(fetchAndParse(f)), "ok: a b");
  f.MaxBytes -= 1;
  EXPECT_EQ(outcome(fetchAndParse(f)), "error: csv line 3: feed larger than maxBytes");
}

TEST(OpenHTTP, StopAbortsATransfer) {
  testServer srv;
  // Set once by the /slow handler after it has sent its part of the body. The handler must run
  // only once, since setting a promise twice throws.
  std::promise<void> sent;
  srv.on("/slow", [&](int fd) {
    testServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + kCSV);
    sent.set_value();
    // Holds the connection open without sending more. If the handler returned, the server would
    // close the socket and the transfer would fail for that reason instead of the stop.
    testServer::waitForClose(fd);
  });
  // Never answers, so openFeed itself stays in its wait for a response.
  srv.on("/silent", [](int fd) { testServer::waitForClose(fd); });

  {  // stopped while the body is being read
    FeedConfig f = feedOf("csv");
    f.Source = srv.url("/slow");
    std::stop_source stop;
    auto in = openFeed(f, stop.get_token());
    ASSERT_TRUE(in) << in.error().Msg();
    sent.get_future().wait();
    // Parsing runs on another thread because it blocks once the bytes sent are used up.
    auto run = std::async(std::launch::async, [&] { return listed(ParseFeed(*in, f, shop())); });
    stop.request_stop();
    // The same result whether the stop comes before or during the parse: read() hands out bytes
    // already buffered before it looks for a stop, so the three lines are parsed and the failure
    // falls on the fourth.
    EXPECT_EQ(outcome(run.get()), "error: csv line 4: fetch feed: context canceled");
    in->close();
  }
  {  // stopped while waiting for the response
    FeedConfig f = feedOf("csv");
    f.Source = srv.url("/silent");
    std::stop_source stop;
    // Here opening is what blocks, so the whole fetch has to run on the other thread.
    auto run = std::async(std::launch::async, [&] { return fetchAndParse(f, stop.get_token()); });
    while (srv.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above waits for the second recorded request, /slow having been the first. The
    // client has then sent its request and is waiting for an answer, and the stop must end that
    // wait.
    stop.request_stop();
    // No csv label: the error comes from openFeed, before any parsing.
    EXPECT_EQ(outcome(run.get()), "error: fetch feed: context canceled");
  }
}

// --- runs and the scheduler ---------------------------------------------------

class FeedRuns : public ::testing::Test {
 protected:
  // The directory's name holds the process id and the test's name, so tests running at the same
  // time in separate processes do not touch each other's feed.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("feed_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "shop.csv").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the whole feed. The stream is a temporary, closed at the end of the statement, so the
  // bytes are in place before the next run opens the path; binary mode leaves line ends as they
  // are.
  void write(const std::string& doc) { std::ofstream(path_, std::ios::binary) << doc; }

  // What a feed run needs of the service: its configuration, registry,
  // clock and log.
  struct feedHost {
    Config cfg;
    catalogRegistry catalogs;
    Clock now;
    std::shared_ptr<Logger> log;

    resk::Status RunFeed(std::stop_token ctx, const std::string& name) {
      const auto cc = cfg.Catalogs.find(name);
      // Null both for an unknown catalog and for one without a feed; RunFeed answers both with the
      // same error. Otherwise the pointer leads into cfg, which must not change during the run.
      const FeedConfig* feed = cc != cfg.Catalogs.end() && cc->second.Feed ? &*cc->second.Feed : nullptr;
      // The qualification is needed: inside this member the plain name would find the member
      // itself, not the function of the namespace.
      return orinthd::RunFeed(catalogs, now, std::move(ctx), name, feed);
    }
  };

  // Builds a host with two catalogs, "shop" with a feed from path_ and "plain" without one. Its
  // clock and log refer back to the fixture, so it must not outlive the test.
  std::unique_ptr<feedHost> server(const std::string& mode, std::int64_t interval = 300) {
    auto s = std::make_unique<feedHost>();
    FeedConfig f = feedOf("csv");
    f.Source = path_;
    f.Mode = mode;
    f.IntervalSeconds = interval;
    s->cfg.Catalogs["shop"] = CatalogConfig{shopSchema(), f, ""};
    s->cfg.Catalogs["plain"] = CatalogConfig{shopSchema(), std::nullopt, ""};
    // A run works on the registry, not on the configuration, so each schema has to be registered
    // before the first run.
    for (const auto& [name, cc] : s->cfg.Catalogs) EXPECT_TRUE(s->catalogs.SetSchema(name, *cc.Schema));
    // Reads clock_ at each call, so a test moves time by changing that field.
    s->now = [this] { return clock_; };
    s->log = std::make_shared<Logger>([this](std::string_view l) {
      // The loop tests log from their own thread while the test may read the lines.
      std::lock_guard lock(logMu_);
      logs_.emplace_back(l);
    });
    return s;
  }

  // Expects "shop" to be registered, which server() does; the result of find is used without a
  // check.
  static FeedStatus status(feedHost& s) {
    auto st = s.catalogs.find("shop");
    return st->feedNow();
  }
  static std::int64_t live(feedHost& s) {
    auto st = s.catalogs.find("shop");
    return st->liveItems();
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  std::filesystem::path dir_;
  std::string path_;
  // A fixed start time makes the time stamps in the status exact and comparable.
  std::chrono::system_clock::time_point clock_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1781515371));  // 2026-06-15T09:22:51Z
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(FeedRuns, StatusBookkeeping) {
  auto s = server("replace");
  write(kCSV);
  ASSERT_TRUE(s->RunFeed({}, "shop"));
  FeedStatus st = status(*s);
  EXPECT_EQ(st.LastRun, "2026-06-15T09:22:51Z");
  // A successful run sets both times to the same moment.
  EXPECT_EQ(st.LastOK, st.LastRun);
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.Items, 2);
  EXPECT_EQ(live(*s), 2);

  // A failed run keeps the content, the last success and the count.
  clock_ += std::chrono::milliseconds(61500);
  write(kCSV + "c,abc,,\n");
  auto failed = s->RunFeed({}, "shop");
  ASSERT_FALSE(failed);
  st = status(*s);
  // 61.5 seconds after 09:22:51 is 09:23:52.5; the status shows whole seconds, with the fraction
  // dropped.
  EXPECT_EQ(st.LastRun, "2026-06-15T09:23:52Z");
  EXPECT_EQ(st.LastOK, "2026-06-15T09:22:51Z");
  EXPECT_EQ(st.LastError, "csv line 4: attribute \"price\": \"abc\" is not a number");
  EXPECT_EQ(st.Items, 2);
  EXPECT_EQ(live(*s), 2);

  std::filesystem::remove(path_);
  ASSERT_FALSE(s->RunFeed({}, "shop"));
  EXPECT_EQ(status(*s).LastError, "open " + path_ + ": no such file or directory");

  // Items counts records; a repeated id is one item with its last values.
  write(kCSV + "a,7,red,x\n");
  ASSERT_TRUE(s->RunFeed({}, "shop"));
  // The records were a, b and a again: three were read, but two items are live.
  EXPECT_EQ(status(*s).Items, 3);
  EXPECT_EQ(live(*s), 2);

  // A header alone empties a replace-mode catalog.
  write("id,price,colour,tags\n");
  ASSERT_TRUE(s->RunFeed({}, "shop"));
  st = status(*s);
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.Items, 0);
  EXPECT_EQ(live(*s), 0);
}

TEST_F(FeedRuns, UpsertKeepsOtherItems) {
  auto s = server("upsert");
  write(kCSV);
  ASSERT_TRUE(s->RunFeed({}, "shop"));
  // One new id and one known: c is added, a is replaced and b stays although this feed does not
  // mention it, which makes three.
  write("id,price,colour,tags\nc,3,,\na,9,,\n");
  ASSERT_TRUE(s->RunFeed({}, "shop"));
  EXPECT_EQ(live(*s), 3);
  write("id,price,colour,tags\n");
  ASSERT_TRUE(s->RunFeed({}, "shop"));
  // The same empty feed that clears a catalog in replace mode changes nothing here, yet it counts
  // as a successful run with 0 records.
  EXPECT_EQ(live(*s), 3);
  EXPECT_EQ(status(*s).Items, 0);
}

TEST_F(FeedRuns, StatusSummaryKeepsPathsAndValuesOut) {
  auto s = server("replace");
  write(kCSV + "c,secret-value,,\n");
  ASSERT_FALSE(s->RunFeed({}, "shop"));
  FeedStatus st = status(*s);
  // The full message keeps the offending value for the operator; the summary beside it, meant for
  // the public reply, names just the place.
  EXPECT_NE(st.LastError.find("secret-value"), std::string::npos) << st.LastError;
  EXPECT_EQ(st.LastErrorSummary, "parse failed at csv line 4");

  std::filesystem::remove(path_);
  ASSERT_FALSE(s->RunFeed({}, "shop"));
  st = status(*s);
  EXPECT_NE(st.LastError.find(path_), std::string::npos) << st.LastError;
  EXPECT_EQ(st.LastErrorSummary, "cannot open the source");

  write(kCSV);
  ASSERT_TRUE(s->RunFeed({}, "shop"));
  // A success clears the summary as well, so an old failure does not linger in the status.
  EXPECT_EQ(status(*s).LastErrorSummary, "");
}

TEST(FeedErrorSummary, KindOfFailureOnly) {
  struct Case {
    std::string source;
    feedStage stage;
    resk::Error err;
    std::string want;
  };
  const std::string file = "/srv/feeds/shop.csv";
  const std::string url = "https://user:pw@feeds.example/shop.csv?token=t";
  const Case cases[] = {
      {file, feedStage::open, resk::Error("open " + file + ": no such file or directory"), "cannot open the source"},
      {url, feedStage::open, resk::Error("GET feed: 404 Not Found"), "fetch failed: status 404"},
      {url, feedStage::open, resk::Error("GET feed: teapot"), "fetch failed"},
      {url, feedStage::open, resk::Error("fetch feed: Could not resolve host: feeds.example"), "fetch failed"},
      {url, feedStage::read, resk::Error("csv line 9: fetch feed: Timeout was reached"), "fetch failed"},
      {file, feedStage::read, resk::Error("csv line 9: read " + file + ": input/output error"), "cannot read the source"},
      {file, feedStage::parse, resk::Error("csv line 4: attribute \"price\": \"abc\" is not a number"),
       "parse failed at csv line 4"},
      {file, feedStage::parse, resk::Error("json record 12 (id \"x\"): attribute \"p\" is numeric, got y"),
       "parse failed at json record 12"},
      {file, feedStage::parse, resk::Error("ndjson record 3: invalid character 'x'"), "parse failed at ndjson record 3"},
      {file, feedStage::parse, resk::Error("csv header: EOF"), "parse failed at the csv header"},
      {file, feedStage::parse, resk::Error("csv has no column for attribute \"price\""),
       "parse failed: the csv header lacks a column"},
      {file, feedStage::parse, resk::Error("json feed must be an array of objects"),
       "parse failed: not a json array of objects"},
      {file, feedStage::parse, resk::Error("json feed: unexpected EOF"), "parse failed at the end of the json array"},
      {file, feedStage::parse, ErrFeedTooLarge.Wrap("csv line 70000"), "feed larger than maxBytes"},
      {file, feedStage::parse, resk::Error("csv linen 4: x"), "parse failed"},
      {file, feedStage::write, resk::Error("catalog \"shop\" was deleted"), "store write failed"},
      {file, feedStage::write, ErrJournalUnavailable.Append("journal /data/journal.sqlite: commit: disk I/O error"),
       "journal unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Msg());
    FeedConfig f = feedOf("csv");
    f.Source = c.source;
    // Compares the whole summary, so a path, host or value that slipped into it would fail the
    // case.
    EXPECT_EQ(feedErrorSummary(f, c.stage, c.err), c.want);
  }
}

TEST_F(FeedRuns, NoFeed) {
  auto s = server("replace");
  for (const char* name : {"plain", "nosuch"}) {
    SCOPED_TRACE(name);
    auto r = s->RunFeed({}, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Msg(), std::string("catalog \"") + name + "\" has no feed");
  }
  // Refused runs for other names leave no trace in the status of "shop".
  EXPECT_EQ(status(*s).LastRun, "");
}

TEST_F(FeedRuns, LoopRunsAtOnceAndStopsOnRequest) {
  // An hour between runs means that one run at most can happen during the test, so a single log
  // line is expected.
  auto s = server("replace", 3600);
  write(kCSV);
  std::jthread loop([&](std::stop_token tok) {
    feedLoop(s->catalogs, s->now, *s->log, tok, "shop", *s->cfg.Catalogs["shop"].Feed);
  });
  while (status(*s).LastRun.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loop.request_stop();
  loop.join();  // returns without waiting out the hour
  EXPECT_EQ(status(*s).Items, 2);
  // Read after the join: the status can become visible before the log line is written, but once
  // the loop has returned the line is there.
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"feed loaded\",\"catalog\":\"shop\""), std::string::npos)
      << lines[0];
}

TEST_F(FeedRuns, LoopLogsFailures) {
  // No feed was written, so the run fails at opening. The status loop below still ends, because a
  // failed run records its time too.
  auto s = server("replace", 3600);
  std::jthread loop([&](std::stop_token tok) {
    feedLoop(s->catalogs, s->now, *s->log, tok, "shop", *s->cfg.Catalogs["shop"].Feed);
  });
  while (status(*s).LastRun.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loop.request_stop();
  loop.join();
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  // The log line holds the whole error with the path, which the public summary leaves out.
  EXPECT_NE(lines[0].find("\"level\":\"ERROR\",\"msg\":\"feed failed\",\"catalog\":\"shop\",\"err\":\"open " +
                          path_ + ": no such file or directory\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace orinthd
