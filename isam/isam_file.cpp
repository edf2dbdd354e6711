// The empty tree, page allocation and page release; see isam_file.h.
#include "isam/isam_file.h"

#include <cstring>

#include "isam/isam_format.h"
#include "isam/isam_handle.h"
#include "isam/rab.h"
#include "isam/tree_env.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {

int initIsamFile(int32_t handle, int keyLength, int pageSize) {
  IsamHandle* h = nullptr;
  if (int rc = getIsamHandle(handle, &h)) {
    setZierrno(rc);
    return rc;
  }
  if (keyLength < kMinKeyLength || keyLength > kMaxKeyLength || pageSize < kMinPageSize ||
      pageSize > kMaxPageSize || pageSize % 512 != 0)
    return ZI_EARG;
  CatalogEntry* e = h->entry;
  // The root must come out as page 0 of an empty file: a file that is not empty would
  // put it elsewhere, so it is refused before anything changes.
  if (treeOsFileSize(e) != 0) {
    treeReportError(kEventRootNotFirstPage);
    return ZI_ECORRUPT;
  }
  treeSetFreeHead(e, 0);
  treeSetFileSize(e, 0);
  treeSetKeyAndPageSize(e, uint16_t(keyLength), uint16_t(pageSize));
  treeSetHeight(e, 1);
  uint8_t highKey[kMaxKeyLength];
  std::memset(highKey, 0xFF, sizeof highKey);

  PageBuffer* root = nullptr;
  if (int rc = allocPage(e, &root, 1)) return rc;
  if (treePageNumber(root) != 0) {
    treeReportError(kEventRootNotFirstPage);
    treeReleasePage(root, kLatchExclusive);
    return ZI_ECORRUPT;
  }
  PageBuffer* pinned = nullptr;
  if (int rc = treeGetPage(e, 0, &pinned, kLatchPin)) {
    treeReleasePage(root, kLatchExclusive);
    return rc;
  }
  uint8_t* img = treePageImage(root);
  setPageLevel(img, 1);
  treeSetFileHeader(root, uint16_t(keyLength), uint16_t(pageSize));
  encodeIndexEntry(img + kRootHeaderSize, 1, highKey, keyLength);
  setPageUsed(img, kRootHeaderSize + indexEntrySize(keyLength));
  if (int rc = treePutPage(e, root)) return rc;

  PageBuffer* leaf = nullptr;
  if (int rc = allocPage(e, &leaf, 1)) return rc;
  if (treePageNumber(leaf) != 1) {
    treeReportError(kEventLeafNotSecondPage);
    treeReleasePage(leaf, kLatchExclusive);
    return ZI_ECORRUPT;
  }
  img = treePageImage(leaf);
  setPageLevel(img, 0);
  encodeLeafEntry(img + kPageHeaderSize, highKey, keyLength);
  setPageUsed(img, kPageHeaderSize + 2 + keyLength);
  if (int rc = treePutPage(e, leaf)) return rc;

  if (h->rab) storeCursor(h->rab, 0, 0);
  return 0;
}

int allocPage(CatalogEntry* e, PageBuffer** out, int reserve) {
  *out = nullptr;
  PageBuffer* b = nullptr;
  int rc = 0;
  {
    EntryLock lock(e);
    if (!lock.held()) return ZI_EINTERNAL;
    const uint16_t head = treeFreeHead(e);
    if (head == 0) {
      const int64_t p = treePageSize(e);
      // Inside a change its journal lies past the end: the catalog's size is the file's.
      // Outside one, a one-page write record there goes first.
      if (!treeChangeActive(e) && (rc = treeCutPageRecord(e)) != 0) return rc;
      int64_t size = treeChangeActive(e) ? treeFileSize(e) : treeOsFileSize(e);
      if (size < 0) size = treeFileSize(e);
      if (size != treeFileSize(e)) treeReportError(kEventFileSizeMismatch);
      // A size that is not a whole number of pages ends in a partial page: the new page
      // goes after it, never over it.
      const int64_t n = (size + p - 1) / p;
      if (n > kMaxPageNumber - reserve) {
        treeReportError(kEventFileFull);
        return ZI_EMAXSIZE;
      }
      if (size % p != 0) treeReportError(kEventFileSizeNotPages);
      // Inside a change the page is written before the change ends, and a change cut
      // short cuts the file back: the template need not reach the file first.
      if (!treeChangeActive(e) &&
          (rc = treeOsFileWrite(e, n * p, treeNewPageTemplate(), int(p))) != 0) {
        treeReportError(kEventNewPageWriteFailed);
        return rc;
      }
      treeSetFileSize(e, (n + 1) * p);
      rc = treeGetNewPage(e, uint16_t(n), &b);
    } else {
      if ((rc = treeGetPage(e, head, &b, kLatchExclusive)) != 0) {
        treeReportError(kEventFreePageReadFailed);
        return rc;
      }
      // A free page taken inside a change: its bytes, as in the file, for the journal.
      treeKeepOldPage(e, b);
      const uint8_t* img = treePageImage(b);
      if (pageLevel(img) != kFreeLevel) {
        treeReportError(kEventBadFreePage);
        treeSetFreeHead(e, 0);
        treeReleasePage(b, kLatchExclusive);
        return ZI_EFREELIST;
      }
      // The next link is checked as the head is: one that names no page of the file (or
      // the page itself) drops the rest of the list, and later pages come from the end.
      const uint16_t next = pageNext(img);
      if (next == head || next >= treeFileSize(e) / treePageSize(e)) {
        treeReportError(kEventBadFreePage);
        treeSetFreeHead(e, 0);
      } else {
        treeSetFreeHead(e, next);
      }
    }
  }
  if (rc != 0) return rc;
  uint8_t* img = treePageImage(b);
  setPageUsed(img, kPageHeaderSize);
  setPageNext(img, 0);
  setPagePrev(img, 0);
  treeMarkDirty(b);
  *out = b;
  return 0;
}

int freePage(CatalogEntry* e, PageBuffer* page) {
  uint8_t* img = treePageImage(page);
  const uint16_t self = treePageNumber(page);
  if (pageLevel(img) == kFreeLevel) {
    treeReleasePage(page, kLatchExclusive);
    return ZI_EFREELIST;
  }
  {
    // The free list needs the entry lock: a lock that cannot be had refuses the call
    // before the siblings change.
    EntryLock probe(e);
    if (!probe.held()) {
      treeReleasePage(page, kLatchExclusive);
      return ZI_EINTERNAL;
    }
  }
  const uint16_t next = pageNext(img);
  const uint16_t prev = pagePrev(img);
  // A link that cannot be a sibling (the page itself, the root, past the end of the file)
  // is refused before anything is written.
  const int64_t pages = treeFileSize(e) / treePageSize(e);
  for (uint16_t s : {next, prev}) {
    if (s != 0 && (s == self || s >= pages)) {
      treeReportError(kEventDamagedTree);
      treeReleasePage(page, kLatchExclusive);
      return ZI_EBADINDEX;
    }
  }
  struct Relink {
    uint16_t page;
    bool setPrev;
    uint16_t value;
  } relinks[] = {{next, true, prev}, {prev, false, next}};
  for (const Relink& r : relinks) {
    if (r.page == 0) continue;
    PageBuffer* s = nullptr;
    if (treeGetPage(e, r.page, &s, kLatchExclusive) != 0) {
      treeReleasePage(page, kLatchExclusive);
      return ZI_ECORRUPT;
    }
    treeKeepOldPage(e, s);
    if (pageLevel(treePageImage(s)) != pageLevel(img)) {
      treeReportError(kEventDamagedTree);
      treeReleasePage(s, kLatchExclusive);
      treeReleasePage(page, kLatchExclusive);
      return ZI_EBADINDEX;
    }
    if (r.setPrev)
      setPagePrev(treePageImage(s), r.value);
    else
      setPageNext(treePageImage(s), r.value);
    if (int rc = treePutPage(e, s)) {
      treeReleasePage(page, kLatchExclusive);
      return rc;
    }
  }
  {
    EntryLock lock(e);
    if (!lock.held()) {
      treeReleasePage(page, kLatchExclusive);
      return ZI_EINTERNAL;
    }
    // A reader that reached this leaf through a sibling link before the links changed
    // finds its cursor at the start of the right sibling once it gets the page.
    if (pageLevel(img) == 0 && next != 0) moveRabsToPage(e, self, next);
    setPageNext(img, treeFreeHead(e));
    setPagePrev(img, 0);
    treeSetFreeHead(e, self);
    setPageLevel(img, kFreeLevel);
  }
  return treePutPage(e, page);
}

}  // namespace zorvik::isam
