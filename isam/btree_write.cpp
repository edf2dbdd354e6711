// Insert, replace and delete at the leaf, the parent updates on the way back up, and the
// redistribution of entries over neighbouring pages with page split and root growth.
//
// An entry that does not fit is placed by spreading the entries of up to four pages -
// [left sibling, new page, current page, right sibling] - evenly over them, widening the
// set one page at a time. A root that must split moves its entries into a new page and
// keeps two entries, so the root stays page 0 and the tree grows by one level.
//
// An operation changes nothing before it knows it can finish: the first time a leaf
// needs more room the file must be able to supply a page for every level plus the root
// move (else 147), and a failed widening puts back what it changed. Pages are written so
// that a page reaches the disk before any page that links to it - new, current, left,
// right, then the parents bottom-up, page 0 last.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isam/btree_internal.h"
#include "isam/engine_events.h"
#include "isam/isam_file.h"
#include "isam/isam_handle.h"
#include "isam/rab.h"
#include "isam/tree_env.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace {

enum Slot { kLeft = 0, kNew = 1, kCurrent = 2, kRight = 3 };

uint8_t* img(PageBuffer* b) { return treePageImage(b); }
int first(PageBuffer* b) { return firstEntryOffset(treePageNumber(b)); }

void lastKey(PageBuffer* b, int K, uint8_t* out) {
  const int at = lastEntryOffset(img(b), treePageNumber(b), K);
  if (at) std::memcpy(out, entryKey(img(b) + at), size_t(K));
}

void removeBytes(uint8_t* page, int at, int size) {
  const int used = pageUsed(page);
  std::memmove(page + at, page + at + size, size_t(used - at - size));
  setPageUsed(page, used - size);
}

// Begins a change of several pages at the leaf, with `current`, a page it writes. The pages
// above the leaf on the path are unchanged until the descent returns: their bytes go
// into the journal's first write from the cache, as do those of every page kept before,
// so that no page is read back. A root above the leaves' parents is left out: few changes
// reach it, and one that does keeps it then (parentUpdate, treeEndChange).
int beginTreeChange(TreeOp& op, PageBuffer* current) {
  if (treeChangeActive(op.e)) return 0;
  const int height = treeHeight(op.e);
  for (int level = 1; level <= std::max(1, height - 1) && level <= kMaxTreeHeight; ++level)
    if (op.path[level]) treeKeepOldPage(op.e, op.path[level]);
  return treeBeginChange(op.e, treePageNumber(current));
}

// Takes a page for the tree, for a change of `current`, the page being widened. A damaged
// free list is dropped and the file grows instead.
int allocTreePage(TreeOp& op, PageBuffer** out, PageBuffer* current) {
  // A page taken is the start of a change of several pages.
  if (int rc = beginTreeChange(op, current)) return rc;
  int rc = allocPage(op.e, out, 2);
  if (rc == ZI_EFREELIST) rc = allocPage(op.e, out, 2);
  return rc;
}

// Before the first widening of a leaf: an insert may take one page per level plus two
// for a root move, and a root must be able to hold the two entries of a root move.
int checkRoomToGrow(TreeOp& op) {
  if (kRootHeaderSize + 2 * indexEntrySize(op.K) > op.P) return ZI_ENOFIT;
  const int64_t need = int64_t(treeHeight(op.e)) + 2;
  EntryLock lock(op.e);
  if (!lock.held()) return ZI_EINTERNAL;
  const int64_t nextPage = (treeFileSize(op.e) + op.P - 1) / op.P;
  int64_t have = std::max<int64_t>(0, int64_t(kMaxPageNumber - 2) - nextPage + 1);
  // Near the page limit the free list counts as well.
  uint16_t p = treeFreeHead(op.e);
  for (uint32_t steps = 0; have < need && p != 0 && steps < treePageCount(op); ++steps) {
    PageBuffer* b = nullptr;
    if (p >= treePageCount(op) || treeGetPage(op.e, p, &b, kLatchShared) != 0) break;
    const bool free = pageLevel(img(b)) == kFreeLevel;
    const uint16_t next = pageNext(img(b));
    treeReleasePage(b, kLatchShared);
    if (!free) break;
    ++have;
    p = next;
  }
  return have >= need ? 0 : ZI_EMAXSIZE;
}

thread_local std::vector<uint8_t> tlsStream;
thread_local std::vector<int> tlsOffsets, tlsNeed;

// Puts the entry a running replace took out back into the page's bytes; the size it took.
int putBackUndoBytes(TreeOp& op, PageBuffer* b) {
  uint8_t* p = img(b);
  const int at = first(b) + op.undo.offset;
  const int size = int(op.undo.entry.size());
  std::memmove(p + at + size, p + at, size_t(pageUsed(p) - at));
  std::memcpy(p + at, op.undo.entry.data(), size_t(size));
  setPageUsed(p, pageUsed(p) + size);
  return size;
}

// Keeps the bytes of a leaf that is about to be widened, as they are in the file, for the
// journal of the change: a replace took its entry out of the cached page, so the page is
// kept with the entry back in place (removing it again gives the same bytes).
void keepWidenedLeaf(TreeOp& op, PageBuffer* leaf) {
  if (treeChangeActive(op.e) || pageLevel(img(leaf)) != 0) return;
  if (!(op.undo.active && treePageNumber(leaf) == op.undo.page)) {
    treeKeepOldPage(op.e, leaf);
    return;
  }
  const int size = putBackUndoBytes(op, leaf);
  treeKeepOldPage(op.e, leaf);
  removeBytes(img(leaf), first(leaf) + op.undo.offset, size);
}

// One distribution over the pages in the slots; 0 or 141. Nothing changes on 141.
int distributeEntries(TreeOp& op, PageBuffer* const slots[4], int position, bool pack,
                      const NewEntry& ne) {
  PageBuffer* list[4];
  int n = 0, c = 0;
  for (int s = 0; s < 4; ++s) {
    if (!slots[s]) continue;
    if (s == kCurrent) c = n;
    list[n++] = slots[s];
  }
  const uint8_t level = pageLevel(img(list[c]));
  auto encodeNew = [&](uint8_t* at) {
    if (level == 0)
      encodeLeafEntry(at, ne.data, ne.length);
    else
      encodeIndexEntry(at, ne.child, ne.data, op.K);
  };
  if (n == 1) {
    // One page with room for the entry: every plan keeps all entries on it, so the
    // entry goes in place and those behind it move up.
    uint8_t* p = img(list[0]);
    const int h = first(list[0]);
    const int used = pageUsed(p);
    if (used + ne.size() <= op.P) {
      if (level == 0) {
        const PlannedPage pl{treePageNumber(list[0]), used - h, used - h + ne.size()};
        repositionRabsAfterSplit(op.e, &pl, 1, 0, position, ne.length);
      }
      uint8_t* at = p + h + position;
      std::memmove(at + ne.size(), at, size_t(used - h - position));
      encodeNew(at);
      setPageUsed(p, used + ne.size());
      return 0;
    }
    return ZI_ENOFIT;
  }
  int hdr[4], present[4], total = ne.size();
  int before = 0;  // entry bytes of the list ahead of the new entry
  for (int k = 0; k < n; ++k) {
    hdr[k] = first(list[k]);
    present[k] = pageUsed(img(list[k])) - hdr[k];
    total += pageUsed(img(list[k]));
    if (k < c) before += present[k];
  }
  before += position;

  // All entries in order, the new one in its place.
  std::vector<uint8_t>& stream = tlsStream;
  stream.resize(size_t(total));
  size_t len = 0;
  for (int k = 0; k < n; ++k) {
    std::memcpy(stream.data() + len, img(list[k]) + hdr[k], size_t(present[k]));
    len += size_t(present[k]);
  }
  std::memmove(stream.data() + before + ne.size(), stream.data() + before, len - size_t(before));
  encodeNew(stream.data() + before);
  len += size_t(ne.size());

  auto sizeAt = [&](size_t off) {
    return level == 0 ? leafEntrySize(stream.data() + off) : indexEntrySize(op.K);
  };
  // The entries' offsets in the stream (and its end), and for each entry the fewest
  // pages that hold it and every entry after it: pages filled in order as full as they
  // go, which no other split of an ordered run beats. The list's pages are never the
  // root here (a root moves its entries down before it widens), so all have one room.
  std::vector<int>& at = tlsOffsets;
  std::vector<int>& need = tlsNeed;
  at.clear();
  for (size_t off = 0; off < len; off += size_t(sizeAt(off))) at.push_back(int(off));
  const int m = int(at.size());
  at.push_back(int(len));
  need.assign(size_t(m) + 1, 0);
  const int room = op.P - hdr[n - 1];
  for (int i = m - 1, j = m, sum = 0; i >= 0; --i) {
    sum += at[size_t(i) + 1] - at[size_t(i)];
    for (; sum > room; --j) sum -= at[size_t(j)] - at[size_t(j) - 1];
    need[size_t(i)] = 1 + need[size_t(j)];
  }
  // The plan: each page takes entries in order while they fit, at least one, and more
  // whenever the entries after it would not fit the pages left. With the sequential-load
  // hint, pages that end their level below the root are filled full. At the end of a
  // level, when the new entry is among the last page's worth of entries (records coming
  // in key order arrive there), a page takes an entry while its fill before it is not
  // above the pages' mean fill, which leaves the pages behind a little fuller and the
  // last, which the next records fill, emptier. Anywhere else a
  // page takes an entry while the entry's middle lies within its share, so the pages come
  // out even whatever the size of the entries (pages filled to a share plus an entry
  // each would leave the last page of the list nearly empty where a page holds few).
  // start[k] / bytes[k]: the page's slice of the stream.
  const bool levelEnd = pageNext(img(list[n - 1])) == 0;
  const bool packFull = pack && level != treeHeight(op.e) && levelEnd;
  const bool append = levelEnd && int(len) - before <= room;
  const int average = (total + n - 1) / n;  // the pages' mean fill, headers included
  int start[4], bytes[4], count[4];
  int i = 0;
  for (int k = 0; k < n; ++k) {
    start[k] = at[size_t(i)];
    bytes[k] = count[k] = 0;
    const int pagesAfter = n - 1 - k;
    const int64_t share = int64_t(len) - at[size_t(i)];
    for (; i < m; ++i) {
      const int sz = at[size_t(i) + 1] - at[size_t(i)];
      if (hdr[k] + bytes[k] + sz > op.P) break;
      const bool must = count[k] == 0 || need[size_t(i)] > pagesAfter;
      const bool even = (append ? hdr[k] + bytes[k] <= average
                                : (2 * int64_t(bytes[k]) + sz) * (pagesAfter + 1) <= 2 * share) &&
                        m - i - 1 >= pagesAfter;
      if (!(must || packFull || pagesAfter == 0 || even)) break;
      bytes[k] += sz;
      ++count[k];
    }
  }
  if (i < m) return ZI_ENOFIT;
  // A plan may leave its last pages without entries. An empty page in the tree would be
  // read as a record and would have no high key, so each such page takes one of the
  // last entries of the page before them; the list's last entry stays last.
  int filled = n;
  while (filled > 0 && count[filled - 1] == 0) --filled;
  if (filled < n) {
    if (filled == 0 || count[filled - 1] < n - filled + 1) return ZI_ENOFIT;
    std::vector<int> offs;
    for (int off = start[filled - 1]; off < start[filled - 1] + bytes[filled - 1]; off += sizeAt(size_t(off)))
      offs.push_back(off);
    const int keep = int(offs.size()) - (n - filled);
    bytes[filled - 1] = offs[size_t(keep)] - start[filled - 1];
    for (int j = filled; j < n; ++j) {
      start[j] = offs[size_t(keep + j - filled)];
      bytes[j] = sizeAt(size_t(start[j]));
    }
  }
  if (level == 0) {
    PlannedPage pl[4];
    for (int k = 0; k < n; ++k) pl[k] = {treePageNumber(list[k]), present[k], bytes[k]};
    repositionRabsAfterSplit(op.e, pl, n, c, position, ne.length);
  }
  for (int k = 0; k < n; ++k) {
    std::memcpy(img(list[k]) + hdr[k], stream.data() + start[k], size_t(bytes[k]));
    setPageUsed(img(list[k]), hdr[k] + bytes[k]);
  }
  return 0;
}

// Debug builds check each page of the tree before it is written, as the tree's checker
// would find it: its used range, whole entries and keys in order (validatePage), and,
// for the pages of a widening, that they link to each other in order and their keys
// ascend from one to the next.
void checkWrittenPage(TreeOp& op, PageBuffer* b) {
#ifndef NDEBUG
  const int rc = validatePage(img(b), treePageNumber(b), op.P, op.K, treePageCount(op));
  if (rc != 0) {
    std::fprintf(stderr, "tree: page %u is written unsound (%d)\n", unsigned(treePageNumber(b)), rc);
    std::abort();
  }
#else
  (void)op;
  (void)b;
#endif
}

void checkWidenedPages(TreeOp& op, PageBuffer* const slots[4]) {
#ifndef NDEBUG
  PageBuffer* before = nullptr;
  for (int s : {kLeft, kNew, kCurrent, kRight}) {
    PageBuffer* b = slots[s];
    if (!b) continue;
    checkWrittenPage(op, b);
    if (before) {
      const uint8_t* a = img(before);
      const uint8_t* p = img(b);
      const int last = lastEntryOffset(a, treePageNumber(before), op.K);
      const int order = last && pageUsed(p) > first(b)
                            ? compareKeys(entryKey(a + last), entryKey(p + first(b)), op.K)
                            : -1;
      if (pageNext(a) != treePageNumber(b) || pagePrev(p) != treePageNumber(before) ||
          order > 0 || (order == 0 && pageLevel(p) == 0)) {
        std::fprintf(stderr, "tree: pages %u and %u are written out of order\n",
                     unsigned(treePageNumber(before)), unsigned(treePageNumber(b)));
        std::abort();
      }
    }
    before = b;
  }
#else
  (void)op;
  (void)slots;
#endif
}

// Writes a page that an insert changed alone, soundly: the bytes from its start to the end
// of its entries hold every change (a replace that took out a longer record moved the rest
// down, and none of that lies past the new end). A replace that put back a record of the
// same length in the same place changed the bytes of that record only, where they differ.
int putInsertedPage(TreeOp& op, PageBuffer* b, int position, const NewEntry& ne) {
  checkWrittenPage(op, b);
  const uint8_t* p = img(b);
  // An index page holds keys that its children gave: checked where they went.
  if (pageLevel(p) != 0 && !(treePageChecked(b) && indexKeysOrderedNear(p, treePageNumber(b), op.K,
                                                                        first(b) + position)))
    return treePutPage(op.e, b);
  int from = 0, to = pageUsed(p);
  if (op.undo.active && treePageNumber(b) == op.undo.page && op.undo.offset == position &&
      int(op.undo.entry.size()) == ne.size()) {
    const uint8_t* before = op.undo.entry.data();
    const uint8_t* now = p + first(b) + position;
    int lo = 0, hi = ne.size();
    while (lo < hi && before[lo] == now[lo]) ++lo;
    while (hi > lo && before[hi - 1] == now[hi - 1]) --hi;
    if (lo == hi) lo = 0, hi = ne.size();  // the same record: it is written all the same
    from = first(b) + position + lo;
    to = first(b) + position + hi;
  }
  return treePutPageSpan(op.e, b, from, to);
}

// Gives back a page that a failed widening took; it never became part of the tree.
void returnNewPage(TreeOp& op, PageBuffer* b) {
  setPageNext(img(b), 0);
  setPagePrev(img(b), 0);
  setPageLevel(img(b), 0);
  freePage(op.e, b);
}

// The pages an insert spreads its entries over, and how they became so many. The set
// starts as the current page and widens one step at a time, each taken once and in this
// order, a step that does not apply passing to the next: the left sibling, the right
// sibling, a new page between the left sibling and the current page, then packing the
// pages full. A root that must widen first moves its entries down into a new page, which
// takes its place in the set. Until the pages are written, rollBack puts back all that the
// steps changed.
class Widening {
 public:
  Widening(TreeOp& op, PageBuffer* current, bool pack)
      : slots{nullptr, nullptr, current, nullptr}, pack(pack), op_(op) {}

  // Moves the root's entries into a new page that stands in for it; 0 or an error.
  int moveRootDown();
  // Takes the next step; 0, ZI_ENOFIT when no step is left, or an error.
  int widen() {
    if (next_ == Step::kLeftSibling) {
      next_ = Step::kRightSibling;
      if (pagePrev(img(slots[kCurrent]))) return takeSibling(false);
    }
    if (next_ == Step::kRightSibling) {
      next_ = Step::kNewPage;
      if (pageNext(img(slots[kCurrent]))) return takeSibling(true);
    }
    if (next_ == Step::kNewPage) {
      next_ = Step::kPack;
      return takeNewPage();
    }
    if (next_ == Step::kPack) {
      next_ = Step::kNone;
      pack = true;
      return 0;
    }
    return ZI_ENOFIT;
  }
  // Puts back what the steps changed (nothing has been written) and releases every page.
  void rollBack();

  PageBuffer* slots[4];        // by Slot; the current page is always there
  PageBuffer* root = nullptr;  // set aside, unchanged, while its entries move down
  bool pack;                   // plans fill the pages as full as they can

 private:
  enum class Step { kLeftSibling, kRightSibling, kNewPage, kPack, kNone };
  int takeSibling(bool right);
  int takeNewPage();

  TreeOp& op_;
  Step next_ = Step::kLeftSibling;
  bool linked_ = false;  // the new page is linked in: the links below were changed
  uint16_t oldCurrentPrev_ = 0, oldLeftNext_ = 0;
};

int Widening::moveRootDown() {
  PageBuffer* moved = nullptr;
  if (int rc = allocTreePage(op_, &moved, slots[kCurrent])) return rc;
  const uint8_t* r = img(slots[kCurrent]);
  const int bytes = pageUsed(r) - kRootHeaderSize;
  std::memcpy(img(moved) + kPageHeaderSize, r + kRootHeaderSize, size_t(bytes));
  setPageUsed(img(moved), kPageHeaderSize + bytes);
  setPageLevel(img(moved), pageLevel(r));
  root = slots[kCurrent];
  slots[kCurrent] = moved;
  return 0;
}

int Widening::takeSibling(bool right) {
  PageBuffer*& slot = slots[right ? kRight : kLeft];
  if (int rc = fetchSibling(op_, slots[kCurrent], right, &slot)) return rc;
  treeKeepOldPage(op_.e, slot);
  return 0;
}

int Widening::takeNewPage() {
  if (int rc = allocTreePage(op_, &slots[kNew], slots[kCurrent])) return rc;
  uint8_t* c = img(slots[kCurrent]);
  uint8_t* nw = img(slots[kNew]);
  setPageLevel(nw, pageLevel(c));
  setPagePrev(nw, pagePrev(c));
  setPageNext(nw, treePageNumber(slots[kCurrent]));
  oldCurrentPrev_ = pagePrev(c);
  if (slots[kLeft]) {
    oldLeftNext_ = pageNext(img(slots[kLeft]));
    setPageNext(img(slots[kLeft]), treePageNumber(slots[kNew]));
  }
  setPagePrev(c, treePageNumber(slots[kNew]));
  linked_ = true;
  return 0;
}

void Widening::rollBack() {
  if (linked_) {
    setPagePrev(img(slots[kCurrent]), oldCurrentPrev_);
    if (slots[kLeft]) setPageNext(img(slots[kLeft]), oldLeftNext_);
    returnNewPage(op_, slots[kNew]);
    slots[kNew] = nullptr;
    linked_ = false;
  }
  if (root) {
    returnNewPage(op_, slots[kCurrent]);
    slots[kCurrent] = root;
    root = nullptr;
  }
  if (op_.undo.active && treePageNumber(slots[kCurrent]) == op_.undo.page) {
    const int size = putBackUndoBytes(op_, slots[kCurrent]);
    repositionRabsAfterRestore(op_.e, op_.undo.page, op_.undo.offset, size);
  }
  for (PageBuffer* b : slots)
    if (b) treeReleasePage(b, kLatchExclusive);
}

// Inserts the new entry into `cur` before the entry at `position`, widening as needed;
// writes every changed page and releases every latch it took. 0, 140 or an error.
int insertEntry(TreeOp& op, PageBuffer* cur, int position, SplitInfo& info,
                const NewEntry& ne) {
  Widening set(op, cur, (op.h->flags & HANDLE_SEQLOAD) != 0);
  PageBuffer* (&slots)[4] = set.slots;
  info.flags = 0;
  info.newPage = 0;
  int rc = 0;
  for (int attempt = 1;; ++attempt) {
    rc = distributeEntries(op, slots, position, set.pack, ne);
    if (rc != ZI_ENOFIT) break;
    rc = attempt == 1 && pageLevel(img(slots[kCurrent])) == 0 ? checkRoomToGrow(op) : 0;
    if (rc) break;
    if (attempt == 1) keepWidenedLeaf(op, slots[kCurrent]);
    if (treePageNumber(slots[kCurrent]) == 0 && !set.root) {
      // A root move adds a level: a tree at the height an open accepts is full (what was
      // written below for this write is put back from the change's journal).
      if (treeHeight(op.e) >= kMaxTreeHeight) {
        rc = ZI_EMAXSIZE;
        break;
      }
      if ((rc = set.moveRootDown()) != 0) break;
    }
    if ((rc = set.widen()) != 0) break;
  }

  if (rc) {
    set.rollBack();
    return rc;
  }
  PageBuffer* const root = set.root;

  int result = 0;
  if (slots[kNew] || slots[kRight]) {
    lastKey(slots[kCurrent], op.K, info.keyB);
    info.flags |= SPLIT_KEY_B;
    result = ZI_EPARENT;
  }
  if (slots[kNew]) {
    lastKey(slots[kNew], op.K, info.keyC);
    info.flags |= SPLIT_NEW_PAGE;
    info.newPage = treePageNumber(slots[kNew]);
  }
  if (slots[kLeft]) {
    lastKey(slots[kLeft], op.K, info.keyA);
    info.flags |= SPLIT_KEY_A;
    result = ZI_EPARENT;
  }
  // More than one page to write, now or by the parent: a change of several pages.
  const bool several = root || slots[kNew] || slots[kLeft] || slots[kRight] || result != 0;
  if (!several) return putInsertedPage(op, slots[kCurrent], position, ne);
  if (int rc = beginTreeChange(op, slots[kCurrent])) {
    for (PageBuffer* b : slots)
      if (b) treeReleasePage(b, kLatchExclusive);
    if (root) treeReleasePage(root, kLatchExclusive);
    return rc;
  }
  checkWidenedPages(op, slots);
  int firstError = 0;
  for (int s : {kNew, kCurrent, kLeft, kRight})
    if (slots[s]) {
      const int w = treePutPage(op.e, slots[s]);
      if (!firstError) firstError = w;
    }
  if (root) {
    // The height changes only under the root's exclusive latch, which this writer holds.
    const uint16_t height = uint16_t(treeHeight(op.e) + 1);
    treeSetHeight(op.e, height);
    uint8_t* r = img(root);
    setPageLevel(r, uint8_t(height));
    encodeIndexEntry(r + kRootHeaderSize, info.newPage, info.keyC, op.K);
    encodeIndexEntry(r + kRootHeaderSize + indexEntrySize(op.K),
                     treePageNumber(slots[kCurrent]), info.keyB, op.K);
    setPageUsed(r, kRootHeaderSize + 2 * indexEntrySize(op.K));
    checkWrittenPage(op, root);
    const int w = treePutPage(op.e, root);
    if (!firstError) firstError = w;
    info.flags = 0;
    result = 0;
  }
  return firstError ? firstError : result;
}

// Writes an index page that changed at offset `at` only - the keys of the entries before
// and at `at` (`keysOnly`), or an entry taken out there. When its keys still ascend there
// it keeps its check and just the changed bytes are written; else it is written whole and
// the next fetch checks it.
int putIndexPage(TreeOp& op, PageBuffer* b, int at, int result, bool keysOnly) {
  checkWrittenPage(op, b);
  const uint8_t* p = img(b);
  const int size = indexEntrySize(op.K);
  int rc;
  if (!(treePageChecked(b) && indexKeysOrderedNear(p, treePageNumber(b), op.K, at)))
    rc = treePutPage(op.e, b);
  else if (keysOnly)
    rc = treePutPageSpan(op.e, b, std::max(first(b), at - size), std::min<int>(pageUsed(p), at + size));
  else
    rc = treePutPageSpan(op.e, b, 0, pageUsed(p));
  return rc ? rc : result;
}

// Delete of the key of K bytes 0xFF: the sentinel itself is no record (108); a user
// record that took its place gives the place back to the sentinel.
int deleteHighKey(TreeOp& op, PageBuffer* leaf, int position) {
  uint8_t* p = img(leaf);
  const int at = first(leaf) + position;
  const int length = leafRecordLength(p + at);
  if (length == op.K) {
    treeReleasePage(leaf, kLatchExclusive);
    return ZI_ENOTFOUND;
  }
  removeBytes(p, at + 2 + op.K, length - op.K);
  putBe16(p + at, uint16_t(op.K));
  unpositionRabsAt(op.e, treePageNumber(leaf), position);
  checkWrittenPage(op, leaf);
  return treePutPageSpan(op.e, leaf, 0, pageUsed(p));
}

// A delete that empties its leaf frees it, and each page above it that loses its only
// entry. Their links are checked first, before anything changes: freeing a page whose
// sibling is not what its link promises would damage the file further.
int checkPagesToFree(TreeOp& op) {
  const int height = treeHeight(op.e);
  for (int level = 0; level < height && level <= kMaxTreeHeight; ++level) {
    PageBuffer* page = op.path[level];
    if (!page || treePageNumber(page) == 0) break;
    const uint8_t* p = img(page);
    const int bytes = pageUsed(p) - first(page);
    if (bytes != (level == 0 ? leafEntrySize(p + first(page)) : indexEntrySize(op.K))) break;
    for (bool right : {false, true}) {
      if ((right ? pageNext(p) : pagePrev(p)) == 0) continue;
      PageBuffer* sibling = nullptr;
      if (int rc = fetchSibling(op, page, right, &sibling)) return rc;
      // Its link changes when the page is freed: its bytes go into the journal's first
      // write (no other writer is in the tree until this operation is over).
      treeKeepOldPage(op.e, sibling);
      treeReleasePage(sibling, kLatchExclusive);
    }
  }
  return 0;
}

}  // namespace

int leafWrite(TreeOp& op, PageBuffer* leaf, int position, bool equal, SplitInfo& info) {
  IsamHandle* h = op.h;
  op.h->leaf = nullptr;
  const int mode = h->opMode;
  const NewEntry record{static_cast<const uint8_t*>(h->data), h->length, 0};
  if (!equal) {
    if (mode == ZI_WRITE || mode == ZI_INSERT) return insertEntry(op, leaf, position, info, record);
    treeReleasePage(leaf, kLatchExclusive);
    return ZI_ENOTFOUND;
  }
  uint8_t* p = img(leaf);
  const int f = first(leaf);
  const int at = f + position;
  // The end record itself is no record: a user's record of the high key takes its
  // place (an insert), and a replace-only write finds nothing to replace.
  const bool endRecord = mode != ZI_DELETE && isSentinelEntry(p + at, op.K);
  if ((mode == ZI_INSERT && !endRecord) || (mode == ZI_REWRITE && endRecord)) {
    treeReleasePage(leaf, kLatchExclusive);
    return mode == ZI_INSERT ? ZI_EEXISTS : ZI_ENOTFOUND;
  }
  const int size = leafEntrySize(p + at);
  if (mode == ZI_DELETE && isHighKey(entryKey(p + at), op.K)) return deleteHighKey(op, leaf, position);
  if (mode == ZI_DELETE && at == f && at + size == pageUsed(p)) {
    if (int rc = checkPagesToFree(op)) {
      treeReleasePage(leaf, kLatchExclusive);
      return rc;
    }
  }
  // A delete of the leaf's last entry changes the parent too: the leaf's bytes are kept
  // for the change's journal before they change.
  if (mode == ZI_DELETE && at + size == pageUsed(p)) treeKeepOldPage(op.e, leaf);
  if (mode != ZI_DELETE) {
    op.undo.active = true;
    op.undo.page = treePageNumber(leaf);
    op.undo.offset = position;
    op.undo.entry.assign(p + at, p + at + size);
  }
  removeBytes(p, at, size);
  repositionRabsAfterRemove(op.e, leaf, position, size, mode);
  if (mode != ZI_DELETE) {
    const int rc = insertEntry(op, leaf, position, info, record);
    op.undo.active = false;
    return rc;
  }
  // Not the last entry: the page alone changed, within its new end.
  if (at < pageUsed(p)) {
    checkWrittenPage(op, leaf);
    return treePutPageSpan(op.e, leaf, 0, pageUsed(p));
  }
  // The parent changes too, and an emptied leaf is freed: a change of several pages.
  if (int rc = beginTreeChange(op, leaf)) {
    treeReleasePage(leaf, kLatchExclusive);
    return rc;
  }
  if (pageUsed(p) == f) {
    info.flags &= uint8_t(~SPLIT_KEY_B);
    op.pendingFree.push_back(leaf);
    return ZI_EPARENT;
  }
  lastKey(leaf, op.K, info.keyB);
  info.flags |= SPLIT_KEY_B;
  checkWrittenPage(op, leaf);
  const int rc = treePutPageSound(op.e, leaf);
  return rc ? rc : ZI_EPARENT;
}

int parentUpdate(TreeOp& op, PageBuffer* page, int position, const SplitInfo& child,
                 SplitInfo& info) {
  const int K = op.K;
  const int esize = indexEntrySize(K);
  uint8_t* p = img(page);
  const int f = first(page);
  const int at = f + position;
  info.flags = 0;
  const bool isLast = at + esize >= pageUsed(p);
  // The root, as the file holds it, for the change's journal before it changes.
  if (treePageNumber(page) == 0) treeKeepOldPage(op.e, page);

  if (op.h->opMode == ZI_DELETE) {
    if (child.flags & SPLIT_KEY_B) {
      std::memcpy(p + at + 2, child.keyB, size_t(K));
      if (!isLast) return putIndexPage(op, page, at, 0, true);
      std::memcpy(info.keyB, child.keyB, size_t(K));
      info.flags |= SPLIT_KEY_B;
      return putIndexPage(op, page, at, ZI_EPARENT, true);
    }
    removeBytes(p, at, esize);
    if (!isLast) return putIndexPage(op, page, at, 0, false);
    if (pageUsed(p) == f && treePageNumber(page) != 0) {
      op.pendingFree.push_back(page);
      return ZI_EPARENT;
    }
    lastKey(page, K, info.keyB);
    info.flags |= SPLIT_KEY_B;
    return putIndexPage(op, page, at, treePageNumber(page) == 0 ? 0 : ZI_EPARENT, false);
  }

  int result = 0;
  if (child.flags & SPLIT_KEY_A) {
    if (position > 0) {
      std::memcpy(p + at - esize + 2, child.keyA, size_t(K));
    } else {
      const uint16_t leftNo = pagePrev(p);
      if (leftNo == 0) {
        treeReportError(kEventNoLeftSibling);
        treeReleasePage(page, kLatchExclusive);
        return ZI_EBADINDEX;
      }
      PageBuffer* left = nullptr;
      if (int rc = fetchSibling(op, page, false, &left)) {
        treeReleasePage(page, kLatchExclusive);
        return rc;
      }
      treeKeepOldPage(op.e, left);
      const int lo = lastEntryOffset(img(left), leftNo, K);
      if (lo == 0) {
        treeReportError(kEventEmptyLeftSibling);
        treeReleasePage(left, kLatchExclusive);
        treeReleasePage(page, kLatchExclusive);
        return ZI_EBADINDEX;
      }
      if (compareKeys(entryKey(img(left) + lo), child.keyA, K) == 0) {
        treeReleasePage(left, kLatchExclusive);
      } else {
        std::memcpy(img(left) + lo + 2, child.keyA, size_t(K));
        if (int rc = putIndexPage(op, left, lo, 0, true)) {
          treeReleasePage(page, kLatchExclusive);
          return rc;
        }
        std::memcpy(info.keyA, child.keyA, size_t(K));
        info.flags |= SPLIT_KEY_A;
        result = ZI_EPARENT;
      }
    }
  }
  if (child.flags & SPLIT_KEY_B) {
    std::memcpy(p + at + 2, child.keyB, size_t(K));
    if (isLast) {
      std::memcpy(info.keyB, child.keyB, size_t(K));
      info.flags |= SPLIT_KEY_B;
      result = ZI_EPARENT;
    }
  }
  if (!(child.flags & SPLIT_NEW_PAGE))
    return putIndexPage(op, page, at, treePageNumber(page) == 0 ? 0 : result, true);

  const uint8_t savedFlags = info.flags;
  uint8_t savedA[kMaxKeyLength], savedB[kMaxKeyLength];
  std::memcpy(savedA, info.keyA, size_t(K));
  std::memcpy(savedB, info.keyB, size_t(K));
  const bool isRoot = treePageNumber(page) == 0;
  const NewEntry entry{child.keyC, K, child.newPage};
  const int rc = insertEntry(op, page, position, info, entry);
  if (rc != 0 && rc != ZI_EPARENT) return rc;
  if (isRoot) return 0;
  if ((savedFlags & SPLIT_KEY_A) && !(info.flags & SPLIT_KEY_A)) {
    std::memcpy(info.keyA, savedA, size_t(K));
    info.flags |= SPLIT_KEY_A;
  }
  if ((savedFlags & SPLIT_KEY_B) && !(info.flags & SPLIT_KEY_B)) {
    std::memcpy(info.keyB, savedB, size_t(K));
    info.flags |= SPLIT_KEY_B;
  }
  return rc == ZI_EPARENT || result == ZI_EPARENT ? ZI_EPARENT : 0;
}

int freePendingPages(TreeOp& op) {
  int firstError = 0;
  for (PageBuffer* b : op.pendingFree) {
    const int rc = freePage(op.e, b);
    if (!firstError) firstError = rc;
  }
  op.pendingFree.clear();
  return firstError;
}

}  // namespace zorvik::isam
