#include "resk/platform.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <thread>

// The one guard for calls that only Linux with glibc has; everything else
// here is POSIX or standard C++.
#if defined(__linux__) && defined(__GLIBC__) && !defined(RESK_PORTABLE)
#define RESK_LINUX_GLIBC 1
#include <malloc.h>
#include <sched.h>
#else
#define RESK_LINUX_GLIBC 0
#endif

namespace resk {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n) { return (n + kHuge - 1) & ~(kHuge - 1); }

}  // namespace

void* mapBig(std::size_t bytes, bool huge) {
  const std::size_t len = roundUp(bytes);
  // Map one huge page more than needed and trim to a 2 MiB boundary, so that
  // the whole array can be backed by huge pages.
  void* raw = ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + len + kHuge;
  if (end > aligned + len) ::munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
  void* p = reinterpret_cast<void*>(aligned);
  if (huge) adviseHuge(p, len);
  return p;
}

void adviseHuge([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#if RESK_LINUX_GLIBC
  // Advice only: without huge pages the mapping works all the same.
  (void)::madvise(p, roundUp(bytes), MADV_HUGEPAGE);
#endif
}

void unmapBig(void* p, std::size_t bytes) noexcept { ::munmap(p, roundUp(bytes)); }

void keepFreedMemory() noexcept {
#if RESK_LINUX_GLIBC
  // Blocks below the mapping threshold come from the heap, and the heap's
  // free top goes back to the kernel only beyond the trim threshold. (Left
  // alone, the mapping threshold only rises to the largest block freed so
  // far, and the trim threshold to twice that.)
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void releaseFreedMemory() noexcept {
#if RESK_LINUX_GLIBC
  (void)::malloc_trim(0);
#endif
}

int processorCount() {
#if RESK_LINUX_GLIBC
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace resk
