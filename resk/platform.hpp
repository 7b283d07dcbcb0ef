#pragma once

// The engine's calls to the operating system and the C library beyond the
// standard ones: large mappings, huge-page advice, the heap's thresholds and
// the processors this process may run on. The Linux/glibc calls among them
// sit behind one guard in platform.cpp, with a plain fallback for other
// systems and for the portable build (RESK_PORTABLE).

#include <cstddef>

namespace resk {

// Memory for bytes (>= kBigBytes), aligned to 2 MiB; throws std::bad_alloc.
// huge asks for huge pages at once; otherwise adviseHuge may ask later.
void* mapBig(std::size_t bytes, bool huge = true);
void unmapBig(void* p, std::size_t bytes) noexcept;
// Asks for huge pages over a mapBig mapping of bytes at p (advice only).
void adviseHuge(void* p, std::size_t bytes) noexcept;

// Lets the heap keep freed blocks of up to 32 MiB for reuse instead of
// handing each back to the kernel: an explain's scratch (group tables,
// search tables, some megabytes) is otherwise mapped afresh and faulted in
// page by page on every request, which for a wide query costs a fifth of
// its time. Called once at process start, before any thread.
void keepFreedMemory() noexcept;
// Hands the heap's free memory back to the kernel: for after a bulk load,
// whose parsing buffers would otherwise stay resident.
void releaseFreedMemory() noexcept;

// The processors this process may run on.
int processorCount();

}  // namespace resk
