// The snapshot record of a catalog: capturing one from a store, checking a
// decoded one, and building a catalog from it.

#include "server/persist/snapshot.hpp"

#include <cmath>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/base/format.hpp"

namespace orinthd {

// Copies the items while holding the store's lock shared, so the record shows one consistent state
// and can be written out after the lock is released. The schema isn't copied but shared through
// its pointer.
snapFile store::capture() const {
  std::shared_lock lock(mu);
  snapFile f;
  f.Version = 1;
  f.Name = name;
  f.Schema = schema;
  f.ReadKeyHash = readKey;
  const std::size_t a = schema ? schema->Attributes.size() : 0;
  // All four outer lists get one inner list per attribute, whatever its kind; those that don't
  // apply stay empty, which is the shape checkShape expects.
  f.Num.resize(a);
  f.Str.resize(a);
  f.Sets.resize(a);
  f.Null.resize(a);
  // A store without a catalog gives a valid record of zero items.
  if (!cat) return f;
  const resk::Catalog& c = *cat;
  const std::int64_t slots = c.Slots();
  const auto n = static_cast<std::size_t>(c.Len());

  // Column by column: each pass walks one engine array in slot order.
  f.IDs.reserve(n);
  for (std::int64_t s = 0; s < slots; ++s) {
    // Dead slots are skipped here and by the same test in every column pass, so entry k means the
    // same item everywhere. With slot 1 of 0, 1 and 2 dead, entry 1 is slot 2.
    if (c.Alive(s)) f.IDs.push_back(ids[static_cast<std::size_t>(s)]);
  }
  std::vector<std::string_view> members;
  for (std::size_t j = 0; j < a && j < c.Columns(); ++j) {
    switch (c.Attr(j).Kind) {
      case resk::KindNumeric: {
        auto& out = f.Num[j];
        out.reserve(n);
        for (std::int64_t s = 0; s < slots; ++s) {
          if (c.Alive(s)) out.push_back(c.Num(j, s));
        }
        break;
      }
      case resk::KindText: {
        auto& out = f.Str[j];
        auto& null = f.Null[j];
        out.ends.reserve(n);
        null.reserve(n);
        for (std::int64_t s = 0; s < slots; ++s) {
          if (!c.Alive(s)) continue;
          const auto v = c.Text(j, s);
          // A missing text and a real empty one are both stored as "", and only the flag below
          // separates them.
          out.push_back(v.value_or(std::string_view()));
          null.push_back(!v.has_value());
        }
        break;
      }
      case resk::KindSet: {
        auto& out = f.Sets[j];
        auto& null = f.Null[j];
        out.ends.reserve(n);
        null.reserve(n);
        for (std::int64_t s = 0; s < slots; ++s) {
          if (!c.Alive(s)) continue;
          const bool present = c.Members(j, s, members);
          // An entry is opened even for a missing set, or the later entries would shift against
          // the ids.
          out.open();
          for (std::string_view m : members) out.add(m);
          null.push_back(!present);
        }
        break;
      }
    }
  }
  return f;
}

// Works on counts alone, so a record whose values went straight into a catalog can be checked too.
// restoreCatalog indexes the lists without bounds checks and relies on these rules.
resk::Status checkShape(const Schema* schema, std::string_view readKeyHash, std::size_t n,
                        const snapShape& shape) {
  if (!schema) return resk::Fail("no schema");
  const auto& attrs = schema->Attributes;
  const std::size_t a = attrs.size();
  // The names follow the order of shape.lists: 0 is Num, 1 Str, 2 Sets and 3 Null.
  const auto& [num, str, sets, null] = shape.lists;
  if (num.size() != a || str.size() != a || sets.size() != a || null.size() != a) {
    return resk::Fail("the column lists do not match the " + std::to_string(a) + " attributes");
  }
  if (!readKeyHash.empty() && readKeyHash.size() != 32) {
    return resk::Fail("read-key digest of " + std::to_string(readKeyHash.size()) + " bytes");
  }
  for (std::size_t j = 0; j < a; ++j) {
    const auto [kind, ok] = kindOf(attrs[j].Kind);
    if (!ok) return resk::Fail("attribute " + quote(attrs[j].Name) + ": unknown kind");
    const bool isNum = kind == resk::KindNumeric, isText = kind == resk::KindText,
               isSet = kind == resk::KindSet;
    // For 3 ids, a text attribute needs counts of 0, 3, 0 and 3 in num, str, sets and null; a
    // numeric one needs 3, 0, 0 and 0, its nulls being NaN values.
    if (num[j] != (isNum ? n : 0) || str[j] != (isText ? n : 0) || sets[j] != (isSet ? n : 0) ||
        null[j] != (isNum ? 0 : n)) {
      return resk::Fail("attribute " + quote(attrs[j].Name) + ": the column lists do not match the " +
                        std::to_string(n) + " ids");
    }
  }
  return {};
}

resk::Status snapFile::check() const {
  snapShape shape;
  for (const auto& l : Num) shape.lists[0].push_back(l.size());
  for (const auto& l : Str) shape.lists[1].push_back(l.size());
  for (const auto& l : Sets) shape.lists[2].push_back(l.size());
  for (const auto& l : Null) shape.lists[3].push_back(l.size());
  return checkShape(Schema.get(), ReadKeyHash, IDs.size(), shape);
}

namespace {

// Checks rec's ids, moves them into b (slots 0, 1, 2, ... in order) and
// indexes them.
resk::Status takeIDs(builtCatalog& b, snapFile& rec) {
  for (std::size_t k = 0; k < rec.IDs.size(); ++k) {
    if (auto ok = trimID(rec.IDs[k]); !ok) return std::unexpected(ok.error().Wrap("item " + std::to_string(k)));
  }
  // Must come before the indexing, which works on b.ids. From here on rec has given up its ids,
  // even if a duplicate makes the call fail.
  b.ids = std::move(rec.IDs);
  std::int32_t dup = -1;
  b.byID.insertAll(b.ids, 0, [&](std::int32_t, std::int32_t again) {
    // Keeps just the first duplicate reported, for the error message; -1 means none.
    if (dup < 0) dup = again;
  });
  if (dup >= 0) return resk::Fail("duplicate id " + quote(b.ids[static_cast<std::size_t>(dup)]));
  return {};
}

}  // namespace

resk::Result<builtCatalog> restoreLoaded(resk::Catalog cat, snapFile& rec) {
  // Needs the id count while rec still has its ids, so it precedes takeIDs.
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
  // Also has to be read before takeIDs moves the ids away.
  const std::size_t n = rec.IDs.size();
  b.cat.Reserve(n);
  std::vector<resk::Kind> kinds;
  // Kinds are resolved once per attribute rather than once per cell; the success flag can be
  // ignored because the schema has been validated.
  for (const AttrDef& a : attrs) kinds.push_back(kindOf(a.Kind).first);
  // One row is reused for every item; its cells are views into rec.
  resk::Row row;
  for (std::size_t k = 0; k < n; ++k) {
    row.Reset(attrs.size());
    for (std::size_t j = 0; j < attrs.size(); ++j) {
      switch (kinds[j]) {
        case resk::KindNumeric:
          // NaN stands for a missing number, so the cell is left unset.
          if (!std::isnan(rec.Num[j][k])) row.Num(j, rec.Num[j][k]);
          break;
        case resk::KindText:
          if (!rec.Null[j][k]) row.Text(j, rec.Str[j][k]);
          break;
        case resk::KindSet: {
          if (rec.Null[j][k]) break;
          // Done before looking at members, so a present but empty set stays distinct from a
          // missing one.
          row.Set(j);
          // With ends of 2, 2 and 5, entry 1 is the empty range 2 to 2 and entry 2 covers members
          // 2, 3 and 4.
          const auto [mb, me] = rec.Sets[j].range(k);
          for (std::size_t m = mb; m < me; ++m) row.Member(rec.Sets[j].members[m]);
          break;
        }
      }
    }
    // Rows are added in id order, which is what lets position k in the id list serve as the slot
    // number.
    auto slot = b.cat.AddRow(row);
    if (!slot) return std::unexpected(slot.error());
  }
  // A fresh catalog hands out slots 0, 1, 2, ...: the ids are the list as is.
  if (auto st = takeIDs(b, rec); !st) return std::unexpected(st.error());
  return b;
}

}  // namespace orinthd
