// A streaming RFC 4180 CSV reader and the CSV feed format over it.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  std::vector<char> buf_ = std::vector<char>(kBlock);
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

}  // namespace

resk::Result<itemBatch> parseCSV(byteStream& in, const FeedConfig& feed, itemBatch batch) {
  const std::shared_ptr<const Schema> schema = batch.schema;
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

  batchWriter out(batch);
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
    auto st = finishRecord("csv line", n, rd.field(idCol), out, row, [&](resk::Row&) -> resk::Status {
      if (!outOfRange.empty()) return resk::Fail(outOfRange);
      return {};
    });
    if (!st) return std::unexpected(st.error());
  }
  out.finish();
  return batch;
}

}  // namespace orinthd
