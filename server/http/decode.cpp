#include "server/http/decode.hpp"

#include <array>
#include <cstring>
#include <string>

#include "server/base/jsondecode.hpp"
#include "server/base/jsonscan.hpp"
#include "server/http/reply.hpp"

namespace orinthd {

bool decodeBody(statusWriter& w, const Request& req, std::int64_t cap,
                simdjson::dom::parser& parser,
                const std::function<resk::Status(simdjson::dom::element)>& decode,
                bool markBeyondRange) {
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
  // The common case first: the whole body is one document, which the
  // parser reads where it lies when the buffer has simdjson's padding.
  if (req.body.capacity() >= body.size() + simdjson::SIMDJSON_PADDING) {
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size(), false).get(root) == simdjson::SUCCESS) {
      if (auto st = decode(root); !st) return invalid(st.error().Msg());
      return true;
    }
  }
  // Otherwise find where the first value ends, so that an error names what
  // is wrong with it or with what follows it.
  auto ext = firstValue(body);
  if (!ext) return invalid(ext.error().Msg());

  // The value is parsed where it lies when the body's buffer has simdjson's
  // padding beyond it, otherwise simdjson copies it into a padded buffer.
  const char* start = body.data() + ext->begin;
  const std::size_t len = ext->end - ext->begin;
  const bool padded = req.body.capacity() >= ext->end + simdjson::SIMDJSON_PADDING;
  simdjson::dom::element root;
  auto err = parser.parse(start, len, !padded).get(root);
  if (err == simdjson::NUMBER_ERROR) {
    // A literal the 64-bit parse refuses: read again with it rewritten.
    const simdjson::padded_string wide(widenNumbers(std::string_view(start, len), markBeyondRange));
    err = parser.parse(wide).get(root);
  }
  if (err) return invalid(parseErrorText(err));
  if (auto st = decode(root); !st) return invalid(st.error().Msg());

  if (!onlyWhiteSpace(body.substr(ext->end))) {
    fail(w, 400, "bad_json", "unexpected data after the JSON document");
    return false;
  }
  return true;
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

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
      const std::size_t end = valueEnd(body, i);
      if (end == std::string_view::npos) return false;
      const bool padded = req.body.capacity() >= end + simdjson::SIMDJSON_PADDING;
      simdjson::dom::element e;
      auto err = parser.parse(body.data() + i, end - i, !padded).get(e);
      if (err == simdjson::NUMBER_ERROR) {
        const simdjson::padded_string wide(widenNumbers(body.substr(i, end - i), /*markBeyondRange=*/false));
        err = parser.parse(wide).get(e);
      }
      if (err != simdjson::SUCCESS) return false;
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
