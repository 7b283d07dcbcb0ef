#pragma once

#include "resk/error.hpp"
#include "server/persist/snapshot.hpp"

namespace orinthd {

// Writes rec to fd as one MessagePack map keyed by the field names.
resk::Status encodeSnapshot(const snapFile& rec, int fd);
// Reads one record from fd, chunk by chunk, with a streaming parser.
// Damaged input gives an error, never a crash or an unbounded allocation.
resk::Result<snapFile> decodeSnapshot(int fd);

}  // namespace orinthd
