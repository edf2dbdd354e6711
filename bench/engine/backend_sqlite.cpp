// SQLite: one WITHOUT ROWID table keyed by the record's key, the record as its value.
// journal_mode=WAL with synchronous=OFF: a commit appends its pages to the write-ahead
// file (an OS file, checkpointed into the database file) and nothing is fsynced. Of the
// modes that write to the OS file this is the fastest here: a read transaction checks
// the shared WAL index instead of the file header and the hot-journal file. The locking
// mode stays NORMAL so other processes can use the file at once. Loads commit every
// batch; every other statement commits on its own.
#include <sqlite3.h>

#include "bench/engine/backend.h"

namespace bench {
namespace {

constexpr const char* kFile = "/bench.sqlite";

class SqliteBackend final : public Backend {
 public:
  ~SqliteBackend() override { close(); }
  const char* name() const override { return "sqlite"; }
  const char* title() const override { return "SQLite"; }

  int create(const std::string& dir, const Shape& shape) override {
    if (int rc = start(dir, shape, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return rc;
    if (int rc = exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID")) return rc;
    return prepareAll();
  }
  int open(const std::string& dir, const Shape& shape) override {
    if (int rc = start(dir, shape, SQLITE_OPEN_READWRITE)) return rc;
    return prepareAll();
  }

  int close() override {
    for (sqlite3_stmt*& s : stmts_) {
      sqlite3_finalize(s);
      s = nullptr;
    }
    int rc = db_ != nullptr ? sqlite3_close(db_) : SQLITE_OK;
    db_ = nullptr;
    return rc == SQLITE_OK ? 0 : fail("close failed");
  }

  int beginLoad(bool) override { return exec("BEGIN"); }
  int commitLoadBatch() override {
    if (int rc = exec("COMMIT")) return rc;
    return exec("BEGIN");
  }
  int endLoad() override { return exec("COMMIT"); }

  int insert(const uint8_t* rec) override { return change(stmts_[kInsert], rec, rec); }
  int replace(const uint8_t* rec) override { return change(stmts_[kUpdate], rec, rec); }
  int erase(const uint8_t* key) override { return change(stmts_[kDelete], key, nullptr); }

  int read(const uint8_t* key, uint8_t* rec) override {
    sqlite3_stmt* s = stmts_[kSelect];
    sqlite3_bind_blob(s, 1, key, shape_.keyLen, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    bool ok = rc == SQLITE_ROW && sqlite3_column_bytes(s, 0) == shape_.recLen;
    if (ok) std::memcpy(rec, sqlite3_column_blob(s, 0), shape_.recLen);
    sqlite3_reset(s);
    if (ok) return 0;
    return fail(rc == SQLITE_ROW ? "select: wrong record length" : rc == SQLITE_DONE ? "select: no such key" : sqlite3_errmsg(db_));
  }

  int scan(uint64_t& count) override {
    sqlite3_stmt* s = stmts_[kScan];
    ScanOrder order(shape_.keyLen);
    uint8_t rec[65536];
    bool disordered = false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      int len = sqlite3_column_bytes(s, 1);
      std::memcpy(rec, sqlite3_column_blob(s, 1), len < static_cast<int>(sizeof rec) ? len : sizeof rec);
      if (sqlite3_column_bytes(s, 0) != shape_.keyLen ||
          !order.next(static_cast<const uint8_t*>(sqlite3_column_blob(s, 0)))) {
        disordered = true;
        break;
      }
    }
    sqlite3_reset(s);
    count = order.count();
    if (disordered) return fail("scan: keys out of order");
    return rc == SQLITE_DONE ? 0 : fail(sqlite3_errmsg(db_));
  }

 private:
  enum { kInsert, kUpdate, kDelete, kSelect, kScan, kStatements };

  int start(const std::string& dir, const Shape& shape, int flags) {
    shape_ = shape;
    if (sqlite3_open_v2((dir + kFile).c_str(), &db_, flags, nullptr) != SQLITE_OK)
      return fail(std::string("open: ") + sqlite3_errmsg(db_));
    // Other processes write this file too: wait for their locks rather than fail.
    sqlite3_busy_timeout(db_, 10000);
    return exec(("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-" +
                 std::to_string(shape.cacheMb * 1024))
                    .c_str());
  }

  int prepareAll() {
    static const char* const sql[kStatements] = {
        "INSERT INTO t(k, v) VALUES(?1, ?2)", "UPDATE t SET v = ?2 WHERE k = ?1", "DELETE FROM t WHERE k = ?1",
        "SELECT v FROM t WHERE k = ?1", "SELECT k, v FROM t ORDER BY k"};
    for (int i = 0; i < kStatements; ++i)
      if (sqlite3_prepare_v3(db_, sql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i], nullptr) != SQLITE_OK)
        return fail(std::string("prepare: ") + sqlite3_errmsg(db_));
    return 0;
  }

  // Runs an insert, update or delete of one record and checks that it touched one row.
  int change(sqlite3_stmt* s, const uint8_t* key, const uint8_t* rec) {
    sqlite3_bind_blob(s, 1, key, shape_.keyLen, SQLITE_STATIC);
    if (rec != nullptr) sqlite3_bind_blob(s, 2, rec, shape_.recLen, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db_));
    return sqlite3_changes(db_) == 1 ? 0 : fail("no row changed");
  }

  int exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return 0;
    std::string text = std::string(sql) + ": " + (msg != nullptr ? msg : "failed");
    sqlite3_free(msg);
    return fail(text);
  }

  Shape shape_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kStatements] = {};
};

}  // namespace

std::unique_ptr<Backend> makeSqliteBackend() { return std::make_unique<SqliteBackend>(); }

}  // namespace bench
