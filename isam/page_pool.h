// The buffer pool: the bucket chains in least-recently-used order, the free list, the
// reclaim of idle buffers and the purge of a file's pages (page_pool.cpp).
#pragma once

#include "isam/page_cache_view.h"

namespace zorvik::isam::cache_internal {

constexpr int RECLAIM_TARGET = 32;  // reclaim until more than this many are free

// Frees a buffer (its bucket lock is held): off its chain and the index, onto the free
// list; a buffer still loading has its load latch released.
void releaseBuffer(PageBuffer* b);
// A buffer whose bucket lock cannot be had to free it, latched exclusive by the caller:
// it is hidden from every fetch and left out of use, its latch released.
void abandonBuffer(PageBuffer* b);
// A free buffer for a page, latched exclusive, loading and at the front of its bucket
// (whose lock the caller holds); null when none can be had (after a reclaim), or, with
// *failed set to 111, when the free list's lock cannot be had.
PageBuffer* allocBuffer(CatalogEntry* entry, int pageNumber, int* failed);

}  // namespace zorvik::isam::cache_internal
