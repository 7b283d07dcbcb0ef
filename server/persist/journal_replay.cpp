/*
 * Splits the journal's entries into one run per catalog and walks each run against the state the
 * registry already holds. The locals epoch, rev and live track where the catalog stands: they
 * start from the store found by name and are refreshed after each replayed entry. An error returns
 * at once, and nothing here undoes entries replayed before it.
 */
#include "server/persist/journal_replay.hpp"

#include <map>
#include <memory>
#include <vector>

#include "server/base/format.hpp"

namespace orinthd {

resk::Status replayJournal(journal& j, catalogRegistry& reg, Logger& log,
                           const std::function<bool(std::string_view)>& configured) {
  auto all = j.readAll();
  if (!all) return std::unexpected(all.error());
  std::map<std::string, std::vector<const journalRead*>> byName;
  // The pointers refer into all, which must stay unchanged while the runs are walked. Each run
  // keeps commit order, but catalogs are taken in name order.
  for (const journalRead& r : *all) byName[r.entry.catalog].push_back(&r);

  std::int64_t replayed = 0;
  for (const auto& [name, recs] : byName) {
    auto fail = [&name](const journalEntry& e, std::string_view what) {
      return resk::Fail("journal: catalog " + quote(name) + " epoch " + std::to_string(e.epoch) + " revision " +
                        std::to_string(e.revision) + ": " + std::string(what));
    };
    std::shared_ptr<store> st = reg.find(name);
    bool live = st != nullptr;
    std::uint64_t epoch = live ? st->epoch.load() : 0;
    std::uint64_t rev = live ? st->revision.load() : 0;
    // Entries of older epochs come before the first of the snapshot's
    // epoch; with none of it, every entry is of a later epoch.
    std::size_t k = 0;
    if (live) {
      for (std::size_t i = 0; i < recs.size(); ++i) {
        if (recs[i]->entry.epoch == epoch) {
          k = i;
          break;
        }
      }
      // A configured catalog started empty because its schema changed:
      // what its old content's entries describe is gone.
      const journalEntry& first = recs[k]->entry;
      // An empty store at revision 0 whose first entry is revision 5 lacks the content that entry
      // builds on. A first entry of revision 1 follows on from 0 and is replayed.
      if (configured(name) && rev == 0 && first.epoch == epoch && first.revision > 1) {
        if (auto d = j.dropEpoch(name, epoch); !d) return d;
        log.Warn("journal entries of a catalog started empty are dropped", {{"catalog", name}});
        continue;
      }
    }
    for (; k < recs.size(); ++k) {
      const journalRead& r = *recs[k];
      const journalEntry& e = r.entry;
      // Tested before the fields steer the replay, because the checksum covers every one of them.
      if (r.damaged) {
        if (k + 1 != recs.size()) return fail(e, "the entry is damaged and later entries follow it");
        if (auto d = j.dropSeq(r.seq); !d) return d;
        log.Warn("damaged last journal entry dropped",
                 {{"catalog", name}, {"epoch", e.epoch}, {"revision", e.revision}});
        break;
      }
      if (live && e.epoch == epoch) {
        // With the snapshot at revision 5, entries 4 and 5 are skipped, 6 is replayed and moves
        // rev to 6, and an 8 after it is a gap.
        if (e.revision <= rev) continue;  // the snapshot holds it
        if (e.revision != rev + 1) {
          return fail(e, "a gap: the catalog is at revision " + std::to_string(rev));
        }
      } else {
        // A catalog made anew: its first entry creates it.
        if (live) return fail(e, "a new epoch while the catalog of epoch " + std::to_string(epoch) + " exists");
        if (e.revision != 1 || e.kind != static_cast<std::uint8_t>(opKind::setSchema)) {
          return fail(e, "a gap: the catalog's first entry is missing");
        }
        epoch = e.epoch;
      }
      journalRecord rec{.catalog = e.catalog, .epoch = e.epoch, .revision = e.revision,
                        .kind = static_cast<opKind>(e.kind), .payload = e.payload};
      if (auto rs = reg.replay(rec); !rs) return std::unexpected(rs.error().Wrap("journal"));
      ++replayed;
      rev = e.revision;
      // Looked up again because the entry may have created or removed the catalog. Once it is
      // gone, the next entry has to create it anew at revision 1.
      st = reg.find(name);
      live = st != nullptr && st->epoch.load() == epoch;
      if (!live) rev = 0;
    }
  }
  if (replayed > 0) log.Info("journal replayed", {{"entries", replayed}});
  return {};
}

}  // namespace orinthd
