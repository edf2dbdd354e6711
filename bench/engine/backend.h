// One embedded engine behind the workloads of bench_engine.
//
// A backend stores fixed-length records whose key is their first keyLen bytes. Every
// call returns 0 on success and nonzero on failure, with the engine's own message left
// in error(). A backend is used by one thread of one process; the reader processes of
// the concurrent workload each make their own backend and open() the store afresh.
//
// Adding an engine: write backend_<name>.cpp with a make<Name>Backend() factory, declare
// it below and list it in backends.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace bench {

struct Shape {
  int keyLen = 10;         // bytes of key at the start of each record
  int recLen = 100;        // bytes per record, key included
  uint64_t records = 0;    // how many records the store will hold at most
  int cacheMb = 64;        // cache budget for engines that keep their own page cache
  int maxFiles = 200;      // the native engine's MAXFILES (page buffers = 5 per file)
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Short name used on the command line ("bdb") and the table's column title.
  virtual const char* name() const = 0;
  virtual const char* title() const = 0;

  // Creates an empty store in the empty folder dir and keeps it open for writing.
  virtual int create(const std::string& dir, const Shape& shape) = 0;
  // Opens the store that create() made in dir (another process may have made it).
  virtual int open(const std::string& dir, const Shape& shape) = 0;
  // Closes the store; what was written reaches the OS file (no fsync).
  virtual int close() = 0;
  // Drops what the store in dir keeps outside that folder (shared memory). Called once
  // no process has the store open, before the folder is removed.
  virtual void destroy(const std::string& dir) { (void)dir; }

  // Loads are bracketed by beginLoad/endLoad; `ordered` says the keys arrive ascending,
  // for engines with a sorted-load path. Engines with transactions commit every
  // `batch` records in between (commitLoadBatch). endLoad leaves every loaded record in
  // the OS file.
  virtual int beginLoad(bool ordered) {
    (void)ordered;
    return 0;
  }
  virtual int commitLoadBatch() { return 0; }
  virtual int endLoad() { return 0; }
  // Called after the last replace or delete of a run, inside the timing: whatever the
  // engine still holds back is handed to the OS file.
  virtual int flush() { return 0; }

  // Record operations; each one is complete and visible to other processes on return.
  virtual int insert(const uint8_t* rec) = 0;          // key must be new
  virtual int replace(const uint8_t* rec) = 0;         // key must exist
  virtual int read(const uint8_t* key, uint8_t* rec) = 0;  // copies the whole record
  virtual int erase(const uint8_t* key) = 0;

  // Reads every record in key order; count gets the number of records, and the call
  // fails when the keys do not ascend.
  virtual int scan(uint64_t& count) = 0;

  const std::string& error() const { return error_; }

 protected:
  // Counts the records of a scan and checks that their keys ascend.
  class ScanOrder {
   public:
    explicit ScanOrder(int keyLen) : keyLen_(keyLen) {}
    bool next(const uint8_t* key) {
      if (count_ > 0 && std::memcmp(prev_, key, keyLen_) >= 0) return false;
      std::memcpy(prev_, key, keyLen_);
      ++count_;
      return true;
    }
    uint64_t count() const { return count_; }

   private:
    int keyLen_;
    uint64_t count_ = 0;
    uint8_t prev_[256];
  };

  int fail(const std::string& what) {
    error_ = what;
    return -1;
  }
  std::string error_;
};

std::unique_ptr<Backend> makeBdbBackend();
std::unique_ptr<Backend> makeLmdbBackend();
std::unique_ptr<Backend> makeSqliteBackend();
#ifdef ZORVIK_BENCH_NATIVE
std::unique_ptr<Backend> makeNativeBackend();
#endif

// Every backend built into this program, native engine first when present.
std::unique_ptr<Backend> makeBackend(const std::string& name);
const char* const* backendNames();  // null-terminated
bool nativeBuilt();

}  // namespace bench
