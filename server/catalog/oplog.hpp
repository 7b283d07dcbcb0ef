#pragma once

// The journaled form of a write: what kind of write it is and its input,
// encoded compactly, so that replaying it re-executes the same write.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "resk/error.hpp"
#include "server/catalog/schema.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {

enum class staleBatch : std::uint8_t;

enum class opKind : std::uint8_t {
  setSchema = 1,      // payload: the schema
  deleteCatalog = 2,  // payload: empty
  setReadKey = 3,     // payload: the digest (empty: cleared)
  upsert = 4,         // payload: the stale-batch rule and the items with their schema
  replace = 5,        // payload: as upsert
  deleteItem = 6,     // payload: the id
};

// One journaled write of catalog (which lives for epoch), making revision.
//
// A large item write carries no payload bytes: items points at its batch
// (valid during the commit), which the journal encodes with encodeItems as
// it writes, so the encoding never exists whole in memory.
struct journalRecord {
  std::string catalog;
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  opKind kind = opKind::setSchema;
  std::string payload;
  const itemBatch* items = nullptr;
  staleBatch stale{};
};

// Batches of more items than this are journaled through journalRecord::items.
inline constexpr std::size_t kStreamedItems = 4096;

// What the registry calls to make its writes durable: commit stores every
// record of a group at once (all or none) before any of them is applied.
struct journalHook {
  std::function<resk::Status(std::span<const journalRecord>)> commit;
  // Called (when set) once a catalog of that epoch is deleted, with the
  // write lock held: its records are no longer needed.
  std::function<void(const std::string& name, std::uint64_t epoch)> dropped;
};

// The refusal of a write whose journal commit failed; nothing was applied.
extern const resk::Error ErrJournalUnavailable;

std::string encodeSchema(const Schema& s);
resk::Result<Schema> decodeSchema(std::string_view payload);

// The batch (sealed) with its schema and the stale-batch rule.
std::string encodeItems(const itemBatch& items, staleBatch stale);
// encodeItems in pieces of at most about 64 KiB, handed to sink in order.
void encodeItems(const itemBatch& items, staleBatch stale, const std::function<void(std::string_view)>& sink);
struct decodedItems {
  staleBatch stale;
  itemBatch items;
};
resk::Result<decodedItems> decodeItems(std::string_view payload);

}  // namespace orinthd
