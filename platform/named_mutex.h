// The engine's named mutexes ("ZorMtx%d"), addressed by number.
//
// A mutex's number is its index in the process's table; numbers are handed out in
// creation order, which every process of a namespace follows in the same way, so a
// number stored in shared memory names the same mutex in every process. The mutexes
// are process-shared, robust and recursive pthread mutexes in the cells of shared
// blocks "ZorMtxBlock%d" of 512 cells each (block k holds the numbers 512k ..
// 512k + 511); the first process that needs a block creates it with every cell
// initialised, the others open it.
//
// A mutex whose holder died without releasing it is "abandoned": the next locker gets
// it, made consistent, and is told so. A recursive holder's try succeeds, as a wait
// with a time-out of 0 does on Windows.
#pragma once

namespace platform {

enum class MutexLock {
    Acquired,   // held by the caller
    Abandoned,  // held by the caller; its former holder ended without releasing it
    Busy,       // try only: another thread holds it
    Failed,     // not a created number, or the system refused
};

// The most mutexes a process can number.
inline constexpr int kMaxNamedMutexes = 64 * 512;

// Creates or opens the process's next n mutexes. Returns the number of the first, or
// -1 (the count is then unchanged).
int createNamedMutexes(int n);

// How many mutexes this process has numbered.
int namedMutexCount();

// Locks mutex number; with wait false only tries.
MutexLock lockNamedMutex(int number, bool wait);

// Releases one acquisition by the calling thread. 0, or EPERM when the caller does not
// hold it, EINVAL for a number not created.
int unlockNamedMutex(int number);

// Forgets every mutex of the process (after a failed start-up, so that numbering
// starts again at 0). No thread may use a mutex meanwhile.
void resetNamedMutexes();

}  // namespace platform
