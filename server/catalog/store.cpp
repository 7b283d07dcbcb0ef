#include "server/catalog/store.hpp"

#include <bit>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "server/api/server.hpp"

namespace orinthd {

// ---- RWMutex ---------------------------------------------------------------

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default kind lets new readers pass a waiting writer.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
void RWMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void RWMutex::lock_shared() {
  // EAGAIN (too many readers) cannot be reported through the Lockable
  // interface; retry instead.
  while (pthread_rwlock_rdlock(&rw_) != 0) {
  }
}
void RWMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

// ---- idMap -----------------------------------------------------------------

namespace {

std::uint64_t idHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

}  // namespace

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
    const std::size_t need = std::bit_ceil(std::max<std::size_t>(16, 4 * (live_ + 1)));
    rebuild(std::max(need, cells_.size()), ids);
  }
  const auto s = static_cast<std::size_t>(slot);
  const std::uint64_t h = idHash(ids[s]);
  const std::size_t mask = cells_.size() - 1;
  std::size_t k = h & mask;
  while (cells_[k] != 0 && cells_[k] != kTomb) k = (k + 1) & mask;
  if (cells_[k] == 0) ++used_;
  cells_[k] = (h & kTagMask) | (s + 1);
  ++live_;
}

std::int32_t idMap::erase(std::string_view id, const idList& ids) {
  if (live_ == 0) return -1;
  const std::size_t k = probe(id, idHash(id), ids);
  if (k == cells_.size()) return -1;
  const auto slot = static_cast<std::int32_t>((cells_[k] & kSlotMask) - 1);
  cells_[k] = kTomb;
  --live_;
  return slot;
}

// ---- store -----------------------------------------------------------------

resk::Status store::reset(const Schema& attrs) {
  auto c = attrs.newCatalog();
  if (!c) return std::unexpected(c.error());
  schema = std::make_shared<const Schema>(attrs);
  cat.emplace(std::move(*c));
  byID = {};
  ids = {};
  version.fetch_add(1);
  return {};
}

std::shared_ptr<const Schema> store::currentSchema() const {
  std::shared_lock lock(mu);
  return schema;
}

resk::Result<std::shared_ptr<store>> newStore(std::string name, const Schema& attrs) {
  auto st = std::make_shared<store>(std::move(name));
  auto r = st->reset(attrs);
  if (!r) return std::unexpected(r.error());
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
  built.ids.emplace_back(id);
  ++given;
  return {};
}

resk::Status itemBatch::put(std::string_view id, const resk::Item& item) {
  auto slot = built.cat.Add(item);
  if (!slot) return std::unexpected(slot.error());
  built.ids.emplace_back(id);
  ++given;
  return {};
}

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
    fresh.ids.push_back(std::move(built.ids[s]));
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

resk::Result<itemBatch> batchOf(std::shared_ptr<const Schema> schema, const std::vector<prepared>& items) {
  auto b = itemBatch::New(std::move(schema));
  if (!b) return b;
  for (const prepared& p : items) {
    if (auto st = b->put(p.id, p.item); !st) return std::unexpected(st.error());
  }
  b->seal();
  return b;
}

resk::Result<builtCatalog> buildCatalog(const Schema& attrs, const itemBatch& items) {
  auto c = attrs.newCatalog();
  if (!c) return std::unexpected(c.error());
  builtCatalog b{std::move(*c), {}, {}};
  b.ids.reserve(items.size());
  b.byID.reserve(items.size(), b.ids);
  for (std::size_t k = 0; k < items.size(); ++k) {
    auto slot = b.cat.Add(items.item(k));
    if (!slot) return std::unexpected(slot.error());
    auto s = static_cast<std::size_t>(*slot);
    if (b.ids.size() <= s) b.ids.resize(s + 1);
    b.ids[s] = items.built.ids[k];
    b.byID.insert(*slot, b.ids);
  }
  return b;
}

// ---- Server: store lookup and writes --------------------------------------
//
// Lock order: writeMu -> Server::mu -> store::mu. Every write holds writeMu
// while it changes anything, so writes run one at a time across the server.

namespace {

resk::Error deletedError(const store& st) {
  return resk::Error("catalog " + resk::quote(st.name) + " was deleted");
}

}  // namespace

std::shared_ptr<store> Server::store(std::string_view name) const {
  std::shared_lock lock(mu);
  auto it = stores.find(name);
  if (it == stores.end()) return nullptr;
  return it->second;
}

resk::Status Server::Upsert(orinthd::store& st, std::vector<prepared> items) {
  auto b = batchOf(st.currentSchema(), items);
  if (!b) return std::unexpected(b.error());
  return Upsert(st, std::move(*b));
}

resk::Status Server::Upsert(orinthd::store& st, itemBatch items) {
  items.seal();
  std::lock_guard w(writeMu);
  std::unique_lock lock(st.mu);
  // A write that found the store just before its catalog was deleted is
  // refused: nothing reaches a detached store, and total stays exact.
  if (st.detached.load()) return std::unexpected(deletedError(st));
  const auto& ids = items.built.ids;
  std::int64_t n = 0;
  for (const std::string& id : ids) n += st.byID.contains(id, st.ids) ? 0 : 1;
  // Same schema (the usual case): copy the batch's rows. Otherwise the
  // schema changed after the conversion; the items go in by name and the
  // engine may refuse one, which stops the write where it is.
  const bool sameSchema = st.schema->equal(*items.schema);
  resk::Row row;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (sameSchema) items.built.cat.ReadRow(static_cast<std::int64_t>(k), row);
    if (const std::int32_t at = st.byID.find(ids[k], st.ids); at >= 0) {
      auto r = sameSchema ? st.cat->UpdateRow(at, row) : st.cat->Update(at, items.item(k));
      if (!r) return std::unexpected(r.error());
      continue;
    }
    auto slot = sameSchema ? st.cat->AddRow(row) : st.cat->Add(items.item(k));
    if (!slot) return std::unexpected(slot.error());
    auto s = static_cast<std::size_t>(*slot);
    if (st.ids.size() <= s) st.ids.resize(s + 1);
    st.ids[s] = ids[k];
    st.byID.insert(*slot, st.ids);
  }
  st.cat->Settle();
  st.version.fetch_add(1);
  total.fetch_add(n);
  return {};
}

bool Server::Delete(orinthd::store& st, std::string_view id) {
  std::lock_guard w(writeMu);
  std::unique_lock lock(st.mu);
  if (st.detached.load()) return false;
  const std::int32_t slot = st.byID.erase(id, st.ids);
  if (slot < 0) return false;
  (void)st.cat->Remove(slot);  // cannot fail for a slot byID held
  std::string().swap(st.ids[static_cast<std::size_t>(slot)]);
  st.cat->Settle();
  st.version.fetch_add(1);
  total.fetch_sub(1);
  return true;
}

resk::Status Server::ReplaceAll(orinthd::store& st, std::vector<prepared> items) {
  auto b = batchOf(st.currentSchema(), items);
  if (!b) return std::unexpected(b.error());
  return ReplaceAll(st, std::move(*b));
}

resk::Status Server::ReplaceAll(orinthd::store& st, itemBatch items) {
  items.seal();
  std::shared_ptr<const Schema> schema = st.currentSchema();
  // The batch is the new catalog unless the schema changed after the
  // conversion; then it is built anew, with no lock held, for the current
  // schema (which the engine may refuse).
  std::optional<builtCatalog> rebuilt;
  if (!schema->equal(*items.schema)) {
    auto r = buildCatalog(*schema, items);
    if (!r) return std::unexpected(r.error());
    rebuilt.emplace(std::move(*r));
  }
  builtCatalog& b = rebuilt ? *rebuilt : items.built;

  // Declared before the locks so the old catalog is freed after they are
  // released.
  std::optional<resk::Catalog> oldCat;
  idMap oldByID;
  idList oldIDs;

  std::lock_guard w(writeMu);
  std::unique_lock lock(st.mu);
  if (st.detached.load()) return std::unexpected(deletedError(st));
  if (!st.schema->equal(*schema)) {
    return resk::Fail("the schema changed while the items were being loaded");
  }
  total.fetch_add(b.cat.Len() - st.cat->Len());
  oldCat = std::move(st.cat);
  st.cat.emplace(std::move(b.cat));
  std::swap(oldByID, st.byID);
  std::swap(st.byID, b.byID);
  oldIDs.swap(st.ids);
  st.ids.swap(b.ids);
  st.version.fetch_add(1);
  return {};
}

resk::Result<setSchemaResult> Server::SetSchema(const std::string& name, const Schema& attrs) {
  std::lock_guard w(writeMu);
  std::unique_lock serverLock(mu);
  auto it = stores.find(name);
  if (it != stores.end()) {
    std::shared_ptr<orinthd::store> st = it->second;
    serverLock.unlock();
    std::unique_lock lock(st->mu);
    if (st->schema->equal(attrs)) return setSchemaResult{};
    bool had = st->cat->Len() > 0;
    auto r = st->reset(attrs);
    if (!r) return std::unexpected(r.error());
    recount();
    return setSchemaResult{.itemsCleared = had, .created = false};
  }
  auto st = newStore(name, attrs);
  if (!st) return std::unexpected(st.error());
  stores.emplace(name, std::move(*st));
  return setSchemaResult{.itemsCleared = false, .created = true};
}

bool Server::DeleteCatalog(const std::string& name) {
  std::lock_guard w(writeMu);
  std::shared_ptr<orinthd::store> st;
  {
    std::unique_lock serverLock(mu);
    auto it = stores.find(name);
    if (it != stores.end()) {
      st = std::move(it->second);
      stores.erase(it);
    }
  }
  if (!st) return false;
  {
    // Waits until no operation is still inside the store; later writes that
    // still hold it see it detached and refuse.
    std::unique_lock lock(st->mu);
    st->detached.store(true);
  }
  recount();
  removeSnapshot(name);
  return true;
}

std::int64_t Server::sumLive() const {
  // Without the stores' own locks: every caller holds writeMu (no catalog can
  // change meanwhile) or runs before any other thread exists.
  std::shared_lock lock(mu);
  std::int64_t n = 0;
  for (const auto& [_, st] : stores) n += st->cat->Len();
  return n;
}

void Server::recount() { total.store(sumLive()); }

}  // namespace orinthd
