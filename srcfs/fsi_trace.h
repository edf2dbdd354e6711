// The trace of the file service interface: the per-thread log "fsitrace.log".
//
// The setting FSITRACE switches four classes on by the words it contains (case-sensitive):
// ERROR, DEBUG, ALLOC and NETWORK. With any class on, the first request after fsiInit opens
// the log in the current folder for appending; FS_QUIT writes the allocation balance and
// closes it. Each line is written whole with one write, so the lines of several threads
// interleave only by whole lines. Every writer tests its class before building a line.
#pragma once

#include <cstdint>

#include "srcfs/fs_types.h"
#include "srcfs/fsi_state.h"

enum class FsTraceClass { Error = 0, Debug = 1, Alloc = 2, Network = 3 };

// Inline: every request asks it several times, mostly with every class off.
inline bool traceOn(FsTraceClass cls) {
    return fsiThread().trace.classes[static_cast<int>(cls)] != 0;
}

// Level tags, first on a line: "%s %-15.15s: " with the tag and the writing function.
inline constexpr const char kTraceDebugTag[] = "... DEBUG   ...";
inline constexpr const char kTraceAllocTag[] = "... ALLOC   ...";
inline constexpr const char kTraceErrorTag[] = "*** ERROR   ***";
inline constexpr const char kTraceWarningTag[] = "*** WARNING ***";

// Writes one formatted line to the log (nothing while it is closed).
void traceWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hexadecimal dump lines, 16 bytes a line.
void traceHexDump(const void* bytes, int length);

// Renderers; each text lives in the thread's buffer until the same renderer runs again.
const char* fileTypeName(unsigned fileType);
const char* attachModeName(unsigned bits);
const char* recordModeName(unsigned mode);
const char* keyToText(const char* key, unsigned length);
