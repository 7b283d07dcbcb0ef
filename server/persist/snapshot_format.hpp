#pragma once

// The snapshot file format: a store written in it, a record read back, and
// the streamed load of a record's columns into an engine catalog.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "resk/catalog.hpp"
#include "resk/error.hpp"
#include "server/persist/snapshot.hpp"

namespace orinthd {

// Writes the store's content to fd as one MessagePack map keyed by
// snapFile's field names, reading the catalog in place under the store's
// reader: a copy of a million items would cost more time and memory than
// the write itself. Writers wait for the write; readers do not.
// With stamp set (a journal is kept), the record also carries the store's
// revision and epoch, read under the same reader, and stamp receives them.
resk::Status encodeStore(const store& st, int fd, snapStamp* stamp = nullptr);

// A record read for a restore. When its schema is valid and comes before
// the column lists (as encodeStore writes it), the values go straight into
// cat's columns as they are read: rec's column lists stay empty, and shape
// holds their entry counts for checkShape. Otherwise cat is empty and rec
// holds everything.
struct restoredFile {
  snapFile rec;
  std::optional<resk::Catalog> cat;
  snapShape shape;
};

// Loads the column lists of a record into out's catalog as the decoder
// reads them, counting every list's entries into out's shape. Entries that
// do not fit their column (a list of another kind, or beyond the columns)
// are only counted, for checkShape to refuse.
class columnLoader {
 public:
  explicit columnLoader(restoredFile& out) : cat_(out.cat), shape_(out.shape) {}

  // Decided once, when the first column list begins: the values go into a
  // catalog if the schema came before (non-null) and is valid. ids, when
  // they came before, size the catalog. Otherwise the decoder keeps the
  // lists in the record and the checks come later.
  void begin(const Schema* schema, const idList* ids);
  [[nodiscard]] bool active() const { return cat_.has_value(); }

  // An inner list of outer list L (0..3: Num, Str, Sets, Null) begins.
  void list(int L) { shape_.lists[L].push_back(0); }
  void num(double v) {
    if (const std::size_t j = entry(0); into(j, resk::KindNumeric)) cat_->LoadNum(j, v);
  }
  void text(std::string_view s) {
    if (const std::size_t j = entry(1); into(j, resk::KindText)) cat_->LoadText(j, s);
  }
  // A set entry begins; its members follow.
  void set() {
    const std::size_t j = entry(2);
    memberInto_ = into(j, resk::KindSet);
    if (memberInto_) cat_->LoadSet(j);
  }
  void member(std::string_view s) {
    if (memberInto_) cat_->LoadMember(shape_.lists[2].size() - 1, s);
  }
  // The flag of entry k of list j, for a text or set column loaded that far.
  void null(bool v) {
    const std::size_t j = shape_.lists[3].size() - 1, k = shape_.lists[3][j]++;
    if (j < kinds_.size() && kinds_[j] != resk::KindNumeric && k < cat_->Loaded(j)) cat_->LoadNull(j, k, v);
  }

 private:
  // Counts an entry of the current inner list of list L; returns that list's position.
  std::size_t entry(int list) {
    const std::size_t j = shape_.lists[list].size() - 1;
    ++shape_.lists[list][j];
    return j;
  }
  // Whether list j's entries are values of column j (of kind want).
  [[nodiscard]] bool into(std::size_t j, resk::Kind want) const { return j < kinds_.size() && kinds_[j] == want; }

  std::optional<resk::Catalog>& cat_;
  snapShape& shape_;
  bool decided_ = false;           // begin has run
  bool memberInto_ = false;        // the set being read goes into the catalog
  std::vector<resk::Kind> kinds_;  // per attribute, once loading
};

// Reads one record from fd, chunk by chunk, with a streaming parser; with
// load set, the column lists go to it. Damaged input gives an error, never
// a crash or an unbounded allocation.
resk::Status decodeRecord(int fd, snapFile& rec, columnLoader* load);

// A record read for a restore (decodeRecord with a columnLoader).
resk::Result<restoredFile> readSnapshot(int fd);

// The catalog, byID and ids that rec's items make, built one item at a time
// so the whole item list never exists at once. rec must have
// passed check() and its schema Validate(); its IDs move into the result.
resk::Result<builtCatalog> restoreCatalog(snapFile& rec);

// The catalog whose columns were loaded from the record (Catalog::Load*)
// with rec's ids, which move into the result: checks the ids as
// restoreCatalog does and indexes them.
resk::Result<builtCatalog> restoreLoaded(resk::Catalog cat, snapFile& rec);

}  // namespace orinthd
