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

// One item ready for a write: an id accepted by trimID and an item converted
// by toItem (naming every attribute of its schema).
struct prepared {
  std::string id;
  resk::Item item;
};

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
  std::unordered_map<std::string, std::int32_t> byID;  // one entry per live item
  std::vector<std::string> ids;                        // by slot; "" for no item
  std::atomic<bool> detached{false};  // removed from the server by DeleteCatalog

  std::atomic<std::uint64_t> version{0};  // advanced on every change of content
  std::uint64_t saved = 0;                // version in the snapshot file; snapshot pass only

  std::mutex feedMu;  // guards feed; taken alone
  FeedStatus feed;

  // Installs an empty catalog for attrs and advances the version. The caller
  // holds mu for writing or is the store's only user.
  resk::Status reset(const Schema& attrs);

  // The store's content as a snapshot record (takes mu shared).
  [[nodiscard]] snapFile capture() const;

  // Whether the catalog requires a read key, and whether presented is it.
  [[nodiscard]] std::pair<bool, bool> readKeyOK(std::string_view presented) const;
  // Stores digest (empty for none) and advances the version; mu held for writing.
  void setReadKeyLocked(std::string digest);
};

// A new store named name with version 0 and saved 0, then reset to attrs.
resk::Result<std::shared_ptr<store>> newStore(std::string name, const Schema& attrs);

// One entry per distinct id, in order of first occurrence, each with the
// last item given for that id.
std::vector<prepared> dedupe(std::vector<prepared> items);

// A fresh catalog holding items in slots 0, 1, 2, ... with its id maps.
struct builtCatalog {
  resk::Catalog cat;
  std::unordered_map<std::string, std::int32_t> byID;
  std::vector<std::string> ids;
};
resk::Result<builtCatalog> buildCatalog(const Schema& attrs, std::vector<prepared> items);

}  // namespace orinthd
