// The Btrieve driver's record services (FS_READ, FS_WRITE, FS_DELETE, FS_UNLOCK) on
// attached files, and its transactions (FS_COMMIT, FS_ROLL).
//
// In transaction mode the first record service (or a clear that deletes records) begins
// a concurrent transaction of the thread; until it ends, files stay open when detached
// and record locks stay taken.
#include <cstring>

#include "srcfs/btrv_state.h"

namespace {

constexpr int kNoKeyNumber = -1;

// Only A to Z are folded; every other byte, including those above 127, is compared unchanged.
char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Byte-by-byte comparison that ignores the case of ASCII letters.
int compareIgnoringCase(const char* a, const char* b, size_t length) {
    // Compares exactly length bytes without stopping at a NUL, on unsigned folded bytes, and
    // returns -1, 0 or 1 at the first difference; for "ABC" against "abd" the third bytes c and d
    // give -1.
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = static_cast<unsigned char>(foldAscii(a[i]));
        const unsigned char y = static_cast<unsigned char>(foldAscii(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Data buffer length counts as found because the probe reads into the 4090-byte record scratch,
// and a longer record is still located, positioned and locked.
bool found(int16_t status) {
    return status == B_OK || status == B_DATA_BUFFER_LENGTH;
}

// GET EQUAL with a wait lock into the record scratch: does the key exist?
int16_t probe(BtrvFileSlot& slot, char* key) {
    BtrvThreadState& s = btrv();
    // length is set on every probe because the call overwrites it; the position and lock left
    // behind are what the following update or delete act on.
    uint16_t length = kBtrvRecordScratch;
    return btrvCall(B_GET_EQUAL + B_WAIT_LOCK, slot.positionBlock, s.record, &length, key,
                    slot.keyNumber);
}

// A change refused after its probe found the record: outside a transaction the probe's
// lock goes, so that other users can change the record. The failure is what counts.
FsCode failedAfterProbe(BtrvFileSlot& slot, FsCode code) {
    BtrvThreadState& s = btrv();
    // Inside a transaction record locks stay taken until FS_COMMIT or FS_ROLL, so nothing is
    // unlocked here.
    if (!s.transactionOpen) {
        uint16_t length = 0;
        btrvCall(B_UNLOCK, slot.positionBlock, s.scratch, &length, s.scratch, B_UNLOCK_ALL);
    }
    return code;
}

// Copies the request key into the record, part by part where the primary key lies (for
// a key of one part at offset 0: its first bytes).
void putKey(const BtrvFileSlot& slot, char* record, const char* key) {
    // Key bytes are consumed in part order: with parts {offset 10, length 4} and {offset 0, length
    // 2}, key bytes 0 to 3 land at record bytes 10 to 13 and key bytes 4 and 5 at record bytes 0
    // and 1.
    for (int p = 0; p < slot.keyPartCount; ++p) {
        memmove(record + slot.keyParts[p].offset, key, slot.keyParts[p].length);
        key += slot.keyParts[p].length;
    }
}

FsCode readRecord(uint16_t handle, uint16_t mode, FsRequest* rq, void* sizeArg, void* outArg) {
    BtrvThreadState& s = btrv();
    FsCode code = checkHandle(handle);
    if (code != 0) return code;
    BtrvFileSlot& slot = slotAt(handle);
    if (!(slot.attachBits & FS_RDACCESS)) return FS_EPERMISSION;
    if (rq == nullptr || rq->buffer == nullptr || rq->key == nullptr || sizeArg == nullptr ||
        outArg == nullptr)
        return FS_EARGUMENT;
    code = beginTransaction();
    if (code != 0) return code;
    uint16_t& out = *static_cast<uint16_t*>(outArg);
    // FS_ADDLOCK counts only while Add Mode Locking is on; otherwise it is ignored.
    const bool addLock = (mode & FS_ADDLOCK) && s.amlOn;
    const unsigned low = mode & 0xFF;
    uint16_t operation;
    switch (low) {
        case FS_EQ: operation = B_GET_EQUAL; break;
        case FS_NEXT: operation = B_GET_NEXT; break;
        case FS_GE: operation = B_GET_GE; break;
        case FS_GT: operation = B_GET_GT; break;
        case FS_PREV: operation = B_GET_PREV; break;
        case FS_RANGE:
        // These modes are refused only after a transaction may already have begun.
        case FS_SEL: return FS_EIMPLEMENT;
        default: return FS_EBADMODE;  // a bad mode claims nothing
    }
    if (s.amlOn) {
        // With an add lock the key is claimed for this handle; without one the claims are only
        // checked, so a plain read also fails while another user holds the key.
        const AmlOutcome outcome =
            addLock ? amlAcquire(handle, rq->key) : amlCheck(handle, rq->key);
        if (outcome == AmlOutcome::HeldByOther) {
            out = 0;
            return btrvErr(addLock ? 1196 : 1188, B_RECORD_LOCKED, operation);
        }
    }
    // The lock bias is added to the operation code: in transaction mode the read waits for the
    // lock, outside it the read fails at once on a locked record.
    if (mode & FS_LOCK) operation += s.transactionMode ? B_WAIT_LOCK : B_NOWAIT_LOCK;
    // Stepping moves from the current record, whose key the slot's key buffer holds; the other
    // modes look up by the caller's key.
    const bool stepping = low == FS_NEXT || low == FS_PREV;
    char* key = stepping ? slot.keyBuffer : rq->key;
    uint16_t length = *static_cast<uint16_t*>(sizeArg);
    int16_t status = btrvCall(operation, slot.positionBlock, rq->buffer, &length, key,
                              slot.keyNumber);
    if (status != B_OK) {
        // On a lookup, end of file means no key qualified, so it is reported as key not found; for
        // FS_NEXT and FS_PREV it stays end of file.
        if (status == B_END_OF_FILE && !stepping) status = B_KEY_NOT_FOUND;
        out = 0;
        return btrvErr(1238, status, operation);
    }
    out = length;
    // Afterwards both buffers hold the current record's key: a step hands the new key to the
    // caller, a lookup keeps the caller's key in the slot for the next step.
    if (stepping)
        memmove(rq->key, slot.keyBuffer, slot.keyLength);
    else
        memmove(slot.keyBuffer, rq->key, slot.keyLength);
    // The add-mode claim lasts only for this read.
    if (addLock) amlRelease(handle);
    return 0;
}

FsCode writeRecord(uint16_t handle, uint16_t mode, FsRequest* rq, void* lengthArg) {
    BtrvThreadState& s = btrv();
    FsCode code = checkHandle(handle);
    if (code != 0) return code;
    BtrvFileSlot& slot = slotAt(handle);
    if (!(slot.attachBits & FS_WRACCESS)) return FS_EPERMISSION;
    if (rq == nullptr || rq->buffer == nullptr || lengthArg == nullptr) return FS_EARGUMENT;
    const unsigned low = mode & 0xFF;
    // FS_CURR rewrites the positioned record and needs no key; every other mode does.
    if (low != FS_CURR && rq->key == nullptr) return FS_EARGUMENT;
    // The key is copied into the record where the primary key's parts lie: a record too
    // short to hold them all is refused before the buffer is touched.
    uint16_t length = *static_cast<uint16_t*>(lengthArg);
    // keyEnd is the least length holding every part: with parts ending at bytes 14 and 2 it is 14,
    // so a 12-byte record is refused.
    if (length < slot.keyEnd) return FS_ERECSIZE;
    code = beginTransaction();
    if (code != 0) return code;
    // A caller that passes the record as its own key holds the key at its start already.
    if (low != FS_CURR && rq->key != rq->buffer) putKey(slot, rq->buffer, rq->key);
    bool updated = false;
    int16_t status;
    switch (low) {
        case FS_EQ:
            // A keyed update is refused on a file whose key allows duplicates.
            if (slot.duplicates) return FS_EDUPLICATE;
            // The probe positions on the key with a wait lock; the update then rewrites that
            // positioned record.
            status = probe(slot, rq->key);
            if (!found(status)) return btrvErr(1326, status, B_GET_EQUAL + B_WAIT_LOCK);
            status = btrvCall(B_UPDATE, slot.positionBlock, rq->buffer, &length, slot.keyBuffer,
                              kNoKeyNumber);
            if (status != B_OK) return failedAfterProbe(slot, btrvErr(1336, status, B_UPDATE));
            updated = true;
            break;
        case FS_CURR:
            status = btrvCall(B_UPDATE, slot.positionBlock, rq->buffer, &length, slot.keyBuffer,
                              kNoKeyNumber);
            if (status != B_OK) return btrvErr(1312, status, B_UPDATE);
            updated = true;
            break;
        case FS_INSERT:
            // An insert has no probe: an existing key comes back as the record manager's duplicate
            // status.
            status = btrvCall(B_INSERT, slot.positionBlock, rq->buffer, &length, slot.keyBuffer,
                              kNoKeyNumber);
            if (status != B_OK) return btrvErr(1349, status, B_INSERT);
            break;
        case FS_FORCE:
            if (slot.duplicates) return FS_EDUPLICATE;
            status = probe(slot, rq->key);
            // FS_FORCE inserts when the probe finds no key, updates when it finds one, and fails
            // on any other probe status.
            if (status == B_KEY_NOT_FOUND) {
                status = btrvCall(B_INSERT, slot.positionBlock, rq->buffer, &length,
                                  slot.keyBuffer, kNoKeyNumber);
                if (status != B_OK) return btrvErr(1371, status, B_INSERT);
            } else if (found(status)) {
                status = btrvCall(B_UPDATE, slot.positionBlock, rq->buffer, &length,
                                  slot.keyBuffer, kNoKeyNumber);
                if (status != B_OK)
                    return failedAfterProbe(slot, btrvErr(1385, status, B_UPDATE));
                updated = true;
            } else {
                return btrvErr(1375, status, B_GET_EQUAL + B_WAIT_LOCK);
            }
            break;
        default: return FS_EBADMODE;
    }
    if (s.amlOn) amlRelease(handle);
    // Only an update unlocks afterwards, freeing the probe's or an earlier read's lock outside a
    // transaction; an insert returns 0 as it is.
    return updated ? unlockFile(handle) : 0;
}

// Deletes every record from rq->key through rq->key2, the upper bound compared without case;
// deleteRecord has already checked the handle, write access and rq.
FsCode deleteRange(uint16_t handle, FsRequest* rq) {
    BtrvThreadState& s = btrv();
    BtrvFileSlot& slot = slotAt(handle);
    if (rq->key == nullptr || rq->key2 == nullptr) return FS_EARGUMENT;
    memmove(slot.keyBuffer, rq->key, slot.keyLength);
    uint16_t length = kBtrvRecordScratch;
    int16_t status = btrvCall(B_GET_GE + B_WAIT_LOCK, slot.positionBlock, s.record, &length,
                              slot.keyBuffer, slot.keyNumber);
    // A start past the last key gives end of file, which is no error: the loop is skipped and 0
    // returned.
    if (!found(status) && status != B_END_OF_FILE)
        return btrvErr(1466, status, B_GET_GE + B_WAIT_LOCK);
    while (status != B_END_OF_FILE) {
        // keyLength bytes of key2 are compared, so key2 must be that long; with bounds "B" and
        // "D", a record keyed "d" compares equal to "D" and is deleted, while "E" stops the loop.
        if (compareIgnoringCase(slot.keyBuffer, rq->key2, slot.keyLength) > 0)
            return unlockFile(handle);
        status = btrvCall(B_DELETE, slot.positionBlock, s.record, &length, slot.keyBuffer, 0);
        if (status != B_OK) return failedAfterProbe(slot, btrvErr(1482, status, B_DELETE));
        // Outside a transaction each deleted record's locks go before the next read.
        const FsCode code = unlockFile(handle);
        if (code != 0) return code;
        length = kBtrvRecordScratch;
        status = btrvCall(B_GET_NEXT + B_WAIT_LOCK, slot.positionBlock, s.record, &length,
                          slot.keyBuffer, slot.keyNumber);
        if (!found(status) && status != B_END_OF_FILE)
            return btrvErr(1505, status, B_GET_NEXT + B_WAIT_LOCK);
    }
    return 0;
}

FsCode deleteRecord(uint16_t handle, uint16_t mode, FsRequest* rq) {
    BtrvThreadState& s = btrv();
    FsCode code = checkHandle(handle);
    if (code != 0) return code;
    BtrvFileSlot& slot = slotAt(handle);
    if (!(slot.attachBits & FS_WRACCESS)) return FS_EPERMISSION;
    if (rq == nullptr) return FS_EARGUMENT;
    code = beginTransaction();
    if (code != 0) return code;
    uint16_t length = kBtrvRecordScratch;
    int16_t status;
    switch (mode & 0xFF) {
        case FS_EQ:
            if (slot.duplicates) return FS_EDUPLICATE;
            if (rq->key == nullptr) return FS_EARGUMENT;
            status = probe(slot, rq->key);
            if (!found(status)) return btrvErr(1442, status, B_GET_EQUAL + B_WAIT_LOCK);
            // The delete acts on the record the probe positioned and locked.
            status = btrvCall(B_DELETE, slot.positionBlock, s.record, &length, slot.keyBuffer, 0);
            return status != B_OK ? failedAfterProbe(slot, btrvErr(1450, status, B_DELETE)) : 0;
        case FS_CURR:
            status = btrvCall(B_DELETE, slot.positionBlock, s.record, &length, slot.keyBuffer, 0);
            return status != B_OK ? btrvErr(1424, status, B_DELETE) : 0;
        case FS_RANGE: return deleteRange(handle, rq);
        default: return FS_EBADMODE;
    }
}

}  // namespace

FsCode beginTransaction() {
    BtrvThreadState& s = btrv();
    // Returns 0 at once when transactions are off or one is open, so every record service may call
    // it before its work.
    if (!s.transactionMode || s.transactionOpen) return 0;
    s.scratchLength = 0;
    // The scratch buffer serves as position block, data and key alike, with a data length of zero.
    const int16_t status = btrvCall(B_BEGIN_TRAN + B_CONCURRENT, s.scratch, s.scratch,
                                    &s.scratchLength, s.scratch, 0);
    if (status != B_OK) return btrvErr(1621, status, B_BEGIN_TRAN);
    s.transactionOpen = 1;
    return 0;
}

FsCode unlockFile(uint16_t handle) {
    BtrvThreadState& s = btrv();
    // Inside a transaction nothing is unlocked, and add-mode claims are not given back either.
    if (s.transactionOpen) return 0;
    uint16_t length = 0;
    const int16_t status = btrvCall(B_UNLOCK, slotAt(handle).positionBlock, s.scratch, &length,
                                    s.scratch, B_UNLOCK_ALL);
    FsCode code = 0;
    // Nothing to unlock is no error, and the add-mode claim below goes even when the unlock call
    // failed.
    if (status != B_OK && status != B_NOTHING_TO_UNLOCK) code = btrvErr(1840, status, B_UNLOCK);
    if (s.amlOn) amlRelease(handle);
    return code;
}

FsCode serveRecordService(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4,
                          void* a5) {
    switch (service) {
        case FS_READ: return readRecord(a1, a2, rq, a4, a5);
        case FS_WRITE: return writeRecord(a1, a2, rq, a4);
        case FS_DELETE: return deleteRecord(a1, a2, rq);
        // Any service other than read, write and delete is served as FS_UNLOCK; fs_btrv routes
        // only these four here.
        default: {  // FS_UNLOCK
            const FsCode code = checkHandle(a1);
            return code != 0 ? code : unlockFile(a1);
        }
    }
}

FsCode endTransaction(uint16_t service) {
    BtrvThreadState& s = btrv();
    if (!s.transactionMode || !s.transactionOpen) return 0;
    // FS_COMMIT ends the transaction; any other service, FS_ROLL from fs_btrv, aborts it.
    const uint16_t operation = service == FS_COMMIT ? B_END_TRAN : B_ABORT_TRAN;
    s.scratchLength = 0;
    int16_t status = btrvCall(operation, s.scratch, s.scratch, &s.scratchLength, s.scratch, 0);
    if (status != B_OK) {
        const FsCode code = btrvErr(service == FS_COMMIT ? 789 : 783, status, operation);
        // A failed end or abort marks the driver broken, so only FS_QUIT is served afterwards, and
        // transactionOpen stays set.
        s.state = kBtrvBroken;
        return code;
    }
    // The files detached during the transaction are closed now.
    for (uint16_t h = 0; h < s.capacity; ++h) {
        BtrvFileSlot& slot = s.slots[h];
        // A slot in use but not attached was detached during the transaction; a failed close stops
        // the loop with the driver broken and later slots still open.
        if (!slot.inUse || slot.attached) continue;
        uint16_t length = 0;
        status = btrvCall(B_CLOSE, slot.positionBlock, s.scratch, &length, s.scratch, 0);
        if (status != B_OK) {
            const FsCode code = btrvErr(1880, status, B_CLOSE);
            s.state = kBtrvBroken;
            return code;
        }
        freeFileSlot(h);
    }
    // Cleared only after every close succeeded, so unlockFile and detach behave as outside a
    // transaction again.
    s.transactionOpen = 0;
    return 0;
}
