// The shared page cache: the fetch of a page, the flush of a file's dirty pages, and the
// cache's start-up.
//
// The fetch is the cache's hot path: a cached page is found in the page index and
// latched without any lock (fetchCached); a miss goes through its bucket, takes a
// buffer from the pool and loads it (page_io.cpp). Invariants: a fetch returns a buffer
// only after it has checked, under the latch it returns, that the buffer holds the page,
// loaded; a latch is never waited for while a bucket lock is held.
#include "isam/page_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "isam/engine_config.h"
#include "isam/engine_events.h"
#include "isam/page_index.h"
#include "isam/page_io.h"
#include "isam/page_pool.h"
#include "isam/page_recovery.h"
#include "isam/shared_memory.h"
#include "platform/shm.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
using namespace cache_internal;
namespace {

constexpr int FLUSH_BATCH = 50;
constexpr int FETCH_RETRY_LIMIT = 3000;  // 10 ms apart: give up with 106 after ~30 s
constexpr int FETCH_QUICK_RETRIES = 4;   // first, without a wait

ShmSegment g_segment{kPageShmName};
std::vector<uint8_t> g_template;

// Writes the shared-latched, dirty pages of a batch; the number written, counting the
// pages left to a process that can write the file (below), and those whose write failed
// (the first failure goes to *error).
int writeDirtyBatch(CatalogEntry* entry, PageBuffer** batch, int count, int* error) {
  int written = 0;
  for (int i = 0; i < count; ++i) {
    PageBuffer* b = batch[i];
    if (!pageLatchAcquire(b, LATCH_TYPE_SHARED, 0)) {
      // A page left dirty by a killed writer would be waited for without end: it is
      // taken over, which puts it back to its last whole write. A process that may
      // only read the file leaves a killed writer's change to one that can write it,
      // and does not wait for it either.
      if (pageLatchDeadHolder(b) != 0 && !takeOverDeadHolder(b)) ++written;
      continue;
    }
    // The buffer may have changed hands since it was gathered.
    if (keyOf(b).load() == entry->key && (stateOf(b).load() & PAGE_DIRTY)) {
      const int rc = writePage(entry, b);
      if (rc != 0 && *error == 0) *error = rc;
      ++written;
    }
    pageLatchRelease(b, LATCH_TYPE_SHARED);
  }
  return written;
}

}  // namespace

const uint8_t* newPageTemplate() { return g_template.data(); }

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
    isamReportError(kEventTemplateNoMemory, ZI_ENOMEM);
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

int getPage(CatalogEntry* entry, int pageNumber, PageBuffer** out, int type,
            FetchOptions options) {
  return fetchPage(entry, pageNumber, out, type, options);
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

// The fetch through the page's bucket, after fetchCached (a pin always comes here).
int fetchThroughBucket(CatalogEntry* entry, int pageNumber, PageBuffer** out, int type,
                       FetchOptions options) {
  const CatalogKey key = entry->key;
  int retries = 0;
  for (;;) {
    // The bucket lock is let go at a different point on each path below: it is taken
    // and released by hand (checked).
    PageBucket& bucket = bucketOf(pageNumber);
    if (!shmLockAcquire(&bucket.lock, 1)) return ZI_EINTERNAL;  // nothing is held
    PageBuffer* b = indexFind(key, pageNumber);

    if (b) {
      if (options.withoutWaiting) {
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
      const bool latched = pageLatchAcquire(b, wanted, 1) != 0;
      pageLatchUnmarkAcquiring(b);
      // The page is held by a killed writer whose change this process cannot put back.
      if (!latched) return ZI_EBADINDEX;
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

    int failed = 0;
    b = allocBuffer(entry, pageNumber, &failed);
    shmLockRelease(&bucket.lock);
    if (failed) return failed;
    if (!b) {
      if (options.withoutWaiting) return PAGE_WOULD_WAIT;
      if (++retries > FETCH_RETRY_LIMIT + FETCH_QUICK_RETRIES) return ZI_ENOBUFFER;
      // The reclaim that found nothing may have brought freeable buffers to the chain
      // tails; look again at once a few times before waiting for other users. When the
      // reclaim (this thread's or another's) has left free buffers, go straight back.
      if (retries > FETCH_QUICK_RETRIES) sleepMs(10);
      else if (freeCount().load(std::memory_order_relaxed) <= 0)
        std::this_thread::yield();
      continue;
    }
    int r = readPage(entry, pageNumber, b, type, options.newPageBytes);
    if (r != 0) {
      if (!shmLockAcquire(&bucket.lock, 1)) {
        abandonBuffer(b);
        return r;
      }
      releaseBuffer(b);
      shmLockRelease(&bucket.lock);
      return r;
    }
    *out = b;
    return 0;
  }
}

}  // namespace

PageBuffer* pinnedRootOf(CatalogEntry* entry) {
  PageBuffer* b = bufferAt(std::atomic_ref<int32_t>(entry->headerLink).load());
  if (!b || keyOf(b).load() != entry->key || numberOf(b).load() != 0) return nullptr;
  if (!(pageLatchFlags(b) & LATCH_PINNED) || (stateOf(b).load() & PAGE_LOADING) || !pageChecked(b))
    return nullptr;
  return b;
}

namespace {

// Page 0: taken through the buffer that the catalog entry names while it is pinned, else
// (and for the pin) through its bucket.
int fetchPageZero(CatalogEntry* entry, PageBuffer** out, int type, FetchOptions options) {
  std::atomic_ref<int32_t> headerLink(entry->headerLink);
  if (type != LATCH_TYPE_PIN) {
    // Page 0 stays pinned while its file is open, and the catalog entry names its
    // buffer: every operation starts at the root, so it is taken without the lock of
    // bucket 0, which every file's page 0 shares. The pin keeps reclaim away; what the
    // latch finds is checked as after any wait.
    const CatalogKey key = entry->key;
    PageBuffer* b = bufferAt(headerLink.load());
    if (b && keyOf(b).load() == key && numberOf(b).load() == 0 &&
        (pageLatchFlags(b) & LATCH_PINNED)) {
      // Not had: a killed writer holds the root, with a change in the file that this
      // process cannot put back.
      if (!pageLatchAcquire(b, type, 1)) return ZI_EBADINDEX;
      if (keyOf(b).load() == key && numberOf(b).load() == 0 &&
          !(stateOf(b).load() & PAGE_LOADING)) {
        *out = b;
        return 0;
      }
      pageLatchRelease(b, type);
    }
  }
  if (type != LATCH_TYPE_PIN) {
    if (PageBuffer* b = fetchCached(entry->key, 0, type)) {
      *out = b;
      return 0;
    }
  }
  const int r = fetchThroughBucket(entry, 0, out, type, options);
  if (r == 0 && type == LATCH_TYPE_PIN) headerLink.store(pageBufferOffset(*out));
  return r;
}

}  // namespace

// Kept small, so that callers take it in: a cached page is found and latched there, and
// only a miss (or a pin) calls the fetch through the bucket.
int fetchPage(CatalogEntry* entry, int pageNumber, PageBuffer** out, int type,
              FetchOptions options) {
  if (pageNumber < 0 || pageNumber > 0xFFFF || type < LATCH_TYPE_SHARED || type > LATCH_TYPE_PIN)
    return ZI_EARG;
  if (pageNumber == 0) return fetchPageZero(entry, out, type, options);
  if (type != LATCH_TYPE_PIN) {
    if (PageBuffer* b = fetchCached(entry->key, pageNumber, type)) {
      *out = b;
      return 0;
    }
  }
  return fetchThroughBucket(entry, pageNumber, out, type, options);
}

int getNewPage(CatalogEntry* entry, int pageNumber, const uint8_t* bytes, PageBuffer** out) {
  FetchOptions options;
  options.newPageBytes = bytes;
  return fetchPage(entry, pageNumber, out, LATCH_TYPE_EXCLUSIVE, options);
}

int fetchPageShared(CatalogEntry* entry, int pageNumber, int32_t* lastBuffer, PageBuffer** out,
                    FetchOptions options) {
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
  const int r = fetchPage(entry, pageNumber, out, LATCH_TYPE_SHARED, options);
  *lastBuffer = r == 0 ? pageBufferOffset(*out) : -1;
  return r;
}

int flushFilePages(CatalogEntry* entry, int repeat) {
  const CatalogKey key = entry->key;
  PageBuffer* batch[FLUSH_BATCH];
  int error = 0;
  for (;;) {
    int gathered = 0, written = 0, count = 0;
    bool unlocked = false;  // a bucket whose lock could not be had: its pages wait
    for (int k = 0; k < PAGE_BUCKETS; ++k) {
      PageBucket& bucket = g_header->buckets[k];
      ShmLockHold locked(&bucket.lock, 1);
      if (!locked.held()) {
        unlocked = true;
        continue;
      }
      PageBuffer* b = bufferAt(bucket.first);
      while (b) {
        if (keyOf(b).load() == key && (stateOf(b).load() & PAGE_DIRTY)) {
          batch[count++] = b;
          ++gathered;
          if (count == FLUSH_BATCH) {
            locked.release();
            int w = writeDirtyBatch(entry, batch, count, &error);
            written += w;
            count = 0;
            if (!locked.retake(1)) {
              unlocked = true;
              break;
            }
            if (w == 0) break;
            b = bufferAt(bucket.first);  // the chain may have changed: walk it again
            continue;
          }
        }
        b = bufferAt(b->next);
      }
    }
    written += writeDirtyBatch(entry, batch, count, &error);
    if (unlocked) return ZI_EINTERNAL;
    if (error != 0) return error;
    if (!repeat || gathered - written <= 0) return 0;
    // Pages still dirty are held by their writers; give them a moment.
    sleepMs(1);
  }
}

}  // namespace zorvik::isam
