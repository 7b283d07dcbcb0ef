#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orinthd {

// JSONWriter builds compact JSON in the service's wire form: members in the
// order written, strings with the RFC 8259 escapes plus \u003c \u003e \u0026
// \u2028 \u2029, invalid UTF-8 as U+FFFD, floats in shortest round-trip form
// (plain for 1e-6 <= |x| < 1e21, exponent otherwise).
class JSONWriter {
 public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view k);
  JSONWriter& String(std::string_view s);
  JSONWriter& Int(std::int64_t v);
  JSONWriter& Uint(std::uint64_t v);
  JSONWriter& Float(double v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // Inserts already-encoded JSON as one value.
  JSONWriter& Raw(std::string_view json);

  [[nodiscard]] const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(std::size_t n) { out_.reserve(n); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (with the quotes) to out.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace orinthd
