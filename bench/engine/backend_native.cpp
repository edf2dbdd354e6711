// The native ISAM engine through its zi calls. Built only when the engine's library
// defines them (see CMakeLists.txt).
//
// Page size: the engine derives it from the maximum record length given to zicreat, and
// page numbers are 16-bit, so a large file needs large pages. pageSizeFor() picks the
// smallest page size, a power of two from the system's page size up (so that pages lie
// on the system's pages, as the peers' 4096-byte pages do) or the largest the engine
// takes, whose file holds the expected records even with every page half full; the store
// is created with the largest record length that page size takes.
//
// Cache: the engine's only cache setting is MAXFILES (5 page buffers per file), read from
// the machine hive at start-up. Each run writes a hive of its own, beside its stores, and
// points ZORVIK_WINDIR at it, so the reader processes start with the same setting.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "bench/engine/backend.h"
#include "isam/zi.h"

namespace bench {
namespace {

using namespace zorvik::isam;

constexpr const char* kFile = "/bench.zor";
constexpr int kMaxPages = 60000;  // below the 65534 page numbers a file may use
constexpr int kLargestPage = 32256;

int pageSizeFor(const Shape& shape) {
  for (int page = 4096; page < kLargestPage; page *= 2) {
    if (page < 2 * shape.recLen + 11) continue;
    uint64_t perHalfPage = static_cast<uint64_t>((page - 7) / (shape.recLen + 2) / 2);
    if (perHalfPage > 0 && shape.records / perHalfPage < kMaxPages) return page;
  }
  return kLargestPage;
}

// Writes the run's machine hive with the native engine's MAXFILES into the folder above
// the store folder and makes it the one the engine reads. 0, or -1 with errno.
int useOwnHive(const std::string& storeDir, int maxFiles) {
  const std::string windir = storeDir.substr(0, storeDir.find_last_of('/')) + "/windir";
  if (mkdir(windir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const std::string hive = windir + "/system.reg";
  FILE* f = std::fopen(hive.c_str(), "w");
  if (f == nullptr) return -1;
  std::fprintf(f, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n\"MAXFILES\"=dword:%08x\n", maxFiles);
  if (std::fclose(f) != 0) return -1;
  return setenv("ZORVIK_WINDIR", windir.c_str(), 1);
}

class NativeBackend final : public Backend {
 public:
  ~NativeBackend() override {
    close();
    if (attached_) ziexit();
  }
  const char* name() const override { return "native"; }
  const char* title() const override { return "native ISAM"; }

  int create(const std::string& dir, const Shape& shape) override {
    if (int rc = attach(dir, shape)) return rc;
    handle_ = zicreat(path(dir), 0600, shape.keyLen, (pageSizeFor(shape) - 11) / 2);
    return handle_ >= 0 ? 0 : failed("zicreat");
  }
  int open(const std::string& dir, const Shape& shape) override {
    if (int rc = attach(dir, shape)) return rc;
    handle_ = ziopen(path(dir), 0);
    return handle_ >= 0 ? 0 : failed("ziopen");
  }
  int close() override {
    if (handle_ < 0) return 0;
    int rc = ziclose(handle_);
    handle_ = -1;
    return rc == 0 ? 0 : failed("ziclose");
  }

  int beginLoad(bool ordered) override {
    loadMode_ = ordered ? ZI_INSERT + ZI_SEQLOAD : ZI_INSERT;
    return 0;
  }
  int endLoad() override {
    loadMode_ = ZI_INSERT;
    return 0;
  }

  int insert(const uint8_t* rec) override { return write(rec, loadMode_); }
  int replace(const uint8_t* rec) override { return write(rec, ZI_REWRITE); }

  int read(const uint8_t* key, uint8_t* rec) override {
    std::memcpy(rec, key, shape_.keyLen);
    int n = ziread(handle_, rec, shape_.recLen, ZI_EQ);
    if (n == shape_.recLen) return 0;
    return n < 0 ? failed("ziread") : fail("ziread: wrong record length");
  }

  int erase(const uint8_t* key) override {
    return zidelet(handle_, key) == 0 ? 0 : failed("zidelet");
  }

  int scan(uint64_t& count) override {
    uint8_t rec[32767];  // the largest length a read takes
    ScanOrder order(shape_.keyLen);
    // The usual read loop: ZI_GE from the lowest key, then ZI_NEXT to the end.
    std::memset(rec, 0, shape_.keyLen);
    for (int mode = ZI_GE; ziread(handle_, rec, sizeof rec, mode) > 0; mode = ZI_NEXT)
      if (!order.next(rec)) return fail("scan: keys out of order");
    count = order.count();
    // The end of the file, or a file without records.
    int reason = zierrno();
    return reason == ZI_EEOF || reason == ZI_ENOTFOUND ? 0 : failed("ziread");
  }

 private:
  int attach(const std::string& dir, const Shape& shape) {
    shape_ = shape;
    loadMode_ = ZI_INSERT;
    if (attached_) return 0;
    if (useOwnHive(dir, shape.maxFiles) != 0) return fail(dir + ": cannot write the engine's hive");
    if (int rc = ziinit(); rc != 0) return fail("ziinit: error " + std::to_string(rc));
    attached_ = true;
    return 0;
  }

  const char* path(const std::string& dir) {
    path_ = dir + kFile;
    return path_.c_str();
  }

  int write(const uint8_t* rec, int mode) {
    int rc = ziwrite(handle_, rec, shape_.recLen, mode);
    return rc == 0 ? 0 : failed("ziwrite");
  }

  int failed(const char* call) {
    int number = zierrno();
    const char* text = zierrmsg(number);
    return fail(std::string(call) + ": " + (text != nullptr ? text : "error " + std::to_string(number)));
  }

  Shape shape_;
  std::string path_;
  int handle_ = -1;
  int loadMode_ = 0;
  bool attached_ = false;
};

}  // namespace

std::unique_ptr<Backend> makeNativeBackend() { return std::make_unique<NativeBackend>(); }

}  // namespace bench
