#pragma once

// Snapshot helpers for tests and benchmarks: a store's content as a whole
// record, and a record written or read as it is (the decoder's tests write
// malformed ones).

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "resk/catalog.hpp"
#include "server/catalog/store.hpp"
#include "server/persist/snapshot.hpp"
#include "server/persist/snapshot_encode.hpp"
#include "server/persist/snapshot_format.hpp"

namespace orinthd {

// The store's content as a snapshot record (under the store's reader): the
// live items in slot order, a missing text as "" and a missing set as no
// members. The schema is shared with the store, not copied.
inline snapFile capture(const store& st) {
  store::reader lock(st);
  snapFile f;
  f.Version = 1;
  f.Name = st.name;
  f.Schema = st.schema();
  f.ReadKeyHash = st.readKeyNow();
  const std::size_t a = f.Schema->Attributes.size();
  f.Num.resize(a);
  f.Str.resize(a);
  f.Sets.resize(a);
  f.Null.resize(a);
  const resk::Catalog& c = st.catalog();
  const idList& ids = st.ids();
  const std::int64_t slots = c.Slots();
  const auto n = static_cast<std::size_t>(c.Len());

  // Column by column: each pass walks one engine array in slot order.
  f.IDs.reserve(n);
  for (std::int64_t s = 0; s < slots; ++s) {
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

// The record's parts as encodeRecord reads them: a captured record as it is
// (which may be malformed: the decoder's tests write such records).
struct capturedSource {
  const snapFile& rec;

  // Outer lists: Num, Str, Sets and Null, in that order.
  [[nodiscard]] std::size_t columns(int list) const {
    const std::size_t n[] = {rec.Num.size(), rec.Str.size(), rec.Sets.size(), rec.Null.size()};
    return n[list];
  }
  [[nodiscard]] std::size_t ids() const { return rec.IDs.size(); }
  [[nodiscard]] std::string_view id(std::size_t k) const { return rec.IDs[k]; }
  [[nodiscard]] std::size_t nums(std::size_t j) const { return rec.Num[j].size(); }
  [[nodiscard]] double num(std::size_t j, std::size_t k) const { return rec.Num[j][k]; }
  [[nodiscard]] std::size_t strs(std::size_t j) const { return rec.Str[j].size(); }
  [[nodiscard]] std::string_view str(std::size_t j, std::size_t k) const { return rec.Str[j][k]; }
  [[nodiscard]] std::size_t sets(std::size_t j) const { return rec.Sets[j].size(); }
  void members(std::size_t j, std::size_t k, std::vector<std::string_view>& out) const {
    out.clear();
    const auto [b, e] = rec.Sets[j].range(k);
    for (std::size_t m = b; m < e; ++m) out.push_back(rec.Sets[j].members[m]);
  }
  [[nodiscard]] std::size_t nulls(std::size_t j) const { return rec.Null[j].size(); }
  [[nodiscard]] bool null(std::size_t j, std::size_t k) const { return rec.Null[j][k]; }
};

// Writes rec to fd as encodeStore writes a store.
inline resk::Status encodeSnapshot(const snapFile& rec, int fd) {
  return encodeRecord(rec.Version, rec.Name, rec.Schema.get(), rec.ReadKeyHash, capturedSource{rec}, fd);
}

// Reads one whole record from fd, column lists included.
inline resk::Result<snapFile> decodeSnapshot(int fd) {
  snapFile rec;
  if (auto st = decodeRecord(fd, rec, nullptr); !st) return std::unexpected(st.error());
  return rec;
}

}  // namespace orinthd
