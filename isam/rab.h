// Record access blocks (a handle's cursor and locked key) and record locks.
//
// Every open handle has one RAB in the shared heap, linked into a doubly linked list per
// open file that starts at the catalog entry's first-RAB offset. The list, the locked
// keys and the cursors of other handles change only under the catalog entry's lock. The
// owner moves its own cursor without the lock while it holds a latch on the cursor's page
// (writers that move cursors of a page hold that page exclusive), so the page and offset
// are one aligned 32-bit word and the flags change only by atomic bit operations.
//
// Layout, 32 bytes, by offset: 0 next RAB, 4 previous RAB, 8 locked key (heap offsets,
// 0 none), 12 owner thread id, 16 handle number, 20 current page (u16), 22 current offset
// (u16, from the page's first entry), 24 flags, 26 start tag of the owner thread (so
// that the lock of a thread that no longer exists is let go), 28 user stamp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvik::isam {

struct CatalogEntry;
struct IsamHandle;
struct PageBuffer;

inline constexpr uint16_t RAB_POSITIONED = 0x0001;      // on the record at the offset
inline constexpr uint16_t RAB_REPLACED_HERE = 0x0002;   // during one replace only
inline constexpr uint16_t RAB_LOCK_REQUESTED = 0x0004;  // the running read locks its record

struct RAB {
  int32_t next;
  int32_t prev;
  int32_t lockedKey;
  int32_t owner;
  int32_t handleNumber;
  uint32_t cursor;  // current page in the low half, current offset in the high half
  uint16_t flags;
  uint16_t ownerTag;
  int32_t userStamp;
};
static_assert(sizeof(RAB) == 32);
static_assert(offsetof(RAB, lockedKey) == 8 && offsetof(RAB, owner) == 12);
static_assert(offsetof(RAB, cursor) == 20 && offsetof(RAB, flags) == 24);
static_assert(offsetof(RAB, userStamp) == 28);

struct Cursor {
  uint16_t page;
  uint16_t offset;
};

inline Cursor loadCursor(RAB* r) {
  const uint32_t w = std::atomic_ref<uint32_t>(r->cursor).load();
  return {uint16_t(w), uint16_t(w >> 16)};
}
inline void storeCursor(RAB* r, uint16_t page, uint16_t offset) {
  std::atomic_ref<uint32_t>(r->cursor).store(uint32_t(page) | uint32_t(offset) << 16);
}
// The owner's move of its own cursor within a page it holds latched: no writer stores to
// that cursor meanwhile (writers move only cursors of pages they hold exclusive), and the
// latch's release publishes the move, so the store needs no locked instruction.
inline void storeOwnCursor(RAB* r, uint16_t page, uint16_t offset) {
  std::atomic_ref<uint32_t>(r->cursor).store(uint32_t(page) | uint32_t(offset) << 16,
                                            std::memory_order_release);
}
inline bool hasFlag(RAB* r, uint16_t f) {
  return (std::atomic_ref<uint16_t>(r->flags).load() & f) != 0;
}
inline void setFlag(RAB* r, uint16_t f) { std::atomic_ref<uint16_t>(r->flags).fetch_or(f); }
inline void clearFlag(RAB* r, uint16_t f) {
  std::atomic_ref<uint16_t>(r->flags).fetch_and(uint16_t(~f));
}

// Creates the handle's block: 0, 125 when it has one, 119 when the heap is full.
int createRab(IsamHandle* h);
// Unlinks and frees the handle's block and its locked key; 0 (also without a block).
int freeRab(IsamHandle* h);
// Locks a key for the handle: 0; 114 when a handle of another thread holds it; 119 when
// the heap is full; 126 without block. A key already held by the same thread (through
// any of its handles) gives 0 and records nothing.
int lockRecord(IsamHandle* h, const uint8_t* key, int keyLength);
// Releases the handle's locked key: 0 when one was held, 108 when none, 126 without block.
int unlockRecord(IsamHandle* h);

// After `size` bytes of an entry were removed at `offset` (from the first entry) of a
// leaf: cursors behind it follow their records; a cursor on it stands before the next
// record (delete) or is marked replaced here (replace); for a delete, cursors left at or
// past the end move to the start of the right sibling. Every block takes the caller's
// user stamp.
void repositionRabsAfterRemove(CatalogEntry* e, PageBuffer* leaf, int offset, int size, int mode);
// Undoes the removal of a replace whose reinsert failed: the entry is back at `offset`.
void repositionRabsAfterRestore(CatalogEntry* e, uint16_t page, int offset, int size);

// One page of a redistribution: its number, its entry bytes now and as planned.
struct PlannedPage {
  uint16_t page;
  int present;
  int planned;
};
// Moves the cursors of the pages of a plan before any entry moves. `current` is the index
// of the page that receives the new entry at `positionOffset`, `newLength` its length
// (the entry takes newLength + 2 bytes). With CURRCHK set, a cursor exactly at a planned
// page boundary goes to the start of the next page; otherwise it stays at the end of the
// earlier page.
void repositionRabsAfterSplit(CatalogEntry* e, const PlannedPage* list, int n, int current,
                              int positionOffset, int newLength);
// Moves every cursor on an emptied `page` to the start of `next`, before its first record
// (the same place: a cursor past the end of a page stands at the start of its right
// sibling, and an empty page holds no record to stand on).
void moveRabsToPage(CatalogEntry* e, uint16_t page, uint16_t next);
// Every cursor of `page` at `offset` stands before the record there (not positioned).
void unpositionRabsAt(CatalogEntry* e, uint16_t page, int offset);

// Frees every block of the file, with its locked key: the blocks of processes that no
// longer exist, once no process alive has the file open.
void freeAllRabs(CatalogEntry* e);
// A change cut short was put back: a cursor on one of `pages`, or at or beyond
// `pageCount`, may stand where the change had moved it. It is lost instead (the next
// move on it reports 107), so it never yields a wrong record; a keyed read sets it again.
inline constexpr uint16_t kLostCursorPage = 0xFFFF;
void loseRabsOnPages(CatalogEntry* e, const std::vector<uint16_t>& pages, uint16_t pageCount);

}  // namespace zorvik::isam
