// Export and import over native ISAM files through the ZOR-ISAM driver: round trips over
// whole files and key ranges, the exact bytes of a section, update and delete modes, and
// cancels that leave both the archive and the data file sound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "archive_bytes.h"
#include "isam/zi.h"
#include "section_runs.h"
#include "test_env.h"
#include "toolcore/export_import.h"
#include "toolcore/messages.h"
#include "tree_checker.h"
#include "zi_test_util.h"

using namespace zorvik::isam;

namespace {

int cancelAt = 0;
int progressCalls = 0;

using Records = std::vector<std::string>;

std::vector<std::string> drainMessages() {
    std::vector<std::string> texts;
    while (auto text = popMessage()) texts.push_back(*text);
    return texts;
}

// Creates a data file through the engine calls and fills it.
void makeFile(const std::string& path, int keyLength, int maxRecord, const Records& records) {
    const int h = zicreat(path.c_str(), 0644, keyLength, maxRecord);
    ASSERT_GE(h, 0) << path << ": " << zierrno();
    for (const auto& r : records) ASSERT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_WRITE), 0);
    ASSERT_EQ(ziclose(h), 0);
}

// Every record of a data file in key order, after the tree checker found it sound.
Records readAll(const std::string& path) {
    treecheck::Report report = treecheck::checkFile(path);
    EXPECT_TRUE(report.ok()) << path << ":\n" << report.text();
    Records records;
    const int h = ziopen(path.c_str(), 0);
    EXPECT_GE(h, 0) << path << ": " << zierrno();
    if (h < 0) return records;
    const int end = zitest::scanForward(h, &records);
    EXPECT_EQ(end, records.empty() ? 108 : 110);
    ziclose(h);
    return records;
}

// Records 0..count-1 with keys 10 i apart and lengths cycling from the key length upwards.
Records sample(int count, int keyLength, int spread) {
    Records out;
    for (int i = 0; i < count; ++i)
        out.push_back(zitest::record(i * 10, keyLength, keyLength + (i * 7) % spread));
    return out;
}

// Records whose key lies in [start, end] (null: open), the start padded with 00 and the
// end with FF as export pads them.
Records inRange(const Records& all, int keyLength, const char* start, const char* end) {
    Records out;
    std::string low = start ? start : "", high = end ? end : "";
    low.resize(size_t(keyLength), '\0');
    high.resize(size_t(keyLength), '\xFF');
    if (!end) high.assign(size_t(keyLength), '\xFF');
    for (const auto& r : all) {
        const std::string k = r.substr(0, size_t(keyLength));
        if (k >= low && k <= high) out.push_back(r);
    }
    return out;
}

class IsamRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        cancelAt = 0;
        progressCalls = 0;
        ASSERT_EQ(ziinit(), 0);
        ASSERT_EQ(chdir(testenv::makeDir("files").c_str()), 0);
        driverListInit(list);
        entry = driverListGet(list, nullptr);
        ASSERT_NE(entry, nullptr);
        ASSERT_STREQ(entry->typeName, "ZOR-ISAM");
        ASSERT_EQ(driverConnect(*entry), 0);
        dbInit(d);
        dbSetDriver(d, entry);
        openArchive();
    }
    void TearDown() override {
        seqFree(f);
        dbFree(d);
        driverListFree(list);
        ziexit();
    }

    void openArchive() {
        seqFree(f);
        ASSERT_EQ(seqOpen(f, "out.seq", "w+b").code(), 0);
        f.format = kSeqFormatCurrent;
    }

    int exportOne(const char* name, const char* start = nullptr, const char* end = nullptr) {
        return exportNamed(f, d, options, header, name, start, end);
    }
    std::vector<int> importAll(const char* prefix) { return importEvery(f, d, options, prefix); }

    std::string bytes() {
        std::fflush(f.stream);
        return testenv::readFile("out.seq");
    }

    DriverList list;
    DriverEntry* entry = nullptr;
    DbFile d;
    SeqFile f;
    SeqHeader header;
    ToolOptions options;
};

}  // namespace

int ToolProgressHook(int, ToolOptions* options, std::int32_t count, const char*) {
    ++progressCalls;
    if (cancelAt != 0 && count >= cancelAt) options->flags.fetch_or(kToolCancel);
    return 0;
}

TEST_F(IsamRoundTrip, WholeFilesAndKeyRangesCopyAndDeleteByteForByte) {
    // Several pages of records of varying lengths, with short and long keys.
    struct File {
        const char* name;
        int keyLength;
        int maxRecord;
        Records records;
    } files[] = {
        {"short.zor", 4, 200, sample(600, 4, 150)},
        {"long.zor", 20, 2000, sample(300, 20, 1500)},
        // The driver reports 16000 bytes, the engine holds up to 16122 with these pages.
        {"wide.zor", 4, 16000,
         {zitest::record(0, 4, 16122), zitest::record(10, 4, 100), zitest::record(20, 4, 16100)}},
    };
    struct Case {
        int file;
        const char* start;
        const char* end;
    } cases[] = {
        {0, nullptr, nullptr}, {0, "1", "2"},     {0, "0995", nullptr}, {0, nullptr, "0100"},
        {0, "6", nullptr},     {1, nullptr, nullptr}, {1, "0000000000000000100", "00000000000000015"},
        {2, nullptr, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const File& file = files[c.file];
        SCOPED_TRACE(std::string(file.name) + " case " + std::to_string(n));
        makeFile(file.name, file.keyLength, file.maxRecord, file.records);
        const Records expected = inRange(file.records, file.keyLength, c.start, c.end);
        openArchive();
        ASSERT_EQ(exportOne(file.name, c.start, c.end), 0);
        EXPECT_EQ(header.count, int(expected.size()));

        // Insert mode: a fresh file holds exactly the range.
        const std::string folder = testenv::makeDir("copy") + "/";
        options.flags = 0;
        EXPECT_EQ(importAll(folder.c_str()), std::vector<int>{int(expected.size())});
        EXPECT_EQ(readAll(folder + file.name), expected);

        // Delete mode on the original: what is left is the rest.
        options.flags = kToolDeleteMode;
        EXPECT_EQ(importAll(""), std::vector<int>{int(expected.size())});
        Records rest;
        for (const auto& r : file.records)
            if (inRange({r}, file.keyLength, c.start, c.end).empty()) rest.push_back(r);
        EXPECT_EQ(readAll(file.name), rest);
        ++n;
    }
    options.flags = 0;
    EXPECT_EQ(drainMessages(), std::vector<std::string>{});
}

TEST_F(IsamRoundTrip, SectionHasTheBytesOfTheFormat) {
    const Records records = {"A001x", "B002hello!!!", "C003abcde"};
    makeFile("cust.zor", 4, 12, records);
    makeFile("dept.zor", 2, 40, {"D1", "D2 second"});
    ASSERT_EQ(exportOne("cust"), 0);
    ASSERT_EQ(exportOne("dept.zor", "D2"), 0);

    // A 512-byte page holds records of up to 250 bytes: the files' maximum.
    unsigned at = 0;
    const std::string cust = oneKeySection("cust", 250, 4, records, at);
    const std::string dept = oneKeySection("dept", 250, 2, {"D2 second"}, at);
    EXPECT_EQ(bytes(), cust + dept + hex("00 00"));
}

TEST_F(IsamRoundTrip, ImportIntoAnExistingFileUpdatesIt) {
    makeFile("cust.zor", 4, 40, {"A001new record", "B002added"});
    ASSERT_EQ(exportOne("cust"), 0);
    makeFile("cust.zor", 4, 40, {"A001old", "C003kept as it was"});
    EXPECT_EQ(importAll(""), std::vector<int>{2});
    EXPECT_EQ(readAll("cust.zor"), (Records{"A001new record", "B002added", "C003kept as it was"}));
    EXPECT_EQ(drainMessages(), std::vector<std::string>{});
}

TEST_F(IsamRoundTrip, CancelLeavesAReadableArchiveAndASoundFile) {
    const Records records = sample(3000, 8, 90);
    makeFile("big.zor", 8, 100, records);
    options.flags = kToolProgress;
    cancelAt = 1000;
    EXPECT_EQ(exportOne("big"), kToolCancelled);
    EXPECT_EQ(drainMessages(), std::vector<std::string>{"Operation canceled by user."});
    EXPECT_GE(header.count, 1000);
    EXPECT_LT(header.count, 3000);
    Walk walk = walkArchive("out.seq", false);
    EXPECT_EQ(walk.rc, 0);
    EXPECT_EQ(walk.records, header.count);
    EXPECT_EQ(readAll("big.zor"), records);
    const int exported = header.count;

    // The import stops part way; the new file holds a sound prefix of the section.
    cancelAt = 400;
    options.flags = kToolProgress;
    const std::string folder = testenv::makeDir("copy") + "/";
    EXPECT_EQ(importAll(folder.c_str()), std::vector<int>{-1});
    EXPECT_EQ(drainMessages(), std::vector<std::string>{"Operation canceled by user."});
    const Records copied = readAll(folder + "big.zor");
    EXPECT_GE(copied.size(), 400u);
    EXPECT_LT(int(copied.size()), exported);
    EXPECT_EQ(copied, Records(records.begin(), records.begin() + long(copied.size())));

    // A whole import afterwards completes the copy.
    options.flags = 0;
    EXPECT_EQ(importAll(folder.c_str()), std::vector<int>{exported});
    EXPECT_EQ(readAll(folder + "big.zor"), Records(records.begin(), records.begin() + exported));
}

TEST_F(IsamRoundTrip, ASectionWhoseKeyTheDriverRefusesLeavesNoFile) {
    struct Case {
        const char* what;
        std::string keyDef;
    } cases[] = {
        {"two parts", hex("00 02 00 02 00 00 00 02 00 02")},
        {"duplicates", hex("01 01 00 04 00 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = sized("multi" + hex("00 0C 00 04 01") + zeros(20)) +
                                    sized(c.keyDef) + sized("A001hello!!!") + hex("00 00 00 00");
        seqFree(f);
        ASSERT_TRUE(testenv::writeFile("out.seq", archive));
        ASSERT_EQ(seqOpen(f, "out.seq", "r+b").code(), 0);
        // A second try meets the same refusal, not a file left by the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(importAll(""), std::vector<int>{-1});
            EXPECT_EQ(drainMessages(),
                      std::vector<std::string>{"Error opening multi; FS_EBADKEY: Bad key value "
                                               "supplied."});
            EXPECT_NE(access("multi.zor", F_OK), 0);
        }
    }
}

TEST_F(IsamRoundTrip, AFileThatIsNotADataFileIsReported) {
    ASSERT_TRUE(testenv::writeFile("notes.zor", "plain text, not a data file\n"));
    EXPECT_EQ(exportOne("notes"), -99);
    EXPECT_EQ(drainMessages(), std::vector<std::string>{
                                   "Error analysing notes.zor; FS_EBADFILE: Unrecognisable or "
                                   "corrupt file.\n[101 - Corrupted isam file]."});
    EXPECT_EQ(bytes(), "");
}
