#include "server/base/jsonscan.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orinthd {
namespace {

// The first quote or backslash in [p, e), or e.
const char* stringStop(const char* p, const char* e) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: long strings are the common case in feeds.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  while (p < e && *p != '"' && *p != '\\') ++p;
  return p;
}

// The first bracket, brace or quote in [p, e), or e.
const char* structuralStop(const char* p, const char* e) {
#if defined(__SSE2__)
  // A byte with bit 0x20 set is '{' or '}' exactly when it is '{' or '}' or
  // '[' or ']' with it set.
  const __m128i bit = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i quote = _mm_set1_epi8('"');
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lower = _mm_or_si128(v, bit);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(lower, open), _mm_cmpeq_epi8(lower, close)),
                                     _mm_cmpeq_epi8(v, quote));
    const int m = _mm_movemask_epi8(hit);
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  while (p < e && *p != '"' && *p != '{' && *p != '}' && *p != '[' && *p != ']') ++p;
  return p;
}

bool numberByte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// Whether the digits of an integer literal (no sign, no leading zeros) are
// at most limit, also a string of digits.
bool atMost(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

}  // namespace

const char* valueEndScanner::scan(const char* p, const char* e) {
  while (p < e) {
    if (escaped_) {
      ++p;
      escaped_ = false;
    } else if (inString_) {
      p = stringStop(p, e);
      if (p == e) break;
      if (*p == '\\') {
        escaped_ = true;
      } else {
        inString_ = false;
        if (depth_ == 0) return p + 1;
      }
      ++p;
    } else {
      p = structuralStop(p, e);
      if (p == e) break;
      const char c = *p++;
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (--depth_ <= 0) {
        return p;
      }
    }
  }
  return nullptr;
}

std::size_t valueEnd(std::string_view text, std::size_t i) {
  valueEndScanner sc;
  const char* end = sc.scan(text.data() + i, text.data() + text.size());
  return end == nullptr ? std::string_view::npos : static_cast<std::size_t>(end - text.data());
}

std::string widenNumbers(std::string_view json, bool markBeyondRange) {
  std::string out;
  out.reserve(json.size() + 16);
  const std::size_t n = json.size();
  for (std::size_t i = 0; i < n;) {
    const char c = json[i];
    if (c == '"') {
      const std::size_t end = valueEnd(json, i);
      const std::size_t stop = end == std::string_view::npos ? n : end;
      out.append(json.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && numberByte(json[j])) ++j;
    const std::string_view tok = json.substr(i, j - i);
    i = j;
    const bool neg = tok[0] == '-';
    const std::string_view digits = tok.substr(neg ? 1 : 0);
    const bool integer = digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (integer && atMost(digits, neg ? "9223372036854775808" : "18446744073709551615")) {
      out += tok;
      continue;
    }
    // Beyond the 64-bit integers, or not an integer: overflow makes strtod
    // return an infinity (underflow gives a zero, which the parser reads).
    const std::string copy(tok);
    const bool beyond = std::isinf(std::strtod(copy.c_str(), nullptr));
    if (beyond && markBeyondRange) {
      out += "{\"\\u0000\":\"";
      out += tok;
      out += "\"}";
    } else {
      out += tok;
      if (integer && !beyond) out += ".0";
    }
  }
  return out;
}

bool mayHoldNegativeZero(std::string_view json) {
  const char* const b = json.data();
  const char* const e = b + json.size();
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(e - p)))) != nullptr; ++p) {
    if (p + 1 == e || p[1] != '0' || (p + 2 < e && numberByte(p[2]))) continue;
    // A value starts a document or follows '[', ':' or ',' (and white
    // space): so ids such as "sku-0" or an exponent (1e-0) do not count.
    const char* q = p;
    while (q > b && (q[-1] == ' ' || q[-1] == '\t' || q[-1] == '\n' || q[-1] == '\r')) --q;
    if (q == b || q[-1] == '[' || q[-1] == ':' || q[-1] == ',') return true;
  }
  return false;
}

bool signNegativeZeros(std::string& json, std::size_t spare) {
  // Where each literal ends, found as widenNumbers finds its tokens.
  std::vector<std::size_t> ends;
  const std::size_t n = json.size();
  for (std::size_t i = 0; i < n;) {
    const char c = json[i];
    if (c == '"') {
      const std::size_t end = valueEnd(json, i);
      i = end == std::string_view::npos ? n : end;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && numberByte(json[j])) ++j;
    if (j - i == 2 && c == '-' && json[i + 1] == '0') ends.push_back(j);
    i = j;
  }
  if (ends.empty()) return false;
  // Moved from the back, each piece once: the text grows by ".0" per literal.
  json.reserve(n + 2 * ends.size() + spare);
  json.resize(n + 2 * ends.size());
  std::size_t to = json.size();
  std::size_t from = n;
  for (std::size_t k = ends.size(); k-- > 0;) {
    const std::size_t piece = from - ends[k];
    to -= piece;
    std::memmove(json.data() + to, json.data() + ends[k], piece);
    to -= 2;
    json[to] = '.';
    json[to + 1] = '0';
    from = ends[k];
  }
  return true;
}

}  // namespace orinthd
