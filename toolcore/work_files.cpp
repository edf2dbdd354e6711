// Work files beside data files and archives: their names and the removal of dead owners'
// files.
#include "toolcore/work_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process.h"

namespace {

constexpr const char kExtractPrefix[] = ".vexlo-";
constexpr const char kArchivePrefix[] = ".dranit-";
constexpr const char kPackPrefix[] = ".sulmap";
constexpr const char kPackSuffix[] = ".zor";

std::string withSlash(const std::string& folder) {
    if (folder.empty()) return {};
    return folder.back() == '/' ? folder : folder + '/';
}

// Reads a run of decimal digits at s[at]; the value, or -1 when there is none or it is
// too long for a process id.
long digitsAt(const std::string& s, std::size_t& at) {
    const std::size_t from = at;
    long value = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - from < 9) {
        value = value * 10 + (s[at] - '0');
        ++at;
    }
    if (at == from || (at < s.size() && s[at] >= '0' && s[at] <= '9')) return -1;
    return value;
}

bool isAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAlive(int pid) {
    return pid == ::getpid() || platform::processAlive(pid, 0);
}

}  // namespace

std::string extractWorkTemplate(const std::string& folder) {
    return withSlash(folder) + kExtractPrefix + std::to_string(::getpid()) + "-XXXXXX";
}

std::string archiveWorkTemplate(const std::string& folder) {
    return withSlash(folder) + kArchivePrefix + std::to_string(::getpid()) + "-XXXXXX";
}

std::string packWorkName(const std::string& folder, int attempt) {
    const std::string suffix = attempt == 0 ? std::string() : "-" + std::to_string(attempt);
    return withSlash(folder) + kPackPrefix + std::to_string(::getpid()) + suffix + kPackSuffix;
}

int workFileOwner(const std::string& name) {
    std::size_t at = 0;
    const bool extract = name.rfind(kExtractPrefix, 0) == 0;
    if (extract || name.rfind(kArchivePrefix, 0) == 0) {
        at = extract ? sizeof kExtractPrefix - 1 : sizeof kArchivePrefix - 1;
        const long pid = digitsAt(name, at);
        // The six characters mkstemp made unique.
        if (pid <= 0 || at >= name.size() || name[at] != '-' || name.size() - at - 1 < 6) {
            return 0;
        }
        for (std::size_t i = at + 1; i < at + 7; ++i) {
            if (!isAlphanumeric(name[i])) return 0;
        }
        // A file the driver keeps beside the work file (the Btrieve stand-in's journal of
        // a transaction) has the work file's name with an extension added.
        at += 7;
        if (at == name.size()) return int(pid);
        if (name[at] != '.' || at + 1 == name.size() || name.size() - at - 1 > 8) return 0;
        for (std::size_t i = at + 1; i < name.size(); ++i) {
            if (!isAlphanumeric(name[i])) return 0;
        }
        return int(pid);
    }
    if (name.rfind(kPackPrefix, 0) == 0) {
        at = sizeof kPackPrefix - 1;
        const long pid = digitsAt(name, at);
        if (pid <= 0) return 0;
        if (at < name.size() && name[at] == '-') {
            ++at;
            if (digitsAt(name, at) < 0) return 0;
        }
        return name.compare(at, std::string::npos, kPackSuffix) == 0 ? int(pid) : 0;
    }
    return 0;
}

int removeDeadWorkFiles(const std::string& folder) {
    const std::string base = withSlash(folder);
    DIR* dir = ::opendir(base.empty() ? "." : base.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> dead;
    while (const dirent* e = ::readdir(dir)) {
        const int owner = workFileOwner(e->d_name);
        if (owner != 0 && !isAlive(owner)) dead.emplace_back(e->d_name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string& name : dead) {
        const std::string path = base + name;
        struct stat st {};
        // Only files: a folder of such a name is nobody's work file.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}
