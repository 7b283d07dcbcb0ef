#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resk/bigalloc.hpp"
#include "resk/catalog.hpp"
#include "resk/error.hpp"
#include "server/base/sync.hpp"
#include "server/catalog/idlist.hpp"
#include "server/catalog/schema.hpp"

namespace orinthd {

// Outcome of a catalog's feed runs. The three strings are omitted from JSON
// when empty; the counts and the success time are for metrics only.
struct FeedStatus {
  std::string LastRun;
  std::string LastOK;
  std::string LastError;
  std::int64_t Items = 0;
  std::int64_t Runs = 0;
  std::int64_t Failures = 0;
  std::int64_t LastOKUnix = 0;  // seconds since the epoch of the last success; 0: none
  // What the public health reply shows as lastError: LastError's kind,
  // without paths, hosts or data values; empty when LastError is.
  std::string LastErrorSummary;
};

// The map from item id to slot. The ids themselves are held once, by slot,
// in the owner's ids list, which every call takes: the map is open addressing
// over 64-bit cells (the high half of the id's hash and slot + 1), so a
// lookup is one probe run and usually one string compare, and a million ids
// cost 16 MB here instead of a node each.
class idMap {
 public:
  // The slot of id, or -1.
  [[nodiscard]] std::int32_t find(std::string_view id, const idList& ids) const;
  [[nodiscard]] bool contains(std::string_view id, const idList& ids) const {
    return find(id, ids) >= 0;
  }
  // Records ids[slot] under slot; that id must not be in the map.
  void insert(std::int32_t slot, const idList& ids);
  // Removes id and returns its slot, or -1 when it was not there.
  std::int32_t erase(std::string_view id, const idList& ids);
  // Room for n ids without growing.
  void reserve(std::size_t n, const idList& ids);
  // Indexes ids[i] under slot i for every i from from on (ids without empty
  // entries there; many lookups in flight at once). An id already indexed is
  // not indexed again: dup(first, later) is called with the two slots.
  template <class Dup>
  void insertAll(const idList& ids, std::size_t from, Dup dup);
  [[nodiscard]] std::size_t size() const { return live_; }

 private:
  static constexpr std::uint64_t kTomb = ~std::uint64_t{0};  // a removed entry
  static constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ull;
  static constexpr std::uint64_t kSlotMask = 0xFFFFFFFFull;
  [[nodiscard]] std::size_t probe(std::string_view id, std::uint64_t h, const idList& ids) const;
  void rebuild(std::size_t cells, const idList& ids);

  resk::bigVector<std::uint64_t> cells_;  // 0 free, kTomb removed, else tag | (slot + 1)
  std::size_t live_ = 0;
  std::size_t used_ = 0;  // live entries and tombstones
};

// One item ready for a write: an id accepted by trimID and an item converted
// by toRow and itemOf (naming every attribute of its schema).
struct prepared {
  std::string id;
  resk::Item item;
};

// A catalog built for a store, with its id maps.
struct builtCatalog {
  resk::Catalog cat;
  idMap byID;  // one entry per live item
  idList ids;  // by slot; "" for no item
};

// Items converted for one write: a catalog of their own, so a million items
// cost what the catalog they become costs, and a replace installs it whole.
// Items are appended as they come; seal then leaves one slot per distinct
// id, in order of first occurrence, holding the last values given for that
// id (an id repeated within a batch is rare, so the index over the ids is
// built once, at the end, in one fast pass).
struct itemBatch {
  std::shared_ptr<const Schema> schema;  // the schema the items were converted with
  builtCatalog built;
  std::size_t given = 0;  // items put, repeated ids included
  // When set, the feed's writer (batchWriter, which takes it over) asks it
  // once, after kProbeItems items, how many items the whole source will
  // give, and makes room for them before it puts them: a million items then
  // fill their arrays once instead of doubling them (and faulting in fresh
  // memory) a dozen times. A guess too small only leaves the doubling.
  std::function<std::size_t(std::size_t given)> expect;
  static constexpr std::size_t kProbeItems = 65536;

  static resk::Result<itemBatch> New(std::shared_ptr<const Schema> schema);
  // Appends an item; an engine refusal appends nothing.
  resk::Status put(std::string_view id, const resk::Row& row);
  // put for an item given by attribute names (those left out are missing).
  resk::Status put(std::string_view id, const resk::Item& item);
  // Deduplicates and indexes the ids; idempotent. The writes seal what they
  // are given.
  void seal();
  // Distinct ids, once sealed.
  [[nodiscard]] std::size_t size() const { return built.ids.size(); }
  // Entry k as an item naming every attribute of schema.
  [[nodiscard]] resk::Item item(std::size_t k) const;

 private:
  itemBatch(std::shared_ptr<const Schema> s, builtCatalog b) : schema(std::move(s)), built(std::move(b)) {}

  std::size_t indexed_ = 0;  // ids[0, indexed_) are in built.byID
};


// What a read-key check found: the catalog has no key, or the presented key
// is or is not its key.
enum keyVerdict : std::uint8_t { KeyNotRequired, KeyValid, KeyInvalid };

// One hosted catalog: its schema, items with their id maps, read-key
// digest, change counter and feed status.
//
// Locks, in order: catalogRegistry's writeMu_ and mu_, then mu_ here, then
// keyMu_. mu_ guards the content (schema, catalog, id maps); keyMu_ the
// read key, which is written holding mu_ too, so that a reader holding mu_
// sees a key and content that belong together; feedMu_ guards the feed
// status and is taken alone. Only the registry writes the content (it is a
// friend), apart from start-up's restore and adoptReadKey before the store
// is shared; everyone else reads it, either in one call that takes the lock
// for its length (schemaNow, liveItems, feedNow, ...) or through a reader,
// which holds mu_ shared for its scope and lets the REQUIRES_SHARED
// accessors be called.
//
// A store always has a schema and a catalog: they are never null. newStore
// installs both, and every write replaces them whole.
class store {
 public:
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  const std::string name;

  // Holds st's content lock shared for the reader's scope; may be deferred,
  // tried, and released early.
  class SCOPED_CAPABILITY reader {
   public:
    explicit reader(const store& st) ACQUIRE_SHARED(st.mu_) : mu_(st.mu_) { lock(); }
    reader(const store& st, std::defer_lock_t) EXCLUDES(st.mu_) : mu_(st.mu_) {}
    ~reader() RELEASE() {
      if (held_) mu_.unlock_shared();
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    void lock() ACQUIRE_SHARED() {
      mu_.lock_shared();
      held_ = true;
    }
    // Takes the lock unless a writer holds it or waits for it.
    bool try_lock() TRY_ACQUIRE_SHARED(true) { return held_ = mu_.try_lock_shared(); }
    void unlock() RELEASE() {
      mu_.unlock_shared();
      held_ = false;
    }

   private:
    RWMutex& mu_;
    bool held_ = false;
  };

  // The content lock, for naming in annotations (REQUIRES_SHARED of a
  // function that reads under its caller's reader); it cannot be taken
  // through this const reference.
  [[nodiscard]] const RWMutex& contentMu() const RETURN_CAPABILITY(mu_) { return mu_; }

  // --- reads that take what they need themselves ---
  // The schema (mu_ shared for the copy). It is only ever replaced, so the
  // copy stays valid.
  [[nodiscard]] std::shared_ptr<const Schema> schemaNow() const EXCLUDES(mu_);
  // The number of live items, mirrored on every write: no lock.
  [[nodiscard]] std::int64_t liveItems() const { return live_.load(); }
  // The read-key digest (32 bytes) or empty (keyMu_).
  [[nodiscard]] std::string readKeyNow() const EXCLUDES(keyMu_);
  [[nodiscard]] bool hasReadKey() const EXCLUDES(keyMu_);
  // Whether the catalog requires a read key, and if so whether presented is it.
  [[nodiscard]] keyVerdict judgeReadKey(std::string_view presented) const EXCLUDES(keyMu_);
  // A copy of the feed status (feedMu_).
  [[nodiscard]] FeedStatus feedNow() const EXCLUDES(feedMu_);
  // Calls change with the feed status, holding feedMu_.
  template <class Fn>
  void updateFeed(Fn change) EXCLUDES(feedMu_) {
    lockGuard lock(feedMu_);
    change(feed_);
  }

  // --- reads under a reader ---
  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const REQUIRES_SHARED(mu_) { return schema_; }
  [[nodiscard]] const resk::Catalog& catalog() const REQUIRES_SHARED(mu_) { return cat_; }
  // The id of each slot; "" for a slot that holds no item.
  [[nodiscard]] const idList& ids() const REQUIRES_SHARED(mu_) { return ids_; }
  // The slot of the item with this id, or -1.
  [[nodiscard]] std::int32_t slotOf(std::string_view id) const REQUIRES_SHARED(mu_) {
    return byID_.find(id, ids_);
  }

  // --- start-up, while the store is not yet shared ---
  // Replaces the content with a restored catalog (settled here) and its
  // schema; the version stays.
  void restore(std::shared_ptr<const Schema> schema, builtCatalog content) EXCLUDES(mu_, keyMu_);
  // Sets the read-key digest (empty for none) without counting a change.
  void adoptReadKey(std::string digest) EXCLUDES(mu_, keyMu_);

  std::atomic<bool> detached{false};      // removed from the registry by DeleteCatalog
  std::atomic<std::uint64_t> version{0};  // advanced on every change of content
  std::uint64_t saved = 0;                // version in the snapshot file; snapshot pass only
  // With a journal: the catalog's revision, advanced by one by every
  // journaled write (registry's write lock), and the epoch fixed when the
  // catalog was created. Both 0 without a journal.
  std::atomic<std::uint64_t> revision{0};
  std::atomic<std::uint64_t> epoch{0};

 private:
  friend class catalogRegistry;
  friend struct registryTesting;  // the tests' peer, in registry_testing.hpp
  friend resk::Result<std::shared_ptr<store>> newStore(std::string name, const Schema& attrs);

  store(std::string n, std::shared_ptr<const Schema> schema, resk::Catalog cat)
      : name(std::move(n)), schema_(std::move(schema)), cat_(std::move(cat)) {}

  // Installs an empty catalog for attrs and advances the version.
  resk::Status reset(const Schema& attrs) REQUIRES(mu_);
  // Stores digest (empty for none) and advances the version.
  void setReadKey(std::string digest) REQUIRES(mu_) EXCLUDES(keyMu_);
  // Mirrors the catalog's item count into live_.
  void countLive() REQUIRES(mu_) { live_.store(cat_.Len()); }

  mutable RWMutex mu_ ACQUIRED_BEFORE(keyMu_);
  std::shared_ptr<const Schema> schema_ GUARDED_BY(mu_);  // replaced whole, never changed in place
  resk::Catalog cat_ GUARDED_BY(mu_);
  idMap byID_ GUARDED_BY(mu_);  // one entry per live item, over ids_
  idList ids_ GUARDED_BY(mu_);  // by slot; "" for no item
  std::atomic<std::int64_t> live_{0};  // cat_.Len(), written under mu_

  mutable Mutex keyMu_;
  std::string readKey_ GUARDED_BY(keyMu_);  // SHA-256 digest (32 bytes) or empty; written holding mu_ too

  mutable Mutex feedMu_;
  FeedStatus feed_ GUARDED_BY(feedMu_);
};

// A new store named name with an empty catalog for attrs, at version 1 and
// saved 0 (as a store at version 0 reset to attrs).
resk::Result<std::shared_ptr<store>> newStore(std::string name, const Schema& attrs);

// A fresh catalog for attrs holding the batch's items in slots 0, 1, 2, ...
// with its id maps: the path for a batch converted with another schema,
// which the engine may refuse.
resk::Result<builtCatalog> buildCatalog(const Schema& attrs, const itemBatch& items);

template <class Dup>
void idMap::insertAll(const idList& ids, std::size_t from, Dup dup) {
  const std::size_t n = ids.size();
  if (from >= n) return;
  reserve(used_ + (n - from), ids);
  const std::size_t mask = cells_.size() - 1;
  // Hashes are computed kAhead ids early and their cells prefetched, so that
  // the cache misses of a large table overlap instead of queueing.
  constexpr std::size_t kAhead = 16;
  std::uint64_t ring[kAhead];
  auto hashAt = [&](std::size_t i) {
    const std::uint64_t h = std::hash<std::string_view>{}(ids[i]);
    __builtin_prefetch(&cells_[h & mask]);
    return h;
  };
  for (std::size_t i = from; i < std::min(n, from + kAhead); ++i) ring[i % kAhead] = hashAt(i);
  for (std::size_t i = from; i < n; ++i) {
    const std::uint64_t h = ring[i % kAhead];
    if (i + kAhead < n) ring[i % kAhead] = hashAt(i + kAhead);
    const std::uint64_t tag = h & kTagMask;
    std::size_t k = h & mask;
    for (;; k = (k + 1) & mask) {
      const std::uint64_t e = cells_[k];
      if (e == 0) break;
      if (e != kTomb && (e & kTagMask) == tag && ids[(e & kSlotMask) - 1] == ids[i]) break;
    }
    if (cells_[k] != 0) {
      dup(static_cast<std::int32_t>((cells_[k] & kSlotMask) - 1), static_cast<std::int32_t>(i));
      continue;
    }
    cells_[k] = tag | (i + 1);
    ++live_;
    ++used_;
  }
}

}  // namespace orinthd
