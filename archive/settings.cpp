// The archive utility's profile, settings record and recent-file list.
#include "archive/settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "archive/app.h"
#include "platform/profile.h"
#include "zvbus/glue.h"

namespace {

// Section holding File1 to File4 of the recent list.
constexpr const char* kRecentSection = "Recent File List";

}  // namespace

// The search starts at 1 so an absolute path's leading '/' never yields an empty prefix. Example:
// "/a/b/c.ini" runs mkdir on "/a" and then "/a/b". mkdir failures, such as an existing folder, are
// ignored, and the file itself is not created.
void makeProfileFolder(const std::string& profile) {
    for (std::size_t at = profile.find('/', 1); at != std::string::npos;
         at = profile.find('/', at + 1)) {
        ::mkdir(profile.substr(0, at).c_str(), 0777);
    }
}

std::string vexloProfilePath() {
    return platform::userConfigFolder() + "/vexlo.ini";
}

// Empty when no Windows folder is known; a '/' is added before "zorvik.ini" when missing.
std::string readZorpath() {
    std::string folder = zvWindowsFolder();
    if (folder.empty()) return {};
    if (folder.back() != '/') folder += '/';
    return platform::profileGet(folder + "zorvik.ini", "Environment", "Zorpath").value_or("");
}

// Reads Settings/DefaultExtractPath, then Operation/MaxAddFiles. A missing MaxAddFiles keeps the
// current value, since GetNames uses it as the default.
int CVexloSettings::Load(CVexloApp* owner) {
    if (owner != nullptr) m_pApp = owner;
    if (m_pApp == nullptr) return 0;
    m_strDefaultExtractPath = GetString(0, 0);
    m_nMaxAddFiles = GetInt(1, 1);
    return 1;
}

int CVexloSettings::Save(CVexloApp* owner) {
    if (owner != nullptr) m_pApp = owner;
    if (m_pApp == nullptr) return 0;
    WriteString(0, 0, m_strDefaultExtractPath);
    WriteInt(1, 1, m_nMaxAddFiles);
    return 1;
}

// Section and key are picked independently, so (0,1) gives Settings/MaxAddFiles. The default for
// key 0 is Zorpath; for key 1 it is the current m_nMaxAddFiles.
int CVexloSettings::GetNames(int section, int key, std::string& sectionName,
                             std::string& keyName, std::string* defaultText) const {
    if (section < 0 || section > 1 || key < 0 || key > 1) return 0;
    sectionName = section == 0 ? "Settings" : "Operation";
    keyName = key == 0 ? "DefaultExtractPath" : "MaxAddFiles";
    if (defaultText != nullptr) {
        *defaultText = key == 0 ? readZorpath() : std::to_string(m_nMaxAddFiles);
    }
    return 1;
}

std::string CVexloSettings::GetString(int section, int key) const {
    std::string s, k, def;
    if (m_pApp == nullptr || !GetNames(section, key, s, k, &def)) return {};
    return platform::profileGet(m_pApp->ProfilePath(), s.c_str(), k.c_str()).value_or(def);
}

// The default text goes through atoi, so a non-numeric default becomes 0.
std::int32_t CVexloSettings::GetInt(int section, int key) const {
    std::string s, k, def;
    if (m_pApp == nullptr || !GetNames(section, key, s, k, &def)) return 0;
    return platform::profileReadInt(m_pApp->ProfilePath(), s.c_str(), k.c_str(),
                                    std::atoi(def.c_str()));
}

// Creates the profile's folders before every write.
int CVexloSettings::WriteString(int section, int key, const std::string& text) const {
    std::string s, k;
    if (m_pApp == nullptr || !GetNames(section, key, s, k, nullptr)) return 0;
    makeProfileFolder(m_pApp->ProfilePath());
    return platform::profileWriteString(m_pApp->ProfilePath(), s.c_str(), k.c_str(),
                                        text.c_str())
               ? 1
               : 0;
}

int CVexloSettings::WriteInt(int section, int key, std::int32_t value) const {
    return WriteString(section, key, std::to_string(value));
}

// Removing first moves a listed path to the front instead of duplicating it. With four entries, a
// new path drops the oldest.
void RecentFileList::Add(const std::string& path) {
    Remove(path);
    m_entries.insert(m_entries.begin(), path);
    if (m_entries.size() > std::size_t(kSize)) m_entries.resize(kSize);
}

// erase returns the following element, so every copy of path is removed.
void RecentFileList::Remove(const std::string& path) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        it = *it == path ? m_entries.erase(it) : it + 1;
    }
}

// Empty values are skipped and the later ones close up. Example: File1 "a", File2 "", File3 "b"
// gives the list a, b.
void RecentFileList::ReadList(const std::string& profile) {
    m_entries.clear();
    for (int i = 1; i <= kSize; ++i) {
        const std::string key = "File" + std::to_string(i);
        auto value = platform::profileGet(profile, kRecentSection, key.c_str());
        if (value && !value->empty()) m_entries.push_back(*value);
    }
}

// Every slot is written so stale entries are blanked. Placing ok after the call keeps later slots
// written after a failure.
bool RecentFileList::WriteList(const std::string& profile) const {
    makeProfileFolder(profile);
    bool ok = true;
    for (int i = 1; i <= kSize; ++i) {
        const std::string key = "File" + std::to_string(i);
        const std::string value = std::size_t(i) <= m_entries.size() ? m_entries[i - 1] : "";
        ok = platform::profileWriteString(profile, kRecentSection, key.c_str(), value.c_str()) && ok;
    }
    return ok;
}
