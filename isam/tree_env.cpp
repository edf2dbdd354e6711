// The tree code's view of the page cache, the catalog entry, the OS file, the shared
// heap, the configuration and the event log; see tree_env.h.
#include "isam/tree_env.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "isam/catalog.h"
#include "isam/change_journal.h"
#include "isam/engine_config.h"
#include "isam/isam_format.h"
#include "isam/isam_handle.h"
#include "isam/os_file.h"
#include "isam/page_cache.h"
#include "isam/page_record.h"
#include "isam/shared_memory.h"
#include "isam/shm_lock.h"

namespace zorvik::isam {

namespace {
// The root of the calling thread's read without a root latch, null outside one, and the
// events the tree code reported meanwhile.
thread_local PageBuffer* t_unlatchedRoot = nullptr;
thread_local std::vector<uint32_t> t_heldEvents;

// A read without the root's latch never waits for a page: the writer it would wait for
// may be waiting for the root.
FetchOptions fetchOptions() {
  FetchOptions options;
  options.withoutWaiting = t_unlatchedRoot != nullptr;
  return options;
}
}  // namespace

int treeGetPage(CatalogEntry* e, uint16_t page, PageBuffer** out, int latchType) {
  if (t_unlatchedRoot && page == 0) {
    *out = t_unlatchedRoot;
    return 0;
  }
  return getPage(e, page, out, latchType, fetchOptions());
}

PageBuffer* treeRootWithoutLatch(CatalogEntry* e, uint32_t* version) {
  PageBuffer* b = pinnedRootOf(e);
  if (!b) return nullptr;
  // The version first: a writer that takes the root after this raises it.
  *version = pageLatchVersion(b);
  if (pageLatchFlags(b) & LATCH_EXCLUSIVE) return nullptr;
  return pinnedRootOf(e) == b ? b : nullptr;
}

void treeBeginUnlatchedRead(PageBuffer* root) {
  static_assert(kTreeWouldWait == PAGE_WOULD_WAIT);
  t_unlatchedRoot = root;
  t_heldEvents.clear();
}

void treeEndUnlatchedRead(bool keep) {
  t_unlatchedRoot = nullptr;
  if (keep)
    for (uint32_t id : t_heldEvents) isamReportError(id, -1);
  t_heldEvents.clear();
}

bool treeRootUnchanged(const PageBuffer* root, uint32_t version) {
  // The read's loads of page bytes come before this load of the version.
  std::atomic_thread_fence(std::memory_order_acquire);
  return pageLatchVersion(root) == version;
}
namespace {
// Whether the page, latched exclusive, would be written as the bytes kept for it before
// the change; it is then released as a write would release it.
bool pageUnchanged(CatalogEntry* e, PageBuffer* b) {
  thread_local uint8_t disk[PAGE_IMAGE_SIZE];
  if (b->pageSize != e->pageSize || b->pageSize <= 0 || b->pageSize > PAGE_IMAGE_SIZE) return false;
  const uint8_t* bytes = pageImage(b);  // the disk form of every page but 0
  if (b->pageNumber == 0) {
    // Page 0 would be written with the header fields the catalog entry holds.
    setRootImageFields(pageImage(b), e->freeListHead, e->height);
    diskImageOf(b, disk);
    bytes = disk;
  }
  if (!pageAsKept(e, b->pageNumber, bytes)) return false;
  putPageUnwritten(b);
  return true;
}
}  // namespace

int treeGetNewPage(CatalogEntry* e, uint16_t page, PageBuffer** out) {
  return getNewPage(e, page, newPageTemplate(), out);
}
int treeGetPageShared(CatalogEntry* e, uint16_t page, int32_t* lastBuffer, PageBuffer** out) {
  return fetchPageShared(e, page, lastBuffer, out, fetchOptions());
}
namespace {
// Writes a page of the tree: whole, keeping its check when `sound`, or - with `span` -
// bytes [from, to) of it, which its holder changed soundly.
int putTreePage(CatalogEntry* e, PageBuffer* b, bool sound, bool span = false, int from = 0,
                int to = 0) {
  // Inside a change every page keeps its old bytes in the journal before it is written.
  if (changeActive(e)) {
    // A page whose bytes before the change are kept is written where it differs from
    // them only, and not at all when the change left it as the file holds it.
    int lo = 0, hi = 0;
    if (b->pageNumber != 0 && b->pageSize == e->pageSize &&
        keptDifference(e, b->pageNumber, pageImage(b), &lo, &hi)) {
      if (lo == hi) {
        putPageUnwritten(b);
        return 0;
      }
      span = true;
      from = lo;
      to = hi;
    } else if (pageUnchanged(e, b)) {
      return 0;
    }
    if (int rc = journalPage(e, b->pageNumber)) {
      pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
      return rc;
    }
  }
  dropOldPage(e, b->pageNumber);  // its kept bytes are the file's no longer
  if (span) return putPageSpan(e, b, from, to, sound);
  return sound ? putPageSound(e, b) : putPage(e, b);
}
}  // namespace
int treePutPage(CatalogEntry* e, PageBuffer* b) { return putTreePage(e, b, false); }
int treePutPageSound(CatalogEntry* e, PageBuffer* b) { return putTreePage(e, b, true); }
int treePutPageSpan(CatalogEntry* e, PageBuffer* b, int from, int to) {
  return putTreePage(e, b, true, true, from, to);
}
void treeReleasePage(PageBuffer* b, int latchType) {
  if (b == t_unlatchedRoot) return;
  pageLatchRelease(b, latchType);
}
void treeAbandonChange(CatalogEntry* e, PageBuffer* root) { putBackChange(e, root); }
int treeBeginChange(CatalogEntry* e, uint16_t firstPage) { return beginChange(e, firstPage); }
bool treeChangeActive(const CatalogEntry* e) { return changeActive(e); }
void treeKeepOldPage(CatalogEntry* e, PageBuffer* b) {
  thread_local uint8_t disk[PAGE_IMAGE_SIZE];
  if (b->pageSize != e->pageSize || b->pageSize <= 0 || b->pageSize > PAGE_IMAGE_SIZE) return;
  if (b->pageNumber != 0) {
    keepOldPage(e, b->pageNumber, pageImage(b));
    return;
  }
  diskImageOf(b, disk);
  keepOldPage(e, 0, disk);
}
void treeForgetOldPages() { dropOldPages(); }
int treeEndChange(CatalogEntry* e, PageBuffer* root) {
  if (!changeActive(e)) return 0;
  // The root is held: its write, still marked, carries the free-list head and the height
  // the change left, when it moved them. A writer stopped before the journal is cut off is undone, which is
  // right, as its call has not returned.
  if (changeMovedHeader(e)) {
    // A root the change did not write is as the file holds it: kept from the cache, so
    // that its journal record needs no read.
    treeKeepOldPage(e, root);
    if (int rc = journalPage(e, 0)) return rc;
    if (int rc = writePage(e, root)) return rc;
  }
  if (int rc = endChange(e)) return rc;
  if (clearChangeMark(e) != 0) isamReportError(kEventJournalCutFailed, -1);
  return 0;
}
uint8_t* treePageImage(PageBuffer* b) { return pageImage(b); }
uint16_t treePageNumber(const PageBuffer* b) { return b->pageNumber; }
void treeMarkDirty(PageBuffer* b) { markPageDirty(b); }
bool treePageChecked(const PageBuffer* b) { return pageChecked(b); }
void treeMarkChecked(PageBuffer* b) { markPageChecked(b); }

void treeSetFileHeader(PageBuffer* page0, uint16_t keyLength, uint16_t pageSize) {
  FileHeader h;
  h.magic = kFileMagic;
  h.keyLength = keyLength;
  h.pageSize = pageSize;
  encodeRootImageHeader(pageImage(page0), h);
}

const uint8_t* treeNewPageTemplate() { return newPageTemplate(); }

int treeKeyLength(const CatalogEntry* e) { return e->keyLength; }
int treePageSize(const CatalogEntry* e) { return e->pageSize; }
uint16_t treeHeight(const CatalogEntry* e) { return e->height; }
void treeSetHeight(CatalogEntry* e, uint16_t h) { e->height = h; }
uint16_t treeFreeHead(const CatalogEntry* e) { return e->freeListHead; }
void treeSetFreeHead(CatalogEntry* e, uint16_t page) { e->freeListHead = page; }
int64_t treeFileSize(const CatalogEntry* e) { return int64_t(uint32_t(e->fileSize)); }
void treeSetFileSize(CatalogEntry* e, int64_t size) { e->fileSize = int32_t(uint32_t(size)); }
void treeSetKeyAndPageSize(CatalogEntry* e, uint16_t keyLength, uint16_t pageSize) {
  e->keyLength = int16_t(keyLength);
  e->pageSize = int16_t(pageSize);
}
int32_t& treeFirstRab(CatalogEntry* e) { return e->firstRab; }
bool treeFileDamaged(const CatalogEntry* e) {
  return entryFlagsNow(e) & CATALOG_DAMAGED;
}
bool treeFileReadOnly(const CatalogEntry* e) { return osFileReadOnly(e->osSlot); }
bool treeLockEntry(CatalogEntry* e) { return shmLockAcquire(&e->lock, 1) != 0; }
void treeUnlockEntry(CatalogEntry* e) { shmLockRelease(&e->lock); }
int64_t treeOsFileSize(CatalogEntry* e) { return osFileSize(e->osSlot); }
int treeCutPageRecord(CatalogEntry* e) {
  if (int rc = cutPageRecord(e->osSlot, e->pageSize, treeFileSize(e))) return rc;
  e->recordPage = 0;
  return 0;
}
int treeOsFileWrite(CatalogEntry* e, int64_t offset, const void* data, int count) {
  return osFileWrite(e->osSlot, offset, data, count);
}

void* treeShmAlloc(int32_t n) { return shmAlloc(n); }
void treeShmFree(void* p) { shmFree(p); }
int32_t treeShmOffset(const void* p) { return shmOffset(p); }
void* treeShmPtr(int32_t offset) { return shmPtr(offset); }
bool treeCurrChk() { return getCurrChk() != 0; }
void treeReportError(uint32_t eventId) {
  if (t_unlatchedRoot) t_heldEvents.push_back(eventId);
  else isamReportError(eventId, -1);
}
int32_t treeUserStamp() { return isamThreadState().userStamp; }

}  // namespace zorvik::isam
