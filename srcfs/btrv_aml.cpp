// Add Mode Locking: claims on record keys that do not exist yet, so that no other user adds
// a record with the same key meanwhile.
//
// A claim is a 259-byte record of the shared lock file (BTRIEVEAMLFILE, a file made
// beforehand with page size 4096 and a 255-byte key 0) that the claiming thread holds
// locked: the lock key (the data file's full path, the record key, blanks up to 255
// bytes) and a little-endian time stamp. A path too long to leave room for the record key
// is replaced by the file's device and inode numbers ("#dev:inode#", in hex), so that
// claims on different files never meet. Each thread reaches the lock file through one
// position block of its own; a slot holds at most one claim. Failures here are never
// reported to the caller: only a claim held by another user changes a read's result.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "srcfs/btrv_state.h"
#include "srcfs/fs_btrv.h"

namespace {

constexpr int kTimeStampAt = kAmlKeySize;
constexpr std::time_t kClaimLifetime = 60;  // seconds an unheld claim is kept
constexpr int kClaimTries = 3;              // a purge may delete the record in between

std::atomic<std::time_t (*)()> testClock{nullptr};

std::time_t now() {
    auto clock = testClock.load();
    return clock ? clock() : std::time(nullptr);
}

BtrvAmlState& aml() {
    return btrv().aml;
}

void amlPurge() {
    BtrvAmlState& a = aml();
    const std::time_t current = now();
    uint16_t operation = B_GET_FIRST;
    for (;;) {
        a.dataLength = kAmlRecordSize;
        int16_t status =
            btrvCall(operation, a.positionBlock, a.record, &a.dataLength, a.key, 0);
        operation = B_GET_NEXT;
        if (status == B_RECORD_LOCKED) continue;
        if (status != B_OK || a.dataLength != kAmlRecordSize) return;
        const std::time_t stamp = btrvGet32(a.record + kTimeStampAt);
        if (stamp + kClaimLifetime >= current) continue;
        status = btrvCall(B_DELETE, a.positionBlock, a.record, &a.dataLength, a.key, 0);
        if (status == B_RECORD_LOCKED) continue;
        if (status != B_OK) return;
        if (btrv().debugLevel >= 5) btrvDebug("Cleared AML\n");
    }
}

// Whether a slot of this thread holds the claim at `position`.
bool ownClaim(uint32_t position) {
    BtrvThreadState& s = btrv();
    for (uint16_t h = 0; h < s.capacity; ++h)
        if (s.slots[h].inUse && s.slots[h].amlHeld && s.slots[h].amlPosition == position)
            return true;
    return false;
}

}  // namespace

void amlBuildKey(uint16_t handle, const char* recordKey, unsigned char* destination) {
    const BtrvFileSlot& slot = btrv().slots[handle];
    memset(destination, ' ', kAmlKeySize);
    size_t at = 0;
    char identity[kAmlKeySize + 1];
    const char* name = slot.fullPath;
    size_t pathLength = strnlen(slot.fullPath, sizeof slot.fullPath);
    if (slot.fullPathCut || pathLength + slot.keyLength > kAmlKeySize) {
        const int n = snprintf(identity, sizeof identity, "#%llx:%llx#",
                               static_cast<unsigned long long>(slot.device),
                               static_cast<unsigned long long>(slot.inode));
        name = identity;
        pathLength = n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (size_t i = 0; i < pathLength && at < kAmlKeySize; ++i) destination[at++] = name[i];
    bool afterNul = false;
    for (size_t i = 0; i < slot.keyLength && at < kAmlKeySize; ++i) {
        const char c = recordKey[i];
        if (c == '\0') afterNul = true;
        destination[at++] = afterNul ? '\0' : static_cast<unsigned char>(c);
    }
}

bool amlStart(const char* lockFileName) {
    BtrvAmlState& a = aml();
    memset(a.key, 0, sizeof a.key);
    strncpy(reinterpret_cast<char*>(a.key), lockFileName, kAmlKeySize);
    a.dataLength = 0;
    int16_t status = btrvCall(B_OPEN, a.positionBlock, a.record, &a.dataLength, a.key, 0);
    if (status != B_OK) return false;
    memset(a.status, 0, sizeof a.status);
    a.dataLength = kAmlStatusSize;
    status = btrvCall(B_STAT, a.positionBlock, a.status, &a.dataLength, a.key, 0);
    const bool usable = status == B_OK &&
                        btrvGet16(a.status + kBtrvSpecSize + kBtrvSegLength) == kAmlKeySize &&
                        btrvGet16(a.status + kBtrvSpecPageSize) == kAmlPageSize;
    if (!usable) {
        // A lock file that cannot serve is not kept open.
        uint16_t length = 0;
        btrvCall(B_CLOSE, a.positionBlock, a.record, &length, a.key, 0);
        return false;
    }
    amlPurge();
    return true;
}

bool amlStop() {
    BtrvAmlState& a = aml();
    uint16_t length = 0;
    return btrvCall(B_CLOSE, a.positionBlock, a.record, &length, a.key, 0) == B_OK;
}

AmlOutcome amlAcquire(uint16_t handle, const char* recordKey) {
    BtrvThreadState& s = btrv();
    BtrvAmlState& a = aml();
    BtrvFileSlot& slot = s.slots[handle];
    // A slot holds one claim: an earlier one is given up first.
    if (slot.amlHeld) amlRelease(handle);
    amlBuildKey(handle, recordKey, a.record);
    if (s.debugLevel >= 5)
        btrvDebug("qelmar [%d]: Requesting AML on %s\n", 2976,
                  std::string(reinterpret_cast<char*>(a.record),
                              strnlen(reinterpret_cast<char*>(a.record), kAmlKeySize))
                      .c_str());
    unsigned char lockKey[kAmlKeySize];
    memcpy(lockKey, a.record, kAmlKeySize);
    for (int attempt = 1;; ++attempt) {
        memcpy(a.record, lockKey, kAmlKeySize);
        btrvPut32(a.record + kTimeStampAt, static_cast<uint32_t>(now()));
        a.dataLength = kAmlRecordSize;
        int16_t status = btrvCall(B_INSERT, a.positionBlock, a.record, &a.dataLength, a.key, 0);
        if (status == B_RECORD_LOCKED) return AmlOutcome::HeldByOther;
        if (status != B_OK && status != B_DUPLICATE_KEY) return AmlOutcome::Failed;
        a.dataLength = kAmlRecordSize;
        status = btrvCall(B_GET_EQUAL + B_NOWAIT_LOCK, a.positionBlock, a.record, &a.dataLength,
                          a.record, 0);
        if (status == B_RECORD_LOCKED) {
            if (s.debugLevel >= 5) btrvDebug("qelmar [%d]: Failure Record on file.\n", 2996);
            return AmlOutcome::HeldByOther;
        }
        // A purge by another user's start may have taken the record between the two calls.
        if (status == B_KEY_NOT_FOUND && attempt < kClaimTries) continue;
        if (status != B_OK) {
            if (s.debugLevel >= 3) btrvDebug("qelmar [%d]: Failure on GE+LOCK %d.\n", 3003, -1);
            return AmlOutcome::Failed;
        }
        break;
    }
    unsigned char position[4] = {};
    uint16_t length = sizeof position;
    if (btrvCall(B_GET_POSITION, a.positionBlock, position, &length, a.key, 0) != B_OK) {
        if (s.debugLevel >= 3) btrvDebug("qelmar [%d]: Failure getpos.\n", 3020);
        return AmlOutcome::Failed;
    }
    slot.amlPosition = btrvGet32(position);
    slot.amlHeld = 1;
    if (s.debugLevel >= 6) btrvDebug("qelmar [%d]: Sucess.\n", 3027);
    return AmlOutcome::Done;
}

AmlOutcome amlCheck(uint16_t handle, const char* recordKey) {
    BtrvAmlState& a = aml();
    amlBuildKey(handle, recordKey, a.key);
    a.dataLength = kAmlRecordSize;
    const int16_t status = btrvCall(B_GET_EQUAL + B_NOWAIT_LOCK, a.positionBlock, a.record,
                                    &a.dataLength, a.key, 0);
    if (status == B_KEY_NOT_FOUND) return AmlOutcome::Done;
    if (status == B_RECORD_LOCKED) return AmlOutcome::HeldByOther;
    if (status != B_OK) return AmlOutcome::Failed;
    // Nobody held the claim record, and the check must not keep the lock it just took;
    // a claim of this thread's own stays held.
    unsigned char position[4] = {};
    uint16_t length = sizeof position;
    if (btrvCall(B_GET_POSITION, a.positionBlock, position, &length, a.key, 0) != B_OK)
        return AmlOutcome::Failed;
    if (!ownClaim(btrvGet32(position))) {
        length = sizeof position;
        btrvCall(B_UNLOCK, a.positionBlock, position, &length, a.key, B_UNLOCK_ONE);
    }
    return AmlOutcome::Done;
}

bool amlRelease(uint16_t handle) {
    BtrvThreadState& s = btrv();
    if (handle >= s.capacity) return false;
    BtrvFileSlot& slot = s.slots[handle];
    if (!slot.amlHeld) return true;
    BtrvAmlState& a = aml();
    btrvPut32(a.record, slot.amlPosition);
    a.dataLength = kAmlRecordSize;
    if (btrvCall(B_GET_DIRECT, a.positionBlock, a.record, &a.dataLength, a.key, 0) != B_OK)
        return false;
    if (btrvCall(B_DELETE, a.positionBlock, a.record, &a.dataLength, a.key, 0) != B_OK)
        return false;
    slot.amlHeld = 0;
    return true;
}

void btrvSetClockForTests(std::time_t (*clock)()) {
    testClock.store(clock);
}
