// Engine start-up: once per process, serialised machine-wide.
//
// Before a thread can use the engine its process must have started it: read the
// configuration, attach (or, as the first process of the machine, create and format)
// the shared memory, number its named mutexes and set up its process-local tables.
// Start-ups of every process and thread are serialised by the start-up lock, so exactly
// one formats the shared state and every other one finds it complete. When no engine
// process is alive, the start-up wipes what is left of the namespace and begins from
// empty (the Windows lifetime of named objects); the last process to end removes them.
//
// The named mutexes are numbered in creation order, the same in every process
// (n = MAXFILES of the shared configuration):
//   0                 shared heap
//   1                 catalog header
//   2 .. n + 1        catalog entries 0 .. n - 1
//   n + 2             name table
//   n + 3 .. 2n + 2   OS file slots 0 .. n - 1
//   2n + 3            page-cache free list
//   2n + 4            page-cache reclaim
//   2n + 5 .. 2n + 36 page-cache buckets 0 .. 31
//
// Steps: start-up lock; (started meanwhile by another thread: done); liveness probe
// (wipe when nobody is alive); configuration (registry, "DefDBShm_ZOR", mutex 0);
// catalog; name table; OS file table; page cache; shared configuration marked
// initialised; this process marked alive; lock released. A step that fails undoes the
// attempt (mappings unmapped, mutex numbering and tables forgotten, liveness dropped),
// so a later start-up starts over with the same numbers.
#pragma once

namespace zorvik::isam {

// 0 when the engine is started in this process (now or before), 137 when the start-up
// failed. The argument selects the mode; every caller passes 0 (tool mode, 10).
int initEngine(int argument);

// Whether the engine is started in this process.
bool engineStarted();

// Whether this process's start-up formatted the shared tables (it found the shared
// configuration not yet initialised).
bool engineFormattedHere();

// Test seam: called before each of the start-up steps 6 (configuration) to 10 (page
// cache) with the step's number; a nonzero result makes that step fail. Null removes it.
using StartupStepHook = int (*)(int step);
void setStartupStepHook(StartupStepHook hook);

}  // namespace zorvik::isam
