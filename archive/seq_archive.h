// The open archive of the document with its table of contents, and the texts of an
// entry's cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolcore/seq_file.h"

// The archive of the document: its stream and its table of contents. Entries are
// appended (by the table-of-contents reader and the add worker) under the lock and keep
// their address until Clear.
struct SeqArchive {
    SeqFile seq;
    // Where the reading of the table of contents met the end of the file in a section that
    // a writer began and never finished (or where the final terminator belongs): the
    // whole sections before it are listed, and the file is left as it is until an Add
    // settles its end (toc_reader.h). -1 when the archive ended as a whole one does.
    std::int32_t unfinishedAt = -1;
    // Where the reading of the table of contents (or the last Add) found the final
    // terminator: the next section is written there, and only when the file still ends
    // there (zero bytes after it are cut off first; other bytes are never written behind).
    // -1 when none was found (an empty archive, or one that ends early).
    std::int32_t finalAt = -1;
    // Whether the last section listed (or added) ends where its stored end offset and
    // count say, or there is none: only behind such a section (or at the start) may an
    // unfinished section be cut off.
    bool lastVerified = true;
    // Where the reading found a damaged section (one that does not end as its header
    // says, or cannot be read to its end, and is no writer's unfinished section), and its
    // text ("section "a"", or "a section" when its header could not be read): no Add
    // writes to such an archive. -1 when none was found.
    std::int32_t damagedAt = -1;
    std::string damagedSection;

    SeqArchive() { seqInit(seq); }
    ~SeqArchive() { Clear(); }

    // Closes the stream and deletes every entry.
    void Clear();
    void Append(std::unique_ptr<SeqHeader> entry);
    std::size_t Size() const;
    // Pointers to the entries in archive order.
    std::vector<SeqHeader*> Entries() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<SeqHeader>> m_toc;
};

// Texts of the cells of a table-of-contents entry: name, key length, minimum and
// maximum record length, keys, records.
std::string tocCellText(const SeqHeader& h, int column);
