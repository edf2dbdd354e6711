// The profile reader and writer: lookup rules, cutting to the buffer, and edits that
// keep the rest of the file.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/profile.h"
#include "test_env.h"

namespace {

// Writes text to t.ini in a new directory from testenv::makeDir("ini") and returns the path. A
// failed write is only a non-fatal failure, so the path is still returned.
std::string fixture(const std::string& text) {
  std::string path = testenv::makeDir("ini") + "/t.ini";
  EXPECT_TRUE(testenv::writeFile(path, text));
  return path;
}

TEST(Profile, LookupRules) {
  // The file starts with a UTF-8 byte order mark and mixes CRLF and LF lines. The cases show the
  // following. The mark is skipped, and a key before any section is not found. Names match without
  // case, and spaces around names, values and inside brackets are trimmed. A ';' starts a comment
  // only at the start of a line. One pair of matching quotes is removed, and a lone quote is kept.
  // A repeated key gives its first value. Only the first section of a name is searched.
  const std::string path = fixture(
      "\xEF\xBB\xBF"
      "top=before any section\r\n"
      "[Environment]\r\n"
      "  FSIDEFAULT =  ZOR-ISAM  \r\n"
      "; Commented=yes\r\n"
      "inline = b ;c\r\n"
      "eq=a=b\r\n"
      "quoted=\"  q  \"\r\n"
      "single='s'\r\n"
      "half=\"h\r\n"
      "empty=\r\n"
      "dup=first\r\n"
      "DUP=second\r\n"
      "no equals sign\r\n"
      "[ Zorvik Bus ]\n"
      "ZVEventReportLevel=5\n"
      "[environment]\n"
      "late=only in the second section of that name\n");
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"Environment", "FSIDEFAULT", "ZOR-ISAM"},
      {"ENVIRONMENT", "fsidefault", "ZOR-ISAM"},
      {"Environment", "Commented", std::nullopt},
      {"; Commented", "", std::nullopt},
      {"Environment", "inline", "b ;c"},
      {"Environment", "eq", "a=b"},
      {"Environment", "quoted", "  q  "},
      {"Environment", "single", "s"},
      {"Environment", "half", "\"h"},
      {"Environment", "empty", ""},
      {"Environment", "dup", "first"},
      {"Environment", "no equals sign", std::nullopt},
      {"Environment", "top", std::nullopt},
      {"zorvik bus", "zveventreportlevel", "5"},
      {"Zorvik Bus", "FSIDEFAULT", std::nullopt},
      {"Environment", "late", std::nullopt},
      {nullptr, "FSIDEFAULT", std::nullopt},
      {"Environment", nullptr, std::nullopt},
  };
  // A null section or key gives nullopt instead of matching anything.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::profileGet(path, c.section, c.key), c.want)
        << (c.section ? c.section : "<null>") << " / " << (c.key ? c.key : "<null>");
  }
  // A missing file is no error: it reads as a file with no keys.
  EXPECT_EQ(platform::profileGet(path + ".missing", "Environment", "FSIDEFAULT"),
            std::nullopt);
}

TEST(Profile, ReadStringCutsToTheBufferAndFallsBackToTheDefault) {
  const std::string path = fixture("[S]\nlong=abcdefghij\nempty=\nnum=12x\nneg=-7\nword=abc\n");
  char buf[6];
  struct Case {
    const char* key;
    const char* def;
    int size;
    int want;
    const char* text;
  } cases[] = {
      {"long", "", 6, 5, "abcde"},
      {"missing", "dflt  ", 6, 4, "dflt"},
      {"missing", "default-too-long", 6, 5, "defau"},
      {"missing", nullptr, 6, 0, ""},
      {"empty", "dflt", 6, 0, ""},  // an existing empty value wins over the default
      {"long", "", 1, 0, ""},
  };
  // The result counts the characters copied, not the NUL. With size 6 at most 5 fit, so
  // "abcdefghij" gives 5 and "abcde". Trailing spaces of the default are dropped ("dflt  " gives
  // 4), and a null default gives "". Size 1 leaves room only for the NUL.
  for (const Case& c : cases) {
    // Filling buf with 'X' before each call makes a missing terminator show up in EXPECT_STREQ.
    std::memset(buf, 'X', sizeof buf);
    // The section is asked for as "s" while the file has [S], so every case here also depends on a
    // case-blind section match.
    EXPECT_EQ(platform::profileReadString(path, "s", c.key, c.def, buf, c.size), c.want)
        << c.key;
    EXPECT_STREQ(buf, c.text) << c.key;
  }
  char big[32];
  EXPECT_EQ(platform::profileReadString(path, "S", "long", "", big, sizeof big), 10);
  EXPECT_STREQ(big, "abcdefghij");
  // A null buffer of size 0 copies nothing and returns 0.
  EXPECT_EQ(platform::profileReadString(path, "S", "long", "", nullptr, 0), 0);

  // The leading sign and digits are read, so "12x" gives 12 and "abc" gives 0. Only an empty or
  // missing value yields the default.
  EXPECT_EQ(platform::profileReadInt(path, "S", "num", 9), 12);
  EXPECT_EQ(platform::profileReadInt(path, "S", "neg", 9), -7);
  EXPECT_EQ(platform::profileReadInt(path, "S", "word", 9), 0);
  EXPECT_EQ(platform::profileReadInt(path, "S", "empty", 9), 9);
  EXPECT_EQ(platform::profileReadInt(path, "S", "missing", 500), 500);
}

TEST(Profile, WriteKeepsOtherLinesAndReplacesInPlace) {
  const std::string path = fixture(
      "; kept comment\n"
      "[Settings]\n"
      "ManagedFolder = /old\n"
      "Other=1\n"
      "\n"
      "[Operation]\n"
      "MaxAddFiles=500\n");
  // Section and key match without case. The replaced line keeps the file's spelling of the key and
  // loses the spaces around '='.
  ASSERT_TRUE(platform::profileWriteString(path, "settings", "MANAGEDFOLDER", "/new dir"));
  // A new key goes after the section's last key line, before the blank line that ends the section.
  ASSERT_TRUE(platform::profileWriteString(path, "Settings", "DefaultExtractPath", "/x"));
  // A section not in the file is added at the end, with its key below it.
  ASSERT_TRUE(platform::profileWriteString(path, "Recent File List", "File1", "/a.out"));
  EXPECT_EQ(testenv::readFile(path),
            "; kept comment\n"
            "[Settings]\n"
            "ManagedFolder=/new dir\n"
            "Other=1\n"
            "DefaultExtractPath=/x\n"
            "\n"
            "[Operation]\n"
            "MaxAddFiles=500\n"
            "[Recent File List]\n"
            "File1=/a.out\n");
  EXPECT_EQ(platform::profileGet(path, "Recent File List", "file1"), "/a.out");
}

TEST(Profile, WriteCreatesTheFileAndRefusesLineBreaks) {
  const std::string path = testenv::makeDir("new") + "/vexlo.ini";
  // A missing file is created holding just the section and the key, with LF endings.
  ASSERT_TRUE(platform::profileWriteString(path, "Operation", "MaxAddFiles", "500"));
  EXPECT_EQ(testenv::readFile(path), "[Operation]\nMaxAddFiles=500\n");
  // A newline in the value or '=' in the key would add lines or split the key, so both writes are
  // refused and the file stays as it was.
  EXPECT_FALSE(platform::profileWriteString(path, "Operation", "MaxAddFiles", "1\n[X]"));
  EXPECT_FALSE(platform::profileWriteString(path, "Operation", "a=b", "1"));
  EXPECT_EQ(testenv::readFile(path), "[Operation]\nMaxAddFiles=500\n");
  // A missing directory is not created, so the write fails.
  EXPECT_FALSE(platform::profileWriteString(testenv::root() + "/no/such/dir/x.ini", "S", "k",
                                            "v"));
}

TEST(Profile, WriteKeepsCrLfFiles) {
  const std::string path = fixture("[S]\r\na=1\r\n");
  ASSERT_TRUE(platform::profileWriteString(path, "S", "b", "2"));
  ASSERT_TRUE(platform::profileWriteString(path, "S", "a", "3"));
  // Both the new line and the replaced one take CRLF, because the file already uses it.
  EXPECT_EQ(testenv::readFile(path), "[S]\r\na=3\r\nb=2\r\n");
}

TEST(Profile, WriteCompletesALastLineThatEndsInABareCr) {
  struct Case {
    const char* before;
    const char* section;
    const char* after;
  } cases[] = {
      {"[S]\r\na=1\r", "S", "[S]\r\na=1\r\nb=2\r\n"},
      {"[S]\na=1\r", "S", "[S]\na=1\r\nb=2\n"},
      {"[S]\r\na=1\r", "T", "[S]\r\na=1\r\n[T]\r\nb=2\r\n"},
      {"[S]\r\na=1\r\n[T\r", "T", "[S]\r\na=1\r\n[T\r\nb=2\r\n"},
  };
  // A last line ending in a bare CR is completed before anything is added. In a CRLF file the CR
  // gets its LF, and in an LF file the CR stays and LF follows, so "a=1\r" becomes "a=1\r\n". In
  // the last case "[T\r" counts as section T, so b joins it and no second [T] is written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const std::string path = fixture(c.before);
    ASSERT_TRUE(platform::profileWriteString(path, c.section, "b", "2"));
    EXPECT_EQ(testenv::readFile(path), c.after);
    // Reading a back as "1" shows that the completed CR did not stay in its value or join it to
    // the new line.
    EXPECT_EQ(platform::profileGet(path, "S", "a"), "1");
    EXPECT_EQ(platform::profileGet(path, c.section, "b"), "2");
  }
}

}  // namespace
