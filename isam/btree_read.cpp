// The descent, the read modes, the cursor moves and the copy-out; see btree.h.
#include <algorithm>
#include <cstring>
#include <vector>

#include "isam/btree.h"
#include "isam/btree_internal.h"
#include "isam/isam_handle.h"
#include "isam/rab.h"
#include "isam/tree_env.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace {

// An offset that stands past the last entry of any page: "the end of the page".
constexpr uint16_t kEndOfPage = 0xFFFF;

// The key of the record a handle returned last, kept by its thread. A move never returns
// a record at or behind it (ZI_NEXT: a greater key, ZI_PREV: a smaller one), so a record
// deleted and written again where a cursor stands is not met twice by one scan. Any
// other read, a failed one, and the handle's own writes forget it.
struct LastKey {
  bool set = false;
  uint8_t key[kMaxKeyLength];
  int32_t leafBuffer = -1;  // the cache buffer where the cursor's leaf was last found
};
// Every read asks a few times: the table's start and size are kept beside it, so that a
// handle already in it is found without the vector's set-up and growth code.
thread_local LastKey* t_lastKeysData = nullptr;
thread_local size_t t_lastKeysSize = 0;
struct LastKeyTable {
  std::vector<LastKey> keys;
  ~LastKeyTable() {
    t_lastKeysData = nullptr;
    t_lastKeysSize = 0;
  }
};
[[gnu::noinline]] LastKey& growLastKeys(size_t n) {
  thread_local LastKeyTable table;
  table.keys.resize(n + 1);
  t_lastKeysData = table.keys.data();
  t_lastKeysSize = table.keys.size();
  return t_lastKeysData[n];
}
LastKey& lastKeyOf(const IsamHandle* h) {
  const size_t n = size_t(std::max<int>(h->number, 0));
  return n < t_lastKeysSize ? t_lastKeysData[n] : growLastKeys(n);
}
// True when a move in the given direction must pass over the entry.
bool alreadyPassed(const TreeOp& op, const uint8_t* entry, bool forward) {
  const LastKey& last = lastKeyOf(op.h);
  if (!last.set) return false;
  const int c = compareKeys(entryKey(entry), last.key, op.K);
  return forward ? c <= 0 : c >= 0;
}

struct Position {
  int at;      // byte offset in the page of the first entry with key >= the search key
  bool equal;  // that entry's key equals the search key
};

// First entry whose key is >= key. Index entries have one size, so a binary search finds
// the same entry as a scan; leaf entries are scanned in order.
Position findPosition(const uint8_t* img, int first, int level, const uint8_t* key, int K) {
  const int used = pageUsed(img);
  if (level > 0) {
    const int size = indexEntrySize(K);
    int lo = 0, hi = (used - first) / size;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (compareKeys(entryKey(img + first + mid * size), key, K) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    const int at = first + lo * size;
    return {at, at < used && compareKeys(entryKey(img + at), key, K) == 0};
  }
  int at = first;
  while (at < used) {
    const int c = compareKeys(entryKey(img + at), key, K);
    if (c >= 0) return {at, c == 0};
    at += leafEntrySize(img + at);
  }
  return {at, false};
}

int first(PageBuffer* b) { return firstEntryOffset(treePageNumber(b)); }

void releaseLeaf(TreeOp& op) {
  if (op.h->leaf) treeReleasePage(op.h->leaf, op.h->latchType);
  op.h->leaf = nullptr;
}

// Fetches the leaf that the cursor names, again and again while a writer moves the
// cursor during the latch wait, so that the handle ends holding its cursor's page. The
// page may have been freed, or taken for another level, while this thread waited: its
// bytes count only once the cursor still names it.
int fetchCursorPage(TreeOp& op) {
  for (;;) {
    const uint16_t page = loadCursor(op.rab).page;
    if (page == 0) return ZI_ENOCURRENT;
    if (page >= treePageCount(op)) return ZI_EBADINDEX;
    PageBuffer* b = nullptr;
    if (int rc = treeGetPageShared(op.e, page, &lastKeyOf(op.h).leafBuffer, &b)) return rc;
    if (loadCursor(op.rab).page != page) {
      treeReleasePage(b, kLatchShared);
      continue;
    }
    if (int rc = checkTreePage(op, b, page, 0)) {
      treeReleasePage(b, kLatchShared);
      return rc;
    }
    op.h->leaf = b;
    return 0;
  }
}

// Offset of the first (or last) entry of a page, 0 when it has none.
int edgeEntry(const uint8_t* img, uint16_t page, int K, bool last) {
  if (pageUsed(img) <= firstEntryOffset(page)) return 0;
  return last ? lastEntryOffset(img, page, K) : firstEntryOffset(page);
}

int damagedLink() {
  treeReportError(kEventDamagedTree);
  return ZI_EBADINDEX;
}

// Moves the cursor from the held leaf to its sibling `page`, at `offset`: 0 going
// forwards, kEndOfPage (its end) going backwards.
//
// A damaged link must not send a scan round for ever or back over records: a leaf that
// names itself, a sibling whose keys do not continue the order of the pages passed, and
// more moves in one call than the file has pages are refused with 107. Writers may move
// records between the two latches of a move, so a sibling that seems out of order counts
// as damaged only when the page left still links to it and still ends with the same key.
int gotoPage(TreeOp& op, uint16_t page, uint16_t offset) {
  if (page == 0) {
    releaseLeaf(op);
    return ZI_EEOF;
  }
  const bool forward = offset == 0;
  const uint16_t from = treePageNumber(op.h->leaf);
  if (page == from || ++op.moves > treePageCount(op)) {
    releaseLeaf(op);
    return damagedLink();
  }
  const uint8_t* img = treePageImage(op.h->leaf);
  const int edge = edgeEntry(img, from, op.K, forward);
  if (edge) {
    std::memcpy(op.bound, entryKey(img + edge), size_t(op.K));
    op.bounded = true;
  }
  storeCursor(op.rab, page, offset);
  releaseLeaf(op);
  if (int rc = fetchCursorPage(op)) return rc;
  if (!op.bounded || loadCursor(op.rab).page != page) return 0;
  img = treePageImage(op.h->leaf);
  const int there = edgeEntry(img, page, op.K, !forward);
  if (!there) return 0;
  const int c = compareKeys(entryKey(img + there), op.bound, op.K);
  if (forward ? c > 0 : c < 0) return 0;
  // Out of order: look at the page left once more.
  releaseLeaf(op);
  PageBuffer* b = nullptr;
  if (int rc = treeGetPage(op.e, from, &b, kLatchShared)) return rc;
  const uint8_t* left = treePageImage(b);
  const int at = pageLevel(left) == 0 ? edgeEntry(left, from, op.K, forward) : -1;
  const bool same = at >= 0 && (forward ? pageNext(left) : pagePrev(left)) == page &&
                    (at == 0 || compareKeys(entryKey(left + at), op.bound, op.K) == 0);
  treeReleasePage(b, kLatchShared);
  if (same) return damagedLink();
  return fetchCursorPage(op);
}

int returnRecord(TreeOp& op, int pos) {
  IsamHandle* h = op.h;
  const uint8_t* entry = treePageImage(h->leaf) + pos;
  int rc = 0;
  if (isSentinelEntry(entry, op.K)) {
    rc = h->opMode <= ZI_PREV ? ZI_EEOF : ZI_ENOTFOUND;
  } else if (hasFlag(op.rab, RAB_LOCK_REQUESTED) && h->opMode != ZI_EQ &&
             (rc = lockRecord(h, entryKey(entry), op.K)) != 0) {
    clearFlag(op.rab, RAB_POSITIONED);
  } else {
    const int n = std::min<int>(leafRecordLength(entry), h->length);
    LastKey& last = lastKeyOf(h);
    std::memcpy(last.key, entryKey(entry), size_t(op.K));
    last.set = true;
    std::memcpy(h->data, entryKey(entry), size_t(n));
    // A scan stands positioned already: a look costs no locked instruction, and finding
    // the flag set is as good as setting it at that moment.
    if (!hasFlag(op.rab, RAB_POSITIONED)) setFlag(op.rab, RAB_POSITIONED);
    h->length = int16_t(n);
  }
  if (rc && rc != ZI_ELOCKED) lastKeyOf(h).set = false;
  releaseLeaf(op);
  return rc;
}

// The record after the cursor. Empty leaves on the way are passed over.
int stepNext(TreeOp& op) {
  for (;;) {
    PageBuffer* b = op.h->leaf;
    const uint8_t* img = treePageImage(b);
    const int f = first(b);
    const Cursor c = loadCursor(op.rab);
    int pos = f + c.offset;
    if (pos < pageUsed(img)) {
      if (hasFlag(op.rab, RAB_POSITIONED)) pos += leafEntrySize(img + pos);
      if (pos < pageUsed(img)) {
        storeOwnCursor(op.rab, c.page, uint16_t(pos - f));
        if (!alreadyPassed(op, img + pos, true)) return returnRecord(op, pos);
        setFlag(op.rab, RAB_POSITIONED);  // stand on it, so the next turn steps over it
        continue;
      }
      // Stepped over the page's last record: stand before the right sibling's first.
      clearFlag(op.rab, RAB_POSITIONED);
    }
    if (int rc = gotoPage(op, pageNext(img), 0)) return rc;
  }
}

// The record before the cursor. Empty leaves on the way are passed over.
int stepPrev(TreeOp& op) {
  for (;;) {
    PageBuffer* b = op.h->leaf;
    const uint8_t* img = treePageImage(b);
    const int f = first(b);
    const Cursor c = loadCursor(op.rab);
    const int end = std::min<int>(f + c.offset, pageUsed(img));
    int last = 0;
    for (int at = f; at < end; at += leafEntrySize(img + at)) last = at;
    if (last != 0) {
      storeCursor(op.rab, c.page, uint16_t(last - f));
      if (!alreadyPassed(op, img + last, false)) return returnRecord(op, last);
      continue;
    }
    if (int rc = gotoPage(op, pagePrev(img), kEndOfPage)) return rc;
  }
}

int stepCurrent(TreeOp& op) {
  PageBuffer* b = op.h->leaf;
  const int pos = first(b) + loadCursor(op.rab).offset;
  if (pos < pageUsed(treePageImage(b))) return returnRecord(op, pos);
  clearFlag(op.rab, RAB_POSITIONED);
  return stepNext(op);
}

int readAtLeaf(TreeOp& op, PageBuffer* leaf, Position p) {
  const uint8_t* img = treePageImage(leaf);
  switch (op.h->opMode) {
    case ZI_EQ:
      if (!p.equal) {
        releaseLeaf(op);
        return ZI_ENOTFOUND;
      }
      return stepCurrent(op);
    case ZI_GT:
      if (p.equal) {
        setFlag(op.rab, RAB_POSITIONED);
        return stepNext(op);
      }
      return stepCurrent(op);
    case ZI_LT:
      return stepPrev(op);
    case ZI_GE:
      return stepCurrent(op);
    case ZI_LE:
      // The sentinel is no record: "less or equal" the high key is the last record.
      if (p.equal && !isSentinelEntry(img + p.at, op.K)) return stepCurrent(op);
      return stepPrev(op);
    default:
      releaseLeaf(op);
      return ZI_EARG;
  }
}

// A keyed read of one record (ZI_EQ), the commonest call, goes down the tree first
// without the shared latch of the root, which every reader of the file would otherwise
// take and give back, all of them on the same word. Every change of the tree holds the
// root exclusive from start to end, so the read is good when no writer took the root
// between the root's version before the descent and after it; the pages below are
// latched as usual, but never waited for, since a writer that holds them may be waiting
// for this reader. Otherwise nothing the read did counts (its events are dropped) and
// it is done again the usual way: false, with the caller's key and length put back.
bool readWithoutRootLatch(TreeOp& op, int* result) {
  uint32_t version = 0;
  PageBuffer* root = treeRootWithoutLatch(op.e, &version);
  if (!root) return false;
  IsamHandle* h = op.h;
  // The caller's buffer holds the key and receives the record.
  uint8_t key[kMaxKeyLength];
  std::memcpy(key, h->data, size_t(op.K));
  const int16_t length = h->length;
  const bool positioned = hasFlag(op.rab, RAB_POSITIONED);
  treeBeginUnlatchedRead(root);
  SplitInfo info;
  const int rc = searchTree(op, 0, -1, info);
  const bool good = rc != kTreeWouldWait && treeRootUnchanged(root, version);
  // Still inside the read: a leaf that is the root itself (a tree of one page) was
  // never latched.
  if (op.h->leaf) releaseLeaf(op);
  treeEndUnlatchedRead(good);
  if (good) {
    *result = rc;
    return true;
  }
  std::memcpy(h->data, key, size_t(op.K));
  h->length = length;
  lastKeyOf(h).set = false;
  if (positioned) setFlag(op.rab, RAB_POSITIONED);
  else clearFlag(op.rab, RAB_POSITIONED);
  return false;
}

int accessKeyed(TreeOp& op) {
  if (op.h->latchType != kLatchExclusive && op.h->opMode == ZI_EQ) {
    int rc = 0;
    if (readWithoutRootLatch(op, &rc)) return rc;
  }
  // A writer holds the root once more (the latch is recursive) until the operation is
  // over, as the descent writes and releases it on the way back up. Until then no other
  // writer is in the tree: a delete frees the pages it emptied, once their parents are
  // written without them, and a change of several pages is ended once all of it is
  // written - or put back from its journal when the operation failed half-way.
  PageBuffer* root = nullptr;
  if (op.h->latchType == kLatchExclusive) {
    treeForgetOldPages();
    if (int rc = fetchTreePage(op, 0, kLatchExclusive, &root)) return rc;
  }
  SplitInfo info;
  int rc = searchTree(op, 0, -1, info);
  if (rc == ZI_EPARENT) rc = 0;
  const int freed = freePendingPages(op);
  if (rc == 0) rc = freed;
  if (!root) return rc;
  const bool changed = treeChangeActive(op.e);
  if (changed && rc == 0) rc = treeEndChange(op.e, root);
  // A change that failed half-way, or a page the file did not take, leaves cached pages
  // that disagree with the file: they are put back to the file's.
  if (rc != 0 && (changed || rc == ZI_EREAD || rc == ZI_EWRITE || rc == ZI_ESEEK)) {
    treeAbandonChange(op.e, root);
    return rc;
  }
  treeReleasePage(root, kLatchExclusive);
  return rc;
}

// ZI_NEXT or ZI_PREV without a current record: a keyed search for the first (0x00...)
// or the last (below 0xFF...) record.
int accessFromEnd(TreeOp& op, uint8_t fill, int16_t searchMode) {
  std::memset(op.h->data, fill, size_t(op.K));
  const int16_t mode = op.h->opMode;
  op.h->opMode = searchMode;
  SplitInfo info;
  const int rc = searchTree(op, 0, -1, info);
  op.h->opMode = mode;
  return rc;
}

}  // namespace

// The size is below 4 GiB and the page size positive: a 32-bit division (the cursor's
// every fetch asks) gives what the 64-bit one would.
uint32_t treePageCount(const TreeOp& op) {
  return uint32_t(treeFileSize(op.e)) / uint32_t(op.P);
}

int checkTreePage(TreeOp& op, PageBuffer* b, uint16_t page, int level) {
  if (level >= 0 && pageLevel(treePageImage(b)) != level) {
    treeReportError(kEventDamagedTree);
    return ZI_EBADINDEX;
  }
  // Every reader checks a page the first time after it is read from the file or written:
  // a page changes only under its exclusive latch and every change is written.
  if (treePageChecked(b)) return 0;
  const int rc = validatePage(treePageImage(b), page, op.P, op.K, treePageCount(op));
  if (rc == 0) treeMarkChecked(b);
  else treeReportError(kEventDamagedTree);
  return rc;
}

int fetchTreePage(TreeOp& op, uint16_t page, int latchType, PageBuffer** out, int level) {
  *out = nullptr;
  if (page >= treePageCount(op)) return page == 0 ? ZI_ECORRUPT : ZI_EBADINDEX;
  PageBuffer* b = nullptr;
  if (int rc = treeGetPage(op.e, page, &b, latchType)) return rc;
  if (int rc = checkTreePage(op, b, page, level)) {
    treeReleasePage(b, latchType);
    return rc;
  }
  *out = b;
  return 0;
}

int checkSibling(TreeOp& op, PageBuffer* page, PageBuffer* sibling, bool right) {
  const uint16_t self = treePageNumber(page), other = treePageNumber(sibling);
  const uint8_t* p = treePageImage(page);
  const uint8_t* s = treePageImage(sibling);
  if ((right ? pagePrev(s) : pageNext(s)) != self) return damagedLink();
  // The sibling's edge next to the page against the page's edge next to it.
  const int mine = edgeEntry(p, self, op.K, right);
  const int theirs = edgeEntry(s, other, op.K, !right);
  if (mine && theirs) {
    const int c = compareKeys(entryKey(s + theirs), entryKey(p + mine), op.K);
    if (right ? c <= 0 : c >= 0) return damagedLink();
  }
  return 0;
}

int fetchSibling(TreeOp& op, PageBuffer* page, bool right, PageBuffer** out) {
  *out = nullptr;
  const uint8_t* p = treePageImage(page);
  const uint16_t n = right ? pageNext(p) : pagePrev(p);
  if (n == treePageNumber(page)) return damagedLink();
  PageBuffer* b = nullptr;
  if (int rc = fetchTreePage(op, n, kLatchExclusive, &b, pageLevel(p))) return rc;
  if (int rc = checkSibling(op, page, b, right)) {
    treeReleasePage(b, kLatchExclusive);
    return rc;
  }
  *out = b;
  return 0;
}

int searchTree(TreeOp& op, uint16_t page, int level, SplitInfo& info) {
  info.flags = 0;
  IsamHandle* h = op.h;
  PageBuffer* b = nullptr;
  if (level < 0) {
    // The height changes only under the root's exclusive latch: read it under the root's.
    if (int rc = fetchTreePage(op, page, h->latchType, &b)) return rc;
    level = treeHeight(op.e);
    if (pageLevel(treePageImage(b)) != level) {
      treeReportError(kEventDamagedTree);
      treeReleasePage(b, h->latchType);
      return ZI_EBADINDEX;
    }
  } else if (int rc = fetchTreePage(op, page, h->latchType, &b, level)) {
    return rc;
  }
  if (level <= kMaxTreeHeight) op.path[level] = b;
  const uint8_t* img = treePageImage(b);
  const int f = firstEntryOffset(page);
  const Position p = findPosition(img, f, level, static_cast<const uint8_t*>(h->data), op.K);
  if (level > 0) {
    if (p.at >= pageUsed(img)) {  // no high key at the end of the level: a damaged index
      treeReleasePage(b, h->latchType);
      return ZI_EBADINDEX;
    }
    SplitInfo below;
    const int rc = searchTree(op, indexChild(img + p.at), level - 1, below);
    if (h->latchType != kLatchExclusive || rc != ZI_EPARENT) {
      treeReleasePage(b, h->latchType);
      return rc;
    }
    return parentUpdate(op, b, p.at - f, below, info);
  }
  storeCursor(op.rab, page, uint16_t(p.at - f));
  h->leaf = b;
  if (h->opMode == ZI_WRITE || h->opMode == ZI_INSERT || h->opMode == ZI_REWRITE ||
      h->opMode == ZI_DELETE)
    return leafWrite(op, b, p.at - f, p.equal, info);
  return readAtLeaf(op, b, p);
}

int isamAccess(IsamHandle* h) {
  // Default-initialised: a read, the common call, clears none of the descent's path and
  // bound key (near 500 bytes); the bound key is written before `bounded` is set.
  TreeOp op;
  op.h = h;
  op.e = h->entry;
  op.rab = h->rab;
  op.K = treeKeyLength(h->entry);
  op.P = treePageSize(h->entry);
  if (!op.rab) return ZI_ENORAB;
  if (treeFileDamaged(op.e)) return ZI_EBADINDEX;
  const int mode = h->opMode;
  const bool write = mode == ZI_WRITE || mode == ZI_INSERT || mode == ZI_REWRITE;
  if (write || mode == ZI_DELETE) std::fill(std::begin(op.path), std::end(op.path), nullptr);
  // A buffer must hold a key; a record must hold its key and fit twice in a page.
  if (h->length < op.K) return ZI_EARG;
  if (write && h->length > maxRecordLength(op.P)) return ZI_ETOOBIG;
  if (write || mode == ZI_DELETE) {
    // A write moves other handles' cursors and may take or give back pages under the
    // file's entry lock: when that lock cannot be had, the call is refused up front.
    EntryLock probe(op.e);
    if (!probe.held()) return ZI_EINTERNAL;
  }
  const bool move = (mode == ZI_CURR || mode == ZI_NEXT || mode == ZI_PREV) &&
                    loadCursor(op.rab).page != 0;
  if (!move) lastKeyOf(h).set = false;
  int rc;
  switch (mode) {
    case ZI_CURR:
      if (loadCursor(op.rab).page == 0) return ZI_ENOCURRENT;
      rc = fetchCursorPage(op);
      if (rc == 0) rc = stepCurrent(op);
      break;
    case ZI_NEXT:
      if (loadCursor(op.rab).page == 0) return accessFromEnd(op, 0x00, ZI_GE);
      rc = fetchCursorPage(op);
      if (rc == 0) rc = stepNext(op);
      break;
    case ZI_PREV:
      if (loadCursor(op.rab).page == 0) return accessFromEnd(op, 0xFF, ZI_LT);
      rc = fetchCursorPage(op);
      if (rc == 0) rc = stepPrev(op);
      break;
    default:
      return accessKeyed(op);
  }
  // A move that fails, also at the end of the file without reaching a record, leaves the
  // cursor before the record at its offset: the next move must return that record, so
  // the key last returned no longer counts. (A refused record lock keeps it: the cursor
  // stands before the record that was refused.)
  if (rc && rc != ZI_ELOCKED) lastKeyOf(h).set = false;
  return rc;
}

}  // namespace zorvik::isam
