// The document rules without windows: opening, checking and creating archives.
#include "archive/document_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/prompts.h"
#include "platform/file_lock.h"
#include "toolcore/messages.h"

void discardMessages() {
    while (popMessage()) {
    }
}

namespace {

// How often a writer opens a path again that another program replaced between its open
// and its lock: each round meets one replacement made just then, so a few are plenty.
constexpr int kOpenRounds = 8;

}  // namespace

int openArchiveFile(SeqArchive& a, const std::string& path, ArchiveUse use) {
    for (int round = 0; use == ArchiveUse::Writing && round < kOpenRounds; ++round) {
        if (!seqOpen(a.seq, path.c_str(), "r+b").ok()) break;
        // One writer per archive: the archive stays locked while it is open for writing,
        // and one that another program has so (or that cannot be locked) opens read-only.
        // What is locked must be the file at the path still: dranit puts a new archive
        // there by renaming it over the old one, and an Add into the old one would go
        // with it.
        const platform::WriteLock lock = platform::lockForWritingAt(a.seq.fd, path.c_str());
        if (lock == platform::WriteLock::Taken) {
            a.seq.flags &= ~kSeqReadOnly;  // of an earlier open
            return 1;
        }
        static_cast<void>(seqClose(a.seq));  // nothing was written
        if (lock != platform::WriteLock::Replaced) break;
        if (round + 1 == kOpenRounds) {
            discardMessages();
            pushMessage("Error opening %s; Another program replaced it each time it was opened.",
                        path.c_str());
            return 0;
        }
    }
    if (!seqOpen(a.seq, path.c_str(), "rb").ok()) {
        discardMessages();
        return 0;
    }
    discardMessages();  // the refusal of the read/write attempt is not a failure
    a.seq.flags |= kSeqReadOnly;
    return 1;
}

std::string archiveFileProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "Not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return {};
}

std::string checkArchiveFile(const std::string& path) {
    SeqFile scratch;
    seqInit(scratch);
    std::string message;
    if (!archiveFileProblem(path).empty() || !seqOpen(scratch, path.c_str(), "rb").ok()) {
        message = "Unable to open archive!";
    } else if (!seqPeekHeader(scratch).ok()) {
        message = "File is not a Zorvik archive file!";
    }
    seqFree(scratch);
    discardMessages();
    return message;
}

void afterTocRead(SeqArchive& a, int r) {
    if (r == 0 || a.seq.stream == nullptr || a.unfinishedAt >= 0 || a.finalAt >= 0) return;
    if (seqSize(a.seq) != 0) a.seq.flags |= kSeqReadOnly;
}

bool canAddFiles(const SeqArchive& a) {
    return a.seq.stream != nullptr && (a.seq.flags & kSeqReadOnly) == 0;
}

bool canExtractFiles(const SeqArchive& a) {
    return a.seq.stream != nullptr && a.Size() != 0;
}

bool isOpenForWriting(const SeqArchive& a, const std::string& path) {
    if (a.seq.stream == nullptr || (a.seq.flags & kSeqReadOnly) != 0) return false;
    struct stat open {}, other {};
    return ::fstat(a.seq.fd, &open) == 0 && ::stat(path.c_str(), &other) == 0 &&
           open.st_dev == other.st_dev && open.st_ino == other.st_ino;
}

int createNewArchiveFile(const std::string& path, UiPrompts& prompts) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return 1;
    }
    if (errno != EEXIST) {
        prompts.Message(formatText("Unable to create %s.", path) + " " + std::strerror(errno),
                        BoxIcon::Warning);
        return 0;
    }
    if (!prompts.AskYesNo(path + " already exists. Overwrite?")) return 0;
    int again = -1;
    for (int round = 0; again < 0; ++round) {
        if (round == kOpenRounds) {
            prompts.Message(formatText("Unable to create %s.", path) +
                                " Another program replaced it each time it was opened.",
                            BoxIcon::Warning);
            return 0;
        }
        again = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (again < 0) {
            prompts.Message(formatText("Unable to create %s.", path) + " " + std::strerror(errno),
                            BoxIcon::Warning);
            return 0;
        }
        // An archive that another program has open for writing is never emptied under it,
        // and what is emptied is the file at the path still.
        const platform::WriteLock lock = platform::lockForWritingAt(again, path.c_str());
        if (lock == platform::WriteLock::InUse) {
            ::close(again);
            prompts.Message(formatText("Unable to create %s.", path) + " The file is in use.",
                            BoxIcon::Warning);
            return 0;
        }
        if (lock == platform::WriteLock::Replaced) {
            ::close(again);
            again = -1;
        }
    }
    const bool emptied = ::ftruncate(again, 0) == 0;
    const int error = errno;
    ::close(again);
    if (!emptied) {
        prompts.Message(formatText("Unable to create %s.", path) + " " + std::strerror(error),
                        BoxIcon::Warning);
        return 0;
    }
    return 1;
}
