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
    if ((w.rc = seqOpen(f, path.c_str(), "rb")) != 0) return w;
    for (int guard = 0; guard < 10000; ++guard) {
        SeqHeader h;
        w.rc = seqReadHeader(f, h);
        if (w.rc == kSeqEndOfFile) {
            w.rc = 0;
            return w;
        }
        if (w.rc != 0) return w;
        ++w.sections;
        w.names.push_back(h.name);
        if (skip) {
            if ((w.rc = seqSkipSection(f, h)) != 0) return w;
            w.records += h.count;
            continue;
        }
        for (int i = 0; f.format == kSeqFormatCurrent && i < h.keyCount; ++i) {
            OwnedKeyDesc key;
            if ((w.rc = seqReadKeyDef(f, key)) != 0) return w;
        }
        while ((w.rc = seqReadRecord(f, h.maxRecLen)) == 0) ++w.records;
        if (w.rc != kSeqEndOfSection) return w;
    }
    ADD_FAILURE() << "reader did not come to an end";
    return w;
}
