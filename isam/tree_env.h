// What the tree code uses of the rest of the engine: the page cache and its latches, the
// catalog entry's fields and lock, the OS file of the entry, the shared heap, the
// configuration switch CURRCHK, the event log and the thread's user stamp.
//
// The tree code (isam_file.cpp, rab.cpp, btree_*.cpp) reaches those layers only through
// these few calls, so that the page and heap details stay in their own modules.
#pragma once

#include <cstdint>

#include "isam/engine_events.h"
#include "isam/latch_type.h"

namespace zorvik::isam {

struct CatalogEntry;
struct PageBuffer;

// Latch types of a page fetch: the tree code's names of the page latch's own.
inline constexpr int kLatchShared = LATCH_TYPE_SHARED;
inline constexpr int kLatchExclusive = LATCH_TYPE_EXCLUSIVE;
inline constexpr int kLatchPin = LATCH_TYPE_PIN;

// --- pages -----------------------------------------------------------------------------
// Fetches and latches a page of the entry's file: 0 or a read error.
int treeGetPage(CatalogEntry* e, uint16_t page, PageBuffer** out, int latchType);
// Fetches, latched exclusive, a page just added at the end of the file, which holds the
// new-page template: a page not cached takes the template's bytes unread.
int treeGetNewPage(CatalogEntry* e, uint16_t page, PageBuffer** out);
// treeGetPage with a shared latch for a scan that comes back to its page: *lastBuffer
// names the buffer the last fetch found (-1 none), which is tried first, and is updated.
int treeGetPageShared(CatalogEntry* e, uint16_t page, int32_t* lastBuffer, PageBuffer** out);
// Writes the page through to the file and releases its exclusive latch (in every case).
// Inside a change of several pages the page's old bytes are journalled first
// (change_journal.h).
int treePutPage(CatalogEntry* e, PageBuffer* b);
// treePutPage for a page whose holder changed it soundly (it passed the format check
// before and still would): the page stays checked, so that the next fetch does not walk
// it again.
int treePutPageSound(CatalogEntry* e, PageBuffer* b);
// treePutPageSound for a page whose holder changed only bytes [from, to) of it: just
// those bytes are written (inside a change of several pages, after the journal has the
// page's old bytes).
int treePutPageSpan(CatalogEntry* e, PageBuffer* b, int from, int to);
// Releases one latch of the given type without writing.
void treeReleasePage(PageBuffer* b, int latchType);
// A read of the tree that holds no latch on its root. treeRootWithoutLatch gives the
// root's buffer and its version when no writer holds it (null when the root is not
// pinned and checked in the cache, or a writer holds it). Between treeBeginUnlatchedRead
// and treeEndUnlatchedRead, page 0 is that buffer, fetched and released without a latch;
// every other fetch gives up with kTreeWouldWait rather than wait; and the events the
// tree code reports are held back, then reported when `keep`, else dropped.
// treeRootUnchanged tells whether no writer has held the root since its version was
// taken, so that what the read saw is what the tree held.
inline constexpr int kTreeWouldWait = -2;
PageBuffer* treeRootWithoutLatch(CatalogEntry* e, uint32_t* version);
void treeBeginUnlatchedRead(PageBuffer* root);
void treeEndUnlatchedRead(bool keep);
bool treeRootUnchanged(const PageBuffer* root, uint32_t version);
// A change of several pages of the file by the calling thread: begun before its first
// write, with the old bytes of `firstPage`, a page it will write (0 or a write error;
// nothing when under way), whether one is under way, its end
// once every page is written (by a write of the root, page 0, held exclusive), and - when the operation failed half-way - its undoing
// from the journal, with the root (held once) released.
int treeBeginChange(CatalogEntry* e, uint16_t firstPage);
// Keeps the page's bytes for the journal of a change of several pages, from the cache: the
// caller holds it exclusive, unchanged since it was read or written. Forgetting all kept
// bytes starts each operation that writes.
void treeKeepOldPage(CatalogEntry* e, PageBuffer* b);
void treeForgetOldPages();
bool treeChangeActive(const CatalogEntry* e);
int treeEndChange(CatalogEntry* e, PageBuffer* root);
void treeAbandonChange(CatalogEntry* e, PageBuffer* root);
// The page image (disk bytes; page 0's file header is read and written through
// treeSetFileHeader only) and the page's number.
uint8_t* treePageImage(PageBuffer* b);
uint16_t treePageNumber(const PageBuffer* b);
void treeMarkDirty(PageBuffer* b);
// Whether the page's image has passed the format check since it was read or last
// written (any change clears it), and recording that it has.
bool treePageChecked(const PageBuffer* b);
void treeMarkChecked(PageBuffer* b);
// Sets magic, key length and page size in page 0's image; the free-list head and the
// height come from the catalog entry whenever page 0 is written.
void treeSetFileHeader(PageBuffer* page0, uint16_t keyLength, uint16_t pageSize);
// The new-page template (at least 32256 bytes: bytes 0-5 zero, the rest 0xFF).
const uint8_t* treeNewPageTemplate();

// --- the catalog entry -----------------------------------------------------------------
int treeKeyLength(const CatalogEntry* e);
int treePageSize(const CatalogEntry* e);
uint16_t treeHeight(const CatalogEntry* e);
void treeSetHeight(CatalogEntry* e, uint16_t h);
uint16_t treeFreeHead(const CatalogEntry* e);
void treeSetFreeHead(CatalogEntry* e, uint16_t page);
int64_t treeFileSize(const CatalogEntry* e);
void treeSetFileSize(CatalogEntry* e, int64_t size);
void treeSetKeyAndPageSize(CatalogEntry* e, uint16_t keyLength, uint16_t pageSize);
int32_t& treeFirstRab(CatalogEntry* e);  // heap offset of the first RAB, 0 none
// A change cut short that could not be put back: every call on the file reports 107.
bool treeFileDamaged(const CatalogEntry* e);
// This process has the file open for reading only (its read-write open was refused).
bool treeFileReadOnly(const CatalogEntry* e);
// The entry lock: recursive for its holder, machine-wide. Taking it returns false when
// its mutex cannot be used; the caller then refuses its call (111) and changes nothing.
bool treeLockEntry(CatalogEntry* e);
void treeUnlockEntry(CatalogEntry* e);
// The file's size on disk, or -1.
int64_t treeOsFileSize(CatalogEntry* e);
// Cuts a one-page write record off the end of the file (page_record.h), before the file
// grows outside a change: 0 or the OS file's error.
int treeCutPageRecord(CatalogEntry* e);
// Writes count bytes at offset: 0 or a write error.
int treeOsFileWrite(CatalogEntry* e, int64_t offset, const void* data, int count);

class EntryLock {
 public:
  explicit EntryLock(CatalogEntry* e) : e_(e), held_(treeLockEntry(e)) {}
  ~EntryLock() {
    if (held_) treeUnlockEntry(e_);
  }
  bool held() const { return held_; }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  CatalogEntry* e_;
  bool held_;
};

// --- shared heap, configuration, events, threads ---------------------------------------
void* treeShmAlloc(int32_t n);
void treeShmFree(void* p);
int32_t treeShmOffset(const void* p);
void* treeShmPtr(int32_t offset);
bool treeCurrChk();
void treeReportError(uint32_t eventId);
int32_t treeUserStamp();  // the calling thread's user stamp (its id once it opened a file)

}  // namespace zorvik::isam
