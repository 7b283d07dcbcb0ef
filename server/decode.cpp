/*
 * Checks a request body's size, isolates its first JSON value, parses that and hands its root to
 * decode, sending the 413 or 400 reply itself when a step fails.
 */
#include "server/decode.hpp"

#include <string>

#include "server/jsondecode.hpp"
#include "server/reply.hpp"

namespace orinthd {

bool decodeBody(statusWriter& w, const Request& req, std::int64_t cap,
                simdjson::dom::parser& parser,
                const std::function<resk::Status(simdjson::dom::element)>& decode) {
  // Without this, a cap of -1 would become the largest unsigned value in the cast below and lift
  // the limit.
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

  // Checked last, so a body with both faults reports the decode error; decode may therefore have
  // filled the caller's record before this refusal.
  if (!onlyWhiteSpace(body.substr(ext->end))) {
    fail(w, 400, "bad_json", "unexpected data after the JSON document");
    return false;
  }
  return true;
}

}  // namespace orinthd
