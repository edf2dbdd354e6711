// Files of the stand-in's two earlier layouts, read so that they can be carried over into
// the present store.
//
// "ZQBTRV01": a 4096-byte header (magic, generation, next record serial, number of slots,
// length of the descriptions, a byte telling whether the journal holds before-images, then
// the file and key descriptions at offset 32), then one slot per record of 8 + the longest
// record bytes (used flag, spare, u16 length, u32 serial, the record). "ZQBTRV02": the same
// header; records of variable length in chains of slots of 12 + max(record length, 116)
// bytes (kind 1 first / 2 later / 0 free, spare, u16 length, u32 serial, u32 next slot + 1,
// the piece). A record's position is its slot number + 1.
//
// A transaction of those layouts kept the records it changed as they were in a journal
// beside the file (its name with ".zqj"): "ZQBTRVJ2" (entries as long as their images) or
// "ZQBTRVJ1" (each entry as long as the longest record). The entries of a transaction that
// did not commit are rolled back here, in memory only: the file itself is never written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelmar {

struct LegacyRecord {
    uint32_t position;  // slot + 1
    uint32_t serial;
    std::string data;
};

struct LegacyFile {
    std::string spec;  // the file and key descriptions as CREATE gave them
    std::vector<LegacyRecord> records;  // in slot order
    // A transaction of a process that still runs holds entries of the journal.
    bool liveTransaction = false;
};

// Whether the first bytes of a file are the magic of an earlier layout.
bool isLegacyMagic(const char* head, size_t length);

// Reads the file open as `fd` (its journal is `path` + ".zqj"); 0 or a record manager
// status (30 when the file is not one of the earlier layouts or is damaged, a record of a
// length the file does not take among them; 2 when it cannot be read). `check` answers 0
// when the descriptions are usable. Serials come out unique: a damaged file's are numbered
// afresh in their order.
using SpecCheck = int16_t (*)(const std::string& spec);
int16_t readLegacyFile(int fd, const std::string& path, SpecCheck check, LegacyFile* out);

// The journal's name for a file of an earlier layout.
std::string legacyJournalPath(const std::string& path);

}  // namespace qelmar
