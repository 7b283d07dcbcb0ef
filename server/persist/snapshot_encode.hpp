#pragma once

// The snapshot format's encoder: one MessagePack map keyed by snapFile's
// field names, written through a buffered descriptor writer from any source
// of a record's parts (a store read in place, or a record as it is).

#include <bit>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

#include "resk/error.hpp"
#include "server/catalog/schema.hpp"
#include "server/persist/snapshot.hpp"
#include "server/persist/fs.hpp"

namespace orinthd {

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
    if (err_ == 0) err_ = writeFull(fd_, p, n);
  }

  int fd_;
  int err_ = 0;
  std::string buf_;
};

using packer = msgpack::packer<fdWriter>;

inline void packStr(packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// Writes the record of version, name, schema and read key with the items of
// src to fd as one MessagePack map keyed by the field names: Version, Name,
// Schema, ReadKeyHash, IDs, Num, Str, Sets and Null, in that order.
template <class Source>
resk::Status encodeRecord(std::int64_t version, std::string_view name, const Schema* schema,
                          std::string_view readKey, const Source& src, int fd,
                          const snapStamp* stamp = nullptr) {
  fdWriter w(fd);
  try {
    packer pk(w);
    pk.pack_map(stamp ? 11 : 9);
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
    if (stamp) {
      packStr(pk, "Revision");
      pk.pack_uint64(stamp->revision);
      packStr(pk, "Epoch");
      pk.pack_uint64(stamp->epoch);
    }
  } catch (const std::exception& e) {
    return resk::Fail(std::string("encode snapshot: ") + e.what());
  }
  return w.finish();
}

}  // namespace orinthd
