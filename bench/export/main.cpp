// bench_export: how fast dranit writes a whole native ISAM file into an archive, next to
// the dump tools of Berkeley DB (db5.3_dump), LMDB (mdb_dump) and SQLite (sqlite3 .dump)
// on the same records, and next to a plain copy of the data file (cp), the floor for
// reading and writing that many bytes.
//
//   bench_export [RECORDS [FOLDER]]     (default 1000000 records, folder $TMPDIR or /tmp)
//
// Each command runs three times; the best wall time counts. Ratios are dranit's time over
// the other's: below 1 means dranit is faster.
#include <db.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "isam/zi.h"
#include "platform/shm.h"

using namespace zorvik::isam;

namespace {

// The first 8 bytes of every record are its key: zicreat gets this as the key length, and the
// Berkeley DB, LMDB and SQLite loaders split each record there into key and value.
constexpr int kKeyLength = 8;

// Record i: an 8-digit key (10 i), a text and filler, 40 to 100 bytes.
std::string record(int i) {
    // Key is i * 10 as eight zero-padded digits, for example i = 3 gives "00000030"; while i * 10
    // stays below 10^8 the width is fixed, so keys sort in the same order as i.
    char key[16];
    std::snprintf(key, sizeof key, "%08d", i * 10);
    std::string r = std::string(key) + " sample record " + std::to_string(i);
    // Target length cycles through 40 .. 100: i = 10 gives 40 + 70 % 61 = 49; the " ." padding may
    // overshoot by one byte, which resize trims.
    const size_t length = size_t(40 + (i * 7) % 61);
    while (r.size() < length) r += " .";
    r.resize(length);
    return r;
}

// Returns false so that callers can write both "return fail(...)" and "ok || fail(...)".
bool fail(const char* what) {
    std::fprintf(stderr, "bench_export: %s failed\n", what);
    return false;
}

bool loadNative(const std::string& path, int count) {
    // The engine is started here and stopped by ziexit only after the file is closed.
    if (ziinit() != 0) return fail("ziinit");
    // Room for 2000-byte records gives 4096-byte pages: page numbers are 16 bits, so a
    // file of 512-byte pages ends at 32 MB, far short of a million records.
    const int h = zicreat(path.c_str(), 0644, kKeyLength, 2000);
    if (h < 0) return fail("zicreat");
    for (int i = 0; i < count; ++i) {
        const std::string r = record(i);
        // Records are passed in ascending key order, which the ZI_SEQLOAD load relies on; the
        // first error stops the load and reports zierrno.
        if (ziwrite(h, r.data(), int(r.size()), ZI_WRITE + ZI_SEQLOAD) != 0) {
            std::fprintf(stderr, "bench_export: record %d: error %d\n", i, zierrno());
            return fail("ziwrite");
        }
    }
    if (ziclose(h) != 0) return fail("ziclose");
    ziexit();
    return true;
}

bool loadBdb(const std::string& path, int count) {
    DB* db = nullptr;
    if (db_create(&db, nullptr, 0) != 0) return fail("db_create");
    // A single 256 MB cache region (0 GB plus 256 << 20 bytes).
    db->set_cachesize(db, 0, 256 << 20, 1);
    // DB_TRUNCATE empties a file left from an earlier run instead of adding to it.
    if (db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE | DB_TRUNCATE, 0644) != 0)
        return fail("DB->open");
    for (int i = 0; i < count; ++i) {
        std::string r = record(i);
        DBT k{}, d{};
        k.data = r.data();
        k.size = kKeyLength;
        d.data = r.data() + kKeyLength;
        d.size = u_int32_t(r.size() - kKeyLength);
        if (db->put(db, nullptr, &k, &d, 0) != 0) return fail("DB->put");
    }
    return db->close(db, 0) == 0 || fail("DB->close");
}

bool loadLmdb(const std::string& dir, int count) {
    // LMDB's path is a folder holding data.mdb; the mkdir result is ignored because mdb_env_open
    // reports a missing folder.
    mkdir(dir.c_str(), 0755);
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    // The 4 GB map bounds the file's growth; with MDB_NOSYNC the commit does not flush, so
    // mdb_env_sync(env, 1) forces that before close.
    if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t(4) << 30) ||
        mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644) || mdb_txn_begin(env, nullptr, 0, &txn) ||
        mdb_dbi_open(txn, nullptr, 0, &dbi))
        return fail("LMDB open");
    for (int i = 0; i < count; ++i) {
        std::string r = record(i);
        MDB_val k{kKeyLength, r.data()}, d{r.size() - kKeyLength, r.data() + kKeyLength};
        // MDB_APPEND accepts only keys above the last one, which ascending record keys satisfy;
        // everything goes into one write transaction.
        if (mdb_put(txn, dbi, &k, &d, MDB_APPEND) != 0) return fail("mdb_put");
    }
    if (mdb_txn_commit(txn) != 0) return fail("mdb_txn_commit");
    mdb_env_sync(env, 1);
    mdb_env_close(env);
    return true;
}

bool loadSqlite(const std::string& path, int count) {
    // Drops a leftover file so that CREATE TABLE starts from nothing.
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    // No journal, no syncing and one transaction for all rows; WITHOUT ROWID keeps rows in the
    // key's own b-tree.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
                         "CREATE TABLE records (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK)
        return fail("SQLite open");
    for (int i = 0; i < count; ++i) {
        std::string r = record(i);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, since r is destroyed each iteration.
        sqlite3_bind_blob(insert, 1, r.data(), kKeyLength, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, r.data() + kKeyLength, int(r.size()) - kKeyLength,
                          SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) return fail("SQLite insert");
        // Reset lets the one prepared statement be reused for the next row.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("COMMIT");
    return sqlite3_close(db) == SQLITE_OK || fail("sqlite3_close");
}

long long fileSize(const std::string& path) {
    struct stat st {};
    // -1 when the file is missing, printed as is in the table.
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Best wall time of three runs of a shell command, in seconds; negative on failure.
double bestOfThree(const std::string& command) {
    // -1 marks "no run yet" until the first success.
    double best = -1;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        // A nonzero status from the shell abandons the remaining runs and returns -1.
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "bench_export: failed: %s\n", command.c_str());
            return -1;
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (best < 0 || s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-number, which the check below rejects.
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = argc > 2 ? argv[2] : std::string(tmp ? tmp : "/tmp");
    // The pid suffix separates concurrent runs; mkdir fails if the folder already exists.
    dir += "/bench_export." + std::to_string(getpid());
    if (count <= 0 || mkdir(dir.c_str(), 0755) != 0) {
        std::fprintf(stderr, "usage: bench_export [RECORDS [FOLDER]]\n");
        return 2;
    }
    const std::string ns = "zorvik-bench-export-" + std::to_string(getpid());
    setenv("ZORVIK_IPC_NAMESPACE", ns.c_str(), 1);

    std::printf("bench_export: %d records of 40 to 100 bytes, 8-byte keys, in %s\n", count,
                dir.c_str());
    std::fflush(stdout);
    const std::string native = dir + "/records.zor", bdb = dir + "/records.db",
                      lmdb = dir + "/records.mdb", sqlite = dir + "/records.sqlite";
    // Short-circuit: the first failing loader skips the rest, and with ok false nothing is timed.
    bool ok = loadNative(native, count) && loadBdb(bdb, count) && loadLmdb(lmdb, count) &&
              loadSqlite(sqlite, count);
    if (ok) {
        // The source is the file whose size is reported as input; for LMDB it is data.mdb inside
        // its folder.
        struct Row {
            const char* name;
            std::string command;
            std::string source;
            std::string output;
            double seconds = -1;
        } rows[] = {
            {"dranit", std::string(DRANIT_PROGRAM) + " -n " + dir + "/out.seq " + native + " >/dev/null",
             native, dir + "/out.seq"},
            {"db5.3_dump", "db5.3_dump -f " + dir + "/out.bdb " + bdb, bdb, dir + "/out.bdb"},
            {"mdb_dump", "mdb_dump -f " + dir + "/out.lmdb " + lmdb, lmdb + "/data.mdb",
             dir + "/out.lmdb"},
            {"sqlite3 .dump", "sqlite3 " + sqlite + " .dump >" + dir + "/out.sql", sqlite,
             dir + "/out.sql"},
            {"cp (same size)", "cp " + native + " " + dir + "/copy.zor", native, dir + "/copy.zor"},
        };
        // Every row is timed even after a failure, because ok comes last in the &&.
        for (auto& r : rows) ok = (r.seconds = bestOfThree(r.command)) >= 0 && ok;
        // rows[0] is dranit's row and is the numerator of every ratio: 1.2 s over cp's 0.4 s
        // prints 3.00.
        const double dranit = rows[0].seconds;
        std::printf("\n%-16s %14s %14s %10s %16s\n", "command", "source bytes", "output bytes",
                    "seconds", "dranit / this");
        for (const auto& r : rows)
            std::printf("%-16s %14lld %14lld %10.3f %16.2f\n", r.name, fileSize(r.source),
                        fileSize(r.output), r.seconds, r.seconds > 0 ? dranit / r.seconds : 0.0);
    }
    platform::removeNamespaceObjects(true);
    // Removes the loaded files and all outputs, whatever the outcome.
    std::system(("rm -rf " + dir).c_str());
    return ok ? 0 : 1;
}
