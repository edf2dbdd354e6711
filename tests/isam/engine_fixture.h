// A small engine start-up for the tests of configuration, locks and shared memory, used
// by the test programs and by the helper program they start.
#pragma once

#include <string>

#include "isam/shm_lock.h"

namespace enginetest {

inline constexpr int kTestLocks = 8;

// Under the start-up lock: finds out whether the namespace is empty (and then wipes
// it), reads the registry, attaches "DefDBShm_ZOR", creates the mutexes 1 .. 8 of the
// test locks and maps them ("LockTest"), and marks the process alive. Returns 0 or
// the failing step's code; fresh tells whether the namespace was empty.
int startEngine(bool* fresh);

// The shared test locks, bound to mutexes 1 .. 8 by the process that made them.
zorvik::isam::ShmLock* sharedLocks();

}  // namespace enginetest
