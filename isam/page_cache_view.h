// The page cache's files share this process's view of the cache mapping (page_cache.h
// shows its layout): the cache header, the buffer descriptors, the page index's arrays
// and the reclaim lock, with the atomic views of the descriptor fields that are read
// without a lock. Only the cache's own files include this header.
//
// The files, whose calls run one way (each may call those below it only):
//   page_cache.cpp     fetch and flush, start-up; the public face (page_cache.h)
//   page_recovery.cpp  the files of a latch holder that died, and a change put back
//   page_io.cpp        a page between image and file: load, write, verify
//   page_pool.cpp      bucket chains, free list, reclaim, purge
//   page_index.h       the page index (inline: every fetch goes through it)
// Invariants: the fields set up here are written only at start-up (initPageIo) and
// read by every room afterwards; a descriptor's key, state and page number are read
// through keyOf, stateOf and numberOf wherever a lock does not guard them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "isam/page_cache.h"

namespace zorvik::isam::cache_internal {

inline constexpr int32_t BUFFER_SIZE = static_cast<int32_t>(sizeof(PageBuffer));
inline constexpr int32_t NONE = -1;

inline PageCacheHeader* g_header = nullptr;
inline PageBuffer* g_buffers = nullptr;
inline int g_count = 0;
inline int32_t* g_indexFirst = nullptr;  // the page index: first buffer of each slot
inline int32_t* g_indexNext = nullptr;   // and the next buffer of each buffer's slot chain
inline uint32_t g_indexMask = 0;         // slots - 1
inline ShmLock g_reclaimLock{};

inline std::atomic_ref<int32_t> keyOf(PageBuffer* b) { return std::atomic_ref<int32_t>(b->key); }
inline std::atomic_ref<uint16_t> stateOf(PageBuffer* b) { return std::atomic_ref<uint16_t>(b->state); }
// The free count changes under the free-list lock and is read without it as a hint.
inline std::atomic_ref<int32_t> freeCount() { return std::atomic_ref<int32_t>(g_header->freeCount); }
inline std::atomic_ref<uint16_t> numberOf(PageBuffer* b) {
  return std::atomic_ref<uint16_t>(b->pageNumber);
}

// The buffer at a link offset, or null for -1 and for any offset that is not a buffer.
inline PageBuffer* bufferAt(int32_t offset) {
  if (offset < 0 || offset % BUFFER_SIZE != 0 || offset / BUFFER_SIZE >= g_count) return nullptr;
  return reinterpret_cast<PageBuffer*>(reinterpret_cast<char*>(g_buffers) + offset);
}

inline PageBucket& bucketOf(int pageNumber) { return g_header->buckets[pageNumber & (PAGE_BUCKETS - 1)]; }

// A fetch of a cached page marks it referenced (once: a page read again and again is
// not written to again and again), and reclaim gives such a buffer another round.
inline void touch(PageBuffer* b) {
  if (!(stateOf(b).load(std::memory_order_relaxed) & PAGE_REFERENCED))
    stateOf(b).fetch_or(PAGE_REFERENCED);
}

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zorvik::isam::cache_internal
