#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "resk/error.hpp"
#include "server/base/clock.hpp"
#include "server/base/log.hpp"
#include "server/base/metrics.hpp"
#include "server/catalog/registry.hpp"
#include "server/config/config.hpp"
#include "server/persist/snapshot.hpp"

namespace orinthd {

// Keeps each catalog of a registry in a snapshot file "<name>.gob" in one
// directory, and restores them from there. With no directory it does
// nothing.
class snapshotter {
 public:
  snapshotter(std::string dir, catalogRegistry& reg, Logger& log)
      : dir_(std::move(dir)), reg_(reg), log_(log) {}

  // The snapshot file of a catalog.
  [[nodiscard]] std::string path(std::string_view name) const;
  // Removes a catalog's file, if any.
  void remove(std::string_view name) const;

  // One pass: writes the file of every catalog changed since its last
  // file. A failure is logged and the pass goes on; the first is returned.
  resk::Status Snapshot();
  // Runs a pass every period until stop is requested; passes never overlap.
  void loop(std::stop_token stop, std::int64_t seconds);
  // Start-up: restores every snapshot file of the directory into the
  // registry (creating the directory when missing), then installs the
  // configured catalogs that no file restored, empty. A configured catalog
  // whose declared schema differs from its file's starts empty instead; a
  // configured read key replaces the one a file held.
  resk::Status load(const std::map<std::string, CatalogConfig>& configured);

  histogram passTime;  // every pass's duration
  counter failures;    // catalog files that could not be written
  counter failedPasses;  // passes that left some catalog's changes unwritten
  // Catalogs whose file the last pass could not write: their changes are
  // not on disk. 0 after a pass that wrote all it had to.
  std::atomic<std::int64_t> failing{0};
  // Wall-clock seconds at the end of the last pass that left nothing
  // unwritten (every catalog's file then held its content); 0 before one.
  std::atomic<std::int64_t> lastOKUnix{0};
  // The wall clock read for lastOKUnix; the system clock when empty.
  Clock now;
  // With a journal (set at start-up): files carry the revision and epoch
  // of their content, and onSaved is called after each file is in place
  // with what it covers.
  bool stamped = false;
  std::function<void(const std::string& name, const snapStamp& covered)> onSaved;

 private:
  resk::Status loadFiles(const std::map<std::string, CatalogConfig>& configured);

  const std::string dir_;
  catalogRegistry& reg_;
  Logger& log_;
};

}  // namespace orinthd
