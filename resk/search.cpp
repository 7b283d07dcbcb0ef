#include "resk/search.hpp"

#include <algorithm>

#include "resk/parallel.hpp"

namespace resk {

std::vector<std::int64_t> indexes(std::uint64_t s) {
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(popcount(s)));
  for (; s != 0; s &= s - 1) out.push_back(trailing(s));
  return out;
}

budget newBudget(std::int64_t maxWork) {
  if (maxWork < 0) return {std::numeric_limits<std::int64_t>::max()};
  if (maxWork == 0) return {20'000'000};
  return {maxWork};
}

Status spend(budget* b, std::int64_t n) {
  if (b == nullptr) return {};
  // Charges are never negative, so once the units are negative they stay
  // negative; a spent budget is not charged further (no wrap-around).
  if (b->left < 0) return std::unexpected(ErrTooComplex);
  b->left -= n;
  if (b->left < 0) return std::unexpected(ErrTooComplex);
  return {};
}

namespace {

// Candidates from which a level's tests run in parallel.
constexpr std::size_t kSharedTests = 1024;

}  // namespace

Result<std::vector<std::uint64_t>> levelwise(int n, std::int64_t maxSize, std::int64_t groups,
                                             budget* b, const setTest& test,
                                             std::vector<std::uint64_t>* found) {
  return levelwiseCosting(n, maxSize, b, [groups](int) { return groups + 1; }, test, found);
}

Result<std::vector<std::uint64_t>> levelwiseCosting(int n, std::int64_t maxSize, budget* b,
                                                    const std::function<std::int64_t(int)>& testCost,
                                                    const setTest& test,
                                                    std::vector<std::uint64_t>* found) {
  std::vector<std::uint64_t> result, level, parents, next;
  std::vector<char> passed;
  auto outOfWork = [&](const Error& err) {
    if (found != nullptr) *found = std::move(result);
    return std::unexpected(err);
  };
  for (int i = 0; i < n; ++i) level.push_back(std::uint64_t{1} << i);
  wordTable failed;  // 0 is never a candidate
  for (std::int64_t k = 1; !level.empty() && (maxSize == 0 || k <= maxSize); ++k) {
    if (auto st = spend(b, testCost(static_cast<int>(k)) * static_cast<std::int64_t>(level.size())); !st)
      return outOfWork(st.error());
    failed.reset(level.size());
    parents.clear();
    // The tests of a large level share out over the processors, a run of
    // sets each; their outcomes are taken in order.
    passed.assign(level.size(), 0);
    const int ways = level.size() >= kSharedTests ? processorCount() : 1;
    runChunks(ways, [&](int w) {
      const std::size_t from = level.size() * static_cast<std::size_t>(w) / static_cast<std::size_t>(ways);
      const std::size_t to = level.size() * static_cast<std::size_t>(w + 1) / static_cast<std::size_t>(ways);
      for (std::size_t j = from; j < to; ++j) passed[j] = test(level[j]) ? 1 : 0;
    });
    for (std::size_t j = 0; j < level.size(); ++j) {
      if (passed[j] != 0) {
        result.push_back(level[j]);
      } else {
        failed.insert(level[j]);
        parents.push_back(level[j]);
      }
    }
    next.clear();
    for (std::uint64_t c : parents) {
      for (int e = 64 - leadingZeros(c); e < n; ++e) {
        // cand has k + 1 members; its subset c failed already.
        const std::uint64_t cand = c | (std::uint64_t{1} << e);
        if (auto st = spend(b, k + 2); !st) return outOfWork(st.error());
        bool keep = true;
        for (std::uint64_t r = c; r != 0 && keep; r &= r - 1)
          keep = failed.contains(cand & ~(r & -r));
        if (keep) next.push_back(cand);
      }
    }
    level.swap(next);
  }
  return result;
}

Result<std::vector<std::uint64_t>> minimalSets(std::vector<std::uint64_t>& sets, budget* b) {
  const auto m = static_cast<std::int64_t>(sets.size());
  if (m > 0) {
    const std::int64_t log2m = 63 - std::countl_zero(static_cast<std::uint64_t>(m));
    if (auto st = spend(b, m * (log2m + 2)); !st) return std::unexpected(st.error());
  }
  std::sort(sets.begin(), sets.end(), [](std::uint64_t a, std::uint64_t c) { return less(a, c); });
  std::vector<std::uint64_t> kept;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::uint64_t s = sets[i];
    if (i > 0 && s == sets[i - 1]) continue;
    if (auto st = spend(b, static_cast<std::int64_t>(kept.size()) + 1); !st)
      return std::unexpected(st.error());
    bool covered = false;
    for (std::uint64_t k : kept) {
      if ((k & s) == k) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(s);
  }
  return kept;
}

namespace {

// Unions of at most this many members are reduced through a bitmap of all
// their subsets (2^26 bits, 8 MiB, at most).
constexpr int kMaxCoverBits = 26;

// Bits of a word whose position has bit j clear, for j < 6.
constexpr std::uint64_t kClear[6] = {0x5555555555555555ull, 0x3333333333333333ull,
                                     0x0F0F0F0F0F0F0F0Full, 0x00FF00FF00FF00FFull,
                                     0x0000FFFF0000FFFFull, 0x00000000FFFFFFFFull};

// Sets every bit x of cover (x over u positions) for which some marked bit
// is a subset of x: one pass per position, inside words for the six low
// ones and between words for the others.
void closeUnder(std::vector<std::uint64_t>& cover, int u) {
  for (int j = 0; j < std::min(u, 6); ++j)
    for (std::uint64_t& w : cover) w |= (w & kClear[j]) << (1 << j);
  for (int j = 6; j < u; ++j) {
    const std::size_t step = std::size_t{1} << (j - 6);
    for (std::size_t base = 0; base < cover.size(); base += 2 * step)
      for (std::size_t k = 0; k < step; ++k) cover[base + step + k] |= cover[base + k];
  }
}

}  // namespace

Result<std::vector<std::uint64_t>> minimalMasks(std::vector<std::uint64_t>& sets, budget* b) {
  const auto m = static_cast<std::int64_t>(sets.size());
  std::uint64_t all = 0;
  for (std::uint64_t s : sets) all |= s;
  const int u = popcount(all);
  const std::int64_t pairwise = m * (m + 1) / 2;
  const std::size_t words = u > 6 ? std::size_t{1} << (u - 6) : 1;
  const std::int64_t cover = (u + 1) * static_cast<std::int64_t>(words) + m * (u + 1);
  if (m == 0 || u > kMaxCoverBits || pairwise <= cover) return minimalSets(sets, b);

  const std::int64_t log2m = 63 - std::countl_zero(static_cast<std::uint64_t>(m));
  if (auto st = spend(b, m * (log2m + 2) + cover); !st) return std::unexpected(st.error());
  // Positions of the union renumbered 0..u-1, so that the bitmap covers
  // only subsets of the union.
  int at[64] = {};
  for (int k = 0, j = 0; j < 64; ++j)
    if ((all >> j) & 1) at[j] = k++;
  auto squeeze = [&at](std::uint64_t s) {
    std::uint64_t x = 0;
    for (; s != 0; s &= s - 1) x |= std::uint64_t{1} << at[trailing(s)];
    return x;
  };
  std::vector<std::uint64_t> bits(words, 0);
  for (std::uint64_t s : sets) {
    const std::uint64_t x = squeeze(s);
    bits[x >> 6] |= std::uint64_t{1} << (x & 63);
  }
  closeUnder(bits, u);
  auto holds = [&bits](std::uint64_t x) { return ((bits[x >> 6] >> (x & 63)) & 1) != 0; };
  std::sort(sets.begin(), sets.end(), [](std::uint64_t a, std::uint64_t c) { return less(a, c); });
  std::vector<std::uint64_t> kept;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i > 0 && sets[i] == sets[i - 1]) continue;
    // Minimal when no set lies within the set less any one member.
    const std::uint64_t x = squeeze(sets[i]);
    bool minimal = true;
    for (std::uint64_t r = x; r != 0 && minimal; r &= r - 1) minimal = !holds(x & ~(r & -r));
    if (minimal) kept.push_back(sets[i]);
  }
  return kept;
}

Result<std::vector<std::uint64_t>> minimalTransversals(const std::vector<std::uint64_t>& sets,
                                                       budget* b) {
  std::vector<std::uint64_t> t{0};
  std::vector<std::uint64_t> grown;
  for (std::uint64_t a : sets) {
    grown.clear();
    for (std::uint64_t x : t) {
      if ((x & a) != 0) {
        grown.push_back(x);
        continue;
      }
      for (std::uint64_t r = a; r != 0; r &= r - 1) grown.push_back(x | (r & -r));
    }
    if (auto st = spend(b, static_cast<std::int64_t>(grown.size())); !st)
      return std::unexpected(st.error());
    auto next = minimalSets(grown, b);
    if (!next) return std::unexpected(next.error());
    t = std::move(*next);
  }
  return t;
}

}  // namespace resk
