// Descriptions and keys, the tables of a file, its statements and the connections that
// run them.
//
// A file is an SQLite database: table zq_file holds the file and key descriptions as
// CREATE gave them; table zq_records one row per record: its position (the row id), its
// serial, the record, and one column per key path holding the key's bytes. Each key path
// is an index over its column (unique, or with the serial after the key when duplicates
// are allowed). The database's user version is the file's identity, set once when it is
// made.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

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

}  // namespace

int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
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

namespace {

// Where a database's header holds the identity of the file (its user version): set once
// when the file is made, and read from the file itself, never from the log.
constexpr off_t kIdentityAt = 60;

uint32_t newIdentity() {
    static std::random_device random;
    uint32_t v = 0;
    while (v == 0) v = random();
    return v;
}

}  // namespace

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

namespace {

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

}  // namespace

// Opens a connection to the database at `path` and sets it up; 0 or a status. A file in a
// folder where its log cannot be made (and that has none) is opened as unchangeable.
int16_t connect(Connection* c, const std::string& path, bool writable, bool immutable) {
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

}  // namespace qelmar
