// dranit: writes selected database files, each over an optional key range, into a new
// portable sequential file, one section per matching file.
//
//   dranit [-n] [-o] [-v] [-f<filetype>] outfile [-s<skey>] [-e<ekey>] profile ...
//
// Progress and record counts go to standard output, messages to standard error.
//
// The output is never written in place: the archive is written to a new file in the
// output's folder and renamed over the output only when the run succeeds (its last profile
// was exported and no write to the archive failed), so a failed run leaves an existing
// output as it was. The file at the output's path is replaced only while the run holds
// its lock: one that another program made meanwhile and holds is in use and stays. An output that is not
// a regular file, cannot be written, is a database file or is one of the files to export
// is refused before anything is written. Every profile that fails has its messages printed
// and makes the exit status 1, also when the archive with the other sections was written.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console/console_support.h"
#include "toolcore/export_import.h"
#include "toolcore/seq_file.h"

// The run's settings; the tool core's options come first, so that the progress hook can
// reach the rest from the options it is handed.
struct ExportSettings : ToolOptions {
    SeqFile output;
    std::vector<ProfileSpec> profiles;
    std::optional<std::string> fileType;
    std::optional<std::string> outFile;
    std::string currentName;  // the matching path being exported
    int banner = 1;
    int oldFormat = 0;
    std::FILE* out = stdout;  // progress and listings
    std::string outputPath;   // the file the archive replaces: the output, links resolved
    std::string partialPath;  // the new archive while it is written; empty when none
    dev_t partialDevice = 0;  // its identity, so the profiles never export it
    ino_t partialInode = 0;
    int failedProfiles = 0;
    bool archiveDamaged = false;  // a failed section could not be cut back out of it
    bool archiveFailed = false;   // a write to it failed: it is not kept
    bool sectionDropped = false;  // a section was begun and cut back out again
    bool outputExisted = false;   // the output was there when the run began
    int outputLock = -1;  // the existing output, held locked until the run has replaced it
    int partialMark = -1;  // marks the new archive as this run's while it has its work name
};

// The whole program: 0 or 1, the exit status.
int dranitMain(int argc, char** argv, std::FILE* out, std::FILE* err);
// 0, kConsoleUsageError, or -1 (memory).
int dranitParseArgs(int argc, char** argv, ExportSettings& s);
void dranitPrintUsage(std::FILE* out);
// 0 when every profile was exported; -1 (messages queued) otherwise.
int runExport(ExportSettings& s);
// Exports every profile through d (bound to the run's driver) into the open output; counts
// the failed profiles. The result of the last profile: 0, or -1.
int exportProfiles(ExportSettings& s, DbFile& d);
// Closes the output and deletes the new archive; the output named on the command line is
// never touched.
void seqDiscard(ExportSettings& s);
