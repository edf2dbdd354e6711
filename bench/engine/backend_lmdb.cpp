// LMDB: one environment per store with MDB_NOSYNC | MDB_WRITEMAP, so a commit leaves its
// pages in the shared file mapping (the OS file) without fsync. Loads commit every batch;
// each replace and delete is its own write transaction, each read its own (reset and
// renewed) read transaction, so every operation sees and publishes the latest state.
#include <lmdb.h>

#include "bench/engine/backend.h"

namespace bench {
namespace {

// Keeps at most one load transaction and one reusable read transaction open beside the
// environment; every other operation opens and commits its own write transaction.
class LmdbBackend final : public Backend {
 public:
  ~LmdbBackend() override { close(); }
  const char* name() const override { return "lmdb"; }
  const char* title() const override { return "LMDB"; }

  // Create and open share one path: mdb_env_open treats dir as an existing folder and makes its
  // data and lock files when they are missing.
  int create(const std::string& dir, const Shape& shape) override { return start(dir, shape); }
  int open(const std::string& dir, const Shape& shape) override { return start(dir, shape); }

  // An unfinished load transaction is aborted here, so records since the last commit are lost; the
  // result is always 0.
  int close() override {
    if (readTxn_ != nullptr) mdb_txn_abort(readTxn_);
    readTxn_ = nullptr;
    if (loadTxn_ != nullptr) mdb_txn_abort(loadTxn_);
    loadTxn_ = nullptr;
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
    return 0;
  }

  // MDB_APPEND makes LMDB reject a key that is not greater than the last one stored, so `ordered`
  // is a promise the caller must keep.
  int beginLoad(bool ordered) override {
    putFlags_ = MDB_NOOVERWRITE | (ordered ? MDB_APPEND : 0);
    return check(mdb_txn_begin(env_, nullptr, 0, &loadTxn_), "txn begin");
  }
  // A failed commit returns without beginning a new transaction, so loadTxn_ stays null and later
  // inserts take the per-record path.
  int commitLoadBatch() override {
    if (int rc = endLoad()) return rc;
    return check(mdb_txn_begin(env_, nullptr, 0, &loadTxn_), "txn begin");
  }
  // loadTxn_ is cleared even when the commit fails, because mdb_txn_commit frees the transaction
  // either way.
  int endLoad() override {
    int rc = mdb_txn_commit(loadTxn_);
    loadTxn_ = nullptr;
    putFlags_ = MDB_NOOVERWRITE;
    return check(rc, "commit");
  }

  // Between beginLoad and endLoad, inserts join the open load transaction instead of committing
  // one by one.
  int insert(const uint8_t* rec) override {
    if (loadTxn_ != nullptr) return put(loadTxn_, rec, putFlags_);
    return write([&](MDB_txn* t) { return put(t, rec, MDB_NOOVERWRITE); });
  }
  int replace(const uint8_t* rec) override {
    return write([&](MDB_txn* t) { return put(t, rec, 0); });
  }
  int erase(const uint8_t* key) override {
    return write([&](MDB_txn* t) {
      MDB_val k = val(key, shape_.keyLen);
      return check(mdb_del(t, dbi_, &k, nullptr), "del");
    });
  }

  // The value points into the map and stays valid only until the transaction is reset, so it is
  // copied first and the length checked after.
  int read(const uint8_t* key, uint8_t* rec) override {
    if (int rc = beginRead()) return rc;
    MDB_val k = val(key, shape_.keyLen);
    MDB_val d;
    int rc = mdb_get(readTxn_, dbi_, &k, &d);
    if (rc == 0 && d.mv_size == static_cast<size_t>(shape_.recLen)) std::memcpy(rec, d.mv_data, d.mv_size);
    mdb_txn_reset(readTxn_);
    if (rc == 0 && d.mv_size != static_cast<size_t>(shape_.recLen)) return fail("get: wrong record length");
    return check(rc, "get");
  }

  // The whole scan runs in one snapshot; records are copied, clamped to the buffer, so each value
  // is touched as a real read would.
  int scan(uint64_t& count) override {
    if (int rc = beginRead()) return rc;
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(readTxn_, dbi_, &cur);
    ScanOrder order(shape_.keyLen);
    bool disordered = false;
    uint8_t rec[65536];
    MDB_val k, d;
    for (MDB_cursor_op op = MDB_FIRST; rc == 0; op = MDB_NEXT) {
      if ((rc = mdb_cursor_get(cur, &k, &d, op)) != 0) break;
      std::memcpy(rec, d.mv_data, d.mv_size < sizeof rec ? d.mv_size : sizeof rec);
      if (k.mv_size != static_cast<size_t>(shape_.keyLen) || !order.next(static_cast<uint8_t*>(k.mv_data))) {
        disordered = true;
        break;
      }
    }
    if (cur != nullptr) mdb_cursor_close(cur);
    mdb_txn_reset(readTxn_);
    count = order.count();
    if (disordered) return fail("scan: keys out of order");
    return rc == MDB_NOTFOUND ? 0 : check(rc, "cursor get");
  }

 private:
  int start(const std::string& dir, const Shape& shape) {
    shape_ = shape;
    if (int rc = check(mdb_env_create(&env_), "env create")) return rc;
    // Room for every record several times over; the file is sparse until pages are used.
    size_t mapSize = (static_cast<size_t>(shape.records) * 1024 + (size_t{64} << 20)) & ~size_t{0xFFFF};
    // Example: 1000 records give 1,024,000 + 67,108,864 = 68,132,864 bytes, rounded down to a 64
    // KiB multiple: 68,091,904.
    if (int rc = check(mdb_env_set_mapsize(env_, mapSize), "set mapsize")) return rc;
    if (int rc = check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0600), "env open")) return rc;
    MDB_txn* txn = nullptr;
    if (int rc = check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn begin")) return rc;
    // The unnamed main database is opened and committed once, so dbi_ stays usable in every later
    // transaction of this environment.
    if (int rc = check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi open")) {
      mdb_txn_abort(txn);
      return rc;
    }
    return check(mdb_txn_commit(txn), "commit");
  }

  // Renewing the reset read transaction takes a fresh snapshot, so each read sees what other
  // processes committed.
  int beginRead() {
    if (readTxn_ == nullptr) return check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &readTxn_), "read txn");
    return check(mdb_txn_renew(readTxn_), "txn renew");
  }

  // Any failure of op aborts, so a write is either fully committed or leaves nothing.
  template <class Op>
  int write(Op op) {
    MDB_txn* txn = nullptr;
    if (int rc = check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn begin")) return rc;
    if (int rc = op(txn)) {
      mdb_txn_abort(txn);
      return rc;
    }
    return check(mdb_txn_commit(txn), "commit");
  }

  // The key is the record's first keyLen bytes; the stored value is the whole record, key
  // included.
  int put(MDB_txn* txn, const uint8_t* rec, unsigned flags) {
    MDB_val k = val(rec, shape_.keyLen);
    MDB_val d = val(rec, shape_.recLen);
    return check(mdb_put(txn, dbi_, &k, &d, flags), "put");
  }

  static MDB_val val(const uint8_t* p, int len) { return MDB_val{static_cast<size_t>(len), const_cast<uint8_t*>(p)}; }

  int check(int rc, const char* what) {
    if (rc == 0) return 0;
    return fail(std::string(what) + ": " + mdb_strerror(rc));
  }

  Shape shape_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* loadTxn_ = nullptr;
  MDB_txn* readTxn_ = nullptr;
  unsigned putFlags_ = MDB_NOOVERWRITE;
};

}  // namespace

std::unique_ptr<Backend> makeLmdbBackend() { return std::make_unique<LmdbBackend>(); }

}  // namespace bench
