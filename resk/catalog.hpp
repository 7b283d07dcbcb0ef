#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "resk/error.hpp"

namespace resk {

enum Kind : std::uint8_t { KindNumeric = 0, KindText = 1, KindSet = 2 };

struct Attribute {
  std::string Name;
  resk::Kind Kind = KindNumeric;
};

// One attribute value as handed to the catalog. monostate is "nothing";
// numbers in any of the listed forms (bool counts as 1 or 0); a string; a
// list of strings.
using Value = std::variant<std::monostate, double, float, std::int32_t, std::int64_t,
                           std::uint32_t, std::uint64_t, bool, std::string,
                           std::vector<std::string>>;

// One item's values by attribute name. An attribute missing from the list is
// nothing. The service builds items in schema order with every attribute.
using Item = std::vector<std::pair<std::string, Value>>;

struct Constraint;
struct Options;
struct Analysis;

// Catalog is the columnar item store addressed by slot number. It does no
// locking: its owner lets one write run at a time and keeps readers out
// meanwhile; everything on the read path leaves it unchanged.
class Catalog {
 public:
  // NewCatalog: one column per attribute, in the given order.
  static Result<Catalog> New(std::span<const Attribute> attrs);

  Catalog(Catalog&&) noexcept;
  Catalog& operator=(Catalog&&) noexcept;
  ~Catalog();

  [[nodiscard]] std::int64_t Len() const;    // live items
  [[nodiscard]] std::int64_t Slots() const;  // slots ever allocated
  [[nodiscard]] bool Alive(std::int64_t slot) const;

  Result<std::int32_t> Add(const Item& item);
  Status Update(std::int64_t slot, const Item& item);
  Status Remove(std::int64_t slot);
  [[nodiscard]] std::optional<Item> Get(std::int64_t slot) const;
  // Recomputes the bounds of every dirty numeric column.
  void Settle();

  // Builds a one-off query over the catalog and explains it.
  [[nodiscard]] Result<Analysis> Analyze(std::span<const Constraint> cs, const Options& opt) const;

  // Column access in declaration order, for bulk readers (snapshots).
  [[nodiscard]] std::size_t Columns() const;
  [[nodiscard]] const Attribute& Attr(std::size_t col) const;
  // NaN when missing.
  [[nodiscard]] double Num(std::size_t col, std::int64_t slot) const;
  // nullopt when missing.
  [[nodiscard]] std::optional<std::string_view> Text(std::size_t col, std::int64_t slot) const;
  // false when missing; otherwise out holds the members in stored order.
  bool Members(std::size_t col, std::int64_t slot, std::vector<std::string_view>& out) const;

  // Bytes held by columns, slot flags and dictionaries (approximate).
  [[nodiscard]] std::size_t MemoryBytes() const;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  explicit Catalog(Impl* impl);
  Impl* impl_;  // owned
};

}  // namespace resk
