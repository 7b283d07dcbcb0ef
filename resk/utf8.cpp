#include "resk/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace resk {

utf8Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() - i < n) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

utf8Rune lastRune(std::string_view s) {
  // A sequence is at most four bytes: its lead byte is among the last four.
  const std::size_t lim = s.size() < 4 ? s.size() : 4;
  for (std::size_t k = 1; k <= lim; ++k) {
    const auto b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) != 0x80) {
      const utf8Rune r = decodeRune(s, s.size() - k);
      return r.len == k ? r : utf8Rune{};
    }
  }
  return {};
}

namespace {

struct cpRange {
  char32_t lo, hi;
};

constexpr cpRange kPrintable[] = {
#include "resk/printable_ranges.inc"
};

}  // namespace

bool isPrintable(char32_t c) {
  if (c < 0x7F) return c >= 0x20;
  // The first range whose end is at or beyond c holds c, if any does.
  const cpRange* r = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), c,
                                      [](const cpRange& a, char32_t v) { return a.hi < v; });
  return r != std::end(kPrintable) && r->lo <= c;
}

}  // namespace resk
