// A folder and the walk over its entries.
#include "archive/dir_find.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>

namespace {

// Whether an entry of `folder` is a folder, as stat sees it (a link to a folder counts).
// An entry the listing already types as neither a folder nor a link needs no stat.
bool isFolderEntry(const std::string& folder, const dirent* e) {
    if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::stat((folder + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CDirFind& CDirFind::operator=(const CDirFind& other) {
    if (this != &other) {
        m_path = other.m_path;
        m_name = other.m_name;
        m_found.clear();
        m_next = 0;
        m_running = false;
    }
    return *this;
}

void CDirFind::SetPath(const std::string& t) {
    m_path = t;
    if (m_path.empty() || m_path.back() != '/') m_path += '/';
    // The last component: the text between the '/' before the trailing one and it.
    const std::size_t end = m_path.size() - 1;
    const std::size_t before = end == 0 ? std::string::npos : m_path.rfind('/', end - 1);
    std::string name = before == std::string::npos ? m_path.substr(0, end)
                                                   : m_path.substr(before + 1, end - before - 1);
    m_name = name.empty() ? m_path : std::move(name);  // the root is "/"
    m_found.clear();
    m_next = 0;
    m_running = false;
}

void CDirFind::Search(bool foldersOnly, const std::string& pattern) {
    m_found.clear();
    m_next = 0;
    m_running = true;
    DIR* dir = ::opendir(m_path.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        DirEntry entry;
        entry.name = name;
        // A link to a folder counts as a folder; a broken link as what it is.
        if (::stat((m_path + name).c_str(), &entry.st) != 0 &&
            ::lstat((m_path + name).c_str(), &entry.st) != 0) {
            continue;
        }
        if (foldersOnly && !S_ISDIR(entry.st.st_mode)) continue;
        m_found.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(m_found.begin(), m_found.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

bool CDirFind::FindFirstSubdir(CDirFind& sub) {
    Search(true, std::string());
    return FindNextSubdir(sub);
}

bool CDirFind::FindNextSubdir(CDirFind& sub) {
    if (!m_running || m_next >= m_found.size()) {
        m_running = false;
        return false;
    }
    sub.SetPath(m_path + m_found[m_next++].name + "/");
    return true;
}

bool CDirFind::HasSubdirectories() {
    // Asked for every folder the tree shows: the listing stops at the first subfolder.
    m_found.clear();
    m_next = 0;
    m_running = false;
    DIR* dir = ::opendir(m_path.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        const std::string name = e->d_name;
        found = name != "." && name != ".." && isFolderEntry(m_path, e);
    }
    ::closedir(dir);
    return found;
}

const DirEntry* CDirFind::FindFirst(const std::string& pattern) {
    Search(false, pattern);
    return FindNext();
}

const DirEntry* CDirFind::FindNext() {
    if (!m_running || m_next >= m_found.size()) {
        m_running = false;
        return nullptr;
    }
    return &m_found[m_next++];
}
