#pragma once

#include <cstdint>
#include <functional>

#include <simdjson.h>

#include "resk/error.hpp"
#include "server/http/http.hpp"

namespace orinthd {

// Reads the request body as exactly one JSON value and hands its root to
// decode, which fills the caller's record (failing on a wrong type, or on an
// unknown member when the caller is strict; a JSON null is an empty record).
// Returns true when the record was filled; otherwise the reply has been sent:
// 413 "body_too_large" beyond cap, 400 "bad_json" "invalid JSON: %v" for a
// decoding failure, 400 "bad_json" "unexpected data after the JSON document"
// for anything but white space after the value. Integer literals beyond 64
// bits read as doubles; literals beyond the range of doubles are refused,
// or with markBeyondRange handed to decode as beyondRange values. The
// parser's document must outlive every element that decode keeps.
bool decodeBody(statusWriter& w, const Request& req, std::int64_t cap,
                simdjson::dom::parser& parser,
                const std::function<resk::Status(simdjson::dom::element)>& decode,
                bool markBeyondRange = false);

// Walks a body that is one JSON array, element by element, each parsed on its
// own by parser: a large list never exists as one document. each sees every
// element in order. True when the body was a well-formed array followed by
// nothing but white space, within cap, and each accepted every element.
// False otherwise, with nothing replied: the caller then decodes the body
// whole with decodeBody, which names the fault (or accepts a body that is
// not an array at all).
bool eachArrayElement(const Request& req, std::int64_t cap, simdjson::dom::parser& parser,
                      const std::function<resk::Status(simdjson::dom::element)>& each);

}  // namespace orinthd
