/*
 * Turns floats into text for messages, JSON and item ids, joins string lists, and reads floats
 * back from text. The float printers settle non-finite values and zero first, because the digit
 * split needs a finite, non-zero number. That split yields sign, shortest digits and decimal
 * exponent, and one of two layout helpers, plain or exponent, writes them out. The text forms
 * therefore share their digits and differ in when they switch layout and how they pad the
 * exponent.
 */
#include "server/base/format.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "server/base/text.hpp"

namespace orinthd {
namespace {

// The shortest round-trip decimal digits of a finite, non-zero |v| and the
// exponent of the first digit: v = 0.d1d2d3... * 10^(exp+1).
struct Digits {
  std::string digits;  // no leading or trailing zeros
  int exp = 0;
  bool neg = false;
};

// Without a precision, to_chars writes the fewest digits that read back exactly: 1234567 comes out
// as "1.234567e+06" and leaves digits "1234567" with exp 6.
Digits decompose(double v) {
  Digits d;
  d.neg = std::signbit(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);  // "d.ddde+XX"
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), d.exp);
  return d;
}

std::string plain(const Digits& d) {
  std::string out;
  if (d.neg) out += '-';
  const int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
  } else {
    out.append(d.digits, 0, d.exp + 1);
    out += '.';
    out.append(d.digits, d.exp + 1);
  }
  return out;
}

// minExpDigits is a minimum width: 1e-7 ends in e-07 when it is 2 and in e-7 when it is 1.
std::string exponent(const Digits& d, int minExpDigits) {
  std::string out;
  if (d.neg) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(d.exp));
  if (static_cast<int>(e.size()) < minExpDigits) e.insert(0, minExpDigits - e.size(), '0');
  out += e;
  return out;
}

std::string nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string zero(double v) { return std::signbit(v) ? "-0" : "0"; }

}  // namespace

std::string formatFloat(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  if (v == 0) return zero(v);
  Digits d = decompose(v);
  if (d.exp < -4 || d.exp >= 21 || (d.exp >= 6)) return exponent(d, 2);
  return plain(d);
}

std::string jsonFloat(double v) {
  std::string out;
  appendJSONFloat(out, v);
  return out;
}

void appendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Integers of moderate size are by far the most common: skip the digit dance.
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    // Below 1e15 the cast fits an int64 and is exact.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, res.ptr);
    return;
  }
  const double a = std::fabs(v);
  Digits d = decompose(v);
  if (a < 1e-6 || a >= 1e21) {
    out += exponent(d, 1);
  } else {
    out += plain(d);
  }
}

std::string plainFloat(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  if (v == 0) return zero(v);
  return plain(decompose(v));
}

namespace {

// Items are neither quoted nor escaped, so one containing a space looks like two; an empty list
// gives "[]".
template <class S>
std::string joinList(const std::vector<S>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace

std::string formatList(const std::vector<std::string>& items) { return joinList(items); }
std::string formatList(const std::vector<std::string_view>& items) { return joinList(items); }

std::optional<double> parseFloat(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // from_chars would take a minus of its own, so a second sign, as in "+-1", is refused here.
  if (i == s.size() || s[i] == '+' || s[i] == '-') return std::nullopt;
  const char* b = s.data() + i;
  const char* e = s.data() + s.size();
  auto fmt = std::chars_format::general;
  const bool hex = e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X');
  if (hex) {
    // The hex format expects no prefix. A bare "0x" never gets here: it is read as decimal, stops
    // at the x and fails.
    b += 2;
    if (*b == '+' || *b == '-') return std::nullopt;
    fmt = std::chars_format::hex;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(b, e, v, fmt);
  if (p != e) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; strtod tells the two
    // apart by the value it returns.
    std::string copy(s.substr(i));
    errno = 0;
    const double w = std::strtod(copy.c_str(), nullptr);
    // The copy keeps any 0x prefix, so strtod reads the same notation: 1e400 comes back infinite
    // and fails, while 1e-400 comes back as zero and is accepted.
    if (std::isinf(w)) return std::nullopt;
    v = w;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace orinthd
