// The store under the stand-in record manager: the file and key descriptions, SQLite's
// files reached through a layer that keeps the system's reason for a failure, and the
// connections, tables and statements of a file. What qelmar_standin.cpp and
// open_files.cpp share of it, and nothing else.
//
// store_vfs.cpp: the file layer under SQLite and the statuses of its failures.
// store_schema.cpp: descriptions and keys, the tables of a file, its statements and the
// connections that run them.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelmar {

constexpr int kWaitTries = 1500;  // 20 ms each
constexpr int kMaxRecordLength = 4090;
constexpr int16_t kOutOfMemory = 101;
constexpr int16_t kFileTableFull = 86;
constexpr int16_t kModifiableKey = 10;
// Internal: a reader found the log's index being rebuilt by a writer; the operation is
// tried again (outside the library's lock) until it is done.
constexpr int16_t kLogBusy = -3;
// What a record's position may be: the driver keeps it in four bytes.
constexpr int64_t kMaxPosition = 0xffffffff;
// A file's values that this store never writes (a key column that is not its record's key,
// a record of a length the file does not take, a position or serial out of range, a
// statement that would run through a view or trigger) answer what a file that is none of
// this store's does.
constexpr int16_t kDamaged = 30;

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

// --- descriptions and keys (store_schema.cpp) ----------------------------------------

// Reads the key paths of a description; a status when it is not usable.
int16_t parseSpec(const std::string& spec, Layout* f);
int16_t checkSpec(const std::string& spec);
// The key of path k: its segments' bytes one after the other, a record too short for a
// segment giving NULs. Keys compare as unsigned bytes.
std::string keyOf(const Layout& f, size_t k, const std::string& record);
// The description as it is kept: STAT-only fields cleared, each segment's key number.
std::string keptSpec(const std::string& given, const Layout& probe);
// The length of the description of a layout: the file's and each segment's.
size_t specLength(const Layout& f);

// --- SQLite's files (store_vfs.cpp) ----------------------------------------------------

// The system's reason for the last failed call of SQLite's files on this thread.
extern thread_local int t_failedErrno;
// The name of the file layer, registered at the first use.
const char* reasonVfs();
// The record manager's status for an SQLite result.
int16_t storeFailure(sqlite3* db, int rc);
// The record manager's status for a failure the system gave as `err` (18 for a full disk,
// 46, 86, else 2).
int16_t systemFailure(int err);

// --- statements and connections (store_schema.cpp) -------------------------------------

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
    int type(int i) const { return sqlite3_column_type(s_, i); }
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

// How a connection reaches its file. A file at rest is in the rollback journal's mode
// (bytes 18 and 19 of its header are 1) and nothing is beside it.
//   Writer: switches the file to the log's mode and reads and changes it through its log
//     ("-wal" with "-shm"), which SQLite makes with the file's mode (at most kLogKeptBytes
//     of it are kept after a checkpoint). The last connection to the file to close takes
//     the log in and switches the file back, removing the log and its index; when another
//     connection still has the file that fails at once and the log stays for the next
//     writer.
//   Reader: a user who may not write the file, or who only reads it, reads it as SQLite
//     reads a database it may not change: a file at rest with a shared lock during each
//     read, and through its log while a writer has switched it to the log's mode (the
//     log is opened read-only). It never makes a file beside it.
//   Unchanged: a file whose header names the log's mode but has no log beside it (copied
//     without it, or left so by a writer whose switch back failed) is read as it stands
//     (SQLite's immutable), since reading it otherwise would make its log. Such a reader
//     holds kNoLogReaderByte during each operation, and looks at the file afresh at the
//     next one; no writer copies its log into the file meanwhile.
//   Build: a new file made beside its place in one transaction, its journal in memory:
//     nothing is made but the file itself, left in the rollback journal's mode.
enum class Access { Writer, Reader, Unchanged, Build };

// The byte of a file that its readers without a log hold (a shared OFD lock) during an
// operation; a writer holds it alone while it copies its log into the file.
constexpr off_t kNoLogReaderByte = 2;
constexpr int kLogKeptBytes = 4 << 20;  // what 1000 pages of 4096 bytes take

// An OFD lock (or unlock) of bytes of the file open as fd: 0, or -1 with errno.
int byteLock(int fd, short type, off_t at, off_t length, bool wait);
// Whether another description holds an OFD lock on `length` bytes from `at` of the file
// open as fd that conflicts with `type` (true when that cannot be told).
bool heldElsewhere(int fd, short type, off_t at, off_t length = 1);
// Whether a reader holds the file (open as fd) without its log: no writer may then copy
// its log into it. False when fd is -1.
bool readersWithoutLog(int fd);
// Takes kNoLogReaderByte alone through fd (a description open for writing; one open for
// reading only looks): false while a reader without the log holds it. True when fd is -1.
bool keepReadersOut(int fd);
// Gives up what keepReadersOut took.
void letReadersIn(int fd);

// A connection to a file with the statements the operations use.
struct Connection {
    sqlite3* db = nullptr;
    Access access = Access::Writer;
    int guardFd = -1;     // a description of the file, to see its readers without a log
    bool mayWait = true;  // the busy handler waits (never while asking for the write lock)
    Stmt spec, byPosition, insert, insertAt, update, erase, count, physical, begin, commit;
    std::vector<KeyStatements> keys;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }
    // Closes the connection. A writer that is the last connection to the file copies the
    // log into it, unless `mayTakeIn` is false or a reader reads the file without its log;
    // with `toRest` it also leaves the file in the rollback journal's mode, its log and
    // index removed (the close of a process's last use of the file).
    void close(bool mayTakeIn = true, bool toRest = false);
};

int exec(sqlite3* db, const char* sql);
// Prepares the statements of a connection for the layout.
int prepareStatements(Connection* c, const Layout& f);
// The identity in the header of the file open as `fd`; 0 when it cannot be read.
uint32_t identityOf(int fd);
// The tables of a new file for the layout and its description.
int makeTables(sqlite3* db, const Layout& f, const std::string& spec);
// Opens a connection to the database at `path` as `access` says and sets it up; 0 or a
// status (46 for a writer that cannot write the file or make its log).
int16_t connect(Connection* c, const std::string& path, Access access);
// Whether the file's tables, indexes, triggers and views are exactly those this store
// makes for its description: 0, 30 when they are not, or a status.
int16_t checkSchema(Connection* c, const Layout& f, const std::string& spec);
// The description the file holds now; a status when it is none of this store's files.
int16_t readSpec(Connection* c, std::string* spec);

// --- values read from a file (store_schema.cpp) -----------------------------------------

// Lets the connection's statements read and change the tables themselves only: one that
// would run through a view or a trigger, or a recursive query, fails to prepare (SQLite's
// "not authorized", answered kDamaged), so that nothing a file holds makes a call endless.
void guardStatements(sqlite3* db);
// What is checked of a file's values at open without reading its records: positions within
// kMaxPosition (through the row ids' tree) and a description that fits the driver's STAT
// buffer. 0, kDamaged, or a status.
int16_t checkBounds(Connection* c, const std::string& spec);
// Whether a record read from the file has a length the file takes.
bool recordFits(const Layout& f, const std::string& record);
// Whether a position or serial read from column i of a row is one this store makes.
bool positionMade(const Run& q, int i);
bool serialMade(const Run& q, int i);
// Whether column i of a row holds the key of path k of the record, as this store writes it.
bool keyMade(const Run& q, int i, const Layout& f, size_t k, const std::string& record);

}  // namespace qelmar
