// One-page write records; see page_record.h.
#include "isam/page_record.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "isam/catalog.h"
#include "isam/change_journal.h"
#include "isam/isam_format.h"
#include "isam/os_file.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace {

constexpr int64_t kBlock = 4096;
constexpr int kHead = 32;
constexpr uint32_t kMagic = 0x5750525A;
constexpr int kStateAt = 14;
constexpr uint16_t kLive = 1;

std::atomic_ref<uint16_t> recordPageOf(CatalogEntry* e) { return std::atomic_ref<uint16_t>(e->recordPage); }

// A checksum of the head's first 16 bytes and the body.
uint64_t recordChecksum(const uint8_t* head, const uint8_t* body, size_t n) {
  return mixPageBytes(mixPageBytes(0x84222325CBF29CE4ull, head, 16), body, n);
}

uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void putLe64(uint8_t* p, uint64_t v) {
  putLe32(p, uint32_t(v));
  putLe32(p + 4, uint32_t(v >> 32));
}

bool isRecordHead(const uint8_t* head) { return le16(head) == 0xFFFF && le32(head + 2) == kMagic; }

// The record past the file's pages, read: its place, and its bytes when it is whole.
struct FoundRecord {
  int64_t size = -1;  // the file's size
  int64_t at = -1;    // the record's place (a multiple of P), -1 when there is none
  bool live = false;  // whole, live and true to its checksum
  uint16_t page = 0, from = 0, to = 0;
  std::vector<uint8_t> body;
};

// A record starts at a multiple of P, and a whole one (32 + P bytes) ends the file; one
// cut short ends the file too (its first 4 KiB block, which holds the head, reached the
// file first). So its head lies one or two multiples of P below the end: the lower is
// tried first, since only a record's bytes could hold a head's pattern in the upper (a
// page never starts with 0xFFFF).
int findRecord(int slot, int P, FoundRecord* out) {
  *out = FoundRecord{};
  out->size = osFileSize(slot);
  if (out->size < 0 || P <= 0) return out->size < 0 ? ZI_EREAD : 0;
  const int64_t top = out->size / P;
  uint8_t head[kHead];
  for (int64_t k = top - 1; k <= top && out->at < 0; ++k) {
    if (k < 2 || k * P >= out->size || k * P + kHead > out->size) continue;
    if (int rc = osFileRead(slot, k * P, head, kHead)) return rc;
    if (isRecordHead(head)) out->at = k * P;
  }
  if (out->at < 0) return 0;
  const int64_t k = out->at / P;
  out->page = le16(head + 8);
  out->from = le16(head + 10);
  out->to = le16(head + 12);
  if (out->size < out->at + kHead + P || le16(head + 6) != k || le16(head + kStateAt) != kLive ||
      out->page >= k || out->from >= out->to || out->to > P)
    return 0;
  out->body.resize(size_t(P));
  if (int rc = osFileRead(slot, out->at + kHead, out->body.data(), P)) return rc;
  out->live = le64(head + 16) == recordChecksum(head, out->body.data(), size_t(P));
  return 0;
}

// Whether the page already holds the live record's bytes: 0 or the read's error.
int pageHoldsRecord(int slot, int P, const FoundRecord& r, bool* holds) {
  const int n = r.to - r.from;
  std::vector<uint8_t> now(static_cast<size_t>(n));
  if (int rc = osFileRead(slot, int64_t(r.page) * P + r.from, now.data(), n)) return rc;
  *holds = std::memcmp(now.data(), r.body.data() + r.from, size_t(n)) == 0;
  return 0;
}

}  // namespace

bool writeCanTear(int64_t offset, int count) {
  return count > 0 && offset / kBlock != (offset + count - 1) / kBlock;
}

int writeWithRecord(CatalogEntry* e, uint16_t page, const uint8_t* image, int from, int to,
                    WriteFailure* failure) {
  *failure = WriteFailure::kNothing;
  const int P = e->pageSize;
  const int64_t at = int64_t(uint32_t(e->fileSize)) / P * P;
  thread_local std::vector<uint8_t> record;
  record.resize(size_t(kHead + P));
  uint8_t* head = record.data();
  std::memset(head, 0, kHead);
  putLe16(head, 0xFFFF);
  putLe32(head + 2, kMagic);
  putLe16(head + 6, uint16_t(at / P));
  putLe16(head + 8, page);
  putLe16(head + 10, uint16_t(from));
  putLe16(head + 12, uint16_t(to));
  putLe16(head + kStateAt, kLive);
  std::memcpy(head + kHead, image, size_t(P));
  putLe64(head + 16, recordChecksum(head, head + kHead, size_t(P)));
  // Noted before the record can be live, so that no later write of the page misses it.
  recordPageOf(e).store(uint16_t(page + 1));
  // A record whose write failed is not live: its checksum does not match what it holds.
  // But an older record of another page may still lie there whole, which a later write
  // of that page in place must spend: the entry no longer knows its page.
  if (int rc = osFileWrite(e->osSlot, at, record.data(), int32_t(record.size()))) {
    recordPageOf(e).store(kAnyRecordPage);
    return rc;
  }
  int32_t written = 0;
  const int rc = osFileWrite(e->osSlot, int64_t(page) * P + from, image + from, to - from, &written);
  if (rc != 0) *failure = written > 0 ? WriteFailure::kInPlace : WriteFailure::kRecordWritten;
  return rc;
}

int spendRecord(CatalogEntry* e, int page) {
  const uint16_t live = recordPageOf(e).load();
  if (live == 0 || (page >= 0 && live != page + 1 && live != kAnyRecordPage)) return 0;
  const int P = e->pageSize;
  if (P <= 0) return 0;
  const int64_t at = int64_t(uint32_t(e->fileSize)) / P * P;
  // A record whose write failed may not be there: the file is not lengthened for it.
  const uint8_t spent[2] = {0, 0};
  if (osFileSize(e->osSlot) >= at + kHead)
    if (int rc = osFileWrite(e->osSlot, at + kStateAt, spent, 2)) return rc;
  recordPageOf(e).store(0);
  return 0;
}

int recoverPageWrite(int slot, int pageSize, RecoveredPageWrite* out) {
  *out = RecoveredPageWrite{};
  FoundRecord r;
  if (int rc = findRecord(slot, pageSize, &r)) return rc;
  out->pagesEnd = r.at >= 0 ? r.at : r.size;
  if (r.at < 0) return 0;
  out->found = true;
  out->live = r.live;
  out->page = r.page;
  if (r.live) {
    bool holds = false;
    if (int rc = pageHoldsRecord(slot, pageSize, r, &holds)) return rc;
    if (!holds) {
      if (osFileReadOnly(slot)) return ZI_EACCESS;
      const int64_t where = int64_t(r.page) * pageSize + r.from;
      if (int rc = osFileWrite(slot, where, r.body.data() + r.from, r.to - r.from)) return rc;
      out->redone = true;
    }
  }
  if (osFileReadOnly(slot)) return 0;
  out->live = false;
  return osFileTruncate(slot, r.at);
}

int pageWritePending(int slot, int pageSize, bool* pending) {
  *pending = false;
  FoundRecord r;
  if (int rc = findRecord(slot, pageSize, &r)) return rc;
  if (!r.live) return 0;
  bool holds = false;
  if (int rc = pageHoldsRecord(slot, pageSize, r, &holds)) return rc;
  *pending = !holds;
  return 0;
}

bool recordLiesAt(int slot, int64_t at) {
  uint8_t head[kHead];
  return at > 0 && osFileSize(slot) >= at + kHead && osFileRead(slot, at, head, kHead) == 0 &&
         isRecordHead(head);
}

int cutPageRecord(int slot, int pageSize, int64_t pagesEnd) {
  if (osFileReadOnly(slot) || pageSize <= 0 || pagesEnd % pageSize != 0 || !recordLiesAt(slot, pagesEnd))
    return 0;
  return osFileTruncate(slot, pagesEnd);
}

}  // namespace zorvik::isam
