#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "resk/bigalloc.hpp"

namespace orinthd {

// Item ids by slot ("" for a slot without an item), packed: the characters
// of every id back to back in one pool, and per slot one 64-bit word holding
// its id's offset in the pool (40 bits) and length (24 bits). A million ids
// of ten characters cost 18 MB instead of 32 MB of std::string. The pool
// only grows; an overwritten or cleared id leaves its bytes behind as
// garbage, and the pool is rewritten once the garbage outweighs the ids.
// Views returned are valid until the list next changes.
class idList {
 public:
  static constexpr std::size_t kMaxBytes = (std::size_t{1} << 24) - 1;  // the longest id held

  idList() = default;
  idList(std::initializer_list<std::string_view> ids);

  [[nodiscard]] std::size_t size() const { return at_.size(); }
  [[nodiscard]] bool empty() const { return at_.empty(); }
  // The id in slot s; empty for a slot without an item.
  [[nodiscard]] std::string_view operator[](std::size_t s) const {
    const std::uint64_t w = at_[s];
    return std::string_view(pool_.data() + (w >> kLenBits), w & kLenMask);
  }

  // Appends a slot holding id (at most kMaxBytes).
  void push_back(std::string_view id) { at_.push_back(append(id)); }
  // Puts id (at most kMaxBytes; "" for none) into slot s < size(). id may
  // be a view into this list.
  void set(std::size_t s, std::string_view id);
  void clear(std::size_t s) { set(s, {}); }
  // Makes the list n slots long; new slots hold no item.
  void resize(std::size_t n);
  // Room for n slots without growing, and in the pool for n ids as long on
  // average as those held now.
  void reserve(std::size_t n);
  void swap(idList& o) noexcept {
    at_.swap(o.at_);
    pool_.swap(o.pool_);
    std::swap(garbage_, o.garbage_);
  }

  // Pool bytes in use, garbage included.
  [[nodiscard]] std::size_t poolBytes() const { return pool_.size(); }

  // Same ids in the same slots, however the pools are laid out.
  bool operator==(const idList& o) const;

  struct const_iterator {
    const idList* list;
    std::size_t s;
    std::string_view operator*() const { return (*list)[s]; }
    const_iterator& operator++() {
      ++s;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;
  };
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size()}; }

 private:
  static constexpr unsigned kLenBits = 24;
  static constexpr std::uint64_t kLenMask = (std::uint64_t{1} << kLenBits) - 1;

  // Copies id to the pool's end and returns its slot word.
  std::uint64_t append(std::string_view id);
  // Rewrites the pool with the live ids only, in slot order, once the
  // garbage outweighs both them and the slots: each rewrite then costs no
  // more than the writes that made the garbage.
  void collect();

  resk::bigVector<std::uint64_t> at_;  // per slot: offset << kLenBits | length; 0 for none
  resk::bigVector<char> pool_;         // the ids' characters; garbage included
  std::size_t garbage_ = 0;            // bytes of pool_ no slot refers to
};

}  // namespace orinthd
