// The open-file catalog and the name table, both in the shared heap.
//
// A data file that any thread of any process has open is known once, through one entry
// of the catalog: its identity, open count and exclusivity, the file-header fields that
// change while it is open (free-list head, height; the entry is their authority), its
// record access blocks and the entry lock that serialises changes to the file. Files
// are identified by a CatalogKey, (directory id << 16) | file-name slot, which the name
// table gives to the catalog identity of a path (catalog_path.h). Directory ids start at
// 1, so a valid key is at least 0x10000; 0 means no file, -1 not found.
//
// Name table header (44 bytes; heap offset in EngineConfig):
//    0 ShmLock (mutex n + 2) | 24 i32 directory array | 28 i32 file-name array |
//   32 i16 last directory id | 34 reserved | 36 i16 directories | 38 i16 name high-water |
//   40 i16 capacity (MAXFILES) | 42 reserved
// Directory entry: i16 id, u8 length L, L bytes, NUL (never removed).
// File-name entry: i16 slot, i16 reference count, u8 length L, L bytes, NUL; one entry
// serves every directory with a file of that name, its count counting all of them.
//
// Catalog header (32 bytes; heap offset in EngineConfig): ShmLock (mutex 1), i32 entry
// array offset, i32 number of entries (MAXFILES). Then MAXFILES entries of 60 bytes
// (CatalogEntry below) and 4 bytes of zero.
//
// Lock order: catalog header lock, then entry locks in index order; an entry lock, then
// the name-table lock, OS file slot locks and page-cache locks. getCatalogKey takes the
// name-table lock alone, before the header lock.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>

#include "isam/shm_lock.h"

namespace zorvik::isam {

using CatalogKey = int32_t;

struct NameTable {
  ShmLock lock;
  int32_t directories;    // heap offset of the directory array
  int32_t names;          // heap offset of the file-name array
  int16_t lastDirectoryId;
  int16_t reserved1;
  int16_t directoryCount;
  int16_t nameHighWater;
  int16_t capacity;
  int16_t reserved2;
};
static_assert(sizeof(NameTable) == 44);
static_assert(offsetof(NameTable, directoryCount) == 36);

struct CatalogHeader {
  ShmLock lock;
  int32_t entries;  // heap offset of the entry array
  int32_t count;
};
static_assert(sizeof(CatalogHeader) == 32);

constexpr uint16_t CATALOG_IN_USE = 0x1;
constexpr uint16_t CATALOG_OPEN = 0x2;
constexpr uint16_t CATALOG_EXCLUSIVE = 0x4;
// A change cut short by a killed writer could not be put back: every call on the file
// reports 107 until its last close.
constexpr uint16_t CATALOG_DAMAGED = 0x8;

struct CatalogEntry {
  int32_t changePages;    // while a change of several pages is under way: the page count
                          // at its start + 1 (see change_journal.h); 0 at rest
  int32_t fileSize;       // size at first open, grown by page allocation
  ShmLock lock;           // entry lock (mutex 2 + index)
  CatalogKey key;         // 0 when free
  int32_t firstRab;       // heap offset of the first record access block, 0 none
  int32_t headerLink;     // page 0's buffer in the cache (offset from buffer 0), set when it is pinned
  uint16_t flags;         // CATALOG_IN_USE, CATALOG_OPEN, CATALOG_EXCLUSIVE
  int16_t openCount;      // opens by all threads of all processes
  int16_t osSlot;         // OS file slot, equal to the entry's index
  int16_t keyLength;
  int16_t pageSize;
  uint16_t freeListHead;
  uint16_t height;
  uint16_t recordPage;    // the page of a live one-page write record + 1 (page_record.h); 0 none
};
static_assert(sizeof(CatalogEntry) == 60);

// The flag word of an entry changes only by atomic operations: the damaged bit is set
// without the entry lock, and a plain write of the word beside it could lose it.
inline std::atomic_ref<uint16_t> entryFlags(CatalogEntry* e) { return std::atomic_ref<uint16_t>(e->flags); }
inline uint16_t entryFlagsNow(const CatalogEntry* e) {
  return std::atomic_ref<uint16_t>(const_cast<CatalogEntry*>(e)->flags).load();
}
static_assert(offsetof(CatalogEntry, lock) == 8);
static_assert(offsetof(CatalogEntry, key) == 32);
static_assert(offsetof(CatalogEntry, flags) == 44);
static_assert(offsetof(CatalogEntry, osSlot) == 48);
static_assert(offsetof(CatalogEntry, freeListHead) == 54);
static_assert(offsetof(CatalogEntry, height) == 56);

// Start-up steps: create the mutexes (catalog: 1 .. n + 1; name table: n + 2), and
// allocate and format the tables when the shared configuration is not yet initialised,
// else find them through its offsets. initCatalog: 0 or 137; initNameTable: 0 or -1.
int initCatalog();
int initNameTable();

// The key of a path; with `reg` non-zero its directory and name are registered and the
// name gains one reference. -1 when not registered (reg 0), the path has no catalog
// identity, or registration fails.
CatalogKey getCatalogKey(const char* path, int reg);
// Drops one reference of the key's file name; at 0 the name's slot becomes free.
void releaseFileName(CatalogKey key);
// The directory and name texts of a registered key: 0, or -1.
int getCatalogNames(CatalogKey key, const char** directory, const char** name);

// Opens `path` in the catalog for ziopen (mode: ZI_OPEN_NEW, ZI_OPEN_TRUNC,
// ZI_OPEN_EXCL). 0 with the entry; 148 when the path has no catalog identity; 143 no
// key or no free entry; 116 exclusivity conflict; 101 damaged header; an OS-file or
// page-cache error. An open that asks to truncate never truncates a file that is open
// anywhere: the exclusivity test comes first, and only a freshly claimed entry is
// opened truncated. A path whose open file was renamed over (or removed) gives 116 (148
// when no file is at the path) while any thread that opened that file may still have
// it open; the entry goes once they have all ended.
int openCatalogEntry(CatalogEntry** entry, const char* path, int mode);
// Closes one open of an entry: page 0 rewritten (when the file's header fields differ
// from the entry's), dirty pages written, and at the last close the file's pages purged,
// the file cut back to its pages and the entry freed. 0; 142 when not open and 111 when
// a lock could not be had (the open is not closed then); or, with the open closed all
// the same, the first write's error, or 107 for a file that earlier failures left
// damaged (nothing is written to it: its next open settles it). *closed (when given)
// tells whether the open was closed.
int closeCatalogEntry(CatalogEntry* entry, bool* closed = nullptr);
// Cuts the file of an entry that this process may write back to its pages (a one-page
// write record past them goes), as its last close does: 0, the cut's error, or 107 for a
// file that earlier failures left damaged (it is not written).
int cutToPages(CatalogEntry* entry);
// Frees every in-use entry that is not open and whose lock can be taken at once;
// returns how many it freed. Called by the page cache's reclaim.
int releaseIdleCatalogEntries();

// Reads and checks the file header of a freshly claimed entry and pins page 0:
// 0, 101 for a damaged header, or the read's error.
int readFileHeader(CatalogEntry* entry);

// Forgets this process's pointers to the tables (a failed start-up).
void resetCatalog();

// Entry i of the catalog (null outside 0 .. MAXFILES - 1), for the page cache and tests.
CatalogEntry* catalogEntryAt(int index);
int catalogEntryCount();

}  // namespace zorvik::isam
