// The trace facility of the data-access library.
//
// A trace line carries a code: area * 16 + level (a negative code is forced). It is kept
// only when the level is at most the area's entry of the process-wide level table, and
// is collected in a per-thread buffer that goes to a ".TRC" file once a file is wanted.
// All levels start at 0 and no program of the system starts the trace, so by default
// every line is dropped. A host (or a test) drives it through the level table and the
// thread settings below.
#pragma once

#include <atomic>
#include <cstdarg>

constexpr int TRACE_AREAS = 22;
// The area of the socket layer and its secure layer (codes 80 to 89).
constexpr int TRACE_AREA_SOCKETS = 5;

struct TraceLevels {
  std::atomic<int> level[TRACE_AREAS];  // per area; -1 in every area: trace off
  std::atomic<int> stampEveryN;  // above 1: a timestamp line before every N-th line
  std::atomic<int> stampMode;    // 0 none, 2 ms since system start, else the local clock
  std::atomic<int> sharedBusy;   // re-entry flag while the file is shared by the threads
};
extern TraceLevels traceLevels;

// Per-thread settings a host makes before starting the trace of a thread.
//   name: the trace file ("" or ending in one of "/\:[];<>^": one file per thread named
//         after the thread id; otherwise one file shared by the threads);
//   bufSize: buffer size once the file is open (0: every line is written at once);
//   echo: every flushed text is also handed to dbgMessage.
void tr_setThreadFile(const char* name, int bufSize, int wanted, int echo);

int tr_printf(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tr_vprintf(int code, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Traces a dump of the bytes with code 0: character mode for mode 1 ('~' marks) and modes
// of 32 and above, hexadecimal for mode 0, octal otherwise. Lines of at most 32 bytes.
void tr_hexDump(const void* bytes, int length, int mode);
// 0: start in memory; positive: open the file; negative: reopen it. 1 when done.
int tr_init(int mode);
void tr_flush(int flushStream);
// Writes the current timestamp (ending in a blank) into `out` (room for 32); its length.
int tr_timestamp(char* out);
int tr_isBusy();
void tr_setBusy(int busy);
// The thread id in lower-case hexadecimal.
const char* tr_defaultName();
// Routes a debug message to the debugger output, the trace, the event log or an alert.
void dbgMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
