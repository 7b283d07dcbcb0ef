#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "resk/analyze.hpp"
#include "resk/constraint.hpp"
#include "resk/error.hpp"
#include "server/base/json_writer.hpp"
#include "server/catalog/schema.hpp"

namespace orinthd {

// Request operator names (case-sensitive) and the engine operator of each.
inline constexpr std::array<std::pair<std::string_view, resk::Op>, 9> opNames{{
    {"eq", resk::OpEq},
    {"ne", resk::OpNe},
    {"le", resk::OpLe},
    {"ge", resk::OpGe},
    {"in", resk::OpIn},
    {"notIn", resk::OpNotIn},
    {"allOf", resk::OpAllOf},
    {"anyOf", resk::OpAnyOf},
    {"noneOf", resk::OpNoneOf},
}};

inline constexpr std::array<std::string_view, 6> numericOps{"eq", "ne", "le", "ge", "in", "notIn"};
inline constexpr std::array<std::string_view, 4> textOps{"eq", "ne", "in", "notIn"};
inline constexpr std::array<std::string_view, 3> setOps{"allOf", "anyOf", "noneOf"};

// The operator names allowed on each schema kind word, in the order that
// messages print them.
inline constexpr std::array<std::pair<std::string_view, std::span<const std::string_view>>, 3>
    kindOps{{
        {"numeric", numericOps},
        {"text", textOps},
        {"set", setOps},
    }};

// Whether op is in kindOps for the kind word.
[[nodiscard]] bool opAllowed(std::string_view kind, std::string_view op);

// An operand as sent: the JSON value, or nullopt when the member is missing
// or holds null. The element points into its parser's document, which must
// outlive it.
using jsonOperand = std::optional<simdjson::dom::element>;

// Converts one request constraint against schema into an engine constraint.
// Fails with the message that follows "constraint %d: " in the reply.
[[nodiscard]] resk::Result<resk::Constraint> toConstraint(const Schema& schema,
                                                          std::string_view attr,
                                                          std::string_view op, jsonOperand value,
                                                          jsonOperand values);

// One request constraint. The operands point into the parser's document.
struct constraintIn {
  std::string Attr;
  std::string Op;
  jsonOperand Value;
  jsonOperand Values;
  bool Locked = false;           // never cleared or widened
  std::optional<double> Weight;  // cost multiplier; absent means 1
};

// The most item ids a preview or a why-not list may hold.
inline constexpr std::int64_t kMaxPreview = 20;
inline constexpr std::size_t kMaxWhyNot = 20;
// The largest weight: a relaxation's cost sums up to 64 weighted costs of at
// most the weight each, which then stays far from overflowing to infinity.
inline constexpr double kMaxWeight = 1e6;

// The explain request body. The members after Order ask for parts of the
// reply that a plain request does not get.
struct explainIn {
  std::vector<constraintIn> Constraints;
  std::int64_t MinItems = 0;
  std::int64_t MaxSize = 0;
  std::string Order;
  bool WithoutCounts = false;
  std::optional<std::int64_t> Preview;  // ids per preview, 0 to kMaxPreview
  bool Members = false;
  bool Pareto = false;
  std::optional<std::vector<std::string>> WhyNot;  // item ids, at most kMaxWhyNot
  bool Partial = false;

  // Whether some constraint is locked (conflicts then say whether they can be relaxed).
  [[nodiscard]] bool anyLocked() const;
};

// Fills in from a decoded body: members matched by name exactly, else
// without regard to ASCII letter case; unknown members, wrong types and
// integers with a fraction or exponent are refused. A JSON null leaves in
// empty.
resk::Status decodeExplainIn(simdjson::dom::element root, explainIn& in);

// What the reply's extra parts name from the catalog, copied while it is
// held: the ids of the slots they show, and for each why-not entry of the
// analysis the item's value (as JSON) for each constraint it violates.
struct itemFacts {
  std::unordered_map<std::int32_t, std::string> ids;
  std::vector<std::vector<std::string>> values;
};

// The reply to an analysis over a catalog of items live items, written
// straight from the engine's results with the optional parts that in asked
// for (ids and values from facts); whySlots holds the slot of each id of
// in.WhyNot, -1 for an id with no item.
[[nodiscard]] std::string encodeExplain(const resk::Analysis& a, std::int64_t items, const explainIn& in,
                                        std::span<const std::int64_t> whySlots, const itemFacts& facts,
                                        double tookMs);

}  // namespace orinthd
