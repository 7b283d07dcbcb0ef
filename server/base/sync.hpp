#pragma once

// Locks with the thread-safety attributes that Clang's -Wthread-safety
// checks (they expand to nothing on other compilers), and the guards that
// take them. Fields say which lock guards them with GUARDED_BY; functions
// say which lock they need with REQUIRES or must not hold with EXCLUDES.

#include <pthread.h>

#include <mutex>

#if defined(__clang__)
#define ORINTHD_TSA(x) __attribute__((x))
#else
#define ORINTHD_TSA(x)
#endif

#define CAPABILITY(x) ORINTHD_TSA(capability(x))
#define SCOPED_CAPABILITY ORINTHD_TSA(scoped_lockable)
#define GUARDED_BY(x) ORINTHD_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORINTHD_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORINTHD_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORINTHD_TSA(acquired_after(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORINTHD_TSA(lock_returned(x))
#define REQUIRES(...) ORINTHD_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORINTHD_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORINTHD_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORINTHD_TSA(acquire_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORINTHD_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORINTHD_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORINTHD_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORINTHD_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) ORINTHD_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ORINTHD_TSA(no_thread_safety_analysis)

namespace orinthd {

// A plain mutual-exclusion lock (std::mutex with the attributes).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// A readers-writer lock in which a waiting writer keeps new readers out, so
// a stream of readers cannot hold off a write. (std::shared_mutex on glibc
// prefers readers.) Meets the Lockable and SharedLockable requirements.
class CAPABILITY("mutex") RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  // Takes the lock shared unless a writer holds it or waits for it.
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);
  void unlock_shared() RELEASE_SHARED();

 private:
  pthread_rwlock_t rw_;
};

// Holds m exclusively for the guard's scope.
template <class M>
class SCOPED_CAPABILITY lockGuard {
 public:
  explicit lockGuard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~lockGuard() RELEASE() { m_.unlock(); }
  lockGuard(const lockGuard&) = delete;
  lockGuard& operator=(const lockGuard&) = delete;

 private:
  M& m_;
};

// Holds m shared for the guard's scope.
class SCOPED_CAPABILITY readGuard {
 public:
  explicit readGuard(RWMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~readGuard() RELEASE() { m_.unlock_shared(); }
  readGuard(const readGuard&) = delete;
  readGuard& operator=(const readGuard&) = delete;

 private:
  RWMutex& m_;
};

}  // namespace orinthd
