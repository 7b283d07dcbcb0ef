#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resk/error.hpp"
#include "server/base/sync.hpp"
#include "server/catalog/oplog.hpp"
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

// What a write tells a caller that asks, with a journal: the revision its
// record made (0 when it was not journaled), and the journal's refusal
// (ErrJournalUnavailable) of a write that reports only found / not found.
struct writeOutcome {
  std::uint64_t revision = 0;
  std::optional<resk::Error> journalFailure;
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
  resk::Status Upsert(store& st, itemBatch items, staleBatch stale = staleBatch::byName,
                      writeOutcome* info = nullptr) EXCLUDES(writeMu_, mu_);
  // Removes the item with this id; false when there was none (or, with
  // info->journalFailure set, when the journal refused the write).
  bool Delete(store& st, std::string_view id, writeOutcome* info = nullptr) EXCLUDES(writeMu_, mu_);
  // Makes the batch the catalog's whole content, installed at once. A batch
  // converted with an older schema is rebuilt by name, or with
  // staleBatch::refuse refused with ErrSchemaChanged.
  resk::Status ReplaceAll(store& st, itemBatch items, staleBatch stale = staleBatch::byName,
                          writeOutcome* info = nullptr) EXCLUDES(writeMu_, mu_);
  // Creates the catalog with attrs, or gives an existing one the new schema
  // (clearing its items when the schema differs).
  resk::Result<setSchemaResult> SetSchema(const std::string& name, const Schema& attrs,
                                          writeOutcome* info = nullptr) EXCLUDES(writeMu_, mu_);
  // Removes the catalog; false when there was none (or the journal refused).
  bool DeleteCatalog(const std::string& name, writeOutcome* info = nullptr) EXCLUDES(writeMu_, mu_);
  // Sets (digest) or clears (empty) the store's read key.
  void SetReadKey(store& st, std::string digest, writeOutcome* info = nullptr) EXCLUDES(writeMu_, mu_);

  // Start-up, before any write: from now on every write is committed
  // through hook before it is applied. Concurrent writes share one commit:
  // the first waiting writer takes every queued write, commits their
  // records together and applies them in order. A commit that fails
  // applies none of them and fails each with ErrJournalUnavailable.
  void setJournal(journalHook hook) { journal_ = std::move(hook); }
  [[nodiscard]] bool journaled() const { return static_cast<bool>(journal_.commit); }
  // Re-executes a journaled write, as it was applied when it was committed
  // (start-up's replay): the catalog takes the record's epoch and revision.
  resk::Status replay(const journalRecord& rec) EXCLUDES(writeMu_, mu_);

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
  struct pendingWrite;

  // The writes themselves, with the write lock held: the same code for a
  // write without a journal, a journaled write once committed, and replay.
  // A journaled write's revision (rev, 0 for none) is stored under the
  // store's lock with the change, so a reader sees the two together.
  resk::Status applyUpsert(store& st, itemBatch& items, staleBatch stale, std::uint64_t rev) REQUIRES(writeMu_) EXCLUDES(mu_);
  bool applyDelete(store& st, std::string_view id, std::uint64_t rev) REQUIRES(writeMu_) EXCLUDES(mu_);
  resk::Status applyReplace(store& st, itemBatch& items, staleBatch stale, std::uint64_t rev) REQUIRES(writeMu_) EXCLUDES(mu_);
  resk::Result<setSchemaResult> applySetSchema(const std::string& name, const Schema& attrs,
                                               std::uint64_t epoch, std::uint64_t rev) REQUIRES(writeMu_) EXCLUDES(mu_);
  bool applyDeleteCatalog(const std::string& name) REQUIRES(writeMu_) EXCLUDES(mu_);
  void applySetReadKey(store& st, std::string digest, std::uint64_t rev) REQUIRES(writeMu_) EXCLUDES(mu_);
  // Queues w and returns once it is done (journaled path).
  void submit(pendingWrite& w) EXCLUDES(writeMu_, mu_);
  // An upsert or replace of items on the journaled path.
  resk::Status submitBatch(opKind kind, store& st, itemBatch& items, staleBatch stale, writeOutcome* info)
      EXCLUDES(writeMu_, mu_);
  // The leader's part: plans, commits and applies a group.
  void runGroup(std::span<pendingWrite* const> group) EXCLUDES(writeMu_, mu_);
  void apply(pendingWrite& w) REQUIRES(writeMu_) EXCLUDES(mu_);

  const deleteHook onDelete_;
  journalHook journal_;  // set at start-up only

  std::mutex queueMu_;  // the journaled writes waiting for a commit
  std::condition_variable queueCv_;
  std::vector<pendingWrite*> queue_;
  bool leading_ = false;  // a writer is committing a group

  Mutex writeMu_ ACQUIRED_BEFORE(mu_);  // one catalog or item write at a time
  mutable RWMutex mu_;
  std::map<std::string, std::shared_ptr<store>, std::less<>> stores_ GUARDED_BY(mu_);
  std::atomic<std::int64_t> total_{0};  // live items over all catalogs
};

}  // namespace orinthd
