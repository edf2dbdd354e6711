// Shaping pages outside the tree algorithms: the empty tree of a new or cleared file,
// taking a page for the tree and giving one back.
#pragma once

#include <cstdint>

namespace zorvik::isam {

struct CatalogEntry;
struct PageBuffer;

// Writes the empty tree (root page 0 with one entry, leaf page 1 with the sentinel) into
// the file of an open handle whose file has just been created or truncated to 0 bytes,
// and clears the handle's cursor. 0 or an engine error number; 101 for a file that is
// not empty, which is left as it is.
int initIsamFile(int32_t handle, int keyLength, int pageSize);

// Takes a page for the tree: the head of the free list, or a page appended to the file.
// It comes back latched exclusive, empty (used 7), without siblings and dirty; the caller
// sets its level. 147 when its number would exceed 65535 - reserve; 118 (and the free
// list is dropped) when the head of the free list is not a free page.
int allocPage(CatalogEntry* e, PageBuffer** out, int reserve);

// Unlinks a page (latched exclusive by the caller) from its siblings and pushes it onto
// the free list; the latch is released in every case. 118 for a page already free, 101
// when a sibling cannot be fetched.
int freePage(CatalogEntry* e, PageBuffer* page);

}  // namespace zorvik::isam
