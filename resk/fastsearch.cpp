#include "resk/fastsearch.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "resk/parallel.hpp"
#include "resk/kernels.hpp"


namespace resk {
namespace {

// A cost too high to choose; sums and products saturate at it.
constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;

std::int64_t add(std::int64_t a, std::int64_t b) { return std::min(kFar, a + b); }
std::int64_t mul(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kFar / b ? kFar : std::min(kFar, a * b);
}

// C(a, b), saturating.
std::int64_t choose(std::int64_t a, std::int64_t b) {
  if (b < 0 || b > a) return 0;
  b = std::min(b, a - b);
  std::int64_t r = 1;
  for (std::int64_t i = 0; i < b; ++i) {
    // C(a, i) * (a - i) is C(a, i + 1) * (i + 1): the division is exact.
    if (r > kFar / (a - i)) return kFar;
    r = r * (a - i) / (i + 1);
  }
  return r;
}

// The largest set size a search tries.
int topSize(int n, std::int64_t maxSize) {
  return maxSize > 0 ? static_cast<int>(std::min<std::int64_t>(maxSize, n)) : n;
}

// The groups ordered by their number of members, with where each size
// starts: a test of a k-member set scans only the groups of at most k.
struct bySize {
  std::vector<pcount> groups;
  std::int64_t upTo[66] = {};  // upTo[k]: groups with fewer than k members

  explicit bySize(std::span<const pcount> in) {
    for (const pcount& g : in) ++upTo[popcount(g.mask) + 1];
    for (int k = 1; k < 66; ++k) upTo[k] += upTo[k - 1];
    groups.resize(in.size());
    std::int64_t at[65];
    std::copy(upTo, upTo + 65, at);
    for (const pcount& g : in) groups[static_cast<std::size_t>(at[popcount(g.mask)]++)] = g;
  }
  [[nodiscard]] std::int64_t atMost(int k) const { return upTo[std::min(k, 64) + 1]; }
};

// Item counts by exact mask, for the groups of at most a given size: the
// masks in a wordTable (the empty mask, its free-cell key, kept apart), the
// counts by cell.
class maskCounts {
 public:
  void build(std::span<const pcount> groups) {
    keys_.reset(groups.size());
    vals_.assign(keys_.capacity(), 0);
    for (const pcount& g : groups) {
      if (g.mask == 0) {
        zero_ += g.n;
        continue;
      }
      vals_[keys_.insert(g.mask)] += g.n;
    }
  }
  [[nodiscard]] std::int64_t at(std::uint64_t m) const {
    if (m == 0) return zero_;
    const std::size_t h = keys_.find(m);
    return keys_[h] == m ? vals_[h] : 0;
  }

 private:
  wordTable keys_;
  std::vector<std::int64_t> vals_;
  std::int64_t zero_ = 0;
};

// Tables that count, for any set S of at most k constraints, the items whose
// violations miss S. The constraints are cut into parts of q consecutive
// positions; a block is a union of k parts (all of them when there are at
// most k), and its table has an entry per subset y of the block's positions
// (part i of the block at local bits i*q..): the items whose violations
// within the block lie in y. S lies in the block of the parts it touches
// (filled up with the lowest others), and the items that miss S are those
// whose violations there lie in the block less S.
class missTables {
 public:
  // Entries at most, over all blocks (64 MiB of counts).
  static constexpr std::int64_t kMaxEntries = std::int64_t{1} << 24;

  // The cost of building the tables for sets of up to k of n constraints in
  // parts of q, over g groups; kFar when they would be too large.
  static std::int64_t cost(int n, int k, int q, std::int64_t g) {
    const int parts = (n + q - 1) / q;
    const int p = parts <= k ? n : k * q;
    if (p > 24) return kFar;
    const std::int64_t blocks = parts <= k ? 1 : choose(parts, k);
    const std::int64_t size = std::int64_t{1} << p;
    if (mul(blocks, size) > kMaxEntries) return kFar;
    // A group costs a unit per block (an index and an increment); the
    // subset sums of a table are p + 1 vectorised passes of 8 entries a
    // step, a unit for each 8.
    return mul(blocks, add(g, mul(size / 8 + 1, p + 1)));
  }

  void build(int n, int k, int q, std::span<const pcount> groups) {
    q_ = q;
    parts_ = (n + q - 1) / q;
    single_ = parts_ <= k;
    k_ = single_ ? parts_ : k;
    p_ = single_ ? n : k * q;
    size_ = std::size_t{1} << p_;
    qmask_ = q >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << q) - 1;
    const std::int64_t blocks = single_ ? 1 : choose(parts_, k_);
    table_.assign(static_cast<std::size_t>(blocks) * size_, 0);
    // The counts of part subsets that rank reads, below the block count.
    binom_.resize(static_cast<std::size_t>(parts_ * k_));
    for (int t = 0; t < parts_; ++t)
      for (int i = 0; i < k_; ++i) binom_[static_cast<std::size_t>(t * k_ + i)] = static_cast<std::size_t>(choose(t, i + 1));
    // Every k-subset of the parts, lowest first.
    std::vector<std::array<int, 64>> all;
    std::array<int, 64> t{};
    for (int i = 0; i < k_; ++i) t[i] = i;
    for (;;) {
      all.push_back(t);
      int i = k_ - 1;
      while (i >= 0 && t[i] == parts_ - k_ + i) --i;
      if (i < 0) break;
      ++t[i];
      for (int j = i + 1; j < k_; ++j) t[j] = t[j - 1] + 1;
    }
    // The blocks' tables are apart: they fill in parallel.
    const int ways = std::min<int>(chunkCount(static_cast<std::int64_t>(table_.size()), 0), static_cast<int>(all.size()));
    runChunks(ways, [&](int c) {
      for (std::size_t b = static_cast<std::size_t>(c); b < all.size(); b += static_cast<std::size_t>(ways)) {
        const int* tb = all[b].data();
        std::uint32_t* z = table_.data() + rank(tb) * size_;
        // The block's parts in ascending order are its local places.
        std::uint64_t sel = 0;
        for (int i = 0; i < k_; ++i) sel |= qmask_ << (tb[i] * q_);
        countGathered(z, groups, sel);
        subsetSums(z, p_);
      }
    });
  }

  // Items whose violations miss s; s has at most k members.
  [[nodiscard]] std::int64_t missing(std::uint64_t s) const {
    std::uint64_t touched = 0;
    for (std::uint64_t r = s; r != 0; r &= r - 1) touched |= std::uint64_t{1} << (trailing(r) / q_);
    for (int j = 0; popcount(touched) < k_; ++j) touched |= std::uint64_t{1} << j;
    int t[64];
    int c = 0;
    for (std::uint64_t r = touched; r != 0; r &= r - 1) t[c++] = trailing(r);
    return table_[rank(t) * size_ + ((size_ - 1) & ~local(s, t))];
  }

 private:
  // A mask's bits within the block of parts t, at the block's local places.
  [[nodiscard]] std::uint64_t local(std::uint64_t m, const int* t) const {
    std::uint64_t x = 0;
    for (int i = 0; i < k_; ++i) x |= ((m >> (t[i] * q_)) & qmask_) << (i * q_);
    return x;
  }
  // Position of the ascending parts t among all k-subsets (colex order).
  [[nodiscard]] std::size_t rank(const int* t) const {
    if (single_) return 0;
    std::size_t r = 0;
    for (int i = 0; i < k_; ++i) r += binom_[static_cast<std::size_t>(t[i] * k_ + i)];
    return r;
  }

  int q_ = 1, parts_ = 0, k_ = 0, p_ = 0;
  bool single_ = true;
  std::vector<std::size_t> binom_;  // C(t, i + 1) at t * k_ + i
  std::size_t size_ = 1;
  std::uint64_t qmask_ = 1;
  std::vector<std::uint32_t> table_;
};

}  // namespace

Result<std::vector<std::uint64_t>> fastRelaxations(int n, std::int64_t maxSize,
                                                   std::span<const pcount> groups, std::int64_t f,
                                                   budget* b, std::vector<std::uint64_t>* found) {
  const auto g = static_cast<std::int64_t>(groups.size());
  const int top = topSize(n, maxSize);
  // Sorting by size (two passes), then the counts of the masks small enough
  // that enumerating a set's subsets beats scanning.
  if (auto st = spend(b, 2 * g + 1); !st) return std::unexpected(st.error());
  const bySize sorted(groups);
  int enumTop = 0;
  while (enumTop < std::min(top, 62) && (std::int64_t{1} << (enumTop + 1)) < sorted.atMost(enumTop + 1))
    ++enumTop;
  const std::int64_t small = sorted.atMost(enumTop);
  if (auto st = spend(b, small); !st) return std::unexpected(st.error());
  maskCounts counts;
  counts.build(std::span(sorted.groups).first(static_cast<std::size_t>(small)));

  auto cost = [&](int k) { return 1 + (k <= enumTop ? std::int64_t{1} << k : sorted.atMost(k)); };
  auto relaxes = [&](std::uint64_t s) {
    const int k = popcount(s);
    std::int64_t sum = 0;
    if (k <= enumTop) {
      for (std::uint64_t t = s;; t = (t - 1) & s) {
        if ((sum += counts.at(t)) >= f) return true;
        if (t == 0) return false;
      }
    }
    const std::int64_t end = sorted.atMost(k);
    for (std::int64_t i = 0; i < end; ++i) {
      const pcount& p = sorted.groups[static_cast<std::size_t>(i)];
      if ((p.mask & ~s) == 0 && (sum += p.n) >= f) return true;
    }
    return false;
  };
  return levelwiseCosting(n, maxSize, b, cost, relaxes, found);
}

Result<std::vector<std::uint64_t>> fastConflicts(int n, std::int64_t maxSize, std::span<const pcount> groups,
                                                 std::int64_t f, budget* b,
                                                 std::vector<std::uint64_t>* found) {
  const auto g = static_cast<std::int64_t>(groups.size());
  const int top = topSize(n, maxSize);
  // The table size k (0: none) and part width q that cost least, counting
  // each larger level as a full level of scans.
  std::int64_t scans[65] = {};  // scans[k]: scanning every set of k+1..top members
  for (int k = top - 1; k >= 0; --k) scans[k] = add(scans[k + 1], mul(choose(n, k + 1), g + 1));
  int bestK = 0, bestQ = 1;
  std::int64_t best = scans[0];
  for (int k = 1; k <= top; ++k) {
    for (int q = 1; q <= n; ++q) {
      const std::int64_t c = add(missTables::cost(n, k, q, g), scans[k]);
      if (c < best) best = c, bestK = k, bestQ = q;
    }
  }
  missTables tables;
  if (bestK > 0) {
    if (auto st = spend(b, missTables::cost(n, bestK, bestQ, g)); !st) return std::unexpected(st.error());
    tables.build(n, bestK, bestQ, groups);
  }
  auto cost = [&](int k) { return 1 + (k <= bestK ? k : g); };
  auto conflicts = [&](std::uint64_t s) {
    if (popcount(s) <= bestK) return tables.missing(s) < f;
    std::int64_t sum = 0;
    for (const pcount& p : groups)
      if ((p.mask & s) == 0 && (sum += p.n) >= f) return false;
    return true;
  };
  return levelwiseCosting(n, maxSize, b, cost, conflicts, found);
}

}  // namespace resk
