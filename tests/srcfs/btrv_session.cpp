/*
 * Wraps the driver calls the Btrieve tests need so that each takes a plain path, layout or key.
 * fsCreate, fsAttach, fsInfo, fsRead and fs_serve each get a request built by a Named, which pairs
 * the path with the driver name "Btrieve". The tests set up a Session before they call these
 * wrappers. DirectClient and makeLockFile go around the driver and call the entry point that
 * standIn() loads. Each DirectClient object keeps its own position block and client id, so every
 * call it makes acts on the one file its constructor opened.
 */
#include "btrv_session.h"

#include <algorithm>
#include <cstring>

#include "platform/library.h"
#include "zorisam_session.h"

namespace bsession {

namespace {

// Binds every path built here to kDriver, so no caller names the driver.
struct Named : zsession::Named {
    explicit Named(const std::string& path) : zsession::Named(path, kDriver) {}
};

}  // namespace

// Copies the parts in the order given and counts them into partCount. Calling key({{FS_CHARACTER,
// 2, 8}, {FS_CHARACTER, 2, 12}}) gives partCount 2, with the second part at offset 12.
FsKeyDesc key(std::initializer_list<FsKeyPart> parts, bool dupes) {
    FsKeyDesc k;
    for (const FsKeyPart& p : parts) k.parts[k.partCount++] = p;
    k.dupes = dupes ? 1 : 0;
    return k;
}

Layout plainLayout() {
    // Records are 4 to 40 bytes long, and a single 4-byte key starts at byte 0.
    return Layout{kKeyLen, kMaxRecord, {key({{FS_CHARACTER, kKeyLen, 0}})}};
}

Layout keyedLayout() {
    return Layout{16, 16,
                  {key({{FS_CHARACTER, 4, 0}}), key({{FS_CHARACTER, 2, 4}}, true),
                   key({{FS_CHARACTER, 2, 8}, {FS_CHARACTER, 2, 12}})}};
}

// The keys are copied into a local vector that is not resized after this, so the pointer array
// handed to fsCreate stays valid for the whole call.
FsCode create(const std::string& path, const Layout& layout) {
    Named n(path);
    FsFileInfo fi{};
    fi.fileType = FS_INDEXED;
    fi.maxRecLen = layout.maxLength;
    fi.fixedRecLen = layout.fixedLength;
    fi.keyCount = static_cast<uint8_t>(layout.keys.size());
    std::vector<FsKeyDesc> keys = layout.keys;
    std::vector<FsKeyDesc*> pointers;
    for (FsKeyDesc& k : keys) pointers.push_back(&k);
    return fsCreate(n.length(), &n.rq, nullptr, &fi, pointers.data());
}

// Only the primary key is described to fsAttach, as a one-element array, and its file type
// defaults to FS_INDEXED.
FsCode attach(const std::string& path, uint16_t bits, uint16_t* handle, const FsKeyDesc& primary,
              uint8_t fileType) {
    Named n(path);
    FsFileInfo fi{};
    fi.fileType = fileType;
    FsKeyDesc k = primary;
    FsKeyDesc* keys[1] = {&k};
    return fsAttach(bits, n.length(), &n.rq, handle, &fi, keys);
}

// fsInfo fills the pointer array, and only the first keyCount entries are copied out. On a failing
// code, or when keys is null, the vector is left as it was.
FsCode info(const std::string& path, FsFileInfo* out, std::vector<FsKeyDesc>* keys) {
    Named n(path);
    FsKeyDesc* described[kFsMaxKeys] = {};
    FsCode code = fsInfo(n.length(), &n.rq, out, described);
    if (code == 0 && keys != nullptr) {
        keys->clear();
        for (int k = 0; k < out->keyCount; ++k) keys->push_back(*described[k]);
    }
    return code;
}

// Serves any service that takes a path, such as FS_ACCESS with FS_RDACCESS.
FsCode named(uint16_t service, uint16_t a1, const std::string& path) {
    Named n(path);
    return fs_serve(service, a1, n.length(), &n.rq);
}

FsCode read(uint16_t handle, uint16_t mode, const std::string& key, std::string* record,
            uint16_t keyLen, std::string* keyOut) {
    // The buffer holds kMaxRecord + 1 zero bytes, and size caps a read at 40 bytes. Longer records
    // need a larger buffer, like readLong in the sharing test.
    std::vector<char> buffer(kMaxRecord + 1, '\0');
    std::vector<char> ownKey(kBtrvMaxKey + 1, '\0');
    // Without keyOut, the key goes into the record buffer itself. The zeros after it pad it to
    // keyLen, so an empty key with keyLen 4 searches from four NULs.
    char* keyBuffer = keyOut != nullptr ? ownKey.data() : buffer.data();
    memcpy(keyBuffer, key.data(), std::min<size_t>(key.size(), keyLen));
    FsRequest rq;
    rq.buffer = buffer.data();
    rq.key = keyBuffer;
    uint16_t size = kMaxRecord;
    uint16_t length = 0;
    FsCode code = fsRead(handle, mode, &rq, &size, &length);
    // On a failing code both outputs are set to empty, so a stale record never survives a failed
    // read.
    if (record != nullptr) record->assign(buffer.data(), code == 0 ? length : 0);
    if (keyOut != nullptr) keyOut->assign(keyBuffer, code == 0 ? keyLen : 0);
    return code;
}

// Reads the error handle with FS_NEXT until a read fails, keeping up to 199 bytes of each record.
std::vector<std::string> errorChain() {
    std::vector<std::string> chain;
    for (;;) {
        char record[200] = {};
        FsRequest rq;
        rq.buffer = record;
        uint16_t size = sizeof record - 1;
        uint16_t length = 0;
        if (fsRead(getErrorHandle(), FS_NEXT, &rq, &size, &length) != 0) break;
        chain.emplace_back(record, length);
    }
    return chain;
}

namespace {

BtrvEntry standIn() {
    void* library = platform::loadLibrary("qelmar32.dll");
    return reinterpret_cast<BtrvEntry>(platform::librarySymbol(library, kBtrvEntryName));
}

}  // namespace

// Returns -1 when the entry point cannot be found. Otherwise it returns the status of B_CREATE,
// made with a zeroed position block and a client id of its own. The name is copied because the
// entry takes a non-const pointer.
int16_t makeLockFile(const std::string& path, uint16_t pageSize) {
    BtrvEntry entry = standIn();
    if (entry == nullptr) return -1;
    unsigned char spec[kBtrvLockFileSpecSize];
    btrvLockFileSpec(spec, pageSize);
    unsigned char block[kBtrvPositionBlockSize] = {};
    const uint8_t client[kBtrvClientIdSize] = {'l', 'o', 'c', 'k', 'f', 'i', 'l', 'e'};
    std::string name = path;
    uint16_t length = sizeof spec;
    return entry(B_CREATE, block, spec, &length, name.data(), 0, client);
}

// open_ stays -1 when the entry point is missing; otherwise it holds the B_OPEN status.
DirectClient::DirectClient(const std::string& path) : entry_(standIn()) {
    if (entry_ == nullptr) return;
    std::string name = path;
    uint16_t length = 0;
    open_ = call(B_OPEN, nullptr, &length, name.data(), 0);
}

DirectClient::~DirectClient() {
    uint16_t length = 0;
    if (entry_ != nullptr) call(B_STOP, nullptr, &length, nullptr, 0);
}

// Every call passes this object's block_ and client_, so successive calls share the position in
// the open file.
int16_t DirectClient::call(uint16_t operation, void* data, uint16_t* length, void* key,
                           int16_t keyNumber) {
    return entry_(operation, block_, data, length, key, keyNumber, client_);
}

int16_t DirectClient::insert(const std::string& record) {
    std::string data = record;
    std::string key(kBtrvMaxKey + 1, '\0');
    uint16_t length = static_cast<uint16_t>(data.size());
    return call(B_INSERT, data.data(), &length, key.data(), 0);
}

// The key buffer is the record padded with NULs, so key 0 is taken from the start of the record.
// The data buffer leaves 16 bytes beyond the record's length.
int16_t DirectClient::lock(const std::string& record) {
    std::string data(record.size() + 16, '\0');
    std::string key = record;
    key.resize(kBtrvMaxKey + 1, '\0');
    uint16_t length = static_cast<uint16_t>(data.size());
    return call(B_GET_EQUAL + B_NOWAIT_LOCK, data.data(), &length, key.data(), 0);
}

// Begins with B_GET_FIRST and then moves with B_GET_NEXT. It stops at the first status other than
// B_OK, so an error ends the list just as the end of the file does.
std::vector<std::string> DirectClient::records() {
    std::vector<std::string> out;
    std::string key(kBtrvMaxKey + 1, '\0');
    uint16_t operation = B_GET_FIRST;
    for (;;) {
        std::string data(4096, '\0');
        uint16_t length = static_cast<uint16_t>(data.size());
        if (call(operation, data.data(), &length, key.data(), 0) != B_OK) return out;
        out.emplace_back(data.data(), length);
        operation = B_GET_NEXT;
    }
}

// Key number -1 goes with B_STAT, and the result is cut to the length it returns.
std::string DirectClient::stat() {
    std::string data(kBtrvSpecBufferSize, '\0');
    std::string key(kBtrvMaxKey + 1, '\0');
    uint16_t length = static_cast<uint16_t>(data.size());
    if (call(B_STAT, data.data(), &length, key.data(), -1) != B_OK) return std::string();
    data.resize(length);
    return data;
}

}  // namespace bsession
