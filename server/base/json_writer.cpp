/*
 * Builds JSON text by appending to one string, out_, as the calls arrive, with no tree in between.
 * Values and keys first pass through beforeValue, which decides on a comma from afterKey_ and from
 * first_, a stack with one flag per open container. Nesting is not checked, so the caller must
 * pair Begin with End calls and follow Key directly with its value.
 */
#include "server/base/json_writer.hpp"

#include <charconv>

#include "server/base/format.hpp"
#include "server/base/text.hpp"

namespace orinthd {

// A key takes the comma for its whole member, so the value after it adds none:
// Key("a").Int(1).Key("b").Int(2) gives "a":1,"b":2. Outside a container first_ is empty and no
// comma is written.
void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JSONWriter& JSONWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue, which must clear the flag of the enclosing container, not of this
  // new one.
  first_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view k) {
  beforeValue();
  appendJSONString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  beforeValue();
  appendJSONString(out_, s);
  return *this;
}

JSONWriter& JSONWriter::Int(std::int64_t v) {
  beforeValue();
  // The longest result, -9223372036854775808, takes 20 characters. to_chars writes no terminator,
  // so r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JSONWriter& JSONWriter::Uint(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JSONWriter& JSONWriter::Float(double v) {
  beforeValue();
  appendJSONFloat(out_, v);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      // Copy the run of plain ASCII at once.
      std::size_t j = i + 1;
      while (j < n) {
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: validate, copy, or replace with U+FFFD.
    const auto [cp, len] = decodeRune(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so scanning resumes at the very next one, which may start a valid
      // character.
      ++i;
      continue;
    }
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.data() + i, len);
    i += len;
  }
  out += '"';
}

}  // namespace orinthd
