// Page buffers of the shared page cache and their latches.
//
// A page buffer is a 64-byte descriptor in the mapping "DefDBPageShm_ZOR" (descriptor j
// at byte 4096 + 64 j), laid out as below; its page image lies apart, with the other
// images (page_cache.h), so that finding, latching and reclaiming buffers touches only
// the descriptors, a few cache lines, however large the cache is.
//
//   offset  size  field
//        0     4  i32 CatalogKey of the file whose page it holds, 0 while free
//        4     4  i32 next buffer on its chain (offset from buffer 0, -1 none)
//        8     4  i32 previous buffer (offset from buffer 0, -1 none)
//       12     4  latch: i32 thread id of the exclusive holder (-1 after a release)
//       16     4  latch: i32 latch number (= buffer index j)
//       20     2  latch: u16 flags (0x8000 acquiring, 0x4000 pinned, 0x2000 shared,
//                 0x1000 exclusive; the low 12 bits count the shared holders)
//       22     2  latch: u16 waiters bit (0x8000) and the count of threads inside an
//                 acquisition (low 15 bits)
//       24     2  u16 state: 0x1 loading, 0x2 dirty, 0x4 checked, 0x8 referenced
//       26     2  i16 page size of the file
//       28     2  u16 page number
//       30     2  latch: u16 depth of the exclusive holder
//       32     8  latch: u64 owner of the exclusive latch: the holder's thread id in the
//                 low half, the tag of the thread's start in the high half; 0 none
//       40     4  latch: u32 version, raised when the exclusive latch is granted and
//                 again when it is given up
//       44     4  unused
//       48     8  latch: u64 claim on the shared count: the owner (as at 32) of the
//                 change of the shared count under way; 0 none
//       56     8  latch: u64 that change: the shared count before it (top 12 bits) and
//                 how the changer's thread record is put right (process_table.h)
//
// The latch. Offsets 20-23 form one 32-bit latch word that every latch operation
// changes with a single compare-and-exchange, and on which waiters sleep (a futex in
// shared memory, so it works across processes). Because flags, holder counts and the
// acquiring count change together, a reader of the flags (reclaim, purge) never sees a
// held latch as free. The rules:
// - shared (1): any number of holders; waits while another thread holds it exclusive;
//   with wait 0 it is a try that fails at once instead. The exclusive holder may also
//   take it shared (the reverse is not allowed: it would wait for itself).
// - exclusive (2): granted only when nobody else holds it exclusive and there is no
//   shared holder; a waiting writer does not hold anything, so new readers still get in.
//   It is recursive: the holder may take it again and must release it as often.
// - pin (3): only marks the buffer so that reclaim passes it over.
// - acquiring: set from the moment a thread finds the buffer (under its bucket lock)
//   until its latch is granted, so reclaim does not free it in between; it is a count,
//   so it holds for every waiter.
// - a release of a latch that the caller does not hold changes nothing.
// - a latch knows its exclusive holder: a writer claims the owner word before it sets
//   the exclusive bit and clears it only after the bit is gone, so a held latch always
//   names its holder, whatever instant its process was killed at. A waiter looks at the
//   owner now and then; when that thread no longer exists, the waiter hands the buffer to
//   the dead-holder handler (the page cache's), which takes the latch over, puts the
//   page and its file right and lets it go. So nobody waits for ever on a latch that
//   a killed process held. A handler that cannot do that in this process leaves the
//   latch to another one, and the waiter gives up instead. Shared holds (and the latch
//   a thread sleeps on) are noted per thread outside the word (process_table.h), and a
//   waiter gives back those of dead processes the same way.
// - the shared count and the note of the hold in the thread's record cannot change in one
//   step, so a thread changes them only while it holds the buffer's claim on the shared
//   count, having first written down the count it found and how its record changes. A
//   claim whose owner was killed is taken over by the next thread that wants it (or by
//   the release of the dead process): the count, compared with the one written down,
//   tells whether the word took the change, and the dead thread's record is made to
//   match. So a killed thread's record names exactly the shared holds it has in the
//   words, whatever instant it was killed at, and none is lost or given back twice. A
//   claim is held for a few instructions: a thread that wants it spins a little, then
//   sleeps between tries, so a claimant stopped meanwhile (SIGSTOP, a debugger) keeps the
//   others waiting without using the processor, until it goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isam/latch_type.h"

namespace zorvik::isam {

constexpr int PAGE_IMAGE_SIZE = 0x7e00;  // 32256: the largest page size

constexpr uint16_t LATCH_ACQUIRING = 0x8000;
constexpr uint16_t LATCH_PINNED = 0x4000;
constexpr uint16_t LATCH_SHARED = 0x2000;
constexpr uint16_t LATCH_EXCLUSIVE = 0x1000;

constexpr uint16_t PAGE_LOADING = 0x1;
constexpr uint16_t PAGE_DIRTY = 0x2;
// The tree code has checked the image against the file format since it was read or last
// written; a clean, unlatched buffer with this bit alone is as free to reclaim as one
// with state 0.
constexpr uint16_t PAGE_CHECKED = 0x4;
// The page was fetched again since reclaim last passed it: reclaim clears the bit and
// gives the buffer another round instead of freeing it. Like PAGE_CHECKED, it does not
// keep an idle, clean buffer from being freed otherwise.
constexpr uint16_t PAGE_REFERENCED = 0x8;

struct alignas(64) PageBuffer {
  int32_t key;
  int32_t next;
  int32_t prev;
  int32_t latchHolder;
  int32_t latchNumber;
  uint32_t latchWord;
  uint16_t state;
  int16_t pageSize;
  uint16_t pageNumber;
  uint16_t latchDepth;
  uint64_t latchOwner;
  uint32_t latchVersion;
  uint8_t unused[4];
  uint64_t shareClaim;
  uint64_t shareChange;
};
static_assert(sizeof(PageBuffer) == 64);
static_assert(offsetof(PageBuffer, latchHolder) == 12);
static_assert(offsetof(PageBuffer, latchNumber) == 16);
static_assert(offsetof(PageBuffer, latchWord) == 20);
static_assert(offsetof(PageBuffer, state) == 24);
static_assert(offsetof(PageBuffer, pageSize) == 26);
static_assert(offsetof(PageBuffer, pageNumber) == 28);
static_assert(offsetof(PageBuffer, latchDepth) == 30);
static_assert(offsetof(PageBuffer, latchOwner) == 32);
static_assert(offsetof(PageBuffer, latchVersion) == 40);
static_assert(offsetof(PageBuffer, shareClaim) == 48);
static_assert(offsetof(PageBuffer, shareChange) == 56);

// Clears a buffer's latch (free, no holder) and gives it its number.
void pageLatchInit(PageBuffer* buffer, int32_t number);

// 1 when the latch of `type` is held on return; 0 when a shared try (wait 0) finds it
// held exclusive by another thread, when the wait met a dead holder that this process
// must leave to another (the dead-holder handler answered false), or for an unknown type.
int pageLatchAcquire(PageBuffer* buffer, int type, int wait);

// The shared or exclusive latch when it can be had without waiting (an exclusive one
// the caller holds already is taken once more): 1, else 0. It does not mark the buffer
// acquiring, so a caller that found the buffer without its bucket lock checks after
// the latch what the buffer holds.
int pageLatchTryAcquire(PageBuffer* buffer, int type);

// The buffer's version (see the layout). A reader that reads the version, then finds the
// buffer not held exclusive, then looks at the image without a latch and finds the same
// version afterwards, saw bytes that no writer changed meanwhile: the version is raised
// before an exclusive holder changes anything.
uint32_t pageLatchVersion(const PageBuffer* buffer);

// Releases one acquisition of `type` by the calling thread; nothing when not held.
void pageLatchRelease(PageBuffer* buffer, int type);

// Marks a thread as being inside an acquisition of the buffer's latch (and unmarks it).
void pageLatchMarkAcquiring(PageBuffer* buffer);
void pageLatchUnmarkAcquiring(PageBuffer* buffer);

// The latch flags as they are now (LATCH_* bits).
uint16_t pageLatchFlags(const PageBuffer* buffer);

// Whether the calling thread holds the buffer exclusive.
bool pageLatchHeldExclusive(const PageBuffer* buffer);

// The owner of the buffer's exclusive latch when that thread no longer exists (its
// process was killed); else 0.
uint64_t pageLatchDeadHolder(const PageBuffer* buffer);
// The owner word of the buffer's exclusive latch (0 none).
uint64_t pageLatchOwner(const PageBuffer* buffer);
// Makes the calling thread the exclusive holder (depth 1) of a buffer held exclusive by
// the dead owner `deadOwner`; false when it is no longer so held (another thread took it
// over first). The caller puts the page right and releases it as its own.
bool pageLatchTakeOver(PageBuffer* buffer, uint64_t deadOwner);

// Takes one shared hold of a process that no longer exists out of the latch (never one
// it does not have), waking its waiters, and the note of it out of the dead thread's
// record as `plan` (process_table.h) says, as one change under the claim.
void pageLatchDropNoted(PageBuffer* buffer, uint64_t plan);
// Puts right the change left under way on the buffer by a dead thread whose record is
// `record` (process_table.h), waiting while a live thread puts it right.
void pageLatchSettleDeadChange(PageBuffer* buffer, uint16_t record);
// Takes `count` threads of such a process out of the latch's acquiring count.
void pageLatchDropAcquiring(PageBuffer* buffer, int count);

// Called by a waiter that finds a buffer's exclusive holder dead (see above); it returns
// once the buffer is no longer held by the dead process, or when it cannot help. False
// when the buffer must be left held for another process to take over (this one cannot
// put the dead holder's work right): the waiter then gives up, and its acquisition
// answers 0 without the latch.
using DeadHolderHandler = bool (*)(PageBuffer* buffer);
void setDeadHolderHandler(DeadHolderHandler handler);

// Test seam: called while a shared count changes under the claim, with 1 once the change
// is written down and 2 once the word took it (before the record notes it); null none.
using SharedCountSeam = void (*)(int step);
void setSharedCountSeam(SharedCountSeam seam);

}  // namespace zorvik::isam
