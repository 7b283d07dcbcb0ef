#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "resk/error.hpp"
#include "server/base/log.hpp"
#include "server/catalog/registry.hpp"
#include "server/persist/journal.hpp"

namespace orinthd {

// Start-up, after the snapshots are restored: replays into reg, in commit
// order, every journal entry a catalog's snapshot does not cover (those of
// its epoch past its revision, and those of catalogs made after it),
// checking that each catalog's revisions follow one another. A damaged
// entry that is a catalog's last is dropped from the journal and logged (it
// was never acknowledged, or the disk lost it); a damaged entry with later
// ones after it, or a gap, is an error naming the catalog and revision.
// configured tells the catalogs of the configuration: one that a snapshot
// did not restore because its declared schema changed starts empty, and
// its entries are dropped.
resk::Status replayJournal(journal& j, catalogRegistry& reg, Logger& log,
                           const std::function<bool(std::string_view)>& configured);

}  // namespace orinthd
