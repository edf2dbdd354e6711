// Berkeley DB 5.3: a B-tree in an environment with a shared memory pool and a lock
// region (DB_INIT_MPOOL | DB_INIT_LOCK), without transactions or logging. The regions
// live in system shared memory (DB_SYSTEM_MEM) rather than in files of the folder, which
// the kernel would keep writing back. Changed pages stay in the shared pool until
// flush() trickles them out to the file; nothing is fsynced.
#include <db.h>
#include <sys/stat.h>

#include "bench/engine/backend.h"

namespace bench {
namespace {

constexpr const char* kFile = "bench.db";

class BdbBackend final : public Backend {
 public:
  ~BdbBackend() override { close(); }
  const char* name() const override { return "bdb"; }
  const char* title() const override { return "Berkeley DB"; }

  int create(const std::string& dir, const Shape& shape) override { return start(dir, shape, true); }
  int open(const std::string& dir, const Shape& shape) override { return start(dir, shape, false); }

  int close() override {
    int rc = 0;
    // Pages were trickled to the file already; DB_NOSYNC skips the fsync of the close.
    if (db_ != nullptr && db_->close(db_, DB_NOSYNC) != 0) rc = -1;
    db_ = nullptr;
    if (env_ != nullptr && env_->close(env_, 0) != 0) rc = -1;
    env_ = nullptr;
    return rc;
  }

  void destroy(const std::string& dir) override {
    DB_ENV* env = nullptr;
    if (db_env_create(&env, 0) != 0) return;
    env->set_shm_key(env, shmKey(dir));
    env->remove(env, dir.c_str(), DB_FORCE);  // frees the handle whatever the outcome
  }

  int endLoad() override { return flush(); }
  int flush() override {
    int written = 0;
    return check(env_->memp_trickle(env_, 100, &written), "memp_trickle");
  }

  int insert(const uint8_t* rec) override { return put(rec, DB_NOOVERWRITE); }
  int replace(const uint8_t* rec) override { return put(rec, 0); }

  int read(const uint8_t* key, uint8_t* rec) override {
    DBT k = keyDbt(key);
    DBT d = userDbt(rec, shape_.recLen);
    if (int rc = check(db_->get(db_, nullptr, &k, &d, 0), "get")) return rc;
    return d.size == static_cast<u_int32_t>(shape_.recLen) ? 0 : fail("get: wrong record length");
  }

  int erase(const uint8_t* key) override {
    DBT k = keyDbt(key);
    return check(db_->del(db_, nullptr, &k, 0), "del");
  }

  int scan(uint64_t& count) override {
    DBC* cur = nullptr;
    if (int rc = check(db_->cursor(db_, nullptr, &cur, 0), "cursor")) return rc;
    uint8_t keyBuf[256];
    uint8_t rec[65536];
    ScanOrder order(shape_.keyLen);
    bool disordered = false;
    int rc;
    for (;;) {
      DBT k = userDbt(keyBuf, sizeof keyBuf);
      DBT d = userDbt(rec, sizeof rec);
      if ((rc = cur->get(cur, &k, &d, DB_NEXT)) != 0) break;
      if (!order.next(keyBuf)) {
        disordered = true;
        break;
      }
    }
    cur->close(cur);
    count = order.count();
    if (disordered) return fail("scan: keys out of order");
    return rc == DB_NOTFOUND ? 0 : check(rc, "cursor get");
  }

 private:
  int start(const std::string& dir, const Shape& shape, bool fresh) {
    shape_ = shape;
    if (int rc = check(db_env_create(&env_, 0), "db_env_create")) return rc;
    // The cache size counts only when the environment's regions are made (create).
    env_->set_cachesize(env_, 0, static_cast<u_int32_t>(shape.cacheMb) << 20, 1);
    env_->set_lk_detect(env_, DB_LOCK_DEFAULT);
    env_->set_shm_key(env_, shmKey(dir));
    if (int rc = check(env_->open(env_, dir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_INIT_LOCK | DB_SYSTEM_MEM, 0600),
                       "env open"))
      return rc;
    if (int rc = check(db_create(&db_, env_, 0), "db_create")) return rc;
    return check(db_->open(db_, nullptr, kFile, nullptr, DB_BTREE, fresh ? DB_CREATE | DB_EXCL : 0, 0600),
                 "db open");
  }

  // Every process of one store finds the same segments through the folder's inode.
  static long shmKey(const std::string& dir) {
    struct stat st = {};
    ::stat(dir.c_str(), &st);
    return 0x5A000000L | static_cast<long>(st.st_ino & 0xFFFFF) << 4;
  }

  int put(const uint8_t* rec, u_int32_t flags) {
    DBT k = keyDbt(rec);
    DBT d = {};
    d.data = const_cast<uint8_t*>(rec);
    d.size = static_cast<u_int32_t>(shape_.recLen);
    return check(db_->put(db_, nullptr, &k, &d, flags), "put");
  }

  DBT keyDbt(const uint8_t* key) const {
    DBT k = {};
    k.data = const_cast<uint8_t*>(key);
    k.size = static_cast<u_int32_t>(shape_.keyLen);
    return k;
  }

  static DBT userDbt(uint8_t* buf, size_t len) {
    DBT d = {};
    d.data = buf;
    d.ulen = static_cast<u_int32_t>(len);
    d.flags = DB_DBT_USERMEM;
    return d;
  }

  int check(int rc, const char* what) {
    if (rc == 0) return 0;
    return fail(std::string(what) + ": " + db_strerror(rc));
  }

  Shape shape_;
  DB_ENV* env_ = nullptr;
  DB* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> makeBdbBackend() { return std::make_unique<BdbBackend>(); }

}  // namespace bench
