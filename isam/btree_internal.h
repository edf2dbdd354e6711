// Shared between the read and write halves of the B+tree; not part of the engine's
// interface.
#pragma once

#include <cstdint>
#include <vector>

#include "isam/isam_format.h"

namespace zorvik::isam {

struct CatalogEntry;
struct IsamHandle;
struct PageBuffer;
struct RAB;

// What a level leaves for its parent: key A, the left neighbour's new high key (0x01);
// key B, the page's own new high key (0x02); key C and a new page to the page's left
// (0x04).
struct SplitInfo {
  uint8_t keyA[kMaxKeyLength];
  uint8_t keyB[kMaxKeyLength];
  uint8_t keyC[kMaxKeyLength];
  uint8_t flags = 0;
  uint16_t newPage = 0;
};
inline constexpr uint8_t SPLIT_KEY_A = 0x01;
inline constexpr uint8_t SPLIT_KEY_B = 0x02;
inline constexpr uint8_t SPLIT_NEW_PAGE = 0x04;

// The entry an insert places: a record at a leaf, {child, key} at an index page.
struct NewEntry {
  const uint8_t* data;
  int length;       // record length, or K
  uint16_t child;   // index entries only
  int size() const { return length + 2; }
};

// One operation on a file.
struct TreeOp {
  IsamHandle* h;
  CatalogEntry* e;
  RAB* rab;
  int K;
  int P;
  // Pages emptied by a delete. They are freed only after their parents no longer refer
  // to them, so that no page on disk ever links to a free page.
  std::vector<PageBuffer*> pendingFree;
  // A replace whose reinsert fails puts the old entry back where it was: its page, its
  // offset among the page's entries and its bytes.
  struct {
    bool active = false;
    uint16_t page = 0;
    int offset = 0;
    std::vector<uint8_t> entry;
  } undo;
  // The pages of a write's path, by level, while the descent holds them. Cleared by
  // isamAccess for a write or delete only: a read never looks at them.
  PageBuffer* path[kMaxTreeHeight + 1];
  // A cursor move: the sibling moves made so far, and the key that the next page along
  // must continue from (the last key passed forwards, the first passed backwards).
  uint32_t moves = 0;
  bool bounded = false;
  uint8_t bound[kMaxKeyLength];
  // The descent: the keys the parent's entry for the page below puts around it, in the
  // latched pages of the path. lo: the entry before it (null on the leftmost path, where
  // the page must have no left sibling); hi: the entry's own key (null on the rightmost
  // path, where the page must have no right sibling and end with the high key).
  const uint8_t* lo = nullptr;
  const uint8_t* hi = nullptr;
  // Set once the descent reached its leaf: the path from the root is held until it ends.
  bool descended = false;
};

uint32_t treePageCount(const TreeOp& op);
// Fetches a page and checks its bytes against the format (107 for a damaged index page,
// 101 for a damaged leaf); with `level` 0 or more the page must be on that level (107,
// event 0xC0000039). On failure nothing is held.
int fetchTreePage(TreeOp& op, uint16_t page, int latchType, PageBuffer** out, int level = -1);
// The same checks on a page already latched: 0, 107 or 101.
int checkTreePage(TreeOp& op, PageBuffer* b, uint16_t page, int level);
int searchTree(TreeOp& op, uint16_t page, int level, SplitInfo& info);
// Checks a sibling that a writer latched next to `page` (on the right when `right`): it
// is of the same level (fetchTreePage checked that), links back to the page, and its
// keys continue the order of the page's. 0, or 107 with event 0xC0000039.
int checkSibling(TreeOp& op, PageBuffer* page, PageBuffer* sibling, bool right);
// Fetches the sibling of a latched page exclusive and checks it as above: a link that
// names the page itself is refused before the fetch. On failure nothing is held.
int fetchSibling(TreeOp& op, PageBuffer* page, bool right, PageBuffer** out);

// The write half: the leaf actions of modes 48, 49, 50 and 64, and the parent update
// after a child returned 140.
int leafWrite(TreeOp& op, PageBuffer* leaf, int position, bool equal, SplitInfo& info);
int parentUpdate(TreeOp& op, PageBuffer* page, int position, const SplitInfo& child,
                 SplitInfo& info);
// Frees the pages a delete emptied: 0 or the first failure.
int freePendingPages(TreeOp& op);

}  // namespace zorvik::isam
