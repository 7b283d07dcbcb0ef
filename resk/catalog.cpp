#include "resk/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "resk/internal.hpp"

namespace resk {
namespace {

// %T names of the alternatives of Value, in Go's spelling since clients of
// the service see them in messages: float64, float32, int32, int64, uint32,
// uint64, bool, string and []string.
const char* typeName(const Value& v) {
  static constexpr const char* kNames[] = {"nil",    "float64", "float32", "int32",  "int64",
                                           "uint32", "uint64",  "bool",    "string", "[]string"};
  return kNames[v.index()];
}

std::string noItem(std::int64_t slot) { return "no item " + std::to_string(slot); }

// Rewrites a set column's member pool without the garbage of overwritten
// lists. Slot order is kept, so offsets stay ascending.
void compact(column& col) {
  bigVector<std::uint32_t> fresh;
  fresh.reserve(col.members.size() - col.garbage);
  for (setRef& r : col.sets) {
    if (r.len == kAbsent) continue;
    const auto off = static_cast<std::uint32_t>(fresh.size());
    fresh.insert(fresh.end(), col.members.begin() + r.off, col.members.begin() + r.off + r.len);
    r.off = off;
  }
  col.members = std::move(fresh);
  col.garbage = 0;
}

// A slot for a new item: the most recently freed one, else a new one.
std::size_t insert(Catalog::Impl& c) {
  std::size_t slot;
  if (!c.free.empty()) {
    slot = static_cast<std::size_t>(c.free.back());
    c.free.pop_back();
    c.alive[slot] = 1;
  } else {
    slot = c.alive.size();
    c.alive.push_back(1);
  }
  ++c.live;
  return slot;
}

// Writes a set value (members in any string form) into a slot: distinct
// codes in order of first occurrence.
template <class Members>
void storeSet(column& col, std::size_t slot, bool null, const Members& list) {
  setRef& r = col.sets[slot];
  const std::uint32_t old = r.len == kAbsent ? 0 : r.len;
  if (null) {
    col.garbage += old;
    r = setRef{};
    col.bits[slot] = kNoSet;
    return;
  }
  // The codes are collected at the end of the pool (no temporary list).
  // Short lists dedupe by a linear scan; long ones through a hash set.
  const std::size_t at = col.members.size();
  if (list.size() <= 16) {
    for (const auto& s : list) {
      const std::uint32_t c = code(col, s);
      if (std::find(col.members.begin() + static_cast<std::ptrdiff_t>(at), col.members.end(), c) ==
          col.members.end())
        col.members.push_back(c);
    }
  } else {
    std::unordered_set<std::uint32_t> seen;
    for (const auto& s : list) {
      const std::uint32_t c = code(col, s);
      if (seen.insert(c).second) col.members.push_back(c);
    }
  }
  const auto n = static_cast<std::uint32_t>(col.members.size() - at);
  std::uint64_t word = 0;
  for (std::size_t j = at; j < col.members.size(); ++j) word |= memberBit(col.members[j]);
  col.bits[slot] = word;
  if (r.len != kAbsent && n <= r.len) {
    // Overwrite the old list in place and drop the collected copy.
    std::copy(col.members.begin() + static_cast<std::ptrdiff_t>(at), col.members.end(),
              col.members.begin() + r.off);
    col.members.resize(at);
    col.garbage += old - n;
    r.len = n;
    return;
  }
  r.off = static_cast<std::uint32_t>(at);
  r.len = n;
  col.garbage += old;
  if (col.garbage > 4096 && col.garbage * 2 > col.members.size()) compact(col);
}

// The Value alternative a row cell stands for, named as typeName names it.
const char* cellTypeName(Kind k) {
  switch (k) {
    case KindNumeric: return "float64";
    case KindText: return "string";
    case KindSet: return "[]string";
  }
  return "nil";
}

// Converts cell i of row for column col into out; false when the cell's
// kind is not the column's.
bool convertCell(const column& col, const Row& row, std::size_t i, value& out) {
  out = value{};
  if (!row.Present(i)) return true;
  const Kind k = row.KindOf(i);
  if (k != col.kind()) return false;
  switch (k) {
    case KindNumeric:
      if (std::isnan(row.NumOf(i))) return true;
      out.num = row.NumOf(i);
      break;
    case KindText:
      out.str = row.TextOf(i);
      break;
    case KindSet:
      out.members = row.MembersOf(i);
      break;
  }
  out.null = false;
  return true;
}

// The refusal of a cell whose kind is not its column's.
Error wrongKind(const column& col, Kind k) {
  static constexpr const char* kIs[] = {"is numeric", "is text", "is a set"};
  return Error("attribute " + quote(col.name()) + " " + kIs[col.kind()] + ", got " + cellTypeName(k));
}

}  // namespace

Result<value> convert(const column& col, const Value& v) {
  value out;
  if (std::holds_alternative<std::monostate>(v)) return out;
  switch (col.kind()) {
    case KindNumeric: {
      double d;
      if (auto p = std::get_if<double>(&v)) d = *p;
      else if (auto p = std::get_if<float>(&v)) d = *p;
      else if (auto p = std::get_if<std::int32_t>(&v)) d = *p;
      else if (auto p = std::get_if<std::int64_t>(&v)) d = static_cast<double>(*p);
      else if (auto p = std::get_if<std::uint32_t>(&v)) d = *p;
      else if (auto p = std::get_if<std::uint64_t>(&v)) d = static_cast<double>(*p);
      else if (auto p = std::get_if<bool>(&v)) d = *p ? 1 : 0;
      else
        return Fail("attribute " + quote(col.name()) + " is numeric, got " + typeName(v));
      if (std::isnan(d)) return out;
      out.num = d;
      out.null = false;
      return out;
    }
    case KindText:
      if (auto p = std::get_if<std::string>(&v)) {
        out.str = *p;
        out.null = false;
        return out;
      }
      return Fail("attribute " + quote(col.name()) + " is text, got " + typeName(v));
    case KindSet:
      if (auto p = std::get_if<std::vector<std::string>>(&v)) {
        out.set = p;
        out.null = false;
        return out;
      }
      return Fail("attribute " + quote(col.name()) + " is a set, got " + typeName(v));
  }
  return out;
}

void grow(column& col, std::size_t slot) {
  // Adds append one slot at a time: push_back is the cheap form of that.
  switch (col.kind()) {
    case KindNumeric:
      if (col.num.size() == slot) col.num.push_back(kNaN);
      else if (col.num.size() < slot) col.num.resize(slot + 1, kNaN);
      break;
    case KindText:
      if (col.codes.size() == slot) col.codes.push_back(0);
      else if (col.codes.size() < slot) col.codes.resize(slot + 1, 0);
      break;
    case KindSet:
      if (col.sets.size() == slot) {
        col.sets.push_back(setRef{});
        col.bits.push_back(kNoSet);
      } else if (col.sets.size() < slot) {
        col.sets.resize(slot + 1, setRef{});
        col.bits.resize(slot + 1, kNoSet);
      }
      break;
  }
}

std::uint32_t code(column& col, std::string_view s) {
  const std::uint64_t h = hashString(s);
  if (const std::uint32_t c = col.dictIdx.find(col.dict, s, h); c != 0) return c;
  col.dict.emplace_back(s);
  const auto c = static_cast<std::uint32_t>(col.dict.size());
  col.dictIdx.add(c, h);
  return c;
}

void store(column& col, std::size_t slot, const value& v) {
  grow(col, slot);
  switch (col.kind()) {
    case KindNumeric:
      col.num[slot] = v.null ? kNaN : v.num;
      if (!v.null) {
        col.lo = std::min(col.lo, v.num);
        col.hi = std::max(col.hi, v.num);
      }
      return;
    case KindText:
      col.codes[slot] = v.null ? 0 : code(col, v.str);
      return;
    case KindSet:
      if (v.set != nullptr) storeSet(col, slot, v.null, *v.set);
      else storeSet(col, slot, v.null, v.members);
      return;
  }
}

void forget(column& col, std::size_t slot) {
  if (col.kind() != KindNumeric || slot >= col.num.size()) return;
  const double x = col.num[slot];
  if (!std::isnan(x) && (x == col.lo || x == col.hi)) col.dirty = true;
}

std::pair<double, double> scanBounds(const Catalog::Impl& cat, const column& col) {
  double lo = kInf, hi = -kInf;
  const std::size_t n = std::min(cat.alive.size(), col.num.size());
  for (std::size_t s = 0; s < n; ++s) {
    if (!cat.alive[s]) continue;
    const double x = col.num[s];
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return {lo, hi};
}

std::pair<double, double> bounds(const Catalog::Impl& cat, const column& col) {
  if (col.dirty) return scanBounds(cat, col);
  return {col.lo, col.hi};
}

Catalog::Catalog(Impl* impl) : impl_(impl) {}
Catalog::Catalog(Catalog&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
Catalog& Catalog::operator=(Catalog&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = o.impl_;
    o.impl_ = nullptr;
  }
  return *this;
}
Catalog::~Catalog() { delete impl_; }

Result<Catalog> Catalog::New(std::span<const Attribute> attrs) {
  auto impl = std::make_unique<Impl>();
  impl->order.reserve(attrs.size());
  for (const Attribute& a : attrs) {
    if (impl->cols.contains(a.Name)) return Fail("duplicate attribute " + quote(a.Name));
    impl->cols.emplace(a.Name, impl->order.size());
    column col;
    col.attr = a;
    impl->order.push_back(std::move(col));
  }
  return Catalog(impl.release());
}

std::int64_t Catalog::Len() const { return impl_->live; }
std::int64_t Catalog::Slots() const { return static_cast<std::int64_t>(impl_->alive.size()); }
bool Catalog::Alive(std::int64_t slot) const {
  return slot >= 0 && slot < Slots() && impl_->alive[static_cast<std::size_t>(slot)] != 0;
}

Result<std::int32_t> Catalog::Add(const Item& item) {
  Impl& c = *impl_;
  const std::size_t ncols = c.order.size();
  // Per-thread scratch: an Add allocates nothing once the thread has added
  // an item before. The catalog's owner runs one write at a time, and Add
  // does not re-enter itself.
  thread_local std::vector<const Value*> byCol;
  thread_local std::vector<value> row;
  byCol.assign(ncols, nullptr);
  row.resize(ncols);
  // The service lists every attribute in declaration order: match names by
  // position first and hash only when that fails.
  bool inOrder = item.size() == ncols;
  for (std::size_t i = 0; inOrder && i < ncols; ++i) inOrder = item[i].first == c.order[i].name();
  if (inOrder) {
    for (std::size_t i = 0; i < ncols; ++i) byCol[i] = &item[i].second;
  } else {
    // The value of each column (last entry wins for a repeated key).
    for (const auto& [name, v] : item) {
      auto it = c.cols.find(name);
      if (it == c.cols.end()) return Fail("unknown attribute " + quote(name));
      byCol[it->second] = &v;
    }
  }
  static const Value kNothing;
  for (std::size_t i = 0; i < ncols; ++i) {
    auto v = convert(c.order[i], byCol[i] ? *byCol[i] : kNothing);
    if (!v) return std::unexpected(v.error());
    row[i] = *v;
  }
  const std::size_t slot = insert(c);
  for (std::size_t i = 0; i < ncols; ++i) store(c.order[i], slot, row[i]);
  return static_cast<std::int32_t>(slot);
}

namespace {

// Converts every cell of row for c's columns into the per-thread scratch.
Result<std::vector<value>*> convertRow(const Catalog::Impl& c, const Row& row) {
  thread_local std::vector<value> vals;
  const std::size_t ncols = c.order.size();
  if (row.Columns() != ncols) {
    return Fail("row of " + std::to_string(row.Columns()) + " values for " + std::to_string(ncols) +
                " columns");
  }
  vals.resize(ncols);
  for (std::size_t i = 0; i < ncols; ++i) {
    if (!convertCell(c.order[i], row, i, vals[i])) return std::unexpected(wrongKind(c.order[i], row.KindOf(i)));
  }
  return &vals;
}

}  // namespace

Result<std::int32_t> Catalog::AddRow(const Row& row) {
  Impl& c = *impl_;
  auto vals = convertRow(c, row);
  if (!vals) return std::unexpected(vals.error());
  const std::size_t slot = insert(c);
  for (std::size_t i = 0; i < c.order.size(); ++i) store(c.order[i], slot, (**vals)[i]);
  return static_cast<std::int32_t>(slot);
}

Status Catalog::UpdateRow(std::int64_t slot, const Row& row) {
  if (!Alive(slot)) return Fail(noItem(slot));
  Impl& c = *impl_;
  auto vals = convertRow(c, row);
  if (!vals) return std::unexpected(vals.error());
  const auto s = static_cast<std::size_t>(slot);
  for (std::size_t i = 0; i < c.order.size(); ++i) {
    forget(c.order[i], s);
    store(c.order[i], s, (**vals)[i]);
  }
  return {};
}

bool Catalog::ReadRow(std::int64_t slot, Row& out) const {
  out.Reset(impl_->order.size());
  if (!Alive(slot)) return false;
  const auto s = static_cast<std::size_t>(slot);
  for (std::size_t i = 0; i < impl_->order.size(); ++i) {
    const column& col = impl_->order[i];
    switch (col.kind()) {
      case KindNumeric:
        if (!std::isnan(col.num[s])) out.Num(i, col.num[s]);
        break;
      case KindText:
        if (col.codes[s] != 0) out.Text(i, col.dict[col.codes[s] - 1]);
        break;
      case KindSet:
        if (col.sets[s].len != kAbsent) {
          out.Set(i);
          for (std::uint32_t m : col.setOf(s)) out.Member(col.dict[m - 1]);
        }
        break;
    }
  }
  return true;
}

Status Catalog::Update(std::int64_t slot, const Item& item) {
  if (!Alive(slot)) return Fail(noItem(slot));
  Impl& c = *impl_;
  std::vector<std::pair<std::size_t, value>> conv;
  conv.reserve(item.size());
  for (const auto& [name, v] : item) {
    auto it = c.cols.find(name);
    if (it == c.cols.end()) return Fail("unknown attribute " + quote(name));
    auto cv = convert(c.order[it->second], v);
    if (!cv) return std::unexpected(cv.error());
    conv.emplace_back(it->second, *cv);
  }
  const auto s = static_cast<std::size_t>(slot);
  for (const auto& [i, v] : conv) {
    forget(c.order[i], s);
    store(c.order[i], s, v);
  }
  return {};
}

Status Catalog::Remove(std::int64_t slot) {
  if (!Alive(slot)) return Fail(noItem(slot));
  Impl& c = *impl_;
  const auto s = static_cast<std::size_t>(slot);
  for (column& col : c.order) forget(col, s);
  c.alive[s] = 0;
  --c.live;
  c.free.push_back(static_cast<std::int32_t>(slot));
  return {};
}

std::optional<Item> Catalog::Get(std::int64_t slot) const {
  if (!Alive(slot)) return std::nullopt;
  const auto s = static_cast<std::size_t>(slot);
  Item out;
  for (const column& col : impl_->order) {
    switch (col.kind()) {
      case KindNumeric:
        if (!std::isnan(col.num[s])) out.emplace_back(col.name(), col.num[s]);
        break;
      case KindText:
        if (col.codes[s] != 0) out.emplace_back(col.name(), col.dict[col.codes[s] - 1]);
        break;
      case KindSet:
        if (col.sets[s].len != kAbsent) {
          std::vector<std::string> list;
          for (std::uint32_t m : col.setOf(s)) list.push_back(col.dict[m - 1]);
          out.emplace_back(col.name(), std::move(list));
        }
        break;
    }
  }
  return out;
}

void Catalog::Settle() {
  for (column& col : impl_->order) {
    if (col.kind() != KindNumeric || !col.dirty) continue;
    std::tie(col.lo, col.hi) = scanBounds(*impl_, col);
    col.dirty = false;
  }
}

void Catalog::Reserve(std::size_t slots) {
  impl_->alive.reserve(slots);
  for (column& col : impl_->order) {
    switch (col.kind()) {
      case KindNumeric: col.num.reserve(slots); break;
      case KindText: col.codes.reserve(slots); break;
      case KindSet:
        col.sets.reserve(slots);
        col.bits.reserve(slots);
        break;
    }
  }
}

std::size_t Catalog::Columns() const { return impl_->order.size(); }
const Attribute& Catalog::Attr(std::size_t col) const { return impl_->order[col].attr; }

double Catalog::Num(std::size_t col, std::int64_t slot) const {
  const column& c = impl_->order[col];
  if (slot < 0 || static_cast<std::size_t>(slot) >= c.num.size()) return kNaN;
  return c.num[static_cast<std::size_t>(slot)];
}

std::optional<std::string_view> Catalog::Text(std::size_t col, std::int64_t slot) const {
  const column& c = impl_->order[col];
  if (slot < 0 || static_cast<std::size_t>(slot) >= c.codes.size()) return std::nullopt;
  const std::uint32_t k = c.codes[static_cast<std::size_t>(slot)];
  if (k == 0) return std::nullopt;
  return std::string_view(c.dict[k - 1]);
}

bool Catalog::Members(std::size_t col, std::int64_t slot, std::vector<std::string_view>& out) const {
  out.clear();
  const column& c = impl_->order[col];
  if (slot < 0 || static_cast<std::size_t>(slot) >= c.sets.size()) return false;
  const auto s = static_cast<std::size_t>(slot);
  if (c.sets[s].len == kAbsent) return false;
  for (std::uint32_t m : c.setOf(s)) out.emplace_back(c.dict[m - 1]);
  return true;
}

std::size_t Catalog::MemoryBytes() const {
  std::size_t n = impl_->alive.capacity() + impl_->free.capacity() * sizeof(std::int32_t);
  for (const column& c : impl_->order) {
    n += c.num.capacity() * sizeof(double) + c.codes.capacity() * sizeof(std::uint32_t) +
         c.sets.capacity() * sizeof(setRef) + c.bits.capacity() * sizeof(std::uint64_t) +
         c.members.capacity() * sizeof(std::uint32_t);
    for (const std::string& s : c.dict) n += sizeof(std::string) + s.capacity() + 16;
  }
  return n;
}

}  // namespace resk
