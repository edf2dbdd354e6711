// The shared page cache: buckets, free list, reclaim, page transfers.
#include "isam/page_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "isam/change_journal.h"
#include "isam/engine_config.h"
#include "isam/isam_format.h"
#include "isam/os_file.h"
#include "isam/process_table.h"
#include "isam/rab.h"
#include "isam/shared_memory.h"
#include "platform/shm.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace {

constexpr int32_t BUFFER_SIZE = static_cast<int32_t>(sizeof(PageBuffer));
constexpr int32_t NONE = -1;
constexpr int FLUSH_BATCH = 50;
constexpr int RECLAIM_TARGET = 32;       // reclaim until more than this many are free
constexpr int FETCH_RETRY_LIMIT = 3000;  // 10 ms apart: give up with 106 after ~30 s
constexpr int FETCH_QUICK_RETRIES = 4;   // first, without a wait

ShmSegment g_segment{kPageShmName};
PageCacheHeader* g_header = nullptr;
PageBuffer* g_buffers = nullptr;
int g_count = 0;
int32_t* g_indexFirst = nullptr;  // the page index: first buffer of each slot
int32_t* g_indexNext = nullptr;   // and the next buffer of each buffer's slot chain
uint32_t g_indexMask = 0;         // slots - 1
ShmLock g_reclaimLock{};
std::vector<uint8_t> g_template;

std::atomic_ref<int32_t> keyOf(PageBuffer* b) { return std::atomic_ref<int32_t>(b->key); }
std::atomic_ref<uint16_t> stateOf(PageBuffer* b) { return std::atomic_ref<uint16_t>(b->state); }
// The free count changes under the free-list lock and is read without it as a hint.
std::atomic_ref<int32_t> freeCount() { return std::atomic_ref<int32_t>(g_header->freeCount); }
std::atomic_ref<uint16_t> numberOf(PageBuffer* b) {
  return std::atomic_ref<uint16_t>(b->pageNumber);
}

// The buffer at a link offset, or null for -1 and for any offset that is not a buffer.
PageBuffer* bufferAt(int32_t offset) {
  if (offset < 0 || offset % BUFFER_SIZE != 0 || offset / BUFFER_SIZE >= g_count) return nullptr;
  return reinterpret_cast<PageBuffer*>(reinterpret_cast<char*>(g_buffers) + offset);
}

PageBucket& bucketOf(int pageNumber) { return g_header->buckets[pageNumber & (PAGE_BUCKETS - 1)]; }

void takeOverDeadHolder(PageBuffer* buffer);

// --- the page index ---
// A page's slot keeps the low 5 bits of its page number, so that it is one of the
// slots of the page's bucket, whose lock guards it; the other bits mix the file's key
// with the rest of the page number, so that the pages of one file, and the same page
// of different files, spread over the slots.
uint32_t indexSlotOf(CatalogKey key, int pageNumber) {
  const uint32_t mixed = (static_cast<uint32_t>(key) * 0x9E3779B1u) >> 16;
  const uint32_t page = static_cast<uint32_t>(pageNumber);
  return ((mixed + (page >> 5)) << 5 | (page & (PAGE_BUCKETS - 1))) & g_indexMask;
}

int32_t bufferIndex(const PageBuffer* b) { return static_cast<int32_t>(b - g_buffers); }

// The index's links change under their bucket's lock and are read without it by a
// fetch that looks for a cached page first (indexPeek).
int32_t loadLink(int32_t* link) { return std::atomic_ref<int32_t>(*link).load(std::memory_order_relaxed); }
void storeLink(int32_t* link, int32_t j) {
  std::atomic_ref<int32_t>(*link).store(j, std::memory_order_relaxed);
}

// The cached buffer of a page, or null, along at most `limit` buffers of its slot's
// chain. Under the page's bucket lock the limit is the number of buffers, so that only
// a damaged chain ends the walk early; without it the chain may change under the walk,
// which then finds the page or not, and a caller checks what it found under its latch.
PageBuffer* indexWalk(CatalogKey key, int pageNumber, int limit) {
  int32_t j = loadLink(&g_indexFirst[indexSlotOf(key, pageNumber)]);
  for (int steps = 0; j >= 0 && j < g_count && steps < limit; ++steps) {
    PageBuffer* b = g_buffers + j;
    if (keyOf(b).load() == key && numberOf(b).load() == pageNumber) return b;
    j = loadLink(&g_indexNext[j]);
  }
  return nullptr;
}
PageBuffer* indexFind(CatalogKey key, int pageNumber) { return indexWalk(key, pageNumber, g_count); }
// A chain is about one buffer long: a peek that walks further gives up to the lock.
constexpr int PEEK_STEPS = 8;
PageBuffer* indexPeek(CatalogKey key, int pageNumber) { return indexWalk(key, pageNumber, PEEK_STEPS); }

// Enters a buffer under its key and page number (its bucket lock is held).
void indexInsert(PageBuffer* b) {
  int32_t* first = &g_indexFirst[indexSlotOf(keyOf(b).load(), numberOf(b).load())];
  const int32_t j = bufferIndex(b);
  storeLink(&g_indexNext[j], loadLink(first));
  storeLink(first, j);
}

// Takes a buffer out of the index (its bucket lock is held), before its key changes.
// Its own next link is left as it is, so that a peek standing on it walks on along
// the chain it was on.
void indexRemove(PageBuffer* b) {
  const int32_t j = bufferIndex(b);
  int32_t* link = &g_indexFirst[indexSlotOf(keyOf(b).load(), numberOf(b).load())];
  for (int steps = 0; loadLink(link) >= 0 && loadLink(link) < g_count && steps < g_count; ++steps) {
    if (loadLink(link) == j) {
      storeLink(link, loadLink(&g_indexNext[j]));
      break;
    }
    link = &g_indexNext[loadLink(link)];
  }
}

// A fetch of a cached page marks it referenced (once: a page read again and again is
// not written to again and again), and reclaim gives such a buffer another round.
void touch(PageBuffer* b) {
  if (!(stateOf(b).load(std::memory_order_relaxed) & PAGE_REFERENCED))
    stateOf(b).fetch_or(PAGE_REFERENCED);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A bucket's chain runs from its first (most recently used) buffer along the next
// links; prev links lead back, and the first buffer's prev names the last one (itself
// when it is alone), so reclaim finds the least recently used buffer without a walk.

// The last buffer of a bucket's chain (the bucket lock is held); null when it is empty.
PageBuffer* bucketTail(const PageBucket& bucket) {
  PageBuffer* first = bufferAt(bucket.first);
  return first ? bufferAt(first->prev) : nullptr;
}

// Unlinks a buffer from its bucket's chain (the bucket lock is held).
void bucketUnlink(PageBuffer* b) {
  PageBucket& bucket = bucketOf(numberOf(b).load());
  const int32_t self = pageBufferOffset(b);
  PageBuffer* first = bufferAt(bucket.first);
  PageBuffer* next = bufferAt(b->next);
  if (bucket.first == self) {
    bucket.first = next ? b->next : NONE;
    if (next) next->prev = b->prev;
  } else if (PageBuffer* prev = bufferAt(b->prev)) {
    prev->next = b->next;
    if (next) next->prev = b->prev;
    else if (first) first->prev = b->prev;  // it was the last
  }
  b->next = b->prev = NONE;
}

// Puts a buffer at the front of its bucket's chain (the bucket lock is held).
void bucketInsertHead(PageBuffer* b) {
  PageBucket& bucket = bucketOf(numberOf(b).load());
  const int32_t self = pageBufferOffset(b);
  if (PageBuffer* first = bufferAt(bucket.first)) {
    b->prev = first->prev;
    b->next = bucket.first;
    first->prev = self;
  } else {
    b->prev = self;
    b->next = NONE;
  }
  bucket.first = self;
}

void freeUnlinkedBuffer(PageBuffer* b);

// Frees a buffer (its bucket lock is held): off its chain, no longer naming a page, its
// own load latch (if it is still loading) released, then onto the free list. The page
// is dropped before the latch is released, so a thread that was waiting for the latch
// sees that the buffer no longer holds its page.
void releaseBuffer(PageBuffer* b) {
  bucketUnlink(b);
  indexRemove(b);
  freeUnlinkedBuffer(b);
}

// The second half of releaseBuffer, for a buffer already off its chain and the index.
void freeUnlinkedBuffer(PageBuffer* b) {
  bool loading = stateOf(b).load() & PAGE_LOADING;
  keyOf(b).store(0);
  stateOf(b).store(0);
  if (loading) pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  shmLockAcquire(&g_header->freeLock, 1);
  b->next = g_header->firstFree;
  g_header->firstFree = pageBufferOffset(b);
  freeCount().fetch_add(1, std::memory_order_relaxed);
  shmLockRelease(&g_header->freeLock);
}

// Whether reclaim may free a buffer: no latch, no pin, nobody on the way to it, and its
// image the file's (checked or referenced do not count).
bool idleAndClean(PageBuffer* b) {
  return pageLatchFlags(b) == 0 && (stateOf(b).load() & ~(PAGE_CHECKED | PAGE_REFERENCED)) == 0;
}

// Takes an idle buffer off its chain and out of the index for good (its bucket lock is
// held). A fetch may have latched it without the bucket lock (fetchCached), so its key
// is hidden before its latch is looked at again: either that fetch sees the key gone,
// or this sees the latch and puts the buffer back at the front of its chain. No reader
// is ever left on a freed copy of a page that a writer, having loaded the page anew, no
// longer latches against. False when the buffer was kept.
bool detachIdleBuffer(PageBuffer* b) {
  bucketUnlink(b);
  indexRemove(b);
  const int32_t key = keyOf(b).exchange(0);
  if (pageLatchFlags(b) == 0) return true;
  keyOf(b).store(key);
  bucketInsertHead(b);
  indexInsert(b);
  return false;
}

// Looks at a bucket's least recently used buffer (its lock is held): one that is idle,
// clean and not referenced since reclaim last passed it is detached and returned;
// another goes to the front of the chain (a referenced one losing its mark), and null
// is returned. `moved` tells whether the chain changed.
PageBuffer* visitTail(PageBucket& bucket, bool* moved) {
  *moved = false;
  PageBuffer* tail = bucketTail(bucket);
  if (!tail) return nullptr;
  if (idleAndClean(tail)) {
    if (!(stateOf(tail).load() & PAGE_REFERENCED)) {
      if (detachIdleBuffer(tail)) return tail;
      *moved = true;  // latched meanwhile: it went to the front
      return nullptr;
    }
    stateOf(tail).fetch_and(static_cast<uint16_t>(~PAGE_REFERENCED));
  }
  if (bucket.first != pageBufferOffset(tail)) {
    bucketUnlink(tail);
    bucketInsertHead(tail);
    *moved = true;
  }
  return nullptr;
}

// How many buffers of its own chain a page looks at for one to take over.
constexpr int TAKE_OVER_STEPS = 4;

// A free buffer for a page, latched exclusive, loading and at the front of its bucket
// (whose lock the caller holds); null when none can be had (after a reclaim). While the
// free list is short, the page first takes over the least recently used idle buffer of
// its own bucket, so that a miss needs no lock but its bucket's.
PageBuffer* allocBuffer(CatalogEntry* entry, int pageNumber) {
  PageBuffer* b = nullptr;
  if (freeCount().load(std::memory_order_relaxed) <= RECLAIM_TARGET) {
    PageBucket& bucket = bucketOf(pageNumber);
    bool moved = true;
    for (int step = 0; !b && moved && step < TAKE_OVER_STEPS; ++step) b = visitTail(bucket, &moved);
  }
  if (!b) {
    shmLockAcquire(&g_header->freeLock, 1);
    b = bufferAt(g_header->firstFree);
    if (!b) {
      shmLockRelease(&g_header->freeLock);
      reclaimBuffers();
      return nullptr;
    }
    g_header->firstFree = b->next;
    freeCount().fetch_sub(1, std::memory_order_relaxed);
    shmLockRelease(&g_header->freeLock);
  }

  stateOf(b).store(PAGE_LOADING);
  numberOf(b).store(static_cast<uint16_t>(pageNumber));
  keyOf(b).store(entry->key);
  b->pageSize = entry->pageSize;
  b->next = b->prev = NONE;
  pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1);
  bucketInsertHead(b);
  indexInsert(b);
  return b;
}

// Reads the page's bytes from the file into the image.
// The bytes a page that is not read takes instead (getNewPage), for the calling thread.
thread_local const uint8_t* t_newPageBytes = nullptr;

int loadImage(CatalogEntry* entry, int pageNumber, PageBuffer* b) {
  const int size = b->pageSize;
  if (t_newPageBytes && pageNumber != 0) {
    std::memcpy(pageImage(b), t_newPageBytes, size_t(size));
    return 0;
  }
  int r = osFileRead(entry->osSlot, static_cast<int64_t>(pageNumber) * size, pageImage(b), size);
  if (r != 0) return r;
  if (pageNumber == 0) {
    // Disk byte 22 waits in image byte 7, which the shifted header frees, so that page 0
    // goes back to the disk whole, in one write.
    const uint8_t byte22 = pageImage(b)[22];
    std::memmove(pageImage(b) + 8, pageImage(b) + 7, 15);
    pageImage(b)[7] = byte22;
    // Disk bytes 17-21 are zero at rest; a change's mark there is never taken along.
    std::memset(pageImage(b) + 18, 0, 5);
  }
  return 0;
}

// Reads a page into a buffer that is latched exclusive and loading, then turns the latch
// into the requested type. On failure the buffer stays latched and loading.
int readPage(CatalogEntry* entry, int pageNumber, PageBuffer* b, int type) {
  int size = b->pageSize;
  if (size <= 0 || size > PAGE_IMAGE_SIZE) {
    // Never read more than a buffer holds.
    if (size > PAGE_IMAGE_SIZE) isamReportError(0xC0000031, -1);
    return ZI_ECORRUPT;
  }
  if (int r = loadImage(entry, pageNumber, b)) return r;
  stateOf(b).fetch_and(static_cast<uint16_t>(~PAGE_LOADING));
  if (type != LATCH_TYPE_EXCLUSIVE) {
    // Take the wanted latch before letting go of the exclusive one, so that the buffer
    // is never unlatched in between (reclaim would free it).
    pageLatchAcquire(b, type, 1);
    pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  }
  return 0;
}

// Writes the shared-latched, dirty pages of a batch; the number written.
int writeDirtyBatch(CatalogEntry* entry, PageBuffer** batch, int count) {
  int written = 0;
  for (int i = 0; i < count; ++i) {
    PageBuffer* b = batch[i];
    if (!pageLatchAcquire(b, LATCH_TYPE_SHARED, 0)) {
      // A page left dirty by a killed writer would be waited for without end: it is
      // taken over, which puts it back to its last whole write.
      if (pageLatchDeadHolder(b) != 0) takeOverDeadHolder(b);
      continue;
    }
    // The buffer may have changed hands since it was gathered.
    if (keyOf(b).load() == entry->key && (stateOf(b).load() & PAGE_DIRTY)) {
      writePage(entry, b);
      ++written;
    }
    pageLatchRelease(b, LATCH_TYPE_SHARED);
  }
  return written;
}

}  // namespace

PageBuffer* getFirstBuffer() { return g_buffers; }
int pageBufferCount() { return g_count; }
PageCacheHeader* pageCacheHeader() { return g_header; }
PageBuffer* pageBufferAt(int index) {
  return index >= 0 && index < g_count ? g_buffers + index : nullptr;
}
int32_t pageBufferOffset(const PageBuffer* buffer) {
  return static_cast<int32_t>(reinterpret_cast<const char*>(buffer) -
                              reinterpret_cast<const char*>(g_buffers));
}
const uint8_t* newPageTemplate() { return g_template.data(); }

void markPageDirty(PageBuffer* buffer) {
  stateOf(buffer).fetch_and(static_cast<uint16_t>(~PAGE_CHECKED));
  stateOf(buffer).fetch_or(PAGE_DIRTY);
}
bool pageChecked(const PageBuffer* buffer) {
  return std::atomic_ref<uint16_t>(const_cast<PageBuffer*>(buffer)->state).load() & PAGE_CHECKED;
}
void markPageChecked(PageBuffer* buffer) { stateOf(buffer).fetch_or(PAGE_CHECKED); }

void resetPageCache() {
  if (g_segment.view) {
    platform::SharedMapping m{g_segment.view, static_cast<size_t>(g_segment.mappedSize)};
    platform::unmapSharedMapping(m);
  }
  g_segment = ShmSegment{kPageShmName};
  g_header = nullptr;
  g_buffers = nullptr;
  g_count = 0;
  cache_view::buffers = nullptr;
  cache_view::images = nullptr;
  g_indexFirst = g_indexNext = nullptr;
  g_indexMask = 0;
}

int initPageIo() {
  try {
    g_template.assign(PAGE_IMAGE_SIZE, 0xFF);
  } catch (...) {
    isamReportError(0xC0000024, ZI_ENOMEM);
    return ZI_EINIT;
  }
  std::memset(g_template.data(), 0, 6);

  EngineConfig* config = getEngineConfig();
  int n = getMaxFiles();
  int64_t buffers = static_cast<int64_t>(n) * 5;
  int64_t size = pageCacheBytes(buffers);
  if (n <= 0 || buffers > INT16_MAX || size > INT32_MAX) return ZI_EINIT;
  config->pageBuffers = static_cast<int16_t>(buffers);

  resetPageCache();
  g_segment.size = size;
  if (attachSharedMemory(&g_segment) != 0) return ZI_EINIT;
  if (g_segment.mappedSize != size) return ZI_EINIT;
  int first = createShmMutexes(2 + PAGE_BUCKETS);
  if (first != 2 * n + 3) return ZI_EINIT;

  g_header = reinterpret_cast<PageCacheHeader*>(g_segment.view);
  g_buffers = reinterpret_cast<PageBuffer*>(g_segment.view + PAGE_DESCRIPTORS_AT);
  g_count = static_cast<int>(buffers);
  cache_view::buffers = g_buffers;
  cache_view::images = reinterpret_cast<uint8_t*>(g_segment.view + pageImagesAt(buffers));
  const int64_t slots = pageIndexSlots(buffers);
  g_indexFirst = reinterpret_cast<int32_t*>(g_segment.view + pageImagesAt(buffers) +
                                            buffers * PAGE_IMAGE_STRIDE);
  g_indexNext = g_indexFirst + slots;
  g_indexMask = static_cast<uint32_t>(slots - 1);
  shmLockInit(&g_reclaimLock, first + 1);
  setDeadHolderHandler(takeOverDeadHolder);

  if (config->initialised == 0) {
    for (int j = 0; j < g_count; ++j) {
      PageBuffer* b = g_buffers + j;
      b->key = 0;
      pageLatchInit(b, j);
      b->state = 0;
      b->pageNumber = 0;
      b->pageSize = 0;
      b->next = j + 1 < g_count ? (j + 1) * BUFFER_SIZE : NONE;
      b->prev = j > 0 ? (j - 1) * BUFFER_SIZE : NONE;
    }
    for (int64_t k = 0; k < slots; ++k) g_indexFirst[k] = NONE;
    for (int j = 0; j < g_count; ++j) g_indexNext[j] = NONE;
    g_header->firstFree = 0;
    g_header->freeCount = g_count;
    shmLockInit(&g_header->freeLock, first);
    for (int k = 0; k < PAGE_BUCKETS; ++k) {
      g_header->buckets[k].first = NONE;
      shmLockInit(&g_header->buckets[k].lock, first + 2 + k);
    }
  } else if (g_header->freeCount < 0 || g_header->freeCount > g_count ||
             (g_header->firstFree != NONE && !bufferAt(g_header->firstFree))) {
    return ZI_EINIT;
  }
  return 0;
}


// --- a latch holder that died ----------------------------------------------------------

namespace {

// Drops a buffer that the calling thread holds exclusive (its bucket lock is taken here).
void dropHeldBuffer(PageBuffer* b) {
  PageBucket& bucket = bucketOf(numberOf(b).load());
  shmLockAcquire(&bucket.lock, 1);
  stateOf(b).store(PAGE_LOADING);  // so that releaseBuffer lets go of the latch
  releaseBuffer(b);
  shmLockRelease(&bucket.lock);
}

// Puts a buffer that the calling thread holds exclusive back to the file's bytes (or
// drops it when its page is past the end) and releases it. When the page the cache
// showed was not the file's, cursors on it may stand where the lost change moved them:
// they are lost (107 on their next move) before anyone can use them again.
void refreshHeldBuffer(CatalogEntry* e, PageBuffer* b, uint32_t pageCount) {
  const int page = numberOf(b).load();
  thread_local std::vector<uint8_t> before;
  before.assign(pageImage(b), pageImage(b) + (b->pageSize > 0 ? b->pageSize : 0));
  if (uint32_t(page) >= pageCount || loadImage(e, page, b) != 0) {
    loseRabsOnPages(e, {uint16_t(page)}, uint16_t(std::min<uint32_t>(pageCount, 0xFFFF)));
    dropHeldBuffer(b);
    return;
  }
  if (std::memcmp(before.data(), pageImage(b), before.size()) != 0)
    loseRabsOnPages(e, {uint16_t(page)}, uint16_t(std::min<uint32_t>(pageCount, 0xFFFF)));
  stateOf(b).store(0);
  pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
}

// The buffers of a file that `pick` chooses, each marked acquiring under its bucket lock
// so that it stays the file's until its latch is taken.
template <class Pick>
std::vector<PageBuffer*> gatherBuffers(CatalogKey key, Pick pick) {
  std::vector<PageBuffer*> found;
  for (int k = 0; k < PAGE_BUCKETS; ++k) {
    PageBucket& bucket = g_header->buckets[k];
    shmLockAcquire(&bucket.lock, 1);
    for (PageBuffer* b = bufferAt(bucket.first); b; b = bufferAt(b->next))
      if (keyOf(b).load() == key && pick(b)) {
        pageLatchMarkAcquiring(b);
        found.push_back(b);
      }
    shmLockRelease(&bucket.lock);
  }
  return found;
}

CatalogEntry* entryOfKey(CatalogKey key) {
  for (int i = 0; i < catalogEntryCount(); ++i) {
    CatalogEntry* e = catalogEntryAt(i);
    if ((e->flags & CATALOG_IN_USE) && e->key == key) return e;
  }
  return nullptr;
}

// Puts a file back after a change cut short: `taken` are buffers of the file that the
// calling thread holds exclusive (they are read again and released); with `root` among
// them the writer's change is put back in the file, the catalog's header fields are read
// again, every cached page the recovery changed is read again, and cursors that the
// change may have moved are lost (107) rather than left to give a wrong record. A file
// that cannot be put back answers 107 from then on.
void putBackFile(CatalogEntry* e, std::vector<PageBuffer*> taken, bool root) {
  const CatalogKey key = e->key;
  RecoveredChange recovered;
  if (root) {
    // The root is held, so no writer changes these fields meanwhile; the entry lock
    // keeps readers of them in step when it can be had.
    uint8_t head[kRootHeaderSize] = {};
    if (recoverInterruptedChange(e->osSlot, e->pageSize, &recovered) != 0 ||
        osFileRead(e->osSlot, 0, head, kRootHeaderSize) != 0) {
      std::atomic_ref<uint16_t>(e->flags).fetch_or(CATALOG_DAMAGED);
    } else {
      const FileHeader h = decodeFileHeader(head);
      const bool locked = shmLockAcquire(&e->lock, 1) != 0;
      e->freeListHead = h.freeHead;
      e->height = h.height;
      const int64_t size = osFileSize(e->osSlot);
      if (size >= 0) e->fileSize = static_cast<int32_t>(size);
      e->changePages = 0;
      if (locked) shmLockRelease(&e->lock);
    }
  }
  const uint32_t pageCount = e->pageSize > 0 ? uint32_t(uint32_t(e->fileSize) / uint32_t(e->pageSize)) : 0;
  // With the root, every other cached page of the file is read again (or dropped past
  // the new end): the writer may have changed pages that it then let go unwritten, and
  // the recovery wrote pages back under the cache. Nobody else is in the tree then (the
  // root is held), so no latch waited for here is held by a thread that waits for this
  // one. Without the root the holder was loading a page, and only that page is at stake.
  auto stale = gatherBuffers(key, [&](PageBuffer* b) {
    return root && std::find(taken.begin(), taken.end(), b) == taken.end();
  });
  for (PageBuffer* b : stale) {
    pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1);
    pageLatchUnmarkAcquiring(b);
    if (keyOf(b).load() == key && !(stateOf(b).load() & PAGE_LOADING))
      refreshHeldBuffer(e, b, pageCount);
    else
      pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  }
  // The root last: writers waiting for it find the file whole.
  std::stable_partition(taken.begin(), taken.end(), [](PageBuffer* b) { return b->pageNumber != 0; });
  for (PageBuffer* b : taken) {
    if (stateOf(b).load() & PAGE_LOADING) {
      dropHeldBuffer(b);  // its read never completed
      continue;
    }
    refreshHeldBuffer(e, b, pageCount);
  }
}

// A waiter found the exclusive holder of `buffer` dead. Every buffer of the file that
// the dead process held exclusive is taken over, so that nobody reads what it may have
// changed half-way: each goes back to the file's bytes, the last whole write. When the
// dead process held the root it was writing: a change it left marked is put back in the
// file, the catalog's header fields are read again, every cached page the recovery
// changed is read again, and cursors that the change may have moved are lost (107)
// rather than left to give a wrong record.
void takeOverDeadHolder(PageBuffer* buffer) {
  const uint64_t dead = pageLatchDeadHolder(buffer);
  if (dead == 0) return;
  const CatalogKey key = keyOf(buffer).load();
  CatalogEntry* e = key != 0 ? entryOfKey(key) : nullptr;
  if (!e || osFileRefs(e->osSlot) == 0) {
    // No file of this process: a buffer on its way from the free list (freed by a purge
    // while the dead process held it); its latch is only let go.
    if (pageLatchTakeOver(buffer, dead)) pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
    return;
  }
  std::vector<PageBuffer*> taken;
  bool root = false;
  {
    // One taker per file at a time (each buffer is taken over by one thread whatever
    // happens); the entry lock is not held while latches are waited for.
    const bool locked = shmLockAcquire(&e->lock, 1) != 0;
    auto held = gatherBuffers(key, [dead](PageBuffer* b) {
      // The dead thread's: its process may have held other pages too, under other
      // threads, but a writer holds one file's pages from one thread.
      return (pageLatchFlags(b) & LATCH_EXCLUSIVE) && pageLatchOwner(b) == dead;
    });
    for (PageBuffer* b : held) {
      if (pageLatchTakeOver(b, dead)) {
        taken.push_back(b);
        if (numberOf(b).load() == 0) root = true;
      }
      pageLatchUnmarkAcquiring(b);
    }
    if (locked) shmLockRelease(&e->lock);
  }
  if (taken.empty()) {
    // Not a cached page of the file (one being taken from the free list): let it go.
    if (pageLatchTakeOver(buffer, dead)) pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
    return;
  }
  isamReportError(0xC0000046, -1);
  putBackFile(e, taken, root);
}

}  // namespace

void putBackChange(CatalogEntry* entry, PageBuffer* root) {
  forgetChange(entry);
  putBackFile(entry, {root}, true);
}

int getPage(CatalogEntry* entry, int pageNumber, PageBuffer** out, int type) {
  return fetchPage(entry, pageNumber, out, type);
}

namespace {

// Whether a buffer that the caller has latched holds the page, loaded.
bool holdsPage(PageBuffer* b, CatalogKey key, int pageNumber) {
  return keyOf(b).load() == key && numberOf(b).load() == pageNumber &&
         !(stateOf(b).load() & PAGE_LOADING);
}

// Latches a buffer without waiting, then checks that it holds the page, loaded: true
// with the buffer latched and marked referenced, else false with nothing held. Found
// without the bucket lock, the buffer is safe to check this way: reclaim hides a
// buffer's key before it looks at the latch a last time, so either this sees the key
// gone or reclaim sees the latch and keeps the buffer.
bool latchHeldPage(PageBuffer* b, CatalogKey key, int pageNumber, int type) {
  if (!pageLatchTryAcquire(b, type)) return false;
  if (!holdsPage(b, key, pageNumber)) {
    pageLatchRelease(b, type);
    return false;
  }
  touch(b);
  return true;
}

// A cached page found without its bucket lock and latched without waiting. A page that
// is not found, or whose latch would have to be waited for, is left to the fetch through
// the bucket, which waits only for the page it asked for, never for a buffer that has
// meanwhile gone to another page.
PageBuffer* fetchCached(CatalogKey key, int pageNumber, int type) {
  PageBuffer* b = indexPeek(key, pageNumber);
  return b && latchHeldPage(b, key, pageNumber, type) ? b : nullptr;
}

thread_local bool t_withoutWaiting = false;

// The fetch through the page's bucket.
int fetchThroughBucket(CatalogEntry* entry, int pageNumber, PageBuffer** out, int type) {
  const CatalogKey key = entry->key;
  if (type != LATCH_TYPE_PIN) {
    if (PageBuffer* b = fetchCached(key, pageNumber, type)) {
      *out = b;
      return 0;
    }
  }
  int retries = 0;
  for (;;) {
    PageBucket& bucket = bucketOf(pageNumber);
    shmLockAcquire(&bucket.lock, 1);
    PageBuffer* b = indexFind(key, pageNumber);

    if (b) {
      if (t_withoutWaiting) {
        // Refused also while a load is under way, or after one failed.
        const bool latched = latchHeldPage(b, key, pageNumber, type);
        shmLockRelease(&bucket.lock);
        if (!latched) return PAGE_WOULD_WAIT;
        *out = b;
        return 0;
      }
      touch(b);
      // Marked before the bucket lock is let go, so reclaim leaves it alone meanwhile.
      pageLatchMarkAcquiring(b);
      shmLockRelease(&bucket.lock);
      // A pin waits for the page like a reader, so it never pins a page that is still
      // being loaded (or whose load fails).
      int wanted = type == LATCH_TYPE_PIN ? LATCH_TYPE_SHARED : type;
      pageLatchAcquire(b, wanted, 1);
      pageLatchUnmarkAcquiring(b);
      // While this thread waited, the buffer's load may have failed and the buffer may
      // have been freed or given to another page: then look again.
      if (!holdsPage(b, key, pageNumber)) {
        pageLatchRelease(b, wanted);
        continue;
      }
      if (type == LATCH_TYPE_PIN) {
        pageLatchAcquire(b, LATCH_TYPE_PIN, 1);
        pageLatchRelease(b, LATCH_TYPE_SHARED);
      }
      *out = b;
      return 0;
    }

    b = allocBuffer(entry, pageNumber);
    shmLockRelease(&bucket.lock);
    if (!b) {
      if (t_withoutWaiting) return PAGE_WOULD_WAIT;
      if (++retries > FETCH_RETRY_LIMIT + FETCH_QUICK_RETRIES) return ZI_ENOBUFFER;
      // The reclaim that found nothing may have brought freeable buffers to the chain
      // tails; look again at once a few times before waiting for other users. When the
      // reclaim (this thread's or another's) has left free buffers, go straight back.
      if (retries > FETCH_QUICK_RETRIES) sleepMs(10);
      else if (freeCount().load(std::memory_order_relaxed) <= 0)
        std::this_thread::yield();
      continue;
    }
    int r = readPage(entry, pageNumber, b, type);
    if (r != 0) {
      shmLockAcquire(&bucket.lock, 1);
      releaseBuffer(b);
      shmLockRelease(&bucket.lock);
      return r;
    }
    *out = b;
    return 0;
  }
}

}  // namespace

void setFetchWithoutWaiting(bool on) { t_withoutWaiting = on; }

PageBuffer* pinnedRootOf(CatalogEntry* entry) {
  PageBuffer* b = bufferAt(std::atomic_ref<int32_t>(entry->headerLink).load());
  if (!b || keyOf(b).load() != entry->key || numberOf(b).load() != 0) return nullptr;
  if (!(pageLatchFlags(b) & LATCH_PINNED) || (stateOf(b).load() & PAGE_LOADING) || !pageChecked(b))
    return nullptr;
  return b;
}

int fetchPage(CatalogEntry* entry, int pageNumber, PageBuffer** out, int type) {
  if (pageNumber < 0 || pageNumber > 0xFFFF || type < LATCH_TYPE_SHARED || type > LATCH_TYPE_PIN)
    return ZI_EARG;
  std::atomic_ref<int32_t> headerLink(entry->headerLink);
  if (pageNumber == 0 && type != LATCH_TYPE_PIN) {
    // Page 0 stays pinned while its file is open, and the catalog entry names its
    // buffer: every operation starts at the root, so it is taken without the lock of
    // bucket 0, which every file's page 0 shares. The pin keeps reclaim away; what the
    // latch finds is checked as after any wait.
    const CatalogKey key = entry->key;
    PageBuffer* b = bufferAt(headerLink.load());
    if (b && keyOf(b).load() == key && numberOf(b).load() == 0 &&
        (pageLatchFlags(b) & LATCH_PINNED)) {
      pageLatchAcquire(b, type, 1);
      if (keyOf(b).load() == key && numberOf(b).load() == 0 &&
          !(stateOf(b).load() & PAGE_LOADING)) {
        *out = b;
        return 0;
      }
      pageLatchRelease(b, type);
    }
  }
  const int r = fetchThroughBucket(entry, pageNumber, out, type);
  if (r == 0 && pageNumber == 0 && type == LATCH_TYPE_PIN) headerLink.store(pageBufferOffset(*out));
  return r;
}

void diskImageOf(const PageBuffer* b, uint8_t* disk) {
  const int size = b->pageSize;
  if (numberOf(const_cast<PageBuffer*>(b)).load() != 0) {
    std::memcpy(disk, pageImage(b), size_t(size));
    return;
  }
  std::memcpy(disk, pageImage(b), 7);
  std::memcpy(disk + 7, pageImage(b) + 8, 15);
  disk[22] = pageImage(b)[7];
  std::memcpy(disk + 23, pageImage(b) + 23, size_t(size - 23));
}

int getNewPage(CatalogEntry* entry, int pageNumber, const uint8_t* bytes, PageBuffer** out) {
  t_newPageBytes = bytes;
  const int r = fetchPage(entry, pageNumber, out, LATCH_TYPE_EXCLUSIVE);
  t_newPageBytes = nullptr;
  return r;
}

int fetchPageShared(CatalogEntry* entry, int pageNumber, int32_t* lastBuffer, PageBuffer** out) {
  // The buffer that held the page at this caller's last fetch is taken without the
  // bucket lock: it is latched first and what it holds is checked after, as after any
  // wait. Its bytes change only under an exclusive latch (a load into a freed buffer
  // takes one), so once the check passes under the shared latch they are the page's.
  const CatalogKey key = entry->key;
  if (PageBuffer* b = bufferAt(*lastBuffer)) {
    if (holdsPage(b, key, pageNumber) && latchHeldPage(b, key, pageNumber, LATCH_TYPE_SHARED)) {
      *out = b;
      return 0;
    }
  }
  const int r = fetchPage(entry, pageNumber, out, LATCH_TYPE_SHARED);
  *lastBuffer = r == 0 ? pageBufferOffset(*out) : -1;
  return r;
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
    putLe16(pageImage(b) + 14, entry->freeListHead);
    putLe16(pageImage(b) + 16, entry->height);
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

int flushFilePages(CatalogEntry* entry, int repeat) {
  const CatalogKey key = entry->key;
  PageBuffer* batch[FLUSH_BATCH];
  for (;;) {
    int gathered = 0, written = 0, count = 0;
    for (int k = 0; k < PAGE_BUCKETS; ++k) {
      PageBucket& bucket = g_header->buckets[k];
      shmLockAcquire(&bucket.lock, 1);
      PageBuffer* b = bufferAt(bucket.first);
      while (b) {
        if (keyOf(b).load() == key && (stateOf(b).load() & PAGE_DIRTY)) {
          batch[count++] = b;
          ++gathered;
          if (count == FLUSH_BATCH) {
            shmLockRelease(&bucket.lock);
            int w = writeDirtyBatch(entry, batch, count);
            written += w;
            count = 0;
            shmLockAcquire(&bucket.lock, 1);
            if (w == 0) break;
            b = bufferAt(bucket.first);  // the chain may have changed: walk it again
            continue;
          }
        }
        b = bufferAt(b->next);
      }
      shmLockRelease(&bucket.lock);
    }
    written += writeDirtyBatch(entry, batch, count);
    if (!repeat || gathered - written <= 0) return 0;
    // Pages still dirty are held by their writers; give them a moment.
    sleepMs(1);
  }
}

void purgeFilePages(CatalogKey key) {
  for (;;) {
    bool dirtyMet = false;
    for (int k = 0; k < PAGE_BUCKETS; ++k) {
      PageBucket& bucket = g_header->buckets[k];
      shmLockAcquire(&bucket.lock, 1);
      PageBuffer* b = bufferAt(bucket.first);
      while (b) {
        PageBuffer* next = bufferAt(b->next);
        int32_t bkey = keyOf(b).load();
        if (key == -1 ? bkey != 0 : bkey == key) {
          pageLatchRelease(b, LATCH_TYPE_PIN);
          if (pageLatchFlags(b) & (LATCH_ACQUIRING | LATCH_SHARED | LATCH_EXCLUSIVE)) {
            isamReportError(0xC0000032, -1);
            releaseBuffer(b);
          } else if (stateOf(b).load() & PAGE_DIRTY) {
            dirtyMet = true;
            break;
          } else {
            releaseBuffer(b);
          }
        }
        b = next;
      }
      shmLockRelease(&bucket.lock);
    }
    if (!dirtyMet) return;
    sleepMs(1);
  }
}

int reclaimBuffers() {
  if (!shmLockAcquire(&g_reclaimLock, 0)) return 0;
  int total = 0;
  int fruitless = 0;
  while (freeCount().load(std::memory_order_relaxed) <= RECLAIM_TARGET) {
    int freed = 0, rotated = 0;
    for (int k = 0; k < PAGE_BUCKETS; ++k) {
      PageBucket& bucket = g_header->buckets[k];
      shmLockAcquire(&bucket.lock, 1);
      bool moved = false;
      if (PageBuffer* b = visitTail(bucket, &moved)) {
        freeUnlinkedBuffer(b);
        ++freed;
      }
      if (moved) ++rotated;
      shmLockRelease(&bucket.lock);
    }
    if (freed > 0) {
      total += freed;
      fruitless = 0;
      continue;
    }
    // Buffers that killed processes held shared are given back (at most every 100 ms).
    if (releaseDeadProcessHolds()) continue;
    int idle = releaseIdleCatalogEntries();
    total += idle;
    // Nothing could be freed: stop once rotating busy and referenced tails has had a chance to
    // bring every chain's other buffers to its tail; the fetch's retry takes over.
    if (idle == 0 && (rotated == 0 || ++fruitless > g_count)) break;
  }
  shmLockRelease(&g_reclaimLock);
  return total;
}

}  // namespace zorvik::isam
