#include "server/persist/snapshotter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "resk/bigalloc.hpp"
#include "server/base/clock.hpp"
#include "server/base/scope.hpp"
#include "server/catalog/readkey.hpp"
#include "server/catalog/schema.hpp"
#include "server/persist/fs.hpp"
#include "server/persist/snapshot.hpp"
#include "server/persist/snapshot_format.hpp"

namespace orinthd {

std::string snapshotter::path(std::string_view name) const {
  return (std::filesystem::path(dir_) / (std::string(name) + ".gob")).string();
}

void snapshotter::remove(std::string_view name) const {
  if (dir_.empty()) return;
  (void)::unlink(path(name).c_str());
}

resk::Status snapshotter::Snapshot() {
  if (dir_.empty()) return {};
  const auto start = std::chrono::steady_clock::now();
  scopeExit timed{[&] { passTime.observe(std::chrono::steady_clock::now() - start); }};
  resk::Status first;
  std::int64_t failed = 0;
  for (const auto& st : reg_.list()) {
    // A catalog deleted since the list was taken must not come back. Deletion
    // marks the store detached and only then removes the file. So a store
    // already detached is skipped; and after writing, the flag is read again:
    // if it is set now, the deletion may have removed the file before the
    // rename, so the file is removed here; if it is still clear, the
    // deletion's removal comes after the rename and takes the file away.
    if (st->detached.load()) continue;
    const std::uint64_t v = st->version.load();
    if (v == st->saved) continue;
    const std::string file = path(st->name);
    snapStamp stamp;
    auto res = writeAtomic(file, [&](int fd) { return encodeStore(*st, fd, stamped ? &stamp : nullptr); });
    if (!res) {
      failures.inc();
      ++failed;
      log_.Error("snapshot failed", {{"catalog", st->name}, {"err", res.error()}});
      if (first) first = std::unexpected(res.error());
      continue;
    }
    if (st->detached.load()) {
      (void)::unlink(file.c_str());
      continue;
    }
    st->saved = v;
    if (onSaved) onSaved(st->name, stamp);
  }
  failing.store(failed);
  if (failed > 0) {
    failedPasses.inc();
  } else {
    const auto t = now ? now() : std::chrono::system_clock::now();
    lastOKUnix.store(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  return first;
}

void snapshotter::loop(std::stop_token token, std::int64_t seconds) {
  // Configuration refuses a negative period; anything not positive still
  // falls back to the default rather than spinning.
  const std::int64_t secs = seconds > 0 ? seconds : 60;
  const auto period = std::chrono::seconds(secs);
  auto next = std::chrono::steady_clock::now() + period;  // the next tick not yet used
  while (sleepUntil(token, next)) {
    (void)Snapshot();
    // Passes never overlap: a tick that came due during the pass starts the
    // next one at once, and any further ticks due meanwhile are dropped.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    while (next + period <= now) next += period;
  }
}

resk::Status snapshotter::load(const std::map<std::string, CatalogConfig>& configured) {
  if (auto st = loadFiles(configured); !st) return st;
  // Configured catalogs that no snapshot restored start empty; every
  // configured read key replaces the one a snapshot held.
  for (const auto& [name, cc] : configured) {
    std::string digest = cc.ReadKey.empty() ? std::string() : hashReadKey(cc.ReadKey);
    if (std::shared_ptr<orinthd::store> st = reg_.find(name)) {
      // Restored from its file: the configured key replaces the file's
      // without counting as a change.
      st->adoptReadKey(std::move(digest));
      continue;
    }
    auto created = newStore(name, cc.Schema.value_or(Schema{}));
    if (!created) return std::unexpected(created.error());
    (*created)->adoptReadKey(std::move(digest));  // not shared yet
    reg_.install(std::move(*created));
  }
  return {};
}

resk::Status snapshotter::loadFiles(const std::map<std::string, CatalogConfig>& configured) {
  if (dir_.empty()) return {};
  const std::string& dir = dir_;
  if (auto st = mkdirAll(dir); !st) return st;
  auto names = listDir(dir);
  if (!names) return std::unexpected(names.error());
  for (const std::string& entry : *names) {
    const std::string full = (std::filesystem::path(dir) / entry).string();
    if (entry.find(".tmp") != std::string::npos) {
      (void)::unlink(full.c_str());  // left by an interrupted write
      continue;
    }
    if (!entry.ends_with(".gob")) continue;

    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(osError("open", full, errno));
    auto file = readSnapshot(fd);
    ::close(fd);
    if (!file) return std::unexpected(file.error().Wrap("snapshot " + entry));
    snapFile* rec = &file->rec;

    if (rec->Version != 1 || !validCatalogName(rec->Name) || rec->Name + ".gob" != entry) {
      return resk::Fail("snapshot " + entry + ": unexpected version or name");
    }
    if (auto it = configured.find(rec->Name); it != configured.end() && it->second.Schema &&
                                                !it->second.Schema->equal(*rec->Schema)) {
      log_.Warn("config schema differs from the snapshot: starting the catalog empty",
                {{"catalog", rec->Name}});
      continue;
    }
    if (auto st = rec->Schema->Validate(); !st) {
      return std::unexpected(st.error().Wrap("snapshot " + entry));
    }
    auto created = newStore(rec->Name, *rec->Schema);
    if (!created) return std::unexpected(created.error());
    std::shared_ptr<orinthd::store> st = *created;
    // Columns loaded while reading are checked by their counts; a record
    // read whole is checked and built item by item.
    const bool loaded = file->cat.has_value();
    auto ok = loaded ? checkShape(rec->Schema.get(), rec->ReadKeyHash, rec->IDs.size(), file->shape) : rec->check();
    if (!ok) return std::unexpected(ok.error().Wrap("snapshot " + entry));
    auto built = loaded ? restoreLoaded(std::move(*file->cat), *rec) : restoreCatalog(*rec);
    if (!built) return std::unexpected(built.error().Wrap("snapshot " + entry));
    st->restore(rec->Schema, std::move(*built));
    st->adoptReadKey(rec->ReadKeyHash);
    st->saved = st->version.load();
    st->revision.store(rec->Revision);
    st->epoch.store(rec->Epoch);
    const std::int64_t items = st->liveItems();
    reg_.install(st);
    log_.Info("snapshot loaded", {{"catalog", rec->Name}, {"items", items}});
  }
  resk::releaseFreedMemory();
  return {};
}

}  // namespace orinthd
