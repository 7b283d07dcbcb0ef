#include "server/http/decode.hpp"

#include <array>
#include <cstring>
#include <string>

#include "server/base/jsondecode.hpp"
#include "server/http/reply.hpp"

namespace orinthd {

bool decodeBody(statusWriter& w, const Request& req, std::int64_t cap,
                simdjson::dom::parser& parser,
                const std::function<resk::Status(simdjson::dom::element)>& decode) {
  if (cap < 0) cap = 0;
  if (req.bodyTooLarge || req.body.size() > static_cast<std::uint64_t>(cap)) {
    fail(w, 413, "body_too_large", "request body larger than " + std::to_string(cap) + " bytes");
    return false;
  }
  const std::string_view body = req.body;
  auto invalid = [&](std::string_view msg) {
    fail(w, 400, "bad_json", "invalid JSON: " + std::string(msg));
    return false;
  };
  auto ext = firstValue(body);
  if (!ext) return invalid(ext.error().Msg());

  // The value is parsed where it lies when the body's buffer has simdjson's
  // padding beyond it, otherwise simdjson copies it into a padded buffer.
  const char* start = body.data() + ext->begin;
  const std::size_t len = ext->end - ext->begin;
  const bool padded = req.body.capacity() >= ext->end + simdjson::SIMDJSON_PADDING;
  simdjson::dom::element root;
  if (auto err = parser.parse(start, len, !padded).get(root)) return invalid(parseErrorText(err));
  if (auto st = decode(root); !st) return invalid(st.error().Msg());

  if (!onlyWhiteSpace(body.substr(ext->end))) {
    fail(w, 400, "bad_json", "unexpected data after the JSON document");
    return false;
  }
  return true;
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The end of the object or array that starts at text[i], or npos when it is
// not closed. Brackets are counted without matching their kinds; the
// element's own parse judges the rest.
std::size_t closeOf(std::string_view text, std::size_t i) {
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'{', '}', '[', ']', '"'}) t[c] = true;
    return t;
  }();
  const char* p = text.data() + i;
  const char* e = text.data() + text.size();
  int depth = 0;
  while (p < e) {
    while (p < e && !kStop[static_cast<unsigned char>(*p)]) ++p;
    if (p == e) break;
    const char c = *p++;
    if (c == '"') {
      // To the closing quote, stepping over escapes.
      for (;;) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
        if (q == nullptr) return std::string_view::npos;
        const char* b = q;
        while (b > p && b[-1] == '\\') --b;
        p = q + 1;
        if ((q - b) % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (--depth == 0) {
      return static_cast<std::size_t>(p - text.data());
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool eachArrayElement(const Request& req, std::int64_t cap, simdjson::dom::parser& parser,
                      const std::function<resk::Status(simdjson::dom::element)>& each) {
  if (cap < 0 || req.bodyTooLarge || req.body.size() > static_cast<std::uint64_t>(cap)) return false;
  const std::string_view body = req.body;
  const std::size_t n = body.size();
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < n && jsonSpace(body[i])) ++i;
  };
  skipSpace();
  if (i == n || body[i] != '[') return false;
  ++i;
  skipSpace();
  if (i < n && body[i] == ']') {
    ++i;
  } else {
    for (;;) {
      // Elements of interest are objects; anything else is left to the
      // whole-document decoding.
      if (i == n || (body[i] != '{' && body[i] != '[')) return false;
      const std::size_t end = closeOf(body, i);
      if (end == std::string_view::npos) return false;
      const bool padded = req.body.capacity() >= end + simdjson::SIMDJSON_PADDING;
      simdjson::dom::element e;
      if (parser.parse(body.data() + i, end - i, !padded).get(e) != simdjson::SUCCESS) return false;
      if (!each(e)) return false;
      i = end;
      skipSpace();
      if (i == n) return false;
      if (body[i] == ']') {
        ++i;
        break;
      }
      if (body[i] != ',') return false;
      ++i;
      skipSpace();
    }
  }
  skipSpace();
  return i == n;
}

}  // namespace orinthd
