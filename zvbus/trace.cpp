// Trace facility; see trace.h.
//
// Each thread collects its lines in a buffer: first a 512-byte inline buffer (started in
// memory by tr_init(0), contents discarded until a file is open), then, once the file is
// open, a buffer of the host's size. Text is always formatted into a sized string first
// and copied into the buffer in pieces, so no line can overrun it and none is cut.
#include "zvbus/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "zvbus/buslog.h"
#include "zvbus/config.h"
#include "zvbus/dump.h"
#include "zvbus/glue.h"
#include "zvbus/threadglob.h"

// Zero-initialised, so every area starts at level 0, stampMode 0 (no timestamps), stampEveryN 0
// and sharedBusy 0.
TraceLevels traceLevels{};

namespace {

// Size of the inline buffer, and also the headroom tr_vprintf wants free before each line and the
// smallest file buffer tr_init allocates.
constexpr int kInline = 512;
// Set by a host that runs as a service: debug messages then go to the event log.
bool g_runsAsService = false;
// If the file name ends in one of these characters, tr_init appends the thread id, which gives one
// file per thread.
const char kPerThreadEnds[] = "/\\:[];<>^";

// Per-thread trace state. `buffer` points into inlineBuffer or fileBuffer, never to memory of its
// own. `bufSize` is the flush threshold and may differ from `capacity`. `wanted` keeps tr_flush
// trying to open the file. `atLineStart` decides whether a stamp or thread-id prefix is added.
struct traceThreadRecord {
  int wanted = 0;
  FILE* file = nullptr;
  int bufSize = 0;
  int atLineStart = 0;
  char* buffer = nullptr;
  int capacity = 0;  // bytes behind `buffer`
  int used = 0;
  int echo = 0;
  int sharedFile = 0;
  int busy = 0;
  std::string fileName;
  char inlineBuffer[kInline] = {};
  char defaultName[64] = {};
  int wantedBufSize = 0;
  int stampCountdown = 0;
  int useDebugger = 0;
  int dbwinCheckPending = 0;
  std::unique_ptr<char[]> fileBuffer;
};

// Registered as the release for the trace slot, so pending buffered text reaches the file before
// it is closed when a thread ends.
void releaseTrace(void* p) {
  auto* rec = static_cast<traceThreadRecord*>(p);
  if (rec->file) {
    if (rec->used > 0) std::fwrite(rec->buffer, 1, static_cast<size_t>(rec->used), rec->file);
    std::fclose(rec->file);
  }
  delete rec;
}

// A static object whose constructor registers the release during static initialisation, before any
// thread can trace.
struct SlotRelease {
  SlotRelease() { thSetSlotRelease(TH_SLOT_TRACE, releaseTrace); }
} g_slotRelease;

// Creates the record on first use. If the slot refuses it, the record is deleted and null is
// returned, so every caller must check.
traceThreadRecord* record() {
  auto* rec = static_cast<traceThreadRecord*>(thGetThreadLocals(TH_SLOT_TRACE));
  if (!rec) {
    rec = new traceThreadRecord;
    if (!thSetThreadLocals(TH_SLOT_TRACE, rec)) {
      delete rec;
      return nullptr;
    }
  }
  return rec;
}

void allLevels(int value) {
  for (auto& l : traceLevels.level) l.store(value);
}

// vsnprintf consumes a va_list, so the first attempt uses a copy. For example, a 300-character
// result returns n=300, so a 301-byte string is formatted from the original args and resized to
// 300. A negative n gives an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string localStamp() {
  char out[32];
  tr_timestamp(out);
  return out;
}

// Copies text into the thread's buffer, flushing whenever it is full. Returns false when
// the buffer cannot take more (no buffer, or a flush that could not empty it).
bool appendToBuffer(traceThreadRecord*& rec, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    if (!rec->buffer) return false;
    // The flush may reopen the file or swap buffers, so the record pointer is fetched again before
    // continuing.
    if (rec->used >= rec->capacity) {
      tr_flush(0);
      rec = record();
      if (!rec || !rec->buffer || rec->used >= rec->capacity) return false;
    }
    size_t room = static_cast<size_t>(rec->capacity - rec->used);
    size_t n = text.size() - done < room ? text.size() - done : room;
    std::memcpy(rec->buffer + rec->used, text.data() + done, n);
    rec->used += static_cast<int>(n);
    done += n;
  }
  return true;
}

// Opens (or creates) the trace file for appending as the bus log is opened.
FILE* openAppendOnly(const std::string& name) {
  // If fdopen fails, the descriptor is closed so it does not leak.
  const int fd = openLogFile(name, true);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

bool openTraceFile(traceThreadRecord* rec) {
  rec->file = openAppendOnly(rec->fileName);
  if (!rec->file) {
    // A failed open sets every area to -1, which turns the trace off process-wide, not just for
    // this thread.
    allLevels(-1);
    return false;
  }
  return true;
}

}  // namespace

void tr_setThreadFile(const char* name, int bufSize, int wanted, int echo) {
  traceThreadRecord* rec = record();
  if (!rec) return;
  rec->fileName = name ? name : "";
  rec->bufSize = bufSize;
  rec->wanted = wanted;
  rec->echo = echo;
}

int tr_isBusy() {
  auto* rec = static_cast<traceThreadRecord*>(thGetThreadLocals(TH_SLOT_TRACE));
  // Threads sharing one file share one busy flag, so a line from any of them blocks re-entry in
  // all of them.
  if (rec && rec->sharedFile) return traceLevels.sharedBusy.load();
  return rec ? rec->busy : 0;
}

void tr_setBusy(int busy) {
  auto* rec = static_cast<traceThreadRecord*>(thGetThreadLocals(TH_SLOT_TRACE));
  if (rec && rec->sharedFile) traceLevels.sharedBusy.store(busy);
  else if (rec) rec->busy = busy;
}

const char* tr_defaultName() {
  traceThreadRecord* rec = record();
  static thread_local char fallback[64];
  char* out = rec ? rec->defaultName : fallback;
  // Rewritten on every call. The pointer stays valid for the calling thread, either in its record
  // or in a thread-local fallback.
  std::snprintf(out, 64, "%lx", static_cast<unsigned long>(zvThreadId()));
  return out;
}

int tr_timestamp(char* out) {
  struct timespec ts{};
  if (traceLevels.stampMode.load() == 2) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Masked to 31 bits, so the millisecond count wraps after about 24.8 days. For example, 12345
    // ms prints "12.345 ".
    long long ms = (static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) &
                   0x7FFFFFFF;
    return std::snprintf(out, 32, "%lld.%03lld ", ms / 1000, ms % 1000);
  }
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t{};
  localtime_r(&ts.tv_sec, &t);
  // Local time as HHMMSS.mmm, for example "142305.007 ".
  return std::snprintf(out, 32, "%02d%02d%02d.%03ld ", t.tm_hour, t.tm_min, t.tm_sec,
                       ts.tv_nsec / 1000000);
}

int tr_printf(int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = tr_vprintf(code, format, ap);
  va_end(ap);
  return n;
}

int tr_vprintf(int code, const char* format, va_list args) {
  // errno is restored on every return, so tracing never disturbs the caller's errno.
  int saved = errno;
  traceThreadRecord* rec = record();
  if (!rec) return 0;
  const bool forced = code < 0 && rec->buffer;
  // A negative code is forced only once tr_init(0) has given the thread a buffer. Otherwise code
  // 83 means area 5, level 3, and is kept only if level[5] >= 3 and the thread is not already
  // busy.
  if (!forced) {
    // Areas outside the level table are refused, never looked up.
    if (code < 0 || code / 16 >= TRACE_AREAS || tr_isBusy() ||
        code % 16 > traceLevels.level[code / 16].load()) {
      errno = saved;
      return 0;
    }
  }
  // Forced lines may run while busy, so the previous busy state is restored on exit rather than
  // cleared.
  const int wasBusy = tr_isBusy();
  tr_setBusy(1);
  auto finish = [&](int n) {
    tr_setBusy(wasBusy);
    errno = saved;
    return n;
  };
  // Keeps kInline bytes of room. With the 512-byte inline buffer, any pending text triggers a
  // flush, which may open the file through tr_init(1).
  if (rec->used + kInline > rec->bufSize) {
    tr_flush(0);
    rec = record();
    if (!rec || !rec->buffer) return finish(0);
  }

  std::string prefix;
  // With stampEveryN above 1, the countdown makes the stamp its own line (its blank becomes '\n')
  // before every N-th line, and each line is indented by a blank. Otherwise every line starts with
  // the stamp.
  if (traceLevels.stampMode.load() != 0 && rec->atLineStart) {
    const int everyN = traceLevels.stampEveryN.load();
    if (everyN > 1) {
      if (--rec->stampCountdown <= 0) {
        prefix = localStamp();
        prefix.back() = '\n';
        rec->stampCountdown = everyN;
      }
      prefix += ' ';
    } else {
      prefix = localStamp();
    }
    // On an empty buffer, the final blank of the prefix becomes '-'.
    if (rec->used == 0) prefix.back() = '-';
  }
  // Lines in a shared file carry "threadid:" so lines from different threads can be told apart.
  if (rec->atLineStart && rec->sharedFile) {
    char id[24];
    std::snprintf(id, sizeof id, "%lx:", static_cast<unsigned long>(zvThreadId()));
    prefix += id;
  }
  std::string text = vformat(format, args);
  // A bare newline gets no stamp or id.
  if (text == "\n") prefix.clear();
  std::string line = prefix + text;
  if (line.empty()) return finish(0);
  rec->atLineStart = line.back() == '\n';
  if (!appendToBuffer(rec, line)) return finish(0);
  // bufSize 0 means each line is written and the stream flushed at once.
  if (rec->bufSize == 0) tr_flush(1);
  return finish(static_cast<int>(line.size()));
}

void tr_flush(int flushStream) {
  traceThreadRecord* rec = record();
  if (!rec) return;
  // Tries tr_init(1) only while the trace is on and the buffer lacks headroom. After a success the
  // file is set and the loop ends. Otherwise it returns and keeps the buffered text.
  while (!rec->file && rec->wanted) {
    if (traceLevels.level[0].load() >= 0 && rec->used + kInline > rec->bufSize && tr_init(1)) {
      rec = record();
      if (!rec) return;
      continue;
    }
    return;
  }
  // With no file and nothing wanted, the text is dropped here, which is how lines before the file
  // opens are discarded.
  if (rec->used > 0) {
    if (rec->echo) dbgMessage("%.*s", rec->used, rec->buffer);
    if (rec->file) std::fwrite(rec->buffer, 1, static_cast<size_t>(rec->used), rec->file);
    rec->used = 0;
  }
  if (flushStream && rec->file) std::fflush(rec->file);
}

int tr_init(int mode) {
  traceThreadRecord* rec = record();
  if (!rec) return 0;
  bool anyOn = false;
  // If any area is on, areas still at -1 are raised to 0. If all are -1, the trace stays off.
  for (auto& l : traceLevels.level) anyOn = anyOn || l.load() >= 0;
  if (anyOn)
    for (auto& l : traceLevels.level)
      if (l.load() < 0) l.store(0);

  // With a file already open, only a negative mode acts: it closes the file and reopens it under
  // the same name. It returns 0 either way.
  if (rec->file) {
    if (mode >= 0) return 0;
    std::fclose(rec->file);
    rec->file = nullptr;
    openTraceFile(rec);
    return 0;
  }
  // Refused while level[0] is -1. Remembers the requested buffer size for later, then uses the
  // inline buffer with a threshold of 512 and writes a forced header.
  if (mode == 0) {
    if (traceLevels.level[0].load() == -1) return 0;
    rec->wantedBufSize = rec->bufSize;
    rec->buffer = rec->inlineBuffer;
    rec->capacity = kInline;
    rec->bufSize = kInline;
    rec->used = 0;
    rec->atLineStart = 0;
    time_t now = std::time(nullptr);
    struct tm t{};
    localtime_r(&now, &t);
    tr_printf(-1, "\n\n");
    tr_printf(-1, "tr_init: trace initialised at %02d/%d/%d %d:%02d:%02d\n", t.tm_year - 100,
              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return 1;
  }
  // For example, "logs/" becomes "logs/<tid>.TRC" (per thread), "bus" becomes "bus.TRC" (shared),
  // and "x.trc" is kept as is. A name of four characters or fewer always gets ".TRC".
  if (mode > 0) {
    const std::string& n = rec->fileName;
    if (n.empty() || std::strchr(kPerThreadEnds, n.back())) {
      rec->fileName += tr_defaultName();
      rec->sharedFile = 0;
    } else {
      rec->sharedFile = 1;
    }
    const std::string& name = rec->fileName;
    auto endsWith = [&](const char* s) {
      size_t k = std::strlen(s);
      return name.size() >= k && name.compare(name.size() - k, k, s) == 0;
    };
    if (name.size() <= 4 || !(endsWith(".TRC") || endsWith(".trc"))) rec->fileName += ".TRC";
  }
  // Reached by a positive mode, or a negative one with no file open. The negative case only opens
  // the file and keeps the current buffer.
  if (!openTraceFile(rec)) return 0;
  if (mode < 0) return 0;
  // At least 512 bytes. The inline text is flushed into the new file before switching. If
  // allocation fails, the inline buffer stays, with threshold 512.
  const int size = rec->wantedBufSize > kInline ? rec->wantedBufSize : kInline;
  std::unique_ptr<char[]> fresh(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (fresh) {
    tr_flush(0);
    rec->fileBuffer = std::move(fresh);
    rec->buffer = rec->fileBuffer.get();
    rec->capacity = size;
    rec->bufSize = rec->wantedBufSize;
  }
  return 1;
}

// A null pointer traces one line. Each tr_printf carries one dump line, and the last line may be
// shorter.
void tr_hexDump(const void* bytes, int length, int mode) {
  if (!bytes) {
    tr_printf(0, "%s\n", " Null ptr");
    return;
  }
  DumpStyle style = (mode == 1 || mode >= 32) ? DumpStyle::Character
                    : mode == 0                ? DumpStyle::Hex
                                               : DumpStyle::Octal;
  char fill = mode == 1 ? '~' : static_cast<char>(mode);
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (int off = 0; off < length; off += kDumpLineBytes) {
    int n = length - off < kDumpLineBytes ? length - off : kDumpLineBytes;
    tr_printf(0, "%s\n", dumpLine(p + off, n, style, fill).c_str());
  }
}

// The text is cut to 239 characters. The debugger takes priority, then the trace (when level[6] >=
// 1), then the event log for a service, then an alert. The event log gets the text without the
// added newline.
void dbgMessage(const char* format, ...) {
  char text[240];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  traceThreadRecord* rec = record();
  if (rec && rec->dbwinCheckPending) {
    rec->dbwinCheckPending = 0;
    if (const char* v = getprofile("DBWIN")) rec->useDebugger = !(v[0] == 'n' || v[0] == 'N');
  }
  std::string msg = text;
  if (msg.empty() || msg.back() != '\n') msg += '\n';
  if (rec && rec->useDebugger) {
    zvDebugOutput(msg.c_str());
  } else if (traceLevels.level[6].load() >= 1) {
    tr_printf(0, "%s", msg.c_str());
  } else if (g_runsAsService) {
    eventLogReport(EVENT_KIND_INFORMATION, 999, 1, text);
  } else {
    char caption[64];
    std::snprintf(caption, sizeof caption, "ZORVIK debug message - threadId %lx",
                  static_cast<unsigned long>(zvThreadId()));
    zvAlert(caption, text);
  }
}
