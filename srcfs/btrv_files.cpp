// The Btrieve driver's open files (file slots) and the services on whole files:
// FS_ACCESS, FS_INFO, FS_CREATE, FS_CLEAR, FS_ATTACH, FS_DETACH and FS_REMOVE, with the
// conversion between the file service's descriptions and the record manager's file and
// key descriptions, and the page size of a new file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "srcfs/btrv_state.h"
#include "srcfs/fsi_alloc.h"

namespace {

// Slots are added this many at a time, each time the table is full.
constexpr uint16_t kSlotGrowth = 20;
constexpr int kMaxHandles = 0x7FFF;  // the current handle is a signed 16-bit number
constexpr uint16_t kCreateFlags = 0x20;
constexpr uint16_t kSegmentFlags = B_KEY_EXTENDED | B_KEY_MODIFIABLE;  // 0x102
// Candidate page sizes are the multiples of 512 from 512 to 4096, which gives eight candidates.
constexpr uint16_t kPageStep = 512;
constexpr uint16_t kLargestPage = 4096;
constexpr int kMaxPhysical = 4090;
constexpr int kMaxKeyEntry = 255;

// Hands out the lowest free slot. firstFree is the lowest index that may be free; when it equals
// capacity, the table grows by kSlotGrowth, up to kMaxHandles. For example, with capacity 20 and
// all slots used, the table grows to 40, handle 20 is returned, and firstFree moves on to 21.
FsCode allocFileSlot(uint16_t* handle) {
    BtrvThreadState& s = btrv();
    if (s.firstFree == s.capacity) {
        const int grown = s.capacity + kSlotGrowth;
        if (grown > kMaxHandles) return FS_EMAXATTACH;
        BtrvFileSlot* slots = s.slots;
        const size_t bytes = static_cast<size_t>(grown) * sizeof(BtrvFileSlot);
        // s.slots and s.capacity change only after the allocation succeeds, so a failed grow
        // leaves the table as it was. s.slots may point elsewhere afterwards, so slot references
        // taken before this call are looked up again with slotAt.
        const FsCode code = slots == nullptr ? fsMalloc(&slots, bytes) : fsRealloc(&slots, bytes);
        if (code != 0) return code;
        // Only the new tail is zeroed, so the new slots start with inUse at 0 and the scan below
        // can stop at them.
        memset(slots + s.capacity, 0, kSlotGrowth * sizeof(BtrvFileSlot));
        s.slots = slots;
        s.capacity = static_cast<uint16_t>(grown);
    }
    const uint16_t h = s.firstFree;
    // Zeroing clears what the slot's previous user left behind, including amlHeld, attached and
    // the AML position. Once the slot is marked in use, firstFree moves past every used slot that
    // follows.
    memset(&s.slots[h], 0, sizeof(BtrvFileSlot));
    s.slots[h].inUse = 1;
    while (s.firstFree < s.capacity && s.slots[s.firstFree].inUse) ++s.firstFree;
    *handle = h;
    return 0;
}

// Copies the name into s.name up to the first NUL or `length` bytes, whichever comes first.
// Lengths above kBtrvNameSize - 1 are refused so that the terminating NUL always fits.
FsCode setFileName(uint16_t length, const char* name) {
    BtrvThreadState& s = btrv();
    if (length > kBtrvNameSize - 1 || name == nullptr) return FS_EARGUMENT;
    const size_t n = strnlen(name, length);
    memcpy(s.name, name, n);
    s.name[n] = '\0';
    return 0;
}

// Opens a file on a new slot and records its resolved path, its possibly cut full path and its
// device and inode for the slot's later users. On any failure the slot is given back.
FsCode openFile(uint16_t length, const char* name, uint16_t bits, uint16_t* handle) {
    BtrvThreadState& s = btrv();
    // Without a share bit nobody else may have the file open meanwhile, with or without
    // transactions, as for the other drivers.
    int16_t mode;
    // A share bit with write access gives normal mode, and a share bit without it gives read-only.
    // For example, FS_RDACCESS | FS_RDSHARE opens read-only, while FS_RDACCESS alone opens
    // exclusive.
    if (bits & (FS_RDSHARE | FS_WRSHARE))
        mode = (bits & FS_WRACCESS) ? B_MODE_NORMAL : B_MODE_READONLY;
    else
        mode = B_MODE_EXCLUSIVE;
    FsCode code = setFileName(length, name);
    if (code != 0) return code;
    uint16_t h = 0;
    code = allocFileSlot(&h);
    if (code != 0) return code;
    // currentHandle names the slot before the OPEN call is made.
    s.currentHandle = static_cast<int16_t>(h);
    // OPEN takes the zeroed scratch area as its data buffer with length 255, the file name as its
    // key buffer, and the open mode as its key number.
    memset(s.scratch, 0, sizeof s.scratch);
    s.scratchLength = 255;
    BtrvFileSlot& slot = slotAt(h);
    const int16_t status =
        btrvCall(B_OPEN, slot.positionBlock, s.scratch, &s.scratchLength, s.name, mode);
    if (status != B_OK) {
        code = btrvErr(1682, status, B_OPEN);
        if (s.debugLevel >= 2)
            btrvDebug("openFile: Btrieve B_OPEN error %d; open mode %d\n  '%s'", status, mode,
                      s.name);
        // A failed open frees the slot again so that its handle is not lost.
        freeFileSlot(h);
        return code;
    }
    slot.attachBits = bits;
    char resolved[PATH_MAX];
    // When realpath fails, the name as given is used for the paths and for stat.
    const char* full = realpath(s.name, resolved) ? resolved : s.name;
    const size_t pathLength = strnlen(full, sizeof slot.path - 1);  // cut at 83 characters
    memcpy(slot.path, full, pathLength);
    slot.path[pathLength] = '\0';
    // When the path fills the whole fullPath buffer, fullPathCut is set and one byte fewer is
    // copied. The byte left over is still zero from the slot clear, so the string stays
    // terminated. A cut path makes amlBuildKey use the device and inode instead.
    const size_t wholeLength = strnlen(full, sizeof slot.fullPath);
    slot.fullPathCut = wholeLength == sizeof slot.fullPath;
    memcpy(slot.fullPath, full, slot.fullPathCut ? wholeLength - 1 : wholeLength);
    struct stat st {};
    // If stat fails, device and inode keep the zeros from the slot clear.
    if (stat(full, &st) == 0) {
        slot.device = st.st_dev;
        slot.inode = st.st_ino;
    }
    if (s.debugLevel >= 7) btrvDebug("qelmar [%d]: Resolved %s to %s\n", 1693, s.name, slot.path);
    if (s.debugLevel >= 5) btrvDebug("openFile: opened '%s' on handle %d", s.name, h);
    *handle = h;
    return 0;
}

// The key descriptions of an open file, from its description.
FsCode statFile(uint16_t handle, FsFileInfo* info, FsKeyDesc** keys) {
    // STAT with key number -1 fills s.spec. The key descriptions are built in s.keyStore and the
    // caller's `keys` point into it, so the next statFile overwrites what an earlier call
    // returned.
    BtrvThreadState& s = btrv();
    BtrvFileSlot& slot = slotAt(handle);
    uint16_t length = kBtrvSpecBufferSize;
    memset(s.spec, 0, sizeof s.spec);
    const int16_t status =
        btrvCall(B_STAT, slot.positionBlock, s.spec, &length, s.scratch, -1);
    if (status != B_OK) return btrvErr(1745, status, B_STAT);
    // Caps the reported length at the buffer size, so the segment walk never reads past s.spec.
    if (length > kBtrvSpecBufferSize) length = kBtrvSpecBufferSize;
    const uint16_t recordLength = btrvGet16(s.spec + kBtrvSpecRecordLength);
    const uint16_t pageSize = btrvGet16(s.spec + kBtrvSpecPageSize);
    const int keyCount = s.spec[kBtrvSpecKeys];
    const uint16_t flags = btrvGet16(s.spec + kBtrvSpecFlags);
    info->fileType = FS_INDEXED;
    info->fixedRecLen = recordLength;
    info->maxRecLen = (flags & B_FILE_VARIABLE) ? pageSize : recordLength;
    info->transactions = static_cast<uint16_t>(s.transactionMode);
    info->keyed = 1;
    info->keyCount = static_cast<uint8_t>(keyCount);
    if (s.debugLevel >= 6)
        btrvDebug("statFile: '%s'\n  B_STAT: file ver# %x, flags %x, rlen %d, \t     pagesz %d, "
                  "#idx %d, #recs %ld",
                  s.name, s.spec[kBtrvSpecVersion], flags, recordLength, pageSize, keyCount,
                  static_cast<long>(btrvGet32(s.spec + kBtrvSpecRecords)));
    // The walk stays within what STAT returned and within the driver's storage.
    const int segmentsReturned = length >= kBtrvSpecSize ? (length - kBtrvSpecSize) / 16 : 0;
    // Segments are read in order, one run per key: a key takes segments until one lacks
    // B_KEY_SEGMENTED. For example, a first key of two parts and a second of one use segments 0
    // and 1, then 2.
    const int segmentLimit =
        segmentsReturned < kBtrvMaxSegments ? segmentsReturned : kBtrvMaxSegments;
    // Too many keys is refused before any key slot is written.
    if (keyCount > kBtrvMaxSegments) return FS_EKEYDESCRIP;
    int segment = 0;
    for (int k = 0; k < keyCount; ++k) {
        FsKeyDesc& desc = s.keyStore[k];
        desc = FsKeyDesc{};
        for (;;) {
            if (segment >= segmentLimit || desc.partCount >= kFsMaxParts) return FS_EKEYDESCRIP;
            const unsigned char* seg = s.spec + kBtrvSpecSize + 16 * segment++;
            // Each segment must carry the number of the key being built, so the segments of two
            // keys are never merged into one.
            if (seg[kBtrvSegKeyNumber] != k) return FS_EKEYDESCRIP;
            const uint16_t segFlags = btrvGet16(seg + kBtrvSegFlags);
            const uint8_t ext = seg[kBtrvSegExtType];
            FsKeyPart& part = desc.parts[desc.partCount++];
            // Record positions are 1-based in the record manager and offsets are 0-based: position
            // 1 becomes offset 0.
            part.offset = static_cast<uint16_t>(btrvGet16(seg + kBtrvSegPosition) - 1);
            part.length = static_cast<uint8_t>(btrvGet16(seg + kBtrvSegLength) & 0xFF);
            // Only segments with none of the listed flag tests set are reported as FS_CHARACTER;
            // all others get type 1.
            const bool other = (segFlags & (0x20 | 0x40 | 0x400)) ||
                               ((segFlags & B_KEY_EXTENDED) && ext != 0) ||
                               (!(segFlags & B_KEY_EXTENDED) && (segFlags & 0x04));
            part.type = other ? 1 : FS_CHARACTER;
            const bool continued = (segFlags & B_KEY_SEGMENTED) != 0;
            if (s.debugLevel >= 6)
                btrvDebug("  key %d part %d%s: size %d, offset %d, type %d, flags %x", k,
                          desc.partCount - 1, continued ? " - BS_CONTINUED" : "", part.length,
                          part.offset, part.type, segFlags);
            // The duplicates flag of a key is taken from its last segment.
            if (!continued) {
                desc.dupes = (segFlags & B_KEY_DUPLICATES) ? 1 : 0;
                break;
            }
        }
        desc.name = nullptr;
        keys[k] = &desc;
    }
    return 0;
}

// Returns in `number` the first described key whose duplicates flag, part count and every part's
// offset, length and type equal those of `wanted`. Its index is the key number the record manager
// uses. On no match, `number` is left unchanged and false is returned.
bool findKeyNum(const FsKeyDesc& wanted, FsKeyDesc* const* described, int count, int16_t* number) {
    const int level = btrv().debugLevel;
    if (level >= 6)
        btrvDebug("findKeyNum: looking for nkeys %d; dupes %d, nparts %d", count, wanted.dupes,
                  wanted.partCount);
    for (int k = 0; k < count; ++k) {
        const FsKeyDesc& d = *described[k];
        if ((d.dupes != 0) != (wanted.dupes != 0) || d.partCount != wanted.partCount) continue;
        bool equal = true;
        for (int p = 0; p < d.partCount && p < kFsMaxParts; ++p) {
            const FsKeyPart& a = wanted.parts[p];
            const FsKeyPart& b = d.parts[p];
            if (a.offset == b.offset && a.length == b.length && a.type == b.type) {
                if (level >= 7)
                    btrvDebug("  key %d part %d matched: offset %d, size %d, type %d", k, p,
                              b.offset, b.length, b.type);
                continue;
            }
            if (level >= 6)
                btrvDebug("  key %d part %d mismatch:\n                    looking for offset "
                          "%d, size %d, type %d\n                    found       offset %d, "
                          "size %d, type %d",
                          k, p, a.offset, a.length, a.type, b.offset, b.length, b.type);
            equal = false;
            break;
        }
        if (equal) {
            if (level >= 6) btrvDebug("  key match found: kNum %d", k);
            *number = static_cast<int16_t>(k);
            return true;
        }
    }
    if (level >= 3) btrvDebug("findKeyNum: Unable to find key match");
    return false;
}

// Writes one 16-byte segment per part. All but the last part carry B_KEY_SEGMENTED, so three parts
// give flags with 0x10 on segments 0 and 1 only. A non-character part ends the call with
// FS_EIMPLEMENT, and segments already written stay as they are.
FsCode buildKeySegments(const FsKeyDesc& key, unsigned char* area) {
    for (int p = 0; p < key.partCount; ++p) {
        const FsKeyPart& part = key.parts[p];
        if (part.type != FS_CHARACTER) return FS_EIMPLEMENT;
        unsigned char* seg = area + 16 * p;
        memset(seg, 0, 16);
        // Offsets are 0-based here and positions are 1-based in the record manager, so offset 0 is
        // written as position 1.
        btrvPut16(seg + kBtrvSegPosition, static_cast<uint16_t>(part.offset + 1));
        btrvPut16(seg + kBtrvSegLength, part.length);
        uint16_t flags = kSegmentFlags | (key.dupes ? B_KEY_DUPLICATES : 0);
        if (p + 1 < key.partCount) flags |= B_KEY_SEGMENTED;
        btrvPut16(seg + kBtrvSegFlags, flags);
        seg[kBtrvSegExtType] = 0;
    }
    return 0;
}

// `smallestPage`: a variable-length record is kept whole in a page, so the pages of a file
// of variable-length records hold its longest record.
FsCode choosePageSize(int dupKeys, unsigned char* spec, int segments, int largestEntry,
                      int smallestPage = 0) {
    // The physical record length is the record length plus 2, plus 8 for each key with duplicates,
    // plus 4 when records are variable. For example, a fixed 100-byte record with one duplicate
    // key gives 110.
    const int recordLength = btrvGet16(spec + kBtrvSpecRecordLength);
    const uint16_t flags = btrvGet16(spec + kBtrvSpecFlags);
    const int physical =
        recordLength + 2 + 8 * dupKeys + ((flags & B_FILE_VARIABLE) ? 4 : 0);
    if (physical > kMaxPhysical || smallestPage > kLargestPage) return FS_ERECSIZE;
    if (segments > kBtrvMaxSegments || largestEntry > kMaxKeyEntry) return FS_EKEYDESCRIP;
    // When no candidate page passes the tests below, 4096 is written without an error.
    uint16_t choice = kLargestPage;
    float best = 0.0f;
    for (int page = kPageStep; page <= kLargestPage; page += kPageStep) {
        int allowed;
        // Each page size allows at most this many key segments.
        if (page == 512)
            allowed = 8;
        else if (page == 1024)
            allowed = 23;
        else if (page == 1536)
            allowed = 24;
        else if (page < 4096)
            allowed = 54;
        else
            allowed = 119;
        // A page must hold one physical record plus 6 bytes and eight of the largest key entries
        // plus 12 bytes. It must also allow the segment count and be no smaller than smallestPage.
        if (page < physical + 6 || page < 8 * largestEntry + 12 || segments > allowed ||
            page < smallestPage)
            continue;
        // The score divides the page size by its unused bytes plus 6. For physical 110, a 512-byte
        // page leaves 506 % 110 = 66, which scores 512 / 72 ≈ 7.1. A 4096-byte page leaves 20,
        // which scores 4096 / 26 ≈ 157.5 and wins. Because only a strictly greater score replaces
        // the choice, ties keep the smaller page.
        const float score = static_cast<float>(page) /
                            static_cast<float>((page - 6) % physical + 6);
        if (score > best) {
            best = score;
            choice = static_cast<uint16_t>(page);
        }
    }
    btrvPut16(spec + kBtrvSpecPageSize, choice);
    return 0;
}

FsCode removeNamedFile(const char* name) {
    if (remove(name) == 0) return 0;
    // The errno of the failed remove is turned into the service's code.
    return btrvRemoveErr(1711, errno);
}

// --- services ------------------------------------------------------------------------

FsCode accessFile(uint16_t bits, uint16_t length, const FsRequest* rq) {
    BtrvThreadState& s = btrv();
    if (s.setupFailure) return static_cast<FsCode>(s.setupFailure);
    if (rq == nullptr) return FS_EARGUMENT;
    uint16_t h = 0;
    // The file is only opened with the caller's bits and closed at once, so the result tells
    // whether that access is granted.
    FsCode code = openFile(length, rq->buffer, bits, &h);
    if (code != 0) return code;
    return closeFile(h);
}

FsCode infoFile(uint16_t length, const FsRequest* rq, FsFileInfo* info, FsKeyDesc** keys) {
    if (rq == nullptr || info == nullptr || keys == nullptr) return FS_EARGUMENT;
    uint16_t h = 0;
    // The file is opened for reading and shared both ways, and closed after STAT. A STAT error
    // takes precedence over a close error.
    FsCode code = openFile(length, rq->buffer, FS_RDACCESS | FS_RDSHARE | FS_WRSHARE, &h);
    if (code != 0) return code;
    const FsCode stat = statFile(h, info, keys);
    const FsCode closed = closeFile(h);
    return stat != 0 ? stat : closed;
}

FsCode createFile(uint16_t length, const FsRequest* rq, const FsFileInfo* info,
                  FsKeyDesc** keys) {
    BtrvThreadState& s = btrv();
    if (s.setupFailure) return static_cast<FsCode>(s.setupFailure);
    if (rq == nullptr || info == nullptr) return FS_EARGUMENT;
    if ((info->fileType & ~FS_TEMPORARY) != FS_INDEXED) return FS_EIMPLEMENT;
    FsCode code = setFileName(length, rq->buffer);
    if (code != 0) return code;
    // The name is stored before the keys are checked, so s.name holds it even when the key check
    // fails.
    if (keys == nullptr) return FS_EKEYDESCRIP;
    for (int k = 0; k < info->keyCount; ++k)
        if (keys[k] == nullptr || keys[k]->partCount > kFsMaxParts) return FS_EKEYDESCRIP;
    // Every record holds each key whole: a key longer than the fixed record length (parts
    // that overlap), or a part past its end, could take no record at all.
    for (int k = 0; k < info->keyCount; ++k) {
        if (keyLength(*keys[k]) > info->fixedRecLen)
            return btrvErr(984, B_INVALID_KEY_LENGTH, B_CREATE);
        for (int p = 0; p < keys[k]->partCount; ++p)
            if (keys[k]->parts[p].offset + keys[k]->parts[p].length > info->fixedRecLen)
                return btrvErr(984, B_INVALID_KEY_POSITION, B_CREATE);
    }
    // The description is built in s.spec: file description first, then the 16-byte segments of
    // every key in key order.
    memset(s.spec, 0, sizeof s.spec);
    btrvPut16(s.spec + kBtrvSpecRecordLength, info->fixedRecLen);
    s.spec[kBtrvSpecKeys] = info->keyCount;
    btrvPut16(s.spec + kBtrvSpecFlags,
              kCreateFlags | (info->maxRecLen != info->fixedRecLen ? B_FILE_VARIABLE : 0));
    int segments = 0;
    int dupKeys = 0;
    int largestEntry = 0;
    for (int k = 0; k < info->keyCount; ++k) {
        const FsKeyDesc& key = *keys[k];
        if (segments + key.partCount > kBtrvMaxSegments) return FS_EKEYDESCRIP;
        code = buildKeySegments(key, s.spec + kBtrvSpecSize + 16 * segments);
        if (code != 0) return code;
        segments += key.partCount;
        if (key.dupes) ++dupKeys;
        // Each key entry takes the key's length plus 8 bytes, or plus 12 when duplicates are
        // allowed. The largest entry bounds the smallest page size allowed.
        const int entry = keyLength(key) + (key.dupes ? 12 : 8);
        if (entry > largestEntry) largestEntry = entry;
    }
    const bool variable = info->maxRecLen != info->fixedRecLen;
    code = choosePageSize(dupKeys, s.spec, segments, largestEntry,
                          variable ? info->maxRecLen : 0);
    if (code != 0) return code;
    unsigned char block[kBtrvPositionBlockSize] = {};
    // The description length is 16 bytes of file description plus 16 per segment.
    uint16_t specLength = static_cast<uint16_t>(16 * (segments + 1));
    const int16_t status = btrvCall(B_CREATE, block, s.spec, &specLength, s.name, 0);
    if (status != B_OK) return btrvErr(984, status, B_CREATE);
    return 0;
}

// Bit 0 of `how` recreates the file empty from its own description; otherwise every record is
// deleted one by one.
FsCode clearFile(uint16_t how, uint16_t length, const FsRequest* rq) {
    BtrvThreadState& s = btrv();
    if (rq == nullptr) return FS_EARGUMENT;
    const bool recreate = (how & 0x01) != 0;
    // closeFile does nothing while a transaction is open, and recreation needs the file closed
    // first.
    if (recreate && s.transactionOpen) return FS_ETRANEXISTS;
    uint16_t h = 0;
    FsCode code = openFile(length, rq->buffer, FS_RDACCESS | FS_WRACCESS, &h);
    if (code != 0) return code;
    code = statFile(h, &s.ownInfo, s.keyPointers);
    if (code != 0) {
        closeFile(h);
        return code;
    }
    if (recreate) {
        char path[kBtrvNameSize];
        // The path is copied because closeFile frees the slot that holds it.
        memcpy(path, slotAt(h).path, sizeof path);
        code = closeFile(h);
        if (code != 0) return code;
        // STAT told the length of the description; only the pre-allocation is dropped.
        const uint16_t flags = btrvGet16(s.spec + kBtrvSpecFlags);
        btrvPut16(s.spec + kBtrvSpecFlags, flags & ~B_FILE_PREALLOCATE);
        int segments = 0;
        // The segment count is taken from the key parts statFile built, and it gives the length of
        // the CREATE description.
        for (int k = 0; k < s.ownInfo.keyCount; ++k) segments += s.keyPointers[k]->partCount;
        uint16_t specLength = static_cast<uint16_t>(16 * (segments + 1));
        unsigned char block[kBtrvPositionBlockSize] = {};
        const int16_t status = btrvCall(B_CREATE, block, s.spec, &specLength, path, 0);
        return status != B_OK ? btrvErr(1039, status, B_CREATE) : 0;
    }
    // Each pass steps to the first remaining record and deletes it, until END_OF_FILE reports that
    // none is left.
    code = beginTransaction();
    if (code != 0) {
        closeFile(h);
        return code;
    }
    for (;;) {
        BtrvFileSlot& slot = slotAt(h);
        uint16_t recordLength = kBtrvRecordScratch;
        int16_t status =
            btrvCall(B_STEP_FIRST, slot.positionBlock, s.record, &recordLength, slot.keyBuffer, 0);
        if (status == B_END_OF_FILE) break;
        // B_DATA_BUFFER_LENGTH is treated as positioned on a record too long for s.record, and
        // that record is still deleted.
        if (status != B_OK && status != B_DATA_BUFFER_LENGTH) {
            code = btrvErr(1058, status, B_STEP_FIRST);
            break;
        }
        status = btrvCall(B_DELETE, slot.positionBlock, s.record, &recordLength, slot.keyBuffer, 0);
        if (status != B_OK) {
            code = btrvErr(1066, status, B_DELETE);
            break;
        }
    }
    const FsCode closed = closeFile(h);
    return code != 0 ? code : closed;
}

// After opening and reading the file's keys, attachFile finds the file's key that equals the
// caller's key 0 and stores its layout in the slot. The file's actual record lengths and key count
// are then returned in `info`. Every failure after the open closes the file again.
FsCode attachFile(uint16_t bits, uint16_t length, const FsRequest* rq, uint16_t* out,
                  FsFileInfo* info, FsKeyDesc** keys) {
    BtrvThreadState& s = btrv();
    if (rq == nullptr || info == nullptr || out == nullptr) return FS_EARGUMENT;
    if ((info->fileType & ~FS_TEMPORARY) != FS_INDEXED) return FS_EFILETYPE;
    if (keys == nullptr || keys[0] == nullptr || keys[0]->partCount > kFsMaxParts)
        return FS_EKEYDESCRIP;
    uint16_t h = 0;
    FsCode code = openFile(length, rq->buffer, bits, &h);
    if (code != 0) return code;
    code = statFile(h, &s.ownInfo, s.keyPointers);
    if (code != 0) {
        closeFile(h);
        return code;
    }
    int16_t number = 0;
    if (!findKeyNum(*keys[0], s.keyPointers, s.ownInfo.keyCount, &number)) {
        closeFile(h);
        return FS_EKEYDESCRIP;
    }
    BtrvFileSlot& slot = slotAt(h);
    slot.attached = 1;
    slot.temporary = (info->fileType & FS_TEMPORARY) ? 1 : 0;
    slot.keyLength = static_cast<uint16_t>(keyLength(*keys[0]));
    slot.keyPartCount = keys[0]->partCount;
    slot.keyEnd = 0;
    // keyEnd is the furthest byte any part reaches. For example, parts (0, 4) and (10, 2) give
    // keyEnd 12.
    for (int p = 0; p < slot.keyPartCount; ++p) {
        const FsKeyPart& part = keys[0]->parts[p];
        slot.keyParts[p] = BtrvKeyPart{part.offset, part.length};
        if (part.offset + part.length > slot.keyEnd)
            slot.keyEnd = static_cast<uint16_t>(part.offset + part.length);
    }
    slot.keyNumber = number;
    slot.duplicates = keys[0]->dupes ? 1 : 0;
    *out = h;
    info->maxRecLen = s.ownInfo.maxRecLen;
    info->fixedRecLen = s.ownInfo.fixedRecLen;
    info->keyCount = s.ownInfo.keyCount;
    info->transactions = static_cast<uint16_t>(s.transactionMode);
    info->keyed = 1;
    return 0;
}

FsCode detachFile(uint16_t handle) {
    // Only an attached slot passes this check.
    FsCode code = checkHandle(handle);
    if (code != 0) return code;
    BtrvFileSlot& slot = slotAt(handle);
    slot.attached = 0;
    const int temporary = slot.temporary;
    char path[kBtrvNameSize];
    // The path is copied because closeFile frees the slot that holds it.
    memcpy(path, slot.path, sizeof path);
    code = closeFile(handle);
    // A temporary file is removed after the close, even when the close failed, with s.name set to
    // its path. A close error takes precedence over a remove error.
    if (temporary) {
        snprintf(btrv().name, sizeof btrv().name, "%s", path);
        const FsCode removed = removeNamedFile(path);
        if (code == 0) code = removed;
    }
    return code;
}

}  // namespace

// On success, currentHandle is set to the checked handle.
FsCode checkHandle(uint16_t handle) {
    BtrvThreadState& s = btrv();
    if (handle >= s.capacity || !s.slots[handle].inUse || !s.slots[handle].attached)
        return FS_EUNATTACHED;
    s.currentHandle = static_cast<int16_t>(handle);
    return 0;
}

FsCode closeFile(uint16_t handle) {
    BtrvThreadState& s = btrv();
    // While a transaction is open, this returns 0 and leaves the file open and its slot in use.
    if (s.transactionOpen) return 0;
    BtrvFileSlot& slot = slotAt(handle);
    uint16_t length = 0;
    const int16_t status =
        btrvCall(B_CLOSE, slot.positionBlock, s.scratch, &length, s.scratch, 0);
    if (status != B_OK) return btrvErr(1641, status, B_CLOSE);
    // The slot's AML claim is given up only after a successful CLOSE. A failed CLOSE keeps both
    // the claim and the slot.
    amlRelease(handle);
    freeFileSlot(handle);
    return 0;
}

// Lowering firstFree makes allocFileSlot reuse the lowest free handle first. The file itself is
// not closed here.
void freeFileSlot(uint16_t handle) {
    BtrvThreadState& s = btrv();
    s.slots[handle].inUse = 0;
    s.slots[handle].attached = 0;
    if (handle < s.firstFree) s.firstFree = handle;
}

// Releases the slot table itself without closing any file still open on it.
void freeAllSlots() {
    BtrvThreadState& s = btrv();
    fsFree(s.slots);
    s.slots = nullptr;
    s.capacity = 0;
    s.firstFree = 0;
}

FsCode serveFileService(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a5,
                        FsFileInfo* info, FsKeyDesc** keys) {
    // For each service, `a1` carries the access bits, the clear mode or the handle, `a2` carries
    // the name length, and `a5` receives the handle of an attach. An unknown service returns
    // FS_EARGUMENT.
    switch (service) {
        case FS_ACCESS: return accessFile(a1, a2, rq);
        case FS_INFO: return infoFile(a2, rq, info, keys);
        case FS_CREATE: return createFile(a2, rq, info, keys);
        case FS_CLEAR: return clearFile(a1, a2, rq);
        case FS_ATTACH: return attachFile(a1, a2, rq, static_cast<uint16_t*>(a5), info, keys);
        case FS_DETACH: return detachFile(a1);
        case FS_REMOVE: {
            if (rq == nullptr) return FS_EARGUMENT;
            const FsCode code = setFileName(a2, rq->buffer);
            return code != 0 ? code : removeNamedFile(btrv().name);
        }
        default: return FS_EARGUMENT;
    }
}
