// The shared page cache.
//
// Every page of every open data file that any thread of the machine reads or changes
// passes through one cache in the mapping "DefDBPageShm_ZOR":
//
//   offset  size  contents
//        0    24  free-list lock (ShmLock, mutex 2n + 3)
//       24     4  i32 offset of the first free buffer (-1 none)
//       28     4  i32 number of free buffers
//       64  2048  32 buckets of 64 bytes (a cache line each, so that misses in two
//                 buckets do not contend): ShmLock (mutex 2n + 5 + k), i32 first buffer
//     4096     -  pageBuffers (= MAXFILES x 5) buffer descriptors of 64 bytes
//                 (page_latch.h)
//        -     -  from the next multiple of 4096: the page images, 32768 bytes each, in
//                 the descriptors' order (an image of up to 4096 bytes lies on one
//                 system page)
//        -     -  the page index: i32 first buffer of each of pageIndexSlots(pageBuffers)
//                 slots, then i32 next buffer of the slot's chain for each buffer (buffer
//                 numbers, -1 none)
//
// Links are byte offsets from buffer 0, -1 for none; the prev link of a chain's first
// buffer names its last one (itself when alone). A page belongs to bucket (page number
// & 31), whose chain runs from the newest buffer to the oldest; a fetch of a cached page
// only marks its buffer referenced (state 0x8), once, and leaves the chain alone. A page
// that is not cached is read into a buffer from the free list; while that list is short
// (32 or fewer), the page first takes over the oldest idle, clean, unreferenced buffer
// of its own bucket. When the list runs dry, reclaim (one thread of the machine at a
// time, under the reclaim lock, mutex 2n + 4) frees such bucket tails. Both give a
// referenced tail another round at the front of its chain without the mark, and move a
// latched or pinned one to the front. Page 0 of every open file is pinned, so it is
// never freed.
//
// A fetch does not walk the bucket's chain to find a page: the page index, a hash table
// that grows with the number of buffers (about two slots a buffer), leads to it along a
// chain of about one buffer, so a larger cache is no slower to search. A page's slot is
// one of its bucket's (slot & 31 = page number & 31), so the bucket lock guards it too.
// A fetch first looks for the page in the index without any lock and takes its latch
// only if that needs no wait, then checks what the buffer holds; otherwise, and for a
// pin, it looks again under the bucket lock and waits for the latch there.
//
// Using the cache (the tree code's contract):
// - getPage(entry, n, &buf, type) returns page n of the entry's file latched shared
//   (1), exclusive (2) or pinned (3). The image is pageImage(buf) (page size bytes).
// - A reader releases with pageLatchRelease(buf, 1).
// - A writer changes the image under its exclusive latch and calls putPage(entry, buf),
//   which writes the page through to the file at once and releases the exclusive latch
//   in every case; its result is the write's. An exclusive holder that does not change
//   the page releases with pageLatchRelease(buf, 2).
// - Page 0 in the cache is in its cache form (isam_format.h turns it from and to its
//   disk form); its free-list head and height are set from the catalog entry whenever
//   writePage writes it. Disk byte 22 is never written.
//
// Lock order: catalog entry lock, then bucket locks, then the free-list lock. A latch is
// never waited for while a bucket lock is held, except the exclusive latch of a buffer
// just taken from the free list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isam/shm_lock.h"
#include "isam/catalog.h"
#include "isam/page_latch.h"

namespace zorvik::isam {

constexpr int PAGE_BUCKETS = 32;

struct PageBucket {
  ShmLock lock;
  int32_t first;
  uint8_t unused[36];
};
static_assert(sizeof(PageBucket) == 64);

struct PageCacheHeader {
  ShmLock freeLock;
  int32_t firstFree;
  int32_t freeCount;
  uint8_t unused[32];
  PageBucket buckets[PAGE_BUCKETS];
};
static_assert(sizeof(PageCacheHeader) == 2112);
static_assert(offsetof(PageCacheHeader, buckets) == 64);

// The number of slots of the page index for a cache of `buffers` buffers: the smallest
// power of two that is at least twice the buffers, and at least PAGE_BUCKETS.
constexpr int64_t pageIndexSlots(int64_t buffers) {
  int64_t slots = PAGE_BUCKETS;
  while (slots < 2 * buffers) slots *= 2;
  return slots;
}
// Where the descriptors and the images of a cache of `buffers` buffers begin, and the
// bytes of the mapping "DefDBPageShm_ZOR".
constexpr int64_t PAGE_DESCRIPTORS_AT = 4096;
constexpr int64_t PAGE_IMAGE_STRIDE = 32768;
static_assert(PAGE_IMAGE_STRIDE >= PAGE_IMAGE_SIZE);
constexpr int64_t pageImagesAt(int64_t buffers) {
  return (PAGE_DESCRIPTORS_AT + buffers * int64_t(sizeof(PageBuffer)) + 4095) / 4096 * 4096;
}
constexpr int64_t pageCacheBytes(int64_t buffers) {
  return pageImagesAt(buffers) + buffers * PAGE_IMAGE_STRIDE + 4 * (pageIndexSlots(buffers) + buffers);
}

// This process's view of the cache, for pageImage.
namespace cache_view {
inline PageBuffer* buffers = nullptr;
inline uint8_t* images = nullptr;
}  // namespace cache_view

// A buffer's page image (page size bytes; room for the largest page).
inline uint8_t* pageImage(const PageBuffer* buffer) {
  return cache_view::images + (buffer - cache_view::buffers) * PAGE_IMAGE_STRIDE;
}

// Start-up (see engine_start.h): the new-page template, the cache mapping, its 34
// mutexes (free list, reclaim, 32 buckets) and, when the shared configuration is not yet
// initialised, the formatting of the buffers. 0 or 137.
int initPageIo();

// Unmaps the cache and forgets its pointers (a failed start-up).
void resetPageCache();

// How a fetch goes about its page.
struct FetchOptions {
  // A fetch that would have to wait for a latch, or for a buffer to come free, fails at
  // once with PAGE_WOULD_WAIT instead (a reader that holds no latch on the tree's root
  // must never wait for a writer that may be waiting for it).
  bool withoutWaiting = false;
  // A page other than page 0 that is not cached takes these bytes (the page size of
  // them) instead of being read: a page just added to the file.
  const uint8_t* newPageBytes = nullptr;
};
constexpr int PAGE_WOULD_WAIT = -2;

// Page `pageNumber` of the entry's file in the cache, latched with `type`. Pinning page 0
// records its buffer in the entry's headerLink, through which later fetches of page 0
// reach it while it stays pinned. 0, the read's
// error (101 page size beyond a buffer, 102, 103, 105, 112), 106 when no buffer can
// be had for a long time, or 107 when a killed writer holds the page with a change in
// the file that this process, which may only read the file, cannot put back (a process
// that can write the file puts it back when it meets the page). Same as fetchPage.
int getPage(CatalogEntry* entry, int pageNumber, PageBuffer** out, int type,
            FetchOptions options = {});
int fetchPage(CatalogEntry* entry, int pageNumber, PageBuffer** out, int type,
              FetchOptions options = {});
// Fetches a page latched exclusive like getPage, but a page that is not cached takes
// `bytes` (the page size of them) instead of being read: a page just added to the file.
int getNewPage(CatalogEntry* entry, int pageNumber, const uint8_t* bytes, PageBuffer** out);
// fetchPage with a shared latch for a caller that comes back to the same page again and
// again (a scan): *lastBuffer names the buffer of the caller's last fetch (-1 none) and
// is updated; that buffer is tried first without the bucket lock.
int fetchPageShared(CatalogEntry* entry, int pageNumber, int32_t* lastBuffer, PageBuffer** out,
                    FetchOptions options = {});
// The buffer of page 0 of an open file, reached through its catalog entry without a
// latch: null unless it is pinned there, loaded and checked.
PageBuffer* pinnedRootOf(CatalogEntry* entry);
// Releases a page held exclusive whose image is what the file holds already, as putPage
// would after its write.
void putPageUnwritten(PageBuffer* buffer);
// Writes the page through and releases its exclusive latch; the write's result.
int putPage(CatalogEntry* entry, PageBuffer* buffer);
// putPage for a page whose holder changed it soundly (it passed its check before and
// still would): the page keeps its check.
int putPageSound(CatalogEntry* entry, PageBuffer* buffer);
// putPage for a page whose holder changed bytes [from, to) of the image only: just those
// bytes are written, and with `sound` (the page passed its check before and still would)
// the page keeps its check. The rest of the image must be what the file holds, as it is
// after every whole write; page 0 and a page marked dirty are written whole.
int putPageSpan(CatalogEntry* entry, PageBuffer* buffer, int from, int to, bool sound);
// A page's image in its disk form (page 0's header bytes back in their disk places, its
// header fields as the image holds them); `disk` takes the page size.
void diskImageOf(const PageBuffer* buffer, uint8_t* disk);
// One page between image and file; a write clears dirty, whatever its result. A write
// outside a change of several pages answers 0 only when its bytes stay: they are in
// place, or they are in a live record that the next open completes the page from (the
// file is then marked damaged, and nothing more is written to it until its last close).
// One that fails puts the file's bytes back in the image, or marks the file damaged
// when it cannot.
int writePage(CatalogEntry* entry, PageBuffer* buffer);
// Marks a page that its exclusive holder has changed but not yet written (page
// allocation does this; putPage clears it).
void markPageDirty(PageBuffer* buffer);
// Whether the image has been checked since it was read or last written, and marking it
// so (under a latch of the page). Writing the page clears the mark, so a page is checked
// again after every change.
bool pageChecked(const PageBuffer* buffer);
void markPageChecked(PageBuffer* buffer);
// A writer's change of several pages that failed half-way (its root, page 0, held
// exclusive by the caller): the change is put back in the file from its journal, the
// file's cached pages and catalog fields follow, cursors it may have moved are lost, and
// the root is released. A file that cannot be put back answers 107 from then on.
void putBackChange(CatalogEntry* entry, PageBuffer* root);
// Writes every dirty cached page of the file; with repeat until none is left (a killed
// writer's page that this process leaves to one that can write the file counts as
// written). 0; the first write's error; or 111 when a lock of the cache could not be had
// (pages may be left dirty).
int flushFilePages(CatalogEntry* entry, int repeat);
// Drops every cached page of a file (key -1: of every file) and frees the buffers; a
// dirty page is waited for, or with `dropDirty` dropped too. 0, or 111 when a lock of
// the cache could not be had (pages of the file may stay cached).
int purgeFilePages(CatalogKey key, bool dropDirty = false);
// Frees least recently used buffers until more than 32 are free, as far as any can
// be freed; returns the number freed (plus idle catalog entries released).
int reclaimBuffers();

// Buffer 0 of this process's view, the number of buffers, the cache header, buffer j.
PageBuffer* getFirstBuffer();
int pageBufferCount();
PageCacheHeader* pageCacheHeader();
PageBuffer* pageBufferAt(int index);
// Offset of a buffer from buffer 0 (the cache's link form).
int32_t pageBufferOffset(const PageBuffer* buffer);

// The new-page template: PAGE_IMAGE_SIZE bytes, 0 to 5 zero and the rest 0xFF.
const uint8_t* newPageTemplate();

}  // namespace zorvik::isam
