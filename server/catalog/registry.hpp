#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "resk/error.hpp"
#include "server/base/sync.hpp"
#include "server/catalog/schema.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {

// The refusal of a write whose items were converted for a schema the store
// no longer has, or whose catalog changed schema under a full replacement.
extern const resk::Error ErrSchemaChanged;  // "the schema changed while the items were being loaded"

// What a write does with a batch converted for a schema the store no longer
// has: puts it in by attribute name (the engine may refuse an item), or
// refuses it whole with ErrSchemaChanged, writing nothing, for a caller
// whose client converted against the old schema and can convert again.
enum class staleBatch : std::uint8_t { byName, refuse };

struct setSchemaResult {
  bool itemsCleared = false;
  bool created = false;
};

// The hosted catalogs by name, and every write to them.
//
// Lock order: writeMu_ -> mu_ -> a store's mu_ -> its keyMu_. Every write holds writeMu_ for
// its whole length, so writes run one at a time across the service and no
// catalog changes under a holder of writeMu_. mu_ guards the map only; a
// store's own lock guards its content. Nothing is called out of the registry
// with mu_ held.
class catalogRegistry {
 public:
  // Called by DeleteCatalog, with the write lock held, once the store is
  // detached: removes what persists the catalog, so that no later write of a
  // new catalog of that name can race with the removal.
  using deleteHook = std::function<void(const std::string& name)>;

  explicit catalogRegistry(deleteHook onDelete = {}) : onDelete_(std::move(onDelete)) {}
  catalogRegistry(const catalogRegistry&) = delete;
  catalogRegistry& operator=(const catalogRegistry&) = delete;

  // The store of that name, or null.
  [[nodiscard]] std::shared_ptr<store> find(std::string_view name) const EXCLUDES(mu_);
  // Every store, in name order.
  [[nodiscard]] std::vector<std::shared_ptr<store>> list() const EXCLUDES(mu_);
  // Live items over all catalogs.
  [[nodiscard]] std::int64_t Total() const { return total_.load(); }

  // Adds the items of the batch (converted for the store's schema) to the
  // catalog: new ids are added, existing ones changed. A batch converted
  // with an older schema goes in by attribute name, and the engine may
  // refuse an item; the write then stops there, keeping what it wrote, and
  // the counts stay exact. With staleBatch::refuse such a batch is refused
  // whole before anything is written.
  resk::Status Upsert(store& st, itemBatch items, staleBatch stale = staleBatch::byName)
      EXCLUDES(writeMu_, mu_);
  // Removes the item with this id; false when there was none.
  bool Delete(store& st, std::string_view id) EXCLUDES(writeMu_, mu_);
  // Makes the batch the catalog's whole content, installed at once. A batch
  // converted with an older schema is rebuilt by name, or with
  // staleBatch::refuse refused with ErrSchemaChanged.
  resk::Status ReplaceAll(store& st, itemBatch items, staleBatch stale = staleBatch::byName)
      EXCLUDES(writeMu_, mu_);
  // Creates the catalog with attrs, or gives an existing one the new schema
  // (clearing its items when the schema differs).
  resk::Result<setSchemaResult> SetSchema(const std::string& name, const Schema& attrs)
      EXCLUDES(writeMu_, mu_);
  // Removes the catalog; false when there was none.
  bool DeleteCatalog(const std::string& name) EXCLUDES(writeMu_, mu_);
  // Sets (digest) or clears (empty) the store's read key.
  void SetReadKey(store& st, std::string digest) EXCLUDES(writeMu_, mu_);

  // Start-up: installs a store under its name, replacing any there, and
  // counts its items.
  void install(std::shared_ptr<store> st) EXCLUDES(writeMu_, mu_);

  // The sum of the stores' live items.
  [[nodiscard]] std::int64_t sumLive() const EXCLUDES(mu_);
  // Recounts Total from the stores; the write lock is held, so no count
  // changes meanwhile.
  void recount() REQUIRES(writeMu_) EXCLUDES(mu_);

 private:
  friend struct registryTesting;  // the tests' peer, in registry_testing.hpp

  const deleteHook onDelete_;

  Mutex writeMu_ ACQUIRED_BEFORE(mu_);  // one catalog or item write at a time
  mutable RWMutex mu_;
  std::map<std::string, std::shared_ptr<store>, std::less<>> stores_ GUARDED_BY(mu_);
  std::atomic<std::int64_t> total_{0};  // live items over all catalogs
};

}  // namespace orinthd
