// Recovery: the pages of a writer that stopped half-way, put back to what the file holds.
//
// Owns the take-over of the latches of a holder that died and the putting back of a
// change cut short (putBackChange), which reach beyond the cache: the change journal puts
// the file back, the file header is decoded again into the catalog entry, and cursors that
// the change may have moved are lost. Invariants: each buffer is taken over by one thread
// (one taker per file, under the catalog entry lock when it can be had); the root is
// released last, so that writers waiting for it find the file whole; a file that cannot
// be put back is marked damaged (107 from then on). A process that may only read the
// file never takes over a change left in it: it cannot write the file back, so it leaves
// the dead writer's pages held for one that can, and only its own call fails.
#include "isam/page_recovery.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "isam/catalog.h"
#include "isam/change_journal.h"
#include "isam/engine_config.h"
#include "isam/engine_events.h"
#include "isam/isam_format.h"
#include "isam/os_file.h"
#include "isam/page_io.h"
#include "isam/page_pool.h"
#include "isam/page_record.h"
#include "isam/rab.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace cache_internal {
namespace {

// Drops a buffer that the calling thread holds exclusive (its bucket lock is taken here;
// without it the buffer is left out of use).
void dropHeldBuffer(PageBuffer* b) {
  PageBucket& bucket = bucketOf(numberOf(b).load());
  ShmLockHold locked(&bucket.lock, 1);
  if (!locked.held()) {
    abandonBuffer(b);
    return;
  }
  stateOf(b).store(PAGE_LOADING);  // so that releaseBuffer lets go of the latch
  releaseBuffer(b);
}

void markDamaged(CatalogEntry* e) { entryFlags(e).fetch_or(CATALOG_DAMAGED); }

// Puts a buffer that the calling thread holds exclusive back to the file's bytes (or
// drops it when its page is past the end) and releases it. When the page the cache
// showed was not the file's, cursors on it may stand where the lost change moved them:
// they are lost (107 on their next move) before anyone can use them again.
void refreshHeldBuffer(CatalogEntry* e, PageBuffer* b, uint32_t pageCount) {
  const int page = numberOf(b).load();
  thread_local std::vector<uint8_t> before;
  before.assign(pageImage(b), pageImage(b) + (b->pageSize > 0 ? b->pageSize : 0));
  if (uint32_t(page) >= pageCount || loadImage(e, page, b, nullptr) != 0) {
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
// so that it stays the file's until its latch is taken. A bucket whose lock cannot be had
// is passed over, and the file is marked damaged: what the recovery leaves there is not
// known to be the file's.
template <class Pick>
std::vector<PageBuffer*> gatherBuffers(CatalogEntry* e, Pick pick) {
  const CatalogKey key = e->key;
  std::vector<PageBuffer*> found;
  for (int k = 0; k < PAGE_BUCKETS; ++k) {
    PageBucket& bucket = g_header->buckets[k];
    ShmLockHold locked(&bucket.lock, 1);
    if (!locked.held()) {
      markDamaged(e);
      continue;
    }
    for (PageBuffer* b = bufferAt(bucket.first); b; b = bufferAt(b->next))
      if (keyOf(b).load() == key && pick(b)) {
        pageLatchMarkAcquiring(b);
        found.push_back(b);
      }
  }
  return found;
}

// Whether the buffers a dead process held exclusive (`held`) must be left to a process
// that can write the file: this process may only read it, the dead process held the root
// (it was writing), and the file carries the mark of a change (or its mark cannot be
// read). Putting such a change back writes the file, and its pages as the file holds
// them are half-changed: taken over here they could be neither put right nor shown.
// Without the root, or without a mark, the take-over only reads the file again.
bool changeLeftForWriter(CatalogEntry* e, const std::vector<PageBuffer*>& held) {
  if (!osFileReadOnly(e->osSlot)) return false;
  if (std::none_of(held.begin(), held.end(), [](PageBuffer* b) { return numberOf(b).load() == 0; }))
    return false;
  bool marked = true, pending = true;
  return fileChangeMarked(e->osSlot, &marked) != 0 || marked ||
         pageWritePending(e->osSlot, e->pageSize, &pending) != 0 || pending;
}

CatalogEntry* entryOfKey(CatalogKey key) {
  for (int i = 0; i < catalogEntryCount(); ++i) {
    CatalogEntry* e = catalogEntryAt(i);
    if ((entryFlagsNow(e) & CATALOG_IN_USE) && e->key == key) return e;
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
    // A one-page write cut short is completed from its record, after the change: a
    // change spends the record before it writes, so a live one is newer than any change.
    uint8_t head[kRootHeaderSize] = {};
    RecoveredPageWrite written;
    if (recoverInterruptedChange(e->osSlot, e->pageSize, &recovered) != 0 ||
        recoverPageWrite(e->osSlot, e->pageSize, &written) != 0 ||
        osFileRead(e->osSlot, 0, head, kRootHeaderSize) != 0) {
      markDamaged(e);
    } else {
      if (written.redone) isamReportError(kEventPageWriteCompleted, -1);
      const FileHeader h = decodeFileHeader(head);
      const ShmLockHold locked(&e->lock, 1);  // the fields are set without it all the same
      e->freeListHead = h.freeHead;
      e->height = h.height;
      if (written.pagesEnd >= 0) e->fileSize = static_cast<int32_t>(written.pagesEnd);
      e->recordPage = written.live ? uint16_t(written.page + 1) : 0;
      e->changePages = 0;
    }
  }
  const uint32_t pageCount = e->pageSize > 0 ? uint32_t(uint32_t(e->fileSize) / uint32_t(e->pageSize)) : 0;
  // With the root, every other cached page of the file is read again (or dropped past
  // the new end): the writer may have changed pages that it then let go unwritten, and
  // the recovery wrote pages back under the cache. Nobody else is in the tree then (the
  // root is held), so no latch waited for here is held by a thread that waits for this
  // one. Without the root the holder was loading a page, and only that page is at stake.
  auto stale = gatherBuffers(e, [&](PageBuffer* b) {
    return root && std::find(taken.begin(), taken.end(), b) == taken.end();
  });
  for (PageBuffer* b : stale) {
    // A wait given up (a dead holder left to another process) leaves the page alone.
    const bool latched = pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1) != 0;
    pageLatchUnmarkAcquiring(b);
    if (!latched) continue;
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

}  // namespace

// A waiter found the exclusive holder of `buffer` dead. Every buffer of the file that
// the dead process held exclusive is taken over, so that nobody reads what it may have
// changed half-way: each goes back to the file's bytes, the last whole write. When the
// dead process held the root it was writing: a change it left marked is put back in the
// file, the catalog's header fields are read again, every cached page the recovery
// changed is read again, and cursors that the change may have moved are lost (107)
// rather than left to give a wrong record.
bool takeOverDeadHolder(PageBuffer* buffer) {
  const uint64_t dead = pageLatchDeadHolder(buffer);
  if (dead == 0) return true;
  const CatalogKey key = keyOf(buffer).load();
  CatalogEntry* e = key != 0 ? entryOfKey(key) : nullptr;
  if (!e || osFileRefs(e->osSlot) == 0) {
    // No file of this process: a buffer on its way from the free list (freed by a purge
    // while the dead process held it); its latch is only let go.
    if (pageLatchTakeOver(buffer, dead)) pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
    return true;
  }
  std::vector<PageBuffer*> taken;
  bool root = false;
  {
    // One taker per file at a time (each buffer is taken over by one thread whatever
    // happens); the entry lock is not held while latches are waited for.
    const ShmLockHold locked(&e->lock, 1);  // taken over without it all the same
    auto held = gatherBuffers(e, [dead](PageBuffer* b) {
      // The dead thread's: its process may have held other pages too, under other
      // threads, but a writer holds one file's pages from one thread.
      return (pageLatchFlags(b) & LATCH_EXCLUSIVE) && pageLatchOwner(b) == dead;
    });
    if (changeLeftForWriter(e, held)) {
      for (PageBuffer* b : held) pageLatchUnmarkAcquiring(b);
      if (std::find(held.begin(), held.end(), buffer) != held.end()) return false;
      // Not a cached page of the file: only its latch is let go, as below.
      if (pageLatchTakeOver(buffer, dead)) pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
      return true;
    }
    for (PageBuffer* b : held) {
      if (pageLatchTakeOver(b, dead)) {
        taken.push_back(b);
        if (numberOf(b).load() == 0) root = true;
      }
      pageLatchUnmarkAcquiring(b);
    }
  }
  if (taken.empty()) {
    // Not a cached page of the file (one being taken from the free list): let it go.
    if (pageLatchTakeOver(buffer, dead)) pageLatchRelease(buffer, LATCH_TYPE_EXCLUSIVE);
    return true;
  }
  isamReportError(kEventDeadWriterPagesPutBack, -1);
  putBackFile(e, taken, root);
  return true;
}

}  // namespace cache_internal

using namespace cache_internal;

void putBackChange(CatalogEntry* entry, PageBuffer* root) {
  forgetChange(entry);
  putBackFile(entry, {root}, true);
}

}  // namespace zorvik::isam
