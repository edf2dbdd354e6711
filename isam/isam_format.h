// Byte layout of a ZOR-ISAM data file (".zor") and the one codec that reads and writes it.
//
// A data file is a run of pages of one size P (a multiple of 512, 512 to 32256); page n
// lies at byte n * P. Page numbers are u16. Page 0 is the root at every height, and 0 also
// means "no page" in every link, because the root is never a sibling, a child or free.
//
// Page header, bytes 0-6 of every page, LITTLE-endian:
//   0  u16 used   offset of the first byte after the last entry (7 empty, 23 in page 0)
//   2  u16 next   right sibling on the same level; in a free page the next free page
//   4  u16 prev   left sibling; always 0 in a free page
//   6  u8  level  0 leaf, 1.. index, 0xFF free
//
// File header, in page 0 after its page header, LITTLE-endian:
//   7  u16 magic 0xFE91 (bytes 91 FE)
//   9  u16 key length K, 1 to 250
//  11  u16 page size P
//  13  u16 free-list head (0 none)
//  15  u16 height: the level of the root (1 for a new file)
//  17  5 bytes zero at rest; while a writer changes several pages they hold the mark
//      of that change (change_journal.h)
//  22  1 byte the engine never writes (0xFF in files it creates)
//  23  the root's entries
//
// Entries follow the header without gaps up to `used`; their two-byte prefixes are
// BIG-endian:
//   leaf entry  (level 0):  u16 record length L, then L record bytes; the key is the
//                           first K bytes of the record, K <= L <= (P - 11) / 2
//   index entry (level >0): u16 child page number, then the child's high key (K bytes)
//
// The last record of the last leaf is the sentinel: L = K, all K bytes 0xFF. The last
// entry of the rightmost page of every level carries the key of K bytes 0xFF. Free pages
// form a LIFO list through `next` (prev 0, level 0xFF). A file holds at most 65534 pages.
//
// Nothing else in the engine touches these bytes directly: page and entry fields are read
// and written through the functions below, never by laying a struct over a page.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byte_order.h"

namespace zorvik::isam {

inline constexpr int kPageHeaderSize = 7;
inline constexpr int kRootHeaderSize = 23;  // page header + file header
inline constexpr uint16_t kFileMagic = 0xFE91;
inline constexpr int kMinKeyLength = 1;
inline constexpr int kMaxKeyLength = 250;
inline constexpr int kMinPageSize = 512;
inline constexpr int kMaxPageSize = 32256;
inline constexpr uint8_t kFreeLevel = 0xFF;
inline constexpr int kMaxPageNumber = 65535;  // a new page must be <= this - reserve
inline constexpr int kMaxTreeHeight = 32;     // far above what 65534 pages can reach

// Offsets inside the file header (disk layout of page 0).
inline constexpr int kHdrMagic = 7;
inline constexpr int kHdrKeyLength = 9;
inline constexpr int kHdrPageSize = 11;
inline constexpr int kHdrFreeHead = 13;
inline constexpr int kHdrHeight = 15;
inline constexpr int kHdrZero = 17;       // 5 bytes
inline constexpr int kHdrUnwritten = 22;  // never written by the engine

// --- byte order helpers (platform/byte_order.h) ---------------------------------------

using platform::be16;
using platform::le16;
using platform::le32;
using platform::putBe16;
using platform::putLe16;
using platform::putLe32;

// --- page header ---------------------------------------------------------------------

inline uint16_t pageUsed(const uint8_t* page) { return le16(page + 0); }
inline uint16_t pageNext(const uint8_t* page) { return le16(page + 2); }
inline uint16_t pagePrev(const uint8_t* page) { return le16(page + 4); }
inline uint8_t pageLevel(const uint8_t* page) { return page[6]; }
inline void setPageUsed(uint8_t* page, int v) { putLe16(page + 0, uint16_t(v)); }
inline void setPageNext(uint8_t* page, uint16_t v) { putLe16(page + 2, v); }
inline void setPagePrev(uint8_t* page, uint16_t v) { putLe16(page + 4, v); }
inline void setPageLevel(uint8_t* page, uint8_t v) { page[6] = v; }

// Offset of the first entry of a page: after the file header in the root.
inline int firstEntryOffset(uint16_t pageNumber) {
  return pageNumber == 0 ? kRootHeaderSize : kPageHeaderSize;
}

// --- file header ---------------------------------------------------------------------

struct FileHeader {
  uint16_t magic = 0;
  uint16_t keyLength = 0;
  uint16_t pageSize = 0;
  uint16_t freeHead = 0;
  uint16_t height = 0;
};

// Reads the file header from page 0 as laid out on disk (at least 23 bytes).
FileHeader decodeFileHeader(const uint8_t* page0);
// Writes bytes 7-21 of page 0 (disk layout); byte 22 is left alone.
void encodeFileHeader(uint8_t* page0, const FileHeader& h);
// 0 when the header could belong to a readable file of `fileSize` bytes, else
// ZI_ECORRUPT (101).
// Checks the magic, K 1..250, P a multiple of 512 from 512 to 32256, a height from 1
// up, a free-list head below the page count, and a size of at least two pages.
int validateFileHeader(const FileHeader& h, uint64_t fileSize);

// --- page 0 in the page cache --------------------------------------------------------
// The page cache keeps page 0's file-header bytes 7-21 one byte higher, at image offsets
// 8-22, so that its 16-bit fields are aligned; disk byte 22, which the engine never
// writes, waits in image byte 7, so that the page goes back to the disk whole, in one
// write. A change's mark (disk bytes 17-21) is never taken into the image.
inline constexpr int kRootImageShift = 1;
// Turns page 0 as read from the disk into its cache form, in place.
void rootImageFromDisk(uint8_t* page0);
// Page 0's disk form (`size` bytes) from its cache form, where the change mark's bytes are
// zero.
void rootDiskFromImage(const uint8_t* image, uint8_t* disk, int size);
// Sets the free-list head and the height in page 0's cache form.
void setRootImageFields(uint8_t* image, uint16_t freeHead, uint16_t height);
// encodeFileHeader for page 0's cache form.
void encodeRootImageHeader(uint8_t* image, const FileHeader& h);

// --- entries -------------------------------------------------------------------------

// The longest record a page of size P can hold (every record fits twice in a page).
inline int maxRecordLength(int pageSize) { return (pageSize - 11) / 2; }
inline int indexEntrySize(int keyLength) { return keyLength + 2; }
// Size in the page of the leaf entry at `entry` (prefix included).
inline int leafEntrySize(const uint8_t* entry) { return be16(entry) + 2; }
inline uint16_t leafRecordLength(const uint8_t* entry) { return be16(entry); }
inline uint16_t indexChild(const uint8_t* entry) { return be16(entry); }
// The key of an entry of either kind: it follows the two-byte prefix.
inline const uint8_t* entryKey(const uint8_t* entry) { return entry + 2; }

// Writes a leaf entry (length then record) or an index entry (child then key).
inline void encodeLeafEntry(uint8_t* at, const uint8_t* record, int length) {
  putBe16(at, uint16_t(length));
  std::memmove(at + 2, record, size_t(length));
}
inline void encodeIndexEntry(uint8_t* at, uint16_t child, const uint8_t* key, int keyLength) {
  putBe16(at, child);
  std::memmove(at + 2, key, size_t(keyLength));
}

// Unsigned byte comparison of two keys over K bytes: below, at or above 0 as memcmp.
// Eight bytes at a time, read as big-endian numbers, whose order is the bytes' order; a
// key of eight bytes or more ends with its last eight, which may overlap the bytes
// already found equal, so that no library call is made: a scan compares a key or two per
// record, and the call costs more than the comparison of a short key.
inline uint64_t loadBe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline int compareKeys(const uint8_t* a, const uint8_t* b, int keyLength) {
  if (keyLength < 8) {
    for (int i = 0; i < keyLength; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
  }
  int i = 0;
  for (; i + 8 < keyLength; i += 8) {
    const uint64_t x = loadBe64(a + i), y = loadBe64(b + i);
    if (x != y) return x < y ? -1 : 1;
  }
  const uint64_t x = loadBe64(a + keyLength - 8), y = loadBe64(b + keyLength - 8);
  return x == y ? 0 : (x < y ? -1 : 1);
}
// True when the K bytes are all 0xFF: the sentinel's key, and the high key of every
// rightmost page.
bool isHighKey(const uint8_t* key, int keyLength);
// True for the sentinel entry itself: a leaf entry of length K whose bytes are all 0xFF.
bool isSentinelEntry(const uint8_t* entry, int keyLength);

// Checks the used range and every entry of a page image against the format: used from
// the first entry offset to P, whole entries up to used, leaf lengths from K to
// (P - 11) / 2, index children from 1 to pageCount - 1, keys ascending (strictly in a
// leaf). 0 when sound; 107 for an index page and for keys out of order, 101 for a leaf
// that is otherwise damaged. The engine checks every page it reads
// before it scans it, so a damaged file is refused and never read out of bounds.
int validatePage(const uint8_t* page, uint16_t pageNumber, int pageSize, int keyLength,
                 uint32_t pageCount);

// Whether the keys of an index page's entries within two entries of offset `at` ascend
// (equal keys allowed), as validatePage asks: a page that passed that check and then
// changed only there - keys put in place, an entry put in or taken out at `at`, with a
// child taken from the tree - passes it still, without a walk over all its entries.
bool indexKeysOrderedNear(const uint8_t* page, uint16_t pageNumber, int keyLength, int at);

// Offset of the last entry of a page, or 0 when the page has no entries.
int lastEntryOffset(const uint8_t* page, uint16_t pageNumber, int keyLength);

}  // namespace zorvik::isam
