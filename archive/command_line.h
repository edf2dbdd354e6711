// The archive utility's command line: an archive to open, or a batch extraction
// (-e archive -f type [-t folder[/pattern]] [-d] [-r]); and the small routines the batch
// run needs: target-folder checks and creation, path-separator searches and the
// section-name wildcard match.
//
// Grammar: an argument that begins with '-' is a switch, its next character the letter
// ('/' begins a path, never a switch). A value follows its letter directly (-ea.out),
// after ':' or '=' (-e:a.out, -f=Btrieve), or as the next argument when the letter ends
// its argument. 'r' and unknown letters leave a waiting switch waiting. A switch whose
// value never comes is dropped. The first plain argument that no switch takes is the
// archive to open.
#pragma once

#include <cstdint>
#include <string>

class UiPrompts;

// The type names of the file service drivers the utility offers.
inline constexpr const char* kFileTypeZorIsam = "ZOR-ISAM";
inline constexpr const char* kFileTypeBtrieve = "Btrieve";

class CVexloCommandLineInfo {
public:
    enum ShellCommand { FileNew, FileOpen };

    ShellCommand m_nShellCommand = FileNew;
    std::string m_strFileName;      // the archive to open (the plain argument or -e)

    bool l = false;
    std::string archive;            // -e: an existing regular file, else empty
    std::string targetFolder;       // -t folder, ending with '/' unless empty
    std::string pattern;            // -t file-name pattern; empty for every section
    std::int32_t fileType = -1;     // -1 none, 0 ZOR-ISAM, 1 Btrieve
    std::int32_t pendingSwitch = -1;  // 0 d, 1 e, 2 f, 3 k, 4 l, 5 t, 6 v
    bool k = false;
    bool verbose = true;
    bool deleteRecords = false;
    bool recordProgress = false;
    // A -t folder that EnsureDirectory refused: its text and EnsureDirectory's result.
    // The batch run then fails instead of extracting into the current folder.
    std::string refusedTarget;
    int targetResult = 0;
    // What -e and -f were given, also when refused: a batch extraction was asked for.
    std::string requestedArchive;
    bool archiveGiven = false;
    std::string requestedFileType;
    bool fileTypeGiven = false;

    // Parses argv[1..argc-1].
    void Parse(int argc, const char* const* argv);
    // One argument: text without its '-' for a switch.
    void ParseParam(const char* text, bool isSwitch, bool isLast);
    int ParseSwitch(const char* text);
    int ParseSwitchValue(const char* text);
    static bool ParseBool(const char* text);
    std::int32_t SetFileType(const char* text);
    int SetArchivePath(const char* text);
    int SetTargetPath(const char* text);
    bool IsBatchMode() const { return fileType != -1 && !archive.empty(); }
    // Why a batch extraction that -e asked for cannot run ("Error opening a.seq; No such
    // file or directory.", "No driver for file type X."); empty when -e was not given or
    // the run is in batch mode.
    std::string BatchProblem() const;
    // The driver name of fileType ("ZOR-ISAM" or "Btrieve"); empty for -1.
    const char* FileTypeName() const;
};

// Results of EnsureDirectory.
inline constexpr int kDirIsFile = -1;
inline constexpr int kDirReadOnly = -2;
inline constexpr int kDirMissing = -3;
inline constexpr int kDirDeclined = -4;
inline constexpr int kDirCannotCreate = -5;
// A folder on a file server: a data file there cannot be replaced in one step, so the
// tools never extract there (nor make a local folder of that name).
inline constexpr int kDirOnServer = -6;

// Checks folder p and, in mode 1 (create) or 2 (ask, then create), creates it level by
// level; what this call created is removed again when a level fails. Messages and the
// question go to prompts (null: no messages, and mode 2 counts as declined).
int EnsureDirectory(const std::string& p, bool showMessages, int mode, UiPrompts* prompts);
// The message EnsureDirectory shows for a result; empty for 0 and -4.
std::string EnsureDirectoryMessage(int result, const std::string& p);
// Whether an existing folder cannot be written: no write bit at all, or no write access.
bool isReadOnlyFolder(const std::string& p);

// The first '/' at or after start; -1 when start is negative or there is none.
int FindFirstPathSeparator(const std::string& s, int start);
// The last '/' at or before start (-1: from the last character); -1 when there is none.
int FindLastPathSeparator(const std::string& s, int start);

// '*' any run without '.', '?' one character other than '.', case ignored.
bool WildcardMatch(const char* pattern, const char* name);
