// A stand-in Btrieve record manager, built as the bridge library "libqelmar32.so".
//
// The real record manager is a product of its own and is not available on Linux; this
// library answers the bridge's one entry, ZORBTRVID, with the operations, statuses,
// position blocks, key paths and locks the Btrieve driver uses, over real files on disk,
// so that Btrieve files can be made, filled, read and shared by several processes. It is
// not compatible with the real product's files.
//
// A file is an SQLite database at the file's own path (so `sqlite3 cust.btr` opens it;
// its tables in store_schema.cpp): keyed reads and steps go in the order of the key's
// bytes and, among equal keys, of insertion; physical order is the order of positions.
//
// SQLite keeps each change whole with its rollback journal ("-journal", beside the file
// while a writer has it open): the pages a change alters are copied there before the file
// is written, and the clearing of the journal's header is the commit, so a process killed
// at any write leaves each change done or not done; the next user who may write the file
// plays back, at its first read, the journal a killed writer left. synchronous=OFF:
// nothing waits for a flush to disk; the system's page cache keeps what a killed process
// wrote, in the order it was written (a machine that stops is not covered). Until its commit, a transaction's changes
// are its own; other users read the records as last committed. Nothing lies beside a file
// at rest, and reading makes nothing beside it (store.h, store_vfs.cpp).
//
// Locks, open modes and transactions: open_files.h. A GET with a lock bias takes the
// record's lock; another block's locking GET, UPDATE or DELETE of the record answers 84
// (a wait lock waits up to 30 seconds, then 78); a change that meets another user's
// transaction waits up to 30 seconds, then answers 84, and so does a user who may only read
// a file that needs a writer first (a journal a killed writer left). They wait outside the
// library's lock.
//
// Files of the two earlier layouts ("ZQBTRV01", "ZQBTRV02") are read with their journal
// rolled back in memory (legacy_layout.h); the first open for writing carries the file
// over into a new database, made as a new file is (replaceWithDatabase): beside it, and
// put in its place only once it alone holds everything.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "srcfs/btrv_api.h"
#include "srcfs/standin/legacy_layout.h"
#include "srcfs/standin/open_files.h"
#include "srcfs/standin/store.h"

namespace {

using namespace qelmar;

constexpr char kSqliteMagic[16] = "SQLite format 3";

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

// The record at `position` and its serial on each key path (0 on one without duplicates):
// 0, 1 when there is none, kDamaged when a serial or its length is none this store writes,
// or a status.
int16_t fetch(Connection& c, const Layout& f, int64_t position, std::vector<int64_t>* serials,
              std::string* record) {
    Run q(c.byPosition);
    q.integer(1, position);
    const int rc = q.step();
    if (rc == SQLITE_DONE) return 1;
    if (rc != SQLITE_ROW) return storeFailure(c.db, rc);
    std::string data = q.bytes(0);
    if (!serialMade(q, 1) || !recordFits(f, data)) return kDamaged;
    std::vector<int64_t> found(f.keys.size(), 0);
    for (size_t k = 0; k < f.keys.size(); ++k) {
        const int i = static_cast<int>(k + 2);
        if (f.keys[k].duplicates && !serialMade(q, i)) return kDamaged;
        found[k] = q.column(i);
    }
    if (serials != nullptr) *serials = std::move(found);
    if (record != nullptr) *record = std::move(data);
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
                std::vector<int64_t> serials;
                const int16_t got = fetch(conn, f, c->position, &serials, &record);
                if (got == 1) return B_INVALID_POSITIONING;
                if (got != B_OK) return got;
                from = keyOf(f, k, record);
                serial = serials[k];
            }
            which = base == B_GET_NEXT ? &s.next : &s.prev;
        }
    }
    // A step along a path with duplicates reads from its place on (prepareStatements).
    const bool fromPlace = dups && (base == B_GET_NEXT || base == B_GET_PREV);
    int64_t position;
    std::string found;
    int64_t foundSerial;
    std::string record;
    {
        Run q(*which);
        if (base != B_GET_FIRST) q.blob(1, from);
        if (fromPlace) q.integer(2, serial);
        for (int atPlace = 0;;) {
            const int rc = q.step();
            if (rc == SQLITE_DONE) return base == B_GET_EQUAL ? B_KEY_NOT_FOUND : B_END_OF_FILE;
            if (rc != SQLITE_ROW) return storeFailure(conn.db, rc);
            record = q.bytes(3);
            if (!positionMade(q, 0) || !serialMade(q, 2) || !recordFits(f, record) ||
                !keyMade(q, 1, f, k, record))
                return kDamaged;
            position = q.column(0);
            found = q.bytes(1);
            foundSerial = dups ? q.column(2) : 0;
            if (!fromPlace || found != from || foundSerial != serial) break;
            // Two records of one key and serial: a step would pass over one of them.
            if (++atPlace == 2) return kDamaged;
        }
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

// Binds the record's serial on each key path to an INSERT or UPDATE (prepareStatements).
void bindSerials(Run& q, const Connection& c, const Layout& f,
                 const std::vector<int64_t>& serials) {
    const size_t n = f.keys.size();
    int64_t shared = 0;
    for (size_t k = n; k-- > 0;) {
        if (!f.keys[k].duplicates) continue;
        if (serialColumn(f, k, c.ownOrders) == "serial")
            shared = serials[k];
        else
            q.integer(static_cast<int>(4 + n + k), serials[k]);
    }
    q.integer(2, shared);
}

// The key paths with duplicates, by the serial that orders them: each alone, or all
// together in a file where they share one.
std::vector<std::vector<size_t>> orderGroups(const Connection& c, const Layout& f) {
    std::vector<std::vector<size_t>> groups;
    for (size_t k = 0; k < f.keys.size(); ++k) {
        if (!f.keys[k].duplicates) continue;
        if (groups.empty() || c.ownOrders) groups.emplace_back();
        groups.back().push_back(k);
    }
    return groups;
}

// Makes the tables of a new file for the layout and its description on the connection,
// with the records of `from` (none when it is null), in one transaction; the connection's
// statements are prepared.
int fillNewFile(Connection* c, const Layout& f, const std::string& spec,
                const qelmar::LegacyFile* from) {
    int rc = exec(c->db, "BEGIN");
    if (rc == SQLITE_OK) rc = makeTables(c->db, f, spec);
    if (rc == SQLITE_OK) rc = prepareStatements(c, f);
    for (size_t i = 0; rc == SQLITE_OK && from != nullptr && i < from->records.size(); ++i) {
        const qelmar::LegacyRecord& r = from->records[i];
        Run q(c->insertAt);
        q.integer(1, r.position);
        bindSerials(q, *c, f, std::vector<int64_t>(f.keys.size(), r.serial));
        bindRecord(q, f, r.data);
        rc = q.step();
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK) rc = exec(c->db, "COMMIT");
    return rc;
}

// A change refused when another block holds the record's lock.
int16_t checkRecordLock(const Cursor* c, int64_t position) {
    if (c->locks.count(position)) return B_OK;
    return heldElsewhere(c->fd, F_WRLCK, kLockBase + position) ? B_RECORD_LOCKED : B_OK;
}

// Raises *last to the greatest serial among the records of `key` on path k (a path with
// duplicates), when it has any: B_OK, kDamaged for a serial this store never makes or one
// that no record after it could take, or a status.
int16_t greatestSerial(Connection& conn, size_t k, const std::string& key, int64_t* last) {
    Run q(conn.keys[k].lastSerial);
    q.blob(1, key);
    const int rc = q.step();
    if (rc != SQLITE_ROW) return storeFailure(conn.db, rc);
    if (q.type(0) == SQLITE_NULL) return B_OK;
    if (!serialMade(q, 0) || q.column(0) >= INT64_MAX - 1) return kDamaged;
    *last = std::max(*last, q.column(0));
    return B_OK;
}

// The serial that orders the paths of `group` (with duplicates) of a record changed from
// `old` into `record`, *serial before, after. On each path whose key changes, the record
// goes after the records of its new key, as an inserted one does; on each whose key
// stays, it keeps its place. Where paths share one serial (a file an earlier build left)
// and none does both (a record of a key that stays lies between the two), the record
// goes after the records of its keys on every path, as if inserted anew. Two records of
// one key never share a serial.
int16_t serialAfterUpdate(Connection& conn, const Layout& f, const std::string& old,
                          const std::string& record, const std::vector<size_t>& group,
                          int64_t* serial) {
    std::vector<size_t> staying;
    bool changes = false;
    int64_t last = -1;
    for (size_t k : group) {
        const std::string key = keyOf(f, k, record);
        if (key == keyOf(f, k, old)) {
            staying.push_back(k);
            continue;
        }
        changes = true;
        const int16_t status = greatestSerial(conn, k, key, &last);
        if (status != B_OK) return status;
    }
    if (!changes || last < *serial) return B_OK;  // after them already, in its place
    bool passes = false;
    for (size_t k : staying) {
        Run q(conn.keys[k].nextSerial);
        q.blob(1, keyOf(f, k, record)).integer(2, *serial);
        const int rc = q.step();
        if (rc != SQLITE_ROW) return storeFailure(conn.db, rc);
        if (q.type(0) == SQLITE_NULL) continue;
        if (!serialMade(q, 0)) return kDamaged;
        passes = passes || q.column(0) <= last + 1;
    }
    for (size_t k = 0; passes && k < staying.size(); ++k) {
        const int16_t status = greatestSerial(conn, staying[k], keyOf(f, staying[k], record), &last);
        if (status != B_OK) return status;
    }
    *serial = last + 1;
    return B_OK;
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
    if (status == B_OK) status = sameOrders(conn, f);
    std::vector<int64_t> serials(f.keys.size(), 0);
    if (status == B_OK) {
        for (const std::vector<size_t>& group : orderGroups(*conn, f)) {
            int64_t last = 0;
            for (size_t k : group)
                if (status == B_OK) status = greatestSerial(*conn, k, keyOf(f, k, record), &last);
            for (size_t k : group) serials[k] = last + 1;
        }
    }
    int64_t position = 0;
    if (status == B_OK) {
        Run q(conn->insert);
        bindSerials(q, *conn, f, serials);
        bindRecord(q, f, record);
        const int rc = q.step();
        if (rc == SQLITE_DONE)
            position = sqlite3_last_insert_rowid(conn->db);
        else
            status = storeFailure(conn->db, rc);
    }
    if (status == B_OK && position > kMaxPosition) {
        // After a record at the last position the driver can name, the file takes no more:
        // the row goes again, in a transaction too.
        Run q(conn->erase);
        q.integer(1, position);
        const int rc = q.step();
        status = rc == SQLITE_DONE ? B_DISK_FULL : storeFailure(conn->db, rc);
    }
    status = finishChange(client, file, conn, status);
    if (status != B_OK) return status;
    if (keyNumber >= 0 && static_cast<size_t>(keyNumber) < f.keys.size()) {
        const size_t k = static_cast<size_t>(keyNumber);
        const std::string keyBytes = keyOf(f, k, record);
        positionAt(c, keyNumber, keyBytes, serials[k], position);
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
    std::vector<int64_t> serials;
    int16_t status = sameLayout(c, *conn);
    if (status == B_OK) status = sameOrders(conn, f);
    if (status == B_OK) status = fetch(*conn, f, c->position, &serials, &old);
    if (status == 1) status = B_INVALID_POSITIONING;
    for (size_t k = 0; status == B_OK && k < f.keys.size(); ++k)
        if (!f.keys[k].modifiable && keyOf(f, k, record) != keyOf(f, k, old))
            status = kModifiableKey;
    if (status == B_OK) {
        for (const std::vector<size_t>& group : orderGroups(*conn, f)) {
            int64_t serial = serials[group.front()];
            if (status == B_OK)
                status = serialAfterUpdate(*conn, f, old, record, group, &serial);
            for (size_t k : group) serials[k] = serial;
        }
    }
    if (status == B_OK) {
        Run q(conn->update);
        q.integer(1, c->position);
        bindSerials(q, *conn, f, serials);
        bindRecord(q, f, record);
        const int rc = q.step();
        if (rc != SQLITE_DONE) status = storeFailure(conn->db, rc);
    }
    status = finishChange(client, file, conn, status);
    if (status != B_OK) return status;
    if (c->keyNumber >= 0) {
        const size_t k = static_cast<size_t>(c->keyNumber);
        positionAt(c, c->keyNumber, keyOf(f, k, record), serials[k], c->position);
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
    if (status == B_OK) status = sameOrders(conn, file->layout);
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

// What a new file takes from the one it replaces: its permissions, and its owner and group
// as far as this user may give them (-1: this user's).
struct Ownership {
    mode_t mode;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

void giveOwnership(int fd, const Ownership& own) {
    if ((own.uid != static_cast<uid_t>(-1) || own.gid != static_cast<gid_t>(-1)) &&
        fchown(fd, own.uid, own.gid) != 0)
        static_cast<void>(fchown(fd, static_cast<uid_t>(-1), own.gid));
    fchmod(fd, own.mode);  // after the owner: a change of owner may clear some bits
}

// Fills the new database at `temp` in one transaction, its journal in memory; it is left
// in the rollback journal's mode, as a file at rest. Nothing else is made.
int16_t buildDatabase(const std::string& temp, const std::string& spec, const Layout& f,
                      const qelmar::LegacyFile* records) {
    Connection c;
    const int16_t status = connect(&c, temp, Access::Build);
    if (status != B_OK) return status;
    const int rc = fillNewFile(&c, f, spec, records);
    return rc == SQLITE_OK ? B_OK : storeFailure(c.db, rc);
}

// Builds a database holding the description and the records beside `path`, as
// ".qelmar-<pid>-XXXXXX" marked as this process's, and puts it in place of `path` only
// once it alone holds everything: nothing but the file itself was left of the build, and
// its header names the rollback journal's mode, as a file at rest. The log and journal of
// the file that goes must never be played over the new one: they go first. Otherwise the
// status (18 for a full disk), `path` stays as it was and nothing of the build is left; a
// kill leaves `path` as it was, or the new file whole (and the build's file beside it,
// which the tools' clean-up removes).
int16_t replaceWithDatabase(const std::string& path, const Ownership& own,
                            const std::string& spec, const Layout& f,
                            const qelmar::LegacyFile* records) {
    std::string temp = path.substr(0, path.rfind('/') + 1) + ".qelmar-" +
                       std::to_string(getpid()) + "-XXXXXX";
    const int tfd = mkostemp(temp.data(), O_CLOEXEC);
    if (tfd < 0) {
        const int16_t status = systemFailure(errno);
        return status == B_IO_ERROR ? B_CREATE_IO_ERROR : status;
    }
    byteLock(tfd, F_WRLCK, kOwnerMarkByte, 1, false);
    giveOwnership(tfd, own);
    const char* const sides[] = {"-wal", "-shm", "-journal"};
    int16_t status = buildDatabase(temp, spec, f, records);
    struct stat st {};
    for (const char* side : sides)
        if (status == B_OK && lstat((temp + side).c_str(), &st) == 0) status = B_CREATE_IO_ERROR;
    unsigned char mode[2] = {};
    if (status == B_OK && (pread(tfd, mode, 2, kModeAt) != 2 ||
                           headerMode(mode) != HeaderMode::RollbackJournal))
        status = B_CREATE_IO_ERROR;
    // On the disk before its name is: the store's connections do not sync their writes.
    if (status == B_OK && fsync(tfd) != 0) status = systemFailure(errno);
    for (const char* side : sides) {
        const std::string name = path + side;
        if (status == B_OK && unlink(name.c_str()) != 0 && errno != ENOENT)
            status = systemFailure(errno);
    }
    if (status == B_OK && rename(temp.c_str(), path.c_str()) != 0) status = systemFailure(errno);
    if (status != B_OK) {
        for (const char* side : sides) unlink((temp + side).c_str());
        unlink(temp.c_str());
    }
    close(tfd);
    return status == B_IO_ERROR || status == B_NOT_A_BTRIEVE_FILE ? B_CREATE_IO_ERROR : status;
}

// Takes what a journal a killed writer left, or an earlier build's log, beside the file at
// `path` holds into the file, as a writer's open and first read do, so that it is whole by
// itself: 0, or the status of the failure that kept them. A file that is no database of
// the store has nothing of them. Its caller holds the file's open lock: nobody else has it
// open.
int16_t takeInLogs(const std::string& path) {
    struct stat st {};
    if (lstat((path + "-wal").c_str(), &st) != 0 && lstat((path + "-shm").c_str(), &st) != 0 &&
        lstat((path + "-journal").c_str(), &st) != 0)
        return B_OK;
    Connection c;
    t_failedErrno = 0;
    int16_t status = connect(&c, path, Access::Writer);
    if (status == B_NOT_A_BTRIEVE_FILE) return B_OK;
    if (status == B_OK) {
        const int rc = exec(c.db, "SELECT count(*) FROM sqlite_schema");
        status = rc == SQLITE_OK || (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT
                     ? B_OK
                     : storeFailure(c.db, rc);
    }
    if (status == kNeedsWriter) status = B_FILE_LOCKED;
    return status == B_IO_ERROR ? B_CREATE_IO_ERROR : status;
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
    Ownership own{static_cast<mode_t>(0666 & ~mask)};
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
        own = {static_cast<mode_t>(fst.st_mode & 07777), fst.st_uid, fst.st_gid};
    }
    std::string target = name;
    char resolved[PATH_MAX];
    if (fd >= 0 && realpath(name.c_str(), resolved) != nullptr) target = resolved;
    // The old file's log goes before the new file takes its place: what it holds goes into
    // the old file first, so that a create that fails leaves that file whole.
    int16_t status = fd >= 0 ? takeInLogs(target) : B_OK;
    if (status == B_OK) status = replaceWithDatabase(target, own, spec, probe, nullptr);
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
    if (status == B_OK) old.spec.resize(specLength(layout));  // as CREATE keeps it
    const Ownership own{static_cast<mode_t>(was.st_mode & 07777), was.st_uid, was.st_gid};
    if (status == B_OK) status = replaceWithDatabase(path, own, old.spec, layout, &old);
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
    old.spec.resize(specLength(f->layout));  // as CREATE keeps it, and conversion
    f->spec = old.spec;
    status = connect(&f->shared, ":memory:", Access::Build);
    if (status != B_OK) return status;
    const int rc = fillNewFile(&f->shared, f->layout, old.spec, &old);
    return rc == SQLITE_OK ? B_OK : storeFailure(f->shared.db, rc);
}

// The state of the file open as `fd` (with status `stat`), made when this process has none.
int16_t fileFor(int fd, const struct stat& st, const std::string& name, FileState** out) {
    auto found = g_files.find({st.st_dev, st.st_ino});
    if (found != g_files.end()) {
        *out = found->second;
        return B_OK;
    }
    char head[20] = {};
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
        // Every file of this store names in its header (bytes 18 and 19) the rollback
        // journal's mode (at rest) or the log's (in use, and at rest under earlier builds).
        if (n != sizeof head || memcmp(head, kSqliteMagic, sizeof kSqliteMagic) != 0 ||
            headerMode(reinterpret_cast<const unsigned char*>(head) + kModeAt) ==
                HeaderMode::Neither)
            return n < 0 ? B_IO_ERROR : B_NOT_A_BTRIEVE_FILE;
        auto fail = [&f](int16_t status) {
            f->shared.close();
            return status;
        };
        struct stat again {};
        int16_t status = openShared(f.get());
        if (status != B_OK) return fail(status);
        // The name moved to another file meanwhile: it is opened again.
        if (stat(f->path.c_str(), &again) != 0 || again.st_dev != st.st_dev ||
            again.st_ino != st.st_ino)
            return fail(kWriteBusy);
        status = readSpec(&f->shared, &f->spec);
        if (status != B_OK) return fail(status);
        if (parseSpec(f->spec, &f->layout) != B_OK) return fail(B_NOT_A_BTRIEVE_FILE);
        // A table, index, trigger or view that this store did not make for the description
        // (a trigger that deletes what is inserted, a unique key's index dropped) would
        // change what the operations do: such a file is not one of this store's.
        status = checkSchema(&f->shared, f->layout, f->spec);
        if (status == B_OK) status = checkBounds(&f->shared, f->spec);
        if (status != B_OK) return fail(status);
        if (prepareStatements(&f->shared, f->layout) != SQLITE_OK)
            return fail(B_NOT_A_BTRIEVE_FILE);
        f->identity = identityOf(fd);
    }
    g_files[{st.st_dev, st.st_ino}] = f.get();
    *out = f.release();
    return B_OK;
}

// At an open that may write it, gives the paths with duplicates of a file an earlier build
// left their own serials, in one transaction that waits for nobody: a kill, a full disk or
// another user's transaction leaves the file as it was, which is read and changed as it
// stands (its paths in one order) and given them at a later open. The other users'
// statements follow at their next operation (sameOrders).
void giveOrdersAtOpen(FileState* f) {
    Connection& c = f->shared;
    if (f->snapshot || c.access != Access::Writer || c.ownOrders || !sharesOrders(f->layout))
        return;
    const bool mayWait = c.mayWait;
    c.mayWait = false;
    giveKeysOrders(&c, f->layout);
    c.mayWait = mayWait;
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
        const int16_t writable = readOnly ? B_OK : oneName(fst);
        if (writable != B_OK) {
            dropFd();
            return writable;
        }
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
        // The open's lock comes first: a file being made anew is not reached meanwhile.
        if (byteLock(fd, mode == B_MODE_EXCLUSIVE ? F_WRLCK : F_RDLCK, kOpenLockByte, 1,
                     false) != 0) {
            dropFd();
            return B_FILE_LOCKED;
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
        if (!readOnly) giveOrdersAtOpen(f);
        ++f->users;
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
        int16_t same = sameLayout(c, conn);
        if (same == B_OK) same = sameOrders(&conn, f->layout);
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
                if (!positionMade(q, 0)) return kDamaged;
                position = q.column(0);
            }
            std::string record;
            const int16_t got = fetch(conn, f->layout, position, nullptr, &record);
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
            std::vector<int64_t> serials;
            const int16_t got =
                position == 0 ? 1 : fetch(conn, f->layout, position, &serials, &record);
            if (got == 1) return B_INVALID_RECORD_ADDRESS;
            if (got != B_OK) return got;
            c->position = position;
            c->current = true;
            c->positioned = true;
            if (keyNumber >= 0 && static_cast<size_t>(keyNumber) < f->layout.keys.size()) {
                const size_t k = static_cast<size_t>(keyNumber);
                positionAt(c, keyNumber, keyOf(f->layout, k, record), serials[k], position);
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
    // A wait lock that meets another block's lock, a change that meets another user's
    // transaction, and a user who may only read a file that needs a writer first, wait
    // outside the library's lock, so that the holder can go on.
    for (int tries = 0;; ++tries) {
        int16_t status;
        try {
            std::lock_guard<std::mutex> guard(g_mutex);
            status = serve(operation, positionBlock, data, dataLength, key, keyNumber, clientId);
            if ((status == kBusy || status == kWriteBusy || status == kNeedsWriter) &&
                tries >= kWaitTries) {
                stopWaiting(clientId);
                return status == kBusy ? B_DEADLOCK : B_RECORD_LOCKED;
            }
        } catch (const std::bad_alloc&) {
            return kOutOfMemory;  // nothing is thrown across the bridge
        }
        if (status != kBusy && status != kWriteBusy && status != kNeedsWriter) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

