#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resk/catalog.hpp"
#include "resk/constraint.hpp"
#include "resk/error.hpp"

namespace resk {

enum Order : int { OrderCanonical = 0, OrderCost = 1 };

struct Options {
  std::int64_t MinItems = 0;  // threshold; 0 stands for 1
  std::int64_t MaxSize = 0;   // largest reported set; 0 means no limit
  std::int64_t MaxWork = 0;   // budget: <0 unlimited, 0 default 20,000,000
  resk::Order Order = OrderCanonical;
  // For a threshold above 1, find the same relaxation sets and conflicts
  // with the table-driven searches, charged for their own (far smaller)
  // work, instead of testing every candidate set against every group.
  bool FastSearch = false;

  // What an answer may not touch, and what it carries besides the
  // relaxations and conflicts. The defaults give the plain answer.
  // Constraints never relaxed (bit i: constraint i): no global relaxation
  // changes them and conflicts give them no local relaxation.
  std::uint64_t Locked = 0;
  // Cost multiplier of each constraint's changes, by position; positive and
  // finite. Missing entries (an empty list) are 1.
  std::vector<double> Weights{};
  bool WithoutCounts = false;  // fill Analysis::WithoutCounts
  // Up to this many slots (0 to 20) of the matching items and of each global
  // relaxation's items.
  std::int64_t Preview = 0;
  bool Members = false;  // fill GlobalRelaxation::Members
  bool Pareto = false;   // fill GlobalRelaxation::Pareto
  std::vector<std::int64_t> WhyNot{};  // live slots to explain, filling Analysis::WhyNot
  // When the work budget runs out, return what was found so far with
  // Complete false instead of failing.
  bool Partial = false;
};

struct Relaxation {
  std::int64_t Constraint = 0;  // position in the query
  bool Adapt = false;
  double Value = 0;
  double Cost = 0;
};

// A list constraint that a global relaxation clears, eased instead: target
// members left out of an ALL OF, or values added to an IN or ANY OF.
struct MemberChange {
  std::vector<std::string> Values;  // removed (ALL OF) or added (one value)
  std::int64_t Results = 0;         // items the relaxation then yields
};

struct MemberRelaxation {
  std::int64_t Constraint = 0;
  bool Remove = false;  // Values are left out of an ALL OF; else added
  std::vector<MemberChange> Changes;
};

struct GlobalRelaxation {
  std::vector<Relaxation> Changes;
  std::int64_t Results = 0;
  double Cost = 0;
  std::vector<std::int32_t> Preview{};      // slots of its items, ascending
  std::vector<MemberRelaxation> Members{};  // for its cleared list constraints
  std::vector<GlobalRelaxation> Pareto{};   // two bounds or more adapted at once
};

struct Conflict {
  std::vector<std::int64_t> Constraints;
  std::vector<Relaxation> Local;
};

// One constraint that an item violates; Distance is how far its value lies
// beyond a bound (NaN for other constraints and for a missing value).
struct Violation {
  std::int64_t Constraint = 0;
  double Distance = 0;
};

// Why one item does not match: what it violates and the cheapest change of
// the query that admits it (absent when it matches or violates a locked
// constraint).
struct WhyNot {
  std::int64_t Slot = 0;
  std::vector<Violation> Violations;
  std::optional<GlobalRelaxation> Change;
};

struct Analysis {
  std::int64_t Matching = 0;
  bool Success = false;
  std::vector<GlobalRelaxation> GRS;
  std::vector<Conflict> MCS;
  std::vector<std::int64_t> WithoutCounts;  // per constraint: items meeting all the others
  std::vector<std::int32_t> Preview;        // slots of matching items, ascending
  std::vector<resk::WhyNot> WhyNot;         // per Options::WhyNot slot, in order
  bool Complete = true;                     // false: the budget ran out (Options::Partial)
};

}  // namespace resk
