/*
 * Keeps journal entries in a SQLite table, one row per entry with a checksum over its fields and
 * payload. append writes a group in one transaction, readAll returns the rows in order of
 * insertion and marks those whose checksum does not match, and the drop methods delete rows. These
 * public calls lock mu_ and then call connect, so a connection closed after a serious error is
 * opened again by the next one. connect, exec, run and disconnect take no lock themselves.
 */
#include "server/persist/journal.hpp"

#include <sqlite3.h>

#include <bit>
#include <limits>
#include <utility>


namespace orinthd {

namespace {

// How long a commit waits for a lock held by another connection (a backup,
// an operator's sqlite3 shell) before it fails.
constexpr int kBusyMillis = 1000;

// seq is SQLite's rowid, normally one more than the largest in use, so sorting by it gives the
// order of insertion. The index is not unique: the same catalog, epoch and revision can be stored
// twice.
constexpr const char* kSchemaSQL =
    "CREATE TABLE IF NOT EXISTS entries ("
    " seq INTEGER PRIMARY KEY,"
    " catalog TEXT NOT NULL,"
    " epoch INTEGER NOT NULL,"
    " revision INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " payload BLOB NOT NULL,"
    " checksum INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS entries_catalog ON entries (catalog, epoch, revision);";

// A prepared statement, finalized on every path.
struct statement {
  sqlite3_stmt* s = nullptr;
  ~statement() { sqlite3_finalize(s); }
};

// SQLite integers are signed 64-bit, so the bits are kept and not the value: 2^64 - 1 is stored as
// -1, and asUint gives it back.
std::int64_t asInt(std::uint64_t u) { return std::bit_cast<std::int64_t>(u); }
std::uint64_t asUint(std::int64_t i) { return std::bit_cast<std::uint64_t>(i); }

// Errors after which the connection is closed and opened again on the next
// call, rather than trusted.
bool unsound(int code) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_FSYNC is 1034, and 1034 &
  // 0xff is 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// FNV-1a over each field, fields separated by their lengths; the payload
// may come in pieces.
struct checksummer {
  std::uint64_t h = 14695981039346656037ull;
  void mix(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void mixU64(std::uint64_t v) {
    unsigned char b[8];
    // Low byte first whatever the host's byte order, so the sum does not depend on it: 258 gives
    // 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    mix(b, 8);
  }
  // Everything before the payload's bytes.
  void head(const journalEntryView& e, std::uint64_t payloadSize) {
    mixU64(e.catalog.size());
    mix(e.catalog.data(), e.catalog.size());
    mixU64(e.epoch);
    mixU64(e.revision);
    mixU64(e.kind);
    mixU64(payloadSize);
  }
};

}  // namespace

// A change to the fields or their order makes rows already stored read back as damaged. The
// piecewise path in append gives the same sum, because the hash takes one byte at a time and the
// borders between pieces leave no trace.
std::uint64_t journalChecksum(const journalEntryView& e) {
  checksummer c;
  c.head(e, e.payload.size());
  c.mix(e.payload.data(), e.payload.size());
  return c.h;
}

resk::Result<std::unique_ptr<journal>> journal::open(const std::string& dir, journalSync sync) {
  std::unique_ptr<journal> j(new journal(dir + "/" + std::string(kFileName), sync));
  if (auto st = j->connect(); !st) return std::unexpected(st.error());
  return j;
}

journal::~journal() { disconnect(); }

resk::Error journal::dbError(std::string_view what) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : "no database";
  return resk::Error("journal " + path_ + ": " + std::string(what) + ": " + msg);
}

resk::Status journal::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return std::unexpected(resk::Error("journal " + path_ + ": " + msg));
}

resk::Status journal::connect() {
  if (db_ != nullptr) return {};
  // NOMUTEX leaves out SQLite's own locking of the connection. mu_ takes its place, so code that
  // uses db_ once the journal is shared must hold it.
  const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // Built before disconnect, as the message comes from the handle.
    auto err = dbError("open");
    disconnect();
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyMillis);
  // With FULL, a commit syncs the WAL before it returns. With NORMAL, the sync waits for a
  // checkpoint, so a power loss can undo the last commits but leaves the database consistent.
  const char* setup = sync_ == journalSync::always
                          ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                          : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  if (auto st = exec(setup); !st) {
    disconnect();
    return st;
  }
  if (auto st = exec(kSchemaSQL); !st) {
    disconnect();
    return st;
  }
  return {};
}

void journal::disconnect() {
  // close_v2 puts off the real close until the last statement is finalized. append and run can get
  // here with a statement still alive, whose destructor runs afterwards.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

resk::Status journal::append(std::span<const journalEntry> group) {
  std::vector<journalEntryView> views;
  views.reserve(group.size());
  for (const journalEntry& e : group) views.push_back({e.catalog, e.epoch, e.revision, e.kind, e.payload, {}});
  return append(std::span<const journalEntryView>(views));
}

resk::Status journal::append(std::span<const journalEntryView> group, std::uint64_t* bytes) {
  std::lock_guard lock(mu_);
  if (group.empty()) return {};
  if (auto st = connect(); !st) return st;
  int failed = SQLITE_OK;
  auto fail = [&](std::string_view what) -> resk::Status {
    // Code and message are both read before the ROLLBACK, which would overwrite them.
    failed = sqlite3_extended_errcode(db_);
    auto err = dbError(what);
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (unsound(failed)) disconnect();
    return std::unexpected(err);
  };
  // IMMEDIATE takes the write lock at once, so the wait for another writer falls here and not in
  // the middle of the group.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("begin");
  std::uint64_t written = 0;
  {
    statement ins;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO entries (catalog, epoch, revision, kind, payload, checksum)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &ins.s, nullptr) != SQLITE_OK) {
      return fail("prepare");
    }
    for (const journalEntryView& e : group) {
      // A statement that has been stepped refuses new bindings until it is reset.
      sqlite3_reset(ins.s);
      // SQLITE_STATIC makes no copy: the entry's bytes must stay in place until the step is done.
      sqlite3_bind_text(ins.s, 1, e.catalog.data(), static_cast<int>(e.catalog.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins.s, 2, asInt(e.epoch));
      sqlite3_bind_int64(ins.s, 3, asInt(e.revision));
      sqlite3_bind_int(ins.s, 4, e.kind);
      if (!e.produce) {
        written += e.payload.size();
        sqlite3_bind_blob64(ins.s, 5, e.payload.data(), e.payload.size(), SQLITE_STATIC);
        sqlite3_bind_int64(ins.s, 6, asInt(journalChecksum(e)));
        if (sqlite3_step(ins.s) != SQLITE_DONE) return fail("write");
        continue;
      }
      // A large payload: its room is made first, then it is written in
      // pieces straight into the database, and its checksum set after.
      std::uint64_t size = 0;
      // The first pass only counts. produce must give the same bytes again on the second, since
      // the room is sized from this one; a different length there fails the append.
      e.produce([&size](std::string_view piece) { size += piece.size(); });
      written += size;
      // The blob calls take int sizes and offsets, so 2147483647 bytes is the most that fits.
      // SQLite has reported no error at this point, so the message is built here and not by fail.
      if (size > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return resk::Fail("journal " + path_ + ": write: a record of " + std::to_string(size) +
                          " bytes is past the limit of 2 GiB");
      }
      sqlite3_bind_zeroblob64(ins.s, 5, size);
      // Holds the place until the UPDATE below sets the real sum. Both belong to one transaction,
      // so other connections do not see the 0.
      sqlite3_bind_int64(ins.s, 6, 0);
      if (sqlite3_step(ins.s) != SQLITE_DONE) return fail("write");
      const sqlite3_int64 row = sqlite3_last_insert_rowid(db_);
      sqlite3_blob* blob = nullptr;
      if (sqlite3_blob_open(db_, "main", "entries", "payload", row, 1, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return fail("write");
      }
      checksummer sum;
      sum.head(e, size);
      int off = 0;
      bool ok = true;
      e.produce([&](std::string_view piece) {
        if (!ok) return;
        sum.mix(piece.data(), piece.size());
        ok = sqlite3_blob_write(blob, piece.data(), static_cast<int>(piece.size()), off) == SQLITE_OK;
        off += static_cast<int>(piece.size());
      });
      // Closed before the UPDATE, since a change to the row makes an open blob handle on it
      // expire.
      const bool closed = sqlite3_blob_close(blob) == SQLITE_OK;
      if (!ok || !closed || static_cast<std::uint64_t>(off) != size) return fail("write");
      statement upd;
      if (sqlite3_prepare_v2(db_, "UPDATE entries SET checksum = ?1 WHERE seq = ?2", -1, &upd.s, nullptr) !=
          SQLITE_OK) {
        return fail("write");
      }
      sqlite3_bind_int64(upd.s, 1, asInt(sum.h));
      sqlite3_bind_int64(upd.s, 2, row);
      if (sqlite3_step(upd.s) != SQLITE_DONE) return fail("write");
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("commit");
  if (bytes) *bytes = written;
  return {};
}

resk::Result<std::vector<journalRead>> journal::readAll() {
  std::lock_guard lock(mu_);
  if (auto st = connect(); !st) return std::unexpected(st.error());
  statement q;
  if (sqlite3_prepare_v2(db_,
                         "SELECT seq, catalog, epoch, revision, kind, payload, checksum FROM entries"
                         " ORDER BY seq",
                         -1, &q.s, nullptr) != SQLITE_OK) {
    return std::unexpected(dbError("read"));
  }
  std::vector<journalRead> out;
  for (;;) {
    const int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(dbError("read"));
    journalRead r;
    r.seq = sqlite3_column_int64(q.s, 0);
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 1));
    r.entry.catalog.assign(name ? name : "", static_cast<std::size_t>(sqlite3_column_bytes(q.s, 1)));
    r.entry.epoch = asUint(sqlite3_column_int64(q.s, 2));
    r.entry.revision = asUint(sqlite3_column_int64(q.s, 3));
    r.entry.kind = static_cast<std::uint8_t>(sqlite3_column_int(q.s, 4));
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(q.s, 5));
    r.entry.payload.assign(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(q.s, 5)));
    // A damaged row is returned with the others and not skipped. The caller decides what to do,
    // and has its seq for dropSeq.
    r.damaged = asUint(sqlite3_column_int64(q.s, 6)) != journalChecksum(r.entry);
    out.push_back(std::move(r));
  }
  return out;
}

// The caller must hold mu_, and what bind sets must live until the step is done. A DELETE that
// matches no row still succeeds, so a drop can be repeated.
resk::Status journal::run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind,
                          std::string_view what) {
  if (auto st = connect(); !st) return st;
  statement d;
  if (sqlite3_prepare_v2(db_, sql, -1, &d.s, nullptr) != SQLITE_OK) return std::unexpected(dbError(what));
  bind(d.s);
  if (sqlite3_step(d.s) != SQLITE_DONE) {
    auto err = dbError(what);
    if (unsound(sqlite3_extended_errcode(db_))) disconnect();
    return std::unexpected(err);
  }
  return {};
}

// With epoch 2 and revision 5, revisions up to 5 of epoch 2 go; revision 6 and the rows of other
// epochs stay.
resk::Status journal::dropThrough(std::string_view name, std::uint64_t epoch, std::uint64_t revision) {
  std::lock_guard lock(mu_);
  return run("DELETE FROM entries WHERE catalog = ?1 AND epoch = ?2 AND revision <= ?3",
             [&](sqlite3_stmt* s) {
               sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
               sqlite3_bind_int64(s, 2, asInt(epoch));
               sqlite3_bind_int64(s, 3, asInt(revision));
             },
             "drop");
}

resk::Status journal::dropCatalog(std::string_view name) {
  std::lock_guard lock(mu_);
  return run("DELETE FROM entries WHERE catalog = ?1",
             [&](sqlite3_stmt* s) {
               sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
             },
             "drop");
}

resk::Status journal::dropEpoch(std::string_view name, std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  return run("DELETE FROM entries WHERE catalog = ?1 AND epoch = ?2",
             [&](sqlite3_stmt* s) {
               sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
               sqlite3_bind_int64(s, 2, asInt(epoch));
             },
             "drop");
}

resk::Status journal::dropSeq(std::int64_t seq) {
  std::lock_guard lock(mu_);
  return run("DELETE FROM entries WHERE seq = ?1", [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, seq); },
             "drop");
}

resk::Result<std::int64_t> journal::count() {
  std::lock_guard lock(mu_);
  if (auto st = connect(); !st) return std::unexpected(st.error());
  statement q;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM entries", -1, &q.s, nullptr) != SQLITE_OK ||
      sqlite3_step(q.s) != SQLITE_ROW) {
    return std::unexpected(dbError("count"));
  }
  return sqlite3_column_int64(q.s, 0);
}

resk::Status journal::flush() {
  std::lock_guard lock(mu_);
  if (auto st = connect(); !st) return st;
  int logFrames = 0, done = 0;
  // PASSIVE copies what it can from the WAL into the database without waiting for readers or
  // writers, so success can still leave frames in the WAL.
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &done);
  if (rc != SQLITE_OK) return std::unexpected(dbError("checkpoint"));
  return {};
}

}  // namespace orinthd
