// The table-of-contents reader, and the settling of an unfinished end before an Add.
#include "archive/toc_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/document_rules.h"
#include "archive/prompts.h"
#include "toolcore/messages.h"

namespace {

const char* nameOf(const SeqFile& f) { return f.name.data != nullptr ? f.name.data : ""; }

// How a reading of sections ended: its last result, the header it was at (its offset is
// where the failure or the final terminator lies), whether a failure was that of the
// header itself (its name is unknown then), and whether the section there was read whole
// but is one a writer has not finished (its end not stored, nothing after it).
struct SectionsEnd {
    SeqStatus r;
    SeqHeader h;
    bool inHeader = true;
    bool unfinishedWhole = false;
};

// "section "cust"", or "a section" when its header could not be read.
std::string sectionText(const SectionsEnd& end) {
    return end.inHeader ? std::string("a section") : "section \"" + std::string(end.h.name) + "\"";
}

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
    return text;
}

// Queues text ahead of the texts already queued (the reasons that led to it).
void pushFirst(const std::string& text) {
    std::vector<std::string> queued;
    while (auto t = popMessage()) queued.push_back(*t);
    pushMessage("%s", text.c_str());
    for (const std::string& t : queued) pushMessage("%s", t.c_str());
}

// A damaged section: one that does not end where its header says, or cannot be read to
// its end, and is not what a writer leaves unfinished. The first one found is noted, and
// said first; no Add writes to the archive from then on.
void noteDamage(SeqArchive& archive, const std::string& section, std::int32_t offset) {
    if (archive.damagedAt >= 0) return;
    archive.damagedAt = offset;
    archive.damagedSection = section;
    SeqFile& f = archive.seq;
    pushFirst(formatText("Error reading %s; ", nameOf(f)) + capitalised(section) + " at offset " +
              std::to_string(offset) +
              ((f.flags & kSeqReadOnly) == 0 ? " is damaged and is not listed; no Add writes to "
                                               "the archive."
                                             : " is damaged and is not listed."));
    f.flags |= kSeqReadOnly;
}

// Reads section after section from the current position, appending an entry for each,
// until the final terminator or a failure. With a job, the bar follows the offsets of the
// headers (one step per `step` bytes) and the cancel bit ends the reading. A section whose
// records do not end as its stored figures say is noted as damaged and left out, and the
// reading goes on where its records end; after it, only sections whose stored figures
// their records confirm are listed.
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
        // What a writer leaves until it has finished the section: a header in the current
        // layout whose end offset and count are not stored yet.
        const bool unstored = f.format == kSeqFormatCurrent && h.endOffset == 0 && h.count == 0;
        if (h.keyLen == 0) {
            OwnedKeyDesc key;
            end.r = seqReadKeyDef(f, key);
            if (!end.r.ok()) break;
            h.keyLen = std::uint16_t(keyLength(key.desc));
        }
        SeqSectionFigures figures = SeqSectionFigures::None;
        end.r = seqSkipSection(f, h, &figures);
        if (figures == SeqSectionFigures::Differing) {
            noteDamage(archive, sectionText(end), h.offset);
            archive.lastVerified = false;
            end.inHeader = true;
            end.r = seqReadHeader(f, h);
            continue;
        }
        if (!end.r.ok()) break;
        if (archive.damagedAt >= 0 && figures != SeqSectionFigures::Matching) {
            end.r = SeqStatus::refused();  // nothing confirms where it ends: the list ends
            break;
        }
        if (unstored && seqSize(f) == f.pos) {
            end.r = SeqStatus::refused();
            end.unfinishedWhole = true;
            break;
        }
        archive.Append(std::make_unique<SeqHeader>(h));
        archive.lastVerified = figures == SeqSectionFigures::Matching;
        end.inHeader = true;
        end.r = seqReadHeader(f, h);
    }
    return end;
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

// Where a reading of sections ended.
enum class Ended {
    Final,       // at the final terminator
    Unfinished,  // in what a writer left unfinished (seqUnfinishedSectionAt), or at the end
                 // of the file right after a whole section
    Damaged,     // at a damaged section (archive.damagedAt), said first
    Failed,      // the system failed a read, or the file passes the largest size the
                 // format can address; said
};

// Decides where a reading that was not cancelled ended, and queues what it says unless it
// is the final terminator or an unfinished end (whose words depend on the caller).
Ended endOf(SeqArchive& archive, const SectionsEnd& end) {
    SeqFile& f = archive.seq;
    if (end.r.kind == SeqStatus::Kind::EndOfFile) return Ended::Final;
    if (archive.damagedAt >= 0) return Ended::Damaged;
    // An empty file (a new archive) holds nothing that could be damaged.
    if (end.h.offset == 0 && seqSize(f) == 0) return Ended::Failed;
    if (end.r.kind == SeqStatus::Kind::IoError) {
        if (end.r.error == EFBIG) {
            seqTellPastLimit(f, sectionText(end).c_str(), end.h.offset);
        } else {
            errno = end.r.error;
            pushMessage("Error reading %s; %s.", nameOf(f), errnoText());
        }
        return Ended::Failed;
    }
    if ((end.r.failed() || end.unfinishedWhole) &&
        seqUnfinishedSectionAt(f, end.h.offset, archive.lastVerified)) {
        return Ended::Unfinished;
    }
    if (end.r.kind == SeqStatus::Kind::EndOfSection) {
        pushMessage("Error reading %s; Section \"%s\" ends within its key definitions (its "
                    "header says %d keys).", nameOf(f), end.h.name, int(end.h.keyCount));
    }
    noteDamage(archive, sectionText(end), end.h.offset);
    return Ended::Damaged;
}

// What follows the final terminator at `at` up to `size`: None, Zeros, Other, or
// Unreadable (errno tells why).
enum class Tail { None, Zeros, Other, Unreadable };
Tail tailAfter(const SeqFile& f, std::int64_t at, std::int64_t size) {
    if (size <= at + 2) return Tail::None;
    char bytes[65536];
    for (std::int64_t from = at + 2; from < size;) {
        const ssize_t got = ::pread(f.fd, bytes, std::size_t(std::min<std::int64_t>(
                                                       sizeof bytes, size - from)), off_t(from));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // the file grew shorter meanwhile
            return Tail::Unreadable;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (bytes[i] != 0) return Tail::Other;
        }
        from += got;
    }
    return Tail::Zeros;
}

// The reading found the final terminator and more bytes after it: zero bytes (what a file
// system can show after a machine stopped while an Add wrote), or another archive joined
// behind it, or damage. The sections before it are listed; the file stays as it is.
void noteTail(SeqArchive& archive, Tail tail, std::int64_t size) {
    SeqFile& f = archive.seq;
    const long long extra = size - archive.finalAt - 2;
    const bool writable = (f.flags & kSeqReadOnly) == 0;
    if (tail == Tail::Zeros) {
        pushMessage(writable ? "Error reading %s; %lld zero bytes follow its final terminator: "
                               "the sections before them are listed, and the next Add cuts "
                               "them off."
                             : "Error reading %s; %lld zero bytes follow its final terminator: "
                               "only the sections before them are listed.",
                    nameOf(f), extra);
        return;
    }
    pushMessage(writable ? "Error reading %s; %lld bytes follow its final terminator at offset "
                           "%ld (another archive joined to it, or damage): only the sections "
                           "before them are listed, and no Add writes behind them."
                         : "Error reading %s; %lld bytes follow its final terminator at offset "
                           "%ld (another archive joined to it, or damage): only the sections "
                           "before them are listed.",
                nameOf(f), extra, long(archive.finalAt));
}

// How far a cut of the archive's end got.
enum class Cut { Done, NotCut, NoTerminator, NotSynced };

// Cuts the file at offset and puts the final terminator there, on the disk before the
// Add writes anything after it. A kill in between leaves the whole sections without the
// terminator, which the next reading lists and the next Add completes. errno tells why a
// step failed.
Cut cutOff(SeqFile& f, std::int32_t offset) {
    if (const SeqStatus cut = seqTruncate(f, offset); !cut.ok()) {
        errno = cut.error;
        return Cut::NotCut;
    }
    bufSetLength(f.record, 0);
    if (const SeqStatus put = seqWriteRecord(f); !put.ok()) {
        errno = put.error;
        return Cut::NoTerminator;
    }
    errno = 0;
    if (std::fflush(f.stream) != 0) {
        errno = f.writeError != 0 ? f.writeError : errno != 0 ? errno : EIO;
        return Cut::NoTerminator;
    }
    if (::fsync(f.fd) != 0) return Cut::NotSynced;
    return Cut::Done;
}

// Zero bytes after the final terminator at `at` are cut off, on the disk before the Add
// writes: Done, or how far it got (errno tells why).
Cut cutTail(SeqFile& f, std::int32_t at) {
    if (const SeqStatus cut = seqTruncate(f, at + 2); !cut.ok()) {
        errno = cut.error;
        return Cut::NotCut;
    }
    return ::fsync(f.fd) == 0 ? Cut::Done : Cut::NotSynced;
}

// The file no longer ends as it did when it was listed: another program changed it. It is
// not written to until it is opened (and listed) again.
bool refuseChanged(SeqArchive& archive) {
    pushMessage("Error writing %s; It was changed by another program since it was listed: "
                "nothing was added (open it again to list it as it is now).",
                nameOf(archive.seq));
    archive.seq.flags |= kSeqReadOnly;
    return false;
}

// The archive holds a damaged section: no Add writes to it.
bool refuseDamaged(const SeqArchive& archive) {
    pushFirst(formatText("Error writing %s; ", nameOf(archive.seq)) +
              capitalised(archive.damagedSection) + " at offset " +
              std::to_string(archive.damagedAt) + " is damaged: nothing was added.");
    return false;
}

// After the end was settled: what follows the final terminator the listing (or the
// re-reading) found. Zero bytes are cut off; other bytes are never written behind.
bool settleTail(SeqArchive& archive, std::string* notice) {
    SeqFile& f = archive.seq;
    const std::int32_t at = archive.finalAt;
    const std::int64_t size = seqSize(f);
    unsigned char last[2] = {1, 1};
    if (size < std::int64_t(at) + 2 || ::pread(f.fd, last, 2, off_t(at)) != 2 || last[0] != 0 ||
        last[1] != 0) {
        return refuseChanged(archive);
    }
    const Tail tail = tailAfter(f, at, size);
    if (tail == Tail::None) return true;
    const long long extra = size - at - 2;
    if (tail == Tail::Unreadable) {
        pushMessage("Error reading %s; %s; nothing was added.", nameOf(f), errnoText());
        return false;
    }
    if (tail == Tail::Other) {
        pushMessage("Error writing %s; %lld bytes that are not part of it follow its final "
                    "terminator at offset %ld: they are never cut off, and nothing was added.",
                    nameOf(f), extra, long(at));
        return false;
    }
    if (const Cut cut = cutTail(f, at); cut != Cut::Done) {
        pushMessage(cut == Cut::NotCut
                        ? "Error writing %s; %s; the %lld zero bytes after its final terminator "
                          "could not be cut off, and nothing was added."
                        : "Error writing %s; %s; the %lld zero bytes after its final terminator "
                          "were cut off, but the archive could not be synced, and nothing was "
                          "added.",
                    nameOf(f), errnoText(), extra);
        return false;
    }
    const std::string cutNote = std::string(nameOf(f)) + " was followed by " +
                                std::to_string(extra) + " zero bytes after its final "
                                "terminator, which the Add cut off: every section is kept.";
    if (notice != nullptr) *notice = notice->empty() ? cutNote : *notice + "\n" + cutNote;
    return true;
}

// The reading noted an unfinished end: the file is read again from there as it is now.
// Sections finished meanwhile are listed; what still is an unfinished section is cut off
// and the final terminator put back. Either way finalAt is where the final terminator is.
bool settleUnfinished(SeqArchive& archive, std::string* notice) {
    const std::int32_t from = archive.unfinishedAt;
    SeqFile& f = archive.seq;
    errno = 0;
    if (seqSeek(f, from) != from) {
        pushMessage("Error reading %s; %s.", nameOf(f), errnoText());
        return false;
    }
    // What the file holds now decides: another program that takes no lock may have
    // finished the section meanwhile, or written more of it.
    const SectionsEnd end = readSections(archive, nullptr, 0);
    switch (endOf(archive, end)) {
    case Ended::Final:
        archive.unfinishedAt = -1;
        archive.finalAt = end.h.offset;
        return true;
    case Ended::Unfinished: break;
    case Ended::Damaged: return refuseDamaged(archive);  // damaged since it was read
    case Ended::Failed: return false;
    }
    discardMessages();  // of the read that met the end of the file
    archive.unfinishedAt = end.h.offset;
    const bool lastIsWhole = seqSize(f) == end.h.offset;
    const std::string section = sectionText(end);
    if (const Cut cut = cutOff(f, end.h.offset); cut != Cut::Done) {
        // Once the cut is made the file ends with its whole sections, and without its
        // terminator only: the next listing or Add takes it as it is.
        const char* what =
            cut == Cut::NotCut ? "its unfinished end could not be cut off"
            : cut == Cut::NoTerminator
                ? (lastIsWhole ? "its final terminator could not be put back"
                               : "its unfinished end was cut off, but its final terminator "
                                 "could not be written")
                : (lastIsWhole ? "its final terminator was put back, but the archive could "
                                 "not be synced"
                               : "its unfinished end was cut off and its final terminator "
                                 "written, but the archive could not be synced");
        pushMessage("Error writing %s; %s; %s, and nothing was added.", nameOf(f), errnoText(),
                    what);
        return false;
    }
    archive.unfinishedAt = -1;
    archive.finalAt = end.h.offset;
    if (notice != nullptr) {
        *notice = std::string(nameOf(f)) +
                  (lastIsWhole ? " ended without its final terminator, which the Add put back: "
                                 "every section is kept."
                               : " ended in " + section + " that was not finished, which the Add "
                                 "cut off: the whole sections before it are kept.");
    }
    return true;
}

}  // namespace

int ReadTocThread(COperationJob& job) {
    SeqFile& f = job.archive->seq;
    job.archive->unfinishedAt = -1;
    job.archive->finalAt = -1;
    job.archive->lastVerified = true;
    job.archive->damagedAt = -1;
    job.archive->damagedSection.clear();
    // A file that cannot be placed at its start reads nothing: the reading below fails.
    static_cast<void>(seqSeek(f, 0));
    const std::int64_t size = seqSize(f);
    const std::int64_t range = job.rangeSize > 0 ? job.rangeSize : 100;
    const std::int64_t step = size > 0 ? (range + size - 1) / range : 1;
    const SectionsEnd end = readSections(*job.archive, &job, step);
    std::int64_t result = end.r.code();
    const Ended ended = job.Cancelled() && end.r.kind != SeqStatus::Kind::EndOfFile
                            ? Ended::Failed
                            : endOf(*job.archive, end);
    if (ended == Ended::Final) {
        job.archive->finalAt = end.h.offset;
        // A damaged section on the way was said and left out.
        result = job.archive->damagedAt >= 0 ? -1 : 0;
        const std::int64_t now = seqSize(f);
        if (const Tail tail = tailAfter(f, end.h.offset, now); tail == Tail::Unreadable) {
            pushMessage("Error reading %s; %s.", nameOf(f), errnoText());
            result = -1;
        } else if (tail != Tail::None) {
            noteTail(*job.archive, tail, now);
            result = -1;
        }
    } else if (ended == Ended::Unfinished) {
        noteUnfinished(*job.archive, end);
    }
    job.Send(kCodeFinished, result);
    return 0;
}

bool settleArchiveEnd(SeqArchive& archive, std::string* notice) {
    SeqFile& f = archive.seq;
    if (archive.damagedAt >= 0) return refuseDamaged(archive);
    if (archive.unfinishedAt < 0 && archive.finalAt < 0) {
        // Listed empty, or a new archive: it takes its first section at its start while it
        // is still empty; what another program wrote into it meanwhile is read first.
        const std::int64_t size = seqSize(f);
        if (size == 0) return true;
        if (size < 0 || archive.Size() != 0) return refuseChanged(archive);
        archive.unfinishedAt = 0;
    }
    if (archive.unfinishedAt >= 0 && !settleUnfinished(archive, notice)) return false;
    return settleTail(archive, notice);
}

void noteFailedTakeBack(SeqArchive& archive, std::int32_t from) {
    SeqFile& f = archive.seq;
    archive.unfinishedAt = from;  // the next Add reads it again from there
    archive.finalAt = -1;
    errno = 0;
    if (seqSeek(f, from) != from) {
        pushMessage("Error reading %s; %s.", nameOf(f), errnoText());
        return;
    }
    // The texts of the failure come first; those of the reading only where they say more
    // than its end.
    std::vector<std::string> texts;
    while (auto t = popMessage()) texts.push_back(*t);
    const std::size_t listed = archive.Size();
    const SectionsEnd end = readSections(archive, nullptr, 0);
    const Ended ended = endOf(archive, end);
    if (ended == Ended::Unfinished) discardMessages();  // of the read that met the end
    while (auto t = popMessage()) texts.push_back(*t);
    for (const std::string& t : texts) pushMessage("%s", t.c_str());
    // The section the Add wrote, when it is whole: it stays, with its row.
    const std::string stays =
        archive.Size() > listed
            ? " Section \"" + std::string(archive.Entries()[listed]->name) + "\" stays in it, whole."
            : std::string();
    switch (ended) {
    case Ended::Final:
        archive.unfinishedAt = -1;
        archive.finalAt = end.h.offset;
        if (!stays.empty()) pushMessage("%s", stays.c_str() + 1);
        return;
    case Ended::Unfinished:
        archive.unfinishedAt = end.h.offset;
        pushMessage(seqSize(f) == end.h.offset
                        ? "%s now ends without its final terminator: the next Add puts it back "
                          "first.%s"
                        : "%s now ends in a section that is not finished: the next Add cuts it "
                          "off first.%s",
                    nameOf(f), stays.c_str());
        return;
    case Ended::Damaged:
    case Ended::Failed: return;  // said
    }
}
