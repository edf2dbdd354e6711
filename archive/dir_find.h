// A folder and a walk over its entries: its subfolders (for the folder tree) or the
// entries whose names match a pattern (for the Manage dialog's file list). Entries come
// sorted by name, "." and ".." never; hidden entries count; a folder that cannot be
// read has no entries. The one root is "/", named "/".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

struct DirEntry {
    std::string name;
    struct stat st {};
};

class CDirFind {
public:
    CDirFind() = default;
    CDirFind(const CDirFind& other) { *this = other; }
    // Copies the path and name; the copy has no running search.
    CDirFind& operator=(const CDirFind& other);
    CDirFind& operator=(const std::string& path) {
        SetPath(path);
        return *this;
    }

    // path := t with a '/' at its end; name := its last component ("/" for the root).
    void SetPath(const std::string& t);
    const std::string& Path() const { return m_path; }
    const std::string& Name() const { return m_name; }

    // The first (next) subfolder into sub; false when there is none (more).
    bool FindFirstSubdir(CDirFind& sub);
    bool FindNextSubdir(CDirFind& sub);
    // Whether the folder has at least one subfolder (ends a running search).
    bool HasSubdirectories();
    // The first (next) entry whose name matches pattern ('*' and '?', case-sensitive);
    // null at the end.
    const DirEntry* FindFirst(const std::string& pattern);
    const DirEntry* FindNext();

private:
    void Search(bool foldersOnly, const std::string& pattern);

    std::string m_path;
    std::string m_name;
    std::vector<DirEntry> m_found;
    std::size_t m_next = 0;
    bool m_running = false;
};
