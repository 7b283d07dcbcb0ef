#pragma once

// Internal layout of the catalog's columns. Shared by the catalog, the
// compiled tests and the query; not part of the public API.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resk/bigalloc.hpp"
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

// A set value's member word: each member code k sets memberBit(k), so codes
// 63 apart share a bit; an absent list is kNoSet alone, which no member sets.
inline constexpr std::uint64_t kNoSet = std::uint64_t{1} << 63;
inline std::uint64_t memberBit(std::uint32_t code) { return std::uint64_t{1} << ((code - 1) % 63); }

struct stringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A cheap hash for dictionary strings, which are mostly short: eight bytes
// per multiply.
inline std::uint64_t hashString(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = s.size() * kMul;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  // The last 0-7 bytes by fixed-size loads (a copy of variable size is a
  // library call); the length is mixed in already.
  std::uint64_t w = 0;
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = (std::uint64_t{a} << 32) | b;
  } else if (n > 0) {
    w = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
  }
  h = (h ^ w) * kMul;
  return h ^ (h >> 32);
}

// Whether the n bytes at p and q (sizeof(W) <= n <= 2 * sizeof(W)) are the
// same, by one load of W from each end of each.
template <class W>
bool sameEnds(const char* p, const char* q, std::size_t n) {
  W x0, x1, y0, y1;
  std::memcpy(&x0, p, sizeof(W));
  std::memcpy(&x1, p + n - sizeof(W), sizeof(W));
  std::memcpy(&y0, q, sizeof(W));
  std::memcpy(&y1, q + n - sizeof(W), sizeof(W));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether a and b hold the same bytes. Dictionary strings are mostly a few
// bytes long: loads from each end compare them without the call to memcmp,
// reading nothing outside either string.
inline bool sameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) return sameEnds<std::uint64_t>(p, q, n);
  if (n >= 4) return sameEnds<std::uint32_t>(p, q, n);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// The dictionary's index from string to code: open addressing over cells
// that hold a code with the high half of its string's hash, so that probes
// touch the strings only on a tag match. The strings themselves live in the
// dictionary; each code's full hash is kept for growing the table.
struct dictIndex {
  std::vector<std::uint64_t> cells;   // tag | code, or 0 for a free cell; size a power of two
  std::vector<std::uint64_t> hashes;  // hashes[k-1]: hash of the string with code k

  // The code of s (hash h) in dict, or 0.
  [[nodiscard]] std::uint32_t find(const std::vector<std::string>& dict, std::string_view s,
                                   std::uint64_t h) const {
    if (cells.empty()) return 0;
    const std::size_t mask = cells.size() - 1;
    const std::uint64_t tag = h & kTag;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t e = cells[i];
      if (e == 0) return 0;
      const auto c = static_cast<std::uint32_t>(e);
      if ((e & kTag) == tag && sameBytes(dict[c - 1], s)) return c;
    }
  }
  [[nodiscard]] std::uint32_t find(const std::vector<std::string>& dict, std::string_view s) const {
    return find(dict, s, hashString(s));
  }
  // Records code c (== hashes.size() + 1) with hash h; keeps the load at most a half.
  void add(std::uint32_t c, std::uint64_t h) {
    hashes.push_back(h);
    if (hashes.size() * 2 > cells.size()) {
      cells.assign(std::max<std::size_t>(16, cells.size() * 2), 0);
      for (std::uint32_t k = 1; k <= hashes.size(); ++k) place(k);
    } else {
      place(c);
    }
  }

 private:
  static constexpr std::uint64_t kTag = 0xFFFFFFFF00000000ull;

  void place(std::uint32_t c) {
    const std::uint64_t h = hashes[c - 1];
    const std::size_t mask = cells.size() - 1;
    std::size_t i = h & mask;
    while (cells[i] != 0) i = (i + 1) & mask;
    cells[i] = (h & kTag) | c;
  }
};

// Per-slot words kept in the narrow type N until a value that N cannot hold
// arrives, and in the wide type W from then on. Values go in and out as W;
// Form says which fit N and converts them (fits, narrow, widen).
template <class N, class W, class Form>
class narrowVector {
 public:
  [[nodiscard]] W operator[](std::size_t s) const { return wide_ ? w_[s] : Form::widen(n_[s]); }
  void set(std::size_t s, W v) {
    if (!wide_ && !Form::fits(v)) widen();
    if (wide_) w_[s] = v;
    else n_[s] = Form::narrow(v);
  }
  void push_back(W v) {
    if (!wide_ && !Form::fits(v)) widen();
    if (wide_) w_.push_back(v);
    else n_.push_back(Form::narrow(v));
  }
  // Makes the array n long; new slots get v.
  void resize(std::size_t n, W v) {
    if (!wide_ && !Form::fits(v)) widen();
    if (wide_) w_.resize(n, v);
    else n_.resize(n, Form::narrow(v));
  }
  void reserve(std::size_t n) {
    if (wide_) w_.reserve(n);
    else n_.reserve(n);
  }
  [[nodiscard]] std::size_t size() const { return wide_ ? w_.size() : n_.size(); }
  [[nodiscard]] std::size_t width() const { return wide_ ? sizeof(W) : sizeof(N); }  // bytes per slot
  [[nodiscard]] std::size_t capacityBytes() const { return wide_ ? w_.capacity() * sizeof(W) : n_.capacity() * sizeof(N); }
  void adviseHuge() {
    resk::adviseHuge(n_);
    resk::adviseHuge(w_);
  }
  // fn(words) with a pointer to the word of slot 0 in its current type.
  template <class Fn>
  decltype(auto) visit(Fn&& fn) const {
    if (wide_) return fn(static_cast<const W*>(w_.data()));
    return fn(static_cast<const N*>(n_.data()));
  }

 private:
  void widen() {
    w_.reserve(n_.capacity());
    w_.resize(n_.size());
    for (std::size_t s = 0; s < n_.size(); ++s) w_[s] = Form::widen(n_[s]);
    n_ = bigVector<N>();
    wide_ = true;
  }
  bigVector<N> n_;
  bigVector<W> w_;
  bool wide_ = false;
};

// Dictionary codes by slot, a byte each while every code fits in one: most
// text attributes have a few dozen values, and every query that tests one
// reads its codes.
struct byteCodes {
  static bool fits(std::uint32_t c) { return c <= 0xFF; }
  static std::uint8_t narrow(std::uint32_t c) { return static_cast<std::uint8_t>(c); }
  static std::uint32_t widen(std::uint8_t c) { return c; }
};
using codeVector = narrowVector<std::uint8_t, std::uint32_t, byteCodes>;

// Set member words by slot, 32 bits each while the dictionary has at most
// 31 strings (the common case of a feature list): codes up to 31 set the
// same bits in both widths, and an absent list is the top bit of either.
struct halfWords {
  static constexpr std::uint32_t kNoSet32 = std::uint32_t{1} << 31;
  static bool fits(std::uint64_t w) { return ((w & ~kNoSet) >> 31) == 0; }
  static std::uint32_t narrow(std::uint64_t w) {
    return static_cast<std::uint32_t>(w & ~kNoSet) | ((w & kNoSet) != 0 ? kNoSet32 : 0);
  }
  static std::uint64_t widen(std::uint32_t w) { return (w & ~kNoSet32) | ((w & kNoSet32) != 0 ? kNoSet : 0); }
};
using memberWords = narrowVector<std::uint32_t, std::uint64_t, halfWords>;

// The most distinct values a numeric column holds as level codes.
inline constexpr std::size_t kMaxLevels = 255;
// Decimal numbers: a missing value, and the most decimal places kept.
inline constexpr std::int32_t kNoDecimal = std::numeric_limits<std::int32_t>::min();
inline constexpr int kMaxPlaces = 4;
inline constexpr double kTenTo[kMaxPlaces + 1] = {1, 10, 100, 1000, 10000};
// The value of decimal number k at scale 10^places (NaN for kNoDecimal).
inline double decimalValue(std::int32_t k, double scale) { return k == kNoDecimal ? kNaN : k / scale; }

// The forms a numeric column holds its values in, narrowest first; a column
// only ever moves to a wider one.
enum class numForm : std::uint8_t {
  // A byte per slot: 0 for missing, k for levels[k], the k-th smallest
  // distinct value the column has held. Codes keep the values' order, so a
  // bound compares codes.
  levels,
  // 32 bits per slot: k for the value k / 10^places (kNoDecimal: missing),
  // for prices and measures with a few decimal places, too many distinct
  // values for levels. Again a bound compares integers.
  decimal,
  // A double per slot, NaN for missing.
  plain,
};

// One attribute's values, one entry per slot in the array of its kind.
// Numeric columns start as levels and widen as their values demand; a query
// reads a byte or four per slot of them where a double costs eight.
struct column {
  Attribute attr;                  // name and kind
  numForm form = numForm::levels;  // numeric: which of the arrays below holds the values
  bigVector<double> num;           // plain: NaN when missing
  bigVector<std::uint8_t> small;   // levels: the codes
  std::vector<double> levels;      // levels: NaN, then the levels ascending (-0 before 0)
  // levels: recent look-ups of a value's code, by a hash of its bits (a
  // search of the levels mispredicts at every step); emptied when codes move.
  struct levelHit {
    std::uint64_t bits = 0;
    std::uint8_t code = 0;  // 0: none
  };
  std::vector<levelHit> levelCache;
  bigVector<std::int32_t> fixed;   // decimal: the numbers times 10^places
  int places = 0;                  // decimal: places kept
  // Bumped whenever the meaning of a stored number changes (a level added
  // below others, places added, a wider form): tests made for an older one
  // must not compare stored numbers.
  std::uint32_t numEpoch = 0;
  codeVector codes;                // text: 0 missing, k is dict[k-1]
  bigVector<setRef> sets;          // set: slices of members
  memberWords bits;                // set: each slot's member word, kept with sets
  // Set member codes of every slot, one contiguous pool. Lists that were
  // overwritten leave garbage behind, counted here and compacted away once it
  // outweighs the live lists.
  bigVector<std::uint32_t> members;
  std::size_t garbage = 0;
  std::vector<std::string> dict;  // append-only; code k is dict[k-1]
  dictIndex dictIdx;               // string -> code
  double lo = kInf;    // numeric: smallest live value (exact unless dirty)
  double hi = -kInf;   // numeric: largest live value (exact unless dirty)
  bool dirty = false;  // lo/hi may be too wide

  [[nodiscard]] const std::string& name() const { return attr.Name; }
  [[nodiscard]] Kind kind() const { return attr.Kind; }
  // Numeric: whether the values are held as level codes.
  [[nodiscard]] bool coded() const { return form == numForm::levels; }
  // Numeric: the value in slot (NaN when missing) and the slots held.
  [[nodiscard]] double numAt(std::size_t slot) const {
    switch (form) {
      case numForm::levels: return levels[small[slot]];
      case numForm::decimal: return decimalValue(fixed[slot], kTenTo[places]);
      case numForm::plain: break;
    }
    return num[slot];
  }
  [[nodiscard]] std::size_t numSize() const {
    switch (form) {
      case numForm::levels: return small.size();
      case numForm::decimal: return fixed.size();
      case numForm::plain: break;
    }
    return num.size();
  }
  // The members of a present set; call only when sets[slot].len != kAbsent.
  [[nodiscard]] std::span<const std::uint32_t> setOf(std::size_t slot) const {
    const setRef r = sets[slot];
    return {members.data() + r.off, r.len};
  }
};

// A numeric column's values by slot for loops that read many of them: the
// column's form is looked up once, not per value.
struct numView {
  const double* num = nullptr;          // plain values, or null
  const std::uint8_t* small = nullptr;  // or level codes
  const double* levels = nullptr;       // and their values
  const std::int32_t* fixed = nullptr;  // or decimal numbers
  double scale = 1;                     // and their 10^places
  explicit numView(const column& c) {
    switch (c.form) {
      case numForm::levels: small = c.small.data(), levels = c.levels.data(); break;
      case numForm::decimal: fixed = c.fixed.data(), scale = kTenTo[c.places]; break;
      case numForm::plain: num = c.num.data(); break;
    }
  }
  [[nodiscard]] double operator[](std::size_t s) const {
    if (num != nullptr) return num[s];
    if (small != nullptr) return levels[small[s]];
    return decimalValue(fixed[s], scale);
  }
  // Starts fetching slot s's value.
  void prefetch(std::size_t s) const {
    if (num != nullptr) __builtin_prefetch(num + s);
    else if (small != nullptr) __builtin_prefetch(small + s);
    else __builtin_prefetch(fixed + s);
  }
};

// An attribute value converted for one column. Only the member matching the
// column's kind is meaningful; the views borrow from the writer's row.
struct value {
  double num = kNaN;
  std::string_view str;
  std::span<const std::string_view> members;
  bool null = true;
};

struct Catalog::Impl {
  std::unordered_map<std::string, std::size_t, stringHash, std::equal_to<>> cols;  // name -> order index
  std::vector<column> order;        // declaration order; never resized after creation
  bigVector<std::uint8_t> alive;    // one per slot ever allocated
  std::int64_t live = 0;            // number of true entries of alive
  std::vector<std::int32_t> free;   // freed slots; the last one is reused first

  [[nodiscard]] const column* find(std::string_view name) const {
    auto it = cols.find(name);
    return it == cols.end() ? nullptr : &order[it->second];
  }
};

// Extends the column's array to cover slot with missing values.
void grow(column& col, std::size_t slot);
// The dictionary code of s, adding s when new.
std::uint32_t code(column& col, std::string_view s);
// Writes a converted value into a slot (widening numeric bounds).
void store(column& col, std::size_t slot, const value& v);
// Marks the numeric bounds stale when the slot's value lies on one.
void forget(column& col, std::size_t slot);
// The bounds of a numeric column by a full scan of the live slots.
std::pair<double, double> scanBounds(const Catalog::Impl& cat, const column& col);
// The exact bounds of a numeric column, without changing the catalog.
std::pair<double, double> bounds(const Catalog::Impl& cat, const column& col);

}  // namespace resk
