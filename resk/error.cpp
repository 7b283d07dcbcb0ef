/*
 * Defines the shared sentinel and renders arbitrary bytes as a quoted literal, decoding one
 * character per step and escaping whatever would not print.
 */
#include "resk/error.hpp"

#include <cstdint>

#include "resk/utf8.hpp"

namespace resk {

// Is compares the address allocated here, not the text, so another Sentinel with the same message
// would not match.
const Error ErrTooComplex = Error::Sentinel("resk: too complex");

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low digits nibbles, highest first and zero-padded: v = 0xA with digits = 2 gives
// "0a".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, n] = decodeRune(s, i);
    // Length zero marks an undecodable byte; stepping past just that byte keeps the loop
    // advancing.
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(c)) {
          out.append(s.substr(i, n));
        } else if (c < 0x80) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c <= 0xFFFF) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace resk
