/*
 * Exercises decodeBody from a raw body to either a filled record or the reply it sent. The helper
 * run builds the request, decodes into a Target through decodeObject, and on refusal parses the
 * JSON reply back into an Outcome. The tests then compare that Outcome for accepted bodies, for
 * the 400 refusals and their messages, and for the 413 size limit.
 */
#include "server/http/decode.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/base/jsondecode.hpp"

namespace orinthd {
namespace {

// The defaults are what an empty record looks like: a JSON null, or a member left out, is expected
// to leave name empty and n at 0.
struct Target {
  std::string name;
  std::int64_t n = 0;
  std::vector<std::string> tags;
};

// When ok is true, status, error and message keep their defaults, since the reply is read back
// only after a refusal.
struct Outcome {
  bool ok = false;
  Target t;
  int status = 0;
  std::string error, message;
};

// Runs decodeBody over body into a Target and reads back the reply.
Outcome run(const std::string& body, std::int64_t cap, bool strict, bool padded = true,
            bool tooLarge = false) {
  Request req;
  // Reserving first and then appending keeps the spare capacity that lets decodeBody parse in
  // place. Shrinking the string instead leaves too little room, which sends decodeBody down the
  // copying path.
  if (padded) req.body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  req.body += body;
  if (!padded) req.body.shrink_to_fit();
  req.bodyTooLarge = tooLarge;
  // The limit under test is the cap argument passed to decodeBody, which does not read bodyCap.
  req.bodyCap = cap;

  static constexpr std::string_view kFields[] = {"name", "n", "tags"};
  Outcome out;
  statusWriter w;
  simdjson::dom::parser parser;
  out.ok = decodeBody(w, req, cap, parser, [&](simdjson::dom::element root) {
    // f is the index of the matched name in kFields, so the order of that array and the case
    // numbers must change together.
    return decodeObject(root, kFields, strict, [&](std::size_t f, simdjson::dom::element v) {
      switch (f) {
        case 0: return getString(v, out.t.name);
        case 1: return getInt64(v, out.t.n);
        default: return getStringList(v, out.t.tags);
      }
    });
  });
  if (!out.ok) {
    out.status = w.status;
    simdjson::dom::parser p;
    simdjson::dom::element reply;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns an Outcome.
    EXPECT_EQ(p.parse(w.body).get(reply), simdjson::SUCCESS) << w.body;
    out.error = std::string(reply["error"].get_string().value());
    out.message = std::string(reply["message"].get_string().value());
  }
  return out;
}

TEST(DecodeBody, Accepts) {
  struct Case {
    std::string name;
    std::string body;
    bool strict;
    std::string wantName;
    std::int64_t wantN;
  };
  const Case cases[] = {
      {"record", R"({"name":"a","n":2,"tags":["x"]})", true, "a", 2},
      {"trailing white space", "\n {\"name\":\"a\"} \r\n\t ", true, "a", 0},
      {"members matched without regard to case", R"({"NAME":"a","N":-3})", true, "a", -3},
      {"unknown member when not strict", R"({"name":"a","extra":{"deep":[1]}})", false, "a", 0},
      {"null is an empty record", " null ", true, "", 0},
      {"brackets and quotes inside strings", R"({"name":"}]\"{["} )", true, "}]\"{[", 0},
      {"repeated member: last wins", R"({"n":1,"n":5})", true, "", 5},
  };
  for (const Case& c : cases) {
    // A padded body that is one valid document is parsed whole; an unpadded one goes through
    // firstValue and a copy. Both paths must give the same record.
    for (bool padded : {true, false}) {
      SCOPED_TRACE(c.name + (padded ? " (padded)" : " (copied)"));
      Outcome o = run(c.body, 1 << 20, c.strict, padded);
      ASSERT_TRUE(o.ok) << o.message;
      EXPECT_EQ(o.t.name, c.wantName);
      EXPECT_EQ(o.t.n, c.wantN);
    }
  }
}

TEST(DecodeBody, Refuses) {
  const std::string trailing = "unexpected data after the JSON document";
  struct Case {
    std::string name;
    std::string body;
    bool strict;
    std::string want;        // exact message, or
    std::string wantPrefix;  // its beginning
  };
  // Rows with trailing data fail the whole-body parse and fall back to the first value. For
  // {"extra":1} junk, that value is decoded before the rest is examined, so the unknown member is
  // reported and not the trailing data.
  const Case cases[] = {
      {"two documents", R"({"name":"a"}{"name":"b"})", true, trailing, ""},
      {"two documents with space", "{\"name\":\"a\"}\n{\"name\":\"b\"}\n", true, trailing, ""},
      {"stray character", R"({"name":"a"}x)", true, trailing, ""},
      {"stray closing brace", R"({"name":"a"}})", true, trailing, ""},
      {"empty body", "", true, "", "invalid JSON: "},
      {"white space only", "  \n", true, "", "invalid JSON: "},
      {"malformed object", R"({"name":})", true, "", "invalid JSON: "},
      {"malformed first value then more", R"({"name" "a"} {})", true, "", "invalid JSON: "},
      {"unclosed object", R"({"name":"a")", true, "", "invalid JSON: "},
      {"unclosed string", R"({"name":"a)", true, "", "invalid JSON: "},
      {"stray closing bracket alone", "]", true, "", "invalid JSON: "},
      {"literal glued to junk", "nullx", true, "", "invalid JSON: "},
      {"string glued to junk", R"("a"x)", true, "", "invalid JSON: "},
      {"unknown member when strict", R"({"name":"a","extra":1})", true,
       R"(invalid JSON: unknown member "extra")", ""},
      {"decoding fails before trailing data is seen", R"({"extra":1} junk)", true,
       R"(invalid JSON: unknown member "extra")", ""},
      {"wrong type", R"({"n":"2"})", true, "invalid JSON: n: cannot decode string into an integer", ""},
      {"fraction for integer", R"({"n":2.0})", false, "invalid JSON: n: number 2 is not an integer", ""},
      {"array for record", "[1]", true, "invalid JSON: cannot decode array into an object", ""},
      {"wrong element type", R"({"tags":["a",1]})", true,
       "invalid JSON: tags: [1]: cannot decode number into a string", ""},
      {"invalid UTF-8", "{\"name\":\"\xff\"}", true, "", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.body, 1 << 20, c.strict);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(o.error, "bad_json");
    // A row sets either want or wantPrefix. The prefix serves where the reason after "invalid
    // JSON: " is not pinned; the size check still demands that some reason follows it.
    if (!c.want.empty()) {
      EXPECT_EQ(o.message, c.want);
    } else {
      EXPECT_TRUE(o.message.starts_with(c.wantPrefix)) << o.message;
      EXPECT_GT(o.message.size(), c.wantPrefix.size()) << o.message;
    }
  }
}

TEST(DecodeBody, Cap) {
  const std::string body = R"({"name":"abc"})";  // 14 bytes
  const auto cap = static_cast<std::int64_t>(body.size());

  // The limit is inclusive: 14 bytes under a cap of 14 pass.
  Outcome exact = run(body, cap, true);
  EXPECT_TRUE(exact.ok) << exact.message;

  // White space counts towards the size, so the added space makes 15 bytes and is refused before
  // any parsing.
  Outcome over = run(body + " ", cap, true);
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.error, "body_too_large");
  EXPECT_EQ(over.message, "request body larger than 14 bytes");

  // The frame stopped reading and kept nothing.
  Outcome flagged = run("", 64, true, true, /*tooLarge=*/true);
  // The body is empty here, so the 413 can come only from the bodyTooLarge flag.
  ASSERT_FALSE(flagged.ok);
  EXPECT_EQ(flagged.status, 413);
  EXPECT_EQ(flagged.message, "request body larger than 64 bytes");

  // A negative cap counts as 0, so the 2 bytes of {} are already too many and the message names 0,
  // not -5.
  Outcome negative = run("{}", -5, true);
  ASSERT_FALSE(negative.ok);
  EXPECT_EQ(negative.status, 413);
  EXPECT_EQ(negative.message, "request body larger than 0 bytes");
}

}  // namespace
}  // namespace orinthd
