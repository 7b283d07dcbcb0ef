// The answer to an explain: the searches for the minimal relaxation sets and
// conflicts, their bounds and costs, and the entry points Catalog::Analyze
// and Catalog::AnalyzeByCounting.
#include "resk/analyze.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <cstdlib>

#include "resk/fastsearch.hpp"
#include "resk/query.hpp"
#include "resk/search.hpp"

namespace resk {

namespace {

// Scratch for bound, kept per thread so repeated analyses reuse warm pages.
std::vector<double>& boundScratch() {
  thread_local std::vector<double> v;
  return v;
}
std::vector<std::int32_t>& slotScratch() {
  thread_local std::vector<std::int32_t> v;
  return v;
}

// Slots between a value's prefetch and its read.
constexpr std::size_t kValueAhead = 16;

}  // namespace

Error tooComplex(const Error& err) {
  return err.Append(
      "the query has too many conflicting combinations of constraints to explain; use fewer "
      "constraints or a smaller maxSize");
}

bool adaptable(const Constraint& c, Kind kind) {
  return kind == KindNumeric && (c.Op == OpLe || c.Op == OpGe);
}

std::pair<double, double> Query::colBounds(int i) const {
  auto& b = bounds_[static_cast<std::size_t>(i)];
  if (!b) b = bounds(*cat, *cs[static_cast<std::size_t>(i)].col);
  return *b;
}

bool Query::meets(int i, std::int64_t slot, double v) const {
  const compiled& t = cs[static_cast<std::size_t>(i)];
  const double x = t.col->numAt(static_cast<std::size_t>(slot));
  if (std::isnan(x)) return false;
  return t.c.Op == OpLe ? x <= v : x >= v;
}

std::pair<double, bool> Query::bound(int i, const std::function<bool(std::uint64_t)>& test,
                                     std::int64_t f) const {
  std::vector<const group*> gs;
  for (const group& g : glist)
    if (test(g.mask)) gs.push_back(&g);
  return boundIn(i, gs, f);
}

std::pair<double, bool> Query::boundIn(int i, std::span<const group* const> gs, std::int64_t f) const {
  const compiled& t = cs[static_cast<std::size_t>(i)];
  const numView num(*t.col);
  // The groups' slots lie all over the column: they are gathered first, so
  // that each value can be fetched some slots ahead of its read.
  std::vector<std::int32_t>& slots = slotScratch();
  slots.clear();
  for (const group* g : gs) slots.insert(slots.end(), g->items.begin(), g->items.end());
  std::vector<double>& vals = boundScratch();
  vals.clear();
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (k + kValueAhead < slots.size()) num.prefetch(static_cast<std::size_t>(slots[k + kValueAhead]));
    const double x = num[static_cast<std::size_t>(slots[k])];
    if (!std::isnan(x)) vals.push_back(x);
  }
  if (static_cast<std::int64_t>(vals.size()) < f) return {0, false};
  const auto [lo, hi] = colBounds(i);
  // Only the f-th value of the sorted order is needed: select, don't sort.
  const auto nth = vals.begin() + (f - 1);
  if (t.c.Op == OpLe) {
    std::nth_element(vals.begin(), nth, vals.end());
    return {*nth, *nth != hi};
  }
  std::nth_element(vals.begin(), nth, vals.end(), std::greater<>());
  return {*nth, *nth != lo};
}

double Query::adaptCost(int i, double v) const {
  const auto [lo, hi] = colBounds(i);
  if (hi > lo) return std::min(1.0, std::abs(v - cs[static_cast<std::size_t>(i)].c.Num) / (hi - lo));
  return 1;
}

double Query::weight(int i) const {
  const auto k = static_cast<std::size_t>(i);
  return k < opt_.Weights.size() ? opt_.Weights[k] : 1.0;
}

Relaxation Query::relaxation(int i, double v, bool adapt) const {
  if (adapt) return Relaxation{i, true, v, adaptCost(i, v) * weight(i)};
  return Relaxation{i, false, 0, weight(i)};
}

std::vector<GlobalRelaxation> Query::globalRelaxations(std::uint64_t s, std::int64_t f) const {
  const std::vector<std::int64_t> members = indexes(s);
  // The groups whose items match once s is cleared, found once for all the
  // relaxations of s.
  std::vector<const group*> in;
  within(s, in);
  // The global relaxation adapting member a to v and clearing the others;
  // a < 0 clears them all.
  auto build = [&](std::int64_t a, double v) {
    GlobalRelaxation gr;
    for (std::int64_t c : members) {
      gr.Changes.push_back(relaxation(static_cast<int>(c), v, c == a));
      gr.Cost += gr.Changes.back().Cost;
    }
    for (const group* g : in) {
      if (a < 0) {
        gr.Results += g->size;
        continue;
      }
      for (std::int32_t slot : g->items) gr.Results += meets(static_cast<int>(a), slot, v) ? 1 : 0;
    }
    if (opt_.Preview > 0) gr.Preview = preview(in, a, v);
    if (opt_.Members) gr.Members = memberRelaxations(s, a, v, in, f);
    return gr;
  };
  std::vector<GlobalRelaxation> out;
  for (std::int64_t d : members) {
    const compiled& t = cs[static_cast<std::size_t>(d)];
    if (!adaptable(t.c, t.col->kind())) continue;
    auto [v, ok] = boundIn(static_cast<int>(d), in, f);
    if (ok) out.push_back(build(d, v));
  }
  if (out.empty()) out.push_back(build(-1, 0));
  if (opt_.Pareto && out.size() > 1) {
    // Two or more members adapt: the same combinations serve each of s's
    // relaxations.
    const std::vector<GlobalRelaxation> combos = paretoRelaxations(s, in, f);
    for (GlobalRelaxation& gr : out) gr.Pareto = combos;
  }
  return out;
}

Conflict Query::conflict(std::uint64_t c, std::int64_t f) const {
  Conflict out;
  out.Constraints = indexes(c);
  std::vector<const group*> meeting;
  std::vector<std::uint64_t> bits;
  for (std::int64_t e : out.Constraints) {
    const compiled& t = cs[static_cast<std::size_t>(e)];
    const int i = static_cast<int>(e);
    if (locked(e)) continue;  // a true conflict, but not one to ease here
    if (!adaptable(t.c, t.col->kind())) {
      out.Local.push_back(relaxation(i, 0, false));
      continue;
    }
    // The items that meet every other member of the conflict.
    meetingBits(c & ~(std::uint64_t{1} << e), bits);
    meeting.clear();
    for (std::size_t w = 0; w < bits.size(); ++w)
      for (std::uint64_t x = bits[w]; x != 0; x &= x - 1)
        meeting.push_back(&glist[w * 64 + static_cast<std::size_t>(trailing(x))]);
    auto [v, ok] = boundIn(i, meeting, f);
    out.Local.push_back(relaxation(i, v, ok));
  }
  return out;
}

void Query::conflicts(std::span<const std::uint64_t> K, std::int64_t f, std::vector<Conflict>& out) const {
  out.resize(K.size());
  // Each conflict's bounds read items all over a large catalog; many of
  // them are shared out over the processors, the caches they read filled
  // first.
  const int ways = K.size() >= kSharedConflicts ? chunkCount(static_cast<std::int64_t>(cat->alive.size()), 0) : 1;
  if (ways > 1) {
    (void)violators();
    for (std::size_t i = 0; i < cs.size(); ++i)
      if (adaptable(cs[i].c, cs[i].col->kind())) (void)colBounds(static_cast<int>(i));
  }
  runChunks(ways, [&](int k) {
    for (auto j = static_cast<std::size_t>(k); j < K.size(); j += static_cast<std::size_t>(ways)) out[j] = conflict(K[j], f);
  });
}

// A unit per group per scan of the groups, and one per item per pass over
// the items (each adaptable member's bound and count, and with the options
// asked, the combinations of bounds and each list constraint eased member
// by member), found by those same scans.
std::int64_t Query::buildWork(std::uint64_t s, bool relaxes) const {
  const auto groups = static_cast<std::int64_t>(glist.size()) + 1;
  auto canAdapt = [&](std::int64_t i) {
    const compiled& t = cs[static_cast<std::size_t>(i)];
    return adaptable(t.c, t.col->kind()) && !locked(i);
  };
  if (!relaxes) {
    std::int64_t w = 1;
    for (std::int64_t e : indexes(s)) {
      if (!canAdapt(e)) continue;
      const std::uint64_t rest = s & ~(std::uint64_t{1} << e);
      w += groups;
      for (const group& g : glist) w += (g.mask & rest) == 0 ? g.size : 0;
    }
    return w;
  }
  std::int64_t bounds = 0, lists = 0;
  for (std::int64_t c : indexes(s)) {
    const compiled& t = cs[static_cast<std::size_t>(c)];
    bounds += canAdapt(c) ? 1 : 0;
    lists += (t.col->kind() == KindSet && (t.c.Op == OpAllOf || t.c.Op == OpAnyOf)) ||
             (t.col->kind() == KindText && t.c.Op == OpIn);
  }
  // Combinations of bounds: the search (see paretoWork), and each reported
  // combination's count.
  const bool pareto = opt_.Pareto && bounds >= 2;
  const std::int64_t passes = 2 * bounds + (pareto ? kMaxPareto : 0) +
                              (opt_.Members ? lists * std::max<std::int64_t>(bounds, 1) : 0);
  if (passes == 0) return groups;
  std::vector<const group*> in;
  within(s, in);
  std::int64_t items = 0;
  for (const group* g : in) items += g->size;
  return groups + passes * items + (pareto ? paretoWork(bounds, items) : 0);
}

void Query::listFor(std::span<const std::uint64_t> R, std::span<const std::uint64_t> K,
                    std::span<const reach> more) {
  if (!work_) return;  // listed already, or no live items
  // Only the adaptable members' bounds read items, and of the groups that
  // globalRelaxations and conflict pass to bound: the groups within a
  // relaxation set, and for a conflict member those that meet the others.
  // Previews and member-level and paired relaxations read the items of
  // every relaxation set.
  auto canAdapt = [&](std::int64_t i) {
    const compiled& t = cs[static_cast<std::size_t>(i)];
    return adaptable(t.c, t.col->kind()) && !locked(i);
  };
  const bool readAll = opt_.Preview > 0 || opt_.Members || opt_.Pareto;
  std::vector<reach> within(more.begin(), more.end());
  std::vector<std::uint64_t> avoid;
  for (std::uint64_t s : R) {
    const auto m = indexes(s);
    if (readAll || std::any_of(m.begin(), m.end(), canAdapt)) within.push_back({s, 0});
  }
  for (std::uint64_t c : K)
    for (std::int64_t e : indexes(c))
      if (canAdapt(e)) avoid.push_back(c & ~(std::uint64_t{1} << e));
  // One pass per test over the flat copy of the masks, ordered by size: a
  // group within a set has no more members than the set, so a test of
  // containment reads only the groups that small, which for a wide query
  // are few of its tens of thousands.
  sortBySize();
  std::vector<char> hit(glist.size(), 0);  // by position in bySize_
  const std::uint64_t* mp = sizeMasks_.data();
  char* hp = hit.data();
  for (const reach& r : within) {
    const std::uint64_t out = ~r.within, meets = r.meets;
    const std::size_t end = sizeStart_[static_cast<std::size_t>(popcount(r.within)) + 1];
    if (meets == 0)
      for (std::size_t k = 0; k < end; ++k) hp[k] |= static_cast<char>((mp[k] & out) == 0);
    else
      for (std::size_t k = 0; k < end; ++k) hp[k] |= static_cast<char>((mp[k] & out) == 0 && (mp[k] & meets) != 0);
  }
  std::vector<char> want(glist.size(), 0);
  for (std::size_t k = 0; k < hit.size(); ++k) want[bySize_[k]] = hit[k];
  // A conflict member's groups, those meeting the others, may have any
  // size: found a word of groups at a time.
  std::vector<std::uint64_t> meet, bits;
  for (const std::uint64_t r : avoid) {
    meetingBits(r, bits);
    meet.resize(bits.size(), 0);
    for (std::size_t w = 0; w < bits.size(); ++w) meet[w] |= bits[w];
  }
  for (std::size_t w = 0; w < meet.size(); ++w)
    for (std::uint64_t x = meet[w]; x != 0; x &= x - 1) want[w * 64 + static_cast<std::size_t>(trailing(x))] = 1;
  // An empty want would mean every group.
  if (std::find(want.begin(), want.end(), 1) == want.end()) {
    work_.reset();
    return;
  }
  list(want);
}

Status Query::findSets(std::int64_t f, std::int64_t maxSize, budget& b, std::vector<std::uint64_t>& R,
                       std::vector<std::uint64_t>& K) const {
  if (f == 1) {
    std::vector<std::uint64_t> masks;
    masks.reserve(glist.size());
    for (const group& g : glist) masks.push_back(g.mask);
    auto r = minimalMasks(masks, &b);
    if (!r) return std::unexpected(r.error());
    R = std::move(*r);
    // Every conflict, locked members or not: K is read from all of R.
    auto k = minimalTransversals(R, &b);
    if (!k) return std::unexpected(k.error());
    K = std::move(*k);
    return {};
  }
  std::vector<pcount> pc;
  pc.reserve(glist.size());
  for (const group& g : glist) pc.push_back({g.mask, g.size});
  const int n = static_cast<int>(cs.size());
  const auto groupsN = static_cast<std::int64_t>(pc.size());
  // Both tests stop scanning once the outcome is certain; they are charged
  // a full scan regardless.
  auto relaxes = [&](std::uint64_t s) {
    std::int64_t sum = 0;
    for (const pcount& p : pc)
      if ((p.mask & ~s) == 0 && (sum += p.n) >= f) return true;
    return false;
  };
  auto conflicts = [&](std::uint64_t s) {
    std::int64_t sum = 0;
    for (const pcount& p : pc)
      if ((p.mask & s) == 0 && (sum += p.n) >= f) return false;
    return true;
  };
  auto r = opt_.FastSearch ? fastRelaxations(n, maxSize, pc, f, &b, &R)
                           : levelwise(n, maxSize, groupsN, &b, relaxes, &R);
  if (!r) return std::unexpected(r.error());
  R = std::move(*r);
  auto k = opt_.FastSearch ? fastConflicts(n, maxSize, pc, f, &b, &K)
                           : levelwise(n, maxSize, groupsN, &b, conflicts, &K);
  if (!k) return std::unexpected(k.error());
  K = std::move(*k);
  return {};
}

Result<Analysis> Query::Analyze(const Options& opt) {
  const std::int64_t f = opt.MinItems == 0 ? 1 : opt.MinItems;
  if (f < 1) return Fail("MinItems must be >= 1");
  if (opt.Order != OrderCanonical && opt.Order != OrderCost)
    return Fail("unknown Order " + std::to_string(static_cast<int>(opt.Order)));
  opt_ = opt;
  Analysis a;
  if (const std::size_t g = groupOf(0); g != maskIndex::kFree) a.Matching = glist[g].size;
  std::vector<std::uint64_t> R, K;
  if (a.Matching >= f) {
    a.Success = true;
  } else {
    if (cat->live < f)
      return Fail("the catalog has " + std::to_string(cat->live) + " items, fewer than MinItems = " +
                  std::to_string(f) + ": nothing can be relaxed");
    // A negative size limit is taken as no limit, like 0, on both routes.
    const std::int64_t maxSize = opt.MaxSize < 0 ? 0 : opt.MaxSize;
    budget b = newBudget(opt.MaxWork);
    if (auto st = findSets(f, maxSize, b, R, K); !st) {
      if (!opt.Partial) return std::unexpected(tooComplex(st.error()));
      // The sets found so far are minimal and a prefix of the whole answer;
      // the dual route's conflicts are known only once complete.
      a.Complete = false;
    }
    auto canon = [](std::uint64_t x, std::uint64_t y) { return less(x, y); };
    std::sort(R.begin(), R.end(), canon);
    std::sort(K.begin(), K.end(), canon);
    auto tooBig = [maxSize](std::uint64_t s) { return maxSize > 0 && popcount(s) > maxSize; };
    std::erase_if(R, tooBig);
    std::erase_if(K, tooBig);
    // A set with a locked member is no relaxation; the minimal sets among
    // those without one are the ones found without the locked members.
    std::erase_if(R, [&](std::uint64_t s) { return (s & opt.Locked) != 0; });
  }
  // The items the previews and why-nots read: the matching ones, and for an
  // item whose change moves bounds, the groups within its violations that
  // violate a moved bound (the others count whole).
  std::vector<reach> more;
  if (opt.Preview > 0) more.push_back({0, 0});
  for (std::int64_t slot : opt.WhyNot)
    if (const std::uint64_t v = violations(slot); v != 0 && (v & opt.Locked) == 0)
      if (const std::uint64_t m = movedBounds(slot, v); m != 0) more.push_back({v, m});
  // When the searches ran out, turning the sets found into relaxations and
  // conflicts is charged too, on a budget of its own, so that a partial
  // answer takes time in proportion to the budget (see buildWork). Sets
  // left over are dropped from the end, keeping a prefix.
  budget build = newBudget(opt.MaxWork);
  auto room = [&](std::uint64_t s, bool relaxes) {
    return a.Complete || spend(&build, buildWork(s, relaxes)).has_value();
  };
  std::size_t nR = 0, nK = 0;
  while (nR < R.size() && room(R[nR], true)) ++nR;
  while (nR == R.size() && nK < K.size() && room(K[nK], false)) ++nK;
  R.resize(nR);
  K.resize(nK);
  listFor(R, K, more);
  for (std::uint64_t s : R)
    for (GlobalRelaxation& g : globalRelaxations(s, f)) a.GRS.push_back(std::move(g));
  conflicts(K, f, a.MCS);
  if (opt.Order == OrderCost) {
    auto byCost = [](const auto& x, const auto& y) { return x.Cost < y.Cost; };
    std::stable_sort(a.GRS.begin(), a.GRS.end(), byCost);
    for (Conflict& c : a.MCS) std::stable_sort(c.Local.begin(), c.Local.end(), byCost);
  }
  if (opt.WithoutCounts) a.WithoutCounts = withoutCounts();
  if (opt.Preview > 0) {
    std::vector<const group*> matching;
    if (const std::size_t g = groupOf(0); g != maskIndex::kFree) matching.push_back(&glist[g]);
    a.Preview = preview(matching, -1, 0);
  }
  a.WhyNot = whyNots(opt.WhyNot);
  return a;
}

namespace {

// Whether counting the matching items may settle an analysis: nothing it
// asks for needs the groups. (Invalid options are left to Query::Analyze.)
bool countable(const Options& opt) {
  return opt.MinItems >= 0 && (opt.Order == OrderCanonical || opt.Order == OrderCost) &&
         !opt.WithoutCounts && opt.Preview <= 0 && opt.WhyNot.empty();
}

std::int64_t threshold(const Options& opt) { return opt.MinItems == 0 ? 1 : opt.MinItems; }

Analysis counted(std::int64_t matching) {
  Analysis a;
  a.Matching = matching;
  a.Success = true;
  return a;
}

}  // namespace

Result<Analysis> Catalog::Analyze(std::span<const Constraint> cs, const Options& opt) const {
  auto q = compileQuery(*this, cs);
  if (!q) return std::unexpected(q.error());
  // Counting the matching items takes marking alone; grouping them is
  // needed only when too few match. Most questions put to a small catalog
  // have their answer that way, and for a wide query over a large one the
  // grouping (hashed, with masks too wide to index a table) costs several
  // times the marking, so it is worth trying first.
  const bool countFirst = Slots() < kParallelSlots || cs.size() > kDirectBits;
  if (countFirst && countable(opt)) {
    if (const std::int64_t m = q->quickMatching(); m >= threshold(opt)) return counted(m);
  }
  // The groups' item lists are made only for the groups that the answer's
  // bounds read.
  q->regroup();
  return q->Analyze(opt);
}

std::optional<Result<Analysis>> Catalog::AnalyzeByCounting(std::span<const Constraint> cs,
                                                           const Options& opt) const {
  if (!countable(opt)) return std::nullopt;
  auto q = compileQuery(*this, cs);
  if (!q) return Result<Analysis>(std::unexpected(q.error()));
  if (const std::int64_t m = q->quickMatching(1); m >= threshold(opt)) return counted(m);
  return std::nullopt;
}

}  // namespace resk
