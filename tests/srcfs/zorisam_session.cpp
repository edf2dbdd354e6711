/*
 * Thin wrappers that turn the tests' strings into driver requests and return the driver's code.
 * Name-based calls build their FsRequest through Named; handle calls fill one by hand. create and
 * attach describe the file with the same single-part key. A Session brackets a thread's use of the
 * driver with fsiInit and fsQuit, and the tests keep one alive on each thread that calls these
 * wrappers.
 */
#include "zorisam_session.h"

#include <cstring>
#include <vector>

namespace zsession {

namespace {

// keyLen is narrowed to uint8_t, so lengths above 255 wrap.
FsKeyDesc oneKey(uint16_t keyLen) {
    FsKeyDesc k;
    k.partCount = 1;
    k.parts[0] = FsKeyPart{FS_CHARACTER, static_cast<uint8_t>(keyLen), 0};
    return k;
}

}  // namespace

Session::Session(const char* driver, bool prepare) {
    fsiInit();
    Named n("", driver);
    // The fsPrepare code is dropped; only the fsSetup code is kept for setupCode().
    if (prepare) fsPrepare(0, &n.rq);
    setup_ = fsSetup(0, &n.rq);
}

Session::~Session() {
    fsQuit();
}

FsCode create(const std::string& path, uint16_t keyLen, uint16_t maxRecord, uint8_t fileType) {
    Named n(path);
    FsFileInfo fi{};
    fi.fileType = fileType;
    fi.maxRecLen = maxRecord;
    // The key length also goes in fixedRecLen, which info() reads back.
    fi.fixedRecLen = keyLen;
    fi.keyCount = 1;
    FsKeyDesc key = oneKey(keyLen);
    FsKeyDesc* keys[1] = {&key};
    return fsCreate(n.length(), &n.rq, nullptr, &fi, keys);
}

FsCode attach(const std::string& path, uint16_t bits, uint16_t* handle, uint8_t fileType,
              uint16_t keyLen) {
    Named n(path);
    FsFileInfo fi{};
    fi.fileType = fileType;
    FsKeyDesc key = oneKey(keyLen);
    FsKeyDesc* keys[1] = {&key};
    return fsAttach(bits, n.length(), &n.rq, handle, &fi, keys);
}

FsCode info(const std::string& path, FsFileInfo* out, int* keyLen) {
    Named n(path);
    FsKeyDesc* keys[1] = {nullptr};
    FsCode code = fsInfo(n.length(), &n.rq, out, keys);
    // Gives -1 when the driver leaves keys[0] null.
    if (code == 0 && keyLen != nullptr) *keyLen = keys[0] ? keyLength(*keys[0]) : -1;
    return code;
}

FsCode named(uint16_t service, const std::string& path) {
    Named n(path);
    return fs_serve(service, FS_RDACCESS, n.length(), &n.rq);
}

FsCode read(uint16_t handle, uint16_t mode, const std::string& key, std::string* record) {
    // The caller's key is the record buffer too, as the tool core passes it.
    std::vector<char> buffer(kMaxRecord + 1, '\0');
    // At most four key bytes are copied and the rest stays zero, so the empty key of the unkeyed
    // modes arrives as zeros.
    memcpy(buffer.data(), key.data(), std::min<size_t>(key.size(), kKeyLen));
    FsRequest rq;
    rq.buffer = buffer.data();
    rq.key = buffer.data();
    uint16_t size = kMaxRecord;
    uint16_t length = 0;
    FsCode code = fsRead(handle, mode, &rq, &size, &length);
    // Only a successful read fills *record, with exactly length bytes.
    if (record != nullptr) record->assign(buffer.data(), code == 0 ? length : 0);
    return code;
}

FsCode write(uint16_t handle, uint16_t mode, const std::string& record) {
    // Exactly the record's bytes on the heap: a driver that writes past them is caught.
    std::vector<char> buffer(record.begin(), record.end());
    FsRequest rq;
    rq.buffer = buffer.data();
    rq.key = buffer.data();
    uint16_t length = static_cast<uint16_t>(buffer.size());
    return fsWrite(handle, mode, &rq, &length);
}

FsCode remove(uint16_t handle, uint16_t mode, const std::string& key, const std::string& key2) {
    std::string first = key;
    std::string last = key2;
    FsRequest rq;
    rq.key = first.data();
    // Without a second key the driver gets a null key2.
    rq.key2 = last.empty() ? nullptr : last.data();
    return fsDelete(handle, mode, &rq);
}

std::string all(uint16_t handle) {
    std::string out;
    std::string record;
    // Starts with FS_GE from four zero bytes, then follows FS_NEXT until a read fails.
    FsCode code = read(handle, FS_GE, std::string(kKeyLen, '\0'), &record);
    while (code == 0) {
        if (!out.empty()) out += ' ';
        out += record;
        code = read(handle, FS_NEXT, "", &record);
    }
    // End of file or not found ends the walk quietly; any other code is appended as " <code>" so a
    // string comparison shows it.
    if (code != FS_EENDOFFILE && code != FS_ENOTFOUND) out += " <" + std::to_string(code) + ">";
    return out;
}

}  // namespace zsession
