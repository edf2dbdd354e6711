// The bus log and event-log reports of the runtime support.
//
// The bus log is "zvbus.log" in the temporary folder. It is written only when it already
// exists: a user switches it on by creating an empty file of that name and off by
// deleting it. Each thread opens it once, on its first write, through a handle of its
// own, and starts every buffer it writes with its prefix (the thread id and ": "). The
// file is opened only when it is a regular file owned by this user and not a symbolic
// link; anything else counts as absent, so no other user can read what we log or make
// us append to another file.
//
// Event reports go to the event log under the source "Zor32Srv", filtered per thread by
// the report level (setting ZVEventReportLevel of section "Zorvik Bus", default 2).
#pragma once

#include <string>

// 0 only when this thread tried the log and it is not open; 1 before the first try and
// while the log is open.
int logEnabled();
// Opens the thread's log: `path` when given and not empty (no prefix), else the bus log.
void logOpen(const char* path);
// Appends text (length -1: NUL-terminated) to the thread's log, opening it on first use.
// Lines end in CR LF; each buffer of at most 256 bytes is one write. 1 when written.
int logWrite(const char* text, int length);
// Writes a dump of the bytes: character mode for mode 1 ('~' marks) and modes of 32 and
// above (the mode is the mark), hexadecimal otherwise. Lines of at most 32 bytes.
int logHexDump(const void* bytes, int length, int mode);
// Closes the thread's log and forgets it, so the next write tries again.
void logClose();
// Opens a log file for appending as the bus log is opened: never through a symbolic link,
// and only when it is a regular file owned by this user (a FIFO planted there is not
// waited on). With `create` a missing file is made, readable by its owner only. The
// descriptor, or -1.
int openLogFile(const std::string& name, bool create);

// Event kinds of eventLogReport.
enum { EVENT_KIND_ERROR = 1, EVENT_KIND_WARNING = 2, EVENT_KIND_INFORMATION = 3,
       EVENT_KIND_SUCCESS = 4 };
// Event id of the socket layer's failure reports ("Error Message: %1").
constexpr unsigned ZV_EVENT_ERROR_MESSAGE = 0xC0000001u;

// Reads the thread's report level (once per thread).
void getEventReportLevel();
// Reports one event with `count` texts (at most ten are kept) when `kind` passes the
// thread's report level.
void eventLogReport(int kind, unsigned eventId, int count, ...);
