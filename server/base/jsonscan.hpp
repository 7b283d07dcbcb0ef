#pragma once

// Byte-level scanning of JSON text, ahead of the parser: where a value ends,
// and number literals that the parser refuses, rewritten so that it reads
// them.

#include <cstddef>
#include <string>
#include <string_view>

namespace orinthd {

// Finds where a JSON object, array or string ends, reading its text in
// pieces. Brackets are counted without matching their kinds and strings are
// stepped over with their escapes; whether the value is well formed is left
// to the parser.
class valueEndScanner {
 public:
  // Scans [p, e), which continues the text passed before; the first byte
  // ever passed is the value's '{', '[' or '"'. Returns one past the value's
  // last byte, or nullptr when the value goes on beyond e.
  const char* scan(const char* p, const char* e);

 private:
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

// One past the end of the object, array or string that starts at text[i],
// or npos when it is not closed within text.
[[nodiscard]] std::size_t valueEnd(std::string_view text, std::size_t i);

// The key of the one-member object that stands for a number literal beyond
// the range of doubles in widenNumbers' output (its value is the literal as
// a string). A NUL key: no request names a member so.
inline constexpr std::string_view kBeyondRangeKey{"\0", 1};

// json with the number literals a 64-bit parser refuses rewritten: an
// integer beyond the 64-bit range (18446744073709551616,
// -9223372036854775809) gets a ".0" so that it reads as the double it is.
// When markBeyondRange, a literal beyond the range of doubles (1e400) becomes
// {"\u0000":"1e400"} so that a reader can name it; otherwise it stays and
// the parser refuses it. Strings are copied unchanged.
[[nodiscard]] std::string widenNumbers(std::string_view json, bool markBeyondRange);

// The parser reads the integer literal -0 as the integer 0, which loses the
// sign of the number it stands for. mayHoldNegativeZero is a quick test,
// true whenever json holds that literal outside strings (and perhaps for a
// string holding ": -0" or the like, never for one such as "sku-0"); signNegativeZeros then rewrites each such literal as
// -0.0, in place, leaving room for spare more bytes, and tells whether it
// changed anything. Strings and every other literal are left unchanged.
[[nodiscard]] bool mayHoldNegativeZero(std::string_view json);
bool signNegativeZeros(std::string& json, std::size_t spare = 0);

}  // namespace orinthd
