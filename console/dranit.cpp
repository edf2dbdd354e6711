// The export tool dranit.
#include "console/dranit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "toolcore/db_file.h"
#include "toolcore/messages.h"

namespace {

constexpr const char* kProgram = "dranit";

const ConsoleProgram kDranit = {
    kProgram,
    "%s -------- ZORVIK (R) Create platform independant file from selected database "
    "file(s).\n",
    "%s:%s",  // no blank and no line end: several messages run on one line
    dranitPrintUsage,
};

// Exports every match of one profile; 0 when its matches ran out, -1 when it was abandoned.
int exportProfile(ExportSettings& s, DbFile& d, ProfileSpec& p) {
    startNewSearch();
    for (;;) {
        if (nextMatchingFile(p.pattern.c_str(), p) != 0) return -1;
        if (!p.name) return 0;
        const std::string match = *p.name;
        if (dbSetName(d, match.c_str()) != 0) return -1;
        d.startKey = p.startKey;
        d.endKey = p.endKey;
        if (dbCheckIndexed(d) != 0) return -1;
        if (s.oldFormat && d.info.keyCount > 1) {
            std::fprintf(s.out, "Warning; File %s has secondary indexes.", match.c_str());
            std::fprintf(s.out, "Only the primary index will be contained in the dranit file");
        }
        if (dbOpen(d, FS_RDACCESS | FS_RDSHARE) != 0) {
            pushMessage("Error opening %s; %s.", match.c_str(), d.errorText);
            return -1;
        }
        std::fprintf(s.out, "%s:\r", match.c_str());
        std::fflush(s.out);
        s.currentName = match;
        SeqHeader h;
        int rc = exportFile(s.output, d, s, h);
        dbClose(d, 0);
        if (rc < 0) return -1;
        std::fprintf(s.out, "%s: %ld records\n", match.c_str(), long(h.count));
    }
}

}  // namespace

int ToolProgressHook(int event, ToolOptions* options, std::int32_t, const char* keyText) {
    if (event != 1) return event - 1;
    auto* s = static_cast<ExportSettings*>(options);
    std::fprintf(s->out, "%s:%s\r", s->currentName.c_str(), keyText);
    return 0;
}

int dranitParseArgs(int argc, char** argv, ExportSettings& s) {
    if (argc < 3) return kConsoleUsageError;
    ConsoleArgs args;
    int rc = parseConsoleArgs(argc, argv, "nov", true, args);
    if (rc != 0) return rc;
    if (!args.outFile || args.profiles.empty()) return kConsoleUsageError;
    s.banner = args.hasFlag('n') ? 0 : 1;
    s.oldFormat = args.hasFlag('o') ? 1 : 0;
    s.flags = args.hasFlag('v') ? kToolProgress : 0;
    s.progressInterval = 1;
    s.fileType = std::move(args.fileType);
    s.outFile = std::move(args.outFile);
    s.profiles = std::move(args.profiles);
    return 0;
}

void dranitPrintUsage(std::FILE* out) {
    std::fprintf(out, "usage; %s [-n] [-o] [-f<filetype>] outfile [-s<skey>] [-e<key>]", kProgram);
    std::fputs(" profile [-s<skey>] [-e<ekey>] profile ...\n\n", out);
    std::fputs(kUsageBannerOption, out);
    std::fputs("-o;\n", out);
    std::fputs(" Select backward compatibility mode. This causes the sequential\n", out);
    std::fputs(" output file to be written in ZORVIK 1.5/2.0/2.2 format.\n\n", out);
    std::fputs("-f<filetype>;\n", out);
    std::fputs(" Select the origin filetype.\n", out);
    std::fprintf(out, " The default is %s.\n\n", kDefaultFileType);
    std::fputs("outfile;\n", out);
    std::fputs(" The name of the sequential file to be created.\n\n", out);
    printUsageTail(out);
}

void dranitPrintMessages(std::FILE* out, std::FILE* err) {
    printQueuedMessages(out, err, kDranit.messageFormat, kProgram);
}

int exportProfiles(ExportSettings& s) {
    DriverList list;
    DriverEntry* entry = connectFileType(list, s.fileType);
    if (entry == nullptr) return -1;
    DbFile d;
    dbInit(d);
    dbSetDriver(d, entry);
    int result = 0;
    for (ProfileSpec& p : s.profiles) result = exportProfile(s, d, p);
    dbFree(d);
    driverListFree(list);
    return result;
}

void seqDiscard(ExportSettings& s) {
    seqClose(s.output);
    if (!s.outputOpened || s.output.name.data == nullptr) return;
    struct stat now {};
    if (lstat(s.output.name.data, &now) == 0 && S_ISREG(now.st_mode) &&
        now.st_dev == s.outputDevice && now.st_ino == s.outputInode) {
        std::remove(s.output.name.data);
    }
    s.outputOpened = false;
}

int runExport(ExportSettings& s) {
    const char* name = s.outFile->c_str();
    if (seqOpen(s.output, name, "w+b") != 0) {
        pushMessage("Error accessing '%s';", name);
        return -1;
    }
    struct stat opened {};
    s.outputOpened = fstat(fileno(s.output.stream), &opened) == 0 && S_ISREG(opened.st_mode);
    s.outputDevice = opened.st_dev;
    s.outputInode = opened.st_ino;
    s.output.format = s.oldFormat ? kSeqFormatOld : kSeqFormatCurrent;

    int result = exportProfiles(s);
    errno = 0;
    if (seqClose(s.output) != 0 && result == 0) {
        // What the stream still held could not be written: the archive is incomplete.
        if (errno == 0) errno = EIO;
        pushMessage("Error writing %s; %s.", name, errnoText());
        result = -1;
    }
    if (result != 0) seqDiscard(s);
    return result;
}

int dranitMain(int argc, char** argv, std::FILE* out, std::FILE* err) {
    ExportSettings s;
    s.out = out;
    seqInit(s.output);
    int parsed = dranitParseArgs(argc, argv, s);
    int status = consoleFlow(kDranit, parsed, s.banner != 0, [&] { return runExport(s); }, out, err);
    seqFree(s.output);
    return status;
}
