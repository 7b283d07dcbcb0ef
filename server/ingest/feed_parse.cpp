// Feed documents: the size cap, a streaming RFC 4180 CSV reader, and JSON
// array / NDJSON readers that find each value's bytes themselves and hand
// each one alone to simdjson.

#include <emmintrin.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>

#include "server/ingest/feed.hpp"
#include "server/base/format.hpp"
#include "server/base/jsonscan.hpp"
#include "server/base/text.hpp"

namespace orinthd {

const resk::Error ErrFeedTooLarge = resk::Error::Sentinel("feed larger than maxBytes");

byteStream capped(byteStream src, std::int64_t maxBytes) {
  struct state {
    byteStream src;
    std::int64_t left;
  };
  auto s = std::make_shared<state>(state{std::move(src), std::max<std::int64_t>(maxBytes, 0)});
  byteStream out;
  out.read = [s](char* buf, std::size_t n) -> resk::Result<std::size_t> {
    if (n == 0) return 0;
    if (s->left == 0) {
      // The budget is spent: the document is acceptable only if the source
      // has nothing more, which takes reading one more byte to know.
      char probe;
      auto got = s->src.read(&probe, 1);
      if (!got) return got;
      if (*got == 0) return 0;
      return std::unexpected(ErrFeedTooLarge);
    }
    const std::size_t ask = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(s->left));
    auto got = s->src.read(buf, ask);
    if (got) s->left -= static_cast<std::int64_t>(*got);
    return got;
  };
  out.close = [s] {
    if (s->src.close) s->src.close();
  };
  return out;
}

byteStream stringStream(std::string data) {
  struct state {
    std::string data;
    std::size_t off = 0;
  };
  auto s = std::make_shared<state>(state{std::move(data)});
  byteStream out;
  out.read = [s](char* buf, std::size_t n) -> resk::Result<std::size_t> {
    const std::size_t k = std::min(n, s->data.size() - s->off);
    std::memcpy(buf, s->data.data() + s->off, k);
    s->off += k;
    return k;
  };
  out.close = [] {};
  return out;
}

namespace {

// --- numbers ------------------------------------------------------------------

// Parses a whole string as a 64-bit float: an optional sign, then decimal
// notation, a hexadecimal one after 0x, or inf / infinity / nan. Overflow
// fails; underflow gives zero or a subnormal.
std::optional<double> parseFloat(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size() || s[i] == '+' || s[i] == '-') return std::nullopt;
  const char* b = s.data() + i;
  const char* e = s.data() + s.size();
  auto fmt = std::chars_format::general;
  const bool hex = e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X');
  if (hex) {
    b += 2;
    if (*b == '+' || *b == '-') return std::nullopt;
    fmt = std::chars_format::hex;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(b, e, v, fmt);
  if (p != e) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; strtod tells the two
    // apart by the value it returns.
    std::string copy(s.substr(i));
    errno = 0;
    const double w = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(w)) return std::nullopt;
    v = w;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::string label(std::string_view kind, std::int64_t n) {
  std::string s(kind);
  s += ' ';
  s += std::to_string(n);
  return s;
}

// The record step after the id has been found: the id rule, conversion into
// the batch's row by fill, and the write into the batch.
template <class Fill>
resk::Status finishRecord(std::string_view kind, std::int64_t n, std::string_view id, itemBatch& out,
                          resk::Row& row, Fill fill) {
  if (auto ok = trimID(id); !ok) return std::unexpected(ok.error().Wrap(label(kind, n)));
  auto st = fill(row);
  if (st) st = out.put(id, row);
  if (!st) return std::unexpected(st.error().Wrap(label(kind, n) + " (id " + quote(id) + ")"));
  return {};
}

// --- CSV ------------------------------------------------------------------------

// The first byte of [p, e) equal to a, b or c, or e: sixteen bytes at a time.
const char* firstOf(const char* p, const char* e, char a, char b, char c) {
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc));
    const int m = _mm_movemask_epi8(hit);
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
  while (p < e && *p != a && *p != b && *p != c) ++p;
  return p;
}

// Where an unquoted field's text stops: a comma, a line feed or a quote.
const char* unquotedStop(const char* p, const char* e) { return firstOf(p, e, ',', '\n', '"'); }
// Where a quoted field's plain text stops: a quote or a line feed.
const char* quotedStop(const char* p, const char* e) { return firstOf(p, e, '"', '\n', '"'); }

// A strict RFC 4180 reader over 4096-byte blocks. Each record's fields are
// stored back to back in one buffer that is reused from record to record.
class csvReader {
 public:
  explicit csvReader(byteStream& in) : in_(in) {}

  // Reads the next record. False at the clean end of the document. After the
  // first record every record must have as many fields as it had.
  resk::Result<bool> next() {
    for (;;) {
      data_.clear();
      ends_.clear();
      recordLine_ = line_;
      bool blank = false;
      auto got = record(blank);
      if (!got) return got;
      if (!*got) return false;
      if (blank) continue;
      if (want_ == 0) {
        want_ = ends_.size();
      } else if (ends_.size() != want_) {
        return fail("record on line " + std::to_string(recordLine_) + ": wrong number of fields");
      }
      return true;
    }
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] std::string_view field(std::size_t i) const {
    const std::size_t b = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_).substr(b, ends_[i] - b);
  }

 private:
  static constexpr std::size_t kBlock = 4096;

  static resk::Result<bool> fail(std::string msg) {
    return std::unexpected(resk::Error(std::move(msg)));
  }

  // Makes at least one unread byte available; false at the end or on a read
  // error (kept in err_).
  bool fill() {
    if (pos_ < end_) return true;
    if (eof_) return false;
    base_ += end_;
    pos_ = end_ = 0;
    auto got = in_.read(buf_.data(), kBlock);
    if (!got) {
      err_ = got.error();
      eof_ = true;
      return false;
    }
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    end_ = *got;
    return true;
  }

  void newline() {
    ++line_;
    lineStart_ = base_ + pos_;
  }

  // 1-based byte column of the byte at pos_ - 1 (the one just consumed).
  [[nodiscard]] std::int64_t column() const {
    return static_cast<std::int64_t>(base_ + pos_ - lineStart_);
  }

  resk::Result<bool> parseError(std::int64_t line, std::int64_t col, std::string_view what) {
    std::string msg;
    if (line != recordLine_) msg = "record on line " + std::to_string(recordLine_) + "; ";
    msg += "parse error on line " + std::to_string(line) + ", column " + std::to_string(col) +
           ": " + std::string(what);
    return fail(std::move(msg));
  }

  // Reads one physical record into data_/ends_. blank is set for an empty
  // line. False when the document ended before the record began.
  resk::Result<bool> record(bool& blank) {
    if (!fill()) {
      if (err_) return std::unexpected(*err_);
      return false;
    }
    if (buf_[pos_] == '\n') {
      ++pos_;
      newline();
      blank = true;
      return true;
    }
    for (;;) {  // one field per turn
      const std::size_t fieldStart = data_.size();
      if (!fill()) {
        // A separator just before the end of the document: a last empty field.
        if (err_) return std::unexpected(*err_);
        ends_.push_back(data_.size());
        return true;
      }
      if (buf_[pos_] == '"') {
        ++pos_;
        auto r = quoted();
        if (!r) return r;
        ends_.push_back(data_.size());
        if (*r) return true;  // the record ended
        continue;
      }
      // Unquoted: up to a comma, a line feed or the end of the document.
      for (;;) {
        if (!fill()) {
          if (err_) return std::unexpected(*err_);
          ends_.push_back(data_.size());
          return true;
        }
        const char* p = buf_.data() + pos_;
        const char* e = buf_.data() + end_;
        const char* q = unquotedStop(p, e);
        data_.append(p, q);
        pos_ = static_cast<std::size_t>(q - buf_.data());
        if (q == e) continue;
        const char c = *q;
        ++pos_;
        if (c == ',') {
          ends_.push_back(data_.size());
          break;
        }
        if (c == '\n') {
          if (data_.size() > fieldStart && data_.back() == '\r') data_.pop_back();
          ends_.push_back(data_.size());
          if (ends_.size() == 1 && data_.empty()) blank = true;
          newline();
          return true;
        }
        return parseError(line_, column(), "bare \" in non-quoted-field");
      }
    }
  }

  // Reads a quoted field after its opening quote. True when the record ended
  // with it, false when a comma follows.
  resk::Result<bool> quoted() {
    const std::int64_t openLine = line_;
    const std::int64_t openCol = column();
    for (;;) {
      if (!fill()) {
        if (err_) return std::unexpected(*err_);
        return parseError(openLine, openCol, "extraneous or missing \" in quoted-field");
      }
      const char* p = buf_.data() + pos_;
      const char* e = buf_.data() + end_;
      const char* q = quotedStop(p, e);
      data_.append(p, q);
      pos_ = static_cast<std::size_t>(q - buf_.data());
      if (q == e) continue;
      ++pos_;
      if (*q == '\n') {
        data_.push_back('\n');
        newline();
        continue;
      }
      // A quote: doubled, or the end of the field.
      if (!fill()) {
        if (err_) return std::unexpected(*err_);
        return true;
      }
      const char c = buf_[pos_++];
      if (c == '"') {
        data_.push_back('"');
        continue;
      }
      if (c == ',') return false;
      if (c == '\n') {
        newline();
        return true;
      }
      if (c == '\r') {
        if (!fill()) {
          if (err_) return std::unexpected(*err_);
          return parseError(line_, column(), "extraneous or missing \" in quoted-field");
        }
        if (buf_[pos_] == '\n') {
          ++pos_;
          newline();
          return true;
        }
      }
      return parseError(line_, column(), "extraneous or missing \" in quoted-field");
    }
  }

  byteStream& in_;
  std::array<char, kBlock> buf_{};
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t base_ = 0;       // document offset of buf_[0]
  std::uint64_t lineStart_ = 0;  // document offset of the current line's first byte
  std::int64_t line_ = 1;        // physical line of the next byte
  std::int64_t recordLine_ = 1;  // physical line where the current record began
  bool eof_ = false;
  std::optional<resk::Error> err_;
  std::string data_;
  std::vector<std::size_t> ends_;
  std::size_t want_ = 0;  // fields per record; 0 until the first record
};

resk::Result<itemBatch> parseCSV(byteStream& in, const FeedConfig& feed,
                                 std::shared_ptr<const Schema> schema) {
  csvReader rd(in);
  auto head = rd.next();
  if (!head) return std::unexpected(head.error().Wrap("csv header"));
  if (!*head) return std::unexpected(resk::Error("csv header: EOF"));

  std::map<std::string, std::size_t, std::less<>> columns;  // the later column wins
  for (std::size_t i = 0; i < rd.size(); ++i) {
    std::string_view name = rd.field(i);
    if (name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
    columns[std::string(trimSpace(name))] = i;
  }
  const auto idIt = columns.find(feed.IDColumn);
  if (idIt == columns.end()) return resk::Fail("csv has no " + quote(feed.IDColumn) + " column");
  const std::size_t idCol = idIt->second;

  struct column {
    std::size_t at;
    resk::Kind kind;
    const std::string* name;
  };
  std::vector<column> cols;
  for (const AttrDef& a : schema->Attributes) {
    const auto it = columns.find(a.Name);
    if (it == columns.end()) return resk::Fail("csv has no column for attribute " + quote(a.Name));
    cols.push_back(column{it->second, kindOf(a.Kind).first, &a.Name});
  }
  const std::string_view sep =
      feed.SetSeparator.empty() ? std::string_view("|") : std::string_view(feed.SetSeparator);

  auto out = itemBatch::New(std::move(schema));
  if (!out) return out;
  resk::Row row;
  // The cells of a record: empty fields are nothing; numbers are parsed,
  // text is the field itself, and a set's members are the non-empty trimmed
  // parts between separators. A field that is not a number fails at once; a
  // number out of range is an attribute error reported after the id check.
  std::string outOfRange;
  auto fill = [&](resk::Row& r) -> resk::Status {
    r.Reset(cols.size());
    outOfRange.clear();
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const std::string_view f = rd.field(cols[k].at);
      if (f.empty()) continue;
      switch (cols[k].kind) {
        case resk::KindNumeric: {
          const auto num = parseFloat(trimSpace(f));
          if (!num) return resk::Fail("attribute " + quote(*cols[k].name) + ": " + quote(f) + " is not a number");
          if (!std::isfinite(*num) && outOfRange.empty()) {
            outOfRange = "attribute " + quote(*cols[k].name) + " is numeric, got " + formatFloat(*num);
          }
          r.Num(k, *num);
          break;
        }
        case resk::KindText:
          r.Text(k, f);
          break;
        case resk::KindSet: {
          r.Set(k);
          std::string_view rest = f;
          for (;;) {
            const std::size_t at = rest.find(sep);
            const std::string_view part = trimSpace(at == std::string_view::npos ? rest : rest.substr(0, at));
            if (!part.empty()) r.Member(part);
            if (at == std::string_view::npos) break;
            rest.remove_prefix(at + sep.size());
          }
          break;
        }
      }
    }
    return {};
  };
  for (std::int64_t n = 2;; ++n) {
    auto more = rd.next();
    if (!more) return std::unexpected(more.error().Wrap(label("csv line", n)));
    if (!*more) break;
    if (auto st = fill(row); !st) return std::unexpected(st.error().Wrap(label("csv line", n)));
    auto st = finishRecord("csv line", n, rd.field(idCol), *out, row, [&](resk::Row&) -> resk::Status {
      if (!outOfRange.empty()) return resk::Fail(outOfRange);
      return {};
    });
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

// --- JSON -------------------------------------------------------------------------

// A sliding window over the stream, padded for simdjson, from which whole
// JSON values are cut out one at a time.
class jsonWindow {
 public:
  explicit jsonWindow(byteStream& in) : in_(in) { grow(kChunk * 4); }

  // Skips white space. False at the end of the document or on a read error
  // (then err() is set).
  bool skipSpace() {
    for (;;) {
      while (pos_ < end_ && isSpace(buf_[pos_])) ++pos_;
      if (pos_ < end_) return true;
      std::size_t keep = pos_;
      if (!fill(keep)) return false;
    }
  }
  [[nodiscard]] char peek() const { return buf_[pos_]; }
  void advance() { ++pos_; }
  void skip(std::size_t n) { pos_ += n; }
  // The buffered rest of the current line, up to (without) its line feed;
  // empty when no line feed is buffered or when lineFailed was called on
  // this line. Bytes beyond it stay readable, as simdjson's padding
  // requires. Every byte is searched once, however long the lines.
  [[nodiscard]] std::string_view line() {
    if (pos_ < badLine_) return {};
    const std::size_t from = std::max(pos_, noFeed_);
    const void* nl = std::memchr(buf_.get() + from, '\n', end_ - from);
    if (nl == nullptr) {
      noFeed_ = end_;
      return {};
    }
    noFeed_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get());
    return std::string_view(buf_.get() + pos_, noFeed_ - pos_);
  }
  // The current line did not hold exactly one value: line() stays empty
  // until the window has moved past it, so that a line of many values is
  // not tried once per value.
  void lineFailed() { badLine_ = noFeed_ + 1; }
  [[nodiscard]] const std::optional<resk::Error>& err() const { return err_; }

  // Finds the bytes of the value that starts at the current (non-space)
  // position and moves past it. Structure is only counted here; simdjson
  // judges the value itself.
  resk::Result<std::string_view> value() {
    std::size_t start = pos_;
    const unsigned char first = static_cast<unsigned char>(buf_[pos_]);
    if (first == ',' || first == ':' || first == ']' || first == '}') {
      return resk::Fail(std::string("invalid character ") + quoteChar(first) +
                        " looking for beginning of value");
    }
    if (first != '{' && first != '[' && first != '"') {
      // A bare word or number ends at white space, a structural character
      // or the end of the document.
      for (;;) {
        while (pos_ < end_ && !kWordStop[static_cast<unsigned char>(buf_[pos_])]) ++pos_;
        if (pos_ < end_) break;
        if (!fill(start)) {
          if (err_) return std::unexpected(*err_);
          break;
        }
      }
      return std::string_view(buf_.get() + start, pos_ - start);
    }
    valueEndScanner sc;
    for (;;) {
      if (pos_ == end_ && !fill(start)) {
        if (err_) return std::unexpected(*err_);
        return resk::Fail("unexpected EOF");
      }
      const char* stop = sc.scan(buf_.get() + pos_, buf_.get() + end_);
      if (stop != nullptr) {
        pos_ = static_cast<std::size_t>(stop - buf_.get());
        return std::string_view(buf_.get() + start, pos_ - start);
      }
      pos_ = end_;
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  static std::string quoteChar(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    return quote(std::string(1, static_cast<char>(c)));
  }

  void grow(std::size_t cap) {
    std::unique_ptr<char[]> nb(new char[cap + simdjson::SIMDJSON_PADDING]);
    if (end_ > 0) std::memcpy(nb.get(), buf_.get(), end_);
    std::memset(nb.get() + end_, 0, cap + simdjson::SIMDJSON_PADDING - end_);
    buf_ = std::move(nb);
    cap_ = cap;
  }

  // Reads more bytes, keeping those from keep on (and moving them to the
  // front of the buffer; keep is rebased by the caller through pos_). False
  // at the end of the document or on a read error.
  bool fill(std::size_t& keep) {
    if (eof_) return false;
    if (keep > 0 && (cap_ - end_ < kChunk)) {
      std::memmove(buf_.get(), buf_.get() + keep, end_ - keep);
      end_ -= keep;
      pos_ -= keep;
      noFeed_ = noFeed_ > keep ? noFeed_ - keep : 0;
      badLine_ = badLine_ > keep ? badLine_ - keep : 0;
      keep = 0;
    }
    if (cap_ - end_ < kChunk) grow(cap_ * 2);
    auto got = in_.read(buf_.get() + end_, cap_ - end_);
    if (!got) {
      err_ = got.error();
      eof_ = true;
      return false;
    }
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    end_ += *got;
    return true;
  }

  static constexpr std::array<bool, 256> kWordStop = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'{', '}', '[', ']', '"', ',', ':', ' ', '\n', '\r', '\t'}) t[c] = true;
    return t;
  }();

  byteStream& in_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;  // usable bytes; SIMDJSON_PADDING more are allocated
  std::size_t pos_ = 0, end_ = 0;
  std::size_t noFeed_ = 0;   // [pos_, noFeed_) holds no line feed
  std::size_t badLine_ = 0;  // line() is empty while pos_ < badLine_
  bool eof_ = false;
  std::optional<resk::Error> err_;
};

const char* typeWord(simdjson::dom::element_type t) {
  using simdjson::dom::element_type;
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

// Parses one value cut from the window and runs the record step on it.
// Decoding errors carry the record label; so do the record step's.
struct jsonRecords {
  jsonRecords(const FeedConfig& f, itemBatch batch, std::string_view k)
      : feed(f), schema(*batch.schema), kind(k), out(std::move(batch)) {}

  const FeedConfig& feed;
  const Schema& schema;
  std::string_view kind;  // "json record" or "ndjson record"
  simdjson::dom::parser parser;
  itemBatch out;
  resk::Row row;

  resk::Status add(std::int64_t n, std::string_view text) {
    simdjson::dom::element doc;
    auto code = parser.parse(text.data(), text.size(), false).get(doc);
    std::string widened;
    if (code == simdjson::NUMBER_ERROR) {
      // Integers beyond 64 bits are numbers like any other to a feed.
      widened = widenNumbers(text, /*markBeyondRange=*/false);
      simdjson::padded_string padded(widened);
      code = parser.parse(padded).get(doc);
      // doc points into the parser, not into padded: safe after it goes.
    }
    if (code) {
      // simdjson's texts are sentences; messages here begin in lower case.
      return decodeError(n, lowerFirst(simdjson::error_message(code)));
    }
    return record(n, doc);
  }

  // The fast path for the usual layout of one record per line: when the
  // rest of the current line parses as one value, that value is record n
  // and the window moves past it; list drops a comma that ends the line.
  // Otherwise nothing happens and the caller cuts the value itself.
  std::optional<resk::Status> addLine(jsonWindow& w, std::int64_t n, bool list) {
    std::string_view ln = w.line();
    while (!ln.empty() && (ln.back() == ' ' || ln.back() == '\t' || ln.back() == '\r')) ln.remove_suffix(1);
    if (list && !ln.empty() && ln.back() == ',') ln.remove_suffix(1);
    if (ln.empty()) return std::nullopt;
    simdjson::dom::element doc;
    if (parser.parse(ln.data(), ln.size(), false).get(doc) != simdjson::SUCCESS) {
      w.lineFailed();
      return std::nullopt;
    }
    w.skip(ln.size());
    return record(n, doc);
  }

  // The record step for a parsed value.
  resk::Status record(std::int64_t n, simdjson::dom::element doc) {
    const auto type = doc.type();
    if (type == simdjson::dom::element_type::NULL_VALUE) {
      return resk::Fail(label(kind, n) + ": missing " + quote(feed.IDColumn));
    }
    if (type != simdjson::dom::element_type::OBJECT) {
      return decodeError(n, std::string("cannot decode ") + typeWord(type) + " into an object");
    }
    const simdjson::dom::object obj = doc.get_object().value_unsafe();

    simdjson::dom::element idv;
    bool found = false;
    for (simdjson::dom::key_value_pair kv : obj) {
      if (kv.key == feed.IDColumn) {  // the last occurrence wins, as for any key
        idv = kv.value;
        found = true;
      }
    }
    if (!found || idv.is_null()) {
      return resk::Fail(label(kind, n) + ": missing " + quote(feed.IDColumn));
    }
    std::string numID;
    std::string_view id;
    switch (idv.type()) {
      case simdjson::dom::element_type::STRING:
        id = idv.get_string().value_unsafe();
        break;
      case simdjson::dom::element_type::INT64:
      case simdjson::dom::element_type::UINT64:
      case simdjson::dom::element_type::DOUBLE: {
        numID = plainFloat(idv.get_double().value_unsafe());
        id = numID;
        break;
      }
      default:
        return resk::Fail(label(kind, n) + ": " + quote(feed.IDColumn) +
                          " must be a string or number");
    }
    const ToItemOpts opts{feed.IDColumn, true};
    return finishRecord(kind, n, id, out, row, [&](resk::Row& r) { return schema.toRow(obj, r, opts); });
  }

  std::unexpected<resk::Error> decodeError(std::int64_t n, std::string_view msg) const {
    return std::unexpected(resk::Error(label(kind, n) + ": " + std::string(msg)));
  }
};

resk::Result<itemBatch> parseJSON(byteStream& in, const FeedConfig& feed, itemBatch batch) {
  jsonWindow w(in);
  if (!w.skipSpace() || w.peek() != '[') return resk::Fail("json feed must be an array of objects");
  w.advance();
  jsonRecords recs(feed, std::move(batch), "json record");
  for (std::int64_t n = 1;; ++n) {
    if (!w.skipSpace() || w.peek() == ']' || w.peek() == '}') break;
    if (n > 1) {
      if (w.peek() != ',') {
        return recs.decodeError(n, std::string("invalid character ") + quote(std::string(1, w.peek())) +
                                       " after array element");
      }
      w.advance();
      if (!w.skipSpace()) {
        if (w.err()) return std::unexpected(w.err()->Wrap(label("json record", n)));
        return recs.decodeError(n, "unexpected EOF");
      }
    }
    if (auto st = recs.addLine(w, n, true)) {
      if (!*st) return std::unexpected(st->error());
      continue;
    }
    auto text = w.value();
    if (!text) return std::unexpected(text.error().Wrap(label("json record", n)));
    if (auto st = recs.add(n, *text); !st) return std::unexpected(st.error());
  }
  // The closing bracket.
  if (!w.skipSpace()) {
    if (w.err()) return std::unexpected(w.err()->Wrap("json feed"));
    return resk::Fail("json feed: unexpected EOF");
  }
  if (w.peek() != ']') {
    return resk::Fail("json feed: invalid character " + quote(std::string(1, w.peek())) +
                      " looking for end of array");
  }
  return std::move(recs.out);
}

resk::Result<itemBatch> parseNDJSON(byteStream& in, const FeedConfig& feed, itemBatch batch) {
  jsonWindow w(in);
  jsonRecords recs(feed, std::move(batch), "ndjson record");
  for (std::int64_t n = 1;; ++n) {
    if (!w.skipSpace()) {
      if (w.err()) return std::unexpected(w.err()->Wrap(label("ndjson record", n)));
      break;
    }
    if (auto st = recs.addLine(w, n, false)) {
      if (!*st) return std::unexpected(st->error());
      continue;
    }
    auto text = w.value();
    if (!text) return std::unexpected(text.error().Wrap(label("ndjson record", n)));
    if (auto st = recs.add(n, *text); !st) return std::unexpected(st.error());
  }
  return std::move(recs.out);
}

}  // namespace

resk::Result<itemBatch> ParseFeed(byteStream& in, const FeedConfig& feed,
                                  std::shared_ptr<const Schema> schema) {
  byteStream src;
  src.read = in.read;
  byteStream limited = capped(std::move(src), feed.MaxBytes);
  resk::Result<itemBatch> out = resk::Fail("unknown feed format " + quote(feed.Format));
  if (feed.Format == "csv") {
    out = parseCSV(limited, feed, std::move(schema));
  } else if (feed.Format == "json" || feed.Format == "ndjson") {
    auto batch = itemBatch::New(std::move(schema));
    if (!batch) return batch;
    out = feed.Format == "json" ? parseJSON(limited, feed, std::move(*batch))
                                : parseNDJSON(limited, feed, std::move(*batch));
  }
  if (out) out->seal();
  return out;
}

}  // namespace orinthd
