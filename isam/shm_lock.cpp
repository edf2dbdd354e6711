// Lock objects over the numbered named mutexes. See shm_lock.h.
//
// The holder and depth are written only by the thread that holds the mutex; the holder
// is read by others (a release by a non-holder), so it is accessed atomically, as are
// the three statistics counters.
#include "isam/shm_lock.h"

#include <atomic>

#include "platform/named_mutex.h"
#include "platform/process.h"

namespace zorvik::isam {

namespace {

std::atomic_ref<std::int32_t> field(std::int32_t& f) { return std::atomic_ref<std::int32_t>(f); }

}  // namespace

int createShmMutexes(int n) { return platform::createNamedMutexes(n); }

int shmLockInit(ShmLock* lock, int number) {
    if (number < 0 || number >= platform::namedMutexCount()) return -1;
    lock->mutexNumber = number;
    field(lock->waiters).store(0);
    field(lock->attempts).store(0);
    field(lock->contended).store(0);
    field(lock->holder).store(-1);
    lock->depth = 0;
    lock->reserved = 0;
    return 0;
}

int shmLockAcquire(ShmLock* lock, int wait) {
    field(lock->attempts).fetch_add(1);
    platform::MutexLock got = platform::lockNamedMutex(lock->mutexNumber, false);
    if (got == platform::MutexLock::Busy) {
        field(lock->contended).fetch_add(1);
        if (!wait) return 0;
        field(lock->waiters).fetch_add(1);
        got = platform::lockNamedMutex(lock->mutexNumber, true);
        field(lock->waiters).fetch_sub(1);
    }
    if (got == platform::MutexLock::Failed || got == platform::MutexLock::Busy) return 0;
    // The holder of an abandoned mutex left its depth behind; the mutex itself now
    // counts one acquisition, and so must the lock.
    if (got == platform::MutexLock::Abandoned) lock->depth = 0;
    field(lock->holder).store(platform::currentThreadId(), std::memory_order_relaxed);
    lock->depth = static_cast<std::int16_t>(lock->depth + 1);
    return 1;
}

void shmLockRelease(ShmLock* lock) {
    if (field(lock->holder).load(std::memory_order_relaxed) != platform::currentThreadId()) return;
    lock->depth = static_cast<std::int16_t>(lock->depth - 1);
    if (lock->depth <= 0) {
        lock->depth = 0;
        field(lock->holder).store(-1, std::memory_order_relaxed);
    }
    platform::unlockNamedMutex(lock->mutexNumber);
}

}  // namespace zorvik::isam
