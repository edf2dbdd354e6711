// The journal and the mark of a change of several pages; see change_journal.h.
#include "isam/change_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isam/catalog.h"
#include "isam/engine_config.h"
#include "isam/isam_format.h"
#include "isam/os_file.h"
#include "isam/page_record.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace {

constexpr int kMarkAt = kHdrZero;  // disk bytes 17-21 of page 0
constexpr int kMarkSize = 5;
constexpr uint8_t kMarkFirst = 0x4A;
constexpr uint8_t kMarkFourth = 0x5A;
constexpr uint32_t kRecordMagic = 0x4E524A5A;
constexpr int kRecordHead = 16;
constexpr uint16_t kNoPage = 0xFFFF;  // the journal's first record, of no page

// A page's bytes as they are in the file, kept from the cache before the page changes.
struct OldPage {
  CatalogEntry* entry = nullptr;
  uint16_t page = 0;
  std::vector<uint8_t> bytes;
};
struct OldPages {
  std::vector<OldPage> pages;  // the first `count` are kept; the rest are spare room
  size_t count = 0;
};
thread_local OldPages t_old;

OldPage* findOldPage(const CatalogEntry* e, uint16_t page) {
  for (size_t i = 0; i < t_old.count; ++i)
    if (t_old.pages[i].entry == e && t_old.pages[i].page == page) return &t_old.pages[i];
  return nullptr;
}

struct ActiveChange {
  CatalogEntry* entry = nullptr;
  uint16_t pagesBefore = 0;
  uint32_t records = 0;
  uint16_t freeHead = 0;  // the header fields when the change began
  uint16_t height = 0;
  std::vector<uint16_t> journalled;
  std::vector<uint8_t> buffer;  // a record being written
  std::vector<uint8_t> old;     // a page's bytes on disk
};
thread_local ActiveChange t_change;

// A record's checksum: over the page's bytes eight at a time (a page size is a multiple of
// eight). Journals of earlier builds carry a checksum taken byte by byte; a recovery
// takes either.
uint32_t checksum(const uint8_t* p, size_t n, uint16_t page) {
  const uint64_t h = mixPageBytes(0xCBF29CE484222325ull ^ page, p, n);
  return uint32_t(h ^ (h >> 32));
}
uint32_t bytewiseChecksum(const uint8_t* p, size_t n, uint16_t page) {
  uint32_t h = 2166136261u ^ page;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void encodeMark(uint8_t* at, uint16_t pagesBefore) {
  at[0] = kMarkFirst;
  putLe16(at + 1, pagesBefore);
  at[3] = kMarkFourth;
  at[4] = 0;
}
bool decodeMark(const uint8_t* at, uint16_t* pagesBefore) {
  if (at[0] != kMarkFirst || at[3] != kMarkFourth || at[4] != 0) return false;
  *pagesBefore = le16(at + 1);
  return true;
}

int64_t journalStart(uint16_t pagesBefore, int pageSize) {
  return (int64_t(pagesBefore) + kJournalGapPages) * pageSize;
}
int64_t recordAt(uint16_t pagesBefore, int pageSize, uint32_t n) {
  return journalStart(pagesBefore, pageSize) + int64_t(n) * (kRecordHead + pageSize);
}

bool checksumMatches(uint32_t stored, const uint8_t* p, size_t n, uint16_t page) {
  return stored == checksum(p, n, page) || stored == bytewiseChecksum(p, n, page);
}

int writeMark(int slot, const uint8_t mark[kMarkSize]) {
  return osFileWrite(slot, kMarkAt, mark, kMarkSize);
}

}  // namespace

uint64_t mixPageBytes(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  for (size_t i = n & ~size_t(7); i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

void encodeChangeMark(const CatalogEntry* e, uint8_t* disk17) {
  if (e->changePages > 0) encodeMark(disk17, uint16_t(e->changePages - 1));
}

bool changeActive(const CatalogEntry* e) { return t_change.entry == e; }

void keepOldPage(CatalogEntry* e, uint16_t page, const uint8_t* diskBytes) {
  if (t_change.entry == e &&
      std::find(t_change.journalled.begin(), t_change.journalled.end(), page) !=
          t_change.journalled.end())
    return;
  OldPage* old = findOldPage(e, page);
  if (!old) {
    if (t_old.count == t_old.pages.size()) t_old.pages.emplace_back();
    old = &t_old.pages[t_old.count++];
    old->entry = e;
    old->page = page;
  }
  old->bytes.assign(diskBytes, diskBytes + e->pageSize);
  if (page == 0) std::memset(old->bytes.data() + kMarkAt, 0, kMarkSize);  // as at rest
}

bool pageAsKept(const CatalogEntry* e, uint16_t page, const uint8_t* diskBytes) {
  if (t_change.entry != e) return false;
  const OldPage* kept = findOldPage(e, page);
  const size_t P = size_t(e->pageSize);
  if (!kept || kept->bytes.size() != P) return false;
  if (page != 0) return std::memcmp(kept->bytes.data(), diskBytes, P) == 0;
  // Page 0 in the file carries the mark meanwhile, and its kept bytes none.
  return std::memcmp(kept->bytes.data(), diskBytes, kMarkAt) == 0 &&
         std::memcmp(kept->bytes.data() + kMarkAt + kMarkSize, diskBytes + kMarkAt + kMarkSize,
                     P - kMarkAt - kMarkSize) == 0;
}

bool keptDifference(const CatalogEntry* e, uint16_t page, const uint8_t* diskBytes, int* from,
                    int* to) {
  if (t_change.entry != e || page == 0) return false;
  const OldPage* kept = findOldPage(e, page);
  const int P = e->pageSize;
  if (!kept || int(kept->bytes.size()) != P) return false;
  const uint8_t* old = kept->bytes.data();
  // Equal runs are passed 32 bytes at a time, then 8, then byte by byte.
  auto same = [&](int at, int n) {
    uint64_t x = 0;
    for (int i = 0; i < n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, old + at + i, 8);
      std::memcpy(&b, diskBytes + at + i, 8);
      x |= a ^ b;
    }
    return x == 0;
  };
  int lo = 0, hi = P;
  while (lo + 32 <= hi && same(lo, 32)) lo += 32;
  while (lo + 8 <= hi && same(lo, 8)) lo += 8;
  while (lo < hi && old[lo] == diskBytes[lo]) ++lo;
  while (hi - 32 >= lo && same(hi - 32, 32)) hi -= 32;
  while (hi - 8 >= lo && same(hi - 8, 8)) hi -= 8;
  while (hi > lo && old[hi - 1] == diskBytes[hi - 1]) --hi;
  *from = lo;
  *to = hi;
  return true;
}

void dropOldPage(CatalogEntry* e, uint16_t page) {
  OldPage* old = findOldPage(e, page);
  if (!old) return;
  std::swap(*old, t_old.pages[--t_old.count]);
}

void dropOldPages() { t_old.count = 0; }

namespace {

// Checked builds prove that bytes kept from the cache are the file's.
void verifyKept(CatalogEntry* e, const OldPage& kept) {
#ifndef NDEBUG
  const int P = e->pageSize;
  std::vector<uint8_t> file(static_cast<size_t>(P));
  if (osFileRead(e->osSlot, int64_t(kept.page) * P, file.data(), P) != 0) return;
  if (kept.page == 0) std::memset(file.data() + kMarkAt, 0, kMarkSize);
  if (int(kept.bytes.size()) != P || std::memcmp(kept.bytes.data(), file.data(), size_t(P)) != 0) {
    std::fprintf(stderr, "change journal: kept bytes of page %u differ from the file\n",
                 unsigned(kept.page));
    std::abort();
  }
#else
  (void)e;
  (void)kept;
#endif
}

// The old bytes of an existing page: kept from the cache, else read from the file. 0 or a
// read error.
int oldBytesOf(CatalogEntry* e, uint16_t page, const uint8_t** out) {
  const int P = e->pageSize;
  if (const OldPage* kept = findOldPage(e, page); kept && int(kept->bytes.size()) == P) {
    verifyKept(e, *kept);
    *out = kept->bytes.data();
    return 0;
  }
  std::vector<uint8_t>& old = t_change.old;
  old.resize(size_t(P));
  if (int rc = osFileRead(e->osSlot, int64_t(page) * P, old.data(), P)) return rc;
  if (page == 0) std::memset(old.data() + kMarkAt, 0, kMarkSize);  // the page as it was at rest
  *out = old.data();
  return 0;
}

// Appends records of the change's journal in one write: the old bytes of `count` pages
// (`pages[i]`, bytes at `bytes[i]`), or one record of no page (kNoPage, bytes null).
int writeRecords(CatalogEntry* e, const uint16_t* pages, const uint8_t* const* bytes, size_t count) {
  const int P = e->pageSize;
  const size_t size = size_t(kRecordHead + P);
  std::vector<uint8_t>& rec = t_change.buffer;
  rec.resize(size * count);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* head = rec.data() + i * size;
    uint8_t* body = head + kRecordHead;
    if (bytes[i])
      std::memcpy(body, bytes[i], size_t(P));
    else
      std::memset(body, 0, size_t(P));
    putLe32(head, kRecordMagic);
    putLe16(head + 4, pages[i]);
    putLe16(head + 6, t_change.pagesBefore);
    putLe32(head + 8, checksum(body, size_t(P), pages[i]));
    putLe32(head + 12, t_change.records + uint32_t(i));
  }
  const int64_t at = recordAt(t_change.pagesBefore, P, t_change.records);
  if (int rc = osFileWrite(e->osSlot, at, rec.data(), int32_t(rec.size()))) return rc;
  t_change.records += uint32_t(count);
  for (size_t i = 0; i < count; ++i)
    if (pages[i] != kNoPage) t_change.journalled.push_back(pages[i]);
  return 0;
}

}  // namespace

int beginChange(CatalogEntry* e, uint16_t firstPage) {
  if (t_change.entry == e) return 0;
  const int P = e->pageSize;
  if (P <= 0) return ZI_ECORRUPT;
  const uint16_t before = uint16_t(uint32_t(e->fileSize) / uint32_t(P));
  // A one-page write record past the end goes out of play before the change's pages do.
  if (int rc = spendRecord(e)) return rc;
  uint8_t mark[kMarkSize];
  encodeMark(mark, before);
  // The mark first: a journal without it is never read, and no page changes in place
  // before its old bytes are in the journal.
  // A change that fails to begin is under way all the same: the operation fails, and its
  // undoing puts the cached pages back to the file's.
  t_change.entry = e;
  t_change.pagesBefore = before;
  t_change.records = 0;
  t_change.journalled.clear();
  t_change.freeHead = e->freeListHead;
  t_change.height = e->height;
  e->changePages = before + 1;
  if (int rc = writeMark(e->osSlot, mark)) {
    e->changePages = 0;
    return rc;
  }
  // The journal opens with a record before anything else of the file changes, so that
  // a marked file without a journal is always one whose change was complete: the old
  // bytes of a page the change writes (of no page when there is none before the change),
  // with those of every page kept from the cache for this change, in one write.
  // Page 0 is journalled like any page, before it is first written in place.
  thread_local std::vector<uint16_t> pages;
  thread_local std::vector<const uint8_t*> bytes;
  pages.clear();
  bytes.clear();
  if (firstPage < before) {
    const uint8_t* first = nullptr;
    if (int rc = oldBytesOf(e, firstPage, &first)) return rc;
    pages.push_back(firstPage);
    bytes.push_back(first);
  }
  for (size_t i = 0; i < t_old.count; ++i) {
    const OldPage& kept = t_old.pages[i];
    if (kept.entry != e || kept.page >= before || kept.page == firstPage ||
        int(kept.bytes.size()) != P)
      continue;
    verifyKept(e, kept);
    pages.push_back(kept.page);
    bytes.push_back(kept.bytes.data());
  }
  if (pages.empty()) {
    pages.push_back(kNoPage);
    bytes.push_back(nullptr);
  }
  return writeRecords(e, pages.data(), bytes.data(), pages.size());
}

int journalPage(CatalogEntry* e, uint16_t page) {
  if (t_change.entry != e || page >= t_change.pagesBefore) return 0;
  if (std::find(t_change.journalled.begin(), t_change.journalled.end(), page) !=
      t_change.journalled.end())
    return 0;
  const uint8_t* old = nullptr;
  if (int rc = oldBytesOf(e, page, &old)) return rc;
  return writeRecords(e, &page, &old, 1);
}

void forgetChange(CatalogEntry* e) {
  if (t_change.entry != e) return;
  t_change.entry = nullptr;
  e->changePages = 0;
  dropOldPages();
}

bool changeMovedHeader(const CatalogEntry* e) {
  return t_change.entry == e &&
         (e->freeListHead != t_change.freeHead || e->height != t_change.height);
}

int endChange(CatalogEntry* e) {
  if (t_change.entry != e) return 0;
  // Every page of the change is written: the journal goes before the mark, since a mark
  // without a journal only says "done". The change is complete once the journal is cut
  // off; a cut that fails fails the change, which its undoing then puts back from the
  // journal (as the next open would, should this process stop first).
  if (int rc = osFileTruncate(e->osSlot, int64_t(uint32_t(e->fileSize)))) {
    isamReportError(kEventJournalCutFailed, -1);
    return rc;
  }
  t_change.entry = nullptr;
  e->changePages = 0;
  dropOldPages();
  return 0;
}

int clearChangeMark(CatalogEntry* e) {
  const uint8_t zero[kMarkSize] = {};
  return writeMark(e->osSlot, zero);
}

int fileChangeMarked(int slot, bool* marked) {
  uint8_t mark[kMarkSize];
  if (int rc = osFileRead(slot, kMarkAt, mark, kMarkSize)) return rc;
  uint16_t before = 0;
  *marked = decodeMark(mark, &before);
  return 0;
}

int recoverInterruptedChange(int slot, int pageSize, RecoveredChange* out) {
  *out = RecoveredChange{};
  uint8_t mark[kMarkSize];
  if (int rc = osFileRead(slot, kMarkAt, mark, kMarkSize)) return rc;
  uint16_t before = 0;
  if (!decodeMark(mark, &before) || pageSize <= 0) return 0;
  out->marked = true;
  out->pagesBefore = before;
  // A file opened for reading only cannot be put back: it is refused (the caller's
  // error of a file that cannot be put back), never read half-changed.
  if (osFileReadOnly(slot)) return ZI_EACCESS;
  const int P = pageSize;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> records;
  bool opened = false;  // the journal's first record is there
  std::vector<uint8_t> rec(size_t(kRecordHead + P));
  const int64_t size = osFileSize(slot);
  for (uint32_t n = 0;; ++n) {
    const int64_t at = recordAt(before, P, n);
    if (size < 0 || at + int64_t(rec.size()) > size) break;
    if (osFileRead(slot, at, rec.data(), int32_t(rec.size())) != 0) break;
    const uint16_t page = le16(rec.data() + 4);
    const uint8_t* bytes = rec.data() + kRecordHead;
    if (le32(rec.data()) != kRecordMagic || le16(rec.data() + 6) != before ||
        le32(rec.data() + 12) != n || !checksumMatches(le32(rec.data() + 8), bytes, size_t(P), page) ||
        (page >= before && !(page == kNoPage && n == 0)))
      break;
    opened = true;
    if (page == kNoPage) continue;
    records.emplace_back(page, std::vector<uint8_t>(bytes, bytes + P));
  }
  if (opened) {
    // Every page but 0 first; page 0 keeps the mark until the file is cut back.
    for (auto& [page, bytes] : records) {
      if (page == 0) continue;
      if (int rc = osFileWrite(slot, int64_t(page) * P, bytes.data(), P)) return rc;
      out->restored.push_back(page);
    }
    for (auto& [page, bytes] : records) {
      if (page != 0) continue;
      std::memcpy(bytes.data() + kMarkAt, mark, kMarkSize);
      if (int rc = osFileWrite(slot, 0, bytes.data(), P)) return rc;
      out->restored.push_back(0);
    }
    if (int rc = osFileTruncate(slot, int64_t(before) * P)) return rc;
  } else if (size > journalStart(before, P)) {
    // Cut short while the journal's first record was written: nothing changed yet.
    if (int rc = osFileTruncate(slot, int64_t(before) * P)) return rc;
  }
  const uint8_t zero[kMarkSize] = {};
  return writeMark(slot, zero);
}

}  // namespace zorvik::isam
