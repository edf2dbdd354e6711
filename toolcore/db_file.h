// The driver list and the database file: how every program reaches database files
// through the file service interface (srcfs/fsi.h).
//
// A DriverList holds the file types (drivers) one thread has set up. The thread gets the
// DriverEntry of a type name from it, connects it once (set-up, then the two inquiries:
// whether names carry an extension, and the default extension), and frees the list at the
// end, which also ends the thread's use of the file service interface (FS_QUIT).
//
// A DbFile is one database file opened through a connected entry. It builds the path
// (prefix + name, the default extension added when the name has none), describes the file
// and refuses files that are not indexed, attaches it (creating it when asked), reads,
// writes and deletes records, commits or rolls back and detaches it. Every failing file
// service call leaves its code in `error` and up to three joined texts of the file
// service's error chain in `errorText`; those texts are the reason part of the messages.
//
// Results: 0 (or a length) for success, -1 for failure. Unless said otherwise a -1 has
// queued its message (toolcore/messages.h); dbOpen and dbRead queue nothing, because their
// callers word the message.
#pragma once

#include <cstdint>
#include <forward_list>
#include <functional>
#include <vector>

#include "srcfs/fs_types.h"
#include "toolcore/grow_buffer.h"
#include "toolcore/seq_file.h"

inline constexpr int kTypeNameSize = 20;    // a type name holds at most 19 characters
inline constexpr int kDefaultExtSize = 38;
inline constexpr int kErrorTextSize = 250;
inline constexpr const char* kDefaultFileType = "ZOR-ISAM";
// The longest key a description gives (16 parts of 255 bytes), and a NUL.
inline constexpr int kDbKeySize = kFsMaxParts * 255 + 1;

// The tool core's own attach bit: create the file when it is absent. Never passed on.
inline constexpr std::uint16_t kDbCreateIfAbsent = 0x8000;

// One file type of a driver list.
struct DriverEntry {
    FsRequest request{};               // driver spec is typeName; buffer/key set per call
    int connected = 0;                 // 1 after driverConnect succeeded
    std::uint16_t nameLen = 0;         // length of the path last built into the buffer
    std::uint16_t usesExtension = 1;   // inquiry FS_INQ_EXTENSION
    char typeName[kTypeNameSize] = {};
    char defaultExt[kDefaultExtSize] = {};  // inquiry FS_INQ_DEFEXT, e.g. ".zor"

    DriverEntry() = default;
    DriverEntry(const DriverEntry&) = delete;
    DriverEntry& operator=(const DriverEntry&) = delete;
};

// The file types one thread has set up; newest first. Entries keep their address.
struct DriverList {
    std::forward_list<DriverEntry> entries;
};

// Empties the list and starts the thread's use of the file service interface.
void driverListInit(DriverList& list);
// The entry of type name t (null: the setting FSIDEFAULT, else "ZOR-ISAM"), made when the
// list has none; names are compared exactly. Null when memory runs out, or when the name
// is too long for a type name ("No driver for file type %s.").
DriverEntry* driverListGet(DriverList& list, const char* t);
// Frees every entry and ends the thread's use of the file service interface.
void driverListFree(DriverList& list);

void driverInit(DriverEntry& entry, const char* t);
// Set-up and the two inquiries, once: 0, or -1 with a message queued.
[[nodiscard]] int driverConnect(DriverEntry& entry);
int driverSetup(DriverEntry& entry);
int driverInquire(DriverEntry& entry, std::uint16_t item, void* result);

// One database file.
struct DbFile {
    DriverEntry* driver = nullptr;          // bound entry, not owned
    FsKeyDesc* keys[kFsMaxKeys] = {};       // the driver's descriptions, or the owned ones
    FsFileInfo info{};
    std::uint16_t error = 0;                // the last failing call's file service code
    char errorText[kErrorTextSize] = {};    // its joined texts
    std::uint16_t fsHandle = kFsNoHandle;
    std::uint16_t keyLen = 0;               // key bytes every record call reads and fills
                                            // in `key` (all parts); 0 while detached
    FsKeyDesc primary{};                    // where the attached file's key lies in a record
    char key[kDbKeySize] = {};              // the key of each record call, apart from the
                                            // record: what a read found, what a write or
                                            // delete names
    std::uint16_t readMode = FS_EQ;
    std::uint16_t writeMode = FS_EQ;
    int keysOwned = 0;                      // 1 while ownedKeys fills keys[0..n)
    std::vector<OwnedKeyDesc> ownedKeys;    // descriptions built by the tool core
    GrowBuffer name;                        // the file name as the caller gave it
    GrowBuffer prefix;                      // a folder put in front of it (ends in '/')
    GrowBuffer path;                        // what the file service interface is given
    const char* startKey = nullptr;         // key range for export; not owned
    const char* endKey = nullptr;

    DbFile() = default;
    DbFile(const DbFile&) = delete;
    DbFile& operator=(const DbFile&) = delete;
};

void dbInit(DbFile& d);
void dbSetDriver(DbFile& d, DriverEntry* entry);
[[nodiscard]] int dbSetPrefix(DbFile& d, const char* folder);  // 0, or -1 when memory runs out
[[nodiscard]] int dbSetName(DbFile& d, const char* name);      // 0, or -1 when memory runs out
// path := prefix + name; the extension rule looks at the last path component only:
// a name without '.' gets the driver's default extension (or, for a driver whose names
// carry no extension, a name is cut at its first '.'). 0, or -1 without a message.
[[nodiscard]] int dbBuildPath(DbFile& d);
int dbInfo(DbFile& d);
int dbCheckIndexed(DbFile& d);
// Creates the file from info and keys; the file service code.
std::uint16_t dbCreate(DbFile& d);
// Attaches with the attach bits f (kDbCreateIfAbsent: create an absent file first; a file
// created here that then cannot be attached is removed again). With FS_WRACCESS the write
// mode becomes FS_FORCE, or FS_INSERT for a file just created.
[[nodiscard]] int dbOpen(DbFile& d, std::uint16_t f);
// Reads with readMode into b of size n: the record length, or -1. The key is read from and
// filled in `key` (for FS_GE and FS_EQ the caller puts the search key there first): the
// record comes as the file holds it, wherever its key lies.
[[nodiscard]] int dbRead(DbFile& d, char* b, std::int32_t n);

// How a key-range scan ended.
enum class DbScanEnd {
    Finished,         // past the end key, at the end of the file, or nothing from the start on
    Stopped,          // the record function asked to stop
    FirstReadFailed,  // the first read failed: no record was handed on
    ReadFailed,       // a later read failed
};
// Hands the records of the attached file d to onRecord in primary-key order, from the
// first whose key is at least startKey to the last whose key is not above endKey (a null
// key leaves that end of the range open). Every record is read into buffer with the size
// `size`, its key into d.key; onRecord gets its length and returns false to stop the scan
// after it. The search key is the start key padded with zero bytes. A record lies past
// the end when its key compares above endKey padded with 0xFF bytes, as unsigned bytes:
// every key that begins with endKey is in the range. A failed read queues "Error reading
// %s; %s." with the file's name and the reason. The caller refuses a start or end key
// longer than the key first, with its own message.
[[nodiscard]] DbScanEnd dbScanRange(DbFile& d, char* buffer, std::int32_t size,
                                    const char* startKey, const char* endKey,
                                    const std::function<bool(int length)>& onRecord);
// Writes the record b of length n with writeMode; its key, taken from the record where the
// file's key lies, goes in `key`.
[[nodiscard]] int dbWrite(DbFile& d, char* b, std::int32_t n);
// Deletes the record whose key the record b of length n holds; an absent record counts as
// deleted.
[[nodiscard]] int dbDelete(DbFile& d, char* b, std::int32_t n);
[[nodiscard]] int dbCommit(DbFile& d);
[[nodiscard]] int dbRollback(DbFile& d);
// Commits (r 0) or rolls back (r 1) a file with transactions, detaches it, and releases
// the key descriptions the DbFile owns.
int dbClose(DbFile& d, int r);
void dbFree(DbFile& d);

// Reads up to three records of the error pseudo-file into `text` for a failing `code`:
// "m1", "m1.\n[m2]" or "m1.\n[m2; m3]"; a record without a text is left out. The number
// of texts joined, 0 to 3.
int collectFsErrors(std::uint16_t code, char (&text)[kErrorTextSize]);
