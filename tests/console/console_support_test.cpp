/*
 * Tests the console command-line parser, wildcard name matching, folder expansion of patterns and
 * banner printing. Each parse builds an argv from words, calls parseConsoleArgs and then drains
 * the shared message queue, so every check sees only the messages from its own call. Folder tests
 * create files under testenv folders and loop startNewSearch and nextMatchingFile until an error
 * or a call with no name. One test changes the process's working folder, and that change stays for
 * the tests after it.
 */
#include "console/console_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_env.h"
#include "toolcore/messages.h"

namespace {

// Reads popMessage until it yields nothing, which leaves the queue empty for the next check.
std::vector<std::string> drainMessages() {
    std::vector<std::string> texts;
    while (auto text = popMessage()) texts.push_back(*text);
    return texts;
}

// Runs the parser on a blank-separated command line (after the program name).
struct Parsed {
    int result = 0;
    ConsoleArgs args;
    std::vector<std::string> messages;
};
Parsed parse(std::vector<std::string> words, const char* letters, bool outFile) {
    static std::vector<std::vector<std::string>> keep;  // key texts point into argv
    keep.push_back(std::move(words));
    // The program name is counted in argc, so the words {"-sA", "p"} give argc 3.
    std::vector<char*> argv{const_cast<char*>("prog")};
    for (auto& w : keep.back()) argv.push_back(w.data());
    Parsed p;
    // With outFile true, the first plain word is taken as the output file, as the tests with "out"
    // show.
    p.result = parseConsoleArgs(int(argv.size()), argv.data(), letters, outFile, p.args);
    p.messages = drainMessages();
    return p;
}

// An unset key prints as "-", so p(A,-) shows a start key with no end key.
std::string keyText(const char* key) { return key == nullptr ? "-" : key; }

// "name(start,end)" for every profile, blank-separated.
std::string describe(const ConsoleArgs& args) {
    std::string text;
    for (const auto& p : args.profiles) {
        if (!text.empty()) text += ' ';
        text += p.pattern + "(" + keyText(p.startKey) + "," + keyText(p.endKey) + ")";
    }
    return text;
}

// A nonzero code means an error (-1 in these tests), while code 0 with no name means the search is
// used up. The last code is stored in result, so a caller sees -1 after a failure. startNewSearch
// comes first so that a search left part-way by an earlier call does not carry on.
std::vector<std::string> allMatches(const std::string& pattern, int* result = nullptr) {
    std::vector<std::string> names;
    ProfileSpec spec;
    startNewSearch();
    for (;;) {
        int rc = nextMatchingFile(pattern.c_str(), spec);
        if (result != nullptr) *result = rc;
        if (rc != 0 || !spec.name) break;
        names.push_back(*spec.name);
    }
    return names;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
// void.
std::string touch(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(testenv::writeFile(path, "x"));
    return path;
}

}  // namespace

// A pattern takes the keys given since the pattern before it, or else keeps the previous pattern's
// keys. A key given after a pattern starts a fresh pair, which is why p2 loses A. Keys left over
// after the last pattern are ignored, and a repeated key or a key split from its value is a usage
// error.
TEST(ConsoleArgs, CommonRules) {
    struct Case {
        std::vector<std::string> words;
        int result;
        std::string profiles;  // describe() of the result when it is 0
    } cases[] = {
        {{"-sA", "p1", "-eZ", "p2", "p3"}, 0, "p1(A,-) p2(-,Z) p3(-,Z)"},
        {{"-sA", "-eB", "p1", "p2"}, 0, "p1(A,B) p2(A,B)"},
        {{"p1", "-sA", "-eB", "p2", "-eC"}, 0, "p1(-,-) p2(A,B)"},
        {{"-", "p1"}, 0, "p1(-,-)"},
        {{"-SA", "-EB", "p"}, 0, "p(A,B)"},
        {{"-nsA100", "p"}, 0, "p(A100,-)"},
        {{"-sA", "-sB", "p1"}, kConsoleUsageError, ""},
        {{"-eA", "-eB", "p1"}, kConsoleUsageError, ""},
        {{"-s", "p1"}, kConsoleUsageError, ""},
        {{"-s", "A", "p1"}, kConsoleUsageError, ""},
        {{"p1", "-e"}, kConsoleUsageError, ""},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.words, "n", false);
        // Only the first word labels a case, so cases that start alike, such as "-sA", are told
        // apart by their expectations.
        SCOPED_TRACE(c.words.front());
        EXPECT_EQ(p.result, c.result);
        // Usage errors here queue no message at all.
        EXPECT_TRUE(p.messages.empty());
        if (c.result == 0) {
            EXPECT_EQ(describe(p.args), c.profiles);
        }
    }
}

// -f takes the rest of its word as the file type, so in "-fn" the n is part of the type and not a
// flag. Flag letters are accepted in upper case.
TEST(ConsoleArgs, LettersAndFileType) {
    Parsed p = parse({"-nfBtrieve", "p"}, "n", false);
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(p.args.hasFlag('n'));
    EXPECT_EQ(p.args.fileType.value_or("?"), "Btrieve");

    p = parse({"-fn", "-f", "p"}, "n", false);
    ASSERT_EQ(p.result, 0);
    EXPECT_FALSE(p.args.hasFlag('n'));
    EXPECT_EQ(p.args.fileType.value_or("?"), "");  // the last -f wins, even empty

    p = parse({"-NOV", "out", "p"}, "nov", true);
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(p.args.hasFlag('n') && p.args.hasFlag('o') && p.args.hasFlag('v'));
    EXPECT_EQ(p.args.outFile.value_or("?"), "out");
    EXPECT_EQ(describe(p.args), "p(-,-)");
}

// Only n is allowed here, so O is unknown, and the message repeats the letter exactly as it was
// typed.
TEST(ConsoleArgs, UnknownLetterIsNamedAsTyped) {
    Parsed p = parse({"-nO", "p"}, "n", false);
    EXPECT_EQ(p.result, kConsoleUsageError);
    EXPECT_EQ(p.messages, std::vector<std::string>{"O; Unknown command parameter."});
}

// Once an output file is expected, a key option before that file word fails.
TEST(ConsoleArgs, KeysBeforeTheOutputFileAreAUsageError) {
    EXPECT_EQ(parse({"-sA", "out", "p"}, "nov", true).result, kConsoleUsageError);
    Parsed p = parse({"out", "-sA", "p"}, "nov", true);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(describe(p.args), "p(A,-)");
}

TEST(Wildcards, Matching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.zor", "cust.zor", true},  {"*.zor", "cust.zorold", false},
        {"*.zor", "CUST.ZOR", false}, {"*", ".hidden", true},
        {"c?st.*", "cust.zor", true}, {"c?st.*", "cst.zor", false},
        {"*a*b", "xaxxb", true},      {"*a*b", "xaxxbc", false},
        {"[ab]", "[ab]", true},       {"[ab]", "a", false},
        {"a\\b", "a\\b", true},       {"**", "", true},
        {"cust", "cust", true},       {"cust", "cust.zor", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

TEST(Wildcards, ExpansionInTheFolderOfThePattern) {
    std::string dir = testenv::makeDir("data");
    for (const char* name : {"b.zor", "a.zor", ".c.zor", "A.zor", "x.zorold", "notes.txt"}) {
        touch(dir, name);
    }
    std::vector<std::string> expected;
    for (const char* name : {".c.zor", "A.zor", "a.zor", "b.zor"}) expected.push_back(dir + "/" + name);
    // The expected order puts the dot name first and "A.zor" before "a.zor", while x.zorold and
    // notes.txt are left out.
    EXPECT_EQ(allMatches(dir + "/*.zor"), expected);

    // A bare pattern searches the current folder and gives bare names; "." and ".." never.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(allMatches("*"),
              (std::vector<std::string>{".c.zor", "A.zor", "a.zor", "b.zor", "notes.txt",
                                        "x.zorold"}));
    EXPECT_EQ(allMatches("notes.txt"), std::vector<std::string>{"notes.txt"});

    // The root folder keeps its '/'.
    std::vector<std::string> root = allMatches("/tm?");
    EXPECT_EQ(root, std::vector<std::string>{"/tmp"});
}

TEST(Wildcards, NothingMatchingAndMissingFolders) {
    std::string dir = testenv::makeDir("empty");
    std::string noSuch = std::string(std::strerror(ENOENT)) + ".";
    struct Case {
        std::string pattern;
        std::string message;
    } cases[] = {
        {dir + "/*.zor", noSuch},
        {dir + "/missing/*.zor", noSuch},
        {dir + "/", noSuch},
        {touch(dir, "plain") + "/*", std::string(std::strerror(ENOTDIR)) + "."},
    };
    // Each failure returns -1 with one message made from the strerror text plus ".", and a
    // trailing slash is treated as a missing name.
    for (const auto& c : cases) {
        int rc = 0;
        EXPECT_TRUE(allMatches(c.pattern, &rc).empty());
        EXPECT_EQ(rc, -1) << c.pattern;
        EXPECT_EQ(drainMessages(), std::vector<std::string>{c.message}) << c.pattern;
    }
}

TEST(Wildcards, ExhaustionThenRestartAndNewSearchMidway) {
    std::string dir = testenv::makeDir("two");
    touch(dir, "a.zor");
    touch(dir, "b.zor");
    std::string pattern = dir + "/*.zor";
    ProfileSpec spec;
    startNewSearch();
    std::vector<std::string> seen;
    // Six calls cover two rounds: after the two names comes one call with no name and code 0, and
    // the call after that starts over.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(nextMatchingFile(pattern.c_str(), spec), 0);
        seen.push_back(spec.name ? spec.name->substr(dir.size() + 1) : "<none>");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a.zor", "b.zor", "<none>", "a.zor", "b.zor",
                                              "<none>"}));

    // A new profile starts over even when the previous one stopped part-way.
    ASSERT_EQ(nextMatchingFile(pattern.c_str(), spec), 0);
    EXPECT_EQ(spec.name.value_or("?"), dir + "/a.zor");
    // Drops the position held after a.zor, so the new pattern starts from its own first match.
    startNewSearch();
    std::string other = dir + "/b*";
    ASSERT_EQ(nextMatchingFile(other.c_str(), spec), 0);
    EXPECT_EQ(spec.name.value_or("?"), dir + "/b.zor");
}

TEST(Wildcards, NamesOnAFileServerAreNotLookedUpLocally) {
    std::string dir = testenv::makeDir("remote");
    touch(dir, "a.zor");
    // Names with a host and colon, or starting with a double backslash, come back unchanged as a
    // single match, even when they contain *.
    for (const std::string pattern : {"127.0.0.1:a.zor", "127.0.0.1:*.zor", "\\\\srv\\a.zor"})
        EXPECT_EQ(allMatches(pattern), std::vector<std::string>{pattern});
    // A local path with a colon is still searched.
    touch(dir, "x:a.zor");
    EXPECT_EQ(allMatches(dir + "/x:*"), std::vector<std::string>{dir + "/x:a.zor"});
}

TEST(Banner, VersionLines) {
    char* text = nullptr;
    std::size_t size = 0;
    // open_memstream sets text and size only after fclose, and the buffer belongs to the caller,
    // hence the free.
    std::FILE* out = open_memstream(&text, &size);
    printBanner(out);
    printVersionLine(out);
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    EXPECT_NE(printed.find("ZORVIK Version   : 5.5000  Revision: 5.5.3\n\n"
                           "Using ZOR-ISAM version 14.02.23.00 dated Jan 25, 2007\n\n"),
              std::string::npos);
    EXPECT_EQ(printed.back(), '\n');
}
