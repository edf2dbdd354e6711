// The per-process OS file table.
#include "isam/os_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "isam/engine_config.h"
#include "isam/shm_lock.h"
#include "isam/isam_handle.h"
#include "isam/zi_errors.h"
#include "platform/shm.h"

namespace zorvik::isam {
namespace {

struct OsFileEntry {
  int handle = -1;    // descriptor, -1 when closed
  int32_t state = -1; // 0 while open, -1 while closed
  int32_t refs = 0;   // this process's opens of the slot
  // Opened for reading only: the read-write open was refused (no write permission, a
  // read-only file system). Writes through the slot are refused with 131.
  std::atomic<bool> readOnly{false};
  ShmLock lock{};     // over mutex n + 3 + slot
  // Transfers under way in this process. Page transfers take no lock: pread and pwrite
  // at an offset need none, and the page latches keep two of them off one page. The
  // last close waits for this to reach 0 before the descriptor is closed, so that a
  // transfer never meets a closed, or reused, descriptor.
  std::atomic<int32_t> transfers{0};
  // A read-only shared mapping of the file, through which reads copy pages instead of
  // asking the system for them; null when the file could not be mapped. It spans twice
  // the file's size when it was made (see mappedRead); a read past it maps the grown
  // file again, and the views it replaced stay mapped, for reads that may still be
  // copying out of them, until the last close.
  std::atomic<const struct FileView*> view{nullptr};
  std::mutex viewLock;  // of this process: making views, and giving them up
  std::vector<const struct FileView*> retired;
};

struct FileView {
  const char* base;
  size_t bytes;
};

// The most a view spans, past every page a 16-bit page number can reach, and the least.
constexpr size_t kMapBytes = size_t(1) << 31;
constexpr size_t kMapLeast = size_t(64) << 20;
constexpr size_t kMapGrain = size_t(2) << 20;

size_t viewBytesFor(int64_t fileSize) {
  const size_t want = std::max(size_t(fileSize) * 2, kMapLeast);
  return std::min((want + kMapGrain - 1) / kMapGrain * kMapGrain, kMapBytes);
}

// The table never grows after start-up (a slot holds an atomic, which does not move).
std::vector<OsFileEntry> g_slots;

int sysOpen(const char* path, int flags) { return ::open(path, flags); }
int64_t sysSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

const OsFileIo kSystemIo = {sysOpen, ::pread, ::pwrite, sysSize, ::close, ::ftruncate};
const OsFileIo* g_io = &kSystemIo;

// The descriptor is read without the slot lock by osFileClose's first test and by
// osFileSize, so it is read and written atomically.
int loadHandle(OsFileEntry& e) { return std::atomic_ref<int>(e.handle).load(); }
void storeHandle(OsFileEntry& e, int fd) { std::atomic_ref<int>(e.handle).store(fd); }

bool validSlot(int slot) { return slot >= 0 && slot < static_cast<int>(g_slots.size()); }

// The namespace's file of open marks: byte i of it is held with a shared lock of the
// kernel by every process that has slot i open. -1 when it could not be opened (a file
// system without locks): then every other process's opens count as alive.
int g_marks = -1;

struct flock openMark(short type, int slot) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = slot;
  l.l_len = 1;
  return l;
}

void markSlot(int slot, short type) {
  if (g_marks < 0) return;
  struct flock mark = openMark(type, slot);
  ::fcntl(g_marks, F_OFD_SETLK, &mark);
}

// --- reads through the mapping ---
//
// A page past the end of the file, or in a file shortened behind the engine's back,
// must give the error a short read gives, and must never end the process: a copy out of
// the mapping beyond the file's last system page raises SIGBUS, which the handler turns
// into a jump back out of the copy while this thread is inside one; any other SIGBUS
// goes on to the handler that was there before (or ends the process as it would have).
// Volatile, and fenced around the copy: the compiler knows memcpy does not read it and
// would otherwise drop the store before the copy as one overwritten after it.
thread_local sigjmp_buf* volatile t_copyJump = nullptr;
struct sigaction g_previousBus {};
std::once_flag g_busOnce;
bool g_busHandled = false;

void onBus(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* jump = t_copyJump) {
    t_copyJump = nullptr;
    siglongjmp(*jump, 1);
  }
  if ((g_previousBus.sa_flags & SA_SIGINFO) && g_previousBus.sa_sigaction) {
    g_previousBus.sa_sigaction(sig, info, context);
  } else if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
    g_previousBus.sa_handler(sig);
  } else {
    // Returning runs the faulting access again, now under the default action.
    ::signal(SIGBUS, SIG_DFL);
  }
}

void installBusHandler() {
  struct sigaction action {};
  action.sa_sigaction = onBus;
  // Not blocked while it runs: the jump out of the handler does not restore the mask.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  g_busHandled = ::sigaction(SIGBUS, &action, &g_previousBus) == 0;
}

// Copies n bytes out of a mapping; false when the copy met the end of the file.
__attribute__((noinline)) bool copyOutOfMapping(void* to, const char* from, size_t n) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_copyJump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_copyJump = nullptr;
  return true;
}

const FileView* mapView(int fd, int64_t fileSize) {
  const size_t bytes = viewBytesFor(fileSize);
  void* m = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return nullptr;
  return new (std::nothrow) FileView{static_cast<const char*>(m), bytes};
}

void unmapView(const FileView* v) {
  if (!v) return;
  ::munmap(const_cast<char*>(v->base), v->bytes);
  delete v;
}

// Maps the file of a slot being opened, when reads go to the system (a test's own calls
// see every read) and the SIGBUS handler is in place.
const FileView* mapFile(int fd) {
  if (g_io != &kSystemIo) return nullptr;
  std::call_once(g_busOnce, installBusHandler);
  if (!g_busHandled) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  return mapView(fd, st.st_size);
}

// The slot's view again, spanning `need` bytes now that the file reaches that far; null
// when the file does not (a read past its end) or it cannot be mapped.
const FileView* widenView(OsFileEntry& e, int fd, uint64_t need) {
  std::lock_guard<std::mutex> lock(e.viewLock);
  const FileView* v = e.view.load();
  if (!v) return nullptr;
  if (v->bytes >= need) return v;
  struct stat st;
  if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) < need) return nullptr;
  const FileView* wider = mapView(fd, st.st_size);
  if (!wider) return nullptr;
  e.retired.push_back(v);
  e.view.store(wider);
  return wider;
}

// At the last close, when no transfer is under way.
void unmapFile(OsFileEntry& e) {
  std::lock_guard<std::mutex> lock(e.viewLock);
  unmapView(e.view.exchange(nullptr));
  for (const FileView* v : e.retired) unmapView(v);
  e.retired.clear();
}

}  // namespace

const OsFileIo& osFileIo() { return *g_io; }
void setOsFileIo(const OsFileIo* io) { g_io = io ? io : &kSystemIo; }

int mapSystemError(int code) {
  switch (code) {
    case ENOENT: case ENOTDIR: case ENXIO: case ENODEV: case ENOMEDIUM: case ELOOP:
    case ENAMETOOLONG: case ETXTBSY:
      return ZI_ENOFILE;
    case EMFILE: case ENFILE:
      return ZI_ENFILE;
    case EACCES: case EPERM: case EROFS: case EISDIR:
      return ZI_EACCESS;
    case ENOMEM:
      return ZI_ENOMEM;
    case EAGAIN: case EDEADLK:
      return ZI_EINUSE;
    default:
      return ZI_ESYSTEM;
  }
}

void resetOsFileTable() {
  for (OsFileEntry& e : g_slots) {
    unmapFile(e);
    if (e.handle >= 0) g_io->close(e.handle);
  }
  g_slots.clear();
  if (g_marks >= 0) ::close(g_marks);
  g_marks = -1;
}

int initOsFileTable() {
  int n = getMaxFiles();
  if (n <= 0) return -1;
  resetOsFileTable();
  try {
    std::vector<OsFileEntry> slots(n);
    g_slots.swap(slots);
  } catch (...) {
    return ZI_ENOMEM;
  }
  int first = createShmMutexes(n);
  if (first != n + 3) {
    g_slots.clear();
    return -1;
  }
  for (int i = 0; i < n; ++i) shmLockInit(&g_slots[i].lock, first + i);
  // Best effort: without it only the test for the opens of ended processes is lost.
  if (platform::openNamespaceLockFile("opens", g_marks) != 0) g_marks = -1;
  return 0;
}

namespace {

// Opens a data file without ever waiting: an open of a FIFO waits for its other end,
// and one of a device may wait for the device, for good, and with the slot lock held.
// So the open does not block, and what it opened must be a regular file, else it is
// closed again and *notRegular set (a truncating open of such a thing truncates
// nothing). A regular file's descriptor goes back to blocking transfers. -1 and errno
// when the open fails; a file another program holds a lease on answers EWOULDBLOCK (in
// use) at once instead of waiting for the lease to be given up.
int openRegularFile(const char* path, int flags, bool* notRegular) {
  *notRegular = false;
  const int fd = g_io->open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int error = errno;
    g_io->close(fd);
    errno = error;
    *notRegular = known;
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int osFileOpen(int slot, const char* path, int mode) {
  if (!validSlot(slot)) return ZI_EARG;
  OsFileEntry& e = g_slots[slot];
  if (!shmLockAcquire(&e.lock, 1)) return ZI_EINTERNAL;
  int result = 0;
  if (e.handle < 0) {
    bool truncate = (mode & ZI_OPEN_TRUNC) != 0;
    bool notRegular = false;
    int fd = openRegularFile(path, O_RDWR | (truncate ? O_TRUNC : 0), &notRegular);
    bool readOnly = false;
    // A file the user may only read (a read-only copy, a read-only mount) is opened for
    // reading: what only reads works, and every write is refused. A new or truncated
    // file needs writing from the start.
    if (fd < 0 && !notRegular && (errno == EACCES || errno == EPERM || errno == EROFS) &&
        !(mode & (ZI_OPEN_TRUNC | ZI_OPEN_NEW))) {
      const int refused = errno;
      fd = openRegularFile(path, O_RDONLY, &notRegular);
      if (fd < 0 && !notRegular) errno = refused;
      readOnly = fd >= 0;
    }
    if (notRegular) {
      // A FIFO or a device holds no data file: refused as a folder is.
      result = ZI_EACCESS;
    } else if (fd < 0) {
      result = mapSystemError(errno);
    } else {
      markSlot(slot, F_RDLCK);
      e.view.store(mapFile(fd));
      e.readOnly.store(readOnly);
      storeHandle(e, fd);
      e.refs = 1;
      e.state = 0;
      if (truncate && g_io->size(fd) != 0) isamReportError(kEventTruncatedFileHasData, -1);
    }
  } else {
    ++e.refs;
  }
  shmLockRelease(&e.lock);
  return result;
}

void osFileClose(int slot) {
  if (!validSlot(slot)) {
    isamReportError(kEventSlotOutOfRange, -1);
    return;
  }
  OsFileEntry& e = g_slots[slot];
  if (loadHandle(e) < 0) return;
  if (!shmLockAcquire(&e.lock, 1)) return;  // the file stays open
  if (e.handle < 0) {
    isamReportError(kEventSlotHoldsNoHandle, -1);
  } else if (--e.refs <= 0) {
    const int fd = e.handle;
    // New transfers see -1 from here on; those that read the descriptor before are let
    // finish first.
    storeHandle(e, -1);
    while (e.transfers.load() != 0) std::this_thread::yield();
    unmapFile(e);
    g_io->close(fd);
    markSlot(slot, F_UNLCK);
    e.readOnly.store(false);
    e.refs = 0;
    e.state = -1;
  }
  shmLockRelease(&e.lock);
}

int64_t osFileSize(int slot) {
  int fd = validSlot(slot) ? loadHandle(g_slots[slot]) : -1;
  return fd < 0 ? -1 : g_io->size(fd);
}

int32_t osFileRefs(int slot) { return validSlot(slot) ? g_slots[slot].refs : 0; }

bool osFileReadOnly(int slot) { return validSlot(slot) && g_slots[slot].readOnly.load(std::memory_order_relaxed); }

namespace {

// Runs use(fd) on the slot's descriptor, counted as a transfer under way, so that the
// last close waits for it: use's result, 112 for a bad slot, 102 when it is not open.
template <typename Use>
int onDescriptor(int slot, Use use) {
  if (!validSlot(slot)) return ZI_EARG;
  OsFileEntry& e = g_slots[slot];
  // Counted before the descriptor is read, so a close either sees this transfer or has
  // already hidden the descriptor from it (both sides are sequentially consistent).
  e.transfers.fetch_add(1);
  const int fd = loadHandle(e);
  const int result = fd < 0 ? ZI_ENOTOPEN : use(fd);
  e.transfers.fetch_sub(1);
  return result;
}

// One whole transfer through a slot: pread or pwrite until count bytes have moved.
// `moved` (when given) gets the bytes that moved, also when the transfer fails.
template <typename Transfer>
int transfer(int slot, int64_t offset, int32_t count, int shortError, Transfer move,
             int32_t* movedOut = nullptr) {
  if (movedOut) *movedOut = 0;
  return onDescriptor(slot, [&](int fd) -> int {
    if (offset < 0 || count < 0) return ZI_ESEEK;
    int64_t done = 0;
    while (done < count) {
      ssize_t moved = move(fd, done, count - done, offset + done);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) break;
      done += moved;
      if (movedOut) *movedOut = int32_t(done);
    }
    return done < count ? shortError : 0;
  });
}

}  // namespace


int osFileTruncate(int slot, int64_t size) {
  if (osFileReadOnly(slot)) return ZI_EACCESS;
  return onDescriptor(slot, [size](int fd) {
    while (g_io->truncate(fd, static_cast<off_t>(size)) != 0)
      if (errno != EINTR) return int(ZI_EWRITE);
    return 0;
  });
}

int osFileIdentity(int slot, uint64_t* device, uint64_t* inode) {
  const int fd = validSlot(slot) ? loadHandle(g_slots[slot]) : -1;
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  *device = uint64_t(st.st_dev);
  *inode = uint64_t(st.st_ino);
  return 0;
}

bool osFileOpenElsewhere(int slot) {
  if (!validSlot(slot) || g_marks < 0) return true;
  struct flock probe = openMark(F_WRLCK, slot);
  // A failing probe cannot tell: the other opens count as alive.
  if (::fcntl(g_marks, F_OFD_GETLK, &probe) != 0) return true;
  return probe.l_type != F_UNLCK;
}

namespace {

// A read through the slot's mapping, inside a transfer: 0 when the bytes were copied and
// the file still reaches past them, 103 when not, -1 when the mapping cannot serve it.
// Bytes past the end of the file in its last system page read as zeros, without a
// SIGBUS. So when the last byte copied is zero, the file's size is asked for after the
// copy, and a file shortened meanwhile fails the read as a short read does; a last byte
// that is not zero lies inside the file, and so does every byte before it.
int mappedRead(OsFileEntry& e, int fd, int64_t offset, char* p, int32_t count) {
  const FileView* v = e.view.load();
  const uint64_t end = uint64_t(offset) + uint64_t(count);
  if (!v || offset < 0 || count <= 0 || end > kMapBytes) return -1;
  if (end > v->bytes && !(v = widenView(e, fd, end))) return -1;
  if (!copyOutOfMapping(p, v->base + offset, size_t(count))) return ZI_EREAD;
  if (p[count - 1] != 0) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size >= offset + count ? 0 : ZI_EREAD;
}

}  // namespace

int osFileRead(int slot, int64_t offset, void* buffer, int32_t count) {
  char* p = static_cast<char*>(buffer);
  // While a test's own calls are in place, every read goes to them.
  if (g_io == &kSystemIo && validSlot(slot) && g_slots[slot].view.load(std::memory_order_relaxed)) {
    OsFileEntry& e = g_slots[slot];
    const int r = onDescriptor(slot, [&](int fd) { return mappedRead(e, fd, offset, p, count); });
    if (r >= 0) return r;
  }
  return transfer(slot, offset, count, ZI_EREAD, [p](int fd, int64_t done, size_t n, off_t at) {
    return g_io->pread(fd, p + done, n, at);
  });
}

int osFileWrite(int slot, int64_t offset, const void* buffer, int32_t count, int32_t* written) {
  if (written) *written = 0;
  if (osFileReadOnly(slot)) return ZI_EACCESS;
  const char* p = static_cast<const char*>(buffer);
  return transfer(
      slot, offset, count, ZI_EWRITE,
      [p](int fd, int64_t done, size_t n, off_t at) { return g_io->pwrite(fd, p + done, n, at); },
      written);
}

}  // namespace zorvik::isam
