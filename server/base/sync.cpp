#include "server/base/sync.hpp"

#include <cstdlib>

namespace orinthd {

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default kind lets new readers pass a waiting writer.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
void RWMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void RWMutex::lock_shared() {
  // EAGAIN (too many readers) cannot be reported through the Lockable
  // interface; retry instead.
  while (pthread_rwlock_rdlock(&rw_) != 0) {
  }
}
bool RWMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RWMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace orinthd
