#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "resk/catalog.hpp"
#include "resk/error.hpp"

namespace orinthd {

struct AttrDef {
  std::string Name;
  std::string Kind;  // "numeric", "text" or "set"
};

// How toRow treats keys that are not attributes.
struct ToItemOpts {
  std::string_view skip;       // a key to ignore (a feed's id column)
  bool ignoreUnknown = false;  // feeds ignore unknown keys; item writes refuse them
};

struct Schema {
  std::vector<AttrDef> Attributes;

  // The schema check: 1 to 256 attributes, distinct names of 1 to 64 bytes,
  // kinds "numeric", "text" or "set".
  [[nodiscard]] resk::Status Validate() const;
  // An empty engine catalog with one attribute per AttrDef, in order.
  [[nodiscard]] resk::Result<resk::Catalog> newCatalog() const;
  // The attribute named exactly name, or null.
  [[nodiscard]] const AttrDef* attr(std::string_view name) const;
  // Same attributes, names and kinds, in the same order.
  [[nodiscard]] bool equal(const Schema& other) const;
  bool operator==(const Schema& o) const { return equal(o); }

  // Converts one item's values into row, one cell per attribute in order
  // (missing and null values are nothing). The row's text and members are
  // views into values.
  resk::Status toRow(simdjson::dom::object values, resk::Row& row, const ToItemOpts& opts = {}) const;
  // An item without values: every attribute missing.
  resk::Status toRow(resk::Row& row) const;
  // A converted row as an engine item naming every attribute.
  [[nodiscard]] resk::Item itemOf(const resk::Row& row) const;
};

// Fills out from a JSON schema object ({"attributes": [{"name", "kind"}]});
// members are matched exactly, else without regard to ASCII case; strict
// refuses members that match no field, at every level. Null is an empty
// schema. The schema is not checked here (Schema::Validate does that).
resk::Status decodeSchema(simdjson::dom::element v, Schema& out, bool strict);

// Whether two member or attribute names are equal. Such names are short
// and compared once per value a feed converts: a byte loop beats the call
// to memcmp there.
[[nodiscard]] inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The engine kind of a kind word, and whether the word is one of the three.
std::pair<resk::Kind, bool> kindOf(std::string_view word);

// The item id rule: 1 to 256 bytes, no surrounding Unicode white space.
// Returns the id unchanged or an error.
resk::Result<std::string_view> trimID(std::string_view id);

}  // namespace orinthd
