#include "server/catalog/facets.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "server/base/scope.hpp"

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

namespace {

// Whether a and b share ownership of one object (an expired pointer still
// names its object: its control block lives as long as the pointer).
bool sameOwner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

facetCache::entry& facetCache::entryOf(const std::shared_ptr<const void>& owner) {
  if (auto it = entries_.find(owner.get()); it != entries_.end()) {
    // Another owner at the same address had this entry; it has gone, and
    // no computation of it can be in flight.
    if (!sameOwner(it->second.owner, owner)) it->second = entry{owner, nullptr, false};
    return it->second;
  }
  std::erase_if(entries_, [](const auto& e) { return e.second.owner.expired() && !e.second.computing; });
  return entries_.emplace(owner.get(), entry{owner, nullptr, false}).first->second;
}

std::shared_ptr<const versionFacets> facetCache::peek(const std::shared_ptr<const void>& owner,
                                                      std::uint64_t version) {
  lockGuard lock(mu_);
  const auto it = entries_.find(owner.get());
  if (it == entries_.end() || !sameOwner(it->second.owner, owner)) return nullptr;
  const auto& done = it->second.done;
  return done && done->version >= version ? done : nullptr;
}

std::shared_ptr<const versionFacets> facetCache::get(const std::shared_ptr<const void>& owner,
                                                     std::uint64_t version, const compute& fn) {
  {
    lockGuard lock(mu_);
    // References into the table stay valid across its growth, and only the
    // entries of owners gone are erased: this owner is held by the caller.
    entry& e = entryOf(owner);
    while (!(e.done && e.done->version >= version) && e.computing) computed_.wait(mu_);
    if (e.done && e.done->version >= version) return e.done;
    e.computing = true;
  }
  // Whatever becomes of the computation, its waiters wake, and the next
  // caller may start one.
  std::shared_ptr<const versionFacets> result;
  scopeExit ended{[&] {
    {
      lockGuard lock(mu_);
      entry& e = entries_.at(owner.get());
      e.computing = false;
      if (result && !(e.done && e.done->version >= result->version)) e.done = result;
    }
    computed_.notify_all();
  }};
  result = std::make_shared<const versionFacets>(fn());
  return std::shared_ptr<const versionFacets>(result);  // a copy: the guard still reads result
}

}  // namespace orinthd
