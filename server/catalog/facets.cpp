/*
 * Summarizes each catalog column over its live items: bounds for numbers, the most frequent values
 * for text and sets. facets picks the helper by the column's kind, and each helper walks all slots
 * once, skipping the dead ones and those without a value.
 */
#include "server/catalog/facets.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace orinthd {
namespace {

void numericFacet(const resk::Catalog& cat, facet& f) {
  // The first value replaces both infinities. They are copied out only when Items is above zero,
  // so a column without values leaves Min and Max unset.
  double lo = INFINITY;
  double hi = -INFINITY;
  for (std::int64_t s = 0, n = cat.Slots(); s < n; ++s) {
    if (!cat.Alive(s)) continue;
    const double x = cat.Num(f.Column, s);
    if (std::isnan(x)) continue;
    ++f.Items;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (f.Items > 0) {
    f.Min = lo;
    f.Max = hi;
  }
}

// Counts values by their views into the catalog's dictionary, then copies
// only the top ones out.
void valuesFacet(const resk::Catalog& cat, bool set, std::size_t top, facet& f) {
  std::unordered_map<std::string_view, std::int64_t> counts;
  std::vector<std::string_view> members;
  for (std::int64_t s = 0, n = cat.Slots(); s < n; ++s) {
    if (!cat.Alive(s)) continue;
    if (set) {
      if (!cat.Members(f.Column, s, members)) continue;
      ++f.Items;
      // An item with three members adds one to Items but one to each member's count, so the counts
      // can add up to more than Items.
      for (std::string_view m : members) ++counts[m];
    } else if (auto t = cat.Text(f.Column, s)) {
      ++f.Items;
      ++counts[*t];
    }
  }
  // Taken before the cut to top, so it covers values that are not returned.
  f.Distinct = static_cast<std::int64_t>(counts.size());
  std::vector<std::pair<std::string_view, std::int64_t>> all(counts.begin(), counts.end());
  // Ties go by value, which makes the result independent of the hash map's order: b 3, a 3, c 5
  // comes out as c, a, b.
  const auto first = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  const std::size_t keep = std::min(top, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), first);
  f.Values.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) f.Values.push_back({std::string(all[i].first), all[i].second});
}

}  // namespace

std::vector<facet> facets(const resk::Catalog& cat, std::size_t top) {
  std::vector<facet> out(cat.Columns());
  for (std::size_t c = 0; c < out.size(); ++c) {
    facet& f = out[c];
    // Set before the helpers run, as they read the column from f.
    f.Column = c;
    switch (cat.Attr(c).Kind) {
      case resk::KindNumeric: numericFacet(cat, f); break;
      case resk::KindText: valuesFacet(cat, /*set=*/false, top, f); break;
      case resk::KindSet: valuesFacet(cat, /*set=*/true, top, f); break;
    }
  }
  return out;
}

}  // namespace orinthd
