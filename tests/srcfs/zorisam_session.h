// A thread's session with the ZOR-ISAM driver through fs_serve, for the end-to-end tests
// and their helper program. Keys are 4 bytes; a record is its key followed by its text.
#pragma once

#include <cstdint>
#include <string>

#include "srcfs/fsi.h"

namespace zsession {

inline constexpr char kDriver[] = "ZOR-ISAM";
inline constexpr uint16_t kKeyLen = 4;
inline constexpr uint16_t kMaxRecord = 40;
inline constexpr uint16_t kShared = FS_RDACCESS | FS_WRACCESS | FS_RDSHARE | FS_WRSHARE;

// A request naming `path` for `driver`.
struct Named {
    std::string name;
    FsRequest rq;
    explicit Named(const std::string& path, const char* driver = kDriver) : name(path) {
        rq.buffer = name.data();
        rq.driver = driver;
    }
    uint16_t length() const { return static_cast<uint16_t>(name.size()); }
};

// fsiInit, FS_PREPARE where asked, and FS_SETUP of `driver`; the destructor quits.
class Session {
public:
    explicit Session(const char* driver = kDriver, bool prepare = false);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    FsCode setupCode() const { return setup_; }

private:
    FsCode setup_;
};

FsCode create(const std::string& path, uint16_t keyLen = kKeyLen, uint16_t maxRecord = kMaxRecord,
              uint8_t fileType = FS_INDEXED);
FsCode attach(const std::string& path, uint16_t bits, uint16_t* handle,
              uint8_t fileType = FS_INDEXED, uint16_t keyLen = kKeyLen);
FsCode info(const std::string& path, FsFileInfo* out, int* keyLen);
FsCode named(uint16_t service, const std::string& path);  // FS_CLEAR, FS_REMOVE, FS_ACCESS

// Reads with `mode` from `key` (ignored by the unkeyed modes); *record gets the record.
FsCode read(uint16_t handle, uint16_t mode, const std::string& key, std::string* record);
// Writes a record whose key is its first 4 bytes.
FsCode write(uint16_t handle, uint16_t mode, const std::string& record);
FsCode remove(uint16_t handle, uint16_t mode, const std::string& key,
              const std::string& key2 = std::string());

// Every record from the first on, joined by blanks.
std::string all(uint16_t handle);

}  // namespace zsession
