// A streaming RFC 4180 CSV reader and the CSV feed format over it.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/base/format.hpp"
#include "server/base/text.hpp"
#include "server/ingest/records.hpp"

namespace orinthd {
namespace {

// The first byte of [p, e) equal to a, b or c, or e.
const char* firstOf(const char* p, const char* e, char a, char b, char c) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: fields are mostly long runs of plain bytes.
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc));
    const int m = _mm_movemask_epi8(hit);
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  while (p < e && *p != a && *p != b && *p != c) ++p;
  return p;
}

// Where an unquoted field's text stops: a comma, a line feed or a quote.
const char* unquotedStop(const char* p, const char* e) { return firstOf(p, e, ',', '\n', '"'); }
// Where a quoted field's plain text stops: a quote or a line feed.
const char* quotedStop(const char* p, const char* e) { return firstOf(p, e, '"', '\n', '"'); }

// A strict RFC 4180 reader over 64 KiB blocks. Each record's fields are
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
      if (plainRecord(blank)) {
        if (blank) continue;
        if (auto st = counted(); !st) return std::unexpected(st.error());
        return true;
      }
      text_ = nullptr;
      ends_.clear();
      auto got = record(blank);
      if (!got) return got;
      if (!*got) return false;
      if (blank) continue;
      if (auto st = counted(); !st) return std::unexpected(st.error());
      return true;
    }
  }

  // Before the first record: skips a UTF-8 byte order mark that opens the
  // document, so that a quoted first header field is read as quoted.
  void skipByteOrderMark() {
    while (end_ < 3 && !eof_) {
      const std::size_t got = readSome(in_, buf_.data() + end_, kBlock - end_, eof_, err_);
      if (got == 0) break;
      end_ += got;
    }
    if (end_ >= 3 && std::string_view(buf_.data(), 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  // Valid until the next call of next.
  [[nodiscard]] std::string_view field(std::size_t i) const {
    // In the buffer, fields keep the commas between them, and a quoted
    // field its quotes.
    if (text_ != nullptr) {
      const std::size_t b = i == 0 ? 0 : ends_[i - 1] + 1;
      if (b < ends_[i] && text_[b] == '"') return {text_ + b + 1, ends_[i] - b - 2};
      return {text_ + b, ends_[i] - b};
    }
    const std::size_t b = i == 0 ? 0 : ends_[i - 1];
    return {data_.data() + b, ends_[i] - b};
  }

 private:
  // Reads of 64 KiB: a file source costs a system call per read.
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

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
    end_ = readSome(in_, buf_.data(), kBlock, eof_, err_);
    return end_ > 0;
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

  // After the first record every record must have as many fields as it had.
  resk::Status counted() {
    if (want_ == 0) {
      want_ = ends_.size();
    } else if (ends_.size() != want_) {
      return resk::Fail("record on line " + std::to_string(recordLine_) + ": wrong number of fields");
    }
    return {};
  }

  // The usual record: whole in the buffer, each field either free of
  // quotes or quoted whole with no quote or line feed inside. Its fields are
  // left where they are, in the buffer (text_), and the record is consumed;
  // false, with nothing consumed, for any other.
  bool plainRecord(bool& blank) {
    const char* p = buf_.data() + pos_;
    const char* e = buf_.data() + end_;
    const char* q = p;
    quotes_.clear();
#if defined(__SSE2__)
    // Sixteen bytes at a time; the buffer has room past its end for the last load.
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('"');
    auto positions = [&](unsigned bits, std::vector<std::size_t>& out) {
      for (; bits != 0; bits &= bits - 1)
        out.push_back(static_cast<std::size_t>(q - p) + static_cast<std::size_t>(std::countr_zero(bits)));
    };
    for (; q < e; q += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const auto left = static_cast<std::size_t>(e - q);
      const unsigned valid = left >= 16 ? 0xffffu : (1u << left) - 1;
      const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))) & valid;
      const unsigned before = stop != 0 ? (stop & -stop) - 1 : valid;  // the bytes of this record
      positions(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma))) & before, ends_);
      positions(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))) & before, quotes_);
      if (stop != 0) {
        q += std::countr_zero(stop);
        break;
      }
    }
#else
    for (; q < e && *q != '\n'; ++q) {
      if (*q == '"') quotes_.push_back(static_cast<std::size_t>(q - p));
      if (*q == ',') ends_.push_back(static_cast<std::size_t>(q - p));
    }
#endif
    if (q >= e) return false;
    std::size_t last = static_cast<std::size_t>(q - p);
    if (last > (ends_.empty() ? 0 : ends_.back() + 1) && q[-1] == '\r') --last;
    ends_.push_back(last);
    if (!quotes_.empty() && !wholeQuoted()) return false;
    text_ = p;
    blank = ends_.size() == 1 && last == 0;
    pos_ = static_cast<std::size_t>(q + 1 - buf_.data());
    newline();
    return true;
  }

  // Whether the quotes of a record read by plainRecord come in pairs that
  // each enclose one whole field: an opening quote first in its field, the
  // closing one last, and no comma between them.
  [[nodiscard]] bool wholeQuoted() const {
    if (quotes_.size() % 2 != 0) return false;
    std::size_t f = 0;  // the field of the pair at hand
    for (std::size_t k = 0; k < quotes_.size(); k += 2) {
      const std::size_t open = quotes_[k], close = quotes_[k + 1];
      while (ends_[f] < open) ++f;
      const std::size_t start = f == 0 ? 0 : ends_[f - 1] + 1;
      if (open != start || close + 1 != ends_[f]) return false;
    }
    return true;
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
  std::vector<char> buf_ = std::vector<char>(kBlock + 16);
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t base_ = 0;       // document offset of buf_[0]
  std::uint64_t lineStart_ = 0;  // document offset of the current line's first byte
  std::int64_t line_ = 1;        // physical line of the next byte
  std::int64_t recordLine_ = 1;  // physical line where the current record began
  bool eof_ = false;
  std::optional<resk::Error> err_;
  std::string data_;
  const char* text_ = nullptr;  // the fields' bytes when not data_
  std::vector<std::size_t> ends_;
  std::vector<std::size_t> quotes_;  // of the record plainRecord reads
  std::size_t want_ = 0;  // fields per record; 0 until the first record
};

}  // namespace

resk::Result<itemBatch> parseCSV(byteStream& in, const FeedConfig& feed, itemBatch batch) {
  const std::shared_ptr<const Schema> schema = batch.schema;
  csvReader rd(in);
  rd.skipByteOrderMark();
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

  batchWriter out(batch);
  // The cells of a record, built in place in the writer's block: empty
  // fields are nothing; numbers are parsed, text is the field itself, and a
  // set's members are the non-empty trimmed parts between separators. A
  // field that is not a number fails at once; a number out of range is an
  // attribute error reported after the id check.
  std::string outOfRange;
  auto fill = [&](rowBlock& b) -> resk::Status {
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
          b.num(k, *num);
          break;
        }
        case resk::KindText:
          b.text(k, f);
          break;
        case resk::KindSet: {
          b.set(k);
          std::string_view rest = f;
          for (;;) {
            const std::size_t at = rest.find(sep);
            const std::string_view part = trimSpace(at == std::string_view::npos ? rest : rest.substr(0, at));
            if (!part.empty()) b.member(part);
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
    // A refused record fails the whole feed, so its half-built row is never stored.
    const std::string_view id = rd.field(idCol);
    if (auto st = fill(out.start(id)); !st) return std::unexpected(st.error().Wrap(label("csv line", n)));
    if (auto ok = trimID(id); !ok) return std::unexpected(ok.error().Wrap(label("csv line", n)));
    if (!outOfRange.empty())
      return std::unexpected(resk::Error(outOfRange).Wrap(label("csv line", n) + " (id " + quote(id) + ")"));
    out.added();
  }
  out.finish();
  return batch;
}

}  // namespace orinthd
