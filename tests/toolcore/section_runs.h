// Export and import runs as the programs make them, for the tool core's tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "toolcore/export_import.h"

// Exports one database file as dranit does: the export's result, or -99 when the file
// cannot be described or attached.
inline int exportNamed(SeqFile& f, DbFile& d, ToolOptions& o, SeqHeader& h, const char* name,
                       const char* start, const char* end, SectionFate* fate = nullptr) {
    EXPECT_EQ(dbSetPrefix(d, ""), 0);
    EXPECT_EQ(dbSetName(d, name), 0);
    d.startKey = start;
    d.endKey = end;
    if (dbCheckIndexed(d) != 0 || dbOpen(d, FS_RDACCESS | FS_RDSHARE) != 0) return -99;
    const int rc = exportFile(f, d, o, h, fate);
    dbClose(d, 0);
    return rc;
}

// Imports every section of the archive into folder prefix; each import's result, up to
// the first failure.
inline std::vector<int> importEvery(SeqFile& f, DbFile& d, ToolOptions& o, const char* prefix) {
    std::vector<int> results;
    EXPECT_EQ(dbSetPrefix(d, prefix), 0);
    EXPECT_EQ(seqSeek(f, 0), 0);
    for (int guard = 0; guard < 100; ++guard) {
        SeqHeader h;
        h.offset = -1;
        const int rc = importFile(f, h, o, d);
        if (rc < 0 && f.lastError == kSeqEndOfFile) return results;
        results.push_back(rc);
        if (rc < 0) return results;
    }
    ADD_FAILURE() << "import did not come to an end";
    return results;
}
