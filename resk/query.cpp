// Building a query and grouping its live items by violation mask: marking
// in blocks, the chunks' group tables and their merge, listing the groups'
// items, and the indexes over the groups that answers read.
#include "resk/query.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>

#include "resk/bigalloc.hpp"
#include "resk/kernels.hpp"


namespace resk {
namespace {

// Listing only some groups' items, when those hold at most this share of the
// items, tests each slot's group with a branch rather than writing every
// slot somewhere.
constexpr std::int64_t kFewShare = 8;

// Slots per block: every constraint marks a block into a cache-resident
// buffer before the block is grouped, so no per-slot mask array is needed.
// 4096 measured fastest: smaller blocks switch between the columns' streams
// too often for the prefetcher (1024 cost 40% more), larger ones spill the
// buffer out of L1.
constexpr std::int64_t kBlock = 4096;

// One worker's share of the grouping: its groups in order of their first
// slots. A slot's group number is the group's position there when the mask
// indexes the group table, else the group's cell in the chunk's hash table.
struct chunk {
  std::int64_t lo = 0, hi = 0;
  std::vector<std::uint64_t> masks;   // distinct masks in order of first appearance
  std::vector<std::int64_t> counts;   // live slots per mask
  std::vector<std::size_t> global;    // position of each mask in glist
  std::vector<std::int64_t> cursor;   // next arena position per mask
  std::vector<std::uint32_t> cells;   // hash table cell per mask, when hashed
  std::size_t capacity = 0;           // cells in the hash table, when hashed
  // With few constraints, a table indexed by the mask itself replaces the
  // hash table: one predictable load per slot.
  std::vector<std::int32_t> direct;

  std::int32_t add(std::uint64_t m) {
    const auto id = static_cast<std::int32_t>(masks.size());
    masks.push_back(m);
    counts.push_back(0);
    return id;
  }
};

// Puts the n slots of a marked block into their chunk-local groups through
// the table indexed by the mask itself (gid -1 for freed slots). The table
// lookup is as cheap as reusing the previous slot's group and never
// mispredicts.
template <class M>
void groupDirect(chunk& ch, const M* blk, const std::uint8_t* alive, std::int16_t* gid, std::int64_t n) {
  std::int32_t* dir = ch.direct.data();
  std::int64_t* cnt = ch.counts.data();
  for (std::int64_t k = 0; k < n; ++k) {
    if (!alive[k]) {
      gid[k] = -1;
      continue;
    }
    const M m = blk[k];
    std::int32_t id = dir[m];
    if (id < 0) [[unlikely]] {
      id = dir[m] = ch.add(m);
      cnt = ch.counts.data();
    }
    gid[k] = static_cast<std::int16_t>(id);
    ++cnt[id];
  }
}

// 16-bit mask words when they hold a bit per constraint, else 32-bit ones
// when those do: marking and grouping then move a quarter or half of the
// bytes of 64-bit words. (8-bit words measured slower: narrowing a compare
// of doubles to bytes costs more than the bytes saved.)
template <class Fn>
decltype(auto) withMaskWord(std::size_t constraints, Fn&& fn) {
  if (constraints <= 16) return fn(std::uint16_t{});
  if (constraints <= 32) return fn(std::uint32_t{});
  return fn(std::uint64_t{});
}

// Marks constraints over slots [b, e) into blk (zeroed first).
template <class M>
void markBlock(const Query& q, M* blk, std::int64_t b, std::int64_t e) {
  std::memset(blk, 0, static_cast<std::size_t>(e - b) * sizeof(M));
  for (std::size_t i = 0; i < q.cs.size(); ++i)
    q.cs[i].markBlock(blk, b, e, static_cast<M>(std::uint64_t{1} << i));
}

// A block's worth of mask words, per thread and word type rather than on
// the stack: 32 KB is a lot for a caller's stack.
template <class M>
M* blockScratch() {
  thread_local std::vector<M> scratch(kBlock);
  return scratch.data();
}

// Slots between a hash table prefetch and its look-up.
constexpr std::int64_t kLookAhead = 16;

// A hash table of masks with their counts, open addressing with linear
// probing: a 32-bit mask and its count fill 8 bytes, so the table of a
// wide query's 50,000 groups in a chunk stays within the core's cache, and
// a look-up is one line. A count of 0 marks a free cell. The cells taken are
// kept in the order they were taken. A table has cache lines of its own:
// the chunks' tables sit side by side and fill at the same time.
template <class M>
class alignas(64) countCells {
 public:
  struct cell {
    M mask;
    std::uint32_t count;
  };

  // An empty table with room for n masks at half load.
  void reset(std::size_t n) {
    std::size_t cap = 64;
    while (cap < 2 * n) cap *= 2;
    cells_.assign(cap, cell{0, 0});
    shift_ = 64 - std::countr_zero(cap);
    taken_.clear();
  }
  void prefetch(M m) const { __builtin_prefetch(&cells_[home(m)]); }
  // Counts m; its cell, or -1 when the table is half full and m new.
  std::int32_t count(M m) {
    const std::size_t wrap = cells_.size() - 1;
    for (std::size_t h = home(m);; h = (h + 1) & wrap) {
      cell& c = cells_[h];
      if (c.count != 0 && c.mask == m) {
        ++c.count;
        return static_cast<std::int32_t>(h);
      }
      if (c.count == 0) {
        if (2 * (taken_.size() + 1) > cells_.size()) return -1;
        c = {m, 1};
        taken_.push_back(static_cast<std::uint32_t>(h));
        return static_cast<std::int32_t>(h);
      }
    }
  }
  // Numbers the masks from 0 in the order their cells were taken, in place
  // of their counts; numberOf then finds them.
  void number() {
    for (std::size_t k = 0; k < taken_.size(); ++k) cells_[taken_[k]].count = static_cast<std::uint32_t>(k + 1);
  }
  // m's number, or -1 when m is absent.
  [[nodiscard]] std::int64_t numberOf(M m) const {
    const std::size_t wrap = cells_.size() - 1;
    for (std::size_t h = home(m);; h = (h + 1) & wrap) {
      const cell& c = cells_[h];
      if (c.count == 0) return -1;
      if (c.mask == m) return static_cast<std::int64_t>(c.count) - 1;
    }
  }
  [[nodiscard]] std::size_t capacity() const { return cells_.size(); }
  [[nodiscard]] const std::vector<std::uint32_t>& taken() const { return taken_; }
  [[nodiscard]] const cell& operator[](std::size_t h) const { return cells_[h]; }

 private:
  [[nodiscard]] std::size_t home(M m) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(m) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::vector<cell> cells_;
  int shift_ = 64;
  std::vector<std::uint32_t> taken_;
};

// Groups the chunk's slots by hash: each live slot's group is its mask's
// cell. False when the table filled up, to start over with a larger one.
template <class M>
bool hashGroup(const Query& q, chunk& ch, countCells<M>& t, std::int32_t* gid, const M* marked) {
  M* scratch = blockScratch<M>();
  const std::uint8_t* alive = q.cat->alive.data();
  for (std::int64_t b = ch.lo; b < ch.hi; b += kBlock) {
    const std::int64_t e = std::min(ch.hi, b + kBlock);
    const M* blk = marked != nullptr ? marked + b : scratch;
    if (marked == nullptr) markBlock(q, scratch, b, e);
    for (std::int64_t s = b; s < e; ++s) {
      // The table outgrows the first-level cache: a look-up some slots
      // ahead is fetched while this one is served.
      if (s + kLookAhead < e) t.prefetch(blk[s + kLookAhead - b]);
      if (!alive[s]) {
        gid[s] = -1;
        continue;
      }
      const std::int32_t h = t.count(blk[s - b]);
      if (h < 0) [[unlikely]] return false;
      gid[s] = h;
    }
  }
  return true;
}

// Marks every constraint over the chunk block by block and records each live
// slot's chunk-local group in gids (-1 for freed slots), through the table
// indexed by the mask. marked, when not null, holds every slot's mask
// already: nothing is marked.
void markAndGroupDirect(const Query& q, chunk& ch, const slotBuffer& gids, const std::uint16_t* marked) {
  std::uint16_t* scratch = blockScratch<std::uint16_t>();
  const std::uint8_t* alive = q.cat->alive.data();
  ch.direct.assign(std::size_t{1} << q.cs.size(), -1);
  for (std::int64_t b = ch.lo; b < ch.hi; b += kBlock) {
    const std::int64_t e = std::min(ch.hi, b + kBlock);
    const std::uint16_t* blk = marked != nullptr ? marked + b : scratch;
    if (marked == nullptr) markBlock(q, scratch, b, e);
    groupDirect(ch, blk, alive + b, gids.as<std::int16_t>() + b, e - b);
  }
}

// As markAndGroupDirect, with the groups found by hashing into t: a slot's
// group number is its cell.
template <class M>
void markAndGroupHashed(const Query& q, chunk& ch, countCells<M>& t, const slotBuffer& gids, const M* marked) {
  // A wide query over many slots has many groups (54,000 in a chunk of
  // 500,000 for 24 constraints): room for one in eight slots at first,
  // twice that at each start over.
  std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(1024, (ch.hi - ch.lo) / 8));
  for (t.reset(room); !hashGroup(q, ch, t, gids.as<std::int32_t>(), marked); t.reset(room)) room *= 2;
  // Read out while the table is in this core's cache.
  const std::vector<std::uint32_t>& taken = t.taken();
  ch.capacity = t.capacity();
  ch.masks.resize(taken.size());
  ch.counts.resize(taken.size());
  for (std::size_t k = 0; k < taken.size(); ++k) {
    ch.masks[k] = t[taken[k]].mask;
    ch.counts[k] = t[taken[k]].count;
  }
  t.number();
  ch.cells = taken;
}

// Groups the chunks' slots by hashing, and appends their groups to glist in
// order of first slot, setting each chunk's global positions. The first
// chunk's groups come first; its table, numbered, tells which of the other
// chunks' masks it has, for all of them at once. The masks it lacks are
// placed chunk after chunk, through an index of them when a later chunk may
// meet them again.
template <class M>
void groupHashed(const Query& q, std::vector<chunk>& parts, const slotBuffer& gids, const M* marked,
                 std::vector<group>& glist) {
  const auto n = static_cast<int>(parts.size());
  std::vector<countCells<M>> tables(parts.size());
  runChunks(n, [&](int k) { markAndGroupHashed(q, parts[k], tables[k], gids, marked); });
  constexpr std::size_t kNew = maskIndex::kFree;
  const countCells<M>& first = tables[0];
  runChunks(n, [&](int k) {
    chunk& ch = parts[k];
    ch.global.resize(ch.masks.size());
    if (k == 0) {
      std::iota(ch.global.begin(), ch.global.end(), std::size_t{0});
      return;
    }
    for (std::size_t j = 0; j < ch.masks.size(); ++j) {
      if (j + kLookAhead < ch.masks.size()) first.prefetch(static_cast<M>(ch.masks[j + kLookAhead]));
      const std::int64_t g = first.numberOf(static_cast<M>(ch.masks[j]));
      ch.global[j] = g < 0 ? kNew : static_cast<std::size_t>(g);
    }
  });
  std::size_t most = 0;
  for (const chunk& ch : parts) most += ch.masks.size();
  glist.reserve(most);
  for (std::size_t j = 0; j < parts[0].masks.size(); ++j) glist.push_back(group{parts[0].masks[j], 0, {}});
  maskIndex later;
  for (chunk& ch : parts) {
    const bool indexed = n > 2 && &ch != &parts[0];
    for (std::size_t j = 0; j < ch.masks.size(); ++j) {
      std::size_t& g = ch.global[j];
      if (g == kNew) {
        g = glist.size();
        bool fresh = true;
        if (indexed) std::tie(g, fresh) = later.try_emplace(ch.masks[j], g);
        if (fresh) glist.push_back(group{ch.masks[j], 0, {}});
      }
      glist[g].size += ch.counts[j];
    }
  }
}

// The chunk's arena cursors by slot group number.
std::vector<std::int64_t> cursors(const chunk& ch) {
  if (ch.cells.empty()) return ch.cursor;
  std::vector<std::int64_t> cur(ch.capacity);
  for (std::size_t k = 0; k < ch.cells.size(); ++k) cur[ch.cells[k]] = ch.cursor[k];
  return cur;
}

// Writes the chunk's live slots into their groups' arena ranges.
template <class Gid>
void place(const chunk& ch, const Gid* gid, std::int32_t* arena) {
  std::vector<std::int64_t> cur = cursors(ch);
  std::int64_t* cp = cur.data();
  std::int64_t s = ch.lo;
  // Two slots at a time: neighbours mostly share a group, and one cursor
  // update for both halves the chain of increments through memory.
  for (; s + 1 < ch.hi; s += 2) {
    const std::int32_t g0 = gid[s], g1 = gid[s + 1];
    if (g0 == g1) {
      if (g0 >= 0) {
        std::int64_t& c = cp[g0];
        arena[c] = static_cast<std::int32_t>(s);
        arena[c + 1] = static_cast<std::int32_t>(s + 1);
        c += 2;
      }
      continue;
    }
    if (g0 >= 0) arena[cp[g0]++] = static_cast<std::int32_t>(s);
    if (g1 >= 0) arena[cp[g1]++] = static_cast<std::int32_t>(s + 1);
  }
  if (s < ch.hi && gid[s] >= 0) arena[cp[gid[s]]++] = static_cast<std::int32_t>(s);
}

// As place, for the chunk-local groups with want set only. few: the wanted
// groups hold few of the slots.
template <class Gid>
void placeSome(const chunk& ch, const Gid* gid, const std::vector<char>& want, bool few, std::int32_t* arena) {
  std::vector<std::int64_t> cur = cursors(ch);
  std::int64_t* cp = cur.data();
  const char* wp = want.data();
  // No store for the slots of unwanted groups.
  if (few) return placeFew(gid, ch.lo, ch.hi, wp, want.size(), cp, arena);
  // Without a branch on want, which mispredicts when wanted and unwanted
  // groups mix: a slot of an unwanted group is written at its group's
  // cursor, which stays, in a range that nothing reads.
  const std::int64_t hi = ch.hi;
  std::int64_t s = ch.lo;
  // Two slots at a time, as in place.
  for (; s + 1 < hi; s += 2) {
    const std::int32_t g0 = gid[s], g1 = gid[s + 1];
    if (g0 == g1) {
      if (g0 >= 0) {
        std::int64_t& c = cp[g0];
        const std::int64_t w = wp[g0];
        arena[c] = static_cast<std::int32_t>(s);
        arena[c + w] = static_cast<std::int32_t>(s + 1);
        c += 2 * w;
      }
      continue;
    }
    if (g0 >= 0) {
      arena[cp[g0]] = static_cast<std::int32_t>(s);
      cp[g0] += wp[g0];
    }
    if (g1 >= 0) {
      arena[cp[g1]] = static_cast<std::int32_t>(s + 1);
      cp[g1] += wp[g1];
    }
  }
  if (s < hi && gid[s] >= 0) {
    arena[cp[gid[s]]] = static_cast<std::int32_t>(s);
    cp[gid[s]] += wp[gid[s]];
  }
}

// As placeFew for a hashed chunk, where a slot's group is a cell of a large
// table: the wanted cells as bits (a few KiB, in the first-level cache), and
// cursors set for those cells only.
void placeFewCells(const chunk& ch, const std::int32_t* gid, const std::vector<char>& want, std::int32_t* arena) {
  std::vector<std::uint32_t> bits((ch.capacity + 31) / 32, 0);
  const std::unique_ptr<std::int64_t[]> cur(new std::int64_t[ch.capacity]);
  for (std::size_t j = 0; j < ch.masks.size(); ++j) {
    if (!want[ch.global[j]]) continue;
    const std::uint32_t c = ch.cells[j];
    bits[c / 32] |= std::uint32_t{1} << (c % 32);
    cur[c] = ch.cursor[j];
  }
  placeCells(gid, ch.lo, ch.hi, bits.data(), cur.get(), arena);
}

void placeSome(const Query& q, const chunk& ch, const slotBuffer& gids, const std::vector<char>& want,
               bool few, std::int32_t* arena) {
  if (q.cs.size() <= kDirectBits) placeSome(ch, gids.as<std::int16_t>(), want, few, arena);
  else placeSome(ch, gids.as<std::int32_t>(), want, few, arena);
}

void place(const Query& q, const chunk& ch, const slotBuffer& gids, std::int32_t* arena) {
  if (q.cs.size() <= kDirectBits) place(ch, gids.as<std::int16_t>(), arena);
  else place(ch, gids.as<std::int32_t>(), arena);
}

}  // namespace

std::size_t Query::groupOf(std::uint64_t m) const {
  if (m == 0) return matching_;
  if (groups_.empty() && !glist.empty()) {
    groups_.reserve(glist.size());
    for (std::size_t g = 0; g < glist.size(); ++g) groups_.try_emplace(glist[g].mask, g);
  }
  const maskIndex::cell* c = groups_.find(m);
  return c == groups_.end() ? maskIndex::kFree : c->second;
}

void Query::sortBySize() const {
  if (bySize_.size() != glist.size()) {
    sizeStart_.assign(66, 0);
    std::vector<std::uint8_t> sizes(masks_.size());
    for (std::size_t g = 0; g < masks_.size(); ++g) {
      sizes[g] = static_cast<std::uint8_t>(popcount(masks_[g]));
      ++sizeStart_[sizes[g] + 1u];
    }
    for (std::size_t k = 1; k < sizeStart_.size(); ++k) sizeStart_[k] += sizeStart_[k - 1];
    std::vector<std::size_t> at(sizeStart_.begin(), sizeStart_.end() - 1);
    bySize_.resize(glist.size());
    sizeMasks_.resize(glist.size());
    for (std::size_t g = 0; g < masks_.size(); ++g) {
      const std::size_t k = at[sizes[g]]++;
      bySize_[k] = static_cast<std::uint32_t>(g);
      sizeMasks_[k] = masks_[g];
    }
  }
}

namespace {

// Transposes the 64x64 bit matrix a: bit c of a[r] trades places with bit r
// of a[c]. Each round swaps the off-diagonal halves of every block of 2j
// rows and columns, from j = 32 down to 1.
void transpose64(std::uint64_t* a) {
  std::uint64_t m = 0x00000000FFFFFFFFull;
  for (int j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (int k = 0; k < 64; k = (k + j + 1) & ~j) {
      const std::uint64_t t = ((a[k] >> j) ^ a[k + j]) & m;
      a[k] ^= t << j;
      a[k + j] ^= t;
    }
  }
}

}  // namespace

const std::vector<std::uint64_t>& Query::violators() const {
  if (violators_.empty() && !glist.empty()) {
    // Sixty-four groups' masks are a bit matrix with a row per group; its
    // transpose has a row per constraint, which is that word of the
    // constraint's bits.
    const std::size_t words = (glist.size() + 63) / 64;
    violators_.assign(cs.size() * words, 0);
    std::uint64_t block[64];
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t first = w * 64, n = std::min<std::size_t>(64, glist.size() - first);
      for (std::size_t j = 0; j < 64; ++j) block[j] = j < n ? masks_[first + j] : 0;
      transpose64(block);
      for (std::size_t i = 0; i < cs.size(); ++i) violators_[i * words + w] = block[i];
    }
  }
  return violators_;
}

void Query::meetingBits(std::uint64_t s, std::vector<std::uint64_t>& bits) const {
  const std::size_t words = (glist.size() + 63) / 64;
  const std::uint64_t* rows = violators().data();
  bits.assign(words, 0);
  for (; s != 0; s &= s - 1) {
    const std::uint64_t* v = rows + static_cast<std::size_t>(trailing(s)) * words;
    for (std::size_t w = 0; w < words; ++w) bits[w] |= v[w];
  }
  for (std::uint64_t& w : bits) w = ~w;
  if (const std::size_t tail = glist.size() % 64; tail != 0) bits.back() &= (std::uint64_t{1} << tail) - 1;
}

void Query::within(std::uint64_t s, std::vector<const group*>& out) const {
  sortBySize();
  out.clear();
  // The masks are read from a flat copy in the same order: a scan over many
  // groups then streams through memory instead of visiting each group.
  const std::size_t end = sizeStart_[static_cast<std::size_t>(popcount(s)) + 1];
  const std::uint64_t* masks = sizeMasks_.data();
  for (std::size_t k = 0; k < end; ++k)
    if ((masks[k] & ~s) == 0) out.push_back(&glist[bySize_[k]]);
  std::sort(out.begin(), out.end());  // glist order, as a scan of glist meets them
}

void maskIndex::reserve(std::size_t n) {
  std::size_t cap = 32;
  while (cap < n * 2) cap *= 2;
  if (cap <= cells_.size()) return;
  std::vector<cell> old(cap);
  old.swap(cells_);
  shift_ = 64 - std::countr_zero(cap);
  for (const cell& c : old) {
    if (c.second == kFree) continue;
    std::size_t h = slot(c.first);
    while (cells_[h].second != kFree) h = (h + 1) & (cap - 1);
    cells_[h] = c;
  }
}

// What regroup leaves for list: the chunks with their arena cursors and every
// slot's chunk-local group.
struct Query::grouping {
  std::vector<chunk> parts;
  slotBuffer gids;
  std::vector<std::int64_t> start;  // arena position of each group in glist
};

namespace {

// The live slots of [lo, hi) that violate no constraint, by marking alone;
// the masks are marked in place in keep when it is not null.
std::int64_t countMatching(const Query& q, std::int64_t lo, std::int64_t hi, const slotBuffer& keep) {
  const std::uint8_t* alive = q.cat->alive.data();
  const auto count = [&]<class M>(M) {
    M* kept = keep.as<M>();
    std::int64_t matching = 0;
    for (std::int64_t b = lo; b < hi; b += kBlock) {
      const std::int64_t e = std::min(hi, b + kBlock);
      M* blk = kept != nullptr ? kept + b : blockScratch<M>();
      markBlock(q, blk, b, e);
      matching += countClear(blk, alive + b, e - b);
    }
    return matching;
  };
  // Counting alone keeps no masks, and a byte holds those of up to eight
  // constraints: each constraint's pass then moves half the bytes.
  if (q.cs.size() <= 8 && keep.as<std::uint8_t>() == nullptr) return count(std::uint8_t{});
  return withMaskWord(q.cs.size(), count);
}

}  // namespace

void Query::regroup(int chunks) {
  for (compiled& t : cs) t.sync();
  groups_.clear();
  matching_ = maskIndex::kFree;
  glist.clear();
  bySize_.clear();
  masks_.clear();
  violators_.clear();
  work_.reset();
  arena_ = slotBuffer();
  bounds_.assign(cs.size(), std::nullopt);
  const auto S = static_cast<std::int64_t>(cat->alive.size());
  if (S == 0 || cat->live == 0) return;
  const int n = chunkCount(S, chunks);

  auto w = std::make_shared<grouping>();
  std::vector<chunk>& parts = w->parts;
  parts.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    parts[k].lo = S * k / n;
    parts[k].hi = S * (k + 1) / n;
  }
  w->gids = slotBuffer(static_cast<std::size_t>(S));
  const slotBuffer marked = std::move(marked_);
  if (cs.size() <= kDirectBits) {
    runChunks(n, [&](int k) { markAndGroupDirect(*this, parts[k], w->gids, marked.as<const std::uint16_t>()); });
    // The chunks' groups in chunk order, each placed through a table indexed
    // by the mask, so that glist holds them in order of first slot.
    std::vector<std::int32_t> at(std::size_t{1} << cs.size(), -1);
    for (chunk& ch : parts) {
      ch.global.resize(ch.masks.size());
      for (std::size_t j = 0; j < ch.masks.size(); ++j) {
        std::int32_t& g = at[ch.masks[j]];
        if (g < 0) {
          g = static_cast<std::int32_t>(glist.size());
          glist.push_back(group{ch.masks[j], 0, {}});
        }
        ch.global[j] = static_cast<std::size_t>(g);
        glist[static_cast<std::size_t>(g)].size += ch.counts[j];
      }
    }
  } else {
    withMaskWord(cs.size(), [&]<class M>(M) { groupHashed<M>(*this, parts, w->gids, marked.as<const M>(), glist); });
  }
  // The arena ranges of every (chunk, group).
  std::vector<std::int64_t> next(glist.size());
  std::int64_t at = 0;
  masks_.resize(glist.size());
  for (std::size_t g = 0; g < glist.size(); ++g) {
    next[g] = at;
    at += glist[g].size;
    masks_[g] = glist[g].mask;
  }
  w->start = next;
  for (chunk& ch : parts) {
    ch.cursor.resize(ch.masks.size());
    for (std::size_t j = 0; j < ch.masks.size(); ++j) {
      ch.cursor[j] = next[ch.global[j]];
      next[ch.global[j]] += ch.counts[j];
      if (ch.masks[j] == 0) matching_ = ch.global[j];
    }
  }
  work_ = std::move(w);
}

void Query::list(const std::vector<char>& want) {
  if (!work_) return;
  grouping& w = *work_;
  arena_ = slotBuffer(static_cast<std::size_t>(cat->live));
  std::int32_t* arena = arena_.data();
  const bool all = want.empty();
  std::int64_t wanted = 0;
  for (std::size_t g = 0; g < glist.size(); ++g) {
    if (all || want[g]) {
      glist[g].items = {arena + w.start[g], static_cast<std::size_t>(glist[g].size)};
      wanted += glist[g].size;
    }
  }
  // An analysis mostly reads a small share of the items.
  const bool few = wanted <= cat->live / kFewShare;
  runChunks(static_cast<int>(w.parts.size()), [&](int k) {
    chunk& ch = w.parts[static_cast<std::size_t>(k)];
    if (all) {
      place(*this, ch, w.gids, arena);
      return;
    }
    if (few && !ch.cells.empty()) {
      placeFewCells(ch, w.gids.as<std::int32_t>(), want, arena);
      return;
    }
    std::vector<char> local(ch.cells.empty() ? ch.masks.size() : ch.capacity);
    for (std::size_t j = 0; j < ch.masks.size(); ++j) local[ch.cells.empty() ? j : ch.cells[j]] = want[ch.global[j]];
    placeSome(*this, ch, w.gids, local, few, arena);
  });
  work_.reset();
}

Result<Query> compileQuery(const Catalog& cat, std::span<const Constraint> cs) {
  if (cs.size() > static_cast<std::size_t>(kMaxConstraints))
    return Fail("query has " + std::to_string(cs.size()) + " constraints, the maximum is " +
                std::to_string(kMaxConstraints));
  Query q;
  q.cat = &cat.impl();
  q.cs.reserve(cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const column* col = q.cat->find(cs[i].Attr);
    if (col == nullptr)
      return Fail("constraint " + std::to_string(i) + ": unknown attribute " + quote(cs[i].Attr));
    auto t = compile(*col, cs[i]);
    if (!t) return std::unexpected(t.error().Wrap("constraint " + std::to_string(i)));
    q.cs.push_back(std::move(*t));
  }
  return q;
}

std::int64_t Query::quickMatching(int chunks) {
  const auto S = static_cast<std::int64_t>(cat->alive.size());
  if (S == 0) return 0;
  for (compiled& t : cs) t.sync();
  const int n = chunkCount(S, chunks);
  // Wide masks are grouped through a hash table, which costs more than the
  // marking; keeping the masks (8 bytes a slot) spares marking them again
  // when too few items match.
  marked_ = slotBuffer();
  if (cs.size() > kDirectBits)
    withMaskWord(cs.size(), [&]<class M>(M) {
      marked_ = slotBuffer((static_cast<std::size_t>(S) * sizeof(M) + 3) / 4);
    });
  std::vector<std::int64_t> counts(static_cast<std::size_t>(n), 0);
  runChunks(n, [&](int k) {
    counts[static_cast<std::size_t>(k)] = countMatching(*this, S * k / n, S * (k + 1) / n, marked_);
  });
  std::int64_t matching = 0;
  for (std::int64_t c : counts) matching += c;
  return matching;
}

}  // namespace resk
