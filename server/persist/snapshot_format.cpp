// The snapshot file format: one MessagePack map keyed by snapFile's field
// names, written through a buffered descriptor writer and read back with a
// streaming parser whose visitor accepts only the record's fixed shape.

#include "server/persist/snapshot_format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "server/base/format.hpp"
#include "server/persist/fs.hpp"

namespace orinthd {
namespace {

// ---- encoding ---------------------------------------------------------------

// A buffered writer over a file descriptor, as the packer's stream. The
// first failure is kept and later writes are dropped.
class fdWriter {
 public:
  explicit fdWriter(int fd) : fd_(fd) { buf_.reserve(kCap); }

  void write(const char* p, std::size_t n) {
    if (err_ != 0) return;
    if (buf_.size() + n > kCap) flush();
    if (n >= kCap) {
      writeAll(p, n);
    } else {
      buf_.append(p, n);
    }
  }
  // Float64 always as 0xcb and eight big-endian bytes: the packer's
  // pack_double turns integral values into integers and loses -0.0.
  void float64(double d) {
    const auto u = std::bit_cast<std::uint64_t>(d);
    char b[9];
    b[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(u >> (56 - 8 * i));
    write(b, sizeof b);
  }
  resk::Status finish() {
    flush();
    if (err_ != 0) return std::unexpected(osError("write", "snapshot", err_));
    return {};
  }

 private:
  static constexpr std::size_t kCap = 1 << 20;

  void flush() {
    if (err_ == 0 && !buf_.empty()) writeAll(buf_.data(), buf_.size());
    buf_.clear();
  }
  void writeAll(const char* p, std::size_t n) {
    while (n > 0 && err_ == 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno != EINTR) err_ = errno;
        continue;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  int fd_;
  int err_ = 0;
  std::string buf_;
};

using packer = msgpack::packer<fdWriter>;

void packStr(packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

template <class List>
void packStrList(packer& pk, const List& l) {
  pk.pack_array(static_cast<std::uint32_t>(l.size()));
  for (std::size_t i = 0; i < l.size(); ++i) packStr(pk, l[i]);
}

// ---- decoding ---------------------------------------------------------------

enum field : std::uint8_t {
  fNone, fVersion, fName, fSchema, fReadKeyHash, fIDs, fNum, fStr, fSets, fNull, fCount
};
constexpr std::string_view kFieldNames[fCount] = {"",    "Version", "Name", "Schema", "ReadKeyHash",
                                                  "IDs", "Num",     "Str",  "Sets",   "Null"};

// Fills a snapFile from parser events. The record's shape is fixed, so each
// event is accepted only at the one depth and field where it may occur;
// anything else stops the parse with an error. Every list length is charged
// against the file's size (each entry takes at least one byte), so a damaged
// length can never make it allocate more than the file could hold.
class recordVisitor : public msgpack::null_visitor {
 public:
  // With load set, the column lists go into a catalog when they can (see
  // restoredFile); shape then counts their entries.
  recordVisitor(snapFile& rec, std::uint64_t budget, std::optional<resk::Catalog>* load = nullptr,
                snapShape* shape = nullptr)
      : rec_(rec), budget_(budget), load_(load), shape_(shape) {}

  std::string err;    // first error; empty while all is well
  bool done = false;  // the top-level map is complete

  bool visit_nil() { return fail("unexpected nil"); }
  bool visit_boolean(bool v) {
    if (keyPos()) return fail("map key is not a string");
    if (depth() == 3 && cur_ == fNull) {
      if (loading()) {
        // The flag of entry k of list j, for a text or set column loaded that far.
        const std::size_t j = shape_->lists[3].size() - 1, k = shape_->lists[3][j]++;
        if (j < kinds_.size() && kinds_[j] != resk::KindNumeric && k < cat().Loaded(j)) cat().LoadNull(j, k, v);
        return true;
      }
      rec_.Null.back().push_back(v);
      return true;
    }
    return unexpected("boolean");
  }
  bool visit_positive_integer(std::uint64_t v) {
    if (keyPos()) return fail("map key is not a string");
    if (depth() == 1 && cur_ == fVersion) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("Version out of range");
      }
      rec_.Version = static_cast<std::int64_t>(v);
      return true;
    }
    return number(static_cast<double>(v), "integer");
  }
  bool visit_negative_integer(std::int64_t v) {
    if (keyPos()) return fail("map key is not a string");
    if (depth() == 1 && cur_ == fVersion) {
      rec_.Version = v;
      return true;
    }
    return number(static_cast<double>(v), "integer");
  }
  bool visit_float32(float v) {
    if (keyPos()) return fail("map key is not a string");
    return number(v, "float");
  }
  bool visit_float64(double v) {
    if (keyPos()) return fail("map key is not a string");
    return number(v, "float");
  }
  bool visit_str(const char* p, std::uint32_t n) {
    const std::string_view s(p, n);
    if (keyPos()) return key(s);
    switch (depth()) {
      case 1:
        if (cur_ == fName) {
          rec_.Name.assign(s);
          return true;
        }
        if (cur_ == fReadKeyHash) {
          rec_.ReadKeyHash.assign(s);
          return true;
        }
        break;
      case 2:
        if (cur_ == fIDs) {
          // No store holds an empty id; refusing one here also keeps a
          // file of one-byte entries from growing into a list of strings
          // dozens of times its size.
          if (s.empty()) return fail("field IDs: empty id");
          // An id longer than the list holds is refused later all the same
          // (no store takes one over 256 bytes); its head is enough for that.
          rec_.IDs.push_back(s.substr(0, idList::kMaxBytes));
          return true;
        }
        break;
      case 3:
        if (cur_ == fStr) {
          if (loading()) {
            if (const std::size_t j = entry(1); into(j, resk::KindText)) cat().LoadText(j, s);
            return true;
          }
          rec_.Str.back().push_back(s);
          return true;
        }
        if (cur_ == fSchema) {
          AttrDef& a = schema_.Attributes.back();
          (attrKey_ == 'N' ? a.Name : a.Kind).assign(s);
          return true;
        }
        break;
      case 4:
        if (cur_ == fSets) {
          if (loading()) {
            if (memberInto_) cat().LoadMember(shape_->lists[2].size() - 1, s);
            return true;
          }
          rec_.Sets.back().add(s);
          return true;
        }
        break;
    }
    return unexpected("string");
  }
  bool visit_bin(const char* p, std::uint32_t n) {
    if (keyPos()) return fail("map key is not a string");
    if (depth() == 1 && cur_ == fReadKeyHash) {
      rec_.ReadKeyHash.assign(p, n);
      return true;
    }
    return unexpected("byte string");
  }
  bool visit_ext(const char*, std::uint32_t) { return fail("unexpected extension value"); }

  bool start_array(std::uint32_t n) {
    if (keyPos()) return fail("map key is not a string");
    if (!charge(n)) return false;
    const std::size_t d = depth();
    bool ok = false;
    if (d == 1) {
      ok = true;
      switch (cur_) {
        case fSchema: schema_.Attributes.reserve(n); break;
        case fIDs: rec_.IDs.reserve(n); break;
        case fNum: rec_.Num.reserve(n); break;
        case fStr: rec_.Str.reserve(n); break;
        case fSets: rec_.Sets.reserve(n); break;
        case fNull: rec_.Null.reserve(n); break;
        default: ok = false;
      }
    } else if (d == 2 && loading()) {
      ok = cur_ == fNum || cur_ == fStr || cur_ == fSets || cur_ == fNull;
      if (ok) shape_->lists[cur_ - fNum].push_back(0);
    } else if (d == 2) {
      ok = true;
      switch (cur_) {
        case fNum: rec_.Num.emplace_back().reserve(n); break;
        case fStr: rec_.Str.emplace_back().ends.reserve(n); break;
        case fSets: rec_.Sets.emplace_back().ends.reserve(n); break;
        case fNull: rec_.Null.emplace_back().reserve(n); break;
        default: ok = false;
      }
    } else if (d == 3 && cur_ == fSets) {
      if (loading()) {
        const std::size_t j = entry(2);
        memberInto_ = into(j, resk::KindSet);
        if (memberInto_) cat().LoadSet(j);
      } else {
        rec_.Sets.back().open();
      }
      ok = true;
    }
    if (!ok) return unexpected("list");
    stack_.push_back({false, false});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool start_map(std::uint32_t n) {
    if (keyPos()) return fail("map key is not a string");
    if (!charge(2 * static_cast<std::uint64_t>(n))) return false;
    if (depth() == 0) {
      if (rootSeen_) return fail("more than one record");
      rootSeen_ = true;
    } else if (depth() == 2 && cur_ == fSchema) {
      schema_.Attributes.emplace_back();
      attrKey_ = 0;
    } else {
      return unexpected("map");
    }
    stack_.push_back({true, false});
    return true;
  }
  bool start_map_key() {
    stack_.back().key = true;
    return true;
  }
  bool end_map_key() {
    stack_.back().key = false;
    return true;
  }
  bool end_map() {
    stack_.pop_back();
    if (stack_.empty()) {
      done = true;
      rec_.Schema = std::make_shared<const Schema>(std::move(schema_));
    }
    return true;
  }
  bool end_map_value() {
    if (depth() == 1) cur_ = fNone;
    return true;
  }
  void parse_error(std::size_t, std::size_t) {
    if (err.empty()) err = "malformed data";
  }
  void insufficient_bytes(std::size_t, std::size_t) {
    if (err.empty()) err = "unexpected end of data";
  }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  struct frame {
    bool map;
    bool key;  // a map's key is being read
  };

  [[nodiscard]] std::size_t depth() const { return stack_.size(); }
  [[nodiscard]] bool keyPos() const { return !stack_.empty() && stack_.back().map && stack_.back().key; }

  bool fail(std::string msg) {
    if (err.empty()) err = std::move(msg);
    return false;
  }
  bool unexpected(std::string_view what) {
    if (depth() == 0) return fail("the data is not a record");
    if (cur_ == fNone) return fail("unexpected " + std::string(what));
    return fail("field " + std::string(kFieldNames[cur_]) + ": unexpected " + std::string(what));
  }
  bool charge(std::uint64_t n) {
    if (n > budget_) {
      return fail("a list of " + std::to_string(n) + " entries is longer than the file");
    }
    budget_ -= n;
    return true;
  }
  bool key(std::string_view s) {
    if (depth() == 1) {
      for (int f = fVersion; f < fCount; ++f) {
        if (s != kFieldNames[f]) continue;
        if (seen_[f]) return fail("duplicate field " + quote(s));
        seen_[f] = true;
        cur_ = static_cast<field>(f);
        if (cur_ >= fNum) startLoading();
        return true;
      }
      return fail("unknown field " + quote(s));
    }
    if (depth() == 3 && cur_ == fSchema) {
      if (s == "Name") {
        attrKey_ = 'N';
      } else if (s == "Kind") {
        attrKey_ = 'K';
      } else {
        return fail("field Schema: unknown attribute field " + quote(s));
      }
      return true;
    }
    return unexpected("map key");
  }
  bool number(double v, std::string_view what) {
    if (depth() == 3 && cur_ == fNum) {
      if (loading()) {
        if (const std::size_t j = entry(0); into(j, resk::KindNumeric)) cat().LoadNum(j, v);
        return true;
      }
      rec_.Num.back().push_back(v);
      return true;
    }
    return unexpected(what);
  }

  // Decided once, when the first column list begins: the values go into a
  // catalog if the schema came before and is valid. Otherwise they are
  // collected as decodeSnapshot does, and the checks come later.
  void startLoading() {
    if (load_ == nullptr || decided_) return;
    decided_ = true;
    if (!seen_[fSchema] || !schema_.Validate()) return;
    auto c = schema_.newCatalog();
    if (!c) return;
    for (const AttrDef& a : schema_.Attributes) kinds_.push_back(kindOf(a.Kind).first);
    if (seen_[fIDs]) c->Reserve(rec_.IDs.size());
    load_->emplace(std::move(*c));
  }
  [[nodiscard]] bool loading() const { return load_ != nullptr && load_->has_value(); }
  resk::Catalog& cat() { return **load_; }
  // Counts an entry of the current inner list of list L; returns that list's position.
  std::size_t entry(int list) {
    const std::size_t j = shape_->lists[list].size() - 1;
    ++shape_->lists[list][j];
    return j;
  }
  // Whether list j's entries are values of column j (of kind want); other
  // entries are only counted, for checkShape to refuse.
  [[nodiscard]] bool into(std::size_t j, resk::Kind want) const { return j < kinds_.size() && kinds_[j] == want; }

  snapFile& rec_;
  std::uint64_t budget_;  // list entries the rest of the file could still hold
  std::vector<frame> stack_;
  field cur_ = fNone;
  bool seen_[fCount] = {};
  bool rootSeen_ = false;
  char attrKey_ = 0;  // 'N' or 'K' inside a schema attribute
  Schema schema_;
  std::optional<resk::Catalog>* load_;  // where values are loaded, or null
  snapShape* shape_;                    // with load_
  bool decided_ = false;                // startLoading has run
  bool memberInto_ = false;             // the set being read goes into the catalog
  std::vector<resk::Kind> kinds_;       // per attribute, once loading
};

struct noHook {
  void operator()(char*) const {}
};

// The chunked parser, handing its events to a recordVisitor.
class recordParser : public msgpack::v2::parser<recordParser, noHook> {
 public:
  recordParser(recordVisitor& v, noHook& hook)
      : msgpack::v2::parser<recordParser, noHook>(hook, kChunk), v_(v) {}
  recordVisitor& visitor() const { return v_; }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

  static constexpr std::size_t kChunk = 64 * 1024;

 private:
  recordVisitor& v_;
};

// Reads the record into rec (and load and shape, see recordVisitor).
resk::Status decodeFD(int fd, snapFile& rec, std::optional<resk::Catalog>* load = nullptr,
                      snapShape* shape = nullptr) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return std::unexpected(osError("stat", "snapshot", errno));
  recordVisitor vis(rec, static_cast<std::uint64_t>(sb.st_size), load, shape);
  noHook hook;
  recordParser p(vis, hook);
  bool complete = false;
  bool eof = false;
  while (!complete && !eof) {
    p.reserve_buffer(recordParser::kChunk);
    const ssize_t r = ::read(fd, p.buffer(), p.buffer_capacity());
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", "snapshot", errno));
    }
    if (r == 0) {
      eof = true;
      break;
    }
    p.buffer_consumed(static_cast<std::size_t>(r));
    complete = p.next();
    if (!vis.err.empty()) return resk::Fail(vis.err);
  }
  if (!complete || !vis.done) {
    if (!vis.err.empty()) return resk::Fail(vis.err);
    if (p.parsed_size() == 0 && p.nonparsed_size() == 0) return resk::Fail("empty file");
    return resk::Fail("unexpected end of data");
  }
  char extra;
  ssize_t r;
  do {
    r = ::read(fd, &extra, 1);
  } while (r < 0 && errno == EINTR);
  if (p.nonparsed_size() > 0 || r > 0) return resk::Fail("unexpected data after the record");
  return {};
}

}  // namespace

namespace {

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

// A store's catalog read in place, as capture() would record it: the live
// slots in order, a missing text as "" and a missing set as no members.
struct liveSource {
  const resk::Catalog* cat;  // null: no items
  const idList& idsBySlot;
  std::size_t attrs;
  std::vector<std::int64_t> live;  // the live slots, ascending
  std::vector<int> kinds;          // per attribute: its column's kind, -1 for none
  // Per set column, whether each item has a set: members() fills it, null()
  // reads it (the Null lists come after the Sets lists).
  mutable std::vector<std::vector<char>> present;

  liveSource(const resk::Catalog* c, const idList& byslot, std::size_t a)
      : cat(c), idsBySlot(byslot), attrs(a), kinds(a, -1), present(a) {
    if (!cat) return;
    for (std::size_t j = 0; j < a && j < cat->Columns(); ++j) kinds[j] = cat->Attr(j).Kind;
    live.reserve(static_cast<std::size_t>(cat->Len()));
    for (std::int64_t s = 0; s < cat->Slots(); ++s)
      if (cat->Alive(s)) live.push_back(s);
  }
  [[nodiscard]] std::size_t columns(int) const { return attrs; }
  [[nodiscard]] std::size_t count(std::size_t j, resk::Kind want) const {
    return kinds[j] == want ? live.size() : 0;
  }
  [[nodiscard]] std::size_t ids() const { return live.size(); }
  [[nodiscard]] std::string_view id(std::size_t k) const { return idsBySlot[static_cast<std::size_t>(live[k])]; }
  [[nodiscard]] std::size_t nums(std::size_t j) const { return count(j, resk::KindNumeric); }
  [[nodiscard]] double num(std::size_t j, std::size_t k) const { return cat->Num(j, live[k]); }
  [[nodiscard]] std::size_t strs(std::size_t j) const { return count(j, resk::KindText); }
  [[nodiscard]] std::string_view str(std::size_t j, std::size_t k) const {
    return cat->Text(j, live[k]).value_or(std::string_view());
  }
  [[nodiscard]] std::size_t sets(std::size_t j) const { return count(j, resk::KindSet); }
  void members(std::size_t j, std::size_t k, std::vector<std::string_view>& out) const {
    out.clear();
    if (present[j].empty()) present[j].resize(live.size());
    present[j][k] = cat->Members(j, live[k], out) ? 1 : 0;
  }
  [[nodiscard]] std::size_t nulls(std::size_t j) const { return strs(j) + sets(j); }
  [[nodiscard]] bool null(std::size_t j, std::size_t k) const {
    if (kinds[j] == resk::KindText) return !cat->Text(j, live[k]).has_value();
    return present[j][k] == 0;
  }
};

// Writes the record of version, name, schema and read key with the items of
// src to fd (see encodeSnapshot).
template <class Source>
resk::Status encodeRecord(std::int64_t version, std::string_view name, const Schema* schema,
                          std::string_view readKey, const Source& src, int fd) {
  fdWriter w(fd);
  try {
    packer pk(w);
    pk.pack_map(9);
    packStr(pk, "Version");
    pk.pack_int64(version);
    packStr(pk, "Name");
    packStr(pk, name);
    packStr(pk, "Schema");
    const std::vector<AttrDef> none;
    const auto& attrs = schema ? schema->Attributes : none;
    pk.pack_array(static_cast<std::uint32_t>(attrs.size()));
    for (const AttrDef& at : attrs) {
      pk.pack_map(2);
      packStr(pk, "Name");
      packStr(pk, at.Name);
      packStr(pk, "Kind");
      packStr(pk, at.Kind);
    }
    packStr(pk, "ReadKeyHash");
    pk.pack_bin(static_cast<std::uint32_t>(readKey.size()));
    pk.pack_bin_body(readKey.data(), static_cast<std::uint32_t>(readKey.size()));
    packStr(pk, "IDs");
    const std::size_t n = src.ids();
    pk.pack_array(static_cast<std::uint32_t>(n));
    for (std::size_t k = 0; k < n; ++k) packStr(pk, src.id(k));
    packStr(pk, "Num");
    pk.pack_array(static_cast<std::uint32_t>(src.columns(0)));
    for (std::size_t j = 0; j < src.columns(0); ++j) {
      const std::size_t n = src.nums(j);
      pk.pack_array(static_cast<std::uint32_t>(n));
      for (std::size_t k = 0; k < n; ++k) w.float64(src.num(j, k));
    }
    packStr(pk, "Str");
    pk.pack_array(static_cast<std::uint32_t>(src.columns(1)));
    for (std::size_t j = 0; j < src.columns(1); ++j) {
      const std::size_t n = src.strs(j);
      pk.pack_array(static_cast<std::uint32_t>(n));
      for (std::size_t k = 0; k < n; ++k) packStr(pk, src.str(j, k));
    }
    packStr(pk, "Sets");
    pk.pack_array(static_cast<std::uint32_t>(src.columns(2)));
    std::vector<std::string_view> members;
    for (std::size_t j = 0; j < src.columns(2); ++j) {
      const std::size_t n = src.sets(j);
      pk.pack_array(static_cast<std::uint32_t>(n));
      for (std::size_t k = 0; k < n; ++k) {
        src.members(j, k, members);
        pk.pack_array(static_cast<std::uint32_t>(members.size()));
        for (std::string_view m : members) packStr(pk, m);
      }
    }
    packStr(pk, "Null");
    pk.pack_array(static_cast<std::uint32_t>(src.columns(3)));
    for (std::size_t j = 0; j < src.columns(3); ++j) {
      const std::size_t n = src.nulls(j);
      pk.pack_array(static_cast<std::uint32_t>(n));
      for (std::size_t k = 0; k < n; ++k) {
        if (src.null(j, k)) {
          pk.pack_true();
        } else {
          pk.pack_false();
        }
      }
    }
  } catch (const std::exception& e) {
    return resk::Fail(std::string("encode snapshot: ") + e.what());
  }
  return w.finish();
}

}  // namespace

resk::Status encodeSnapshot(const snapFile& rec, int fd) {
  return encodeRecord(rec.Version, rec.Name, rec.Schema.get(), rec.ReadKeyHash, capturedSource{rec}, fd);
}

resk::Status encodeStore(const store& st, int fd) {
  std::shared_lock lock(st.mu);
  const liveSource src(st.cat ? &*st.cat : nullptr, st.ids, st.schema ? st.schema->Attributes.size() : 0);
  return encodeRecord(1, st.name, st.schema.get(), st.readKey, src, fd);
}

resk::Result<snapFile> decodeSnapshot(int fd) {
  snapFile rec;
  try {
    if (auto st = decodeFD(fd, rec); !st) return std::unexpected(st.error());
  } catch (const std::exception& e) {
    return resk::Fail(std::string("decode: ") + e.what());
  }
  return rec;
}

resk::Result<restoredFile> readSnapshot(int fd) {
  restoredFile out;
  try {
    if (auto st = decodeFD(fd, out.rec, &out.cat, &out.shape); !st) return std::unexpected(st.error());
  } catch (const std::exception& e) {
    return resk::Fail(std::string("decode: ") + e.what());
  }
  return out;
}

}  // namespace orinthd
