#pragma once

// Strict decoding of JSON records from a simdjson DOM.
//
// A record decoder walks one JSON object with decodeObject, naming the
// record's fields in declared order. Each member is matched to a field by
// its exact name, failing that by an ASCII case-insensitive comparison; the
// callback gets the field's index and the member's value and fills the field
// with one of the typed getters below. A member that matches no field is an
// error when strict (`unknown member "x"`) and is skipped otherwise. When a
// member repeats, each occurrence is handed over in turn, so the last wins.
//
//   static constexpr std::string_view kFields[] = {"name", "kind"};
//   auto st = decodeObject(el, kFields, /*strict=*/true,
//       [&](std::size_t f, simdjson::dom::element v) -> resk::Status {
//         switch (f) {
//           case 0: return getString(v, a.Name);
//           default: return getString(v, a.Kind);
//         }
//       });
//
// Rules shared by every getter:
// - JSON null leaves a scalar field (string, number, boolean) as it is, which
//   is its zero value in a fresh record, and empties a list, map or optional;
// - a value of another JSON type is an error ("cannot decode string into a
//   number");
// - getInt64 refuses numbers written with a fraction or an exponent (1.0,
//   1e3) and numbers outside the signed 64-bit range; getDouble refuses
//   numbers beyond the range of doubles (see beyondRange).
// Errors from the callback are prefixed with the field's name
// ("maxConstraints: cannot decode ..."), so nested records give a path.
//
// firstValue finds the extent of the first JSON value in a text, so a reader
// can parse that value alone and look at what follows it separately.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "resk/error.hpp"
#include "server/base/format.hpp"

namespace orinthd {

// The JSON type of v as a word for messages: "object", "array", "string",
// "number", "boolean" or "null".
std::string_view jsonTypeName(simdjson::dom::element v);

// Whether v stands for a number literal beyond the range of doubles, as
// widenNumbers marks one; literal (when given) receives its text. Such a
// value is a number to every getter and message here, and fits none.
bool beyondRange(simdjson::dom::element v, std::string_view* literal = nullptr);

// A lower-case message for a simdjson parse error.
std::string parseErrorText(simdjson::error_code code);

// The index of the field that member name matches (exactly, else ASCII case-
// insensitively), or fields.size() when none does.
std::size_t matchField(std::span<const std::string_view> fields, std::string_view name);

// Typed getters; see the rules at the top of this file.
resk::Status getString(simdjson::dom::element v, std::string& out);
resk::Status getInt64(simdjson::dom::element v, std::int64_t& out);
resk::Status getDouble(simdjson::dom::element v, double& out);
resk::Status getBool(simdjson::dom::element v, bool& out);
// An array of strings; a null element gives an empty string.
resk::Status getStringList(simdjson::dom::element v, std::vector<std::string>& out);
// An object whose members are all strings (a null member gives "").
resk::Status getStringMap(simdjson::dom::element v, std::map<std::string, std::string>& out);

// Checks that v is an object or null (which has no members) and hands each
// member to fn as (field index, value). fn returns resk::Status.
template <class Fn>
resk::Status decodeObject(simdjson::dom::element v, std::span<const std::string_view> fields,
                          bool strict, Fn&& fn) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS || beyondRange(v)) {
    return resk::Fail("cannot decode " + std::string(jsonTypeName(v)) + " into an object");
  }
  for (auto member : obj) {
    const std::size_t f = matchField(fields, member.key);
    if (f == fields.size()) {
      if (strict) return resk::Fail("unknown member " + quote(member.key));
      continue;
    }
    resk::Status st = fn(f, member.value);
    if (!st) return std::unexpected(st.error().Wrap(fields[f]));
  }
  return {};
}

// Calls fn(index, element) for each element of an array; null is an empty
// array. Element errors are prefixed with "[index]".
template <class Fn>
resk::Status decodeArray(simdjson::dom::element v, Fn&& fn) {
  if (v.is_null()) return {};
  simdjson::dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) {
    return resk::Fail("cannot decode " + std::string(jsonTypeName(v)) + " into an array");
  }
  std::size_t i = 0;
  for (simdjson::dom::element e : arr) {
    resk::Status st = fn(i, e);
    if (!st) {
      std::string at = "[";  // built in steps: "[" + ... trips a false -Wrestrict in g++ 12
      at += std::to_string(i);
      at += ']';
      return std::unexpected(st.error().Wrap(at));
    }
    ++i;
  }
  return {};
}

// The extent of the first JSON value of text: leading white space is
// skipped; an object, array or string ends at its closing character, a
// number or literal at the next white space. Only the extent is found here,
// not whether the value is well formed (the parser decides that). Fails with
// "unexpected end of JSON input" when text holds only white space, and when
// a string, number or literal is followed directly by something other than
// white space ("invalid character 'x' after top-level value").
struct ValueExtent {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the value; text[end..] is what follows
};
resk::Result<ValueExtent> firstValue(std::string_view text);

// Whether s holds only JSON white space (space, tab, line feed, return).
bool onlyWhiteSpace(std::string_view s);

}  // namespace orinthd
