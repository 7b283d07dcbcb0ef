#include "resk/catalog.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "resk/internal.hpp"

namespace resk {
namespace {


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

// Writes a set value into a slot: distinct codes in order of first
// occurrence.
void storeSet(column& col, std::size_t slot, bool null, std::span<const std::string_view> list) {
  setRef& r = col.sets[slot];
  const std::uint32_t old = r.len == kAbsent ? 0 : r.len;
  if (null) {
    col.garbage += old;
    r = setRef{};
    col.bits.set(slot, kNoSet);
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
  col.bits.set(slot, word);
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

// Whether a sorts before b among a column's levels: by value, and -0
// before 0, so that both keep their sign.
bool before(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

// A numeric column's values as plain doubles, for good.
void toPlain(column& col) {
  bigVector<double> num;
  num.reserve(std::max(col.small.capacity(), col.fixed.capacity()));
  num.resize(col.numSize());
  for (std::size_t s = 0; s < num.size(); ++s) num[s] = col.numAt(s);
  col.num = std::move(num);
  col.small = bigVector<std::uint8_t>();
  col.levels.clear();
  col.levelCache = {};
  col.fixed = bigVector<std::int32_t>();
  col.form = numForm::plain;
  ++col.numEpoch;
}

// x times 10^places, when that is an integer that gives x back exactly (-0
// does not: the integer cannot tell it from 0).
std::optional<std::int32_t> asDecimal(double x, int places) {
  const double t = x * kTenTo[places];
  if (!(std::abs(t) < 2147483647.0)) return std::nullopt;  // NaN and infinities too
  // Rounded by hand: the library's rounding is a call on the baseline
  // instruction set. Any integer near t does, as the check below decides.
  const auto k = static_cast<std::int32_t>(t + (t < 0 ? -0.5 : 0.5));
  if (k / kTenTo[places] != x || (k == 0 && std::signbit(x))) return std::nullopt;
  return k;
}

// The fewest places, from at least from, that hold x; -1 when none do.
int placesFor(double x, int from) {
  for (int p = from; p <= kMaxPlaces; ++p)
    if (asDecimal(x, p)) return p;
  return -1;
}

// Turns a levels column that has run out of levels into decimal numbers,
// when its levels and x all are decimals that fit. False, changing
// nothing, when they are not.
bool levelsToDecimal(column& col, double x) {
  int places = placesFor(x, 0);
  for (std::size_t k = 1; k < col.levels.size() && places >= 0; ++k) places = placesFor(col.levels[k], places);
  if (places < 0) return false;
  std::int32_t as[kMaxLevels + 1];
  as[0] = kNoDecimal;
  for (std::size_t k = 1; k < col.levels.size(); ++k) {
    const auto d = asDecimal(col.levels[k], places);
    if (!d) return false;
    as[k] = *d;
  }
  if (!asDecimal(x, places)) return false;
  bigVector<std::int32_t> fixed;
  fixed.reserve(col.small.capacity());
  fixed.resize(col.small.size());
  for (std::size_t s = 0; s < fixed.size(); ++s) fixed[s] = as[col.small[s]];
  col.fixed = std::move(fixed);
  col.small = bigVector<std::uint8_t>();
  col.levels.clear();
  col.levelCache = {};
  col.places = places;
  col.form = numForm::decimal;
  ++col.numEpoch;
  return true;
}

// Keeps more places in a decimal column, when every number still fits.
bool addPlaces(column& col, int places) {
  const auto m = static_cast<std::int64_t>(kTenTo[places - col.places]);
  for (const std::int32_t k : col.fixed) {
    const std::int64_t w = std::int64_t{k} * m;
    if (k != kNoDecimal && (w <= kNoDecimal || w > std::numeric_limits<std::int32_t>::max())) return false;
  }
  for (std::int32_t& k : col.fixed)
    if (k != kNoDecimal) k = static_cast<std::int32_t>(k * m);
  col.places = places;
  ++col.numEpoch;
  return true;
}

// The level code of x (not NaN) in a levels column, adding a level when x
// is new; 0 when the column has no room for another one.
std::uint8_t levelOf(column& col, double x) {
  constexpr int kCacheBits = 9;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  if (col.levelCache.empty()) col.levelCache.resize(std::size_t{1} << kCacheBits);
  column::levelHit& hit = col.levelCache[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kCacheBits)];
  if (hit.code != 0 && hit.bits == bits) return hit.code;
  auto& lv = col.levels;
  const auto at = std::lower_bound(lv.begin() + 1, lv.end(), x, before);
  const auto k = static_cast<std::uint8_t>(at - lv.begin());
  if (at == lv.end() || before(x, *at)) {
    if (lv.size() > kMaxLevels) return 0;
    // Codes keep the order of the values: those from here on move up one.
    if (at != lv.end()) {
      for (std::uint8_t& c : col.small) c = static_cast<std::uint8_t>(c + (c >= k));
      std::fill(col.levelCache.begin(), col.levelCache.end(), column::levelHit{});
    }
    lv.insert(at, x);
    ++col.numEpoch;
  }
  hit = {bits, k};
  return k;
}

// Writes x (NaN: missing) into a numeric slot the column already covers,
// widening the column's form when x needs it.
void storeNum(column& col, std::size_t slot, double x) {
  if (col.form == numForm::levels) {
    if (std::isnan(x)) {
      col.small[slot] = 0;
      return;
    }
    if (const std::uint8_t k = levelOf(col, x); k != 0) {
      col.small[slot] = k;
      return;
    }
    if (!levelsToDecimal(col, x)) toPlain(col);
  }
  if (col.form == numForm::decimal) {
    if (std::isnan(x)) {
      col.fixed[slot] = kNoDecimal;
      return;
    }
    if (const auto k = asDecimal(x, col.places)) {
      col.fixed[slot] = *k;
      return;
    }
    if (const int p = placesFor(x, col.places + 1); p >= 0 && addPlaces(col, p)) {
      col.fixed[slot] = *asDecimal(x, p);
      return;
    }
    toPlain(col);
  }
  col.num[slot] = x;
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
Error wrongKind(const column& col, const Row& row, std::size_t i) {
  static constexpr const char* kIs[] = {"is numeric", "is text", "is a set"};
  return Error("attribute " + quote(col.name()) + " " + kIs[col.kind()] + ", got " +
               std::string(row.TypeOf(i)));
}

// The refusal of a row whose cell count is not the catalog's column count.
Error wrongWidth(const Row& row, std::size_t ncols) {
  return Error("row of " + std::to_string(row.Columns()) + " values for " + std::to_string(ncols) +
               " columns");
}

// Extends v to cover index slot with missing values.
template <class T>
void growTo(bigVector<T>& v, std::size_t slot, T missing) {
  if (v.size() == slot) v.push_back(missing);
  else if (v.size() < slot) v.resize(slot + 1, missing);
}

}  // namespace

void grow(column& col, std::size_t slot) {
  // Adds append one slot at a time: push_back is the cheap form of that.
  switch (col.kind()) {
    case KindNumeric:
      switch (col.form) {
        case numForm::levels: growTo(col.small, slot, std::uint8_t{0}); break;
        case numForm::decimal: growTo(col.fixed, slot, kNoDecimal); break;
        case numForm::plain: growTo(col.num, slot, kNaN); break;
      }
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
      storeNum(col, slot, v.null ? kNaN : v.num);
      if (!v.null) {
        col.lo = std::min(col.lo, v.num);
        col.hi = std::max(col.hi, v.num);
      }
      return;
    case KindText:
      col.codes.set(slot, v.null ? 0 : code(col, v.str));
      return;
    case KindSet:
      storeSet(col, slot, v.null, v.members);
      return;
  }
}

void forget(column& col, std::size_t slot) {
  if (col.kind() != KindNumeric || slot >= col.numSize()) return;
  const double x = col.numAt(slot);
  if (!std::isnan(x) && (x == col.lo || x == col.hi)) col.dirty = true;
}

std::pair<double, double> scanBounds(const Catalog::Impl& cat, const column& col) {
  double lo = kInf, hi = -kInf;
  const std::size_t n = std::min(cat.alive.size(), col.numSize());
  if (col.form == numForm::decimal) {
    // The smallest and largest live number, in one vectorised pass.
    std::int32_t least = std::numeric_limits<std::int32_t>::max(), most = kNoDecimal;
    for (std::size_t s = 0; s < n; ++s) {
      const std::int32_t k = cat.alive[s] != 0 ? col.fixed[s] : kNoDecimal;
      least = std::min(least, k == kNoDecimal ? std::numeric_limits<std::int32_t>::max() : k);
      most = std::max(most, k);
    }
    if (most == kNoDecimal) return {lo, hi};
    return {least / kTenTo[col.places], most / kTenTo[col.places]};
  }
  if (col.coded()) {
    // The smallest and largest live code, in one vectorised pass.
    std::uint8_t least = 0xFF, most = 0;
    for (std::size_t s = 0; s < n; ++s) {
      const std::uint8_t k = cat.alive[s] != 0 ? col.small[s] : 0;
      least = std::min<std::uint8_t>(least, k == 0 ? 0xFF : k);
      most = std::max(most, k);
    }
    if (most == 0) return {lo, hi};
    return {col.levels[least], col.levels[most]};
  }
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

Catalog::Catalog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Catalog::Catalog(Catalog&&) noexcept = default;
Catalog& Catalog::operator=(Catalog&&) noexcept = default;
Catalog::~Catalog() = default;

Result<Catalog> Catalog::New(std::span<const Attribute> attrs) {
  auto impl = std::make_unique<Impl>();
  impl->order.reserve(attrs.size());
  for (const Attribute& a : attrs) {
    if (impl->cols.contains(a.Name)) return Fail("duplicate attribute " + quote(a.Name));
    impl->cols.emplace(a.Name, impl->order.size());
    column col;
    col.attr = a;
    if (a.Kind == KindNumeric) col.levels = {kNaN};
    impl->order.push_back(std::move(col));
  }
  return Catalog(std::move(impl));
}

std::int64_t Catalog::Len() const { return impl_->live; }
std::int64_t Catalog::Slots() const { return static_cast<std::int64_t>(impl_->alive.size()); }
bool Catalog::Alive(std::int64_t slot) const {
  return slot >= 0 && slot < Slots() && impl_->alive[static_cast<std::size_t>(slot)] != 0;
}

namespace {

// Converts the cells of row for c's columns into the per-thread scratch:
// every cell, or those with only[i] set when only is not empty.
Result<std::vector<value>*> convertRow(const Catalog::Impl& c, const Row& row,
                                       std::span<const char> only = {}) {
  thread_local std::vector<value> vals;
  const std::size_t ncols = c.order.size();
  if (row.Columns() != ncols) return std::unexpected(wrongWidth(row, ncols));
  vals.resize(ncols);
  for (std::size_t i = 0; i < ncols; ++i) {
    if (!only.empty() && !only[i]) continue;
    if (!convertCell(c.order[i], row, i, vals[i])) return std::unexpected(wrongKind(c.order[i], row, i));
  }
  return &vals;
}

// Overwrites the slot's values in the columns selected as for convertRow.
void overwrite(Catalog::Impl& c, std::size_t slot, const std::vector<value>& vals,
               std::span<const char> only = {}) {
  for (std::size_t i = 0; i < c.order.size(); ++i) {
    if (!only.empty() && !only[i]) continue;
    forget(c.order[i], slot);
    store(c.order[i], slot, vals[i]);
  }
}

// The row of an item by name: one cell per column, nothing where the item
// names no value (the last entry wins for a repeated key). named, when
// given, gets one flag per column for the columns the item names.
Status itemRow(const Catalog::Impl& c, const Item& item, Row& row, std::vector<char>* named) {
  const std::size_t ncols = c.order.size();
  row.Reset(ncols);
  if (named) named->assign(ncols, 0);
  // The service lists every attribute in declaration order: match names by
  // position first and hash only when that fails.
  bool inOrder = item.size() == ncols;
  for (std::size_t i = 0; inOrder && i < ncols; ++i) inOrder = item[i].first == c.order[i].name();
  if (inOrder) {
    for (std::size_t i = 0; i < ncols; ++i) row.Put(i, item[i].second);
    if (named) named->assign(ncols, 1);
    return {};
  }
  // Every key is checked before any value is looked at.
  for (const auto& entry : item)
    if (!c.cols.contains(entry.first)) return Fail("unknown attribute " + quote(entry.first));
  for (const auto& [name, v] : item) {
    const std::size_t i = c.cols.find(name)->second;
    row.Put(i, v);
    if (named) (*named)[i] = 1;
  }
  return {};
}

// Per-thread scratch for the writes by name: once a thread has written an
// item, the next one allocates nothing. The catalog's owner runs one write
// at a time, and the writes do not re-enter themselves.
Row& itemScratch() {
  thread_local Row row;
  return row;
}

}  // namespace

void Row::Put(std::size_t col, const Value& v) {
  std::visit(
      [&]<class T>(const T& x) {
        if constexpr (std::is_same_v<T, std::monostate>) {
          Nothing(col);
        } else if constexpr (std::is_same_v<T, std::string>) {
          Text(col, x);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          Set(col);
          for (const std::string& m : x) Member(m);
        } else if constexpr (std::is_same_v<T, bool>) {
          Num(col, x ? 1 : 0);
        } else {
          Num(col, static_cast<double>(x));
        }
      },
      v);
  cells_[col].from = static_cast<std::uint8_t>(v.index());
}

std::string_view Row::TypeOf(std::size_t col) const {
  // The names of the alternatives of Value as the service's messages give
  // them to clients: part of the wire format, so they stay as they are.
  static constexpr std::string_view kNames[] = {"nil",    "float64", "float32", "int32",  "int64",
                                                "uint32", "uint64",  "bool",    "string", "[]string"};
  return kNames[cells_[col].from];
}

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
  auto vals = convertRow(*impl_, row);
  if (!vals) return std::unexpected(vals.error());
  overwrite(*impl_, static_cast<std::size_t>(slot), **vals);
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
        if (const double x = col.numAt(s); !std::isnan(x)) out.Num(i, x);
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

Result<std::int32_t> Catalog::Add(const Item& item) {
  Row& row = itemScratch();
  if (auto st = itemRow(*impl_, item, row, nullptr); !st) return std::unexpected(st.error());
  return AddRow(row);
}

Status Catalog::Update(std::int64_t slot, const Item& item) {
  if (!Alive(slot)) return Fail(noItem(slot));
  thread_local std::vector<char> named;
  Row& row = itemScratch();
  if (auto st = itemRow(*impl_, item, row, &named); !st) return st;
  auto vals = convertRow(*impl_, row, named);
  if (!vals) return std::unexpected(vals.error());
  overwrite(*impl_, static_cast<std::size_t>(slot), **vals, named);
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
  Row& row = itemScratch();
  if (!ReadRow(slot, row)) return std::nullopt;
  Item out;
  for (std::size_t i = 0; i < row.Columns(); ++i) {
    if (!row.Present(i)) continue;
    const std::string& name = impl_->order[i].name();
    switch (row.KindOf(i)) {
      case KindNumeric: out.emplace_back(name, row.NumOf(i)); break;
      case KindText: out.emplace_back(name, std::string(row.TextOf(i))); break;
      case KindSet: {
        const auto members = row.MembersOf(i);
        out.emplace_back(name, std::vector<std::string>(members.begin(), members.end()));
        break;
      }
    }
  }
  return out;
}

void Catalog::Settle() {
  // Filled arrays are scanned by every query: huge pages spare the TLB
  // misses there, and the kernel now merges their small pages in the
  // background instead of a writer waiting for each huge page to fault in.
  adviseHuge(impl_->alive);
  for (column& col : impl_->order) {
    adviseHuge(col.num);
    adviseHuge(col.small);
    adviseHuge(col.fixed);
    col.codes.adviseHuge();
    adviseHuge(col.sets);
    col.bits.adviseHuge();
    adviseHuge(col.members);
  }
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
      case KindNumeric:
        switch (col.form) {
          case numForm::levels: col.small.reserve(slots); break;
          case numForm::decimal: col.fixed.reserve(slots); break;
          case numForm::plain: col.num.reserve(slots); break;
        }
        break;
      case KindText: col.codes.reserve(slots); break;
      case KindSet:
        col.sets.reserve(slots);
        col.bits.reserve(slots);
        break;
    }
  }
}

void Catalog::LoadNum(std::size_t col, double x) {
  column& c = impl_->order[col];
  const std::size_t slot = c.numSize();
  grow(c, slot);
  storeNum(c, slot, x);
}

void Catalog::LoadText(std::size_t col, std::string_view s) {
  column& c = impl_->order[col];
  c.codes.push_back(s.empty() ? 0 : code(c, s));
}

void Catalog::LoadSet(std::size_t col) {
  column& c = impl_->order[col];
  c.sets.push_back(setRef{static_cast<std::uint32_t>(c.members.size()), 0});
  c.bits.push_back(0);
}

void Catalog::LoadMember(std::size_t col, std::string_view s) {
  column& c = impl_->order[col];
  setRef& r = c.sets.back();
  const std::uint32_t k = code(c, s);
  // Lists come deduplicated from the writer; a repeat costs a scan of the
  // list so far, which is short.
  const auto begin = c.members.begin() + r.off;
  if (std::find(begin, c.members.end(), k) != c.members.end()) return;
  c.members.push_back(k);
  ++r.len;
  const std::size_t slot = c.bits.size() - 1;
  c.bits.set(slot, c.bits[slot] | memberBit(k));
}

void Catalog::LoadNull(std::size_t col, std::size_t slot, bool null) {
  column& c = impl_->order[col];
  if (c.kind() == KindText) {
    // A present "" was loaded as missing: only the flag tells it apart.
    if (null) c.codes.set(slot, 0);
    else if (c.codes[slot] == 0) c.codes.set(slot, code(c, ""));
  } else if (c.kind() == KindSet && null && c.sets[slot].len != kAbsent) {
    c.garbage += c.sets[slot].len;
    c.sets[slot] = setRef{};
    c.bits.set(slot, kNoSet);
  }
}

std::size_t Catalog::Loaded(std::size_t col) const {
  const column& c = impl_->order[col];
  switch (c.kind()) {
    case KindNumeric: return c.numSize();
    case KindText: return c.codes.size();
    case KindSet: return c.sets.size();
  }
  return 0;
}

Status Catalog::FinishLoad(std::size_t n) {
  Impl& c = *impl_;
  if (!c.alive.empty()) return Fail("load into a catalog that holds items");
  for (std::size_t i = 0; i < c.order.size(); ++i) {
    if (Loaded(i) != n) {
      return Fail("attribute " + quote(c.order[i].name()) + ": " + std::to_string(Loaded(i)) +
                  " values for " + std::to_string(n) + " items");
    }
    c.order[i].dirty = c.order[i].kind() == KindNumeric;  // bounds by Settle's scan
  }
  c.alive.assign(n, 1);
  c.live = static_cast<std::int64_t>(n);
  return {};
}

std::size_t Catalog::Columns() const { return impl_->order.size(); }
const Attribute& Catalog::Attr(std::size_t col) const { return impl_->order[col].attr; }

double Catalog::Num(std::size_t col, std::int64_t slot) const {
  const column& c = impl_->order[col];
  if (slot < 0 || static_cast<std::size_t>(slot) >= c.numSize()) return kNaN;
  return c.numAt(static_cast<std::size_t>(slot));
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
    n += c.num.capacity() * sizeof(double) + c.small.capacity() + c.levels.capacity() * sizeof(double) +
         c.fixed.capacity() * sizeof(std::int32_t) +
         c.codes.capacityBytes() +
         c.sets.capacity() * sizeof(setRef) + c.bits.capacityBytes() +
         c.members.capacity() * sizeof(std::uint32_t);
    for (const std::string& s : c.dict) n += sizeof(std::string) + s.capacity() + 16;
  }
  return n;
}

}  // namespace resk
