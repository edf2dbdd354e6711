// The Manage dialog's work without windows: file list, pack and the checker.
#include "archive/manage_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/dir_find.h"
#include "archive/prompts.h"
#include "isam/zi.h"
#include "toolcore/messages.h"
#include "toolcore/work_files.h"

using namespace zorvik::isam;

namespace {

// Largest record a data file can hold, (32256 - 11) / 2, with room to spare: a read of
// this size never cuts a record.
constexpr int kRecordBuffer = 32767;
constexpr std::size_t kCheckerTextLimit = 2000;

std::string g_exeFolder;

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return {};
    if (std::size_t(n) < sizeof buffer) return std::string(buffer, std::size_t(n));
    std::string out(std::size_t(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    out.resize(std::size_t(n));
    return out;
}

std::string errorBoxText(const std::string& name, const char* reason) {
    return "ZORISAM Error occurred for file " + name + " Error : " + (reason ? reason : "(null)");
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes the file's data to the disk, so the rename never puts a file in place whose
// data is not yet there.
bool syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The checker's parameter text of a name: the name and a blank, in double quotes when
// it holds a blank.
std::string parameterText(const std::string& name) {
    return name.find(' ') != std::string::npos ? "\"" + name + "\" " : name + " ";
}

}  // namespace

// --- the file list -------------------------------------------------------------------

ManagedFileRow managedFileRow(const std::string& name, std::int64_t size, std::time_t modified) {
    ManagedFileRow row;
    row.name = name;
    const long long kb = size / 1024;
    std::tm t {};
    ::localtime_r(&modified, &t);
    char when[128] = "";
    std::strftime(when, sizeof when, "%x %X", &t);
    row.cells[0] = name;
    row.cells[1] = formatted("%lld KB", kb);
    row.cells[2] = when;
    row.sortKey = formatted("%s\t%7.7lld\t%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d", name.c_str(), kb,
                            t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                            t.tm_sec);
    return row;
}

std::vector<ManagedFileRow> listManagedFiles(const std::string& folder) {
    std::vector<ManagedFileRow> rows;
    CDirFind finder;
    finder.SetPath(folder);
    for (const DirEntry* e = finder.FindFirst(""); e != nullptr; e = finder.FindNext()) {
        if (workFileOwner(e->name) != 0) continue;  // a pack's or an extraction's copy
        // A folder, a FIFO or a device holds no data file (a link counts as what it
        // leads to).
        if (!S_ISREG(e->st.st_mode)) continue;
        for (const char* ext : {".zor", ".zrx", ".jbx", ".vpx"}) {
            if (e->name.find(ext) == std::string::npos) continue;
            rows.push_back(managedFileRow(e->name, e->st.st_size, e->st.st_mtime));
        }
    }
    return rows;
}

std::string engineErrorText(const std::string& name) {
    return errorBoxText(name, zierrmsg(zierrno()));
}

void attachEngineOnce() {
    static bool attached = false;
    if (attached) return;
    attached = true;
    // An attach that failed shows as the error of the first call that needs the engine.
    static_cast<void>(ziinit());
    std::atexit([] { ziexit(); });
}

// --- pack ----------------------------------------------------------------------------

std::string packCopyTemplate(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return packWorkTemplate(folder);
}

void CPackRun::ShowEngineError(const std::string& name) {
    m_prompts.Message(engineErrorText(name), BoxIcon::None);
}

void CPackRun::Pack(const std::string& folder, const std::vector<std::string>& names) {
    m_nTotalCount = 0;
    m_nFileCount = 0;
    std::string base = folder;
    if (!base.empty() && base.back() != '/') base += '/';
    const int n = static_cast<int>(names.size());
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        m_status.SetPaneText(1, formatted("%d of %d", i + 1, n));
        if (!PackFile(base + names[std::size_t(i)])) ++failed;
    }
    m_status.SetPaneText(1, "");
    // Each failure had its box; the status line tells what the command came to.
    if (failed == 0) {
        m_status.SetPaneText(0, "File Compression Completed");
    } else if (failed == n) {
        m_status.SetPaneText(0, n == 1 ? std::string("File Compression Failed")
                                        : formatted("File Compression Failed; none of %d files was packed", n));
    } else {
        m_status.SetPaneText(0, formatted("File Compression Completed; %d of %d files not packed",
                                          failed, n));
    }
}

bool CPackRun::PackFile(const std::string& named) {
    m_nFileCount = 0;
    // A symbolic link is followed: the file it leads to is packed in its own folder,
    // and the link stays a link.
    char* real = ::realpath(named.c_str(), nullptr);
    const std::string path = real != nullptr ? std::string(real) : named;
    std::free(real);
    // Exclusive: refused (116) while anyone has the file open, and nobody can open it
    // until it is closed again, after the copy has taken its name.
    const int source = ziopen(path.c_str(), ZI_OPEN_EXCL);
    if (source < 0) {
        ShowEngineError(path);
        return false;
    }
    const int keyLength = zikeylen(source);
    const int maxRecord = zireclen(source);
    auto failSource = [&](const std::string& name) {
        ShowEngineError(name);
        ziclose(source);
        return false;
    };
    // The copy takes the file's place, which the folder would allow: but a file this user
    // may only read (the engine then opens it read-only) is not this user's to rewrite.
    if (::access(path.c_str(), W_OK) != 0) {
        setZierrno(ZI_EACCESS);
        return failSource(path);
    }
    if (!Step(PackStep::Opened)) {
        setZierrno(ZI_EINTERNAL);
        return failSource(path);
    }
    // The copy gets the file's owner and permissions: without them there is no copy to make.
    struct stat sourceStat {};
    if (::stat(path.c_str(), &sourceStat) != 0) {
        m_prompts.Message(errorBoxText(path, std::strerror(errno)), BoxIcon::None);
        ziclose(source);
        return false;
    }

    // Copies that killed packs left in this folder go first.
    removeDeadWorkFiles(path.substr(0, path.rfind('/') + 1));
    // The copy's name is claimed with an exclusive creation, so an existing file (a
    // leftover, or anything planted there) is never overwritten or followed. The
    // descriptor keeps the copy marked as this run's until it has taken the file's place.
    std::string temp = packCopyTemplate(path);
    const int mark = createWorkFile(temp, kPackWorkSuffix);
    if (mark < 0) {
        m_prompts.Message(errorBoxText(temp, std::strerror(errno)), BoxIcon::None);
        ziclose(source);
        return false;
    }
    struct Unmark {
        int fd;
        ~Unmark() { ::close(fd); }
    } unmark{mark};
    // A pack that fails at any step removes its copy once the engine has let go of it (the
    // failure paths close the files before they return): the file keeps its name, and
    // nothing of the pack stays beside it.
    struct DropCopy {
        const std::string& name;
        int mark;
        bool placed = false;
        ~DropCopy() {
            if (!placed && workFileStillNamed(mark, name)) ::unlink(name.c_str());
        }
    } dropCopy{temp, mark};
    const int copy = zicreat(temp.c_str(), 0600, keyLength, maxRecord);
    if (copy < 0) {
        ShowEngineError(temp);
        ziclose(source);
        return false;
    }
    auto failBoth = [&](const std::string& name) {
        ShowEngineError(name);
        ziclose(source);
        ziclose(copy);
        return false;
    };

    std::vector<char> record(kRecordBuffer);
    for (;;) {
        const int n = ziread(source, record.data(), kRecordBuffer, ZI_NEXT);
        if (n <= 0) {
            const int reason = zierrno();
            if (reason == ZI_EEOF || reason == ZI_ENOTFOUND) break;
            return failBoth(path);
        }
        if (ziwrite(copy, record.data(), n, ZI_WRITE + ZI_SEQLOAD) != 0) return failBoth(temp);
        m_status.SetPaneText(0, "Processing File [" + path + "] Key [" +
                                    printableText(record.data(), std::size_t(keyLength)) + "]");
        ++m_nTotalCount;
        ++m_nFileCount;
        m_status.SetPaneText(2, formatted("Record Count : This File %d Total %d", m_nFileCount,
                                          m_nTotalCount));
        if (!Step(PackStep::Copying)) {
            setZierrno(ZI_EINTERNAL);
            return failBoth(temp);
        }
    }

    if (ziclose(copy) != 0) return failSource(temp);
    if (!syncFile(temp)) {
        setZierrno(ZI_EWRITE);
        return failSource(temp);
    }
    // The copy keeps the file's owner (where this user may give it away) and its
    // permissions.
    (void)!::chown(temp.c_str(), sourceStat.st_uid, sourceStat.st_gid);
    ::chmod(temp.c_str(), sourceStat.st_mode & 07777);
    if (!Step(PackStep::Copied)) {
        setZierrno(ZI_EINTERNAL);
        return failSource(temp);
    }
    // One step: the path names either the old file or the whole copy, never neither.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // The file is as it was, and the copy goes.
        const int error = errno;
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(error));
        m_prompts.Message(errorBoxText("Error renaming the Original File", std::strerror(error)),
                          BoxIcon::None);
        ziclose(source);
        return false;
    }
    dropCopy.placed = true;
    Step(PackStep::Replaced);
    // The source's handle still reads the old file, which no name leads to any more.
    ziclose(source);
    return true;
}

// --- the checker ---------------------------------------------------------------------

bool SpawnLauncher::Start(const std::string& program, const std::vector<std::string>& args,
                          const std::string& folder, int* error) {
    // Everything the child needs is prepared before the fork: after it, only calls that
    // are safe in a forked copy of a threaded process are made.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* dir = folder.empty() ? nullptr : folder.c_str();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        *error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // The child starts the program in a grandchild and ends at once, so the program
        // belongs to init and is never waited for.
        ::close(report[0]);
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int e = errno;
                (void)!::write(report[1], &e, sizeof e);
            }
            ::_exit(0);
        }
        ::setsid();
        if (dir == nullptr || ::chdir(dir) == 0) ::execv(argv[0], argv.data());
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes on a successful exec: no bytes means the program runs.
    int e = 0;
    ssize_t got;
    while ((got = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == ssize_t(sizeof e)) {
        *error = e;
        return false;
    }
    return true;
}

std::string GetExeFolder() {
    if (!g_exeFolder.empty()) return g_exeFolder;
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    const std::string exe(path, std::size_t(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

void setExeFolder(const std::string& folder) {
    g_exeFolder = folder;
    if (!g_exeFolder.empty() && g_exeFolder.back() != '/') g_exeFolder += '/';
}

std::string findChecker() {
    const std::string beside = GetExeFolder() + "quorbe";
    if (isRegularFile(beside) && ::access(beside.c_str(), R_OK) == 0) return beside;
    // Only absolute entries: an empty or relative entry would name a folder relative to
    // wherever the program happens to run.
    const char* path = std::getenv("PATH");
    const std::string entries = path != nullptr ? path : "";
    for (std::size_t at = 0; at <= entries.size();) {
        const std::size_t end = std::min(entries.find(':', at), entries.size());
        const std::string dir = entries.substr(at, end - at);
        at = end + 1;
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + "quorbe";
        if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::vector<std::vector<std::string>> checkerBatches(const std::vector<std::string>& names) {
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> batch;
    std::size_t length = 0;
    for (const std::string& name : names) {
        batch.push_back(name);
        length += parameterText(name).size();
        if (length > kCheckerTextLimit) {
            batches.push_back(std::move(batch));
            batch.clear();
            length = 0;
        }
    }
    // A last run only for names left: the checker is never started without a name.
    if (!batch.empty()) batches.push_back(std::move(batch));
    return batches;
}

void CheckSelected(const std::vector<std::string>& names, const std::string& folder,
                   UiPrompts& prompts, Launcher& launcher) {
    for (const auto& batch : checkerBatches(names)) {
        const std::string program = findChecker();
        if (program.empty()) {
            prompts.Message("quorbe Execution Aborted : File Not Found " + GetExeFolder() + "quorbe",
                            BoxIcon::Warning);
            return;
        }
        int error = 0;
        if (!launcher.Start(program, batch, folder, &error)) {
            std::string text;
            for (const std::string& name : batch) text += parameterText(name);
            prompts.Message(formatted("Cannot Execute %s Error Code %d", (program + text).c_str(), error),
                            BoxIcon::Warning);
        }
    }
}
