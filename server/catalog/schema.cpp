/*
 * Checks schemas and carries values between JSON objects, rows and items, with an attribute's
 * index in Attributes serving as its column in the row. A schema is decoded first and validated
 * separately: decodeSchema accepts whatever strings it reads, and Validate refuses bad names,
 * duplicates and unknown kinds. For an object, toRow has gather match keys to attribute positions
 * in a per-thread scratch, then has convert fill the row from it. itemOf goes the other way, from
 * row to named values.
 */
#include "server/catalog/schema.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "server/base/format.hpp"
#include "server/base/jsondecode.hpp"
#include "server/base/text.hpp"

namespace orinthd {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Validate and trimID spell these limits out in their messages, so a changed number must be
// changed there too.
constexpr std::size_t kMaxAttributes = 256;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxIDBytes = 256;

// A JSON value as messages print it: strings without quotes, numbers in shortest form,
// true/false, null as <nil>, arrays as [a b], objects as map[k:v ...] with
// the keys in ascending order.
void appendValue(std::string& out, element v) {
  switch (v.type()) {
    case element_type::STRING: out += v.get_string().value_unsafe(); return;
    case element_type::INT64:
    case element_type::UINT64:
    // Integers pass through double as well, so one beyond 2^53 may be rounded: 9007199254740993
    // becomes 9007199254740992 before it is formatted.
    case element_type::DOUBLE: out += formatFloat(v.get_double().value_unsafe()); return;
    case element_type::BOOL: out += v.get_bool().value_unsafe() ? "true" : "false"; return;
    case element_type::NULL_VALUE: out += "<nil>"; return;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      // Keep the array in a variable: a range over the temporary result's
      // value would dangle.
      const simdjson::dom::array arr = v.get_array().value_unsafe();
      for (element e : arr) {
        if (!first) out += ' ';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case element_type::OBJECT: {
      std::vector<std::pair<std::string_view, element>> members;
      const simdjson::dom::object obj = v.get_object().value_unsafe();
      for (auto m : obj) members.emplace_back(m.key, m.value);
      // Stable, so repeated keys keep their document order: {"b":1,"a":2,"a":3} prints as map[a:2
      // a:3 b:1].
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ' ';
        out += members[i].first;
        out += ':';
        appendValue(out, members[i].second);
      }
      out += ']';
      return;
    }
  }
}

// The position of the attribute named key, or attrs.size(). Members usually
// arrive in schema order, so the attribute after the previous match is
// tried first.
std::size_t findAttr(const std::vector<AttrDef>& attrs, std::string_view key, std::size_t hint) {
  // The hint equals attrs.size() after a match on the last attribute, hence the bound check.
  if (hint < attrs.size() && sameName(attrs[hint].Name, key)) return hint;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (sameName(attrs[i].Name, key)) return i;
  }
  return attrs.size();
}

}  // namespace

std::string valueText(element v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::pair<resk::Kind, bool> kindOf(std::string_view word) {
  // Called for every value a row converts: the three words differ in
  // length, so one fixed-size compare decides (no library call).
  switch (word.size()) {
    case 7:
      // The case has already fixed the length, so the compare stays inside the view, which need
      // not be null-terminated.
      if (std::memcmp(word.data(), "numeric", 7) == 0) return {resk::KindNumeric, true};
      break;
    case 4:
      if (std::memcmp(word.data(), "text", 4) == 0) return {resk::KindText, true};
      break;
    case 3:
      if (std::memcmp(word.data(), "set", 3) == 0) return {resk::KindSet, true};
      break;
  }
  // The kind is only a filler here; the false is what tells the caller that the word is unknown.
  return {resk::KindNumeric, false};
}

resk::Status Schema::Validate() const {
  if (Attributes.empty()) return resk::Fail("schema has no attributes");
  if (Attributes.size() > kMaxAttributes) return resk::Fail("schema has more than 256 attributes");
  // Holds views of the names in Attributes, which stay put for the whole call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(Attributes.size());
  for (const AttrDef& a : Attributes) {
    if (a.Name.empty() || a.Name.size() > kMaxNameBytes) {
      return resk::Fail("attribute name " + quote(a.Name) + " must be 1 to 64 characters");
    }
    if (!seen.insert(a.Name).second) return resk::Fail("duplicate attribute " + quote(a.Name));
    if (!kindOf(a.Kind).second) {
      return resk::Fail("attribute " + quote(a.Name) + ": kind must be numeric, text or set, got " +
                        quote(a.Kind));
    }
  }
  return {};
}

resk::Result<resk::Catalog> Schema::newCatalog() const {
  std::vector<resk::Attribute> attrs;
  attrs.reserve(Attributes.size());
  // The flag from kindOf is dropped, so Validate must have passed before: an unknown kind would
  // silently become a numeric column.
  for (const AttrDef& a : Attributes) attrs.push_back({a.Name, kindOf(a.Kind).first});
  return resk::Catalog::New(attrs);
}

const AttrDef* Schema::attr(std::string_view name) const {
  for (const AttrDef& a : Attributes) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

// Order counts: attributes a, b and b, a are different schemas. The registry relies on this when
// it copies a batch's rows by position instead of by name.
bool Schema::equal(const Schema& other) const {
  if (Attributes.size() != other.Attributes.size()) return false;
  for (std::size_t i = 0; i < Attributes.size(); ++i) {
    if (Attributes[i].Name != other.Attributes[i].Name ||
        Attributes[i].Kind != other.Attributes[i].Kind) {
      return false;
    }
  }
  return true;
}

resk::Status Schema::gather(simdjson::dom::object values, ObjectValues& out, const ToItemOpts& opts) const {
  const std::size_t n = Attributes.size();
  out.vals.resize(n);
  // resize keeps elements from an earlier object, so vals[i] means something only where found[i]
  // is 1; clearing every flag here is what retires the old ones.
  out.found.assign(n, 0);
  out.skipped.reset();
  // Every key is checked here, before convert looks at any value.
  std::size_t hint = 0;
  for (auto m : values) {
    const bool skip = !opts.skip.empty() && m.key == opts.skip;
    // The skipped member is recorded even when it also names an attribute; in that case it is
    // stored in vals below as well.
    if (skip) out.skipped = m.value;
    const std::size_t i = findAttr(Attributes, m.key, hint);
    if (i == n) {
      // The hint stays unchanged, so an ignored member between two attributes does not spoil the
      // next guess.
      if (skip || opts.ignoreUnknown) continue;
      return resk::Fail("unknown attribute " + quote(m.key));
    }
    // A repeated key overwrites the earlier value, so the last one wins.
    out.vals[i] = m.value;
    out.found[i] = 1;
    hint = i + 1;
  }
  return {};
}

resk::Status Schema::toRow(simdjson::dom::object values, resk::Row& row, const ToItemOpts& opts) const {
  // Per thread, so that a conversion allocates nothing.
  thread_local ObjectValues found;
  if (auto st = gather(values, found, opts); !st) return st;
  // Reset only once gather has accepted every key, so an unknown attribute leaves the caller's row
  // untouched.
  row.Reset(Attributes.size());
  return convert(found, row);
}

resk::Status Schema::toRow(resk::Row& row) const {
  row.Reset(Attributes.size());
  return {};
}

resk::Item Schema::itemOf(const resk::Row& row) const {
  resk::Item item;
  item.reserve(Attributes.size());
  for (std::size_t i = 0; i < Attributes.size(); ++i) {
    const std::string& name = Attributes[i].Name;
    // A row may have fewer columns than the schema, so the bound is tested before Present. Either
    // way the attribute gets an empty entry, which keeps the item at one entry per attribute, in
    // schema order.
    if (i >= row.Columns() || !row.Present(i)) {
      item.emplace_back(name, std::monostate{});
      continue;
    }
    switch (row.KindOf(i)) {
      case resk::KindNumeric:
        item.emplace_back(name, row.NumOf(i));
        break;
      case resk::KindText:
        item.emplace_back(name, std::string(row.TextOf(i)));
        break;
      case resk::KindSet: {
        const auto m = row.MembersOf(i);
        item.emplace_back(name, std::vector<std::string>(m.begin(), m.end()));
        break;
      }
    }
  }
  return item;
}

resk::Status decodeSchema(element v, Schema& out, bool strict) {
  static constexpr std::string_view kSchemaFields[] = {"attributes"};
  static constexpr std::string_view kAttrFields[] = {"name", "kind"};
  return decodeObject(v, kSchemaFields, strict, [&](std::size_t, element attrs) -> resk::Status {
    // Drops what out held before, so that decoded attributes are not appended to old ones.
    // Decoding writes straight into out, so a failure midway leaves it partly filled.
    out.Attributes.clear();
    return decodeArray(attrs, [&](std::size_t, element e) -> resk::Status {
      AttrDef& a = out.Attributes.emplace_back();
      return decodeObject(e, kAttrFields, strict, [&](std::size_t f, element fv) {
        // f indexes kAttrFields: 0 is name, 1 is kind. Reordering that array would swap the two.
        return getString(fv, f == 0 ? a.Name : a.Kind);
      });
    });
  });
}

resk::Result<std::string_view> trimID(std::string_view id) {
  // Nothing is trimmed off: an id that trimming would shorten is refused, so " a" fails because 1
  // differs from 2. The returned view is the caller's own, and its bytes must outlive it.
  if (id.empty() || id.size() > kMaxIDBytes || trimSpace(id).size() != id.size()) {
    return resk::Fail("item id must be 1 to 256 characters without surrounding spaces");
  }
  return id;
}

}  // namespace orinthd
