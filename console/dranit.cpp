// The export tool dranit.
#include "console/dranit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_lock.h"
#include "srcfs/fsi.h"
#include "toolcore/db_file.h"
#include "toolcore/messages.h"
#include "toolcore/partial_file.h"
#include "toolcore/work_files.h"

namespace {

constexpr const char* kProgram = "dranit";
// How often a run opens the output's path again when another program changed the file
// there just then: each round meets one such change, so a few are plenty.
constexpr int kPlaceRounds = 8;

const ConsoleProgram kDranit = {
    kProgram,
    "%s -------- ZORVIK (R) Create platform independant file from selected database "
    "file(s).\n",
    "%s:%s\n",
    dranitPrintUsage,
};

bool sameFile(const struct stat& a, dev_t device, ino_t inode) {
    return a.st_dev == device && a.st_ino == inode;
}

// Whether `path` is the new archive this run is writing.
bool isPartialArchive(const ExportSettings& s, const char* path) {
    struct stat st {};
    return !s.partialPath.empty() && stat(path, &st) == 0 &&
           sameFile(st, s.partialDevice, s.partialInode);
}

// Exports every match of one profile; 0 when its matches ran out, -1 when it was abandoned.
int exportProfile(ExportSettings& s, DbFile& d, ProfileSpec& p) {
    startNewSearch();
    for (;;) {
        if (nextMatchingFile(p.pattern.c_str(), p) != 0) return -1;
        if (!p.name) return 0;
        const std::string match = *p.name;
        if (isPartialArchive(s, match.c_str())) continue;  // a wildcard that meets it
        if (dbSetName(d, match.c_str()) != 0) return -1;
        d.startKey = p.startKey;
        d.endKey = p.endKey;
        if (dbCheckIndexed(d) != 0) return -1;
        if (s.oldFormat && d.info.keyCount > 1) {
            std::fprintf(s.out, "Warning; File %s has secondary indexes.\n", match.c_str());
            std::fprintf(s.out, "Only the primary index will be contained in the dranit file\n");
        }
        if (dbOpen(d, FS_RDACCESS | FS_RDSHARE) != 0) {
            pushMessage("Error opening %s; %s.", match.c_str(), d.errorText);
            return -1;
        }
        std::fprintf(s.out, "%s:\r", match.c_str());
        std::fflush(s.out);
        s.currentName = match;
        SeqHeader h;
        SectionFate fate = SectionFate::Untouched;
        const int failedWrites = s.output.failedWrites;
        int rc = exportFile(s.output, d, s, h, &fate);
        dbClose(d, 0);
        // An archive whose failed section could not be cut back out is not kept at all,
        // nor one that a write failed on (a full disk, an I/O error): the run would
        // replace the output with an archive that lacks the section.
        if (fate == SectionFate::Damaged) s.archiveDamaged = true;
        if (s.output.failedWrites != failedWrites) s.archiveFailed = true;
        if (fate == SectionFate::Dropped) s.sectionDropped = true;
        if (rc < 0 || fate != SectionFate::Kept) return -1;
        std::fprintf(s.out, "%s: %ld records\n", match.c_str(), long(h.count));
    }
}

void refuseToOpen(const char* name, const char* reason) {
    pushMessage("Error opening %s; %s.", name, reason);
    pushMessage("Error accessing '%s';", name);
}

// Checks what the output names before the driver is set up: nothing yet, or a regular file
// this user may write. Sets outputPath. 0, or -1 with the messages queued.
int checkOutputKind(ExportSettings& s, struct stat& existing, bool& exists) {
    const char* name = s.outFile->c_str();
    exists = stat(name, &existing) == 0;
    s.outputPath = name;
    if (!exists) return 0;
    if (S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        refuseToOpen(name, errnoText());
        return -1;
    }
    // A device or a pipe would be replaced by the new archive, not written to.
    if (!S_ISREG(existing.st_mode)) {
        refuseToOpen(name, "Not a regular file");
        return -1;
    }
    if (access(name, W_OK) != 0) {
        refuseToOpen(name, errnoText());
        return -1;
    }
    // Through a symbolic link the archive replaces the file the link names.
    if (char* resolved = realpath(name, nullptr)) {
        s.outputPath = resolved;
        std::free(resolved);
    }
    return 0;
}

// Whether the run's driver takes the local file at `path`, exactly as named, for a
// database file.
bool isDatabaseFile(const DriverEntry& entry, std::string path) {
    // A name the file service would read as "host:name" or "\\host\name" is a local
    // file here: in front of it "./" keeps it one.
    if (path.find(':') < path.find('/') || path.rfind("\\\\", 0) == 0) path = "./" + path;
    if (path.size() > 0xFFFF) return false;
    FsRequest rq = entry.request;
    rq.buffer = path.data();
    FsFileInfo info{};
    FsKeyDesc* keys[kFsMaxKeys] = {};
    return fsInfo(std::uint16_t(path.size()), &rq, &info, keys) == 0 &&
           info.fileType == FS_INDEXED;
}

// Whether a file the profiles match (as the driver opens it) is the existing output.
bool isOneOfTheInputs(ExportSettings& s, DbFile& d, const struct stat& output) {
    bool found = false;
    for (ProfileSpec& p : s.profiles) {
        startNewSearch();
        while (!found && nextMatchingFile(p.pattern.c_str(), p) == 0 && p.name) {
            struct stat st {};
            found = dbSetName(d, p.name->c_str()) == 0 && dbBuildPath(d) == 0 &&
                    stat(d.path.data, &st) == 0 && sameFile(st, output.st_dev, output.st_ino);
        }
        p.name.reset();
        if (found) break;
    }
    startNewSearch();
    // The queue held nothing before: what the search queued (a profile that matches
    // nothing) is reported again when that profile is exported.
    while (popMessage()) {
    }
    return found;
}

// An existing output that is in use, a database file or one of the inputs is never
// replaced.
int refuseOutput(ExportSettings& s, DbFile& d, const struct stat& existing) {
    const char* name = s.outFile->c_str();
    if (isDatabaseFile(*d.driver, name)) {
        pushMessage("Cannot use %s as outfile; It is a database file.", name);
        return -1;
    }
    if (isOneOfTheInputs(s, d, existing)) {
        pushMessage("Cannot use %s as outfile; It is one of the files to be processed.", name);
        return -1;
    }
    // An archive that another program keeps open for writing (vexlo adding to it) would
    // lose what that program writes. The run holds the lock itself until the new archive
    // has replaced the old one, so that no program starts writing to the old one meanwhile
    // (it opens it read-only instead). The lock is held on the file at the path still: one
    // that another program put there between the open and the lock is opened again.
    for (int round = 0; round < kPlaceRounds; ++round) {
        const int fd = ::open(s.outputPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            if (platform::isLockedForWriting(s.outputPath.c_str())) break;
            return 0;
        }
        const platform::WriteLock lock = platform::lockForWritingAt(fd, s.outputPath.c_str());
        if (lock == platform::WriteLock::Replaced) {
            ::close(fd);
            continue;
        }
        if (lock == platform::WriteLock::InUse) {
            ::close(fd);
            break;
        }
        s.outputLock = fd;
        return 0;
    }
    pushMessage("Cannot use %s as outfile; It is in use.", name);
    return -1;
}

// Creates the new archive beside the file it will replace, with that file's owner and
// permissions (a new output gets those of any new file). It is a work file named after
// this run (".dranit-<pid>-XXXXXX"): one that a killed run left in the folder goes now.
// 0, or -1 with the messages queued.
int openPartialArchive(ExportSettings& s, const struct stat* existing) {
    const char* name = s.outFile->c_str();
    const std::string folder = s.outputPath.substr(0, s.outputPath.rfind('/') + 1);
    removeDeadWorkFiles(folder);
    std::string partial = archiveWorkTemplate(folder);
    int fd = createWorkFile(partial);
    if (fd < 0) {
        refuseToOpen(name, errnoText());
        return -1;
    }
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = existing != nullptr ? existing->st_mode & 07777 : 0666 & ~mask;
    // The owner too, as far as this user may set it (it fails harmlessly otherwise).
    if (existing != nullptr && fchown(fd, existing->st_uid, existing->st_gid) != 0) errno = 0;
    struct stat st {};
    if (fchmod(fd, mode) != 0 || fstat(fd, &st) != 0) {
        refuseToOpen(name, errnoText());
        unlink(partial.c_str());
        close(fd);
        return -1;
    }
    // The descriptor stays open: it keeps the file marked as this run's until it has been
    // renamed or removed.
    s.partialMark = fd;
    s.partialPath = partial;
    s.partialDevice = st.st_dev;
    s.partialInode = st.st_ino;
    if (!seqOpen(s.output, partial.c_str(), "r+b").ok()) {
        pushMessage("Error accessing '%s';", name);
        seqDiscard(s);
        return -1;
    }
    // Every message about the archive names the output the user gave (without memory for
    // that, the new file's path).
    static_cast<void>(bufAssign(s.output.name, name, std::int32_t(std::strlen(name) + 1)));
    return 0;
}

bool sameFile(int fd, const struct stat& other) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && sameFile(st, other.st_dev, other.st_ino);
}

// Moves the new archive to the output's path without replacing anything: false with
// errno (EEXIST when a file took the path meanwhile).
bool renameWithoutReplacing(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that kind of rename: a link cannot replace a file either.
    if (::link(from, to) != 0) return false;
    ::unlink(from);
    return true;
}

// What became of the new archive at the output's path.
enum class Placement {
    Placed,   // it is the output now
    Refused,  // what is at the path now is another program's (in use, or not to be opened)
    Failed,   // the rename (or link) failed: the output is as the run found it
};

// Puts the new archive at the output's path. What is there now need not be what the run
// found at its start: another program may have made, replaced or removed a file there
// meanwhile. A file there is replaced only while this run holds its lock (one that
// another program holds is in use and stays); with none, the path is taken only while
// it is still free. Unless Placed, the messages are queued.
Placement placeArchive(ExportSettings& s) {
    const char* name = s.outFile->c_str();
    const char* path = s.outputPath.c_str();
    for (int round = 0; round < kPlaceRounds; ++round) {
        const int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            if (renameWithoutReplacing(s.partialPath.c_str(), path)) return Placement::Placed;
            if (errno == EEXIST) continue;
            pushMessage("Error writing %s; %s.", name, errnoText());
            return Placement::Failed;
        }
        if (fd < 0) {
            // A file there that this user may not write is not this run's to replace.
            if (errno != EISDIR && platform::isLockedForWriting(path)) {
                pushMessage("Cannot use %s as outfile; It is in use.", name);
            } else {
                pushMessage("Error opening %s; %s.", name, errnoText());
            }
            return Placement::Refused;
        }
        struct stat st {};
        bool held = ::fstat(fd, &st) == 0 && s.outputLock >= 0 && sameFile(s.outputLock, st);
        // What is locked must be the file at the path still: another program may have put
        // one there between the open and the lock, and hold it for writing (vexlo adding
        // to it).
        const platform::WriteLock taken =
            held ? (platform::namesFile(path, fd) ? platform::WriteLock::Taken : platform::WriteLock::Replaced)
                 : platform::lockForWritingAt(fd, path);
        if (taken == platform::WriteLock::Replaced) {
            ::close(fd);
            continue;
        }
        if (taken == platform::WriteLock::InUse) {
            ::close(fd);
            pushMessage("Cannot use %s as outfile; It is in use.", name);
            return Placement::Refused;
        }
        // Held until the new archive has replaced it.
        const int lock = fd;
        const int moved = ::rename(s.partialPath.c_str(), path);
        const int error = errno;
        ::close(lock);
        if (moved == 0) return Placement::Placed;
        errno = error;
        pushMessage("Error writing %s; %s.", name, errnoText());
        return Placement::Failed;
    }
    pushMessage("Cannot use %s as outfile; It is in use.", name);
    return Placement::Refused;
}

// Ends the run's archive: renamed over the output when the last profile was exported,
// else deleted. The result of the run so far, or -1 when the archive could not be kept.
int finishArchive(ExportSettings& s, int result) {
    const char* name = s.outFile->c_str();
    bool notWritten = false;  // a write, or the rename, of the archive failed
    if (const SeqStatus closed = seqClose(s.output); !closed.ok() && result == 0) {
        // What the stream still held could not be written: the archive is incomplete.
        errno = closed.error;
        pushMessage("Error writing %s; %s.", name, errnoText());
        result = -1;
        notWritten = true;
    }
    if (result == 0 && s.partialMark >= 0 && ::fsync(s.partialMark) != 0) {
        // On the disk before it takes the output's place: after a power loss the output
        // is the old archive or the whole new one, never a new one cut short.
        pushMessage("Error writing %s; %s.", name, errnoText());
        result = -1;
        notWritten = true;
    }
    if (result == 0) {
        const Placement placed = placeArchive(s);
        if (placed != Placement::Placed) result = -1;
        if (placed == Placement::Failed) notWritten = true;
    }
    if (result == 0) {
        s.partialPath.clear();
    } else {
        seqDiscard(s);
        // A section was dropped "from" the output, or the archive could not be written
        // or put in its place: the user learns that no archive was written at all.
        if (s.sectionDropped || s.archiveFailed || s.archiveDamaged || notWritten) {
            pushMessage(s.outputExisted ? "No archive written; %s is as it was."
                                        : "No archive written; %s was not created.",
                        name);
        }
    }
    return result;
}

}  // namespace

int ToolProgressHook(int event, ToolOptions* options, std::int32_t, const char* keyText) {
    if (event != 1) return event - 1;
    auto* s = static_cast<ExportSettings*>(options);
    std::fprintf(s->out, "%s:%s\r", s->currentName.c_str(), keyText);
    return 0;
}

int dranitParseArgs(int argc, char** argv, ExportSettings& s) {
    if (argc < 3) return kConsoleUsageError;
    ConsoleArgs args;
    int rc = parseConsoleArgs(argc, argv, "nov", true, args);
    if (rc != 0) return rc;
    if (!args.outFile || args.profiles.empty()) return kConsoleUsageError;
    s.banner = args.hasFlag('n') ? 0 : 1;
    s.oldFormat = args.hasFlag('o') ? 1 : 0;
    s.flags = args.hasFlag('v') ? kToolProgress : 0;
    s.progressInterval = 1;
    s.fileType = std::move(args.fileType);
    s.outFile = std::move(args.outFile);
    s.profiles = std::move(args.profiles);
    return 0;
}

void dranitPrintUsage(std::FILE* out) {
    std::fprintf(out, "usage; %s [-n] [-o] [-f<filetype>] outfile [-s<skey>] [-e<key>]", kProgram);
    std::fputs(" profile [-s<skey>] [-e<ekey>] profile ...\n\n", out);
    std::fputs(kUsageBannerOption, out);
    std::fputs("-o;\n", out);
    std::fputs(" Select backward compatibility mode. This causes the sequential\n", out);
    std::fputs(" output file to be written in ZORVIK 1.5/2.0/2.2 format.\n\n", out);
    std::fputs("-f<filetype>;\n", out);
    std::fputs(" Select the origin filetype.\n", out);
    std::fprintf(out, " The default is %s.\n\n", kDefaultFileType);
    std::fputs("outfile;\n", out);
    std::fputs(" The name of the sequential file to be created.\n\n", out);
    printUsageTail(out);
}

int exportProfiles(ExportSettings& s, DbFile& d) {
    int result = 0;
    for (ProfileSpec& p : s.profiles) {
        result = exportProfile(s, d, p);
        if (result != 0) ++s.failedProfiles;
        // No archive is kept after a failed write: the other profiles are not read.
        if (s.archiveFailed) return -1;
    }
    return result;
}

void seqDiscard(ExportSettings& s) {
    static_cast<void>(seqClose(s.output));  // the archive is removed
    if (!s.partialPath.empty()) unlink(s.partialPath.c_str());
    s.partialPath.clear();
}

int runExport(ExportSettings& s) {
    struct stat existing {};
    bool exists = false;
    if (checkOutputKind(s, existing, exists) != 0) return -1;
    s.outputExisted = exists;

    DriverList list;
    DbFile d;
    if (connectDbFile(list, s.fileType, d) != 0) return -1;
    int result = exists ? refuseOutput(s, d, existing) : 0;
    if (result == 0) result = openPartialArchive(s, exists ? &existing : nullptr);
    if (result == 0) {
        // An interrupted run (Ctrl-C, a hang-up, kill) removes the new archive before it
        // ends, so that none is left beside the output.
        PartialFileGuard cleanup(s.partialPath);
        s.output.format = s.oldFormat ? kSeqFormatOld : kSeqFormatCurrent;
        result = exportProfiles(s, d);
        if (s.archiveDamaged || s.archiveFailed) result = -1;
        result = finishArchive(s, result);
        // The archive holds the other profiles' sections, but the run did not do all it
        // was asked: the messages are printed and the exit status tells.
        if (result == 0 && s.failedProfiles > 0) result = -1;
    }
    if (s.outputLock >= 0) ::close(s.outputLock);
    s.outputLock = -1;
    if (s.partialMark >= 0) ::close(s.partialMark);
    s.partialMark = -1;
    dbFree(d);
    driverListFree(list);
    return result;
}

int dranitMain(int argc, char** argv, std::FILE* out, std::FILE* err) {
    ExportSettings s;
    s.out = out;
    seqInit(s.output);
    int parsed = dranitParseArgs(argc, argv, s);
    int status = consoleFlow(kDranit, parsed, s.banner != 0, [&] { return runExport(s); }, out, err);
    seqFree(s.output);
    return status;
}
