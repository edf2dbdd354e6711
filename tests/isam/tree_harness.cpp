/*
 * Drives the engine's B+tree through the same steps the public calls take, so tests can exercise
 * the tree alone. startTreeEngine writes a registry file and starts the engine once per process,
 * and each thread binds a thread-local table of handle slots before touching handles. A
 * TreeHarness keeps one path, its catalog entry and its key length. create writes the empty tree
 * through a short-lived exclusive handle and then calls open, which takes the first handle from
 * newHandle. read, write and del fill a handle's data, length, mode and latch type, run
 * isamAccess, and manage the record lock and positioned flag around it.
 */
#include "tree_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "isam/btree.h"
#include "isam/engine_start.h"
#include "isam/isam_file.h"
#include "isam/rab.h"
#include "isam/tree_env.h"
#include "isam/zi_errors.h"

using namespace zorvik::isam;

namespace testisam {
namespace {

// The handle slots of one thread; the array is thread_local, so the table bound to the engine
// lives exactly as long as its thread.
thread_local IsamHandle tlsTable[128];
thread_local bool tlsBound = false;
// Binds at most once per thread; every method that allocates or looks up a handle calls this
// first, because the harness may be used from threads other than the constructor's.
void bindThread() {
  if (!tlsBound) {
    bindThreadHandleTable(tlsTable, 128);
    tlsBound = true;
  }
}

}  // namespace

// Zero padding makes byte order match numeric order: 42 gives "00000042", which sorts before 100's
// "00000100".
std::string key8(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "%08d", i);
  return k;
}

int startTreeEngine(bool currchk) {
  // Once the engine runs, this returns 0 at once, so a later call with a different CURRCHK has no
  // effect.
  if (engineStarted()) return 0;
  const char* windir = std::getenv("ZORVIK_WINDIR");
  // Without ZORVIK_WINDIR the file goes to the working directory; the temporary stream is flushed
  // and closed at the end of this statement, before initEngine runs.
  std::ofstream(std::string(windir ? windir : ".") + "/system.reg", std::ios::trunc)
      << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n"
         "\"MAXFILES\"=dword:00000030\n"
      << "\"CURRCHK\"=dword:0000000" << (currchk ? 1 : 0) << "\n";
  return initEngine(0);
}

// owner_ is the constructing thread; only handles made on it are kept in handles_ and closed by
// close().
TreeHarness::TreeHarness() : owner_(isamThreadId()) {
  startTreeEngine();
  bindThread();
}

TreeHarness::~TreeHarness() { close(); }

CatalogEntry* TreeHarness::entry() { return entry_; }

IsamHandle* TreeHarness::record(int handle) {
  bindThread();
  IsamHandle* h = nullptr;
  // Null when the number is not a live handle in the calling thread's table.
  return getIsamHandle(handle, &h) == 0 ? h : nullptr;
}

int TreeHarness::newHandle() {
  bindThread();
  // Errors come back negated, so any result of 0 or above is a handle number.
  if (int rc = startTreeEngine()) return -rc;
  int32_t n = -1;
  if (int rc = allocIsamHandle(&n)) return -rc;
  IsamHandle* h = record(n);
  CatalogEntry* e = nullptr;
  if (int rc = openCatalogEntry(&e, path_.c_str(), 0)) {
    // Each failure undoes the earlier steps: the slot alone here; the entry and the slot if
    // createRab fails.
    freeIsamHandle(n);
    return -rc;
  }
  h->entry = e;
  // entry_ follows the most recent handle's entry.
  entry_ = e;
  if (int rc = createRab(h)) {
    closeCatalogEntry(e);
    freeIsamHandle(n);
    return -rc;
  }
  // Handles made on other threads are not tracked; those threads must close them with closeHandle
  // before close() runs.
  if (isamThreadId() == owner_) handles_.push_back(n);
  return n;
}

void TreeHarness::closeHandle(int handle) {
  IsamHandle* h = record(handle);
  if (!h) return;
  // Releases in the reverse order of newHandle: the RAB, the catalog entry, then the slot.
  freeRab(h);
  closeCatalogEntry(h->entry);
  freeIsamHandle(handle);
}

int TreeHarness::create(const std::string& path, int keyLength, int pageSize) {
  close();
  if (int rc = startTreeEngine()) return rc;
  // The POSIX open makes the file exist and be empty before the engine's exclusive, new open; any
  // failure here maps to ZI_ENOFILE, whatever errno said.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ZI_ENOFILE;
  ::close(fd);
  // As a create does: an exclusive open of the empty file, the empty tree, a close,
  // then an ordinary open that reads the header from the file.
  bindThread();
  int32_t n = -1;
  if (int rc = allocIsamHandle(&n)) return rc;
  IsamHandle* h = record(n);
  int rc = openCatalogEntry(&h->entry, path.c_str(), ZI_OPEN_EXCL | ZI_OPEN_NEW);
  if (rc == 0) {
    rc = createRab(h);
    if (rc == 0) rc = initIsamFile(n, keyLength, pageSize);
    // The RAB and entry are released even when initIsamFile fails, and the slot is freed on every
    // path, so a failed create holds nothing.
    freeRab(h);
    closeCatalogEntry(h->entry);
  }
  freeIsamHandle(n);
  // Only a successful create reopens, so keyLength_ comes from the header just written.
  return rc ? rc : open(path);
}

int TreeHarness::open(const std::string& path) {
  close();
  path_ = path;
  const int h = newHandle();
  // newHandle's negated error is turned back into a positive engine error.
  if (h < 0) return -h;
  keyLength_ = treeKeyLength(entry_);
  return 0;
}

void TreeHarness::close() {
  for (int n : handles_) closeHandle(n);
  handles_.clear();
  // After close, entry() returns null until the next open.
  entry_ = nullptr;
}

int TreeHarness::read(int handle, int mode, std::string& buf, int bufLen) {
  IsamHandle* h = record(handle);
  if (!h) return ZI_EBADHANDLE;
  // A lock left by an earlier read on this handle is dropped first.
  unlockRecord(h);
  // 32767 is the largest length the int16 field holds.
  if (bufLen < 0) bufLen = 32767;
  thread_local std::vector<uint8_t> data;
  // At least one byte keeps data() usable for bufLen 0. The search key in buf is copied in, cut to
  // the buffer: with buf "00000005" and bufLen -1, the first 8 of 32767 bytes hold the key.
  data.resize(size_t(std::max(bufLen, 1)));
  std::memcpy(data.data(), buf.data(), std::min(buf.size(), data.size()));
  h->data = data.data();
  h->length = int16_t(bufLen);
  h->opMode = int16_t(mode & ~ZI_LOCK);
  h->latchType = 1;
  int rc = 0;
  if (mode & ZI_LOCK) {
    setFlag(h->rab, RAB_LOCK_REQUESTED);
    // Only an EQ read knows its record's key before the access, so only it locks first with the
    // leading keyLength_ bytes; other locking modes just set RAB_LOCK_REQUESTED.
    if ((mode & ~ZI_LOCK) == ZI_EQ) rc = lockRecord(h, data.data(), keyLength_);
  }
  if (rc == 0) rc = isamAccess(h);
  if (rc) {
    // A failed read leaves neither a position nor a pending lock request.
    clearFlag(h->rab, RAB_POSITIONED | RAB_LOCK_REQUESTED);
    return rc;
  }
  // After the access, h->length is the count of bytes copied.
  buf.assign(reinterpret_cast<char*>(data.data()), size_t(h->length));
  return 0;
}

int TreeHarness::write(int handle, const std::string& record, int mode) {
  IsamHandle* h = this->record(handle);
  if (!h) return ZI_EBADHANDLE;
  std::vector<uint8_t> data(record.begin(), record.end());
  // ZI_SEQLOAD becomes a handle flag for this one access and is cleared whether or not it
  // succeeds.
  if (mode & ZI_SEQLOAD) h->flags |= HANDLE_SEQLOAD;
  h->data = data.data();
  h->length = int16_t(record.size());
  h->opMode = int16_t(mode & ~ZI_SEQLOAD);
  h->latchType = 2;
  const int rc = isamAccess(h);
  h->flags &= uint16_t(~HANDLE_SEQLOAD);
  if (rc) return rc;
  // The lock is released only after a successful write.
  unlockRecord(h);
  return 0;
}

int TreeHarness::del(int handle, const std::string& key) {
  IsamHandle* h = record(handle);
  if (!h) return ZI_EBADHANDLE;
  std::vector<uint8_t> data(key.begin(), key.end());
  // The key is padded with zero bytes or cut to the file's key length: "12" with keyLength 8
  // becomes "12" and six zero bytes.
  data.resize(size_t(keyLength_));
  h->data = data.data();
  h->length = int16_t(keyLength_);
  h->opMode = ZI_DELETE;
  h->latchType = 2;
  const int rc = isamAccess(h);
  if (rc) return rc;
  // After a delete the handle is no longer positioned.
  clearFlag(h->rab, RAB_POSITIONED);
  unlockRecord(h);
  return 0;
}

int TreeHarness::unlock(int handle) {
  IsamHandle* h = record(handle);
  return h ? unlockRecord(h) : ZI_EBADHANDLE;
}

}  // namespace testisam
