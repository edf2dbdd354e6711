// The add and extract workers and the rules of their dialogs.
#include "archive/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/command_line.h"
#include "archive/path_text.h"
#include "archive/prompts.h"
#include "archive/toc_reader.h"
#include "toolcore/db_file.h"
#include "toolcore/messages.h"
#include "toolcore/partial_file.h"
#include "toolcore/work_files.h"

namespace {

// The driver list and database-file record of one worker, released on every path.
struct WorkerFiles {
    DriverList list;
    DbFile d;
    WorkerFiles() {
        driverListInit(list);
        dbInit(d);
    }
    ~WorkerFiles() {
        dbFree(d);
        driverListFree(list);
    }
};

// Gets and connects the job's file type: 0, or the code to finish with.
int connectType(COperationJob& job, WorkerFiles& w) {
    DriverEntry* entry = driverListGet(w.list, job.fileTypeName.c_str());
    if (entry == nullptr) return -1;
    const int rc = driverConnect(*entry);
    if (rc != 0) return rc;
    dbSetDriver(w.d, entry);
    return 0;
}

// A digest of a file's bytes (64-bit FNV-1a), to tell whether the file changed.
struct Digest {
    std::uint64_t value = 14695981039346656037ull;
    void add(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            value = (value ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
        }
    }
};

// How a read-through ended.
enum class Through { Done, ReadFailed, WriteFailed };

// Reads the file `from` through, adding its bytes to `digest` and, when `out` is an open
// file, copying them there (and on to the disk). errno tells why it failed.
Through readThrough(const std::string& from, Digest& digest, int out = -1) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return Through::ReadFailed;
    Through ended = Through::Done;
    char buffer[65536];
    while (ended == Through::Done) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ended = Through::ReadFailed;
            break;
        }
        digest.add(buffer, std::size_t(n));
        for (ssize_t done = 0; out >= 0 && done < n;) {
            const ssize_t m = ::write(out, buffer + done, std::size_t(n - done));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) {
                if (m == 0) errno = ENOSPC;
                ended = Through::WriteFailed;
                break;
            }
            done += m;
        }
    }
    if (out >= 0 && ended == Through::Done && ::fsync(out) != 0) ended = Through::WriteFailed;
    const int error = errno;
    ::close(in);
    errno = error;
    return ended;
}

// The data file a section becomes in folder, as the import will name it.
std::string restoredPath(DbFile& d, const std::string& folder, const char* sectionName,
                         bool keepCase) {
    std::string name = sectionName;
    if (!keepCase) lowerCase(name.data());
    if (dbSetPrefix(d, folder.c_str()) != 0 || dbSetName(d, name.c_str()) != 0 ||
        dbBuildPath(d) != 0) {
        return {};
    }
    return d.path.data;
}

// Attaches the existing data file at `path` exclusively through the worker's driver, so
// that no other program has it open while it is copied or replaced, and none opens it
// meanwhile. Another program that kept the file open would go on with the replaced file
// (the native engine would even serve its cached pages as the new file's). 0, or -1 with
// the message queued (a file in use is refused).
int holdExclusively(WorkerFiles& w, DbFile& hold, const std::string& path) {
    // The file is replaced by a new one, which the folder would allow: but a data file this
    // user may only read (the engine then opens it read-only) is not this user's to replace.
    if (::access(path.c_str(), W_OK) != 0) {
        pushMessage("Error opening %s; %s.", path.c_str(), errnoText());
        return -1;
    }
    dbSetDriver(hold, w.d.driver);
    if (dbSetName(hold, path.c_str()) != 0 || dbInfo(hold) != 0) return -1;
    if (dbOpen(hold, 0) != 0) {
        pushMessage("Error opening %s; %s.", path.c_str(), hold.errorText);
        return -1;
    }
    return 0;
}

// Moves the restored file into place. A file that was not there when the restore began
// is never replaced: one that appeared meanwhile (another extraction) is kept.
bool moveIntoPlace(const std::string& staged, const std::string& target, bool replace) {
    if (replace) return ::rename(staged.c_str(), target.c_str()) == 0;
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that kind of rename: a link cannot replace a file either.
    if (::link(staged.c_str(), target.c_str()) != 0) return false;
    ::unlink(staged.c_str());
    return true;
}

// Whether the logs a store keeps beside the restored work file (kWorkFileLogs) hold
// nothing: then everything is in the file itself, and the logs may go.
bool logsTakenIn(const std::string& staged) {
    for (const char* side : kWorkFileLogs) {
        struct stat st {};
        if (std::strcmp(side, "-shm") != 0 && ::lstat((staged + side).c_str(), &st) == 0 &&
            (!S_ISREG(st.st_mode) || st.st_size > 0)) {
            return false;
        }
    }
    return true;
}

// Restores one section into a new file beside its data file, so that the data file is
// replaced only by a whole result. The new file is hidden, named so that a pattern for
// data files ("*.zor") does not take it, and hardly longer than the data file's name
// (a driver may limit the length of a path): ".vexlo-<pid>-XXXXXX". It lives in the data
// file's own folder (the folder of the file a symbolic link leads to, so that the link
// stays): a work folder of its own per section would register a new folder with the
// native engine each time, and the engine keeps every folder it saw for as long as any
// program of its namespace runs. The import's result.
int restoreSection(COperationJob& job, WorkerFiles& w, SeqHeader& copy) {
    SeqFile& f = job.archive->seq;
    const bool keepCase = (job.flags.load() & kToolKeepCase) != 0;
    const std::string folder = job.targetFolder;
    std::string target;
    if (isPlainSectionName(copy.name)) target = restoredPath(w.d, folder, copy.name, keepCase);
    struct stat st {};
    const bool exists = !target.empty() && ::lstat(target.c_str(), &st) == 0;
    // The file the data file's name leads to: through a symbolic link, the file it names
    // is replaced where it lives.
    std::string replaced = target;
    if (exists && S_ISLNK(st.st_mode)) {
        struct stat linked {};
        char* real = ::realpath(target.c_str(), nullptr);
        if (real != nullptr && ::stat(real, &linked) == 0 && S_ISREG(linked.st_mode)) {
            replaced = real;
            st = linked;
        }
        std::free(real);
    }
    if (target.empty() || (exists && !S_ISREG(st.st_mode))) {
        // The import refuses a name that is not a plain base name with its own message;
        // a data file that is not a regular file is used as it is.
        if (dbSetPrefix(w.d, folder.c_str()) != 0) {
            pushMessage("Unable to allocate memory.");
            return -1;
        }
        return importFile(f, copy, job, w.d);
    }

    // The data file is held only while it is copied and while it is replaced, not during
    // the import: a run that is killed leaves the file held until every program of the
    // engine's namespace has ended. A file whose bytes changed in between is not replaced.
    DbFile hold;
    dbInit(hold);
    struct Release {
        DbFile& d;
        ~Release() { dbFree(d); }
    } release{hold};
    if (exists && holdExclusively(w, hold, replaced) != 0) return -1;

    const std::string stagingFolder = replaced.substr(0, replaced.rfind('/') + 1);
    // What killed runs left beside a linked file, which lives in a folder of its own.
    if (replaced != target) removeDeadWorkFiles(stagingFolder);
    std::string staged = extractWorkTemplate(stagingFolder);
    // The descriptor keeps the work file marked as this run's, and tells whether the file
    // the import wrote is still the one made here.
    int mark = createWorkFile(staged);
    if (mark < 0) {
        pushMessage("Error writing %s; %s.", target.c_str(), errnoText());
        return -1;
    }
    struct Unmark {
        int& fd;
        ~Unmark() {
            if (fd >= 0) ::close(fd);
        }
    } unmark{mark};
    // A run ended by a signal (a batch run stopped with Ctrl-C or kill) leaves no half
    // restored file behind.
    const PartialFileGuard guard(staged);
    int result = 0;
    Digest copied;
    if (exists) {
        const Through through = readThrough(replaced, copied, mark);
        if (through == Through::ReadFailed) {
            pushMessage("Error reading %s; %s.", target.c_str(), errnoText());
            result = -1;
        } else if (through == Through::WriteFailed) {
            pushMessage("Error writing the copy of %s; %s.", target.c_str(), errnoText());
            result = -1;
        }
    }
    dbClose(hold, 0);
    if (!exists) {
        // A new data file is made by the driver itself, in the place taken for it.
        ::unlink(staged.c_str());
        ::close(mark);
        mark = -1;
    }
    if (result == 0 && dbSetPrefix(w.d, "") != 0) {
        pushMessage("Unable to allocate memory.");
        result = -1;
    }
    if (result == 0) result = importFile(f, copy, job, w.d, staged.c_str());
    if (result >= 0 && !exists) mark = markWorkFile(staged);
    // The import reaches its file by name: one that another program removed or replaced
    // meanwhile would put a file holding only the section in the data file's place.
    if (result >= 0 && (mark < 0 || !workFileStillNamed(mark, staged))) {
        pushMessage("Error writing %s; %s.", target.c_str(),
                    "The work file was removed or replaced by another program meanwhile");
        result = -1;
    }
    if (result >= 0 && exists) {
        Digest now;
        if (holdExclusively(w, hold, replaced) != 0) {
            result = -1;
        } else if (readThrough(replaced, now) != Through::Done || now.value != copied.value) {
            pushMessage("Error writing %s; %s.", target.c_str(),
                        "The file was changed by another program meanwhile");
            result = -1;
        }
    }
    if (result >= 0 && exists) {
        // The restored file keeps the data file's owner and group (where this user may
        // give them), then its permissions (a change of owner may clear some).
        if (::fchown(mark, st.st_uid, st.st_gid) != 0) {
            static_cast<void>(::fchown(mark, uid_t(-1), st.st_gid));
        }
        if (::fchmod(mark, st.st_mode & 07777) != 0) {
            pushMessage("Error writing %s; %s.", target.c_str(), errnoText());
            result = -1;
        }
    }
    // The restored file takes the data file's place only when it alone holds everything;
    // its logs, made for its own name, go first.
    if (result >= 0 && !logsTakenIn(staged)) {
        pushMessage("Error writing %s; %s.", target.c_str(),
                    "Its log could not be taken into the restored file");
        result = -1;
    }
    for (const char* side : kWorkFileLogs) ::unlink((staged + side).c_str());
    // On the disk before it takes the place: after a power loss the data file is the old
    // one or the whole restored one.
    if (result >= 0 && ::fsync(mark) != 0) {
        pushMessage("Error writing %s; %s.", target.c_str(), errnoText());
        result = -1;
    }
    if (result >= 0 && !moveIntoPlace(staged, replaced, exists)) {
        pushMessage("Error writing %s; %s.", target.c_str(), errnoText());
        result = -1;
    }
    if (result < 0) ::unlink(staged.c_str());
    return result;
}

}  // namespace

SectionRange sectionRange(std::int32_t n) {
    if (n > 65535) return {65535, std::int32_t((std::int64_t(n) + 65535) / 65536)};
    return {n, 1};
}

int AddThread(COperationJob& job) {
    WorkerFiles w;
    SeqArchive& archive = *job.archive;
    SeqFile& f = archive.seq;
    auto finish = [&job](std::int64_t r) {
        job.Send(kCodeFinished, r);
        return 0;
    };

    // An unfinished section the reading left at the end, or zero bytes after the final
    // terminator, are cut off now, under the lock this document holds, from the file as it
    // is now: nothing is written before that, and never behind other bytes.
    if (!settleArchiveEnd(archive, &job.notice)) return finish(-1);

    // Sections that had to be counted get their end offset and count written now.
    if ((f.flags & kSeqHeadersToPatch) != 0) {
        bool patched = true;
        for (SeqHeader* e : archive.Entries()) {
            if (e->endOffset <= 0) continue;
            if (seqSeek(f, e->endOffset) != e->endOffset || !seqPatchHeader(f, *e).ok()) {
                patched = false;
            }
        }
        // The figures stay unstored when they could not be written: the next add tries
        // again, and this one goes on from the file as it is (the failed write is dropped).
        if (patched) {
            f.flags &= ~kSeqHeadersToPatch;
        } else if (const std::int64_t size = seqSize(f); size >= 0 && size <= INT32_MAX) {
            static_cast<void>(seqTruncate(f, std::int32_t(size)));
        }
    }

    if (!job.beginKey.empty()) w.d.startKey = job.beginKey.c_str();
    if (!job.endKey.empty()) w.d.endKey = job.endKey.c_str();
    if (const int rc = connectType(job, w); rc != 0) return finish(rc);

    job.Send(kCodeRange, std::int64_t(job.files.size()));
    job.stepProgress = false;
    for (const std::string& path : job.files) {
        if (path.find('.') == std::string::npos) {
            pushMessage("Invalid Zorvik file:%s!", path.c_str());
            return finish(-1);
        }
        if (dbSetName(w.d, path.c_str()) != 0) return finish(-1);
        if (const int rc = dbCheckIndexed(w.d); rc != 0) return finish(rc);
        if (dbOpen(w.d, FS_RDACCESS | FS_RDSHARE) != 0) {
            pushMessage("Error opening %s; %s.", path.c_str(), w.d.errorText);
            return finish(-1);
        }
        job.SendText(kCodeLine1, path);
        auto header = std::make_unique<SeqHeader>();
        SectionFate fate = SectionFate::Untouched;
        // The section goes where the final terminator is (the start of an empty archive).
        const std::int32_t start = std::max(archive.finalAt, 0);
        int rc = exportFile(f, w.d, job, *header, &fate);
        dbClose(w.d, 0);
        if (fate == SectionFate::Kept || fate == SectionFate::Dropped) {
            const std::int64_t size = seqSize(f);
            archive.finalAt = size >= 2 && size - 2 <= INT32_MAX ? std::int32_t(size - 2) : -1;
        } else if (fate == SectionFate::Damaged) {
            // The section could not be taken back out: the file says what became of it, as
            // it will to the next Add (in this window or another) and to every reader.
            noteFailedTakeBack(archive, start);
        }
        // On the disk before the Add reports it, as a new section with its row.
        if (fate == SectionFate::Kept && ::fsync(f.fd) != 0) {
            pushMessage("Error writing %s; %s; the archive could not be synced to the disk.",
                        f.name.data, errnoText());
            if (rc == 0) rc = -1;
        }
        // A section cut short by a cancel is finished and listed; one whose records could
        // not all be read, or whose write failed, was taken out of the archive again and
        // gets no row.
        if (fate == SectionFate::Kept) {
            archive.Append(std::move(header));
            // Its end offset and count are stored, except in the old layouts.
            archive.lastVerified = f.format != kSeqFormatOld;
        }
        job.Send(kCodeStep);
        if (rc != 0) return finish(rc);
    }
    return finish(0);
}

int ExtractThread(COperationJob& job) {
    WorkerFiles w;
    auto finish = [&job](std::int64_t r) {
        job.Send(kCodeFinished, r);
        return 0;
    };
    if (const int rc = connectType(job, w); rc != 0) return finish(rc);
    // A data file on a server cannot be replaced in one step: nothing is written there.
    if (namesAServer(job.targetFolder)) {
        pushMessage("%s", EnsureDirectoryMessage(kDirOnServer, job.targetFolder).c_str());
        return finish(1);
    }
    // Sections that killed runs were restoring here are of no use to anyone.
    removeDeadWorkFiles(job.targetFolder);
    job.flags.fetch_or(kToolProgress);
    // One bar for the whole run, so that it shows how far the run is whatever the
    // sections' sizes: each section weighs its records (at least 1).
    std::int64_t units = 0;
    for (const SeqHeader* entry : job.tocEntries) units += std::max<std::int64_t>(entry->count, 1);
    job.StartBar(units);
    for (SeqHeader* entry : job.tocEntries) {
        SeqHeader copy = *entry;
        job.SendText(kCodeLine1, copy.name);
        job.progressInterval = sectionRange(copy.count).interval;
        job.barSectionUnits = std::max<std::int64_t>(copy.count, 1);
        job.archive->seq.lastError = 0;
        if (restoreSection(job, w, copy) < 0) {
            // The final terminator where the section was listed: the archive is no longer
            // the file that was listed (another program wrote it meanwhile).
            if (job.archive->seq.lastError == kSeqEndOfFile) {
                pushMessage("Error reading %s; No section at offset %ld: the file was changed "
                            "since it was listed.", job.archive->seq.name.data, long(entry->offset));
            }
            return finish(1);
        }
        if (job.Cancelled()) {
            pushMessage("Operation canceled by user.");
            return finish(1);
        }
        job.barUnitsDone += job.barSectionUnits;
        job.AdvanceBar(job.barUnitsDone);
    }
    return finish(0);
}

std::vector<int> chooseSections(const std::vector<std::string>& names, const std::string& pattern) {
    std::vector<int> rows;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        if (name.find('.') == std::string::npos) name += ".zor";
        if (pattern.empty() || WildcardMatch(pattern.c_str(), name.c_str())) rows.push_back(int(i));
    }
    return rows;
}

void setupBatchExtract(COperationJob& job, SeqArchive& archive, const CVexloCommandLineInfo& info) {
    job.worker = ExtractThread;
    job.archive = &archive;
    job.recordProgress = info.recordProgress;
    job.targetFolder = info.targetFolder;
    job.fileTypeName = info.FileTypeName();
    job.flags = info.deleteRecords ? kToolDeleteMode : 0;
    const std::vector<SeqHeader*> entries = archive.Entries();
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const SeqHeader* entry : entries) names.push_back(entry->name);
    job.tocEntries.clear();
    for (int row : chooseSections(names, info.pattern)) {
        job.tocEntries.push_back(entries[std::size_t(row)]);
    }
}

int validateTargetFolder(const std::string& text, UiPrompts& prompts, bool* created) {
    *created = false;
    std::string path = text;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return 0;
    if (namesAServer(path)) {
        prompts.Message(EnsureDirectoryMessage(kDirOnServer, path), BoxIcon::Warning);
        return 0;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            prompts.Message(formatText("File exists with name:'%s'.", path), BoxIcon::Warning);
            return 0;
        }
        if (isReadOnlyFolder(path)) {
            prompts.Message(formatText("Directory:'%s', is read only.", path), BoxIcon::Information);
            return 0;
        }
        return 1;
    }
    const std::string question =
        formatText("Directory:'%s', does not exist.\n", path) + "Do you want to create it?";
    if (!prompts.AskYesNo(question)) return 0;
    if (EnsureDirectory(path, false, 1, nullptr) != 0 || ::stat(path.c_str(), &st) != 0) {
        prompts.Message(formatText("Unable to create directory:'%s'.", path), BoxIcon::Warning);
        return 0;
    }
    *created = true;
    return 0;
}

bool selectionFits(int maxAddFiles, const std::vector<std::string>& paths) {
    const std::size_t capacity = std::int64_t(maxAddFiles) * 16 > 260 ? 5120 : 500;
    if (paths.empty()) return true;
    const std::string folder = paths[0].substr(0, paths[0].rfind('/') + 1);
    std::size_t need = folder.size() + 2;
    for (const std::string& p : paths) need += p.size() - std::min(p.size(), folder.size()) + 1;
    return need <= capacity;
}
