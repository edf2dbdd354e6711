// Bus log and event-log reports; see buslog.h.
#include "zvbus/buslog.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "zvbus/config.h"
#include "zvbus/dump.h"
#include "zvbus/glue.h"
#include "zvbus/threadglob.h"

namespace {

// Keeps a log file and an event-report level per thread, each in a thread-local slot whose release
// function is registered during static initialisation. logOpen opens an existing log and never
// creates it: the given path, or zvbus.log in the temp folder with a hex thread-id prefix on every
// line. logWrite opens the log on first use, writes text as CR LF lines, and closes the log when a
// write fails. logHexDump feeds dump lines through logWrite, and eventLogReport passes up to ten
// strings to zvReportEvent when the kind is within the thread's level.
struct busLogRecord {
  int created = 0;
  int file = -1;  // open descriptor, or -1
  char prefix[16] = {};
  int prefixLength = 0;
};

constexpr int kLineBuffer = 256;
// Two bytes below kLineBuffer, so a line cut or ended here still has room for its CR LF.
constexpr int kFlushAt = 254;

void releaseBusLog(void* p) {
  auto* rec = static_cast<busLogRecord*>(p);
  if (rec->file >= 0) ::close(rec->file);
  delete rec;
}

void releaseLevel(void* p) { delete static_cast<int*>(p); }

// Constructed during static initialisation, so both slots have their release functions before any
// thread stores a record or level.
struct SlotReleases {
  SlotReleases() {
    thSetSlotRelease(TH_SLOT_BUSLOG, releaseBusLog);
    thSetSlotRelease(TH_SLOT_EVENTLEVEL, releaseLevel);
  }
} g_slotReleases;

// Retries a write interrupted by a signal; false on an error or a write that takes no bytes.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// O_NONBLOCK keeps open from waiting on a pipe. Anything that is not a regular file of the
// effective user is closed and gives -1. The flag is then cleared so appends block as usual.
int openLogFile(const std::string& name, bool create) {
  const int fd = ::open(name.c_str(),
                        O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                            (create ? O_CREAT : 0),
                        0600);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Gives 1 while no record exists, since logWrite would still try to open the log. Gives 0 only
// while a record is kept after an open that failed.
int logEnabled() {
  auto* rec = static_cast<busLogRecord*>(thGetThreadLocals(TH_SLOT_BUSLOG));
  return (rec && rec->file < 0) ? 0 : 1;
}

void logOpen(const char* path) {
  int saved = errno;
  auto* rec = static_cast<busLogRecord*>(thGetThreadLocals(TH_SLOT_BUSLOG));
  if (!rec) {
    rec = new busLogRecord;
    if (!thSetThreadLocals(TH_SLOT_BUSLOG, rec)) {
      delete rec;
      errno = saved;
      return;
    }
    rec->created = 1;
  }
  // An open log is kept, so calling logOpen again changes neither the file nor the prefix.
  if (rec->file >= 0) {
    errno = saved;
    return;
  }
  std::string name;
  if (path && *path) {
    name = path;
    rec->prefix[0] = '\0';
  } else {
    name = zvTempFolder() + "zvbus.log";
    std::snprintf(rec->prefix, sizeof rec->prefix, "%lx: ",
                  static_cast<unsigned long>(zvThreadId()));
  }
  rec->prefixLength = static_cast<int>(std::strlen(rec->prefix));
  rec->file = openLogFile(name, false);
  if (rec->file >= 0) {
    time_t now = std::time(nullptr);
    struct tm t{};
    localtime_r(&now, &t);
    char header[128];
    std::snprintf(header, sizeof header,
                  "logOpen: threadId 0x%lx at %02d/%d/%d %d:%02d:%02d\r\n",
                  static_cast<unsigned long>(zvThreadId()), t.tm_year - 100, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // The year prints as tm_year - 100, so 2024 shows as 24.
    logWrite("\n", -1);
    logWrite(header, -1);
  }
  errno = saved;
}

int logWrite(const char* text, int length) {
  int saved = errno;
  auto* rec = static_cast<busLogRecord*>(thGetThreadLocals(TH_SLOT_BUSLOG));
  if (!rec) {
    logOpen(nullptr);
    rec = static_cast<busLogRecord*>(thGetThreadLocals(TH_SLOT_BUSLOG));
  }
  if (!rec || rec->file < 0) {
    errno = saved;
    return 0;
  }
  if (!text) text = "";
  // A negative length means text ends at its NUL.
  size_t len = length < 0 ? std::strlen(text) : static_cast<size_t>(length);

  char buf[kLineBuffer];
  std::memcpy(buf, rec->prefix, static_cast<size_t>(rec->prefixLength));
  int used = rec->prefixLength;
  size_t pos = 0;
  do {
    const char* start = text + pos;
    const void* lf = std::memchr(start, '\n', len - pos);
    size_t piece = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : len - pos;
    bool endsLine = lf != nullptr;
    bool cut = false;
    // Worked case: with a 10-byte prefix and 300 bytes without a line feed, the first piece is cut
    // to 244 bytes. used reaches 254, CR LF makes 256, and the buffer is flushed. The other 56
    // bytes follow after a fresh prefix.
    if (used + piece > static_cast<size_t>(kFlushAt)) {
      piece = static_cast<size_t>(kFlushAt - used);
      cut = true;
    }
    std::memcpy(buf + used, start, piece);
    used += static_cast<int>(piece);
    pos += piece;
    if (endsLine || cut) {
      // A CR already ending the piece is kept, so CR LF input is not doubled.
      if (piece > 0 && start[piece - 1] != '\r') buf[used++] = '\r';
      buf[used++] = '\n';
      if (!cut) ++pos;  // the line feed of the text
    }
    // Short lines gather in buf until the text ends or the buffer fills, so one write may carry
    // several lines.
    if (pos >= len || used >= kFlushAt) {
      // logClose deletes the record and clears the slot, so the next logWrite tries logOpen again.
      if (!writeAll(rec->file, buf, static_cast<size_t>(used))) {
        logClose();
        errno = saved;
        return 0;
      }
      std::memcpy(buf, rec->prefix, static_cast<size_t>(rec->prefixLength));
      used = rec->prefixLength;
    }
  } while (pos < len);
  errno = saved;
  return 1;
}

int logHexDump(const void* bytes, int length, int mode) {
  int result = 1;
  if (!bytes) return logWrite(" Null ptr\n", -1);
  // Mode 1 or any printable character selects character style. The fill is '~' for mode 1, else
  // the mode's own character. The result is the last line's.
  DumpStyle style = (mode == 1 || mode >= 32) ? DumpStyle::Character : DumpStyle::Hex;
  char fill = mode == 1 ? '~' : static_cast<char>(mode);
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (int off = 0; off < length; off += kDumpLineBytes) {
    int n = length - off < kDumpLineBytes ? length - off : kDumpLineBytes;
    result = logWrite((dumpLine(p + off, n, style, fill) + "\n").c_str(), -1);
  }
  return result;
}

void logClose() {
  int saved = errno;
  auto* rec = static_cast<busLogRecord*>(thGetThreadLocals(TH_SLOT_BUSLOG));
  if (rec && rec->file >= 0) {
    ::close(rec->file);
    // A record whose file never opened is kept, so logEnabled keeps reporting 0 for this thread.
    rec->file = -1;
    thSetThreadLocals(TH_SLOT_BUSLOG, nullptr);
    delete rec;
  }
  errno = saved;
}

void getEventReportLevel() {
  int* level = static_cast<int*>(thGetThreadLocals(TH_SLOT_EVENTLEVEL));
  if (!level) {
    level = new int(2);
    if (!thSetThreadLocals(TH_SLOT_EVENTLEVEL, level)) {
      delete level;
      return;
    }
  }
  char value[80];
  *level = 2;
  if (GetZorvikProfileString("Zorvik Bus", "ZVEventReportLevel", "", value, sizeof value) >
          0 &&
      value[0] >= '0' && value[0] <= '9') {
    long n = std::strtol(value, nullptr, 10);
    *level = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  }
}

void eventLogReport(int kind, unsigned eventId, int count, ...) {
  int saved = errno;
  int* level = static_cast<int*>(thGetThreadLocals(TH_SLOT_EVENTLEVEL));
  if (!level) {
    getEventReportLevel();
    level = static_cast<int*>(thGetThreadLocals(TH_SLOT_EVENTLEVEL));
  }
  // When no level could be stored, every kind is reported.
  if (level && kind > *level) {
    errno = saved;
    return;
  }
  // Clamped to 0..10, so at most ten arguments are read and texts[10] is always null.
  if (count < 0) count = 0;
  if (count > 10) count = 10;
  const char* texts[11] = {};
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) texts[i] = va_arg(ap, const char*);
  va_end(ap);
  ZvEventType type = kind == EVENT_KIND_ERROR     ? ZvEventType::Error
                     : kind == EVENT_KIND_WARNING ? ZvEventType::Warning
                     : kind == EVENT_KIND_SUCCESS ? ZvEventType::Success
                                                  : ZvEventType::Information;
  zvReportEvent("Zor32Srv", type, eventId, count, texts);
  errno = saved;
}
