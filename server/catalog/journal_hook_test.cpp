/*
 * Checks the registry's journaling by putting a vector in memory in the journal's place and
 * replaying what it caught. Writes go through a catalogRegistry whose hook hands each commit group
 * to memoryJournal; replayed() feeds the caught records to a new registry, and dump() turns a
 * registry's catalog into text, so one string comparison covers items, revision and epoch. The
 * journaling tests call setJournal before their first write, since a write made earlier would
 * leave no record to replay. The last two tests cover a registry without a hook and the byte
 * encoding of batches and schemas on its own.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/catalog/oplog.hpp"
#include "server/catalog/registry.hpp"
#include "server/catalog/store.hpp"
#include "server/catalog/test_items.hpp"

namespace orinthd {
namespace {

using namespace std::chrono_literals;

Schema threeAttrs() { return Schema{{{"price", "numeric"}, {"color", "text"}, {"tags", "set"}}}; }
Schema twoAttrs() { return Schema{{{"price", "numeric"}, {"size", "text"}}}; }

prepared prep(std::string id, double price, std::string color = "red",
              std::vector<std::string> tags = {"a"}) {
  return prepared{std::move(id),
                  resk::Item{{"price", price}, {"color", std::move(color)}, {"tags", std::move(tags)}}};
}

// A journal in memory: the committed records, with a switch that makes
// commits fail and a count of commits.
struct memoryJournal {
  // Held while commit changes records and commits; the tests read both without it, after their
  // writers have finished.
  std::mutex mu;
  std::vector<journalRecord> records;
  int commits = 0;
  std::atomic<bool> failing{false};
  std::chrono::microseconds delay{0};

  // The closure keeps a pointer to this journal, so the journal must outlive the registry's
  // writes. The tests declare it before the registry, which is therefore destroyed first.
  journalHook hook() {
    journalHook h;
    h.commit = [this](std::span<const journalRecord> group) -> resk::Status {
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // Refuses before storing anything, so a failed group leaves no record behind, as
      // journalHook's all-or-none rule asks.
      if (failing.load()) return resk::Fail("disk full");
      std::lock_guard lock(mu);
      ++commits;
      for (const journalRecord& r : group) {
        records.push_back(r);
        // A large batch is encoded as the journal writes it.
        if (r.items) records.back().payload = encodeItems(*r.items, r.stale);
        // The batch pointer is valid only during the commit, so the kept copy drops it and relies
        // on its payload.
        records.back().items = nullptr;
      }
      return {};
    };
    return h;
  }
};

// A catalog's whole content as text, with its revision and epoch.
std::string dump(const catalogRegistry& reg, const std::string& name) {
  auto st = reg.find(name);
  if (!st) return "(none)";
  // Sorted by id, so the text does not depend on slots: a replay that places items in other slots
  // still matches.
  std::map<std::string, std::string> items;
  {
    // Keeps writers out while slots and columns are read; the scope ends before the counters are
    // printed.
    store::reader lock(*st);
    const resk::Catalog& cat = st->catalog();
    for (std::size_t s = 0; s < st->ids().size(); ++s) {
      if (st->ids()[s].empty()) continue;
      std::string v;
      for (std::size_t col = 0; col < cat.Columns(); ++col) {
        v += cat.Attr(col).Name + "=";
        if (cat.Attr(col).Kind == resk::KindNumeric) {
          const double x = cat.Num(col, static_cast<std::int64_t>(s));
          // NaN counts as a missing number and prints as "-"; a present one prints with six
          // decimals, so 1 gives 1.000000.
          v += std::isnan(x) ? "-" : std::to_string(x);
        } else if (cat.Attr(col).Kind == resk::KindText) {
          auto t = cat.Text(col, static_cast<std::int64_t>(s));
          v += t ? std::string(*t) : "-";
        } else {
          std::vector<std::string_view> m;
          // A missing set prints "-" and an empty one prints nothing, so the two stay distinct in
          // the comparison.
          if (cat.Members(col, static_cast<std::int64_t>(s), m)) {
            for (auto x : m) v += std::string(x) + "|";
          } else {
            v += "-";
          }
        }
        v += " ";
      }
      items[std::string(st->ids()[s])] = v;
    }
  }
  // Revision and epoch are part of the text, so two dumps with equal items still differ when the
  // counters do.
  std::string out = "rev " + std::to_string(st->revision.load()) + " epoch " + std::to_string(st->epoch.load()) +
                    " key " + std::to_string(st->readKeyNow().size()) + " schema " +
                    std::to_string(st->schemaNow()->Attributes.size()) + "\n";
  for (const auto& [id, v] : items) out += id + ": " + v + "\n";
  return out;
}

// Replays records in order into a registry that has no hook and dumps the result. Such a registry
// numbers nothing by itself, so the revision and epoch in the dump have to come from the records.
std::string replayed(const std::vector<journalRecord>& records, const std::string& name) {
  catalogRegistry fresh;
  for (const journalRecord& r : records) {
    auto st = fresh.replay(r);
    EXPECT_TRUE(st) << st.error().Msg();
  }
  return dump(fresh, name);
}

// Makes ten writes of different kinds, then compares the live catalog with one rebuilt from the
// ten records.
TEST(JournalHook, EveryWriteIsOneRecordAndReplayGivesTheSameCatalog) {
  memoryJournal j;
  catalogRegistry reg;
  reg.setJournal(j.hook());
  writeOutcome info;
  auto created = reg.SetSchema("shop", threeAttrs(), &info);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  EXPECT_EQ(info.revision, 1u);
  auto st = reg.find("shop");
  ASSERT_TRUE(st);
  // Zero is the epoch of a catalog made without a journal, so a journaled one must have another.
  EXPECT_NE(st->epoch.load(), 0u);

  ASSERT_TRUE(upsertItems(reg, *st, {prep("a", 1), prep("b", 2, "blue", {"x", "y"}), prep("c", 3)}));
  // A batch converted for the old schema goes in by name after a change.
  auto stale = batchOf(st->schemaNow(), {prep("d", 4, "green")});
  ASSERT_TRUE(stale);
  ASSERT_TRUE(reg.SetSchema("shop", Schema{{{"price", "numeric"}, {"color", "text"}, {"tags", "set"},
                                            {"extra", "numeric"}}}));
  // The change cleared the items: put a and b back for the new schema.
  ASSERT_TRUE(upsertItems(reg, *st, {prep("a", 1), prep("b", 2)}));
  ASSERT_TRUE(reg.Upsert(*st, std::move(*stale), staleBatch::byName, &info));
  // The schema took revision 1, the three items 2, the wider schema 3 and the return of a and b 4,
  // so this batch gets 5. A batch takes one revision whatever its size.
  EXPECT_EQ(info.revision, 5u);
  // This delete finds an item only if the stale batch really put d in.
  EXPECT_TRUE(reg.Delete(*st, "d", &info));
  EXPECT_EQ(info.revision, 6u);
  reg.SetReadKey(*st, std::string(32, 'k'), &info);
  EXPECT_EQ(info.revision, 7u);
  ASSERT_TRUE(replaceItems(reg, *st, {prep("r1", 10), prep("r2", 20)}));
  ASSERT_TRUE(upsertItems(reg, *st, {prep("r3", 30)}));
  // A batch past kStreamedItems reaches the journal as the batch itself.
  std::vector<prepared> many;
  for (std::size_t i = 0; i < kStreamedItems + 10; ++i) many.push_back(prep("m" + std::to_string(i), double(i)));
  ASSERT_TRUE(upsertItems(reg, *st, many));
  EXPECT_EQ(st->revision.load(), 10u);

  ASSERT_EQ(j.records.size(), 10u);
  for (std::size_t i = 0; i < j.records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(j.records[i].catalog, "shop");
    EXPECT_EQ(j.records[i].epoch, st->epoch.load());
    // Records sit in commit order, so index i holds revision i + 1: the delete, which made
    // revision 6, is at index 5.
    EXPECT_EQ(j.records[i].revision, i + 1);
  }
  EXPECT_EQ(j.records[0].kind, opKind::setSchema);
  EXPECT_EQ(j.records[5].kind, opKind::deleteItem);
  EXPECT_EQ(j.records[6].kind, opKind::setReadKey);
  EXPECT_EQ(j.records[7].kind, opKind::replace);
  EXPECT_EQ(replayed(j.records, "shop"), dump(reg, "shop"));
  // Every prefix replays to a catalog at that revision.
  std::vector<journalRecord> prefix(j.records.begin(), j.records.begin() + 4);
  // Four records end at the upsert that put a and b back; the six characters compared include the
  // space after the 4, so 40 would not pass.
  EXPECT_EQ(replayed(prefix, "shop").substr(0, 6), "rev 4 ");
}

TEST(JournalHook, WritesThatChangeNothingAreNotJournaled) {
  memoryJournal j;
  catalogRegistry reg;
  reg.setJournal(j.hook());
  ASSERT_TRUE(reg.SetSchema("shop", threeAttrs()));
  auto st = reg.find("shop");
  ASSERT_TRUE(upsertItems(reg, *st, {prep("a", 1)}));
  writeOutcome info;
  EXPECT_FALSE(reg.Delete(*st, "missing", &info));
  // Revisions start at 1, so 0 tells the caller that nothing was written.
  EXPECT_EQ(info.revision, 0u);
  // Delete returns false both for a missing id and for a failed commit; journalFailure is what
  // tells them apart.
  EXPECT_FALSE(info.journalFailure);
  auto same = reg.SetSchema("shop", threeAttrs(), &info);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->created);
  EXPECT_EQ(info.revision, 0u);
  EXPECT_FALSE(reg.DeleteCatalog("nothing", &info));
  EXPECT_EQ(j.records.size(), 2u);
  EXPECT_EQ(st->revision.load(), 2u);
}

// Revisions start again at 1 in the second life of a name, so the epoch is what separates its
// records from those of the first. A caller still holding the old store must not write through it
// into the new catalog.
TEST(JournalHook, ACatalogMadeAgainTakesANewEpochAndTheOldStoreIsRefused) {
  memoryJournal j;
  catalogRegistry reg;
  reg.setJournal(j.hook());
  ASSERT_TRUE(reg.SetSchema("shop", threeAttrs()));
  auto old = reg.find("shop");
  ASSERT_TRUE(upsertItems(reg, *old, {prep("a", 1)}));
  ASSERT_TRUE(reg.DeleteCatalog("shop"));
  ASSERT_TRUE(reg.SetSchema("shop", threeAttrs()));
  auto again = reg.find("shop");
  EXPECT_NE(again->epoch.load(), old->epoch.load());
  EXPECT_EQ(again->revision.load(), 1u);
  const std::size_t before = j.records.size();
  EXPECT_FALSE(upsertItems(reg, *old, {prep("b", 2)}));
  EXPECT_FALSE(reg.Delete(*old, "a"));
  EXPECT_EQ(j.records.size(), before);
  // The list holds records of both lives, so the replay has to pass through the deletion and still
  // end at the second catalog.
  EXPECT_EQ(replayed(j.records, "shop"), dump(reg, "shop"));
}

TEST(JournalHook, AFailedCommitAppliesNothingAndTheNextWriteCommits) {
  memoryJournal j;
  catalogRegistry reg;
  reg.setJournal(j.hook());
  ASSERT_TRUE(reg.SetSchema("shop", threeAttrs()));
  auto st = reg.find("shop");
  ASSERT_TRUE(upsertItems(reg, *st, {prep("a", 1)}));
  const std::string before = dump(reg, "shop");
  // The version is not part of the dump, so it is saved and compared separately.
  const std::uint64_t version = st->version.load();

  j.failing = true;
  writeOutcome info;
  // A failed ASSERT in this lambda returns from the lambda only; the test goes on with the next
  // write.
  auto expectRefused = [](const resk::Status& s) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrJournalUnavailable));
    // The message joins the sentinel's text and the hook's own reason, while Is still matches the
    // sentinel.
    EXPECT_EQ(s.error().Msg(), "the journal cannot commit the write: disk full");
  };
  expectRefused(upsertItems(reg, *st, {prep("b", 2)}));
  expectRefused(replaceItems(reg, *st, {prep("c", 3)}));
  auto schema = reg.SetSchema("shop", twoAttrs());
  ASSERT_FALSE(schema);
  EXPECT_TRUE(schema.error().Is(ErrJournalUnavailable));
  // A refused first schema must not leave an empty catalog behind: find gives null and Total stays
  // 1 below.
  EXPECT_FALSE(reg.SetSchema("other", twoAttrs()));
  EXPECT_FALSE(reg.Delete(*st, "a", &info));
  ASSERT_TRUE(info.journalFailure);
  EXPECT_TRUE(info.journalFailure->Is(ErrJournalUnavailable));
  // Cleared before each use, so a failure left by the previous call cannot satisfy the next check.
  info = {};
  reg.SetReadKey(*st, std::string(32, 'k'), &info);
  EXPECT_TRUE(info.journalFailure);
  info = {};
  EXPECT_FALSE(reg.DeleteCatalog("shop", &info));
  EXPECT_TRUE(info.journalFailure);
  EXPECT_EQ(dump(reg, "shop"), before);
  EXPECT_EQ(st->version.load(), version);
  EXPECT_EQ(reg.find("other"), nullptr);
  EXPECT_EQ(reg.Total(), 1);

  j.failing = false;
  ASSERT_TRUE(upsertItems(reg, *st, {prep("b", 2)}));
  // The schema took 1 and item a took 2. The refused writes used up no number, so b gets 3 and the
  // journal has no gap.
  EXPECT_EQ(st->revision.load(), 3u);
  EXPECT_EQ(replayed(j.records, "shop"), dump(reg, "shop"));
}

// Eight writers make 25 writes each against a slow commit, so that records pile up and share
// commits. Ids start with the writer's number, so no two writers touch the same item, yet all of
// them draw revisions from one sequence.
TEST(JournalHook, ConcurrentWritersShareCommitsAndReplayAgrees) {
  memoryJournal j;
  j.delay = 2ms;  // a slow disk: writers queue behind each commit
  catalogRegistry reg;
  reg.setJournal(j.hook());
  ASSERT_TRUE(reg.SetSchema("shop", threeAttrs()));
  auto st = reg.find("shop");
  constexpr int kWriters = 8, kWrites = 25;
  std::vector<std::vector<std::uint64_t>> revs(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        writeOutcome info;
        const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i % 5);
        // Writes 6, 13 and 20 delete the ids ending in 1, 3 and 0, which the same writer put
        // earlier, so these deletes find their item.
        if (i % 7 == 6) {
          (void)reg.Delete(*st, id, &info);
        } else {
          auto b = batchOf(st->schemaNow(), {prep(id, t * 100 + i)});
          ASSERT_TRUE(b);
          ASSERT_TRUE(reg.Upsert(*st, std::move(*b), staleBatch::byName, &info));
        }
        // Each thread appends to its own vector, so no lock is needed; the vectors are read after
        // the joins.
        if (info.revision != 0) revs[t].push_back(info.revision);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (auto& r : revs) {
    for (std::size_t k = 1; k < r.size(); ++k) EXPECT_LT(r[k - 1], r[k]);  // each writer's in order
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end());
  // One record belongs to the schema, which took revision 1. The writers' numbers therefore start
  // at 2, which is why all[k] must be k + 2.
  ASSERT_EQ(all.size(), j.records.size() - 1);
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k], k + 2);  // distinct and contiguous
  EXPECT_LT(j.commits, static_cast<int>(j.records.size()));  // some commits carried several records
  EXPECT_EQ(replayed(j.records, "shop"), dump(reg, "shop"));
}

TEST(JournalHook, WithoutAHookNoRevisionIsKept) {
  catalogRegistry reg;
  EXPECT_FALSE(reg.journaled());
  ASSERT_TRUE(reg.SetSchema("shop", threeAttrs()));
  auto st = reg.find("shop");
  writeOutcome info;
  ASSERT_TRUE(reg.Upsert(*st, *batchOf(st->schemaNow(), {prep("a", 1)}), staleBatch::byName, &info));
  EXPECT_EQ(info.revision, 0u);
  EXPECT_EQ(st->revision.load(), 0u);
  EXPECT_EQ(st->epoch.load(), 0u);
}

// Uses values an encoding easily loses: negative zero, empty text and an empty set beside missing
// cells, and an id with a NUL inside. Encoding the decoded batch again must give the same bytes.
TEST(JournalPayload, ItemsAndSchemasRoundTrip) {
  auto schema = std::make_shared<const Schema>(threeAttrs());
  auto b = itemBatch::New(schema);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->put("a", prep("a", -0.0, "", {}).item));
  ASSERT_TRUE(b->put("b", resk::Item{{"price", std::monostate{}}, {"color", std::monostate{}},
                                     {"tags", std::monostate{}}}));
  ASSERT_TRUE(b->put(std::string("c\0d", 3), prep("c", 1e300, "long text", {"x", "y", "z"}).item));
  b->seal();
  const std::string bytes = encodeItems(*b, staleBatch::refuse);
  auto d = decodeItems(bytes);
  ASSERT_TRUE(d) << d.error().Msg();
  EXPECT_EQ(d->stale, staleBatch::refuse);
  EXPECT_TRUE(d->items.schema->equal(*schema));
  EXPECT_EQ(encodeItems(d->items, staleBatch::refuse), bytes);
  // -0.0 equals 0.0 in a comparison, so the sign bit is checked itself.
  EXPECT_TRUE(std::signbit(d->items.built.cat.Num(0, 0)));
  // Cuts to nothing, to the stale rule alone, in the middle and one byte short must all be
  // refused, as must an extra byte at the end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decodeItems(std::string_view(bytes).substr(0, cut)));
  }
  EXPECT_FALSE(decodeItems(bytes + "x"));
  auto s = decodeSchema(encodeSchema(twoAttrs()));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->equal(twoAttrs()));
}

}  // namespace
}  // namespace orinthd
