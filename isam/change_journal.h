// Changes of several pages made safe against a writer that stops half-way.
//
// A split, a root move or a page release writes several pages one after the other; a
// writer killed between two of those writes would leave an index that disagrees with
// its leaves. Such a change is therefore wrapped:
//  1. the mark goes into page 0 (disk bytes 17-21, zero in a file at rest):
//     17 0x4A, 18-19 u16 the page count before the change, 20 0x5A, 21 0 - a write of
//     those five bytes alone;
//  2. before a page of the file is written in place for the first time in the change,
//     its bytes as they are on disk (kept from the cache before the page changed, else
//     read back) are appended to the change's journal, which lies
//     past the end of the file, from page (page count + 64) on: records of a 16-byte
//     head (u32 0x4E524A5A, u16 page, u16 page count, u32 checksum, u32 record number)
//     and the page's bytes;
//  3. the pages are written in place (pages the change takes at the end of the file lie
//     between the old end and the journal);
//  4. page 0 is written, still marked, when the change moved the free-list head or the
//     height (the catalog entry holds them meanwhile); the file is cut back to its new
//     size (the journal goes), which completes the change, and the mark is cleared. A
//     write or a cut that fails before that fails the change, and it is put back.
// A file at rest is thus byte for byte what the format says. A file found marked -
// opened after its writer was killed, or taken over from a writer that died holding its
// root - is put back with recoverInterruptedChange: the journalled pages go back to
// their places and the file is cut to its size before the change, so it holds every
// record whose write returned success and its index agrees with its leaves. The
// recovery writes nothing but what the journal holds and clears the mark last, so a
// recovery that is itself cut short is simply run again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvik::isam {

struct CatalogEntry;

// Pages between the old end of the file and the journal: room for the pages one change
// can take (one per level and two for a root move).
inline constexpr int kJournalGapPages = 64;

// The calling thread's change on the entry's file: begun (mark set, then `firstPage`,
// an existing page the change will write, journalled as the journal's first record)
// before the first write of a change of several pages; 0 or a write error. Nothing when
// one is under way already.
int beginChange(CatalogEntry* e, uint16_t firstPage);
// Whether the calling thread has a change under way on the entry's file.
bool changeActive(const CatalogEntry* e);
// Journals a page before it is written in place (once per change; pages the change
// appended need none). 0 or a read or write error.
int journalPage(CatalogEntry* e, uint16_t page);
// Keeps a page's bytes as they are in the file (`diskBytes`, taken from the cache while
// the calling thread holds the page exclusive, unchanged since it was read or last
// written), so that its journal record needs no read; the journal's first write carries
// every page kept by then. A page the change journalled already is not kept again.
// Kept bytes go when the change ends, when the page is written outside a change
// (dropOldPage) and at the start of each operation that writes (dropOldPages).
void keepOldPage(CatalogEntry* e, uint16_t page, const uint8_t* diskBytes);
void dropOldPage(CatalogEntry* e, uint16_t page);
// Whether, inside the calling thread's change, a page's bytes (`diskBytes`, as they would
// be written) are those kept for it before the change: its write would change nothing.
bool pageAsKept(const CatalogEntry* e, uint16_t page, const uint8_t* diskBytes);
void dropOldPages();
// Inside the calling thread's change, for a page other than 0 whose bytes before the
// change are kept: the bytes [*from, *to) where `diskBytes` (as they would be written)
// differ from them, so that a write of just those leaves the file holding `diskBytes`
// (an empty range: the write would change nothing). False when none are kept.
bool keptDifference(const CatalogEntry* e, uint16_t page, const uint8_t* diskBytes, int* from,
                    int* to);
// Whether the calling thread's change has moved the free-list head or the height, so
// that page 0 must be written before the change ends.
bool changeMovedHeader(const CatalogEntry* e);
// Ends the calling thread's change once all of it is written, and page 0 with the
// free-list head and the height it left: the journal is cut off, which completes the
// change; clearChangeMark then clears the mark (a mark left without a journal only tells
// the next open that the change was complete). 0, or the cut's error: the change is
// still under way then, for its undoing.
int endChange(CatalogEntry* e);
int clearChangeMark(CatalogEntry* e);

// Forgets the calling thread's change without ending it: its mark and journal stay in
// the file for recoverInterruptedChange.
void forgetChange(CatalogEntry* e);

// Mixes `n` bytes into a running checksum `h`, eight at a time (journal records and
// one-page write records are checked with it).
uint64_t mixPageBytes(uint64_t h, const uint8_t* p, size_t n);

// Puts the mark of the entry's change under way (if any) into disk bytes 17-21 of a
// page-0 write, so that the page-0 writes inside a change keep the file marked.
void encodeChangeMark(const CatalogEntry* e, uint8_t* disk17);

// Whether the file open in OS slot `slot` carries the mark of a change (which a
// recovery would put back): 0, or the read's error.
int fileChangeMarked(int slot, bool* marked);

// What a recovery put back.
struct RecoveredChange {
  bool marked = false;             // the file carried the mark
  uint16_t pagesBefore = 0;        // its page count before the change (when marked)
  std::vector<uint16_t> restored;  // pages written back from the journal
};

// Puts back the file open in OS slot `slot` (pages of `pageSize` bytes) when it carries
// the mark; does nothing to a file at rest. 0 or an OS-file error.
int recoverInterruptedChange(int slot, int pageSize, RecoveredChange* out);

}  // namespace zorvik::isam
