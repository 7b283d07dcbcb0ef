#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resk/catalog.hpp"

namespace orinthd {

// One text value or set member with the number of live items that hold it.
struct valueCount {
  std::string Value;
  std::int64_t Count = 0;
};

// What a filter interface needs to know of one attribute, over live items.
struct facet {
  std::size_t Column = 0;
  std::int64_t Items = 0;          // live items with a value
  std::optional<double> Min, Max;  // numeric: the exact bounds; none without values
  std::int64_t Distinct = 0;       // text and set: distinct values held
  std::vector<valueCount> Values;  // text and set: the top ones by count, then by value
};

// The facets of every column of cat, in column order, with at most top
// values each. The caller holds the catalog's lock for reading.
[[nodiscard]] std::vector<facet> facets(const resk::Catalog& cat, std::size_t top);

}  // namespace orinthd
