// The archive utility's profile: a first run, the defaults from "zorvik.ini", the names
// written at the end, and the recent-file list.
#include <gtest/gtest.h>

#include "archive/app.h"
#include "test_env.h"

namespace {

std::string profile() { return testenv::configHome() + "/zorvik/vexlo.ini"; }

// With no profile yet, LoadProfile leaves both folders empty and MaxAddFiles at 500; SaveAtEnd
// then writes every key, empty ones too, and all four recent slots.
TEST(VexloProfile, FirstRunStartsEmptyAndWritesEveryKeyAtTheEnd) {
    CVexloApp app;
    ASSERT_EQ(app.ProfilePath(), profile());
    app.LoadProfile();
    EXPECT_EQ(app.m_strManagedFolder, "");
    EXPECT_EQ(app.m_settings.m_strDefaultExtractPath, "");
    EXPECT_EQ(app.m_settings.m_nMaxAddFiles, 500);
    EXPECT_TRUE(app.m_recent.Entries().empty());

    app.m_recent.Add("/data/a.out");
    app.SaveAtEnd();
    EXPECT_EQ(testenv::readFile(profile()),
              "[Settings]\nManagedFolder=\nDefaultExtractPath=\n"
              "[Recent File List]\nFile1=/data/a.out\nFile2=\nFile3=\nFile4=\n"
              "[Operation]\nMaxAddFiles=500\n");

    // A fresh app reads the saved profile back; the empty slots File2 to File4 give no entries.
    CVexloApp again;
    again.LoadProfile();
    EXPECT_EQ(again.m_recent.Entries(), std::vector<std::string>{"/data/a.out"});
}

TEST(VexloProfile, ZorpathIsTheDefaultAndAnExistingValueWinsEvenWhenEmpty) {
    ASSERT_TRUE(testenv::writeFile(testenv::windir() + "/zorvik.ini",
                                   "[Environment]\nZorpath=/srv/zorvik/data\n"));
    CVexloApp app;
    app.LoadProfile();
    EXPECT_EQ(app.m_strManagedFolder, "/srv/zorvik/data");
    EXPECT_EQ(app.m_settings.m_strDefaultExtractPath, "/srv/zorvik/data");

    // The profile's section and key names are lowercase here, yet still read; "managedfolder="
    // stays empty over Zorpath, and "12x" reads as 12.
    makeProfileFolder(profile());
    ASSERT_TRUE(testenv::writeFile(profile(),
                                   "[settings]\nmanagedfolder=\nDefaultExtractPath=/x\n"
                                   "[Operation]\nMaxAddFiles=12x\n"));
    CVexloApp second;
    second.LoadProfile();
    EXPECT_EQ(second.m_strManagedFolder, "");
    EXPECT_EQ(second.m_settings.m_strDefaultExtractPath, "/x");
    EXPECT_EQ(second.m_settings.m_nMaxAddFiles, 12);
}

// With a null owner, Load and Save return 0, leave the field at 7 and write no file.
TEST(VexloProfile, SettingsWithoutOwnerReadAndWriteNothing) {
    CVexloSettings s;
    s.m_nMaxAddFiles = 7;
    EXPECT_EQ(s.Load(nullptr), 0);
    EXPECT_EQ(s.Save(nullptr), 0);
    EXPECT_EQ(s.m_nMaxAddFiles, 7);
    EXPECT_EQ(testenv::readFile(profile()), "");
    std::string section, key;
    EXPECT_EQ(s.GetNames(2, 0, section, key, nullptr), 0);
    EXPECT_EQ(s.GetNames(1, 1, section, key, nullptr), 1);
    EXPECT_EQ(section + "/" + key, "Operation/MaxAddFiles");
}

// Five adds keep the newest four; adding "/c" again moves it to the front without a second copy.
TEST(VexloRecentFiles, NewestFirstAtMostFourWithoutDuplicates) {
    RecentFileList r;
    for (const char* p : {"/a", "/b", "/c", "/d", "/e"}) r.Add(p);
    EXPECT_EQ(r.Entries(), (std::vector<std::string>{"/e", "/d", "/c", "/b"}));
    r.Add("/c");
    EXPECT_EQ(r.Entries(), (std::vector<std::string>{"/c", "/e", "/d", "/b"}));
    r.Remove("/e");
    EXPECT_EQ(r.Entries(), (std::vector<std::string>{"/c", "/d", "/b"}));
}

}  // namespace
