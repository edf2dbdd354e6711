// The store under the stand-in record manager: the file and key descriptions, SQLite's
// files reached through a layer that keeps the system's reason for a failure, and the
// connections, tables and statements of a file. What qelmar_standin.cpp and
// open_files.cpp share of it, and nothing else.
//
// store_vfs.cpp: the file layer under SQLite.
// store_schema.cpp: descriptions and keys, a database's header, the tables of a file, its
// statements and the connections that run them.
// statuses.h: the statuses of the failures of SQLite's calls and of the system's.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "srcfs/standin/statuses.h"

namespace qelmar {

constexpr int kWaitTries = 1500;  // 20 ms each
constexpr int kMaxRecordLength = 4090;
// What a record's position may be: the driver keeps it in four bytes.
constexpr int64_t kMaxPosition = 0xffffffff;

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

// --- a database's header (store_schema.cpp) ----------------------------------------------

// The bytes of a database's header this store reads: bytes 18 and 19 name the journal its
// file keeps (1 and 1 SQLite's rollback journal, 2 and 2 its log); bytes 24 to 27 hold
// SQLite's change counter of the file, which every write transaction in the rollback
// journal's mode writes one higher with the file's first page; bytes 60 to 63 the file's
// identity (its user version), set once when the file is made.
constexpr int kModeAt = 18;
constexpr int kChangeCounterAt = 24;
constexpr int kIdentityAt = 60;
constexpr int kHeaderRead = 64;  // a read of the header that holds all of them

enum class HeaderMode { RollbackJournal, Log, Neither };
// The journal named by the two bytes at `mode` (bytes 18 and 19 of a header).
HeaderMode headerMode(const unsigned char* mode);
// The big-endian word at byte `at` of a header read from its start.
uint32_t headerWord(const unsigned char* header, int at);
// The identity in the header of the file open as `fd`; 0 when it cannot be read.
uint32_t identityOf(int fd);

// --- SQLite's files (store_vfs.cpp) ----------------------------------------------------

// The system's reason for the last failed call of SQLite's files on this thread; every
// failed call sets it (0 where the layer refused the call itself).
extern thread_local int t_failedErrno;
// Set while this thread takes in the log an earlier build left beside a file: SQLite then
// finds it; at any other time no log is ever found.
extern thread_local bool t_takeIn;
// The name of the file layer, registered at the first use.
const char* reasonVfs();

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
    Stmt nextSerial;  // with duplicates: the least serial above ?2 among records of a key
};

// Each path with duplicates orders the records of one key by a serial of its own: the
// first by column `serial`, every later one by its own column (serial_k<path>). Files of
// earlier builds order every such path by `serial` alone (one order for all paths): they
// are read so; a writer's first open gives each path its own column (giveKeysOrders).
// The column of the serial that orders path k of a file with (or without) orders per path
// (`serial` for a path without duplicates, which none orders).
std::string serialColumn(const Layout& f, size_t k, bool ownOrders);
// Whether the paths with duplicates of a layout share one serial in an earlier build's
// file: it has more than one of them.
bool sharesOrders(const Layout& f);

// How a connection reaches its file. A file keeps SQLite's rollback journal for its whole
// life: a change writes the pages it changes to "-journal" first, then to the file, and
// the clearing of the journal's header is the commit. A writer keeps its journal between
// its transactions and removes it at its close (journal_mode PERSIST, then DELETE), so
// nothing lies beside a file that no writer has open; after a writer was killed in a
// change, the next connection that may write the file and reads it plays the journal
// back first. The file layer (store_vfs.cpp) never lets SQLite find a log, plays a
// journal back only into the state of the file it was written for, and removes one that
// is not the file's own at a writer's first read.
//   Writer: a user who may write the file, reading and changing it.
//   Reader: a user who may only read it. It meets a journal a killed writer left as a busy
//     file (kNeedsWriter) until a writer has played it back.
//   Build: a new file made beside its place in one transaction, its journal in memory:
//     nothing is made but the file itself.
// A file an earlier build left in the log's mode is taken in by the first writer to
// connect when its log (or the log's index) is still beside it: its log is copied into
// it, and it is put in the rollback journal's mode, nothing beside it. Without its log it
// is read as it stands, and its first change writes it in the rollback journal's mode.
enum class Access { Writer, Reader, Build };

// An OFD lock (or unlock) of bytes of the file open as fd: 0, or -1 with errno. The bytes
// the stand-in locks are listed in open_files.h.
int byteLock(int fd, short type, off_t at, off_t length, bool wait);
// Whether another description holds an OFD lock on `length` bytes from `at` of the file
// open as fd that conflicts with `type` (true when that cannot be told).
bool heldElsewhere(int fd, short type, off_t at, off_t length = 1);

// A connection to a file with the statements the operations use.
struct Connection {
    sqlite3* db = nullptr;
    Access access = Access::Writer;
    bool mayWait = true;  // the busy handler waits (never while asking for the write lock)
    Stmt spec, byPosition, insert, insertAt, update, erase, count, physical, begin, commit;
    std::vector<KeyStatements> keys;
    // Whether the statements give each path with duplicates its own serial, and the
    // schema's version they were made for (-1: not yet read).
    bool ownOrders = true;
    int64_t schemaSeen = -1;
    Stmt schemaVersion;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }
    void close();
};

int exec(sqlite3* db, const char* sql);
// Prepares the statements of a connection for the layout and the file's serials.
int prepareStatements(Connection* c, const Layout& f);
// Inside a transaction of the connection, before its statements run: prepares them again
// when the file's schema changed since they were (another user gave each path its own
// serial). 0 or a status.
int16_t sameOrders(Connection* c, const Layout& f);
// Gives each path with duplicates of a file an earlier build left its own serial, in one
// transaction of the writer's connection: the order of every path stays as it was. 0
// (also when the file has them already) or a status.
int16_t giveKeysOrders(Connection* c, const Layout& f);
// The tables of a new file for the layout and its description (`ownOrders` false: as
// earlier builds made them).
int makeTables(sqlite3* db, const Layout& f, const std::string& spec, bool ownOrders = true);
// Opens a connection to the database at `path` as `access` says and sets it up; 0 or a
// status (46 for a writer that cannot write the file, kNeedsWriter for a reader of a file
// whose earlier build's log a writer must take in first).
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
