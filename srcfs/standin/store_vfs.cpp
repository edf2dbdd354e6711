// The file layer under SQLite: every file of the store is reached through it, so that the
// system's reason for a failed call (a full disk, a size limit, a quota) is kept for the
// record manager's status, which SQLite's own result does not tell; and so that SQLite
// reads a file through nothing but its own rollback journal:
//   - A log ("-wal") beside a file is never found: a file is read and written in the
//     rollback journal's mode, whatever lies beside it. Only the take-in of a file an
//     earlier build left in the log's mode (t_takeIn) sees its log.
//   - A file whose header names the log's mode is read as in the rollback journal's mode
//     (bytes 18 and 19 read 1), so that SQLite never makes a log for it; its first change
//     writes it so.
//   - Each journal this layer makes names its file (its inode, its birth time where the
//     file system keeps one, and its identity) in bytes of the journal's header that
//     SQLite leaves unused (and keeps when a commit clears the header). The birth time
//     tells a copy put in the file's place (a backup restored) from the file, even when
//     it gets the same inode and holds the same identity. Not its device: a journal lies
//     in its file's folder, and a file system mounted again (after the machine stopped)
//     may give the file another device number, where its journal must still be played
//     back. A journal beside a file that names another file, or none, is taken for an
//     empty one: it is never played into the file, and a writer's next journal takes its
//     place. A journal is removed only while it names its file, or while it is empty (its
//     header's write failed) and its file's name leads to the file.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include "srcfs/btrv_api.h"
#include "srcfs/standin/store.h"

namespace qelmar {

// SQLite reports a write the system refused as an I/O error without keeping the system's
// reason (a file size limit, a quota), so the files are reached through a thin layer of
// its own over the default one that keeps it, per thread, for the status.
thread_local int t_failedErrno = 0;
thread_local bool t_takeIn = false;

namespace {

enum class Kind { Database, Journal, Other };

// What a journal's header says of its file, from byte kTagAt on (SQLite's header takes 28
// bytes and fills the rest of its sector with zeros).
constexpr int kTagAt = 32;
constexpr char kTagMagic[8] = {'z', 'q', 'j', 'o', 'u', 'r', 'n', '1'};
constexpr int kTagSize = 8 + 8 + 8 + 4 + 4;

struct ReasonFile {
    sqlite3_file base;
    sqlite3_file* real;
    Kind kind;
    bool restView;     // a database read as in the rollback journal's mode
    bool foreign;      // a journal that is not its file's: read as empty, never written
    ino_t ino;         // database: the file opened
    int64_t bornSec;   // database: its birth time, 0 where the file system keeps none
    uint32_t bornNsec;
    uint32_t identity;  // database: its identity when opened
    char tag[kTagSize];  // journal: what its header says of its file
    std::string* name;   // journal: its name
};

ReasonFile* reasonOf(sqlite3_file* f) {
    return reinterpret_cast<ReasonFile*>(f);
}
sqlite3_file* realFile(sqlite3_file* f) {
    return reasonOf(f)->real;
}

int kept(int rc) {
    if (rc != SQLITE_OK) t_failedErrno = errno;
    return rc;
}

bool endsWith(const char* name, const char* suffix) {
    const size_t n = strlen(name);
    const size_t k = strlen(suffix);
    return n >= k && strcmp(name + n - k, suffix) == 0;
}

void put64(char* to, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) to[i] = static_cast<char>(v & 0xff);
}

// The tag of a journal of the database `db`.
void tagOf(const ReasonFile* db, char* tag) {
    memcpy(tag, kTagMagic, sizeof kTagMagic);
    put64(tag + 8, static_cast<uint64_t>(db->ino));
    put64(tag + 16, static_cast<uint64_t>(db->bornSec));
    for (int i = 0; i < 4; ++i) {
        tag[24 + i] = static_cast<char>(db->bornNsec >> (24 - 8 * i));
        tag[28 + i] = static_cast<char>(db->identity >> (24 - 8 * i));
    }
}

int reasonClose(sqlite3_file* f) {
    ReasonFile* r = reasonOf(f);
    sqlite3_file* real = r->real;
    const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
    sqlite3_free(real);
    delete r->name;
    r->name = nullptr;
    return rc;
}
int reasonRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    ReasonFile* r = reasonOf(f);
    const int rc = kept(r->real->pMethods->xRead(r->real, p, n, at));
    // Bytes 18 and 19 of a database's header: the log's mode (2) reads as the rollback
    // journal's (1).
    if (r->restView && (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) && at <= 18 &&
        at + n >= 20) {
        unsigned char* v = static_cast<unsigned char*>(p) + (18 - at);
        if (v[0] == 2 && v[1] == 2) v[0] = v[1] = 1;
    }
    return rc;
}
int reasonWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    ReasonFile* r = reasonOf(f);
    if (r->kind == Kind::Journal && at == 0 && n >= kTagAt + kTagSize) {
        // A journal's header: it names its file.
        std::string header(static_cast<const char*>(p), static_cast<size_t>(n));
        memcpy(header.data() + kTagAt, r->tag, kTagSize);
        return kept(r->real->pMethods->xWrite(r->real, header.data(), n, at));
    }
    return kept(r->real->pMethods->xWrite(r->real, p, n, at));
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

// The log's shared memory: used by the take-in of an earlier build's log only.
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

// The database file a journal's name belongs to, when it is one of this layer's.
ReasonFile* databaseOf(sqlite3_filename journal) {
    sqlite3_file* db = sqlite3_database_file_object(journal);
    if (db == nullptr || db->pMethods != &kReasonMethods) return nullptr;
    ReasonFile* r = reasonOf(db);
    return r->kind == Kind::Database ? r : nullptr;
}

// After the database's own open: what file it is. The name must still lead to the file
// opened; SQLite tells whether it does.
void noteDatabase(ReasonFile* r, const char* name) {
    struct stat before {};
    struct statx after {};
    int moved = 1;
    if (stat(name, &before) == 0 &&
        r->real->pMethods->xFileControl(r->real, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved == 0 &&
        statx(AT_FDCWD, name, AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &after) == 0 &&
        makedev(after.stx_dev_major, after.stx_dev_minor) == before.st_dev &&
        after.stx_ino == before.st_ino) {
        r->ino = before.st_ino;
        if ((after.stx_mask & STATX_BTIME) != 0) {
            r->bornSec = after.stx_btime.tv_sec;
            r->bornNsec = after.stx_btime.tv_nsec;
        }
    }
    unsigned char b[4] = {};
    if (r->real->pMethods->xRead(r->real, b, 4, 60) == SQLITE_OK)
        r->identity = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                      static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Whether the file at `name` is a journal whose header names the database `db`.
bool namesDatabase(const char* name, const ReasonFile* db) {
    if (db == nullptr || db->ino == 0) return false;
    char tag[kTagSize];
    tagOf(db, tag);
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    char header[kTagAt + kTagSize] = {};
    struct stat st {};
    const bool named = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                       memcmp(header + kTagAt, tag, kTagSize) == 0;
    close(fd);
    return named;
}

// Whether a journal just opened to be written is empty, or its file's own (its header, kept
// from its last commit, names the file).
bool ownJournal(ReasonFile* r) {
    sqlite3_int64 size = 0;
    if (r->real->pMethods->xFileSize(r->real, &size) != SQLITE_OK) return false;
    if (size == 0) return true;
    char header[kTagAt + kTagSize] = {};
    return r->real->pMethods->xRead(r->real, header, sizeof header, 0) == SQLITE_OK &&
           memcmp(header + kTagAt, r->tag, kTagSize) == 0;
}

// A journal that is not its file's own: it reads as an empty file and takes nothing.
int foreignClose(sqlite3_file* f) {
    ReasonFile* r = reasonOf(f);
    delete r->name;
    r->name = nullptr;
    return SQLITE_OK;
}
int foreignRead(sqlite3_file*, void* p, int n, sqlite3_int64) {
    memset(p, 0, static_cast<size_t>(n));
    return SQLITE_IOERR_SHORT_READ;
}
int foreignWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_IOERR_WRITE; }
int foreignTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_OK; }
int foreignSync(sqlite3_file*, int) { return SQLITE_OK; }
int foreignSize(sqlite3_file*, sqlite3_int64* size) {
    *size = 0;
    return SQLITE_OK;
}
int foreignLock(sqlite3_file*, int) { return SQLITE_OK; }
int foreignReserved(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
int foreignControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int foreignSector(sqlite3_file*) { return 4096; }
int foreignTraits(sqlite3_file*) { return 0; }

const sqlite3_io_methods kForeignMethods = {
    1, foreignClose, foreignRead, foreignWrite, foreignTruncate, foreignSync, foreignSize,
    foreignLock, foreignLock, foreignReserved, foreignControl, foreignSector, foreignTraits,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Opens a journal found beside the database `db` (to see whether it is hot, or to play it
// back): the journal itself when its header names that file, else an empty one.
int openFoundJournal(sqlite3_vfs* base, sqlite3_filename name, ReasonFile* r, ReasonFile* db,
                     int flags, int* out) {
    if (db != nullptr && db->ino != 0) {
        tagOf(db, r->tag);
        const int rc = kept(base->xOpen(base, name, r->real, flags, out));
        char header[kTagAt + kTagSize] = {};
        if (rc == SQLITE_OK &&
            r->real->pMethods->xRead(r->real, header, sizeof header, 0) == SQLITE_OK &&
            memcmp(header + kTagAt, r->tag, kTagSize) == 0) {
            r->base.pMethods = &kReasonMethods;
            return SQLITE_OK;
        }
        if (r->real->pMethods != nullptr) r->real->pMethods->xClose(r->real);
        // One that is there but cannot be opened is taken for hot, as SQLite takes it: a
        // writer then fails to play it back, a reader finds the file busy.
        struct stat there {};
        if (rc != SQLITE_OK && lstat(name, &there) == 0) {
            sqlite3_free(r->real);
            r->real = nullptr;
            delete r->name;
            r->name = nullptr;
            return rc;
        }
    }
    sqlite3_free(r->real);
    r->real = nullptr;
    r->foreign = true;
    if (out != nullptr) *out = flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_READONLY);
    r->base.pMethods = &kForeignMethods;
    return SQLITE_OK;
}

// Files are opened and removed through the default layer of the moment.
int reasonOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    ReasonFile* r = reasonOf(f);
    r->base.pMethods = nullptr;
    r->real = nullptr;
    r->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0       ? Kind::Database
              : (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 ? Kind::Journal
                                                        : Kind::Other;
    r->restView = false;
    r->foreign = false;
    r->ino = 0;
    r->bornSec = 0;
    r->bornNsec = 0;
    r->identity = 0;
    r->name = nullptr;
    memset(r->tag, 0, sizeof r->tag);
    // No log but an earlier build's, and that only for its take-in; no super-journal (this
    // store never writes one): names a file holds are never followed.
    if (((flags & SQLITE_OPEN_WAL) != 0 && !t_takeIn) || (flags & SQLITE_OPEN_SUPER_JOURNAL) != 0)
        return SQLITE_CANTOPEN;
    ReasonFile* db = nullptr;
    const bool making = (flags & SQLITE_OPEN_CREATE) != 0;
    if (r->kind == Kind::Journal) {
        if (name == nullptr) return SQLITE_CANTOPEN;
        db = databaseOf(name);
        r->name = new (std::nothrow) std::string(name);
        if (r->name == nullptr) return SQLITE_NOMEM;
        if (making) {
            // A journal is made for a file that is still where its name leads.
            if (db == nullptr || db->ino == 0) {
                delete r->name;
                r->name = nullptr;
                return SQLITE_CANTOPEN;
            }
            tagOf(db, r->tag);
        }
    }
    r->real = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
    if (r->real == nullptr) {
        delete r->name;
        r->name = nullptr;
        return SQLITE_NOMEM;
    }
    memset(r->real, 0, static_cast<size_t>(base->szOsFile));
    if (r->kind == Kind::Journal && !making) return openFoundJournal(base, name, r, db, flags, out);
    int rc = kept(base->xOpen(base, name, r->real, flags, out));
    if (rc == SQLITE_OK && r->kind == Kind::Journal && !ownJournal(r)) {
        // Not the file's own journal (which is written again, kept from its last commit):
        // it goes, and the journal is made anew. SQLite writes a journal only while it holds
        // the file's reserved lock, after a journal its file's own writer left was played
        // back: what is there is another file's, or none's.
        r->real->pMethods->xClose(r->real);
        memset(r->real, 0, static_cast<size_t>(base->szOsFile));
        struct stat st {};
        if (lstat(name, &st) == 0 && unlink(name) != 0 && errno != ENOENT) {
            t_failedErrno = errno;
            rc = SQLITE_CANTOPEN;
        } else {
            rc = kept(base->xOpen(base, name, r->real, flags | SQLITE_OPEN_EXCLUSIVE, out));
        }
    }
    if (rc != SQLITE_OK) {
        if (r->real->pMethods != nullptr) r->real->pMethods->xClose(r->real);
        sqlite3_free(r->real);
        r->real = nullptr;
        delete r->name;
        r->name = nullptr;
        return rc;
    }
    r->base.pMethods = &kReasonMethods;
    if (r->kind == Kind::Database && name != nullptr) {
        noteDatabase(r, name);
        r->restView = !t_takeIn;
    }
    return SQLITE_OK;
}

// Whether the file at `name` is an empty journal beside the database `db` while the
// database's name still leads to it: one whose first write failed (a full disk), which
// names no file and holds nothing to play back. SQLite removes a journal only while it
// holds the file's reserved lock, so no other writer of the file is making one then.
bool emptyBeside(const char* name, ReasonFile* db) {
    if (db == nullptr || db->ino == 0) return false;
    int moved = 1;
    struct stat st {};
    return db->real->pMethods->xFileControl(db->real, SQLITE_FCNTL_HAS_MOVED, &moved) ==
               SQLITE_OK &&
           moved == 0 && lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

int reasonDelete(sqlite3_vfs*, const char* name, int syncDir) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    // A journal goes only while it names its file (SQLite names a journal it removes by
    // its file's name for it, which leads back to the file), or is an empty one of its.
    if (endsWith(name, "-journal")) {
        ReasonFile* db = databaseOf(name);
        if (!namesDatabase(name, db) && !emptyBeside(name, db)) return SQLITE_OK;
    }
    return kept(base->xDelete(base, name, syncDir));
}
int reasonAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    // A log is never found beside a file but by the take-in of an earlier build's.
    if (!t_takeIn && endsWith(name, "-wal")) {
        *out = 0;
        return SQLITE_OK;
    }
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    return base->xAccess(base, name, flags, out);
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
        vfs.szOsFile = static_cast<int>(sizeof(ReasonFile));
        vfs.pNext = nullptr;
        vfs.zName = kReasonVfs;
        vfs.xOpen = reasonOpen;
        vfs.xDelete = reasonDelete;
        vfs.xAccess = reasonAccess;
        sqlite3_vfs_register(&vfs, 0);
    }
    return kReasonVfs;
}

int16_t storeFailure(sqlite3* db, int rc) {
    int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    // A user who may only read meets a journal a killed writer left: a writer plays it
    // back at its next read, and the file is busy till then.
    if (rc == SQLITE_READONLY_ROLLBACK) return kNeedsWriter;
    // A file renamed over or removed takes no change: its journal would be another file's.
    if (rc == SQLITE_READONLY_DBMOVED) return B_IO_ERROR;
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
