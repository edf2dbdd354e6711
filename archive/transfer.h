// Add Files and Extract Files without windows: the two workers, the choice of sections
// for a batch extraction, the target-folder check of the Extract dialog, and the bar's
// range for a section.
//
// Extraction never leaves a data file half-written: each section is restored into a
// private folder inside the target folder (a copy of the existing data file first, when
// there is one) and moved over the data file only when the whole section went through.
// A failed or cancelled section leaves the data file as it was.
#pragma once

#include <string>
#include <vector>

#include "archive/worker_job.h"

class CVexloCommandLineInfo;
class UiPrompts;

// Worker: appends one section per job.files path to job.archive (key range beginKey..
// endKey, file type fileTypeName).
int AddThread(COperationJob& job);
// Worker: restores job.tocEntries into job.targetFolder as fileTypeName files; delete
// mode when flags has kToolDeleteMode.
int ExtractThread(COperationJob& job);

// The bar's range and the progress interval for a section of n records.
struct SectionRange {
    std::int32_t range;
    std::int32_t interval;
};
SectionRange sectionRange(std::int32_t n);

// The rows a batch extraction chooses: every row for an empty pattern, else the rows
// whose name (with ".zor" added when it holds no '.') matches the pattern.
std::vector<int> chooseSections(const std::vector<std::string>& names, const std::string& pattern);

// Sets job up for the batch extraction the command line asks for: the worker, the
// archive, the sections the pattern chooses (in archive order), the target folder, the
// file type, delete mode and -r. No section chosen leaves job.tocEntries empty.
void setupBatchExtract(COperationJob& job, SeqArchive& archive, const CVexloCommandLineInfo& info);

// Whether a selection of files fits the Add dialog's name list: MaxAddFiles x 16 above
// 260 gives room for 5120 bytes, else 500 (the folder, then each name, each ended by a
// NUL, and a final NUL).
bool selectionFits(int maxAddFiles, const std::vector<std::string>& paths);

// The Extract dialog's check of its target folder (a trailing '/' is ignored):
//   1  an existing folder that can be written: the dialog may close;
//   0  the dialog stays open: a file of that name, a read-only folder, a missing folder
//      the user did not want created or that could not be made (each with its box), or
//      a folder just created (*created set), which the user confirms once more.
[[nodiscard]] int validateTargetFolder(const std::string& text, UiPrompts& prompts, bool* created);
