#include "resk/parallel.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "resk/bigalloc.hpp"

namespace resk {
namespace {

// Buffers kept for reuse by later queries.
constexpr std::size_t kPoolKeep = 4;
std::mutex poolMu;
// guarded by poolMu
std::vector<std::pair<slotBuffer::memory, std::size_t>>& pool() {
  static auto* p = new std::vector<std::pair<slotBuffer::memory, std::size_t>>();
  return *p;
}

// Worker threads kept parked between builds, so that a build does not pay
// for creating threads (and their first touch of stack and scratch). One
// build uses the crew at a time; a concurrent build makes its own threads.
class crew {
 public:
  // The most parked workers kept; builds with more chunks make their own.
  static constexpr int kMaxWorkers = 16;

  // Runs job(k) for k in [1, n) on parked workers and job(0) on the caller,
  // and returns once all have returned. False, without running anything,
  // when another build holds the crew or n is too large.
  bool run(int n, const std::function<void(int)>& job) {
    if (n - 1 > kMaxWorkers) return false;
    std::unique_lock busy(runMu_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    {
      std::lock_guard lk(mu_);
      while (started_ < n - 1) {
        ++started_;
        std::thread([this, k = started_, seen = gen_] { work(k, seen); }).detach();
      }
      job_ = &job;
      want_ = n - 1;
      pending_ = n - 1;
      ++gen_;
    }
    wake_.notify_all();
    // The workers use job and what it refers to: a failure of the caller's
    // chunk leaves only once they are done.
    std::exception_ptr failed;
    try {
      job(0);
    } catch (...) {
      failed = std::current_exception();
    }
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return pending_ == 0; });
    job_ = nullptr;
    if (failed) std::rethrow_exception(failed);
    return true;
  }

 private:
  // Worker k (from 1) takes chunk k of every build that has one.
  void work(int k, std::uint64_t seen) {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return gen_ != seen; });
      seen = gen_;
      if (k > want_) continue;
      const std::function<void(int)>* job = job_;
      lk.unlock();
      (*job)(k);
      lk.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex runMu_;  // held by the build using the crew
  std::mutex mu_;
  std::condition_variable wake_, done_;
  // guarded by mu_
  std::uint64_t gen_ = 0;  // bumped for every build
  const std::function<void(int)>* job_ = nullptr;
  int want_ = 0;     // workers taking part in the current build
  int pending_ = 0;  // of those, the ones not yet finished
  int started_ = 0;  // workers created
};

crew& theCrew() {
  // Never destroyed: parked workers may outlive static destruction.
  static auto* c = new crew();
  return *c;
}

}  // namespace

void runChunks(int n, const std::function<void(int)>& job) {
  if (n == 1) {
    job(0);
    return;
  }
  if (theCrew().run(n, job)) return;
  // Another build holds the crew, so the processors are busy already: more
  // threads would only add their start-up and hand-offs.
  for (int k = 0; k < n; ++k) job(k);
}

int chunkCount(std::int64_t S, int chunks) {
  int n = chunks;
  if (n <= 0) {
    // A system call: small catalogs, most of the queries, do without it.
    n = S < kParallelSlots ? 1 : processorCount();
  }
  return static_cast<int>(std::min<std::int64_t>(n, S));
}

slotBuffer::slotBuffer(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(poolMu);
    auto& p = pool();
    // The smallest kept buffer that fits.
    std::size_t best = p.size();
    for (std::size_t k = 0; k < p.size(); ++k)
      if (p[k].second >= n && (best == p.size() || p[k].second < p[best].second)) best = k;
    if (best != p.size()) {
      p_ = std::move(p[best].first);
      cap_ = p[best].second;
      p.erase(p.begin() + static_cast<std::ptrdiff_t>(best));
      return;
    }
  }
  cap_ = n + n / 8;
  // Large buffers on huge pages: the groups' items are written all over the
  // arena, which on 4 KiB pages misses the TLB at nearly every store.
  const std::size_t bytes = cap_ * sizeof(std::int32_t);
  std::byte* raw = bytes >= kBigBytes ? static_cast<std::byte*>(mapBig(bytes)) : new std::byte[bytes];
  p_ = memory(raw, slotRelease{bytes});
}

void slotRelease::operator()(std::byte* p) const noexcept {
  if (bytes >= kBigBytes) unmapBig(p, bytes);
  else delete[] p;
}

slotBuffer& slotBuffer::operator=(slotBuffer&& o) noexcept {
  if (this != &o) {
    slotBuffer tmp(std::move(*this));
    p_ = std::move(o.p_);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

slotBuffer::~slotBuffer() {
  if (!p_) return;
  std::lock_guard lk(poolMu);
  auto& p = pool();
  if (p.size() < kPoolKeep) {
    p.emplace_back(std::move(p_), cap_);
    return;
  }
  // Keep the larger buffers: they are the expensive ones to fault in.
  auto smallest = std::min_element(p.begin(), p.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
  if (smallest->second < cap_) *smallest = {std::move(p_), cap_};
}

}  // namespace resk
