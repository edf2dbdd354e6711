// The `zi` calls: attaching threads, the handle area and the file and record calls.
//
// The handle area is this process's private memory: a small header (the shared heap's
// base, page buffer 0 and the process id as this process sees them), MAXUSERS slot words
// (the thread id of the holder, 0 when free) and MAXUSERS tables of USERFILES handle
// records; slot s owns table s. It is made once, at the first attachment of the process,
// and lives until the process ends. A slot word is claimed by a compare-and-exchange of
// 0 with the thread id and released by an exchange with 0; a table is used only by the
// thread that holds its slot, so the calls take no lock of their own.
#include "isam/zi.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "isam/btree.h"
#include "isam/catalog.h"
#include "isam/engine_config.h"
#include "isam/engine_start.h"
#include "isam/isam_file.h"
#include "isam/isam_format.h"
#include "isam/page_cache.h"
#include "isam/rab.h"
#include "isam/shared_memory.h"

namespace zorvik::isam {
namespace {

struct HandleAreaHeader {
  uint8_t* heapBase;   // 0 until the first attachment of the process filled it in
  PageBuffer* pageBuffer0;
  int32_t processId;
};

struct HandleArea {
  std::mutex made;  // guards the making of the area, not its use
  std::unique_ptr<uint8_t[]> memory;
  HandleAreaHeader* header = nullptr;
  std::atomic<int32_t>* slots = nullptr;
  IsamHandle* tables = nullptr;
  int32_t maxUsers = 0;
  int32_t userFiles = 0;
};

HandleArea& handleArea() {
  static HandleArea area;
  return area;
}

// Maps (makes) the process's handle area, sized from the shared configuration: 0 or 137.
int mapHandleArea() {
  HandleArea& a = handleArea();
  std::lock_guard<std::mutex> guard(a.made);
  if (a.memory) return 0;
  const EngineConfig* c = getEngineConfig();
  if (!c || c->maxUsers < 1 || c->userFiles < 1) return ZI_EINIT;
  const size_t users = size_t(c->maxUsers);
  const size_t files = size_t(c->userFiles);
  const size_t slotsAt = sizeof(HandleAreaHeader);
  const size_t align = alignof(IsamHandle);
  const size_t tablesAt =
      (slotsAt + users * sizeof(std::atomic<int32_t>) + align - 1) / align * align;
  const size_t size = tablesAt + users * files * sizeof(IsamHandle);
  std::unique_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[size]);
  if (!memory) return ZI_EINIT;
  std::memset(memory.get(), 0, size);
  a.header = reinterpret_cast<HandleAreaHeader*>(memory.get());
  a.slots = reinterpret_cast<std::atomic<int32_t>*>(memory.get() + slotsAt);
  for (size_t i = 0; i < users; ++i) new (&a.slots[i]) std::atomic<int32_t>(0);
  a.tables = reinterpret_cast<IsamHandle*>(memory.get() + tablesAt);
  a.maxUsers = c->maxUsers;
  a.userFiles = c->userFiles;
  a.header->heapBase = getHeapBase();
  a.header->pageBuffer0 = getFirstBuffer();
  a.header->processId = int32_t(getpid());
  a.memory = std::move(memory);
  return 0;
}

std::atomic<RemoveFileCall> g_removeFile{nullptr};

int removeFile(const char* path) {
  const RemoveFileCall call = g_removeFile.load();
  return call ? call(path) : unlink(path);
}

// Nesting depth of the calling thread's attachments, and the guard that detaches a
// thread that ends while still attached (its slot would otherwise stay taken).
thread_local int t_attachDepth = 0;

struct DetachAtThreadEnd {
  bool armed = false;
  ~DetachAtThreadEnd() {
    if (armed && t_attachDepth > 0) {
      t_attachDepth = 1;
      ziexit();
    }
  }
};
thread_local DetachAtThreadEnd t_detachGuard;

// The result convention of the calls: 0 or a count stores 0, a failure -1 and the reason.
int succeed(int result) {
  setZierrno(0);
  return result;
}
int fail(int number) {
  setZierrno(number);
  return -1;
}

// A system error number as the calls report it: errno values of 100 and more would read
// as engine numbers of other meanings, so they are reported as "other system failure".
int systemError(int code) { return code > 0 && code < 100 ? code : ZI_ESYSTEM; }

// Page size of a new file: the smallest multiple of 512 that holds two records of the
// maximum length plus the page's overhead, and at least two index entries in the root.
int pageSizeFor(int keyLength, int maxRecordLength) {
  const int r = maxRecordLength < kMaxRecordLength ? maxRecordLength : kMaxRecordLength;
  auto roundUp = [](int x) { return x <= 512 ? 512 : ((x - 513) / 512 + 2) * 512; };
  const int forRecords = roundUp(2 * r + 11);
  const int forRoot = roundUp(kRootHeaderSize + 2 * indexEntrySize(keyLength));
  return forRecords > forRoot ? forRecords : forRoot;
}

// Whether path is a regular file of 0 bytes. The open does not wait: a FIFO put at the
// path meanwhile must not hold the caller for good.
bool isEmptyFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool empty = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  close(fd);
  return empty;
}

// Opens, and closes again at once, keeping the first failure.
int openAndClose(const char* path, int mode, int* keyLength = nullptr,
                 int* pageSize = nullptr) {
  int32_t handle = -1;
  if (int rc = openIsamHandle(path, mode, &handle)) return rc;
  IsamHandle* h = nullptr;
  if (getIsamHandle(handle, &h) == 0) {
    if (keyLength) *keyLength = h->entry->keyLength;
    if (pageSize) *pageSize = h->entry->pageSize;
  }
  return closeIsamHandle(handle);
}

// Writes the empty tree into a freshly truncated or created file open in `handle`, cuts
// the file back to its pages, then closes the handle. With `removeOnFailure` a file whose
// tree cannot be written is deleted while it is still held. The tree's failure comes
// first; the close's only without one.
int writeEmptyTree(int32_t handle, const char* removeOnFailure, int keyLength, int pageSize) {
  int rc = initIsamFile(handle, keyLength, pageSize);
  IsamHandle* h = nullptr;
  if (rc == 0 && getIsamHandle(handle, &h) == 0) rc = cutToPages(h->entry);
  if (rc && removeOnFailure) removeFile(removeOnFailure);
  const int closed = closeIsamHandle(handle);
  return rc ? rc : closed;
}

}  // namespace

// --- threads -------------------------------------------------------------------------

void setRemoveFileCall(RemoveFileCall call) { g_removeFile.store(call); }

int attachIsamThread() {
  IsamThreadState& ts = isamThreadState();
  ts.capacity = 0;
  ts.userSlot = -1;
  if (mapHandleArea() != 0) return ZI_EINIT;
  HandleArea& a = handleArea();
  const int32_t self = isamThreadId();
  for (int32_t s = 0; s < a.maxUsers; ++s) {
    int32_t expected = 0;
    if (!a.slots[s].compare_exchange_strong(expected, self)) continue;
    IsamHandle* table = a.tables + size_t(s) * size_t(a.userFiles);
    std::memset(static_cast<void*>(table), 0, size_t(a.userFiles) * sizeof(IsamHandle));
    ts.userSlot = s;
    bindThreadHandleTable(table, a.userFiles);
    return 0;
  }
  return ZI_ENOMEM;
}

void detachIsamThread() {
  IsamThreadState& ts = isamThreadState();
  if (ts.table) {
    for (int32_t n = 0; n <= ts.highWater && n < ts.capacity; ++n) {
      IsamHandle& h = ts.table[n];
      if (!(h.flags & HANDLE_IN_USE)) continue;
      freeRab(&h);
      if (h.entry) closeCatalogEntry(h.entry);
    }
  }
  HandleArea& a = handleArea();
  if (a.slots && ts.userSlot >= 0 && ts.userSlot < a.maxUsers) {
    a.slots[ts.userSlot].exchange(0);
  }
  ts.userSlot = -1;
  unbindThreadHandleTable();
}

int ziinit() {
  if (t_attachDepth > 0) {
    ++t_attachDepth;
    return 0;
  }
  if (int rc = initEngine(0)) return rc;
  incAttachedThreads();
  if (int rc = attachIsamThread()) {
    detachIsamThread();
    decAttachedThreads();
    return rc;
  }
  t_attachDepth = 1;
  t_detachGuard.armed = true;
  return 0;
}

void ziexit() {
  if (t_attachDepth == 0) return;
  if (--t_attachDepth > 0) return;
  detachIsamThread();
  decAttachedThreads();
}

// --- files ---------------------------------------------------------------------------

int openIsamHandle(const char* path, int32_t mode, int32_t* handle) {
  *handle = -1;
  if (!path) return ZI_EARG;
  int32_t n = -1;
  if (int rc = allocIsamHandle(&n)) return rc;
  IsamHandle* h = nullptr;
  getIsamHandle(n, &h);
  IsamThreadState& ts = isamThreadState();
  if (ts.userStamp == 0) ts.userStamp = isamThreadId();
  CatalogEntry* entry = nullptr;
  if (int rc = openCatalogEntry(&entry, path, mode)) {
    freeIsamHandle(n);
    return rc;
  }
  h->entry = entry;
  h->openMode = uint16_t(mode);
  if (int rc = createRab(h)) {
    closeCatalogEntry(entry);
    freeIsamHandle(n);
    return rc;
  }
  getCatalogNames(entry->key, &h->dirText, &h->nameText);
  *handle = n;
  return 0;
}

int closeIsamHandle(int32_t handle) {
  IsamHandle* h = nullptr;
  if (int rc = getIsamHandle(handle, &h)) return rc;
  if (int rc = freeRab(h)) return rc;
  bool closed = false;
  const int rc = closeCatalogEntry(h->entry, &closed);
  if (!closed) return rc;
  const int freed = freeIsamHandle(handle);
  return rc ? rc : freed;
}

int ziopen(const char* path, int32_t mode) {
  int32_t handle = -1;
  if (int rc = openIsamHandle(path, mode, &handle)) return fail(rc);
  return succeed(handle);
}

int ziclose(int32_t handle) {
  if (int rc = closeIsamHandle(handle)) return fail(rc);
  return succeed(0);
}

int zicreat(const char* path, int32_t permission, int32_t keyLength, int32_t maxRecordLength) {
  if (keyLength > kMaxKeyLength) return fail(ZI_EKEYLEN);
  if (keyLength < kMinKeyLength || !path) return fail(ZI_EARG);
  int32_t handle = -1;
  int rc = openIsamHandle(path, ZI_OPEN_EXCL, &handle);
  if (rc == 0) {
    // The file exists and is open nowhere: empty it.
    if ((rc = closeIsamHandle(handle)) != 0) return fail(rc);
    rc = openIsamHandle(path, ZI_OPEN_EXCL + ZI_OPEN_TRUNC, &handle);
  } else if (rc == ZI_ECORRUPT && isEmptyFile(path)) {
    // A file of 0 bytes is what a creation cut short leaves: it holds nothing, so it is
    // taken over rather than refused for good.
    rc = openIsamHandle(path, ZI_OPEN_EXCL + ZI_OPEN_TRUNC, &handle);
  } else if (rc == ZI_ENOFILE) {
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        (mode_t(permission) & 0666) | 0600);
    if (fd < 0) return fail(systemError(errno));
    close(fd);
    rc = openIsamHandle(path, ZI_OPEN_EXCL + ZI_OPEN_NEW, &handle);
    if (rc) removeFile(path);
  }
  if (rc) return fail(rc);

  const int pageSize = pageSizeFor(keyLength, maxRecordLength);
  if ((rc = writeEmptyTree(handle, path, keyLength, pageSize)) != 0) return fail(rc);
  return ziopen(path, 0);
}

int ziclear(const char* path) {
  if (!path) return fail(ZI_EARG);
  int keyLength = 0;
  int pageSize = 0;
  if (int rc = openAndClose(path, ZI_OPEN_EXCL, &keyLength, &pageSize)) return fail(rc);
  int32_t handle = -1;
  if (int rc = openIsamHandle(path, ZI_OPEN_EXCL + ZI_OPEN_TRUNC, &handle)) return fail(rc);
  if (int rc = writeEmptyTree(handle, nullptr, keyLength, pageSize)) return fail(rc);
  return succeed(0);
}

int ziunlink(const char* path) {
  if (!path) return fail(ZI_EARG);
  // The file is held exclusively while it is deleted, so nobody can open it in between;
  // it is not emptied first, so a refused deletion leaves it whole.
  int32_t handle = -1;
  if (int rc = openIsamHandle(path, ZI_OPEN_EXCL, &handle)) return fail(rc);
  const int removed = removeFile(path) == 0 ? 0 : systemError(errno);
  closeIsamHandle(handle);
  if (removed) return fail(removed);
  return succeed(0);
}

// --- records -------------------------------------------------------------------------

int ziread(int32_t handle, void* buffer, int32_t length, int32_t mode) {
  IsamHandle* h = nullptr;
  if (int rc = getIsamHandle(handle, &h)) return fail(rc);
  if (h->rab) unlockRecord(h);  // every read gives up the previous lock first
  const int keyLength = h->entry->keyLength;
  // The length is kept as a signed 16-bit value: a larger buffer is used as 32767 bytes
  // (every record fits); one that cannot hold a key is refused before it is touched.
  if (length > 32767) length = 32767;
  if (!buffer || length < keyLength) return fail(ZI_EARG);
  const int op = mode & ~ZI_LOCK;
  h->data = buffer;
  h->length = int16_t(length);
  h->opMode = int16_t(op);
  h->latchType = 1;
  if (mode & ZI_LOCK) {
    if (!h->rab) return fail(ZI_ENORAB);
    setFlag(h->rab, RAB_LOCK_REQUESTED);
    if (op == ZI_EQ) {
      if (int rc = lockRecord(h, static_cast<const uint8_t*>(buffer), keyLength)) {
        clearFlag(h->rab, RAB_LOCK_REQUESTED);
        return fail(rc);
      }
    }
  }
  const bool known = op == ZI_CURR || op == ZI_NEXT || op == ZI_PREV ||
                     (op >= ZI_EQ && op <= ZI_LE);
  const int rc = known ? isamAccess(h) : ZI_EARG;
  if (rc) {
    if (h->rab) clearFlag(h->rab, RAB_POSITIONED | RAB_LOCK_REQUESTED);
    return fail(rc);
  }
  return succeed(h->length);
}

int ziwrite(int32_t handle, const void* record, int32_t length, int32_t mode) {
  IsamHandle* h = nullptr;
  if (int rc = getIsamHandle(handle, &h)) return fail(rc);
  if (length > maxRecordLength(h->entry->pageSize)) return fail(ZI_ETOOBIG);
  if (!record || length < h->entry->keyLength) return fail(ZI_EARG);
  if (mode & ZI_SEQLOAD) {
    mode &= ~ZI_SEQLOAD;
    h->flags |= HANDLE_SEQLOAD;
  }
  int rc = ZI_EARG;
  if (mode == ZI_WRITE || mode == ZI_INSERT || mode == ZI_REWRITE) {
    h->data = const_cast<void*>(record);
    h->length = int16_t(length);
    h->opMode = int16_t(mode);
    h->latchType = 2;
    rc = isamAccess(h);
  }
  h->flags &= uint16_t(~HANDLE_SEQLOAD);
  if (rc) return fail(rc);
  if (h->rab) unlockRecord(h);
  return succeed(0);
}

int zidelet(int32_t handle, const void* key) {
  IsamHandle* h = nullptr;
  if (int rc = getIsamHandle(handle, &h)) return fail(rc);
  if (!key) return fail(ZI_EARG);
  h->data = const_cast<void*>(key);
  h->length = h->entry->keyLength;
  h->opMode = ZI_DELETE;
  h->latchType = 2;
  if (int rc = isamAccess(h)) return fail(rc);
  if (h->rab) {
    clearFlag(h->rab, RAB_POSITIONED);
    unlockRecord(h);
  }
  return succeed(0);
}

int ziunlok(int32_t handle) {
  IsamHandle* h = nullptr;
  if (int rc = getIsamHandle(handle, &h)) return fail(rc);
  if (!h->rab) return fail(ZI_ENORAB);
  if (int rc = unlockRecord(h)) return fail(rc);
  return succeed(0);
}

int zikeylen(int32_t handle) {
  IsamHandle* h = nullptr;
  if (getIsamHandle(handle, &h)) return -1;
  return h->entry->keyLength;
}

int zireclen(int32_t handle) {
  IsamHandle* h = nullptr;
  if (getIsamHandle(handle, &h)) return -1;
  const int r = maxRecordLength(h->entry->pageSize);
  return r < kMaxRecordLength ? r : kMaxRecordLength;
}

// --- texts ---------------------------------------------------------------------------

const char* zidate() { return "Jan 25, 2007"; }
const char* ziversion() { return "14.02.23.00"; }

}  // namespace zorvik::isam
