// The page index: where a page's buffer is found without walking its bucket's chain.
//
// A hash table over (file key, page number) of pageIndexSlots(buffers) slots, each the
// first buffer of a chain through g_indexNext (buffer numbers, -1 none). Invariants: a
// buffer is in the index exactly while it is on its bucket's chain and names a page; a
// page's slot is one of its bucket's, so that the bucket lock guards every change; a
// change keeps every chain walkable for a reader without the lock (indexPeek). Inline,
// because every fetch passes through it.
#pragma once

#include "isam/page_cache_view.h"

namespace zorvik::isam::cache_internal {

// A page's slot keeps the low 5 bits of its page number, so that it is one of the
// slots of the page's bucket, whose lock guards it; the other bits mix the file's key
// with the rest of the page number, so that the pages of one file, and the same page
// of different files, spread over the slots.
inline uint32_t indexSlotOf(CatalogKey key, int pageNumber) {
  const uint32_t mixed = (static_cast<uint32_t>(key) * 0x9E3779B1u) >> 16;
  const uint32_t page = static_cast<uint32_t>(pageNumber);
  return ((mixed + (page >> 5)) << 5 | (page & (PAGE_BUCKETS - 1))) & g_indexMask;
}

inline int32_t bufferIndex(const PageBuffer* b) { return static_cast<int32_t>(b - g_buffers); }

// The index's links change under their bucket's lock and are read without it by a
// fetch that looks for a cached page first (indexPeek).
inline int32_t loadLink(int32_t* link) { return std::atomic_ref<int32_t>(*link).load(std::memory_order_relaxed); }
inline void storeLink(int32_t* link, int32_t j) {
  std::atomic_ref<int32_t>(*link).store(j, std::memory_order_relaxed);
}

// The cached buffer of a page, or null, along at most `limit` buffers of its slot's
// chain. Under the page's bucket lock the limit is the number of buffers, so that only
// a damaged chain ends the walk early; without it the chain may change under the walk,
// which then finds the page or not, and a caller checks what it found under its latch.
inline PageBuffer* indexWalk(CatalogKey key, int pageNumber, int limit) {
  int32_t j = loadLink(&g_indexFirst[indexSlotOf(key, pageNumber)]);
  for (int steps = 0; j >= 0 && j < g_count && steps < limit; ++steps) {
    PageBuffer* b = g_buffers + j;
    if (keyOf(b).load() == key && numberOf(b).load() == pageNumber) return b;
    j = loadLink(&g_indexNext[j]);
  }
  return nullptr;
}
inline PageBuffer* indexFind(CatalogKey key, int pageNumber) { return indexWalk(key, pageNumber, g_count); }
// A chain is about one buffer long: a peek that walks further gives up to the lock.
constexpr int PEEK_STEPS = 8;
inline PageBuffer* indexPeek(CatalogKey key, int pageNumber) { return indexWalk(key, pageNumber, PEEK_STEPS); }

// Enters a buffer under its key and page number (its bucket lock is held).
inline void indexInsert(PageBuffer* b) {
  int32_t* first = &g_indexFirst[indexSlotOf(keyOf(b).load(), numberOf(b).load())];
  const int32_t j = bufferIndex(b);
  storeLink(&g_indexNext[j], loadLink(first));
  storeLink(first, j);
}

// Takes a buffer out of the index (its bucket lock is held), before its key changes.
// Its own next link is left as it is, so that a peek standing on it walks on along
// the chain it was on.
inline void indexRemove(PageBuffer* b) {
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

}  // namespace zorvik::isam::cache_internal
