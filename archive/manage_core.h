// The Manage dialog's work without windows: the ISAM files of the managed folder, pack,
// and starting the checker.
//
// Pack replaces a data file by a fresh copy of its records, which drops the free space
// of the old file. The source is held exclusively (no other handle or process can open
// it) from before the first read until the copy has taken its name; the copy is written
// beside it under a name nobody else uses, flushed, and renamed over it in one step. A
// failure or a kill at any step before the rename leaves the source as it was; after
// the rename the path holds the whole copy.
//
// The checker "quorbe" is an outside program. It is looked up in the program's own
// folder, else on PATH (absolute entries only), and started with the selected names as
// its arguments, exactly as they are (no shell), in the managed folder, not waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class StatusSink;
class UiPrompts;

// --- the file list -------------------------------------------------------------------

// One row of the file list: the name, the three cell texts (name, "%d KB", modified
// time) and the sort key "name\t%07d\tYYYYMMDDhhmmss" (kilobytes, local time).
struct ManagedFileRow {
    std::string name;
    std::string cells[3];
    std::string sortKey;
};

ManagedFileRow managedFileRow(const std::string& name, std::int64_t size, std::time_t modified);
// The rows of a folder: one per regular file (or link to one) and per text ".zor",
// ".zrx", ".jbx", ".vpx" (in this order) that occurs in its name, case-sensitive;
// entries in name order. Work files (a pack's copy, a section being extracted), and
// folders, FIFOs and devices, are not listed.
std::vector<ManagedFileRow> listManagedFiles(const std::string& folder);

// "ZORISAM Error occurred for file %s Error : %s" with the engine's text of its current
// error number ("(null)" when it has none).
std::string engineErrorText(const std::string& name);

// The engine serves a thread that attached itself. Attaches the calling thread the first
// time it is called and detaches it, on that same thread, when the program ends; later
// calls do nothing. Called on the user-interface thread, where pack runs.
void attachEngineOnce();

// --- pack ----------------------------------------------------------------------------

// Points a test can stop at, to fail or kill the pack there.
enum class PackStep { Opened, Copying, Copied, Replaced };

class CPackRun {
public:
    CPackRun(UiPrompts& prompts, StatusSink& status) : m_prompts(prompts), m_status(status) {}

    int m_nFileCount = 0;   // records copied of the file being packed
    int m_nTotalCount = 0;  // records copied by the current Pack command

    // Packs each name of folder in turn; a failing file does not stop the others.
    void Pack(const std::string& folder, const std::vector<std::string>& names);
    // Packs one file; true when the packed copy took its place. Every failure shows a
    // box and leaves the file whole.
    bool PackFile(const std::string& path);

    // Tests: called at each step (Copying after every record); false fails the pack
    // there as if the engine had failed.
    std::function<bool(PackStep)> m_stepHook;

private:
    bool Step(PackStep step) { return !m_stepHook || m_stepHook(step); }
    void ShowEngineError(const std::string& name);

    UiPrompts& m_prompts;
    StatusSink& m_status;
};

// The name of the packed copy of path, for mkstemps: ".sulmap<pid>-XXXXXX.zor" in the
// file's own folder. A pack removes the copies that killed packs left in that folder
// first.
std::string packCopyTemplate(const std::string& path);

// --- the checker ---------------------------------------------------------------------

// Starts a program with an argument vector in a working folder without waiting for it.
class Launcher {
public:
    virtual ~Launcher() = default;
    // True when the program started; else *error holds the system's error number.
    virtual bool Start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& folder, int* error) = 0;
};

// fork and exec, no shell: the program runs detached (its parent is not this process),
// so it is never waited for and leaves no zombie; a failed exec is reported.
class SpawnLauncher : public Launcher {
public:
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& folder, int* error) override;
};

// The running program's folder, ending with '/'. Tests may set another.
std::string GetExeFolder();
void setExeFolder(const std::string& folder);  // empty: the running program's again

// The checker's path: the program folder's "quorbe" when it is a file that can be read,
// else the first executable "quorbe" of an absolute PATH entry; empty when none.
std::string findChecker();

// The names split into the checker's runs: a run ends when its text form (each name
// and a blank, a name with a blank in double quotes) grows beyond 2000 characters.
std::vector<std::vector<std::string>> checkerBatches(const std::vector<std::string>& names);

// Starts the checker once per batch in folder; boxes for a missing checker or one that
// cannot start.
void CheckSelected(const std::vector<std::string>& names, const std::string& folder,
                   UiPrompts& prompts, Launcher& launcher);
