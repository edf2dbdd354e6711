// mirtel: lists the keys of selected database files over an optional key range.
//
//   mirtel [-n] [-f<filetype>] [-s<skey>] [-e<ekey>] profile [-s<skey>] [-e<ekey>] ...
//
// For every matching file: a line with the key and record length, each key in the range
// on a line of its own, then the number of records read (or "<empty>"). A key is printed
// whole, its printable bytes as they are and every other byte as \xNN. A file that fails
// has its messages printed and the run goes on; the exit status is 1 when the driver
// cannot be set up or any profile printed a message.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console/console_support.h"
#include "toolcore/db_file.h"

struct ListSettings {
    std::vector<ProfileSpec> profiles;
    std::optional<std::string> fileType;
    int banner = 1;
};

// The whole program: 0 or 1, the exit status.
int mirtelMain(int argc, char** argv, std::FILE* out, std::FILE* err);
// 0, kConsoleUsageError, or -1 (memory).
int mirtelParseArgs(int argc, char** argv, ListSettings& s);
void mirtelPrintUsage(std::FILE* out);
// Prints every queued message; returns how many.
int mirtelPrintMessages(std::FILE* out, std::FILE* err);
// 0, or -1 when the driver cannot be set up or a profile failed (its messages printed).
int runListing(ListSettings& s, std::FILE* out, std::FILE* err);
// Lists every match of one profile: 0, or -1 (messages queued) when it was abandoned.
int listKeys(ProfileSpec& p, DbFile& d, std::FILE* out);
void freeProfiles(ListSettings& s);
