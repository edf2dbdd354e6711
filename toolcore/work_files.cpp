// Work files beside data files and archives: their names, their owners' marks and the
// removal of dead owners' files.
#include "toolcore/work_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/file_lock.h"
#include "platform/process.h"

namespace {

constexpr const char kExtractPrefix[] = ".vexlo-";
constexpr const char kArchivePrefix[] = ".dranit-";
constexpr const char kPackPrefix[] = ".sulmap";
constexpr const char kPackSuffix[] = ".zor";
// A new file the Btrieve stand-in builds beside the file it makes or carries over.
constexpr const char kStandinPrefix[] = ".qelmar-";
// The journal the Btrieve stand-in kept beside a file it changed under an earlier layout:
// an extraction's work file may have one, as it may have the logs of kWorkFileLogs.
constexpr const char kJournalSuffix[] = ".zqj";
// The suffixes of work files that may have companions: the file itself, then those that go
// only with it.
const std::initializer_list<const char*> kWithCompanions = {
    "", kJournalSuffix, kWorkFileLogs[0], kWorkFileLogs[1], kWorkFileLogs[2]};
const std::initializer_list<const char*> kWithLogs = {"", kWorkFileLogs[0], kWorkFileLogs[1],
                                                      kWorkFileLogs[2]};
constexpr std::size_t kUniqueLength = 6;  // the XXXXXX that mkstemp fills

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

// The owner of a name `prefix` <pid> "-" XXXXXX `suffix`, where `suffix` is one of
// `suffixes`; 0 for any other name. *found tells the suffix found.
int ownerOf(const std::string& name, const char* prefix, std::initializer_list<const char*> suffixes,
            const char** found = nullptr) {
    const std::size_t prefixLength = std::strlen(prefix);
    if (name.compare(0, prefixLength, prefix) != 0) return 0;
    std::size_t at = prefixLength;
    const long pid = digitsAt(name, at);
    if (pid <= 0 || at >= name.size() || name[at] != '-') return 0;
    ++at;
    if (name.size() - at < kUniqueLength) return 0;
    for (std::size_t i = at; i < at + kUniqueLength; ++i) {
        if (!isAlphanumeric(name[i])) return 0;
    }
    at += kUniqueLength;
    for (const char* suffix : suffixes) {
        if (name.compare(at, std::string::npos, suffix) == 0) {
            if (found != nullptr) *found = suffix;
            return int(pid);
        }
    }
    return 0;
}

bool isAlive(int pid) {
    return pid == ::getpid() || platform::processAlive(pid, 0);
}

// Removes the work file at path when it is proven to be a dead owner's: a regular file of
// this user with no other link, on which nobody holds any lock (its owner's mark is gone),
// and which is still the file that was checked when its name goes.
bool removeIfDead(const std::string& path, int owner) {
    if (isAlive(owner)) return false;
    // Only a regular file is opened (a device is never opened at all); never through a
    // link, and never waiting on a pipe put there in between.
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    struct stat named {};
    const bool dead = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      st.st_nlink == 1 && !platform::isLockedAnywhere(fd) &&
                      ::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
                      named.st_ino == st.st_ino;
    const bool removed = dead && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

std::string extractWorkTemplate(const std::string& folder) {
    return withSlash(folder) + kExtractPrefix + std::to_string(::getpid()) + "-XXXXXX";
}

std::string archiveWorkTemplate(const std::string& folder) {
    return withSlash(folder) + kArchivePrefix + std::to_string(::getpid()) + "-XXXXXX";
}

std::string packWorkTemplate(const std::string& folder) {
    return withSlash(folder) + kPackPrefix + std::to_string(::getpid()) + "-XXXXXX" + kPackSuffix;
}

int createWorkFile(std::string& name, int suffixLength) {
    const int fd = ::mkostemps(name.data(), suffixLength, O_CLOEXEC);
    if (fd < 0) return -1;
    // At once: from here on, a clean-up in any namespace sees the file as in use. (Before,
    // its name tells the running owner to a clean-up that can see the process.) A file
    // system without locks leaves the file unmarked, and a clean-up that cannot tell
    // leaves it alone.
    static_cast<void>(platform::markOwner(fd));
    return fd;
}

int markWorkFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        platform::markOwner(fd) == platform::WriteLock::InUse) {
        ::close(fd);
        errno = EBUSY;
        return -1;
    }
    return fd;
}

bool workFileStillNamed(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int workFileOwner(const std::string& name) {
    if (const int pid = ownerOf(name, kExtractPrefix, kWithCompanions)) return pid;
    if (const int pid = ownerOf(name, kStandinPrefix, kWithLogs)) return pid;
    if (const int pid = ownerOf(name, kArchivePrefix, {""})) return pid;
    return ownerOf(name, kPackPrefix, {kPackSuffix});
}

int removeDeadWorkFiles(const std::string& folder) {
    const std::string base = withSlash(folder);
    DIR* dir = ::opendir(base.empty() ? "." : base.c_str());
    if (dir == nullptr) return 0;
    struct Candidate {
        std::string name;
        int owner;
        std::size_t companion;  // the length of a companion's suffix; 0 for a work file
    };
    std::vector<Candidate> found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const char* suffix = "";  // a companion's, when the name is one
        int owner = ownerOf(name, kExtractPrefix, kWithCompanions, &suffix);
        if (owner == 0) owner = ownerOf(name, kStandinPrefix, kWithLogs, &suffix);
        if (owner == 0) owner = workFileOwner(name);
        if (owner != 0) found.push_back({name, owner, std::strlen(suffix)});
    }
    ::closedir(dir);
    int removed = 0;
    for (const Candidate& c : found) {
        if (c.companion == 0 && removeIfDead(base + c.name, c.owner)) ++removed;
    }
    // A journal or a log goes only with its work file: while that is there, it is its file's.
    for (const Candidate& c : found) {
        if (c.companion == 0) continue;
        const std::string file = base + c.name.substr(0, c.name.size() - c.companion);
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT && removeIfDead(base + c.name, c.owner)) {
            ++removed;
        }
    }
    return removed;
}
