// Thread-local slots of the runtime support.
//
// One thread-local index for the whole process; behind it each thread has a block of
// ten numbered slots (1 to 10), each owned by one part of the runtime support and
// holding a pointer to that part's record for the thread, or null. A part may register
// how its record is released; when a thread ends, every record still in its slots is
// released that way (log files closed, trace flushed, memory freed).
#pragma once

enum {
  TH_SLOT_SOCKGLOB = 1,    // pGlob, the socket thread globals
  TH_SLOT_BUSLOG = 2,      // busLogRecord
  TH_SLOT_CONFIG = 4,      // configThreadRecord
  TH_SLOT_EVENTLEVEL = 5,  // the thread's event report level (int)
  TH_SLOT_TRACE = 7,       // traceThreadRecord
  TH_SLOT_COUNT = 10
};

// Obtains the process's thread-local index (once, whichever thread comes first).
// 1, or 0 on failure.
int thProcessInit();
// Makes sure the calling thread has its block of slots. 1, or 0 on failure.
int thThreadInit();
// The pointer in slot n (1 to 10) of the calling thread, or null. Leaves errno as it was.
void* thGetThreadLocals(int n);
// Stores p in slot n, creating the thread's block on demand. Refuses (0) a slot outside
// 1 to 10 and a non-null p over a slot that holds another pointer; null always clears.
int thSetThreadLocals(int n, void* p);
// How the owner of slot n releases its record when a thread ends.
void thSetSlotRelease(int n, void (*release)(void*));
