#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "resk/catalog.hpp"
#include "resk/error.hpp"
#include "server/base/format.hpp"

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

// A JSON object's values by attribute, found in one pass over its members
// (the last of a repeated key wins): vals[i] where found[i]. skipped is the
// value of the key ToItemOpts::skip names, when the object has it. Reused
// from object to object.
struct ObjectValues {
  std::vector<simdjson::dom::element> vals;
  std::vector<unsigned char> found;
  std::optional<simdjson::dom::element> skipped;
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
  // toRow in two steps, for a caller that looks at the skipped key in
  // between: the object's values by attribute, then their conversion into
  // the present cells of cells, whose columns start as nothing. Cells is a
  // resk::Row or any type with its Num, Text, Set and Member.
  resk::Status gather(simdjson::dom::object values, ObjectValues& out, const ToItemOpts& opts = {}) const;
  template <class Cells>
  resk::Status convert(const ObjectValues& in, Cells& cells) const;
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

// A JSON value as refusals print it: strings without quotes, numbers in
// shortest form, arrays as [a b], objects as map[k:v ...].
std::string valueText(simdjson::dom::element v);

template <class Cells>
resk::Status Schema::convert(const ObjectValues& in, Cells& cells) const {
  for (std::size_t i = 0; i < Attributes.size(); ++i) {
    const AttrDef& a = Attributes[i];
    if (!in.found[i] || in.vals[i].is_null()) continue;
    const simdjson::dom::element v = in.vals[i];
    switch (kindOf(a.Kind).first) {
      case resk::KindText: {
        std::string_view s;
        if (v.get_string().get(s) != simdjson::SUCCESS)
          return resk::Fail("attribute " + quote(a.Name) + " is text, got " + valueText(v));
        cells.Text(i, s);
        break;
      }
      case resk::KindNumeric: {
        const double d = v.is_number() ? v.get_double().value_unsafe() : 0;
        if (!v.is_number() || !std::isfinite(d))
          return resk::Fail("attribute " + quote(a.Name) + " is numeric, got " + valueText(v));
        cells.Num(i, d);
        break;
      }
      case resk::KindSet: {
        simdjson::dom::array arr;
        if (v.get_array().get(arr) != simdjson::SUCCESS)
          return resk::Fail("attribute " + quote(a.Name) + " is a set (array of strings), got " +
                            valueText(v));
        cells.Set(i);
        for (simdjson::dom::element e : arr) {
          std::string_view s;
          if (e.get_string().get(s) != simdjson::SUCCESS)
            return resk::Fail("attribute " + quote(a.Name) + " is a set of strings, got element " +
                              valueText(e));
          cells.Member(s);
        }
        break;
      }
    }
  }
  return {};
}

// The item id rule: 1 to 256 bytes, no surrounding Unicode white space.
// Returns the id unchanged or an error.
resk::Result<std::string_view> trimID(std::string_view id);

}  // namespace orinthd
