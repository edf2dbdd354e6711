// The trace of the file service interface: switch, log, line writer, renderers and the
// DEBUG line of each request.
#include "srcfs/fsi_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "srcfs/fsi_state.h"

namespace {

// Relative name, so the log lands in whatever folder is current when traceSet opens it, and every
// thread and every session appends to that same file.
constexpr const char kLogName[] = "fsitrace.log";

// Every writer and renderer below works on the calling thread's trace, so their buffers and
// counters never cross threads.
FsTraceState& traceState() {
    return fsiThread().trace;
}

// The 24-character form of the C library's ctime, without its newline. Built from fixed
// English names so that no locale changes the log.
std::string ctimeText() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm t {};
    // If the local time cannot be worked out, 24 question marks keep the line as wide as a real
    // time.
    if (localtime_r(&now, &t) == nullptr) return std::string(24, '?');
    char text[64];
    // The %3d pads a one-digit day to three places, so the text keeps 24 characters for a
    // four-digit year; the % 7 and % 12 keep the table indices in range.
    snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[t.tm_wday % 7],
             kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return text;
}

// Loops on short writes, resuming after the bytes already taken; an interrupted call is retried,
// and any other failure drops the rest of the line without a report.
void writeWhole(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Formats into a 512-byte stack buffer first; vsnprintf reports the full length even when it
// truncates, so a longer line is formatted a second time into a string of exactly that size. The
// second pass needs the va_copy because the first pass used up args. Example: a 700-character line
// gives n = 700, the string grows to 701 for the terminator and is cut back to 700.
std::string vformat(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, args);
    std::string out;
    // An encoding error yields an empty line, which traceWrite then writes as nothing.
    if (n < 0) {
        va_end(again);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// Plain ASCII from space to tilde; every other byte is shown as a dot by the dump and by the key
// renderer.
bool isPrintable(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

// The handle part of a handle service's DEBUG line: the row name, driver handle and name of
// the handle's entry; "?", -1 and "(null)" for a handle that names no open file.
struct HandleView {
    const char* driver = "?";
    int driverHandle = -1;
    const char* name = "(null)";
    unsigned keyLen = 0;
    unsigned fileType = 0xFFFF;
};

HandleView viewHandle(uint16_t handle) {
    HandleView v;
    const FsHandleEntry* e = handleEntry(handle);
    // A handle outside the table, or an entry that is neither attached nor kept open after
    // FS_DETACH, keeps every default, so the line still prints.
    if (e == nullptr || (!e->inUse && !e->keepOpen)) return v;
    FsiThreadState& st = fsiThread();
    // The bound test also turns away kFsiNoRow (0xFF), the mark of an entry never attached, before
    // it could index the 13-row table.
    if (e->row < kFsiRows && st.rows[e->row].name) v.driver = st.rows[e->row].name;
    v.driverHandle = e->driverHandle;
    if (e->name) v.name = e->name;
    v.keyLen = e->keyLen;
    v.fileType = e->info.fileType;
    return v;
}

}  // namespace

// Sets logFd to -1 without closing, because fsiInit closes any open log just before calling this.
// The classes are left alone; traceSet recomputes them while the log is closed.
void initTraceState() {
    FsTraceState& t = traceState();
    t.logFd = -1;
    t.mallocs = t.frees = t.bytesInUse = t.peakBytes = 0;
}

void traceWrite(const char* format, ...) {
    FsTraceState& t = traceState();
    // With the log closed the line is not even formatted.
    if (t.logFd < 0) return;
    va_list args;
    va_start(args, format);
    std::string line = vformat(format, args);
    va_end(args);
    writeWhole(t.logFd, line.data(), line.size());
}

void traceSet() {
    FsTraceState& t = traceState();
    if (t.logFd >= 0) return;  // already logging (a repeated first-request set-up)
    // Matching is by substring, so a word embedded in a longer one still turns its class on; an
    // absent setting leaves all four classes off.
    const char* value = fsiSetting("FSITRACE");
    static const char* const kWords[4] = {"ERROR", "DEBUG", "ALLOC", "NETWORK"};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        t.classes[i] = (value != nullptr && strstr(value, kWords[i]) != nullptr) ? 1 : 0;
        any = any || t.classes[i];
    }
    // With every class off no log is opened, so traceWrite stays a no-op until a later traceSet
    // finds a class on.
    if (!any) return;
    // The log sits in the current folder: never follow a link planted there, and keep what it
    // records (names, keys, whole records) to its owner.
    int fd = open(kLogName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // On failure all classes go off again, so the writers that test traceOn build no lines for a
    // log that is not there; a later traceSet call tries again.
    if (fd < 0) {
        fprintf(stderr,
                "traceSet: Unable to open tracefile \"%s\"; Check file permissions and re-try.\n",
                kLogName);
        for (int& c : t.classes) c = 0;
        return;
    }
    t.logFd = fd;
    traceWrite(":-) FSI-TRACE: Started logging at %s.\n", ctimeText().c_str());
}

void traceEnd() {
    FsTraceState& t = traceState();
    // Nothing is reported when the log was never opened, and the counters then stay as they are
    // until initTraceState.
    if (t.logFd < 0) return;
    bool debug = traceOn(FsTraceClass::Debug);
    bool alloc = traceOn(FsTraceClass::Alloc);
    if (debug) {
        // to_chars gets one byte less than the buffer, so the terminator written through r.ptr
        // always fits; for example, a peak of 1536 bytes prints as "1.50".
        char kbytes[64];
        auto r =
            std::to_chars(kbytes, kbytes + sizeof kbytes - 1,
                          static_cast<double>(t.peakBytes) / 1024.0, std::chars_format::fixed, 2);
        *r.ptr = '\0';
        traceWrite("%s %-15.15s: The maximum memory usage by the FSI was %llu bytes (%s Kbytes).\n",
                   kTraceDebugTag, "traceEnd", static_cast<unsigned long long>(t.peakBytes),
                   kbytes);
    }
    if (debug || alloc) {
        // serveQuit calls this after releasing the handle table through fsFree, so that release is
        // already in the balance when the counters are compared.
        if (t.mallocs != t.frees)
            traceWrite(
                "%s %-15.15s: Total no.of mallocs (%llu) does not match the total no.of frees "
                "(%llu).\n",
                kTraceWarningTag, "traceEnd", static_cast<unsigned long long>(t.mallocs),
                static_cast<unsigned long long>(t.frees));
        if (t.bytesInUse != 0)
            traceWrite("%s %-15.15s: %llu bytes of memory remain unfreed.\n", kTraceWarningTag,
                       "traceEnd", static_cast<unsigned long long>(t.bytesInUse));
    }
    traceWrite(":-( FSI-TRACE: Finished logging at %s.\n", ctimeText().c_str());
    close(t.logFd);
    t.logFd = -1;
    // Classes and counters go back to zero, so a later session on this thread starts its balance
    // and its class choice afresh.
    for (int& c : t.classes) c = 0;
    t.mallocs = t.frees = t.bytesInUse = t.peakBytes = 0;
}

void traceHexDump(const void* bytes, int length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // A null pointer is dumped as length 0; the do-while still writes one line of blank hex and 16
    // dots, so an empty buffer remains visible.
    if (p == nullptr) length = 0;
    int offset = 0;
    do {
        char hex[37];
        char chars[17];
        memset(hex, ' ', 36);
        hex[36] = '\0';
        chars[16] = '\0';
        for (int i = 0; i < 16; ++i) {
            int at = offset + i;
            if (at < length) {
                static const char kDigits[] = "0123456789abcdef";
                // Four groups of four bytes, each group 8 hex digits and a space: byte i starts at
                // column (i/4)*9+1+(i%4)*2, so byte 5 lands at 12 and byte 15 at 34, inside the
                // 36-column field.
                int pos = (i / 4) * 9 + 1 + (i % 4) * 2;
                hex[pos] = kDigits[p[at] >> 4];
                hex[pos + 1] = kDigits[p[at] & 0xF];
                chars[i] = isPrintable(p[at]) ? static_cast<char>(p[at]) : '.';
            } else {
                // Past the data, the first line pads its character column with dots and later
                // lines with spaces.
                chars[i] = offset == 0 ? '.' : ' ';
            }
        }
        traceWrite("%04x %s : %s :\n", static_cast<unsigned>(offset), hex, chars);
        offset += 16;
    } while (offset < length);
}

const char* fileTypeName(unsigned fileType) {
    static const char* const kNames[] = {"FS_INDEXED", "FS_TEXTSEQ", "FS_BINSEQ", "FS_RELATIVE",
                                         "FS_HASHED"};
    char* out = traceState().fileTypeText;
    // Bit 0x10 is rendered as an FS_TEMPORARY+ prefix and masked off before the lookup: 0x12 gives
    // "FS_TEMPORARY+FS_BINSEQ", and a type beyond the five named ones prints UNKNOWN. The longest
    // text, 24 characters, fits the 28-byte buffer.
    unsigned type = fileType & ~0x10u;
    snprintf(out, sizeof traceState().fileTypeText, "%s%s",
             (fileType & 0x10u) ? "FS_TEMPORARY+" : "", type < 5 ? kNames[type] : "UNKNOWN");
    return out;
}

const char* attachModeName(unsigned bits) {
    static const struct {
        unsigned bit;
        const char* name;
    } kBits[] = {{0x01, "FS_RDACCESS+"},
                 {0x02, "FS_WRACCESS+"},
                 {0x10, "FS_RDSHARE+"},
                 {0x20, "FS_WRSHARE+"},
                 {0x100, "FS_OPTIMISE+"}};
    char* out = traceState().attachModeText;
    // Each set bit appends its name with a trailing plus, and the last plus is cut off: 0x03 gives
    // "FS_RDACCESS+FS_WRACCESS". Bits outside the table are ignored, and no known bit gives an
    // empty text; all five names take 58 characters, within the 60-byte buffer.
    out[0] = '\0';
    for (const auto& b : kBits)
        if (bits & b.bit) strcat(out, b.name);
    size_t n = strlen(out);
    if (n > 0) out[n - 1] = '\0';
    return out;
}

const char* recordModeName(unsigned mode) {
    static const char* const kNames[] = {"FS_EQ",  "FS_NEXT", "FS_GE",     "FS_GT",   "FS_RANGE",
                                         "FS_SEL", "FS_CURR", "FS_INSERT", "FS_FORCE"};
    // FS_LOCK is taken off before the lookup and added back as a suffix; values below 9 are named
    // by their place in the table, FS_PREV is tested on its own, and anything else is UNKNOWN.
    unsigned plain = mode & ~unsigned{FS_LOCK};
    const char* name = plain < 9 ? kNames[plain] : plain == FS_PREV ? "FS_PREV" : "UNKNOWN";
    char* out = traceState().recordModeText;
    snprintf(out, sizeof traceState().recordModeText, "%s%s", name,
             (mode & FS_LOCK) ? "+FS_LOCK" : "");
    return out;
}

const char* keyToText(const char* key, unsigned length) {
    char* out = traceState().keyText;
    if (key == nullptr) {
        strcpy(out, "(null)");
        return out;
    }
    // At most 132 bytes are shown, leaving the last byte of the 133-byte buffer for the
    // terminator; unprintable bytes become dots, so a binary key cannot break the line.
    unsigned n = length < 132 ? length : 132;
    for (unsigned i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        out[i] = isPrintable(c) ? static_cast<char>(c) : '.';
    }
    out[n] = '\0';
    return out;
}

void traceService(uint16_t service, uint16_t a1, uint16_t a2, const FsRequest* rq, const void* a4,
                  const FsFileInfo* info) {
    if (!traceOn(FsTraceClass::Debug)) return;
    const char* tag = kTraceDebugTag;
    const char* fn = "traceService";
    const char* driver = (rq && rq->driver) ? rq->driver : "(null)";
    std::string fileName = "(null)";
    // The name is cut at a2 bytes or at an earlier NUL, since the buffer need not be terminated
    // after the name.
    if (rq && rq->buffer) fileName.assign(rq->buffer, strnlen(rq->buffer, a2));
    const char* key = rq ? rq->key : nullptr;

    switch (service) {
        case FS_SETUP:
            traceWrite("%s %-15.15s: fs_serve (service = FS_SETUP, driver = %s).\n", tag, fn,
                       driver);
            return;
        case FS_QUIT: traceWrite("%s %-15.15s: fs_serve (service = FS_QUIT).\n", tag, fn); return;
        case FS_COMMIT:
            traceWrite("%s %-15.15s: fs_serve (service = FS_COMMIT).\n", tag, fn);
            return;
        case FS_ROLL: traceWrite("%s %-15.15s: fs_serve (service = FS_ROLL).\n", tag, fn); return;
        case FS_MSGTEXT:
            traceWrite("%s %-15.15s: fs_serve (service = FS_MSGTEXT, msgnum = %d, bufsz = %d).\n",
                       tag, fn, a2, a4 ? *static_cast<const uint16_t*>(a4) : 0);
            return;
        case FS_INQUIRE:
            traceWrite("%s %-15.15s: fs_serve (service = FS_INQUIRE, driver = %s).\n", tag, fn,
                       driver);
            return;
        case FS_ACCESS:
        case FS_INFO:
        case FS_CLEAR: {
            const char* name = service == FS_ACCESS ? "FS_ACCESS"
                               : service == FS_INFO ? "FS_INFO"
                                                    : "FS_CLEAR";
            traceWrite("%s %-15.15s: fs_serve (service = %s, driver = %s, filename = %s).\n", tag,
                       fn, name, driver, fileName.c_str());
            return;
        }
        case FS_CREATE:
            traceWrite(
                "%s %-15.15s: fs_serve (service = FS_CREATE, driver = %s, filename = %s, filetype "
                "= %s).\n",
                tag, fn, driver, fileName.c_str(), info ? fileTypeName(info->fileType) : "(null)");
            return;
        case FS_ATTACH:
            traceWrite(
                "%s %-15.15s: fs_serve (service = FS_ATTACH, driver = %s, filename = %s, mode = "
                "%s).\n",
                tag, fn, driver, fileName.c_str(), attachModeName(a1));
            return;
        default: break;
    }

    // Any service that is neither named above nor one of these five handle services is logged as
    // UNKNOWN with no arguments.
    if (service != FS_DETACH && service != FS_UNLOCK && service != FS_READ && service != FS_WRITE &&
        service != FS_DELETE) {
        traceWrite("%s %-15.15s: fs_serve (service = UNKNOWN).\n", tag, fn);
        return;
    }
    // Handle services are described through the handle table, with a1 taken as the FSI handle.
    HandleView h = viewHandle(a1);
    const char* svcName = service == FS_DETACH   ? "FS_DETACH"
                          : service == FS_UNLOCK ? "FS_UNLOCK"
                          : service == FS_READ   ? "FS_READ"
                          : service == FS_WRITE  ? "FS_WRITE"
                                                 : "FS_DELETE";
    if (service == FS_DETACH || service == FS_UNLOCK) {
        traceWrite(
            "%s %-15.15s: fs_serve (service = %s, fsHandle = %d [driver = %s, filesystem handle = "
            "%d, "
            "filename = %s]).\n",
            tag, fn, svcName, a1, h.driver, h.driverHandle, h.name);
        return;
    }
    // FS_LOCK is stripped before deciding whether a key belongs in the line.
    unsigned plainMode = a2 & ~unsigned{FS_LOCK};
    bool withKey;
    if (service == FS_READ) {
        withKey = plainMode == FS_EQ || plainMode == FS_GE || plainMode == FS_GT;
        if (withKey && a1 == kFsNoHandle) return;
    } else if (service == FS_WRITE) {
        // Writes show the key except on the two sequential file types.
        withKey = !(h.fileType == FS_TEXTSEQ || h.fileType == FS_BINSEQ);
    } else {
        if (a2 == FS_RANGE) {
            // The from key is copied out first: keyToText reuses one buffer, and the second call
            // for the to key would overwrite it before the line is formatted.
            std::string from = keyToText(key, h.keyLen);
            traceWrite(
                "%s %-15.15s: fs_serve (service = FS_DELETE, fsHandle = %d [driver = %s, "
                "filesystem handle = "
                "%d, filename = %s], mode = %s, from = %s, to = %s).\n",
                tag, fn, a1, h.driver, h.driverHandle, h.name, recordModeName(a2), from.c_str(),
                keyToText(rq ? rq->key2 : nullptr, h.keyLen));
        } else {
            traceWrite(
                "%s %-15.15s: fs_serve (service = FS_DELETE, fsHandle = %d [driver = %s, "
                "filesystem handle = "
                "%d, filename = %s], mode = %s, key = %s).\n",
                tag, fn, a1, h.driver, h.driverHandle, h.name, recordModeName(a2),
                keyToText(key, h.keyLen));
        }
        return;
    }
    if (withKey)
        traceWrite(
            "%s %-15.15s: fs_serve (service = %s, fsHandle = %d [driver = %s, filesystem handle = "
            "%d, "
            "filename = %s], mode = %s, key=%s).\n",
            tag, fn, svcName, a1, h.driver, h.driverHandle, h.name, recordModeName(a2),
            keyToText(key, h.keyLen));
    else
        traceWrite(
            "%s %-15.15s: fs_serve (service = %s, fsHandle = %d [driver = %s, filesystem handle = "
            "%d, "
            "filename = %s], mode = %s).\n",
            tag, fn, svcName, a1, h.driver, h.driverHandle, h.name, recordModeName(a2));
}
