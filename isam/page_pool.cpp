// The buffer pool: which buffer holds which page, and which buffers are free.
//
// Owns the bucket chains (most recently used first; a chain's first buffer's prev names
// its last), the free list and its count, reclaim (one thread of the machine at a time,
// under the reclaim lock) and the purge of a file's pages. Invariants: a buffer is on
// exactly one of its bucket's chain or the free list, or on its way between them under
// its bucket lock; a buffer on a chain is in the page index under the same key and page
// number; only an idle, clean buffer is freed, and its key is hidden before its latch is
// looked at a last time, so a reader that latched it without the bucket lock sees it go.
// A buffer that cannot be freed for want of a lock is left out of use instead, where no
// fetch finds it and reclaim never takes it. The pool also numbers the buffers (the
// offsets that link them).
#include "isam/page_pool.h"

#include "isam/catalog.h"
#include "isam/engine_config.h"
#include "isam/engine_events.h"
#include "isam/page_index.h"
#include "isam/process_table.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace cache_internal {
namespace {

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
inline void bucketInsertHead(PageBuffer* b) {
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

}  // namespace

// Frees a buffer (its bucket lock is held): off its chain, no longer naming a page, its
// own load latch (if it is still loading) released, then onto the free list. The page
// is dropped before the latch is released, so a thread that was waiting for the latch
// sees that the buffer no longer holds its page.
void releaseBuffer(PageBuffer* b) {
  bucketUnlink(b);
  indexRemove(b);
  freeUnlinkedBuffer(b);
}

namespace {

// The second half of releaseBuffer, for a buffer already off its chain and the index.
void freeUnlinkedBuffer(PageBuffer* b) {
  bool loading = stateOf(b).load() & PAGE_LOADING;
  keyOf(b).store(0);
  stateOf(b).store(0);
  if (loading) pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  // Without the free list's lock the buffer stays out of use: it names no page and is on
  // no chain, so nothing finds it.
  ShmLockHold locked(&g_header->freeLock, 1);
  if (!locked.held()) return;
  b->next = g_header->firstFree;
  g_header->firstFree = pageBufferOffset(b);
  freeCount().fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// It keeps its place on its chain and in the index, so that both stay whole, but no key
// matches it, and it stays marked loading, so that reclaim never takes it.
void abandonBuffer(PageBuffer* b) {
  keyOf(b).store(0);
  stateOf(b).store(PAGE_LOADING);
  pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
}

namespace {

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

}  // namespace

// A free buffer for a page, latched exclusive, loading and at the front of its bucket
// (whose lock the caller holds); null when none can be had (after a reclaim). While the
// free list is short, the page first takes over the least recently used idle buffer of
// its own bucket, so that a miss needs no lock but its bucket's.
PageBuffer* allocBuffer(CatalogEntry* entry, int pageNumber, int* failed) {
  PageBuffer* b = nullptr;
  if (freeCount().load(std::memory_order_relaxed) <= RECLAIM_TARGET) {
    PageBucket& bucket = bucketOf(pageNumber);
    bool moved = true;
    for (int step = 0; !b && moved && step < TAKE_OVER_STEPS; ++step) b = visitTail(bucket, &moved);
  }
  if (!b) {
    ShmLockHold locked(&g_header->freeLock, 1);
    if (!locked.held()) {
      *failed = ZI_EINTERNAL;
      return nullptr;
    }
    b = bufferAt(g_header->firstFree);
    if (!b) {
      locked.release();
      reclaimBuffers();
      return nullptr;
    }
    g_header->firstFree = b->next;
    freeCount().fetch_sub(1, std::memory_order_relaxed);
  }

  stateOf(b).store(PAGE_LOADING);
  numberOf(b).store(static_cast<uint16_t>(pageNumber));
  b->pageSize = entry->pageSize;
  b->next = b->prev = NONE;
  // A fetch that found the buffer before it was freed may still hold its latch, and may
  // have died holding it. The buffer names no file while its latch is waited for, so
  // such a holder's latch is only taken over: a take-over for the file would wait for
  // every other bucket's lock while this bucket's is held, and two such waits (or one and
  // a recovery of the file) would wait for each other for ever.
  pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1);
  keyOf(b).store(entry->key);
  bucketInsertHead(b);
  indexInsert(b);
  return b;
}

}  // namespace cache_internal

using namespace cache_internal;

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

int purgeFilePages(CatalogKey key, bool dropDirty) {
  for (;;) {
    bool dirtyMet = false, unlocked = false;
    for (int k = 0; k < PAGE_BUCKETS; ++k) {
      PageBucket& bucket = g_header->buckets[k];
      ShmLockHold locked(&bucket.lock, 1);
      if (!locked.held()) {
        unlocked = true;  // the file's pages there stay cached
        continue;
      }
      PageBuffer* b = bufferAt(bucket.first);
      while (b) {
        PageBuffer* next = bufferAt(b->next);
        int32_t bkey = keyOf(b).load();
        if (key == -1 ? bkey != 0 : bkey == key) {
          pageLatchRelease(b, LATCH_TYPE_PIN);
          if (pageLatchFlags(b) & (LATCH_ACQUIRING | LATCH_SHARED | LATCH_EXCLUSIVE)) {
            isamReportError(kEventPurgedPageLatched, -1);
            releaseBuffer(b);
          } else if (!dropDirty && (stateOf(b).load() & PAGE_DIRTY)) {
            dirtyMet = true;
            break;
          } else {
            releaseBuffer(b);
          }
        }
        b = next;
      }
    }
    if (unlocked) return ZI_EINTERNAL;
    if (!dirtyMet) return 0;
    sleepMs(1);
  }
}

int reclaimBuffers() {
  ShmLockHold reclaiming(&g_reclaimLock, 0);
  if (!reclaiming.held()) return 0;  // another thread reclaims
  int total = 0;
  int fruitless = 0;
  while (freeCount().load(std::memory_order_relaxed) <= RECLAIM_TARGET) {
    int freed = 0, rotated = 0;
    for (int k = 0; k < PAGE_BUCKETS; ++k) {
      PageBucket& bucket = g_header->buckets[k];
      ShmLockHold locked(&bucket.lock, 1);
      if (!locked.held()) continue;  // nothing of this bucket is freed
      bool moved = false;
      if (PageBuffer* b = visitTail(bucket, &moved)) {
        freeUnlinkedBuffer(b);
        ++freed;
      }
      if (moved) ++rotated;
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
  return total;
}

}  // namespace zorvik::isam
