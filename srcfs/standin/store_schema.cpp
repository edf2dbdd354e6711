// Descriptions and keys, a database's header, the tables of a file, its statements and the
// connections that run them.
//
// A file is an SQLite database: table zq_file holds the file and key descriptions as
// CREATE gave them; table zq_records one row per record: its position (the row id), its
// serial, the record, one column per key path holding the key's bytes, and one more serial
// per key path with duplicates after the first (store.h). Each key path is an index over
// its column (unique, or with its serial after the key when duplicates are allowed). The
// database's user version is the file's identity, set once when it is made.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "srcfs/btrv_api.h"
#include "srcfs/standin/store.h"

namespace qelmar {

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

// The description as it is kept: STAT-only fields cleared, each segment's key number.
std::string keptSpec(const std::string& given, const Layout& probe) {
    std::string spec = given;
    spec.resize(specLength(probe));
    spec[kBtrvSpecVersion] = 0;
    btrvPut32(spec.data() + kBtrvSpecRecords, 0);
    size_t at = kBtrvSpecSize;
    for (size_t k = 0; k < probe.keys.size(); ++k)
        for (size_t s = 0; s < probe.keys[k].segments.size(); ++s, at += kBtrvSpecSize)
            spec[at + kBtrvSegKeyNumber] = static_cast<char>(k);
    return spec;
}

size_t specLength(const Layout& f) {
    size_t segments = 0;
    for (const KeyPath& k : f.keys) segments += k.segments.size();
    return kBtrvSpecSize * (segments + 1);
}

namespace {

int busyHandler(void* arg, int count) {
    const Connection* c = static_cast<const Connection*>(arg);
    if (!c->mayWait || count >= kWaitTries) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 1;
}

std::string keyColumn(size_t k) {
    return "k" + std::to_string(k);
}

// The first path with duplicates (the size of the key list when there is none).
size_t firstDuplicates(const Layout& f) {
    size_t k = 0;
    while (k < f.keys.size() && !f.keys[k].duplicates) ++k;
    return k;
}

// What gives each path with duplicates after the first its own serial, in the order that
// `serial` gives it now: a column, its values, its index in place of the path's one.
std::string ownOrdersSql(const Layout& f) {
    std::string added;
    std::string copies;
    std::string indexes;
    for (size_t k = firstDuplicates(f) + 1; k < f.keys.size(); ++k) {
        if (!f.keys[k].duplicates) continue;
        const std::string col = serialColumn(f, k, true);
        const std::string index = "zq_key" + std::to_string(k);
        added += "ALTER TABLE zq_records ADD COLUMN " + col + " INTEGER;";
        copies += (copies.empty() ? "UPDATE zq_records SET " : ", ") + col + " = serial";
        indexes += "DROP INDEX " + index + "; CREATE INDEX " + index + " ON zq_records(" +
                   keyColumn(k) + ", " + col + ");";
    }
    return added + copies + ";" + indexes;
}

// Whether the file's paths with duplicates have serials of their own: an SQLite result.
int hasOwnOrders(sqlite3* db, const Layout& f, bool* own) {
    *own = true;
    if (!sharesOrders(f)) return SQLITE_OK;
    size_t second = firstDuplicates(f) + 1;
    while (!f.keys[second].duplicates) ++second;
    Stmt has;
    int rc = has.prepare(db, "SELECT count(*) FROM pragma_table_info('zq_records') "
                             "WHERE name = '" + serialColumn(f, second, true) + "'");
    if (rc != SQLITE_OK) return rc;
    Run q(has);
    rc = q.step();
    if (rc != SQLITE_ROW) return rc;
    *own = q.column(0) != 0;
    return SQLITE_OK;
}

// Reads whether the file's paths with duplicates have serials of their own, after the
// schema's version (so that a change between the two is seen at the next check).
int readOrders(Connection* c, const Layout& f) {
    int rc = SQLITE_OK;
    if (c->schemaVersion.get() == nullptr)
        rc = c->schemaVersion.prepare(c->db, "PRAGMA schema_version");
    if (rc != SQLITE_OK) return rc;
    {
        Run q(c->schemaVersion);
        rc = q.step();
        if (rc != SQLITE_ROW) return rc;
        c->schemaSeen = q.column(0);
    }
    return hasOwnOrders(c->db, f, &c->ownOrders);
}

}  // namespace

std::string serialColumn(const Layout& f, size_t k, bool ownOrders) {
    if (!ownOrders || !f.keys[k].duplicates || k == firstDuplicates(f)) return "serial";
    return "serial_k" + std::to_string(k);
}

bool sharesOrders(const Layout& f) {
    int n = 0;
    for (const KeyPath& k : f.keys) n += k.duplicates ? 1 : 0;
    return n > 1;
}

int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Prepares the statements of a connection for the layout and the file's serials. When one
// fails, they are prepared again before the next operation (sameOrders), which meets the
// same failure: no statement that failed ever runs.
int prepareStatements(Connection* c, const Layout& f) {
    guardStatements(c->db);
    int rc = readOrders(c, f);
    if (rc != SQLITE_OK) {
        c->schemaSeen = -1;
        return rc;
    }
    const size_t n = f.keys.size();
    std::string columns;
    std::string values;
    std::string sets;
    std::string serials;
    for (size_t k = 0; k < n; ++k) {
        columns += ", " + keyColumn(k);
        values += ", ?" + std::to_string(k + 4);
        sets += ", " + keyColumn(k) + " = ?" + std::to_string(k + 4);
        serials += ", " + (f.keys[k].duplicates ? serialColumn(f, k, c->ownOrders) : "0");
    }
    // A path's own serial is bound as ?(4 + keys + path); `serial` as ?2.
    for (size_t k = 0; k < n; ++k) {
        const std::string col = serialColumn(f, k, c->ownOrders);
        if (!f.keys[k].duplicates || col == "serial") continue;
        const std::string value = "?" + std::to_string(4 + n + k);
        columns += ", " + col;
        values += ", " + value;
        sets += ", " + col + " = " + value;
    }
    auto prep = [&](Stmt& s, const std::string& sql) {
        if (rc == SQLITE_OK) rc = s.prepare(c->db, sql);
    };
    prep(c->spec, "SELECT spec FROM zq_file WHERE id = 1");
    prep(c->byPosition, "SELECT data, serial" + serials + " FROM zq_records WHERE pos = ?1");
    prep(c->insert, "INSERT INTO zq_records(serial, data" + columns + ") VALUES(?2, ?3" +
                        values + ")");
    prep(c->insertAt, "INSERT INTO zq_records(pos, serial, data" + columns +
                          ") VALUES(?1, ?2, ?3" + values + ")");
    prep(c->update, "UPDATE zq_records SET serial = ?2, data = ?3" + sets + " WHERE pos = ?1");
    prep(c->erase, "DELETE FROM zq_records WHERE pos = ?1");
    prep(c->count, "SELECT count(*) FROM zq_records");
    prep(c->physical, "SELECT pos FROM zq_records ORDER BY pos LIMIT 1");
    prep(c->begin, "BEGIN");
    prep(c->commit, "COMMIT");
    c->keys = std::vector<KeyStatements>(n);
    for (size_t k = 0; k < n; ++k) {
        const std::string col = keyColumn(k);
        const std::string serial = serialColumn(f, k, c->ownOrders);
        const std::string head = "SELECT pos, " + col + ", " + serial + ", data FROM zq_records ";
        KeyStatements& s = c->keys[k];
        // With duplicates a place on the path is (key, serial), else the key.
        const bool dups = f.keys[k].duplicates;
        const std::string place = dups ? "(" + col + ", " + serial + ")" : col;
        const std::string at = dups ? "(?1, ?2)" : "?1";
        const std::string up = " ORDER BY " + col + (dups ? ", " + serial : "") + " LIMIT 1";
        const std::string down =
            " ORDER BY " + col + " DESC" + (dups ? ", " + serial + " DESC" : "") + " LIMIT 1";
        prep(s.first, head + up);
        prep(s.ge, head + "WHERE " + col + " >= ?1" + up);
        prep(s.gt, head + "WHERE " + col + " > ?1" + up);
        if (dups) {
            // From a place on a path with duplicates on: the records at that place come
            // first (the current one, or one that took the serial of a record deleted
            // there), then the next; two at one place are a tie the caller refuses.
            const std::string two = " LIMIT 2";
            prep(s.next, head + "WHERE " + place + " >= " + at + " ORDER BY " + col + ", " +
                             serial + two);
            prep(s.prev, head + "WHERE " + place + " <= " + at + " ORDER BY " + col +
                             " DESC, " + serial + " DESC" + two);
        } else {
            prep(s.next, head + "WHERE " + place + " > " + at + up);
            prep(s.prev, head + "WHERE " + place + " < " + at + down);
        }
        if (dups) {
            prep(s.lastSerial, "SELECT max(" + serial + ") FROM zq_records WHERE " + col +
                                   " = ?1");
            prep(s.nextSerial, "SELECT min(" + serial + ") FROM zq_records WHERE " + col +
                                   " = ?1 AND " + serial + " > ?2");
        }
    }
    if (rc != SQLITE_OK) c->schemaSeen = -1;
    return rc;
}

int16_t sameOrders(Connection* c, const Layout& f) {
    int rc = SQLITE_ROW;
    if (c->schemaSeen >= 0) {  // else they are prepared again
        Run q(c->schemaVersion);
        rc = q.step();
        if (rc == SQLITE_ROW && q.column(0) == c->schemaSeen) return B_OK;
    }
    if (rc == SQLITE_ROW) rc = prepareStatements(c, f);
    return rc == SQLITE_OK ? B_OK : storeFailure(c->db, rc);
}

int16_t giveKeysOrders(Connection* c, const Layout& f) {
    if (!sharesOrders(f)) return B_OK;
    guardStatements(c->db);
    // The connection's statements follow at their next use (sameOrders).
    bool own = false;
    int rc = exec(c->db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = hasOwnOrders(c->db, f, &own);
    if (rc == SQLITE_OK && !own) rc = exec(c->db, ownOrdersSql(f).c_str());
    if (rc == SQLITE_OK) rc = exec(c->db, "COMMIT");
    if (rc == SQLITE_OK) return B_OK;
    const int16_t status = storeFailure(c->db, rc);
    if (!sqlite3_get_autocommit(c->db)) exec(c->db, "ROLLBACK");
    return status;
}

namespace {

uint32_t newIdentity() {
    static std::random_device random;
    uint32_t v = 0;
    while (v == 0) v = random();
    return v;
}

}  // namespace

HeaderMode headerMode(const unsigned char* mode) {
    if (mode[0] != mode[1]) return HeaderMode::Neither;
    return mode[0] == 1 ? HeaderMode::RollbackJournal
                        : mode[0] == 2 ? HeaderMode::Log : HeaderMode::Neither;
}

uint32_t headerWord(const unsigned char* header, int at) {
    const unsigned char* b = header + at;
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Read from the file itself, never from a journal or log.
uint32_t identityOf(int fd) {
    unsigned char header[kHeaderRead];
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 0;
    return headerWord(header, kIdentityAt);
}

// The tables of a new file for the layout and its description.
int makeTables(sqlite3* db, const Layout& f, const std::string& spec, bool ownOrders) {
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
    // Made as an earlier build's file is given its own serials, so that the two are alike.
    if (ownOrders && sharesOrders(f)) sql += ownOrdersSql(f);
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

namespace {

// Takes in the log an earlier build left beside the file at `path` whose header names the
// log's mode: its changes are copied into the file and the file is put in the rollback
// journal's mode, its log and the log's index removed. 0, kNeedsWriter while another
// connection holds the file in the log's mode, or a status.
int16_t takeInEarlierLog(const std::string& path) {
    sqlite3* db = nullptr;
    t_takeIn = true;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             reasonVfs());
    if (rc == SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_busy_timeout(db, 2000);
        rc = sqlite3_db_readonly(db, "main") == 1 ? SQLITE_READONLY : SQLITE_OK;
    }
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA journal_mode = DELETE");
    int16_t status = B_OK;
    if (rc != SQLITE_OK) {
        status = storeFailure(db, rc);
        if (status == B_RECORD_LOCKED) status = kNeedsWriter;
    }
    sqlite3_close_v2(db);
    t_takeIn = false;
    return status;
}

// Whether a file's header names the log's mode (bytes 18 and 19 are 2) while its log (one
// that holds something, when `holding`) or the log's index lies beside it: an earlier
// build's file that a writer takes in first.
bool earlierLogBeside(const std::string& path, bool holding) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    unsigned char mode[2] = {};
    const bool logMode = pread(fd, mode, 2, kModeAt) == 2 && headerMode(mode) == HeaderMode::Log;
    close(fd);
    struct stat st {};
    if (!logMode) return false;
    if (holding) return lstat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
    return lstat((path + "-wal").c_str(), &st) == 0 || lstat((path + "-shm").c_str(), &st) == 0;
}

}  // namespace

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

bool heldElsewhere(int fd, short type, off_t at, off_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

void Connection::close() {
    keys.clear();
    for (Stmt* s : {&spec, &byPosition, &insert, &insertAt, &update, &erase, &count, &physical,
                    &begin, &commit, &schemaVersion})
        s->reset();
    schemaSeen = -1;
    if (db == nullptr) return;
    // A writer's journal is kept between its transactions, its header cleared at each
    // commit; at its close SQLite removes it, under the file's reserved lock so that no
    // other writer has it in use (while one has, it goes at that writer's close).
    if (access == Access::Writer && sqlite3_get_autocommit(db)) {
        mayWait = false;
        exec(db, "PRAGMA journal_mode = DELETE");
    }
    sqlite3_close_v2(db);
    db = nullptr;
}

int16_t connect(Connection* c, const std::string& path, Access access) {
    c->close();
    c->access = access;
    c->mayWait = true;
    // A user who may only read waits for a writer to take in a log that holds something;
    // without it the file is read as it stands.
    if (access == Access::Reader && earlierLogBeside(path, true)) return kNeedsWriter;
    if (access == Access::Writer && earlierLogBeside(path, false)) {
        const int16_t taken = takeInEarlierLog(path);
        if (taken != B_OK) return taken;
    }
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= access == Access::Reader ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    int rc = sqlite3_open_v2(path.c_str(), &c->db, flags, reasonVfs());
    if (rc != SQLITE_OK) {
        const int16_t status = storeFailure(c->db, rc);
        c->close();
        return status == B_IO_ERROR ? B_NOT_A_BTRIEVE_FILE : status;
    }
    // A file from elsewhere is outside input: its schema runs nothing of its own.
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_busy_handler(c->db, busyHandler, c);
    // SQLite opens a file it may not write for reading only, and a writer never goes on so.
    if (access == Access::Writer && sqlite3_db_readonly(c->db, "main") == 1) {
        c->close();
        return B_ACCESS_DENIED;
    }
    rc = SQLITE_OK;
    if (access == Access::Writer) rc = exec(c->db, "PRAGMA journal_mode = PERSIST");
    if (access == Access::Build) rc = exec(c->db, "PRAGMA journal_mode = MEMORY");
    // Nothing waits for a flush to disk: the system keeps what a killed process wrote, in
    // the order it was written.
    if (rc == SQLITE_OK) rc = exec(c->db, "PRAGMA synchronous = OFF");
    if (rc != SQLITE_OK) {
        const int16_t status = storeFailure(c->db, rc);
        c->close();
        return status;
    }
    return B_OK;
}

int16_t checkSchema(Connection* c, const Layout& f, const std::string& spec) {
    // The rows of a database's schema, in one order; an SQLite result.
    auto rowsOf = [](sqlite3* db, std::vector<std::string>* rows) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema "
                                        "ORDER BY type, name", -1, &s, nullptr);
        while (rc == SQLITE_OK || rc == SQLITE_ROW) {
            if ((rc = sqlite3_step(s)) != SQLITE_ROW) break;
            std::string row;
            for (int i = 0; i < 4; ++i) {
                const unsigned char* text = sqlite3_column_text(s, i);
                if (text != nullptr) row += reinterpret_cast<const char*>(text);
                row += text != nullptr ? '\0' : '\1';
            }
            rows->push_back(row);
        }
        sqlite3_finalize(s);
        return rc;
    };
    std::vector<std::string> have;
    const int rc = rowsOf(c->db, &have);
    if (rc != SQLITE_DONE) return storeFailure(c->db, rc);
    // The schema of a new file for the description, made in memory, against the file's;
    // then, where paths share one serial in an earlier build's file, that build's.
    for (bool ownOrders : {true, false}) {
        if (!ownOrders && !sharesOrders(f)) break;
        Connection made;
        made.access = Access::Build;
        std::vector<std::string> want;
        if (sqlite3_open_v2(":memory:", &made.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            makeTables(made.db, f, spec, ownOrders) != SQLITE_OK ||
            rowsOf(made.db, &want) != SQLITE_DONE)
            return kOutOfMemory;
        if (want == have) return B_OK;
    }
    return B_NOT_A_BTRIEVE_FILE;
}

// The description the file holds now; a status when it is none of this store's files.
int16_t readSpec(Connection* c, std::string* spec) {
    if (c->spec.get() == nullptr) {
        guardStatements(c->db);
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

namespace {

// The store's statements name its two tables, and the schema's own table, and nothing
// else: an access that comes from a view or a trigger (its name is the last argument), or
// a recursive query, is one that a file put there.
int storeAuthorizer(void*, int action, const char*, const char*, const char*,
                    const char* viewOrTrigger) {
    return action == SQLITE_RECURSIVE || viewOrTrigger != nullptr ? SQLITE_DENY : SQLITE_OK;
}

}  // namespace

void guardStatements(sqlite3* db) {
    if (db != nullptr) sqlite3_set_authorizer(db, storeAuthorizer, nullptr);
}

int16_t checkBounds(Connection* c, const std::string& spec) {
    if (spec.size() > static_cast<size_t>(kBtrvSpecBufferSize)) return kDamaged;
    // Each through the row ids' tree: its first and its last row.
    Stmt s;
    int rc = s.prepare(c->db, "SELECT (SELECT min(pos) FROM zq_records), "
                              "(SELECT max(pos) FROM zq_records)");
    if (rc != SQLITE_OK) return storeFailure(c->db, rc);
    Run q(s);
    rc = q.step();
    if (rc != SQLITE_ROW) return storeFailure(c->db, rc);
    if (q.type(0) == SQLITE_NULL) return B_OK;  // no records
    return positionMade(q, 0) && positionMade(q, 1) ? B_OK : kDamaged;
}

bool recordFits(const Layout& f, const std::string& record) {
    if ((f.fileFlags & B_FILE_VARIABLE) == 0) return record.size() == f.recordLength;
    return record.size() >= f.recordLength && record.size() <= f.maxData;
}

// The column's type is asked before its value is read (a conversion would change it).
bool positionMade(const Run& q, int i) {
    return q.type(i) == SQLITE_INTEGER && q.column(i) >= 1 && q.column(i) <= kMaxPosition;
}

// A serial is one more than the greatest of its key's: it never reaches INT64_MAX.
bool serialMade(const Run& q, int i) {
    return q.type(i) == SQLITE_INTEGER && q.column(i) >= 0 && q.column(i) < INT64_MAX;
}

bool keyMade(const Run& q, int i, const Layout& f, size_t k, const std::string& record) {
    return q.type(i) == SQLITE_BLOB && q.bytes(i) == keyOf(f, k, record);
}

}  // namespace qelmar
