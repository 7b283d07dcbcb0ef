#pragma once

// For tests and benchmarks: a query grouped with every group's items listed
// in one call, where the engine itself lists only the groups an answer reads.

#include <span>

#include "resk/query.hpp"

namespace resk {

// Validates and compiles the constraints, groups the live items and lists
// every group's items. chunks as for Query::regroup.
inline Result<Query> newQuery(const Catalog& cat, std::span<const Constraint> cs, int chunks = 0) {
  auto q = compileQuery(cat, cs);
  if (q) {
    q->regroup(chunks);
    q->list({});
  }
  return q;
}

}  // namespace resk
