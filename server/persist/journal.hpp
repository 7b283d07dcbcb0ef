#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resk/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orinthd {

// How a commit reaches stable storage: always before it returns (the
// database synced on every commit), or within about a second (the commit is
// in the write-ahead log at once; flush syncs it, and a crash of the machine
// can lose what was committed since the last flush).
enum class journalSync : std::uint8_t { always, everysec };

// One journaled write: the catalog it changes (by name and by the epoch
// fixed when that catalog was created), the catalog revision it makes, what
// kind of write it is, and the write's input.
struct journalEntry {
  std::string catalog;
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::uint8_t kind = 0;
  std::string payload;
  bool operator==(const journalEntry&) const = default;
};

// An entry's fields without owning them (what append stores).
// With produce set, the payload is what produce hands its sink, piece by
// piece (called twice: to measure it, then to write it into the database),
// and payload is not read.
struct journalEntryView {
  std::string_view catalog;
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::uint8_t kind = 0;
  std::string_view payload;
  std::function<void(const std::function<void(std::string_view)>& sink)> produce;
};

// An entry read back, with what reading it found: damaged is set when its
// checksum does not match what was stored.
struct journalRead {
  std::int64_t seq = 0;  // commit order over the whole journal
  journalEntry entry;
  bool damaged = false;
};

// The journal of record: one SQLite database (write-ahead log) in the data
// directory. Entries are kept in commit order until a snapshot covers them.
// Calls from several threads (the registry's writer, the snapshot pass)
// take turns.
class journal {
 public:
  static constexpr std::string_view kFileName = "journal.sqlite";

  // Opens (creating it and its tables when missing) dir/journal.sqlite.
  static resk::Result<std::unique_ptr<journal>> open(const std::string& dir, journalSync sync);
  ~journal();
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Commits the entries in one transaction: all or none. A failure leaves
  // the journal as it was; the next call tries the database again
  // (reopening it after an error that may have left the connection unsound).
  resk::Status append(std::span<const journalEntry> group);
  // bytes (when set) receives the payload bytes written.
  resk::Status append(std::span<const journalEntryView> group, std::uint64_t* bytes = nullptr);
  // Every entry, in commit order.
  resk::Result<std::vector<journalRead>> readAll();
  // Removes the entries of catalog name of that epoch at or below revision
  // (what a snapshot of it covers). Another epoch's entries stay: they may
  // belong to a catalog of that name made after the snapshot was taken.
  resk::Status dropThrough(std::string_view name, std::uint64_t epoch, std::uint64_t revision);
  // Removes every entry of catalog name.
  resk::Status dropCatalog(std::string_view name);
  // Removes the entries of catalog name of that epoch.
  resk::Status dropEpoch(std::string_view name, std::uint64_t epoch);
  // Removes the entry at seq.
  resk::Status dropSeq(std::int64_t seq);
  // The number of entries held.
  resk::Result<std::int64_t> count();
  // Syncs what was committed (everysec): a checkpoint of the write-ahead log.
  resk::Status flush();

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  journal(std::string path, journalSync sync) : path_(std::move(path)), sync_(sync) {}
  resk::Status connect();
  resk::Status run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, std::string_view what);
  void disconnect();
  resk::Status exec(const char* sql);
  resk::Error dbError(std::string_view what) const;

  const std::string path_;
  const journalSync sync_;
  std::mutex mu_;  // one call at a time on the connection
  sqlite3* db_ = nullptr;
};

// The checksum stored with an entry, over every field.
std::uint64_t journalChecksum(const journalEntryView& e);
inline std::uint64_t journalChecksum(const journalEntry& e) {
  return journalChecksum(journalEntryView{e.catalog, e.epoch, e.revision, e.kind, e.payload, {}});
}

}  // namespace orinthd
