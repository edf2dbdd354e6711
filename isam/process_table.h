// The table of the engine's processes and the shared latches their threads hold.
//
// A latch word counts its shared holders but not who they are, so a process killed while
// one of its threads held a page shared would keep every writer of that page waiting for
// ever. Each process that starts the engine therefore takes a slot in the mapping
// "DefDBProcShm_ZOR", and each of its threads that takes a shared latch takes a record in
// that slot, in which it alone notes the shared latches it holds and the latch it sleeps
// on:
//
//   offset  size  contents
//        0     4  i32 number of slots (kProcessSlots)
//        4     4  i32 number of thread records per slot (kThreadRecords)
//        8     -  the slots, of 16 + 128 x kThreadRecords bytes:
//                   0 i32 process id (0 free), 4 u16 start tag, 6 u16 reserved,
//                   8 i32 process id of the process releasing the slot of a dead one,
//                  12 i32 reserved,
//                  16 the thread records, 128 bytes each:
//                       0 i32 thread id (0 free), 4 u16 number n of held latches,
//                       6 u16 1 + the latch number the thread sleeps on (0 none),
//                       8 u16 its acquisitions of that latch under way, 10 reserved,
//                      12 u16 the held latch numbers, n of them (at most 58)
//
// A hold is noted or forgotten together with the change of the latch word, under the
// buffer's claim on its shared count (page_latch.h): the thread first plans the change of
// its record, the claim keeps the plan, and should the thread be killed before it is
// through, whoever takes the claim over applies the plan or undoes it, as the word says.
// So a record names exactly the holds its thread has in the words. A waiter that has waited a while
// for a latch with shared holders looks for slots of processes that no longer exist and
// takes their threads' holds and acquisitions out of the latch words
// (releaseDeadProcessHolds); the slot is then free again. A process that finds no free
// slot, a thread that finds no free record, and holds beyond 58 go unnoted (event
// 0xC0000048 for the first two): such latches are not given back should their process
// be killed.
#pragma once

#include <cstdint>

namespace zorvik::isam {

inline constexpr int kProcessSlots = 64;
inline constexpr int kThreadRecords = 64;
inline constexpr const char* kProcessShmName = "DefDBProcShm_ZOR";

// Start-up step after the page cache: attaches (creates) the table and takes a slot,
// first releasing the slot of a dead process when no slot is free. 0 or 137.
int initProcessTable();
// Leaves the slot (the process ends) and forgets the table (also after a failed start-up).
void leaveProcessTable();

// How the calling thread's record changes when it takes (or gives back) one shared hold
// of buffer `latchNumber`, packed in the low 52 bits: the record (1 + slot x
// kThreadRecords + record, in bits 0-15; 0 when the hold is not noted), the number of
// held latches before (16-23), the place of the entry (24-31), the entry that moves into
// a freed place (32-47) and whether it is a take (bit 48). Nothing changes yet.
uint64_t planSharedHold(int32_t latchNumber, bool take);
// Makes the record of `plan` say that the change was made (done) or that it was not.
// Either can be applied again, and in any order, with the same outcome.
void applySharedHold(int32_t latchNumber, uint64_t plan, bool done);
inline uint16_t planRecord(uint64_t plan) { return uint16_t(plan & 0xffff); }
// The calling thread notes that it sleeps on a latch with `acquisitions` acquisitions of
// it under way, and that it is awake again.
void noteSleeping(int32_t latchNumber, int acquisitions);
void noteAwake();

// Gives back the shared latches and acquisitions of every process of the table that no
// longer exists. At most one look per process every 100 ms; whether any was given back.
bool releaseDeadProcessHolds();

}  // namespace zorvik::isam
