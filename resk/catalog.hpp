#pragma once

#include <cstdint>
#include <memory>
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

// One item's values by column position, for bulk writers that know the
// catalog's columns (item bodies, feeds, snapshots). Text and set members are
// views into the writer's own buffers and must stay valid until the row is
// written. A row is meant to be reused: Reset keeps its storage.
class Row {
 public:
  explicit Row(std::size_t columns = 0) { Reset(columns); }

  // Every column nothing.
  void Reset(std::size_t columns) {
    cells_.assign(columns, cell{});
    members_.clear();
  }
  [[nodiscard]] std::size_t Columns() const { return cells_.size(); }

  void Nothing(std::size_t col) { cells_[col] = cell{}; }
  void Num(std::size_t col, double x) { put(col, KindNumeric, kFromDouble).num = x; }
  void Text(std::size_t col, std::string_view s) { put(col, KindText, kFromString).text = s; }
  // Makes col a present, empty set; Member adds to the set opened last.
  void Set(std::size_t col) {
    put(col, KindSet, kFromList).off = static_cast<std::uint32_t>(members_.size());
    open_ = col;
  }
  // The cell of an item value: a number of any form as Num, a string as
  // Text, a list as a set, nothing as Nothing. The cell remembers the
  // value's form for the messages of a refused write. Views borrow from v.
  void Put(std::size_t col, const Value& v);
  void Member(std::string_view s) {
    members_.push_back(s);
    ++cells_[open_].len;
  }

  [[nodiscard]] bool Present(std::size_t col) const { return cells_[col].present; }
  [[nodiscard]] resk::Kind KindOf(std::size_t col) const { return cells_[col].kind; }
  [[nodiscard]] double NumOf(std::size_t col) const { return cells_[col].num; }
  [[nodiscard]] std::string_view TextOf(std::size_t col) const { return cells_[col].text; }
  [[nodiscard]] std::span<const std::string_view> MembersOf(std::size_t col) const {
    return {members_.data() + cells_[col].off, cells_[col].len};
  }
  // The name of a present cell's value form, as messages print it
  // ("float64", "bool", "string", "[]string", ...).
  [[nodiscard]] std::string_view TypeOf(std::size_t col) const;

 private:
  // Value alternatives (Value::index) that the plain setters stand for.
  static constexpr std::uint8_t kFromDouble = 1, kFromString = 8, kFromList = 9;
  struct cell {
    resk::Kind kind = KindNumeric;
    bool present = false;
    std::uint8_t from = 0;  // the Value alternative the cell was made from
    double num = 0;
    std::string_view text;
    std::uint32_t off = 0, len = 0;  // set: members_[off, off+len)
  };
  cell& put(std::size_t col, resk::Kind k, std::uint8_t from) {
    cell& c = cells_[col];
    c = cell{};
    c.kind = k;
    c.present = true;
    c.from = from;
    return c;
  }
  std::vector<cell> cells_;
  std::vector<std::string_view> members_;
  std::size_t open_ = 0;
};

// Catalog is the columnar item store addressed by slot number. It does no
// locking: its owner lets one write run at a time and keeps readers out
// meanwhile; everything on the read path leaves it unchanged.
class Catalog {
 public:
  // An empty catalog with one column per attribute, in the given order.
  static Result<Catalog> New(std::span<const Attribute> attrs);

  Catalog(Catalog&&) noexcept;
  Catalog& operator=(Catalog&&) noexcept;
  ~Catalog();  // in the .cpp, where Impl is complete

  [[nodiscard]] std::int64_t Len() const;    // live items
  [[nodiscard]] std::int64_t Slots() const;  // slots ever allocated
  [[nodiscard]] bool Alive(std::int64_t slot) const;

  // The writes by position: row holds one cell per column and replaces
  // every value of the slot (a nothing cell makes the value missing). A
  // present cell whose kind differs from its column's is refused, naming
  // the cell's value form; nothing is written then.
  Result<std::int32_t> AddRow(const Row& row);
  Status UpdateRow(std::int64_t slot, const Row& row);
  // The writes by name, thin forms of the row writes: every key must name
  // an attribute. Add leaves unnamed attributes missing; Update keeps them.
  Result<std::int32_t> Add(const Item& item);
  Status Update(std::int64_t slot, const Item& item);
  // The slot's values into out, as views into this catalog that stay valid
  // until it next changes. False when the slot holds no item.
  bool ReadRow(std::int64_t slot, Row& out) const;
  Status Remove(std::int64_t slot);
  // ReadRow by name: the present values in declaration order.
  [[nodiscard]] std::optional<Item> Get(std::int64_t slot) const;
  // After a batch of writes: recomputes the bounds of every dirty numeric
  // column and asks for huge pages over the filled arrays.
  void Settle();
  // Room for slots slots in every column, for a writer that knows how many
  // items are coming.
  void Reserve(std::size_t slots);

  // Bulk loading of a fresh catalog column by column (restores). Each Load
  // call appends the value of the next slot of its column: a number (NaN
  // for missing), a text ("" stays missing until LoadNull says otherwise),
  // a present empty set, or a member of the set opened last in the column
  // (repeats dropped). LoadNull then marks a loaded slot's text or set
  // missing or present. FinishLoad(n) makes slots 0..n-1 the live items;
  // it fails unless every column holds n values.
  void LoadNum(std::size_t col, double x);
  void LoadText(std::size_t col, std::string_view s);
  void LoadSet(std::size_t col);
  void LoadMember(std::size_t col, std::string_view s);
  void LoadNull(std::size_t col, std::size_t slot, bool null);
  [[nodiscard]] std::size_t Loaded(std::size_t col) const;  // values appended to col
  Status FinishLoad(std::size_t n);

  // Builds a one-off query over the catalog and explains it.
  [[nodiscard]] Result<Analysis> Analyze(std::span<const Constraint> cs, const Options& opt) const;
  // Analyze's answer when counting the matching items gives it, on the
  // calling thread alone: enough items match and nothing more is asked, or
  // the constraints do not compile. nullopt when the answer needs the groups.
  // Its work is one compile and one marking pass over Slots() slots.
  [[nodiscard]] std::optional<Result<Analysis>> AnalyzeByCounting(std::span<const Constraint> cs,
                                                                  const Options& opt) const;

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
  explicit Catalog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;  // never null, except in a moved-from catalog
};

}  // namespace resk
