#pragma once

#include <optional>

#include "resk/catalog.hpp"
#include "resk/error.hpp"
#include "server/persist/snapshot.hpp"

namespace orinthd {

// Writes rec to fd as one MessagePack map keyed by the field names.
resk::Status encodeSnapshot(const snapFile& rec, int fd);
// Writes the store's content to fd exactly as encodeSnapshot writes its
// capture(), reading the catalog in place under mu held shared: a copy of a
// million items would cost more time and memory than the write itself.
// Writers wait for the write; readers do not.
resk::Status encodeStore(const store& st, int fd);
// Reads one record from fd, chunk by chunk, with a streaming parser.
// Damaged input gives an error, never a crash or an unbounded allocation.
resk::Result<snapFile> decodeSnapshot(int fd);

// A record read for a restore. When its schema is valid and comes before
// the column lists (as encodeSnapshot writes it), the values go straight
// into cat's columns as they are read: rec's column lists stay empty, and
// shape holds their entry counts for checkShape. Otherwise cat is empty
// and rec holds everything, as from decodeSnapshot.
struct restoredFile {
  snapFile rec;
  std::optional<resk::Catalog> cat;
  snapShape shape;
};
// decodeSnapshot for a restore, with the same errors.
resk::Result<restoredFile> readSnapshot(int fd);

}  // namespace orinthd
