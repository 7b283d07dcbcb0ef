/*
 * Tests the snapshot code from the outside, through a registry and snapshotter tied to a temporary
 * data directory. Many tests fill a registry, run a pass with Snapshot(), drop the registry and
 * restore a second one from the same directory to compare the two. Others put bytes or files in
 * the directory first, so that the restore meets wrong names, damaged records or leftovers. The
 * log is captured in memory, because some outcomes, such as a schema mismatch, show there. The
 * only link between a first and a second registry is the files, so each first pass must succeed
 * before the restore means anything.
 */
#include "server/persist/fs.hpp"
#include "server/persist/snapshot_format.hpp"
#include "server/persist/snapshot_testing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "server/config/config.hpp"
#include "server/persist/snapshotter.hpp"
#include "server/catalog/registry_testing.hpp"
#include "server/catalog/test_items.hpp"

namespace orinthd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A numeric column has no null flags: NaN in the column is the null. An item given this value is
// therefore expected back without the attribute.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// rec's items in the order of IDs, each naming every attribute: what
// restoreCatalog must build, written the plain way.
std::vector<prepared> itemsOf(const snapFile& rec) {
  std::vector<prepared> out;
  // A record without a schema has no attributes to name, so the result is empty whatever the ids
  // are.
  if (!rec.Schema) return out;
  const auto& attrs = rec.Schema->Attributes;
  for (std::size_t k = 0; k < rec.IDs.size(); ++k) {
    prepared p;
    p.id = rec.IDs[k];
    for (std::size_t j = 0; j < attrs.size(); ++j) {
      resk::Value v;
      switch (kindOf(attrs[j].Kind).first) {
        case resk::KindNumeric:
          // A NaN leaves v as it was default-constructed, which is the null value. The lookups
          // below go by [attribute][item], and nothing here tests the list lengths, so rec must
          // have passed check() first.
          if (!std::isnan(rec.Num[j][k])) v = rec.Num[j][k];
          break;
        case resk::KindText:
          if (!rec.Null[j][k]) v = std::string(rec.Str[j][k]);
          break;
        case resk::KindSet:
          if (!rec.Null[j][k]) {
            // The sets of one attribute share one flat member list. The range is half open: an
            // item with range 2 to 4 owns members 2 and 3, and an empty set has equal ends.
            const auto [b, e] = rec.Sets[j].range(k);
            std::vector<std::string> members;
            for (std::size_t m = b; m < e; ++m) members.emplace_back(rec.Sets[j].members[m]);
            v = std::move(members);
          }
          break;
      }
      // Added for nulls too: a null attribute appears with a null value instead of being left out,
      // unlike in the items the engine returns from Get.
      p.item.emplace_back(attrs[j].Name, std::move(v));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// A fresh directory for one test, removed with its content at the end of the scope. Declare it
// before whatever uses the directory, so that it is destroyed last.
struct tempDir {
  fs::path path;
  tempDir() {
    // mkdtemp overwrites the six X's in place, so the template must be a writable string that is
    // still alive when the path is copied from the returned pointer.
    std::string t = (fs::temp_directory_path() / "snaptestXXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~tempDir() {
    // The overload with an error code does not throw for a file system error, which matters in a
    // destructor. A test may also have removed the directory itself already.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Collects log lines in memory. The vector is shared with the loggers made from it, so lines of
// several registries given the same object add up, and counts cover them all.
struct logLines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Logger> logger() {
    // The callback holds its own share of the vector instead of this. In loadBytes the registry
    // outlives the logLines it was made with, and may still log.
    auto l = lines;
    return std::make_shared<Logger>([l](std::string_view line) { l->emplace_back(line); });
  }
  // Lines whose text contains every one of parts.
  [[nodiscard]] int count(std::initializer_list<std::string_view> parts) const {
    int n = 0;
    for (const auto& line : *lines) {
      bool all = true;
      // All parts must be in the same line; their order in it does not matter. With no parts at
      // all, each line would count.
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
};

// The order of the pairs is part of the schema: an attribute's position is also the position of
// its column in a record.
Schema schemaOf(std::initializer_list<std::pair<const char*, const char*>> attrs) {
  Schema s;
  for (auto [n, k] : attrs) s.Attributes.push_back({n, k});
  return s;
}

// One attribute of each kind, so column 0 is numeric, column 1 text and column 2 a set.
const Schema kSchema = schemaOf({{"n", "numeric"}, {"t", "text"}, {"s", "set"}});

// An item for kSchema; pass std::monostate() for a null. The three names must stay those of
// kSchema.
prepared item(std::string id, resk::Value n, resk::Value t, resk::Value s) {
  return {std::move(id), {{"n", std::move(n)}, {"t", std::move(t)}, {"s", std::move(s)}}};
}

using strs = std::vector<std::string>;

// A registry kept in a data directory, as the service keeps it: a deleted
// catalog's file is removed, and the files are restored at start.
struct persisted {
  // The deletion callback captures this and reaches snaps, which is built after catalogs. That
  // works because the callback runs on a deletion, not during construction. It also means that the
  // object must stay at one address.
  persisted(Config c, std::shared_ptr<Logger> l)
      : cfg(std::move(c)),
        log(std::move(l)),
        catalogs([this](const std::string& name) { snaps.remove(name); }),
        snaps(cfg.DataDir, catalogs, *log) {}

  // Members are built in this order whatever the initializer list says: snaps takes the data
  // directory, the registry and the logger, so it comes last and is destroyed first.
  Config cfg;
  std::shared_ptr<Logger> log;
  catalogRegistry catalogs;
  snapshotter snaps;
};

// Starts a registry on the data directory and returns the load error if there is one, for tests
// that expect the start to fail.
resk::Result<std::unique_ptr<persisted>> tryRestore(Config cfg, logLines& log) {
  // On the heap, because the registry's callback points back at this object: returning the
  // unique_ptr leaves the object where it is.
  auto s = std::make_unique<persisted>(std::move(cfg), log.logger());
  if (auto st = s->snaps.load(s->cfg.Catalogs); !st) return std::unexpected(st.error());
  return s;
}

// For tests that expect the start to succeed. A failure is recorded with its message and gives
// null, so the caller must ASSERT on the result before using it.
std::unique_ptr<persisted> restoreDir(Config cfg, logLines& log) {
  auto s = tryRestore(std::move(cfg), log);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Msg());
  return s ? std::move(*s) : nullptr;
}

Config dirConfig(const fs::path& dir) {
  Config c;
  c.DataDir = dir.string();
  return c;
}

// Creates a catalog through the registry, as a client's calls would. The returned store is shared,
// so a test can still read it after the registry is gone.
std::shared_ptr<store> makeCatalog(persisted& s, const std::string& name, const Schema& schema,
                                   std::vector<prepared> items) {
  EXPECT_TRUE(s.catalogs.SetSchema(name, schema).has_value());
  auto st = s.catalogs.find(name);
  EXPECT_TRUE(st);
  // With no items the catalog keeps its schema and stays empty, which is itself a state that a
  // pass has to write.
  if (!items.empty()) {
    EXPECT_TRUE(upsertItems(s.catalogs, *st, std::move(items)).has_value());
  }
  return st;
}

// The item in st with that id, read through the engine.
std::optional<resk::Item> itemOf(const store& st, const std::string& id) {
  // The reader spans both calls, so the slot found for the id still belongs to it when the item is
  // read.
  store::reader lock(st);
  const std::int32_t slot = st.slotOf(id);
  if (slot < 0) return std::nullopt;
  return st.catalog().Get(slot);
}

// The pointer leads into it and is valid only as long as that item. Null means that the attribute
// is absent, which is how the engine reports a null value.
const resk::Value* valueOf(const resk::Item& it, std::string_view name) {
  for (const auto& [n, v] : it) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so tests that expect content compare it with something.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Encodes rec into a byte string through a temporary file.
std::string encoded(const snapFile& rec) {
  tempDir d;
  const fs::path p = d.path / "x.gob";
  auto st = writeAtomic(p.string(), [&](int fd) { return encodeSnapshot(rec, fd); });
  EXPECT_TRUE(st.has_value());
  return readFile(p);
}

// Checks the store invariants: dense ids and byID agree with the live slots.
void expectConsistent(const store& st) {
  // One reader covers the whole check, so the ids, the map and the catalog are compared in a
  // single state.
  store::reader lock(st);
  const idList& ids = st.ids();
  // The number of ids in the map must equal the number of live items; the loop alone would not
  // notice an extra entry left for a deleted item.
  EXPECT_EQ(static_cast<std::int64_t>(registryTesting::idCount(st)), st.catalog().Len());
  for (std::size_t slot = 0; slot < ids.size(); ++slot) {
    const auto s = static_cast<std::int64_t>(slot);
    // A deleted slot stays in the list as an empty id. The catalog must call exactly those slots
    // dead.
    EXPECT_EQ(ids[slot].empty(), !st.catalog().Alive(s)) << slot;
    if (!ids[slot].empty()) {
      EXPECT_EQ(st.slotOf(ids[slot]), s);
    }
  }
}

TEST(SnapshotTest, RoundTripsEveryValueKind) {
  tempDir dir;
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  // Each row aims at a value that is easily lost: negative zero, an empty string and an empty set
  // (neither is a null), the largest and the smallest positive double, multi-byte text, a zero
  // byte inside a string, and set members that are not in sorted order. NaN is the one value that
  // comes back changed, as a null.
  auto st = makeCatalog(
      *s, "kinds", kSchema,
      {item("zero", -0.0, std::string(""), strs{}),
       item("nulls", std::monostate(), std::monostate(), std::monostate()),
       item("big", 1.7976931348623157e308, std::string("h\xC3\xA9llo \xE2\x9C\x93 \xE6\x97\xA5"),
            strs{"x", "y", "\xC3\xBC"}),
       item("small", 5e-324, std::string("a\0b", 3), strs{"only"}),
       item("integral", 3.0, std::string("plain"), strs{"b", "a"}),
       item("nan", kNaN, std::string("n"), strs{"z"})});
  s->catalogs.SetReadKey(*st, std::string(32, '\x7f'));
  ASSERT_TRUE(s->snaps.Snapshot().has_value());
  // Drops the registry, but st still holds the old store, which serves below as the reference for
  // what each item was before the restart.
  s.reset();

  // A separate log, so that the single "snapshot loaded" line counted below comes from this
  // restore.
  logLines log2;
  auto back = restoreDir(dirConfig(dir.path), log2);
  ASSERT_TRUE(back);
  auto got = back->catalogs.find("kinds");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->readKeyNow(), std::string(32, '\x7f'));
  EXPECT_EQ(got->liveItems(), 6);
  EXPECT_EQ(log2.count({"\"snapshot loaded\"", "\"catalog\":\"kinds\"", "\"items\":6"}), 1);
  expectConsistent(*got);

  // What an item must hold after the restore; nullopt means that the attribute is absent, as
  // opposed to an empty string or set.
  struct want {
    std::string id;
    std::optional<double> n;
    std::optional<std::string> t;
    std::optional<strs> s;
  };
  const want cases[] = {
      {"zero", -0.0, "", strs{}},
      {"nulls", std::nullopt, std::nullopt, std::nullopt},
      {"big", 1.7976931348623157e308, "h\xC3\xA9llo \xE2\x9C\x93 \xE6\x97\xA5", strs{"x", "y", "\xC3\xBC"}},
      {"small", 5e-324, std::string("a\0b", 3), strs{"only"}},
      {"integral", 3.0, "plain", strs{"b", "a"}},
      {"nan", std::nullopt, "n", strs{"z"}},
  };
  for (const want& w : cases) {
    SCOPED_TRACE(w.id);
    auto it = itemOf(*got, w.id);
    ASSERT_TRUE(it);
    auto before = itemOf(*st, w.id);
    ASSERT_TRUE(before);
    const auto* n = valueOf(*it, "n");
    if (w.n) {
      ASSERT_TRUE(n && std::holds_alternative<double>(*n));
      // Compared as bits, since -0.0 == 0.0 is true for doubles and a lost sign would pass
      // unnoticed.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(*n)), std::bit_cast<std::uint64_t>(*w.n));
    } else {
      EXPECT_FALSE(n);
    }
    const auto* t = valueOf(*it, "t");
    if (w.t) {
      ASSERT_TRUE(t && std::holds_alternative<std::string>(*t));
      EXPECT_EQ(std::get<std::string>(*t), *w.t);
    } else {
      EXPECT_FALSE(t);
    }
    const auto* set = valueOf(*it, "s");
    if (w.s) {
      ASSERT_TRUE(set && std::holds_alternative<strs>(*set));
      EXPECT_EQ(std::get<strs>(*set), *w.s);
    } else {
      EXPECT_FALSE(set);
    }
    EXPECT_EQ(*it, *before);  // the engine reads back what it held
  }
}

// The pass writes a store read in place byte for byte as its whole record
// is written: the files the decoder's tests craft are the files it meets.
TEST(SnapshotTest, StoreIsWrittenAsItsRecord) {
  tempDir dir;
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  auto st = makeCatalog(*s, "c", kSchema,
                        {item("a", 1.5, std::string("x"), strs{"p", "q"}),
                         item("gone", 2.0, std::string("y"), strs{}),
                         item("b", std::monostate(), std::monostate(), std::monostate()),
                         item("c", -0.0, std::string(""), strs{"r"})});
  ASSERT_TRUE(s->catalogs.Delete(*st, "gone"));  // a hole among the slots
  s->catalogs.SetReadKey(*st, std::string(32, 'k'));
  ASSERT_TRUE(s->snaps.Snapshot().has_value());
  // capture copies the store into a record and encoded writes that, while the pass wrote its own
  // file. Both must leave out the deleted slot: slots 0, 2 and 3 are written as items a, b and c.
  EXPECT_EQ(readFile(dir.path / "c.gob"), encoded(capture(*st)));
}

TEST(SnapshotTest, ItemsNameEveryAttributeWithNulls) {
  tempDir dir;
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  auto st = makeCatalog(*s, "c", kSchema,
                        {item("a", 1.0, std::monostate(), strs{}),
                         item("b", std::monostate(), std::string(""), std::monostate())});
  snapFile rec = capture(*st);
  // itemsOf indexes the columns without looking at their lengths, so the record is checked first.
  ASSERT_TRUE(rec.check().has_value());
  const auto items = itemsOf(rec);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "a");
  // The null text and the empty set must stay distinct here; item b has the opposite pair, an
  // empty string and a null set.
  EXPECT_EQ(items[0].item, (resk::Item{{"n", 1.0}, {"t", std::monostate()}, {"s", strs{}}}));
  EXPECT_EQ(items[1].id, "b");
  EXPECT_EQ(items[1].item,
            (resk::Item{{"n", std::monostate()}, {"t", std::string("")}, {"s", std::monostate()}}));

  // restoreCatalog builds exactly what a batch of the items holds.
  auto fromItems = batchOf(rec.Schema, itemsOf(rec));
  // This comes after batchOf because restoreCatalog moves the ids out of rec: the other way round,
  // itemsOf would find no ids and return no items.
  auto restored = restoreCatalog(rec);
  ASSERT_TRUE(fromItems && restored);
  const builtCatalog& built = fromItems->built;
  EXPECT_EQ(restored->ids, built.ids);
  EXPECT_EQ(restored->byID.size(), built.byID.size());
  // Each map is searched together with its own id list, and both must give the same slot, not just
  // find the id.
  for (std::string_view id : built.ids) EXPECT_EQ(restored->byID.find(id, restored->ids), built.byID.find(id, built.ids));
  for (std::int64_t slot = 0; slot < built.cat.Slots(); ++slot) {
    EXPECT_EQ(restored->cat.Get(slot), built.cat.Get(slot));
  }
}

TEST(SnapshotTest, RestartWithoutChangesWritesNothing) {
  tempDir dir;
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  makeCatalog(*s, "c", kSchema, {item("a", 1.0, std::string("x"), strs{"m"})});
  ASSERT_TRUE(s->snaps.Snapshot().has_value());
  s.reset();

  auto back = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(back);
  const fs::path file = dir.path / "c.gob";
  // The file is removed to make a write visible: if the pass wrote the restored catalog, the file
  // would be back. A restore must therefore leave the store counting as already saved.
  ASSERT_TRUE(fs::remove(file));
  ASSERT_TRUE(back->snaps.Snapshot().has_value());
  EXPECT_FALSE(fs::exists(file)) << "an unchanged catalog was rewritten";

  // The counterpart: one change is enough for the next pass to write the catalog, which shows that
  // the earlier pass skipped it for lack of changes.
  ASSERT_TRUE(upsertItems(back->catalogs, *back->catalogs.find("c"), {item("b", 2.0, std::monostate(), std::monostate())}));
  ASSERT_TRUE(back->snaps.Snapshot().has_value());
  EXPECT_TRUE(fs::exists(file));
}

TEST(SnapshotTest, DeletedItemIsAbsentAndSlotsAreDense) {
  tempDir dir;
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  auto st = makeCatalog(*s, "c", kSchema,
                        {item("a", 1.0, std::string("x"), strs{}), item("b", 2.0, std::string("y"), strs{}),
                         item("c", 3.0, std::string("z"), strs{})});
  // Deletes slot 0, so the live items sit in slots 1 and 2. The file holds live items only, and
  // the restore numbers them from 0 again: b gets slot 0 and c slot 1.
  ASSERT_TRUE(s->catalogs.Delete(*st, "a"));
  ASSERT_TRUE(s->snaps.Snapshot().has_value());
  s.reset();

  auto back = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(back);
  auto got = back->catalogs.find("c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->liveItems(), 2);
  {
    // Slots() counts deleted slots too, so 2 means that the hole is gone. The block releases the
    // reader before the helpers below take their own.
    store::reader lock(*got);
    EXPECT_EQ(got->catalog().Slots(), 2);
  }
  EXPECT_EQ(idsOf(*got), (idList{"b", "c"}));
  EXPECT_FALSE(itemOf(*got, "a"));
  EXPECT_EQ(back->catalogs.Total(), 2);
  expectConsistent(*got);
}

TEST(SnapshotTest, LeftoverTemporaryFilesAreRemovedOthersKept) {
  tempDir dir;
  // The first three names contain ".tmp", at the end or followed by more, and are cleared at
  // start. The last one contains ".gob" without ending in it, and must be neither removed nor
  // loaded as a catalog.
  for (const char* n : {"c.gob.tmp123456", "x.tmp", "a.tmpgob", "notes.txt", "README", "c.gob.bak"}) {
    writeFile(dir.path / n, "junk");
  }
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  for (const char* n : {"c.gob.tmp123456", "x.tmp", "a.tmpgob"}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(fs::exists(dir.path / n));
  }
  for (const char* n : {"notes.txt", "README", "c.gob.bak"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(readFile(dir.path / n), "junk");
  }
  EXPECT_TRUE(s->catalogs.list().empty());
}

TEST(SnapshotTest, NoDataDirTouchesNothing) {
  logLines log;
  // A default Config names no data directory: load, Snapshot and remove must then succeed without
  // touching the file system.
  auto s = restoreDir(Config{}, log);
  ASSERT_TRUE(s);
  makeCatalog(*s, "c", kSchema, {});
  EXPECT_TRUE(s->snaps.Snapshot().has_value());
  s->snaps.remove("c");
  // The path is relative, so this looks in the working directory, where a file written without a
  // directory in front would land.
  EXPECT_FALSE(fs::exists("c.gob"));
}

TEST(SnapshotTest, CreatesTheDataDirectoryWithParents) {
  tempDir dir;
  const fs::path nested = dir.path / "a" / "b";
  logLines log;
  auto s = restoreDir(dirConfig(nested), log);
  ASSERT_TRUE(s);
  ASSERT_TRUE(fs::is_directory(nested));
  // That is mode 0750. The mask drops bits outside the ordinary permissions, such as a
  // set-group-ID bit inherited from the parent.
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(SnapshotTest, DataDirUnderARegularFileFailsTheStart) {
  tempDir dir;
  writeFile(dir.path / "file", "x");
  logLines log;
  auto s = tryRestore(dirConfig(dir.path / "file" / "data"), log);
  ASSERT_FALSE(s.has_value());
  // The message names the component that blocks the path, not the whole data directory that was
  // asked for.
  EXPECT_EQ(s.error().Msg(), "mkdir " + (dir.path / "file").string() + ": not a directory");
}

TEST(SnapshotTest, WrongVersionOrNameStopsTheStart) {
  struct tc {
    const char* label;
    std::string file;
    std::string name;
    std::int64_t version;
  };
  // In the second case file and name agree, yet the start is refused all the same: an upper-case
  // name is not accepted from a file either.
  const tc cases[] = {
      {"name differs from the file", "c.gob", "d", 1},
      {"upper-case name", "C.gob", "C", 1},
      {"version 2", "c.gob", "c", 2},
      {"version 0", "c.gob", "c", 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.label);
    tempDir dir;
    snapFile rec;
    rec.Version = c.version;
    rec.Name = c.name;
    rec.Schema = std::make_shared<const Schema>(schemaOf({{"n", "numeric"}}));
    // Even with no items, each of the four column lists needs one inner list per attribute, so
    // that the version or the name is the only thing wrong with the record.
    rec.Num.resize(1);
    rec.Str.resize(1);
    rec.Sets.resize(1);
    rec.Null.resize(1);
    writeFile(dir.path / c.file, encoded(rec));
    logLines log;
    auto s = tryRestore(dirConfig(dir.path), log);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Msg(), "snapshot " + c.file + ": unexpected version or name");
  }
}

TEST(SnapshotTest, ChangedConfigSchemaStartsEmptyWithWarning) {
  tempDir dir;
  {
    // The first registry lives in its own block and is gone before the second one opens the
    // directory.
    logLines log;
    auto s = restoreDir(dirConfig(dir.path), log);
    ASSERT_TRUE(s);
    makeCatalog(*s, "c", kSchema, {item("a", 1.0, std::string("x"), strs{})});
    ASSERT_TRUE(s->snaps.Snapshot().has_value());
  }
  Config cfg = dirConfig(dir.path);
  // The same attributes in another order count as a different schema.
  cfg.Catalogs["c"].Schema = schemaOf({{"t", "text"}, {"n", "numeric"}, {"s", "set"}});
  logLines log;
  auto s = restoreDir(cfg, log);
  ASSERT_TRUE(s);
  EXPECT_EQ(log.count({"\"level\":\"WARN\"",
                       "\"msg\":\"config schema differs from the snapshot: starting the catalog empty\"",
                       "\"catalog\":\"c\""}),
            1);
  auto st = s->catalogs.find("c");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->liveItems(), 0);
  EXPECT_TRUE(st->schemaNow()->equal(*cfg.Catalogs["c"].Schema));

  // The emptied catalog counts as changed, so the next pass replaces the old file. Decoding that
  // file directly shows its content without the config taking part.
  ASSERT_TRUE(s->snaps.Snapshot().has_value());
  const int fd = ::open((dir.path / "c.gob").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto rec = decodeSnapshot(fd);
  ::close(fd);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->IDs.empty());
  EXPECT_EQ(rec->Schema->Attributes[0].Name, "t");
}

TEST(SnapshotTest, CatalogOnlyInFileKeepsItsReadKey) {
  tempDir dir;
  {
    logLines log;
    auto s = restoreDir(dirConfig(dir.path), log);
    ASSERT_TRUE(s);
    auto st = makeCatalog(*s, "api", kSchema, {item("a", 1.0, std::string("x"), strs{})});
    s->catalogs.SetReadKey(*st, std::string(32, 'k'));
    ASSERT_TRUE(s->snaps.Snapshot().has_value());
  }
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  auto st = s->catalogs.find("api");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->readKeyNow(), std::string(32, 'k'));
}

TEST(SnapshotTest, DeletedCatalogLeavesNoFile) {
  tempDir dir;
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  makeCatalog(*s, "gone", kSchema, {item("a", 1.0, std::string("x"), strs{})});
  makeCatalog(*s, "kept", kSchema, {});
  ASSERT_TRUE(s->snaps.Snapshot().has_value());
  ASSERT_TRUE(fs::exists(dir.path / "gone.gob"));

  ASSERT_TRUE(s->catalogs.DeleteCatalog("gone"));
  // The file goes with the deletion itself, through the registry's callback, and does not wait for
  // a pass.
  EXPECT_FALSE(fs::exists(dir.path / "gone.gob"));

  // Created and deleted between two passes: never written.
  makeCatalog(*s, "brief", kSchema, {});
  ASSERT_TRUE(s->catalogs.DeleteCatalog("brief"));
  ASSERT_TRUE(s->snaps.Snapshot().has_value());
  EXPECT_FALSE(fs::exists(dir.path / "brief.gob"));
}

TEST(SnapshotTest, CatalogDeletedDuringAPassIsNotWrittenBack) {
  tempDir dir;
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  makeCatalog(*s, "gone", kSchema, {item("a", 1.0, std::string("x"), strs{})});
  ASSERT_TRUE(s->snaps.Snapshot().has_value());
  // The catalog was saved just above; without this change the pass would skip it and never reach
  // the point that the test is about.
  ASSERT_TRUE(upsertItems(s->catalogs, *s->catalogs.find("gone"), {item("b", 2.0, std::string("y"), strs{})}));
  makeCatalog(*s, "kept", kSchema, {});

  // The deletion lands after the pass took its list and checked the store,
  // before the file is in place: a write holds the store, so the pass waits
  // to read it, and the deletion queues behind; the waiting writer goes
  // first once the store is free.
  auto gone = s->catalogs.find("gone");
  resk::Status res;
  registryTesting::lockStore(*gone);
  std::thread pass([&] { res = s->snaps.Snapshot(); });
  // The sleeps give each thread time to queue up in the intended order. They do not guarantee it,
  // but the expectations below hold for the other orders as well, so a slow machine weakens the
  // test without failing it.
  std::this_thread::sleep_for(200ms);
  std::thread deleter([&] { EXPECT_TRUE(s->catalogs.DeleteCatalog("gone")); });
  std::this_thread::sleep_for(200ms);
  registryTesting::unlockStore(*gone);
  deleter.join();
  pass.join();
  // A catalog that vanishes during the pass is not an error, and the rest of the pass goes on:
  // kept is still written.
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(fs::exists(dir.path / "gone.gob"));
  EXPECT_TRUE(fs::exists(dir.path / "kept.gob"));
  s.reset();

  auto back = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->catalogs.find("gone"));
}

TEST(SnapshotTest, WriteFailuresAreLoggedOncePerPassAndOthersStillWritten) {
  tempDir dir;
  logLines log;
  auto s = restoreDir(dirConfig(dir.path), log);
  ASSERT_TRUE(s);
  makeCatalog(*s, "bad", kSchema, {item("a", 1.0, std::string("x"), strs{})});
  makeCatalog(*s, "good", kSchema, {item("a", 1.0, std::string("x"), strs{})});
  // Tests may run as root, for whom permissions stop nothing: a directory
  // in the way of the rename fails for anyone.
  fs::create_directory(dir.path / "bad.gob");

  // The second pass fails and logs again, because a catalog whose write failed is still due. The
  // number of error lines therefore equals the pass number.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    auto res = s->snaps.Snapshot();
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().Msg().find("bad.gob"), std::string::npos) << res.error().Msg();
    EXPECT_EQ(log.count({"\"level\":\"ERROR\"", "\"msg\":\"snapshot failed\"", "\"catalog\":\"bad\"",
                         "\"err\":\"rename "}),
              pass);
    EXPECT_EQ(log.count({"\"snapshot failed\"", "\"catalog\":\"good\""}), 0);
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path / "good.gob"));
  // A failed rename must not leave its temporary file behind; otherwise each failing pass would
  // add one.
  for (const auto& e : fs::directory_iterator(dir.path)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  // A data directory that has gone away fails every catalog.
  fs::remove_all(dir.path);
  // good was written in the first pass, so it needs a change to be tried again. bad is still due
  // from its earlier failures.
  ASSERT_TRUE(upsertItems(s->catalogs, *s->catalogs.find("good"), {item("b", 1.0, std::string("x"), strs{})}));
  auto res = s->snaps.Snapshot();
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Msg().find(": no such file or directory"), std::string::npos) << res.error().Msg();
  EXPECT_EQ(log.count({"\"snapshot failed\"", "\"catalog\":\"good\""}), 1);
  // Two failures from the loop above and one from this pass.
  EXPECT_EQ(log.count({"\"snapshot failed\"", "\"catalog\":\"bad\""}), 3);
}

TEST(SnapshotTest, WriteAtomicKeepsTheOldFileWhenWritingFails) {
  tempDir dir;
  const fs::path p = dir.path / "c.gob";
  writeFile(p, "old");
  auto res = writeAtomic(p.string(), [](int fd) -> resk::Status {
    // Some bytes are written before the failure, so the test would notice if they had gone into
    // the target instead of a temporary file.
    EXPECT_EQ(::write(fd, "new", 3), 3);
    return resk::Fail("disk on fire");
  });
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Msg(), "disk on fire");
  EXPECT_EQ(readFile(p), "old");
  // One directory entry means that the temporary file was removed as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  ASSERT_TRUE(writeAtomic(p.string(), [](int fd) -> resk::Status {
    struct stat sb {};
    ::fstat(fd, &sb);
    // Read from the open descriptor while the callback runs: the file is private to its owner
    // before any content is in it.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    return {};
  }));
  EXPECT_EQ(readFile(p), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// ---- damaged files ----------------------------------------------------------

// A valid record as written by hand with the packer, with hooks to damage it.
struct handRecord {
  // The fields in the order they are packed. Tests reorder, repeat or drop names here; the map
  // header follows the length of this list.
  std::vector<std::string> keys = {"Version", "Name", "Schema", "ReadKeyHash", "IDs",
                                   "Num",     "Str",  "Sets",   "Null"};
  // Packs the value for a field name. When unset, packDefault does it.
  std::function<void(msgpack::packer<msgpack::sbuffer>&, const std::string&)> value;
};

// Packs a valid value for each known field: two items, a and b, with a numeric attribute n and a
// text attribute t. An unknown name packs nothing, so its key is the last thing in the record; the
// decoder has to refuse the key before it looks for a value.
void packDefault(msgpack::packer<msgpack::sbuffer>& pk, const std::string& key) {
  if (key == "Version") {
    pk.pack(1);
  } else if (key == "Name") {
    pk.pack(std::string("c"));
  } else if (key == "Schema") {
    pk.pack_array(2);
    pk.pack_map(2);
    pk.pack(std::string("Name"));
    pk.pack(std::string("n"));
    pk.pack(std::string("Kind"));
    pk.pack(std::string("numeric"));
    pk.pack_map(2);
    pk.pack(std::string("Name"));
    pk.pack(std::string("t"));
    pk.pack(std::string("Kind"));
    pk.pack(std::string("text"));
  } else if (key == "ReadKeyHash") {
    pk.pack_bin(0);
  } else if (key == "IDs") {
    pk.pack(strs{"a", "b"});
  } else if (key == "Num") {
    // Each outer list has one entry per attribute. The numbers belong to n, and t gets an empty
    // list, since a column of another kind holds no numbers.
    pk.pack_array(2);
    pk.pack_array(2);
    pk.pack(7);  // integers stand for floats
    pk.pack(2.5);
    pk.pack_array(0);
  } else if (key == "Str") {
    pk.pack_array(2);
    pk.pack_array(0);
    pk.pack(strs{"x", ""});
  } else if (key == "Sets") {
    pk.pack_array(2);
    pk.pack_array(0);
    pk.pack_array(0);
  } else if (key == "Null") {
    // n has no flags because NaN marks its nulls; t has one flag per item. The second flag is set,
    // so item b has no text although its entry in Str is an empty string.
    pk.pack_array(2);
    pk.pack_array(0);
    pk.pack(std::vector<bool>{false, true});
  }
}

std::string handBytes(const handRecord& h) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(static_cast<std::uint32_t>(h.keys.size()));
  for (const auto& k : h.keys) {
    pk.pack(k);
    if (h.value) {
      h.value(pk, k);
    } else {
      packDefault(pk, k);
    }
  }
  return std::string(buf.data(), buf.size());
}

// Restores a data directory holding only c.gob with these bytes.
resk::Result<std::unique_ptr<persisted>> loadBytes(std::string_view bytes) {
  // Directory and log are gone when this returns. The catalogs are in memory by then, so the
  // result can still be read, but a pass on it would have nowhere to write.
  tempDir dir;
  writeFile(dir.path / "c.gob", bytes);
  logLines log;
  return tryRestore(dirConfig(dir.path), log);
}

TEST(SnapshotTest, HandWrittenRecordWithIntegersLoads) {
  auto s = loadBytes(handBytes({}));
  ASSERT_TRUE(s.has_value()) << s.error().Msg();
  auto st = (*s)->catalogs.find("c");
  ASSERT_TRUE(st);
  auto a = itemOf(*st, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (resk::Item{{"n", 7.0}, {"t", std::string("x")}}));
  auto b = itemOf(*st, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (resk::Item{{"n", 2.5}}));
}

TEST(SnapshotTest, FieldsInAnyOrderLoadTheSameItems) {
  // The written order loads the columns while reading; a schema after the
  // columns, or ids after them, take the path that collects the record.
  struct tc {
    const char* name;
    std::vector<std::string> keys;
  };
  const tc cases[] = {
      {"written order", handRecord{}.keys},
      {"ids after the columns", {"Version", "Name", "Schema", "ReadKeyHash", "Num", "Str", "Sets", "Null", "IDs"}},
      {"schema last", {"Null", "Sets", "Str", "Num", "IDs", "ReadKeyHash", "Name", "Version", "Schema"}},
  };
  // With the schema last, columnLoader::begin gets no schema, so the lists stay in the record and
  // the catalog is built from it item by item. The items must not depend on which way was taken.
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    handRecord h;
    h.keys = c.keys;
    auto s = loadBytes(handBytes(h));
    ASSERT_TRUE(s.has_value()) << s.error().Msg();
    auto st = (*s)->catalogs.find("c");
    ASSERT_TRUE(st);
    expectConsistent(*st);
    EXPECT_EQ(itemOf(*st, "a"), (resk::Item{{"n", 7.0}, {"t", std::string("x")}}));
    EXPECT_EQ(itemOf(*st, "b"), (resk::Item{{"n", 2.5}}));
  }
}

TEST(SnapshotTest, DamagedRecordsFailTheStartCleanly) {
  using pk_t = msgpack::packer<msgpack::sbuffer>;
  // Bytes of a record that is valid except for the value of one field, which f packs.
  auto replace = [](std::string field, std::function<void(pk_t&)> f) {
    handRecord h;
    h.value = [field, f](pk_t& pk, const std::string& k) {
      if (k == field) {
        f(pk);
      } else {
        packDefault(pk, k);
      }
    };
    return handBytes(h);
  };
  // The length is four 0xff bytes, which is 4294967295. The decoder must refuse it by comparing it
  // with the file size, before reserving memory for that many entries.
  auto huge = [](std::uint8_t tag) {
    // A map holding one list of an impossible length.
    std::string out;
    out += static_cast<char>(0x81);  // map of 1
    // The MessagePack tag of a string of 3 bytes, the length of "IDs".
    out += static_cast<char>(0xa3);
    out += "IDs";
    out += static_cast<char>(tag);
    out.append(4, '\xff');
    return out;
  };
  handRecord dupField;
  // Name is packed twice with the same valid value, so the repetition is the only fault.
  dupField.keys.push_back("Name");
  handRecord unknownField;
  unknownField.keys.push_back("Extra");
  handRecord noIDs;
  noIDs.keys = {"Version", "Name", "Schema", "ReadKeyHash", "Num", "Str", "Sets", "Null"};

  struct tc {
    const char* label;
    std::string bytes;
    std::string want;  // the message after "snapshot c.gob: "
  };
  // A list of n entries counts as n. A map counts keys and values separately, so the huge map of
  // 4294967295 pairs is reported as 8589934590 entries.
  const tc cases[] = {
      {"empty file", "", "empty file"},
      {"not a map", std::string("\x93\x01\x02\x03", 4), "the data is not a record"},
      {"truncated", handBytes({}).substr(0, 20), "unexpected end of data"},
      {"trailing bytes", handBytes({}) + "x", "unexpected data after the record"},
      {"invalid byte", std::string("\xc1", 1), "malformed data"},
      {"huge list", huge(0xdd), "a list of 4294967295 entries is longer than the file"},
      {"huge map", std::string("\xdf\xff\xff\xff\xff", 5), "a list of 8589934590 entries is longer than the file"},
      {"duplicate field", handBytes(dupField), "duplicate field \"Name\""},
      {"unknown field", handBytes(unknownField), "unknown field \"Extra\""},
      {"ids missing", handBytes(noIDs), "attribute \"n\": the column lists do not match the 0 ids"},
      {"number as string", replace("Num", [](pk_t& pk) {
         pk.pack_array(2);
         pk.pack(strs{"1", "2"});
         pk.pack_array(0);
       }),
       "field Num: unexpected string"},
      {"short numeric column", replace("Num", [](pk_t& pk) {
         // One number for two ids: the shape check compares the number of entries with the number
         // of ids and names the attribute.
         pk.pack_array(2);
         pk.pack(std::vector<double>{1.5});
         pk.pack_array(0);
       }),
       "attribute \"n\": the column lists do not match the 2 ids"},
      {"numbers in a text attribute", replace("Num", [](pk_t& pk) {
         // Column 0 is right, but column 1 belongs to a text attribute. The loader only counts
         // such numbers, and the count is what gives the mismatch away.
         pk.pack_array(2);
         pk.pack(std::vector<double>{1.5, 2.5});
         pk.pack(std::vector<double>{1.5, 2.5});
       }),
       "attribute \"t\": the column lists do not match the 2 ids"},
      {"missing null flags", replace("Null", [](pk_t& pk) {
         pk.pack_array(2);
         pk.pack_array(0);
         pk.pack_array(0);
       }),
       "attribute \"t\": the column lists do not match the 2 ids"},
      {"one column list short", replace("Sets", [](pk_t& pk) { pk.pack_array(1); pk.pack_array(0); }),
       "the column lists do not match the 2 attributes"},
      {"duplicate ids", replace("IDs", [](pk_t& pk) { pk.pack(strs{"a", "a"}); }), "duplicate id \"a\""},
      {"empty id", replace("IDs", [](pk_t& pk) { pk.pack(strs{"a", ""}); }), "field IDs: empty id"},
      {"id longer than an id list holds",
       replace("IDs", [](pk_t& pk) { pk.pack(strs{"a", std::string(idList::kMaxBytes + 2, 'b')}); }),
       "item 1: item id must be 1 to 256 characters"},
      {"digest of 5 bytes", replace("ReadKeyHash", [](pk_t& pk) { pk.pack_bin(5); pk.pack_bin_body("12345", 5); }),
       "read-key digest of 5 bytes"},
      {"unknown kind", replace("Schema", [](pk_t& pk) {
         pk.pack_array(1);
         pk.pack_map(2);
         pk.pack(std::string("Name"));
         pk.pack(std::string("n"));
         pk.pack(std::string("Kind"));
         pk.pack(std::string("date"));
       }),
       ""},
      {"nil version", replace("Version", [](pk_t& pk) { pk.pack_nil(); }), "unexpected nil"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = loadBytes(c.bytes);
    ASSERT_FALSE(s.has_value());
    const std::string prefix = "snapshot c.gob: ";
    // Compares just the start of the message, so a case may give the beginning of a longer one.
    EXPECT_EQ(s.error().Msg().substr(0, prefix.size() + c.want.size()), prefix + c.want);
  }
}

// Truncations at every offset and seeded bit flips of a small valid file:
// each either fails the start with "snapshot c.gob: ..." or loads a catalog
// whose ids and slots agree. Never a crash.
TEST(SnapshotTest, FuzzedFilesFailCleanlyOrLoadConsistently) {
  tempDir src;
  std::string good;
  {
    logLines log;
    auto s = restoreDir(dirConfig(src.path), log);
    ASSERT_TRUE(s);
    auto st = makeCatalog(*s, "c", kSchema,
                          {item("a", 1.5, std::string("x"), strs{"p", "q"}),
                           item("b", std::monostate(), std::monostate(), strs{}),
                           item("c", -2.0, std::string(""), std::monostate())});
    s->catalogs.SetReadKey(*st, std::string(32, 'k'));
    ASSERT_TRUE(s->snaps.Snapshot().has_value());
    good = readFile(src.path / "c.gob");
  }
  // Guards the test itself: a nearly empty file would leave too little to cut and flip.
  ASSERT_GT(good.size(), 100u);

  tempDir dir;
  const fs::path file = dir.path / "c.gob";
  int loaded = 0;
  // Each attempt replaces the same file and starts a new registry on it. mustFail is for input
  // that can never be a whole record.
  auto attempt = [&](const std::string& bytes, bool mustFail) {
    writeFile(file, bytes);
    logLines log;
    auto s = tryRestore(dirConfig(dir.path), log);
    if (!s) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(s.error().Msg().rfind("snapshot c.gob: ", 0), 0u) << s.error().Msg();
      return;
    }
    EXPECT_FALSE(mustFail);
    ++loaded;
    for (const auto& st : (*s)->catalogs.list()) {
      expectConsistent(*st);
      store::reader lock(*st);
      EXPECT_EQ(static_cast<std::size_t>(st->catalog().Len()), registryTesting::idCount(*st));
    }
  };
  // The cuts run from 0 bytes to one less than the whole file. The map header announces how many
  // fields follow, so a shorter file is always incomplete and must be refused.
  for (std::size_t cut = 0; cut < good.size(); ++cut) attempt(good.substr(0, cut), true);

  // A fixed seed gives the same flips on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      // Numbers the bits of the whole file: bit 83 is bit 3 of byte 10. Two flips may hit the same
      // bit and cancel out, which is one reason why these attempts are allowed to load.
      const std::size_t bit = rng() % (bytes.size() * 8);
      bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    }
    attempt(bytes, false);
  }
  EXPECT_GT(loaded, 0);  // some flips land in values and still load
}

TEST(SnapshotTest, LoopWritesPeriodicallyAndStopsWhenAsked) {
  tempDir dir;
  logLines log;
  Config cfg = dirConfig(dir.path);
  cfg.SnapshotSeconds = 1;
  auto s = restoreDir(cfg, log);
  ASSERT_TRUE(s);
  makeCatalog(*s, "c", kSchema, {});
  // jthread passes its own stop token as the first argument. Being declared after s, it is also
  // joined before s is destroyed, so the loop never runs on a dead registry.
  std::jthread loop([&](std::stop_token tok) { s->snaps.loop(tok, s->cfg.SnapshotSeconds); });
  // The wait ends as soon as the file appears. The 30 seconds only bound a failing run, far above
  // the interval of one second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir.path / "c.gob") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(dir.path / "c.gob"));
  loop.request_stop();
  loop.join();  // returns: the wait ends on the stop request
}

}  // namespace
}  // namespace orinthd
