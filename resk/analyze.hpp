#pragma once

#include <cstdint>
#include <vector>

#include "resk/catalog.hpp"
#include "resk/constraint.hpp"
#include "resk/error.hpp"

namespace resk {

// Returned (possibly wrapped) by every search whose work budget runs out.
extern const Error ErrTooComplex;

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
};

struct Relaxation {
  std::int64_t Constraint = 0;  // position in the query
  bool Adapt = false;
  double Value = 0;
  double Cost = 0;
};

struct GlobalRelaxation {
  std::vector<Relaxation> Changes;
  std::int64_t Results = 0;
  double Cost = 0;
};

struct Conflict {
  std::vector<std::int64_t> Constraints;
  std::vector<Relaxation> Local;
};

struct Analysis {
  std::int64_t Matching = 0;
  bool Success = false;
  std::vector<GlobalRelaxation> GRS;
  std::vector<Conflict> MCS;
};

}  // namespace resk
