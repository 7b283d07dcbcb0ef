#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "resk/catalog.hpp"
#include "server/base/sync.hpp"
#include "server/catalog/schema.hpp"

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

// The facets of one version of a store's content, read together with it.
// Values are ordered totally (count, then value), so the first k of a list
// cut at top are the list cut at k.
struct versionFacets {
  std::uint64_t version = 0;
  std::shared_ptr<const Schema> schema;
  std::int64_t items = 0;     // live items
  std::vector<facet> facets;  // by column; empty for a store without a catalog
};

// Facets computed at most once per version of each owner's content (an
// owner is a store, told apart by its identity, not its address or name).
// Callers that find a computation of the owner in flight wait for it rather
// than scan the items again; only the latest result per owner is kept, and
// an owner's entry goes with the owner.
//
// Lock: mu_ guards the table and is never held while computing; a
// computation takes the store's lock, so mu_ is never taken under a store's.
class facetCache {
 public:
  using compute = std::function<versionFacets()>;

  // The cached facets of owner at version or later; null when there are
  // none. Never waits for a computation.
  [[nodiscard]] std::shared_ptr<const versionFacets> peek(const std::shared_ptr<const void>& owner,
                                                          std::uint64_t version) EXCLUDES(mu_);
  // The facets of owner at version or later: cached, awaited from the
  // computation in flight, or computed here by fn, which reads the content
  // and its version together (so a result is of the version it names).
  [[nodiscard]] std::shared_ptr<const versionFacets> get(const std::shared_ptr<const void>& owner,
                                                         std::uint64_t version, const compute& fn)
      EXCLUDES(mu_);

 private:
  struct entry {
    std::weak_ptr<const void> owner;
    std::shared_ptr<const versionFacets> done;  // the latest result
    bool computing = false;
  };
  // The owner's entry, made (and the entries of owners gone dropped) when
  // it has none.
  entry& entryOf(const std::shared_ptr<const void>& owner) REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable_any computed_;  // a computation ended
  std::unordered_map<const void*, entry> entries_ GUARDED_BY(mu_);
};

}  // namespace orinthd
