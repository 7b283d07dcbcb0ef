/*
 * Turns simdjson DOM elements into C++ values and reports mismatches as error statuses. The
 * getters accept null first, then check the type, and write a scalar only on success. A number too
 * large for a double arrives as a one-member marker object, so code that accepts or names objects
 * has to ask beyondRange as well, or the marker would pass for real data. firstValue works
 * earlier, on raw text: it finds where one value ends, using valueEnd for containers and strings
 * and its own loop for other scalars.
 */
#include "server/base/jsondecode.hpp"

#include <cmath>
#include <cstdio>

#include "server/base/format.hpp"
#include "server/base/jsonscan.hpp"
#include "server/base/text.hpp"

namespace orinthd {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names the type through jsonTypeName, so a marker object is reported as a number here too.
resk::Status wrongType(element v, std::string_view want) {
  return resk::Fail("cannot decode " + std::string(jsonTypeName(v)) + " into " + std::string(want));
}

// 'x' for a printable ASCII character, otherwise its byte as '\xNN'.
std::string charText(char c) {
  // Unsigned, so that bytes from 0x80 up fail the printable test and format as two hex digits; a
  // negative char would be widened to ffffff80. The longest text, '\xNN', is 6 characters and fits
  // buf with its terminator.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return std::string("'") + c + "'";
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

}  // namespace

bool beyondRange(element v, std::string_view* literal) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS || obj.size() != 1) return false;
  const auto member = *obj.begin();
  std::string_view text;
  if (member.key != kBeyondRangeKey || member.value.get_string().get(text) != simdjson::SUCCESS) return false;
  if (literal != nullptr) *literal = text;
  return true;
}

std::string_view jsonTypeName(element v) {
  // Has to precede the switch, where the marker would come out as "object".
  if (beyondRange(v)) return "number";
  switch (v.type()) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

std::string parseErrorText(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "unexpected end of JSON input";
    case simdjson::TAPE_ERROR: return "malformed JSON structure (commas, colons, braces or brackets)";
    case simdjson::DEPTH_ERROR: return "document nested too deeply";
    case simdjson::STRING_ERROR: return "malformed string";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: return "malformed literal (true, false or null)";
    case simdjson::NUMBER_ERROR: return "malformed or out-of-range number";
    case simdjson::UTF8_ERROR: return "text is not valid UTF-8";
    case simdjson::UNESCAPED_CHARS: return "control character inside a string";
    case simdjson::UNCLOSED_STRING: return "unterminated string";
    case simdjson::CAPACITY: return "document too large";
    case simdjson::MEMALLOC: return "out of memory";
    default: break;
  }
  // Codes without a wording above use simdjson's own message, with its final period and capital
  // removed so that it reads well inside a longer error.
  std::string s = simdjson::error_message(code);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return lowerFirst(std::move(s));
}

// Two full passes, not one: with fields {"Name", "name"}, the name "name" must give 1, while a
// single pass testing both ways would stop at 0.
std::size_t matchField(std::span<const std::string_view> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) return i;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (asciiIEqual(fields[i], name)) return i;
  }
  return fields.size();
}

resk::Status getString(element v, std::string& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return wrongType(v, "a string");
  // Copies the text, since s points into the parser's document and out may outlive it.
  out.assign(s);
  return {};
}

resk::Status getInt64(element v, std::int64_t& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return {};
    case element_type::INT64: out = v.get_int64().value_unsafe(); return {};
    // simdjson uses UINT64 just for integers above the signed maximum, so a value of this type
    // cannot fit.
    case element_type::UINT64:
      return resk::Fail("number " + std::to_string(v.get_uint64().value_unsafe()) +
                        " is out of the 64-bit integer range");
    case element_type::DOUBLE: {
      // An integer literal beyond 64 bits reads as a double.
      const double d = v.get_double().value_unsafe();
      // Chooses the wording: 18446744073709551616.0 is whole and at least 2^63, so it is out of
      // range, while 1e3 is whole but small and is refused for its notation, as "number 1000 is
      // not an integer".
      const bool whole = d == std::trunc(d) && std::fabs(d) >= 0x1p63;
      return resk::Fail("number " + formatFloat(d) +
                        (whole ? " is out of the 64-bit integer range" : " is not an integer"));
    }
    // The marker has type OBJECT and lands here, so it is told apart before the type error.
    default: {
      std::string_view literal;
      if (beyondRange(v, &literal)) {
        return resk::Fail("number " + std::string(literal) + " is out of the 64-bit integer range");
      }
      return wrongType(v, "an integer");
    }
  }
}

resk::Status getDouble(element v, double& out) {
  if (v.is_null()) return {};
  // Comes before the is_number test, which the marker fails; the message would otherwise be
  // "cannot decode number into a number".
  if (std::string_view literal; beyondRange(v, &literal)) {
    return resk::Fail("number " + std::string(literal) + " is out of range");
  }
  if (!v.is_number()) return wrongType(v, "a number");
  out = v.get_double().value_unsafe();
  return {};
}

resk::Status getBool(element v, bool& out) {
  if (v.is_null()) return {};
  if (v.get_bool().get(out) != simdjson::SUCCESS) return wrongType(v, "a boolean");
  return {};
}

resk::Status getStringList(element v, std::vector<std::string>& out) {
  out.clear();
  return decodeArray(v, [&](std::size_t, element e) -> resk::Status {
    // The element is added first, so a null, which getString leaves alone, still yields an empty
    // string and keeps the positions aligned. After an error, out holds the elements read so far.
    out.emplace_back();
    return getString(e, out.back());
  });
}

resk::Status getStringMap(element v, std::map<std::string, std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  // get_object succeeds on a marker, which would otherwise become a map entry with a NUL key.
  if (v.get_object().get(obj) != simdjson::SUCCESS || beyondRange(v)) return wrongType(v, "an object");
  for (auto member : obj) {
    // Fresh for each member, so a null gives "" and not the previous member's text.
    // insert_or_assign below lets the last of several equal keys win.
    std::string s;
    if (auto st = getString(member.value, s); !st) {
      return std::unexpected(st.error().Wrap(quote(member.key)));
    }
    out.insert_or_assign(std::string(member.key), std::move(s));
  }
  return {};
}

bool onlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

resk::Result<ValueExtent> firstValue(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && isSpace(text[i])) ++i;
  if (i == n) return resk::Fail("unexpected end of JSON input");
  // The end starts at the end of the text, which is what an unclosed value returns.
  ValueExtent ext{i, n};
  const char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    // For " [1,[2]] x" the scan starts at 1 and ends at 8, past the outer bracket; the x is left
    // to the caller.
    i = valueEnd(text, i);
    if (i == std::string_view::npos) return ext;  // unclosed: the parser says so
    // A container needs nothing after it; a string is a scalar (below).
    if (c != '"') {
      ext.end = i;
      return ext;
    }
  } else {
    if (c == '}' || c == ']' || c == ',' || c == ':') {
      ext.end = i + 1;  // not a value: the parser says so
      return ext;
    }
    // Stops at structural characters as well as white space, so "1}" is refused for its '}'. The
    // spelling is not checked: "tru" passes as an extent and is left to the parser.
    while (i < n && !isSpace(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '}' &&
           text[i] != ']' && text[i] != ',' && text[i] != ':' && text[i] != '"') {
      ++i;
    }
  }
  // A scalar must be followed by white space or the end of the text.
  if (i < n && !isSpace(text[i])) {
    return resk::Fail("invalid character " + charText(text[i]) + " after top-level value");
  }
  ext.end = i;
  return ext;
}

}  // namespace orinthd
