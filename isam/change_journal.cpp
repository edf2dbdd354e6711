// The journal and the mark of a change of several pages; see change_journal.h.
#include "isam/change_journal.h"

#include <algorithm>
#include <cstring>

#include "isam/catalog.h"
#include "isam/engine_config.h"
#include "isam/isam_format.h"
#include "isam/os_file.h"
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

uint32_t checksum(const uint8_t* p, size_t n, uint16_t page) {
  uint32_t h = 2166136261u ^ page;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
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

int writeMark(int slot, const uint8_t mark[kMarkSize]) {
  return osFileWrite(slot, kMarkAt, mark, kMarkSize);
}

}  // namespace

void encodeChangeMark(const CatalogEntry* e, uint8_t* disk17) {
  if (e->changePages > 0) encodeMark(disk17, uint16_t(e->changePages - 1));
}

bool changeActive(const CatalogEntry* e) { return t_change.entry == e; }
CatalogEntry* activeChangeEntry() { return t_change.entry; }

namespace {
// Appends one record of the change's journal: a page's old bytes, or (kNoPage) none.
int writeRecord(CatalogEntry* e, uint16_t page, const uint8_t* pageBytes);
}  // namespace

int beginChange(CatalogEntry* e, uint16_t firstPage) {
  if (t_change.entry == e) return 0;
  const int P = e->pageSize;
  if (P <= 0) return ZI_ECORRUPT;
  const uint16_t before = uint16_t(uint32_t(e->fileSize) / uint32_t(P));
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
  // bytes of a page the change writes (of no page when there is none before the change).
  // Page 0 is journalled like any page, before it is first written in place.
  if (firstPage < before) return journalPage(e, firstPage);
  return writeRecord(e, kNoPage, nullptr);
}

namespace {
int writeRecord(CatalogEntry* e, uint16_t page, const uint8_t* pageBytes) {
  const int P = e->pageSize;
  std::vector<uint8_t>& rec = t_change.buffer;
  rec.assign(size_t(kRecordHead + P), 0);
  uint8_t* bytes = rec.data() + kRecordHead;
  if (pageBytes) std::memcpy(bytes, pageBytes, size_t(P));
  putLe32(rec.data(), kRecordMagic);
  putLe16(rec.data() + 4, page);
  putLe16(rec.data() + 6, t_change.pagesBefore);
  putLe32(rec.data() + 8, checksum(bytes, size_t(P), page));
  putLe32(rec.data() + 12, t_change.records);
  const int64_t at = recordAt(t_change.pagesBefore, P, t_change.records);
  if (int rc = osFileWrite(e->osSlot, at, rec.data(), int32_t(rec.size()))) return rc;
  ++t_change.records;
  return 0;
}
}  // namespace

int journalPage(CatalogEntry* e, uint16_t page) {
  if (t_change.entry != e || page >= t_change.pagesBefore) return 0;
  if (std::find(t_change.journalled.begin(), t_change.journalled.end(), page) !=
      t_change.journalled.end())
    return 0;
  const int P = e->pageSize;
  std::vector<uint8_t>& old = t_change.old;
  old.resize(size_t(P));
  if (int rc = osFileRead(e->osSlot, int64_t(page) * P, old.data(), P)) return rc;
  if (page == 0) std::memset(old.data() + kMarkAt, 0, kMarkSize);  // the page as it was at rest
  if (int rc = writeRecord(e, page, old.data())) return rc;
  t_change.journalled.push_back(page);
  return 0;
}

void forgetChange(CatalogEntry* e) {
  if (t_change.entry != e) return;
  t_change.entry = nullptr;
  e->changePages = 0;
}

bool changeMovedHeader(const CatalogEntry* e) {
  return t_change.entry == e &&
         (e->freeListHead != t_change.freeHead || e->height != t_change.height);
}

int endChange(CatalogEntry* e) {
  if (t_change.entry != e) return 0;
  t_change.entry = nullptr;
  e->changePages = 0;
  // Every page of the change is written: the journal goes before the mark, since a mark
  // without a journal only says "done". A journal that cannot be cut off is made
  // unreadable instead, so that no recovery ever undoes the finished change.
  const int P = e->pageSize;
  if (osFileTruncate(e->osSlot, int64_t(uint32_t(e->fileSize))) != 0) {
    isamReportError(0xC0000049, -1);
    const uint8_t none[kRecordHead] = {};
    osFileWrite(e->osSlot, recordAt(t_change.pagesBefore, P, 0), none, kRecordHead);
  }
  return 0;
}

int clearChangeMark(CatalogEntry* e) {
  const uint8_t zero[kMarkSize] = {};
  return writeMark(e->osSlot, zero);
}

int recoverInterruptedChange(int slot, int pageSize, RecoveredChange* out) {
  *out = RecoveredChange{};
  uint8_t mark[kMarkSize];
  if (int rc = osFileRead(slot, kMarkAt, mark, kMarkSize)) return rc;
  uint16_t before = 0;
  if (!decodeMark(mark, &before) || pageSize <= 0) return 0;
  out->marked = true;
  out->pagesBefore = before;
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
        le32(rec.data() + 12) != n || le32(rec.data() + 8) != checksum(bytes, size_t(P), page) ||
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
