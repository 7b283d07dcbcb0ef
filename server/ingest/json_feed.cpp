// JSON array and NDJSON feed formats: a window over the stream finds each
// value's bytes and hands each one alone to simdjson.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "server/base/format.hpp"
#include "server/base/jsondecode.hpp"
#include "server/base/jsonscan.hpp"
#include "server/base/text.hpp"
#include "server/ingest/records.hpp"

namespace orinthd {
namespace {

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
    const std::size_t got = readSome(in_, buf_.get() + end_, cap_ - end_, eof_, err_);
    end_ += got;
    return got > 0;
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

// A record's cells as the schema converts them, built in the writer's block.
struct blockCells {
  rowBlock& block;
  void Num(std::size_t col, double x) { block.num(col, x); }
  void Text(std::size_t col, std::string_view s) { block.text(col, s); }
  void Set(std::size_t col) { block.set(col); }
  void Member(std::string_view s) { block.member(s); }
};

// Parses one value cut from the window and runs the record step on it.
// Decoding errors carry the record label; so do the record step's.
struct jsonRecords {
  jsonRecords(const FeedConfig& f, itemBatch batch, std::string_view k)
      : feed(f), schema(*batch.schema), kind(k), out(std::move(batch)), writer(out) {}

  const FeedConfig& feed;
  const Schema& schema;
  std::string_view kind;  // "json record" or "ndjson record"
  simdjson::dom::parser parser;
  itemBatch out;
  batchWriter writer;  // into out
  ObjectValues values;  // of the record at hand

  // The batch once every record is in.
  itemBatch done() {
    writer.finish();
    return std::move(out);
  }

  resk::Status add(std::int64_t n, std::string_view text) {
    simdjson::dom::element doc;
    const bool negativeZero = mayHoldNegativeZero(text);
    auto code = negativeZero ? simdjson::NUMBER_ERROR : parser.parse(text.data(), text.size(), false).get(doc);
    std::string widened;
    if (code == simdjson::NUMBER_ERROR) {
      // Integers beyond 64 bits are numbers like any other to a feed, and
      // -0 is the double -0.
      widened = widenNumbers(text, /*markBeyondRange=*/false);
      if (negativeZero) signNegativeZeros(widened);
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
    // A line with -0 in it goes the way of add, which keeps the sign.
    if (ln.empty() || mayHoldNegativeZero(ln)) return std::nullopt;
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
      return decodeError(n, "cannot decode " + std::string(jsonTypeName(doc)) + " into an object");
    }
    const simdjson::dom::object obj = doc.get_object().value_unsafe();
    // One pass over the members finds the id and the attributes' values
    // (feeds ignore other keys, so nothing is refused here).
    const ToItemOpts opts{feed.IDColumn, true};
    (void)schema.gather(obj, values, opts);
    if (!values.skipped || values.skipped->is_null()) {
      return resk::Fail(label(kind, n) + ": missing " + quote(feed.IDColumn));
    }
    const simdjson::dom::element idv = *values.skipped;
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
    if (auto ok = trimID(id); !ok) return std::unexpected(ok.error().Wrap(label(kind, n)));
    // The cells go straight into the writer's block; a refused record fails
    // the whole feed, so its half-built row is never stored.
    blockCells cells{writer.start(id)};
    if (auto st = schema.convert(values, cells); !st)
      return std::unexpected(st.error().Wrap(label(kind, n) + " (id " + quote(id) + ")"));
    writer.added();
    return {};
  }

  std::unexpected<resk::Error> decodeError(std::int64_t n, std::string_view msg) const {
    return std::unexpected(resk::Error(label(kind, n) + ": " + std::string(msg)));
  }
};

}  // namespace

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
  return recs.done();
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
  return recs.done();
}

}  // namespace orinthd
