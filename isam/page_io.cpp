// Page I/O: a page's bytes between its cached image and its file.
//
// Owns the load of a page into a buffer (or its new-page bytes), the write-through of a
// page (whole, kept checked, or a span of it) and the check in debug builds that a page
// written in part is what the file holds. Invariants: a page is loaded only into a buffer
// latched exclusive and marked loading, and written only under its exclusive latch (or a
// shared one for a dirty page's flush); every write clears dirty and, unless its holder
// vouches for the page, checked; page 0's image keeps its header bytes in the cache's
// places and goes back to disk form, with the catalog's header fields, in one write.
#include "isam/page_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "isam/change_journal.h"
#include "isam/isam_format.h"
#include "isam/engine_config.h"
#include "isam/engine_events.h"
#include "isam/os_file.h"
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

int writePage(CatalogEntry* entry, PageBuffer* b) {
  int size = b->pageSize;
  int pageNumber = numberOf(b).load();
  int64_t offset = static_cast<int64_t>(pageNumber) * size;
  int slot = entry->osSlot;
  int r;
  if (size <= 0 || size > PAGE_IMAGE_SIZE) {
    r = ZI_ECORRUPT;
  } else if (pageNumber != 0) {
    r = osFileWrite(slot, offset, pageImage(b), size);
  } else {
    // Page 0: the header fields that the catalog entry owns while the file is open go
    // back into the image; the shifted header bytes go back to their disk places, and
    // disk byte 22 as it was read. One write, so that a writer that stops never leaves
    // a root whose header and entries disagree.
    setRootImageFields(pageImage(b), entry->freeListHead, entry->height);
    thread_local uint8_t disk[PAGE_IMAGE_SIZE];
    diskImageOf(b, disk);
    encodeChangeMark(entry, disk + kHdrZero);
    r = osFileWrite(slot, 0, disk, size);
  }
  stateOf(b).fetch_and(static_cast<uint16_t>(~(PAGE_DIRTY | PAGE_CHECKED)));
  return r;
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
  const int r = osFileWrite(entry->osSlot, static_cast<int64_t>(pageNumber) * size + from,
                            pageImage(buffer) + from, to - from);
  if (r == 0) verifyWrittenPage(entry, buffer);
  if (!sound) stateOf(buffer).fetch_and(static_cast<uint16_t>(~PAGE_CHECKED));
  pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
  return r;
}

}  // namespace zorvik::isam
