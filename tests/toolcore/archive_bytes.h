// Archive bytes for the tool core's tests: hex helpers, the cust.zor fixture in both
// layouts, and a reader that walks a whole archive.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolcore/seq_file.h"

// Bytes from hex pairs separated by blanks, e.g. hex("00 1D").
inline std::string hex(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') { ++p; continue; }
        out += char(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}
inline std::string zeros(int n) { return std::string(std::size_t(n), '\0'); }
// An unsigned number as `bytes` bytes, most significant first, as archives store numbers.
inline std::string bigEndian(unsigned value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xFF);
    return out;
}
// A record as archives store it: its length in two bytes, then its bytes.
inline std::string sized(const std::string& bytes) {
    return bigEndian(unsigned(bytes.size()), 2) + bytes;
}

// A section in the current layout of a file with one key of keyLen bytes at offset 0,
// built from the format: header, key definition, records, section end. `at` is the
// section's offset in the archive and is moved to its end.
inline std::string oneKeySection(const std::string& name, int maxRecLen, int keyLen,
                                 const std::vector<std::string>& records, unsigned& at) {
    std::string data;
    for (const auto& r : records) data += sized(r);
    const std::string keyDef = sized(hex("00 01") + bigEndian(unsigned(keyLen), 2) + zeros(2));
    const unsigned headerSize = 2 + unsigned(name.size()) + 25;
    at += headerSize + unsigned(keyDef.size() + data.size()) + 2;
    return sized(name + bigEndian(unsigned(maxRecLen), 2) + bigEndian(unsigned(keyLen), 2) +
                 hex("01") + bigEndian(at, 4) + bigEndian(unsigned(records.size()), 4) +
                 zeros(12)) +
           keyDef + data + hex("00 00");
}
// The same section in the old long layout: the name keeps its extension.
inline std::string oldSection(const std::string& name, int maxRecLen, int keyLen,
                              const std::vector<std::string>& records) {
    std::string data;
    for (const auto& r : records) data += sized(r);
    return sized(name + char(keyLen) + bigEndian(unsigned(maxRecLen), 2) + zeros(1)) + data +
           hex("00 00");
}

// The two data records of the fixture file cust.zor (key length 4, records of 12 bytes).
const std::string kRecords = hex("00 0C") + "A001hello!!!" + hex("00 0C") + "B002world???";

// cust.zor in the current layout, patched: 71 bytes.
const std::string kCurrent = hex("00 1D") + "cust" + hex("00 0C 00 04 01") +
                             hex("00 00 00 45 00 00 00 02") + zeros(12) +
                             hex("00 06 00 01 00 04 00 00") + kRecords + hex("00 00") +
                             hex("00 00");
// The same file in the old long layout: 46 bytes, nothing patched.
const std::string kOldLong = hex("00 0C") + "cust.zor" + hex("04 00 0C 00") + kRecords +
                             hex("00 00") + hex("00 00");

// A section of oneKeySection as its writer leaves it until the section is finished: its
// end offset and count are not stored yet.
inline std::string withoutFigures(std::string section) {
    const std::size_t nameLength = std::size_t(std::uint8_t(section[1])) - 25;
    section.replace(2 + nameLength + 5, 8, zeros(8));
    return section;
}

// An archive that ends early, as a killed writer leaves it (or a copy still under way):
// `whole` (sections without the final terminator) followed by what was written of one
// more section. The whole sections a reader lists are those of `whole`, none for the
// single byte. The last section of `whole` stores its end offset and count (only behind
// such a section is an unfinished one told from damage).
struct UnfinishedArchive {
    const char* what;
    std::string bytes;
    bool keepsWhole;  // lists the sections of `whole`
};
inline std::vector<UnfinishedArchive> unfinishedArchives(const std::string& whole) {
    unsigned at = unsigned(whole.size());
    const std::string next =
        withoutFigures(oneKeySection("next", 40, 6, {"K00001 one", "K00002 two"}, at));
    // A record of 600 bytes in a section that says records are at most 10 long: a reader
    // keeps 10 bytes and reads the rest through.
    at = unsigned(whole.size());
    const std::string longer =
        withoutFigures(oneKeySection("longer", 10, 6, {"K00003" + std::string(594, 'x')}, at));
    return {
        {"no final terminator", whole, true},
        {"a record cut short", whole + next.substr(0, next.size() - 8), true},
        {"a single byte", hex("00"), false},
        {"a cut inside a dropped tail", whole + longer.substr(0, longer.size() - 300), true},
        {"a cut current section", whole + next.substr(0, 10), true},
    };
}

struct Walk {
    int rc = 0;
    int sections = 0;
    int records = 0;
    std::vector<std::string> names;
};

// Reads a whole archive: with skip, header by header as the table of contents does;
// without, every key definition and record as import does.
inline Walk walkArchive(const std::string& path, bool skip) {
    Walk w;
    SeqFile f;
    if ((w.rc = seqOpen(f, path.c_str(), "rb").code()) != 0) return w;
    for (int guard = 0; guard < 10000; ++guard) {
        SeqHeader h;
        w.rc = seqReadHeader(f, h).code();
        if (w.rc == kSeqEndOfFile) {
            w.rc = 0;
            return w;
        }
        if (w.rc != 0) return w;
        ++w.sections;
        w.names.push_back(h.name);
        if (skip) {
            if ((w.rc = seqSkipSection(f, h).code()) != 0) return w;
            w.records += h.count;
            continue;
        }
        for (int i = 0; f.format == kSeqFormatCurrent && i < h.keyCount; ++i) {
            OwnedKeyDesc key;
            if ((w.rc = seqReadKeyDef(f, key).code()) != 0) return w;
        }
        while ((w.rc = seqReadRecord(f, h.maxRecLen).code()) == 0) ++w.records;
        if (w.rc != kSeqEndOfSection) return w;
    }
    ADD_FAILURE() << "reader did not come to an end";
    return w;
}
