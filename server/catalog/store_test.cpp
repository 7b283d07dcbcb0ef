/*
 * Tests the lock, the id map, item batches and hosted stores, the last mostly through a registry
 * that performs the writes. The single-threaded cases check slots, values, version steps and the
 * registry's total after each kind of write, including refused ones. The threaded cases let
 * writes, schema changes and readers overlap, then check that no reader saw half a batch and that
 * the id maps still agree with the catalog. Most store tests share a fixture with one
 * three-attribute catalog, whose price sits in column 0.
 */
#include "server/catalog/store.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/catalog/registry_testing.hpp"
#include "server/catalog/registry.hpp"
#include "server/catalog/test_items.hpp"

namespace orinthd {
namespace {

using namespace std::chrono_literals;

Schema threeAttrs() {
  return Schema{{{"price", "numeric"}, {"color", "text"}, {"tags", "set"}}};
}

resk::Item item(double price, std::string color, std::vector<std::string> tags = {"a"}) {
  return resk::Item{{"price", price}, {"color", std::move(color)}, {"tags", std::move(tags)}};
}

// The item always names tags, with the default member "a", so a schema without tags refuses it.
// Tests that need an item to pass such a schema build it by hand.
prepared prep(std::string id, double price, std::string color = "red") {
  return prepared{std::move(id), item(price, std::move(color))};
}

std::unique_ptr<catalogRegistry> newRegistry() { return std::make_unique<catalogRegistry>(); }

// Checks the id-map invariants of st (caller holds no lock).
void expectConsistent(const store& st) {
  // The count check and the first loop together show that the map holds one entry per live item
  // and that each named slot is found under its own id. The second loop shows that a slot without
  // an item has no id left behind.
  store::reader lock(st);
  const idList& ids = st.ids();
  ASSERT_EQ(static_cast<std::int64_t>(registryTesting::idCount(st)), st.catalog().Len());
  for (std::size_t s = 0; s < ids.size(); ++s) {
    if (!ids[s].empty()) {
      EXPECT_EQ(st.slotOf(ids[s]), static_cast<std::int32_t>(s));
    }
  }
  for (std::size_t s = 0; s < ids.size(); ++s) {
    if (!st.catalog().Alive(static_cast<std::int64_t>(s))) {
      EXPECT_EQ(ids[s], "") << s;
    }
  }
}

// Gives -1 for a missing id, so prices in these tests must not be negative. It reads column 0,
// which is price only under threeAttrs, and takes its own reader, so call it without holding one:
// a second shared lock could wait behind a queued writer.
double priceOf(const store& st, std::string_view id) {
  store::reader lock(st);
  const std::int32_t slot = st.slotOf(id);
  if (slot < 0) return -1;
  return st.catalog().Num(0, slot);
}

// Gives each test a fresh registry with an empty catalog "shop". st is a shared pointer, so it
// stays usable after the catalog is deleted from the registry.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg = newRegistry();
    ASSERT_TRUE(reg);
    auto r = reg->SetSchema("shop", threeAttrs());
    ASSERT_TRUE(r) << r.error().Msg();
    st = reg->find("shop");
    ASSERT_TRUE(st);
  }
  std::unique_ptr<catalogRegistry> reg;
  std::shared_ptr<store> st;
};

TEST(RWMutex, WaitingWriterKeepsNewReadersOut) {
  RWMutex m;
  std::mutex orderMu;
  std::vector<char> order;
  auto record = [&](char c) {
    std::lock_guard g(orderMu);
    order.push_back(c);
  };
  m.lock_shared();  // the first reader
  std::thread writer([&] {
    m.lock();
    record('W');
    m.unlock();
  });
  // If the writer were not yet waiting when this ends, the second reader could rightly enter and
  // the test would fail, so the pause has to outlast a thread start.
  std::this_thread::sleep_for(100ms);  // let the writer start waiting
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    m.lock_shared();
    readerIn = true;
    record('R');
    m.unlock_shared();
  });
  // Time for the second reader to get in if the lock would let it; the flag is read while the
  // first reader still holds the lock.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(readerIn.load()) << "a new reader passed a waiting writer";
  m.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<char>{'W', 'R'}));
}

// Inserts, removals and re-inserts against a plain map, through several
// growths and tombstone-heavy stretches.
TEST(IdMap, AgreesWithAPlainMap) {
  idMap m;
  idList ids;
  std::map<std::string, std::int32_t> want;
  std::vector<std::int32_t> freeSlots;
  // A fixed nonzero seed makes each run take the same steps, so a failure can be repeated. Zero
  // would stay zero through the shifts and xors.
  std::uint64_t x = 88172645463325252ull;
  auto rnd = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  // With 60000 steps over 3000 ids, each id is inserted and removed many times on average. A
  // present id is always removed; an absent one is inserted two times in three, and otherwise
  // erased to check the -1 answer.
  for (int step = 0; step < 60000; ++step) {
    const std::string id = "id-" + std::to_string(rnd() % 3000);
    const bool present = want.contains(id);
    if (!present && rnd() % 3 != 0) {
      std::int32_t slot;
      if (!freeSlots.empty()) {
        // Freed slots are handed out again, last freed first, so an id often comes back under a
        // slot that differs from its earlier one.
        slot = freeSlots.back();
        freeSlots.pop_back();
      } else {
        slot = static_cast<std::int32_t>(ids.size());
        ids.push_back({});
      }
      // The id is set before the insert because the map hashes what it finds at ids[slot].
      ids.set(static_cast<std::size_t>(slot), id);
      m.insert(slot, ids);
      want[id] = slot;
    } else {
      // The erase comes before the id is cleared from the list, since the map confirms a match by
      // comparing against that string.
      const std::int32_t slot = m.erase(id, ids);
      ASSERT_EQ(slot, present ? want[id] : -1) << id;
      if (present) {
        ids.clear(static_cast<std::size_t>(slot));
        freeSlots.push_back(slot);
        want.erase(id);
      }
    }
    ASSERT_EQ(m.size(), want.size());
  }
  // Walks the whole id range, so ids that are absent at the end are checked for -1 as well as the
  // present ones for their slot.
  for (int k = 0; k < 3000; ++k) {
    const std::string id = "id-" + std::to_string(k);
    auto it = want.find(id);
    EXPECT_EQ(m.find(id, ids), it == want.end() ? -1 : it->second) << id;
  }
}

TEST(ItemBatch, KeepsFirstPositionAndLastValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> in;
    std::vector<std::pair<std::string, double>> want;
  };
  // In "thrice", x is put at slots 0, 1 and 3 and y at 2. Sealing keeps x at 0 with the value 5
  // and moves y down to 1, while given still counts all four puts.
  const Case cases[] = {
      {"empty", {}, {}},
      {"distinct", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"repeat", {{"a", 1}, {"b", 2}, {"a", 3}}, {{"a", 3}, {"b", 2}}},
      {"thrice", {{"x", 1}, {"x", 2}, {"y", 0}, {"x", 5}}, {{"x", 5}, {"y", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<prepared> in;
    for (const auto& [id, v] : c.in) in.push_back(prep(id, v));
    auto b = batchOf(std::make_shared<const Schema>(threeAttrs()), in);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), c.want.size());
    EXPECT_EQ(b->given, c.in.size());
    for (std::size_t i = 0; i < b->size(); ++i) {
      EXPECT_EQ(b->built.ids[i], c.want[i].first);
      EXPECT_EQ(b->built.byID.find(c.want[i].first, b->built.ids), static_cast<std::int32_t>(i));
      EXPECT_EQ(b->built.cat.Num(0, static_cast<std::int64_t>(i)), c.want[i].second);
    }
  }
}

TEST(ItemBatch, RepeatedIdTakesExactlyTheLastValues) {
  auto b = itemBatch::New(std::make_shared<const Schema>(threeAttrs()));
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->put("a", item(1, "blue", {"x", "y"})));
  ASSERT_TRUE(b->put("b", item(7, "red")));
  // Only price is named, so the blue color and the tags x and y of the first put must not show
  // through in the sealed item.
  ASSERT_TRUE(b->put("a", resk::Item{{"price", 2.0}}));
  b->seal();
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ(b->item(0), (resk::Item{{"price", 2.0}, {"color", std::monostate{}}, {"tags", std::monostate{}}}));
  EXPECT_EQ(b->built.ids[1], "b");
  // Starts a second round on a sealed batch. The row lands in slot 2, and the next seal indexes
  // from there, finds a already at slot 0 and rebuilds again. Only cell 1 is set, so price becomes
  // missing.
  resk::Row row(3);
  row.Text(1, "green");
  ASSERT_TRUE(b->put("a", row));
  // A refused item leaves the batch as it was.
  auto bad = b->put("c", resk::Item{{"weight", 1.0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Msg(), "unknown attribute \"weight\"");
  b->seal();
  EXPECT_EQ(b->size(), 2u);
  EXPECT_EQ(b->item(0),
            (resk::Item{{"price", std::monostate{}}, {"color", std::string("green")}, {"tags", std::monostate{}}}));
  EXPECT_EQ(b->built.byID.find("b", b->built.ids), 1);
  EXPECT_FALSE(b->built.byID.contains("c", b->built.ids));
  // The catalog itself has shrunk to two slots; the repeats were dropped by the rebuild and not
  // just left out of the index.
  EXPECT_EQ(b->built.cat.Slots(), 2);
  // Three puts before the first seal and one after it; the refused item is not counted.
  EXPECT_EQ(b->given, 4u);
}

TEST(NewStore, StartsAtVersionOneEmpty) {
  auto st = newStore("x", threeAttrs());
  ASSERT_TRUE(st);
  // The version is already one ahead of saved, although no item has been written.
  EXPECT_EQ((*st)->version.load(), 1u);
  EXPECT_EQ((*st)->saved, 0u);
  EXPECT_EQ((*st)->liveItems(), 0);
  EXPECT_TRUE((*st)->schemaNow()->equal(threeAttrs()));
}

TEST(BuildCatalog, BatchOfAnotherSchemaGoesInByName) {
  auto b = batchOf(std::make_shared<const Schema>(threeAttrs()), {prep("a", 1), prep("b", 2, "blue")});
  ASSERT_TRUE(b);
  // Price moves from column 0 to column 2 and color from 1 to 0, so b, in slot 1, is read below as
  // Num(2, 1) and Text(0, 1).
  const Schema reordered{{{"color", "text"}, {"tags", "set"}, {"price", "numeric"}}};
  auto built = buildCatalog(reordered, *b);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->ids, (idList{"a", "b"}));
  EXPECT_EQ(built->byID.find("b", built->ids), 1);
  EXPECT_EQ(built->cat.Num(2, 1), 2);
  EXPECT_EQ(built->cat.Text(0, 1), "blue");

  // The items name tags, which this schema lacks, so the build fails as a whole and returns no
  // catalog.
  auto refused = buildCatalog(Schema{{{"price", "numeric"}, {"color", "text"}}}, *b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg(), "unknown attribute \"tags\"");
}

TEST_F(StoreTest, UpsertRefusedHalfwayCountsWhatItWrote) {
  // Converted for the old schema; after the change a text value no longer
  // fits, so the second item is refused once the first is in.
  auto batch = batchOf(std::make_shared<const Schema>(threeAttrs()),
                       {prepared{"a", resk::Item{{"price", 1.0}}}, prep("b", 2, "blue")});
  ASSERT_TRUE(batch);
  ASSERT_TRUE(reg->SetSchema("shop", Schema{{{"price", "numeric"}, {"color", "numeric"}, {"tags", "set"}}}));
  // Taken after the schema change, which moves the version itself; what is compared below is the
  // effect of the upsert alone.
  const auto v0 = st->version.load();
  auto r = reg->Upsert(*st, std::move(*batch));
  ASSERT_FALSE(r);
  // Item a has no color, and a missing value fits either kind, so it went in before b was refused.
  // The upsert does not roll back, so the live count, the total and the version must all reflect
  // that one item.
  EXPECT_EQ(st->liveItems(), 1);
  EXPECT_GE(slotOfID(*st, "a"), 0);
  EXPECT_LT(slotOfID(*st, "b"), 0);
  EXPECT_EQ(reg->Total(), 1);
  EXPECT_EQ(reg->Total(), reg->sumLive());
  EXPECT_GT(st->version.load(), v0);  // the next snapshot pass writes it
}

TEST_F(StoreTest, BatchConvertedBeforeASchemaChange) {
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("old", 1)}));
  // Makes a new batch on each call, because a write takes its batch over. The items are always
  // converted with the old three attributes, whatever schema the store has by then.
  auto converted = [] { return *batchOf(std::make_shared<const Schema>(threeAttrs()), {prep("a", 5)}); };
  // Same attributes in another order: a replace rebuilds the batch by name.
  const Schema reordered{{{"tags", "set"}, {"price", "numeric"}, {"color", "text"}}};
  ASSERT_TRUE(reg->SetSchema("shop", reordered));
  ASSERT_TRUE(replaceItems(*reg, *st, converted()));
  {
    store::reader lock(*st);
    // Price is column 1 in the reordered schema; reading 5 there shows that values were matched by
    // name and not by position.
    EXPECT_EQ(st->catalog().Num(1, st->slotOf("a")), 5);
  }
  EXPECT_EQ(reg->Total(), 1);

  // An attribute gone: the engine refuses the item and nothing changes.
  ASSERT_TRUE(reg->SetSchema("shop", Schema{{{"price", "numeric"}, {"color", "text"}}}));
  // Names price alone, so it is accepted without the tags attribute and gives the refused writes
  // something to leave untouched.
  ASSERT_TRUE(upsertItems(*reg, *st, {prepared{"keep", resk::Item{{"price", 1.0}}}}));
  const auto v0 = st->version.load();
  // Both write paths must refuse on the first item. Unlike an upsert refused halfway, nothing has
  // been written at that point, so even the version stays.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    auto r = replace ? replaceItems(*reg, *st, converted()) : upsertItems(*reg, *st, converted());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Msg(), "unknown attribute \"tags\"");
    EXPECT_EQ(st->version.load(), v0);
    EXPECT_EQ(st->liveItems(), 1);
    EXPECT_EQ(reg->Total(), 1);
  }
}

TEST_F(StoreTest, UpsertDuplicateIdIsOneItemWithLastValues) {
  const auto v0 = st->version.load();
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1), prep("b", 2), prep("a", 3)}));
  EXPECT_EQ(st->liveItems(), 2);
  EXPECT_EQ(slotOfID(*st, "a"), 0);  // the first occurrence's position
  EXPECT_EQ(priceOf(*st, "a"), 3);  // the last occurrence's values
  EXPECT_EQ(reg->Total(), 2);
  // Three items in one batch are one change, so the version moves by one.
  EXPECT_EQ(st->version.load(), v0 + 1);
  expectConsistent(*st);
}

TEST_F(StoreTest, UpsertReplacesEveryValueOfAnExistingItem) {
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1, "blue")}));
  // The update names price only; color and tags become null.
  ASSERT_TRUE(upsertItems(*reg, *st, {prepared{"a", resk::Item{{"price", 9.0},
                                                         {"color", std::monostate{}},
                                                         {"tags", std::monostate{}}}}}));
  EXPECT_EQ(reg->Total(), 1);
  store::reader lock(*st);
  auto slot = st->slotOf("a");
  EXPECT_EQ(st->catalog().Num(0, slot), 9);
  // A missing text value reads back as an empty optional, and Members returns false for a missing
  // set. The old color "blue" is therefore really gone, not merely hidden by the new price.
  EXPECT_FALSE(st->catalog().Text(1, slot).has_value());
  std::vector<std::string_view> members;
  EXPECT_FALSE(st->catalog().Members(2, slot, members));
}

TEST_F(StoreTest, EmptyUpsertStillAdvancesTheVersion) {
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1)}));
  const auto v0 = st->version.load();
  ASSERT_TRUE(upsertItems(*reg, *st, {}));
  // The version counts accepted writes, not changed items, so callers cannot take a higher version
  // as proof that the content differs.
  EXPECT_EQ(st->version.load(), v0 + 1);
  EXPECT_EQ(st->liveItems(), 1);
  EXPECT_EQ(reg->Total(), 1);
}

TEST_F(StoreTest, DeleteMissingIdChangesNothing) {
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1)}));
  const auto v0 = st->version.load();
  // The result is false for an unknown id, and as no write took place the version must stay where
  // it was.
  EXPECT_FALSE(reg->Delete(*st, "zz"));
  EXPECT_EQ(st->version.load(), v0);
  EXPECT_EQ(reg->Total(), 1);
}

TEST_F(StoreTest, DeletedSlotIsReusedAndItsIdOverwritten) {
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1), prep("b", 2), prep("c", 3)}));
  const auto v0 = st->version.load();
  ASSERT_TRUE(reg->Delete(*st, "b"));
  EXPECT_EQ(st->version.load(), v0 + 1);
  EXPECT_EQ(reg->Total(), 2);
  EXPECT_EQ(idsOf(*st)[1], "");
  EXPECT_FALSE((slotOfID(*st, "b") >= 0));
  expectConsistent(*st);
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("d", 4)}));
  // Items a, b and c took slots 0, 1 and 2. Deleting b cleared the id at 1, and d fills that hole
  // instead of opening slot 3.
  EXPECT_EQ(slotOfID(*st, "d"), 1);
  EXPECT_EQ(idsOf(*st)[1], "d");
  EXPECT_EQ(reg->Total(), 3);
  expectConsistent(*st);
}

TEST_F(StoreTest, ReplaceAllInstallsExactlyTheBatch) {
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1), prep("b", 2), prep("c", 3)}));
  const auto v0 = st->version.load();
  ASSERT_TRUE(replaceItems(*reg, *st, {prep("x", 7), prep("b", 8), prep("x", 9)}));
  EXPECT_EQ(st->version.load(), v0 + 1);
  EXPECT_EQ(st->liveItems(), 2);
  // The repeated x keeps its first position with its last value, so the batch becomes x in slot 0
  // and b in slot 1. Nothing of a or c may remain, in the list or in the index.
  EXPECT_EQ(idsOf(*st), (idList{"x", "b"}));
  EXPECT_EQ(priceOf(*st, "x"), 9);
  EXPECT_EQ(priceOf(*st, "a"), -1);
  EXPECT_EQ(reg->Total(), 2);
  expectConsistent(*st);
}

TEST_F(StoreTest, ReplaceAllWithEmptyBatchEmptiesTheCatalog) {
  ASSERT_TRUE(reg->SetSchema("other", threeAttrs()));
  ASSERT_TRUE(upsertItems(*reg, *reg->find("other"), {prep("o", 1)}));
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1), prep("b", 2)}));
  // One item in "other" and two in "shop". Emptying "shop" must take exactly its two off the total
  // and leave the 1 checked at the end.
  ASSERT_EQ(reg->Total(), 3);
  ASSERT_TRUE(replaceItems(*reg, *st, {}));
  EXPECT_EQ(st->liveItems(), 0);
  {
    store::reader lock(*st);
    EXPECT_TRUE(registryTesting::idCount(*st) == 0);
  }
  EXPECT_EQ(reg->Total(), 1);
}

TEST_F(StoreTest, SetSchemaOutcomes) {
  const Schema reordered{{{"color", "text"}, {"price", "numeric"}, {"tags", "set"}}};
  const Schema kindChanged{{{"price", "numeric"}, {"color", "set"}, {"tags", "set"}}};
  struct Case {
    const char* name;
    bool fill;  // the catalog holds an item before the change
    Schema attrs;
    bool itemsCleared, created, versionMoves;
  };
  // The last case changes the schema of a catalog that holds no items: the version moves, but
  // itemsCleared stays false because there was nothing to clear.
  const Case cases[] = {
      {"same schema, items kept", true, threeAttrs(), false, false, false},
      {"other order, items dropped", true, reordered, true, false, true},
      {"other kind, items dropped", true, kindChanged, true, false, true},
      {"change of an empty catalog", false, reordered, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own registry, so the schema and items left by one case cannot affect the
    // next.
    reg = newRegistry();
    ASSERT_TRUE(reg->SetSchema("shop", threeAttrs()));
    st = reg->find("shop");
    if (c.fill) {
      ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1)}));
    }
    // Done before v0 is read, because setting a key advances the version too and would otherwise
    // hide whether the schema change did.
    reg->SetReadKey(*st, std::string(32, 'k'));
    const auto v0 = st->version.load();
    auto r = reg->SetSchema("shop", c.attrs);
    ASSERT_TRUE(r) << r.error().Msg();
    EXPECT_EQ(r->itemsCleared, c.itemsCleared);
    EXPECT_EQ(r->created, c.created);
    EXPECT_EQ(st->version.load() != v0, c.versionMoves);
    EXPECT_TRUE(st->schemaNow()->equal(c.attrs));
    EXPECT_EQ(st->readKeyNow(), std::string(32, 'k'));  // the read key survives
    EXPECT_EQ(reg->find("shop"), st);              // the same store
    EXPECT_EQ(reg->Total(), reg->sumLive());
    EXPECT_EQ(reg->Total(), st->liveItems());
  }
}

TEST_F(StoreTest, SetSchemaOfNewNameCreates) {
  auto r = reg->SetSchema("fresh", threeAttrs());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->created);
  EXPECT_FALSE(r->itemsCleared);
  auto fresh = reg->find("fresh");
  ASSERT_TRUE(fresh);
  // Creation through the registry ends in the same state as newStore: version 1, saved 0.
  EXPECT_EQ(fresh->version.load(), 1u);
  EXPECT_EQ(fresh->saved, 0u);
}

TEST_F(StoreTest, TotalFollowsSchemaChangesAndDeletions) {
  ASSERT_TRUE(reg->SetSchema("b", threeAttrs()));
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1), prep("b", 2)}));
  ASSERT_TRUE(upsertItems(*reg, *reg->find("b"), {prep("z", 1)}));
  EXPECT_EQ(reg->Total(), 3);
  // Drops the two items of "shop", taking the total from 3 to 1; deleting "b" then removes the
  // last one.
  ASSERT_TRUE(reg->SetSchema("shop", Schema{{{"only", "numeric"}}}));
  EXPECT_EQ(reg->Total(), 1);
  EXPECT_EQ(reg->Total(), reg->sumLive());
  EXPECT_TRUE(reg->DeleteCatalog("b"));
  EXPECT_EQ(reg->Total(), 0);
  EXPECT_EQ(reg->Total(), reg->sumLive());
  // A second deletion and a name that was never there both report false.
  EXPECT_FALSE(reg->DeleteCatalog("b"));
  EXPECT_FALSE(reg->DeleteCatalog("never"));
  EXPECT_EQ(reg->find("b"), nullptr);
}

TEST_F(StoreTest, WritesToADeletedCatalogAreRefused) {
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("a", 1)}));
  ASSERT_TRUE(reg->SetSchema("kept", threeAttrs()));
  ASSERT_TRUE(upsertItems(*reg, *reg->find("kept"), {prep("k", 1)}));
  // st was obtained before the deletion, as a request in flight would be.
  ASSERT_TRUE(reg->DeleteCatalog("shop"));
  EXPECT_TRUE(st->detached.load());
  const auto v0 = st->version.load();

  auto up = upsertItems(*reg, *st, {prep("new", 2)});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Msg(), "catalog \"shop\" was deleted");
  auto rep = replaceItems(*reg, *st, {prep("x", 1), prep("y", 2)});
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().Msg(), "catalog \"shop\" was deleted");
  EXPECT_FALSE(reg->Delete(*st, "a"));

  EXPECT_EQ(st->version.load(), v0);
  // The detached store keeps its one item, since the refused delete did not touch it. The total of
  // 1 comes from "kept" alone.
  EXPECT_EQ(st->liveItems(), 1);
  EXPECT_EQ(reg->Total(), 1);
  EXPECT_EQ(reg->Total(), reg->sumLive());
}

TEST_F(StoreTest, ReplaceOverlappingASchemaChangeFails) {
  ASSERT_TRUE(upsertItems(*reg, *st, {prep("old", 1)}));
  const Schema next{{{"weight", "numeric"}}};
  resk::Status got;
  {
    // Pause writes so the replace copies the schema and builds its catalog,
    // then waits for the swap; change the schema meanwhile.
    registryTesting::pauseWrites(*reg);
    std::thread replacer([&] { got = replaceItems(*reg, *st, {prep("a", 1), prep("b", 2)}); });
    // The replacer has to read the old schema before it is changed below. If it started later than
    // this, the writes would no longer overlap and a different outcome would be tested.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(registryTesting::resetStore(*reg, *st, next));
    // Brings the registry's total in line with the store just emptied, before the paused replace
    // is let through.
    reg->recount();
    registryTesting::resumeWrites(*reg);
    // got is written by the replacer thread, so it may only be read after this join.
    replacer.join();
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Msg(), "the schema changed while the items were being loaded");
  EXPECT_TRUE(st->schemaNow()->equal(next));
  EXPECT_EQ(st->liveItems(), 0);
  EXPECT_EQ(reg->Total(), 0);
}

TEST_F(StoreTest, ConcurrentSchemaChangesAndReplacesStayConsistent) {
  const Schema other{{{"price", "numeric"}, {"color", "text"}}};
  std::thread changer([&] {
    // Even rounds install the two-attribute schema and odd rounds the three-attribute one, so the
    // loop ends on threeAttrs. A failed ASSERT here leaves only this lambda, not the test.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(reg->SetSchema("shop", i % 2 ? threeAttrs() : other));
  });
  int failed = 0;
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<const Schema> schema = st->schemaNow();
    std::vector<prepared> batch;
    for (int k = 0; k < 20; ++k) {
      resk::Item it{{"price", double(k)}, {"color", std::string("c")}};
      // Names tags only if the schema just read has it, so a batch fits unless the schema changes
      // between that read and the replace. Such a loss is allowed and merely counted.
      if (schema->Attributes.size() == 3) it.emplace_back("tags", std::monostate{});
      batch.push_back(prepared{"i" + std::to_string(k), std::move(it)});
    }
    auto r = replaceItems(*reg, *st, std::move(batch));
    if (!r) ++failed;
  }
  changer.join();
  expectConsistent(*st);
  EXPECT_EQ(reg->Total(), reg->sumLive());
  (void)failed;  // how many lost the race depends on the scheduler
}

// Writers upsert the same ids with one value per batch; readers must never
// see two values at once (a half-applied batch) nor broken id maps.
TEST(StoreConcurrency, ReadersSeeWholeBatchesAndTotalStaysExact) {
  auto reg = newRegistry();
  ASSERT_TRUE(reg->SetSchema("a", threeAttrs()));
  ASSERT_TRUE(reg->SetSchema("b", threeAttrs()));
  constexpr int kIDs = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, broken{0};

  auto writer = [&](std::string name, int seed) {
    auto st = reg->find(name);
    for (int round = 0; round < 60; ++round) {
      std::vector<prepared> batch;
      // The price encodes writer and round: seed 1 in round 5 writes 1005 and seed 3 writes 3005.
      // No two batches share a value, so two prices seen in one pass can only come from a torn
      // write.
      for (int k = 0; k < kIDs; ++k) batch.push_back(prep("id" + std::to_string(k), seed * 1000 + round));
      // Every third round replaces instead of upserting, so readers meet both ways of installing a
      // batch.
      if (round % 3 == 2) {
        ASSERT_TRUE(replaceItems(*reg, *st, std::move(batch)));
      } else {
        ASSERT_TRUE(upsertItems(*reg, *st, std::move(batch)));
      }
      // Leaves a hole that a later upsert can fill. The remaining ids still share one price, so
      // the readers' check holds between writes too.
      reg->Delete(*st, "id" + std::to_string(round % kIDs));
    }
  };
  auto reader = [&](std::string name) {
    auto st = reg->find(name);
    while (!stop.load()) {
      // One reader spans the whole pass over the slots; taking the lock again for each slot would
      // let a write in between and make differing prices legitimate.
      store::reader lock(*st);
      const idList& ids = st->ids();
      if (static_cast<std::int64_t>(registryTesting::idCount(*st)) != st->catalog().Len()) ++broken;
      // NaN marks that no item has been seen yet, so the first live slot sets the price that the
      // others must match.
      double first = NAN;
      for (std::size_t slot = 0; slot < ids.size(); ++slot) {
        const std::string_view id = ids[slot];
        if (id.empty()) continue;
        if (st->slotOf(id) != static_cast<std::int32_t>(slot)) ++broken;
        double v = st->catalog().Num(0, static_cast<std::int64_t>(slot));
        if (std::isnan(first)) first = v;
        if (v != first) ++torn;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader, "a");
  threads.emplace_back(reader, "b");
  std::thread wa(writer, "a", 1), wb(writer, "b", 2), wa2(writer, "a", 3);
  // Reads the total while writes run, without checking the value, which may change at any moment;
  // its exactness is tested once all threads are joined.
  std::thread healthish([&] {
    while (!stop.load()) (void)reg->Total();
  });
  wa.join();
  wb.join();
  wa2.join();
  // Set only after the writers are done, so the readers keep checking for as long as anything is
  // being written.
  stop = true;
  for (auto& t : threads) t.join();
  healthish.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(reg->Total(), reg->sumLive());
  expectConsistent(*reg->find("a"));
  expectConsistent(*reg->find("b"));
}

}  // namespace
}  // namespace orinthd
