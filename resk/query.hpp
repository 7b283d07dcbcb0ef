#pragma once

// Queries: compiled constraints over a catalog with its live items grouped
// by violation mask, and the relaxations computed from those groups.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "resk/analyze.hpp"
#include "resk/catalog.hpp"
#include "resk/compiled.hpp"
#include "resk/constraint.hpp"
#include "resk/error.hpp"
#include "resk/internal.hpp"
#include "resk/parallel.hpp"
#include "resk/search.hpp"

namespace resk {

inline constexpr int kMaxConstraints = 64;
// Conflicts from which a catalog of kParallelSlots or more turns them into
// answers in parallel.
inline constexpr std::size_t kSharedConflicts = 16;
// Queries of at most this many constraints group through a table indexed by
// the mask itself; wider ones through a hash table.
inline constexpr std::size_t kDirectBits = 12;
// Combinations of bounds listed per relaxation.
inline constexpr std::int64_t kMaxPareto = 5;
// Work units (items visited by a sweep) for the sweeps of one relaxation's
// search of combinations of more than two bounds, besides sorting its items:
// the search stops when they run out and keeps the combinations it has
// shown minimal.
inline constexpr std::int64_t kParetoWork = 4'000'000;
// The work units of one relaxation's search of combinations of its bounds
// over its items: a sort of them per bound and one more (two bounds take no
// more), and kParetoWork with more than two.
inline std::int64_t paretoWork(std::int64_t bounds, std::int64_t items) {
  const auto sort = items * static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(items)));
  return (bounds + 1) * sort + (bounds > 2 ? kParetoWork : 0);
}

// Positions by violation mask: open addressing on the mask in one array of
// cells (a look-up touches one cache line), at most half full. Lighter than
// a node-based map for the tens of thousands of groups of a wide query.
class maskIndex {
 public:
  static constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  struct cell {
    std::uint64_t first = 0;
    std::size_t second = kFree;  // the position; kFree marks a free cell
  };

  // The position of m, and whether it was absent: then it gets next.
  std::pair<std::size_t, bool> try_emplace(std::uint64_t m, std::size_t next) {
    if ((size_ + 1) * 2 > cells_.size()) grow();
    for (std::size_t h = slot(m);; h = (h + 1) & (cells_.size() - 1)) {
      cell& c = cells_[h];
      if (c.second == kFree) {
        c = {m, next};
        ++size_;
        return {next, true};
      }
      if (c.first == m) return {c.second, false};
    }
  }
  // The cell of m, or end() when m is absent.
  [[nodiscard]] const cell* find(std::uint64_t m) const {
    if (cells_.empty()) return end();
    for (std::size_t h = slot(m);; h = (h + 1) & (cells_.size() - 1)) {
      const cell& c = cells_[h];
      if (c.second == kFree) return end();
      if (c.first == m) return &c;
    }
  }
  [[nodiscard]] const cell* end() const { return nullptr; }
  // Starts fetching the cell where a look-up of m begins.
  void prefetch(std::uint64_t m) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[slot(m)]);
  }
  // The position of m, which must be present.
  [[nodiscard]] std::size_t at(std::uint64_t m) const { return find(m)->second; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  void clear() {
    cells_.clear();
    size_ = 0;
  }
  // Room for n masks without growing.
  void reserve(std::size_t n);

 private:
  [[nodiscard]] std::size_t slot(std::uint64_t m) const { return (m * 0x9E3779B97F4A7C15ull) >> shift_; }
  void grow() { reserve(std::max<std::size_t>(32, size_ * 2)); }

  std::vector<cell> cells_;  // a power of two of them, or none
  std::size_t size_ = 0;
  int shift_ = 64;
};

// The live items sharing one violation mask, ascending slot numbers.
struct group {
  std::uint64_t mask = 0;
  std::int64_t size = 0;                // live items in the group
  std::span<const std::int32_t> items;  // into the query's item arena, once listed
};

// A compiled constraint list over one catalog with the live items grouped by
// the set of constraints each violates. Valid while the catalog is unchanged.
// Its methods are defined by concern: building and grouping in query.cpp,
// the answer's relaxations and conflicts in answer.cpp, the optional extras
// (counts without each constraint, previews, member relaxations, Pareto
// combinations, why-not) in extras.cpp.
struct Query {
  const Catalog::Impl* cat = nullptr;  // not owned
  std::vector<compiled> cs;            // constraint i owns bit i
  std::vector<group> glist;            // groups by lowest slot

  // --- building and grouping (query.cpp) ---

  // The groups' masks, order and sizes, and for each slot its group, kept
  // until list. chunks 0 picks the number of parallel chunks from the slot
  // count and the processors; a positive value forces it.
  void regroup(int chunks = 0);
  // After regroup: fills in the items of the groups g with want[g] set, or
  // of every group when want is empty. The others keep empty lists.
  void list(const std::vector<char>& want);
  // The number of live items that violate no constraint, found by marking
  // alone, without grouping (in parallel chunks as regroup would use).
  // Leaves the groups as they are; for more than kDirectBits constraints it
  // keeps every slot's mask, which the next regroup uses instead of marking.
  [[nodiscard]] std::int64_t quickMatching(int chunks = 0);
  // The position in glist of the group of mask m, or maskIndex::kFree when
  // no item has it. Apart from the matching items' group, the index it
  // reads is made on first use, so the first call must not race another.
  [[nodiscard]] std::size_t groupOf(std::uint64_t m) const;
  // The groups violating each constraint, a bit per position in glist: for
  // constraint i, words i * W .. i * W + W - 1 of W = ceil(groups / 64).
  // Made on first use.
  const std::vector<std::uint64_t>& violators() const;

  // --- the answer: relaxations and conflicts (answer.cpp) ---

  // Explains the query; see Catalog::Analyze. After regroup, lists the
  // groups that the relaxations and conflicts found read.
  [[nodiscard]] Result<Analysis> Analyze(const Options& opt);
  // Whether the slot's value meets a bound v of constraint i (x <= v for <=,
  // else x >= v); a missing value never does.
  [[nodiscard]] bool meets(int i, std::int64_t slot, double v) const;
  // The tightest bound of constraint i that f of the items in groups passing
  // test meet; not ok when too few values or when it equals the column's
  // extreme value.
  [[nodiscard]] std::pair<double, bool> bound(int i, const std::function<bool(std::uint64_t)>& test,
                                              std::int64_t f) const;
  // The cost of moving constraint i's bound to v, a fraction of the range.
  [[nodiscard]] double adaptCost(int i, double v) const;
  [[nodiscard]] Relaxation relaxation(int i, double v, bool adapt) const;
  // The global relaxations of a minimal relaxation set s.
  [[nodiscard]] std::vector<GlobalRelaxation> globalRelaxations(std::uint64_t s, std::int64_t f) const;
  // A minimal conflict c with one local relaxation per member.
  [[nodiscard]] Conflict conflict(std::uint64_t c, std::int64_t f) const;
  // conflict of each of the minimal conflicts K, in order, into out.
  void conflicts(std::span<const std::uint64_t> K, std::int64_t f, std::vector<Conflict>& out) const;

  // --- the optional extras (extras.cpp), as asked by the options of the
  // running analysis (see Options) ---

  // The set of constraints that the item in slot violates.
  [[nodiscard]] std::uint64_t violations(std::int64_t slot) const;
  // Why each item in slots does not match, and what admits it, in order;
  // the changes' counts are taken in one pass over the groups.
  [[nodiscard]] std::vector<WhyNot> whyNots(std::span<const std::int64_t> slots) const;
  // Each constraint's count of items meeting every other one.
  [[nodiscard]] std::vector<std::int64_t> withoutCounts() const;
  // The list constraints among the cleared members of s (a adapted to v,
  // a < 0: none) eased member by member, over in, the groups within s.
  [[nodiscard]] std::vector<MemberRelaxation> memberRelaxations(std::uint64_t s, std::int64_t a, double v,
                                                                std::span<const group* const> in,
                                                                std::int64_t f) const;
  // The Pareto-minimal combinations of bounds of s's adaptable members (a
  // bound may clear; non-adaptable members do) that adapt two bounds or more
  // and let f items of in match, cheapest first, at most kMaxPareto.
  [[nodiscard]] std::vector<GlobalRelaxation> paretoRelaxations(std::uint64_t s,
                                                                std::span<const group* const> in,
                                                                std::int64_t f) const;

 private:
  // Grouping (query.cpp).
  // The groups whose masks lie within s, in glist order: only groups with no
  // more members than s can, so only those are looked at.
  void within(std::uint64_t s, std::vector<const group*>& out) const;
  // Fills bySize_, sizeMasks_ and sizeStart_ for the current groups.
  void sortBySize() const;
  // The groups that violate no member of s, as a bit per position in glist:
  // a word of 64 groups at a time, from violators().
  void meetingBits(std::uint64_t s, std::vector<std::uint64_t>& bits) const;

  // The answer (answer.cpp).
  [[nodiscard]] std::pair<double, double> colBounds(int i) const;
  // Constraint i's cost multiplier in the running analysis.
  [[nodiscard]] double weight(int i) const;
  [[nodiscard]] bool locked(std::int64_t i) const { return ((opt_.Locked >> i) & 1) != 0; }
  // bound over the items of the given groups.
  [[nodiscard]] std::pair<double, bool> boundIn(int i, std::span<const group* const> gs, std::int64_t f) const;
  // Groups within the set within that share a member with meets (any group
  // within it when meets is 0).
  struct reach {
    std::uint64_t within = 0;
    std::uint64_t meets = 0;
  };
  // Lists the groups that the relaxations of the sets R and the conflicts K
  // read, and those that more reaches (after regroup; nothing when every
  // group's items are listed already).
  void listFor(std::span<const std::uint64_t> R, std::span<const std::uint64_t> K,
               std::span<const reach> more);
  // The work of turning a relaxation set s (relaxes) or a conflict s into the
  // answer's entries, in the search's units (charged to partial answers).
  [[nodiscard]] std::int64_t buildWork(std::uint64_t s, bool relaxes) const;
  // Finds the relaxation sets R and conflicts K (step by step, into R and K
  // as found); the error when the budget ran out.
  [[nodiscard]] Status findSets(std::int64_t f, std::int64_t maxSize, budget& b, std::vector<std::uint64_t>& R,
                                std::vector<std::uint64_t>& K) const;

  // The extras (extras.cpp).
  // Up to opt_.Preview slots, ascending, of the items of gs (meeting the
  // bound v of constraint a when a >= 0).
  [[nodiscard]] std::vector<std::int32_t> preview(std::span<const group* const> gs, std::int64_t a,
                                                  double v) const;
  // The bounds among v, the constraints the item in slot violates, that its
  // why-not change moves to its values: the adaptable ones it has a value for.
  [[nodiscard]] std::uint64_t movedBounds(std::int64_t slot, std::uint64_t v) const;

  Options opt_;  // of the last analysis; the defaults before one

  struct grouping;
  std::shared_ptr<grouping> work_;  // from regroup until list
  slotBuffer arena_;                // the items of every group, group after group
  slotBuffer marked_;               // every slot's mask from quickMatching, until regroup
  std::size_t matching_ = maskIndex::kFree;  // position of mask 0 in glist
  mutable maskIndex groups_;                 // mask -> position in glist, made on first use
  // Exact bounds per constraint's column, read once per query.
  mutable std::vector<std::optional<std::pair<double, double>>> bounds_;
  std::vector<std::uint64_t> masks_;  // glist[g].mask at g, for scans of the masks alone
  // Positions in glist ordered by the size of the mask (glist order within a
  // size), and where each size starts; made on first use.
  mutable std::vector<std::uint32_t> bySize_;
  mutable std::vector<std::uint64_t> sizeMasks_;  // glist[bySize_[k]].mask at k
  mutable std::vector<std::size_t> sizeStart_;
  // Per constraint, a bit per position in glist set where the group violates
  // it (constraint i's words from i * words); made on first use.
  mutable std::vector<std::uint64_t> violators_;
};

// Whether a constraint may be relaxed by moving its threshold.
bool adaptable(const Constraint& c, Kind kind);

// Validates and compiles the constraints, without grouping the live items:
// regroup (or quickMatching) comes next.
Result<Query> compileQuery(const Catalog& cat, std::span<const Constraint> cs);

// Wraps a search failure for the caller, keeping its identity.
Error tooComplex(const Error& err);

}  // namespace resk
