// The archive of the document, the worker protocol, the table-of-contents reader and
// the document rules without windows.
#include "archive/operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/prompts.h"
#include "platform/file_lock.h"

#include "toolcore/messages.h"

// Closes the stream before taking the lock, then destroys the entries one at a time. Any pointer
// handed out by Entries() is left dangling after this.
void SeqArchive::Clear() {
    // Every write of the add worker was flushed and told when it ran.
    static_cast<void>(seqClose(seq));
    // The lock guards only the table. The stream is closed without holding it.
    std::lock_guard<std::mutex> lock(m_lock);
    while (!m_toc.empty()) m_toc.pop_back();
}

// The entry is owned by the table from here on. Only the unique_ptr moves when the vector grows,
// so the header keeps its address.
void SeqArchive::Append(std::unique_ptr<SeqHeader> entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_toc.push_back(std::move(entry));
}

std::size_t SeqArchive::Size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_toc.size();
}

// Copies raw pointers under the lock. The caller can then walk them without holding it, but they
// stay valid only until Clear.
std::vector<SeqHeader*> SeqArchive::Entries() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<SeqHeader*> out;
    out.reserve(m_toc.size());
    for (const auto& e : m_toc) out.push_back(e.get());
    return out;
}

// Does nothing when no notify sink is set.
void COperationJob::Send(int code, std::int64_t value) const {
    if (notify != nullptr) notify->Progress(code, value, std::string());
}

void COperationJob::SendText(int code, const std::string& text) const {
    if (notify != nullptr) notify->Progress(code, 0, text);
}

// Example without -r, where most is 65: 500 units give 65 positions and a range code of 65000. 10
// units give 10 positions and 10000. Zero or negative units count as 1, so AdvanceBar never
// divides by zero.
void COperationJob::StartBar(std::int64_t units) {
    // The dialog moves the bar by 1000 per step unless -r: a range of positions x 1000
    // stays within the 16 bits of the range code.
    const std::int64_t most = recordProgress ? 1000 : 65;
    barUnits = std::max<std::int64_t>(units, 1);
    barUnitsDone = 0;
    barSectionUnits = 0;
    barPositions = std::int32_t(std::min(barUnits, most));
    barShown = 0;
    Send(kCodeRange, std::int64_t(barPositions) * (recordProgress ? 1 : 1000));
    Send(kCodeStepSize, 1);
}

// Before StartBar, positions is 0 and nothing is sent. Example: 500 units on 65 positions with 250
// done gives due 32, so steps are sent until 32 have been shown. The bar never moves back.
void COperationJob::AdvanceBar(std::int64_t unitsDone) {
    if (barPositions <= 0) return;
    unitsDone = std::clamp<std::int64_t>(unitsDone, 0, barUnits);
    const auto due = std::int32_t(unitsDone * barPositions / barUnits);
    while (barShown < due) {
        Send(kCodeStep);
        ++barShown;
    }
}

// The progress hook of export and import: the bar follows the records done, and with -r
// the current key is shown.
int ToolProgressHook(int event, ToolOptions* options, std::int32_t count, const char* keyText) {
    // Any other event is answered with event - 1, so 0 gives -1 and 2 gives 1.
    if (event != 1) return event - 1;
    // Only valid when the options passed to the tool are a COperationJob.
    auto* job = static_cast<COperationJob*>(options);
    if (job->stepProgress) {
        // The count is capped at the current section's units, so one section cannot move the bar
        // past its share.
        job->AdvanceBar(job->barUnitsDone + std::min<std::int64_t>(count, job->barSectionUnits));
    }
    if (job->recordText && job->recordProgress) {
        job->SendText(kCodeLine2, keyText != nullptr ? keyText : "");
    }
    return 0;
}

// Runs until a header, key definition or section skip fails, or the job is cancelled. Every listed
// entry was skipped whole before it was appended.
int ReadTocThread(COperationJob& job) {
    SeqHeader h;
    SeqFile& f = job.archive->seq;
    // A file that cannot be placed at its start reads nothing: the reading below fails.
    static_cast<void>(seqSeek(f, 0));
    const std::int64_t size = seqSize(f);
    const std::int64_t range = job.rangeSize > 0 ? job.rangeSize : 100;
    // Bytes per bar step. Example: a 1000-byte file with range 100 gives step 10, and a header at
    // offset 35 sends three steps, leaving next at 40. An empty file uses step 1.
    const std::int64_t step = size > 0 ? (range + size - 1) / range : 1;
    SeqStatus r = seqReadHeader(f, h);
    std::int64_t next = step;
    while (r.ok()) {
        if (job.Cancelled()) break;
        while (h.offset > next) {
            job.Send(kCodeStep);
            next += step;
        }
        // A key length of 0 means the key definition follows. It is read here to derive the
        // length.
        if (h.keyLen == 0) {
            OwnedKeyDesc key;
            r = seqReadKeyDef(f, key);
            if (!r.ok()) break;
            h.keyLen = std::uint16_t(keyLength(key.desc));
        }
        r = seqSkipSection(f, h);
        if (!r.ok()) break;
        job.archive->Append(std::make_unique<SeqHeader>(h));
        r = seqReadHeader(f, h);
    }
    // Only an I/O failure leaves a message. errno is set so that errnoText describes it.
    if (r.kind == SeqStatus::Kind::IoError) {
        errno = r.error;
        pushMessage("Error reading %s; %s.", f.name.data != nullptr ? f.name.data : "",
                    errnoText());
    }
    // A clean end of file reports 0. Any other stop, including a cancel while r is still ok,
    // reports r.code().
    job.Send(kCodeFinished, r.kind == SeqStatus::Kind::EndOfFile ? 0 : r.code());
    return 0;
}

void discardMessages() {
    while (popMessage()) {
    }
}

// Tries read/write first and keeps it only when the write lock is taken. Otherwise it reopens
// read-only and marks the stream so. Returns 1 for either open and 0 when neither works; queued
// messages are dropped in every case.
int openArchiveFile(SeqArchive& a, const std::string& path) {
    if (seqOpen(a.seq, path.c_str(), "r+b").ok()) {
        // One writer per archive: the archive stays locked while it is open for writing,
        // and one that another program has so (or that cannot be locked) opens read-only.
        if (platform::lockForWriting(fileno(a.seq.stream)) == platform::WriteLock::Taken) {
            return 1;
        }
        static_cast<void>(seqClose(a.seq));  // nothing was written
    }
    if (!seqOpen(a.seq, path.c_str(), "rb").ok()) {
        discardMessages();
        return 0;
    }
    discardMessages();  // the refusal of the read/write attempt is not a failure
    a.seq.flags |= kSeqReadOnly;
    return 1;
}

// Empty when the path exists, is a regular file and is readable. Otherwise it gives the system's
// text for the failing call.
std::string archiveFileProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "Not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return {};
}

// Empty for a file whose header can be peeked. The scratch stream is freed and messages dropped on
// every path.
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

// When r is nonzero and the open file is not empty, the archive becomes read-only. An empty file
// keeps its flags.
void afterTocRead(SeqArchive& a, int r) {
    if (r == 0 || a.seq.stream == nullptr) return;
    if (seqSize(a.seq) != 0) a.seq.flags |= kSeqReadOnly;
}

bool canAddFiles(const SeqArchive& a) {
    return a.seq.stream != nullptr && (a.seq.flags & kSeqReadOnly) == 0;
}

bool canExtractFiles(const SeqArchive& a) {
    return a.seq.stream != nullptr && a.Size() != 0;
}

// Compares device and inode, so another path to the same file also counts. Returns false if either
// stat fails.
bool isOpenForWriting(const SeqArchive& a, const std::string& path) {
    if (a.seq.stream == nullptr || (a.seq.flags & kSeqReadOnly) != 0) return false;
    struct stat open {}, other {};
    return ::fstat(fileno(a.seq.stream), &open) == 0 && ::stat(path.c_str(), &other) == 0 &&
           open.st_dev == other.st_dev && open.st_ino == other.st_ino;
}

// Columns 0 to 5; any other column yields an empty text.
std::string tocCellText(const SeqHeader& h, int column) {
    switch (column) {
    case 0: return h.name;
    case 1: return std::to_string(unsigned(h.keyLen));
    case 2: return std::to_string(unsigned(h.fixedRecLen));
    case 3: return std::to_string(unsigned(h.maxRecLen));
    case 4: return std::to_string(unsigned(h.keyCount));
    case 5: return std::to_string(long(h.count));
    default: return {};
    }
}

// A path without '/' is returned whole; one ending in '/' yields an empty text.
std::string baseName(const std::string& path) {
    const std::size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

// Returns 1 when a new file was created or an existing one was emptied after a Yes. Returns 0
// after a refusal or a shown failure.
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
    const int again = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (again < 0) {
        prompts.Message(formatText("Unable to create %s.", path) + " " + std::strerror(errno),
                        BoxIcon::Warning);
        return 0;
    }
    // An archive that another program has open for writing is never emptied under it.
    if (platform::lockForWriting(again) == platform::WriteLock::InUse) {
        ::close(again);
        prompts.Message(formatText("Unable to create %s.", path) + " The file is in use.",
                        BoxIcon::Warning);
        return 0;
    }
    const bool emptied = ::ftruncate(again, 0) == 0;
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(again);
    if (!emptied) {
        prompts.Message(formatText("Unable to create %s.", path) + " " + std::strerror(error),
                        BoxIcon::Warning);
        return 0;
    }
    return 1;
}
