/*
 * Compares ASCII text without case, words errno values, and trims Unicode white space by decoding
 * one character at a time from either end.
 */
#include "server/base/text.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace orinthd {

bool asciiIEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // Feeds trim every cell: an ASCII letter or digit at both ends, the usual
  // case, settles it without decoding.
  const auto plain = [](char c) {
    // char may be signed, which would make bytes from 0x80 up negative and pass the first test.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != ' ' && (u < '\t' || u > '\r');
  };
  // Both ends must be plain. A byte from 0x80 up never is, as it may belong to a space such as
  // U+00A0.
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  while (!s.empty()) {
    const utf8Rune r = decodeRune(s);
    // A length of 0 means the bytes do not decode; trimming stops there and keeps them.
    if (r.len == 0 || !isUnicodeSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    const utf8Rune r = lastRune(s);
    if (r.len == 0 || !isUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

}  // namespace orinthd
