// The Btrieve driver's per-thread state and the routines its parts share (internal to
// srcfs): set-up, status mapping and debug output (fs_btrv.cpp), files and keys
// (btrv_files.cpp), records and transactions (btrv_records.cpp) and Add Mode Locking
// (btrv_aml.cpp).
#pragma once

#include <cstdint>

#include "srcfs/btrv_api.h"
#include "srcfs/fsi.h"
#include "srcfs/fsi_errors.h"

inline constexpr int kBtrvNameSize = 84;       // a name or path of at most 83 characters
inline constexpr int kBtrvScratchSize = 256;
inline constexpr int kBtrvRecordScratch = 4090;
inline constexpr int kBtrvKeyBufferSize = 256;
inline constexpr int kAmlStatusSize = 32;

// Driver states.
inline constexpr int kBtrvStopped = 0;
inline constexpr int kBtrvRunning = 1;
inline constexpr int kBtrvBroken = 2;

// Operation label of a file removal (not a record manager operation).
inline constexpr uint16_t kBtrvRemoveLabel = 60;

// Where one part of the caller's primary key lies in a record.
struct BtrvKeyPart {
    uint16_t offset;
    uint16_t length;
};

struct BtrvFileSlot {
    int inUse;
    int temporary;                 // remove the file at detach
    char path[kBtrvNameSize];      // full path of the file
    uint16_t attachBits;
    unsigned char positionBlock[kBtrvPositionBlockSize];
    int attached;
    char keyBuffer[kBtrvKeyBufferSize];  // key of the current record
    uint16_t keyLength;            // length of the caller's primary key
    BtrvKeyPart keyParts[kFsMaxParts];  // its parts, in key order
    int keyPartCount;
    uint16_t keyEnd;               // the least record length that holds every part
    int16_t keyNumber;             // the key path matching the caller's primary key
    int duplicates;
    uint32_t amlPosition;          // the claim's record in the lock file
    int amlHeld;
    char fullPath[kAmlKeySize + 1];  // the whole full path, as far as a claim's key holds it
    int fullPathCut;               // the full path was longer
    uint64_t device;               // the file's identity, for claims where the path is long
    uint64_t inode;
};

struct BtrvAmlState {
    unsigned char positionBlock[kBtrvPositionBlockSize];
    unsigned char record[kAmlRecordSize];
    uint16_t dataLength;
    unsigned char key[kBtrvKeyBufferSize];
    unsigned char status[kAmlStatusSize];
};

struct BtrvThreadState {
    void* library;
    BtrvEntry entry;
    uint8_t clientId[kBtrvClientIdSize];
    unsigned char scratch[kBtrvScratchSize];
    uint16_t scratchLength;
    BtrvFileSlot* slots;
    uint16_t capacity;
    uint16_t firstFree;
    int16_t currentHandle;
    char name[kBtrvNameSize];
    unsigned char spec[kBtrvSpecBufferSize];
    FsKeyDesc keyStore[kBtrvMaxSegments];
    FsKeyDesc* keyPointers[kBtrvMaxSegments];
    unsigned char record[kBtrvRecordScratch];
    int state;
    int transactionMode;
    int transactionOpen;
    int amlOn;
    int setupFailure;
    int debugLevel;
    int debuggerRouting;
    int routingDecided;
    FsErrorRecord error;
    char entryText[64];
    char functionText[64];
    BtrvAmlState aml;
    char opName[64];
    FsFileInfo ownInfo;            // FS_CLEAR's description of the file
};

BtrvThreadState& btrv();

// The slot of a handle within the table.
inline BtrvFileSlot& slotAt(uint16_t handle) {
    return btrv().slots[handle];
}

// One call of the record manager with the thread's client identifier.
int16_t btrvCall(uint16_t operation, void* positionBlock, void* data, uint16_t* dataLength,
                 void* key, int16_t keyNumber);

// Set-up, status mapping, debug output (fs_btrv.cpp).
FsCode btrvErr(int callSite, int status, uint16_t label);
void btrvDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* btrvOpName(uint16_t operation);
const char* btrvStatusText(int status);
FsCode get_btrv_version(unsigned char* reply);
// A failed removal: the C runtime's error number, reported as a file service code.
FsCode btrvRemoveErr(int callSite, int number);

// Files and keys (btrv_files.cpp).
FsCode checkHandle(uint16_t handle);
FsCode closeFile(uint16_t handle);
// Gives a slot back; the first free place moves down to it.
void freeFileSlot(uint16_t handle);
FsCode serveFileService(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a5,
                        FsFileInfo* info, FsKeyDesc** keys);
void freeAllSlots();

// Records and transactions (btrv_records.cpp).
FsCode beginTransaction();
FsCode unlockFile(uint16_t handle);
FsCode serveRecordService(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4,
                          void* a5);
FsCode endTransaction(uint16_t service);

// Add Mode Locking (btrv_aml.cpp).
enum class AmlOutcome { Done, HeldByOther, Failed };
bool amlStart(const char* lockFileName);
bool amlStop();
AmlOutcome amlAcquire(uint16_t handle, const char* recordKey);
AmlOutcome amlCheck(uint16_t handle, const char* recordKey);
bool amlRelease(uint16_t handle);
void amlBuildKey(uint16_t handle, const char* recordKey, unsigned char* destination);
