// Record access blocks and record locks; see rab.h.
#include "isam/rab.h"

#include <algorithm>
#include <cstring>

#include "isam/isam_format.h"
#include "isam/isam_handle.h"
#include "isam/tree_env.h"
#include "isam/zi_errors.h"
#include "platform/process.h"

namespace zorvik::isam {
namespace {

// A broken list (a process died while linking) must not make a walk loop for ever.
constexpr int kMaxRabWalk = 1 << 20;

RAB* rabAt(int32_t offset) {
  return offset > 0 ? static_cast<RAB*>(treeShmPtr(offset)) : nullptr;
}

template <class F>
void forEachRab(CatalogEntry* e, F&& f) {
  int steps = 0;
  for (RAB* r = rabAt(treeFirstRab(e)); r && steps < kMaxRabWalk; r = rabAt(r->next), ++steps)
    if (!f(r)) return;
}

}  // namespace

int createRab(IsamHandle* h) {
  if (h->rab) return ZI_ERABEXISTS;
  IsamThreadState& ts = isamThreadState();
  if (ts.userStamp == 0) ts.userStamp = h->owner;
  auto* r = static_cast<RAB*>(treeShmAlloc(sizeof(RAB)));
  if (!r) return ZI_ESHMFULL;
  std::memset(r, 0, sizeof(RAB));
  r->owner = h->owner;
  r->ownerTag = platform::processStartTag(h->owner);
  r->handleNumber = h->number;
  const int32_t self = treeShmOffset(r);
  {
    EntryLock lock(h->entry);
    if (!lock.held()) {
      treeShmFree(r);
      return ZI_EINTERNAL;
    }
    int32_t& first = treeFirstRab(h->entry);
    r->next = first;
    if (RAB* old = rabAt(first)) old->prev = self;
    first = self;
  }
  h->rab = r;
  return 0;
}

int freeRab(IsamHandle* h) {
  RAB* r = h->rab;
  if (!r) return 0;
  {
    // Without the lock the block stays in the list (and allocated): unlinking it
    // unguarded could break the list for every other handle of the file.
    EntryLock lock(h->entry);
    if (!lock.held()) return ZI_EINTERNAL;
    h->rab = nullptr;
    if (RAB* n = rabAt(r->next)) n->prev = r->prev;
    if (RAB* p = rabAt(r->prev))
      p->next = r->next;
    else if (treeFirstRab(h->entry) == treeShmOffset(r))
      treeFirstRab(h->entry) = r->next;
  }
  if (r->lockedKey) treeShmFree(treeShmPtr(r->lockedKey));
  treeShmFree(r);
  return 0;
}

int lockRecord(IsamHandle* h, const uint8_t* key, int keyLength) {
  RAB* own = h->rab;
  if (!own) return ZI_ENORAB;
  EntryLock lock(h->entry);
  if (!lock.held()) return ZI_EINTERNAL;
  int result = -1;
  forEachRab(h->entry, [&](RAB* r) {
    if (r->lockedKey == 0) return true;
    const auto* held = static_cast<const uint8_t*>(treeShmPtr(r->lockedKey));
    if (!held || std::memcmp(held, key, size_t(keyLength)) != 0) return true;
    if (r->owner != h->owner && !platform::processAlive(r->owner, r->ownerTag)) {
      // The lock of a thread that no longer exists (its process was killed) is let go.
      treeShmFree(treeShmPtr(r->lockedKey));
      r->lockedKey = 0;
      return true;
    }
    result = r->owner == h->owner ? 0 : ZI_ELOCKED;
    return false;
  });
  if (result >= 0) return result;
  if (own->lockedKey) {
    treeShmFree(treeShmPtr(own->lockedKey));
    own->lockedKey = 0;
  }
  void* copy = treeShmAlloc(keyLength);
  if (!copy) return ZI_ESHMFULL;
  std::memcpy(copy, key, size_t(keyLength));
  own->lockedKey = treeShmOffset(copy);
  return 0;
}

int unlockRecord(IsamHandle* h) {
  RAB* r = h->rab;
  if (!r) return ZI_ENORAB;
  // Only the handle's own thread sets the request, and sets or clears its locked key, so
  // it may look without the entry lock; every read starts here and most hold no lock
  // (a look costs no locked instruction, a clear does).
  if (hasFlag(r, RAB_LOCK_REQUESTED)) clearFlag(r, RAB_LOCK_REQUESTED);
  if (!r->lockedKey) return ZI_ENOTFOUND;
  EntryLock lock(h->entry);
  if (!lock.held()) return ZI_EINTERNAL;
  treeShmFree(treeShmPtr(r->lockedKey));
  r->lockedKey = 0;
  return 0;
}

void repositionRabsAfterRemove(CatalogEntry* e, PageBuffer* leaf, int offset, int size, int mode) {
  const uint16_t page = treePageNumber(leaf);
  const uint8_t* img = treePageImage(leaf);
  const int left = pageUsed(img) - firstEntryOffset(page);
  const uint16_t next = pageNext(img);
  const int32_t stamp = treeUserStamp();
  EntryLock lock(e);
  if (!lock.held()) return;  // the calls that lead here took it once already
  forEachRab(e, [&](RAB* r) {
    Cursor c = loadCursor(r);
    if (c.page == page) {
      if (c.offset > offset) {
        c.offset = uint16_t(c.offset - size);
      } else if (c.offset == offset) {
        if (mode == ZI_DELETE)
          clearFlag(r, RAB_POSITIONED);
        else
          setFlag(r, RAB_REPLACED_HERE);
      }
      if (mode == ZI_DELETE && c.offset >= left) {
        c = {next, 0};
        clearFlag(r, RAB_POSITIONED);
      }
      storeCursor(r, c.page, c.offset);
    }
    r->userStamp = stamp;
    return true;
  });
}

void repositionRabsAfterRestore(CatalogEntry* e, uint16_t page, int offset, int size) {
  EntryLock lock(e);
  if (!lock.held()) return;  // the calls that lead here took it once already
  forEachRab(e, [&](RAB* r) {
    const Cursor c = loadCursor(r);
    if (c.page != page) return true;
    if (c.offset == offset && hasFlag(r, RAB_REPLACED_HERE))
      clearFlag(r, RAB_REPLACED_HERE);  // it stood on the record: it still does
    else if (c.offset >= offset)
      storeCursor(r, page, uint16_t(c.offset + size));
    return true;
  });
}

void repositionRabsAfterSplit(CatalogEntry* e, const PlannedPage* list, int n, int current,
                              int positionOffset, int newLength) {
  const bool currchk = treeCurrChk();
  const int32_t stamp = treeUserStamp();
  EntryLock lock(e);
  if (!lock.held()) return;  // the calls that lead here took it once already
  forEachRab(e, [&](RAB* r) {
    const Cursor c = loadCursor(r);
    int g = 0;
    int k = 0;
    for (; k < n; ++k) {
      if (k == current) {
        const bool before = list[k].page == c.page &&
                            (c.offset < positionOffset ||
                             (c.offset == positionOffset && hasFlag(r, RAB_REPLACED_HERE)));
        if (!before) g += newLength + 2;
      }
      if (list[k].page == c.page) break;
      g += list[k].present;
    }
    if (k == n) return true;
    // A cursor past the end of its page stands at the start of the right sibling: it is
    // placed from the end of its page, so it keeps its place among records that move
    // into the sibling.
    g += std::min<int>(c.offset, list[k].present);
    // A positioned cursor stands on a record and goes to the page that holds it; a
    // cursor before a record at a page boundary goes to the next page with CURRCHK set
    // and stays at the end of the earlier page otherwise.
    const bool toNext = currchk || hasFlag(r, RAB_POSITIONED);
    int j = 0;
    while (j < n - 1 && (toNext ? g >= list[j].planned : g > list[j].planned)) {
      g -= list[j].planned;
      ++j;
    }
    storeCursor(r, list[j].page, uint16_t(g));
    r->userStamp = stamp;
    return true;
  });
  forEachRab(e, [](RAB* r) {
    if (hasFlag(r, RAB_REPLACED_HERE)) clearFlag(r, RAB_REPLACED_HERE);
    return true;
  });
}

void moveRabsToPage(CatalogEntry* e, uint16_t page, uint16_t next) {
  EntryLock lock(e);
  if (!lock.held()) return;  // the calls that lead here took it once already
  forEachRab(e, [&](RAB* r) {
    if (loadCursor(r).page != page) return true;
    storeCursor(r, next, 0);
    clearFlag(r, RAB_POSITIONED);
    return true;
  });
}

void unpositionRabsAt(CatalogEntry* e, uint16_t page, int offset) {
  EntryLock lock(e);
  if (!lock.held()) return;  // the calls that lead here took it once already
  forEachRab(e, [&](RAB* r) {
    const Cursor c = loadCursor(r);
    if (c.page == page && c.offset == offset) clearFlag(r, RAB_POSITIONED);
    return true;
  });
}

}  // namespace zorvik::isam

namespace zorvik::isam {

void freeAllRabs(CatalogEntry* e) {
  EntryLock lock(e);
  if (!lock.held()) return;  // its callers hold it already
  int steps = 0;
  for (RAB* r = rabAt(treeFirstRab(e)); r && steps < kMaxRabWalk; ++steps) {
    RAB* next = rabAt(r->next);
    if (r->lockedKey) treeShmFree(treeShmPtr(r->lockedKey));
    treeShmFree(r);
    r = next;
  }
  treeFirstRab(e) = 0;
}

void loseRabsOnPages(CatalogEntry* e, const std::vector<uint16_t>& pages, uint16_t pageCount) {
  EntryLock lock(e);
  if (!lock.held()) return;
  forEachRab(e, [&](RAB* r) {
    const uint16_t page = loadCursor(r).page;
    if (page == 0) return true;
    if (page >= pageCount || std::find(pages.begin(), pages.end(), page) != pages.end()) {
      storeCursor(r, kLostCursorPage, 0);
      clearFlag(r, RAB_POSITIONED);
    }
    return true;
  });
}

}  // namespace zorvik::isam
