// The open-file catalog and the name table.
#include "isam/catalog.h"

#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "isam/catalog_path.h"
#include "isam/change_journal.h"
#include "isam/page_record.h"
#include "isam/engine_config.h"
#include "isam/shared_memory.h"
#include "isam/isam_format.h"
#include "isam/isam_handle.h"
#include "isam/os_file.h"
#include "isam/page_cache.h"
#include "isam/rab.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace {

CatalogHeader* g_catalog = nullptr;
CatalogEntry* g_entries = nullptr;
constexpr CatalogKey kLockFailed = -2;
// The device and inode of each entry's file, after the entry array and its 4 zero bytes
// (same allocation): one file has one entry, and an entry stands for one file.
// Kept in 32-bit halves: the heap aligns its blocks to 4 bytes only.
struct FileIdentity {
  uint32_t device[2];
  uint32_t inode[2];
  static FileIdentity of(uint64_t device, uint64_t inode) {
    return {{uint32_t(device), uint32_t(device >> 32)}, {uint32_t(inode), uint32_t(inode >> 32)}};
  }
  bool known() const { return (inode[0] | inode[1]) != 0; }
};
FileIdentity* g_identities = nullptr;
int g_entryCount = 0;
NameTable* g_names = nullptr;


// Loads and stores of the name-table words that getCatalogNames reads without the lock:
// an entry is complete before its offset and the count that covers it are published.
int32_t loadAcquire(int32_t& v) { return std::atomic_ref<int32_t>(v).load(std::memory_order_acquire); }
void storeRelease(int32_t& v, int32_t x) {
  std::atomic_ref<int32_t>(v).store(x, std::memory_order_release);
}
int16_t loadAcquire16(int16_t& v) {
  return std::atomic_ref<int16_t>(v).load(std::memory_order_acquire);
}
void storeRelease16(int16_t& v, int16_t x) {
  std::atomic_ref<int16_t>(v).store(x, std::memory_order_release);
}

int32_t* directoryArray() { return static_cast<int32_t*>(shmPtr(g_names->directories)); }
int32_t* nameArray() { return static_cast<int32_t*>(shmPtr(g_names->names)); }

// Directory entry: i16 id, u8 length, text, NUL. File-name entry: i16 slot, i16 count,
// u8 length, text, NUL.
uint8_t* heapBytes(int32_t offset) { return static_cast<uint8_t*>(shmPtr(offset)); }
int16_t& dirId(uint8_t* e) { return *reinterpret_cast<int16_t*>(e); }
bool textIs(const uint8_t* lengthByte, const std::string& text) {
  return lengthByte[0] == text.size() && std::memcmp(lengthByte + 1, text.data(), text.size()) == 0;
}
int16_t& nameRefs(uint8_t* e) { return *reinterpret_cast<int16_t*>(e + 2); }

uint8_t* allocText(int prefix, const std::string& text, int32_t* offset) {
  void* p = shmAlloc(static_cast<int32_t>(text.size()) + prefix + 2);
  if (!p) return nullptr;
  uint8_t* e = static_cast<uint8_t*>(p);
  e[prefix] = static_cast<uint8_t>(text.size());
  std::memcpy(e + prefix + 1, text.data(), text.size());
  e[prefix + 1 + text.size()] = 0;
  *offset = shmOffset(p);
  return e;
}

// The key of a catalog identity; see getCatalogKey.
// -2 when the name table's lock cannot be taken.
CatalogKey keyOf(const std::string& dir, const std::string& name, int reg) {
  if (!shmLockAcquire(&g_names->lock, 1)) return kLockFailed;
  CatalogKey result = -1;
  int32_t* dirs = directoryArray();
  int32_t* names = nameArray();
  int dirCount = g_names->directoryCount;
  int16_t id = -1;
  for (int i = 0; i < dirCount; ++i) {
    uint8_t* e = heapBytes(dirs[i]);
    if (e && textIs(e + 2, dir)) {
      id = dirId(e);
      break;
    }
  }
  if (id < 0) {
    if (!reg) goto done;
    if (dirCount >= g_names->capacity) {
      isamReportError(kEventDirectoryTableFull, -1);
      goto done;
    }
    int32_t offset = 0;
    uint8_t* e = allocText(2, dir, &offset);
    if (!e) {
      isamReportError(kEventDirectoryNoHeap, -1);
      goto done;
    }
    if (g_names->lastDirectoryId >= 255) isamReportError(kEventDirectoryIdTooLarge, -1);
    id = static_cast<int16_t>(g_names->lastDirectoryId + 1);
    g_names->lastDirectoryId = id;
    dirId(e) = id;
    storeRelease(dirs[dirCount], offset);
    storeRelease16(g_names->directoryCount, static_cast<int16_t>(dirCount + 1));
  }
  {
    int slot = -1, firstFree = -1;
    for (int i = 0; i < g_names->nameHighWater; ++i) {
      uint8_t* e = names[i] ? heapBytes(names[i]) : nullptr;
      if (!e) {
        if (firstFree < 0) firstFree = i;
      } else if (textIs(e + 4, name)) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      if (!reg) goto done;
      if (firstFree < 0 && g_names->nameHighWater >= g_names->capacity) {
        isamReportError(kEventNameTableFull, -1);
        goto done;
      }
      int32_t offset = 0;
      uint8_t* e = allocText(4, name, &offset);
      if (!e) {
        isamReportError(kEventNameNoHeap, -1);
        goto done;
      }
      slot = firstFree >= 0 ? firstFree : g_names->nameHighWater;
      *reinterpret_cast<int16_t*>(e) = static_cast<int16_t>(slot);
      nameRefs(e) = 0;
      storeRelease(names[slot], offset);
      if (slot == g_names->nameHighWater) ++g_names->nameHighWater;
    }
    if (reg) ++nameRefs(heapBytes(names[slot]));
    result = (static_cast<int32_t>(id) << 16) | slot;
  }
done:
  shmLockRelease(&g_names->lock);
  return result;
}

// Frees a claimed entry whose lock the caller holds; closes the OS slot when it was
// opened by this attempt. The entry is free before its name reference goes: a process
// killed in between leaves a name registered, never an entry whose name is gone.
void freeCatalogEntry(CatalogEntry* e, bool osOpened) {
  const CatalogKey key = e->key;
  g_identities[e - g_entries] = FileIdentity{};
  e->key = 0;
  entryFlags(e).store(0);
  e->openCount = 0;
  releaseFileName(key);
  if (osOpened) osFileClose(e->osSlot);
  shmLockRelease(&e->lock);
}

FileIdentity& identityOf(const CatalogEntry* e) { return g_identities[e - g_entries]; }

// The identity of the file a path names now; {0, 0} when it cannot be found.
FileIdentity identityOfPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileIdentity{};
  return FileIdentity::of(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.known() && std::memcmp(&a, &b, sizeof a) == 0;
}

// Whether this process's slot of an entry holds the file `want`.
bool slotHolds(int slot, const FileIdentity& want) {
  uint64_t device = 0, inode = 0;
  if (osFileIdentity(slot, &device, &inode) != 0) return false;
  return sameFile(want, FileIdentity::of(device, inode));
}

// Whether the slot of an entry, open in this process, holds the entry's file (an entry
// whose file is not known yet takes whatever its slot holds).
bool slotHoldsEntryFile(CatalogEntry* e) {
  return !identityOf(e).known() || slotHolds(e->osSlot, identityOf(e));
}

// The answer of openEntry when the file at the path changed under it (another program
// renamed a file over it between the look at the path and the open of its file), or an
// entry of a file no longer at the path was freed: the open starts again.
constexpr int kOpenAgain = -3;

// Whether nobody alive holds anything of an entry whose lock the caller holds: this
// process has no open of it, and either it counts none (its opener was killed before it
// was ready, or its last close was killed before freeing it: an opener or closer alive
// would hold the lock) or no other process marks its slot open (the kernel drops a
// process's marks when it ends, however it ends). The marks belong to the entry, not to
// the file's name: they answer as well for a file that was renamed over or removed
// while open.
bool opensAllDead(CatalogEntry* e) {
  if (osFileRefs(e->osSlot) != 0) return false;
  return e->openCount <= 0 || !osFileOpenElsewhere(e->osSlot);
}

// Puts a locked entry in the state of a fresh claim for `key`: in use and open, counting
// no open, with nothing kept of a file that used it before (a new or truncated file has
// no header to read these from).
void claimEntry(CatalogEntry* e, CatalogKey key) {
  e->key = key;
  entryFlags(e).store(CATALOG_IN_USE | CATALOG_OPEN);
  e->openCount = 0;
  e->firstRab = 0;
  e->keyLength = 0;
  e->pageSize = 0;
  e->freeListHead = 0;
  e->height = 0;
  e->recordPage = 0;
  identityOf(e) = FileIdentity{};
}

// Readies a claimed entry (locked, in use, its key set) whose OS slot is open in this
// process: exclusivity, size, the header (a marked file is put back first) and page 0.
// The entry counts its open only once it is ready: an entry that counts none is never
// joined, whatever marks of its claimer the system has not dropped yet (a process that
// is killed gives up its locks of shared memory before its files).
int readyClaimedEntry(CatalogEntry* e, int mode) {
  if (mode & ZI_OPEN_EXCL) entryFlags(e).fetch_or(CATALOG_EXCLUSIVE);
  int64_t size = osFileSize(e->osSlot);
  e->fileSize = static_cast<int32_t>(size < 0 ? 0 : size);
  e->firstRab = 0;
  e->headerLink = 0;
  e->changePages = 0;
  e->recordPage = 0;
  uint64_t device = 0, inode = 0;
  osFileIdentity(e->osSlot, &device, &inode);
  identityOf(e) = FileIdentity::of(device, inode);
  if (!(mode & (ZI_OPEN_NEW | ZI_OPEN_TRUNC))) {
    if (int r = readFileHeader(e)) return r;
  } else if (e->fileSize != 0) {
    isamReportError(kEventNewFileNotEmpty, -1);
  }
  e->openCount = 1;
  return 0;
}

// Opens a claimed entry (locked, as claimEntry leaves it) on the file at the path, for an
// open that found `looked` there when it looked. The file the slot opens must be that
// one: otherwise another program renamed a file over the path in between, which may have
// an entry of its own, and the open starts again. Only then is a truncating open's file
// truncated. A failure frees the entry; on success it is released, ready.
int openClaimedEntry(CatalogEntry** out, CatalogEntry* e, const std::string& full,
                     const FileIdentity& looked, int mode) {
  int r = osFileOpen(e->osSlot, full.c_str(), mode & ~ZI_OPEN_TRUNC);
  if (r != 0) {
    freeCatalogEntry(e, false);
    return r;
  }
  if (!slotHolds(e->osSlot, looked)) {
    freeCatalogEntry(e, true);
    return kOpenAgain;
  }
  if (mode & ZI_OPEN_TRUNC) {
    r = osFileTruncate(e->osSlot, 0);
    if (r == 0 && osFileSize(e->osSlot) != 0) isamReportError(kEventTruncatedFileHasData, -1);
  }
  if (r == 0) r = readyClaimedEntry(e, mode);
  if (r != 0) {
    freeCatalogEntry(e, true);
    return r;
  }
  shmLockRelease(&e->lock);
  *out = e;
  return 0;
}

}  // namespace

void resetCatalog() {
  g_catalog = nullptr;
  g_entries = nullptr;
  g_identities = nullptr;
  g_entryCount = 0;
  g_names = nullptr;
}

CatalogEntry* catalogEntryAt(int index) {
  return index >= 0 && index < g_entryCount ? g_entries + index : nullptr;
}
int catalogEntryCount() { return g_entryCount; }

int initCatalog() {
  EngineConfig* config = getEngineConfig();
  int n = getMaxFiles();
  int first = createShmMutexes(n + 1);
  if (n <= 0 || first != 1) return ZI_EINIT;
  if (config->initialised == 0) {
    auto* header = static_cast<CatalogHeader*>(shmAlloc(sizeof(CatalogHeader)));
    auto* entries = static_cast<CatalogEntry*>(
        shmAlloc(n * static_cast<int32_t>(sizeof(CatalogEntry) + sizeof(FileIdentity)) + 4));
    if (!header || !entries) {
      if (header) shmFree(header);
      if (entries) shmFree(entries);
      isamReportError(kEventCatalogNoHeap, -1);
      return ZI_EINIT;
    }
    std::memset(header, 0, sizeof *header);
    std::memset(entries, 0, n * (sizeof(CatalogEntry) + sizeof(FileIdentity)) + 4);
    shmLockInit(&header->lock, first);
    for (int i = 0; i < n; ++i) {
      shmLockInit(&entries[i].lock, first + 1 + i);
      entries[i].osSlot = static_cast<int16_t>(i);
    }
    header->entries = shmOffset(entries);
    header->count = n;
    config->catalogOffset = shmOffset(header);
  }
  auto* header = static_cast<CatalogHeader*>(shmPtr(config->catalogOffset));
  if (!header || header->count != n) return ZI_EINIT;
  auto* entries = static_cast<CatalogEntry*>(shmPtr(header->entries));
  const int32_t identities = header->entries + n * static_cast<int32_t>(sizeof(CatalogEntry)) + 4;
  if (!entries || !shmPtr(identities + n * static_cast<int32_t>(sizeof(FileIdentity)) - 1))
    return ZI_EINIT;
  g_catalog = header;
  g_entries = entries;
  g_identities = static_cast<FileIdentity*>(shmPtr(identities));
  g_entryCount = n;
  return 0;
}

int initNameTable() {
  EngineConfig* config = getEngineConfig();
  int n = getMaxFiles();
  int first = createShmMutexes(1);
  if (n <= 0 || first != n + 2) return -1;
  if (config->initialised == 0) {
    auto* table = static_cast<NameTable*>(shmAlloc(sizeof(NameTable)));
    auto* dirs = static_cast<int32_t*>(shmAlloc(n * 4));
    auto* names = static_cast<int32_t*>(shmAlloc(n * 4));
    if (!table || !dirs || !names) {
      for (void* p : {static_cast<void*>(table), static_cast<void*>(dirs), static_cast<void*>(names)})
        if (p) shmFree(p);
      return -1;
    }
    std::memset(table, 0, sizeof *table);
    std::memset(dirs, 0, n * 4);
    std::memset(names, 0, n * 4);
    shmLockInit(&table->lock, first);
    table->directories = shmOffset(dirs);
    table->names = shmOffset(names);
    table->capacity = static_cast<int16_t>(n);
    config->nameTableOffset = shmOffset(table);
  }
  auto* table = static_cast<NameTable*>(shmPtr(config->nameTableOffset));
  if (!table || table->capacity != n || !shmPtr(table->directories + n * 4 - 4) ||
      !shmPtr(table->names + n * 4 - 4))
    return -1;
  g_names = table;
  return 0;
}

CatalogKey getCatalogKey(const char* path, int reg) {
  std::string dir, name;
  if (catalogPathOf(path, &dir, &name) != 0) return -1;
  return keyOf(dir, name, reg);
}

void releaseFileName(CatalogKey key) {
  if (key <= 0) return;
  int slot = key & 0xFFFF;
  if (!shmLockAcquire(&g_names->lock, 1)) return;  // the name stays counted
  int32_t* names = nameArray();
  uint8_t* e = slot < g_names->nameHighWater && names[slot] ? heapBytes(names[slot]) : nullptr;
  if (e) {
    int16_t& refs = nameRefs(e);
    if (refs < 1 || refs > 254) isamReportError(kEventNameRefsOutOfRange, -1);
    if (--refs <= 0) {
      storeRelease(names[slot], 0);
      shmFree(e);
    }
  }
  shmLockRelease(&g_names->lock);
}

int getCatalogNames(CatalogKey key, const char** directory, const char** name) {
  if (key <= 0) return -1;
  int id = key >> 16, slot = key & 0xFFFF;
  int32_t* dirs = directoryArray();
  int32_t* names = nameArray();
  const char* dirText = nullptr;
  int count = loadAcquire16(g_names->directoryCount);
  for (int i = 0; i < count && !dirText; ++i) {
    uint8_t* e = heapBytes(loadAcquire(dirs[i]));
    if (e && dirId(e) == id) dirText = reinterpret_cast<const char*>(e + 3);
  }
  if (!dirText || slot >= g_names->capacity) return -1;
  int32_t offset = loadAcquire(names[slot]);
  uint8_t* e = offset ? heapBytes(offset) : nullptr;
  if (!e) return -1;
  *directory = dirText;
  *name = reinterpret_cast<const char*>(e + 5);
  return 0;
}

int readFileHeader(CatalogEntry* entry) {
  // The header's 16 bytes from file offset 7, placed as in page 0.
  uint8_t page0[kRootHeaderSize] = {};
  if (osFileRead(entry->osSlot, kHdrMagic, page0 + kHdrMagic, 16) != 0) return ZI_ECORRUPT;
  const FileHeader h = decodeFileHeader(page0);
  // Everything after this trusts these fields to size copies and walks: a damaged
  // header is refused here rather than read out of bounds later.
  int64_t size = osFileSize(entry->osSlot);
  if (validateFileHeader(h, size < 0 ? 0 : static_cast<uint64_t>(size)) != 0) return ZI_ECORRUPT;
  // A writer stopped in the middle of a change of several pages: put the file back as it
  // was before the change, then read the header again.
  RecoveredChange recovered;
  if (recoverInterruptedChange(entry->osSlot, h.pageSize, &recovered) != 0) return ZI_EBADINDEX;
  if (recovered.marked) {
    isamReportError(kEventChangeRecovered, -1);
    return readFileHeader(entry);
  }
  // A writer stopped in the middle of a one-page write: the page is completed from its
  // record, and the record past the pages goes.
  RecoveredPageWrite written;
  if (recoverPageWrite(entry->osSlot, h.pageSize, &written) != 0) return ZI_EBADINDEX;
  if (written.redone) isamReportError(kEventPageWriteCompleted, -1);
  if (written.pagesEnd >= 0) size = written.pagesEnd;
  entry->recordPage = written.live ? uint16_t(written.page + 1) : 0;
  entry->fileSize = static_cast<int32_t>(size < 0 ? 0 : size);
  entry->keyLength = static_cast<int16_t>(h.keyLength);
  entry->pageSize = static_cast<int16_t>(h.pageSize);
  entry->freeListHead = h.freeHead;
  entry->height = h.height;
  // Pinning page 0 also records its buffer in headerLink.
  PageBuffer* cached = nullptr;
  return getPage(entry, 0, &cached, LATCH_TYPE_PIN);
}

namespace {

// One attempt of openCatalogEntry on the file that the path (directory and name) names
// now: its answer, or kOpenAgain.
int openEntry(CatalogEntry** out, const std::string& dir, const std::string& name, int mode) {
  const std::string full = dir + name;
  CatalogKey key = keyOf(dir, name, 1);
  if (key == kLockFailed) return ZI_EINTERNAL;
  if (key == -1) return ZI_ENOCATALOG;
  const FileIdentity identity = identityOfPath(full);
  int r = 0;

  // Every lock of the catalog is needed to find the file's entry or a free one: one that
  // cannot be taken refuses the open.
  if (!shmLockAcquire(&g_catalog->lock, 1)) {
    releaseFileName(key);
    return ZI_EINTERNAL;
  }
  for (int i = 0; i < g_entryCount; ++i) {
    CatalogEntry* e = &g_entries[i];
    if (!shmLockAcquire(&e->lock, 1)) {
      shmLockRelease(&g_catalog->lock);
      releaseFileName(key);
      return ZI_EINTERNAL;
    }
    // The entry of the file: the same catalog identity, or the same file under another
    // name (a hard link), which must share the one entry.
    if ((entryFlagsNow(e) & CATALOG_IN_USE) && (e->key == key || sameFile(identityOf(e), identity))) {
      // The file is open already: the entry holds its own name reference.
      releaseFileName(key);
      shmLockRelease(&g_catalog->lock);
      // A path that now names another file than the open one (renamed or replaced while
      // open), or none: the entry and its cached pages are the open file's, and the
      // path's file is not joined to them. While anyone may have that file open, the
      // open is refused; once they have all ended, the entry goes and the open starts
      // again on the file at the path.
      const bool moved = e->key == key && identityOf(e).known() && !sameFile(identityOf(e), identity);
      if (opensAllDead(e)) {
        // What processes that have ended held of the entry goes: their record locks and
        // cached pages. Any other entry starts again for this open, which reads the
        // file's header itself, as a freshly claimed one.
        freeAllRabs(e);
        if (purgeFilePages(e->key, true) != 0) {
          // Pages of the dead opens may stay cached: the file is not opened on them.
          shmLockRelease(&e->lock);
          return ZI_EINTERNAL;
        }
        if (moved) {
          freeCatalogEntry(e, false);
          return kOpenAgain;
        }
        claimEntry(e, e->key);
        return openClaimedEntry(out, e, full, identity, mode);
      }
      if (moved) {
        shmLockRelease(&e->lock);
        // No file at the path any more: it was renamed or removed while open.
        return identity.known() ? ZI_EINUSE : ZI_ENOFILE;
      }
      // Exclusivity is decided before the file is touched, and a file that is open
      // elsewhere is never opened truncated.
      if ((entryFlagsNow(e) & CATALOG_EXCLUSIVE) || (mode & ZI_OPEN_EXCL)) {
        shmLockRelease(&e->lock);
        return ZI_EINUSE;
      }
      r = osFileOpen(e->osSlot, full.c_str(), mode & ~ZI_OPEN_TRUNC);
      if (r != 0) {
        shmLockRelease(&e->lock);
        return r;
      }
      // The path may name another file by now: this process would work on it through
      // the entry and the cached pages of the open one.
      if (!slotHoldsEntryFile(e)) {
        osFileClose(e->osSlot);
        shmLockRelease(&e->lock);
        return kOpenAgain;
      }
      int64_t diskSize = osFileSize(e->osSlot);
      if ((mode & (ZI_OPEN_NEW | ZI_OPEN_TRUNC)) && (e->fileSize != 0 || diskSize != 0))
        isamReportError(kEventNewFileNotEmpty, -1);
      else if (diskSize != e->fileSize && !recordLiesAt(e->osSlot, e->fileSize))
        isamReportError(kEventFileSizeChanged, -1);
      entryFlags(e).fetch_or(CATALOG_OPEN);
      ++e->openCount;
      shmLockRelease(&e->lock);
      *out = e;
      return 0;
    }
    shmLockRelease(&e->lock);
  }

  CatalogEntry* e = nullptr;
  for (int i = 0; i < g_entryCount && !e; ++i) {
    if (!shmLockAcquire(&g_entries[i].lock, 1)) continue;
    if (!(entryFlagsNow(&g_entries[i]) & CATALOG_IN_USE)) e = &g_entries[i];
    else shmLockRelease(&g_entries[i].lock);
  }
  shmLockRelease(&g_catalog->lock);
  if (!e) {
    releaseFileName(key);
    return ZI_ENOCATALOG;
  }
  claimEntry(e, key);
  return openClaimedEntry(out, e, full, identity, mode);
}

}  // namespace

int openCatalogEntry(CatalogEntry** out, const char* path, int mode) {
  std::string dir, name;
  int r = catalogPathOf(path, &dir, &name);
  if (r != 0) return r;
  // Each new start follows a rename over the path, or the end of an entry left by
  // ended processes: a path renamed over again and again is refused as in use.
  for (int attempt = 0; attempt < 8; ++attempt)
    if ((r = openEntry(out, dir, name, mode)) != kOpenAgain) return r;
  return ZI_EINUSE;
}

namespace {

// Whether the fields of page 0 that the catalog entry owns while the file is open (the
// free-list head, the height and the mark of a change under way) are in the file as the
// entry holds them: then a write of page 0 would change no byte.
bool headerOnDiskCurrent(CatalogEntry* entry) {
  uint8_t disk[kRootHeaderSize] = {};
  if (osFileRead(entry->osSlot, kHdrFreeHead, disk + kHdrFreeHead, kHdrUnwritten - kHdrFreeHead) != 0)
    return false;
  uint8_t mark[kHdrUnwritten - kHdrZero] = {};
  encodeChangeMark(entry, mark);
  return le16(disk + kHdrFreeHead) == entry->freeListHead && le16(disk + kHdrHeight) == entry->height &&
         std::memcmp(disk + kHdrZero, mark, sizeof mark) == 0;
}

}  // namespace

int cutToPages(CatalogEntry* entry) {
  if (entryFlagsNow(entry) & CATALOG_DAMAGED) return ZI_EBADINDEX;
  if (osFileReadOnly(entry->osSlot) || entry->pageSize <= 0) return 0;
  const int64_t pagesEnd = int64_t(uint32_t(entry->fileSize));
  if (osFileSize(entry->osSlot) <= pagesEnd) return 0;
  return osFileTruncate(entry->osSlot, pagesEnd);
}

int closeCatalogEntry(CatalogEntry* entry, bool* closed) {
  if (closed) *closed = false;
  const uint16_t both = CATALOG_IN_USE | CATALOG_OPEN;
  if (entry->openCount == 0 || (entryFlagsNow(entry) & both) != both) return ZI_ENOTOPENCAT;
  // A file whose writes failed as no call could put right is left to its next open, which
  // settles it from what the file holds (its change's journal, its page record): nothing
  // more is written to it, and its close answers 107.
  const auto damaged = [entry] { return (entryFlagsNow(entry) & CATALOG_DAMAGED) != 0; };
  // The first write of the close that fails is its answer; the close goes on all the
  // same, and what it could not write is settled by the next open.
  int failed = 0;
  if (!damaged()) {
    // Page 0 brings the entry's header fields to the file, and only when they differ from
    // the file's: a close after reads leaves the file as it was, its time of change too.
    // (Changed pages were written when they changed; those left dirty go with the flush.)
    PageBuffer* page0 = nullptr;
    if (getPage(entry, 0, &page0, LATCH_TYPE_EXCLUSIVE) == 0) {
      if (osFileReadOnly(entry->osSlot) || headerOnDiskCurrent(entry) || damaged())
        pageLatchRelease(page0, LATCH_TYPE_EXCLUSIVE);
      else
        failed = putPage(entry, page0);
    }
    const int flushed = damaged() ? 0 : flushFilePages(entry, 1);
    if (flushed == ZI_EINTERNAL) return flushed;  // pages may be left unwritten
    if (failed == 0) failed = flushed;
  }

  if (!shmLockAcquire(&entry->lock, 1)) return ZI_EINTERNAL;
  if (closed) *closed = true;
  if (entry->openCount == 0) {
    isamReportError(kEventCloseNotOpen, -1);
    shmLockRelease(&entry->lock);
    return 0;
  }
  --entry->openCount;
  // The last open of this process, and no other process alive has the file open: the
  // opens left are those of processes that were killed, and this close is the last.
  if (entry->openCount > 0 && osFileRefs(entry->osSlot) == 1 &&
      !osFileOpenElsewhere(entry->osSlot)) {
    freeAllRabs(entry);
    entry->openCount = 0;
  }
  const bool last = entry->openCount == 0;
  if (last) {
    // Pages that cannot be dropped would outlive the entry: it stays, closed. A damaged
    // file's pages go, dirty or not: the next open reads the file again.
    if (purgeFilePages(entry->key, damaged()) != 0) {
      shmLockRelease(&entry->lock);
      return ZI_EINTERNAL;  // closed all the same: the entry stays, idle
    }
    // The file goes back to its pages alone: a one-page write record past them is cut
    // off (one that cannot be is cut off by the next open).
    if (!damaged()) {
      const int cut = cutToPages(entry);
      if (failed == 0) failed = cut;
    }
  }
  if (damaged()) failed = ZI_EBADINDEX;
  if (last) {
    freeCatalogEntry(entry, true);
  } else {
    osFileClose(entry->osSlot);
    shmLockRelease(&entry->lock);
  }
  return failed;
}

int releaseIdleCatalogEntries() {
  int count = 0;
  for (int i = 0; i < g_entryCount; ++i) {
    CatalogEntry* e = &g_entries[i];
    if (!shmLockAcquire(&e->lock, 0)) continue;
    // Free entries hold no name reference: releasing one would drop another file's.
    if (!(entryFlagsNow(e) & CATALOG_IN_USE) || (entryFlagsNow(e) & CATALOG_OPEN)) {
      shmLockRelease(&e->lock);
      continue;
    }
    if (purgeFilePages(e->key, (entryFlagsNow(e) & CATALOG_DAMAGED) != 0) != 0) {
      shmLockRelease(&e->lock);  // its pages stay with it
      continue;
    }
    freeCatalogEntry(e, true);
    ++count;
  }
  return count;
}

}  // namespace zorvik::isam
