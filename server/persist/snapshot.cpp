// The snapshot record of a catalog: checking a decoded one.

#include "server/persist/snapshot.hpp"

#include <string>
#include <vector>

#include "server/base/format.hpp"

namespace orinthd {

// Works on counts alone, so a caller needs no column data in memory. The outer sizes are compared
// first because the loop indexes all four lists by attribute.
resk::Status checkShape(const Schema* schema, std::string_view readKeyHash, std::size_t n,
                        const snapShape& shape) {
  if (!schema) return resk::Fail("no schema");
  const auto& attrs = schema->Attributes;
  const std::size_t a = attrs.size();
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
    // With n = 3, a text attribute needs counts 0, 3, 0 and 3 in num, str, sets and null, and a
    // numeric one needs 3, 0, 0 and 0. Numeric columns have no flags because NaN marks their
    // nulls.
    if (num[j] != (isNum ? n : 0) || str[j] != (isText ? n : 0) || sets[j] != (isSet ? n : 0) ||
        null[j] != (isNum ? 0 : n)) {
      return resk::Fail("attribute " + quote(attrs[j].Name) + ": the column lists do not match the " +
                        std::to_string(n) + " ids");
    }
  }
  return {};
}

// Reduces the record to its counts; the order Num, Str, Sets, Null has to match the order in which
// checkShape unpacks them.
resk::Status snapFile::check() const {
  snapShape shape;
  for (const auto& l : Num) shape.lists[0].push_back(l.size());
  for (const auto& l : Str) shape.lists[1].push_back(l.size());
  for (const auto& l : Sets) shape.lists[2].push_back(l.size());
  for (const auto& l : Null) shape.lists[3].push_back(l.size());
  return checkShape(Schema.get(), ReadKeyHash, IDs.size(), shape);
}

}  // namespace orinthd
