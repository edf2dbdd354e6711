// Command-line rules, wildcard expansion, banner and message printing of the console
// programs. See console_support.h for the rules.
#include "console/console_support.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "isam/zi.h"
#include "srcfs/fsi.h"
#include "toolcore/messages.h"

namespace {

// The search state of nextMatchingFile: one per process, like the programs' single thread.
struct SearchState {
    bool newSearch = true;
    std::string folder;               // the pattern's folder with its '/', or empty
    std::vector<std::string> matches; // sorted names found in the folder
    std::size_t next = 0;
};

SearchState& search() {
    static SearchState state;
    return state;
}

// Reads the names in `dir` that match `namePattern`, sorted. 0, or the errno of a failure.
int collectMatches(const std::string& dir, const std::string& namePattern,
                   std::vector<std::string>& matches) {
    matches.clear();
    DIR* d = opendir(dir.c_str());
    // When opendir fails without setting errno, ENOENT is still returned, so a failure never comes
    // back as 0.
    if (d == nullptr) return errno != 0 ? errno : ENOENT;
    // errno is cleared before every readdir because a null result means both "end of folder" and
    // "error". Only a nonzero errno after the loop marks a read error.
    for (errno = 0; dirent* entry = readdir(d); errno = 0) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (wildcardMatch(namePattern.c_str(), name)) matches.emplace_back(name);
    }
    int readError = errno;
    closedir(d);
    if (readError != 0) return readError;
    // An empty result counts as a failure, so nextMatchingFile queues a message instead of quietly
    // returning no name.
    if (matches.empty()) return ENOENT;
    // std::string compares byte by byte, so "B.dat" sorts before "a.dat".
    std::sort(matches.begin(), matches.end());
    return 0;
}

}  // namespace

int parseConsoleArgs(int argc, char** argv, const char* flagLetters, bool firstIsOutFile,
                     ConsoleArgs& out) {
    try {
        // These are the keys not yet bound. Each profile copies both pointers, which point into
        // argv.
        const char* pendingStart = nullptr;
        const char* pendingEnd = nullptr;
        // With "-sA p1 p2 -sB p3", p1 and p2 get start key A. The -sB after p2 clears both pending
        // keys, so p3 gets start key B and no end key.
        bool profileSinceKeys = false;  // a profile was read after the pending keys were set

        for (int i = 1; i < argc; ++i) {
            const char* arg = argv[i];
            if (arg[0] != '-') {
                // Only the first plain argument becomes the output file. Once outFile holds a
                // value, later plain arguments become profiles.
                if (firstIsOutFile && !out.outFile) {
                    // A key given before the output file would belong to no profile, so it is
                    // refused.
                    if (pendingStart != nullptr || pendingEnd != nullptr) return kConsoleUsageError;
                    out.outFile = arg;
                    continue;
                }
                out.profiles.push_back(ProfileSpec{arg, std::nullopt, pendingStart, pendingEnd});
                profileSinceKeys = true;
                continue;
            }
            // The letters of a run like "-nv" are handled one by one. A lone "-" has no letters,
            // so nothing happens.
            for (const char* p = arg + 1; *p != '\0'; ++p) {
                // The cast to unsigned char keeps bytes above 127 from reaching tolower as
                // negative values.
                char letter = char(std::tolower(static_cast<unsigned char>(*p)));
                if (letter == 'f') {
                    // The rest of the argument, possibly empty, becomes the type. A later -f
                    // overwrites it, and the break ends this run of letters.
                    out.fileType = p + 1;
                    break;
                }
                if (letter == 's' || letter == 'e') {
                    const char* value = p + 1;
                    if (*value == '\0') return kConsoleUsageError;
                    if (profileSinceKeys) {
                        pendingStart = pendingEnd = nullptr;
                        profileSinceKeys = false;
                    }
                    const char*& slot = letter == 's' ? pendingStart : pendingEnd;
                    // "-sA -sB p1" fails here: the second -s finds the slot already set with no
                    // profile in between.
                    if (slot != nullptr) return kConsoleUsageError;
                    slot = value;
                    break;
                }
                if (std::strchr(flagLetters, letter) == nullptr) {
                    pushMessage("%c; Unknown command parameter.", *p);
                    return kConsoleUsageError;
                }
                // Each letter is stored once, so "-nN" gives flags "n".
                if (!out.hasFlag(letter)) out.flags += letter;
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        pushMessage("Unable to allocate memory");
        return -1;
    }
}

DriverEntry* connectFileType(DriverList& list, const std::optional<std::string>& fileType) {
    driverListInit(list);
    DriverEntry* entry = driverListGet(list, fileType ? fileType->c_str() : nullptr);
    // On a failed lookup or connect the list is released here, so the caller has nothing to free.
    if (entry == nullptr || driverConnect(*entry) != 0) {
        driverListFree(list);
        return nullptr;
    }
    return entry;
}

int connectDbFile(DriverList& list, const std::optional<std::string>& fileType, DbFile& d) {
    dbInit(d);
    DriverEntry* entry = connectFileType(list, fileType);
    if (entry == nullptr) return -1;
    dbSetDriver(d, entry);
    return 0;
}

void startNewSearch() { search().newSearch = true; }

int nextMatchingFile(const char* pattern, ProfileSpec& profile) {
    SearchState& state = search();
    profile.name.reset();
    // The server prefix is tested only when a new search starts. Later calls just step through the
    // stored matches.
    if (state.newSearch && fsServerPrefixLength(pattern, std::strlen(pattern)) > 0) {
        // A file on a file server: the local folder says nothing about it, so the name
        // goes on as it is, wildcards included.
        state.folder.clear();
        // The one match is the pattern itself. With an empty folder it goes out unchanged.
        state.matches.assign(1, pattern);
        state.newSearch = false;
        state.next = 0;
    } else if (state.newSearch) {
        std::string text(pattern);
        std::size_t slash = text.rfind('/');
        state.folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
        std::string namePattern = slash == std::string::npos ? text : text.substr(slash + 1);
        std::string dir = state.folder.empty() ? std::string(".") : state.folder;
        // A pattern ending in '/' has an empty name part and fails with ENOENT without reading the
        // folder.
        int err = namePattern.empty() ? ENOENT : collectMatches(dir, namePattern, state.matches);
        if (err != 0) {
            state.matches.clear();
            // errno is set so that errnoText describes err. newSearch stays true, so the next call
            // searches again.
            errno = err;
            pushMessage("%s.", errnoText());
            return -1;
        }
        state.newSearch = false;
        state.next = 0;
    }
    // After the last match, this call returns 0 with profile.name empty and arms a new search.
    if (state.next >= state.matches.size()) {
        state.newSearch = true;
        state.matches.clear();
        return 0;
    }
    profile.name = state.folder + state.matches[state.next++];
    return 0;
}

bool wildcardMatch(const char* pattern, const char* name) {
    // Greedy match with one backtrack point: the last '*' seen.
    const char* starAt = nullptr;
    const char* resumeName = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            // Only the latest '*' is remembered. For pattern "a*c" and name "abcbc", the first 'c'
            // match leaves "bc" unmatched. The code then retries from after the star with the name
            // advanced by one byte, and the pattern ends up matching the final 'c'.
            starAt = pattern++;
            resumeName = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (starAt != nullptr) {
            pattern = starAt + 1;
            name = ++resumeName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

void printBanner(std::FILE* out) {
    std::fputs("Copyright (c) Calvaro. All rights reserved.\n", out);
    // These version texts are fixed strings. The engine's own version comes from printVersionLine.
    std::fprintf(out, "ZORVIK Version   : %s  Revision: %s\n\n", "5.5000", "5.5.3");
}

// The version line names the engine the programs are linked with.
const char* engineVersionText() { return zorvik::isam::ziversion(); }
const char* engineDateText() { return zorvik::isam::zidate(); }

void printVersionLine(std::FILE* out) {
    std::fprintf(out, "Using ZOR-ISAM version %s dated %s\n\n", engineVersionText(),
                 engineDateText());
}

void printUsageTail(std::FILE* out) {
    std::fputs("-s<skey>;\n", out);
    std::fputs(" Begin processing at first record with key >= <skey>.\n\n", out);
    std::fputs("-e<ekey>;\n", out);
    std::fputs(" Process all records with keys <= <ekey>.\n\n", out);
    std::fputs("profile;\n", out);
    std::fputs(" name of isam file(s) to be processed.\n\n", out);
    printVersionLine(out);
}

int consoleFlow(const ConsoleProgram& program, int parseResult, bool showBanner,
                const std::function<int()>& run, std::FILE* out, std::FILE* err) {
    // rc starts as the parse result. The run is called only when that result is 0.
    int rc = parseResult;
    if (rc != 0) {
        printQueuedMessages(out, err, program.messageFormat, program.name);
        // Only a usage error prints the usage. A -1 from the parser prints just the queued
        // messages.
        if (rc == kConsoleUsageError) {
            std::fprintf(out, program.titleFormat, program.name);
            // The banner is printed here regardless of showBanner.
            printBanner(out);
            program.printUsage(out);
        }
    } else {
        if (showBanner) {
            std::fprintf(out, program.titleFormat, program.name);
            printBanner(out);
        }
        rc = run();
        if (rc != 0) printQueuedMessages(out, err, program.messageFormat, program.name);
    }
    // Emptying the queue here keeps the write-error message below from being printed alongside
    // leftover messages.
    while (popMessage()) {
    }
    // What could not be written to standard output (a full disk, a closed pipe) is a
    // failure of the run, also when everything else went well.
    errno = 0;
    // errno was cleared beforehand, so a nonzero value now comes from fflush. When nothing sets
    // it, EIO is reported.
    const bool flushed = std::fflush(out) == 0;
    // ferror also catches write errors from earlier fprintf calls that fflush itself did not run
    // into.
    if (!flushed || std::ferror(out)) {
        if (errno == 0) errno = EIO;
        pushMessage("Error writing standard output; %s.", errnoText());
        // out is passed as null because it is the stream that failed, so it is not flushed again.
        printQueuedMessages(nullptr, err, program.messageFormat, program.name);
        rc = -1;
    }
    // Any nonzero rc, kConsoleUsageError included, becomes exit status 1.
    return rc == 0 ? 0 : 1;
}

int printQueuedMessages(std::FILE* out, std::FILE* err, const char* format,
                        const char* program) {
    int printed = 0;
    while (auto text = popMessage()) {
        // out is flushed before each message so that output written earlier appears first when
        // both streams reach the same terminal.
        if (out != nullptr) std::fflush(out);
        std::fprintf(err, format, program, text->c_str());
        ++printed;
    }
    // err is flushed even when no message was printed.
    std::fflush(err);
    return printed;
}
