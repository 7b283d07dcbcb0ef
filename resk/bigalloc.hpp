#pragma once

// Arrays that grow to many megabytes (catalog columns, id tables) get
// mappings of their own with transparent huge pages requested: filling a
// fresh array then costs one page fault per 2 MiB instead of one per 4 KiB,
// and a scan over it misses the TLB far less. Smaller arrays come from the
// heap as usual.

#include <cstddef>
#include <vector>

namespace resk {

// Arrays of at least this many bytes are mapped on their own.
inline constexpr std::size_t kBigBytes = std::size_t{4} << 20;

// Memory for bytes (>= kBigBytes), aligned to 2 MiB; throws std::bad_alloc.
void* mapBig(std::size_t bytes);
void unmapBig(void* p, std::size_t bytes) noexcept;

template <class T>
struct bigAllocator {
  using value_type = T;

  bigAllocator() = default;
  template <class U>
  bigAllocator(const bigAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kBigBytes) return static_cast<T*>(mapBig(bytes));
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

}  // namespace resk
