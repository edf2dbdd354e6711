// Driver list and database file over the file service interface's wrappers.
#include "toolcore/db_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "srcfs/fsi.h"
#include "toolcore/messages.h"
#include "zvbus/config.h"

namespace {

constexpr int kErrorRecordSize = 175;
constexpr int kErrorMessageAt = 94;
constexpr int kMaxJoinedTexts = 3;

const char* textOf(const GrowBuffer& buf) { return buf.data != nullptr ? buf.data : ""; }

std::int32_t textLength(const GrowBuffer& buf) {
    return buf.data != nullptr ? std::int32_t(std::strlen(buf.data)) : 0;
}

// Appends `piece` to the NUL-terminated text in `text`, cut to fit.
void append(char (&text)[kErrorTextSize], const char* piece) {
    std::size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof text - used, "%s", piece);
}

// Sets the request's buffer to a record buffer and its key to the file's key buffer: a
// driver that fills the key after a read never writes over the record, wherever the key
// lies in it.
void pointAt(DbFile& d, char* b) {
    d.driver->request.buffer = b;
    d.driver->request.key = d.key;
}

// Puts the key of the record b of length n in d.key: the bytes of each part of the file's
// key, one after the other; bytes past the record's end are zero.
void takeKey(DbFile& d, const char* b, std::int32_t n) {
    std::memset(d.key, 0, sizeof d.key);
    std::size_t at = 0;
    const int parts = std::min<int>(d.primary.partCount, kFsMaxParts);
    for (int p = 0; p < parts; ++p) {
        const FsKeyPart& part = d.primary.parts[p];
        if (part.offset < n) {
            std::memcpy(d.key + at, b + part.offset,
                        std::min<std::size_t>(part.length, std::size_t(n - part.offset)));
        }
        at += part.length;
    }
}

// Notes where the key lies in the records of the file: while attached, its primary key as
// the driver took it (one part at offset 0 when no description came back); else nowhere.
void notePrimary(DbFile& d, bool attached) {
    FsKeyDesc key{};
    if (attached && d.keys[0] != nullptr) {
        key = *d.keys[0];
        key.name = nullptr;
    } else if (attached) {
        key.partCount = 1;
        key.parts[0] = FsKeyPart{FS_CHARACTER, std::uint8_t(std::min<int>(d.keyLen, 255)), 0};
    }
    d.primary = key;
}

std::uint16_t clampU16(std::int32_t n) {
    return static_cast<std::uint16_t>(n < 0 ? 0 : (n > 0xFFFF ? 0xFFFF : n));
}

void releaseOwnedKeys(DbFile& d) {
    if (!d.keysOwned) return;
    // Only the descriptions this file built are released; an attach may have replaced the
    // pointers in `keys` (and the key count in `info`) with the driver's own.
    for (std::size_t i = 0; i < d.ownedKeys.size() && i < std::size_t(kFsMaxKeys); ++i) {
        d.keys[i] = nullptr;
    }
    d.ownedKeys.clear();
    d.keysOwned = 0;
}

}  // namespace

// ---- driver list ----

void driverListInit(DriverList& list) {
    list.entries.clear();
    fsiInit();
}

DriverEntry* driverListGet(DriverList& list, const char* t) {
    if (t == nullptr) {
        t = getprofile("FSIDEFAULT");
        if (t == nullptr) t = kDefaultFileType;
    }
    for (DriverEntry& entry : list.entries) {
        if (std::strcmp(entry.typeName, t) == 0) return &entry;
    }
    if (std::strlen(t) >= std::size_t(kTypeNameSize)) {
        // No driver has a name this long.
        pushMessage("No driver for file type %s.", t);
        return nullptr;
    }
    try {
        list.entries.emplace_front();
    } catch (const std::bad_alloc&) {
        pushMessage("Unable to allocate memory for driver list entry");
        return nullptr;
    }
    DriverEntry& entry = list.entries.front();
    driverInit(entry, t);
    return &entry;
}

void driverListFree(DriverList& list) {
    list.entries.clear();
    fsQuit();
}

void driverInit(DriverEntry& entry, const char* t) {
    entry.connected = 0;
    entry.nameLen = 0;
    entry.usesExtension = 1;
    entry.defaultExt[0] = '\0';
    std::snprintf(entry.typeName, sizeof entry.typeName, "%s", t);
    entry.request = FsRequest{};
    entry.request.driver = entry.typeName;
}

int driverSetup(DriverEntry& entry) {
    fsPrepare(entry.nameLen, &entry.request);
    FsCode code = fsSetup(entry.nameLen, &entry.request);
    if (code == 0) return 0;
    if (code == FS_ENODRIVER) {
        pushMessage("No driver for file type %s.", entry.typeName);
    } else {
        // Texts of the driver's own beyond the code's (another user's engine, say) tell why.
        char text[kErrorTextSize];
        const char* why = collectFsErrors(code, text) > 1 ? std::strstr(text, ".\n[") : nullptr;
        if (why != nullptr) {
            pushMessage("Cannot connect to %s driver; Error code %d.%s.", entry.typeName,
                        int(code), why + 1);
        } else {
            pushMessage("Cannot connect to %s driver; Error code %d.", entry.typeName, int(code));
        }
    }
    return -1;
}

int driverInquire(DriverEntry& entry, std::uint16_t item, void* result) {
    FsCode code = fsInquire(item, &entry.request, result);
    if (code == 0) return 0;
    char text[kErrorTextSize];
    collectFsErrors(code, text);
    pushMessage("Cannot inquire %s driver; %s.", entry.typeName, text);
    return -1;
}

int driverConnect(DriverEntry& entry) {
    if (entry.connected) return 0;
    if (driverSetup(entry) != 0) return -1;
    if (driverInquire(entry, FS_INQ_EXTENSION, &entry.usesExtension) != 0) return -1;
    if (driverInquire(entry, FS_INQ_DEFEXT, entry.defaultExt) != 0) return -1;
    entry.defaultExt[kDefaultExtSize - 1] = '\0';
    entry.connected = 1;
    return 0;
}

// ---- database file ----

void dbInit(DbFile& d) {
    d.driver = nullptr;
    for (FsKeyDesc*& key : d.keys) key = nullptr;
    d.ownedKeys.clear();
    d.keysOwned = 0;
    d.info = FsFileInfo{};
    d.fsHandle = kFsNoHandle;
    d.keyLen = 0;
    notePrimary(d, false);
    std::memset(d.key, 0, sizeof d.key);
    d.readMode = FS_EQ;
    d.writeMode = FS_EQ;
    d.error = 0;
    d.errorText[0] = '\0';
    bufInit(d.name);
    bufInit(d.prefix);
    bufInit(d.path);
    d.startKey = nullptr;
    d.endKey = nullptr;
}

void dbSetDriver(DbFile& d, DriverEntry* entry) { d.driver = entry; }

int dbSetPrefix(DbFile& d, const char* folder) {
    return bufAssign(d.prefix, folder, std::int32_t(std::strlen(folder) + 1));
}

int dbSetName(DbFile& d, const char* name) {
    return bufAssign(d.name, name, std::int32_t(std::strlen(name) + 1));
}

int dbBuildPath(DbFile& d) {
    std::int32_t prefixLen = textLength(d.prefix);
    std::int32_t nameLen = textLength(d.name);
    std::int32_t extLen = std::int32_t(std::strlen(d.driver->defaultExt));
    std::int64_t need = std::int64_t(prefixLen) + nameLen + extLen + 1;
    if (need > 0xFFFF) return -1;  // longer than any name length the interface carries
    if (bufReserve(d.path, std::int32_t(need)) != 0) return -1;

    char* p = d.path.data;
    std::memcpy(p, textOf(d.prefix), std::size_t(prefixLen));
    std::memcpy(p + prefixLen, textOf(d.name), std::size_t(nameLen));
    p[prefixLen + nameLen] = '\0';

    // Only the file's own name decides whether it has an extension: a '.' in a folder
    // ("./out/", "../x/", ".local/") or in a server prefix ("127.0.0.1:") says nothing
    // about the file.
    char* base = p + fsServerPrefixLength(p, std::size_t(prefixLen + nameLen));
    if (char* slash = std::strrchr(base, '/')) base = slash + 1;
    char* dot = std::strchr(base, '.');
    if (d.driver->usesExtension == 0) {
        if (dot != nullptr) *dot = '\0';
    } else if (dot == nullptr) {
        std::strcat(p, d.driver->defaultExt);
    }
    std::int32_t length = std::int32_t(std::strlen(p));
    bufSetLength(d.path, length + 1);
    d.driver->request.buffer = p;
    d.driver->nameLen = std::uint16_t(length);
    return 0;
}

int dbInfo(DbFile& d) {
    if (dbBuildPath(d) != 0) return -1;
    FsCode code = fsInfo(d.driver->nameLen, &d.driver->request, &d.info, d.keys);
    if (code == 0) return 0;
    d.error = code;
    collectFsErrors(code, d.errorText);
    // Named as the driver was given it: with the default extension the name may have gained.
    pushMessage("Error analysing %s; %s.", textOf(d.path), d.errorText);
    return -1;
}

int dbCheckIndexed(DbFile& d) {
    if (dbInfo(d) != 0) return -1;
    if (d.info.fileType != FS_INDEXED) {
        pushMessage("Cannot process %s; Not an Isam file.", textOf(d.name));
        return -1;
    }
    return 0;
}

std::uint16_t dbCreate(DbFile& d) {
    if (dbBuildPath(d) != 0) return FS_EMEMORY;
    int createArgument = 48;  // read by no driver
    FsCode code =
        fsCreate(d.driver->nameLen, &d.driver->request, &createArgument, &d.info, d.keys);
    d.error = code;
    collectFsErrors(code, d.errorText);
    return code;
}

int dbOpen(DbFile& d, std::uint16_t f) {
    if (dbBuildPath(d) != 0) return -1;
    d.info.fileType = FS_INDEXED;
    bool writing = (f & FS_WRACCESS) != 0;
    if (writing) d.writeMode = FS_FORCE;
    auto attach = [&] {
        std::uint16_t handle = kFsNoHandle;
        FsCode code = fsAttach(std::uint16_t(f & ~kDbCreateIfAbsent), d.driver->nameLen,
                               &d.driver->request, &handle, &d.info, d.keys);
        d.fsHandle = code == 0 ? handle : kFsNoHandle;
        d.keyLen = code == 0 ? fsKeyLength(handle) : 0;
        notePrimary(d, code == 0);
        d.error = code;
    };
    attach();
    bool created = false;
    if (d.error == FS_EFILEABSENT && (f & kDbCreateIfAbsent) != 0) {
        if (dbCreate(d) != 0) return -1;
        created = true;
        attach();
        if (writing) d.writeMode = FS_INSERT;
    }
    collectFsErrors(d.error, d.errorText);
    if (d.error != 0 && created) {
        // The driver made the file but will not attach it (a key it cannot serve, say):
        // the empty file would only make every later attempt fail, so it goes again.
        if (dbBuildPath(d) == 0) fs_serve(FS_REMOVE, 0, d.driver->nameLen, &d.driver->request);
    }
    return d.error != 0 ? -1 : 0;
}

int dbRead(DbFile& d, char* b, std::int32_t n) {
    pointAt(d, b);
    std::uint16_t size = clampU16(n);
    std::uint16_t length = 0;
    FsCode code = fsRead(d.fsHandle, d.readMode, &d.driver->request, &size, &length);
    d.error = code;
    if (code != 0) {
        collectFsErrors(code, d.errorText);
        return -1;
    }
    return length;
}

DbScanEnd dbScanRange(DbFile& d, char* buffer, std::int32_t size, const char* startKey,
                      const char* endKey, const std::function<bool(int length)>& onRecord) {
    std::memset(buffer, 0, std::size_t(size));
    std::memset(d.key, 0, sizeof d.key);
    if (startKey != nullptr) {
        std::memcpy(d.key, startKey, std::min<std::size_t>(std::strlen(startKey), kDbKeySize - 1));
    }
    // Above endKey padded with 0xFF exactly when above endKey over its own bytes: no byte
    // of a key can lie above a padding byte.
    const std::size_t endLength = endKey != nullptr ? std::strlen(endKey) : 0;
    d.readMode = FS_GE;
    int length = dbRead(d, buffer, size);
    if (length < 0 && d.error != FS_ENOTFOUND && d.error != FS_EENDOFFILE) {
        pushMessage("Error reading %s; %s.", textOf(d.name), d.errorText);
        return DbScanEnd::FirstReadFailed;
    }
    while (length >= 0) {
        if (endKey != nullptr && byteCompare(d.key, endKey, endLength) > 0) break;
        if (!onRecord(length)) return DbScanEnd::Stopped;
        d.readMode = FS_NEXT;
        length = dbRead(d, buffer, size);
        if (length < 0 && d.error != FS_EENDOFFILE) {
            pushMessage("Error reading %s; %s.", textOf(d.name), d.errorText);
            return DbScanEnd::ReadFailed;
        }
    }
    return DbScanEnd::Finished;
}

int dbWrite(DbFile& d, char* b, std::int32_t n) {
    takeKey(d, b, n);
    pointAt(d, b);
    std::uint16_t length = clampU16(n);
    FsCode code = fsWrite(d.fsHandle, d.writeMode, &d.driver->request, &length);
    d.error = code;
    if (code == 0) return 0;
    collectFsErrors(code, d.errorText);
    pushMessage("Error writing %s; %s.", textOf(d.name), d.errorText);
    // The write's failure is what is told; a rollback that fails says so itself.
    if (d.info.transactions) static_cast<void>(dbRollback(d));
    return -1;
}

int dbDelete(DbFile& d, char* b, std::int32_t n) {
    takeKey(d, b, n);
    pointAt(d, b);
    FsCode code = fsDelete(d.fsHandle, d.writeMode, &d.driver->request);
    d.error = code;
    if (code == 0 || code == FS_ENOTFOUND) return 0;
    collectFsErrors(code, d.errorText);
    pushMessage("Error deleting %s; %s.", textOf(d.name), d.errorText);
    return -1;
}

int dbCommit(DbFile& d) {
    FsCode code = fsCommit();
    if (code == 0) return 0;
    d.error = code;
    collectFsErrors(code, d.errorText);
    pushMessage("Error commiting transaction; %s.", d.errorText);
    return -1;
}

int dbRollback(DbFile& d) {
    FsCode code = fsRoll();
    if (code == 0) return 0;
    d.error = code;
    collectFsErrors(code, d.errorText);
    pushMessage("Error rolling back transaction; %s.", d.errorText);
    return -1;
}

int dbClose(DbFile& d, int r) {
    int result = 0;
    if (d.fsHandle != kFsNoHandle) {
        if (d.info.transactions) result = r ? dbRollback(d) : dbCommit(d);
        FsCode code = fsDetach(d.fsHandle);
        if (code != 0) {
            d.error = code;
            collectFsErrors(code, d.errorText);
            pushMessage("Error closing %s; %s.", textOf(d.name), d.errorText);
            result = -1;
        }
        d.fsHandle = kFsNoHandle;
        d.keyLen = 0;
        notePrimary(d, false);
    }
    releaseOwnedKeys(d);
    return result;
}

void dbFree(DbFile& d) {
    if (d.fsHandle != kFsNoHandle) dbClose(d, 1);
    releaseOwnedKeys(d);
    bufFree(d.name);
    bufFree(d.prefix);
    bufFree(d.path);
    d.driver = nullptr;
}

int collectFsErrors(std::uint16_t code, char (&text)[kErrorTextSize]) {
    text[0] = '\0';
    if (code == 0) return 0;
    int read = 0;
    for (int records = 0; records < kMaxJoinedTexts; ++records) {
        char record[kErrorRecordSize + 1] = {};
        FsRequest rq{};
        rq.buffer = record;
        std::uint16_t size = kErrorRecordSize;
        std::uint16_t length = 0;
        if (fsRead(getErrorHandle(), FS_NEXT, &rq, &size, &length) != 0) break;
        record[kErrorRecordSize] = '\0';
        std::size_t n = std::strlen(record);
        while (n > 0 && record[n - 1] == ' ') record[--n] = '\0';
        const char* message = n > std::size_t(kErrorMessageAt) ? record + kErrorMessageAt : "";
        // A record without a text (an engine failure the engine has no words for) adds
        // nothing: the code's own text already says it.
        if (message[0] == '\0') continue;
        if (read == 1) append(text, ".\n[");
        if (read == 2) append(text, "; ");
        append(text, message);
        ++read;
    }
    if (read > 1) append(text, "]");
    return read;
}
