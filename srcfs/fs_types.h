// The shared vocabulary of the file service interface.
//
// Every caller of fs_serve and every driver speak in these types and codes: the request
// block, the description of a file and of its keys, the service codes, record modes,
// attach bits, file types, inquiry items and the FS_E... result codes. The structures
// live in memory only; wherever one of them is written to a file or sent to a peer it
// goes through an explicit codec, never as raw struct bytes. FsFileInfo and FsKeyPart
// still keep the fixed field layout that those codecs mirror (checked below).
#pragma once

#include <cstddef>
#include <cstdint>

// Every service returns one of these: 0 for success, otherwise an FS_E... code.
using FsCode = std::uint16_t;

// An FSI handle indexes the calling thread's handle table; this value is never valid
// and marks a file that is not attached.
using FsHandle = std::uint16_t;
inline constexpr FsHandle kFsNoHandle = 0xFFFF;

// The request block a caller owns and passes with every request except FS_QUIT,
// FS_COMMIT, FS_ROLL, FS_DETACH and FS_UNLOCK.
struct FsRequest {
    char* buffer = nullptr;        // file name, record, or message text destination
    const char* driver = nullptr;  // driver field: "[name,]driver"
    char* key = nullptr;           // key value in and out
    char* key2 = nullptr;          // last key of an FS_RANGE delete
    unsigned char reserved[16] = {};  // never read or written by the interface
    const char* server = nullptr;  // dotted IPv4 text of the server during a call
};

// The description of a file: 16 bytes, the same field order on the wire.
struct FsFileInfo {
    std::uint32_t reserved = 0;      // not set by the drivers
    std::uint16_t maxRecLen = 0;     // maximum record length
    std::uint16_t fixedRecLen = 0;   // minimum (fixed) record length
    std::uint16_t transactions = 0;  // nonzero when the file takes part in transactions
    std::uint16_t keyed = 0;
    std::uint8_t fileType = 0;       // FS_INDEXED ... FS_NULLSEQ, maybe with FS_TEMPORARY
    std::uint8_t keyCount = 0;
    std::uint16_t remote = 0;        // set to 1 by the dispatcher for a server-prefixed attach
};
static_assert(sizeof(FsFileInfo) == 16, "FsFileInfo is 16 bytes");
static_assert(offsetof(FsFileInfo, maxRecLen) == 4 && offsetof(FsFileInfo, fixedRecLen) == 6 &&
                  offsetof(FsFileInfo, transactions) == 8 && offsetof(FsFileInfo, keyed) == 10 &&
                  offsetof(FsFileInfo, fileType) == 12 && offsetof(FsFileInfo, keyCount) == 13 &&
                  offsetof(FsFileInfo, remote) == 14,
              "FsFileInfo field offsets");

// Key part types.
inline constexpr std::uint8_t FS_CHARACTER = 0;  // plain ascending byte string

struct FsKeyPart {
    std::uint8_t type = FS_CHARACTER;  // FS_CHARACTER, or 1 for any other type
    std::uint8_t length = 0;           // bytes
    std::uint16_t offset = 0;          // 0-based offset of the part in the record
};
static_assert(sizeof(FsKeyPart) == 4, "FsKeyPart is 4 bytes");

inline constexpr int kFsMaxParts = 16;
// keyCount is 8 bits wide, so a key array that a driver fills may hold up to 255 keys.
inline constexpr int kFsMaxKeys = 255;

// One key's description. Key arrays (FS_INFO, FS_CREATE, FS_ATTACH) are arrays of
// pointers to these, the primary key first. `name` is not owned here: it points at the
// describing party's storage and is null when a driver describes the key.
struct FsKeyDesc {
    FsKeyPart parts[kFsMaxParts] = {};
    std::uint8_t partCount = 0;  // parts in use
    std::uint16_t dupes = 0;     // 1 when duplicate keys are allowed
    const char* name = nullptr;
};

// The key's length: the sum of the lengths of its first partCount parts. A part count
// above 16 (possible only in a damaged description) counts the 16 parts that exist.
int keyLength(const FsKeyDesc& key);

// Compares count bytes as unsigned values; the difference (first minus second) of the
// first pair that differs, 0 when all are equal or count is 0.
int byteCompare(const void* first, const void* second, std::size_t count);

// Service codes.
inline constexpr std::uint16_t FS_SETUP = 17;
inline constexpr std::uint16_t FS_QUIT = 18;
inline constexpr std::uint16_t FS_COMMIT = 19;
inline constexpr std::uint16_t FS_ROLL = 20;
inline constexpr std::uint16_t FS_MSGTEXT = 21;
inline constexpr std::uint16_t FS_INQUIRE = 22;
inline constexpr std::uint16_t FS_PREPARE = 23;
inline constexpr std::uint16_t FS_ACCESS = 33;
inline constexpr std::uint16_t FS_INFO = 34;
inline constexpr std::uint16_t FS_CREATE = 35;
inline constexpr std::uint16_t FS_CLEAR = 37;
inline constexpr std::uint16_t FS_ATTACH = 38;
inline constexpr std::uint16_t FS_DETACH = 39;
inline constexpr std::uint16_t FS_REMOVE = 42;
inline constexpr std::uint16_t FS_READ = 49;
inline constexpr std::uint16_t FS_WRITE = 50;
inline constexpr std::uint16_t FS_DELETE = 51;
inline constexpr std::uint16_t FS_UNLOCK = 52;

// Record modes: the low 12 bits of a mode.
inline constexpr std::uint16_t FS_MODEMASK = 0x0FFF;
inline constexpr std::uint16_t FS_EQ = 0;      // the record with this key
inline constexpr std::uint16_t FS_NEXT = 1;
inline constexpr std::uint16_t FS_GE = 2;      // first key greater or equal
inline constexpr std::uint16_t FS_GT = 3;
inline constexpr std::uint16_t FS_RANGE = 4;   // delete every record from key to key2
inline constexpr std::uint16_t FS_SEL = 5;
inline constexpr std::uint16_t FS_CURR = 6;    // the current record
inline constexpr std::uint16_t FS_INSERT = 7;
inline constexpr std::uint16_t FS_FORCE = 8;   // insert or overwrite
inline constexpr std::uint16_t FS_LE = 9;      // native ISAM driver only
inline constexpr std::uint16_t FS_LT = 10;     // native ISAM driver only
inline constexpr std::uint16_t FS_PREV = 11;
// Flags added to a mode.
inline constexpr std::uint16_t FS_LOCK = 0x1000;     // lock the record
inline constexpr std::uint16_t FS_ADDLOCK = 0x4000;  // Btrieve reads: add-mode lock
inline constexpr std::uint16_t FS_SEQLOAD = 0x8000;  // write hint: records come in key order

// Attach bits.
inline constexpr std::uint16_t FS_RDACCESS = 0x01;
inline constexpr std::uint16_t FS_WRACCESS = 0x02;
inline constexpr std::uint16_t FS_RDSHARE = 0x10;
inline constexpr std::uint16_t FS_WRSHARE = 0x20;
inline constexpr std::uint16_t FS_OPTIMISE = 0x100;  // keep open after FS_DETACH

// File types (FsFileInfo::fileType).
inline constexpr std::uint8_t FS_INDEXED = 0;
inline constexpr std::uint8_t FS_TEXTSEQ = 1;
inline constexpr std::uint8_t FS_BINSEQ = 2;
inline constexpr std::uint8_t FS_RELATIVE = 3;
inline constexpr std::uint8_t FS_HASHED = 4;
inline constexpr std::uint8_t FS_NULLSEQ = 5;      // C-Library driver only
inline constexpr std::uint8_t FS_TEMPORARY = 0x10; // removed when detached

// Inquiry items. Items 0 to 12 have fixed answers per driver; these are the ones the
// system asks for by name. Item 13 is served by the network driver only.
inline constexpr std::uint16_t FS_INQ_VERSION = 2;      // major*100+minor
inline constexpr std::uint16_t FS_INQ_EXTENSION = 10;   // 1 when names keep an extension
inline constexpr std::uint16_t FS_INQ_DEFEXT = 11;      // default extension with its dot
inline constexpr std::uint16_t FS_INQ_DISCONNECT = 13;  // close the idle server connection

// Result codes. Numbers from 10000 to 10099 that are not listed have no name.
inline constexpr FsCode FS_EENDOFFILE = 10000;
inline constexpr FsCode FS_EFILEABSENT = 10001;
inline constexpr FsCode FS_EFILEEXISTS = 10002;
inline constexpr FsCode FS_EMAXATTACH = 10003;
inline constexpr FsCode FS_EPERMISSION = 10004;
inline constexpr FsCode FS_EARGUMENT = 10005;
inline constexpr FsCode FS_EUNATTACHED = 10006;
inline constexpr FsCode FS_EMEMORY = 10007;
inline constexpr FsCode FS_EFILESPACE = 10008;
inline constexpr FsCode FS_EINTERRUPT = 10009;
inline constexpr FsCode FS_EBADFILE = 10010;
inline constexpr FsCode FS_EBADINDEX = 10011;
inline constexpr FsCode FS_ENOTFOUND = 10012;
inline constexpr FsCode FS_EDUPLICATE = 10013;
inline constexpr FsCode FS_ELOCKED = 10014;
inline constexpr FsCode FS_EBADKEY = 10015;
inline constexpr FsCode FS_ERECSIZE = 10016;
inline constexpr FsCode FS_EBUFSIZE = 10017;
inline constexpr FsCode FS_EPRIMEKEY = 10018;
inline constexpr FsCode FS_EKEYDESCRIP = 10019;
inline constexpr FsCode FS_ECURRENCY = 10020;
inline constexpr FsCode FS_EBADMODE = 10021;
inline constexpr FsCode FS_ECONNECT = 10022;
inline constexpr FsCode FS_EALLOCATE = 10023;
inline constexpr FsCode FS_EDEALLOCATE = 10024;
inline constexpr FsCode FS_EOPEN = 10025;
inline constexpr FsCode FS_ECLOSE = 10026;
inline constexpr FsCode FS_EREAD = 10028;
inline constexpr FsCode FS_EWRITE = 10029;
inline constexpr FsCode FS_EDELETE = 10030;
inline constexpr FsCode FS_EFILETYPE = 10031;
inline constexpr FsCode FS_ETRANSACT = 10040;
inline constexpr FsCode FS_EDEADLOCK = 10041;
inline constexpr FsCode FS_ETRANEXISTS = 10042;
inline constexpr FsCode FS_ETWOPHASE = 10043;
inline constexpr FsCode FS_ELOGGING = 10044;
inline constexpr FsCode FS_ESIGNALS = 10045;
inline constexpr FsCode FS_ENETWORK = 10050;
inline constexpr FsCode FS_ETIMEOUT = 10051;
inline constexpr FsCode FS_ESTARTED = 10090;
inline constexpr FsCode FS_ESTOPPED = 10091;
inline constexpr FsCode FS_EBROKEN = 10092;
inline constexpr FsCode FS_EMAXUSERS = 10095;
inline constexpr FsCode FS_ENODRIVER = 10096;
inline constexpr FsCode FS_EIMPLEMENT = 10097;
inline constexpr FsCode FS_EOBSOLETE = 10098;
inline constexpr FsCode FS_EUNEXPECTED = 10099;
