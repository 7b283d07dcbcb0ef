#include "server/catalog/registry.hpp"

#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "server/base/format.hpp"

namespace orinthd {

const resk::Error ErrSchemaChanged =
    resk::Error::Sentinel("the schema changed while the items were being loaded");

namespace {

// The slot of id in st, taking st's reader.
std::int32_t slotOfLocked(const store& st, std::string_view id) {
  store::reader lock(st);
  return st.slotOf(id);
}

resk::Error deletedError(const store& st) {
  return resk::Error("catalog " + quote(st.name) + " was deleted");
}

}  // namespace

std::shared_ptr<store> catalogRegistry::find(std::string_view name) const {
  readGuard lock(mu_);
  auto it = stores_.find(name);
  if (it == stores_.end()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<store>> catalogRegistry::list() const {
  readGuard lock(mu_);
  std::vector<std::shared_ptr<store>> out;
  out.reserve(stores_.size());
  for (const auto& [_, st] : stores_) out.push_back(st);
  return out;
}

// One write waiting for its group's commit: its input, and its outcome
// once done.
struct catalogRegistry::pendingWrite {
  opKind kind = opKind::upsert;
  store* st = nullptr;                // item and key writes
  const std::string* name = nullptr;  // schema and catalog writes
  const Schema* attrs = nullptr;
  itemBatch* items = nullptr;
  staleBatch stale = staleBatch::byName;
  std::string_view id;
  std::string digest;

  // The plan: journaled with this record, or answered without one.
  bool journaled = false;
  journalRecord rec;

  resk::Status status;
  bool found = false;
  setSchemaResult schema;
  std::optional<resk::Error> journalFailure;
  bool done = false;  // under queueMu_
};

namespace {

// A fresh epoch: random, non-zero, within the signed 64-bit range that
// journals and files keep.
std::uint64_t newEpoch() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
  std::lock_guard lock(mu);
  for (;;) {
    const std::uint64_t e = gen() >> 1;
    if (e != 0) return e;
  }
}

}  // namespace

resk::Status catalogRegistry::submitBatch(opKind kind, store& st, itemBatch& items, staleBatch stale,
                                          writeOutcome* info) {
  pendingWrite w;
  w.kind = kind;
  w.st = &st;
  w.items = &items;
  w.stale = stale;
  submit(w);
  if (info) info->revision = w.journaled ? w.rec.revision : 0;
  return w.status;
}

resk::Status catalogRegistry::Upsert(store& st, itemBatch items, staleBatch stale, writeOutcome* info) {
  items.seal();
  if (journaled()) return submitBatch(opKind::upsert, st, items, stale, info);
  lockGuard w(writeMu_);
  return applyUpsert(st, items, stale, 0);
}

resk::Status catalogRegistry::applyUpsert(store& st, itemBatch& items, staleBatch stale, std::uint64_t rev) {
  lockGuard lock(st.mu_);
  if (rev != 0) st.revision.store(rev);
  // A write that found the store just before its catalog was deleted is
  // refused: nothing reaches a detached store, and total stays exact.
  if (st.detached.load()) return std::unexpected(deletedError(st));
  const auto& ids = items.built.ids;
  std::int64_t added = 0;
  std::size_t written = 0;  // items written before a refusal, if any
  resk::Status result;
  // Same schema (the usual case): copy the batch's rows. Otherwise the
  // schema changed after the conversion; the items go in by name and the
  // engine may refuse one, which stops the write where it is.
  const bool sameSchema = st.schema_->equal(*items.schema);
  if (!sameSchema && stale == staleBatch::refuse) return std::unexpected(ErrSchemaChanged);
  resk::Row row;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (sameSchema) items.built.cat.ReadRow(static_cast<std::int64_t>(k), row);
    if (const std::int32_t at = st.byID_.find(ids[k], st.ids_); at >= 0) {
      auto r = sameSchema ? st.cat_.UpdateRow(at, row) : st.cat_.Update(at, items.item(k));
      if (!r) {
        result = std::unexpected(r.error());
        break;
      }
      ++written;
      continue;
    }
    auto slot = sameSchema ? st.cat_.AddRow(row) : st.cat_.Add(items.item(k));
    if (!slot) {
      result = std::unexpected(slot.error());
      break;
    }
    auto s = static_cast<std::size_t>(*slot);
    if (st.ids_.size() <= s) st.ids_.resize(s + 1);
    st.ids_.set(s, ids[k]);
    st.byID_.insert(*slot, st.ids_);
    ++added;
    ++written;
  }
  // What was written stays written, so the bookkeeping covers it on every
  // path: bounds settled, the change versioned, the items counted.
  if (written == 0 && !result) return result;
  st.cat_.Settle();
  st.countLive();
  st.version.fetch_add(1);
  total_.fetch_add(added);
  return result;
}

bool catalogRegistry::Delete(store& st, std::string_view id, writeOutcome* info) {
  if (journaled()) {
    pendingWrite w;
    w.kind = opKind::deleteItem;
    w.st = &st;
    w.id = id;
    submit(w);
    if (info) {
      info->revision = w.journaled ? w.rec.revision : 0;
      info->journalFailure = w.journalFailure;
    }
    return w.found;
  }
  lockGuard w(writeMu_);
  return applyDelete(st, id, 0);
}

bool catalogRegistry::applyDelete(store& st, std::string_view id, std::uint64_t rev) {
  lockGuard lock(st.mu_);
  if (rev != 0) st.revision.store(rev);
  if (st.detached.load()) return false;
  const std::int32_t slot = st.byID_.erase(id, st.ids_);
  if (slot < 0) return false;
  (void)st.cat_.Remove(slot);  // cannot fail for a slot byID_ held
  st.ids_.clear(static_cast<std::size_t>(slot));
  st.cat_.Settle();
  st.countLive();
  st.version.fetch_add(1);
  total_.fetch_sub(1);
  return true;
}

resk::Status catalogRegistry::ReplaceAll(store& st, itemBatch items, staleBatch stale, writeOutcome* info) {
  items.seal();
  if (journaled()) return submitBatch(opKind::replace, st, items, stale, info);
  std::shared_ptr<const Schema> schema = st.schemaNow();
  // The batch is the new catalog unless the schema changed after the
  // conversion; then it is built anew, with no lock held, for the current
  // schema (which the engine may refuse).
  std::optional<builtCatalog> rebuilt;
  if (!schema->equal(*items.schema)) {
    if (stale == staleBatch::refuse) return std::unexpected(ErrSchemaChanged);
    auto r = buildCatalog(*schema, items);
    if (!r) return std::unexpected(r.error());
    rebuilt.emplace(std::move(*r));
  }
  builtCatalog& b = rebuilt ? *rebuilt : items.built;

  // The old content is swapped into b, which outlives the locks: it is freed
  // after they are released.
  lockGuard w(writeMu_);
  lockGuard lock(st.mu_);
  if (st.detached.load()) return std::unexpected(deletedError(st));
  if (!st.schema_->equal(*schema)) return std::unexpected(ErrSchemaChanged);
  total_.fetch_add(b.cat.Len() - st.cat_.Len());
  std::swap(st.cat_, b.cat);
  std::swap(st.byID_, b.byID);
  st.ids_.swap(b.ids);
  st.countLive();
  st.version.fetch_add(1);
  return {};
}

// ReplaceAll's write with the write lock held throughout (the journaled
// path and replay): a batch for another schema is rebuilt under the lock.
resk::Status catalogRegistry::applyReplace(store& st, itemBatch& items, staleBatch stale, std::uint64_t rev) {
  std::shared_ptr<const Schema> schema = st.schemaNow();
  std::optional<builtCatalog> rebuilt;
  if (!schema->equal(*items.schema)) {
    if (stale == staleBatch::refuse) return std::unexpected(ErrSchemaChanged);
    auto r = buildCatalog(*schema, items);
    if (!r) return std::unexpected(r.error());
    rebuilt.emplace(std::move(*r));
  }
  builtCatalog& b = rebuilt ? *rebuilt : items.built;
  {
    lockGuard lock(st.mu_);
    if (rev != 0) st.revision.store(rev);
    if (st.detached.load()) return std::unexpected(deletedError(st));
    total_.fetch_add(b.cat.Len() - st.cat_.Len());
    std::swap(st.cat_, b.cat);
    std::swap(st.byID_, b.byID);
    st.ids_.swap(b.ids);
    st.countLive();
    st.version.fetch_add(1);
  }
  return {};
}

resk::Result<setSchemaResult> catalogRegistry::SetSchema(const std::string& name, const Schema& attrs,
                                                          writeOutcome* info) {
  if (journaled()) {
    pendingWrite w;
    w.kind = opKind::setSchema;
    w.name = &name;
    w.attrs = &attrs;
    submit(w);
    if (info) info->revision = w.journaled ? w.rec.revision : 0;
    if (!w.status) return std::unexpected(w.status.error());
    return w.schema;
  }
  lockGuard w(writeMu_);
  return applySetSchema(name, attrs, 0, 0);
}

resk::Result<setSchemaResult> catalogRegistry::applySetSchema(const std::string& name, const Schema& attrs,
                                                               std::uint64_t epoch, std::uint64_t rev) {
  if (std::shared_ptr<store> st = find(name)) {
    bool had = false;
    {
      lockGuard lock(st->mu_);
      if (rev != 0) st->revision.store(rev);
      if (st->schema_->equal(attrs)) return setSchemaResult{};
      had = st->cat_.Len() > 0;
      if (auto r = st->reset(attrs); !r) return std::unexpected(r.error());
    }
    recount();
    return setSchemaResult{.itemsCleared = had, .created = false};
  }
  auto st = newStore(name, attrs);
  if (!st) return std::unexpected(st.error());
  (*st)->epoch.store(epoch);
  (*st)->revision.store(rev);
  lockGuard lock(mu_);
  stores_.emplace(name, std::move(*st));
  return setSchemaResult{.itemsCleared = false, .created = true};
}

bool catalogRegistry::DeleteCatalog(const std::string& name, writeOutcome* info) {
  if (journaled()) {
    pendingWrite w;
    w.kind = opKind::deleteCatalog;
    w.name = &name;
    submit(w);
    if (info) {
      info->revision = w.journaled ? w.rec.revision : 0;
      info->journalFailure = w.journalFailure;
    }
    return w.found;
  }
  lockGuard w(writeMu_);
  return applyDeleteCatalog(name);
}

bool catalogRegistry::applyDeleteCatalog(const std::string& name) {
  std::shared_ptr<store> st;
  {
    lockGuard lock(mu_);
    auto it = stores_.find(name);
    if (it == stores_.end()) return false;
    st = std::move(it->second);
    stores_.erase(it);
  }
  {
    // Waits until no operation is still inside the store; later writes that
    // still hold it see it detached and refuse.
    lockGuard lock(st->mu_);
    st->detached.store(true);
  }
  recount();
  if (onDelete_) onDelete_(name);
  if (journal_.dropped) journal_.dropped(name, st->epoch.load());
  return true;
}

void catalogRegistry::SetReadKey(store& st, std::string digest, writeOutcome* info) {
  if (journaled()) {
    pendingWrite w;
    w.kind = opKind::setReadKey;
    w.st = &st;
    w.digest = std::move(digest);
    submit(w);
    if (info) {
      info->revision = w.journaled ? w.rec.revision : 0;
      info->journalFailure = w.journalFailure;
    }
    return;
  }
  lockGuard w(writeMu_);
  applySetReadKey(st, std::move(digest), 0);
}

void catalogRegistry::applySetReadKey(store& st, std::string digest, std::uint64_t rev) {
  lockGuard lock(st.mu_);
  if (rev != 0) st.revision.store(rev);
  st.setReadKey(std::move(digest));
}

void catalogRegistry::submit(pendingWrite& w) {
  std::unique_lock lk(queueMu_);
  queue_.push_back(&w);
  while (!w.done) {
    if (leading_) {
      queueCv_.wait(lk);
      continue;
    }
    // This writer leads: it takes every queued write, its own among them.
    leading_ = true;
    std::vector<pendingWrite*> group;
    group.swap(queue_);
    lk.unlock();
    runGroup(group);
    lk.lock();
    for (pendingWrite* g : group) g->done = true;
    leading_ = false;
    queueCv_.notify_all();
  }
}

void catalogRegistry::runGroup(std::span<pendingWrite* const> group) {
  lockGuard lk(writeMu_);
  // Each catalog as the group's earlier writes leave it: the store holding
  // it (null when created in this group), whether it exists, its epoch and
  // revision, and whether a write of the group touched it.
  struct planned {
    const store* st = nullptr;
    bool exists = false;
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    bool touched = false;
  };
  std::map<std::string, planned, std::less<>> seen;
  auto current = [&](const std::string& name) -> planned& {
    if (auto it = seen.find(name); it != seen.end()) return it->second;
    std::shared_ptr<store> st = find(name);
    planned p;
    if (st) p = {st.get(), true, st->epoch.load(), st->revision.load(), false};
    return seen.emplace(name, p).first->second;
  };

  std::vector<journalRecord> records;
  records.reserve(group.size());
  for (pendingWrite* w : group) {
    planned* p = nullptr;
    std::string payload;
    switch (w->kind) {
      case opKind::upsert:
      case opKind::replace:
      case opKind::deleteItem:
      case opKind::setReadKey: {
        p = &current(w->st->name);
        if (!p->exists || p->st != w->st || w->st->detached.load()) {
          // The catalog was deleted (or made anew) before this write.
          if (w->kind == opKind::upsert || w->kind == opKind::replace) {
            w->status = std::unexpected(deletedError(*w->st));
          }
          continue;
        }
        if (w->kind == opKind::deleteItem) {
          if (!p->touched && slotOfLocked(*w->st, w->id) < 0) continue;  // nothing to delete
          payload = std::string(w->id);
        } else if (w->kind == opKind::setReadKey) {
          payload = w->digest;
        } else if (w->items->size() <= kStreamedItems) {
          payload = encodeItems(*w->items, w->stale);
        }
        ++p->revision;
        break;
      }
      case opKind::setSchema: {
        p = &current(*w->name);
        if (p->exists) {
          // An unchanged schema is no write at all.
          if (!p->touched && p->st->schemaNow()->equal(*w->attrs)) continue;
          ++p->revision;
        } else {
          *p = {nullptr, true, newEpoch(), 1, false};
        }
        payload = encodeSchema(*w->attrs);
        break;
      }
      case opKind::deleteCatalog: {
        p = &current(*w->name);
        if (!p->exists) continue;
        ++p->revision;
        p->exists = false;
        p->st = nullptr;
        break;
      }
    }
    p->touched = true;
    w->journaled = true;
    w->rec.catalog = w->st ? w->st->name : *w->name;
    w->rec.epoch = p->epoch;
    w->rec.revision = p->revision;
    w->rec.kind = w->kind;
    if ((w->kind == opKind::upsert || w->kind == opKind::replace) && w->items->size() > kStreamedItems) {
      w->rec.items = w->items;
      w->rec.stale = w->stale;
    }
    records.push_back(w->rec);
    records.back().payload = std::move(payload);
  }
  if (records.empty()) return;
  if (auto st = journal_.commit(records); !st) {
    const resk::Error err = ErrJournalUnavailable.Append(st.error().Msg());
    for (pendingWrite* w : group) {
      if (!w->journaled) continue;
      w->status = std::unexpected(err);
      w->journalFailure = err;
      w->found = false;
    }
    return;
  }
  records.clear();
  for (pendingWrite* w : group) {
    if (w->journaled) apply(*w);
  }
}

void catalogRegistry::apply(pendingWrite& w) {
  store* target = w.st;
  switch (w.kind) {
    case opKind::upsert: w.status = applyUpsert(*w.st, *w.items, w.stale, w.rec.revision); break;
    case opKind::replace: w.status = applyReplace(*w.st, *w.items, w.stale, w.rec.revision); break;
    case opKind::deleteItem: w.found = applyDelete(*w.st, w.id, w.rec.revision); break;
    case opKind::setReadKey: applySetReadKey(*w.st, std::move(w.digest), w.rec.revision); break;
    case opKind::setSchema: {
      auto r = applySetSchema(*w.name, *w.attrs, w.rec.epoch, w.rec.revision);
      if (r) {
        w.schema = *r;
      } else {
        w.status = std::unexpected(r.error());
      }
      break;
    }
    case opKind::deleteCatalog: w.found = applyDeleteCatalog(*w.name); break;
  }
  std::shared_ptr<store> named;
  if (w.kind == opKind::setSchema) {
    named = find(*w.name);
    target = named.get();
  }
  if (target != nullptr && w.kind != opKind::deleteCatalog) target->revision.store(w.rec.revision);
}

resk::Status catalogRegistry::replay(const journalRecord& rec) {
  lockGuard lk(writeMu_);
  auto where = [&rec] { return "catalog " + quote(rec.catalog) + " revision " + std::to_string(rec.revision); };
  if (rec.kind == opKind::setSchema) {
    auto attrs = decodeSchema(rec.payload);
    if (!attrs) return std::unexpected(attrs.error().Wrap(where()));
    // A refusal replays as it was answered: nothing changes.
    (void)applySetSchema(rec.catalog, *attrs, rec.epoch, rec.revision);
    if (std::shared_ptr<store> st = find(rec.catalog)) st->revision.store(rec.revision);
    return {};
  }
  if (rec.kind == opKind::deleteCatalog) {
    (void)applyDeleteCatalog(rec.catalog);
    return {};
  }
  std::shared_ptr<store> st = find(rec.catalog);
  if (!st) return resk::Fail(where() + ": no such catalog");
  switch (rec.kind) {
    case opKind::upsert:
    case opKind::replace: {
      auto d = decodeItems(rec.payload);
      if (!d) return std::unexpected(d.error().Wrap(where()));
      if (rec.kind == opKind::upsert) {
        (void)applyUpsert(*st, d->items, d->stale, rec.revision);
      } else {
        (void)applyReplace(*st, d->items, d->stale, rec.revision);
      }
      break;
    }
    case opKind::deleteItem: (void)applyDelete(*st, rec.payload, rec.revision); break;
    case opKind::setReadKey: applySetReadKey(*st, rec.payload, rec.revision); break;
    default: return resk::Fail(where() + ": unknown kind of write");
  }
  st->revision.store(rec.revision);
  return {};
}

void catalogRegistry::install(std::shared_ptr<store> st) {
  lockGuard w(writeMu_);
  {
    lockGuard lock(mu_);
    stores_[st->name] = std::move(st);
  }
  recount();
}

std::int64_t catalogRegistry::sumLive() const {
  std::int64_t n = 0;
  for (const auto& st : list()) n += st->liveItems();
  return n;
}

void catalogRegistry::recount() { total_.store(sumLive()); }

}  // namespace orinthd
