#pragma once

// Test helpers that reach behind a registry's and a store's operations: a
// pause of every write, a schema change that lands in the middle of one,
// and copies of a store's id maps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "resk/error.hpp"
#include "server/base/sync.hpp"
#include "server/catalog/registry.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {

struct registryTesting {
  // Holds off every write of r until resumeWrites, so that a write stops at
  // a known point.
  static void pauseWrites(catalogRegistry& r) ACQUIRE(r.writeMu_) { r.writeMu_.lock(); }
  static void resumeWrites(catalogRegistry& r) RELEASE(r.writeMu_) { r.writeMu_.unlock(); }
  // Gives st an empty catalog for attrs under st's own lock alone: with
  // writes paused, a schema change that lands inside a paused write.
  static resk::Status resetStore(const catalogRegistry& r, store& st, const Schema& attrs)
      REQUIRES(r.writeMu_) {
    lockGuard lock(st.mu_);
    return st.reset(attrs);
  }
  // Holds st's content lock exclusively, as a write does, until unlockStore.
  static void lockStore(store& st) ACQUIRE(st.mu_) { st.mu_.lock(); }
  static void unlockStore(store& st) RELEASE(st.mu_) { st.mu_.unlock(); }
  // The number of entries of st's id map.
  static std::size_t idCount(const store& st) REQUIRES_SHARED(st.mu_) { return st.byID_.size(); }
};

// The slot of the item with this id in st, or -1 (under st's reader).
inline std::int32_t slotOfID(const store& st, std::string_view id) {
  store::reader lock(st);
  return st.slotOf(id);
}

// A copy of st's ids by slot (under st's reader).
inline idList idsOf(const store& st) {
  store::reader lock(st);
  return st.ids();
}

}  // namespace orinthd
