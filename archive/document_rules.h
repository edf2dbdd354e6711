// The document rules that need no window: opening, checking and creating archives, and
// when Add and Extract are enabled.
#pragma once

#include <string>

#include "archive/seq_archive.h"

// Removes every queued tool-core message.
void discardMessages();

// What an archive is opened for: Writing when sections may be added (the window), Reading
// when it is only listed and extracted (a batch extraction).
enum class ArchiveUse { Writing, Reading };
// Opens path "r+b" and locks it for writing, opening it again when another program put
// another file at the path meanwhile; else (it cannot be written, another program has it
// locked, or its file system keeps no locks) "rb" with the read-only bit (discarding what
// the failed attempt queued). For Reading, "rb" with the read-only bit at once, and no
// lock. 1 opened, 0 failed: a path that was replaced at each of a few opens is refused
// with the reason queued.
[[nodiscard]] int openArchiveFile(SeqArchive& a, const std::string& path,
                                  ArchiveUse use = ArchiveUse::Writing);
// Whether path can be opened as an archive at all: empty when it is a regular file that
// can be read, else the reason ("No such file or directory", "Not a regular file", ...).
// A FIFO or a device is never opened, so nothing waits on it.
std::string archiveFileProblem(const std::string& path);
// The Open dialog's check: empty when path is an archive, else the message to show
// ("Unable to open archive!", "File is not a Zorvik archive file!").
std::string checkArchiveFile(const std::string& path);
// After the table-of-contents reading ended with result r: an archive that could not be
// read through is not written to (Add disabled), unless the file is empty, it merely
// ends in a section that a writer never finished (an Add cuts that off first), or every
// section was read and only bytes after the final terminator were noted (an Add decides
// on them from the file as it is then).
void afterTocRead(SeqArchive& a, int r);
bool canAddFiles(const SeqArchive& a);
bool canExtractFiles(const SeqArchive& a);
// Whether path names the file the archive has open for writing.
bool isOpenForWriting(const SeqArchive& a, const std::string& path);

class UiPrompts;
// The New dialog's acceptance of path: creates it empty, or, when it exists, empties it
// once the user confirmed "<path> already exists. Overwrite?". 1 accepted, 0 the dialog
// stays open (declined, or the file cannot be made).
[[nodiscard]] int createNewArchiveFile(const std::string& path, UiPrompts& prompts);
