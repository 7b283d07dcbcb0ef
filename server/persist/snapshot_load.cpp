// The streamed load of a snapshot into the engine: the column lists go into
// a catalog as they are decoded, and the restored catalog gets its id maps.

#include "server/persist/snapshot_format.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "server/base/format.hpp"

namespace orinthd {

void columnLoader::begin(const Schema* schema, const idList* ids) {
  if (decided_) return;
  decided_ = true;
  if (schema == nullptr || !schema->Validate()) return;
  auto c = schema->newCatalog();
  if (!c) return;
  for (const AttrDef& a : schema->Attributes) kinds_.push_back(kindOf(a.Kind).first);
  if (ids != nullptr) c->Reserve(ids->size());
  cat_.emplace(std::move(*c));
}

resk::Result<restoredFile> readSnapshot(int fd) {
  restoredFile out;
  columnLoader load(out);
  if (auto st = decodeRecord(fd, out.rec, &load); !st) return std::unexpected(st.error());
  return out;
}

namespace {

// Checks rec's ids, moves them into b (slots 0, 1, 2, ... in order) and
// indexes them.
resk::Status takeIDs(builtCatalog& b, snapFile& rec) {
  for (std::size_t k = 0; k < rec.IDs.size(); ++k) {
    if (auto ok = trimID(rec.IDs[k]); !ok) return std::unexpected(ok.error().Wrap("item " + std::to_string(k)));
  }
  b.ids = std::move(rec.IDs);
  std::int32_t dup = -1;
  b.byID.insertAll(b.ids, 0, [&](std::int32_t, std::int32_t again) {
    if (dup < 0) dup = again;
  });
  if (dup >= 0) return resk::Fail("duplicate id " + quote(b.ids[static_cast<std::size_t>(dup)]));
  return {};
}

}  // namespace

resk::Result<builtCatalog> restoreLoaded(resk::Catalog cat, snapFile& rec) {
  if (auto st = cat.FinishLoad(rec.IDs.size()); !st) return std::unexpected(st.error());
  builtCatalog b{std::move(cat), {}, {}};
  if (auto st = takeIDs(b, rec); !st) return std::unexpected(st.error());
  return b;
}

resk::Result<builtCatalog> restoreCatalog(snapFile& rec) {
  auto c = rec.Schema->newCatalog();
  if (!c) return std::unexpected(c.error());
  builtCatalog b{std::move(*c), {}, {}};
  const auto& attrs = rec.Schema->Attributes;
  const std::size_t n = rec.IDs.size();
  b.cat.Reserve(n);
  std::vector<resk::Kind> kinds;
  for (const AttrDef& a : attrs) kinds.push_back(kindOf(a.Kind).first);
  // One row is reused for every item; its cells are views into rec.
  resk::Row row;
  for (std::size_t k = 0; k < n; ++k) {
    row.Reset(attrs.size());
    for (std::size_t j = 0; j < attrs.size(); ++j) {
      switch (kinds[j]) {
        case resk::KindNumeric:
          if (!std::isnan(rec.Num[j][k])) row.Num(j, rec.Num[j][k]);
          break;
        case resk::KindText:
          if (!rec.Null[j][k]) row.Text(j, rec.Str[j][k]);
          break;
        case resk::KindSet: {
          if (rec.Null[j][k]) break;
          row.Set(j);
          const auto [mb, me] = rec.Sets[j].range(k);
          for (std::size_t m = mb; m < me; ++m) row.Member(rec.Sets[j].members[m]);
          break;
        }
      }
    }
    auto slot = b.cat.AddRow(row);
    if (!slot) return std::unexpected(slot.error());
  }
  // A fresh catalog hands out slots 0, 1, 2, ...: the ids are the list as is.
  if (auto st = takeIDs(b, rec); !st) return std::unexpected(st.error());
  return b;
}

}  // namespace orinthd
