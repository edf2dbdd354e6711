// The table-of-contents reader: the worker that lists the sections of an archive, and
// the settling of an archive's end before an Add.
//
// Reading never writes the archive. One that ends in a section a writer began and never
// finished (a killed Add, or a file another program is still copying) lists its whole
// sections, notes where the unfinished part begins (SeqArchive::unfinishedAt) and is
// left as it is: only an Add, the one operation that writes the archive, cuts that part
// off, under the archive's write lock, and from the file as it is then. Bytes after the
// final terminator are noted the same way (SeqArchive::finalAt): the sections before them
// are listed, and the reading fails with a message saying so.
#pragma once

#include <string>

#include "archive/worker_job.h"

// Worker: reads the table of contents of job.archive, appending one entry per section.
int ReadTocThread(COperationJob& job);

// Called by the Add worker, under the write lock the open archive holds, before anything
// is written: makes the file end where the next section goes, from the file as it is now.
// When the reading noted an unfinished end, the file is read again from there: sections
// finished meanwhile are appended to the table of contents, and what still is an
// unfinished section is cut off and the final terminator put back. Zero bytes after the
// final terminator are cut off; both are on the disk before the Add writes, and *notice
// then says what was cut. true: the archive ends with its final terminator (or is empty)
// and the Add writes there. false: the Add must not go on (the message is queued): the end
// is something no writer produces (the archive is then taken as read-only), bytes other
// than zeros follow the final terminator (never cut off), or a cut failed (the file may
// keep what was to be cut, which the next Add tries again).
[[nodiscard]] bool settleArchiveEnd(SeqArchive& archive, std::string* notice);

// Called by the Add worker when its section could neither be finished nor taken back out,
// so that the archive may end anywhere in it: reads the file from `from`, where the section
// began, as the next reading or Add will, and says what it holds. Whole sections there stay
// and are appended to the table of contents (they get their rows); an unfinished end is
// noted for the next Add to cut off; a damaged one is noted, and no Add writes to the
// archive.
void noteFailedTakeBack(SeqArchive& archive, std::int32_t from);
