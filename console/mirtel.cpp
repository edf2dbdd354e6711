// The key-listing tool mirtel.
#include "console/mirtel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "toolcore/messages.h"

namespace {

constexpr const char* kProgram = "mirtel";
constexpr int kNoMaxRecLen = 32767;

const ConsoleProgram kMirtel = {
    kProgram,
    "%s -------- ZORVIK (R) Display selected keys in database file(s).\n",
    "%s: %s\n",
    mirtelPrintUsage,
};

// Lists the open file d from its start key to its end key. 0, or -1 when the range cannot
// be used or the first read fails; a later read failure ends the list with its message.
int listOpenFile(const ProfileSpec& p, DbFile& d, const std::string& match, std::FILE* out) {
    const int keyl = d.keys[0] != nullptr ? d.keys[0]->parts[0].length : 0;
    int rl = d.info.maxRecLen;
    std::fprintf(out, "%s: key length: %d   record length: %d\n", match.c_str(), keyl, rl);

    if (p.endKey != nullptr && std::strlen(p.endKey) > std::size_t(keyl)) {
        pushMessage("Cannot use supplied end key value; Value is too long (keyl = %d).", keyl);
        return -1;
    }
    if (rl == 0) rl = kNoMaxRecLen;
    // A driver may put the search key at the start of the record buffer too.
    const int room = std::max({rl, keyl, int(d.keyLen)});
    std::string buffer;
    try {
        buffer.assign(std::size_t(room) + 1, '\0');
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        pushMessage("Cannot allocate memory; %s.", errnoText());
        return -1;
    }
    if (p.startKey != nullptr && std::strlen(p.startKey) > std::size_t(keyl)) {
        pushMessage("Cannot use supplied start key value; Value is too long (keyl = %d).", keyl);
        return -1;
    }

    long count = 0;
    // A read failure after the first ends the list with its message; the keys listed so
    // far and their count are still shown.
    const DbScanEnd end =
        dbScanRange(d, buffer.data(), room, p.startKey, p.endKey, [&](int) {
            std::fprintf(out, "%s\n", printableText(d.key, std::size_t(keyl)).c_str());
            ++count;
            return true;
        });
    if (end == DbScanEnd::FirstReadFailed) return -1;
    if (count > 0) {
        std::fprintf(out, "   %ld records read.\n", count);
    } else {
        std::fputs("<empty>\n", out);
    }
    return 0;
}

}  // namespace

int listKeys(ProfileSpec& p, DbFile& d, std::FILE* out) {
    startNewSearch();
    for (;;) {
        int rc = nextMatchingFile(p.pattern.c_str(), p);
        if (rc != 0) return rc;
        if (!p.name) return 0;
        const std::string match = *p.name;
        if (dbSetName(d, match.c_str()) != 0) return -1;
        if (dbCheckIndexed(d) != 0) return -1;
        if (dbOpen(d, FS_RDACCESS | FS_RDSHARE) != 0) {
            pushMessage("Error opening %s; %s.", d.path.data, d.errorText);
            return -1;
        }
        // The file is detached at once whatever the listing gave, so that no handle stays
        // behind for the rest of the run.
        rc = listOpenFile(p, d, match, out);
        if (dbClose(d, 0) != 0 || rc != 0) return -1;
    }
}

int mirtelParseArgs(int argc, char** argv, ListSettings& s) {
    if (argc < 2) return kConsoleUsageError;
    ConsoleArgs args;
    int rc = parseConsoleArgs(argc, argv, "n", false, args);
    if (rc != 0) return rc;
    if (args.profiles.empty()) return kConsoleUsageError;
    s.banner = args.hasFlag('n') ? 0 : 1;
    s.fileType = std::move(args.fileType);
    s.profiles = std::move(args.profiles);
    return 0;
}

void mirtelPrintUsage(std::FILE* out) {
    std::fprintf(out, "usage; %s [-n] [-f<filetype>] [-s<skey>] [-e<ekey>] ", kProgram);
    std::fputs("profile [-s<skey>] [-e<ekey>] profile ...\n\n", out);
    std::fputs(kUsageBannerOption, out);
    std::fputs("-f<filetype>;\n", out);
    std::fputs(" Select the filetype.\n", out);
    std::fprintf(out, " The default is %s.\n\n", kDefaultFileType);
    printUsageTail(out);
}

int mirtelPrintMessages(std::FILE* out, std::FILE* err) {
    return printQueuedMessages(out, err, kMirtel.messageFormat, kProgram);
}

int runListing(ListSettings& s, std::FILE* out, std::FILE* err) {
    DriverList list;
    DbFile d;
    if (connectDbFile(list, s.fileType, d) != 0) return -1;
    int result = 0;
    for (ProfileSpec& p : s.profiles) {
        int rc = listKeys(p, d, out);
        // Printed after every profile, failed or not: a read failure part-way through a
        // listing queues its message while the profile still counts as listed. Either way
        // the listing is not what was asked for, and the exit status tells.
        if (mirtelPrintMessages(out, err) > 0 || rc != 0) result = -1;
    }
    dbFree(d);
    driverListFree(list);
    return result;
}

void freeProfiles(ListSettings& s) { s.profiles.clear(); }

int mirtelMain(int argc, char** argv, std::FILE* out, std::FILE* err) {
    ListSettings s;
    int parsed = mirtelParseArgs(argc, argv, s);
    int status =
        consoleFlow(kMirtel, parsed, s.banner != 0, [&] { return runListing(s, out, err); }, out, err);
    freeProfiles(s);
    return status;
}
