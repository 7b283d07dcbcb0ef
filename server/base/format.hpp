#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resk/error.hpp"

namespace orinthd {

// A string in double quotes with escapes: the engine's quote, so a message
// quotes the same way at every layer.
using resk::quote;

// A float as messages print it: shortest round-trip digits, exponent form (1e+06, 1e-05)
// when the decimal exponent is below -4 or at least 6; NaN, +Inf, -Inf.
std::string formatFloat(double v);

// A float as JSON writes it: shortest round-trip digits, plain notation when
// 1e-6 <= |v| < 1e21, exponent form (1e+21, 1e-7) otherwise. Non-finite
// values have no JSON form; callers never pass them (null is written).
std::string jsonFloat(double v);
void appendJSONFloat(std::string& out, double v);

// A float as an item id: plain decimal with the fewest digits that read
// back to the same value, never an exponent (1e21 -> 1 followed by 21 zeros).
std::string plainFloat(double v);

// Parses a whole string as a 64-bit float: an optional sign, then decimal
// notation, a hexadecimal one after 0x, or inf / infinity / nan. Overflow
// fails; underflow gives zero or a subnormal.
std::optional<double> parseFloat(std::string_view s);

// A list of strings as messages print it: "[a b c]".
std::string formatList(const std::vector<std::string>& items);
std::string formatList(const std::vector<std::string_view>& items);

}  // namespace orinthd
