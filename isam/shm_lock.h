// The engine's lock object over a numbered named mutex ("ZorMtx%d").
//
// Mutex numbers are handed out in creation order (createShmMutexes), the same order in
// every process, so a ShmLock stored in shared memory names the same mutex in every
// process. A lock is recursive for its holder, who must release it as often as it
// acquired it; holders are identified by kernel thread ids, unique across processes.
// A lock whose holder died while holding it is acquired by the next comer with a clean
// depth.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvik::isam {

// 24 bytes; lives in shared memory (catalog, name table, page cache) or process data.
struct ShmLock {
    std::int32_t mutexNumber;  // 0
    std::int32_t waiters;      // 4: threads blocked in the acquire (interlocked)
    std::int32_t attempts;     // 8: acquires started (interlocked)
    std::int32_t contended;    // 12: acquires that did not get the mutex at once
    std::int32_t holder;       // 16: thread id of the holder, -1 when free
    std::int16_t depth;        // 20: acquisitions by the holder
    std::int16_t reserved;     // 22
};

static_assert(sizeof(ShmLock) == 24);
static_assert(offsetof(ShmLock, mutexNumber) == 0);
static_assert(offsetof(ShmLock, waiters) == 4);
static_assert(offsetof(ShmLock, attempts) == 8);
static_assert(offsetof(ShmLock, contended) == 12);
static_assert(offsetof(ShmLock, holder) == 16);
static_assert(offsetof(ShmLock, depth) == 20);

// Creates or opens the process's next n named mutexes; returns the number of the
// first, or -1 (the count is then unchanged).
int createShmMutexes(int n);

// Binds lock to mutex number and clears it. 0, or -1 when this process has not
// created that number.
int shmLockInit(ShmLock* lock, int number);

// 1 when the lock is held on return; 0 when wait is 0 and another thread holds it
// (that try counts one contention), or when the mutex cannot be used at all.
[[nodiscard]] int shmLockAcquire(ShmLock* lock, int wait);

// Releases one acquisition by the calling thread; does nothing for a non-holder.
void shmLockRelease(ShmLock* lock);

// One acquisition of a lock for a scope: taken when made (waiting with `wait`), released
// when it ends if it was had. A hold that is made and thrown away, or a take whose result
// is not looked at, does not compile (-Werror=unused-result), and a hold cannot be left
// unreleased.
class [[nodiscard]] ShmLockHold {
 public:
  [[nodiscard]] ShmLockHold(ShmLock* lock, int wait)
      : lock_(lock), held_(shmLockAcquire(lock, wait) != 0) {}
  ~ShmLockHold() {
    if (held_) shmLockRelease(lock_);
  }
  ShmLockHold(const ShmLockHold&) = delete;
  ShmLockHold& operator=(const ShmLockHold&) = delete;

  [[nodiscard]] bool held() const { return held_; }
  // Lets go before the scope ends.
  void release() {
    if (held_) shmLockRelease(lock_);
    held_ = false;
  }
  // Takes the lock again after a release; whether it is held.
  [[nodiscard]] bool retake(int wait) {
    if (!held_) held_ = shmLockAcquire(lock_, wait) != 0;
    return held_;
  }

 private:
  ShmLock* lock_;
  bool held_;
};

}  // namespace zorvik::isam
