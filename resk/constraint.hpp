#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace resk {

enum Op : std::uint8_t {
  OpEq = 0,
  OpLe = 1,
  OpGe = 2,
  OpNe = 3,
  OpIn = 4,
  OpNotIn = 5,
  OpAllOf = 6,
  OpAnyOf = 7,
  OpNoneOf = 8,
};

// Display form used in messages: "=", "<=", ">=", "!=", "IN", "NOT IN",
// "ALL OF", "ANY OF", "NONE OF".
std::string_view String(Op op);

// One condition on one attribute. Operand fields the operator does not use
// are ignored.
struct Constraint {
  std::string Attr;
  resk::Op Op = OpEq;
  double Num = 0;
  std::string Text;
  std::vector<double> Nums;
  std::vector<std::string> Texts;
};

}  // namespace resk
