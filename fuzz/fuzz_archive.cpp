// libFuzzer target of the archive reader: every input is written out as an archive and
// read as the programs read one. The table of contents is taken (headers, key
// definitions, sections skipped by their stored end or counted), then every section is
// read again from its header with its key definitions and data records, and compared
// with what its header says. An archive comes from other machines: a damaged one must be
// refused with a message, never read outside a buffer, and never loop.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_scratch.h"
#include "toolcore/messages.h"
#include "toolcore/seq_file.h"

using fuzzscratch::check;

namespace {

std::string g_file;

void drainMessages() {
    while (popMessage()) {
    }
}

// Reads the section whose header is at offset: its header, key definitions and records.
void readSection(SeqFile& f, std::int32_t offset) {
    if (seqSeek(f, offset) != offset) return;
    SeqHeader h;
    if (!seqReadHeader(f, h).ok()) return;
    check(std::char_traits<char>::length(h.name) <= std::size_t(kSeqMaxName));
    if (f.format == kSeqFormatCurrent) {
        for (int i = 0; i < h.keyCount; ++i) {
            OwnedKeyDesc k;
            if (!seqReadKeyDef(f, k).ok()) return;
            check(k.desc.partCount <= 16);
        }
    }
    std::int32_t records = 0;
    SeqStatus r;
    while ((r = seqReadWholeRecord(f, h.maxRecLen)).ok()) {
        check(f.record.length >= 0 && f.record.length <= h.maxRecLen);
        ++records;
    }
    // A section is taken as whole only when it ends as its header says.
    if (r.kind == SeqStatus::Kind::EndOfSection && seqCheckSectionEnd(f, h, records).ok() &&
        f.format == kSeqFormatCurrent && h.endOffset != 0) {
        check(f.pos == h.endOffset && records == h.count);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = fuzzscratch::folder() + "/a.seq";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzscratch::writeInput(g_file, data, size);
    SeqFile f;
    seqInit(f);
    if (!seqOpen(f, g_file.c_str(), "rb").ok()) std::abort();
    static_cast<void>(seqPeekHeader(f));

    // The table of contents, as the archive utility takes it.
    std::vector<std::int32_t> sections;
    if (seqSeek(f, 0) != 0) std::abort();
    SeqHeader h;
    SeqStatus r = seqReadHeader(f, h);
    while (r.ok()) {
        const std::int32_t at = h.offset;
        if (h.keyLen == 0) {
            OwnedKeyDesc key;
            if (!(r = seqReadKeyDef(f, key)).ok()) break;
        }
        if (!(r = seqSkipSection(f, h)).ok()) break;
        // Every section ends past its header, so the reading always moves on.
        check(h.endOffset > at && f.pos == h.endOffset);
        sections.push_back(at);
        r = seqReadHeader(f, h);
    }
    // A damaged archive is refused with its message; only memory can fail otherwise.
    check(!r.failed() || r.kind == SeqStatus::Kind::Refused || r.error == ENOMEM);
    for (std::int32_t at : sections) readSection(f, at);
    seqFree(f);
    drainMessages();
    return 0;
}
