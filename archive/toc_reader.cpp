// The table-of-contents reader.
#include "archive/toc_reader.h"

#include <cerrno>
#include <memory>

#include "toolcore/messages.h"

int ReadTocThread(COperationJob& job) {
    SeqHeader h;
    SeqFile& f = job.archive->seq;
    // A file that cannot be placed at its start reads nothing: the reading below fails.
    static_cast<void>(seqSeek(f, 0));
    const std::int64_t size = seqSize(f);
    const std::int64_t range = job.rangeSize > 0 ? job.rangeSize : 100;
    const std::int64_t step = size > 0 ? (range + size - 1) / range : 1;
    SeqStatus r = seqReadHeader(f, h);
    std::int64_t next = step;
    while (r.ok()) {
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
        r = seqReadHeader(f, h);
    }
    if (r.kind == SeqStatus::Kind::IoError) {
        errno = r.error;
        pushMessage("Error reading %s; %s.", f.name.data != nullptr ? f.name.data : "",
                    errnoText());
    }
    job.Send(kCodeFinished, r.kind == SeqStatus::Kind::EndOfFile ? 0 : r.code());
    return 0;
}
