/*
 * Turns schemas and item batches into journal payload bytes and back. The put functions append to
 * a string, and cursor reads the same pieces in the same order, so a change to one side needs the
 * matching change to the other. An items payload holds the stale rule, the schema, the item count,
 * then per item its id and one tagged cell per column. Decoding must use up the payload exactly; a
 * short read, an unknown tag or leftover bytes give the damaged error.
 */
#include "server/catalog/oplog.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "server/catalog/registry.hpp"

namespace orinthd {

const resk::Error ErrJournalUnavailable = resk::Error::Sentinel("the journal cannot commit the write");

namespace {

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02 in hex, and values below 128 take one byte.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putStr(std::string& out, std::string_view s) {
  putVarint(out, s.size());
  out.append(s);
}

// Stores the bit pattern, so negative zero and NaN survive. Shifting out the low byte first makes
// the order independent of the machine.
void putDouble(std::string& out, double d) {
  const auto u = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(u >> (8 * i)));
}

// A reader over a payload; the first short read makes every later one fail.
struct cursor {
  std::string_view in;
  // No read resets this, so a caller may make several reads and check once.
  bool bad = false;

  std::uint64_t varint() {
    std::uint64_t v = 0;
    // Allows ten bytes, shifts 0 to 63. Running out of input or a tenth byte that still announces
    // more ends in bad.
    for (int shift = 0; shift < 64; shift += 7) {
      if (in.empty()) break;
      const auto b = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    bad = true;
    return 0;
  }
  // The view points into the payload, so it lasts no longer than the payload does.
  std::string_view str() {
    const std::uint64_t n = varint();
    // Checked first because substr would quietly shorten a string that runs past the end.
    if (bad || n > in.size()) {
      bad = true;
      return {};
    }
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
  double num() {
    if (in.size() < 8) {
      bad = true;
      return 0;
    }
    std::uint64_t u = 0;
    // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and overwrite
    // the higher bits.
    for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(8);
    return std::bit_cast<double>(u);
  }
  std::uint8_t byte() {
    if (in.empty()) {
      bad = true;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
};

resk::Error damaged() { return resk::Error("journal record is damaged"); }

void putSchema(std::string& out, const Schema& s) {
  putVarint(out, s.Attributes.size());
  for (const AttrDef& a : s.Attributes) {
    putStr(out, a.Name);
    putStr(out, a.Kind);
  }
}

bool readSchema(cursor& c, Schema& s) {
  const std::uint64_t n = c.varint();
  // An attribute takes at least two bytes, so a count above the bytes left is damage and is
  // refused before the loop.
  if (c.bad || n > c.in.size()) return false;
  for (std::uint64_t i = 0; i < n && !c.bad; ++i) {
    AttrDef a;
    a.Name = std::string(c.str());
    a.Kind = std::string(c.str());
    s.Attributes.push_back(std::move(a));
  }
  return !c.bad;
}

// Cell tags.
constexpr std::uint8_t kNothing = 0, kNum = 1, kText = 2, kSet = 3;

}  // namespace

std::string encodeSchema(const Schema& s) {
  std::string out;
  putSchema(out, s);
  return out;
}

resk::Result<Schema> decodeSchema(std::string_view payload) {
  cursor c{payload};
  Schema s;
  if (!readSchema(c, s) || !c.in.empty()) return std::unexpected(damaged());
  return s;
}

std::string encodeItems(const itemBatch& items, staleBatch stale) {
  std::string out;
  // Goes through the streaming form, so both give the same bytes.
  encodeItems(items, stale, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

void encodeItems(const itemBatch& items, staleBatch stale, const std::function<void(std::string_view)>& sink) {
  constexpr std::size_t kPiece = 64 << 10;
  std::string out;
  out.reserve(kPiece + 4096);
  out.push_back(static_cast<char>(stale));
  putSchema(out, *items.schema);
  const resk::Catalog& cat = items.built.cat;
  const std::size_t n = items.size();
  putVarint(out, n);
  resk::Row row;
  for (std::size_t k = 0; k < n; ++k) {
    // Tested between items only, so a piece ends at an item's end and may pass kPiece by that
    // item's size. The view given to sink is good only during the call, as out is then reused.
    if (out.size() >= kPiece) {
      sink(out);
      out.clear();
    }
    putStr(out, items.built.ids[k]);
    cat.ReadRow(static_cast<std::int64_t>(k), row);
    for (std::size_t col = 0; col < row.Columns(); ++col) {
      if (!row.Present(col)) {
        // A missing cell is its tag alone; empty text is a tag and a zero length, so the two
        // decode differently.
        out.push_back(static_cast<char>(kNothing));
        continue;
      }
      switch (row.KindOf(col)) {
        case resk::KindNumeric:
          out.push_back(static_cast<char>(kNum));
          putDouble(out, row.NumOf(col));
          break;
        case resk::KindText:
          out.push_back(static_cast<char>(kText));
          putStr(out, row.TextOf(col));
          break;
        case resk::KindSet: {
          out.push_back(static_cast<char>(kSet));
          const auto members = row.MembersOf(col);
          putVarint(out, members.size());
          for (std::string_view m : members) putStr(out, m);
          break;
        }
      }
    }
  }
  if (!out.empty()) sink(out);
}

resk::Result<decodedItems> decodeItems(std::string_view payload) {
  cursor c{payload};
  const std::uint8_t stale = c.byte();
  if (c.bad || stale > static_cast<std::uint8_t>(staleBatch::refuse)) return std::unexpected(damaged());
  Schema s;
  if (!readSchema(c, s)) return std::unexpected(damaged());
  // Taken now because s is moved into the batch next.
  const std::size_t cols = s.Attributes.size();
  auto batch = itemBatch::New(std::make_shared<const Schema>(std::move(s)));
  if (!batch) return std::unexpected(batch.error());
  const std::uint64_t n = c.varint();
  if (c.bad || n > c.in.size()) return std::unexpected(damaged());
  resk::Row row(cols);
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::string_view id = c.str();
    row.Reset(cols);
    for (std::size_t col = 0; col < cols && !c.bad; ++col) {
      switch (c.byte()) {
        case kNothing: break;
        case kNum: row.Num(col, c.num()); break;
        case kText: row.Text(col, c.str()); break;
        case kSet: {
          // Opens the set before its members are read, so a set with none is still recorded as
          // present.
          row.Set(col);
          const std::uint64_t m = c.varint();
          if (m > c.in.size()) c.bad = true;
          for (std::uint64_t i = 0; i < m && !c.bad; ++i) row.Member(c.str());
          break;
        }
        default: c.bad = true;
      }
    }
    // Checked before put, so a half-read row never enters the batch.
    if (c.bad) return std::unexpected(damaged());
    if (auto st = batch->put(id, row); !st) return std::unexpected(st.error());
  }
  if (!c.in.empty()) return std::unexpected(damaged());
  batch->seal();
  return decodedItems{.stale = static_cast<staleBatch>(stale), .items = std::move(*batch)};
}

}  // namespace orinthd
