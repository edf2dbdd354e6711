// The file layer under SQLite. Every file of the store is reached through it, for what
// SQLite's own layer does not do:
//   - The system's reason for a failed call (a full disk, a size limit, a quota) is kept,
//     per thread, for the record manager's status: SQLite reports such a failure as an I/O
//     error and keeps no reason.
//   - SQLite reads a file through nothing but its rollback journal. A log ("-wal") beside a
//     file is never found: only the take-in of a file an earlier build left in the log's
//     mode (t_takeIn) sees its log. A header that names the log's mode reads as naming the
//     rollback journal's (bytes 18 and 19 read 1), so that SQLite never makes a log for the
//     file; its first change writes it so.
//   - A journal is paired with the state of the file it was written for, not with the
//     place of the file (below, "a journal and the state of its file"). It is played back
//     into that state wherever the file lies, and into no other; one beside a file that is
//     not the file's own is removed by the next user who may write the file, under the
//     lock SQLite takes to play a journal back.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "srcfs/standin/store.h"

namespace qelmar {

thread_local int t_failedErrno = 0;
thread_local bool t_takeIn = false;

namespace {

enum class Kind { Database, Journal, Other };

struct ReasonFile {
    sqlite3_file base;
    sqlite3_file* real;  // none for a journal read as empty
    Kind kind;
    bool restView;   // database: a header naming the log's mode reads as the journal's
    bool readOnly;   // database: opened for reading only
    int lock;        // database: the lock SQLite holds on the file through it
    int refusal;     // journal read as empty: the reason its writes fail with
    ReasonFile* db;  // journal: the database's file it belongs to by name
};

ReasonFile* reasonOf(sqlite3_file* f) {
    return reinterpret_cast<ReasonFile*>(f);
}
sqlite3_file* realFile(sqlite3_file* f) {
    return reasonOf(f)->real;
}

// A failed call keeps its reason.
int kept(int rc) {
    if (rc != SQLITE_OK) t_failedErrno = errno;
    return rc;
}
// A call that fails with `err` as its reason (0 where this layer refuses it itself).
int failed(int rc, int err) {
    t_failedErrno = err;
    return rc;
}

bool endsWith(const char* name, const char* suffix) {
    const size_t n = strlen(name);
    const size_t k = strlen(suffix);
    return n >= k && strcmp(name + n - k, suffix) == 0;
}

// Whether the database's name still leads to its file (not renamed over, nor removed).
bool unmoved(const ReasonFile* db) {
    int moved = 1;
    return db->real->pMethods->xFileControl(db->real, SQLITE_FCNTL_HAS_MOVED, &moved) ==
               SQLITE_OK &&
           moved == 0;
}

// --- a journal and the state of its file -----------------------------------------------
//
// Each journal this layer writes names, in bytes of its header that SQLite leaves unused
// (and keeps when a commit clears the header), the state of the file it was written for:
// the file's identity, and SQLite's change counter of the file as it stood when the
// journal's transaction began. SQLite writes the header before any page of the file, and
// the transaction writes the counter one higher with the file's first page, so until the
// transaction ends the file holds that value or one more. A journal belongs to a file whose
// identity is its own and whose counter is that value or one more, wherever the file lies:
// a copy taken with its journal (cp -a, tar, in the same folder or another) is played back
// as the file would be. A backup put in the file's place (copied over it, or as a new file)
// holds an earlier state, with a lower counter, and is read as it is; a backup of exactly
// the state the transaction began from matches, and the play-back leaves it as it was.

constexpr int kTagAt = 32;  // SQLite's header takes 28 bytes, zeros fill its sector
constexpr char kTagMagic[8] = {'z', 'q', 'j', 'o', 'u', 'r', 'n', '2'};
// A journal of the build before names its file by inode, birth time and identity; one its
// killed writer left is played back by that rule.
constexpr char kInodeTagMagic[8] = {'z', 'q', 'j', 'o', 'u', 'r', 'n', '1'};
constexpr int kJournalHead = kTagAt + 32;  // what is read of a journal's header

struct State {
    uint32_t identity = 0;
    uint32_t counter = 0;
};

// The state the database's file is in, from its header: SQLITE_OK, or the read's result
// with its reason kept.
int stateOf(const ReasonFile* db, State* state) {
    unsigned char header[kHeaderRead];
    const int rc = db->real->pMethods->xRead(db->real, header, sizeof header, 0);
    if (rc != SQLITE_OK) return failed(rc, rc == SQLITE_IOERR_SHORT_READ ? 0 : errno);
    state->identity = headerWord(header, kIdentityAt);
    state->counter = headerWord(header, kChangeCounterAt);
    return SQLITE_OK;
}

void put32(unsigned char* to, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) to[i] = static_cast<unsigned char>(v & 0xff);
}

uint64_t get64(const unsigned char* from) {
    return static_cast<uint64_t>(headerWord(from, 0)) << 32 | headerWord(from, 4);
}

// The tag of the build before: the file at the journal's name, by inode, birth time (0
// where the file system keeps none) and identity.
bool namesByInode(const unsigned char* tag, uint32_t identity, const char* journal) {
    const size_t n = strlen(journal);
    constexpr size_t k = sizeof "-journal" - 1;
    if (n <= k) return false;
    const std::string file(journal, n - k);
    struct statx st {};
    if (statx(AT_FDCWD, file.c_str(), AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &st) != 0)
        return false;
    const bool born = (st.stx_mask & STATX_BTIME) != 0;
    return get64(tag + 8) == st.stx_ino &&
           get64(tag + 16) == (born ? static_cast<uint64_t>(st.stx_btime.tv_sec) : 0) &&
           headerWord(tag, 24) == (born ? st.stx_btime.tv_nsec : 0) &&
           headerWord(tag, 28) == identity;
}

// Whether the journal named `journal`, whose header starts with `head` (kJournalHead
// bytes), was written for the state the database's file is in now.
bool belongs(const unsigned char* head, const ReasonFile* db, const char* journal) {
    const unsigned char* tag = head + kTagAt;
    State now;
    if (stateOf(db, &now) != SQLITE_OK) return false;
    if (memcmp(tag, kTagMagic, sizeof kTagMagic) == 0)
        return headerWord(tag, 8) == now.identity && now.counter - headerWord(tag, 12) <= 1;
    if (memcmp(tag, kInodeTagMagic, sizeof kInodeTagMagic) == 0)
        return namesByInode(tag, now.identity, journal);
    return false;
}

// Writes a journal's header with the state of its file in it.
int writeHeader(ReasonFile* r, const void* p, int n) {
    State now;
    if (stateOf(r->db, &now) != SQLITE_OK) return SQLITE_IOERR_WRITE;
    std::string header(static_cast<const char*>(p), static_cast<size_t>(n));
    unsigned char* tag = reinterpret_cast<unsigned char*>(header.data()) + kTagAt;
    memcpy(tag, kTagMagic, sizeof kTagMagic);
    put32(tag + 8, now.identity);
    put32(tag + 12, now.counter);
    return kept(r->real->pMethods->xWrite(r->real, header.data(), n, 0));
}

// --- the files through the layer -------------------------------------------------------

int reasonClose(sqlite3_file* f) {
    sqlite3_file* real = realFile(f);
    const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
    sqlite3_free(real);
    return rc;
}
int reasonRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    ReasonFile* r = reasonOf(f);
    const int rc = kept(r->real->pMethods->xRead(r->real, p, n, at));
    if (r->restView && (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) && at <= kModeAt &&
        at + n >= kModeAt + 2) {
        unsigned char* mode = static_cast<unsigned char*>(p) + (kModeAt - at);
        if (headerMode(mode) == HeaderMode::Log) mode[0] = mode[1] = 1;
    }
    return rc;
}
int reasonWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    ReasonFile* r = reasonOf(f);
    if (r->kind == Kind::Journal && at == 0 && n >= kJournalHead) return writeHeader(r, p, n);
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
    ReasonFile* r = reasonOf(f);
    const int rc = r->real->pMethods->xLock(r->real, level);
    if (rc == SQLITE_OK) r->lock = std::max(r->lock, level);
    return rc;
}
int reasonUnlock(sqlite3_file* f, int level) {
    ReasonFile* r = reasonOf(f);
    r->lock = std::min(r->lock, level);  // a failed unlock may have let go of it too
    return r->real->pMethods->xUnlock(r->real, level);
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

// A journal read as an empty file: it holds nothing to play back, and takes nothing.
int emptyClose(sqlite3_file*) { return SQLITE_OK; }
int emptyRead(sqlite3_file*, void* p, int n, sqlite3_int64) {
    memset(p, 0, static_cast<size_t>(n));
    return SQLITE_IOERR_SHORT_READ;
}
int emptyWrite(sqlite3_file* f, const void*, int, sqlite3_int64) {
    return failed(SQLITE_IOERR_WRITE, reasonOf(f)->refusal);
}
int emptyTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_OK; }
int emptySync(sqlite3_file*, int) { return SQLITE_OK; }
int emptySize(sqlite3_file*, sqlite3_int64* size) {
    *size = 0;
    return SQLITE_OK;
}
int emptyLock(sqlite3_file*, int) { return SQLITE_OK; }
int emptyReserved(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
int emptyControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int emptySector(sqlite3_file*) { return 4096; }
int emptyTraits(sqlite3_file*) { return 0; }

const sqlite3_io_methods kEmptyMethods = {
    1, emptyClose, emptyRead, emptyWrite, emptyTruncate, emptySync, emptySize,
    emptyLock, emptyLock, emptyReserved, emptyControl, emptySector, emptyTraits,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The database's file a journal's name belongs to, when it is one of this layer's.
ReasonFile* databaseOf(sqlite3_filename journal) {
    sqlite3_file* db = sqlite3_database_file_object(journal);
    if (db == nullptr || db->pMethods != &kReasonMethods) return nullptr;
    ReasonFile* r = reasonOf(db);
    return r->kind == Kind::Database ? r : nullptr;
}

// --- opening journals ------------------------------------------------------------------

// Gives the journal being opened as an empty one; its writes fail with `refusal`.
int readAsEmpty(ReasonFile* r, int flags, int* out, int refusal) {
    if (r->real->pMethods != nullptr) r->real->pMethods->xClose(r->real);
    sqlite3_free(r->real);
    r->real = nullptr;
    r->refusal = refusal;
    if (out != nullptr) *out = flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_READONLY);
    r->base.pMethods = &kEmptyMethods;
    return SQLITE_OK;
}

// Removes what lies at the journal's name and makes an empty journal there in its place.
int makeAnew(sqlite3_vfs* base, sqlite3_filename name, ReasonFile* r, int flags, int* out) {
    if (r->real->pMethods != nullptr) r->real->pMethods->xClose(r->real);
    memset(r->real, 0, static_cast<size_t>(base->szOsFile));
    if (unlink(name) != 0 && errno != ENOENT) return failed(SQLITE_CANTOPEN, errno);
    return kept(base->xOpen(base, name, r->real,
                            flags | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE, out));
}

// A journal opened to be written (SQLite does so under the file's reserved lock, once a
// journal its file's killed writer left was played back): the one there serves again when
// it is empty or the file's own, kept from the writer's last transaction (its header
// cleared); another file's, or one not of this layer's, is made anew.
int openToWrite(sqlite3_vfs* base, sqlite3_filename name, ReasonFile* r, int flags, int* out) {
    const int rc = kept(base->xOpen(base, name, r->real, flags, out));
    if (rc != SQLITE_OK) return rc;
    sqlite3_int64 size = 0;
    unsigned char head[kJournalHead] = {};
    if (r->real->pMethods->xFileSize(r->real, &size) == SQLITE_OK &&
        (size == 0 || (r->real->pMethods->xRead(r->real, head, sizeof head, 0) == SQLITE_OK &&
                       belongs(head, r->db, name))))
        return SQLITE_OK;
    return makeAnew(base, name, r, flags, out);
}

// A journal found beside a file, opened to see whether it is hot and then, under the
// file's exclusive lock, to play it back. One with its header cleared (a writer's between
// its transactions) holds nothing to play back, and is given as it is; so is one written
// for the state the file is in, while the file's name leads to the file. Any other is
// not the file's own: a user who may only read reads it as empty, and so does a file
// renamed over or removed; a user who may write finds it hot, so that SQLite takes the
// exclusive lock to play it back, and under that lock it goes, an empty journal in its
// place (left as empty when it cannot go: the writer's changes then fail).
int openFound(sqlite3_vfs* base, sqlite3_filename name, ReasonFile* r, int flags, int* out) {
    const int rc = kept(base->xOpen(base, name, r->real, flags, out));
    if (rc != SQLITE_OK) {
        // One that is there but cannot be opened is taken for hot, as SQLite takes it: a
        // writer then fails to play it back, a reader finds the file busy.
        struct stat there {};
        return lstat(name, &there) == 0 ? rc : readAsEmpty(r, flags, out, 0);
    }
    ReasonFile* db = r->db;
    unsigned char head[kJournalHead] = {};
    const bool whole = r->real->pMethods->xRead(r->real, head, sizeof head, 0) == SQLITE_OK;
    if (head[0] == 0) return SQLITE_OK;
    const bool named = unmoved(db);
    if (whole && named && belongs(head, db, name)) return SQLITE_OK;
    if (db->readOnly || !named) return readAsEmpty(r, flags, out, 0);
    if ((flags & SQLITE_OPEN_READONLY) != 0) return SQLITE_OK;
    if (db->lock < SQLITE_LOCK_EXCLUSIVE) return readAsEmpty(r, flags, out, 0);
    const int made = makeAnew(base, name, r, flags, out);
    return made == SQLITE_OK ? SQLITE_OK : readAsEmpty(r, flags, out, t_failedErrno);
}

// Files are opened and removed through the default layer of the moment.
int reasonOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    ReasonFile* r = reasonOf(f);
    *r = ReasonFile{};
    r->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0       ? Kind::Database
              : (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 ? Kind::Journal
                                                        : Kind::Other;
    // No log but an earlier build's, and that only for its take-in; no super-journal (this
    // store never writes one): names a file holds are never followed.
    if (((flags & SQLITE_OPEN_WAL) != 0 && !t_takeIn) || (flags & SQLITE_OPEN_SUPER_JOURNAL) != 0)
        return failed(SQLITE_CANTOPEN, 0);
    if (r->kind == Kind::Journal) {
        r->db = name != nullptr ? databaseOf(name) : nullptr;
        if (r->db == nullptr) return failed(SQLITE_CANTOPEN, 0);
    }
    r->real = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
    if (r->real == nullptr) return failed(SQLITE_NOMEM, ENOMEM);
    memset(r->real, 0, static_cast<size_t>(base->szOsFile));
    int rc;
    if (r->kind != Kind::Journal)
        rc = kept(base->xOpen(base, name, r->real, flags, out));
    else if ((flags & SQLITE_OPEN_CREATE) != 0)
        rc = openToWrite(base, name, r, flags, out);
    else
        rc = openFound(base, name, r, flags, out);
    if (rc != SQLITE_OK) {
        if (r->real != nullptr && r->real->pMethods != nullptr) r->real->pMethods->xClose(r->real);
        sqlite3_free(r->real);
        r->real = nullptr;
        r->base.pMethods = nullptr;
        return rc;
    }
    if (r->base.pMethods == nullptr) r->base.pMethods = &kReasonMethods;
    if (r->kind == Kind::Database) {
        const int given = out != nullptr ? *out : flags;
        r->readOnly = (given & SQLITE_OPEN_READONLY) != 0;
        r->restView = name != nullptr && !t_takeIn;
    }
    return SQLITE_OK;
}

// SQLite removes a journal only while it holds its file's reserved lock or more (after a
// commit or a play-back, or when it leaves the journal's mode): no other writer has a
// journal of the file in use then, and whatever lies at the journal's name goes, the
// file's own journal, an empty one, or one that is not its own. Not while the file's name
// leads to another file (renamed over, or removed): the journal by that name is that
// file's.
int reasonDelete(sqlite3_vfs*, const char* name, int syncDir) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (endsWith(name, "-journal")) {
        const ReasonFile* db = databaseOf(name);
        if (db == nullptr || db->lock < SQLITE_LOCK_RESERVED || !unmoved(db)) return SQLITE_OK;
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

}  // namespace qelmar
