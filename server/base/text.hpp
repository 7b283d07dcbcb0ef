#pragma once

#include <string>
#include <string_view>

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

}  // namespace orinthd
