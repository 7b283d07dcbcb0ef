#include "server/catalog/registry.hpp"

#include <optional>
#include <utility>

#include "server/base/format.hpp"

namespace orinthd {

const resk::Error ErrSchemaChanged =
    resk::Error::Sentinel("the schema changed while the items were being loaded");

namespace {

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

resk::Status catalogRegistry::Upsert(store& st, itemBatch items, staleBatch stale) {
  items.seal();
  lockGuard w(writeMu_);
  lockGuard lock(st.mu_);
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

bool catalogRegistry::Delete(store& st, std::string_view id) {
  lockGuard w(writeMu_);
  lockGuard lock(st.mu_);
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

resk::Status catalogRegistry::ReplaceAll(store& st, itemBatch items, staleBatch stale) {
  items.seal();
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

resk::Result<setSchemaResult> catalogRegistry::SetSchema(const std::string& name,
                                                          const Schema& attrs) {
  lockGuard w(writeMu_);
  if (std::shared_ptr<store> st = find(name)) {
    bool had = false;
    {
      lockGuard lock(st->mu_);
      if (st->schema_->equal(attrs)) return setSchemaResult{};
      had = st->cat_.Len() > 0;
      if (auto r = st->reset(attrs); !r) return std::unexpected(r.error());
    }
    recount();
    return setSchemaResult{.itemsCleared = had, .created = false};
  }
  auto st = newStore(name, attrs);
  if (!st) return std::unexpected(st.error());
  lockGuard lock(mu_);
  stores_.emplace(name, std::move(*st));
  return setSchemaResult{.itemsCleared = false, .created = true};
}

bool catalogRegistry::DeleteCatalog(const std::string& name) {
  lockGuard w(writeMu_);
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
  return true;
}

void catalogRegistry::SetReadKey(store& st, std::string digest) {
  lockGuard w(writeMu_);
  lockGuard lock(st.mu_);
  st.setReadKey(std::move(digest));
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
