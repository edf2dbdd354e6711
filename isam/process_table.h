// The table of the engine's processes and the shared latches each of them holds.
//
// A latch word counts its shared holders but not who they are, so a process killed while
// it held a page shared would keep every writer of that page waiting for ever. Each
// process that starts the engine therefore takes a slot in the mapping
// "DefDBProcShm_ZOR" and counts there, per page buffer, the shared latches its threads
// hold:
//
//   offset  size  contents
//        0     4  i32 number of slots (kProcessSlots)
//        4     4  i32 number of page buffers n
//        8     -  the slots, each 16 + 4n bytes rounded up to 8:
//                   0 i32 process id (0 free), 4 u16 start tag, 6 u16 reserved,
//                   8 i32 process id of the process releasing the slot of a dead one,
//                  12 i32 reserved, 16 u16 shared holds of buffer j, for each j,
//                  16 + 2n u16 threads inside an acquisition of buffer j, for each j
//
// The acquiring count keeps reclaim off a buffer that a thread has found and waits for;
// a process killed while it waited would otherwise keep that buffer for ever.
//
// A hold (or an acquisition) is counted after the latch word took it and uncounted before the word lets it
// go, so a slot never counts more than its process holds. A waiter that has waited a
// while for a latch with shared holders looks for slots of processes that no longer
// exist and takes their holds out of the latch words (releaseDeadProcessHolds); the slot
// is then free again. A process that finds no free slot runs uncounted (event
// 0xC0000048): its shared latches are then not given back should it be killed.
#pragma once

#include <cstdint>

namespace zorvik::isam {

inline constexpr int kProcessSlots = 64;
inline constexpr const char* kProcessShmName = "DefDBProcShm_ZOR";

// Start-up step after the page cache: attaches (creates) the table and takes a slot,
// first releasing the slot of a dead process when no slot is free. 0 or 137.
int initProcessTable();
// Leaves the slot (the process ends) and forgets the table (also after a failed start-up).
void leaveProcessTable();

// Counts one shared hold of buffer `latchNumber` by this process, or takes one away.
void countSharedHold(int32_t latchNumber);
void uncountSharedHold(int32_t latchNumber);
// Counts one thread of this process inside an acquisition of the buffer's latch, or
// takes one away.
void countAcquiring(int32_t latchNumber);
void uncountAcquiring(int32_t latchNumber);

// Gives back the shared latches of every process of the table that no longer exists. At
// most one look per process every 100 ms; returns whether any hold was given back.
bool releaseDeadProcessHolds();

}  // namespace zorvik::isam
