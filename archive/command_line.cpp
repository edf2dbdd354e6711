// The archive utility's command line and the folder, separator and wildcard routines
// of the batch extraction.
#include "archive/command_line.h"

#include "archive/path_text.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/document_rules.h"
#include "archive/path_text.h"
#include "archive/prompts.h"

namespace {

// A letter's index in this string is its pendingSwitch code: 'd' is 0, 'e' is 1, and so on up to
// 'v' at 6.
constexpr const char kSwitchLetters[] = "defkltv";

// *exists is true for anything stat can reach, so the caller can tell a missing path from a file
// that is not a folder.
bool isFolder(const std::string& p, bool* exists) {
    struct stat st {};
    *exists = ::stat(p.c_str(), &st) == 0;
    return *exists && S_ISDIR(st.st_mode);
}

}  // namespace

// The buffer holds the format plus the text, which is enough for one %s. For example, "Error
// opening %s; " (18 characters) with "a.seq" gives 24 bytes for 21 characters of output.
std::string formatText(const char* format, const std::string& text) {
    std::vector<char> buffer(std::strlen(format) + text.size() + 1);
    std::snprintf(buffer.data(), buffer.size(), format, text.c_str());
    return buffer.data();
}

void CVexloCommandLineInfo::Parse(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // A lone "-" has no letter, so it counts as a plain argument.
        const bool isSwitch = a[0] == '-' && a[1] != '\0';
        ParseParam(isSwitch ? a + 1 : a, isSwitch, i == argc - 1);
    }
    // With no arguments, one call with null text still sets m_nShellCommand from the last-argument
    // step.
    if (argc <= 1) ParseParam(nullptr, false, true);
}

void CVexloCommandLineInfo::ParseParam(const char* text, bool isSwitch, bool isLast) {
    if (text != nullptr) {
        if (isSwitch) {
            ParseSwitch(text);
        } else {
            ParseSwitchValue(text);
        }
    }
    if (!isLast) return;
    // In batch mode the -e archive becomes the file to open, replacing any plain argument.
    if (IsBatchMode()) m_strFileName = archive;
    m_nShellCommand = m_strFileName.empty() ? FileNew : FileOpen;
}

int CVexloCommandLineInfo::ParseSwitch(const char* text) {
    const char letter = text[0];
    // strchr also finds the terminating '\0', so an empty letter must be excluded here or it would
    // map to code 7.
    if (letter != '\0' && std::strchr(kSwitchLetters, letter) != nullptr) {
        pendingSwitch = int(std::strchr(kSwitchLetters, letter) - kSwitchLetters);
    } else if (letter == 'r') {
        recordProgress = true;
    }
    if (pendingSwitch < 0) return 0;  // no switch of ours: nothing happens
    // A letter that ends its argument leaves the switch pending. The next argument then reaches
    // ParseSwitchValue through ParseParam's plain branch.
    if (letter == '\0' || text[1] == '\0') return 1;
    const char* value = text + 1;
    // Only one separator is skipped: "-f=Btrieve" gives "Btrieve", and "-f==x" gives "=x".
    if (*value == ':' || *value == '=') ++value;
    ParseSwitchValue(value);
    return 1;
}

int CVexloCommandLineInfo::ParseSwitchValue(const char* text) {
    const int pending = pendingSwitch;
    // The pending switch is cleared before dispatch, so each switch takes exactly one value. Only
    // the first unclaimed plain argument becomes m_strFileName.
    pendingSwitch = -1;
    switch (pending) {
    case 0: deleteRecords = ParseBool(text); break;
    case 1: SetArchivePath(text); break;
    case 2: SetFileType(text); break;
    case 3: k = ParseBool(text); break;
    // 'l' ignores its value but still consumes it: "-l" followed by "x" uses up "x".
    case 4: l = true; break;
    case 5: SetTargetPath(text); break;
    case 6: verbose = ParseBool(text); break;
    default:
        if (m_strFileName.empty()) m_strFileName = text;
        return 0;
    }
    return 1;
}

bool CVexloCommandLineInfo::ParseBool(const char* text) {
    // The result is false for text starting "off" (any case) or starting 'n' or 'f'. Everything
    // else, including "on", "yes" and the empty string, gives true. For example, "-v:no" turns
    // verbose off.
    return !(strncasecmp(text, "off", 3) == 0 || std::tolower((unsigned char)text[0]) == 'n' ||
             std::tolower((unsigned char)text[0]) == 'f');
}

std::int32_t CVexloCommandLineInfo::SetFileType(const char* text) {
    requestedFileType = text;
    fileTypeGiven = true;
    // An unknown name leaves fileType at -1 while fileTypeGiven is set, so BatchProblem reports
    // "No driver for file type".
    fileType = -1;
    if (strcasecmp(text, kFileTypeZorIsam) == 0) {
        fileType = 0;
    } else if (strcasecmp(text, kFileTypeBtrieve) == 0) {
        fileType = 1;
    }
    return fileType;
}

const char* CVexloCommandLineInfo::FileTypeName() const {
    return fileType == 0 ? kFileTypeZorIsam : fileType == 1 ? kFileTypeBtrieve : "";
}

int CVexloCommandLineInfo::SetArchivePath(const char* text) {
    requestedArchive = text;
    archiveGiven = true;
    archive = text;
    // A regular file only: a FIFO or a device would never end the reading.
    struct stat st {};
    // On refusal archive is emptied, but requestedArchive keeps the text for BatchProblem's
    // message.
    if (::stat(text, &st) != 0 || !S_ISREG(st.st_mode)) {
        archive.clear();
        return 0;
    }
    return 1;
}

std::string CVexloCommandLineInfo::BatchProblem() const {
    if (!archiveGiven || IsBatchMode()) return {};
    // An emptied archive means -e was refused. The reason is found again from the path and falls
    // back to "Not a regular file".
    if (archive.empty()) {
        std::string reason = archiveFileProblem(requestedArchive);
        if (reason.empty()) reason = "Not a regular file";
        return formatText("Error opening %s; ", requestedArchive) + reason + ".";
    }
    // The archive is good here, so the file type is missing or unknown.
    if (!fileTypeGiven) return "No file type given (-f ZOR-ISAM or -f Btrieve).";
    return formatText("No driver for file type %s.", requestedFileType);
}

int CVexloCommandLineInfo::SetTargetPath(const char* text) {
    const std::string v = text;
    const int s = FindLastPathSeparator(v, -1);
    const int d = int(v.rfind('.') == std::string::npos ? -1 : int(v.rfind('.')));
    const int a = int(v.rfind('*') == std::string::npos ? -1 : int(v.rfind('*')));
    const int q = int(v.rfind('?') == std::string::npos ? -1 : int(v.rfind('?')));
    // "." and ".." name folders: no section could ever match them as a pattern.
    const std::string last = v.substr(std::size_t(s + 1));
    const bool folderName = last == "." || last == "..";
    if (!folderName && (d > s || a > s || q > s)) {
        targetFolder = v.substr(0, std::size_t(s + 1));
        pattern = v.substr(std::size_t(s + 1));
    } else {
        targetFolder = v;
        pattern.clear();
        // "out" becomes "out/", while "out/" and "" stay as they are, so targetFolder ends in '/'
        // unless empty.
        if (!v.empty() && (s < 0 || s != int(v.size()) - 1)) targetFolder += '/';
    }
    refusedTarget.clear();
    // Mode 1 creates missing levels without messages, because there are no prompts during parsing.
    targetResult = EnsureDirectory(targetFolder, false, 1, nullptr);
    if (targetResult != 0) {
        // Clearing targetFolder alone would extract into the current folder; refusedTarget lets
        // the batch run fail instead.
        refusedTarget = targetFolder;
        targetFolder.clear();
        pattern.clear();
        return 0;
    }
    return 1;
}

bool isReadOnlyFolder(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    // 0222 tests the owner, group and other write bits together. A folder with any of them set can
    // still be refused by access().
    return (st.st_mode & 0222) == 0 || ::access(p.c_str(), W_OK) != 0;
}

std::string EnsureDirectoryMessage(int result, const std::string& p) {
    switch (result) {
    case kDirIsFile: {
        // The file's own name, without the '/' that the folder was given with.
        std::string file = p;
        while (file.size() > 1 && file.back() == '/') file.pop_back();
        return formatText("File exists with name of directory:'%s'.", file);
    }
    case kDirReadOnly: return formatText("Directory:'%s', is read only.", p);
    case kDirMissing: return formatText("Directory:'%s', does not exist.", p);
    case kDirCannotCreate: return formatText("Unable to create directory:'%s'.", p);
    case kDirOnServer:
        return formatText("Directory:'%s', is on a file server; ", p) +
               "files can only be extracted to a local folder.";
    default: return {};
    }
}

int EnsureDirectory(const std::string& p, bool showMessages, int mode, UiPrompts* prompts) {
    // An empty path is accepted without any check.
    if (p.empty()) return 0;
    auto fail = [&](int result, BoxIcon icon) {
        if (showMessages && prompts != nullptr) {
            prompts->Message(EnsureDirectoryMessage(result, p), icon);
        }
        return result;
    };
    // The server check comes before any stat, so no local folder of that name is examined or made.
    if (namesAServer(p)) return fail(kDirOnServer, BoxIcon::Warning);
    // A trailing '/' is no part of the name: with it, a file of that name would only
    // give "not a directory" and look like a folder that cannot be made.
    std::string named = p;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    bool exists = false;
    if (isFolder(named, &exists)) {
        return isReadOnlyFolder(named) ? fail(kDirReadOnly, BoxIcon::Information) : 0;
    }
    if (exists) return fail(kDirIsFile, BoxIcon::Warning);
    if (mode == 0) return fail(kDirMissing, BoxIcon::Information);
    if (mode == 2) {
        const std::string question =
            formatText("Directory:'%s', does not exist.\n", p) + "Do you want to create it?";
        // Without prompts there is no one to ask, so mode 2 returns kDirDeclined and shows no
        // message.
        if (prompts == nullptr || !prompts->AskYesNo(question)) return kDirDeclined;
    }

    // Levels, outermost first: every prefix that ends before a '/', then the whole path.
    // The root "/" of an absolute path is never created.
    std::string whole = p;
    if (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    std::vector<std::string> levels;
    for (std::size_t at = whole.find('/', 1); at != std::string::npos;
         at = whole.find('/', at + 1)) {
        // The search starts at index 1, so the root of an absolute path is never a level, and a
        // '/' right after another adds nothing. For example, "/x//y/" gives "/x" and then "/x//y".
        if (whole[at - 1] != '/') levels.push_back(whole.substr(0, at));
    }
    levels.push_back(whole);

    std::size_t first = 0;
    while (first < levels.size() && isFolder(levels[first], &exists)) ++first;
    std::vector<std::string> created;
    for (std::size_t i = first; i < levels.size(); ++i) {
        if (::mkdir(levels[i].c_str(), 0777) != 0) {
            // Undoing in reverse removes children before their parents, and only folders made by
            // this call are removed.
            for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
            return fail(kDirCannotCreate, BoxIcon::Warning);
        }
        created.push_back(levels[i]);
    }
    return 0;
}

int FindFirstPathSeparator(const std::string& s, int start) {
    if (start < 0) return -1;
    const std::size_t at = s.find('/', std::size_t(start));
    return at == std::string::npos ? -1 : int(at);
}

int FindLastPathSeparator(const std::string& s, int start) {
    if (s.empty()) return -1;
    // A negative start searches from the last character.
    const std::size_t from = start < 0 ? std::string::npos : std::size_t(start);
    const std::size_t at = s.rfind('/', from);
    return at == std::string::npos ? -1 : int(at);
}

bool WildcardMatch(const char* pattern, const char* name) {
    while (*pattern != '\0') {
        if (*pattern == '*') {
            ++pattern;
            // '*' tries every split within the current name part, stopping at '.'. If none of them
            // matches, the name skips to its next '.' and matching goes on. For example, "*.DAT"
            // against "orders.dat" fails each try, then skips to ".dat" and matches it.
            for (const char* n = name; *n != '\0' && *n != '.'; ++n) {
                if (WildcardMatch(pattern, n)) return true;
            }
            while (*name != '\0' && *name != '.') ++name;
            continue;
        }
        if (*pattern == '?') {
            if (*name == '\0' || *name == '.') return false;
        } else if (std::toupper((unsigned char)*pattern) != std::toupper((unsigned char)*name)) {
            return false;
        }
        ++pattern;
        ++name;
    }
    // A match also needs every character of the name to be used.
    return *name == '\0';
}
