#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "resk/bigalloc.hpp"
#include "resk/error.hpp"
#include "server/catalog/schema.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {

// A list of strings packed into one byte buffer: entry i is
// bytes[ends[i-1], ends[i]). Keeps a million short strings in two
// allocations, which makes capturing and loading cheap.
struct strList {
  resk::bigVector<char> bytes;
  resk::bigVector<std::uint64_t> ends;

  [[nodiscard]] std::size_t size() const { return ends.size(); }
  [[nodiscard]] bool empty() const { return ends.empty(); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    const std::uint64_t b = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes.data() + b, ends[i] - b);
  }
  void push_back(std::string_view s) {
    const std::size_t at = bytes.size();
    bytes.resize(at + s.size());
    if (!s.empty()) std::memcpy(bytes.data() + at, s.data(), s.size());
    ends.push_back(bytes.size());
  }
  bool operator==(const strList&) const = default;
};

// A list of string lists: entry i is members[ends[i-1], ends[i]).
struct setList {
  strList members;
  resk::bigVector<std::uint64_t> ends;

  [[nodiscard]] std::size_t size() const { return ends.size(); }
  [[nodiscard]] bool empty() const { return ends.empty(); }
  // The bounds of entry i in members.
  [[nodiscard]] std::pair<std::size_t, std::size_t> range(std::size_t i) const {
    return {i == 0 ? 0 : ends[i - 1], ends[i]};
  }
  // Starts a new entry; members pushed afterwards belong to it.
  void open() { ends.push_back(members.size()); }
  void add(std::string_view member) {
    members.push_back(member);
    ++ends.back();
  }
  bool operator==(const setList&) const = default;
};

// The snapshot record of one catalog: its schema, read-key digest and live
// items, column by column. For attribute j exactly one of Num[j], Str[j] and
// Sets[j] holds one entry per id (by kind), and Null[j] holds one flag per id
// for text and set attributes; every other inner list is empty.
struct snapFile {
  std::int64_t Version = 0;                  // format version; 1
  std::string Name;                          // catalog name
  std::shared_ptr<const orinthd::Schema> Schema;  // shared with the store
  std::string ReadKeyHash;                   // 32-byte digest, or empty
  idList IDs;                                // live ids in slot order
  std::vector<resk::bigVector<double>> Num;  // numeric: NaN for null
  std::vector<strList> Str;                  // text: "" for null
  std::vector<setList> Sets;                 // set: empty list for null
  std::vector<std::vector<bool>> Null;       // text and set: true for null
  // With a journal: the revision the content is at and the catalog's
  // epoch. A record without them reads as revision 0, epoch 0.
  std::uint64_t Revision = 0;
  std::uint64_t Epoch = 0;

  // Checks that every list holds one entry per id where its attribute's kind
  // wants one: one outer list per attribute, and inner lists of len(IDs) or
  // empty, by kind.
  [[nodiscard]] resk::Status check() const;
};

// A record's revision and epoch, written only when a journal is kept.
struct snapStamp {
  std::uint64_t revision = 0;
  std::uint64_t epoch = 0;
};

// The entry counts of a record's column lists: lists[L][j] for inner list j
// of Num, Str, Sets and Null (L = 0..3).
struct snapShape {
  std::vector<std::size_t> lists[4];
};

// snapFile::check over counts: the same rules and messages.
resk::Status checkShape(const Schema* schema, std::string_view readKeyHash, std::size_t ids,
                        const snapShape& shape);

}  // namespace orinthd
