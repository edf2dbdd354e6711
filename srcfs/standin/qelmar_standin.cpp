// A stand-in Btrieve record manager, built as the bridge library "libqelmar32.so".
//
// The real record manager is a product of its own and is not available on Linux; this
// library answers the bridge's one entry, ZORBTRVID, with the operations, statuses,
// position blocks, key paths and locks the Btrieve driver uses, over real files on disk,
// so that Btrieve files can be made, filled, read and shared by several processes. It is
// not compatible with the real product's files.
//
// A file: a 4096-byte header ("ZQBTRV01", a generation number, the next record serial,
// the number of slots, then the file and key descriptions as CREATE gave them), then
// one slot per record of 8 + the maximum record length bytes (used flag, length, serial,
// the record). A record's position is its slot number + 1; physical order is slot order.
//
// Every process keeps one copy of a file's records and key paths in memory. Each
// operation takes an exclusive lock on byte 0 of the file for its length and reloads the
// copy when the header's generation has changed, so the processes that share a file see
// each other's changes; every change writes its slot and the header through at once.
// Record locks are byte locks of the file description of the position block (so the
// kernel drops them with a process that ends): a lock taken by a GET with a lock bias
// is a multiple-record lock of that block; another block's UPDATE or DELETE of the
// record, or its locking GET, answers 84. A wait lock waits while the record stays
// locked (up to 30 seconds, then 78). Open mode -4 (exclusive) takes byte 1 exclusively,
// every other open shares it; mode -2 refuses changes with 46.
//
// Transactions belong to a client (its 16-byte identifier): between BEGIN and END or
// ABORT every record the client changes stays locked, and ABORT writes the records back
// as they were. Other clients may read changed records before the END.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "srcfs/btrv_api.h"

namespace {

constexpr char kMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', '0', '1'};
constexpr off_t kHeaderSize = 4096;
constexpr int kHdrGeneration = 8;
constexpr int kHdrNextSerial = 16;
constexpr int kHdrSlots = 20;
constexpr int kHdrSpecLength = 24;
constexpr int kHdrSpec = 32;
constexpr int kSlotHeader = 8;
constexpr off_t kLockBase = off_t{1} << 40;  // record locks: kLockBase + slot
constexpr off_t kOpenLockByte = 1;
constexpr char kBlockMagic[4] = {'Z', 'Q', 'P', 'B'};
constexpr int kWaitTries = 1500;  // 20 ms each
constexpr int kMaxRecordLength = 4090;
constexpr int16_t kBusy = -1;     // internal: a lock is held by another block
constexpr int16_t kOutOfMemory = 101;

struct Segment {
    uint16_t position;  // 1-based
    uint16_t length;
    uint16_t flags;
};

struct KeyPath {
    std::vector<Segment> segments;
    bool duplicates = false;
    bool modifiable = true;
};

struct Slot {
    bool used = false;
    uint32_t serial = 0;
    std::string data;
};

struct Entry {
    std::string key;
    uint32_t serial;  // 0 on a key path without duplicates
    uint32_t slot;
    bool operator<(const Entry& o) const {
        const int c = key.compare(o.key);
        if (c != 0) return c < 0;
        return serial < o.serial;
    }
};

struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;        // the process's own description: I/O and the operation lock
    int users = 0;      // blocks open on it, and transactions that changed it
    uint64_t generation = 0;
    std::string spec;   // file and segment descriptions as created
    uint16_t recordLength = 0;
    uint16_t pageSize = 0;
    uint16_t fileFlags = 0;
    uint32_t slotSize = 0;
    uint32_t nextSerial = 1;
    std::vector<KeyPath> keys;
    std::vector<Slot> slots;
    std::vector<std::set<Entry>> index;
};

struct Cursor {
    std::string client;
    FileState* file = nullptr;
    int fd = -1;  // the block's own description: its record and open locks
    bool readOnly = false;
    bool positioned = false;  // a position on a key path (or a physical one) exists
    int keyNumber = -1;       // key path of the position; -1 physical
    std::string keyBytes;     // the position on that path
    uint32_t serial = 0;
    uint32_t slot = 0;        // the current record's slot
    bool current = false;     // the current record exists
    std::set<uint32_t> locks;
};

struct Undo {
    FileState* file;
    uint32_t slot;
    Slot before;
};

struct Client {
    bool inTransaction = false;
    std::vector<Undo> undo;
};

std::mutex g_mutex;
std::map<uint32_t, Cursor> g_cursors;
std::map<std::pair<dev_t, ino_t>, FileState*> g_files;
std::map<std::string, Client> g_clients;
uint32_t g_nextCursor = 1;

// --- file I/O ----------------------------------------------------------------------

// Moves all `length` bytes at offset `at` (pwrite when writing, else pread).
bool transferAll(int fd, char* bytes, size_t length, off_t at, bool writing) {
    while (length > 0) {
        const ssize_t n = writing ? pwrite(fd, bytes, length, at) : pread(fd, bytes, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool writeAll(int fd, const void* bytes, size_t length, off_t at) {
    return transferAll(fd, const_cast<char*>(static_cast<const char*>(bytes)), length, at, true);
}

bool readAll(int fd, void* bytes, size_t length, off_t at) {
    return transferAll(fd, static_cast<char*>(bytes), length, at, false);
}

uint64_t get64(const char* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
    return v;
}

void put64(char* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

int byteLock(int fd, short type, off_t at, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    for (;;) {
        const int r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        return -1;
    }
}

// Holds the file's operation lock for one operation.
class OperationLock {
public:
    explicit OperationLock(FileState* f) : fd_(f->fd) { byteLock(fd_, F_WRLCK, 0, true); }
    ~OperationLock() { byteLock(fd_, F_UNLCK, 0, false); }
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

private:
    int fd_;
};

// --- descriptions and keys ---------------------------------------------------------

// Reads the key paths of a description; a status when it is not usable.
int16_t parseSpec(const std::string& spec, FileState* f) {
    if (spec.size() < kBtrvSpecSize) return B_DATA_BUFFER_LENGTH;
    const char* s = spec.data();
    f->recordLength = btrvGet16(s + kBtrvSpecRecordLength);
    f->pageSize = btrvGet16(s + kBtrvSpecPageSize);
    f->fileFlags = btrvGet16(s + kBtrvSpecFlags);
    const int keyCount = static_cast<unsigned char>(s[kBtrvSpecKeys]);
    if (f->pageSize < 512 || f->pageSize > 4096 || f->pageSize % 512 != 0)
        return B_PAGE_SIZE_ERROR;
    if (f->recordLength == 0 || f->recordLength > kMaxRecordLength)
        return B_INVALID_RECORD_LENGTH;
    if (keyCount < 1) return B_NUMBER_OF_KEYS;
    f->keys.clear();
    size_t at = kBtrvSpecSize;
    int segments = 0;
    int dupKeys = 0;
    for (int k = 0; k < keyCount; ++k) {
        KeyPath path;
        int keyLength = 0;
        for (;;) {
            if (++segments > kBtrvMaxSegments) return B_NUMBER_OF_KEYS;
            if (at + 16 > spec.size()) return B_DATA_BUFFER_LENGTH;
            Segment seg{btrvGet16(s + at + kBtrvSegPosition), btrvGet16(s + at + kBtrvSegLength),
                        btrvGet16(s + at + kBtrvSegFlags)};
            at += 16;
            if (seg.length == 0 || seg.length > kBtrvMaxKey) return B_INVALID_KEY_LENGTH;
            if (seg.position == 0 || seg.position + seg.length - 1 > f->recordLength)
                return B_INVALID_KEY_POSITION;
            keyLength += seg.length;
            path.segments.push_back(seg);
            if ((seg.flags & B_KEY_SEGMENTED) == 0) break;
        }
        if (keyLength > kBtrvMaxKey) return B_INVALID_KEY_LENGTH;
        path.duplicates = (path.segments.back().flags & B_KEY_DUPLICATES) != 0;
        path.modifiable = (path.segments.back().flags & B_KEY_MODIFIABLE) != 0;
        if (path.duplicates) ++dupKeys;
        f->keys.push_back(std::move(path));
    }
    const int physical = f->recordLength + 2 + 8 * dupKeys +
                         ((f->fileFlags & B_FILE_VARIABLE) ? 4 : 0);
    if (physical + 6 > f->pageSize) return B_PAGE_SIZE_ERROR;
    f->slotSize = kSlotHeader +
                  ((f->fileFlags & B_FILE_VARIABLE) ? f->pageSize : f->recordLength);
    return B_OK;
}

std::string keyOf(const FileState* f, int k, const std::string& record) {
    std::string key;
    for (const Segment& seg : f->keys[static_cast<size_t>(k)].segments) {
        const size_t from = seg.position - 1u;
        for (size_t i = 0; i < seg.length; ++i)
            key.push_back(from + i < record.size() ? record[from + i] : '\0');
    }
    return key;
}

Entry entryOf(const FileState* f, int k, uint32_t slot) {
    const Slot& s = f->slots[slot];
    return Entry{keyOf(f, k, s.data), f->keys[static_cast<size_t>(k)].duplicates ? s.serial : 0,
                 slot};
}

void indexSlot(FileState* f, uint32_t slot, bool add) {
    for (size_t k = 0; k < f->keys.size(); ++k) {
        const Entry e = entryOf(f, static_cast<int>(k), slot);
        if (add)
            f->index[k].insert(e);
        else
            f->index[k].erase(e);
    }
}

void rebuildIndex(FileState* f) {
    f->index.assign(f->keys.size(), {});
    for (uint32_t i = 0; i < f->slots.size(); ++i)
        if (f->slots[i].used) indexSlot(f, i, true);
}

// Brings the process's copy up to the file; a status when the file is not usable.
int16_t refresh(FileState* f) {
    char header[kHdrSpec];
    if (!readAll(f->fd, header, sizeof header, 0)) return B_NOT_A_BTRIEVE_FILE;
    if (memcmp(header, kMagic, sizeof kMagic) != 0) return B_NOT_A_BTRIEVE_FILE;
    const uint64_t generation = get64(header + kHdrGeneration);
    if (generation == f->generation && !f->keys.empty()) return B_OK;
    const uint16_t specLength = btrvGet16(header + kHdrSpecLength);
    if (specLength < kBtrvSpecSize || specLength > kHeaderSize - kHdrSpec)
        return B_NOT_A_BTRIEVE_FILE;
    std::string spec(specLength, '\0');
    if (!readAll(f->fd, spec.data(), spec.size(), kHdrSpec)) return B_NOT_A_BTRIEVE_FILE;
    if (parseSpec(spec, f) != B_OK) return B_NOT_A_BTRIEVE_FILE;
    f->spec = spec;
    f->nextSerial = btrvGet32(header + kHdrNextSerial);
    const uint32_t count = btrvGet32(header + kHdrSlots);
    struct stat st {};
    if (fstat(f->fd, &st) != 0) return B_IO_ERROR;
    // A damaged count never makes the copy larger than the file.
    if (static_cast<uint64_t>(count) * f->slotSize >
        static_cast<uint64_t>(st.st_size > kHeaderSize ? st.st_size - kHeaderSize : 0))
        return B_IO_ERROR;
    std::vector<char> all(static_cast<size_t>(count) * f->slotSize);
    if (!all.empty() && !readAll(f->fd, all.data(), all.size(), kHeaderSize))
        return B_IO_ERROR;
    f->slots.assign(count, Slot{});
    for (uint32_t i = 0; i < count; ++i) {
        const char* s = all.data() + static_cast<size_t>(i) * f->slotSize;
        if (s[0] == 0) continue;
        const uint16_t length = btrvGet16(s + 2);
        if (length > f->slotSize - kSlotHeader) return B_IO_ERROR;
        f->slots[i].used = true;
        f->slots[i].serial = btrvGet32(s + 4);
        f->slots[i].data.assign(s + kSlotHeader, length);
    }
    rebuildIndex(f);
    f->generation = generation;
    return B_OK;
}

uint64_t freshGeneration() {
    static uint64_t counter = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now) ^ (++counter << 20);
}

int16_t writeHeader(FileState* f) {
    char header[kHdrSpec] = {};
    memcpy(header, kMagic, sizeof kMagic);
    uint64_t generation = f->generation + 1;
    if (generation == 0) generation = 1;
    put64(header + kHdrGeneration, generation);
    btrvPut32(header + kHdrNextSerial, f->nextSerial);
    btrvPut32(header + kHdrSlots, static_cast<uint32_t>(f->slots.size()));
    btrvPut16(header + kHdrSpecLength, static_cast<uint16_t>(f->spec.size()));
    if (!writeAll(f->fd, header, sizeof header, 0)) return errno == ENOSPC ? B_DISK_FULL : B_IO_ERROR;
    f->generation = generation;
    return B_OK;
}

int16_t writeSlot(FileState* f, uint32_t slot) {
    std::string bytes(f->slotSize, '\0');
    const Slot& s = f->slots[slot];
    bytes[0] = s.used ? 1 : 0;
    btrvPut16(bytes.data() + 2, static_cast<uint16_t>(s.data.size()));
    btrvPut32(bytes.data() + 4, s.serial);
    memcpy(bytes.data() + kSlotHeader, s.data.data(), s.data.size());
    if (!writeAll(f->fd, bytes.data(), bytes.size(),
                  kHeaderSize + static_cast<off_t>(slot) * f->slotSize))
        return errno == ENOSPC ? B_DISK_FULL : B_IO_ERROR;
    return writeHeader(f);
}

// --- blocks, clients and locks -------------------------------------------------------

Cursor* cursorOf(const void* block) {
    if (block == nullptr) return nullptr;
    const char* b = static_cast<const char*>(block);
    if (memcmp(b, kBlockMagic, sizeof kBlockMagic) != 0) return nullptr;
    if (static_cast<pid_t>(btrvGet32(b + 8)) != getpid()) return nullptr;
    auto it = g_cursors.find(btrvGet32(b + 4));
    return it == g_cursors.end() ? nullptr : &it->second;
}

Client& clientOf(const std::string& id) {
    return g_clients[id];
}

// Takes the record lock of `slot` for the block: 0, or kBusy when another block holds it.
int16_t lockRecord(Cursor* c, uint32_t slot, bool wait) {
    if (c->locks.count(slot)) return B_OK;
    if (byteLock(c->fd, F_WRLCK, kLockBase + slot, false) != 0) return wait ? kBusy : B_RECORD_LOCKED;
    c->locks.insert(slot);
    return B_OK;
}

void unlockRecord(Cursor* c, uint32_t slot) {
    if (c->locks.erase(slot)) byteLock(c->fd, F_UNLCK, kLockBase + slot, false);
}

// A change of `slot` by the block: refused when another block holds the record's lock;
// inside a transaction the record stays locked until its end.
int16_t claimForChange(Cursor* c, uint32_t slot, bool inTransaction) {
    const bool held = c->locks.count(slot) != 0;
    if (lockRecord(c, slot, false) != B_OK) return B_RECORD_LOCKED;
    if (!held && !inTransaction) unlockRecord(c, slot);
    return B_OK;
}

void releaseFile(FileState* f) {
    if (--f->users > 0) return;
    g_files.erase({f->dev, f->ino});
    close(f->fd);
    delete f;
}

void rememberUndo(Client& client, FileState* f, uint32_t slot) {
    if (!client.inTransaction) return;
    ++f->users;
    client.undo.push_back(Undo{f, slot, slot < f->slots.size() ? f->slots[slot] : Slot{}});
}

void releaseClientLocks(const std::string& client) {
    for (auto& [id, c] : g_cursors) {
        if (c.client != client) continue;
        for (uint32_t slot : c.locks) byteLock(c.fd, F_UNLCK, kLockBase + slot, false);
        c.locks.clear();
    }
}

void endTransaction(Client& client, const std::string& id, bool abort) {
    for (auto it = client.undo.rbegin(); it != client.undo.rend(); ++it) {
        FileState* f = it->file;
        if (abort) {
            OperationLock lock(f);
            if (refresh(f) == B_OK) {
                if (it->slot >= f->slots.size()) f->slots.resize(it->slot + 1u);
                f->slots[it->slot] = it->before;
                writeSlot(f, it->slot);
                rebuildIndex(f);
            }
        }
        releaseFile(f);
    }
    client.undo.clear();
    client.inTransaction = false;
    releaseClientLocks(id);
}

void closeCursor(uint32_t id) {
    auto it = g_cursors.find(id);
    if (it == g_cursors.end()) return;
    close(it->second.fd);  // gives up its record and open locks
    FileState* f = it->second.file;
    g_cursors.erase(it);
    releaseFile(f);
}

// --- records -------------------------------------------------------------------------

// Copies the record into the caller's data buffer (as much as fits) and then the key.
int16_t deliver(const Slot& s, void* data, uint16_t* dataLength, void* key,
                const std::string* keyBytes) {
    const size_t room = *dataLength;
    const size_t n = s.data.size() < room ? s.data.size() : room;
    if (n > 0) memmove(data, s.data.data(), n);
    *dataLength = static_cast<uint16_t>(n);
    if (keyBytes != nullptr && key != nullptr) memmove(key, keyBytes->data(), keyBytes->size());
    return n < s.data.size() ? B_DATA_BUFFER_LENGTH : B_OK;
}

void positionAt(Cursor* c, int k, const Entry& e) {
    c->positioned = true;
    c->keyNumber = k;
    c->keyBytes = e.key;
    c->serial = e.serial;
    c->slot = e.slot;
    c->current = true;
}

bool currentExists(const Cursor* c) {
    return c->current && c->slot < c->file->slots.size() && c->file->slots[c->slot].used;
}

int16_t checkLength(const FileState* f, uint16_t length) {
    if (length < f->recordLength) return B_DATA_BUFFER_LENGTH;
    if ((f->fileFlags & B_FILE_VARIABLE) == 0 && length != f->recordLength)
        return B_DATA_BUFFER_LENGTH;
    if (length > f->slotSize - kSlotHeader) return B_DATA_BUFFER_LENGTH;
    return B_OK;
}

// Whether `record` would repeat a key of a path without duplicates (other than `self`).
bool repeatsKey(const FileState* f, const std::string& record, uint32_t self) {
    for (size_t k = 0; k < f->keys.size(); ++k) {
        if (f->keys[k].duplicates) continue;
        auto it = f->index[k].find(Entry{keyOf(f, static_cast<int>(k), record), 0, 0});
        if (it != f->index[k].end() && it->slot != self) return true;
    }
    return false;
}

int16_t doGet(Cursor* c, uint16_t base, bool lock, bool wait, void* data, uint16_t* dataLength,
              void* key, int16_t keyNumber) {
    FileState* f = c->file;
    if (keyNumber < 0 || static_cast<size_t>(keyNumber) >= f->keys.size())
        return B_INVALID_KEY_NUMBER;
    const int k = keyNumber;
    const std::set<Entry>& index = f->index[static_cast<size_t>(k)];
    size_t keyLength = 0;
    for (const Segment& s : f->keys[static_cast<size_t>(k)].segments) keyLength += s.length;
    std::set<Entry>::const_iterator it;
    switch (base) {
        case B_GET_EQUAL:
        case B_GET_GE:
        case B_GET_GT: {
            if (key == nullptr) return B_INVALID_OPERATION;
            const std::string wanted(static_cast<const char*>(key), keyLength);
            if (base == B_GET_GT)
                it = index.lower_bound(Entry{wanted, UINT32_MAX, 0});
            else
                it = index.lower_bound(Entry{wanted, 0, 0});
            if (base == B_GET_EQUAL && (it == index.end() || it->key != wanted))
                return B_KEY_NOT_FOUND;
            break;
        }
        case B_GET_FIRST: it = index.begin(); break;
        default: {  // NEXT, PREV
            if (!c->positioned) return B_INVALID_POSITIONING;
            Entry at{c->keyBytes, c->serial, 0};
            if (c->keyNumber != k) {
                if (!currentExists(c)) return B_INVALID_POSITIONING;
                at = entryOf(f, k, c->slot);
            }
            if (base == B_GET_NEXT) {
                it = index.upper_bound(at);
            } else {
                it = index.lower_bound(at);
                if (it == index.begin()) return B_END_OF_FILE;
                --it;
            }
        }
    }
    if (it == index.end()) return B_END_OF_FILE;
    if (lock) {
        const int16_t locked = lockRecord(c, it->slot, wait);
        if (locked != B_OK) return locked;
    }
    const Entry e = *it;
    positionAt(c, k, e);
    return deliver(f->slots[e.slot], data, dataLength, key, &e.key);
}

int16_t doInsert(Cursor* c, Client& client, const void* data, uint16_t length, void* key,
                 int16_t keyNumber) {
    FileState* f = c->file;
    if (c->readOnly) return B_ACCESS_DENIED;
    const int16_t sized = checkLength(f, length);
    if (sized != B_OK) return sized;
    const std::string record(static_cast<const char*>(data), length);
    if (repeatsKey(f, record, UINT32_MAX)) return B_DUPLICATE_KEY;
    uint32_t slot = static_cast<uint32_t>(f->slots.size());
    if (!client.inTransaction) {
        for (uint32_t i = 0; i < f->slots.size(); ++i) {
            if (f->slots[i].used) continue;
            if (claimForChange(c, i, false) == B_OK) {
                slot = i;
                break;
            }
        }
    }
    if (slot == f->slots.size()) f->slots.resize(slot + 1u);
    rememberUndo(client, f, slot);
    if (client.inTransaction) lockRecord(c, slot, false);
    f->slots[slot] = Slot{true, f->nextSerial++, record};
    const int16_t written = writeSlot(f, slot);
    if (written != B_OK) {
        f->generation = 0;  // the copy is reloaded from the file at the next operation
        return written;
    }
    indexSlot(f, slot, true);
    if (keyNumber >= 0 && static_cast<size_t>(keyNumber) < f->keys.size()) {
        const Entry e = entryOf(f, keyNumber, slot);
        positionAt(c, keyNumber, e);
        if (key != nullptr) memmove(key, e.key.data(), e.key.size());
    }
    return B_OK;
}

int16_t doUpdate(Cursor* c, Client& client, const void* data, uint16_t length) {
    FileState* f = c->file;
    if (c->readOnly) return B_ACCESS_DENIED;
    if (!currentExists(c)) return B_INVALID_POSITIONING;
    const int16_t sized = checkLength(f, length);
    if (sized != B_OK) return sized;
    const uint32_t slot = c->slot;
    const std::string record(static_cast<const char*>(data), length);
    for (size_t k = 0; k < f->keys.size(); ++k)
        if (!f->keys[k].modifiable &&
            keyOf(f, static_cast<int>(k), record) != keyOf(f, static_cast<int>(k), f->slots[slot].data))
            return 10;  // modifiable key value error
    if (repeatsKey(f, record, slot)) return B_DUPLICATE_KEY;
    if (claimForChange(c, slot, client.inTransaction) != B_OK) return B_RECORD_LOCKED;
    rememberUndo(client, f, slot);
    indexSlot(f, slot, false);
    f->slots[slot].data = record;
    indexSlot(f, slot, true);
    const int16_t written = writeSlot(f, slot);
    if (written != B_OK) f->generation = 0;
    if (c->keyNumber >= 0) positionAt(c, c->keyNumber, entryOf(f, c->keyNumber, slot));
    return written;
}

int16_t doDelete(Cursor* c, Client& client) {
    FileState* f = c->file;
    if (c->readOnly) return B_ACCESS_DENIED;
    if (!currentExists(c)) return B_INVALID_POSITIONING;
    const uint32_t slot = c->slot;
    if (claimForChange(c, slot, client.inTransaction) != B_OK) return B_RECORD_LOCKED;
    rememberUndo(client, f, slot);
    indexSlot(f, slot, false);
    f->slots[slot] = Slot{};
    const int16_t written = writeSlot(f, slot);
    if (written != B_OK) f->generation = 0;
    c->current = false;  // the position stays: NEXT and PREV go on from the gap
    if (!client.inTransaction) unlockRecord(c, slot);
    return written;
}

// --- operations without a file -------------------------------------------------------

int16_t doCreate(const void* data, uint16_t length, const void* key, int16_t keyNumber) {
    if (data == nullptr || key == nullptr) return B_INVALID_OPERATION;
    const std::string name(static_cast<const char*>(key),
                           strnlen(static_cast<const char*>(key), kBtrvMaxKey));
    if (name.empty()) return B_INVALID_FILENAME;
    FileState probe;
    std::string spec(static_cast<const char*>(data), length);
    const int16_t parsed = parseSpec(spec, &probe);
    if (parsed != B_OK) return parsed;
    size_t segments = 0;
    for (const KeyPath& k : probe.keys) segments += k.segments.size();
    spec.resize(kBtrvSpecSize * (segments + 1));
    // STAT-only fields are not kept; each segment learns its key number.
    spec[kBtrvSpecVersion] = 0;
    btrvPut32(spec.data() + kBtrvSpecRecords, 0);
    size_t at = kBtrvSpecSize;
    for (size_t k = 0; k < probe.keys.size(); ++k)
        for (size_t s = 0; s < probe.keys[k].segments.size(); ++s, at += kBtrvSpecSize)
            spec[at + kBtrvSegKeyNumber] = static_cast<char>(k);

    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (keyNumber == -1 ? O_EXCL : 0);
    const int fd = open(name.c_str(), flags, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return B_FILE_EXISTS;
        if (errno == ENOENT || errno == ENOTDIR) return B_CREATE_IO_ERROR;
        if (errno == EACCES || errno == EPERM || errno == EROFS) return B_ACCESS_DENIED;
        return B_CREATE_IO_ERROR;
    }
    FileState f;
    f.fd = fd;
    f.spec = spec;
    f.generation = freshGeneration();
    byteLock(fd, F_WRLCK, 0, true);
    int16_t status = B_OK;
    if (ftruncate(fd, 0) != 0) status = B_CREATE_IO_ERROR;
    if (status == B_OK) {
        char header[kHeaderSize] = {};
        memcpy(header + kHdrSpec, spec.data(), spec.size());
        if (!writeAll(fd, header, sizeof header, 0)) status = B_CREATE_IO_ERROR;
    }
    if (status == B_OK) status = writeHeader(&f);
    byteLock(fd, F_UNLCK, 0, false);
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        auto it = g_files.find({st.st_dev, st.st_ino});
        if (it != g_files.end()) it->second->generation = 0;  // reload the new content
    }
    close(fd);
    return status;
}

int16_t doOpen(void* block, const void* key, int16_t mode, const std::string& client) {
    if (block == nullptr || key == nullptr) return B_INVALID_OPERATION;
    const std::string name(static_cast<const char*>(key),
                           strnlen(static_cast<const char*>(key), kBtrvMaxKey));
    if (name.empty()) return B_INVALID_FILENAME;
    const bool readOnly = mode == B_MODE_READONLY;
    int fd = open(name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0 && !readOnly && (errno == EACCES || errno == EROFS)) return B_ACCESS_DENIED;
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? B_FILE_NOT_FOUND : B_IO_ERROR;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return B_NOT_A_BTRIEVE_FILE;
    }
    FileState* f = nullptr;
    auto found = g_files.find({st.st_dev, st.st_ino});
    if (found != g_files.end()) {
        f = found->second;
    } else {
        const int own = open(name.c_str(), O_RDWR | O_CLOEXEC);
        const int ownFd = own >= 0 ? own : open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (ownFd < 0) {
            close(fd);
            return B_IO_ERROR;
        }
        f = new FileState;
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        f->fd = ownFd;
        g_files[{st.st_dev, st.st_ino}] = f;
    }
    ++f->users;
    int16_t status;
    {
        OperationLock lock(f);
        status = refresh(f);
    }
    if (status == B_OK &&
        byteLock(fd, mode == B_MODE_EXCLUSIVE ? F_WRLCK : F_RDLCK, kOpenLockByte, false) != 0)
        status = B_FILE_LOCKED;
    if (status != B_OK) {
        close(fd);
        releaseFile(f);
        return status;
    }
    const uint32_t id = g_nextCursor++;
    Cursor& c = g_cursors[id];
    c.client = client;
    c.file = f;
    c.fd = fd;
    c.readOnly = readOnly;
    char* b = static_cast<char*>(block);
    memset(b, 0, kBtrvPositionBlockSize);
    memcpy(b, kBlockMagic, sizeof kBlockMagic);
    btrvPut32(b + 4, id);
    btrvPut32(b + 8, static_cast<uint32_t>(getpid()));
    return B_OK;
}

int16_t doStat(Cursor* c, void* data, uint16_t* dataLength) {
    FileState* f = c->file;
    const size_t need = f->spec.size();
    if (data == nullptr || *dataLength < need) return B_DATA_BUFFER_LENGTH;
    std::string spec = f->spec;
    spec[kBtrvSpecVersion] = 0x60;
    uint32_t records = 0;
    for (const Slot& s : f->slots) records += s.used ? 1 : 0;
    btrvPut32(spec.data() + kBtrvSpecRecords, records);
    memcpy(data, spec.data(), spec.size());
    *dataLength = static_cast<uint16_t>(spec.size());
    return B_OK;
}

// Operations on an open file, under its operation lock.
int16_t onFile(Cursor* c, Client& client, uint16_t operation, void* data, uint16_t* dataLength,
               void* key, int16_t keyNumber) {
    OperationLock lock(c->file);
    const int16_t fresh = refresh(c->file);
    if (fresh != B_OK) return fresh;
    const uint16_t bias = operation >= B_NOWAIT_LOCK && operation < B_CONCURRENT
                              ? B_NOWAIT_LOCK
                              : (operation >= B_WAIT_LOCK && operation < B_NOWAIT_LOCK ? B_WAIT_LOCK : 0);
    const uint16_t base = static_cast<uint16_t>(operation - bias);
    switch (base) {
        case B_INSERT: return doInsert(c, client, data, *dataLength, key, keyNumber);
        case B_UPDATE: return doUpdate(c, client, data, *dataLength);
        case B_DELETE: return doDelete(c, client);
        case B_GET_EQUAL:
        case B_GET_NEXT:
        case B_GET_PREV:
        case B_GET_GT:
        case B_GET_GE:
        case B_GET_FIRST:
            return doGet(c, base, bias != 0, bias == B_WAIT_LOCK, data, dataLength, key,
                         keyNumber);
        case B_STEP_FIRST: {
            for (uint32_t i = 0; i < c->file->slots.size(); ++i) {
                if (!c->file->slots[i].used) continue;
                c->positioned = true;
                c->keyNumber = -1;
                c->slot = i;
                c->current = true;
                return deliver(c->file->slots[i], data, dataLength, nullptr, nullptr);
            }
            return B_END_OF_FILE;
        }
        case B_STAT: return doStat(c, data, dataLength);
        case B_GET_POSITION:
            if (!currentExists(c)) return B_INVALID_POSITIONING;
            if (data == nullptr || *dataLength < 4) return B_DATA_BUFFER_LENGTH;
            btrvPut32(data, c->slot + 1);
            *dataLength = 4;
            return B_OK;
        case B_GET_DIRECT: {
            if (data == nullptr || *dataLength < 4) return B_DATA_BUFFER_LENGTH;
            const uint32_t position = btrvGet32(data);
            if (position == 0 || position > c->file->slots.size() ||
                !c->file->slots[position - 1].used)
                return B_INVALID_RECORD_ADDRESS;
            c->slot = position - 1;
            c->current = true;
            c->positioned = true;
            if (keyNumber >= 0 && static_cast<size_t>(keyNumber) < c->file->keys.size()) {
                const Entry e = entryOf(c->file, keyNumber, c->slot);
                positionAt(c, keyNumber, e);
            } else {
                c->keyNumber = -1;
            }
            return deliver(c->file->slots[c->slot], data, dataLength, nullptr, nullptr);
        }
        case B_UNLOCK: {
            if (keyNumber == B_UNLOCK_ALL) {
                if (c->locks.empty()) return B_NOTHING_TO_UNLOCK;
                for (uint32_t slot : c->locks) byteLock(c->fd, F_UNLCK, kLockBase + slot, false);
                c->locks.clear();
                return B_OK;
            }
            if (keyNumber == B_UNLOCK_ONE) {
                if (data == nullptr || *dataLength < 4) return B_DATA_BUFFER_LENGTH;
                const uint32_t position = btrvGet32(data);
                if (position == 0 || c->locks.count(position - 1) == 0) return B_NOTHING_TO_UNLOCK;
                unlockRecord(c, position - 1);
                return B_OK;
            }
            return B_NOTHING_TO_UNLOCK;  // no single-record locks are ever taken
        }
        default: return B_INVALID_OPERATION;
    }
}

int16_t serve(uint16_t operation, void* block, void* data, uint16_t* dataLength, void* key,
              int16_t keyNumber, const uint8_t* clientId) {
    uint16_t zero = 0;
    if (dataLength == nullptr) dataLength = &zero;
    const std::string client = clientId
        ? std::string(reinterpret_cast<const char*>(clientId), kBtrvClientIdSize)
        : std::string(kBtrvClientIdSize, '\0');
    Client& cl = clientOf(client);
    switch (operation) {
        case B_OPEN: return doOpen(block, key, keyNumber, client);
        case B_CREATE: return doCreate(data, *dataLength, key, keyNumber);
        case B_VERSION: {
            if (data == nullptr || *dataLength < 15) return B_DATA_BUFFER_LENGTH;
            unsigned char* d = static_cast<unsigned char*>(data);
            memset(d, 0, 15);
            btrvPut16(d, 1);      // stand-in 1.0
            btrvPut16(d + 2, 0);
            d[4] = 'Z';           // not one of the real record manager's engines
            *dataLength = 15;
            return B_OK;
        }
        case B_BEGIN_TRAN:
        case B_BEGIN_TRAN + B_CONCURRENT:
            if (cl.inTransaction) return B_TRANSACTION_ACTIVE;
            cl.inTransaction = true;
            return B_OK;
        case B_END_TRAN:
        case B_ABORT_TRAN:
            if (!cl.inTransaction) return B_END_ABORT_ERROR;
            endTransaction(cl, client, operation == B_ABORT_TRAN);
            return B_OK;
        case B_STOP: {
            if (cl.inTransaction) endTransaction(cl, client, true);
            std::vector<uint32_t> mine;
            for (const auto& [id, c] : g_cursors)
                if (c.client == client) mine.push_back(id);
            for (uint32_t id : mine) closeCursor(id);
            g_clients.erase(client);
            return B_OK;
        }
        default: break;
    }
    Cursor* c = cursorOf(block);
    if (c == nullptr) return B_NOT_OPEN;
    if (operation == B_CLOSE) {
        closeCursor(btrvGet32(static_cast<char*>(block) + 4));
        memset(block, 0, kBtrvPositionBlockSize);
        return B_OK;
    }
    return onFile(c, cl, operation, data, dataLength, key, keyNumber);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int16_t ZORBTRVID(
    uint16_t operation, void* positionBlock, void* data, uint16_t* dataLength, void* key,
    int16_t keyNumber, const uint8_t* clientId) {
    // A wait lock that meets another block's lock waits outside the library's lock, so
    // that the holder can go on and release it.
    for (int tries = 0;; ++tries) {
        int16_t status;
        try {
            std::lock_guard<std::mutex> guard(g_mutex);
            status = serve(operation, positionBlock, data, dataLength, key, keyNumber, clientId);
        } catch (const std::bad_alloc&) {
            return kOutOfMemory;  // nothing is thrown across the bridge
        }
        if (status != kBusy) return status;
        if (tries >= kWaitTries) return B_DEADLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
