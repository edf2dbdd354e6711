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

// Whether an index page (its image and number) holds the entry of `leaf` with the key of
// the entry before it: an entry that names no key.
bool namesNoKey(const uint8_t* img, uint16_t pageNumber, uint16_t leaf, int K) {
  const int size = indexEntrySize(K);
  const int used = pageUsed(img);
  for (int at = firstEntryOffset(pageNumber) + size; at + size <= used; at += size)
    if (indexChild(img + at) == leaf)
      return compareKeys(entryKey(img + at), entryKey(img + at - size), K) == 0;
  return false;
}

// The cursor's leaf, reached by a move, has no entries. This engine never leaves a leaf
// without entries (it frees one that loses its last), and a file of an older engine is
// read past one only where its parent's entry names no key: that entry carries the key
// of the entry before it in the same index page. 0 with the leaf held again, or 107 (or
// a fetch error) with nothing held. Rare, so it may look at the tree again: inside a
// keyed read at the index page of the path (held), otherwise through a descent for the
// key last passed, with the leaf let go (a reader holds no leaf while it waits for
// another page).
int checkEmptyLeaf(TreeOp& op, uint16_t leaf) {
  if (op.descended) {
    PageBuffer* parent = op.path[1];
    const bool ok = parent && namesNoKey(treePageImage(parent), treePageNumber(parent), leaf, op.K);
    if (ok) return 0;
    releaseLeaf(op);
    return damagedLink();
  }
  releaseLeaf(op);
  if (!op.bounded) return damagedLink();
  PageBuffer* b = nullptr;
  if (int rc = fetchTreePage(op, 0, kLatchShared, &b)) return rc;
  for (int level = treeHeight(op.e); level > 1; --level) {
    const uint8_t* img = treePageImage(b);
    const uint16_t n = treePageNumber(b);
    const Position p = findPosition(img, firstEntryOffset(n), level, op.bound, op.K);
    if (p.at >= pageUsed(img)) {
      treeReleasePage(b, kLatchShared);
      return damagedLink();
    }
    PageBuffer* child = nullptr;
    const int rc = fetchTreePage(op, indexChild(img + p.at), kLatchShared, &child, level - 1);
    treeReleasePage(b, kLatchShared);
    if (rc) return rc;
    b = child;
  }
  const bool ok = namesNoKey(treePageImage(b), treePageNumber(b), leaf, op.K);
  treeReleasePage(b, kLatchShared);
  if (!ok) return damagedLink();
  return fetchCursorPage(op);
}

// A backward move found no left sibling: the leaf must be the first of the file, the one
// the first entries of the index lead to. 110 then, else 107 (or a fetch error). Nothing
// is held. The root stays latched throughout, so no writer changes the tree meanwhile; a
// leaf that a writer changed since the move looked at it (it has a left sibling now, or
// left the tree) stood first when the move found it so.
int checkFirstLeaf(TreeOp& op, uint16_t leaf) {
  PageBuffer* root = nullptr;
  if (int rc = fetchTreePage(op, 0, kLatchShared, &root)) return rc;
  PageBuffer* b = nullptr;
  if (int rc = treeGetPage(op.e, leaf, &b, kLatchShared)) {
    treeReleasePage(root, kLatchShared);
    return rc;
  }
  const bool stillFirst = pageLevel(treePageImage(b)) == 0 && pagePrev(treePageImage(b)) == 0;
  treeReleasePage(b, kLatchShared);
  if (!stillFirst) {
    treeReleasePage(root, kLatchShared);
    return ZI_EEOF;
  }
  b = root;
  int rc = 0;
  for (int level = treeHeight(op.e); level > 0 && rc == 0; --level) {
    const uint8_t* img = treePageImage(b);
    const uint16_t n = treePageNumber(b);
    PageBuffer* child = nullptr;
    if (pageUsed(img) <= firstEntryOffset(n))
      rc = damagedLink();
    else
      rc = fetchTreePage(op, indexChild(img + firstEntryOffset(n)), kLatchShared, &child, level - 1);
    if (b != root) treeReleasePage(b, kLatchShared);
    b = rc == 0 ? child : root;
  }
  if (rc == 0) {
    rc = treePageNumber(b) == leaf ? ZI_EEOF : damagedLink();
    if (b != root) treeReleasePage(b, kLatchShared);
  }
  treeReleasePage(root, kLatchShared);
  return rc;
}

// Moves the cursor from the held leaf to its sibling `page`, at `offset`: 0 going
// forwards, kEndOfPage (its end) going backwards.
//
// A damaged link must not send a scan round for ever, back over records or past them: a
// leaf that names itself, a sibling that does not link back to the leaf left (a link
// that skips leaves), a sibling whose keys do not continue the order of the pages
// passed, and more moves in one call than the file has pages are refused with 107. The
// end of the leaves is the end of the file only after the sentinel (forwards) or from
// the first leaf (backwards). Writers may move records between the two latches of a
// move, so a sibling that seems wrong counts as damaged only when the page left still
// links to it and still ends with the same key.
int gotoPage(TreeOp& op, uint16_t page, uint16_t offset) {
  const bool forward = offset == 0;
  if (page == 0) {
    const uint16_t self = treePageNumber(op.h->leaf);
    if (forward) {
      const uint8_t* img = treePageImage(op.h->leaf);
      const int last = edgeEntry(img, self, op.K, true);
      const bool end = last && isHighKey(entryKey(img + last), op.K);
      // Past a user's record of the high key, the last record, the cursor stands after
      // it: the next move forwards finds the end again, one backwards that record.
      if (end && !isSentinelEntry(img + last, op.K))
        storeOwnCursor(op.rab, self, uint16_t(pageUsed(img) - firstEntryOffset(self)));
      releaseLeaf(op);
      return end ? ZI_EEOF : damagedLink();
    }
    releaseLeaf(op);
    // Inside a keyed read the path is held, and its leaf was checked to be the first
    // when the index led there through first entries only.
    return op.descended ? ZI_EEOF : checkFirstLeaf(op, self);
  }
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
  if (loadCursor(op.rab).page != page) return 0;  // a writer moved the cursor meanwhile
  img = treePageImage(op.h->leaf);
  const bool linked = (forward ? pagePrev(img) : pageNext(img)) == from;
  const int there = edgeEntry(img, page, op.K, !forward);
  bool ordered = true;
  if (there && op.bounded) {
    const int c = compareKeys(entryKey(img + there), op.bound, op.K);
    ordered = forward ? c > 0 : c < 0;
  }
  if (linked && ordered) return there ? 0 : checkEmptyLeaf(op, page);
  // Out of order or not linked back: look at the page left once more.
  releaseLeaf(op);
  PageBuffer* b = nullptr;
  if (int rc = treeGetPage(op.e, from, &b, kLatchShared)) return rc;
  const uint8_t* left = treePageImage(b);
  const int at = pageLevel(left) == 0 ? edgeEntry(left, from, op.K, forward) : -1;
  const bool same = at >= 0 && (forward ? pageNext(left) : pagePrev(left)) == page &&
                    (at == 0 || !op.bounded || compareKeys(entryKey(left + at), op.bound, op.K) == 0);
  treeReleasePage(b, kLatchShared);
  if (same) return damagedLink();
  return fetchCursorPage(op);
}

int returnRecord(TreeOp& op, int pos) {
  IsamHandle* h = op.h;
  const uint8_t* img = treePageImage(h->leaf);
  const uint8_t* entry = img + pos;
  // The last record of the last leaf carries the high key (the sentinel, or a user's
  // record that took its place), and no other does: a record in its place whose key is
  // not all 0xFF (or a high key elsewhere) is damage, never a record.
  const bool highKey = isHighKey(entryKey(entry), op.K);
  if (highKey != (pageNext(img) == 0 && pos + leafEntrySize(entry) >= pageUsed(img))) {
    lastKeyOf(h).set = false;
    releaseLeaf(op);
    return damagedLink();
  }
  int rc = 0;
  if (highKey && leafRecordLength(entry) == op.K) {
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
        // Nothing lies above the high key: "not found", as above any other last key.
        const bool high = isHighKey(entryKey(img + p.at), op.K);
        setFlag(op.rab, RAB_POSITIONED);
        const int rc = stepNext(op);
        return rc == ZI_EEOF && high ? ZI_ENOTFOUND : rc;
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
    // A file marked damaged while this writer waited for its root is written no more.
    if (treeFileDamaged(op.e)) {
      treeReleasePage(root, kLatchExclusive);
      return ZI_EBADINDEX;
    }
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
// or the last record (at or below 0xFF...: a user's record of the high key is the last).
int accessFromEnd(TreeOp& op, uint8_t fill, int16_t searchMode) {
  std::memset(op.h->data, fill, size_t(op.K));
  const int16_t mode = op.h->opMode;
  op.h->opMode = searchMode;
  SplitInfo info;
  const int rc = searchTree(op, 0, -1, info);
  op.h->opMode = mode;
  return rc;
}

// A move whose cursor was lost while it waited (a killed writer's pages were taken over
// and put back to the file's bytes, which may no longer hold the cursor's place) starts
// again from the key it returned last, as a fresh keyed read would: ZI_NEXT as ZI_GT,
// ZI_PREV as ZI_LT, ZI_CURR as ZI_GE of that key. A file that is really damaged still
// answers 107 on the way.
int repositionLostCursor(TreeOp& op, int mode) {
  IsamHandle* h = op.h;
  std::memcpy(h->data, lastKeyOf(h).key, size_t(op.K));
  const int16_t saved = h->opMode;
  h->opMode = mode == ZI_NEXT ? ZI_GT : mode == ZI_PREV ? ZI_LT : ZI_GE;
  op.moves = 0;
  op.bounded = false;
  SplitInfo info;
  int rc = searchTree(op, 0, -1, info);
  h->opMode = saved;
  // The keyed modes' "not found" is the moves' end of the file.
  if (rc == ZI_ENOTFOUND) rc = ZI_EEOF;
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

namespace {

// The page the descent reached through an index entry fits that entry (op.lo, op.hi):
// its first key lies above the entry before it and not above the entry's own; an index
// page's last key is not above it either, and the rightmost page of a level ends with
// the high key; the leftmost page of a level has no left sibling, the rightmost no
// right one, and no other page lacks either. The keys are those the search compares
// anyway, and the links lie in the header. 0, or 107 with the damaged-page event.
int checkFit(const TreeOp& op, const uint8_t* img, uint16_t page, int level) {
  if ((pagePrev(img) == 0) != (op.lo == nullptr) || (pageNext(img) == 0) != (op.hi == nullptr))
    return damagedLink();
  const int f = firstEntryOffset(page);
  const int used = pageUsed(img);
  if (used <= f) {
    // Never left by this engine; an older engine's emptied leaf is passed where its entry
    // names no key (the key of the entry before it).
    if (level == 0 && op.lo && op.hi && compareKeys(op.lo, op.hi, op.K) >= 0) return 0;
    return damagedLink();
  }
  const uint8_t* firstKey = entryKey(img + f);
  if ((op.lo && compareKeys(firstKey, op.lo, op.K) <= 0) ||
      (op.hi && compareKeys(firstKey, op.hi, op.K) > 0))
    return damagedLink();
  if (level > 0) {
    const uint8_t* lastKey = entryKey(img + used - indexEntrySize(op.K));
    if (op.hi ? compareKeys(lastKey, op.hi, op.K) > 0 : !isHighKey(lastKey, op.K))
      return damagedLink();
  }
  return 0;
}

}  // namespace

int searchTree(TreeOp& op, uint16_t page, int level, SplitInfo& info) {
  info.flags = 0;
  IsamHandle* h = op.h;
  PageBuffer* b = nullptr;
  if (level < 0) {
    op.lo = op.hi = nullptr;
    op.descended = false;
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
  if (int rc = checkFit(op, img, page, level)) {
    treeReleasePage(b, h->latchType);
    return rc;
  }
  const int f = firstEntryOffset(page);
  const Position p = findPosition(img, f, level, static_cast<const uint8_t*>(h->data), op.K);
  if (level > 0) {
    if (p.at >= pageUsed(img)) {  // no high key at the end of the level: a damaged index
      treeReleasePage(b, h->latchType);
      return ZI_EBADINDEX;
    }
    // The keys around the child's entry, for its check.
    const int size = indexEntrySize(op.K);
    if (p.at > f) op.lo = entryKey(img + p.at - size);
    if (op.hi || p.at + size < pageUsed(img)) op.hi = entryKey(img + p.at);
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
  op.descended = true;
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
  // A file this process may only read: every call that would write is refused.
  if ((write || mode == ZI_DELETE) && treeFileReadOnly(op.e)) return ZI_EACCESS;
  if (write || mode == ZI_DELETE) std::fill(std::begin(op.path), std::end(op.path), nullptr);
  // A buffer must hold a key; a record must hold its key and fit twice in a page.
  if (h->length < op.K) return ZI_EARG;
  if (write && h->length > maxRecordLength(op.P)) return ZI_ETOOBIG;
  // A record of the high key alone is the file's own end record: reserved.
  if (write && h->length == op.K && isHighKey(static_cast<const uint8_t*>(h->data), op.K))
    return ZI_ERESERVED;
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
      if (loadCursor(op.rab).page == 0) return accessFromEnd(op, 0xFF, ZI_LE);
      rc = fetchCursorPage(op);
      if (rc == 0) rc = stepPrev(op);
      break;
    default:
      return accessKeyed(op);
  }
  if (rc == ZI_EBADINDEX && loadCursor(op.rab).page == kLostCursorPage && lastKeyOf(h).set)
    rc = repositionLostCursor(op, mode);
  // A move that fails, also at the end of the file without reaching a record, leaves the
  // cursor before the record at its offset: the next move must return that record, so
  // the key last returned no longer counts. (A refused record lock keeps it: the cursor
  // stands before the record that was refused.)
  if (rc && rc != ZI_ELOCKED) lastKeyOf(h).set = false;
  return rc;
}

}  // namespace zorvik::isam
