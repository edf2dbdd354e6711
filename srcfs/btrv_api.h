// The call interface of the Btrieve record manager, as its bridge library exports it.
//
// The bridge has one entry, ZORBTRVID: (operation, position block, data buffer, data
// length in and out, key buffer, key number, client identifier) -> status, 0 for
// success. A position block belongs to one open file and is kept by the caller between
// calls; the record manager keeps in it what it needs to find the file again, so a block
// may move in memory between calls. Integers inside description buffers, the VERSION
// reply and record positions are little-endian.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"

extern "C" {
using BtrvEntry = std::int16_t (*)(std::uint16_t operation, void* positionBlock, void* data,
                                   std::uint16_t* dataLength, void* key, std::int16_t keyNumber,
                                   const std::uint8_t* clientId);
}

inline constexpr char kBtrvEntryName[] = "ZORBTRVID";
inline constexpr int kBtrvPositionBlockSize = 128;
inline constexpr int kBtrvClientIdSize = 16;
inline constexpr int kBtrvMaxKey = 255;

// Operations.
inline constexpr std::uint16_t B_OPEN = 0;
inline constexpr std::uint16_t B_CLOSE = 1;
inline constexpr std::uint16_t B_INSERT = 2;
inline constexpr std::uint16_t B_UPDATE = 3;
inline constexpr std::uint16_t B_DELETE = 4;
inline constexpr std::uint16_t B_GET_EQUAL = 5;
inline constexpr std::uint16_t B_GET_NEXT = 6;
inline constexpr std::uint16_t B_GET_PREV = 7;
inline constexpr std::uint16_t B_GET_GT = 8;
inline constexpr std::uint16_t B_GET_GE = 9;
inline constexpr std::uint16_t B_GET_FIRST = 12;
inline constexpr std::uint16_t B_CREATE = 14;
inline constexpr std::uint16_t B_STAT = 15;
inline constexpr std::uint16_t B_BEGIN_TRAN = 19;
inline constexpr std::uint16_t B_END_TRAN = 20;
inline constexpr std::uint16_t B_ABORT_TRAN = 21;
inline constexpr std::uint16_t B_GET_POSITION = 22;
inline constexpr std::uint16_t B_GET_DIRECT = 23;
inline constexpr std::uint16_t B_STOP = 25;
inline constexpr std::uint16_t B_VERSION = 26;
inline constexpr std::uint16_t B_UNLOCK = 27;
inline constexpr std::uint16_t B_STEP_FIRST = 33;
// Biases added to an operation.
inline constexpr std::uint16_t B_WAIT_LOCK = 300;     // GET: multiple-record lock, waiting
inline constexpr std::uint16_t B_NOWAIT_LOCK = 400;   // GET: multiple-record lock, no wait
inline constexpr std::uint16_t B_CONCURRENT = 1000;   // BEGIN: concurrent transaction

// Open modes (the key number of OPEN).
inline constexpr std::int16_t B_MODE_NORMAL = 0;
inline constexpr std::int16_t B_MODE_ACCELERATED = -1;
inline constexpr std::int16_t B_MODE_READONLY = -2;
inline constexpr std::int16_t B_MODE_EXCLUSIVE = -4;

// UNLOCK key numbers: every multiple-record lock of the block; the single-record lock;
// the one multiple-record lock whose 4-byte record position is in the data buffer.
inline constexpr std::int16_t B_UNLOCK_ALL = -2;
inline constexpr std::int16_t B_UNLOCK_SINGLE = 0;
inline constexpr std::int16_t B_UNLOCK_ONE = -1;

// Statuses the driver and the stand-in name.
inline constexpr std::int16_t B_OK = 0;
inline constexpr std::int16_t B_INVALID_OPERATION = 1;
inline constexpr std::int16_t B_IO_ERROR = 2;
inline constexpr std::int16_t B_NOT_OPEN = 3;
inline constexpr std::int16_t B_KEY_NOT_FOUND = 4;
inline constexpr std::int16_t B_DUPLICATE_KEY = 5;
inline constexpr std::int16_t B_INVALID_KEY_NUMBER = 6;
inline constexpr std::int16_t B_INVALID_POSITIONING = 8;
inline constexpr std::int16_t B_END_OF_FILE = 9;
inline constexpr std::int16_t B_INVALID_FILENAME = 11;
inline constexpr std::int16_t B_FILE_NOT_FOUND = 12;
inline constexpr std::int16_t B_DISK_FULL = 18;
inline constexpr std::int16_t B_DATA_BUFFER_LENGTH = 22;
inline constexpr std::int16_t B_PAGE_SIZE_ERROR = 24;
inline constexpr std::int16_t B_CREATE_IO_ERROR = 25;
inline constexpr std::int16_t B_NUMBER_OF_KEYS = 26;
inline constexpr std::int16_t B_INVALID_KEY_POSITION = 27;
inline constexpr std::int16_t B_INVALID_RECORD_LENGTH = 28;
inline constexpr std::int16_t B_INVALID_KEY_LENGTH = 29;
inline constexpr std::int16_t B_NOT_A_BTRIEVE_FILE = 30;
inline constexpr std::int16_t B_TRANSACTION_ERROR = 36;
inline constexpr std::int16_t B_TRANSACTION_ACTIVE = 37;
inline constexpr std::int16_t B_END_ABORT_ERROR = 39;
inline constexpr std::int16_t B_INVALID_RECORD_ADDRESS = 43;
inline constexpr std::int16_t B_ACCESS_DENIED = 46;
inline constexpr std::int16_t B_FILE_EXISTS = 59;
inline constexpr std::int16_t B_DEADLOCK = 78;
inline constexpr std::int16_t B_NOTHING_TO_UNLOCK = 81;
inline constexpr std::int16_t B_RECORD_LOCKED = 84;
inline constexpr std::int16_t B_FILE_LOCKED = 85;
inline constexpr std::int16_t B_INCOMPATIBLE_MODE = 88;

// File description (head of a CREATE or STAT buffer) and key segment descriptions.
inline constexpr int kBtrvSpecSize = 16;
inline constexpr int kBtrvSpecRecordLength = 0;  // u16
inline constexpr int kBtrvSpecPageSize = 2;      // u16
inline constexpr int kBtrvSpecKeys = 4;          // u8
inline constexpr int kBtrvSpecVersion = 5;       // u8, STAT only
inline constexpr int kBtrvSpecRecords = 6;       // u32, STAT only
inline constexpr int kBtrvSpecFlags = 10;        // u16
inline constexpr int kBtrvSegPosition = 0;       // u16, 1-based
inline constexpr int kBtrvSegLength = 2;         // u16
inline constexpr int kBtrvSegFlags = 4;          // u16
inline constexpr int kBtrvSegExtType = 10;       // u8
inline constexpr int kBtrvSegKeyNumber = 14;     // u8, STAT only
inline constexpr int kBtrvMaxSegments = 119;
inline constexpr int kBtrvSpecBufferSize = 2185;  // 16 + 16 x 119 + 265

// File flags.
inline constexpr std::uint16_t B_FILE_VARIABLE = 0x01;
inline constexpr std::uint16_t B_FILE_PREALLOCATE = 0x04;
// Key segment flags.
inline constexpr std::uint16_t B_KEY_DUPLICATES = 0x01;
inline constexpr std::uint16_t B_KEY_MODIFIABLE = 0x02;
inline constexpr std::uint16_t B_KEY_SEGMENTED = 0x10;
inline constexpr std::uint16_t B_KEY_EXTENDED = 0x100;

// The little-endian integers of the interface's buffers, at any address of them.
inline std::uint16_t btrvGet16(const void* at) {
    return platform::le16(static_cast<const std::uint8_t*>(at));
}
inline std::uint32_t btrvGet32(const void* at) {
    return platform::le32(static_cast<const std::uint8_t*>(at));
}
inline void btrvPut16(void* at, std::uint16_t v) {
    platform::putLe16(static_cast<std::uint8_t*>(at), v);
}
inline void btrvPut32(void* at, std::uint32_t v) {
    platform::putLe32(static_cast<std::uint8_t*>(at), v);
}

// The shared lock file of Add Mode Locking: pages of 4096 bytes, records of 259 bytes
// whose key 0 (unique, extended) is their first 255 bytes. The driver opens it but never
// makes it.
inline constexpr std::uint16_t kAmlPageSize = 4096;
inline constexpr int kAmlRecordSize = 259;
inline constexpr int kAmlKeySize = 255;
inline constexpr int kBtrvLockFileSpecSize = kBtrvSpecSize + 16;

// Fills the CREATE description of the lock file (kBtrvLockFileSpecSize bytes).
inline void btrvLockFileSpec(unsigned char* spec, std::uint16_t pageSize) {
    for (int i = 0; i < kBtrvLockFileSpecSize; ++i) spec[i] = 0;
    btrvPut16(spec + kBtrvSpecRecordLength, kAmlRecordSize);
    btrvPut16(spec + kBtrvSpecPageSize, pageSize);
    spec[kBtrvSpecKeys] = 1;
    btrvPut16(spec + kBtrvSpecSize + kBtrvSegPosition, 1);
    btrvPut16(spec + kBtrvSpecSize + kBtrvSegLength, kAmlKeySize);
    btrvPut16(spec + kBtrvSpecSize + kBtrvSegFlags, B_KEY_EXTENDED);
}
