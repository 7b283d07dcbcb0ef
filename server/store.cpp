#include "server/store.hpp"

#include <bit>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "server/server.hpp"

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

resk::Result<std::shared_ptr<store>> newStore(std::string name, const Schema& attrs) {
  auto st = std::make_shared<store>(std::move(name));
  auto r = st->reset(attrs);
  if (!r) return std::unexpected(r.error());
  return st;
}

std::vector<prepared> dedupe(std::vector<prepared> items) {
  const std::size_t n = items.size();
  if (n < 2) return items;
  // An open-addressing table over result positions: each entry holds the
  // high half of the id's hash and its result position + 1 (0 is empty).
  // Batches run to millions of items, where a node-based map costs an
  // allocation and a cache miss per id.
  const std::size_t cap = std::bit_ceil(2 * n);
  const std::size_t mask = cap - 1;
  std::vector<std::uint64_t> table(cap, 0);
  std::vector<std::size_t> last;  // by result position: index of the last input
  last.reserve(n);
  const std::hash<std::string_view> hasher;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view id = items[i].id;
    const std::uint64_t h = hasher(id);
    const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
    for (std::size_t k = h & mask;; k = (k + 1) & mask) {
      const std::uint64_t e = table[k];
      if (e == 0) {
        last.push_back(i);
        table[k] = tag | last.size();
        break;
      }
      const std::size_t p = static_cast<std::size_t>(e & 0xFFFFFFFFull) - 1;
      if ((e & 0xFFFFFFFF00000000ull) == tag && items[last[p]].id == id) {
        last[p] = i;
        break;
      }
    }
  }
  table = {};
  if (last.size() == n) return items;  // no duplicates
  std::vector<prepared> out;
  out.reserve(last.size());
  for (std::size_t i : last) out.push_back(std::move(items[i]));
  return out;
}

resk::Result<builtCatalog> buildCatalog(const Schema& attrs, std::vector<prepared> items) {
  auto c = attrs.newCatalog();
  if (!c) return std::unexpected(c.error());
  builtCatalog b{std::move(*c), {}, {}};
  b.byID.reserve(items.size());
  b.ids.reserve(items.size());
  for (auto& p : items) {
    auto slot = b.cat.Add(p.item);
    if (!slot) return std::unexpected(slot.error());
    // The item now lives in the catalog; free it so the batch and the
    // catalog are not both held whole at the peak.
    resk::Item().swap(p.item);
    auto s = static_cast<std::size_t>(*slot);
    if (b.ids.size() <= s) b.ids.resize(s + 1);
    b.ids[s] = p.id;
    b.byID.emplace(std::move(p.id), *slot);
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
  auto u = dedupe(std::move(items));
  std::lock_guard w(writeMu);
  std::unique_lock lock(st.mu);
  // A write that found the store just before its catalog was deleted is
  // refused: nothing reaches a detached store, and total stays exact.
  if (st.detached.load()) return std::unexpected(deletedError(st));
  std::int64_t n = 0;
  for (const auto& p : u) n += st.byID.contains(p.id) ? 0 : 1;
  for (auto& p : u) {
    auto it = st.byID.find(p.id);
    if (it != st.byID.end()) {
      auto r = st.cat->Update(it->second, p.item);
      if (!r) return std::unexpected(r.error());
      continue;
    }
    auto slot = st.cat->Add(p.item);
    if (!slot) return std::unexpected(slot.error());
    auto s = static_cast<std::size_t>(*slot);
    if (st.ids.size() <= s) st.ids.resize(s + 1);
    st.ids[s] = p.id;
    st.byID.emplace(std::move(p.id), *slot);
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
  auto it = st.byID.find(std::string(id));
  if (it == st.byID.end()) return false;
  auto slot = it->second;
  (void)st.cat->Remove(slot);  // cannot fail for a slot byID holds
  st.byID.erase(it);
  std::string().swap(st.ids[static_cast<std::size_t>(slot)]);
  st.cat->Settle();
  st.version.fetch_add(1);
  total.fetch_sub(1);
  return true;
}

resk::Status Server::ReplaceAll(orinthd::store& st, std::vector<prepared> items) {
  auto u = dedupe(std::move(items));
  std::shared_ptr<const Schema> schema;
  {
    std::shared_lock lock(st.mu);
    schema = st.schema;
  }
  // Built with no lock held: a long load blocks neither readers nor writers.
  auto b = buildCatalog(*schema, std::move(u));
  if (!b) return std::unexpected(b.error());

  // Declared before the locks so the old catalog is freed after they are
  // released.
  std::optional<resk::Catalog> oldCat;
  std::unordered_map<std::string, std::int32_t> oldByID;
  std::vector<std::string> oldIDs;

  std::lock_guard w(writeMu);
  std::unique_lock lock(st.mu);
  if (st.detached.load()) return std::unexpected(deletedError(st));
  if (!st.schema->equal(*schema)) {
    return resk::Fail("the schema changed while the items were being loaded");
  }
  total.fetch_add(b->cat.Len() - st.cat->Len());
  oldCat = std::move(st.cat);
  st.cat.emplace(std::move(b->cat));
  oldByID.swap(st.byID);
  st.byID.swap(b->byID);
  oldIDs.swap(st.ids);
  st.ids.swap(b->ids);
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
