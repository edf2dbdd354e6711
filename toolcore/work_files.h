// The work files that the tools keep beside the files they replace, named so that their
// owner can be told:
//   ".vexlo-<pid>-XXXXXX"       a section vexlo is restoring (XXXXXX made unique)
//   ".sulmap<pid>[-<n>].zor"    the packed copy of a data file
//   ".dranit-<pid>-XXXXXX"      the new archive dranit is writing
// A run that is killed leaves its work file behind; the next run that works in that
// folder removes those whose owner has ended. Work files are never data files.
#pragma once

#include <string>

// The name of a new extraction work file in folder, for mkstemp (ends in "XXXXXX").
std::string extractWorkTemplate(const std::string& folder);
// The name of dranit's new archive in folder, for mkstemp (ends in "XXXXXX").
std::string archiveWorkTemplate(const std::string& folder);
// The name of the packed copy of a file in folder (with "-<attempt>" when attempt > 0).
std::string packWorkName(const std::string& folder, int attempt);
// The process id that owns the work file of this base name, or 0 when the name is not
// a work file's.
int workFileOwner(const std::string& name);
// Removes the work files in folder (empty: the current folder) whose owning process
// has ended. The number removed.
int removeDeadWorkFiles(const std::string& folder);
