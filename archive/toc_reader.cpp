// The table-of-contents reader, and the settling of an unfinished end before an Add.
#include "archive/toc_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "archive/document_rules.h"
#include "toolcore/messages.h"

namespace {

const char* nameOf(const SeqFile& f) { return f.name.data != nullptr ? f.name.data : ""; }

// How a reading of sections ended: its last result, the header it was at (its offset is
// where the failure or the final terminator lies) and whether a failure was that of the
// header itself (its name is unknown then).
struct SectionsEnd {
    SeqStatus r;
    SeqHeader h;
    bool inHeader = true;
};

// Reads section after section from the current position, appending an entry for each,
// until the final terminator or a failure. With a job, the bar follows the offsets of the
// headers (one step per `step` bytes) and the cancel bit ends the reading.
SectionsEnd readSections(SeqArchive& archive, const COperationJob* job, std::int64_t step) {
    SectionsEnd end;
    SeqFile& f = archive.seq;
    SeqHeader& h = end.h;
    std::int64_t next = step;
    end.r = seqReadHeader(f, h);
    while (end.r.ok()) {
        end.inHeader = false;
        if (job != nullptr) {
            if (job->Cancelled()) break;
            while (h.offset > next) {
                job->Send(kCodeStep);
                next += step;
            }
        }
        if (h.keyLen == 0) {
            OwnedKeyDesc key;
            end.r = seqReadKeyDef(f, key);
            if (!end.r.ok()) break;
            h.keyLen = std::uint16_t(keyLength(key.desc));
        }
        end.r = seqSkipSection(f, h);
        if (!end.r.ok()) break;
        archive.Append(std::make_unique<SeqHeader>(h));
        end.inHeader = true;
        end.r = seqReadHeader(f, h);
    }
    return end;
}

// "section "cust"", or "a section" when its header could not be read.
std::string sectionText(const SectionsEnd& end) {
    return end.inHeader ? std::string("a section") : "section \"" + std::string(end.h.name) + "\"";
}

// The archive ends in a section that a writer began and never finished (a killed Add), or
// right after a whole section without the final terminator: the whole sections before it
// are listed and the file stays as it is. The message says what an Add will do with it,
// or, for an archive open for reading only (another program may still be writing that
// section), that it is left alone.
void noteUnfinished(SeqArchive& archive, const SectionsEnd& end) {
    SeqFile& f = archive.seq;
    archive.unfinishedAt = end.h.offset;
    discardMessages();  // of the read that met the end of the file
    const bool lastIsWhole = seqSize(f) == end.h.offset;
    const std::string section = sectionText(end);
    if ((f.flags & kSeqReadOnly) == 0) {
        if (lastIsWhole) {
            pushMessage("Error reading %s; It ends without its final terminator: every section "
                        "is listed, and the next Add puts the terminator back.", nameOf(f));
        } else {
            pushMessage("Error reading %s; It ends in %s that is not finished: the whole "
                        "sections before it are listed, and the next Add cuts it off.",
                        nameOf(f), section.c_str());
        }
        return;
    }
    if (lastIsWhole) {
        pushMessage("Error reading %s; It ends without its final terminator (another "
                    "program may still be writing it).", nameOf(f));
        return;
    }
    pushMessage("Error reading %s; It ends in %s that is not finished (another program "
                "may still be writing it): only the whole sections before it are listed.",
                nameOf(f), section.c_str());
}

// A read that failed for a reason of the system gets its message (a refusal has one).
void tellIoError(const SeqFile& f, const SeqStatus& r) {
    if (r.kind != SeqStatus::Kind::IoError) return;
    errno = r.error;
    pushMessage("Error reading %s; %s.", nameOf(f), errnoText());
}

// Cuts the file at offset and puts the final terminator there, on the disk before the
// Add writes anything after it. A kill in between leaves the whole sections without the
// terminator, which the next reading lists and the next Add completes.
SeqStatus cutOff(SeqFile& f, std::int32_t offset, bool* truncated) {
    SeqStatus cut = seqTruncate(f, offset);
    *truncated = cut.ok();
    if (cut.ok()) {
        bufSetLength(f.record, 0);
        cut = seqWriteRecord(f);
    }
    errno = 0;
    if (cut.ok() && (std::fflush(f.stream) != 0 || ::fsync(f.fd) != 0)) {
        cut = SeqStatus::ioError(errno);
    }
    return cut;
}

}  // namespace

int ReadTocThread(COperationJob& job) {
    SeqFile& f = job.archive->seq;
    job.archive->unfinishedAt = -1;
    // A file that cannot be placed at its start reads nothing: the reading below fails.
    static_cast<void>(seqSeek(f, 0));
    const std::int64_t size = seqSize(f);
    const std::int64_t range = job.rangeSize > 0 ? job.rangeSize : 100;
    const std::int64_t step = size > 0 ? (range + size - 1) / range : 1;
    const SectionsEnd end = readSections(*job.archive, &job, step);
    if (end.r.failed() && !job.Cancelled() && seqUnfinishedSectionAt(f, end.h.offset)) {
        noteUnfinished(*job.archive, end);
    } else {
        tellIoError(f, end.r);
    }
    job.Send(kCodeFinished, end.r.kind == SeqStatus::Kind::EndOfFile ? 0 : end.r.code());
    return 0;
}

bool settleUnfinishedEnd(SeqArchive& archive, std::string* notice) {
    const std::int32_t from = archive.unfinishedAt;
    if (from < 0) return true;
    SeqFile& f = archive.seq;
    errno = 0;
    if (seqSeek(f, from) != from) {
        pushMessage("Error reading %s; %s.", nameOf(f), errnoText());
        return false;
    }
    // What the file holds now decides: another program that takes no lock may have
    // finished the section meanwhile, or written more of it.
    const SectionsEnd end = readSections(archive, nullptr, 0);
    if (end.r.kind == SeqStatus::Kind::EndOfFile) {
        archive.unfinishedAt = -1;
        return true;
    }
    if (!end.r.failed() || !seqUnfinishedSectionAt(f, end.h.offset)) {
        // Damaged since it was read: nothing is written to it.
        tellIoError(f, end.r);
        f.flags |= kSeqReadOnly;
        return false;
    }
    discardMessages();  // of the read that met the end of the file
    archive.unfinishedAt = end.h.offset;
    const bool lastIsWhole = seqSize(f) == end.h.offset;
    const std::string section = sectionText(end);
    bool truncated = false;
    if (const SeqStatus cut = cutOff(f, end.h.offset, &truncated); !cut.ok()) {
        errno = cut.error;
        // Once the cut is made the file ends with its whole sections, and without its
        // terminator only: the next listing or Add takes it as it is.
        const char* what = !truncated ? "its unfinished end could not be cut off"
                           : lastIsWhole ? "its final terminator could not be put back"
                                         : "its unfinished end was cut off, but its final "
                                           "terminator could not be written";
        pushMessage("Error writing %s; %s; %s, and nothing was added.", nameOf(f), errnoText(),
                    what);
        return false;
    }
    archive.unfinishedAt = -1;
    if (notice != nullptr) {
        *notice = std::string(nameOf(f)) +
                  (lastIsWhole ? " ended without its final terminator, which the Add put back: "
                                 "every section is kept."
                               : " ended in " + section + " that was not finished, which the Add "
                                 "cut off: the whole sections before it are kept.");
    }
    return true;
}
