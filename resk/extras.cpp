// What an answer carries besides the relaxations and conflicts, for a front
// end to act on: counts without each constraint, previews of the items,
// list constraints eased member by member, bounds moved together,
// and why single items do not match.
#include <algorithm>
#include <bit>
#include <cmath>
#include <queue>
#include <unordered_map>

#include "resk/query.hpp"
#include "resk/kernels.hpp"

namespace resk {
namespace {

constexpr std::size_t kMaxRemovals = 10;  // removal sets listed per ALL OF
constexpr std::size_t kMaxAdditions = 5;  // values listed per IN or ANY OF
// Slots per step of the why-not counts: a step's values of two columns
// (512 KiB) stay in the core's cache while every group reads them.
constexpr std::int64_t kReadStep = 1 << 15;
// Work units for the search of one ALL OF's removal sets: the sets found
// when they run out are still minimal, the smallest ones first.
constexpr std::int64_t kRemovalWork = 1'000'000;

// The distinct strings of list, in the order of their first appearance.
std::vector<std::string> distinct(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

// The smallest sets of an ALL OF's targets whose removal admits enough of the
// items it keeps out (slots keptOut) to bring base items up to f. Items
// without a list stay out whatever is removed; removing every target is
// clearing, which the relaxation does already.
std::vector<MemberChange> removals(const compiled& t, std::int64_t base,
                                   std::span<const std::int32_t> keptOut, std::int64_t f) {
  if (t.targets.size() < 2 || t.targets.size() > 63) return {};
  const std::vector<std::string> targets = distinct(t.c.Texts);
  const column& col = *t.col;
  std::unordered_map<std::uint32_t, int> at;  // dictionary code -> target position
  for (std::size_t j = 0; j < targets.size(); ++j)
    if (const std::uint32_t k = col.dictIdx.find(col.dict, targets[j]); k != 0) at.emplace(k, static_cast<int>(j));
  const std::uint64_t all = (std::uint64_t{1} << targets.size()) - 1;
  std::unordered_map<std::uint64_t, std::int64_t> missing;  // targets missed -> items
  for (std::int32_t s : keptOut) {
    if (col.sets[static_cast<std::size_t>(s)].len == kAbsent) continue;
    std::uint64_t held = 0;
    for (std::uint32_t k : col.setOf(static_cast<std::size_t>(s)))
      if (auto it = at.find(k); it != at.end()) held |= std::uint64_t{1} << it->second;
    ++missing[all & ~held];
  }
  // Only targets that some item misses can matter: the search runs over
  // those, renumbered from 0.
  std::uint64_t used = 0;
  for (const auto& [m, n] : missing) used |= m;
  const std::vector<std::int64_t> pos = indexes(used);
  auto squeeze = [&pos](std::uint64_t m) {
    std::uint64_t x = 0;
    for (std::size_t j = 0; j < pos.size(); ++j) x |= ((m >> pos[j]) & 1) << j;
    return x;
  };
  std::vector<std::pair<std::uint64_t, std::int64_t>> patterns;
  for (const auto& [m, n] : missing) patterns.emplace_back(squeeze(m), n);
  auto yield = [&](std::uint64_t d) {
    std::int64_t sum = base;
    for (const auto& [m, n] : patterns) sum += (m & ~d) == 0 ? n : 0;
    return sum;
  };
  const auto n = static_cast<int>(pos.size());
  const std::int64_t maxSize = std::min<std::int64_t>(n, static_cast<std::int64_t>(targets.size()) - 1);
  if (maxSize < 1) return {};
  budget b = newBudget(kRemovalWork);
  std::vector<std::uint64_t> sets;
  auto r = levelwise(n, maxSize, static_cast<std::int64_t>(patterns.size()), &b,
                     [&](std::uint64_t d) { return yield(d) >= f; }, &sets);
  if (r) sets = std::move(*r);
  if (sets.size() > kMaxRemovals) sets.resize(kMaxRemovals);
  std::vector<MemberChange> out;
  for (std::uint64_t d : sets) {
    MemberChange m;
    for (std::int64_t j : indexes(d)) m.Values.push_back(targets[static_cast<std::size_t>(pos[static_cast<std::size_t>(j)])]);
    m.Results = yield(d);
    out.push_back(std::move(m));
  }
  return out;
}

// The values that, added to an IN on text or an ANY OF, admit the most of
// the items it keeps out (slots keptOut), each with the items then yielded.
std::vector<MemberChange> additions(const compiled& t, std::int64_t base,
                                    std::span<const std::int32_t> keptOut) {
  const column& col = *t.col;
  std::unordered_map<std::uint32_t, std::int64_t> gain;  // dictionary code -> items admitted
  for (std::int32_t s : keptOut) {
    const auto slot = static_cast<std::size_t>(s);
    if (col.kind() == KindText) {
      if (const std::uint32_t k = col.codes[slot]; k != 0) ++gain[k];
      continue;
    }
    if (col.sets[slot].len == kAbsent) continue;
    for (std::uint32_t k : col.setOf(slot)) ++gain[k];
  }
  std::vector<std::pair<std::uint32_t, std::int64_t>> best(gain.begin(), gain.end());
  // Most items first; ties in dictionary order, the order values first came.
  std::sort(best.begin(), best.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  if (best.size() > kMaxAdditions) best.resize(kMaxAdditions);
  std::vector<MemberChange> out;
  for (const auto& [k, n] : best) out.push_back(MemberChange{{col.dict[k - 1]}, base + n});
  return out;
}

// keys[s] = sign * num[items[s]] for s < m: the values of a group's items
// as keys that grow as the bound loosens.
void gatherKeys(const numView& v, const std::int32_t* __restrict items, double sign, std::size_t m,
                double* __restrict keys) {
  if (v.num != nullptr) {
    const double* __restrict num = v.num;
    for (std::size_t s = 0; s < m; ++s) keys[s] = sign * num[items[s]];
    return;
  }
  if (v.small != nullptr) {
    const std::uint8_t* __restrict small = v.small;
    const double* __restrict levels = v.levels;
    for (std::size_t s = 0; s < m; ++s) keys[s] = sign * levels[small[items[s]]];
    return;
  }
  const std::int32_t* __restrict fixed = v.fixed;
  const double scale = v.scale;
  for (std::size_t s = 0; s < m; ++s) keys[s] = sign * decimalValue(fixed[items[s]], scale);
}

// Scratch for why-not counts, kept per thread so repeated analyses reuse
// warm pages: the bound keys of one group, and pass flags.
std::vector<double>& keyScratch() {
  thread_local std::vector<double> v;
  return v;
}
std::vector<std::uint64_t>& passScratch() {
  thread_local std::vector<std::uint64_t> v;
  return v;
}

// The groups a why-not count reads, and what it reads them for.
struct reader {
  std::size_t j;                 // the asked item, whose count this adds to
  std::vector<std::size_t> dim;  // positions among the group's columns of the bounds it moves
  std::vector<double> ts;        // and those bounds as keys
};
struct readGroup {
  std::span<const std::int32_t> items;
  std::vector<numView> num;  // the columns of the moved bounds it violates
  std::vector<double> sign;        // each column's key sign
  std::vector<reader> readers;
};

// Adds to out[j], for each asked item j, the items of rgs in slots [lo, hi)
// that pass its moved bounds. The groups are read side by side, one range of
// slots at a time, so that a range's values come into the cache once for all
// the groups.
void countReads(std::span<const readGroup> rgs, std::int64_t lo, std::int64_t hi, std::span<std::int64_t> out) {
  std::vector<double>& keys = keyScratch();
  std::vector<std::uint64_t>& pass = passScratch();
  std::vector<const double*> cols;
  std::vector<std::size_t> pos;  // each group's items read so far
  pos.reserve(rgs.size());
  for (const readGroup& rg : rgs)
    pos.push_back(static_cast<std::size_t>(std::lower_bound(rg.items.begin(), rg.items.end(), lo) - rg.items.begin()));
  for (std::int64_t b = lo; b < hi; b += kReadStep) {
    const std::int64_t e = std::min(hi, b + kReadStep);
    for (std::size_t g = 0; g < rgs.size(); ++g) {
      const readGroup& rg = rgs[g];
      const std::size_t p = pos[g];
      const auto it = rg.items.begin() + static_cast<std::ptrdiff_t>(p);
      const std::size_t m = static_cast<std::size_t>(std::lower_bound(it, rg.items.end(), e) - it);
      if (m == 0) continue;
      keys.resize(rg.num.size() * m);
      for (std::size_t d = 0; d < rg.num.size(); ++d)
        gatherKeys(rg.num[d], rg.items.data() + p, rg.sign[d], m, keys.data() + d * m);
      if (pass.size() < m) pass.resize(m);
      for (const reader& rd : rg.readers) {
        cols.clear();
        for (std::size_t d : rd.dim) cols.push_back(keys.data() + d * m);
        out[rd.j] += countPassing(cols, rd.ts, m, pass.data());
      }
      pos[g] = p + m;
    }
  }
}

// For each asked item (asked of them), the items of rgs that pass its moved
// bounds, over slots [0, slots): in parallel chunks of whole ranges for a
// large catalog, as the reads are bound by memory latency.
std::vector<std::int64_t> countReads(std::span<const readGroup> rgs, std::size_t asked, std::int64_t slots) {
  const int n = chunkCount(slots, 0);
  std::vector<std::vector<std::int64_t>> parts(static_cast<std::size_t>(n), std::vector<std::int64_t>(asked, 0));
  const std::int64_t ranges = (slots + kReadStep - 1) / kReadStep;
  runChunks(n, [&](int k) {
    const std::int64_t lo = ranges * k / n * kReadStep, hi = std::min(slots, ranges * (k + 1) / n * kReadStep);
    countReads(rgs, lo, hi, parts[static_cast<std::size_t>(k)]);
  });
  for (std::size_t k = 1; k < parts.size(); ++k)
    for (std::size_t j = 0; j < asked; ++j) parts[0][j] += parts[k][j];
  return std::move(parts[0]);
}

// The position of x in the ascending opt, which holds it: a search without
// branches, as the values come in no useful order.
std::uint32_t position(const std::vector<double>& opt, double x) {
  const double* base = opt.data();
  for (std::size_t len = opt.size(); len > 1;) {
    const std::size_t half = len / 2;
    base += base[half - 1] < x ? half : 0;
    len -= half;
  }
  return static_cast<std::uint32_t>(base - opt.data());
}

// The Pareto-minimal combinations of k bounds that admit f items. Item p is
// a point of ranks, rank[p * k + d] its position among bound d's options
// (tightest first), or clear[d] when only clearing the bound admits it (no
// value, or the column's extreme one). A combination of ranks admits the
// items it dominates; it is minimal when it admits f and no tighter one in
// any bound does.
struct paretoSearch {
  // Two bounds whose ranks span at most this many cells are counted in a
  // grid, for a staircase per loosening of a third bound without sorting.
  static constexpr std::size_t kMaxCells = 1 << 16;

  std::size_t k = 0;
  std::int64_t f = 0;
  std::vector<std::uint32_t> rank;
  std::vector<std::uint32_t> clear;
  std::int64_t work = 0;  // units left; below 0 the search stops

  [[nodiscard]] bool admits(const std::uint32_t* at, std::size_t p) const {
    for (std::size_t d = 0; d < k; ++d)
      if (rank[p * k + d] > at[d]) return false;
    return true;
  }
  [[nodiscard]] std::uint32_t at(std::uint32_t p, std::size_t d) const { return rank[p * k + d]; }

  // The staircase of minimal pairs of bounds d, d+1 over the item counts of
  // grid (cell a * nb + b: items of rank a in d and b in d+1): loosening d
  // step by step, d+1's tightest rank is the smallest whose items admitted
  // so far reach f; each drop of it is a step.
  std::vector<std::uint32_t> staircase(std::span<const std::int64_t> grid, std::size_t na, std::size_t nb) {
    work -= static_cast<std::int64_t>(grid.size());
    std::vector<std::uint32_t> out;
    std::vector<std::int64_t> below(nb, 0);  // items admitted so far, by rank in d+1
    std::size_t last = nb;
    for (std::size_t a = 0; a < na; ++a) {
      std::int64_t sum = 0;
      for (std::size_t b = 0; b < nb; ++b) below[b] += grid[a * nb + b];
      for (std::size_t b = 0; b < last; ++b) {
        if ((sum += below[b]) < f) continue;
        out.insert(out.end(), {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
        last = b;
        break;
      }
    }
    return out;
  }

  // The minimal combinations of bounds d..k-1 over the items pts, k - d ranks
  // each, one after another, in ascending order of their rank lists. When
  // the work runs out, those shown minimal before it did (the outermost
  // call only emits a combination once the fronts it compares are whole).
  std::vector<std::uint32_t> front(std::size_t d, std::vector<std::uint32_t> pts) {
    std::vector<std::uint32_t> out;
    const auto n = static_cast<std::int64_t>(pts.size());
    work -= n * std::bit_width(static_cast<std::uint64_t>(n));  // the sort
    if (n < f || work < 0) return out;
    std::sort(pts.begin(), pts.end(), [&](std::uint32_t x, std::uint32_t y) { return at(x, d) < at(y, d); });
    if (d + 2 == k) {
      std::priority_queue<std::uint32_t> smallest;  // the f smallest ranks of d+1 so far
      for (std::size_t i = 0; i < pts.size();) {
        const std::uint32_t v = at(pts[i], d);
        for (; i < pts.size() && at(pts[i], d) == v; ++i) {
          smallest.push(at(pts[i], d + 1));
          if (static_cast<std::int64_t>(smallest.size()) > f) smallest.pop();
        }
        if (static_cast<std::int64_t>(smallest.size()) < f) continue;
        if (out.empty() || smallest.top() < out.back()) out.insert(out.end(), {v, smallest.top()});
      }
      return out;
    }
    // Sweeping bound d: the rest's minimal combinations over the items that
    // rank v admits, less those that the next tighter rank admits already.
    // As the items grow, a combination that was minimal stays reaching, and
    // every newly minimal one is tighter than one of them, so the rest's
    // minimal combinations at the previous rank are exactly those that were
    // reached already.
    const std::size_t w = k - d - 1;
    auto less = [w](const std::uint32_t* x, const std::uint32_t* y) { return std::lexicographical_compare(x, x + w, y, y + w); };
    // With three bounds left over few ranks, the last two are counted in a
    // grid that each loosening of d adds its items to.
    const std::size_t na = d + 3 == k ? clear[d + 1] + 1 : 0, nb = d + 3 == k ? clear[d + 2] + 1 : 0;
    const bool grid = na > 0 && na * nb <= kMaxCells;
    std::vector<std::int64_t> cells(grid ? na * nb : 0, 0);
    std::vector<std::uint32_t> prev, cur, admitted;
    for (std::size_t i = 0; i < pts.size();) {
      const std::uint32_t v = at(pts[i], d);
      for (; i < pts.size() && at(pts[i], d) == v; ++i) {
        if (grid) ++cells[at(pts[i], d + 1) * nb + at(pts[i], d + 2)];
        else admitted.push_back(pts[i]);
      }
      cur = grid ? staircase(cells, na, nb) : front(d + 1, admitted);
      if (work < 0) return out;
      std::size_t q = 0;
      for (std::size_t c = 0; c < cur.size(); c += w) {
        while (q < prev.size() && less(prev.data() + q, cur.data() + c)) q += w;
        if (q < prev.size() && std::equal(cur.begin() + c, cur.begin() + c + w, prev.begin() + q)) continue;
        out.push_back(v);
        out.insert(out.end(), cur.begin() + c, cur.begin() + c + w);
      }
      work -= static_cast<std::int64_t>(cur.size() + prev.size());
      prev.swap(cur);
    }
    return out;
  }
};

}  // namespace

std::uint64_t Query::violations(std::int64_t slot) const {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < cs.size(); ++i)
    if (cs[i].violated(slot)) v |= std::uint64_t{1} << i;
  return v;
}

std::vector<std::int64_t> Query::withoutCounts() const {
  auto sizeOf = [this](std::uint64_t m) -> std::int64_t {
    const std::size_t g = groupOf(m);
    return g == maskIndex::kFree ? 0 : glist[g].size;
  };
  const std::int64_t matching = sizeOf(0);
  std::vector<std::int64_t> out;
  out.reserve(cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) out.push_back(matching + sizeOf(std::uint64_t{1} << i));
  return out;
}

std::vector<std::int32_t> Query::preview(std::span<const group* const> gs, std::int64_t a, double v) const {
  const auto k = static_cast<std::size_t>(opt_.Preview);
  std::vector<std::int32_t> out;
  // Each group's items ascend, so its first k that qualify are the only
  // ones that can be among the k smallest of all.
  for (const group* g : gs) {
    std::size_t taken = 0;
    for (auto it = g->items.begin(); it != g->items.end() && taken < k; ++it) {
      if (a >= 0 && !meets(static_cast<int>(a), *it, v)) continue;
      out.push_back(*it);
      ++taken;
    }
  }
  std::sort(out.begin(), out.end());
  if (out.size() > k) out.resize(k);
  return out;
}

std::uint64_t Query::movedBounds(std::int64_t slot, std::uint64_t v) const {
  std::uint64_t m = 0;
  for (std::int64_t i : indexes(v)) {
    const compiled& t = cs[static_cast<std::size_t>(i)];
    if (adaptable(t.c, t.col->kind()) && !std::isnan(t.col->numAt(static_cast<std::size_t>(slot))))
      m |= std::uint64_t{1} << i;
  }
  return m;
}

std::vector<WhyNot> Query::whyNots(std::span<const std::int64_t> slots) const {
  // A bound as a key that grows as the bound loosens: an item passes a bound
  // moved to t when its key is <= t (a missing value, NaN, never does).
  auto sign = [this](std::size_t i) { return cs[i].c.Op == OpLe ? 1.0 : -1.0; };
  const std::size_t n = cs.size();
  std::vector<WhyNot> out(slots.size());
  std::vector<std::uint64_t> moved(slots.size(), 0);  // bounds each change moves
  std::vector<double> to(slots.size() * n);          // their keys, n per slot
  // (group, asked) pairs whose count reads the group's items: the change
  // moves a bound that the group violates.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
  std::vector<const group*> in;
  for (std::size_t j = 0; j < slots.size(); ++j) {
    WhyNot& w = out[j];
    w.Slot = slots[j];
    const auto slot = static_cast<std::size_t>(slots[j]);
    const std::uint64_t v = violations(slots[j]);
    for (std::int64_t i : indexes(v)) {
      const compiled& t = cs[static_cast<std::size_t>(i)];
      double d = kNaN;
      if (adaptable(t.c, t.col->kind())) d = std::abs(t.col->numAt(slot) - t.c.Num);
      w.Violations.push_back(Violation{i, d});
    }
    if (v == 0 || (v & opt_.Locked) != 0) continue;
    // Bounds move exactly to the item's values; what cannot move is cleared.
    moved[j] = movedBounds(slots[j], v);
    GlobalRelaxation gr;
    for (const Violation& x : w.Violations) {
      const auto i = static_cast<std::size_t>(x.Constraint);
      const bool adapt = ((moved[j] >> i) & 1) != 0;
      const double at = adapt ? cs[i].col->numAt(slot) : 0;
      gr.Changes.push_back(relaxation(static_cast<int>(i), at, adapt));
      gr.Cost += gr.Changes.back().Cost;
      if (adapt) to[j * n + i] = sign(i) * at;
    }
    // An item that meets a bound meets it moved too: a group that violates
    // no moved bound counts whole.
    within(v, in);
    for (const group* g : in) {
      if ((g->mask & moved[j]) == 0) gr.Results += g->size;
      else reads.emplace_back(static_cast<std::uint32_t>(g - glist.data()), static_cast<std::uint32_t>(j));
    }
    w.Change = std::move(gr);
  }
  // Each group's keys are read once for all the changes that need them.
  std::sort(reads.begin(), reads.end());
  std::vector<readGroup> rgs;
  for (std::size_t r = 0; r < reads.size();) {
    const group& g = glist[reads[r].first];
    std::size_t e = r;
    std::uint64_t need = 0;
    for (; e < reads.size() && reads[e].first == reads[r].first; ++e) need |= moved[reads[e].second];
    need &= g.mask;
    readGroup rg;
    rg.items = g.items;
    for (std::int64_t c : indexes(need)) {
      rg.num.emplace_back(*cs[static_cast<std::size_t>(c)].col);
      rg.sign.push_back(sign(static_cast<std::size_t>(c)));
    }
    for (; r < e; ++r) {
      reader rd{reads[r].second, {}, {}};
      for (std::int64_t c : indexes(g.mask & moved[rd.j])) {
        rd.dim.push_back(static_cast<std::size_t>(popcount(need & ((std::uint64_t{1} << c) - 1))));
        rd.ts.push_back(to[rd.j * n + static_cast<std::size_t>(c)]);
      }
      rg.readers.push_back(std::move(rd));
    }
    rgs.push_back(std::move(rg));
  }
  const std::vector<std::int64_t> counts = countReads(rgs, slots.size(), static_cast<std::int64_t>(cat->alive.size()));
  for (std::size_t j = 0; j < slots.size(); ++j)
    if (out[j].Change) out[j].Change->Results += counts[j];
  return out;
}

std::vector<MemberRelaxation> Query::memberRelaxations(std::uint64_t s, std::int64_t a, double v,
                                                       std::span<const group* const> in, std::int64_t f) const {
  std::vector<MemberRelaxation> out;
  std::vector<std::int32_t> keptOut;
  for (std::int64_t c : indexes(s)) {
    if (c == a) continue;
    const compiled& t = cs[static_cast<std::size_t>(c)];
    const Kind kind = t.col->kind();
    const bool remove = kind == KindSet && t.c.Op == OpAllOf;
    const bool add = (kind == KindText && t.c.Op == OpIn) || (kind == KindSet && t.c.Op == OpAnyOf);
    if (!remove && !add) continue;
    // The relaxation's items that c, back in force, keeps, and those it keeps out.
    const std::uint64_t bit = std::uint64_t{1} << c;
    std::int64_t base = 0;
    keptOut.clear();
    for (const group* g : in) {
      if ((g->mask & bit) == 0 && a < 0) {
        base += g->size;
        continue;
      }
      for (std::int32_t slot : g->items) {
        if (a >= 0 && !meets(static_cast<int>(a), slot, v)) continue;
        if ((g->mask & bit) != 0) keptOut.push_back(slot);
        else ++base;
      }
    }
    MemberRelaxation m{c, remove, remove ? removals(t, base, keptOut, f) : additions(t, base, keptOut)};
    if (!m.Changes.empty()) out.push_back(std::move(m));
  }
  return out;
}

std::vector<GlobalRelaxation> Query::paretoRelaxations(std::uint64_t s, std::span<const group* const> in,
                                                       std::int64_t f) const {
  const std::vector<std::int64_t> members = indexes(s);
  std::vector<int> movable;
  for (std::int64_t c : members) {
    const compiled& t = cs[static_cast<std::size_t>(c)];
    if (adaptable(t.c, t.col->kind())) movable.push_back(static_cast<int>(c));
  }
  const std::size_t k = movable.size();
  std::vector<std::int32_t> slots;
  for (const group* g : in) slots.insert(slots.end(), g->items.begin(), g->items.end());
  // Each bound's options, tightest first: the distinct values of the items
  // below the column's extreme (a bound there clears), as keys that grow as
  // the bound loosens.
  auto sign = [this](int c) { return cs[static_cast<std::size_t>(c)].c.Op == OpLe ? 1.0 : -1.0; };
  auto open = [&](int c) {
    const auto [lo, hi] = colBounds(c);
    return sign(c) * (sign(c) > 0 ? hi : lo);
  };
  std::vector<double> keys(slots.size());
  auto keysOf = [&](int c) {
    gatherKeys(numView(*cs[static_cast<std::size_t>(c)].col), slots.data(), sign(c), slots.size(), keys.data());
  };
  std::vector<std::vector<double>> options(k);
  for (std::size_t d = 0; d < k; ++d) {
    keysOf(movable[d]);
    // Distinct values through a hash table first: far fewer of them than
    // items, as a rule, and sorting only those is what saves the time.
    std::vector<double>& opt = options[d];
    const double beyond = open(movable[d]);
    maskIndex seen;
    for (const double x : keys) {
      if (!(x < beyond)) continue;  // NaN is no option
      const double y = x + 0.0;     // -0 as +0, one option
      if (seen.try_emplace(std::bit_cast<std::uint64_t>(y), opt.size()).second) opt.push_back(y);
    }
    std::sort(opt.begin(), opt.end());
  }
  // The search sweeps the bounds with the most options and counts the two
  // with the fewest in a grid: it takes them in that order.
  std::vector<std::size_t> order(k);  // search position -> member position among movable
  for (std::size_t d = 0; d < k; ++d) order[d] = d;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return options[x].size() > options[y].size(); });
  paretoSearch ps;
  ps.k = k;
  ps.f = f;
  ps.work = paretoWork(static_cast<std::int64_t>(k), static_cast<std::int64_t>(slots.size()));
  ps.clear.resize(k);
  ps.rank.resize(slots.size() * k);
  for (std::size_t d = 0; d < k; ++d) {
    const int c = movable[order[d]];
    const std::vector<double>& opt = options[order[d]];
    const double beyond = open(c);
    keysOf(c);
    ps.clear[d] = static_cast<std::uint32_t>(opt.size());
    for (std::size_t p = 0; p < slots.size(); ++p) ps.rank[p * k + d] = keys[p] < beyond ? position(opt, keys[p]) : ps.clear[d];
  }
  std::vector<std::uint32_t> all(slots.size());
  for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<std::uint32_t>(p);
  const std::vector<std::uint32_t> front = ps.front(0, all);

  // The combinations that adapt two bounds or more (one adapted is a plain
  // relaxation), cheapest first; ties in ascending order of the ranks taken
  // in member order.
  struct combo {
    const std::uint32_t* at;  // ranks, k of them, in search order
    double cost;
  };
  std::vector<combo> found;
  for (std::size_t q = 0; q < front.size(); q += k) {
    const std::uint32_t* at = front.data() + q;
    std::size_t adapted = 0;
    for (std::size_t d = 0; d < k; ++d) adapted += at[d] < ps.clear[d] ? 1 : 0;
    if (adapted < 2) continue;
    found.push_back({at, 0});
  }
  std::vector<std::size_t> place(k);  // member position among movable -> search position
  for (std::size_t d = 0; d < k; ++d) place[order[d]] = d;
  std::sort(found.begin(), found.end(), [&](const combo& x, const combo& y) {
    for (const std::size_t d : place)
      if (x.at[d] != y.at[d]) return x.at[d] < y.at[d];
    return false;
  });
  // Member c's change in combination x.
  auto change = [&](const combo& x, std::int64_t c) {
    const auto m = static_cast<std::size_t>(std::find(movable.begin(), movable.end(), c) - movable.begin());
    if (m == k || x.at[place[m]] == ps.clear[place[m]]) return relaxation(static_cast<int>(c), 0, false);
    const double key = options[m][x.at[place[m]]];
    return relaxation(static_cast<int>(c), cs[static_cast<std::size_t>(c)].c.Op == OpLe ? key : -key, true);
  };
  for (combo& x : found)
    for (std::int64_t c : members) x.cost += change(x, c).Cost;
  std::stable_sort(found.begin(), found.end(), [](const combo& x, const combo& y) { return x.cost < y.cost; });
  if (found.size() > static_cast<std::size_t>(kMaxPareto)) found.resize(static_cast<std::size_t>(kMaxPareto));
  std::vector<GlobalRelaxation> out;
  for (const combo& x : found) {
    GlobalRelaxation gr;
    for (std::int64_t c : members) {
      gr.Changes.push_back(change(x, c));
      gr.Cost += gr.Changes.back().Cost;
    }
    for (std::size_t p = 0; p < slots.size(); ++p) gr.Results += ps.admits(x.at, p) ? 1 : 0;
    out.push_back(std::move(gr));
  }
  return out;
}

}  // namespace resk
