/*
 * Implements the id index, the installs of a store's content, and the batch that items gather in
 * before a write. The index keeps only hash tags and slot numbers, so the ids list handed to its
 * calls must still hold the id of each indexed slot. A batch appends items to a catalog of its
 * own, and seal then folds repeated ids and indexes the rest. Installs replace schema, catalog and
 * id maps together under the content lock, then refresh the mirrored item count.
 */
#include "server/catalog/store.hpp"

#include <bit>

#include <cstdlib>


namespace orinthd {

// ---- idMap -----------------------------------------------------------------

namespace {

std::uint64_t idHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

}  // namespace

// Returns the matching cell, or cells_.size() when a free cell ends the run. The loop ends because
// insert keeps at least half the cells free, and callers test live_ first because an empty table
// has no valid mask. Tombstones are skipped before the tag test, since their low half is no slot.
std::size_t idMap::probe(std::string_view id, std::uint64_t h, const idList& ids) const {
  const std::size_t mask = cells_.size() - 1;
  const std::uint64_t tag = h & kTagMask;
  for (std::size_t k = h & mask;; k = (k + 1) & mask) {
    const std::uint64_t e = cells_[k];
    if (e == 0) return cells_.size();
    if (e != kTomb && (e & kTagMask) == tag && ids[(e & kSlotMask) - 1] == id) return k;
  }
}

std::int32_t idMap::find(std::string_view id, const idList& ids) const {
  if (live_ == 0) return -1;
  const std::size_t k = probe(id, idHash(id), ids);
  if (k == cells_.size()) return -1;
  return static_cast<std::int32_t>((cells_[k] & kSlotMask) - 1);
}

// cells must be a power of two above live_, as mask relies on it. Tombstones are not carried over,
// which is why used_ drops to live_.
void idMap::rebuild(std::size_t cells, const idList& ids) {
  resk::bigVector<std::uint64_t> old = std::move(cells_);
  cells_.assign(cells, 0);
  used_ = live_;
  const std::size_t mask = cells - 1;
  for (std::uint64_t e : old) {
    if (e == 0 || e == kTomb) continue;
    const std::uint64_t h = idHash(ids[(e & kSlotMask) - 1]);
    std::size_t k = h & mask;
    while (cells_[k] != 0) k = (k + 1) & mask;
    cells_[k] = e;
  }
}

void idMap::reserve(std::size_t n, const idList& ids) {
  const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, 2 * n));
  if (want > cells_.size()) rebuild(want, ids);
}

void idMap::insert(std::int32_t slot, const idList& ids) {
  // At most half the cells in use, tombstones included.
  if (2 * (used_ + 1) > cells_.size()) {
    // With 16 cells and 8 live entries, 4 * 9 = 36 rounds up to 64. With 1 live entry and 7
    // tombstones the size stays 16 and the rebuild only sweeps.
    const std::size_t need = std::bit_ceil(std::max<std::size_t>(16, 4 * (live_ + 1)));
    rebuild(std::max(need, cells_.size()), ids);
  }
  const auto s = static_cast<std::size_t>(slot);
  const std::uint64_t h = idHash(ids[s]);
  const std::size_t mask = cells_.size() - 1;
  std::size_t k = h & mask;
  while (cells_[k] != 0 && cells_[k] != kTomb) k = (k + 1) & mask;
  // A reused tombstone is already counted in used_.
  if (cells_[k] == 0) ++used_;
  // Storing slot + 1 keeps slot 0 with a zero tag from looking like a free cell.
  cells_[k] = (h & kTagMask) | (s + 1);
  ++live_;
}

std::int32_t idMap::erase(std::string_view id, const idList& ids) {
  if (live_ == 0) return -1;
  const std::size_t k = probe(id, idHash(id), ids);
  if (k == cells_.size()) return -1;
  const auto slot = static_cast<std::int32_t>((cells_[k] & kSlotMask) - 1);
  // A zero here would cut the probe runs that pass through this cell and hide later entries.
  cells_[k] = kTomb;
  --live_;
  return slot;
}

// ---- store -----------------------------------------------------------------

resk::Status store::reset(const Schema& attrs) {
  // A refused schema returns here, before any member has changed.
  auto c = attrs.newCatalog();
  if (!c) return std::unexpected(c.error());
  schema_ = std::make_shared<const Schema>(attrs);
  cat_ = std::move(*c);
  byID_ = {};
  ids_ = {};
  countLive();
  version.fetch_add(1);
  return {};
}

std::shared_ptr<const Schema> store::schemaNow() const {
  reader lock(*this);
  return schema_;
}

FeedStatus store::feedNow() const {
  lockGuard lock(feedMu_);
  return feed_;
}

void store::restore(std::shared_ptr<const Schema> schema, builtCatalog content) {
  lockGuard lock(mu_);
  schema_ = std::move(schema);
  cat_ = std::move(content.cat);
  cat_.Settle();
  byID_ = std::move(content.byID);
  ids_ = std::move(content.ids);
  countLive();
}

resk::Result<std::shared_ptr<store>> newStore(std::string name, const Schema& attrs) {
  auto c = attrs.newCatalog();
  if (!c) return std::unexpected(c.error());
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<store> st(new store(std::move(name), std::make_shared<const Schema>(attrs), std::move(*c)));
  lockGuard lock(st->mu_);
  st->countLive();
  st->version.fetch_add(1);
  return st;
}

resk::Result<itemBatch> itemBatch::New(std::shared_ptr<const Schema> schema) {
  auto c = schema->newCatalog();
  if (!c) return std::unexpected(c.error());
  return itemBatch(std::move(schema), builtCatalog{std::move(*c), {}, {}});
}

resk::Status itemBatch::put(std::string_view id, const resk::Row& row) {
  auto slot = built.cat.AddRow(row);
  if (!slot) return std::unexpected(slot.error());
  built.ids.push_back(id);
  ++given;
  return {};
}

resk::Status itemBatch::put(std::string_view id, const resk::Item& item) {
  auto slot = built.cat.Add(item);
  if (!slot) return std::unexpected(slot.error());
  built.ids.push_back(id);
  ++given;
  return {};
}

// For ids a, b, a the callback gets (0, 2), so last[0] is 2 and later[2] is true. The rebuild then
// writes a from slot 2 and b from slot 1, giving slots a, b.
void itemBatch::seal() {
  const std::size_t from = indexed_;
  if (from == built.ids.size()) return;
  indexed_ = built.ids.size();
  // last[s]: the slot of the last item given for the id first seen at s;
  // later[s]: s repeats an id seen before. Both stay empty without repeats.
  std::vector<std::int32_t> last;
  std::vector<bool> later;
  built.byID.insertAll(built.ids, from, [&](std::int32_t first, std::int32_t again) {
    if (last.empty()) {
      last.assign(built.ids.size(), -1);
      later.assign(built.ids.size(), false);
    }
    last[static_cast<std::size_t>(first)] = again;
    later[static_cast<std::size_t>(again)] = true;
  });
  if (last.empty()) return;
  // Rare: rebuild with one slot per id, in order of first occurrence.
  builtCatalog fresh{std::move(*schema->newCatalog()), {}, {}};
  resk::Row row;
  for (std::size_t s = 0; s < built.ids.size(); ++s) {
    if (later[s]) continue;
    const std::int32_t src = last[s] >= 0 ? last[s] : static_cast<std::int32_t>(s);
    built.cat.ReadRow(src, row);
    (void)fresh.cat.AddRow(row);  // same schema: cannot fail
    fresh.ids.push_back(built.ids[s]);
  }
  fresh.byID.insertAll(fresh.ids, 0, [](std::int32_t, std::int32_t) {});
  built = std::move(fresh);
  indexed_ = built.ids.size();
}

resk::Item itemBatch::item(std::size_t k) const {
  resk::Row row;
  built.cat.ReadRow(static_cast<std::int64_t>(k), row);
  return schema->itemOf(row);
}

resk::Result<builtCatalog> buildCatalog(const Schema& attrs, const itemBatch& items) {
  auto c = attrs.newCatalog();
  if (!c) return std::unexpected(c.error());
  builtCatalog b{std::move(*c), {}, {}};
  b.ids.reserve(items.size());
  b.byID.reserve(items.size(), b.ids);
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Items go in by attribute name, not by column, so a schema with another order still fits.
    auto slot = b.cat.Add(items.item(k));
    if (!slot) return std::unexpected(slot.error());
    auto s = static_cast<std::size_t>(*slot);
    if (b.ids.size() <= s) b.ids.resize(s + 1);
    // The id must be in place first, because insert hashes ids[slot]. It also expects no repeats,
    // so items must be sealed.
    b.ids.set(s, items.built.ids[k]);
    b.byID.insert(*slot, b.ids);
  }
  return b;
}

}  // namespace orinthd
