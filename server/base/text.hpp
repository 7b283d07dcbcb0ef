#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "resk/utf8.hpp"

namespace orinthd {

// c lower-cased when it is an ASCII capital letter.
[[nodiscard]] constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s with its first byte lower-cased when it is an ASCII capital: messages
// from the platform and libraries are sentences, ours begin in lower case.
[[nodiscard]] inline std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

// s without the ASCII white space (space, tab, CR, LF, VT, FF) at its ends.
[[nodiscard]] constexpr std::string_view trimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Whether a and b are equal when ASCII letters are compared without case
// (header names, JSON member names); other bytes compare exactly.
[[nodiscard]] bool asciiIEqual(std::string_view a, std::string_view b);

// The platform's text for an errno value with its first letter lower-cased
// ("no such file or directory").
[[nodiscard]] std::string errnoText(int err);

// UTF-8 decoding and the printable test are the engine's (it quotes too).
using resk::decodeRune;
using resk::isPrintable;
using resk::lastRune;
using resk::utf8Rune;

// Whether c is Unicode white space (White_Space: the ASCII tab to return
// and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
[[nodiscard]] bool isUnicodeSpace(char32_t c);

// s without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 are never space.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

}  // namespace orinthd
