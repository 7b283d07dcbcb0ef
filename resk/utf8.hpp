#pragma once

#include <cstddef>
#include <string_view>

namespace resk {

// One UTF-8 sequence: its code point and length in bytes. len is 0 when the
// bytes are not a valid sequence (bad lead or continuation byte, truncated,
// overlong, a surrogate or beyond U+10FFFF).
struct utf8Rune {
  char32_t cp = 0;
  std::size_t len = 0;
};

// The sequence that starts at s[i] (i < s.size()).
[[nodiscard]] utf8Rune decodeRune(std::string_view s, std::size_t i = 0);
// The sequence that ends s (s not empty): len 0 when the last bytes are not
// one whole valid sequence.
[[nodiscard]] utf8Rune lastRune(std::string_view s);

// Whether c is printable: a letter, mark, number, punctuation or symbol, or
// the ASCII space (the table in printable_ranges.inc). Controls, format
// characters, other spaces and separators, surrogates, private use and
// unassigned code points are not.
[[nodiscard]] bool isPrintable(char32_t c);

}  // namespace resk
