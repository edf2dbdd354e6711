// The document rules without windows: opening and checking archives, the table-of-
// contents reader over each layout, a damaged file that must not be written to, cancel
// in the middle of a long reading, and New Archive's overwrite question.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "archive/document_rules.h"
#include "archive/toc_reader.h"
#include "archive/worker_job.h"
#include "archive/prompts.h"
#include "archive/transfer.h"
#include "archive_bytes.h"
#include "job_recorder.h"
#include "test_env.h"

namespace {

class ArchiveDocument : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chdir(testenv::makeDir("doc").c_str()), 0); }

    // Opens the file and reads its table of contents; the finished code's value.
    std::int64_t open(const std::string& path, const std::string& bytes) {
        EXPECT_TRUE(testenv::writeFile(path, bytes));
        EXPECT_EQ(openArchiveFile(archive, path), 1);
        const std::int64_t r = readToc(archive, sink);
        afterTocRead(archive, int(r));
        return r;
    }
    std::vector<std::string> row(int i) {
        std::vector<std::string> cells;
        for (int c = 0; c < 6; ++c) cells.push_back(tocCellText(*archive.Entries()[std::size_t(i)], c));
        return cells;
    }

    SeqArchive archive;
    JobRecorder sink;
};

using Row = std::vector<std::string>;

TEST_F(ArchiveDocument, ListsTheSectionsOfEachLayout) {
    unsigned at = 0;
    const std::string current = oneKeySection("orders", 300, 6, {"000001 first", "000002"}, at);
    const std::string old = oldSection("parts.zor", 80, 3, {"P01a", "P02b", "P03c"});
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Row> rows;
    } cases[] = {
        {"current.out", kCurrent, {{"cust", "4", "4", "12", "1", "2"}}},
        {"old.out", kOldLong, {{"cust.zor", "4", "4", "12", "1", "2"}}},
        {"mixed.out", current + old + hex("00 00"),
         {{"orders", "6", "6", "300", "1", "2"}, {"parts.zor", "3", "3", "80", "1", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        archive.Clear();
        sink = JobRecorder{};
        EXPECT_EQ(open(c.name, c.bytes), 0);
        ASSERT_EQ(archive.Size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(row(int(i)), c.rows[i]);
        EXPECT_TRUE(canAddFiles(archive));
        EXPECT_TRUE(canExtractFiles(archive));
    }
}

TEST_F(ArchiveDocument, TheOpenCheckRefusesFilesThatAreNotArchives) {
    ASSERT_TRUE(testenv::writeFile("zero.out", ""));
    ASSERT_TRUE(testenv::writeFile("two.out", hex("00 00")));
    ASSERT_TRUE(testenv::writeFile("good.out", kCurrent));
    EXPECT_EQ(checkArchiveFile("zero.out"), "File is not a Zorvik archive file!");
    EXPECT_EQ(checkArchiveFile("two.out"), "File is not a Zorvik archive file!");
    EXPECT_EQ(checkArchiveFile("missing.out"), "Unable to open archive!");
    EXPECT_EQ(checkArchiveFile("good.out"), "");
    ASSERT_EQ(mkfifo("fifo.out", 0644), 0);
    EXPECT_EQ(checkArchiveFile("fifo.out"), "Unable to open archive!") << "and nothing waits on it";
    EXPECT_EQ(archiveFileProblem("fifo.out"), "Not a regular file");
    EXPECT_FALSE(popMessage().has_value()) << "the check leaves no text for a later failure";
}

TEST_F(ArchiveDocument, AFileThatIsNotAnArchiveIsNeverOfferedForWriting) {
    const std::string text = "just some notes\nthat are not an archive\n";
    EXPECT_NE(open("notes.txt", text), 0);
    EXPECT_FALSE(sink.shown.empty());
    EXPECT_EQ(archive.Size(), 0u);
    EXPECT_FALSE(canAddFiles(archive));
    EXPECT_FALSE(canExtractFiles(archive));
    archive.Clear();
    EXPECT_EQ(testenv::readFile("notes.txt"), text);
}

TEST_F(ArchiveDocument, AnEmptyNewArchiveTakesSectionsButOffersNoneToExtract) {
    EXPECT_NE(open("new.out", ""), 0);
    EXPECT_TRUE(canAddFiles(archive));
    EXPECT_FALSE(canExtractFiles(archive));
}

// The sections read before the damage are listed, and the reading writes nothing. A
// damaged archive is never written to; one that merely ends in a section its writer
// never finished (a killed Add: a current header without its end offset and count, behind
// a section whose records end where its header says) takes sections again when it is open
// for writing: the Add cuts that section off first. A section cut short that stores its
// end, or is in an old layout, is damage: no writer leaves one.
TEST_F(ArchiveDocument, APartlyDamagedArchiveKeepsTheSectionsReadBeforeTheDamage) {
    unsigned at = 0;
    const std::string first = oneKeySection("a", 20, 2, {"k1"}, at);
    const std::string damaged = hex("01 00") + std::string(256, 'x') + hex("00 00");
    // A header that promises more keys than its section holds: the counting of the section
    // meets the terminator among the key definitions.
    std::string manyKeys = oneKeySection("b", 20, 2, {"k2"}, at);
    manyKeys[2 + 1 + 4] = char(32);
    unsigned unused = 0;
    const std::string unfinished =
        withoutFigures(oneKeySection("cust", 12, 4, {"A001hello!!!", "B002world???"}, unused));
    const std::string path = "part.out";
    const std::string notListed = "Error reading " + path + "; Section \"cust\" at offset 42 is "
                                  "damaged and is not listed; no Add writes to the archive.";
    struct Case {
        const char* what;
        std::string bytes;
        bool readOnly;  // opened for reading only (another program writes it)
        bool canAdd;
        std::string shown;
    } cases[] = {
        {"a section cut short", first + unfinished.substr(0, 50), false, true,
         "Error reading " + path + "; It ends in section \"cust\" that is not finished: the "
         "whole sections before it are listed, and the next Add cuts it off."},
        {"a whole section whose end is not stored", first + unfinished, false, true,
         "Error reading " + path + "; It ends in section \"cust\" that is not finished: the "
         "whole sections before it are listed, and the next Add cuts it off."},
        {"a header cut short", first + kCurrent.substr(0, 9), false, true,
         "Error reading " + path + "; It ends in a section that is not finished: the whole "
         "sections before it are listed, and the next Add cuts it off."},
        {"no final terminator", first, false, true,
         "Error reading " + path + "; It ends without its final terminator: every section is "
         "listed, and the next Add puts the terminator back."},
        {"a section cut short, read-only", first + unfinished.substr(0, 50), true, false,
         "Error reading " + path + "; It ends in section \"cust\" that is not finished "
         "(another program may still be writing it): only the whole sections before it are "
         "listed."},
        {"a section that stores its end, cut short", first + kCurrent.substr(0, 50), false, false,
         notListed},
        {"an old section cut short", first + kOldLong.substr(0, 20), false, false,
         "Error reading " + path + "; Section \"cust.zor\" at offset 42 is damaged and is not "
         "listed; no Add writes to the archive."},
        {"a header no writer makes", first + damaged, false, false,
         "Error reading " + path + "; A section at offset 42 is damaged and is not listed; no "
         "Add writes to the archive."},
        {"a key count past the section's end", first + manyKeys + hex("00 00"), false, false,
         "Error reading " + path + "; Section \"b\" at offset 42 is damaged and is not listed; "
         "no Add writes to the archive."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        archive.Clear();
        sink = JobRecorder{};
        ASSERT_TRUE(testenv::writeFile(path, c.bytes));
        ASSERT_EQ(openArchiveFile(archive, path, c.readOnly ? ArchiveUse::Reading : ArchiveUse::Writing), 1);
        const std::int64_t r = readToc(archive, sink);
        afterTocRead(archive, int(r));
        EXPECT_NE(r, 0);
        EXPECT_EQ(sink.shown, c.shown);
        EXPECT_EQ(archive.Size(), 1u);
        EXPECT_EQ(canAddFiles(archive), c.canAdd);
        EXPECT_TRUE(canExtractFiles(archive));
        archive.Clear();
        EXPECT_EQ(testenv::readFile(path), c.bytes) << "the reading wrote to the archive";
    }
}

// Each way an archive can end early: reading it, for writing or for reading only, lists
// its whole sections and leaves every byte as it was.
TEST_F(ArchiveDocument, ReadingAnArchiveThatEndsEarlyNeverWritesIt) {
    unsigned at = 0;
    const std::string old = oldSection("b.zor", 30, 3, {"b01", "b02", "b03"});
    at = unsigned(old.size());
    const std::string whole = old + oneKeySection("a", 20, 2, {"k1", "k2"}, at);
    for (const UnfinishedArchive& u : unfinishedArchives(whole)) {
        for (const ArchiveUse use : {ArchiveUse::Writing, ArchiveUse::Reading}) {
            SCOPED_TRACE(std::string(u.what) + (use == ArchiveUse::Reading ? ", read-only" : ""));
            archive.Clear();
            sink = JobRecorder{};
            ASSERT_TRUE(testenv::writeFile("early.out", u.bytes));
            ASSERT_EQ(openArchiveFile(archive, "early.out", use), 1);
            const std::int64_t r = readToc(archive, sink);
            afterTocRead(archive, int(r));
            EXPECT_NE(r, 0);
            EXPECT_NE(sink.shown.find("early.out"), std::string::npos) << sink.shown;
            EXPECT_EQ(archive.Size(), u.keepsWhole ? 2u : 0u);
            EXPECT_EQ(canAddFiles(archive), use == ArchiveUse::Writing);
            archive.Clear();
            EXPECT_EQ(testenv::readFile("early.out"), u.bytes);
        }
    }
}

// The Add cuts an unfinished end off, deciding from the file as it is when it runs:
// another program (that takes no lock) may have finished the section meanwhile, written
// more of it, or cut the file shorter.
TEST_F(ArchiveDocument, AnAddSettlesTheUnfinishedEndFromTheFileAsItIsThen) {
    unsigned at = 0;
    const std::string first = oneKeySection("a", 20, 2, {"k1", "k2"}, at);
    const std::string second = oneKeySection("next", 40, 6, {"K00001 one", "K00002 two"}, at);
    const std::string unfinished = withoutFigures(second);  // as its writer left it
    const std::string path = "settle.out";
    const std::string cutNote = path + " ended in section \"next\" that was not finished, which "
                                "the Add cut off: the whole sections before it are kept.";
    struct Case {
        const char* what;
        std::string atOpen;  // the file when it is read
        std::string atAdd;   // the file when the Add begins
        bool settled;
        std::string after;  // the file when the Add may write
        std::size_t sections;
        std::string notice;
    } cases[] = {
        {"unchanged", first + unfinished.substr(0, 45), first + unfinished.substr(0, 45), true,
         first + hex("00 00"), 1, cutNote},
        {"written further", first + unfinished.substr(0, 45), first + unfinished.substr(0, 55), true,
         first + hex("00 00"), 1, cutNote},
        {"the header cut", first + unfinished.substr(0, 20), first + unfinished.substr(0, 20), true,
         first + hex("00 00"), 1,
         path + " ended in a section that was not finished, which the Add cut off: the whole "
         "sections before it are kept."},
        {"finished meanwhile", first + unfinished.substr(0, 45), first + second + hex("00 00"), true,
         first + second + hex("00 00"), 2, ""},
        {"no final terminator", first, first, true, first + hex("00 00"), 1,
         path + " ended without its final terminator, which the Add put back: every section "
         "is kept."},
        {"cut before the section", first + unfinished.substr(0, 30), first.substr(0, 20), false,
         first.substr(0, 20), 1, ""},
        {"damaged meanwhile", first + unfinished.substr(0, 30),
         first + hex("01 00") + std::string(256, 'x') + hex("00 00"), false,
         first + hex("01 00") + std::string(256, 'x') + hex("00 00"), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        archive.Clear();
        sink = JobRecorder{};
        ASSERT_TRUE(testenv::writeFile(path, c.atOpen));
        ASSERT_EQ(openArchiveFile(archive, path), 1);
        afterTocRead(archive, int(readToc(archive, sink)));
        ASSERT_TRUE(canAddFiles(archive));
        ASSERT_EQ(testenv::readFile(path), c.atOpen);
        // The other program writes in place (the archive stays the file this one has open).
        const int other = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::write(other, c.atAdd.data(), c.atAdd.size()), ssize_t(c.atAdd.size()));
        ::close(other);
        std::string notice;
        EXPECT_EQ(settleArchiveEnd(archive, &notice), c.settled);
        EXPECT_EQ(notice, c.notice);
        EXPECT_EQ(testenv::readFile(path), c.after);
        EXPECT_EQ(archive.Size(), c.sections);
        EXPECT_EQ(canAddFiles(archive), c.settled);
        if (!c.settled) {
            EXPECT_TRUE(popMessage().has_value()) << "the refusal is told";
        } else {
            // Settled once: the next Add has nothing more to do.
            EXPECT_TRUE(settleArchiveEnd(archive, &notice));
            EXPECT_EQ(testenv::readFile(path), c.after);
        }
        discardMessages();
    }
}

// Bytes after the final terminator: zero bytes (what a file system can show after a
// machine stopped during an Add that was never synced), another archive joined behind it,
// or damage. The reading lists the sections before them and says so, without writing;
// the Add writes only where the final terminator is: zero bytes are cut off first (and
// said), other bytes are never cut and the Add writes nothing.
TEST_F(ArchiveDocument, BytesAfterTheFinalTerminatorAreToldAndNeverWrittenBehind) {
    unsigned at = 0;
    const std::string whole = oneKeySection("a", 20, 2, {"k1", "k2"}, at) +
                              oldSection("b.zor", 30, 3, {"b01"}) + hex("00 00");
    at = 0;
    const std::string other = oneKeySection("c", 20, 2, {"k3"}, at) + hex("00 00");
    const std::string path = "tail.out";
    const std::string told = "Error reading " + path + "; ";
    struct Case {
        const char* what;
        std::string bytes;
        ArchiveUse use;
        std::string shown;
        bool settled;
        std::string notice;
    } cases[] = {
        {"zero bytes", whole + zeros(4096), ArchiveUse::Writing,
         told + "4096 zero bytes follow its final terminator: the sections before them are "
                "listed, and the next Add cuts them off.",
         true,
         path + " was followed by 4096 zero bytes after its final terminator, which the Add "
                "cut off: every section is kept."},
        {"zero bytes, read-only", whole + zeros(3), ArchiveUse::Reading,
         told + "3 zero bytes follow its final terminator: only the sections before them are "
                "listed.",
         false, ""},
        {"two joined archives", whole + other, ArchiveUse::Writing,
         told + std::to_string(other.size()) + " bytes follow its final terminator at offset " +
             std::to_string(whole.size() - 2) + " (another archive joined to it, or damage): "
             "only the sections before them are listed, and no Add writes behind them.",
         false, ""},
        {"zero bytes, then others", whole + zeros(5000) + "x", ArchiveUse::Writing,
         told + "5001 bytes follow its final terminator at offset " +
             std::to_string(whole.size() - 2) + " (another archive joined to it, or damage): "
             "only the sections before them are listed, and no Add writes behind them.",
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        archive.Clear();
        sink = JobRecorder{};
        ASSERT_TRUE(testenv::writeFile(path, c.bytes));
        ASSERT_EQ(openArchiveFile(archive, path, c.use), 1);
        const std::int64_t r = readToc(archive, sink);
        afterTocRead(archive, int(r));
        EXPECT_NE(r, 0);
        EXPECT_EQ(sink.texts, std::vector<std::string>{c.shown});
        EXPECT_EQ(archive.Size(), 2u);
        EXPECT_EQ(canAddFiles(archive), c.use == ArchiveUse::Writing);
        EXPECT_EQ(testenv::readFile(path), c.bytes) << "the reading wrote to the archive";
        if (c.use == ArchiveUse::Reading) continue;
        std::string notice;
        EXPECT_EQ(settleArchiveEnd(archive, &notice), c.settled);
        EXPECT_EQ(notice, c.notice);
        if (c.settled) {
            EXPECT_EQ(testenv::readFile(path), whole);
            EXPECT_TRUE(settleArchiveEnd(archive, &notice)) << "nothing more to cut";
            EXPECT_EQ(testenv::readFile(path), whole);
        } else {
            const auto refusal = popMessage();
            ASSERT_TRUE(refusal.has_value());
            EXPECT_NE(refusal->find("they are never cut off, and nothing was added."),
                      std::string::npos) << *refusal;
            EXPECT_EQ(testenv::readFile(path), c.bytes);
        }
        discardMessages();
        EXPECT_EQ(archive.Size(), 2u);
    }
}

TEST_F(ArchiveDocument, CancelLandsInTheMiddleOfALongReading) {
    std::string bytes;
    std::vector<std::string> records(40, "K00 a record of the old layout");
    const int sections = 400;
    for (int i = 0; i < sections; ++i) bytes += oldSection("s" + std::to_string(i), 40, 3, records);
    bytes += hex("00 00");
    COperationJob* running = nullptr;
    sink.onCode = [&](int code) {
        if (code == kCodeStep && running != nullptr) running->flags.fetch_or(kToolCancel);
    };
    ASSERT_TRUE(testenv::writeFile("big.out", bytes));
    ASSERT_EQ(openArchiveFile(archive, "big.out"), 1);
    COperationJob job;
    job.worker = ReadTocThread;
    job.archive = &archive;
    running = &job;
    runJob(job, sink);
    EXPECT_EQ(sink.Finished(), 0) << "a cancelled reading reports nothing";
    EXPECT_GT(archive.Size(), 0u);
    EXPECT_LT(archive.Size(), std::size_t(sections));
}

TEST_F(ArchiveDocument, NewArchiveCreatesTheFileAndAsksBeforeEmptyingOne) {
    PromptRecorder answers;
    EXPECT_EQ(createNewArchiveFile("fresh.out", answers), 1);
    EXPECT_EQ(testenv::readFile("fresh.out"), "");
    EXPECT_TRUE(answers.texts.empty());

    ASSERT_TRUE(testenv::writeFile("kept.out", kCurrent));
    EXPECT_EQ(createNewArchiveFile("kept.out", answers), 0);
    EXPECT_EQ(answers.texts, std::vector<std::string>{"kept.out already exists. Overwrite?"});
    EXPECT_EQ(testenv::readFile("kept.out"), kCurrent);
    answers.yes = true;
    EXPECT_EQ(createNewArchiveFile("kept.out", answers), 1);
    EXPECT_EQ(testenv::readFile("kept.out"), "");
}

TEST_F(ArchiveDocument, TheArchiveOpenForWritingIsRecognisedUnderAnotherName) {
    ASSERT_TRUE(testenv::writeFile("a.out", kCurrent));
    ASSERT_EQ(symlink("a.out", "link.out"), 0);
    ASSERT_EQ(openArchiveFile(archive, "a.out"), 1);
    EXPECT_TRUE(isOpenForWriting(archive, "link.out"));
    ASSERT_TRUE(testenv::writeFile("b.out", kCurrent));
    EXPECT_FALSE(isOpenForWriting(archive, "b.out"));
}

// The bar as the progress dialog keeps it: its range, its step and its position.
struct BarRecorder : ProgressSink {
    bool perRecord = false;
    int maximum = 0, step = 1, value = 0;
    void Progress(int code, std::int64_t v, const std::string&) override {
        if (code == kCodeRange) maximum = int(v & 0xFFFF), value = 0;
        if (code == kCodeStepSize) step = int(v) * (perRecord ? 1 : 1000);
        if (code == kCodeStep) value = std::min(value + step, maximum);
    }
    int percent() const { return maximum > 0 ? value * 100 / maximum : -1; }
};

// An extraction's bar, fed as the import feeds it (a progress call every interval
// records): after each section it shows the share of the run's records done, whatever
// the sections' sizes, and it ends full.
TEST(ExtractionBar, ShowsTheShareOfTheWorkDone) {
    struct Case {
        std::vector<std::int32_t> sections;
        bool perRecord;
    };
    const std::vector<std::int32_t> small(400, 10);
    const Case cases[] = {
        {{1}, false},        {{100000}, false}, {{500000}, false}, {{500000}, true},
        {small, false},      {small, true},     {{0, 0, 0}, false}, {{100000, 10, 500000}, false},
    };
    for (const Case& c : cases) {
        BarRecorder bar;
        bar.perRecord = c.perRecord;
        COperationJob job;
        job.notify = &bar;
        job.recordProgress = c.perRecord;
        job.recordText = false;
        std::int64_t total = 0;
        for (std::int32_t n : c.sections) total += std::max<std::int32_t>(n, 1);
        job.StartBar(total);
        std::int64_t done = 0;
        for (std::int32_t n : c.sections) {
            job.barSectionUnits = std::max<std::int32_t>(n, 1);
            const std::int32_t interval = sectionRange(n).interval;
            for (std::int32_t count = interval; count <= n; count += interval) {
                ToolProgressHook(1, &job, count, "key");
                if (count == n / 2 / interval * interval && n >= 100000) {
                    EXPECT_NEAR(bar.percent(), int((done + count) * 100 / total), 2) << n;
                }
            }
            done += job.barSectionUnits;
            job.barUnitsDone = done;
            job.AdvanceBar(done);
            EXPECT_NEAR(bar.percent(), int(done * 100 / total), 2) << n << " of " << c.sections.size();
        }
        EXPECT_EQ(bar.value, bar.maximum) << c.sections.size();
        EXPECT_GT(bar.maximum, 0);
    }
}

}  // namespace
