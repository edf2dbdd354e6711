// Export of a database file into a section of the portable sequential file, and import of
// a section into a database file.
//
// Export appends one attached database file, over an optional key range, as one section;
// import restores one section into a database file (created when absent) or, in delete
// mode, deletes the section's records from it. Both report progress through
// ToolProgressHook, which every program that links them supplies under that name, and both
// stop when another thread sets the cancel bit in the caller's ToolOptions.
//
// Key lengths: export takes the length of the first part of key 0, import the sum of the
// parts of key 0 (the same for keys of one part).
//
// An export that fails or is cancelled leaves a readable archive that holds whole sections
// only: a cancel finishes the section with the records written so far; a read that fails
// (the database file's records could not all be read) or a failed write to the archive
// drops the section, cutting the file back to where the section began.
#pragma once

#include <atomic>
#include <cstdint>

#include "toolcore/db_file.h"
#include "toolcore/seq_file.h"

// ToolOptions::flags
inline constexpr std::int32_t kToolKeepCase = 0x0001;    // import keeps the name's case
inline constexpr std::int32_t kToolDeleteMode = 0x0002;  // import deletes the records
inline constexpr std::int32_t kToolProgress = 0x0004;    // call the progress hook
inline constexpr std::int32_t kToolCancel = 0x8000;      // set by another thread to stop

// Results of the tool core besides 0, counts and -1 (see also seq_file.h).
inline constexpr int kToolCancelled = 1002;

// The head of the caller's own record (the progress hook may reach the rest of it).
struct ToolOptions {
    std::atomic<std::int32_t> flags{0};  // set with fetch_or from any thread
    std::int32_t progressInterval = 1;   // records between progress calls; at least 1
};

// Supplied by each program that links export or import: event 1 is progress, with the
// caller's options, the record count so far and the current key as printable text (every
// byte of it, see printableText). Its result is not used.
int ToolProgressHook(int event, ToolOptions* options, std::int32_t count, const char* keyText);

// What became of the section an export began; callers list a section only when Kept.
enum class SectionFate {
    Untouched,  // nothing was written: the archive is as it was (keys refused, say)
    Kept,       // the section is in the archive: complete, or cut short by a cancel
    Dropped,    // the section was begun and cut back out again; the archive is as it was
    Damaged,    // the section could not be cut back out: the archive cannot be trusted
};

// Appends d (attached, with startKey/endKey set or null) to f, whose layout (format) is
// set. Fills h. Records are carried whole: one longer than the maximum the driver reported
// raises the header's maximum to its length. 0, kToolCancelled or -1 (message queued). f
// is left at offset 0. `fate` (may be null) receives what became of the section.
[[nodiscard]] int exportFile(SeqFile& f, DbFile& d, ToolOptions& o, SeqHeader& h,
               SectionFate* fate = nullptr);

// Restores the section at h.offset (negative: the current position) into d (bound to a
// connected entry, prefix set, not attached). The data file is named after the section
// (lower-cased unless kToolKeepCase); a fileName given is used instead, as it is, for the
// file while the messages still name the section. A record longer than the section's
// maximum fails the section. The number of records
// written or deleted, or -1 (message queued). Refills h, sets f.lastError, and leaves d
// closed.
[[nodiscard]] int importFile(SeqFile& f, SeqHeader& h, ToolOptions& o, DbFile& d,
               const char* fileName = nullptr);

// Whether a section name may be used as a file name: a plain base name, not empty, not
// "." or "..", without a folder separator, server prefix or other separator.
bool isPlainSectionName(const char* name);
