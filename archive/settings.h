// The archive utility's settings: where its profile lives, the settings record kept in
// it (default extract folder, largest add selection), the recent-file list, and the
// folder that "zorvik.ini" names as the system's data folder.
//
// The profile is "vexlo.ini" in the user's configuration folder, read and written with
// the system's own INI rules (platform/profile.h), so its sections and keys are exactly
// "Settings", "Operation" and "Recent File List".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CVexloApp;

// $XDG_CONFIG_HOME/zorvik/vexlo.ini (default ~/.config/zorvik/vexlo.ini).
std::string vexloProfilePath();
// `Zorpath` of section "Environment" of "zorvik.ini" in the Windows folder; empty when
// the file or the key is missing.
std::string readZorpath();
// Creates the folders that lead to the profile file, one level at a time.
void makeProfileFolder(const std::string& profile);

// The settings record the application owns.
class CVexloSettings {
public:
    CVexloApp* m_pApp = nullptr;
    std::string m_strDefaultExtractPath;
    std::int32_t m_nMaxAddFiles = 500;

    // Store a non-null owner, then read (write) DefaultExtractPath and MaxAddFiles.
    // 1, or 0 while there is no owner.
    int Load(CVexloApp* owner);
    int Save(CVexloApp* owner);

    // Section and key names of a pair; 1, or 0 for an index other than 0 and 1.
    int GetNames(int section, int key, std::string& sectionName, std::string& keyName,
                 std::string* defaultText) const;
    std::string GetString(int section, int key) const;
    std::int32_t GetInt(int section, int key) const;
    int WriteString(int section, int key, const std::string& text) const;
    int WriteInt(int section, int key, std::int32_t value) const;
};

// The most recently opened archives, newest first, at most four.
class RecentFileList {
public:
    static constexpr int kSize = 4;

    // Moves (or puts) path to the front, dropping the oldest beyond kSize.
    void Add(const std::string& path);
    // Removes path, when listed.
    void Remove(const std::string& path);
    const std::vector<std::string>& Entries() const { return m_entries; }

    // "Recent File List" / File1..File4 of the profile; empty values are skipped.
    void ReadList(const std::string& profile);
    // Writes File1..File4, an empty value for each slot beyond the list. False when the
    // profile cannot be written.
    bool WriteList(const std::string& profile) const;

private:
    std::vector<std::string> m_entries;
};
