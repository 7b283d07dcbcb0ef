#pragma once

// Internal layout of the catalog's columns. Shared by the catalog, the
// compiled tests and the query; not part of the public API.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resk/catalog.hpp"

namespace resk {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A set value: members[off, off+len) of the column's member pool. len ==
// kAbsent marks an absent list (no value); len == 0 a present, empty set.
inline constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
struct setRef {
  std::uint32_t off = 0;
  std::uint32_t len = kAbsent;
};

struct stringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// One attribute's values, one entry per slot in the array of its kind.
struct column {
  Attribute attr;                    // name and kind
  std::vector<double> num;           // numeric: NaN when missing
  std::vector<std::uint32_t> codes;  // text: 0 missing, k is dict[k-1]
  std::vector<setRef> sets;          // set: slices of members
  // Set member codes of every slot, one contiguous pool. Lists that were
  // overwritten leave garbage behind, counted here and compacted away once it
  // outweighs the live lists.
  std::vector<std::uint32_t> members;
  std::size_t garbage = 0;
  std::vector<std::string> dict;  // append-only; code k is dict[k-1]
  std::unordered_map<std::string, std::uint32_t, stringHash, std::equal_to<>> dictIdx;
  double lo = kInf;    // numeric: smallest live value (exact unless dirty)
  double hi = -kInf;   // numeric: largest live value (exact unless dirty)
  bool dirty = false;  // lo/hi may be too wide

  [[nodiscard]] const std::string& name() const { return attr.Name; }
  [[nodiscard]] Kind kind() const { return attr.Kind; }
  // The members of a present set; call only when sets[slot].len != kAbsent.
  [[nodiscard]] std::span<const std::uint32_t> setOf(std::size_t slot) const {
    const setRef r = sets[slot];
    return {members.data() + r.off, r.len};
  }
};

// An attribute value converted for one column. Only the member matching the
// column's kind is meaningful; the pointers borrow from the caller's Item.
struct value {
  double num = kNaN;
  const std::string* str = nullptr;
  const std::vector<std::string>* set = nullptr;
  bool null = true;
};

struct Catalog::Impl {
  std::unordered_map<std::string, std::size_t, stringHash, std::equal_to<>> cols;  // name -> order index
  std::vector<column> order;        // declaration order; never resized after creation
  std::vector<std::uint8_t> alive;  // one per slot ever allocated
  std::int64_t live = 0;            // number of true entries of alive
  std::vector<std::int32_t> free;   // freed slots; the last one is reused first

  [[nodiscard]] const column* find(std::string_view name) const {
    auto it = cols.find(name);
    return it == cols.end() ? nullptr : &order[it->second];
  }
};

// Converts an item value for a column; fails on a value of the wrong form.
Result<value> convert(const column& col, const Value& v);
// Extends the column's array to cover slot with missing values.
void grow(column& col, std::size_t slot);
// The dictionary code of s, adding s when new.
std::uint32_t code(column& col, const std::string& s);
// Writes a converted value into a slot (widening numeric bounds).
void store(column& col, std::size_t slot, const value& v);
// Marks the numeric bounds stale when the slot's value lies on one.
void forget(column& col, std::size_t slot);
// The bounds of a numeric column by a full scan of the live slots.
std::pair<double, double> scanBounds(const Catalog::Impl& cat, const column& col);
// The exact bounds of a numeric column, without changing the catalog.
std::pair<double, double> bounds(const Catalog::Impl& cat, const column& col);

}  // namespace resk
