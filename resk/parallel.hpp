#pragma once

// The engine's ground floor for work over many slots: the parked worker
// crew that runs chunks of a job at the same time, the choice of how many
// chunks, and the pool of slot-sized buffers that repeated queries reuse.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "resk/platform.hpp"

namespace resk {

// Catalogs with at least this many slots are grouped in parallel.
inline constexpr std::int64_t kParallelSlots = 65'536;

// Runs job(k) for k in [0, n) at the same time on the parked worker threads
// when they are free, else one after another on the caller; returns when all
// are done.
void runChunks(int n, const std::function<void(int)>& job);
// The number of parallel chunks for S slots: chunks when positive, else one
// per processor for a catalog of kParallelSlots or more, else 1.
int chunkCount(std::int64_t S, int chunks);

// Frees a slot buffer's memory of bytes bytes, however it was allocated.
struct slotRelease {
  std::size_t bytes = 0;
  void operator()(std::byte* p) const noexcept;
};

// A buffer of n int32 slots (or as many bytes of a narrower type) taken from
// a process-wide pool and given back on destruction, so that repeated
// queries reuse warm pages instead of touching fresh ones.
class slotBuffer {
 public:
  using memory = std::unique_ptr<std::byte[], slotRelease>;

  slotBuffer() = default;
  explicit slotBuffer(std::size_t n);
  slotBuffer(slotBuffer&& o) noexcept : p_(std::move(o.p_)), cap_(std::exchange(o.cap_, 0)) {}
  slotBuffer& operator=(slotBuffer&& o) noexcept;
  ~slotBuffer();
  [[nodiscard]] std::int32_t* data() const { return as<std::int32_t>(); }
  // The storage as an array of T, n * 4 bytes in all (a byte array provides
  // storage for objects of any type, aligned for any of them).
  template <class T>
  [[nodiscard]] T* as() const {
    return reinterpret_cast<T*>(p_.get());
  }

 private:
  memory p_;
  std::size_t cap_ = 0;  // in int32 slots
};

}  // namespace resk
