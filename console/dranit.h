// dranit: writes selected database files, each over an optional key range, into a new
// portable sequential file, one section per matching file.
//
//   dranit [-n] [-o] [-v] [-f<filetype>] outfile [-s<skey>] [-e<ekey>] profile ...
//
// Progress and record counts go to standard output, messages to standard error. The run's
// result is that of the last profile; a failed run deletes the output file.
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
    dev_t outputDevice = 0;   // identity of the output file this run opened
    ino_t outputInode = 0;
    bool outputOpened = false;
};

// The whole program: 0 or 1, the exit status.
int dranitMain(int argc, char** argv, std::FILE* out, std::FILE* err);
// 0, kConsoleUsageError, or -1 (memory).
int dranitParseArgs(int argc, char** argv, ExportSettings& s);
void dranitPrintUsage(std::FILE* out);
void dranitPrintMessages(std::FILE* out, std::FILE* err);
int runExport(ExportSettings& s);
int exportProfiles(ExportSettings& s);
// Closes the output and deletes it, but only when it is still the regular file this run
// opened: a device or any other file put in its place is left alone.
void seqDiscard(ExportSettings& s);
