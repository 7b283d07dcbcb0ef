#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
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
#include "server/schema.hpp"

namespace orinthd {

// A readers-writer lock in which a waiting writer keeps new readers out, so
// a stream of readers cannot hold off a write. (std::shared_mutex on glibc
// prefers readers.) Meets the Lockable and SharedLockable requirements.
class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// Outcome of a catalog's feed runs. The three strings are omitted from JSON
// when empty.
struct FeedStatus {
  std::string LastRun;
  std::string LastOK;
  std::string LastError;
  std::int64_t Items = 0;
};

// The map from item id to slot. The ids themselves are held once, by slot,
// in the owner's ids list, which every call takes: the map is open addressing
// over 64-bit cells (the high half of the id's hash and slot + 1), so a
// lookup is one probe run and usually one string compare, and a million ids
// cost 16 MB here instead of a node each.
class idMap {
 public:
  // The slot of id, or -1.
  [[nodiscard]] std::int32_t find(std::string_view id, const std::vector<std::string>& ids) const;
  [[nodiscard]] bool contains(std::string_view id, const std::vector<std::string>& ids) const {
    return find(id, ids) >= 0;
  }
  // Records ids[slot] under slot; that id must not be in the map.
  void insert(std::int32_t slot, const std::vector<std::string>& ids);
  // Removes id and returns its slot, or -1 when it was not there.
  std::int32_t erase(std::string_view id, const std::vector<std::string>& ids);
  // Room for n ids without growing.
  void reserve(std::size_t n, const std::vector<std::string>& ids);
  [[nodiscard]] std::size_t size() const { return live_; }

 private:
  static constexpr std::uint64_t kTomb = ~std::uint64_t{0};  // a removed entry
  [[nodiscard]] std::size_t probe(std::string_view id, std::uint64_t h, const std::vector<std::string>& ids) const;
  void rebuild(std::size_t cells, const std::vector<std::string>& ids);

  resk::bigVector<std::uint64_t> cells_;  // 0 free, kTomb removed, else tag | (slot + 1)
  std::size_t live_ = 0;
  std::size_t used_ = 0;  // live entries and tombstones
};

// One item ready for a write: an id accepted by trimID and an item converted
// by toItem (naming every attribute of its schema).
struct prepared {
  std::string id;
  resk::Item item;
};

// A catalog built for a store, with its id maps.
struct builtCatalog {
  resk::Catalog cat;
  idMap byID;                    // one entry per live item
  std::vector<std::string> ids;  // by slot; "" for no item
};

// Items converted for one write and deduplicated as they arrive: one slot per
// distinct id, in order of first occurrence, holding the last values given
// for that id. The batch is a catalog of its own, so a million items cost
// what the catalog they become costs, and a replace installs it whole.
struct itemBatch {
  std::shared_ptr<const Schema> schema;  // the schema the items were converted with
  builtCatalog built;                    // slots 0, 1, 2, ... in order of first occurrence
  std::size_t given = 0;                 // items put, repeated ids included

  static resk::Result<itemBatch> New(std::shared_ptr<const Schema> schema);
  // Writes row under id: a new id takes the next slot; a repeated id has
  // every value of its slot replaced. An engine refusal writes nothing.
  resk::Status put(std::string_view id, const resk::Row& row);
  // put for an item given by attribute names.
  resk::Status put(std::string_view id, const resk::Item& item);
  // Distinct ids so far.
  [[nodiscard]] std::size_t size() const { return built.ids.size(); }
  // Entry k as an item naming every attribute of schema.
  [[nodiscard]] resk::Item item(std::size_t k) const;

 private:
  void add(std::int32_t slot, std::string_view id);
};

// The items of a list, in a batch for schema.
resk::Result<itemBatch> batchOf(std::shared_ptr<const Schema> schema, const std::vector<prepared>& items);

struct snapFile;

// One hosted catalog.
struct store {
  explicit store(std::string n) : name(std::move(n)) {}

  const std::string name;

  // Guards schema, readKey, cat, byID and ids.
  mutable RWMutex mu;
  std::shared_ptr<const Schema> schema;  // replaced whole, never changed in place
  std::string readKey;                    // SHA-256 digest (32 bytes) or empty
  std::optional<resk::Catalog> cat;
  idMap byID;                    // one entry per live item, over ids
  std::vector<std::string> ids;  // by slot; "" for no item
  std::atomic<bool> detached{false};  // removed from the server by DeleteCatalog

  std::atomic<std::uint64_t> version{0};  // advanced on every change of content
  std::uint64_t saved = 0;                // version in the snapshot file; snapshot pass only

  std::mutex feedMu;  // guards feed; taken alone
  FeedStatus feed;

  // Installs an empty catalog for attrs and advances the version. The caller
  // holds mu for writing or is the store's only user.
  resk::Status reset(const Schema& attrs);

  // The schema, read under mu.
  [[nodiscard]] std::shared_ptr<const Schema> currentSchema() const;

  // The store's content as a snapshot record (takes mu shared).
  [[nodiscard]] snapFile capture() const;

  // Whether the catalog requires a read key, and whether presented is it.
  [[nodiscard]] std::pair<bool, bool> readKeyOK(std::string_view presented) const;
  // Stores digest (empty for none) and advances the version; mu held for writing.
  void setReadKeyLocked(std::string digest);
};

// A new store named name with version 0 and saved 0, then reset to attrs.
resk::Result<std::shared_ptr<store>> newStore(std::string name, const Schema& attrs);

// A fresh catalog for attrs holding the batch's items in slots 0, 1, 2, ...
// with its id maps: the path for a batch converted with another schema,
// which the engine may refuse.
resk::Result<builtCatalog> buildCatalog(const Schema& attrs, const itemBatch& items);

}  // namespace orinthd
