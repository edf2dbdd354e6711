// The command line of the archive utility and the routines of its batch extraction:
// the grammar as a table, target folders, separators and the section wildcard.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/command_line.h"
#include "job_recorder.h"
#include "test_env.h"

namespace {

// Parsed holds every field one parse leaves behind, so a single table row can state a whole
// expected outcome and the loop can compare it field by field.
struct Parsed {
    std::string archive, fileName, targetFolder, pattern;
    // In the table, 0 stands for ZOR-ISAM in any letter case and with ":" or "=", 1 for btrieve,
    // and -1 where no -f was taken.
    int fileType;
    // Holds IsBatchMode(). In the rows it is true only when -e names an existing regular file and
    // -f names a type.
    bool deleteRecords, recordProgress, batch;
};

// The vector is taken by value, so inserting the program name here leaves the case table
// untouched. Parse sees an argv-shaped array whose element 0 is the program, and the rows list
// only the real arguments.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vexlo");
    CVexloCommandLineInfo info;
    info.Parse(int(args.size()), args.data());
    return {info.archive, info.m_strFileName, info.targetFolder, info.pattern, info.fileType,
            info.deleteRecords, info.recordProgress, info.IsBatchMode()};
}

// Each test runs in a fresh folder holding a regular file a.out and a folder dir.out. The cases
// use these as an archive that exists and as a name that exists but is not a file.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The chdir comes first so that the relative names written in the rows, and the files made
        // below, resolve in this folder.
        ASSERT_EQ(chdir(testenv::makeDir("cmd").c_str()), 0);
        ASSERT_TRUE(testenv::writeFile("a.out", "x"));
        ASSERT_EQ(mkdir("dir.out", 0777), 0);
    }
};

TEST_F(CommandLine, Grammar) {
    // The rows show several rules. archive is set only when -e's value is an existing regular
    // file. A glued "-ea.out" and an upper-case "-E" are not read as -e. A plain argument becomes
    // m_strFileName unless a lone -d takes it as its value.
    struct Case {
        std::vector<const char*> args;
        Parsed want;
    } cases[] = {
        {{"-e", "a.out", "-f", "btrieve"}, {"a.out", "a.out", "", "", 1, false, false, true}},
        {{"-e:a.out", "-fZOR-ISAM"}, {"a.out", "a.out", "", "", 0, false, false, true}},
        {{"-e=a.out", "-f=zor-isam"}, {"a.out", "a.out", "", "", 0, false, false, true}},
        {{"-ea.out", "-f", "ZORISAM"}, {"a.out", "", "", "", -1, false, false, false}},
        {{"-e", "dir.out", "-f", "ZOR-ISAM"}, {"", "", "", "", 0, false, false, false}},
        {{"-e", "missing.out", "-f", "ZOR-ISAM", "a.out"}, {"", "a.out", "", "", 0, false, false, false}},
        // '/' begins a path, never a switch.
        {{"/e", "a.out"}, {"", "/e", "", "", -1, false, false, false}},
        {{"a.out"}, {"", "a.out", "", "", -1, false, false, false}},
        {{"-E", "a.out"}, {"", "a.out", "", "", -1, false, false, false}},
        // Values of -d; a lone -d takes the next plain argument.
        {{"-d"}, {"", "", "", "", -1, false, false, false}},
        {{"-d", "-e", "a.out"}, {"a.out", "", "", "", -1, false, false, false}},
        {{"-d", "yes"}, {"", "", "", "", -1, true, false, false}},
        {{"-dy"}, {"", "", "", "", -1, true, false, false}},
        {{"-d:"}, {"", "", "", "", -1, true, false, false}},
        {{"-d="}, {"", "", "", "", -1, true, false, false}},
        {{"-dn"}, {"", "", "", "", -1, false, false, false}},
        {{"-d:No"}, {"", "", "", "", -1, false, false, false}},
        {{"-dOFF"}, {"", "", "", "", -1, false, false, false}},
        {{"-d", "false"}, {"", "", "", "", -1, false, false, false}},
        {{"-d", "a.out"}, {"", "", "", "", -1, true, false, false}},
        {{"-d", "-r", "no"}, {"", "", "", "", -1, false, true, false}},
        {{"-d", "-rno"}, {"", "", "", "", -1, false, true, false}},
        {{"-k", "x", "-l", "y", "-v", "n", "a.out"}, {"", "a.out", "", "", -1, false, false, false}},
        // -t: a folder, or a folder and a file-name pattern.
        {{"-t", "out"}, {"", "", "out/", "", -1, false, false, false}},
        {{"-t", "out/"}, {"", "", "out/", "", -1, false, false, false}},
        {{"-t", "out/*.zor"}, {"", "", "out/", "*.zor", -1, false, false, false}},
        {{"-t", "*.zor"}, {"", "", "", "*.zor", -1, false, false, false}},
        {{"-t", "my.dir/sub"}, {"", "", "my.dir/sub/", "", -1, false, false, false}},
        // "." and ".." are folders, not patterns that no section matches.
        {{"-t", "."}, {"", "", "./", "", -1, false, false, false}},
        {{"-t", ".."}, {"", "", "../", "", -1, false, false, false}},
    };
    for (const Case& c : cases) {
        std::string line;
        // The arguments are joined into the trace, so a failing expectation names the row it came
        // from.
        for (const char* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.archive, c.want.archive);
        EXPECT_EQ(p.fileName, c.want.fileName);
        EXPECT_EQ(p.targetFolder, c.want.targetFolder);
        EXPECT_EQ(p.pattern, c.want.pattern);
        EXPECT_EQ(p.fileType, c.want.fileType);
        EXPECT_EQ(p.deleteRecords, c.want.deleteRecords);
        EXPECT_EQ(p.recordProgress, c.want.recordProgress);
        EXPECT_EQ(p.batch, c.want.batch);
    }
}

// Here -t asks for a folder under a.out, which is a file. Batch mode survives, but the normalised
// path, with its slash added, goes to refusedTarget and the reason goes to targetResult, while
// targetFolder stays empty.
TEST_F(CommandLine, ARefusedTargetIsRememberedNotTurnedIntoTheCurrentFolder) {
    CVexloCommandLineInfo info;
    // The array has seven entries, matching the count passed to Parse.
    const char* args[] = {"vexlo", "-e", "a.out", "-f", "ZOR-ISAM", "-t", "a.out/sub"};
    info.Parse(7, args);
    EXPECT_TRUE(info.IsBatchMode());
    EXPECT_EQ(info.targetFolder, "");
    EXPECT_EQ(info.refusedTarget, "a.out/sub/");
    EXPECT_EQ(info.targetResult, kDirCannotCreate);
}

// BatchProblem returns an empty string when nothing stands in the way, which includes a plain file
// name or a lone -f. Otherwise it returns one message naming the obstacle.
TEST_F(CommandLine, WhyABatchExtractionThatWasAskedForCannotRun) {
    // The FIFO shows that a named pipe is refused as not a regular file, just like the folder
    // dir.out.
    ASSERT_EQ(mkfifo("pipe.out", 0666), 0);
    struct Case {
        std::vector<const char*> args;
        std::string problem;
    } cases[] = {
        {{"-e", "a.out", "-f", "ZOR-ISAM"}, ""},
        {{"a.out"}, ""},
        {{"-f", "ZOR-ISAM"}, ""},
        {{"-e", "missing.out", "-f", "ZOR-ISAM"}, "Error opening missing.out; No such file or directory."},
        {{"-e", "dir.out", "-f", "ZOR-ISAM", "a.out"}, "Error opening dir.out; Not a regular file."},
        {{"-e", "pipe.out", "-f", "ZOR-ISAM"}, "Error opening pipe.out; Not a regular file."},
        {{"-e", "a.out", "-f", "ISAM"}, "No driver for file type ISAM."},
        {{"-e", "a.out"}, "No file type given (-f ZOR-ISAM or -f Btrieve)."},
    };
    for (const Case& c : cases) {
        std::vector<const char*> args = c.args;
        args.insert(args.begin(), "vexlo");
        CVexloCommandLineInfo info;
        info.Parse(int(args.size()), args.data());
        // args[1] is the first real argument and tags the failing row.
        EXPECT_EQ(info.BatchProblem(), c.problem) << args[1];
    }
}

// In these calls the prompt sink is null. Mode 0 only checks, while mode 1 creates each missing
// level. An empty path returns 0 at once.
TEST_F(CommandLine, EnsureDirectoryChecksAndCreatesLevelByLevel) {
    EXPECT_EQ(EnsureDirectory("", true, 0, nullptr), 0);
    EXPECT_EQ(EnsureDirectory("a.out", false, 1, nullptr), kDirIsFile);
    // Mode 0555 leaves the folder without write permission, so the check reports kDirReadOnly
    // instead of 0.
    ASSERT_EQ(mkdir("ro", 0555), 0);
    EXPECT_EQ(EnsureDirectory("ro", false, 0, nullptr), kDirReadOnly);
    // Mode 0 only reports the missing folder, and the stat below confirms that nothing was made.
    EXPECT_EQ(EnsureDirectory("absent", false, 0, nullptr), kDirMissing);
    struct stat st {};
    EXPECT_NE(stat("absent", &st), 0);

    // A trailing slash is accepted, and all three missing levels are made in one call.
    EXPECT_EQ(EnsureDirectory("rel/one/two/", false, 1, nullptr), 0);
    EXPECT_EQ(stat("rel/one/two", &st), 0);
    const std::string absolute = testenv::root() + "/abs-new/deeper";
    EXPECT_EQ(EnsureDirectory(absolute, false, 1, nullptr), 0);
    EXPECT_EQ(stat(absolute.c_str(), &st), 0);

    // A level that cannot be made: what this call created goes again.
    const std::string tooLong = "made/also/" + std::string(300, 'x');
    // The last level is 300 characters, over the usual 255-byte limit for one name. Making it
    // fails after made and made/also were created, and the stat on made shows that both were
    // removed again.
    EXPECT_EQ(EnsureDirectory(tooLong, false, 1, nullptr), kDirCannotCreate);
    EXPECT_NE(stat("made", &st), 0);
    EXPECT_EQ(EnsureDirectoryMessage(kDirCannotCreate, "p"), "Unable to create directory:'p'.");
}

// This recorder answers no, so mode 2 asks one question about the missing folder and returns
// kDirDeclined without creating it.
TEST_F(CommandLine, EnsureDirectoryAsksBeforeCreatingInModeTwo) {
    PromptRecorder no;
    EXPECT_EQ(EnsureDirectory("asked", true, 2, &no), kDirDeclined);
    EXPECT_EQ(no.texts, std::vector<std::string>{"Directory:'asked', does not exist.\nDo you want to create it?"});
    // A file in the way is reported whatever the mode. With a trailing slash, the message still
    // names the path without it.
    EXPECT_EQ(EnsureDirectory("a.out", true, 0, &no), kDirIsFile);
    EXPECT_EQ(no.texts.back(), "File exists with name of directory:'a.out'.");
    EXPECT_EQ(EnsureDirectory("a.out/", true, 1, &no), kDirIsFile);
    EXPECT_EQ(no.texts.back(), "File exists with name of directory:'a.out'.");
}

// Positions are zero-based, and only '/' counts as a separator. Last with start -1 searches from
// the end, and with start 2 it finds the '/' at 1. First from 2 finds the '/' at 3, while First
// with start -1 finds nothing.
TEST(PathSeparators, FirstAndLast) {
    EXPECT_EQ(FindLastPathSeparator("a/b/c", -1), 3);
    EXPECT_EQ(FindLastPathSeparator("a/b/c", 2), 1);
    EXPECT_EQ(FindFirstPathSeparator("a/b/c", 2), 3);
    EXPECT_EQ(FindFirstPathSeparator("a/b/c", -1), -1);
    EXPECT_EQ(FindFirstPathSeparator("abc", 0), -1);
    EXPECT_EQ(FindLastPathSeparator("abc", -1), -1);
    EXPECT_EQ(FindLastPathSeparator("a\\b", -1), -1) << "a backslash is an ordinary character";
}

// Matching ignores case. '*' does not cross a dot, which is why "*" fails on "a.b" and "*.*" fails
// on "a.b.c". '?' takes one character but never '.'. Tracing "*s.zor" against "parts.zor": '*'
// takes "part", 's' matches, then ".zor" matches.
TEST(SectionWildcard, Matches) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.zor", "CUSTOMER.zor", true}, {"*.zor", "customer.ZOR", true}, {"*", "a.b", false},
        {"*", "abc", true},              {"*.*", "a.b", true},           {"*.*", "a", false},
        {"*.*", "a.b.c", false},         {"a?c.zor", "abc.zor", true},   {"a?c.zor", "a.c.zor", false},
        {"?", ".", false},               {"", "", true},                 {"", "a", false},
        {"p*.zor", "parts.zor", true},   {"p*", "parts.zor", false},     {"*s.zor", "parts.zor", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
    }
}

}  // namespace
