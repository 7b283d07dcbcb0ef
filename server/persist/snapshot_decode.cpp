// Reading the snapshot format: a streaming parser whose visitor accepts only
// the record's fixed shape, handing the column lists to a columnLoader when
// one loads them.

#include "server/persist/snapshot_format.hpp"

#include <cerrno>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "server/base/format.hpp"
#include "server/persist/fs.hpp"

namespace orinthd {
namespace {

enum field : std::uint8_t {
  fNone, fVersion, fName, fSchema, fReadKeyHash, fIDs, fNum, fStr, fSets, fNull, fRevision, fEpoch, fCount
};
constexpr std::string_view kFieldNames[fCount] = {"",    "Version", "Name", "Schema", "ReadKeyHash",
                                                  "IDs", "Num",     "Str",  "Sets",   "Null",
                                                  "Revision", "Epoch"};

// Fills a snapFile from parser events. The record's shape is fixed, so each
// event is accepted only at the one depth and field where it may occur;
// anything else stops the parse with an error. Every list length is charged
// against the file's size (each entry takes at least one byte), so a damaged
// length can never make it allocate more than the file could hold.
class recordVisitor : public msgpack::null_visitor {
 public:
  // With load set, the column lists go into a catalog when they can (see
  // columnLoader).
  recordVisitor(snapFile& rec, std::uint64_t budget, columnLoader* load = nullptr)
      : rec_(rec), budget_(budget), load_(load) {}

  std::string err;    // first error; empty while all is well
  bool done = false;  // the top-level map is complete

  bool visit_nil() { return fail("unexpected nil"); }
  bool visit_boolean(bool v) {
    if (keyPos()) return fail("map key is not a string");
    if (depth() == 3 && cur_ == fNull) {
      if (loading()) {
        load_->null(v);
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
    if (depth() == 1 && (cur_ == fRevision || cur_ == fEpoch)) {
      (cur_ == fRevision ? rec_.Revision : rec_.Epoch) = v;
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
            load_->text(s);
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
            load_->member(s);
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
      if (ok) load_->list(cur_ - fNum);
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
        load_->set();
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
        if (cur_ >= fNum && cur_ <= fNull && load_ != nullptr) load_->begin(seen_[fSchema] ? &schema_ : nullptr, seen_[fIDs] ? &rec_.IDs : nullptr);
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
        load_->num(v);
        return true;
      }
      rec_.Num.back().push_back(v);
      return true;
    }
    return unexpected(what);
  }

  [[nodiscard]] bool loading() const { return load_ != nullptr && load_->active(); }

  snapFile& rec_;
  std::uint64_t budget_;  // list entries the rest of the file could still hold
  std::vector<frame> stack_;
  field cur_ = fNone;
  bool seen_[fCount] = {};
  bool rootSeen_ = false;
  char attrKey_ = 0;  // 'N' or 'K' inside a schema attribute
  Schema schema_;
  columnLoader* load_;  // where values are loaded, or null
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

// Reads the record into rec (and load, see recordVisitor).
resk::Status decodeFD(int fd, snapFile& rec, columnLoader* load) {
  const auto size = fileSize(fd, "snapshot");
  if (!size) return std::unexpected(size.error());
  recordVisitor vis(rec, *size, load);
  noHook hook;
  recordParser p(vis, hook);
  bool complete = false;
  bool eof = false;
  while (!complete && !eof) {
    p.reserve_buffer(recordParser::kChunk);
    const ssize_t r = readRetry(fd, p.buffer(), p.buffer_capacity());
    if (r < 0) return std::unexpected(osError("read", "snapshot", errno));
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
  const ssize_t r = readRetry(fd, &extra, 1);
  if (p.nonparsed_size() > 0 || r > 0) return resk::Fail("unexpected data after the record");
  return {};
}

}  // namespace

resk::Status decodeRecord(int fd, snapFile& rec, columnLoader* load) {
  try {
    return decodeFD(fd, rec, load);
  } catch (const std::exception& e) {
    return resk::Fail(std::string("decode: ") + e.what());
  }
}

}  // namespace orinthd
