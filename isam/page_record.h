// One-page writes that a kill cannot leave half done.
//
// The system copies a write into the file's cache one 4 KiB block of the file at a time,
// in ascending order, and a process killed meanwhile stops between two blocks: a write
// that lies inside one aligned 4 KiB block is whole or absent, but one that crosses a
// block boundary (pages of 6144 or 8192 bytes, a 1536-byte page across a boundary) can
// leave the page new up to the boundary and old after it. Such a write, made outside a
// change of several pages (whose journal covers its pages), therefore goes in two steps:
//  1. a record of the page lies past the file's last page, at byte (page count) * P:
//     a 32-byte head, LITTLE-endian -
//        0  u16 0xFFFF (no page's `used` is)   2 u32 0x5750525A
//        6  u16 the page count (the record's place / P)
//        8  u16 the page   10 u16 first byte written   12 u16 byte after the last
//       14  u16 1 while the record may be needed, 0 once spent
//       16  u64 checksum of bytes 0-15 and the body   24 8 bytes zero
//     then the body, the page's P bytes as they go to the file;
//  2. the bytes are written in place.
// While a record is live its bytes are the file's or about to be: a recovery (the next
// open, or a process taking over from a writer that died holding the root) writes them
// into the page again, which is harmless when they are there already and completes the
// page when the write was cut. A later write of the page in place without a record, and
// the start of a change of several pages, spend the record first (a two-byte write), so
// that an older record never overwrites a newer page. The records of one file take
// turns at the same place and are written by the holder of the root (or of page 0 at
// close), one at a time. The record stays past the end while the file is open and goes
// at its last close, so that a file at rest is byte for byte what the format says; a
// file whose writer was killed is cut back to its pages by its next open.
#pragma once

#include <cstdint>

namespace zorvik::isam {

struct CatalogEntry;

// The entry's recordPage when a record of some page may be live at the records' place
// but which one is not known (the write of a newer record failed over it): the next
// write of any page without a record spends it first.
inline constexpr uint16_t kAnyRecordPage = 0xFFFF;

// Whether a write of `count` bytes at `offset` crosses a 4 KiB boundary of the file.
bool writeCanTear(int64_t offset, int count);

// How far a failed write got.
enum class WriteFailure {
  kNothing,        // nothing reached the file, or a record that cannot be live
  kRecordWritten,  // the record is live, nothing of the page is in place
  kInPlace,        // part of the write may be in place
};
// Writes bytes [from, to) of page `page` (its P bytes as they go to the file at `image`)
// with a record first (it is recorded in the entry as live; when the record's own write
// fails, as kAnyRecordPage). 0, or the write's error with `*failure` telling how far it
// got.
int writeWithRecord(CatalogEntry* e, uint16_t page, const uint8_t* image, int from, int to,
                    WriteFailure* failure);
// Spends the entry's live record, if any (when `page` is given, only one for that page or
// of a page not known): 0 or the write's error.
int spendRecord(CatalogEntry* e, int page = -1);

// What a recovery found past the file's pages.
struct RecoveredPageWrite {
  int64_t pagesEnd = -1;  // the file's size without a record (its whole pages)
  bool found = false;     // a record (or the start of one) lies there
  bool live = false;      // a whole live record
  bool redone = false;    // its bytes were written into the page
  uint16_t page = 0;      // its page (when live)
};
// Finds a record past the pages of the file in OS slot `slot`; a live one whose bytes the
// page lacks is written into it, and the record is cut off. A file opened for reading
// only is changed in nothing: ZI_EACCESS when its page lacks a live record's bytes.
// 0 or an OS-file error.
int recoverPageWrite(int slot, int pageSize, RecoveredPageWrite* out);
// Whether the file in `slot` has a live record whose bytes its page lacks: 0 or the
// read's error.
int pageWritePending(int slot, int pageSize, bool* pending);
// Whether a record (or the start of one) lies at byte `at` of the file in `slot`.
bool recordLiesAt(int slot, int64_t at);
// The last close: cuts off a record lying past the file's `pagesEnd` bytes. 0 or an
// OS-file error.
int cutPageRecord(int slot, int pageSize, int64_t pagesEnd);

}  // namespace zorvik::isam
