// The file layer under SQLite: every file of the store is reached through it, so that the
// system's reason for a failed call (a full disk, a size limit, a quota) is kept for the
// record manager's status, which SQLite's own result does not tell; and so that a
// connection that only reads a file (opened with "readonly_shm") never makes a log or a
// journal beside it, which would be its own and stop others writing the file.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "srcfs/btrv_api.h"
#include "srcfs/standin/store.h"

namespace qelmar {

// SQLite reports a write the system refused as an I/O error without keeping the system's
// reason (a file size limit, a quota), so the files are reached through a thin layer of
// its own over the default one that keeps it, per thread, for the status.
thread_local int t_failedErrno = 0;

namespace {

struct ReasonFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* realFile(sqlite3_file* f) {
    return reinterpret_cast<ReasonFile*>(f)->real;
}

int kept(int rc) {
    if (rc != SQLITE_OK) t_failedErrno = errno;
    return rc;
}

int reasonClose(sqlite3_file* f) {
    sqlite3_file* real = realFile(f);
    const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
    sqlite3_free(real);
    return rc;
}
int reasonRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return kept(realFile(f)->pMethods->xRead(realFile(f), p, n, at));
}
int reasonWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    return kept(realFile(f)->pMethods->xWrite(realFile(f), p, n, at));
}
int reasonTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return kept(realFile(f)->pMethods->xTruncate(realFile(f), size));
}
int reasonSync(sqlite3_file* f, int flags) {
    return kept(realFile(f)->pMethods->xSync(realFile(f), flags));
}
int reasonSize(sqlite3_file* f, sqlite3_int64* size) {
    return realFile(f)->pMethods->xFileSize(realFile(f), size);
}
int reasonLock(sqlite3_file* f, int level) {
    return realFile(f)->pMethods->xLock(realFile(f), level);
}
int reasonUnlock(sqlite3_file* f, int level) {
    return realFile(f)->pMethods->xUnlock(realFile(f), level);
}
int reasonReserved(sqlite3_file* f, int* out) {
    return realFile(f)->pMethods->xCheckReservedLock(realFile(f), out);
}
int reasonControl(sqlite3_file* f, int op, void* arg) {
    return realFile(f)->pMethods->xFileControl(realFile(f), op, arg);
}
int reasonSector(sqlite3_file* f) {
    return realFile(f)->pMethods->xSectorSize(realFile(f));
}
int reasonTraits(sqlite3_file* f) {
    return realFile(f)->pMethods->xDeviceCharacteristics(realFile(f));
}

int reasonShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return kept(realFile(f)->pMethods->xShmMap(realFile(f), region, size, extend, out));
}
int reasonShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return realFile(f)->pMethods->xShmLock(realFile(f), offset, n, flags);
}
void reasonShmBarrier(sqlite3_file* f) {
    realFile(f)->pMethods->xShmBarrier(realFile(f));
}
int reasonShmUnmap(sqlite3_file* f, int remove) {
    return realFile(f)->pMethods->xShmUnmap(realFile(f), remove);
}

// Version 2: the write-ahead log's shared memory; no file is mapped.
const sqlite3_io_methods kReasonMethods = {
    2, reasonClose, reasonRead, reasonWrite, reasonTruncate, reasonSync, reasonSize,
    reasonLock, reasonUnlock, reasonReserved, reasonControl, reasonSector, reasonTraits,
    reasonShmMap, reasonShmLock, reasonShmBarrier, reasonShmUnmap, nullptr, nullptr};

// A file the process has open, reached as "/proc/self/fd/N" (which the default layer
// would resolve to the name the file had, or refuse as a link): read as it stands through
// a description of its own, nothing locked, nothing written, nothing beside it looked at.
constexpr char kOwnDescription[] = "/proc/self/fd/";

struct HeldFile {
    sqlite3_file base;
    int fd;
};

int heldFd(sqlite3_file* f) {
    return reinterpret_cast<HeldFile*>(f)->fd;
}
int heldClose(sqlite3_file* f) {
    close(heldFd(f));
    return SQLITE_OK;
}
int heldRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    char* to = static_cast<char*>(p);
    int got = 0;
    while (got < n) {
        const ssize_t r = pread(heldFd(f), to + got, static_cast<size_t>(n - got), at + got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return kept(SQLITE_IOERR_READ);
        if (r == 0) break;
        got += static_cast<int>(r);
    }
    if (got == n) return SQLITE_OK;
    memset(to + got, 0, static_cast<size_t>(n - got));
    return SQLITE_IOERR_SHORT_READ;
}
int heldWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int heldTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int heldSync(sqlite3_file*, int) { return SQLITE_OK; }
int heldSize(sqlite3_file* f, sqlite3_int64* size) {
    struct stat st {};
    if (fstat(heldFd(f), &st) != 0) return kept(SQLITE_IOERR_FSTAT);
    *size = st.st_size;
    return SQLITE_OK;
}
int heldLock(sqlite3_file*, int) { return SQLITE_OK; }
int heldReserved(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
int heldControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int heldSector(sqlite3_file*) { return 4096; }
int heldTraits(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kHeldMethods = {
    1, heldClose, heldRead, heldWrite, heldTruncate, heldSync, heldSize, heldLock, heldLock,
    heldReserved, heldControl, heldSector, heldTraits, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr};

int openHeld(const char* name, sqlite3_file* f, int flags, int* out) {
    f->pMethods = nullptr;
    char* end = nullptr;
    const long n = strtol(name + sizeof kOwnDescription - 1, &end, 10);
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & SQLITE_OPEN_READONLY) == 0 ||
        end == nullptr || *end != '\0' || n < 0)
        return SQLITE_CANTOPEN;
    const int fd = fcntl(static_cast<int>(n), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return kept(SQLITE_CANTOPEN);
    reinterpret_cast<HeldFile*>(f)->fd = fd;
    f->pMethods = &kHeldMethods;
    if (out != nullptr) *out = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

// Files are opened and removed through the default layer of the moment.
int reasonOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    if (name != nullptr && strncmp(name, kOwnDescription, sizeof kOwnDescription - 1) == 0)
        return openHeld(name, f, flags, out);
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if ((flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0 && name != nullptr &&
        sqlite3_uri_boolean(name, "readonly_shm", 0))
        flags &= ~SQLITE_OPEN_CREATE;
    ReasonFile* r = reinterpret_cast<ReasonFile*>(f);
    r->base.pMethods = nullptr;
    r->real = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
    if (r->real == nullptr) return SQLITE_NOMEM;
    memset(r->real, 0, static_cast<size_t>(base->szOsFile));
    const int rc = kept(base->xOpen(base, name, r->real, flags, out));
    if (rc != SQLITE_OK) {
        if (r->real->pMethods != nullptr) r->real->pMethods->xClose(r->real);
        sqlite3_free(r->real);
        return rc;
    }
    r->base.pMethods = &kReasonMethods;
    return SQLITE_OK;
}
int reasonDelete(sqlite3_vfs*, const char* name, int syncDir) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    return kept(base->xDelete(base, name, syncDir));
}
int reasonAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    return base->xAccess(base, name, flags, out);
}

int reasonFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (strncmp(name, kOwnDescription, sizeof kOwnDescription - 1) != 0)
        return base->xFullPathname(base, name, size, out);
    if (static_cast<int>(strlen(name)) >= size) return SQLITE_CANTOPEN;
    strcpy(out, name);
    return SQLITE_OK;
}

constexpr char kReasonVfs[] = "zq-reasons";

}  // namespace

// The layer's name, registered at the first use.
const char* reasonVfs() {
    static sqlite3_vfs vfs;
    if (vfs.zName == nullptr) {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        vfs = *base;
        vfs.iVersion = std::min(base->iVersion, 2);
        vfs.szOsFile = static_cast<int>(std::max(sizeof(ReasonFile), sizeof(HeldFile)));
        vfs.pNext = nullptr;
        vfs.zName = kReasonVfs;
        vfs.xOpen = reasonOpen;
        vfs.xDelete = reasonDelete;
        vfs.xAccess = reasonAccess;
        vfs.xFullPathname = reasonFullPathname;
        sqlite3_vfs_register(&vfs, 0);
    }
    return kReasonVfs;
}

int16_t storeFailure(sqlite3* db, int rc) {
    int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    // A reader that may not write the log's index meets it while a writer rebuilds it.
    if (rc == SQLITE_READONLY_RECOVERY || rc == SQLITE_READONLY_CANTINIT) return kLogBusy;
    if ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CANTOPEN) err = t_failedErrno;
    switch (rc & 0xff) {
        case SQLITE_FULL: return B_DISK_FULL;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return B_RECORD_LOCKED;
        case SQLITE_READONLY:
        case SQLITE_PERM: return B_ACCESS_DENIED;
        case SQLITE_AUTH: return kDamaged;  // a statement through a view or trigger (guardStatements)
        case SQLITE_NOMEM: return kOutOfMemory;
        case SQLITE_CONSTRAINT: return B_DUPLICATE_KEY;
        case SQLITE_NOTADB: return B_NOT_A_BTRIEVE_FILE;
        case SQLITE_CORRUPT: return B_IO_ERROR;
        default: break;
    }
    return systemFailure(err);
}

int16_t systemFailure(int err) {
    if (err == ENOSPC || err == EFBIG || err == EDQUOT) return B_DISK_FULL;
    if (err == EACCES || err == EPERM || err == EROFS) return B_ACCESS_DENIED;
    if (err == EMFILE || err == ENFILE) return kFileTableFull;
    return B_IO_ERROR;
}

}  // namespace qelmar
