// A stand-in Btrieve record manager, built as the bridge library "libqelmar32.so".
//
// The real record manager is a product of its own and is not available on Linux; this
// library answers the bridge's one entry, ZORBTRVID, with the operations, statuses,
// position blocks, key paths and locks the Btrieve driver uses, over real files on disk,
// so that Btrieve files can be made, filled, read and shared by several processes. It is
// not compatible with the real product's files.
//
// A file is an SQLite database at the file's own path (so `sqlite3 cust.btr` opens it):
// table zq_file holds the file and key descriptions as CREATE gave them; table zq_records
// one row per record: its position (the row id), its serial, the record, and one column
// per key path holding the key's bytes. Each key path is an index over its column (unique,
// or with the serial after the key when duplicates are allowed), so keyed reads and steps
// go in the order of the key's bytes and, among equal keys, of insertion; physical order
// is the order of positions.
//
// SQLite keeps each change whole in its write-ahead log ("-wal", with "-shm" beside the
// file while it is in use): a commit appends the changed pages with checksums, and a
// reader takes only whole commits, so a process killed at any write leaves each change
// done or not done. synchronous=OFF: nothing waits for a flush to disk; the system's
// page cache keeps what a killed process wrote, in the order it was written (a machine
// that stops is not covered). The last user to close the file copies the log into it and removes it;
// after a kill the next user does. Until its commit, a transaction's changes are its own;
// other users read the records as last committed.
//
// A Btrieve transaction is an SQLite write transaction of a connection of its client,
// begun at the client's first change of the file; a change outside a transaction is a
// transaction of its own. One writer at a time: another user's change waits while a
// transaction runs (up to 30 seconds, then 84); a wait among this process's own clients
// that could never end answers 78 at once.
//
// Record locks and open modes are OFD locks of a description of the file per position
// block, which the system drops with a process that ends, on bytes SQLite never locks (it
// uses 0x40000000 to 0x400001ff): byte 1 for the open (exclusive for mode -4, shared
// otherwise) and 2^40 + position for a record's multiple-record lock. A GET with a lock
// bias takes it; another block's locking GET, UPDATE or DELETE of the record answers 84
// (a wait lock waits up to 30 seconds, then 78). Closing any descriptor of a file drops
// the process's POSIX locks on it, SQLite's among them: so a block's description is kept
// until no connection of the process has the file open, and given to the next block.
//
// Files of the two earlier layouts ("ZQBTRV01", "ZQBTRV02") are read with their journal
// rolled back in memory (legacy_layout.h); the first open for writing makes the new
// database beside the file and renames it over the file, so a kill leaves the old file.
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "srcfs/btrv_api.h"
#include "srcfs/standin/legacy_layout.h"

namespace {

constexpr off_t kLockBase = off_t{1} << 40;  // record locks: kLockBase + position
constexpr off_t kOpenLockByte = 1;
constexpr off_t kConvertLockByte = 0;
constexpr char kBlockMagic[4] = {'Z', 'Q', 'P', 'B'};
constexpr char kSqliteMagic[16] = "SQLite format 3";
constexpr int kWaitTries = 1500;  // 20 ms each
constexpr int kMaxRecordLength = 4090;
constexpr int16_t kBusy = -1;       // internal: a lock is held by another block
constexpr int16_t kWriteBusy = -2;  // internal: another user is writing the file
constexpr int16_t kOutOfMemory = 101;
constexpr int16_t kFileTableFull = 86;
constexpr int16_t kModifiableKey = 10;

struct Segment {
    uint16_t position;  // 1-based
    uint16_t length;
    uint16_t flags;
};

struct KeyPath {
    std::vector<Segment> segments;
    size_t length = 0;
    bool duplicates = false;
    bool modifiable = true;
};

struct Layout {
    uint16_t recordLength = 0;
    uint16_t pageSize = 0;
    uint16_t fileFlags = 0;
    uint32_t maxData = 0;
    std::vector<KeyPath> keys;
};

// --- descriptions and keys ---------------------------------------------------------

// Reads the key paths of a description; a status when it is not usable.
int16_t parseSpec(const std::string& spec, Layout* f) {
    if (spec.size() < kBtrvSpecSize) return B_DATA_BUFFER_LENGTH;
    const char* s = spec.data();
    f->recordLength = btrvGet16(s + kBtrvSpecRecordLength);
    f->pageSize = btrvGet16(s + kBtrvSpecPageSize);
    f->fileFlags = btrvGet16(s + kBtrvSpecFlags);
    const int keyCount = static_cast<unsigned char>(s[kBtrvSpecKeys]);
    if (f->pageSize < 512 || f->pageSize > 4096 || f->pageSize % 512 != 0)
        return B_PAGE_SIZE_ERROR;
    if (f->recordLength == 0 || f->recordLength > kMaxRecordLength)
        return B_INVALID_RECORD_LENGTH;
    if (keyCount < 1) return B_NUMBER_OF_KEYS;
    f->keys.clear();
    size_t at = kBtrvSpecSize;
    int segments = 0;
    int dupKeys = 0;
    for (int k = 0; k < keyCount; ++k) {
        KeyPath path;
        for (;;) {
            if (++segments > kBtrvMaxSegments) return B_NUMBER_OF_KEYS;
            if (at + 16 > spec.size()) return B_DATA_BUFFER_LENGTH;
            Segment seg{btrvGet16(s + at + kBtrvSegPosition), btrvGet16(s + at + kBtrvSegLength),
                        btrvGet16(s + at + kBtrvSegFlags)};
            at += 16;
            if (seg.length == 0 || seg.length > kBtrvMaxKey) return B_INVALID_KEY_LENGTH;
            if (seg.position == 0 || seg.position + seg.length - 1 > f->recordLength)
                return B_INVALID_KEY_POSITION;
            path.length += seg.length;
            path.segments.push_back(seg);
            if ((seg.flags & B_KEY_SEGMENTED) == 0) break;
        }
        if (path.length > kBtrvMaxKey) return B_INVALID_KEY_LENGTH;
        path.duplicates = (path.segments.back().flags & B_KEY_DUPLICATES) != 0;
        path.modifiable = (path.segments.back().flags & B_KEY_MODIFIABLE) != 0;
        if (path.duplicates) ++dupKeys;
        f->keys.push_back(std::move(path));
    }
    const int physical = f->recordLength + 2 + 8 * dupKeys +
                         ((f->fileFlags & B_FILE_VARIABLE) ? 4 : 0);
    if (physical + 6 > f->pageSize) return B_PAGE_SIZE_ERROR;
    f->maxData = (f->fileFlags & B_FILE_VARIABLE) ? f->pageSize : f->recordLength;
    return B_OK;
}

int16_t checkSpec(const std::string& spec) {
    Layout probe;
    return parseSpec(spec, &probe);
}

// The key of path k: its segments' bytes one after the other, a record too short for a
// segment giving NULs. Keys compare as unsigned bytes.
std::string keyOf(const Layout& f, size_t k, const std::string& record) {
    std::string key;
    for (const Segment& seg : f.keys[k].segments) {
        const size_t from = seg.position - 1u;
        for (size_t i = 0; i < seg.length; ++i)
            key.push_back(from + i < record.size() ? record[from + i] : '\0');
    }
    return key;
}

// --- SQLite ----------------------------------------------------------------------------

// SQLite reports a write the system refused as an I/O error without keeping the system's
// reason (a file size limit, a quota), so the files are reached through a thin layer of
// its own over the default one that keeps it, per thread, for the status.
thread_local int t_failedErrno = 0;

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

// Files are opened and removed through the default layer of the moment.
int reasonOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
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

constexpr char kReasonVfs[] = "zq-reasons";

// The layer's name, registered at the first use.
const char* reasonVfs() {
    static sqlite3_vfs vfs;
    if (vfs.zName == nullptr) {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        vfs = *base;
        vfs.iVersion = std::min(base->iVersion, 2);
        vfs.szOsFile = sizeof(ReasonFile);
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
    if ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CANTOPEN) err = t_failedErrno;
    switch (rc & 0xff) {
        case SQLITE_FULL: return B_DISK_FULL;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return B_RECORD_LOCKED;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: return B_ACCESS_DENIED;
        case SQLITE_NOMEM: return kOutOfMemory;
        case SQLITE_CONSTRAINT: return B_DUPLICATE_KEY;
        case SQLITE_NOTADB: return B_NOT_A_BTRIEVE_FILE;
        case SQLITE_CORRUPT: return B_IO_ERROR;
        default: break;
    }
    if (err == ENOSPC || err == EFBIG || err == EDQUOT) return B_DISK_FULL;
    if (err == EACCES || err == EPERM || err == EROFS) return B_ACCESS_DENIED;
    if (err == EMFILE || err == ENFILE) return kFileTableFull;
    return B_IO_ERROR;
}

// A prepared statement, reset after each use.
class Stmt {
public:
    Stmt() = default;
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    int prepare(sqlite3* db, const std::string& sql) {
        sqlite3_finalize(s_);
        s_ = nullptr;
        return sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
    }
    void reset() {
        sqlite3_finalize(s_);
        s_ = nullptr;
    }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
};

// Runs a statement from its start; reset (and its bindings cleared) when it goes.
class Run {
public:
    explicit Run(const Stmt& s) : s_(s.get()) {}
    ~Run() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    Run& blob(int i, const std::string& v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Run& integer(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    int step() { return sqlite3_step(s_); }
    int64_t column(int i) const { return sqlite3_column_int64(s_, i); }
    std::string bytes(int i) const {
        const void* p = sqlite3_column_blob(s_, i);
        const int n = sqlite3_column_bytes(s_, i);
        return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
    }

private:
    sqlite3_stmt* s_;
};

// A key path's statements; its order is (key, serial) with duplicates, else the key.
struct KeyStatements {
    Stmt first, ge, gt, next, prev;
    Stmt lastSerial;  // with duplicates: the greatest serial among records of a key
};

// A connection to a file with the statements the operations use.
struct Connection {
    sqlite3* db = nullptr;
    bool mayWait = true;  // the busy handler waits (never while asking for the write lock)
    Stmt spec, byPosition, insert, insertAt, update, erase, count, physical, begin, commit;
    std::vector<KeyStatements> keys;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }
    void close() {
        keys.clear();
        for (Stmt* s : {&spec, &byPosition, &insert, &insertAt, &update, &erase, &count, &physical,
                        &begin, &commit})
            s->reset();
        if (db != nullptr) sqlite3_close_v2(db);
        db = nullptr;
    }
};

int busyHandler(void* arg, int count) {
    const Connection* c = static_cast<const Connection*>(arg);
    if (!c->mayWait || count >= kWaitTries) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 1;
}

int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

std::string keyColumn(size_t k) {
    return "k" + std::to_string(k);
}

// Prepares the statements of a connection for the layout.
int prepareStatements(Connection* c, const Layout& f) {
    std::string columns;
    std::string values;
    std::string sets;
    for (size_t k = 0; k < f.keys.size(); ++k) {
        columns += ", " + keyColumn(k);
        values += ", ?" + std::to_string(k + 4);
        sets += ", " + keyColumn(k) + " = ?" + std::to_string(k + 4);
    }
    int rc = SQLITE_OK;
    auto prep = [&](Stmt& s, const std::string& sql) {
        if (rc == SQLITE_OK) rc = s.prepare(c->db, sql);
    };
    prep(c->spec, "SELECT spec FROM zq_file WHERE id = 1");
    prep(c->byPosition, "SELECT serial, data FROM zq_records WHERE pos = ?1");
    prep(c->insert, "INSERT INTO zq_records(serial, data" + columns + ") VALUES(?2, ?3" +
                        values + ")");
    prep(c->insertAt, "INSERT INTO zq_records(pos, serial, data" + columns +
                          ") VALUES(?1, ?2, ?3" + values + ")");
    prep(c->update, "UPDATE zq_records SET data = ?3" + sets + " WHERE pos = ?1");
    prep(c->erase, "DELETE FROM zq_records WHERE pos = ?1");
    prep(c->count, "SELECT count(*) FROM zq_records");
    prep(c->physical, "SELECT pos FROM zq_records ORDER BY pos LIMIT 1");
    prep(c->begin, "BEGIN");
    prep(c->commit, "COMMIT");
    c->keys = std::vector<KeyStatements>(f.keys.size());
    for (size_t k = 0; k < f.keys.size(); ++k) {
        const std::string col = keyColumn(k);
        const std::string head = "SELECT pos, " + col + ", serial, data FROM zq_records ";
        KeyStatements& s = c->keys[k];
        // With duplicates a place on the path is (key, serial), else the key.
        const bool dups = f.keys[k].duplicates;
        const std::string place = dups ? "(" + col + ", serial)" : col;
        const std::string at = dups ? "(?1, ?2)" : "?1";
        const std::string up = " ORDER BY " + col + (dups ? ", serial" : "") + " LIMIT 1";
        const std::string down =
            " ORDER BY " + col + " DESC" + (dups ? ", serial DESC" : "") + " LIMIT 1";
        prep(s.first, head + up);
        prep(s.ge, head + "WHERE " + col + " >= ?1" + up);
        prep(s.gt, head + "WHERE " + col + " > ?1" + up);
        prep(s.next, head + "WHERE " + place + " > " + at + up);
        prep(s.prev, head + "WHERE " + place + " < " + at + down);
        if (dups) prep(s.lastSerial, "SELECT max(serial) FROM zq_records WHERE " + col + " = ?1");
    }
    return rc;
}

// Where a database's header holds the identity of the file (its user version): set once
// when the file is made, and read from the file itself, never from the log.
constexpr off_t kIdentityAt = 60;

uint32_t newIdentity() {
    static std::random_device random;
    uint32_t v = 0;
    while (v == 0) v = random();
    return v;
}

// The identity in the header of the file open as `fd`; 0 when it cannot be read.
uint32_t identityOf(int fd) {
    unsigned char b[4];
    if (pread(fd, b, sizeof b, kIdentityAt) != static_cast<ssize_t>(sizeof b)) return 0;
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// The tables of a new file for the layout and its description.
int makeTables(sqlite3* db, const Layout& f, const std::string& spec) {
    std::string sql = "PRAGMA user_version = " + std::to_string(newIdentity() & 0x7fffffff) + ";" +
        "CREATE TABLE zq_file(id INTEGER PRIMARY KEY CHECK (id = 1), spec BLOB NOT NULL);"
        "CREATE TABLE zq_records(pos INTEGER PRIMARY KEY, serial INTEGER NOT NULL, "
        "data BLOB NOT NULL";
    for (size_t k = 0; k < f.keys.size(); ++k) sql += ", " + keyColumn(k) + " BLOB NOT NULL";
    sql += ");";
    for (size_t k = 0; k < f.keys.size(); ++k) {
        const std::string col = keyColumn(k);
        sql += f.keys[k].duplicates
                   ? "CREATE INDEX zq_key" + std::to_string(k) + " ON zq_records(" + col +
                         ", serial);"
                   : "CREATE UNIQUE INDEX zq_key" + std::to_string(k) + " ON zq_records(" +
                         col + ");";
    }
    int rc = exec(db, sql.c_str());
    if (rc != SQLITE_OK) return rc;
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "INSERT INTO zq_file VALUES(1, ?1)", -1, &s, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_blob(s, 1, spec.data(), static_cast<int>(spec.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The URI of a file that nobody can change: a folder where the log cannot be made.
std::string immutableUri(const std::string& path) {
    std::string uri = "file:";
    for (const char ch : path) {
        if (ch == '%' || ch == '?' || ch == '#') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
            uri += hex;
        } else {
            uri += ch;
        }
    }
    return uri + "?immutable=1";
}

// Opens a connection to the database at `path` and sets it up; 0 or a status. A file in a
// folder where its log cannot be made (and that has none) is opened as unchangeable.
int16_t connect(Connection* c, const std::string& path, bool writable, bool immutable = false) {
    c->close();
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                      (immutable ? SQLITE_OPEN_URI : 0);
    int rc = sqlite3_open_v2(immutable ? immutableUri(path).c_str() : path.c_str(), &c->db,
                             flags, reasonVfs());
    if (rc != SQLITE_OK) {
        const int16_t status = storeFailure(c->db, rc);
        c->close();
        return status == B_IO_ERROR ? B_NOT_A_BTRIEVE_FILE : status;
    }
    // A file from elsewhere is outside input: its schema runs nothing of its own.
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_busy_handler(c->db, busyHandler, c);
    // A file this store made is in the log's mode already; one that can only be read keeps
    // the mode it has.
    if (!immutable) exec(c->db, "PRAGMA journal_mode = WAL");
    rc = exec(c->db, "PRAGMA synchronous = OFF");
    if (rc != SQLITE_OK) {
        const int16_t status = storeFailure(c->db, rc);
        c->close();
        // Without a log nobody can be changing the file: it is read as it stands.
        const std::string log = path + "-wal";
        if (status == B_ACCESS_DENIED && !immutable && access(log.c_str(), F_OK) != 0)
            return connect(c, path, false, true);
        return status;
    }
    return B_OK;
}

// The description the file holds now; a status when it is none of this store's files.
int16_t readSpec(Connection* c, std::string* spec) {
    if (c->spec.get() == nullptr) {
        const int rc = c->spec.prepare(c->db, "SELECT spec FROM zq_file WHERE id = 1");
        if (rc != SQLITE_OK) {
            const int16_t status = storeFailure(c->db, rc);
            return status == B_IO_ERROR ? B_NOT_A_BTRIEVE_FILE : status;
        }
    }
    Run q(c->spec);
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
        *spec = q.bytes(0);
        return B_OK;
    }
    return rc == SQLITE_DONE ? B_NOT_A_BTRIEVE_FILE : storeFailure(c->db, rc);
}

// --- files, blocks and clients ---------------------------------------------------------

struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    int users = 0;               // blocks open on it, and transactions that changed it
    std::vector<int> retired;    // descriptions of closed blocks, kept while it is open
    std::string spec;
    Layout layout;
    uint32_t identity = 0;       // the header's identity of the file when it was opened
    Connection shared;           // reads, and changes outside a transaction
    bool snapshot = false;       // a file of an earlier layout, read from a copy in memory
    std::string writer;          // the client whose transaction writes it in this process
};

// A file a client's transaction changes: its own connection, in a write transaction.
struct Share {
    std::unique_ptr<Connection> connection;
    int16_t lost = B_OK;  // the transaction ended by a failure: what END answers
};

struct Client {
    bool inTransaction = false;
    std::map<FileState*, Share> files;
    FileState* waitingFor = nullptr;  // a file another client of this process writes
};

struct Cursor {
    std::string client;
    FileState* file = nullptr;
    int fd = -1;  // the block's own description: its record and open locks
    bool readOnly = false;
    bool positioned = false;  // a position on a key path (or a physical one) exists
    int keyNumber = -1;       // key path of the position; -1 physical
    std::string keyBytes;     // the position on that path
    int64_t serial = 0;
    int64_t position = 0;     // the current record
    bool current = false;     // the current record exists
    std::set<int64_t> locks;
    std::string spec;         // the file's descriptions when the block opened it
};

std::mutex g_mutex;
std::map<uint32_t, Cursor> g_cursors;
std::map<std::pair<dev_t, ino_t>, FileState*> g_files;
std::map<std::string, Client> g_clients;
uint32_t g_nextCursor = 1;

int byteLock(int fd, short type, off_t at, off_t length, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = length;
    for (;;) {
        const int r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        return -1;
    }
}

// Whether another description holds a lock on the byte that conflicts with `type`.
bool heldElsewhere(int fd, short type, off_t at) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

int16_t openFailure() {
    if (errno == EMFILE || errno == ENFILE) return kFileTableFull;
    if (errno == ENOENT || errno == ENOTDIR) return B_FILE_NOT_FOUND;
    if (errno == EACCES || errno == EPERM || errno == EROFS) return B_ACCESS_DENIED;
    return B_IO_ERROR;
}

void releaseFile(FileState* f) {
    if (--f->users > 0) return;
    g_files.erase({f->dev, f->ino});
    // The connection goes first: no lock of SQLite's stays for a close to drop.
    f->shared.close();
    for (int fd : f->retired) close(fd);
    delete f;
}

// Gives up a block's description: its locks go now, the description with the file.
void retire(FileState* f, int fd) {
    byteLock(fd, F_UNLCK, 0, 0, false);
    f->retired.push_back(fd);
}

Cursor* cursorOf(const void* block) {
    if (block == nullptr) return nullptr;
    const char* b = static_cast<const char*>(block);
    if (memcmp(b, kBlockMagic, sizeof kBlockMagic) != 0) return nullptr;
    if (static_cast<pid_t>(btrvGet32(b + 8)) != getpid()) return nullptr;
    auto it = g_cursors.find(btrvGet32(b + 4));
    return it == g_cursors.end() ? nullptr : &it->second;
}

// The connection through which the client sees the file: its transaction's, once that
// has changed the file, else the one of every reader.
Connection& connectionFor(const Client& client, FileState* f) {
    auto it = client.files.find(f);
    return it != client.files.end() && it->second.connection ? *it->second.connection
                                                             : f->shared;
}

// Takes the record lock of `position` for the block: 0, or kBusy when another block holds
// it and the caller waits, else 84. A block opened for reading takes a read lock, the lock
// its description allows; it keeps the writers' locks out all the same.
int16_t lockRecord(Cursor* c, int64_t position, bool wait) {
    if (c->locks.count(position)) return B_OK;
    if (byteLock(c->fd, c->readOnly ? F_RDLCK : F_WRLCK, kLockBase + position, 1, false) != 0) {
        if (errno != EAGAIN && errno != EACCES) return B_IO_ERROR;
        return wait ? kBusy : B_RECORD_LOCKED;
    }
    c->locks.insert(position);
    return B_OK;
}

void unlockRecord(Cursor* c, int64_t position) {
    if (c->locks.erase(position)) byteLock(c->fd, F_UNLCK, kLockBase + position, 1, false);
}

void releaseClientLocks(const std::string& client) {
    for (auto& [id, c] : g_cursors) {
        if (c.client != client) continue;
        for (int64_t p : c.locks) byteLock(c.fd, F_UNLCK, kLockBase + p, 1, false);
        c.locks.clear();
    }
}

// Whether the client waiting for `f` waits, through other clients of this process, for a
// file it writes itself: a wait that could never end.
bool waitsForItself(const std::string& id, FileState* f) {
    std::set<std::string> seen;
    for (FileState* want = f; want != nullptr && !want->writer.empty();) {
        if (want->writer == id) return true;
        if (!seen.insert(want->writer).second) return false;
        auto holder = g_clients.find(want->writer);
        if (holder == g_clients.end()) return false;
        want = holder->second.waitingFor;
    }
    return false;
}

// Begins a write transaction on the connection: 0, kWriteBusy while another user writes,
// 78 when that wait could never end, or a status.
int16_t beginWrite(Connection& c, const std::string& id, Client& client, FileState* f) {
    c.mayWait = false;
    const int rc = exec(c.db, "BEGIN IMMEDIATE");
    c.mayWait = true;
    if (rc == SQLITE_OK) {
        client.waitingFor = nullptr;
        return B_OK;
    }
    if ((rc & 0xff) != SQLITE_BUSY) return storeFailure(c.db, rc);
    if (waitsForItself(id, f)) {
        client.waitingFor = nullptr;
        return B_DEADLOCK;
    }
    client.waitingFor = f;
    return kWriteBusy;
}

// Ends a write transaction; a failed commit is rolled back and answered.
int16_t endWrite(Connection& c, bool commit) {
    if (sqlite3_get_autocommit(c.db)) return B_OK;
    if (commit) {
        const int rc = exec(c.db, "COMMIT");
        if (rc == SQLITE_OK) return B_OK;
        const int16_t status = storeFailure(c.db, rc);
        exec(c.db, "ROLLBACK");
        return status;
    }
    const int rc = exec(c.db, "ROLLBACK");
    return rc == SQLITE_OK || sqlite3_get_autocommit(c.db) ? B_OK : storeFailure(c.db, rc);
}

// The connection a change of the file by the client goes through, in a write transaction
// (the client's own one in a Btrieve transaction, else a transaction of the change alone).
int16_t changeConnection(const std::string& id, Client& client, FileState* f, Connection** out) {
    if (!client.inTransaction) {
        const int16_t begun = beginWrite(f->shared, id, client, f);
        if (begun != B_OK) return begun;
        *out = &f->shared;
        return B_OK;
    }
    Share& share = client.files[f];
    if (share.lost != B_OK) return share.lost;
    if (!share.connection) {
        auto c = std::make_unique<Connection>();
        int16_t status = connect(c.get(), f->path, true);
        struct stat st {};
        if (status == B_OK && (stat(f->path.c_str(), &st) != 0 || st.st_dev != f->dev ||
                               st.st_ino != f->ino))
            status = B_IO_ERROR;  // the name moved to another file meanwhile
        if (status == B_OK && prepareStatements(c.get(), f->layout) != SQLITE_OK)
            status = B_NOT_A_BTRIEVE_FILE;
        if (status != B_OK) {
            client.files.erase(f);
            return status;
        }
        share.connection = std::move(c);
        ++f->users;
    }
    if (sqlite3_get_autocommit(share.connection->db)) {
        const int16_t begun = beginWrite(*share.connection, id, client, f);
        if (begun != B_OK) return begun;
        f->writer = id;
    }
    *out = share.connection.get();
    return B_OK;
}

// Whether the file still has the layout the block opened it with: a file made anew behind
// it, or another file copied over it (whose pages the log of this one must never mix
// with), is not the file it opened.
int16_t sameLayout(const Cursor* c, Connection& conn) {
    if (c->file->snapshot) return B_OK;
    if (identityOf(c->fd) != c->file->identity) return B_IO_ERROR;
    std::string spec;
    const int16_t read = readSpec(&conn, &spec);
    if (read != B_OK) return read == B_NOT_A_BTRIEVE_FILE ? B_IO_ERROR : read;
    return spec == c->spec ? B_OK : B_IO_ERROR;
}

// Ends a change: outside a transaction it is committed now; inside one a failure that
// ended SQLite's transaction ends the client's use of the file until END or ABORT.
int16_t finishChange(Client& client, FileState* f, Connection* c, int16_t status) {
    if (!client.inTransaction) {
        const int16_t ended = endWrite(*c, status == B_OK);
        return status != B_OK ? status : ended;
    }
    if (status != B_OK && sqlite3_get_autocommit(c->db)) {
        client.files[f].lost = status;
        f->writer.clear();
    }
    return status;
}

// Commits or rolls back the client's transaction, file by file; the first failure is
// answered, and a file that could not commit is rolled back.
int16_t endTransaction(Client& client, const std::string& id, bool abort) {
    int16_t status = B_OK;
    for (auto& [f, share] : client.files) {
        int16_t ended = share.lost;
        if (share.connection) {
            const int16_t closed = endWrite(*share.connection, !abort && share.lost == B_OK);
            if (ended == B_OK) ended = closed;
            share.connection.reset();
            if (f->writer == id) f->writer.clear();
            releaseFile(f);
        }
        if (abort && share.lost != B_OK) ended = B_OK;  // nothing of it stays: as asked
        if (status == B_OK) status = ended;
    }
    client.files.clear();
    client.inTransaction = false;
    client.waitingFor = nullptr;
    releaseClientLocks(id);
    return status;
}

void closeCursor(uint32_t id) {
    auto it = g_cursors.find(id);
    if (it == g_cursors.end()) return;
    FileState* f = it->second.file;
    retire(f, it->second.fd);
    g_cursors.erase(it);
    releaseFile(f);
}

// --- records -------------------------------------------------------------------------

// Copies the record into the caller's data buffer (as much as fits) and then the key.
int16_t deliver(const std::string& record, void* data, uint16_t* dataLength, void* key,
                const std::string* keyBytes) {
    const size_t room = *dataLength;
    const size_t n = std::min(record.size(), room);
    if (n > 0) memmove(data, record.data(), n);
    *dataLength = static_cast<uint16_t>(n);
    if (keyBytes != nullptr && key != nullptr) memmove(key, keyBytes->data(), keyBytes->size());
    return n < record.size() ? B_DATA_BUFFER_LENGTH : B_OK;
}

// The record at `position`: 0, 1 when there is none, or a status.
int16_t fetch(Connection& c, int64_t position, int64_t* serial, std::string* record) {
    Run q(c.byPosition);
    q.integer(1, position);
    const int rc = q.step();
    if (rc == SQLITE_DONE) return 1;
    if (rc != SQLITE_ROW) return storeFailure(c.db, rc);
    if (serial != nullptr) *serial = q.column(0);
    if (record != nullptr) *record = q.bytes(1);
    return B_OK;
}

int16_t checkLength(const Layout& f, uint16_t length) {
    if (length < f.recordLength) return B_DATA_BUFFER_LENGTH;
    if ((f.fileFlags & B_FILE_VARIABLE) == 0 && length != f.recordLength)
        return B_DATA_BUFFER_LENGTH;
    if (length > f.maxData) return B_DATA_BUFFER_LENGTH;
    return B_OK;
}

void positionAt(Cursor* c, int k, const std::string& key, int64_t serial, int64_t position) {
    c->positioned = true;
    c->keyNumber = k;
    c->keyBytes = key;
    c->serial = serial;
    c->position = position;
    c->current = true;
}

int16_t doGet(Cursor* c, Connection& conn, uint16_t base, bool lock, bool wait, void* data,
              uint16_t* dataLength, void* key, int16_t keyNumber) {
    const Layout& f = c->file->layout;
    if (keyNumber < 0 || static_cast<size_t>(keyNumber) >= f.keys.size())
        return B_INVALID_KEY_NUMBER;
    const size_t k = static_cast<size_t>(keyNumber);
    const KeyStatements& s = conn.keys[k];
    const bool dups = f.keys[k].duplicates;
    const Stmt* which = nullptr;
    std::string from;
    int64_t serial = 0;
    switch (base) {
        case B_GET_EQUAL:
        case B_GET_GE:
        case B_GET_GT:
            if (key == nullptr) return B_INVALID_OPERATION;
            from.assign(static_cast<const char*>(key), f.keys[k].length);
            which = base == B_GET_GT ? &s.gt : &s.ge;
            break;
        case B_GET_FIRST: which = &s.first; break;
        default: {  // NEXT, PREV
            if (!c->positioned) return B_INVALID_POSITIONING;
            from = c->keyBytes;
            serial = c->serial;
            if (c->keyNumber != keyNumber) {
                // Another path's position: the current record's key on this one.
                if (!c->current) return B_INVALID_POSITIONING;
                std::string record;
                const int16_t got = fetch(conn, c->position, &serial, &record);
                if (got == 1) return B_INVALID_POSITIONING;
                if (got != B_OK) return got;
                from = keyOf(f, k, record);
            }
            which = base == B_GET_NEXT ? &s.next : &s.prev;
        }
    }
    int64_t position;
    std::string found;
    int64_t foundSerial;
    std::string record;
    {
        Run q(*which);
        if (base != B_GET_FIRST) q.blob(1, from);
        if (dups && (base == B_GET_NEXT || base == B_GET_PREV)) q.integer(2, serial);
        const int rc = q.step();
        if (rc == SQLITE_DONE) return base == B_GET_EQUAL ? B_KEY_NOT_FOUND : B_END_OF_FILE;
        if (rc != SQLITE_ROW) return storeFailure(conn.db, rc);
        position = q.column(0);
        found = q.bytes(1);
        foundSerial = dups ? q.column(2) : 0;
        record = q.bytes(3);
    }
    if (base == B_GET_EQUAL && found != from) return B_KEY_NOT_FOUND;
    if (lock) {
        const int16_t locked = lockRecord(c, position, wait);
        if (locked != B_OK) return locked;
    }
    positionAt(c, keyNumber, found, foundSerial, position);
    return deliver(record, data, dataLength, key, &found);
}

// Binds the record's data and keys to an INSERT or UPDATE.
void bindRecord(Run& q, const Layout& f, const std::string& record) {
    q.blob(3, record);
    for (size_t k = 0; k < f.keys.size(); ++k)
        q.blob(static_cast<int>(k + 4), keyOf(f, k, record));
}

// A change refused when another block holds the record's lock.
int16_t checkRecordLock(const Cursor* c, int64_t position) {
    if (c->locks.count(position)) return B_OK;
    return heldElsewhere(c->fd, F_WRLCK, kLockBase + position) ? B_RECORD_LOCKED : B_OK;
}

int16_t doInsert(Cursor* c, const std::string& id, Client& client, const void* data,
                 uint16_t length, void* key, int16_t keyNumber) {
    FileState* file = c->file;
    const Layout& f = file->layout;
    if (c->readOnly) return B_ACCESS_DENIED;
    const int16_t sized = checkLength(f, length);
    if (sized != B_OK) return sized;
    const std::string record(static_cast<const char*>(data), length);
    Connection* conn = nullptr;
    const int16_t begun = changeConnection(id, client, file, &conn);
    if (begun != B_OK) return begun;
    // Among records of equal keys on a path with duplicates, the newest comes last.
    int16_t status = sameLayout(c, *conn);
    int64_t serial = 0;
    for (size_t k = 0; status == B_OK && k < f.keys.size(); ++k) {
        if (!f.keys[k].duplicates) continue;
        Run q(conn->keys[k].lastSerial);
        q.blob(1, keyOf(f, k, record));
        const int rc = q.step();
        if (rc == SQLITE_ROW)
            serial = std::max(serial, q.column(0) + 1);
        else
            status = storeFailure(conn->db, rc);
    }
    int64_t position = 0;
    if (status == B_OK) {
        Run q(conn->insert);
        q.integer(2, serial);
        bindRecord(q, f, record);
        const int rc = q.step();
        if (rc == SQLITE_DONE)
            position = sqlite3_last_insert_rowid(conn->db);
        else
            status = storeFailure(conn->db, rc);
    }
    status = finishChange(client, file, conn, status);
    if (status != B_OK) return status;
    if (keyNumber >= 0 && static_cast<size_t>(keyNumber) < f.keys.size()) {
        const size_t k = static_cast<size_t>(keyNumber);
        const std::string keyBytes = keyOf(f, k, record);
        positionAt(c, keyNumber, keyBytes, f.keys[k].duplicates ? serial : 0, position);
        if (key != nullptr) memmove(key, keyBytes.data(), keyBytes.size());
    }
    return B_OK;
}

int16_t doUpdate(Cursor* c, const std::string& id, Client& client, const void* data,
                 uint16_t length) {
    FileState* file = c->file;
    const Layout& f = file->layout;
    if (c->readOnly) return B_ACCESS_DENIED;
    if (!c->current) return B_INVALID_POSITIONING;
    const int16_t sized = checkLength(f, length);
    if (sized != B_OK) return sized;
    const std::string record(static_cast<const char*>(data), length);
    const int16_t unlocked = checkRecordLock(c, c->position);
    if (unlocked != B_OK) return unlocked;
    Connection* conn = nullptr;
    const int16_t begun = changeConnection(id, client, file, &conn);
    if (begun != B_OK) return begun;
    std::string old;
    int64_t serial = 0;
    int16_t status = sameLayout(c, *conn);
    if (status == B_OK) status = fetch(*conn, c->position, &serial, &old);
    if (status == 1) status = B_INVALID_POSITIONING;
    for (size_t k = 0; status == B_OK && k < f.keys.size(); ++k)
        if (!f.keys[k].modifiable && keyOf(f, k, record) != keyOf(f, k, old))
            status = kModifiableKey;
    if (status == B_OK) {
        Run q(conn->update);
        q.integer(1, c->position);
        bindRecord(q, f, record);
        const int rc = q.step();
        if (rc != SQLITE_DONE) status = storeFailure(conn->db, rc);
    }
    status = finishChange(client, file, conn, status);
    if (status != B_OK) return status;
    if (c->keyNumber >= 0) {
        const size_t k = static_cast<size_t>(c->keyNumber);
        positionAt(c, c->keyNumber, keyOf(f, k, record), f.keys[k].duplicates ? serial : 0,
                   c->position);
    }
    return B_OK;
}

int16_t doDelete(Cursor* c, const std::string& id, Client& client) {
    FileState* file = c->file;
    if (c->readOnly) return B_ACCESS_DENIED;
    if (!c->current) return B_INVALID_POSITIONING;
    const int16_t unlocked = checkRecordLock(c, c->position);
    if (unlocked != B_OK) return unlocked;
    Connection* conn = nullptr;
    const int16_t begun = changeConnection(id, client, file, &conn);
    if (begun != B_OK) return begun;
    int16_t status = sameLayout(c, *conn);
    if (status == B_OK) {
        Run q(conn->erase);
        q.integer(1, c->position);
        const int rc = q.step();
        if (rc != SQLITE_DONE)
            status = storeFailure(conn->db, rc);
        else if (sqlite3_changes(conn->db) == 0)
            status = B_INVALID_POSITIONING;
    }
    status = finishChange(client, file, conn, status);
    if (status != B_OK) return status;
    c->current = false;  // the position stays: NEXT and PREV go on from the gap
    if (!client.inTransaction) unlockRecord(c, c->position);
    return B_OK;
}

// --- making and opening files ----------------------------------------------------------

// Builds a database beside `path` holding the description and the records, and renames it
// over `path`; `mode` is the new file's permission. A kill before the rename leaves `path`
// as it was (and a spare file beside it).
int16_t replaceWithDatabase(const std::string& path, mode_t mode, const std::string& spec,
                            const Layout& f, const qelmar::LegacyFile* records) {
    std::string temp = path + ".XXXXXX";
    const int tfd = mkostemp(temp.data(), O_CLOEXEC);
    if (tfd < 0) {
        if (errno == ENOSPC || errno == EDQUOT) return B_DISK_FULL;
        if (errno == EACCES || errno == EPERM || errno == EROFS) return B_ACCESS_DENIED;
        if (errno == EMFILE || errno == ENFILE) return kFileTableFull;
        return B_CREATE_IO_ERROR;
    }
    fchmod(tfd, mode);
    close(tfd);
    int16_t status;
    {
        Connection c;
        status = connect(&c, temp, true);
        int rc = SQLITE_OK;
        if (status == B_OK) {
            rc = exec(c.db, "BEGIN");
            if (rc == SQLITE_OK)
                rc = makeTables(c.db, f, spec);
            if (rc == SQLITE_OK && records != nullptr && !records->records.empty()) {
                if (prepareStatements(&c, f) != SQLITE_OK) rc = SQLITE_CORRUPT;
                for (size_t i = 0; rc == SQLITE_OK && i < records->records.size(); ++i) {
                    const qelmar::LegacyRecord& r = records->records[i];
                    Run q(c.insertAt);
                    q.integer(1, r.position).integer(2, r.serial);
                    bindRecord(q, f, r.data);
                    rc = q.step();
                    if (rc == SQLITE_DONE) rc = SQLITE_OK;
                }
            }
            if (rc == SQLITE_OK) rc = exec(c.db, "COMMIT");
            if (rc != SQLITE_OK) status = storeFailure(c.db, rc);
        }
    }
    // A log or a journal left for the file that goes must never be played over the new one.
    for (const char* side : {"-wal", "-shm", "-journal"}) {
        const std::string name = path + side;
        if (status == B_OK && unlink(name.c_str()) != 0 && errno != ENOENT)
            status = B_ACCESS_DENIED;
    }
    if (status == B_OK && rename(temp.c_str(), path.c_str()) != 0)
        status = errno == EACCES || errno == EPERM ? B_ACCESS_DENIED : B_CREATE_IO_ERROR;
    if (status != B_OK) {
        unlink(temp.c_str());
        return status == B_IO_ERROR || status == B_NOT_A_BTRIEVE_FILE ? B_CREATE_IO_ERROR
                                                                       : status;
    }
    return B_OK;
}

// The description as it is kept: STAT-only fields cleared, each segment's key number.
std::string keptSpec(const std::string& given, const Layout& probe) {
    size_t segments = 0;
    for (const KeyPath& k : probe.keys) segments += k.segments.size();
    std::string spec = given;
    spec.resize(kBtrvSpecSize * (segments + 1));
    spec[kBtrvSpecVersion] = 0;
    btrvPut32(spec.data() + kBtrvSpecRecords, 0);
    size_t at = kBtrvSpecSize;
    for (size_t k = 0; k < probe.keys.size(); ++k)
        for (size_t s = 0; s < probe.keys[k].segments.size(); ++s, at += kBtrvSpecSize)
            spec[at + kBtrvSegKeyNumber] = static_cast<char>(k);
    return spec;
}

// Whether a transaction of an earlier build still holds the file's old journal.
bool legacyJournalHeld(const std::string& path) {
    const int jfd = open(qelmar::legacyJournalPath(path).c_str(),
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (jfd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase;
    fl.l_len = 256;
    const bool held = fcntl(jfd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
    close(jfd);
    return held;
}

int16_t doCreate(const void* data, uint16_t length, const void* key, int16_t keyNumber) {
    if (data == nullptr || key == nullptr) return B_INVALID_OPERATION;
    const std::string name(static_cast<const char*>(key),
                           strnlen(static_cast<const char*>(key), kBtrvMaxKey));
    if (name.empty()) return B_INVALID_FILENAME;
    Layout probe;
    const int16_t parsed = parseSpec(std::string(static_cast<const char*>(data), length), &probe);
    if (parsed != B_OK) return parsed;
    const std::string spec = keptSpec(std::string(static_cast<const char*>(data), length), probe);

    const mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0666 & ~mask;
    int fd = -1;
    struct stat st {};
    if (stat(name.c_str(), &st) == 0) {
        if (keyNumber == -1) return B_FILE_EXISTS;
        // A pipe or a device is never opened, nor replaced.
        if (!S_ISREG(st.st_mode)) return B_CREATE_IO_ERROR;
        // A file that is open anywhere keeps its layout: the open blocks read its records
        // and keys as they were described.
        if (g_files.count({st.st_dev, st.st_ino}) != 0) return B_FILE_LOCKED;
        fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return openFailure() == B_FILE_NOT_FOUND ? B_CREATE_IO_ERROR : openFailure();
        struct stat fst {};
        if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) ||
            byteLock(fd, F_WRLCK, kOpenLockByte, 1, false) != 0 ||
            legacyJournalHeld(name)) {
            close(fd);
            return B_FILE_LOCKED;
        }
        mode = fst.st_mode & 07777;
    }
    std::string target = name;
    char resolved[PATH_MAX];
    if (fd >= 0 && realpath(name.c_str(), resolved) != nullptr) target = resolved;
    const int16_t status = replaceWithDatabase(target, mode, spec, probe, nullptr);
    if (status == B_OK) unlink(qelmar::legacyJournalPath(target).c_str());
    if (fd >= 0) close(fd);
    return status == B_FILE_NOT_FOUND ? B_CREATE_IO_ERROR : status;
}

// Carries a file of an earlier layout over into the store. `fd` is a description of it.
int16_t convertLegacy(int fd, const std::string& path) {
    if (byteLock(fd, F_WRLCK, kConvertLockByte, 1, true) != 0) return B_IO_ERROR;
    struct stat now {};
    struct stat was {};
    int16_t status = B_OK;
    if (stat(path.c_str(), &now) != 0 || fstat(fd, &was) != 0 || now.st_dev != was.st_dev ||
        now.st_ino != was.st_ino) {
        status = kWriteBusy;  // converted meanwhile by another user: open it again
    }
    qelmar::LegacyFile old;
    if (status == B_OK) status = qelmar::readLegacyFile(fd, path, checkSpec, &old);
    if (status == B_OK && old.liveTransaction) status = B_FILE_LOCKED;
    Layout layout;
    if (status == B_OK && parseSpec(old.spec, &layout) != B_OK) status = B_NOT_A_BTRIEVE_FILE;
    if (status == B_OK) status = replaceWithDatabase(path, was.st_mode & 07777, old.spec, layout, &old);
    if (status == B_OK) unlink(qelmar::legacyJournalPath(path).c_str());
    byteLock(fd, F_UNLCK, kConvertLockByte, 1, false);
    return status;
}

// A copy in memory of a file of an earlier layout, for reading it without changing it.
int16_t loadSnapshot(FileState* f, int fd) {
    qelmar::LegacyFile old;
    int16_t status = qelmar::readLegacyFile(fd, f->path, checkSpec, &old);
    if (status != B_OK) return status;
    if (parseSpec(old.spec, &f->layout) != B_OK) return B_NOT_A_BTRIEVE_FILE;
    f->spec = old.spec;
    status = connect(&f->shared, ":memory:", true);
    if (status != B_OK) return status;
    int rc = makeTables(f->shared.db, f->layout, old.spec);
    if (rc == SQLITE_OK) rc = prepareStatements(&f->shared, f->layout);
    if (rc == SQLITE_OK) rc = exec(f->shared.db, "BEGIN");
    for (size_t i = 0; rc == SQLITE_OK && i < old.records.size(); ++i) {
        Run q(f->shared.insertAt);
        q.integer(1, old.records[i].position).integer(2, old.records[i].serial);
        bindRecord(q, f->layout, old.records[i].data);
        rc = q.step();
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK) rc = exec(f->shared.db, "COMMIT");
    return rc == SQLITE_OK ? B_OK : storeFailure(f->shared.db, rc);
}

// The state of the file open as `fd` (with status `stat`), made when this process has none.
int16_t fileFor(int fd, const struct stat& st, const std::string& name, FileState** out) {
    auto found = g_files.find({st.st_dev, st.st_ino});
    if (found != g_files.end()) {
        *out = found->second;
        return B_OK;
    }
    char head[16] = {};
    const ssize_t n = pread(fd, head, sizeof head, 0);
    auto f = std::make_unique<FileState>();
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    char resolved[PATH_MAX];
    f->path = realpath(name.c_str(), resolved) ? std::string(resolved) : name;
    if (n > 0 && qelmar::isLegacyMagic(head, static_cast<size_t>(n))) {
        const int16_t status = loadSnapshot(f.get(), fd);
        if (status != B_OK) return status;
        f->snapshot = true;
    } else {
        if (n != sizeof head || memcmp(head, kSqliteMagic, sizeof head) != 0)
            return n < 0 ? B_IO_ERROR : B_NOT_A_BTRIEVE_FILE;
        int16_t status = connect(&f->shared, f->path, true);
        if (status == B_ACCESS_DENIED || status == B_NOT_A_BTRIEVE_FILE)
            status = connect(&f->shared, f->path, false);
        if (status != B_OK) return status;
        struct stat again {};
        if (stat(f->path.c_str(), &again) != 0 || again.st_dev != st.st_dev ||
            again.st_ino != st.st_ino)
            return kWriteBusy;  // the name moved to another file meanwhile: open it again
        status = readSpec(&f->shared, &f->spec);
        if (status != B_OK) return status;
        if (parseSpec(f->spec, &f->layout) != B_OK) return B_NOT_A_BTRIEVE_FILE;
        if (prepareStatements(&f->shared, f->layout) != SQLITE_OK) return B_NOT_A_BTRIEVE_FILE;
        f->identity = identityOf(fd);
    }
    g_files[{st.st_dev, st.st_ino}] = f.get();
    *out = f.release();
    return B_OK;
}

int16_t doOpen(void* block, const void* key, int16_t mode, const std::string& client) {
    if (block == nullptr || key == nullptr) return B_INVALID_OPERATION;
    const std::string name(static_cast<const char*>(key),
                           strnlen(static_cast<const char*>(key), kBtrvMaxKey));
    if (name.empty()) return B_INVALID_FILENAME;
    const bool readOnly = mode == B_MODE_READONLY;
    for (int attempt = 0;; ++attempt) {
        // A pipe or a device is never opened: it answers at once.
        struct stat st {};
        if (stat(name.c_str(), &st) != 0) return openFailure();
        if (!S_ISREG(st.st_mode)) return B_NOT_A_BTRIEVE_FILE;
        auto known = g_files.find({st.st_dev, st.st_ino});
        FileState* f = known != g_files.end() ? known->second : nullptr;
        if (f != nullptr && f->snapshot && !readOnly) f = nullptr;  // converted below
        // A closed block's description of the file serves again when it allows as much.
        const int access = readOnly ? O_RDONLY : O_RDWR;
        int fd = -1;
        if (f != nullptr) {
            for (auto it = f->retired.begin(); it != f->retired.end(); ++it) {
                if ((fcntl(*it, F_GETFL) & O_ACCMODE) == access) {
                    fd = *it;
                    f->retired.erase(it);
                    break;
                }
            }
        }
        if (fd < 0) fd = open(name.c_str(), access | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return openFailure();
        struct stat fst {};
        if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            if (f != nullptr) retire(f, fd); else close(fd);
            return B_NOT_A_BTRIEVE_FILE;
        }
        // The file this process knows under that identity, else none: the description may
        // then be closed without taking a lock of SQLite's with it.
        known = g_files.find({fst.st_dev, fst.st_ino});
        f = known != g_files.end() ? known->second : nullptr;
        auto dropFd = [&]() {
            if (f != nullptr) retire(f, fd); else close(fd);
        };
        if ((f == nullptr || f->snapshot) && !readOnly) {
            char head[16] = {};
            const ssize_t n = pread(fd, head, sizeof head, 0);
            if (n > 0 && qelmar::isLegacyMagic(head, static_cast<size_t>(n))) {
                char resolved[PATH_MAX];
                const std::string path = realpath(name.c_str(), resolved) ? resolved : name;
                const int16_t converted = convertLegacy(fd, path);
                dropFd();
                if (converted != B_OK && !(converted == kWriteBusy && attempt < 10))
                    return converted;
                continue;  // the file is a database now: open it
            }
        }
        int16_t status = f != nullptr ? B_OK : fileFor(fd, fst, name, &f);
        if (status == kWriteBusy && attempt < 10) {
            dropFd();
            continue;
        }
        if (status != B_OK) {
            dropFd();
            return status == kWriteBusy ? B_IO_ERROR : status;
        }
        ++f->users;
        if (byteLock(fd, mode == B_MODE_EXCLUSIVE ? F_WRLCK : F_RDLCK, kOpenLockByte, 1,
                     false) != 0) {
            retire(f, fd);
            releaseFile(f);
            return B_FILE_LOCKED;
        }
        const uint32_t id = g_nextCursor++;
        Cursor& c = g_cursors[id];
        c.client = client;
        c.file = f;
        c.fd = fd;
        c.readOnly = readOnly;
        c.spec = f->spec;
        char* b = static_cast<char*>(block);
        memset(b, 0, kBtrvPositionBlockSize);
        memcpy(b, kBlockMagic, sizeof kBlockMagic);
        btrvPut32(b + 4, id);
        btrvPut32(b + 8, static_cast<uint32_t>(getpid()));
        return B_OK;
    }
}

int16_t doStat(Cursor* c, Connection& conn, void* data, uint16_t* dataLength) {
    const std::string& kept = c->file->spec;
    if (data == nullptr || *dataLength < kept.size()) return B_DATA_BUFFER_LENGTH;
    std::string spec = kept;
    spec[kBtrvSpecVersion] = 0x60;
    Run q(conn.count);
    const int rc = q.step();
    if (rc != SQLITE_ROW) return storeFailure(conn.db, rc);
    btrvPut32(spec.data() + kBtrvSpecRecords, static_cast<uint32_t>(q.column(0)));
    memcpy(data, spec.data(), spec.size());
    *dataLength = static_cast<uint16_t>(spec.size());
    return B_OK;
}

// The statements of an operation that reads see one state of the file under one lock of
// it (outside a write transaction, which holds its own).
class ReadTransaction {
public:
    explicit ReadTransaction(Connection& c) {
        if (c.begin.get() != nullptr && sqlite3_get_autocommit(c.db)) {
            Run q(c.begin);
            if (q.step() == SQLITE_DONE) c_ = &c;
        }
    }
    ~ReadTransaction() {
        if (c_ != nullptr && !sqlite3_get_autocommit(c_->db)) {
            Run q(c_->commit);
            q.step();
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Connection* c_ = nullptr;
};

// Operations on an open file.
int16_t onFile(Cursor* c, const std::string& id, Client& client, uint16_t operation, void* data,
               uint16_t* dataLength, void* key, int16_t keyNumber) {
    FileState* f = c->file;
    Connection& conn = connectionFor(client, f);
    const uint16_t bias = operation >= B_NOWAIT_LOCK && operation < B_CONCURRENT
                              ? B_NOWAIT_LOCK
                              : (operation >= B_WAIT_LOCK && operation < B_NOWAIT_LOCK ? B_WAIT_LOCK : 0);
    const uint16_t base = static_cast<uint16_t>(operation - bias);
    // A change checks the layout inside its transaction; every other operation here.
    const bool change = base == B_INSERT || base == B_UPDATE || base == B_DELETE;
    std::unique_ptr<ReadTransaction> reading;
    if (!change) {
        reading = std::make_unique<ReadTransaction>(conn);
        const int16_t same = sameLayout(c, conn);
        if (same != B_OK) return same;
    }
    switch (base) {
        case B_INSERT: return doInsert(c, id, client, data, *dataLength, key, keyNumber);
        case B_UPDATE: return doUpdate(c, id, client, data, *dataLength);
        case B_DELETE: return doDelete(c, id, client);
        case B_GET_EQUAL:
        case B_GET_NEXT:
        case B_GET_PREV:
        case B_GET_GT:
        case B_GET_GE:
        case B_GET_FIRST:
            return doGet(c, conn, base, bias != 0, bias == B_WAIT_LOCK, data, dataLength, key,
                         keyNumber);
        case B_STEP_FIRST: {
            int64_t position;
            {
                Run q(conn.physical);
                const int rc = q.step();
                if (rc == SQLITE_DONE) return B_END_OF_FILE;
                if (rc != SQLITE_ROW) return storeFailure(conn.db, rc);
                position = q.column(0);
            }
            std::string record;
            const int16_t got = fetch(conn, position, nullptr, &record);
            if (got != B_OK) return got == 1 ? B_IO_ERROR : got;
            c->positioned = true;
            c->keyNumber = -1;
            c->position = position;
            c->current = true;
            return deliver(record, data, dataLength, nullptr, nullptr);
        }
        case B_STAT: return doStat(c, conn, data, dataLength);
        case B_GET_POSITION:
            if (!c->current) return B_INVALID_POSITIONING;
            if (data == nullptr || *dataLength < 4) return B_DATA_BUFFER_LENGTH;
            btrvPut32(data, static_cast<uint32_t>(c->position));
            *dataLength = 4;
            return B_OK;
        case B_GET_DIRECT: {
            if (data == nullptr || *dataLength < 4) return B_DATA_BUFFER_LENGTH;
            const uint32_t position = btrvGet32(data);
            std::string record;
            int64_t serial = 0;
            const int16_t got = position == 0 ? 1 : fetch(conn, position, &serial, &record);
            if (got == 1) return B_INVALID_RECORD_ADDRESS;
            if (got != B_OK) return got;
            c->position = position;
            c->current = true;
            c->positioned = true;
            if (keyNumber >= 0 && static_cast<size_t>(keyNumber) < f->layout.keys.size()) {
                const size_t k = static_cast<size_t>(keyNumber);
                positionAt(c, keyNumber, keyOf(f->layout, k, record),
                           f->layout.keys[k].duplicates ? serial : 0, position);
            } else {
                c->keyNumber = -1;
            }
            return deliver(record, data, dataLength, nullptr, nullptr);
        }
        case B_UNLOCK: {
            if (keyNumber == B_UNLOCK_ALL) {
                if (c->locks.empty()) return B_NOTHING_TO_UNLOCK;
                for (int64_t p : c->locks) byteLock(c->fd, F_UNLCK, kLockBase + p, 1, false);
                c->locks.clear();
                return B_OK;
            }
            if (keyNumber == B_UNLOCK_ONE) {
                if (data == nullptr || *dataLength < 4) return B_DATA_BUFFER_LENGTH;
                const uint32_t position = btrvGet32(data);
                if (position == 0 || c->locks.count(position) == 0) return B_NOTHING_TO_UNLOCK;
                unlockRecord(c, position);
                return B_OK;
            }
            return B_NOTHING_TO_UNLOCK;  // no single-record locks are ever taken
        }
        default: return B_INVALID_OPERATION;
    }
}

int16_t serve(uint16_t operation, void* block, void* data, uint16_t* dataLength, void* key,
              int16_t keyNumber, const uint8_t* clientId) {
    uint16_t zero = 0;
    if (dataLength == nullptr) dataLength = &zero;
    const std::string client = clientId
        ? std::string(reinterpret_cast<const char*>(clientId), kBtrvClientIdSize)
        : std::string(kBtrvClientIdSize, '\0');
    Client& cl = g_clients[client];
    t_failedErrno = 0;
    switch (operation) {
        case B_OPEN: return doOpen(block, key, keyNumber, client);
        case B_CREATE: return doCreate(data, *dataLength, key, keyNumber);
        case B_VERSION: {
            if (data == nullptr || *dataLength < 15) return B_DATA_BUFFER_LENGTH;
            unsigned char* d = static_cast<unsigned char*>(data);
            memset(d, 0, 15);
            btrvPut16(d, 1);      // stand-in 1.0
            btrvPut16(d + 2, 0);
            d[4] = 'Z';           // not one of the real record manager's engines
            *dataLength = 15;
            return B_OK;
        }
        case B_BEGIN_TRAN:
        case B_BEGIN_TRAN + B_CONCURRENT:
            if (cl.inTransaction) return B_TRANSACTION_ACTIVE;
            cl.inTransaction = true;
            return B_OK;
        case B_END_TRAN:
        case B_ABORT_TRAN:
            if (!cl.inTransaction) return B_END_ABORT_ERROR;
            return endTransaction(cl, client, operation == B_ABORT_TRAN);
        case B_STOP: {
            if (cl.inTransaction) endTransaction(cl, client, true);
            std::vector<uint32_t> mine;
            for (const auto& [id, c] : g_cursors)
                if (c.client == client) mine.push_back(id);
            for (uint32_t id : mine) closeCursor(id);
            g_clients.erase(client);
            return B_OK;
        }
        default: break;
    }
    Cursor* c = cursorOf(block);
    if (c == nullptr) return B_NOT_OPEN;
    if (operation == B_CLOSE) {
        closeCursor(btrvGet32(static_cast<char*>(block) + 4));
        memset(block, 0, kBtrvPositionBlockSize);
        return B_OK;
    }
    return onFile(c, client, cl, operation, data, dataLength, key, keyNumber);
}

// Forgets that the client waits for another's file.
void stopWaiting(const uint8_t* clientId) {
    const std::string client = clientId
        ? std::string(reinterpret_cast<const char*>(clientId), kBtrvClientIdSize)
        : std::string(kBtrvClientIdSize, '\0');
    auto it = g_clients.find(client);
    if (it != g_clients.end()) it->second.waitingFor = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int16_t ZORBTRVID(
    uint16_t operation, void* positionBlock, void* data, uint16_t* dataLength, void* key,
    int16_t keyNumber, const uint8_t* clientId) {
    // A wait lock that meets another block's lock, and a change that meets another user's
    // transaction, wait outside the library's lock, so that the holder can go on.
    for (int tries = 0;; ++tries) {
        int16_t status;
        try {
            std::lock_guard<std::mutex> guard(g_mutex);
            status = serve(operation, positionBlock, data, dataLength, key, keyNumber, clientId);
            if ((status == kBusy || status == kWriteBusy) && tries >= kWaitTries) {
                stopWaiting(clientId);
                return status == kBusy ? B_DEADLOCK : B_RECORD_LOCKED;
            }
        } catch (const std::bad_alloc&) {
            return kOutOfMemory;  // nothing is thrown across the bridge
        }
        if (status != kBusy && status != kWriteBusy) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
