// Reading files of the stand-in's earlier layouts (see legacy_layout.h).
#include "srcfs/standin/legacy_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/byte_order.h"
#include "srcfs/btrv_api.h"

namespace qelmar {
namespace {

// Either marker opens a file: the first for plain slots holding a record each, the second for
// records chained across slots; isLegacyMagic accepts both.
constexpr char kMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', '0', '1'};
constexpr char kChainedMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', '0', '2'};
// Slots start right after a header of this size; the offsets below point into it at the slot
// count, the spec length, the journal flag byte and the spec itself.
constexpr size_t kHeaderSize = 4096;
constexpr int kHdrSlots = 20;
constexpr int kHdrSpecLength = 24;
constexpr int kHdrJournal = 26;
constexpr int kHdrSpec = 32;
// A plain slot has a used byte, a 16-bit length at 2, a 32-bit serial at 4 and data from 8; a
// chained slot adds the 1-based number of the next piece at 8, with data from 12.
constexpr size_t kSlotHeader = 8;
constexpr size_t kChainHeader = 12;
// Chains cut records into pieces of at least this many bytes, whatever the record length.
constexpr uint32_t kSmallestChunk = 116;
// Type byte of a chained slot: the first piece of a record or a following piece; readChains starts
// records only at head slots.
constexpr uint8_t kHead = 1;
constexpr uint8_t kLink = 2;

constexpr char kJournalMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', 'J', '2'};
constexpr char kFixedJournalMagic[8] = {'Z', 'Q', 'B', 'T', 'R', 'V', 'J', '1'};
// Journal header: entry count at 16, end offset at 24 (packed form only), then one state byte per
// owner from 32.
constexpr size_t kJournalHeader = 512;
constexpr int kJrnCount = 16;
constexpr int kJrnEnd = 24;
constexpr int kJrnOwners = 32;
constexpr int kMaxOwners = 256;
// Each entry has a live byte, the owner at 2 and the 0-based target slot at 4, followed by a slot
// image in the plain slot form.
constexpr size_t kEntryHeader = 16;
constexpr uint8_t kCommitted = 2;
// Liveness locks sit on single bytes from 2^40 on, one per owner number, apart from the journal's
// data.
constexpr off_t kOwnerLockBase = off_t{1} << 40;

struct Slot {
    bool used = false;
    uint32_t serial = 0;
    std::string data;
};

struct Entry {
    uint16_t owner;
    uint32_t target;
    Slot image;
};

// pread leaves the descriptor's offset untouched; an interrupted call is retried, while an error
// or an early end of file fails the whole read.
bool readAll(int fd, void* bytes, size_t length, off_t at) {
    char* p = static_cast<char*>(bytes);
    while (length > 0) {
        const ssize_t n = pread(fd, p, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// A slot of the first layout or a journal image: used flag, length, serial, record.
bool decodeSlot(const char* at, size_t maxData, Slot* s) {
    *s = Slot{};
    // A zero first byte is a free slot: success with an empty, unused Slot.
    if (at[0] == 0) return true;
    const uint16_t length = btrvGet16(at + 2);
    // A length over maxData makes the file unreadable rather than truncating the record.
    if (length > maxData) return false;
    s->used = true;
    s->serial = btrvGet32(at + 4);
    s->data.assign(at + kSlotHeader, length);
    return true;
}

// Reads the chains of a file of the second layout; false when a chain is broken or loops.
bool readChains(const std::vector<char>& all, uint32_t count, size_t slotSize, size_t chunk,
                size_t maxData, std::vector<Slot>* slots) {
    // Marks pieces already taken by a chain, so no piece serves twice and a chain that points back
    // into itself ends with false instead of looping.
    std::vector<bool> linked(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        const char* at = all.data() + static_cast<size_t>(i) * slotSize;
        if (static_cast<uint8_t>(at[0]) != kHead) continue;
        Slot& s = (*slots)[i];
        const uint16_t length = btrvGet16(at + 2);
        if (length > maxData) return false;
        s.used = true;
        s.serial = btrvGet32(at + 4);
        // The head holds up to one chunk, and the rest comes from link slots: length 300 with a
        // 116-byte chunk takes 116 from the head, then 116 and 68 from two links.
        s.data.assign(at + kChainHeader, std::min<size_t>(length, chunk));
        uint32_t next = btrvGet32(at + 8);
        while (s.data.size() < length) {
            // next counts slots from 1 and 0 ends a chain, so a chain ending early or naming a
            // slot past count is broken.
            if (next == 0 || next > count) return false;
            const uint32_t p = next - 1;
            const char* piece = all.data() + static_cast<size_t>(p) * slotSize;
            if (static_cast<uint8_t>(piece[0]) != kLink || linked[p]) return false;
            const uint16_t n = btrvGet16(piece + 2);
            // Each piece must carry 1 to chunk bytes and no more than the record still lacks, so
            // the loop ends with exactly length bytes.
            if (n == 0 || n > chunk || n > length - s.data.size()) return false;
            linked[p] = true;
            s.data.append(piece + kChainHeader, n);
            next = btrvGet32(piece + 8);
        }
    }
    return true;
}

// Asks whether any open file description holds a lock on the owner's byte; a held lock counts the
// owner as alive, even one held through another descriptor of this process.
bool ownerAlive(int journalFd, uint16_t owner) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kOwnerLockBase + owner;
    fl.l_len = 1;
    if (fcntl(journalFd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: alive
    return fl.l_type != F_UNLCK;
}

// The live entries of the journal and the owners' states; a journal that cannot be read
// or is damaged holds nothing, as the earlier builds treated it.
void readJournal(int jfd, size_t maxData, std::vector<Entry>* entries, uint8_t* owners) {
    struct stat st {};
    char header[kJournalHeader];
    // On any failure nothing is returned: entries stays as given and owners keeps the caller's
    // zeros.
    if (fstat(jfd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !readAll(jfd, header, sizeof header, 0))
        return;
    const bool packed = memcmp(header, kJournalMagic, sizeof kJournalMagic) == 0;
    if (!packed && memcmp(header, kFixedJournalMagic, sizeof kFixedJournalMagic) != 0) return;
    const uint32_t count = btrvGet32(header + kJrnCount);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t fixedSize = kEntryHeader + kSlotHeader + maxData;
    uint64_t end;
    if (packed) {
        end = platform::le64(reinterpret_cast<const uint8_t*>(header) + kJrnEnd);
        // The packed form states its end; the count is checked against it, at 24 bytes at least
        // per entry, before anything is allocated.
        if (end < kJournalHeader || end > size ||
            static_cast<uint64_t>(count) * (kEntryHeader + kSlotHeader) > end - kJournalHeader)
            return;
    } else {
        // Fixed entries are all the same size: with maxData 100 each takes 16 + 8 + 100 = 124
        // bytes, so 3 entries end at 884.
        end = kJournalHeader + static_cast<uint64_t>(count) * fixedSize;
        if (end > size) return;
    }
    std::vector<char> all(static_cast<size_t>(end - kJournalHeader));
    if (!all.empty() && !readAll(jfd, all.data(), all.size(), kJournalHeader)) return;
    std::vector<Entry> found;
    size_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Too few bytes left for another entry header rejects the whole journal.
        if (all.size() - offset < kEntryHeader + kSlotHeader) return;
        const char* at = all.data() + offset;
        const bool used = at[kEntryHeader] != 0;
        const size_t imageLength = used ? btrvGet16(at + kEntryHeader + 2) : 0;
        if (packed && (imageLength > maxData ||
                       all.size() - offset < kEntryHeader + kSlotHeader + imageLength))
            return;
        // The offset moves past every entry, including those skipped below, so a dead entry never
        // shifts the ones after it.
        offset += packed ? kEntryHeader + kSlotHeader + imageLength : fixedSize;
        Entry e{btrvGet16(at + 2), btrvGet32(at + 4), {}};
        // A dead entry, or an owner beyond the state table, is skipped.
        if (at[0] == 0 || e.owner >= kMaxOwners) continue;
        if (!decodeSlot(at + kEntryHeader, maxData, &e.image)) continue;
        found.push_back(std::move(e));
    }
    // A packed journal whose entries do not fill exactly up to its stated end is treated as
    // damaged.
    if (packed && offset != all.size()) return;
    // Owner states are copied only once every entry has been read.
    memcpy(owners, header + kJrnOwners, kMaxOwners);
    *entries = std::move(found);
}

// Each record of those layouts took the next serial of the file: records of one key
// keep the order of their serials. Two records of one serial (a damaged file) are
// numbered afresh, all of them, in the order of their serials and then positions.
void renumberTiedSerials(std::vector<LegacyRecord>* records) {
    // Pointers let the records be ordered by serial without moving them.
    std::vector<LegacyRecord*> order;
    order.reserve(records->size());
    for (LegacyRecord& r : *records) order.push_back(&r);
    // stable_sort keeps equal serials in position order, so renumbering breaks ties by position:
    // serials 5, 3, 5 at positions 1, 2, 3 become 2, 1, 3.
    std::stable_sort(order.begin(), order.end(), [](const LegacyRecord* a, const LegacyRecord* b) {
        return a->serial < b->serial;  // records are in position order
    });
    const auto tied = [](const LegacyRecord* a, const LegacyRecord* b) {
        return a->serial == b->serial;
    };
    // Without a tie every serial is kept as read.
    if (std::adjacent_find(order.begin(), order.end(), tied) == order.end()) return;
    for (size_t i = 0; i < order.size(); ++i) order[i]->serial = static_cast<uint32_t>(i + 1);
}

}  // namespace

bool isLegacyMagic(const char* head, size_t length) {
    return length >= sizeof kMagic && (memcmp(head, kMagic, sizeof kMagic) == 0 ||
                                       memcmp(head, kChainedMagic, sizeof kChainedMagic) == 0);
}

// The journal is found beside the data file, under its path with a suffix added.
std::string legacyJournalPath(const std::string& path) {
    return path + ".zqj";
}

int16_t readLegacyFile(int fd, const std::string& path, SpecCheck check, LegacyFile* out) {
    char header[kHdrSpec];
    // Only the first 32 bytes are read here: marker, slot count, spec length and journal flag.
    if (!readAll(fd, header, sizeof header, 0) || !isLegacyMagic(header, sizeof header))
        return B_NOT_A_BTRIEVE_FILE;
    const bool chained = memcmp(header, kChainedMagic, sizeof kChainedMagic) == 0;
    const uint16_t specLength = btrvGet16(header + kHdrSpecLength);
    // The spec must be at least as long as the spec fields need and must fit in the header after
    // offset 32, so at most 4064 bytes.
    if (specLength < kBtrvSpecSize || specLength > kHeaderSize - kHdrSpec)
        return B_NOT_A_BTRIEVE_FILE;
    std::string spec(specLength, '\0');
    if (!readAll(fd, spec.data(), spec.size(), kHdrSpec) || check(spec) != B_OK)
        return B_NOT_A_BTRIEVE_FILE;
    const uint16_t recordLength = btrvGet16(spec.data() + kBtrvSpecRecordLength);
    const uint16_t pageSize = btrvGet16(spec.data() + kBtrvSpecPageSize);
    const bool variable = (btrvGet16(spec.data() + kBtrvSpecFlags) & B_FILE_VARIABLE) != 0;
    // The chained form only holds variable-length files; a fixed-length spec under that marker is
    // rejected.
    if (chained && !variable) return B_NOT_A_BTRIEVE_FILE;
    // Worked sizes: a fixed file of 100-byte records has slots of 8 + 100 = 108 bytes; a chained
    // file of 50-byte records uses 116-byte pieces in 128-byte slots.
    const size_t maxData = variable ? pageSize : recordLength;
    const size_t chunk = chained ? std::max<size_t>(recordLength, kSmallestChunk) : maxData;
    const size_t slotSize = (chained ? kChainHeader : kSlotHeader) + chunk;

    const uint32_t count = btrvGet32(header + kHdrSlots);
    struct stat st {};
    if (fstat(fd, &st) != 0) return B_IO_ERROR;
    const uint64_t room = st.st_size > static_cast<off_t>(kHeaderSize)
                              ? static_cast<uint64_t>(st.st_size) - kHeaderSize
                              : 0;
    // The slot count is checked against the bytes after the header before the buffer is sized, so
    // a damaged count cannot ask for more than the file holds.
    if (static_cast<uint64_t>(count) * slotSize > room) return B_NOT_A_BTRIEVE_FILE;
    std::vector<char> all(static_cast<size_t>(count) * slotSize);
    if (!all.empty() && !readAll(fd, all.data(), all.size(), kHeaderSize)) return B_IO_ERROR;
    std::vector<Slot> slots(count);
    if (chained) {
        if (!readChains(all, count, slotSize, chunk, maxData, &slots)) return B_NOT_A_BTRIEVE_FILE;
    } else {
        for (uint32_t i = 0; i < count; ++i)
            if (!decodeSlot(all.data() + static_cast<size_t>(i) * slotSize, maxData, &slots[i]))
                return B_NOT_A_BTRIEVE_FILE;
    }

    out->liveTransaction = false;
    // The journal is read only when the header's journal byte is set; a journal that cannot be
    // opened is ignored.
    if (header[kHdrJournal] != 0) {
        // A journal that is not a plain file of its own is not one this store wrote.
        const int jfd = open(legacyJournalPath(path).c_str(),
                             O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (jfd >= 0) {
            std::vector<Entry> entries;
            uint8_t owners[kMaxOwners] = {};
            readJournal(jfd, maxData, &entries, owners);
            // The map yields each owner that has an entry once, in ascending order.
            std::map<uint16_t, bool> seen;
            for (const Entry& e : entries) seen[e.owner] = true;
            for (const auto& [owner, unused] : seen) {
                (void)unused;
                // Any owner still holding its lock marks the file as inside a live transaction,
                // whatever that owner's state.
                if (ownerAlive(jfd, owner)) out->liveTransaction = true;
                // A committed owner's images are not applied, and its slots stay as read from the
                // file.
                if (owners[owner] == kCommitted) continue;
                // Other owners are rolled back: entries are walked from the journal's end
                // backwards, so for a slot named twice the image nearest the journal's start is
                // put last and stays.
                for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                    if (it->owner != owner) continue;
                    // A slot past the first new one was never the transaction's.
                    if (it->target > slots.size()) continue;
                    // A target equal to the slot count is a slot the transaction added; the table
                    // grows by one so that its image can be put back.
                    if (it->target == slots.size()) slots.emplace_back();
                    slots[it->target] = it->image;
                }
            }
            close(jfd);
        }
    }
    out->spec = spec;
    out->records.clear();
    for (uint32_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].used) continue;
        // A record of a length the file does not take was never written by its builds.
        const size_t length = slots[i].data.size();
        if (length < recordLength || (!variable && length != recordLength))
            return B_NOT_A_BTRIEVE_FILE;
        // Positions count slots from 1, so a free slot leaves a gap in the positions.
        out->records.push_back({i + 1, slots[i].serial, std::move(slots[i].data)});
    }
    renumberTiedSerials(&out->records);
    return B_OK;
}

}  // namespace qelmar
