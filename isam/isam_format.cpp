// Codec of the data-file format; the layout is described in isam_format.h.
#include "isam/isam_format.h"

#include <algorithm>

#include "isam/zi_errors.h"

namespace zorvik::isam {

// Reads only the disk layout, at offsets 7 to 15; on page 0's cache form every field sits one byte
// higher, so decoding the image would read each field off by one byte.
FileHeader decodeFileHeader(const uint8_t* page0) {
  FileHeader h;
  h.magic = le16(page0 + kHdrMagic);
  h.keyLength = le16(page0 + kHdrKeyLength);
  h.pageSize = le16(page0 + kHdrPageSize);
  h.freeHead = le16(page0 + kHdrFreeHead);
  h.height = le16(page0 + kHdrHeight);
  return h;
}

// Zeroing bytes 17-21 here means that writing the header also erases any change mark held there.
void encodeFileHeader(uint8_t* page0, const FileHeader& h) {
  putLe16(page0 + kHdrMagic, h.magic);
  putLe16(page0 + kHdrKeyLength, h.keyLength);
  putLe16(page0 + kHdrPageSize, h.pageSize);
  putLe16(page0 + kHdrFreeHead, h.freeHead);
  putLe16(page0 + kHdrHeight, h.height);
  std::memset(page0 + kHdrZero, 0, 5);
}

// Byte 22 is saved first because the shift moves disk bytes 7-21 onto image bytes 8-22 and
// overwrites it. The move uses memmove because the two ranges overlap. Image bytes 18-22, the
// shifted change mark, are then zeroed.
void rootImageFromDisk(uint8_t* page0) {
  const uint8_t byte22 = page0[kHdrUnwritten];
  std::memmove(page0 + kHdrMagic + kRootImageShift, page0 + kHdrMagic, 15);
  page0[kHdrMagic] = byte22;
  std::memset(page0 + kHdrZero + kRootImageShift, 0, 5);
}

// Reverses rootImageFromDisk. Bytes 0-6 are copied as they are, image bytes 8-22 go back to disk
// 7-21, image byte 7 goes to disk 22, and the entries from byte 23 on are copied unshifted. `size`
// must be at least 23.
void rootDiskFromImage(const uint8_t* image, uint8_t* disk, int size) {
  std::memcpy(disk, image, kHdrMagic);
  std::memcpy(disk + kHdrMagic, image + kHdrMagic + kRootImageShift, 15);
  disk[kHdrUnwritten] = image[kHdrMagic];
  std::memcpy(disk + kRootHeaderSize, image + kRootHeaderSize, size_t(size - kRootHeaderSize));
}

// Writes at the shifted offsets: the free-list head at image byte 14 and the height at 16.
void setRootImageFields(uint8_t* image, uint16_t freeHead, uint16_t height) {
  putLe16(image + kHdrFreeHead + kRootImageShift, freeHead);
  putLe16(image + kHdrHeight + kRootImageShift, height);
}

void encodeRootImageHeader(uint8_t* image, const FileHeader& h) {
  encodeFileHeader(image + kRootImageShift, h);
}

// The page size is checked before it divides the file size, so the division never sees zero.
int validateFileHeader(const FileHeader& h, uint64_t fileSize) {
  if (h.magic != kFileMagic) return ZI_ECORRUPT;
  if (h.keyLength < kMinKeyLength || h.keyLength > kMaxKeyLength) return ZI_ECORRUPT;
  if (h.pageSize < kMinPageSize || h.pageSize > kMaxPageSize || h.pageSize % 512 != 0)
    return ZI_ECORRUPT;
  if (h.height < 1 || h.height > kMaxTreeHeight) return ZI_ECORRUPT;
  // For example, 3000 bytes with P = 1024 give 2 whole pages. The file passes, and its free-list
  // head may then be only 0 (none) or 1.
  const uint64_t pages = fileSize / h.pageSize;
  if (pages < 2) return ZI_ECORRUPT;
  if (h.freeHead != 0 && h.freeHead >= pages) return ZI_ECORRUPT;
  return 0;
}

bool isHighKey(const uint8_t* key, int keyLength) {
  for (int i = 0; i < keyLength; ++i)
    if (key[i] != 0xFF) return false;
  return true;
}

bool isSentinelEntry(const uint8_t* entry, int keyLength) {
  return leafRecordLength(entry) == keyLength && isHighKey(entryKey(entry), keyLength);
}

int validatePage(const uint8_t* page, uint16_t pageNumber, int pageSize, int keyLength,
                 uint32_t pageCount) {
  const uint8_t level = pageLevel(page);
  // A damaged leaf gives 101 and a damaged index page 107, as the header comment states.
  const int bad = level == 0 ? ZI_ECORRUPT : ZI_EBADINDEX;
  const int first = firstEntryOffset(pageNumber);
  const int used = pageUsed(page);
  // A free page is refused with 101 before its used field is looked at.
  if (level == kFreeLevel) return ZI_ECORRUPT;
  if (used < first || used > pageSize) return bad;
  // Keys ascend within a page: a key out of order would send a search or a scan past
  // records (107 for either kind of page: the index no longer leads to every record).
  // Leaf keys are unique; an index page may name an emptied leaf, that files of older
  // engines keep linked, with the key of the child before it.
  const uint8_t* previous = nullptr;
  if (level == 0) {
    const int maxLen = maxRecordLength(pageSize);
    for (int at = first; at < used;) {
      // The two-byte length prefix must lie inside `used` before it is read.
      if (at + 2 > used) return bad;
      const int len = leafRecordLength(page + at);
      if (len < keyLength || len > maxLen) return bad;
      if (at + 2 + len > used) return bad;
      // The test is strict, so a duplicate leaf key is refused as well as a key out of order.
      if (previous && compareKeys(previous, entryKey(page + at), keyLength) >= 0)
        return ZI_EBADINDEX;
      previous = entryKey(page + at);
      at += len + 2;
    }
    return 0;
  }
  const int size = indexEntrySize(keyLength);
  // For example, K = 10 gives 12-byte entries. A root with used 59 holds (59 - 23) / 12 = 3
  // entries.
  if ((used - first) % size != 0) return bad;
  for (int at = first; at < used; at += size) {
    const uint16_t child = indexChild(page + at);
    // Child 0 would be the root, which is never a child.
    if (child < 1 || child >= pageCount) return bad;
    if (previous && compareKeys(previous, entryKey(page + at), keyLength) > 0) return bad;
    previous = entryKey(page + at);
  }
  return 0;
}

// For example, with size 12, first 7 and at 55, the window is 31 to 79 when used is at least 91.
// The pairs (31,43), (43,55), (55,67) and (67,79) are compared, which is two entries on each side.
// Leaf and free pages, and any misaligned offset, give false.
bool indexKeysOrderedNear(const uint8_t* page, uint16_t pageNumber, int keyLength, int at) {
  const int first = firstEntryOffset(pageNumber);
  const int used = pageUsed(page);
  const int size = indexEntrySize(keyLength);
  if (pageLevel(page) == 0 || pageLevel(page) == kFreeLevel || at < first ||
      (at - first) % size != 0 || (used - first) % size != 0)
    return false;
  const int from = std::max(first, at - 2 * size);
  const int to = std::min(used - size, at + 2 * size);
  for (int e = from; e < to; e += size)
    if (compareKeys(entryKey(page + e), entryKey(page + e + size), keyLength) > 0) return false;
  return true;
}

int lastEntryOffset(const uint8_t* page, uint16_t pageNumber, int keyLength) {
  const int first = firstEntryOffset(pageNumber);
  const int used = pageUsed(page);
  // A 0 cannot be mistaken for an entry, since every first entry lies at offset 7 or later.
  if (used <= first) return 0;
  // Index entries have a fixed size, so no walk is needed; leaf entries vary in length and must be
  // walked from the first.
  if (pageLevel(page) != 0) return used - indexEntrySize(keyLength);
  int at = first;
  for (;;) {
    const int next = at + leafEntrySize(page + at);
    if (next >= used) return at;
    at = next;
  }
}

}  // namespace zorvik::isam
