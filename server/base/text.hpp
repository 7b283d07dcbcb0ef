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

}  // namespace orinthd
