/*
 * Covers the text helpers with tables of inputs, many of them raw UTF-8 bytes: case changes
 * limited to ASCII, decoding from either end, trimming, and the space and printable tests. The
 * decoding cases matter to trimSpace as well, which relies on a zero length to stop at bytes that
 * are not valid UTF-8.
 */
#include "server/base/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace orinthd {
namespace {

TEST(Text, LowerFirst) {
  struct Case {
    std::string in, want;
  };
  // The last input starts with a capital E acute, two bytes in UTF-8. It is not an ASCII capital,
  // so it stays as it is.
  const Case cases[] = {{"", ""}, {"No such file", "no such file"}, {"already", "already"}, {"\xc3\x89t", "\xc3\x89t"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowerFirst(c.in), c.want);
  }
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
}

TEST(Text, ASCIIIEqual) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"ABC", "abd", false},
      {"abc", "abcd", false},
      {"\xc3\x89", "\xc3\xa9", false},  // only ASCII letters fold
      {"[", "{", false},                // 0x5b and 0x7b differ by the case bit but are not letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(asciiIEqual(c.a, c.b), c.want);
  }
}

TEST(Text, DecodeRune) {
  struct Case {
    std::string in;
    bool last;  // lastRune rather than decodeRune
    char32_t cp;
    std::size_t len;
  };
  // A len of 0 means the bytes must be rejected. For a valid pair such as c3 a9, the low bits 3
  // and 0x29 combine to 3 * 64 + 41 = 233, or 0xE9. In the lastRune rows, "a\x80" must fail rather
  // than fall back to the letter before the stray byte, and the run of five continuation bytes is
  // longer than any UTF-8 sequence.
  const Case cases[] = {
      {"a", false, 'a', 1},
      {"\xc3\xa9x", false, 0xE9, 2},
      {"\xe2\x80\xa8", false, 0x2028, 3},
      {"\xf0\x9f\x98\x80", false, 0x1F600, 4},
      {"\xff", false, 0, 0},              // never a lead byte
      {"\xc0\xaf", false, 0, 0},          // overlong
      {"\xe0\x80\xaf", false, 0, 0},      // overlong
      {"\xed\xa0\x80", false, 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", false, 0, 0},  // beyond U+10FFFF
      {"\xe2\x80", false, 0, 0},          // truncated
      {"\xc3(", false, 0, 0},             // bad continuation
      {"\x80", false, 0, 0},              // lone continuation
      {"ab", true, 'b', 1},
      {"a\xc3\xa9", true, 0xE9, 2},
      {"\xf0\x9f\x98\x80", true, 0x1F600, 4},
      {"a\x80", true, 0, 0},
      {"\xe2\x80", true, 0, 0},           // truncated at the end
      {"\x80\x80\x80\x80\x80", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const utf8Rune r = c.last ? lastRune(c.in) : decodeRune(c.in);
    EXPECT_EQ(r.len, c.len);
    // Rejected input is judged by its length alone; the cp in those rows is not compared.
    if (c.len) {
      EXPECT_EQ(r.cp, c.cp);
    }
  }
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  // Rows with space on both sides exercise the leading and the trailing loop together. Space
  // inside the text stays, as in "a b", and a string made only of spaces becomes empty.
  const Case cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\v\fx\v\f", "x"},
      {"\xc2\xa0x\xc2\x85", "x"},                      // U+00A0, U+0085
      {"\xe3\x80\x80x\xe2\x80\x80\xe2\x80\x8a", "x"},  // U+3000; U+2000, U+200A
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+1680; U+2028, U+2029
      {"\xe2\x80\xafx\xe2\x81\x9f", "x"},              // U+202F; U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},              // nor U+FEFF
      {" \xff ", "\xff"},                              // invalid bytes stay
      {"\xe2\xc2\xa0", "\xe2"},                        // a space after a stray lead byte
      {" \xe3\x80", "\xe3\x80"},                       // a truncated U+3000 is not space
      {"  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
  // U+2005 stands for the range U+2000 to U+200A, which the function tests apart from its list of
  // single characters.
  for (char32_t c : {U'\u0085', U'\u00a0', U'\u1680', U'\u2005', U'\u3000'}) EXPECT_TRUE(isUnicodeSpace(c));
  // U+0084 and U+200B sit right next to characters that are space, so a range one too wide would
  // show here.
  for (char32_t c : {U'\u0084', U'\u180e', U'\u200b', U'\u2060', U'\ufeff'}) EXPECT_FALSE(isUnicodeSpace(c));
}

TEST(Text, IsPrintable) {
  struct Case {
    char32_t c;
    bool want;
  };
  // Among these rows the ASCII space is the only space that counts as printable; U+00A0, U+2028
  // and U+3000 do not. A combining accent (0x301) does, while controls, format characters such as
  // U+200B, surrogates, private use and the unassigned 0x378 do not.
  const Case cases[] = {
      {U' ', true},        {U'~', true},        {0x7F, false},       {0x1F, false},
      {0xA0, false},       {0xA1, true},        {0xAD, false},       {0xE9, true},
      {0x301, true},       {0x378, false},      {0x600, false},      {0x61C, false},
      {0x660, true},       {0x200B, false},     {0x2028, false},     {0x3000, false},
      {0x4E2D, true},      {0xD800, false},     {0xE000, false},     {0xFEFF, false},
      {0xFFFD, true},      {0xFFFE, false},     {0x1F600, true},     {0xE0001, false},
      {0xF0000, false},    {0x10FFFF, false},   {0x2A6DF, true},
  };
  for (const auto& c : cases) {
    // Shown as a number, since several of these have no visible form.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(isPrintable(c.c), c.want);
  }
}

}  // namespace
}  // namespace orinthd
