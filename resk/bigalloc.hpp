#pragma once

// Arrays that grow to many megabytes (catalog columns, id tables) get
// mappings of their own with transparent huge pages requested: filling a
// fresh array then costs one page fault per 2 MiB instead of one per 4 KiB,
// and a scan over it misses the TLB far less. Smaller arrays come from the
// heap as usual.

#include <cstddef>
#include <memory>
#include <vector>

#include "resk/platform.hpp"

namespace resk {

// Arrays of at least this many bytes are mapped on their own.
inline constexpr std::size_t kBigBytes = std::size_t{4} << 20;

template <class T>
struct bigAllocator {
  using value_type = T;

  bigAllocator() = default;
  template <class U>
  bigAllocator(const bigAllocator<U>&) noexcept {}

  // Without huge pages at first: an array is filled once, and a fresh huge
  // page can take far longer to fault in than its 512 small ones (1.2 s for
  // 256 MiB against 0.15 s on our shared hosts, where the kernel must first
  // find or compact the 2 MiB runs). Owners that keep an array once filled
  // ask for them then (Catalog::Settle).
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kBigBytes) return static_cast<T*>(mapBig(bytes, /*huge=*/false));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kBigBytes) {
      unmapBig(p, bytes);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  friend bool operator==(const bigAllocator&, const bigAllocator&) { return true; }
};

template <class T>
using bigVector = std::vector<T, bigAllocator<T>>;

// adviseHuge over a bigVector's array, when it has a mapping of its own.
template <class T>
void adviseHuge(bigVector<T>& v) noexcept {
  const std::size_t bytes = v.capacity() * sizeof(T);
  if (bytes >= kBigBytes) adviseHuge(v.data(), bytes);
}

}  // namespace resk
