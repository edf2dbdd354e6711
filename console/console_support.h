// What the console programs dranit and mirtel share: the command-line rules, the file
// arguments ("profiles") with their key ranges, the wildcard expansion of a profile, the
// banner, the engine's version texts and the printing of queued messages.
//
// Command line, both programs (each adds its own checks around parseConsoleArgs):
//   - arguments are read left to right; "-" alone is ignored;
//   - "-xyz" is a run of option letters, compared without regard to case;
//   - -f, -s and -e take the rest of their argument as the value and end the run;
//   - -f names the file type for the whole run (may be empty; the last one wins);
//   - -s / -e set a pending start / end key (an empty value is a usage error). The pending
//     pair goes with every profile that follows until the first -s or -e after a profile,
//     which clears both and sets its own; a second -s (or -e) before the next profile is a
//     usage error;
//   - any other letter queues "%c; Unknown command parameter." and is a usage error;
//   - a plain argument is a profile (for dranit the first one is the output file).
//
// Wildcards: '*' matches any run of bytes, '?' one byte, every other byte itself,
// case-sensitively. A pattern is searched in its own folder (the text up to its last '/',
// or the current folder); dot files are matched, "." and ".." never; matches come sorted
// by name and carry the pattern's folder in front of the name. A file argument with a server
// prefix ("host:name", "\\host\name") names a file on a file server: it is the one match of
// itself, never looked up locally.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "toolcore/db_file.h"

// Results of the console parsers besides 0 and -1.
inline constexpr int kConsoleOutOfMemory = 1003;
inline constexpr int kConsoleUsageError = 1004;

// One file argument.
struct ProfileSpec {
    std::string pattern;              // as given on the command line, maybe with wildcards
    std::optional<std::string> name;  // the current match while expanding; none when done
    const char* startKey = nullptr;   // the pending keys when the profile was read; not owned
    const char* endKey = nullptr;
};

// What the common rules read from a command line.
struct ConsoleArgs {
    std::string flags;                   // the value-less letters given, lower case
    std::optional<std::string> fileType; // -f
    std::optional<std::string> outFile;  // the first plain argument, when asked for
    std::vector<ProfileSpec> profiles;   // in argument order
    bool hasFlag(char letter) const { return flags.find(letter) != std::string::npos; }
};

// Reads argv[1..argc-1] by the common rules. `flagLetters` lists the value-less letters the
// program knows besides the values -f, -s, -e (lower case, e.g. "nov"). With
// `firstIsOutFile` the first plain argument is the output file, and a pending -s or -e
// when it is read is a usage error. Key texts point into argv. 0, kConsoleUsageError (the
// parse stops at the first one), or -1 with "Unable to allocate memory" queued.
int parseConsoleArgs(int argc, char** argv, const char* flagLetters, bool firstIsOutFile,
                     ConsoleArgs& out);

// Initialises the driver list and connects the driver of the run's file type (the -f
// value, else the default): the entry, or null with the messages queued and the list
// released again.
DriverEntry* connectFileType(DriverList& list, const std::optional<std::string>& fileType);
// connectFileType, and `d` initialised and bound to the entry: 0, or -1 with the messages
// queued (the list released again). The caller frees `d` and then the list.
int connectDbFile(DriverList& list, const std::optional<std::string>& fileType, DbFile& d);

// Makes the next nextMatchingFile call start a new search. A program calls it at the start
// of every profile, so a profile abandoned part-way does not leak into the next one.
void startNewSearch();

// The next match of `pattern` into profile.name. 0 with the match, or 0 with no name when the
// matches ran out (the call after that searches again); -1 with "<reason>." queued when the
// search cannot start (nothing matches, or the folder cannot be read). One search state
// serves the whole process.
int nextMatchingFile(const char* pattern, ProfileSpec& profile);

// Whether `name` matches the wildcard `pattern` ('*', '?'; case-sensitive).
bool wildcardMatch(const char* pattern, const char* name);

// Prints the banner, ending with the version line, to `out`.
void printBanner(std::FILE* out);

// The engine's version text and build date, as the usage texts print them.
const char* engineVersionText();
const char* engineDateText();

// Prints the usage texts' closing line "Using ZOR-ISAM version %s dated %s\n\n".
void printVersionLine(std::FILE* out);

// The usage line of -n, which both programs have.
inline constexpr const char* kUsageBannerOption = "-n;\n Suppress the copyright banner.\n\n";
// Prints the usage lines both programs end with: the key options, the profile and the
// engine's version line.
void printUsageTail(std::FILE* out);

// A program's own texts for the common flow.
struct ConsoleProgram {
    const char* name;         // "dranit", "mirtel"
    const char* titleFormat;  // takes the name
    const char* messageFormat;  // takes the name and a queued text
    void (*printUsage)(std::FILE* out);
};

// The flow both programs share once the command line is parsed. A parse that failed
// prints its messages, and for a usage error the title, the banner (also with -n) and the
// usage; otherwise the title and banner (when shown) come first, then the run, and the
// run's messages when it fails. Messages a successful run leaves queued are dropped.
// Standard output is flushed and checked at the end: when anything could not be written,
// "Error writing standard output; <reason>." goes to `err` and the run fails.
// Returns the exit status: 0 when the final result is 0, else 1.
int consoleFlow(const ConsoleProgram& program, int parseResult, bool showBanner,
                const std::function<int()>& run, std::FILE* out, std::FILE* err);

// Pops every queued message and prints it to `err` in `format` (which takes the program
// name and the text). `out` (may be null) is flushed first so that the two streams keep
// their order.
// Returns the number of messages printed.
int printQueuedMessages(std::FILE* out, std::FILE* err, const char* format,
                        const char* program);
