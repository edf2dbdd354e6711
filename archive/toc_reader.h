// The table-of-contents reader: the worker that lists the sections of an archive, and
// the settling of an archive's unfinished end before an Add.
//
// Reading never writes the archive. One that ends in a section a writer began and never
// finished (a killed Add, or a file another program is still copying) lists its whole
// sections, notes where the unfinished part begins (SeqArchive::unfinishedAt) and is
// left as it is: only an Add, the one operation that writes the archive, cuts that part
// off, under the archive's write lock, and from the file as it is then.
#pragma once

#include <string>

#include "archive/worker_job.h"

// Worker: reads the table of contents of job.archive, appending one entry per section.
int ReadTocThread(COperationJob& job);

// Called by the Add worker, under the write lock the open archive holds, before anything
// is written. When the reading noted an unfinished end, the file is read again from
// there as it is now: sections finished meanwhile are appended to the table of contents,
// and what still is an unfinished section is cut off and the final terminator put back
// (flushed to the disk); *notice then says what was cut. true: the archive ends as a
// whole one does (nothing was noted, or it does now). false: the Add must not go on
// (the message is queued): the end is something no writer produces (the archive is then
// taken as read-only), or the cut failed (the file may keep its unfinished end, which
// the next Add tries again).
[[nodiscard]] bool settleUnfinishedEnd(SeqArchive& archive, std::string* notice);
