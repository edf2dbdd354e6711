// A thread's session with the Btrieve driver through fs_serve, over the stand-in record
// manager, for the Btrieve tests and their helper program.
//
// The plain layout: variable-length records of 4 to 40 bytes whose first 4 bytes are the
// key. The keyed layout: fixed 16-byte records with three keys: bytes 0-3 (unique),
// bytes 4-5 (duplicates allowed) and bytes 8-9 followed by 12-13 (two parts, unique).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "srcfs/btrv_api.h"
#include "srcfs/fsi.h"
#include "zorisam_session.h"

namespace bsession {

inline constexpr char kDriver[] = "Btrieve";
inline constexpr uint16_t kKeyLen = 4;
inline constexpr uint16_t kMaxRecord = 40;
using zsession::kShared;

struct Layout {
    uint16_t fixedLength;
    uint16_t maxLength;
    std::vector<FsKeyDesc> keys;
};

FsKeyDesc key(std::initializer_list<FsKeyPart> parts, bool dupes = false);
Layout plainLayout();
Layout keyedLayout();

// fsiInit, FS_PREPARE and FS_SETUP of "Btrieve"; the destructor quits.
class Session : public zsession::Session {
public:
    Session() : zsession::Session(kDriver, true) {}
};

FsCode create(const std::string& path, const Layout& layout = plainLayout());
FsCode attach(const std::string& path, uint16_t bits, uint16_t* handle,
              const FsKeyDesc& primary = plainLayout().keys[0], uint8_t fileType = FS_INDEXED);
FsCode info(const std::string& path, FsFileInfo* out, std::vector<FsKeyDesc>* keys);
FsCode named(uint16_t service, uint16_t a1, const std::string& path);

// Reads with `mode` from `key` (padded with NULs to keyLen); *record gets the record. The
// key is the record buffer too, as the tool core passes it, unless the key has its own
// buffer (`keyOut`, which then receives the record's key).
FsCode read(uint16_t handle, uint16_t mode, const std::string& key, std::string* record,
            uint16_t keyLen = kKeyLen, std::string* keyOut = nullptr);
// Writing, deleting and listing records go through the handle only, whatever the driver:
// the native ISAM session's helpers (4-byte keys) serve Btrieve files too.
using zsession::all;
using zsession::remove;
using zsession::write;

// The records of the error pseudo-file of the last failing call (newest first).
std::vector<std::string> errorChain();

// Calls the stand-in record manager directly as a client of its own: makes a lock file
// for Add Mode Locking with the page size given.
int16_t makeLockFile(const std::string& path, uint16_t pageSize = 4096);

// A client of its own of the stand-in record manager, with one file open (0 = open).
class DirectClient {
public:
    explicit DirectClient(const std::string& path);
    ~DirectClient();  // STOP: closes the file and gives up the locks
    DirectClient(const DirectClient&) = delete;
    DirectClient& operator=(const DirectClient&) = delete;
    int16_t openStatus() const { return open_; }
    int16_t insert(const std::string& record);
    // GET EQUAL with a no-wait lock of the record whose key 0 starts `record`.
    int16_t lock(const std::string& record);
    // Every record in key 0 order.
    std::vector<std::string> records();
    // The file and key descriptions STAT gives (empty on failure).
    std::string stat();

private:
    int16_t call(uint16_t operation, void* data, uint16_t* length, void* key, int16_t keyNumber);
    BtrvEntry entry_ = nullptr;
    unsigned char block_[kBtrvPositionBlockSize] = {};
    uint8_t client_[kBtrvClientIdSize] = {'d', 'i', 'r', 'e', 'c', 't'};
    int16_t open_ = -1;
};

}  // namespace bsession
