// A stand-in Btrieve record manager, built as the bridge library "libqelmar32.so".
//
// The real record manager is a product of its own and is not available on Linux; this
// library answers the bridge's one entry, ZORBTRVID, with the operations, statuses,
// position blocks, key paths and locks the Btrieve driver uses, over real files on disk,
// so that Btrieve files can be made, filled, read and shared by several processes. It is
// not compatible with the real product's files.
//
// A file: a 4096-byte header ("ZQBTRV01", a generation number, the next record serial,
// the number of slots, the length of the descriptions, a byte that tells whether the
// file's journal holds before-images, then the file and key descriptions as CREATE gave
// them), then one slot per record of 8 + the maximum record length bytes (used flag,
// length, serial, the record). A record's position is its slot number + 1; physical order
// is slot order.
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
// every other open shares it; mode -2 refuses changes with 46. CREATE refuses a file that
// is open anywhere (85).
//
// Transactions belong to a client (its 16-byte identifier): between BEGIN and END or
// ABORT every record the client changes stays locked, and ABORT writes the records back
// as they were. Other clients may read changed records before the END, but no other
// client may add a record under a unique key that a running transaction deleted or
// changed (84). Before a transaction first changes a record of a file, the record as it
// was goes into the file's journal, the file of the same name with ".zqj" added: a
// 512-byte header ("ZQBTRVJ2", a generation number, the number of entries, where they
// end, one state byte per transaction: 2 once it commits), then the entries one after
// the other, each as long as its image: 16 bytes (live flag, the transaction's number,
// the slot), the slot's used flag, length and serial (8 bytes) and the record as it was.
// A journal of the first layout ("ZQBTRVJ1", every entry as long as the longest record)
// that an ended process left is read, settled and added to in that layout until it goes.
// A transaction holds a byte lock of the journal for its number as long as it runs; the
// first operation on the file after the process that ran it has ended writes the
// before-images of a transaction that did not commit back, so a file's changes are kept
// or undone as a whole.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "platform/byte_order.h"
#include "srcfs/btrv_api.h"

namespace {

constexpr char kMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', '0', '1'};
constexpr char kChainedMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', '0', '2'};
constexpr off_t kHeaderSize = 4096;
constexpr int kHdrGeneration = 8;
constexpr int kHdrNextSerial = 16;
constexpr int kHdrSlots = 20;
constexpr int kHdrSpecLength = 24;
constexpr int kHdrJournal = 26;
constexpr int kHdrSpec = 32;
constexpr int kSlotHeader = 8;
constexpr int kChainHeader = 12;   // chained slots: kind, length, serial, next slot + 1
constexpr int kSmallestChunk = 116;
constexpr uint8_t kHead = 1;
constexpr uint8_t kLink = 2;
constexpr off_t kLockBase = off_t{1} << 40;  // record locks: kLockBase + slot
constexpr off_t kOpenLockByte = 1;
constexpr char kBlockMagic[4] = {'Z', 'Q', 'P', 'B'};
constexpr int kWaitTries = 1500;  // 20 ms each
constexpr int kMaxRecordLength = 4090;
constexpr int16_t kBusy = -1;     // internal: a lock is held by another block
constexpr int16_t kOutOfMemory = 101;
constexpr int16_t kFileTableFull = 86;

constexpr char kJournalMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', 'J', '2'};
constexpr char kFixedJournalMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', 'J', '1'};
constexpr char kJournalSuffix[] = ".zqj";
constexpr off_t kJournalHeader = 512;
constexpr int kJrnGeneration = 8;
constexpr int kJrnCount = 16;
constexpr int kJrnEpoch = 20;  // counts the times entries were cleared
constexpr int kJrnEnd = 24;    // packed entries: the offset where they end
constexpr int kJrnOwners = 32;
constexpr int kMaxOwners = 256;
constexpr int kEntryHeader = 16;
constexpr uint8_t kCommitted = 2;
constexpr off_t kOwnerLockBase = off_t{1} << 40;  // journal: kOwnerLockBase + transaction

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
    bool link = false;  // chained files: a later piece of another slot's record
    uint32_t serial = 0;
    std::string data;
};

struct JournalEntry {
    bool live = false;
    uint16_t owner = 0;   // the transaction's number in the journal
    uint32_t target = 0;  // the slot
    Slot image;           // the slot as it was before the transaction changed it
    off_t at = 0;         // where the entry is in the journal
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
    bool chained = false;   // records of variable length in chains of small slots
    uint32_t slotSize = 0;  // bytes of one slot on disk
    uint32_t chunk = 0;     // chained: record bytes one slot holds
    uint32_t maxData = 0;   // the longest record
    uint32_t freeHint = 0;  // no slot below it is free
    std::map<uint32_t, std::vector<uint32_t>> chains;  // chained: a record's later slots
    uint32_t nextSerial = 1;
    std::vector<KeyPath> keys;
    std::vector<Slot> slots;
    std::vector<std::set<Entry>> index;
    std::string path;           // where the journal is: path + kJournalSuffix
    bool journalLive = false;   // the header's journal byte
    int journalFd = -1;
    uint64_t journalGeneration = 0;
    uint32_t journalEpoch = 0;
    bool journalPacked = true;  // entries as long as their images (else the first layout)
    off_t journalEnd = kJournalHeader;  // where the next entry goes
    std::map<uint16_t, uint32_t> liveEntries;  // transaction -> its live entries
    std::vector<JournalEntry> journal;
    uint8_t owners[kMaxOwners] = {};
    std::map<uint32_t, uint16_t> imagedBy;  // slot -> the transaction holding its image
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
    std::string spec;         // the file's descriptions when the block opened it
};

// A file a client's transaction changed: its number in the file's journal, held by a
// byte lock of a description of its own, and the slots whose images the journal holds.
struct Share {
    int ownerFd = -1;
    uint16_t owner = 0;
    std::set<uint32_t> imaged;
};

struct Client {
    bool inTransaction = false;
    std::map<FileState*, Share> files;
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
    return B_OK;
}

// The slots of a file: one slot as long as the longest record each (files of the first
// layout, "ZQBTRV01"), or, for records of variable length in files of the second layout
// ("ZQBTRV02"), as many small slots chained together as a record needs, so that a file
// takes room in proportion to its records. A chained slot: kind (1 a record's first
// slot, 2 a later one, 0 free), a spare byte, the record's length (first slots), the
// serial (first slots), the next slot of the chain + 1 (0 at its end), then its piece.
void layoutFor(FileState* f, bool chained) {
    const bool variable = (f->fileFlags & B_FILE_VARIABLE) != 0;
    f->chained = chained && variable;
    if (f->chained) {
        f->chunk = f->recordLength > kSmallestChunk ? f->recordLength : kSmallestChunk;
        f->slotSize = kChainHeader + f->chunk;
        f->maxData = f->pageSize;
    } else {
        f->maxData = variable ? f->pageSize : f->recordLength;
        f->chunk = f->maxData;
        f->slotSize = kSlotHeader + f->maxData;
    }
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

// A record as one piece (a slot of the first layout, a journal entry): used flag, length,
// serial, the record padded to the longest.
std::string encodeSlot(const FileState* f, const Slot& s) {
    std::string bytes(kSlotHeader + f->maxData, '\0');
    bytes[0] = s.used ? 1 : 0;
    btrvPut16(bytes.data() + 2, static_cast<uint16_t>(s.data.size()));
    btrvPut32(bytes.data() + 4, s.serial);
    memcpy(bytes.data() + kSlotHeader, s.data.data(), s.data.size());
    return bytes;
}

// A slot as stored; false when its length does not fit.
bool decodeSlot(const FileState* f, const char* at, Slot* s) {
    *s = Slot{};
    if (at[0] == 0) return true;
    const uint16_t length = btrvGet16(at + 2);
    if (length > f->maxData) return false;
    s->used = true;
    s->serial = btrvGet32(at + 4);
    s->data.assign(at + kSlotHeader, length);
    return true;
}

int16_t writeFailure() {
    return errno == ENOSPC ? B_DISK_FULL : B_IO_ERROR;
}

int16_t openFailure() {
    return (errno == EMFILE || errno == ENFILE) ? kFileTableFull : B_IO_ERROR;
}

int16_t writeHeader(FileState* f) {
    char header[kHdrSpec] = {};
    memcpy(header, f->chained ? kChainedMagic : kMagic, sizeof kMagic);
    uint64_t generation = f->generation + 1;
    if (generation == 0) generation = 1;
    platform::putLe64(reinterpret_cast<uint8_t*>(header) + kHdrGeneration, generation);
    btrvPut32(header + kHdrNextSerial, f->nextSerial);
    btrvPut32(header + kHdrSlots, static_cast<uint32_t>(f->slots.size()));
    btrvPut16(header + kHdrSpecLength, static_cast<uint16_t>(f->spec.size()));
    header[kHdrJournal] = f->journalLive ? 1 : 0;
    if (!writeAll(f->fd, header, sizeof header, 0)) return writeFailure();
    f->generation = generation;
    return B_OK;
}

off_t slotAt(const FileState* f, uint32_t slot) {
    return kHeaderSize + static_cast<off_t>(slot) * f->slotSize;
}

bool isFree(const FileState* f, uint32_t slot) {
    const Slot& s = f->slots[slot];
    return !s.used && !s.link && f->imagedBy.count(slot) == 0;
}

// A free slot for a later piece of a record (a new one at the end when none is free).
uint32_t freeLink(FileState* f, uint32_t head) {
    uint32_t i = f->freeHint;
    while (i < f->slots.size() && (i == head || !isFree(f, i))) ++i;
    if (i == f->slots.size()) f->slots.resize(i + 1u);
    f->freeHint = i + 1;
    return i;
}

// Writes the record at `head` of a chained file: its later pieces first, then its first
// slot, which links them; the slots it no longer needs are freed after.
int16_t writeChain(FileState* f, uint32_t head) {
    const Slot& s = f->slots[head];
    std::vector<uint32_t> old = f->chains[head];
    f->chains.erase(head);
    const size_t length = s.used ? s.data.size() : 0;
    const size_t pieces = length > f->chunk ? (length - 1) / f->chunk : 0;
    std::vector<uint32_t> chain;
    for (size_t p = 0; p < pieces; ++p) {
        uint32_t at;
        if (p < old.size()) {
            at = old[p];
        } else {
            at = freeLink(f, head);
            f->slots[at].link = true;
        }
        chain.push_back(at);
    }
    const Slot& record = f->slots[head];  // the vector may have grown
    std::string bytes(f->slotSize, '\0');
    for (size_t p = pieces; p-- > 0;) {
        const size_t from = (p + 1) * f->chunk;
        const size_t n = std::min<size_t>(f->chunk, length - from);
        memset(bytes.data(), 0, bytes.size());
        bytes[0] = static_cast<char>(kLink);
        btrvPut16(bytes.data() + 2, static_cast<uint16_t>(n));
        btrvPut32(bytes.data() + 8, p + 1 < pieces ? chain[p + 1] + 1 : 0);
        memcpy(bytes.data() + kChainHeader, record.data.data() + from, n);
        if (!writeAll(f->fd, bytes.data(), bytes.size(), slotAt(f, chain[p])))
            return writeFailure();
    }
    memset(bytes.data(), 0, bytes.size());
    if (record.used) {
        bytes[0] = static_cast<char>(kHead);
        btrvPut16(bytes.data() + 2, static_cast<uint16_t>(length));
        btrvPut32(bytes.data() + 4, record.serial);
        btrvPut32(bytes.data() + 8, pieces > 0 ? chain[0] + 1 : 0);
        memcpy(bytes.data() + kChainHeader, record.data.data(), std::min<size_t>(length, f->chunk));
    }
    if (!writeAll(f->fd, bytes.data(), bytes.size(), slotAt(f, head))) return writeFailure();
    if (!chain.empty()) f->chains[head] = chain;
    memset(bytes.data(), 0, bytes.size());
    for (size_t p = pieces; p < old.size(); ++p) {
        f->slots[old[p]].link = false;
        if (old[p] < f->freeHint) f->freeHint = old[p];
        if (!writeAll(f->fd, bytes.data(), bytes.size(), slotAt(f, old[p]))) return writeFailure();
    }
    return B_OK;
}

// Reads the slots of a chained file; false when a chain is broken or loops.
bool readChains(FileState* f, const std::vector<char>& all, uint32_t count) {
    std::vector<char> kinds(count);
    for (uint32_t i = 0; i < count; ++i) kinds[i] = all[static_cast<size_t>(i) * f->slotSize];
    for (uint32_t i = 0; i < count; ++i) {
        const char* at = all.data() + static_cast<size_t>(i) * f->slotSize;
        if (static_cast<uint8_t>(at[0]) != kHead) continue;
        Slot& s = f->slots[i];
        const uint16_t length = btrvGet16(at + 2);
        if (length > f->maxData) return false;
        s.used = true;
        s.serial = btrvGet32(at + 4);
        s.data.assign(at + kChainHeader, std::min<size_t>(length, f->chunk));
        uint32_t next = btrvGet32(at + 8);
        std::vector<uint32_t> chain;
        while (s.data.size() < length) {
            if (next == 0 || next > count) return false;
            const uint32_t p = next - 1;
            const char* piece = all.data() + static_cast<size_t>(p) * f->slotSize;
            if (static_cast<uint8_t>(kinds[p]) != kLink || f->slots[p].link) return false;
            const uint16_t n = btrvGet16(piece + 2);
            if (n == 0 || n > f->chunk || n > length - s.data.size()) return false;
            f->slots[p].link = true;
            s.data.append(piece + kChainHeader, n);
            chain.push_back(p);
            next = btrvGet32(piece + 8);
        }
        if (!chain.empty()) f->chains[i] = std::move(chain);
    }
    return true;
}

int16_t writeSlotOnly(FileState* f, uint32_t slot) {
    if (!f->slots[slot].used && slot < f->freeHint) f->freeHint = slot;
    if (f->chained) return writeChain(f, slot);
    const std::string bytes = encodeSlot(f, f->slots[slot]);
    if (!writeAll(f->fd, bytes.data(), bytes.size(),
                  slotAt(f, slot)))
        return writeFailure();
    return B_OK;
}

int16_t writeSlot(FileState* f, uint32_t slot) {
    const int16_t written = writeSlotOnly(f, slot);
    return written != B_OK ? written : writeHeader(f);
}

// --- the journal of before-images -----------------------------------------------------

std::string journalPath(const std::string& path) {
    return path + kJournalSuffix;
}

// Where entry i of a journal of the first layout is: each takes the room of the longest
// record.
off_t fixedEntryAt(const FileState* f, size_t i) {
    return kJournalHeader + static_cast<off_t>(i) * (kEntryHeader + kSlotHeader + f->maxData);
}

int16_t writeJournalHeader(FileState* f) {
    char header[kJournalHeader] = {};
    memcpy(header, f->journalPacked ? kJournalMagic : kFixedJournalMagic, sizeof kJournalMagic);
    uint64_t generation = f->journalGeneration + 1;
    if (generation == 0) generation = 1;
    platform::putLe64(reinterpret_cast<uint8_t*>(header) + kJrnGeneration, generation);
    btrvPut32(header + kJrnCount, static_cast<uint32_t>(f->journal.size()));
    btrvPut32(header + kJrnEpoch, f->journalEpoch);
    if (f->journalPacked) {
        platform::putLe64(reinterpret_cast<uint8_t*>(header) + kJrnEnd,
                          static_cast<uint64_t>(f->journalEnd));
    }
    memcpy(header + kJrnOwners, f->owners, kMaxOwners);
    if (!writeAll(f->journalFd, header, sizeof header, 0)) return writeFailure();
    f->journalGeneration = generation;
    return B_OK;
}

// Writes entry i, the last one, where the entries end, and moves their end past it.
int16_t writeEntry(FileState* f, size_t i) {
    JournalEntry& e = f->journal[i];
    std::string bytes(kEntryHeader, '\0');
    bytes[0] = e.live ? 1 : 0;
    btrvPut16(bytes.data() + 2, e.owner);
    btrvPut32(bytes.data() + 4, e.target);
    bytes += encodeSlot(f, e.image);
    // Only the bytes the image holds.
    const size_t length = e.image.used ? e.image.data.size() : 0;
    if (!e.image.used) btrvPut16(bytes.data() + kEntryHeader + 2, 0);
    bytes.resize(kEntryHeader + kSlotHeader + length);
    e.at = f->journalPacked ? f->journalEnd : fixedEntryAt(f, i);
    if (!writeAll(f->journalFd, bytes.data(), bytes.size(), e.at)) return writeFailure();
    if (f->journalPacked) {
        f->journalEnd = e.at + static_cast<off_t>(bytes.size());
        return B_OK;
    }
    // The first layout: the rest of the entry stays a hole of the file.
    f->journalEnd = fixedEntryAt(f, i + 1);
    struct stat st {};
    if (fstat(f->journalFd, &st) != 0) return B_IO_ERROR;
    if (st.st_size < f->journalEnd && ftruncate(f->journalFd, f->journalEnd) != 0)
        return writeFailure();
    return B_OK;
}

// Forgets the entries: a journal made now has the packed layout.
void forgetJournal(FileState* f) {
    f->journal.clear();
    f->journalPacked = true;
    f->journalEnd = kJournalHeader;
    f->imagedBy.clear();
    f->liveEntries.clear();
    memset(f->owners, 0, sizeof f->owners);
}

void closeJournal(FileState* f) {
    if (f->journalFd >= 0) close(f->journalFd);
    f->journalFd = -1;
    f->journalGeneration = 0;
    forgetJournal(f);
}

// Brings the copy of the journal up to the file. A journal that cannot be read holds
// nothing: a damaged journal never locks the file's records for ever.
void loadJournal(FileState* f) {
    if (f->journalFd < 0) {
        if (!f->journalLive) return;
        const std::string path = journalPath(f->path);
        f->journalFd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (f->journalFd < 0) f->journalFd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (f->journalFd < 0) {
            if (errno == ENOENT) {
                // A file copied without its journal: nothing can be undone, nor looked for.
                f->journalLive = false;
                writeHeader(f);
            }
            return;
        }
        f->journalGeneration = 0;
    }
    char header[kJournalHeader];
    struct stat st {};
    if (fstat(f->journalFd, &st) == 0 && st.st_nlink == 0) {
        // Removed once it held nothing; a later one is another file.
        closeJournal(f);
        loadJournal(f);
        return;
    }
    const bool readable = fstat(f->journalFd, &st) == 0 && S_ISREG(st.st_mode) &&
                          readAll(f->journalFd, header, sizeof header, 0);
    const bool packed = readable && memcmp(header, kJournalMagic, sizeof kJournalMagic) == 0;
    if (!packed && (!readable ||
                    memcmp(header, kFixedJournalMagic, sizeof kFixedJournalMagic) != 0)) {
        forgetJournal(f);
        f->journalGeneration = 0;
        return;
    }
    const uint64_t generation =
        platform::le64(reinterpret_cast<const uint8_t*>(header) + kJrnGeneration);
    if (generation == f->journalGeneration) return;
    const uint32_t count = btrvGet32(header + kJrnCount);
    const uint32_t epoch = btrvGet32(header + kJrnEpoch);
    const uint64_t end =
        packed ? platform::le64(reinterpret_cast<const uint8_t*>(header) + kJrnEnd) : 0;
    // Entries are only added until some are cleared: then only the new ones are read.
    const bool growing = f->journalGeneration != 0 && epoch == f->journalEpoch &&
                         count >= f->journal.size() && packed == f->journalPacked &&
                         (!packed || end >= static_cast<uint64_t>(f->journalEnd));
    if (!growing) forgetJournal(f);
    f->journalGeneration = generation;
    f->journalEpoch = epoch;
    f->journalPacked = packed;
    memcpy(f->owners, header + kJrnOwners, kMaxOwners);
    const uint32_t known = static_cast<uint32_t>(f->journal.size());
    const off_t from = f->journalEnd;
    const uint64_t fixedSize = kEntryHeader + kSlotHeader + f->maxData;
    // The bytes of the new entries, never more than the file holds.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t length = packed ? end - static_cast<uint64_t>(from)
                                   : static_cast<uint64_t>(count - known) * fixedSize;
    if ((packed && (end < static_cast<uint64_t>(from) || end > size ||
                    static_cast<uint64_t>(count - known) * (kEntryHeader + kSlotHeader) >
                        end - static_cast<uint64_t>(from))) ||
        (!packed && static_cast<uint64_t>(count) * fixedSize >
                        (size > kJournalHeader ? size - kJournalHeader : 0))) {
        forgetJournal(f);
        return;
    }
    std::vector<char> all(static_cast<size_t>(length));
    if (!all.empty() && !readAll(f->journalFd, all.data(), all.size(), from)) {
        forgetJournal(f);
        return;
    }
    f->journal.resize(count, JournalEntry{});
    size_t offset = 0;
    for (uint32_t i = known; i < count; ++i) {
        if (all.size() - offset < kEntryHeader + kSlotHeader) {
            forgetJournal(f);
            return;
        }
        const char* at = all.data() + offset;
        JournalEntry& e = f->journal[i];
        e.at = from + static_cast<off_t>(offset);
        // A packed entry is as long as its image; an image too long for the file ends the
        // journal's use, as a damaged one does.
        const bool used = at[kEntryHeader] != 0;
        const size_t imageLength = used ? btrvGet16(at + kEntryHeader + 2) : 0;
        if (packed && (imageLength > f->maxData ||
                       all.size() - offset < kEntryHeader + kSlotHeader + imageLength)) {
            forgetJournal(f);
            return;
        }
        offset += packed ? kEntryHeader + kSlotHeader + imageLength : fixedSize;
        if (at[0] == 0 || !decodeSlot(f, at + kEntryHeader, &e.image)) continue;
        e.live = true;
        e.owner = btrvGet16(at + 2);
        e.target = btrvGet32(at + 4);
        if (e.owner >= kMaxOwners) e.live = false;
        if (!e.live) continue;
        f->imagedBy[e.target] = e.owner;
        ++f->liveEntries[e.owner];
    }
    if (packed && offset != all.size()) {
        forgetJournal(f);
        return;
    }
    f->journalEnd = packed ? static_cast<off_t>(end) : fixedEntryAt(f, count);
}

bool ownerAlive(const FileState* f, uint16_t owner) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kOwnerLockBase + owner;
    fl.l_len = 1;
    if (fcntl(f->journalFd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: leave it
    return fl.l_type != F_UNLCK;
}

// Ends a transaction's part of the file: a transaction that did not commit gets its
// records back as they were; then its entries are cleared. A journal left without live
// entries is cut back to its header.
int16_t finishOwner(FileState* f, uint16_t owner, bool commit) {
    int16_t status = B_OK;
    bool restored = false;
    if (!commit) {
        for (auto it = f->journal.rbegin(); it != f->journal.rend(); ++it) {
            if (!it->live || it->owner != owner) continue;
            // A slot past the first new one was never the transaction's (a damaged entry).
            if (it->target > f->slots.size()) continue;
            if (it->target == f->slots.size()) f->slots.resize(it->target + 1u);
            f->slots[it->target] = it->image;
            const int16_t written = writeSlotOnly(f, it->target);
            if (status == B_OK) status = written;
            restored = true;
        }
        if (status != B_OK) return status;  // the entries stay for the next try
    }
    bool anyLive = false;
    for (size_t i = 0; i < f->journal.size(); ++i) {
        JournalEntry& e = f->journal[i];
        if (!e.live) continue;
        if (e.owner != owner) {
            anyLive = true;
            continue;
        }
        e.live = false;
        f->imagedBy.erase(e.target);
        const char zero = 0;
        if (!writeAll(f->journalFd, &zero, 1, e.at) && status == B_OK)
            status = writeFailure();
    }
    f->owners[owner] = 0;
    f->liveEntries.erase(owner);
    ++f->journalEpoch;
    if (anyLive) {
        const int16_t header = writeJournalHeader(f);
        if (status == B_OK) status = header;
    } else {
        // Nothing left to undo: the journal goes, and nobody looks for it any more.
        unlink(journalPath(f->path).c_str());
        closeJournal(f);
        f->journalLive = false;
    }
    if (restored || !anyLive) {
        const int16_t written = writeHeader(f);
        if (status == B_OK) status = written;
    }
    if (restored) rebuildIndex(f);
    return status;
}

// Undoes the transactions whose process has ended without ending them.
int16_t settleJournal(FileState* f) {
    loadJournal(f);
    if (f->liveEntries.empty()) return B_OK;
    std::vector<uint16_t> owners;
    for (const auto& [owner, count] : f->liveEntries) owners.push_back(owner);
    for (uint16_t owner : owners) {
        if (ownerAlive(f, owner)) continue;
        const int16_t status = finishOwner(f, owner, f->owners[owner] == kCommitted);
        if (status != B_OK) return status;
    }
    return B_OK;
}

// Brings the process's copy up to the file; a status when the file is not usable.
int16_t refresh(FileState* f) {
    char header[kHdrSpec];
    if (!readAll(f->fd, header, sizeof header, 0)) return B_NOT_A_BTRIEVE_FILE;
    const bool chained = memcmp(header, kChainedMagic, sizeof kChainedMagic) == 0;
    if (!chained && memcmp(header, kMagic, sizeof kMagic) != 0) return B_NOT_A_BTRIEVE_FILE;
    const uint64_t generation =
        platform::le64(reinterpret_cast<const uint8_t*>(header) + kHdrGeneration);
    f->journalLive = header[kHdrJournal] != 0;
    if (generation == f->generation && !f->keys.empty()) return settleJournal(f);
    const uint16_t specLength = btrvGet16(header + kHdrSpecLength);
    if (specLength < kBtrvSpecSize || specLength > kHeaderSize - kHdrSpec)
        return B_NOT_A_BTRIEVE_FILE;
    std::string spec(specLength, '\0');
    if (!readAll(f->fd, spec.data(), spec.size(), kHdrSpec)) return B_NOT_A_BTRIEVE_FILE;
    if (parseSpec(spec, f) != B_OK) return B_NOT_A_BTRIEVE_FILE;
    if (chained && (f->fileFlags & B_FILE_VARIABLE) == 0) return B_NOT_A_BTRIEVE_FILE;
    layoutFor(f, chained);
    if (f->spec != spec) {
        // Another layout: entries read with the old slot size mean nothing now.
        forgetJournal(f);
        f->journalGeneration = 0;
    }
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
    f->chains.clear();
    f->freeHint = 0;
    if (f->chained) {
        if (!readChains(f, all, count)) return B_IO_ERROR;
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const char* s = all.data() + static_cast<size_t>(i) * f->slotSize;
            if (!decodeSlot(f, s, &f->slots[i])) return B_IO_ERROR;
        }
    }
    rebuildIndex(f);
    f->generation = generation;
    return settleJournal(f);
}

uint64_t freshGeneration() {
    static uint64_t counter = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now) ^ (++counter << 20);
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
// A block opened for reading takes a read lock, the lock its description allows; it keeps
// the writers' locks out all the same.
int16_t lockRecord(Cursor* c, uint32_t slot, bool wait) {
    if (c->locks.count(slot)) return B_OK;
    if (byteLock(c->fd, c->readOnly ? F_RDLCK : F_WRLCK, kLockBase + slot, false) != 0) {
        if (errno != EAGAIN && errno != EACCES) return B_IO_ERROR;
        return wait ? kBusy : B_RECORD_LOCKED;
    }
    c->locks.insert(slot);
    return B_OK;
}

void unlockRecord(Cursor* c, uint32_t slot) {
    if (c->locks.erase(slot)) byteLock(c->fd, F_UNLCK, kLockBase + slot, false);
}

// The client's number in the file's journal, or -1 when its transaction has not changed
// the file.
int ownerIn(const Client& client, const FileState* f) {
    auto it = client.files.find(const_cast<FileState*>(f));
    return it == client.files.end() ? -1 : it->second.owner;
}

// A change of `slot` by the block: refused when another block holds the record's lock or
// another transaction has changed the record; inside a transaction the record stays
// locked until its end.
int16_t claimForChange(Cursor* c, const Client& client, uint32_t slot) {
    auto imaged = c->file->imagedBy.find(slot);
    if (imaged != c->file->imagedBy.end() && imaged->second != ownerIn(client, c->file))
        return B_RECORD_LOCKED;
    const bool held = c->locks.count(slot) != 0;
    const int16_t locked = lockRecord(c, slot, false);
    if (locked != B_OK) return locked;
    if (!held && !client.inTransaction) unlockRecord(c, slot);
    return B_OK;
}

// Whether `record` repeats a unique key that another running transaction has taken out
// of the file (by a delete or a change): that key stays the transaction's until it ends.
bool keyHeldByTransaction(const FileState* f, const Client& client, const std::string& record) {
    const int own = ownerIn(client, f);
    const size_t mine = own < 0 || f->liveEntries.count(static_cast<uint16_t>(own)) == 0 ? 0 : 1;
    if (f->liveEntries.size() == mine) return false;  // no other transaction's entries
    for (const JournalEntry& e : f->journal) {
        if (!e.live || e.owner == own || !e.image.used) continue;
        for (size_t k = 0; k < f->keys.size(); ++k) {
            if (f->keys[k].duplicates) continue;
            if (keyOf(f, static_cast<int>(k), e.image.data) == keyOf(f, static_cast<int>(k), record))
                return true;
        }
    }
    return false;
}

void releaseFile(FileState* f) {
    if (--f->users > 0) return;
    g_files.erase({f->dev, f->ino});
    close(f->fd);
    if (f->journalFd >= 0) close(f->journalFd);
    delete f;
}

// Opens the file's journal, making it when it is not there.
int16_t ensureJournal(FileState* f) {
    if (f->journalFd >= 0) return B_OK;
    struct stat st {};
    if (fstat(f->fd, &st) != 0) return B_IO_ERROR;
    const int fd = open(journalPath(f->path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK,
                        st.st_mode & 0666);
    if (fd < 0) return errno == EACCES || errno == EROFS ? B_ACCESS_DENIED : openFailure();
    f->journalFd = fd;
    f->journalGeneration = 0;
    struct stat jst {};
    if (fstat(fd, &jst) != 0 || !S_ISREG(jst.st_mode)) return B_IO_ERROR;
    if (jst.st_size < kJournalHeader) {
        forgetJournal(f);
        if (ftruncate(fd, 0) != 0) return B_IO_ERROR;
        return writeJournalHeader(f);
    }
    loadJournal(f);
    return B_OK;
}

// The first change of a file by the client's transaction gives the transaction a number
// in the file's journal.
int16_t joinFile(Client& client, FileState* f) {
    if (client.files.count(f) == 0) {
        int16_t status = ensureJournal(f);
        if (status != B_OK) return status;
        const int ownerFd = open(journalPath(f->path).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (ownerFd < 0) return openFailure();
        int owner = 0;
        while (owner < kMaxOwners && byteLock(ownerFd, F_WRLCK, kOwnerLockBase + owner, false) != 0)
            ++owner;
        if (owner == kMaxOwners) {
            close(ownerFd);
            return B_TRANSACTION_ERROR;
        }
        // What an ended process left under this number is settled first.
        bool left = false;
        for (const JournalEntry& e : f->journal) left = left || (e.live && e.owner == owner);
        status = left ? finishOwner(f, static_cast<uint16_t>(owner), f->owners[owner] == kCommitted)
                      : B_OK;
        f->owners[owner] = 0;
        if (status != B_OK) {
            close(ownerFd);
            return status;
        }
        ++f->users;
        client.files.emplace(f, Share{ownerFd, static_cast<uint16_t>(owner), {}});
    }
    return B_OK;
}

// Before the client's transaction changes `slot` for the first time, the journal keeps
// the slot as it was.
int16_t journalChange(Client& client, FileState* f, uint32_t slot) {
    if (!client.inTransaction) return B_OK;
    const int16_t joined = joinFile(client, f);
    if (joined != B_OK) return joined;
    Share& share = client.files.find(f)->second;
    if (share.imaged.count(slot)) return B_OK;
    if (!f->journalLive) {
        // The header tells other processes to look at the journal before the record changes.
        f->journalLive = true;
        const int16_t written = writeHeader(f);
        if (written != B_OK) return written;
    }
    JournalEntry e;
    e.live = true;
    e.owner = share.owner;
    e.target = slot;
    if (slot < f->slots.size()) e.image = f->slots[slot];
    const off_t end = f->journalEnd;
    f->journal.push_back(e);
    int16_t status = writeEntry(f, f->journal.size() - 1);
    if (status == B_OK) status = writeJournalHeader(f);
    if (status != B_OK) {
        f->journal.pop_back();
        f->journalEnd = end;
        return status;
    }
    f->imagedBy[slot] = share.owner;
    ++f->liveEntries[share.owner];
    share.imaged.insert(slot);
    return B_OK;
}

void releaseClientLocks(const std::string& client) {
    for (auto& [id, c] : g_cursors) {
        if (c.client != client) continue;
        for (uint32_t slot : c.locks) byteLock(c.fd, F_UNLCK, kLockBase + slot, false);
        c.locks.clear();
    }
}

// Commits or rolls back the client's transaction, file by file. A commit is marked in the
// journal before its entries are cleared, so that a process that ends in between leaves
// a commit, not a half.
void endTransaction(Client& client, const std::string& id, bool abort) {
    for (auto& [f, share] : client.files) {
        {
            OperationLock lock(f);
            if (refresh(f) == B_OK) {
                if (!abort) {
                    f->owners[share.owner] = kCommitted;
                    writeJournalHeader(f);
                }
                finishOwner(f, share.owner, !abort);
            }
        }
        close(share.ownerFd);
        releaseFile(f);
    }
    client.files.clear();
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
    if (length > f->maxData) return B_DATA_BUFFER_LENGTH;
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
    if (keyHeldByTransaction(f, client, record)) return B_RECORD_LOCKED;
    if (client.inTransaction) {
        // Joining may settle what an ended process left, which can add slots.
        const int16_t joined = joinFile(client, f);
        if (joined != B_OK) return joined;
    }
    uint32_t slot = static_cast<uint32_t>(f->slots.size());
    if (!client.inTransaction) {
        // The hint moves up past the slots in use, not past free ones locked meanwhile.
        bool skipped = false;
        for (uint32_t i = f->freeHint; i < f->slots.size(); ++i) {
            if (!isFree(f, i)) {
                if (!skipped) f->freeHint = i + 1;
                continue;
            }
            if (claimForChange(c, client, i) == B_OK) {
                slot = i;
                break;
            }
            skipped = true;
        }
    }
    if (client.inTransaction) {
        const int16_t locked = lockRecord(c, slot, false);
        if (locked != B_OK) return locked;
        const int16_t kept = journalChange(client, f, slot);
        if (kept != B_OK) {
            unlockRecord(c, slot);
            return kept;
        }
    }
    if (slot == f->slots.size()) f->slots.resize(slot + 1u);
    f->slots[slot] = Slot{true, false, f->nextSerial++, record};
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
    if (keyHeldByTransaction(f, client, record)) return B_RECORD_LOCKED;
    const int16_t claimed = claimForChange(c, client, slot);
    if (claimed != B_OK) return claimed;
    const int16_t kept = journalChange(client, f, slot);
    if (kept != B_OK) return kept;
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
    const int16_t claimed = claimForChange(c, client, slot);
    if (claimed != B_OK) return claimed;
    const int16_t kept = journalChange(client, f, slot);
    if (kept != B_OK) return kept;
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

    // Never blocks on a pipe of that name; the file is cut only after the checks.
    const int flags =
        O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | (keyNumber == -1 ? O_EXCL : 0);
    const int fd = open(name.c_str(), flags, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return B_FILE_EXISTS;
        if (errno == ENOENT || errno == ENOTDIR) return B_CREATE_IO_ERROR;
        if (errno == EACCES || errno == EPERM || errno == EROFS) return B_ACCESS_DENIED;
        if (errno == EMFILE || errno == ENFILE) return kFileTableFull;
        return B_CREATE_IO_ERROR;
    }
    struct stat existing {};
    if (fstat(fd, &existing) != 0 || !S_ISREG(existing.st_mode)) {
        close(fd);
        return B_CREATE_IO_ERROR;
    }
    // A file that is open anywhere keeps its layout: the open blocks read its records and
    // keys as they were described. So does one whose journal a running transaction holds.
    if (g_files.count({existing.st_dev, existing.st_ino}) != 0 ||
        byteLock(fd, F_WRLCK, kOpenLockByte, false) != 0) {
        close(fd);
        return B_FILE_LOCKED;
    }
    const std::string journal = journalPath(name);
    const int journalFd = open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (journalFd >= 0) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kOwnerLockBase;
        fl.l_len = kMaxOwners;
        const bool held = fcntl(journalFd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
        close(journalFd);
        if (held) {
            close(fd);
            return B_FILE_LOCKED;
        }
        unlink(journal.c_str());  // before-images of the old layout
    }
    FileState f;
    f.fd = fd;
    f.spec = spec;
    f.chained = (probe.fileFlags & B_FILE_VARIABLE) != 0;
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
    // Opened without waiting, so that a pipe or a device answers at once.
    int fd = open(name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && !readOnly && (errno == EACCES || errno == EROFS)) return B_ACCESS_DENIED;
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return B_FILE_NOT_FOUND;
    if (fd < 0) return openFailure();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return B_NOT_A_BTRIEVE_FILE;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FileState* f = nullptr;
    auto found = g_files.find({st.st_dev, st.st_ino});
    if (found != g_files.end()) {
        f = found->second;
    } else {
        const int own = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        const int ownFd =
            own >= 0 ? own : open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (ownFd < 0) {
            const int16_t failure = openFailure();
            close(fd);
            return failure;
        }
        struct stat ownSt {};
        if (fstat(ownFd, &ownSt) != 0 || ownSt.st_dev != st.st_dev || ownSt.st_ino != st.st_ino) {
            close(ownFd);
            close(fd);
            return B_IO_ERROR;  // the name moved to another file meanwhile
        }
        f = new FileState;
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        f->fd = ownFd;
        char resolved[PATH_MAX];
        f->path = realpath(name.c_str(), resolved) ? std::string(resolved) : name;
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
    c.spec = f->spec;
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
    // The block reads keys as long as its open described them; a file made anew behind it
    // is not the file it opened.
    if (c->file->spec != c->spec) return B_IO_ERROR;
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
