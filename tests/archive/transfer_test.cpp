// Add Files and Extract Files through the workers, over native ISAM files: round trips
// over key ranges in insert and delete mode, a failing add, a crafted section name, an
// extraction cancelled over an existing data file, over one in use or one written
// meanwhile, many extractions in a row, and the rules of the dialogs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "archive/command_line.h"
#include "archive/transfer.h"
#include "archive_bytes.h"
#include "failing_writes.h"
#include "isam/zi.h"
#include "job_recorder.h"
#include "failing_syncs.h"
#include "test_env.h"
#include "isam_files.h"
#include "child_process.h"

using namespace zorvik::isam;

namespace {
// Runs, when set, after each rename of this program that succeeded, with the new name:
// another program acting at the moment a file took its place.
std::function<void(const std::string&)> g_afterRename;
}  // namespace

extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    if (result == 0 && g_afterRename) g_afterRename(to);
    return result;
}

namespace {

class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testenv::makeDir("xfer");
        ASSERT_EQ(chdir(folder.c_str()), 0);
        ASSERT_EQ(ziinit(), 0);
        ASSERT_TRUE(testenv::writeFile("test.out", ""));
        ASSERT_EQ(openArchiveFile(archive, "test.out"), 1);
        archive.seq.format = kSeqFormatCurrent;
    }
    void TearDown() override {
        archive.Clear();
        ziexit();
    }

    std::int64_t add(const Records& files, const std::string& begin = "", const std::string& end = "") {
        COperationJob job;
        job.worker = AddThread;
        job.archive = &archive;
        job.files = files;
        job.beginKey = begin;
        job.endKey = end;
        job.fileTypeName = "ZOR-ISAM";
        job.flags = kToolProgress;
        job.progressInterval = 1;
        sink = JobRecorder{};
        runJob(job, sink);
        notice = job.notice;
        return sink.Finished();
    }
    std::int64_t extract(const std::string& target, bool deleting, std::vector<SeqHeader*> entries = {},
                         std::function<void(COperationJob&, int)> onCode = nullptr) {
        COperationJob job;
        job.worker = ExtractThread;
        job.archive = &archive;
        job.tocEntries = entries.empty() ? archive.Entries() : entries;
        job.targetFolder = target;
        job.fileTypeName = "ZOR-ISAM";
        job.flags = deleting ? kToolDeleteMode : 0;
        job.recordProgress = true;
        sink = JobRecorder{};
        if (onCode) sink.onCode = [&job, onCode](int code) { onCode(job, code); };
        runJob(job, sink);
        return sink.Finished();
    }

    // Adds file `name` of `records` as a section, and makes folder `target` holding an
    // older file of that name.
    void sectionOverOlderFile(const std::string& name, const Records& records,
                              const std::string& target, const Records& older) {
        makeIsamFile(name, 6, records);
        EXPECT_EQ(add({folder + "/" + name}), 0);
        ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
        makeIsamFile(target + "/" + name, 6, older);
    }

    std::string folder;
    SeqArchive archive;
    JobRecorder sink;
    std::string notice;  // what the last add told once it had ended
};

TEST_F(Transfer, AddedRangesComeBackByteForByteAndDeleteModeTakesThemOut) {
    const Records cust = sampleRecords(300, 6), parts = sampleRecords(40, 4, 'p');
    makeIsamFile("cust.zor", 6, cust);
    makeIsamFile("parts.zor", 4, parts);
    EXPECT_EQ(add({folder + "/cust.zor", folder + "/parts.zor"}), 0);
    EXPECT_EQ(add({folder + "/cust.zor"}, "000500", "001000"), 0);
    ASSERT_EQ(archive.Size(), 3u);
    EXPECT_EQ(archive.Entries()[0]->count, 300);
    EXPECT_EQ(archive.Entries()[2]->count, 51);
    EXPECT_EQ(sink.events[0].code, kCodeRange);
    EXPECT_EQ(sink.events[0].value, 1);

    // The first two sections into a fresh folder; the archive reopened reads the same.
    ASSERT_EQ(mkdir("out", 0777), 0);
    EXPECT_EQ(extract("out/", false, {archive.Entries()[0], archive.Entries()[1]}), 0);
    EXPECT_EQ(readIsamFile("out/cust.zor"), cust);
    EXPECT_EQ(readIsamFile("out/parts.zor"), parts);

    // Delete mode with the range section takes exactly its records out.
    EXPECT_EQ(extract("out/", true, {archive.Entries()[2]}), 0);
    Records rest;
    for (const auto& r : cust) {
        const std::string k = r.substr(0, 6);
        if (k < "000500" || k > "001000") rest.push_back(r);
    }
    EXPECT_EQ(readIsamFile("out/cust.zor"), rest);
    // Insert mode over the existing file puts them back.
    EXPECT_EQ(extract("out/", false, {archive.Entries()[2]}), 0);
    EXPECT_EQ(readIsamFile("out/cust.zor"), cust);
    struct stat st {};
    EXPECT_EQ(stat("out/cust.zor", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the replaced file keeps its permissions";

    // Nothing of the work folders stays behind.
    EXPECT_EQ(system("ls -A out | grep -q vexlo"), 256) << "no work folder left in out/";
}

// A run killed during an extraction leaves its work file beside the data file; the next
// extraction into that folder removes it, and leaves a live run's alone.
TEST_F(Transfer, TheNextExtractionRemovesTheWorkFileOfADeadRun) {
    const Records cust = sampleRecords(50, 6);
    makeIsamFile("cust.zor", 6, cust);
    EXPECT_EQ(add({folder + "/cust.zor"}), 0);
    ASSERT_EQ(mkdir("out", 0777), 0);
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    int status = 0;
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    const std::string dead = "out/.vexlo-" + std::to_string(gone) + "-a1b2c3";
    const std::string live = "out/.vexlo-" + std::to_string(getpid()) + "-a1b2c3";
    ASSERT_TRUE(testenv::writeFile(dead, std::string(4096, 'x')));
    ASSERT_TRUE(testenv::writeFile(live, "x"));
    // The journal and the logs a Btrieve extraction keeps beside its work file.
    for (const char* side : {".zqj", "-wal", "-shm", "-journal"}) {
        ASSERT_TRUE(testenv::writeFile(dead + side, std::string(4096, 'j')));
        ASSERT_TRUE(testenv::writeFile(live + side, "j"));
    }

    EXPECT_EQ(extract("out/", false), 0);
    EXPECT_EQ(readIsamFile("out/cust.zor"), cust);
    struct stat st {};
    EXPECT_NE(stat(dead.c_str(), &st), 0);
    EXPECT_EQ(stat(live.c_str(), &st), 0);
    for (const char* side : {".zqj", "-wal", "-shm", "-journal"}) {
        EXPECT_NE(stat((dead + side).c_str(), &st), 0) << side;
        EXPECT_EQ(stat((live + side).c_str(), &st), 0) << side;
    }
}

TEST_F(Transfer, AFailingAddListsTheSectionsWrittenAndStops) {
    makeIsamFile("a.zor", 4, sampleRecords(5, 4));
    makeIsamFile("c.zor", 4, sampleRecords(5, 4));
    ASSERT_TRUE(testenv::writeFile("b.zor", "not a data file"));
    EXPECT_NE(add({folder + "/a.zor", folder + "/b.zor", folder + "/c.zor"}), 0);
    EXPECT_EQ(archive.Size(), 1u);
    EXPECT_FALSE(sink.shown.empty());

    EXPECT_EQ(add({folder + "/noextension"}), -1);
    EXPECT_EQ(sink.shown, "Invalid Zorvik file:" + folder + "/noextension!");
    EXPECT_EQ(archive.Size(), 1u);
}

TEST_F(Transfer, ACancelledExtractionLeavesTheExistingDataFileAsItWas) {
    const Records old = sampleRecords(20, 6, 'z');
    sectionOverOlderFile("big.zor", sampleRecords(600, 6), "target", old);
    const std::string before = testenv::readFile("target/big.zor");
    int steps = 0;
    EXPECT_EQ(extract("target/", false, {}, [&steps](COperationJob& job, int code) {
                  if (code == kCodeStep && ++steps == 100) job.flags.fetch_or(kToolCancel);
              }),
              1);
    EXPECT_EQ(testenv::readFile("target/big.zor"), before);
    EXPECT_EQ(readIsamFile("target/big.zor"), old);
    EXPECT_EQ(system("ls -A target | grep -q vexlo"), 256) << "no work folder left";
}

TEST_F(Transfer, ADataFileThatAnotherProgramHasOpenIsNotReplaced) {
    const Records fresh = sampleRecords(50, 6), old = sampleRecords(30, 6, 'z');
    sectionOverOlderFile("fresh.zor", fresh, "busy", old);
    const std::string before = testenv::readFile("busy/fresh.zor");

    // Replaced under an open handle, the engine would serve the old file's cached pages
    // for the new one.
    const int h = ziopen("busy/fresh.zor", 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(extract("busy/", false), 1);
    EXPECT_NE(sink.shown.find("116"), std::string::npos) << sink.shown;
    Records seen;
    zitest::scanForward(h, &seen);
    EXPECT_EQ(seen, old);
    ASSERT_EQ(ziclose(h), 0);
    EXPECT_TRUE(testenv::readFile("busy/fresh.zor") == before) << "the data file as it was";

    EXPECT_EQ(extract("busy/", false), 0);
    EXPECT_EQ(readIsamFile("busy/fresh.zor"), fresh) << "every old key was written anew";
    EXPECT_EQ(system("ls -A busy | grep -q vexlo"), 256) << "nothing of the restore left";
}

// Another program that opens the data file, writes to it and closes it just after the
// restored file took its place, while the extraction still holds the old one: its open
// is refused as in use, and once the extraction has let go it works on the restored file.
TEST_F(Transfer, AnOpenOfTheDataFileBetweenItsReplacementAndItsReleaseIsRefused) {
    const Records fresh = sampleRecords(50, 8);
    makeIsamFile("swap.zor", 8, fresh);
    ASSERT_EQ(add({folder + "/swap.zor"}), 0);
    ASSERT_EQ(mkdir("swap", 0777), 0);
    const std::string path = folder + "/swap/swap.zor";
    makeIsamFile(path, 8, sampleRecords(30, 8, 'z'));
    testchild::ChildProcess other(ZI_HELPER_PATH);
    std::string atReplacement;
    g_afterRename = [&](const std::string& to) {
        if (to == path || to == "swap/swap.zor") atReplacement = other.ask("calls " + path);
    };
    EXPECT_EQ(extract("swap/", false), 0) << sink.shown;
    g_afterRename = nullptr;
    EXPECT_EQ(atReplacement, "open -116");
    // "calls" reads the first record, writes record 9999 and deletes the first record.
    EXPECT_EQ(other.ask("calls " + path),
              "open 0 first " + std::to_string(fresh.front().size()) + " write 0 delete 0 close 0");
    Records now(fresh.begin() + 1, fresh.end());
    now.push_back(zitest::record(9999, 8, 30));
    EXPECT_EQ(readIsamFile(path), now);
}

TEST_F(Transfer, ADataFileWrittenWhileItsSectionIsRestoredKeepsThatWrite) {
    const Records fresh = sampleRecords(100, 6), old = sampleRecords(20, 6, 'z');
    sectionOverOlderFile("chg.zor", fresh, "chg", old);
    const std::string added = "999999 written meanwhile";
    // Another program reads the file, or writes it, while the section is restored.
    auto meanwhile = [](bool writing, const std::string& record) {
        return [writing, record, steps = 0](COperationJob&, int code) mutable {
            if (code != kCodeStep || ++steps != 10) return;
            const int h = ziopen("chg/chg.zor", 0);
            ASSERT_GE(h, 0);
            Records seen;
            zitest::scanForward(h, &seen);
            if (writing) {
                EXPECT_EQ(ziwrite(h, record.data(), int(record.size()), ZI_WRITE), 0);
            }
            EXPECT_EQ(ziclose(h), 0);
        };
    };
    EXPECT_EQ(extract("chg/", false, {}, meanwhile(true, added)), 1);
    EXPECT_NE(sink.shown.find("changed by another program"), std::string::npos) << sink.shown;
    Records kept = old;
    kept.push_back(added);
    EXPECT_EQ(readIsamFile("chg/chg.zor"), kept);

    EXPECT_EQ(extract("chg/", false, {}, meanwhile(false, "")), 0) << sink.shown;
    Records merged = fresh;
    merged.push_back(added);
    EXPECT_EQ(readIsamFile("chg/chg.zor"), merged);
    EXPECT_EQ(system("ls -A chg | grep -q vexlo"), 256) << "nothing of the restores left";
}

// The import reaches its work file by name: one that another program removes, or puts
// another file in the place of, while the section is restored never takes the data
// file's place.
TEST_F(Transfer, AWorkFileRemovedOrReplacedMeanwhileFailsItsSection) {
    const Records fresh = sampleRecords(200, 6), old = sampleRecords(300, 6, 'z');
    sectionOverOlderFile("gone.zor", fresh, "gone", old);
    const std::string before = testenv::readFile("gone/gone.zor");
    auto workFile = [] {
        for (const auto& e : std::filesystem::directory_iterator("gone")) {
            if (e.path().filename().string().rfind(".vexlo-", 0) == 0) return e.path().string();
        }
        return std::string();
    };
    for (const bool replacing : {false, true}) {
        int steps = 0;
        std::string seen;
        EXPECT_EQ(extract("gone/", false, {}, [&](COperationJob&, int code) {
                      if (code != kCodeStep || ++steps != 20) return;
                      seen = workFile();
                      ASSERT_EQ(::unlink(seen.c_str()), 0);
                      if (replacing) {
                          ASSERT_TRUE(testenv::writeFile(seen, "another file"));
                      }
                  }),
                  1)
            << replacing;
        EXPECT_FALSE(seen.empty());
        EXPECT_NE(sink.shown.find("removed or replaced by another program"), std::string::npos)
            << sink.shown;
        EXPECT_EQ(testenv::readFile("gone/gone.zor"), before) << replacing;
        EXPECT_EQ(workFile(), "") << "nothing of the restore left";
    }
}

// A store may keep logs beside the file it writes (a Btrieve file's "-wal" and "-shm"):
// the restored file takes the data file's place only when they hold nothing, and they
// never stay beside it.
TEST_F(Transfer, ARestoredFileTakesThePlaceOnlyWhenItsLogsHoldNothing) {
    const Records fresh = sampleRecords(200, 6), old = sampleRecords(300, 6, 'z');
    sectionOverOlderFile("logs.zor", fresh, "logs", old);
    const std::string before = testenv::readFile("logs/logs.zor");
    auto leftovers = [] {
        std::string names;
        for (const auto& e : std::filesystem::directory_iterator("logs")) {
            if (e.path().filename() != "logs.zor") names += e.path().filename().string() + " ";
        }
        return names;
    };
    for (const bool holding : {true, false}) {
        int steps = 0;
        EXPECT_EQ(extract("logs/", false, {}, [&](COperationJob&, int code) {
                      if (code != kCodeStep || ++steps != 20) return;
                      for (const auto& e : std::filesystem::directory_iterator("logs")) {
                          const std::string work = e.path().string();
                          if (e.path().filename().string().rfind(".vexlo-", 0) != 0) continue;
                          ASSERT_TRUE(testenv::writeFile(work + "-wal", holding ? "frames" : ""));
                          ASSERT_TRUE(testenv::writeFile(work + "-shm", "index"));
                      }
                  }),
                  holding ? 1 : 0)
            << holding;
        EXPECT_EQ(leftovers(), "") << holding;
        if (holding) {
            EXPECT_NE(sink.shown.find("Its log could not be taken into the restored file"),
                      std::string::npos)
                << sink.shown;
            EXPECT_EQ(testenv::readFile("logs/logs.zor"), before);
        } else {
            const Records now = readIsamFile("logs/logs.zor");
            for (const std::string& r : fresh) {
                EXPECT_NE(std::find(now.begin(), now.end(), r), now.end()) << r;
            }
        }
    }
}

// The restored file takes the data file's place only once it is on the disk: after a
// power loss the data file is the old one or the whole new one.
TEST_F(Transfer, ARestoredFileThatCannotBeSyncedNeverTakesThePlace) {
    const Records fresh = sampleRecords(200, 6), old = sampleRecords(300, 6, 'z');
    sectionOverOlderFile("sync.zor", fresh, "sync", old);
    const std::string before = testenv::readFile("sync/sync.zor");
    int steps = 0;
    // From the middle of the import on: the copy of the old file was synced before it.
    EXPECT_EQ(extract("sync/", false, {}, [&](COperationJob&, int code) {
                  if (code == kCodeStep && ++steps == 20) testenv::failSyncsWith = EIO;
              }),
              1);
    testenv::failSyncsWith = 0;
    EXPECT_NE(sink.shown.find("Error writing"), std::string::npos) << sink.shown;
    EXPECT_TRUE(testenv::readFile("sync/sync.zor") == before) << "the data file was replaced";
    std::string left;
    for (const auto& e : std::filesystem::directory_iterator("sync")) {
        if (e.path().filename() != "sync.zor") left += e.path().filename().string() + " ";
    }
    EXPECT_EQ(left, "");
}

TEST_F(Transfer, ManyExtractionsWhileTheEngineRunsDoNotUseUpItsFolders) {
    // The engine keeps every folder it registered while it runs: a work folder of its
    // own per section would use up its table after a few hundred sections.
    const Records one = sampleRecords(3, 4);
    makeIsamFile("one.zor", 4, one);
    EXPECT_EQ(add({folder + "/one.zor"}), 0);
    ASSERT_EQ(mkdir("again", 0777), 0);
    for (int i = 0; i < 260; ++i) {
        ASSERT_EQ(extract("again/", i % 2 != 0), 0) << i << ": " << sink.shown;
    }
    EXPECT_EQ(readIsamFile("again/one.zor"), Records{});
    EXPECT_EQ(extract("again/", false), 0);
    EXPECT_EQ(readIsamFile("again/one.zor"), one);
}

TEST_F(Transfer, ASectionNameThatIsNotAPlainBaseNameWritesNothing) {
    archive.Clear();
    unsigned at = 0;
    std::string bytes = oneKeySection("../escape", 20, 2, {"k1 record"}, at);
    bytes += oneKeySection("good", 20, 2, {"k2 record"}, at) + hex("00 00");
    ASSERT_TRUE(testenv::writeFile("crafted.out", bytes));
    ASSERT_EQ(openArchiveFile(archive, "crafted.out"), 1);
    readToc(archive, sink);
    ASSERT_EQ(archive.Size(), 2u);
    ASSERT_EQ(mkdir("inside", 0777), 0);
    EXPECT_EQ(extract("inside/", false), 1);
    EXPECT_EQ(sink.Count(kCodeFinished), 1);
    EXPECT_NE(sink.shown.find("Invalid section name"), std::string::npos) << sink.shown;
    struct stat st {};
    EXPECT_NE(stat("escape.zor", &st), 0);
    EXPECT_NE(stat("inside/good.zor", &st), 0) << "the run stops at the refused section";
}

TEST_F(Transfer, AddPatchesTheHeadersOfSectionsThatHadToBeCounted) {
    // A section written without its end offset and count, as an interrupted writer leaves it.
    unsigned at = 0;
    std::string first = oneKeySection("first", 20, 4, {"A001x", "A002y"}, at);
    const std::size_t fields = 2 + 5 + 5;  // length, name, lengths and key count
    const std::string stored = first.substr(fields, 8);
    first.replace(fields, 8, zeros(8));
    ASSERT_TRUE(testenv::writeFile("patch.out", first + hex("00 00")));
    archive.Clear();
    ASSERT_EQ(openArchiveFile(archive, "patch.out"), 1);
    readToc(archive, sink);
    ASSERT_EQ(archive.Size(), 1u);
    EXPECT_NE(archive.seq.flags & kSeqHeadersToPatch, 0);

    makeIsamFile("next.zor", 4, sampleRecords(3, 4));
    EXPECT_EQ(add({folder + "/next.zor"}), 0);
    EXPECT_EQ(testenv::readFile("patch.out").substr(fields, 8), stored);

    SeqArchive again;
    ASSERT_EQ(openArchiveFile(again, "patch.out"), 1);
    readToc(again, sink);
    ASSERT_EQ(again.Size(), 2u);
    EXPECT_EQ(again.Entries()[0]->count, 2);
    EXPECT_EQ(again.Entries()[1]->count, 3);
    EXPECT_EQ(again.seq.flags & kSeqHeadersToPatch, 0) << "every section now has its end stored";
}

namespace {

std::vector<std::string> sectionNames(const SeqArchive& archive) {
    std::vector<std::string> names;
    for (const SeqHeader* e : archive.Entries()) names.push_back(e->name);
    return names;
}

}  // namespace

// Each write of an Add fails in turn, as on a full disk or a failing device: the add
// fails with the reason, lists no new section and leaves the archive as it was; an add
// without a failure writes what one without the seam writes.
TEST_F(Transfer, EveryFailedWriteOfAnAddLeavesTheArchiveAsItWas) {
    makeIsamFile("a.zor", 6, sampleRecords(30, 6));
    makeIsamFile("c.zor", 6, sampleRecords(50000, 6, 'c'));  // more than one bulk block
    ASSERT_EQ(add({folder + "/a.zor"}), 0);
    const std::string before = testenv::readFile("test.out");
    auto reopen = [&] {
        archive.Clear();
        ASSERT_TRUE(testenv::writeFile("test.out", before));
        ASSERT_EQ(openArchiveFile(archive, "test.out"), 1);
        ASSERT_EQ(readToc(archive, sink), 0);
    };
    setSeqFileIo(&kFailingWrites);
    FailingWrites::failAt = 0;
    FailingWrites::calls = 0;
    EXPECT_EQ(add({folder + "/c.zor"}), 0);
    const int writes = FailingWrites::calls;
    const std::string good = testenv::readFile("test.out");
    EXPECT_GE(writes, 5);  // the header, two blocks and the section's ends
    for (int k = 1; k <= writes + 1; ++k) {
        SCOPED_TRACE("write " + std::to_string(k));
        reopen();
        FailingWrites::failAt = k;
        FailingWrites::calls = 0;
        FailingWrites::error = k % 2 != 0 ? ENOSPC : EIO;
        const std::int64_t r = add({folder + "/c.zor"});
        if (k > writes) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(testenv::readFile("test.out"), good);
            continue;
        }
        EXPECT_NE(r, 0);
        EXPECT_EQ(sink.shown, "Error writing test.out; " + std::string(std::strerror(FailingWrites::error)) + ".");
        EXPECT_EQ(sectionNames(archive), std::vector<std::string>{"a"});
        EXPECT_EQ(testenv::readFile("test.out"), before);
    }
    setSeqFileIo(nullptr);
}

// An Add killed at any of its writes (with the write cut at a 4 KiB boundary or not made)
// leaves an archive whose whole sections are listed and extracted, neither of which
// writes to it, that takes sections again, and whose unfinished section never shows as
// whole: the next Add cuts it off and says so, and then every section extracts whole.
TEST_F(Transfer, AKilledAddLeavesAnArchiveToListExtractAndAddTo) {
    const Records a = sampleRecords(30, 6), b = sampleRecords(20, 6, 'b');
    const Records c = sampleRecords(50000, 6, 'c'), d = sampleRecords(3, 6, 'd');
    makeIsamFile("a.zor", 6, a);
    makeIsamFile("b.zor", 6, b);
    makeIsamFile("c.zor", 6, c);  // more than one bulk block
    ASSERT_EQ(add({folder + "/a.zor", folder + "/b.zor"}), 0);
    archive.Clear();
    const std::string before = testenv::readFile("test.out");
    const std::string cPath = folder + "/c.zor";

    ASSERT_TRUE(testenv::writeFile("count.out", before));
    int writes = 0;
    {
        testchild::ChildProcess adder(ADD_HELPER_PATH, {"count.out", "0", "0", cPath});
        const std::string line = adder.readLine();
        ASSERT_EQ(line.rfind("writes ", 0), 0u) << line;
        writes = std::stoi(line.substr(7));
        EXPECT_EQ(adder.readLine(), "finished 0");
        EXPECT_EQ(adder.finish(), 0);
    }
    ASSERT_GE(writes, 5);
    const std::map<std::string, Records> contents = {{"a", a}, {"b", b}, {"c", c}, {"d", d}};
    int untouched = 0, terminatorOnly = 0, unfinished = 0;  // what the kills left
    for (int k = 1; k <= writes; ++k) {
        for (const char* cut : {"0", "1"}) {
            SCOPED_TRACE("killed at write " + std::to_string(k) + (cut[0] == '1' ? ", cut" : ""));
            ASSERT_TRUE(testenv::writeFile("killed.out", before));
            {
                testchild::ChildProcess adder(ADD_HELPER_PATH, {"killed.out", std::to_string(k), cut, cPath});
                EXPECT_EQ(adder.readLine(), "");
                EXPECT_EQ(adder.finish(), -1);  // killed
            }
            const std::string killed = testenv::readFile("killed.out");
            archive.Clear();
            ASSERT_EQ(openArchiveFile(archive, "killed.out"), 1);
            const std::int64_t r = readToc(archive, sink);
            afterTocRead(archive, int(r));
            std::vector<std::string> names = sectionNames(archive);
            // The section of c is listed only when it was finished (only the final
            // terminator was missing), with all its records.
            const bool cWhole = names.size() == 3;
            if (cWhole) {
                EXPECT_EQ(archive.Entries()[2]->count, 50000);
                names.pop_back();
            }
            ASSERT_EQ(names, (std::vector<std::string>{"a", "b"}));
            EXPECT_TRUE(canAddFiles(archive));
            EXPECT_EQ(testenv::readFile("killed.out"), killed) << "the listing wrote to it";

            const std::string out = "x" + std::to_string(k) + cut;
            ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
            EXPECT_EQ(extract(out + "/", false, {archive.Entries()[0], archive.Entries()[1]}), 0);
            EXPECT_EQ(readIsamFile(out + "/a.zor"), a);
            EXPECT_EQ(readIsamFile(out + "/b.zor"), b);
            EXPECT_EQ(testenv::readFile("killed.out"), killed) << "the extraction wrote to it";

            const std::vector<std::string> listed = sectionNames(archive);
            makeIsamFile(out + "/d.zor", 6, d);
            EXPECT_EQ(add({folder + "/" + out + "/d.zor"}), 0);
            ++(killed == before ? untouched : cWhole ? terminatorOnly : unfinished);
            if (killed == before) {
                EXPECT_EQ(notice, "") << "nothing to cut";
            } else if (cWhole) {
                EXPECT_EQ(notice, "killed.out ended without its final terminator, which the Add put "
                                  "back: every section is kept.");
            } else {
                EXPECT_NE(notice.find("killed.out ended in "), std::string::npos) << notice;
                EXPECT_NE(notice.find("which the Add cut off"), std::string::npos) << notice;
            }
            EXPECT_EQ(testenv::readFile("killed.out").substr(0, before.size() - 2),
                      before.substr(0, before.size() - 2));
            archive.Clear();
            ASSERT_EQ(openArchiveFile(archive, "killed.out"), 1);
            EXPECT_EQ(readToc(archive, sink), 0);
            std::vector<std::string> expected = listed;
            expected.push_back("d");
            EXPECT_EQ(sectionNames(archive), expected);
            // Every section extracts whole.
            const std::string again = out + "/again";
            ASSERT_EQ(mkdir(again.c_str(), 0777), 0);
            EXPECT_EQ(extract(again + "/", false), 0);
            for (const std::string& name : expected) {
                EXPECT_EQ(readIsamFile(again + "/" + name + ".zor"), contents.at(name)) << name;
            }
            archive.Clear();  // the next child writes it
        }
    }
    EXPECT_GT(unfinished, 0);
    std::printf("kills: %d left the archive as it was, %d only without its final terminator, "
                "%d in an unfinished section\n", untouched, terminatorOnly, unfinished);
}

// The figures of a section that had to be counted are stored by the next Add when they
// can be: a failed write of them leaves them unstored and the Add goes on.
TEST_F(Transfer, AnAddGoesOnWhenTheFiguresOfACountedSectionCannotBeStored) {
    unsigned at = 0;
    std::string first = oneKeySection("first", 20, 4, {"A001x", "A002y"}, at);
    const std::size_t fields = 2 + 5 + 5;  // length, name, lengths and key count
    first.replace(fields, 8, zeros(8));
    ASSERT_TRUE(testenv::writeFile("patch.out", first + hex("00 00")));
    archive.Clear();
    ASSERT_EQ(openArchiveFile(archive, "patch.out"), 1);
    ASSERT_EQ(readToc(archive, sink), 0);
    makeIsamFile("next.zor", 4, sampleRecords(3, 4));
    setSeqFileIo(&kFailingWrites);
    FailingWrites::calls = 0;
    FailingWrites::failAt = 1;  // the figures' write
    FailingWrites::error = EIO;
    EXPECT_EQ(add({folder + "/next.zor"}), 0);
    setSeqFileIo(nullptr);
    EXPECT_EQ(testenv::readFile("patch.out").substr(0, first.size()), first);
    EXPECT_EQ(archive.seq.flags & kSeqHeadersToPatch, kSeqHeadersToPatch);

    SeqArchive again;
    ASSERT_EQ(openArchiveFile(again, "patch.out"), 1);
    EXPECT_EQ(readToc(again, sink), 0);
    ASSERT_EQ(again.Size(), 2u);
    EXPECT_EQ(again.Entries()[0]->count, 2);
    EXPECT_EQ(again.Entries()[1]->count, 3);
}

// An Add that fails while it cuts an unfinished end off says how far it got: the file is
// as it was, or it ends with its whole sections (no terminator), or the cut and the
// terminator were made and only their sync failed; the next Add takes it either way.
TEST_F(Transfer, AnAddThatFailsAtTheCutOfAnUnfinishedEndSaysHowFarItGot) {
    makeIsamFile("a.zor", 6, sampleRecords(30, 6));
    makeIsamFile("b.zor", 6, sampleRecords(20, 6, 'b'));
    makeIsamFile("c.zor", 6, sampleRecords(10, 6, 'c'));
    ASSERT_EQ(add({folder + "/a.zor"}), 0);
    const std::string one = testenv::readFile("test.out");
    ASSERT_EQ(add({folder + "/b.zor"}), 0);
    const std::string two = testenv::readFile("test.out");
    const std::string aOnly = one.substr(0, one.size() - 2);  // without its terminator
    // The section of b as its writer leaves it until it is finished: its end offset and
    // count not stored yet, the file cut inside it.
    std::string bUnfinished = two.substr(0, two.size() - 30);
    bUnfinished.replace(aOnly.size() + 2 + 1 + 5, 8, zeros(8));
    const struct {
        const char* name;
        std::string file, left, said;
        std::vector<std::string> after;
        bool syncFails = false;  // the cut and its terminator are made, the sync fails
    } cases[] = {
        {"no terminator", two.substr(0, two.size() - 2), two.substr(0, two.size() - 2),
         "its final terminator could not be put back", {"a", "b", "c"}},
        {"unfinished section", bUnfinished, aOnly,
         "its unfinished end was cut off, but its final terminator could not be written",
         {"a", "c"}},
        {"no terminator, not synced", two.substr(0, two.size() - 2), two,
         "its final terminator was put back, but the archive could not be synced",
         {"a", "b", "c"}, true},
        {"unfinished section, not synced", bUnfinished, one,
         "its unfinished end was cut off and its final terminator written, but the archive "
         "could not be synced",
         {"a", "c"}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(testenv::writeFile("test.out", k.file));
        archive.Clear();
        ASSERT_EQ(openArchiveFile(archive, "test.out"), 1);
        afterTocRead(archive, int(readToc(archive, sink)));
        setSeqFileIo(&kFailingWrites);
        FailingWrites::calls = 0;
        FailingWrites::failAt = k.syncFails ? 0 : 1;  // the terminator's write
        FailingWrites::error = ENOSPC;
        if (k.syncFails) testenv::failSyncsWith = EIO;
        EXPECT_NE(add({folder + "/c.zor"}), 0);
        setSeqFileIo(nullptr);
        testenv::failSyncsWith = 0;
        EXPECT_EQ(sink.shown, "Error writing test.out; " +
                                  std::string(std::strerror(k.syncFails ? EIO : ENOSPC)) + "; " +
                                  k.said + ", and nothing was added.");
        EXPECT_EQ(testenv::readFile("test.out"), k.left);

        archive.Clear();
        ASSERT_EQ(openArchiveFile(archive, "test.out"), 1);
        afterTocRead(archive, int(readToc(archive, sink)));
        EXPECT_EQ(add({folder + "/c.zor"}), 0);
        EXPECT_EQ(sectionNames(archive), k.after);
    }
}

// The first Add's write fails and so does the cut that would take its section back out:
// the archive now ends somewhere in that section, and the Add says what the file holds
// there, as the next Add and every reader will find it: a section it shows no row for is
// never listed or restored later, and one that stays gets its row. The next Add, in the
// same window or in another one that opened the archive anew, settles that end first and
// writes its section after the whole ones; the box shows every text of the failure.
TEST_F(Transfer, AnAddAfterAFailedTakeBackSettlesTheUnfinishedEndFirst) {
    const std::map<std::string, Records> contents = {
        {"a", sampleRecords(30, 6)}, {"c", sampleRecords(50000, 6, 'c')}, {"d", sampleRecords(3, 6, 'd')}};
    for (const auto& [name, records] : contents) makeIsamFile(name + ".zor", 6, records);
    ASSERT_EQ(add({folder + "/a.zor"}), 0);
    const std::string before = testenv::readFile("test.out");
    auto reopen = [&](const std::string& bytes) {
        archive.Clear();
        if (!bytes.empty()) {
            ASSERT_TRUE(testenv::writeFile("test.out", bytes));
        }
        ASSERT_EQ(openArchiveFile(archive, "test.out"), 1);
        afterTocRead(archive, int(readToc(archive, sink)));
    };
    reopen(before);
    setSeqFileIo(&kFailingWrites);
    FailingWrites::failAt = 0;
    FailingWrites::calls = 0;
    ASSERT_EQ(add({folder + "/c.zor"}), 0);
    const int writes = FailingWrites::calls;
    const std::string failed = "Error writing test.out; " + std::string(std::strerror(ENOSPC)) + ".";
    const std::string notRestored =
        "Error writing test.out; " + std::string(std::strerror(EIO)) + "; the archive could not be restored.";
    int stays = 0, cut = 0;
    for (int k = 1; k <= writes; ++k) {
        for (const bool sameWindow : {true, false}) {
            SCOPED_TRACE("write " + std::to_string(k) + (sameWindow ? "" : ", another window"));
            setSeqFileIo(nullptr);
            reopen(before);
            setSeqFileIo(&kFailingWrites);
            FailingWrites::failAt = k;
            FailingWrites::calls = 0;
            FailingWrites::error = ENOSPC;
            FailingWrites::failCutAt = 1;
            FailingWrites::cuts = 0;
            EXPECT_NE(add({folder + "/c.zor"}), 0);
            setSeqFileIo(nullptr);
            FailingWrites::failCutAt = 0;
            const std::vector<std::string> shown = sectionNames(archive);
            ASSERT_GE(sink.texts.size(), 2u);
            EXPECT_EQ(sink.texts[0], failed);
            EXPECT_EQ(sink.texts[1], notRestored);
            // What the Add says of the section: it stays, with its row, or it is cut off.
            if (shown == std::vector<std::string>{"a", "c"}) {
                ++stays;
                EXPECT_NE(sink.texts.back().find("Section \"c\" stays in it, whole."), std::string::npos)
                    << sink.texts.back();
            } else {
                ASSERT_EQ(shown, std::vector<std::string>{"a"});
                ++cut;
            }
            if (!sameWindow) {
                reopen("");
                EXPECT_EQ(sectionNames(archive), shown) << "another window lists what the Add showed";
            }
            EXPECT_EQ(add({folder + "/d.zor"}), 0) << sink.shown;
            EXPECT_EQ(testenv::readFile("test.out").substr(0, before.size() - 2),
                      before.substr(0, before.size() - 2));
            reopen("");
            EXPECT_EQ(sink.Finished(), 0) << sink.shown;
            std::vector<std::string> expected = shown;
            expected.push_back("d");
            EXPECT_EQ(sectionNames(archive), expected);
            const std::string out = "w" + std::to_string(k) + (sameWindow ? "s" : "o");
            ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
            EXPECT_EQ(extract(out + "/", false), 0) << sink.shown;
            for (const auto& entry : std::filesystem::directory_iterator(out)) {
                const std::string file = entry.path().filename().string();
                const std::string name = file.substr(0, file.find('.'));
                EXPECT_NE(std::find(expected.begin(), expected.end(), name), expected.end())
                    << file << " was restored without a row";
            }
            for (const std::string& name : expected) {
                EXPECT_EQ(readIsamFile(out + "/" + name + ".zor"), contents.at(name)) << name;
            }
        }
    }
    EXPECT_GT(stays, 0);
    EXPECT_GT(cut, 0);
    setSeqFileIo(nullptr);
}

// The Add writes where the final terminator is, and never behind other bytes: zero bytes
// after it are cut off first, and said; an archive with another one joined behind it is
// not written at all.
TEST_F(Transfer, AnAddWritesAtTheFinalTerminatorAndNeverBehindOtherBytes) {
    makeIsamFile("a.zor", 6, sampleRecords(30, 6));
    makeIsamFile("d.zor", 6, sampleRecords(3, 6, 'd'));
    ASSERT_EQ(add({folder + "/a.zor"}), 0);
    const std::string before = testenv::readFile("test.out");
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "two joined archives" : "zero bytes after the end");
        const std::string bytes = before + (joined ? before : zeros(4096));
        ASSERT_TRUE(testenv::writeFile("test.out", bytes));
        archive.Clear();
        ASSERT_EQ(openArchiveFile(archive, "test.out"), 1);
        const std::int64_t r = readToc(archive, sink);
        afterTocRead(archive, int(r));
        EXPECT_NE(r, 0);
        EXPECT_EQ(sectionNames(archive), std::vector<std::string>{"a"});
        ASSERT_TRUE(canAddFiles(archive));
        const std::int64_t added = add({folder + "/d.zor"});
        archive.Clear();
        ASSERT_EQ(openArchiveFile(archive, "test.out"), 1);
        const std::int64_t again = readToc(archive, sink);
        if (joined) {
            EXPECT_NE(added, 0);
            EXPECT_EQ(testenv::readFile("test.out"), bytes);
            EXPECT_NE(again, 0);
            EXPECT_EQ(sectionNames(archive), std::vector<std::string>{"a"});
        } else {
            EXPECT_EQ(added, 0);
            EXPECT_EQ(notice, "test.out was followed by 4096 zero bytes after its final terminator, "
                              "which the Add cut off: every section is kept.");
            EXPECT_EQ(again, 0);
            EXPECT_EQ(sectionNames(archive), (std::vector<std::string>{"a", "d"}));
        }
    }
}

// An Add is on the disk before it reports success; a failed sync is reported, and the
// section, which the file holds, keeps its row.
TEST_F(Transfer, AnAddSyncsTheArchiveAndReportsAFailedSync) {
    makeIsamFile("a.zor", 6, sampleRecords(30, 6));
    makeIsamFile("b.zor", 6, sampleRecords(20, 6, 'b'));
    EXPECT_EQ(add({folder + "/a.zor"}), 0);
    testenv::failSyncsWith = EIO;
    EXPECT_NE(add({folder + "/b.zor"}), 0);
    testenv::failSyncsWith = 0;
    EXPECT_EQ(sink.texts, std::vector<std::string>{"Error writing test.out; " + std::string(std::strerror(EIO)) +
                                                   "; the archive could not be synced to the disk."});
    EXPECT_EQ(sectionNames(archive), (std::vector<std::string>{"a", "b"}));
    SeqArchive again;
    ASSERT_EQ(openArchiveFile(again, "test.out", ArchiveUse::Reading), 1);
    EXPECT_EQ(readToc(again, sink), 0);
    EXPECT_EQ(sectionNames(again), (std::vector<std::string>{"a", "b"}));
}

// Every single-byte change of a record's length, or of a header's key count, end offset
// or record count, in a small archive of three sections: a run either restores what the
// unchanged archive restores or fails with a message, and never writes the archive. A
// section is restored only when it ends where, and with as many records as, its header
// says: one flipped length byte must not restore a section that lost a record to its
// neighbour.
TEST_F(Transfer, ASectionIsRestoredOnlyAsItsHeaderDescribesIt) {
    const std::map<std::string, Records> contents = {
        {"a", sampleRecords(4, 4)}, {"b", sampleRecords(3, 4, 'b')}, {"c", sampleRecords(2, 4, 'c')}};
    Records paths;
    for (const auto& [name, records] : contents) {
        makeIsamFile(name + ".zor", 4, records);
        paths.push_back(folder + "/" + name + ".zor");
    }
    ASSERT_EQ(add(paths), 0);
    const std::string good = testenv::readFile("test.out");
    // Where the bytes to change are: each record's length, then the three figures of each
    // header (key count 1 byte, end offset 4, count 4) after its name and two lengths.
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at + 2 <= good.size();) {
        places.push_back(at);
        places.push_back(at + 1);
        at += 2 + (std::size_t(std::uint8_t(good[at])) << 8 | std::uint8_t(good[at + 1]));
    }
    for (const SeqHeader* e : archive.Entries()) {
        const std::size_t figures = std::size_t(e->offset) + 2 + std::strlen(e->name) + 4;
        for (std::size_t i = 0; i < 9; ++i) places.push_back(figures + i);
    }
    ASSERT_EQ(places.size(), 2 * 19 + 27u);
    ASSERT_EQ(mkdir("m", 0777), 0);
    int whole = 0, failed = 0;
    // Lists and extracts the archive `bytes` as a batch run does.
    auto run = [&](const std::string& bytes) {
        for (const auto& e : std::filesystem::directory_iterator("m")) std::filesystem::remove_all(e);
        ASSERT_TRUE(testenv::writeFile("m.out", bytes));
        archive.Clear();
        ASSERT_EQ(openArchiveFile(archive, "m.out", ArchiveUse::Reading), 1);
        const std::int64_t listed = readToc(archive, sink);
        EXPECT_TRUE(listed == 0 || !sink.texts.empty()) << "a listing that fails says why";
        std::int64_t extracted = 0;
        if (archive.Size() != 0) {
            extracted = extract("m/", false);
            EXPECT_TRUE(extracted == 0 || !sink.texts.empty()) << "an extraction that fails says why";
        }
        archive.Clear();
        EXPECT_EQ(testenv::readFile("m.out"), bytes) << "the archive was written";
        // Whatever was restored is a section as it went out.
        std::size_t restored = 0;
        for (const auto& e : std::filesystem::directory_iterator("m")) {
            const std::string file = e.path().filename().string();
            if (file.size() < 4 || file.compare(file.size() - 4, 4, ".zor") != 0) continue;
            const auto original = contents.find(file.substr(0, file.size() - 4));
            ASSERT_NE(original, contents.end()) << file;
            EXPECT_EQ(readIsamFile("m/" + file), original->second) << file;
            ++restored;
        }
        if (listed == 0 && extracted == 0) {
            EXPECT_EQ(restored, contents.size()) << "a run that succeeds restores every section";
            ++whole;
        } else {
            ++failed;
        }
    };
    run(good);
    ASSERT_EQ(whole, 1) << "the unchanged archive restores every section";
    for (const std::size_t place : places) {
        for (const unsigned flip : {0x01u, 0x80u, 0xFFu}) {
            std::string bytes = good;
            bytes[place] = char(std::uint8_t(bytes[place]) ^ flip);
            SCOPED_TRACE("byte " + std::to_string(place) + " ^ " + std::to_string(flip));
            run(bytes);
        }
    }
    EXPECT_GT(failed, 0);
    std::printf("single-byte changes: %d restored every section, %d failed with a message\n",
                whole, failed);
}

// Every byte that frames the first of three sections (the length of each of its records,
// its terminator, and its header's lengths, key count, end offset and count), changed to
// itself ^ 0x01 and to 0xFF: an Add never cuts or overwrites the whole sections after it.
// It appends at the final terminator, or, where the reading found the damage, refuses with
// a text that names the section and its offset and leaves the archive as it was.
TEST_F(Transfer, AnAddNeverCutsOrOverwritesTheSectionsAfterADamagedOne) {
    for (const char* name : {"a", "b", "c", "d"}) {
        makeIsamFile(std::string(name) + ".zor", 4, sampleRecords(3, 4, name[0]));
    }
    ASSERT_EQ(add({folder + "/a.zor", folder + "/b.zor", folder + "/c.zor"}), 0);
    const std::string good = testenv::readFile("test.out");
    const std::int32_t bAt = archive.Entries()[1]->offset;
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < std::size_t(bAt);) {
        places.push_back(at);
        places.push_back(at + 1);
        at += 2 + (std::size_t(std::uint8_t(good[at])) << 8 | std::uint8_t(good[at + 1]));
    }
    const std::size_t fields = 2 + 1;  // after the header's length and the name "a"
    for (std::size_t i = 0; i < 13; ++i) places.push_back(fields + i);
    int added = 0, refused = 0;
    for (const std::size_t place : places) {
        for (const bool ff : {false, true}) {
            std::string bytes = good;
            bytes[place] = char(ff ? 0xFF : std::uint8_t(bytes[place]) ^ 0x01);
            if (bytes == good) continue;
            SCOPED_TRACE("byte " + std::to_string(place) + (ff ? " = 0xFF" : " ^ 0x01"));
            ASSERT_TRUE(testenv::writeFile("test.out", bytes));
            archive.Clear();
            ASSERT_EQ(openArchiveFile(archive, "test.out"), 1);
            afterTocRead(archive, int(readToc(archive, sink)));
            const std::int64_t r = add({folder + "/d.zor"});
            const std::string after = testenv::readFile("test.out");
            if (r == 0) {
                ++added;
                EXPECT_EQ(after.substr(0, bytes.size() - 2), bytes.substr(0, bytes.size() - 2));
            } else {
                ++refused;
                EXPECT_EQ(after, bytes);
                // "Section "a"", or "A section" when the damage is in its header.
                EXPECT_TRUE(sink.shown == "Error writing test.out; Section \"a\" at offset 0 is "
                                          "damaged: nothing was added." ||
                            sink.shown == "Error writing test.out; A section at offset 0 is "
                                          "damaged: nothing was added.")
                    << sink.shown;
            }
        }
    }
    EXPECT_GT(refused, 0);
    std::printf("framing bytes of the first section: %d added behind the whole sections, %d "
                "refused\n", added, refused);
}

// The first section's stored end moved to the end of the second: the listing trusts it
// only where the records end there, so it says so and lists the sections that are whole.
TEST_F(Transfer, AStoredEndThatTheRecordsDoNotConfirmHidesNoSection) {
    for (const char* name : {"a", "b", "c"}) {
        makeIsamFile(std::string(name) + ".zor", 4, sampleRecords(3, 4, name[0]));
    }
    ASSERT_EQ(add({folder + "/a.zor", folder + "/b.zor", folder + "/c.zor"}), 0);
    std::string bytes = testenv::readFile("test.out");
    const std::uint32_t bEnd = std::uint32_t(archive.Entries()[1]->endOffset);
    bytes.replace(2 + 1 + 5, 4, bigEndian(bEnd, 4));
    ASSERT_TRUE(testenv::writeFile("moved.out", bytes));
    archive.Clear();
    ASSERT_EQ(openArchiveFile(archive, "moved.out"), 1);
    const std::int64_t r = readToc(archive, sink);
    afterTocRead(archive, int(r));
    EXPECT_NE(r, 0);
    EXPECT_EQ(sink.shown, "Error reading moved.out; Section \"a\" at offset 0 is damaged and is "
                          "not listed; no Add writes to the archive.");
    EXPECT_EQ(sectionNames(archive), (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(canAddFiles(archive));
    ASSERT_EQ(mkdir("moved", 0777), 0);
    EXPECT_EQ(extract("moved/", false), 0);
    EXPECT_EQ(readIsamFile("moved/b.zor"), sampleRecords(3, 4, 'b'));
    EXPECT_EQ(testenv::readFile("moved.out"), bytes);
}

TEST(TransferRules, SectionRangesAndBatchChoice) {
    struct Case {
        std::int32_t n, range, interval;
    } ranges[] = {{0, 0, 1}, {65535, 65535, 1}, {65536, 65535, 1}, {65537, 65535, 2}, {200000, 65535, 4}};
    for (const Case& c : ranges) {
        EXPECT_EQ(sectionRange(c.n).range, c.range) << c.n;
        EXPECT_EQ(sectionRange(c.n).interval, c.interval) << c.n;
    }
    const std::vector<std::string> names = {"cust", "parts.zor", "notes.jbx", "CUST2"};
    EXPECT_EQ(chooseSections(names, ""), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(chooseSections(names, "*.zor"), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(chooseSections(names, "cust?.zor"), (std::vector<int>{3}));
    EXPECT_EQ(chooseSections(names, "*.dat"), (std::vector<int>{}));

    EXPECT_TRUE(selectionFits(16, {"/d/" + std::string(490, 'a')}));
    EXPECT_FALSE(selectionFits(16, {"/d/" + std::string(500, 'a')}));
    EXPECT_TRUE(selectionFits(17, {"/d/" + std::string(500, 'a')}));
}

TEST(TransferRules, ABatchExtractionTakesTheArchivesSectionsThePatternChooses) {
    SeqArchive archive;
    for (const char* name : {"cust", "parts.zor", "notes.jbx", "CUST2"}) {
        auto entry = std::make_unique<SeqHeader>();
        std::snprintf(entry->name, sizeof entry->name, "%s", name);
        archive.Append(std::move(entry));
    }
    const std::vector<SeqHeader*> entries = archive.Entries();
    struct Case {
        std::string pattern;
        bool deleting;
        std::vector<int> chosen;
    } cases[] = {{"", false, {0, 1, 2, 3}}, {"*.zor", true, {0, 1, 3}}, {"*.dat", false, {}}};
    for (const Case& c : cases) {
        CVexloCommandLineInfo info;
        info.pattern = c.pattern;
        info.targetFolder = "out/";
        info.fileType = 0;
        info.deleteRecords = c.deleting;
        COperationJob job;
        job.tocEntries = {entries[2]};  // a choice made before is replaced
        setupBatchExtract(job, archive, info);
        std::vector<SeqHeader*> expected;
        for (int row : c.chosen) expected.push_back(entries[std::size_t(row)]);
        EXPECT_EQ(job.tocEntries, expected) << c.pattern;
        EXPECT_EQ(job.archive, &archive);
        EXPECT_EQ(job.targetFolder, "out/");
        EXPECT_EQ(job.fileTypeName, "ZOR-ISAM");
        EXPECT_EQ(job.flags.load(), c.deleting ? kToolDeleteMode : 0) << c.pattern;
    }
}

TEST(TransferRules, TheExtractDialogsTargetCheck) {
    ASSERT_EQ(chdir(testenv::makeDir("target").c_str()), 0);
    ASSERT_TRUE(testenv::writeFile("file", "x"));
    PromptRecorder answers;
    bool created = false;
    EXPECT_EQ(validateTargetFolder("file", answers, &created), 0);
    EXPECT_EQ(answers.texts.back(), "File exists with name:'file'.");
    ASSERT_EQ(mkdir("ro", 0555), 0);
    EXPECT_EQ(validateTargetFolder("ro/", answers, &created), 0);
    EXPECT_EQ(answers.texts.back(), "Directory:'ro', is read only.");
    EXPECT_EQ(validateTargetFolder("new/deeper/", answers, &created), 0);
    EXPECT_EQ(answers.texts.back(), "Directory:'new/deeper', does not exist.\nDo you want to create it?");
    EXPECT_FALSE(created);
    answers.yes = true;
    EXPECT_EQ(validateTargetFolder("new/deeper/", answers, &created), 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(validateTargetFolder("new/deeper/", answers, &created), 1);
    EXPECT_EQ(validateTargetFolder("new/deeper", answers, &created), 1);
    // A folder on a file server, even one a local folder's name would match: never made,
    // never taken.
    ASSERT_EQ(mkdir("host:sub", 0777), 0);
    for (const char* server : {"host:sub/", "host:other/", "\\\\host\\share"}) {
        created = false;
        EXPECT_EQ(validateTargetFolder(server, answers, &created), 0) << server;
        EXPECT_FALSE(created);
        EXPECT_NE(answers.texts.back().find("is on a file server"), std::string::npos) << server;
    }
    struct stat st {};
    EXPECT_NE(stat("host:other", &st), 0);
    EXPECT_EQ(validateTargetFolder("./host:sub/", answers, &created), 1);
}

}  // namespace
