// The work files that the tools keep beside the files they replace, named so that their
// owner can be told:
//   ".vexlo-<pid>-XXXXXX"       a section vexlo is restoring (XXXXXX made unique)
//   ".sulmap<pid>-XXXXXX.zor"   the packed copy of a data file
//   ".dranit-<pid>-XXXXXX"      the new archive dranit is writing
//   ".qelmar-<pid>-XXXXXX"      a new file the Btrieve stand-in builds beside the file it
//                               makes or carries over into its store
// An extraction's work file and the stand-in's may have companions that go only with
// them: the stand-in's earlier journal ("<name>.zqj") and a store's logs (kWorkFileLogs).
// Its owner marks a work file as in use for the file's whole life (platform::markOwner,
// through a descriptor it keeps open until the file is renamed or removed). A run that is
// killed leaves its work file behind; the next run that works in that folder removes
// those whose owner has ended: a regular file of this user, of exactly such a name, that
// nobody holds a lock on and whose process is not running, and then the companions of
// those gone, on the same proofs. Links, pipes, folders, files of other users and files
// that merely look like work files stay.
#pragma once

#include <string>

// What a store keeps beside a file it changes, named after it: SQLite's log and its index
// ("-wal", "-shm") and its rollback journal ("-journal"), as the Btrieve stand-in's files
// have. Those of a work file are its own and go with it.
inline constexpr const char* kWorkFileLogs[] = {"-wal", "-shm", "-journal"};

// The name of a new extraction work file in folder, for mkstemp (ends in "XXXXXX").
std::string extractWorkTemplate(const std::string& folder);
// The name of dranit's new archive in folder, for mkstemp (ends in "XXXXXX").
std::string archiveWorkTemplate(const std::string& folder);
// The name of the packed copy of a file in folder, for mkstemps (kPackWorkSuffix after
// the "XXXXXX").
std::string packWorkTemplate(const std::string& folder);
inline constexpr int kPackWorkSuffix = 4;  // ".zor"
// Creates the work file `name` (a template above; suffixLength bytes follow its XXXXXX)
// exclusively, never through a link, and marks it as this run's. The descriptor (open
// for reading and writing, close-on-exec) keeps the mark: close it only once the file has
// been renamed or removed. -1 with errno set when it could not be made.
int createWorkFile(std::string& name, int suffixLength = 0);
// Marks the work file `path` that a driver made in the place taken for it as this run's.
// The descriptor, or -1 when the path is no longer a regular file of this run's.
int markWorkFile(const std::string& path);
// Whether the work file open at fd is still the file at path (not removed, nor replaced
// by another program meanwhile).
bool workFileStillNamed(int fd, const std::string& path);
// The process id that owns the work file of this base name, or 0 when the name is not
// one the tools make.
int workFileOwner(const std::string& name);
// Removes the work files in folder (empty: the current folder) whose owning process
// has ended. The number removed.
int removeDeadWorkFiles(const std::string& folder);
