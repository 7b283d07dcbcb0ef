/*
 * Keeps the slot words and the character pool in step. New characters go in through append, which
 * returns the packed word for the slot; set and resize first add the bytes they abandon to
 * garbage_, then let collect decide on a rewrite. collect sizes the new pool from garbage_, so
 * that count must stay exact.
 */
#include "server/catalog/idlist.hpp"

#include <algorithm>
#include <cstring>

namespace orinthd {

idList::idList(std::initializer_list<std::string_view> ids) {
  at_.reserve(ids.size());
  for (std::string_view id : ids) push_back(id);
}

std::uint64_t idList::append(std::string_view id) {
  if (id.empty()) return 0;
  const std::size_t off = pool_.size();
  const auto p = reinterpret_cast<std::uintptr_t>(id.data());
  const auto base = reinterpret_cast<std::uintptr_t>(pool_.data());
  if (p >= base && p < base + off) {
    // A view into the pool, which growing may move: copy by offset.
    const std::size_t from = p - base;
    pool_.resize(off + id.size());
    std::memcpy(pool_.data() + off, pool_.data() + from, id.size());
  } else {
    pool_.insert(pool_.end(), id.begin(), id.end());
  }
  // An id of 3 bytes at offset 10 gives 10 << 24 | 3 = 167772163; a length above kMaxBytes would
  // spill into the offset bits.
  return static_cast<std::uint64_t>(off) << kLenBits | id.size();
}

void idList::set(std::size_t s, std::string_view id) {
  garbage_ += at_[s] & kLenMask;
  // Must come before collect, which replaces the pool that id may point into.
  at_[s] = append(id);
  collect();
}

void idList::resize(std::size_t n) {
  for (std::size_t s = n; s < at_.size(); ++s) garbage_ += at_[s] & kLenMask;
  at_.resize(n);
  collect();
}

void idList::reserve(std::size_t n) {
  if (n <= at_.size()) return;
  const std::size_t held = pool_.size() - garbage_;
  if (!at_.empty()) {
    const double mean = static_cast<double>(held) / static_cast<double>(at_.size());
    pool_.reserve(pool_.size() + static_cast<std::size_t>(mean * static_cast<double>(n - at_.size())));
  }
  at_.reserve(n);
}

void idList::collect() {
  // With 100 pool bytes, 60 of them garbage, and 10 slots, 60 > max(40, 10) and the pool is
  // rewritten.
  if (garbage_ <= std::max(pool_.size() - garbage_, at_.size())) return;
  resk::bigVector<char> fresh;
  fresh.reserve(pool_.size() - garbage_);
  for (std::uint64_t& w : at_) {
    const std::size_t len = w & kLenMask;
    if (len == 0) continue;
    const char* p = pool_.data() + (w >> kLenBits);
    w = static_cast<std::uint64_t>(fresh.size()) << kLenBits | len;
    fresh.insert(fresh.end(), p, p + len);
  }
  pool_.swap(fresh);
  garbage_ = 0;
}

bool idList::operator==(const idList& o) const {
  if (size() != o.size()) return false;
  for (std::size_t s = 0; s < size(); ++s) {
    if ((*this)[s] != o[s]) return false;
  }
  return true;
}

}  // namespace orinthd
