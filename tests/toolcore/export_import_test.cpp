/*
 * Round-trip tests that export files of the in-memory driver into a sequential archive and import
 * them back. The fixture connects the default driver, binds it to one DbFile and opens out.seq in
 * the test root for writing in the current layout. exportOne appends one section and records its
 * fate; importAll restores every section under a prefix and returns one result per section, a
 * record count or -1. Archives are compared byte for byte with archive_bytes.h, walked with
 * walkArchive, or built by hand with currentHeader and record. ToolProgressHook logs each progress
 * call and raises the cancel flag at cancelAt.
 */
#include "toolcore/export_import.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive_bytes.h"
#include "mem_driver.h"
#include "section_runs.h"
#include "test_env.h"
#include "toolcore/messages.h"

namespace {

// What the progress hook saw; it sets the cancel bit when the count reaches cancelAt.
std::vector<std::pair<int, std::string>> progress;
// 0 means never cancel. SetUp resets it, so within one test it keeps the last value set.
int cancelAt = 0;

// Pops every queued message in order, leaving the queue empty.
std::vector<std::string> drainMessages() {
    std::vector<std::string> texts;
    while (auto text = popMessage()) texts.push_back(*text);
    return texts;
}

using Records = std::map<std::string, std::string>;

// Key -> record for records whose key is the first keyLen bytes.
Records keyed(const std::vector<std::string>& records, std::size_t keyLen) {
    // A later record with the same key replaces an earlier one, as a keyed file holds them.
    Records out;
    for (const auto& r : records) out[r.substr(0, keyLen)] = r;
    return out;
}

// A current-layout header record (name, maxRecLen, fixedRecLen, keyCount; not patched).
std::string currentHeader(const std::string& name, int maxRecLen, int fixedRecLen,
                          int keyCount) {
    // Two-byte big-endian lengths and a one-byte key count, then 20 zero bytes where the end
    // offset, the count and the 12 zero bytes go, as an unpatched section leaves them. The body is
    // the name plus 25 bytes, as in oneKeySection.
    std::string trailer = {char(maxRecLen >> 8), char(maxRecLen), char(fixedRecLen >> 8),
                           char(fixedRecLen), char(keyCount)};
    std::string body = name + trailer + zeros(20);
    return std::string{char(body.size() >> 8), char(body.size())} + body;
}
// Same bytes as sized(): a two-byte big-endian length, then the bytes.
std::string record(const std::string& bytes) {
    return std::string{char(bytes.size() >> 8), char(bytes.size())} + bytes;
}
const std::string kOneKey4 = hex("00 06 00 01 00 04 00 00");  // one part of 4 bytes at 0

class ExportImport : public ::testing::Test {
protected:
    // Builds the list after memdrv is installed, binds the connected default entry to d, then
    // opens a fresh archive with w+b, which truncates any earlier one, and sets the current
    // layout.
    void SetUp() override {
        progress.clear();
        cancelAt = 0;
        memdrv::reset();
        memdrv::install();
        driverListInit(list);
        entry = driverListGet(list, nullptr);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(driverConnect(*entry), 0);
        dbInit(d);
        dbSetDriver(d, entry);
        path = testenv::root() + "/out.seq";
        ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
        f.format = kSeqFormatCurrent;
    }
    // The archive goes first, then d, then the list whose entry d points to.
    void TearDown() override {
        seqFree(f);
        dbFree(d);
        driverListFree(list);
    }

    // start and end bound the exported key range, and null leaves that side open. header and fate
    // are left describing this section.
    int exportOne(const char* name, const char* start = nullptr, const char* end = nullptr) {
        return exportNamed(f, d, options, header, name, start, end, &fate);
    }
    std::vector<int> importAll(const char* prefix) { return importEvery(f, d, options, prefix); }

    // Flushes first so the file on disk holds everything written so far.
    std::string bytes() {
        std::fflush(f.stream);
        return testenv::readFile(path);
    }

    // Writes the given bytes as the archive and reopens it with r+b, so the next import reads them
    // from the start.
    void useArchive(const std::string& content) {
        ASSERT_TRUE(testenv::writeFile(path, content));
        ASSERT_EQ(seqOpen(f, path.c_str(), "r+b").code(), 0);
    }

    DriverList list;
    DriverEntry* entry = nullptr;
    DbFile d;
    SeqFile f;
    SeqHeader header;
    SectionFate fate = SectionFate::Untouched;  // of the last exportOne
    ToolOptions options;
    std::string path;
};

const std::vector<std::string> kCust = {"A001hello!!!", "B002world???"};

}  // namespace

// Logs the count and key text. Once the count reaches cancelAt, if it is set, kToolCancel is ORed
// into the atomic flags so the running export or import sees it.
int ToolProgressHook(int event, ToolOptions* options, std::int32_t count, const char* keyText) {
    progress.emplace_back(count, keyText);
    if (cancelAt != 0 && count >= cancelAt) options->flags.fetch_or(kToolCancel);
    return event - 1;
}

// Both layouts must give exactly the fixture bytes. The current one is also patched with the count
// and the end offset 69, which is the 71 bytes less the 2-byte file terminator.
TEST_F(ExportImport, SectionsHaveTheBytesOfEachLayout) {
    memdrv::addFile("cust.zor", 4, 12, kCust);
    ASSERT_EQ(exportOne("cust.zor"), 0);
    EXPECT_EQ(bytes(), kCurrent);
    EXPECT_EQ(header.count, 2);
    EXPECT_EQ(header.endOffset, 69);
    EXPECT_STREQ(header.name, "cust");

    // w+b truncates the archive, so the old-layout bytes are compared on their own.
    ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
    f.format = kSeqFormatOld;
    ASSERT_EQ(exportOne("cust.zor"), 0);
    EXPECT_EQ(bytes(), kOldLong);
    EXPECT_TRUE(drainMessages().empty());
}

TEST_F(ExportImport, RecordsLongerThanTheDriversMaximumAreCarriedWhole) {
    // The driver says 12 bytes but holds a record of 20: the header is raised to it.
    const std::vector<std::string> records = {"A001hello!!!", "B002 twenty bytes...", "C003"};
    // The second record is 4 + 16 = 20 bytes, so in each layout the section's maxRecLen becomes 20
    // rather than the driver's 12, and import restores all three records.
    for (int format : {kSeqFormatCurrent, kSeqFormatOld}) {
        SCOPED_TRACE(format);
        memdrv::reset();
        memdrv::addFile("cust.zor", 4, 12, records);
        ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
        f.format = format;
        ASSERT_EQ(exportOne("cust.zor"), 0);
        EXPECT_EQ(header.maxRecLen, 20);
        unsigned at = 0;
        EXPECT_EQ(bytes(), (format == kSeqFormatOld ? oldSection("cust.zor", 20, 4, records)
                                                    : oneKeySection("cust", 20, 4, records, at)) +
                               hex("00 00"));
        EXPECT_EQ(importAll("copy/"), std::vector<int>{3});
        EXPECT_EQ(memdrv::files["copy/cust.zor"].records, keyed(records, 4));
    }

    // A record that fills the largest buffer a read can ask for may have been cut: the
    // section cannot be whole and is dropped.
    memdrv::reset();
    // The second record is 4 + 65531 = 65535 bytes, over the 65534 the message names. The read
    // fails, the section is dropped, and only the file terminator stays.
    memdrv::addFile("huge.zor", 4, 0, {"A001", "B002" + std::string(65531, 'x'), "C003"});
    ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
    f.format = kSeqFormatCurrent;
    EXPECT_EQ(exportOne("huge"), -1);
    EXPECT_EQ(fate, SectionFate::Dropped);
    EXPECT_EQ(drainMessages(),
              (std::vector<std::string>{
                  "Error reading huge; Record too long (max = 65534 bytes).",
                  "Section huge dropped from " + path + "; not all of its records could be read."}));
    EXPECT_EQ(bytes(), hex("00 00"));
    EXPECT_TRUE(drainMessages().empty());
}

// Each case exports a key range, imports it into its own folder and expects exactly the records in
// range, with maxRecLen 8 kept. Worked case: "AB".."A" becomes AB..A FF, which excludes AA and A0
// and keeps only A\xFF.
TEST_F(ExportImport, KeyRangesRoundTrip) {
    // Two-byte keys, records of different lengths.
    const std::vector<std::string> all = {"@Zx", "A0xxxxxx", "AA", "A\xFFyy", "B0z", "C1zzzz"};
    struct Case {
        const char* start;
        const char* end;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, nullptr, all},
        {"A", "A", {"A0xxxxxx", "AA", "A\xFFyy"}},  // start padded with 00, end with FF
        {"A1", nullptr, {"AA", "A\xFFyy", "B0z", "C1zzzz"}},
        {nullptr, "B0", {"@Zx", "A0xxxxxx", "AA", "A\xFFyy", "B0z"}},
        {"", "", all},
        {"C2", nullptr, {}},
        {"AB", "A", {"A\xFFyy"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        memdrv::reset();
        memdrv::addFile("keys.zor", 2, 8, all);
        ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
        ASSERT_EQ(exportOne("keys", c.start, c.end), 0);
        EXPECT_EQ(header.count, int(c.expected.size()));

        // n is traced before it is incremented here, so case n restores into the folder copy<n>/.
        std::string folder = "copy" + std::to_string(n++) + "/";
        EXPECT_EQ(importAll(folder.c_str()), std::vector<int>{int(c.expected.size())});
        const memdrv::File& copy = memdrv::files[folder + "keys.zor"];
        EXPECT_EQ(copy.records, keyed(c.expected, 2));
        EXPECT_EQ(copy.info.maxRecLen, 8);
        for (std::uint16_t mode : memdrv::counters.writeModes) {
            EXPECT_EQ(mode, FS_INSERT | FS_SEQLOAD);  // a created file is filled by inserts
        }
    }
    EXPECT_TRUE(drainMessages().empty());
}

TEST_F(ExportImport, SeveralFilesAndKeysRoundTrip) {
    memdrv::File& multi = memdrv::addFile("multi.zor", 3, 40,
                                          {"K01first", "K02second record", "K03", "K04x"});
    multi.info.keyCount = 3;
    // byName has two parts and allows duplicates, its second part at offset 300, past the 40-byte
    // records. byTail is one part at offset 8. Import must bring back each field.
    FsKeyDesc byName{};
    byName.partCount = 2;
    byName.dupes = 1;
    byName.parts[0] = FsKeyPart{FS_CHARACTER, 5, 3};
    byName.parts[1] = FsKeyPart{1, 2, 300};
    FsKeyDesc byTail{};
    byTail.partCount = 1;
    byTail.parts[0] = FsKeyPart{FS_CHARACTER, 4, 8};
    multi.keys.push_back(byName);
    multi.keys.push_back(byTail);
    memdrv::addFile("cust.zor", 4, 12, kCust);

    ASSERT_EQ(exportOne("multi"), 0);
    ASSERT_EQ(exportOne("cust"), 0);
    std::string archive = bytes();
    EXPECT_EQ(archive.substr(archive.size() - 4), zeros(4));  // one section end, one file end
    // Walked header by header, the archive lists both sections and 4 + 2 records.
    Walk walk = walkArchive(path, true);
    EXPECT_EQ(walk.rc, 0);
    EXPECT_EQ(walk.names, (std::vector<std::string>{"multi", "cust"}));
    EXPECT_EQ(walk.records, 6);

    // The native driver reports one key when it attaches, another driver more keys than
    // the section has: the owned descriptions are released exactly either way.
    for (int attachKeys : {1, 5}) {
        memdrv::settings.attachKeyCount = attachKeys;
        std::string folder = "copy" + std::to_string(attachKeys) + "/";
        EXPECT_EQ(importAll(folder.c_str()), (std::vector<int>{4, 2}));
        const memdrv::File& copy = memdrv::files[folder + "multi.zor"];
        EXPECT_EQ(copy.records, multi.records);
        ASSERT_EQ(copy.keys.size(), 3u);
        EXPECT_EQ(copy.keys[1].partCount, 2);
        EXPECT_EQ(copy.keys[1].dupes, 1);
        EXPECT_EQ(copy.keys[1].parts[1].offset, 300);
        EXPECT_EQ(copy.keys[2].parts[0].offset, 8);
        EXPECT_EQ(memdrv::files[folder + "cust.zor"].records, keyed(kCust, 4));
        // keysOwned is 0 after each import, whatever key count the attach reported.
        EXPECT_EQ(d.keysOwned, 0);
    }
    EXPECT_EQ(drainMessages(), std::vector<std::string>{});
}

// Import into an existing file forces records over those with the same key and keeps the rest.
// Delete mode removes the archive's records, counts absent ones as deleted, and fails to open a
// file that does not exist.
TEST_F(ExportImport, UpdateAndDeleteModes) {
    memdrv::addFile("cust.zor", 4, 12, kCust);
    ASSERT_EQ(exportOne("cust"), 0);
    memdrv::files["cust.zor"].records = keyed({"A001old!!!!!", "C003kept...."}, 4);

    // Into an existing file: records are forced over the ones there.
    EXPECT_EQ(importAll(""), std::vector<int>{2});
    EXPECT_EQ(memdrv::files["cust.zor"].records,
              keyed({"A001hello!!!", "B002world???", "C003kept...."}, 4));
    // Each write carries FS_SEQLOAD, with FS_FORCE because the file exists. A created file gets
    // FS_INSERT instead.
    EXPECT_EQ(memdrv::counters.writeModes,
              (std::vector<std::uint16_t>{FS_FORCE | FS_SEQLOAD, FS_FORCE | FS_SEQLOAD}));

    options.flags = kToolDeleteMode;
    EXPECT_EQ(importAll(""), std::vector<int>{2});
    EXPECT_EQ(memdrv::files["cust.zor"].records, keyed({"C003kept...."}, 4));
    EXPECT_EQ(importAll(""), std::vector<int>{2});  // absent records count as deleted
    EXPECT_EQ(memdrv::counters.creates, 0);

    // Delete mode never creates a file.
    memdrv::files.clear();
    EXPECT_EQ(importAll(""), std::vector<int>{-1});
    EXPECT_EQ(drainMessages(),
              std::vector<std::string>{"Error opening cust; FS_EFILEABSENT: File does not exist."});
}

// The section exported from Cust.zor is restored as a/cust.zor by default and keeps its case only
// with kToolKeepCase.
TEST_F(ExportImport, SectionNamesAreLowerCasedUnlessKept) {
    memdrv::addFile("Cust.zor", 4, 12, kCust);
    ASSERT_EQ(exportOne("Cust"), 0);
    EXPECT_EQ(importAll("a/"), std::vector<int>{2});
    EXPECT_EQ(memdrv::files.count("a/cust.zor"), 1u);
    options.flags = kToolKeepCase;
    EXPECT_EQ(importAll("b/"), std::vector<int>{2});
    EXPECT_EQ(memdrv::files.count("b/Cust.zor"), 1u);
}

// With no maximum record length from the driver, the header stores 0x7FFF. A start key above every
// record gives an empty section whose end offset 0x29 = 41 is the header (2 + 4 + 25 = 31), the
// key definition (8) and the section end (2).
TEST_F(ExportImport, EmptyRangeAndNoMaximumRecordLength) {
    memdrv::addFile("cust.zor", 4, 0, kCust);
    ASSERT_EQ(exportOne("cust", "Z"), 0);
    EXPECT_EQ(header.count, 0);
    EXPECT_EQ(header.maxRecLen, 0x7FFF);
    EXPECT_EQ(bytes(), hex("00 1D") + "cust" + hex("7F FF 00 04 01 00 00 00 29") + zeros(16) +
                           kOneKey4 + hex("00 00 00 00"));
}

// A range key longer than the 4-byte key fails before anything is written, so the archive bytes
// stay as they were. The final walk finds only the accepted case's section, with 2 records.
TEST_F(ExportImport, KeysLongerThanTheKeyAreRefusedBeforeWriting) {
    memdrv::addFile("cust.zor", 4, 12, kCust);
    const std::string pad(26, ' ');
    struct Case {
        const char* start;
        const char* end;
        int result;
        std::vector<std::string> messages;
    } cases[] = {
        {"A001", "B002", 0, {}},
        {"A0012", nullptr, -1,
         {"Cannot use supplied start key value;" + pad + "Value is too long (KeyLen = 4)."}},
        {nullptr, "B0021", -1,
         {"Cannot use supplied end key value;" + pad + "Value is too long (KeyLen = 4)."}},
    };
    for (const auto& c : cases) {
        std::string before = bytes();
        EXPECT_EQ(exportOne("cust", c.start, c.end), c.result);
        EXPECT_EQ(drainMessages(), c.messages);
        if (c.result != 0) {
            EXPECT_EQ(bytes(), before);
        }
    }
    EXPECT_EQ(walkArchive(path, false).records, 2);
}

// The file service reads and fills the key's whole length, every part of it, in the key
// buffer, apart from the record: neither is sized from the other (a file's key may be
// longer than the section's when a section is restored over it).
TEST_F(ExportImport, KeysOfThreePartsAreReadAndFilledWhole) {
    memdrv::settings.wholeKey = true;
    // Turns the file's key into three parts of 4 + 255 + 255 = 514 bytes, starting at 0, 4 and 259
    // = 4 + 255.
    auto threeParts = [](memdrv::File& file) {
        FsKeyDesc& key = file.keys[0];
        key.partCount = 3;
        key.parts[1] = FsKeyPart{FS_CHARACTER, 255, 4};
        key.parts[2] = FsKeyPart{FS_CHARACTER, 255, 259};
    };
    threeParts(memdrv::addFile("wide.zor", 4, 12, kCust));
    memdrv::addFile("cust.zor", 4, 12, kCust);
    // copy/cust.zor already exists with the wide key, so the 4-byte-key cust section is restored
    // into a file whose key is longer than the section's.
    threeParts(memdrv::addFile("copy/cust.zor", 4, 12, {}));

    ASSERT_EQ(exportOne("cust"), 0);
    ASSERT_EQ(exportOne("wide"), 0);
    EXPECT_EQ(walkArchive(path, false).records, 4);
    // A fresh record buffer, sized by the import alone.
    seqFree(f);
    ASSERT_EQ(seqOpen(f, path.c_str(), "r+b").code(), 0);
    EXPECT_EQ(importAll("copy/"), (std::vector<int>{2, 2}));
    EXPECT_EQ(memdrv::files["copy/wide.zor"].records, keyed(kCust, 4));
    EXPECT_EQ(memdrv::files["copy/cust.zor"].records, keyed(kCust, 4));
    seqFree(f);
    ASSERT_EQ(seqOpen(f, path.c_str(), "r+b").code(), 0);
    // Delete mode then removes the restored records again, and both sections still report 2.
    options.flags = kToolDeleteMode;
    EXPECT_EQ(importAll("copy/"), (std::vector<int>{2, 2}));
    EXPECT_TRUE(memdrv::files["copy/cust.zor"].records.empty());

    // The attached file tells its key length; a read into a record buffer shorter than
    // that gets the record, and the key whole in its own buffer.
    EXPECT_EQ(dbSetPrefix(d, ""), 0);
    EXPECT_EQ(dbSetName(d, "wide"), 0);
    ASSERT_EQ(dbOpen(d, FS_RDACCESS | FS_RDSHARE), 0);
    // 514 is the sum of the three part lengths; dbClose sets it back to 0.
    EXPECT_EQ(d.keyLen, 514);
    std::vector<char> small(100);
    d.readMode = FS_GE;
    std::memset(d.key, 0, sizeof d.key);
    ASSERT_EQ(dbRead(d, small.data(), std::int32_t(small.size())), 12);
    EXPECT_EQ(std::string(small.data(), 12), kCust[0]);
    EXPECT_EQ(std::string(d.key, 514), kCust[0].substr(0, 4) + std::string(510, '\0'));
    EXPECT_EQ(dbClose(d, 0), 0);
    EXPECT_EQ(d.keyLen, 0);
    EXPECT_TRUE(drainMessages().empty());
}

// Without kToolProgress the hook is never called. With it and an interval of 2, calls come at
// counts 2 and 4 of the five records, each with that record's key. The flags stay set for the
// import, so both sections restored there report at 2 and 4 as well.
TEST_F(ExportImport, ProgressComesEveryIntervalAndOnlyWhenAsked) {
    memdrv::addFile("five.zor", 2, 4, {"k1..", "k2..", "k3..", "k4..", "k5.."});
    ASSERT_EQ(exportOne("five"), 0);
    EXPECT_TRUE(progress.empty());

    options.flags = kToolProgress;
    options.progressInterval = 2;
    ASSERT_EQ(exportOne("five"), 0);
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{2, "k2"}, {4, "k4"}}));

    progress.clear();
    memdrv::reset();
    EXPECT_EQ(importAll("copy/"), (std::vector<int>{5, 5}));
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{
                            {2, "k2"}, {4, "k4"}, {2, "k2"}, {4, "k4"}}));
}

// With the hook raising cancel at count 2, one more record is written. The section is then closed
// with 3 records and kept whole, as both kinds of walk confirm.
TEST_F(ExportImport, CancelLeavesACompleteSection) {
    memdrv::addFile("five.zor", 2, 4, {"k1..", "k2..", "k3..", "k4..", "k5.."});
    options.flags = kToolProgress;
    cancelAt = 2;
    EXPECT_EQ(exportOne("five"), kToolCancelled);
    EXPECT_EQ(drainMessages(), std::vector<std::string>{"Operation canceled by user."});
    EXPECT_EQ(header.count, 3);  // the record after the request is the last one
    EXPECT_EQ(fate, SectionFate::Kept);
    Walk walk = walkArchive(path, true);
    EXPECT_EQ(walk.rc, 0);
    EXPECT_EQ(walk.records, 3);
    EXPECT_EQ(walkArchive(path, false).records, 3);

    // A cancelled import stops, rolls back a file with transactions and fails.
    memdrv::reset();
    // The file is empty and has transactions. cancelAt is still 2, so the import of that 3-record
    // section stops, rolls back, detaches and returns -1.
    memdrv::addFile("five.zor", 2, 4, {}).info.transactions = 1;
    options.flags = kToolProgress;
    EXPECT_EQ(importAll(""), std::vector<int>{-1});
    EXPECT_EQ(drainMessages(), std::vector<std::string>{"Operation canceled by user."});
    EXPECT_EQ(memdrv::counters.rolls, 1);
    EXPECT_EQ(memdrv::counters.commits, 0);
    EXPECT_EQ(memdrv::counters.detaches, 1);
}

// A section whose records could not all be read never stays in the archive looking whole:
// it is cut back out, whether the first read failed or a later one, and the sections
// before it stay as they were.
TEST_F(ExportImport, ReadFailuresDropTheSection) {
    // failAt 1 fails the section's first read, and 3 fails a read after two records. Either way
    // the archive goes back to the bytes of the first section, and a later export appends as
    // usual.
    for (int failAt : {1, 3}) {
        SCOPED_TRACE(failAt);
        memdrv::reset();
        memdrv::addFile("first.zor", 4, 12, kCust);
        memdrv::addFile("cust.zor", 4, 12, {"A001hello!!!", "B002world???", "C003again..."});
        ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
        ASSERT_EQ(exportOne("first"), 0);
        EXPECT_EQ(fate, SectionFate::Kept);
        const std::string before = bytes();
        memdrv::settings.failReadAt = memdrv::counters.reads + failAt;
        EXPECT_EQ(exportOne("cust"), -1);
        EXPECT_EQ(fate, SectionFate::Dropped);
        EXPECT_EQ(drainMessages(),
                  (std::vector<std::string>{
                      "Error reading cust; FS_EREAD: Error reading record.",
                      "Section cust dropped from " + path +
                          "; not all of its records could be read."}));
        EXPECT_EQ(bytes(), before);
        EXPECT_EQ(f.pos, 0);
        // The archive takes the next section as before.
        memdrv::settings.failReadAt = 0;
        ASSERT_EQ(exportOne("cust"), 0);
        EXPECT_EQ(walkArchive(path, true).names, (std::vector<std::string>{"first", "cust"}));
    }
}

TEST_F(ExportImport, ASectionOfManyWriteBlocksRoundTrips) {
    // Written by the writer thread in several blocks, between two small sections.
    std::vector<std::string> many;
    // Records of 7 + (i % 50) bytes, 7 to 56, with 7-byte keys, so the section needs many write
    // blocks.
    for (int i = 0; i < 60000; ++i) many.push_back("K" + std::to_string(100000 + i) + std::string(i % 50, 'y'));
    const memdrv::File& big = memdrv::addFile("big.zor", 7, 60, many);
    memdrv::addFile("cust.zor", 4, 12, kCust);
    ASSERT_EQ(exportOne("cust"), 0);
    ASSERT_EQ(exportOne("big"), 0);
    ASSERT_EQ(exportOne("cust"), 0);
    EXPECT_EQ(walkArchive(path, true).records, 60000 + 2 * int(kCust.size()));
    EXPECT_EQ(importAll("copy/"), (std::vector<int>{int(kCust.size()), 60000, int(kCust.size())}));
    EXPECT_EQ(memdrv::files["copy/big.zor"].records, big.records);
    EXPECT_EQ(drainMessages(), std::vector<std::string>{});
}

// cust, then big with 2000 records of 46 bytes, then huge with 25000 records. Each export runs
// with the file size limit just 20 bytes past the good archive, and the limit is lifted right
// after. Every failure must leave exactly the good bytes and two messages.
TEST_F(ExportImport, AFailedArchiveWriteCutsBackToTheLastGoodSection) {
    memdrv::addFile("cust.zor", 4, 12, kCust);
    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back("K" + std::to_string(10000 + i) + std::string(40, 'x'));
    memdrv::addFile("big.zor", 6, 60, many);
    for (int i = 2000; i < 25000; ++i) many.push_back("K" + std::to_string(10000 + i) + std::string(40, 'x'));
    memdrv::addFile("huge.zor", 6, 60, many);
    ASSERT_EQ(exportOne("cust"), 0);
    const std::string good = bytes();

    // The file may not grow much: the huge section fails in a block written while later
    // records are read, the big one when its records go out at the end of the section,
    // the small one only when what the stream buffered is written out.
    std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ was ignored above, so a write past the limit fails with EFBIG instead of ending the
    // process.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (const char* name : {"huge", "big", "cust"}) {
        SCOPED_TRACE(name);
        rlimit small = saved;
        // Even the 69-byte cust section does not fit in 20 more bytes, so every one of the three
        // exports must fail.
        small.rlim_cur = good.size() + 20;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int rc = exportOne(name);
        // The limit is restored before any check, so a failing ASSERT does not leave it set for
        // later writes.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

        EXPECT_EQ(rc, -1);
        EXPECT_EQ(fate, SectionFate::Dropped);
        EXPECT_EQ(drainMessages(),
                  (std::vector<std::string>{
                      "Error writing " + path + "; " + std::strerror(EFBIG) + ".",
                      "Section " + std::string(name) + " dropped from " + path +
                          "; not all of its records could be written."}));
        EXPECT_EQ(bytes(), good);
    }

    // The archive takes further sections as before.
    ASSERT_EQ(exportOne("cust"), 0);
    EXPECT_EQ(walkArchive(path, true).sections, 2);
}

// 71 - 16 = 55 bytes ends two bytes into the second record, so there is no final terminator.
// Export refuses to append, and the bytes stay untouched.
TEST_F(ExportImport, OnlyAnArchiveWithItsFinalTerminatorIsExtended) {
    memdrv::addFile("cust.zor", 4, 12, kCust);
    const std::string cut = kCurrent.substr(0, kCurrent.size() - 2 - 14);  // mid-record
    useArchive(cut);
    EXPECT_EQ(exportOne("cust"), -1);
    EXPECT_EQ(drainMessages(),
              std::vector<std::string>{"Error reading " + path + "; Unrecognised file format."});
    EXPECT_EQ(bytes(), cut);
}

// Each name that is not a plain file name, including an empty one and one with an embedded NUL, is
// refused before any file is touched: no attach, no file, f.lastError -1. The message quotes the
// name up to its first NUL, and names with a leading dot still count as plain.
TEST_F(ExportImport, SectionNamesThatAreNotPlainFileNamesAreRefused) {
    const std::string body = kOneKey4 + record("A001hello!!!") + hex("00 00");
    const std::string withNul("cu\0../x", 7);
    for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string("."),
                                   std::string(".."), std::string(""), std::string("a:b"),
                                   std::string("a\\b"), std::string("/etc/x"), withNul}) {
        SCOPED_TRACE(name);
        memdrv::reset();
        useArchive(currentHeader(name, 12, 4, 1) + body + hex("00 00"));
        EXPECT_EQ(importAll("target/"), std::vector<int>{-1});
        EXPECT_EQ(f.lastError, -1);
        EXPECT_EQ(drainMessages(),
                  std::vector<std::string>{"Cannot process section \"" +
                                           name.substr(0, name.find('\0')) + "\" of " + path +
                                           "; Invalid section name."});
        EXPECT_TRUE(memdrv::files.empty());
        EXPECT_EQ(memdrv::counters.attaches, 0);
    }
    EXPECT_TRUE(isPlainSectionName("cust"));
    EXPECT_TRUE(isPlainSectionName(".hidden"));
}

// Each case feeds a hand-built archive and expects -1 with the listed messages, no owned keys, no
// handle, filesLeft data files and at most one record in any of them. In the "write fails" case
// the second write fails, so the created file keeps one record.
TEST_F(ExportImport, ImportFailures) {
    const std::string cust = currentHeader("cust", 12, 4, 1);
    const std::string data = record("A001hello!!!") + record("B002world???") + hex("00 00 00 00");
    struct Case {
        const char* what;
        std::string archive;
        std::uint16_t failAttach;
        int failWriteAt;
        std::vector<std::string> messages;
        std::uint16_t failCreatedAttach = 0;
        std::size_t filesLeft = 0;  // data files there afterwards
    } cases[] = {
        {"key definition cut short", cust + hex("00 06 00 01"), 0, 0,
         {"Error reading %s; Unexpected end-of-file (expected 6, read 2)",
          "Error reading %s key definition 1 of 1; Unexpected end-of-file"}},
        {"terminator for a key definition", cust + hex("00 00 00 00"), 0, 0,
         {"Error reading %s key definition 1 of 1; Unexpected end-of-file"}},
        {"no key", currentHeader("cust", 12, 4, 0) + data, 0, 0,
         {"Error reading %s; Unrecognised file format."}},
        {"open fails", cust + kOneKey4 + data, FS_ELOCKED, 0,
         {"Error opening cust; FS_ELOCKED: Record or file is locked."}},
        {"write fails", cust + kOneKey4 + data, 0, 2,
         {"Error writing cust; FS_EWRITE: Error writing record."}, 0, 1},
        // The driver creates the file but refuses to attach it: no empty file stays.
        {"created file not attached", cust + kOneKey4 + data, 0, 0,
         {"Error opening cust; FS_EBADKEY: Bad key value supplied."}, FS_EBADKEY, 0},
        // A record longer than the section's maximum is never written cut.
        {"record too long", currentHeader("cust", 8, 4, 1) + kOneKey4 + data, 0, 0,
         {"Error reading %s; Record too long (12 bytes, max = 8)."}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memdrv::reset();
        memdrv::settings.failAttachCode = c.failAttach;
        memdrv::settings.failCreatedAttachCode = c.failCreatedAttach;
        memdrv::settings.failWriteAt = c.failWriteAt;
        useArchive(c.archive);
        EXPECT_EQ(importAll(""), std::vector<int>{-1});
        std::vector<std::string> expected;
        // %s stands for the archive path, which is known only at run time.
        for (std::string m : c.messages) {
            std::size_t at = m.find("%s");
            if (at != std::string::npos) m.replace(at, 2, path);
            expected.push_back(m);
        }
        EXPECT_EQ(drainMessages(), expected);
        EXPECT_EQ(d.keysOwned, 0);
        EXPECT_EQ(d.fsHandle, kFsNoHandle);
        EXPECT_EQ(memdrv::files.size(), c.filesLeft);
        for (const auto& file : memdrv::files) EXPECT_TRUE(file.second.records.size() <= 1);
    }
}

TEST_F(ExportImport, OldLayoutSectionsImportAsOneKeyOfOnePart) {
    useArchive(hex("00 06") + "SHORT" + hex("0A") + record("0123456789 short") + hex("00 00") +
               kOldLong);
    EXPECT_EQ(importAll(""), (std::vector<int>{1, 2}));
    const memdrv::File& shortOne = memdrv::files["short.zor"];
    ASSERT_EQ(shortOne.keys.size(), 1u);
    EXPECT_EQ(shortOne.keys[0].partCount, 1);
    EXPECT_EQ(shortOne.keys[0].parts[0].length, 10);
    EXPECT_EQ(shortOne.info.maxRecLen, 16000);
    // The old long section is named "cust.zor" and has its extension already.
    EXPECT_EQ(memdrv::files["cust.zor"].records, keyed(kCust, 4));
}
