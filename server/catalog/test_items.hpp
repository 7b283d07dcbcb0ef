#pragma once

// Test helpers: item lists written through a registry, converted the way
// the handlers and feeds convert them.

#include <memory>
#include <utility>
#include <vector>

#include "server/catalog/registry.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {

// The items of a list, in a sealed batch for schema.
inline resk::Result<itemBatch> batchOf(std::shared_ptr<const Schema> schema,
                                       const std::vector<prepared>& items) {
  auto b = itemBatch::New(std::move(schema));
  if (!b) return b;
  for (const prepared& p : items) {
    if (auto st = b->put(p.id, p.item); !st) return std::unexpected(st.error());
  }
  b->seal();
  return b;
}

inline resk::Status upsertItems(catalogRegistry& reg, store& st, itemBatch items) {
  return reg.Upsert(st, std::move(items));
}
inline resk::Status upsertItems(catalogRegistry& reg, store& st, const std::vector<prepared>& items) {
  auto b = batchOf(st.schemaNow(), items);
  if (!b) return std::unexpected(b.error());
  return reg.Upsert(st, std::move(*b));
}

inline resk::Status replaceItems(catalogRegistry& reg, store& st, itemBatch items) {
  return reg.ReplaceAll(st, std::move(items));
}
inline resk::Status replaceItems(catalogRegistry& reg, store& st, const std::vector<prepared>& items) {
  auto b = batchOf(st.schemaNow(), items);
  if (!b) return std::unexpected(b.error());
  return reg.ReplaceAll(st, std::move(*b));
}

}  // namespace orinthd
