/*
 * Exercises the journal against a real database file in a temporary directory made for each test.
 * The tests append groups, then read them back through the same journal or a reopened one and
 * compare whole entries. Two of them also open the file with SQLite directly, to alter a stored
 * row or to hold the write lock. The last test turns to snapshot files and checks how a store's
 * revision and epoch travel through them.
 */
#include "server/persist/journal.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "server/catalog/store.hpp"
#include "server/persist/snapshot_format.hpp"

namespace orinthd {
namespace {

class JournalDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orinthd-journal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir;
};

// The kind is fixed at 3, so a view whose entry is compared with this helper's result has to carry
// 3 as well.
journalEntry entry(std::string name, std::uint64_t epoch, std::uint64_t rev, std::string payload) {
  return journalEntry{.catalog = std::move(name), .epoch = epoch, .revision = rev, .kind = 3,
                      .payload = std::move(payload)};
}

// Returns the entries without their seq, so tests can compare them with plain literals. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value; a failed read is
// reported and gives an empty list.
std::vector<journalEntry> entriesOf(journal& j) {
  auto all = j.readAll();
  EXPECT_TRUE(all) << all.error().Msg();
  std::vector<journalEntry> out;
  if (!all) return out;
  for (auto& r : *all) {
    EXPECT_FALSE(r.damaged);
    out.push_back(r.entry);
  }
  return out;
}

TEST_F(JournalDir, GroupsCommitInOrderAndSurviveReopening) {
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after the first letter.
  const std::string binary("a\0b\xff", 4);
  // An epoch past the signed range is stored and read back as it was.
  const std::vector<journalEntry> first = {entry("books", 7, 1, binary), entry("films", ~0ull, 1, "")};
  const std::vector<journalEntry> second = {entry("books", 7, 2, "two")};
  {
    auto j = journal::open(dir, journalSync::always);
    ASSERT_TRUE(j) << j.error().Msg();
    EXPECT_EQ((*j)->path(), dir + "/journal.sqlite");
    ASSERT_TRUE((*j)->append(first));
    ASSERT_TRUE((*j)->append(second));
    // An empty group succeeds and stores nothing, which the count of 3 below confirms.
    ASSERT_TRUE((*j)->append(std::vector<journalEntry>{}));
  }
  // The journal above is closed by the end of its scope, so both rounds read from the file. The
  // second round also shows that opening and flushing in the first changed no entry.
  for (journalSync sync : {journalSync::always, journalSync::everysec}) {
    auto j = journal::open(dir, sync);
    ASSERT_TRUE(j) << j.error().Msg();
    std::vector<journalEntry> want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(entriesOf(**j), want);
    ASSERT_TRUE((*j)->flush());
    auto n = (*j)->count();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3);
  }
}

TEST_F(JournalDir, AProducedPayloadIsStoredAsItsPiecesTogether) {
  auto j = journal::open(dir, journalSync::always);
  ASSERT_TRUE(j);
  std::string whole;
  // Runs of 1000 to 1299 bytes add up to 344850. Cut into pieces of 7000 that makes 50 calls of
  // the sink, the last with 1850 bytes, and the changing letters help a misplaced piece to show.
  for (int i = 0; i < 300; ++i) whole += std::string(1000 + i, static_cast<char>('a' + i % 26));
  journalEntryView views[2] = {{"books", 4, 1, 5, "", {}}, {"books", 4, 2, 3, "small", {}}};
  // append calls this twice, so it has to hand over the same bytes each time: at starts from 0 on
  // every call and whole is only read.
  views[0].produce = [&whole](const std::function<void(std::string_view)>& sink) {
    for (std::size_t at = 0; at < whole.size(); at += 7000) sink(std::string_view(whole).substr(at, 7000));
  };
  std::uint64_t bytes = 0;
  ASSERT_TRUE((*j)->append(std::span<const journalEntryView>(views), &bytes));
  // The total is 344850 + 5 = 344855: the produced payload counts once although it is produced
  // twice, and the plain one is included.
  EXPECT_EQ(bytes, whole.size() + 5);
  // Read back as one payload, with a checksum that matches.
  EXPECT_EQ(entriesOf(**j), (std::vector{journalEntry{"books", 4, 1, 5, whole}, entry("books", 4, 2, "small")}));
}

TEST_F(JournalDir, DropsWhatASnapshotCovers) {
  auto j = journal::open(dir, journalSync::always);
  ASSERT_TRUE(j);
  // An old epoch of books, the current one, and another catalog.
  ASSERT_TRUE((*j)->append(std::vector{entry("books", 1, 1, "old"), entry("books", 2, 1, "a"),
                                       entry("books", 2, 2, "b"), entry("books", 2, 3, "c"),
                                       entry("films", 2, 1, "f")}));
  // Only revisions 1 and 2 of epoch 2 go. The old epoch's revision 1 is also below the limit but
  // has another epoch, and the films entry matches in epoch and revision but not in name.
  ASSERT_TRUE((*j)->dropThrough("books", 2, 2));
  EXPECT_EQ(entriesOf(**j), (std::vector{entry("books", 1, 1, "old"), entry("books", 2, 3, "c"),
                                         entry("films", 2, 1, "f")}));
  ASSERT_TRUE((*j)->dropEpoch("books", 1));
  EXPECT_EQ(entriesOf(**j), (std::vector{entry("books", 2, 3, "c"), entry("films", 2, 1, "f")}));
  ASSERT_TRUE((*j)->dropCatalog("books"));
  EXPECT_EQ(entriesOf(**j), (std::vector{entry("films", 2, 1, "f")}));
}

TEST_F(JournalDir, ADamagedEntryIsReported) {
  {
    auto j = journal::open(dir, journalSync::always);
    ASSERT_TRUE(j);
    ASSERT_TRUE((*j)->append(std::vector{entry("books", 1, 1, "good"), entry("books", 1, 2, "bad")}));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/journal.sqlite").c_str(), &db), SQLITE_OK);
  // Changes the payload column alone, so the checksum stored with the row no longer fits it.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE entries SET payload = x'626164ff' WHERE revision = 2", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto j = journal::open(dir, journalSync::always);
  ASSERT_TRUE(j);
  // Damage does not make the read fail: the entry is returned with its flag set, in its place in
  // the order, and the caller decides what to do with it.
  auto all = (*j)->readAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[0].damaged);
  EXPECT_TRUE((*all)[1].damaged);
  EXPECT_LT((*all)[0].seq, (*all)[1].seq);
}

TEST_F(JournalDir, AFailedCommitKeepsNothingAndTheNextOneRetries) {
  auto j = journal::open(dir, journalSync::always);
  ASSERT_TRUE(j);
  ASSERT_TRUE((*j)->append(std::vector{entry("books", 1, 1, "kept")}));
  // A second connection holds the write lock: the commit cannot begin. (The
  // busy wait is bounded; a held lock past it fails the commit.)
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/journal.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The failure has to cover the group as a whole, so neither revision 2 nor revision 3 may appear
  // in the read below.
  auto st = (*j)->append(std::vector{entry("books", 1, 2, "lost"), entry("books", 1, 3, "lost")});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Msg().find("journal " + dir + "/journal.sqlite: begin: database is locked"),
            std::string::npos)
      << st.error().Msg();
  // The lock has to be released before the retry, which goes through the same journal object and
  // uses revision 2 again.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(entriesOf(**j), (std::vector{entry("books", 1, 1, "kept")}));
  ASSERT_TRUE((*j)->append(std::vector{entry("books", 1, 2, "again")}));
  EXPECT_EQ(entriesOf(**j), (std::vector{entry("books", 1, 1, "kept"), entry("books", 1, 2, "again")}));
}

TEST_F(JournalDir, AnUnwritableDirectoryFailsToOpen) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes through directory permissions";
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  auto j = journal::open(dir, journalSync::always);
  // Permissions come back before the result is asserted, since a failing ASSERT leaves the test at
  // once and TearDown still has to remove the directory.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().Msg().find("journal " + dir + "/journal.sqlite"), std::string::npos) << j.error().Msg();
}

// A snapshot written with a journal carries the store's revision and epoch;
// without one the file is the format without them, read as revision 0.
TEST_F(JournalDir, SnapshotsCarryRevisionAndEpochOnlyWhenStamped) {
  auto st = newStore("books", Schema{{{"price", "numeric"}}});
  ASSERT_TRUE(st);
  (*st)->revision.store(41);
  (*st)->epoch.store(0x7fffffffffffff01ull);
  auto write = [&](const std::string& name, snapStamp* stamp) {
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(encodeStore(**st, fd, stamp));
    ::close(fd);
    return path;
  };
  auto read = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto r = readSnapshot(fd);
    ::close(fd);
    return r;
  };
  snapStamp stamp;
  // The stamp starts as zeros and encodeStore fills it from the store, so the checks cover both
  // what the caller is told and what the file holds.
  auto stamped = read(write("stamped.gob", &stamp));
  ASSERT_TRUE(stamped) << stamped.error().Msg();
  EXPECT_EQ(stamp.revision, 41u);
  EXPECT_EQ(stamp.epoch, 0x7fffffffffffff01ull);
  EXPECT_EQ(stamped->rec.Revision, 41u);
  EXPECT_EQ(stamped->rec.Epoch, 0x7fffffffffffff01ull);
  auto plain = read(write("plain.gob", nullptr));
  ASSERT_TRUE(plain) << plain.error().Msg();
  EXPECT_EQ(plain->rec.Revision, 0u);
  EXPECT_EQ(plain->rec.Epoch, 0u);
  EXPECT_EQ(plain->rec.Name, "books");
  // Reading zeros alone would not tell an absent field from a stored zero; the smaller size shows
  // that the plain file holds less.
  EXPECT_LT(std::filesystem::file_size(dir + "/plain.gob"), std::filesystem::file_size(dir + "/stamped.gob"));
}

}  // namespace
}  // namespace orinthd
