// Page I/O: a page's bytes between its cached image and its file.
//
// Owns the load of a page into a buffer (or its new-page bytes), the write-through of a
// page (whole, kept checked, or a span of it) and the check in debug builds that a page
// written in part is what the file holds. Invariants: a page is loaded only into a buffer
// latched exclusive and marked loading, and written only under its exclusive latch (or a
// shared one for a dirty page's flush); every write that succeeds clears dirty and,
// unless its holder vouches for the page, checked (page_record.h makes a write that a
// kill could cut whole or absent; a failed one puts the file's bytes back in the image
// or marks the file damaged); page 0's image keeps its header bytes in the cache's
// places and goes back to disk form, with the catalog's header fields, in one write.
#include "isam/page_io.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "isam/catalog.h"
#include "isam/change_journal.h"
#include "isam/isam_format.h"
#include "isam/engine_config.h"
#include "isam/engine_events.h"
#include "isam/os_file.h"
#include "isam/page_record.h"
#include "isam/rab.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace cache_internal {

// Reads the page's bytes from the file into the image, or takes the new page's bytes.
int loadImage(CatalogEntry* entry, int pageNumber, PageBuffer* b, const uint8_t* newPageBytes) {
  const int size = b->pageSize;
  if (newPageBytes && pageNumber != 0) {
    std::memcpy(pageImage(b), newPageBytes, size_t(size));
    return 0;
  }
  int r = osFileRead(entry->osSlot, static_cast<int64_t>(pageNumber) * size, pageImage(b), size);
  if (r != 0) return r;
  if (pageNumber == 0) rootImageFromDisk(pageImage(b));
  return 0;
}

// Reads a page into a buffer that is latched exclusive and loading, then turns the latch
// into the requested type. On failure the buffer stays latched and loading.
int readPage(CatalogEntry* entry, int pageNumber, PageBuffer* b, int type,
             const uint8_t* newPageBytes) {
  int size = b->pageSize;
  if (size <= 0 || size > PAGE_IMAGE_SIZE) {
    // Never read more than a buffer holds.
    if (size > PAGE_IMAGE_SIZE) isamReportError(kEventPageSizeTooLarge, -1);
    return ZI_ECORRUPT;
  }
  if (int r = loadImage(entry, pageNumber, b, newPageBytes)) return r;
  stateOf(b).fetch_and(static_cast<uint16_t>(~PAGE_LOADING));
  if (type != LATCH_TYPE_EXCLUSIVE) {
    // Take the wanted latch before letting go of the exclusive one, so that the buffer
    // is never unlatched in between (reclaim would free it).
    pageLatchAcquire(b, type, 1);
    pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  }
  return 0;
}

}  // namespace cache_internal

using namespace cache_internal;

void markPageDirty(PageBuffer* buffer) {
  stateOf(buffer).fetch_and(static_cast<uint16_t>(~PAGE_CHECKED));
  stateOf(buffer).fetch_or(PAGE_DIRTY);
}
bool pageChecked(const PageBuffer* buffer) {
  return std::atomic_ref<uint16_t>(const_cast<PageBuffer*>(buffer)->state).load() & PAGE_CHECKED;
}
void markPageChecked(PageBuffer* buffer) { stateOf(buffer).fetch_or(PAGE_CHECKED); }

void diskImageOf(const PageBuffer* b, uint8_t* disk) {
  const int size = b->pageSize;
  if (numberOf(const_cast<PageBuffer*>(b)).load() != 0) {
    std::memcpy(disk, pageImage(b), size_t(size));
    return;
  }
  rootDiskFromImage(pageImage(b), disk, size);
}

namespace {

void markFileDamaged(CatalogEntry* e) { entryFlags(e).fetch_or(CATALOG_DAMAGED); }

// A write of bytes [from, to) of a page, outside a change, whose record is live in the
// file (it holds `disk`) but which did not reach the page whole (`failure`). Nothing in
// place: the record is spent and the page is as it was (the write's error). Part in
// place, or a record that cannot be spent: the bytes are written in place again, and
// the write is done (0). When that fails too, the record stays live and the next open
// completes the page from it, whatever becomes of this process: the change stays (0),
// and nothing more is written to the file (it is marked damaged: its calls answer 107
// until its last close), so that nothing overwrites the record meanwhile.
int settleRecordedWrite(CatalogEntry* entry, int page, int size, const uint8_t* disk, int from,
                        int to, int rc, WriteFailure* failure) {
  if (*failure == WriteFailure::kRecordWritten && spendRecord(entry, page) == 0) {
    *failure = WriteFailure::kNothing;
    return rc;
  }
  *failure = WriteFailure::kNothing;
  const int64_t offset = static_cast<int64_t>(page) * size + from;
  if (osFileWrite(entry->osSlot, offset, disk + from, to - from) != 0) markFileDamaged(entry);
  return 0;
}

// Bytes [from, to) of a page (`disk`, its bytes as they go to the file) to the file. A
// write that a kill could cut goes with a record (page_record.h), outside a change of
// several pages, whose journal covers its pages already; a write in place without one
// spends a record the page may have. 0, or the error with `*failure` telling how far
// the write got.
int writeBytes(CatalogEntry* entry, int page, int size, const uint8_t* disk, int from, int to,
               WriteFailure* failure) {
  const int64_t offset = static_cast<int64_t>(page) * size + from;
  *failure = WriteFailure::kNothing;
  if (!changeActive(entry)) {
    if (size == entry->pageSize && writeCanTear(offset, to - from)) {
      const int rc = writeWithRecord(entry, uint16_t(page), disk, from, to, failure);
      if (rc == 0 || *failure == WriteFailure::kNothing) return rc;
      return settleRecordedWrite(entry, page, size, disk, from, to, rc, failure);
    }
    if (int rc = spendRecord(entry, page)) return rc;
  }
  int32_t written = 0;
  int r = osFileWrite(entry->osSlot, offset, disk + from, to - from, &written);
  // Part of a write that cannot tear (it lies inside one 4 KiB block) is not expected,
  // but would leave the page neither old nor new: outside a change it is written again.
  if (r != 0 && written > 0 && !changeActive(entry) &&
      osFileWrite(entry->osSlot, offset, disk + from, to - from) == 0)
    r = 0;
  if (r != 0 && written > 0) *failure = WriteFailure::kInPlace;
  return r;
}

// After a failed write of a page outside a change: when none of its bytes reached the
// file, the image goes back to the file's bytes, so that no process reads a change whose
// call failed (cursors on a page that changed are lost). When that read fails, or the
// file may hold part of the write, the file is marked damaged: its calls fail (107)
// until its last close, and nothing more is written to it. Inside a change, the
// change's undoing puts the file and its pages back (from the journal).
void afterFailedWrite(CatalogEntry* entry, PageBuffer* b, WriteFailure failure) {
  stateOf(b).fetch_and(static_cast<uint16_t>(~(PAGE_DIRTY | PAGE_CHECKED)));
  if (changeActive(entry)) return;
  const int page = numberOf(b).load();
  const int size = b->pageSize;
  thread_local std::vector<uint8_t> image;
  image.assign(pageImage(b), pageImage(b) + size);
  if (failure != WriteFailure::kNothing || loadImage(entry, page, b, nullptr) != 0) {
    std::memcpy(pageImage(b), image.data(), size_t(size));
    markFileDamaged(entry);
    return;
  }
  if (std::memcmp(image.data(), pageImage(b), size_t(size)) != 0) {
    const uint32_t pages = entry->pageSize > 0 ? uint32_t(entry->fileSize) / uint32_t(entry->pageSize) : 0;
    loseRabsOnPages(entry, {uint16_t(page)}, uint16_t(std::min<uint32_t>(pages, 0xFFFF)));
  }
}

}  // namespace

int writePage(CatalogEntry* entry, PageBuffer* b) {
  int size = b->pageSize;
  int pageNumber = numberOf(b).load();
  if (size <= 0 || size > PAGE_IMAGE_SIZE) return ZI_ECORRUPT;
  const uint8_t* bytes = pageImage(b);
  if (pageNumber == 0) {
    // Page 0: the header fields that the catalog entry owns while the file is open go
    // back into the image; the shifted header bytes go back to their disk places, and
    // disk byte 22 as it was read. One write, so that a writer that stops never leaves
    // a root whose header and entries disagree.
    setRootImageFields(pageImage(b), entry->freeListHead, entry->height);
    thread_local uint8_t disk[PAGE_IMAGE_SIZE];
    diskImageOf(b, disk);
    encodeChangeMark(entry, disk + kHdrZero);
    bytes = disk;
  }
  WriteFailure failure = WriteFailure::kNothing;
  const int r = writeBytes(entry, pageNumber, size, bytes, 0, size, &failure);
  if (r != 0) {
    afterFailedWrite(entry, b, failure);
    return r;
  }
  stateOf(b).fetch_and(static_cast<uint16_t>(~(PAGE_DIRTY | PAGE_CHECKED)));
  return 0;
}

void putPageUnwritten(PageBuffer* buffer) {
  stateOf(buffer).fetch_and(static_cast<uint16_t>(~(PAGE_DIRTY | PAGE_CHECKED)));
  pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
}

int putPage(CatalogEntry* entry, PageBuffer* buffer) {
  int r = writePage(entry, buffer);
  pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
  return r;
}

int putPageSound(CatalogEntry* entry, PageBuffer* buffer) {
  const bool checked = stateOf(buffer).load() & PAGE_CHECKED;
  const int r = writePage(entry, buffer);
  if (checked && r == 0) stateOf(buffer).fetch_or(PAGE_CHECKED);
  pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
  return r;
}

namespace {

// Checked builds prove that a page written in part is, as a whole, what the file holds.
void verifyWrittenPage(CatalogEntry* entry, PageBuffer* b) {
#ifndef NDEBUG
  const int size = b->pageSize;
  // A page left to the next open to complete is not the file's meanwhile.
  if (entryFlagsNow(entry) & CATALOG_DAMAGED) return;
  std::vector<uint8_t> file(static_cast<size_t>(size));
  if (osFileRead(entry->osSlot, static_cast<int64_t>(b->pageNumber) * size, file.data(), size) != 0)
    return;
  if (std::memcmp(file.data(), pageImage(b), size_t(size)) != 0) {
    std::fprintf(stderr, "page cache: page %u written in part differs from the file\n",
                 unsigned(b->pageNumber));
    std::abort();
  }
#else
  (void)entry;
  (void)b;
#endif
}

}  // namespace

int putPageSpan(CatalogEntry* entry, PageBuffer* buffer, int from, int to, bool sound) {
  const int size = buffer->pageSize;
  const int pageNumber = numberOf(buffer).load();
  // Page 0 goes back with its header bytes in their disk places, and a page not yet
  // written whole since it changed has more bytes to go: both are written whole.
  if (pageNumber == 0 || size <= 0 || size > PAGE_IMAGE_SIZE || from < 0 || to > size ||
      from >= to || (stateOf(buffer).load() & PAGE_DIRTY))
    return sound ? putPageSound(entry, buffer) : putPage(entry, buffer);
  WriteFailure failure = WriteFailure::kNothing;
  const int r = writeBytes(entry, pageNumber, size, pageImage(buffer), from, to, &failure);
  if (r == 0) verifyWrittenPage(entry, buffer);
  else afterFailedWrite(entry, buffer, failure);
  if (!sound) stateOf(buffer).fetch_and(static_cast<uint16_t>(~PAGE_CHECKED));
  pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
  return r;
}

}  // namespace zorvik::isam
