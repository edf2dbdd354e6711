// The table-of-contents reader: the worker that lists the sections of an archive.
#pragma once

#include "archive/worker_job.h"

// Worker: reads the table of contents of job.archive, appending one entry per section.
int ReadTocThread(COperationJob& job);
