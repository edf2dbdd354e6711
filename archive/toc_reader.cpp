// The table-of-contents reader.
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

// The archive ends in a section that a writer began and never finished (a killed Add):
// the whole sections before it are listed, and it is not. An archive open for writing is
// cut back to the last whole section, so that it takes sections again and the unfinished
// one can never be read as whole; one open for reading only (another program may still
// be writing that section) is left as it is. The message says which, and names the
// section when its header could be read (`name` is null otherwise).
void endUnfinished(SeqArchive& archive, std::int32_t offset, const char* name) {
    SeqFile& f = archive.seq;
    const std::string section =
        name != nullptr ? "section \"" + std::string(name) + "\"" : std::string("a section");
    discardMessages();  // of the read that met the end of the file
    // Only the final terminator is missing: the last section is whole and stays.
    const bool lastIsWhole = seqSize(f) == offset;
    if ((f.flags & kSeqReadOnly) == 0) {
        SeqStatus cut = seqTruncate(f, offset);
        if (cut.ok()) {
            bufSetLength(f.record, 0);
            cut = seqWriteRecord(f);  // the final terminator, where it was before
        }
        errno = 0;
        if (cut.ok() && (std::fflush(f.stream) != 0 || ::fsync(f.fd) != 0)) {
            cut = SeqStatus::ioError(errno);
        }
        if (cut.ok()) {
            archive.cutBack = true;
            if (lastIsWhole) {
                pushMessage("Error reading %s; It ended without its final terminator, "
                            "which was put back: every section is kept.", nameOf(f));
            } else {
                pushMessage("Error reading %s; It ended in %s that was not finished, "
                            "which was cut off: the whole sections before it are kept.",
                            nameOf(f), section.c_str());
            }
            return;
        }
        errno = cut.error;
        pushMessage("Error reading %s; It ends in %s that was not finished, which could "
                    "not be cut off (%s): only the whole sections before it are listed.",
                    nameOf(f), section.c_str(), errnoText());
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

}  // namespace

int ReadTocThread(COperationJob& job) {
    SeqHeader h;
    SeqFile& f = job.archive->seq;
    // A file that cannot be placed at its start reads nothing: the reading below fails.
    static_cast<void>(seqSeek(f, 0));
    const std::int64_t size = seqSize(f);
    const std::int64_t range = job.rangeSize > 0 ? job.rangeSize : 100;
    const std::int64_t step = size > 0 ? (range + size - 1) / range : 1;
    SeqStatus r = seqReadHeader(f, h);
    bool inHeader = true;  // whether a failure below is the header's
    std::int64_t next = step;
    while (r.ok()) {
        inHeader = false;
        if (job.Cancelled()) break;
        while (h.offset > next) {
            job.Send(kCodeStep);
            next += step;
        }
        if (h.keyLen == 0) {
            OwnedKeyDesc key;
            r = seqReadKeyDef(f, key);
            if (!r.ok()) break;
            h.keyLen = std::uint16_t(keyLength(key.desc));
        }
        r = seqSkipSection(f, h);
        if (!r.ok()) break;
        job.archive->Append(std::make_unique<SeqHeader>(h));
        inHeader = true;
        r = seqReadHeader(f, h);
    }
    if (r.failed() && !job.Cancelled() && seqUnfinishedSectionAt(f, h.offset)) {
        endUnfinished(*job.archive, h.offset, inHeader ? nullptr : h.name);
    } else if (r.kind == SeqStatus::Kind::IoError) {
        errno = r.error;
        pushMessage("Error reading %s; %s.", nameOf(f), errnoText());
    }
    job.Send(kCodeFinished, r.kind == SeqStatus::Kind::EndOfFile ? 0 : r.code());
    return 0;
}
