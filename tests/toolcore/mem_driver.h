// An in-memory driver of indexed files for the tool core's tests.
//
// memdrv::install() puts it into the driver-table row of "ZOR-ISAM" (from the next
// fsiInit on). Files live in memdrv::files by the name the driver was given; records are
// kept in primary-key order (unsigned bytes of the first part's length). It serves set-up,
// the inquiries, describe, create, attach, read (FS_GE, FS_NEXT), write (FS_INSERT,
// FS_FORCE), delete (FS_EQ), detach, remove, commit and rollback, and counts what it was
// asked.
// Failures can be injected; a failing call pushes `extraErrors` records of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "srcfs/fsi.h"

namespace memdrv {

struct File {
    FsFileInfo info{};
    std::vector<FsKeyDesc> keys;
    std::vector<std::string> keyNames;
    std::map<std::string, std::string> records;  // primary key -> record
    bool created = false;                        // made through FS_CREATE
    int keyLen() const { return keys.empty() ? 0 : keys[0].parts[0].length; }
};

struct Settings {
    std::uint16_t setupCode = 0;       // FS_SETUP answers this
    std::uint16_t inquireCode = 0;     // FS_INQUIRE answers this
    std::uint16_t usesExtension = 1;
    std::string defaultExt = ".zor";
    int attachKeyCount = -1;           // key count FS_ATTACH reports; -1: the file's own
    int failReadAt = 0;                // the nth FS_READ (counted from 1) fails ...
    std::uint16_t failReadCode = FS_EREAD;
    int failWriteAt = 0;               // the nth FS_WRITE fails with FS_EWRITE
    std::uint16_t failAttachCode = 0;  // FS_ATTACH fails with this
    std::uint16_t failCreatedAttachCode = 0;  // ... and the attach of a file it created
    std::uint16_t failDeleteCode = 0;  // and so on for these services
    std::uint16_t failCommitCode = 0;
    std::uint16_t failRollCode = 0;
    std::uint16_t failDetachCode = 0;
    int extraErrors = 0;               // own error records pushed by a failing call
    // Like a driver over the network: record services read the key's whole length (every
    // part, as the file service passes it) from the caller's buffer, and reads fill it.
    bool wholeKey = false;
};

struct Counters {
    int setups = 0, inquiries = 0, creates = 0, attaches = 0, detaches = 0;
    int reads = 0, writes = 0, deletes = 0, commits = 0, rolls = 0, removes = 0;
    std::vector<std::uint16_t> writeModes;
    std::vector<std::uint16_t> attachBits;
};

extern std::map<std::string, File> files;
extern Settings settings;
extern Counters counters;

void install();
void reset();

// A file of one key of keyLen bytes (one part at offset 0) and maxRecLen, with records.
File& addFile(const std::string& name, int keyLen, int maxRecLen,
              const std::vector<std::string>& records, std::uint8_t fileType = FS_INDEXED);

}  // namespace memdrv
