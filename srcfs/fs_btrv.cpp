// The Btrieve driver (see fs_btrv.h): its entry, per-thread state, set-up and stop, the
// services that concern no file, its debug output and the mapping of record manager
// statuses to file service codes.
#include "srcfs/fs_btrv.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/byte_order.h"
#include "platform/library.h"
#include "platform/process.h"
#include "srcfs/btrv_state.h"
#include "srcfs/fsi_state.h"
#include "zvbus/glue.h"
#include "zvbus/trace.h"

namespace {

constexpr char kRowName[] = "Btrieve";
constexpr char kDriverName[] = "BTRV";
// Combined with each call site into the error record's entry text, as "<source> line <site>".
constexpr char kSourceName[] = ".\\srcfs\\qelmar61";
constexpr char kRequesterName[] = "wbtrv32.dll";
constexpr char kDefaultBridge[] = "qelmar32.dll";
constexpr char kDebugTitle[] = "qelmar.dll debug message";
constexpr int kDebugLineSize = 500;
// btrvDebug sends its lines to the trace only while the trace area below has a level of at least
// 1.
constexpr int kTraceCode = 97;         // area 6, level 1
constexpr int kVersionTraceCode = 99;  // area 6, level 3
constexpr int kTraceArea = 6;
// A version reply holds three groups of five bytes.
constexpr uint16_t kVersionLength = 15;

// The requester search, made once per process: 0 not yet, 1 absent, 2 present.
std::atomic<int> requesterFound{0};

// Owns one thread's driver state; the thread_local instance below gives each thread its own slots,
// transaction, client identifier and debug settings.
struct BtrvThreadHolder {
    BtrvThreadState s{};
    BtrvThreadHolder() = default;
    BtrvThreadHolder(const BtrvThreadHolder&) = delete;
    BtrvThreadHolder& operator=(const BtrvThreadHolder&) = delete;
    // At thread end only memory is released; the record manager ends a client by itself.
    ~BtrvThreadHolder() { fsiReleaseRaw(s.slots); }
};

// Zero-initialised in each thread before its first use, so a new thread starts stopped with no
// client identifier.
thread_local BtrvThreadHolder holder;

struct StatusText {
    int status;
    const char* text;
};

// Searched from the start by btrvStatusText; a status not listed gets "Undefined error status".
constexpr StatusText kStatusTexts[] = {
    {0, "Operation successful"},
    {1, "Invalid operation parameter"},
    {2, "I/O error encountered"},
    {3, "File is not open"},
    {4, "Key value not found"},
    {5, "Duplicate key value"},
    {6, "Invalid key number"},
    {7, "Different key number"},
    {8, "Invalid positioning"},
    {9, "End of file"},
    {10, "Modifiable key value error"},
    {11, "Invalid filename"},
    {12, "File not found"},
    {14, "Pre-image open error"},
    {15, "Pre-image I/O error"},
    {16, "Expansion error"},
    {17, "Close error"},
    {18, "Disk full"},
    {19, "Unrecoverable error"},
    {20, "Record manager inactive"},
    {21, "Key buffer too short"},
    {22, "Data buffer length"},
    {23, "Position block length"},
    {24, "Page size error"},
    {25, "Create I/O error"},
    {26, "Number of keys"},
    {27, "Invalid key position"},
    {28, "Invalid record length"},
    {29, "Invalid key length"},
    {30, "Not a Btrieve file"},
    {31, "File already extended"},
    {32, "Extend I/O error"},
    {34, "Invalid extension name"},
    {35, "Directory error"},
    {36, "Transaction error"},
    {37, "Transaction is active"},
    {38, "Transaction control file error"},
    {39, "End/abort transaction error"},
    {40, "Transaction maximum files"},
    {41, "Operation not allowed"},
    {42, "Incomplete accelerated access"},
    {43, "Invalid record address"},
    {44, "Null key path"},
    {45, "Inconsistent key flags"},
    {46, "Access to file denied"},
    {47, "Maximum open files (accelerated)"},
    {48, "Invalid alternate collation defined"},
    {49, "Key type error"},
    {50, "Owner already set"},
    {51, "Invalid owner"},
    {53, "Incompatible Btrieve versions"},
    {54, "Variable page error"},
    {55, "Autoincrement error"},
    {56, "Incomplete index"},
    {58, "Compression buffer too short"},
    {59, "File already exists"},
    {60, "Reject count reached"},
    {61, "Work space too small"},
    {62, "Incorrect descriptor"},
    {63, "Invalid extended insert buffer"},
    {64, "Filter limit reached"},
    {65, "Incorrect field offset"},
    {66, "Maximum open databases"},
    {67, "Can't open data dictionary"},
    {68, "Max delete cascade levels"},
    {69, "Delete cascades to bad record"},
    {71, "Referential integrity violation"},
    {72, "Referential integrity open failure"},
    {73, "Referential integrity out of sync"},
    {74, "Automatic transaction abort"},
    {76, "Referential integrity file conflict"},
    {77, "Wait lock error"},
    {78, "Deadlock detected"},
    {79, "Internal Btrieve programming error"},
    {80, "Record conflict"},
    {81, "Lock error (no locks available)"},
    {82, "Lost position"},
    {83, "Read outside transaction"},
    {84, "Record locked"},
    {85, "File locked"},
    {86, "File table full"},
    {87, "Handle table full"},
    {88, "Incompatible mode error"},
    {91, "Server activation error"},
    {92, "Transaction table full"},
    {93, "Incompatible lock type"},
    {94, "Permission error"},
    {95, "Session no longer valid"},
    {96, "Communications environment error"},
    {97, "Communications buffer too small"},
    {98, "Internal transaction error"},
    {99, "Cannot access runtime server"},
    {100, "No cache buffers available"},
    {101, "Insufficient OS memory available"},
    {102, "Insufficient stack space"},
    {103, "Chunk offset too large"},
    {104, "Locale information not found"},
    {105, "Cannot create file with VATs"},
    {106, "Cannot get next chunk"},
    {107, "No chunk operations for this file"},
    {1001, "Invalid multiple locks option"},
    {1002, "Cannot allocate memory needed"},
    {1003, "Inadequate memory size configured"},
    {1004, "Invalid page size configuration"},
    {1005, "Invalid Pre-image drive option"},
    {1006, "Invalid Pre-image buffer size"},
    {1007, "Invalid open files configuration"},
    {1008, "Invalid configuration option(s)"},
    {1009, "Invalid transaction control filename"},
    {1011, "Invalid compression buffer size"},
    {1013, "Task entry table is full"},
    {1014, "Stop warning (app not finished)"},
    {1015, "Invalid pointer argument"},
    {1016, "Btrieve is already initialized"},
    {1017, "Cannot find WBTRVRES.DLL"},
    {2001, "Requester memory allocation"},
    {2002, "Invalid requester configuration"},
    {2003, "Local file access not allowed"},
    {2004, "SPX is not installed"},
    {2005, "Incorrect SPX version installed"},
    {2006, "No SPX connection available"},
    {2007, "Invalid pointer argument"},
};
// The build fails if an entry is added or removed without this count changing with it.
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == 122);

struct StatusMap {
    FsCode code;
    int severity;
};

// The status map: the file service code and the severity (1 the gravest) of a status.
StatusMap mapStatus(int status, uint16_t label, bool* fatal) {
    *fatal = false;
    // btrvErr prints a status only when debugLevel is at least its severity: at the default level
    // 1 only severity 1 statuses show, while key not found (4, severity 5) needs level 5.
    switch (status) {
        case 4: return {FS_ENOTFOUND, 5};
        case 5: return {FS_EDUPLICATE, 5};
        case 9: return {FS_EENDOFFILE, 5};
        case 81: case 84: case 85: return {FS_ELOCKED, 5};
        case 68: case 69: return {FS_EDELETE, 4};
        case 78: return {FS_EDEADLOCK, 4};
        case 8: case 82: case 83: return {FS_ECURRENCY, 3};
        case 12: return {FS_EFILEABSENT, 3};
        case 22: case 28: case 58: case 97: return {FS_ERECSIZE, 3};
        case 59: return {FS_EFILEEXISTS, 3};
        case 71: return {FS_EWRITE, 3};
        case 17: return {FS_ECLOSE, 2};
        case 25: case 42: case 66: case 67: case 72: case 76: case 2003: return {FS_EALLOCATE, 2};
        case 26: case 27: case 29: case 45: case 49: return {FS_EKEYDESCRIP, 2};
        case 36: case 37: case 39: case 40: case 74: case 92: return {FS_ETRANSACT, 2};
        case 46: case 51: case 88: case 94: return {FS_EPERMISSION, 2};
        case 2: case 30: case 54: case 73: return {FS_EBADFILE, 1};
        case 10: return {FS_EBADKEY, 1};
        case 11: return {FS_EARGUMENT, 1};
        case 14: case 15: case 38: return {FS_ELOGGING, 1};
        case 18: return {FS_EFILESPACE, 1};
        case 20: case 91: case 96: case 99: case 1011: case 1016: case 2001: case 2002:
        case 2004: case 2005: case 2006: return {FS_ECONNECT, 1};
        case 47: case 86: case 87: return {FS_EMAXATTACH, 1};
        case 56: return {FS_EBADINDEX, 1};
        case 1017:
            // During STOP or VERSION, both of which setup calls before the driver runs, this
            // status is an ordinary error of severity 2; under any other operation it breaks the
            // driver.
            if (label % 100 == B_STOP || label % 100 == B_VERSION) return {FS_EUNEXPECTED, 2};
            *fatal = true;
            return {FS_EBROKEN, 1};
        case 19: case 79: case 95: case 98: case 100: case 101: case 102: case 1013:
            *fatal = true;
            return {FS_EBROKEN, 1};
        default:
            // Statuses 1001 to 1009 are connection errors; anything else is unexpected at the
            // gravest severity.
            if (status >= 1001 && status <= 1009) return {FS_ECONNECT, 1};
            return {FS_EUNEXPECTED, 1};
    }
}

// An all-zero identifier means setup has not set it on this thread yet; fs_btrv only traces that.
bool clientIdEmpty() {
    for (uint8_t b : btrv().clientId)
        if (b != 0) return false;
    return true;
}

void setBtrieveClientId() {
    BtrvThreadState& s = btrv();
    // Bytes 0 to 11 stay zero, 12 and 13 hold two fixed letters, and 14 and 15 hold the thread id
    // reduced below 65521, big-endian: thread id 70000 gives 4479, stored as 0x11 0x7F.
    memset(s.clientId, 0, sizeof s.clientId);
    s.clientId[12] = 'z';
    s.clientId[13] = 'q';
    const uint32_t id = static_cast<uint32_t>(platform::currentThreadId()) % 65521u;
    platform::putBe16(s.clientId + 14, static_cast<uint16_t>(id));
}

const char* engineName(unsigned char letter) {
    switch (letter) {
        case '3': return "server-based 32 bit Btrieve MicroKernel";
        case 'D': return "DOS Btrieve MicroKernel";
        case 'N': return "Btrieve Requester";
        case 'P': return "OS/2 Btrieve";
        case 'S': return "server-based Btrieve MicroKernel";
        case 'W': return "Windows Btrieve MicroKernel";
        default: return "Unrecognised Btrieve engine type";
    }
}

// Text beyond 95 characters is cut by snprintf.
std::string formatBtrvEngine(const char* engine, int version, int revision) {
    char text[96];
    snprintf(text, sizeof text, "%s version %d.%d", engine, version, revision);
    return text;
}

// The name part of a status line: ", filename <name>\n" or ";" ";".
void namePart(const char** lead, const char** name, const char** tail) {
    BtrvThreadState& s = btrv();
    const char* shown = nullptr;
    // The name of the current request is preferred; only without one is the current handle's path
    // used, once the handle is checked against the table's capacity.
    if (s.name[0] != '\0')
        shown = s.name;
    else if (s.currentHandle >= 0 && s.currentHandle < s.capacity &&
             s.slots[s.currentHandle].path[0] != '\0')
        shown = s.slots[s.currentHandle].path;
    // Without any name the line reads "current file handle -1;;" and then goes straight on to the
    // caller part.
    if (shown != nullptr) {
        *lead = ", filename ";
        *name = shown;
        *tail = "\n";
    } else {
        *lead = ";";
        *name = "";
        *tail = ";";
    }
}

bool settingSet(const char* name, const char** value) {
    *value = fsiSetting(name);
    return *value != nullptr;
}

// --- services without a file -----------------------------------------------------------

void btrvPrepare() {
    // Frees every slot and marks the driver stopped; FS_SETUP must follow before record or file
    // services are served.
    BtrvThreadState& s = btrv();
    s.debugLevel = 1;
    s.debuggerRouting = 0;
    freeAllSlots();
    s.state = kBtrvStopped;
}

bool requesterPresent() {
    // The search result is shared by all threads through the atomic: 2 present, 1 absent, 0 not
    // searched yet, so later calls skip the library load.
    int known = requesterFound.load();
    if (known == 0) {
        std::string reason;
        const bool found = platform::loadLibrary(kRequesterName, &reason) != nullptr;
        if (!found) fsiRuntimeTrace("fs_btrv: requester %s not found: %s\n",
                                    platform::libraryFileName(kRequesterName).c_str(),
                                    reason.c_str());
        known = found ? 2 : 1;
        requesterFound.store(known);
    }
    return known == 2;
}

FsCode btrvSetup() {
    BtrvThreadState& s = btrv();
    if (!requesterPresent()) {
        s.setupFailure = FS_ENODRIVER;
        return FS_ENODRIVER;
    }
    // An unset or empty BTRIEVE_DLLNAME selects the default bridge library.
    const char* bridge = fsiSetting("BTRIEVE_DLLNAME");
    if (bridge == nullptr || bridge[0] == '\0') bridge = kDefaultBridge;
    std::string reason;
    void* library = platform::loadLibrary(bridge, &reason);
    // The entry symbol is looked up only in a loaded library; either failure gives FS_ENODRIVER
    // and is kept in setupFailure.
    void* entry = library ? platform::librarySymbol(library, kBtrvEntryName) : nullptr;
    if (entry == nullptr) {
        fsiRuntimeTrace("fs_btrv: bridge %s unusable: %s\n",
                        platform::libraryFileName(bridge).c_str(),
                        library ? "no ZORBTRVID" : reason.c_str());
        s.setupFailure = FS_ENODRIVER;
        return FS_ENODRIVER;
    }
    s.library = library;
    s.entry = reinterpret_cast<BtrvEntry>(entry);

    const char* value = nullptr;
    if (settingSet("BTRIEVEDEBUG", &value))
        s.debugLevel = isdigit(static_cast<unsigned char>(value[0])) ? value[0] - '0' : 1;
    // Setup while already running reloads the bridge and rereads the debug level, but keeps the
    // client identifier, transaction mode and locking.
    if (s.state == kBtrvRunning) return 0;

    // The client identifier must exist before the first record manager call, because btrvCall
    // passes it with every call.
    setBtrieveClientId();
    unsigned char version[kVersionLength];
    get_btrv_version(version);
    memset(s.scratch, 0, sizeof s.scratch);
    s.scratchLength = 0;
    // The status of this stop is not checked.
    btrvCall(B_STOP, s.scratch, s.scratch, &s.scratchLength, s.scratch, 0);

    // Add Mode Locking is on when BTRIEVEAML is set and is neither "OFF" nor starts with n or N:
    // "ON" enables it, "no" disables it.
    s.amlOn = settingSet("BTRIEVEAML", &value) && strcmp(value, "OFF") != 0 &&
              value[0] != 'n' && value[0] != 'N';
    FsCode code = 0;
    // SET_BTRV unset or "NO_TP" turns transactions off; "TP" turns them on and forces Add Mode
    // Locking off; any other value fails with FS_EARGUMENT.
    if (!settingSet("SET_BTRV", &value) || strcmp(value, "NO_TP") == 0) {
        s.transactionMode = 0;
        s.transactionOpen = 0;
    } else if (strcmp(value, "TP") == 0) {
        s.transactionMode = 1;
        s.amlOn = 0;
        s.transactionOpen = 0;
    } else {
        code = FS_EARGUMENT;
    }
    // Locking outside transactions needs a lock file named by BTRIEVEAMLFILE, which is started
    // here; without it setup fails.
    if (code == 0 && !s.transactionMode && s.amlOn) {
        if (!settingSet("BTRIEVEAMLFILE", &value)) {
            code = FS_EARGUMENT;
            if (s.debugLevel >= 1)
                btrvDebug("qelmar61: BTRIEVEAMLFILE must be specified \t\t\t when Add Mode "
                          "Locking is Enabled\n");
        } else {
            if (s.debugLevel >= 5)
                btrvDebug("qelmar [%d]: starting add mode locking with file %s\n", 694, value);
            if (!amlStart(value)) code = FS_EARGUMENT;
        }
    }
    if (code == 0) {
        s.state = kBtrvRunning;
        return 0;
    }
    // On failure the state stays as it was, so a first setup leaves the driver stopped, and
    // locking is off.
    s.amlOn = 0;
    if (s.debugLevel >= 1) btrvDebug("qelmar61: [%ld] FS_SETUP exit, err %d\n", 715L, code);
    return code;
}

FsCode btrvQuit() {
    BtrvThreadState& s = btrv();
    FsCode result = 0;
    // An open transaction is committed, not aborted, before the stop.
    if (s.transactionOpen) {
        memset(s.scratch, 0, sizeof s.scratch);
        s.scratchLength = 0;
        const int16_t status =
            btrvCall(B_END_TRAN, s.scratch, s.scratch, &s.scratchLength, s.scratch, 0);
        if (status != B_OK) result = btrvErr(734, status, B_END_TRAN);
    }
    // result keeps the last failure: a failed stop below replaces the code of a failed commit.
    if (s.amlOn) {
        if (!amlStop()) {
            result = FS_EARGUMENT;
            if (s.debugLevel >= 1) btrvDebug("qelmar [%d]: Failed to stop add mode locking.\n", 742);
        } else if (s.debugLevel >= 5) {
            btrvDebug("qelmar [%d]: Succeeded stopping add mode locking.\n", 748);
        }
    }
    memset(s.scratch, 0, sizeof s.scratch);
    s.scratchLength = 0;
    const int16_t status = btrvCall(B_STOP, s.scratch, s.scratch, &s.scratchLength, s.scratch, 0);
    if (status != B_OK) result = btrvErr(756, status, B_STOP);
    // Slots are freed and the state stopped even after failures, so FS_SETUP can start the driver
    // again.
    freeAllSlots();
    s.state = kBtrvStopped;
    s.transactionOpen = 0;
    s.amlOn = 0;
    return result;
}

FsCode btrvMsgText(uint16_t status, FsRequest* rq, void* sizeArg, void* lengthOut) {
    const char* text = btrvStatusText(status);
    // A missing or zero size copies nothing and reports length 0; size 10 with "End of file"
    // copies "End of fi" plus a NUL and reports 9.
    const uint16_t size = sizeArg ? *static_cast<uint16_t*>(sizeArg) : 0;
    size_t copied = 0;
    if (rq != nullptr && rq->buffer != nullptr && size > 0) {
        copied = strnlen(text, size - 1u);
        memcpy(rq->buffer, text, copied);
        rq->buffer[copied] = '\0';
    }
    if (lengthOut != nullptr) *static_cast<uint16_t*>(lengthOut) = static_cast<uint16_t>(copied);
    return 0;
}

FsCode btrvInquire(uint16_t item, void* result) {
    if (result == nullptr) return FS_EARGUMENT;
    uint16_t answer = 0;
    FsCode code = 0;
    // Every item writes a 16-bit answer into result except FS_INQ_DEFEXT, which writes ".btr" with
    // its NUL, five bytes; unknown items give FS_EARGUMENT.
    switch (item) {
        case 0:
        case 1: answer = 100; break;
        case FS_INQ_VERSION: {
            unsigned char version[kVersionLength];
            code = get_btrv_version(version);
            // Taken from the first group of the reply: version 6, revision 15 gives 615.
            if (code == 0) answer = static_cast<uint16_t>(btrvGet16(version) * 100 + btrvGet16(version + 2));
            break;
        }
        case 3: case 4: case 5: case 8: case 9: answer = 0; break;
        case 6: case 7: case FS_INQ_EXTENSION: answer = 1; break;
        case FS_INQ_DEFEXT: memcpy(result, ".btr", 5); return 0;
        case 12: answer = 2; break;
        default: return FS_EARGUMENT;
    }
    memcpy(result, &answer, sizeof answer);
    return code;
}

}  // namespace

// --- shared routines -------------------------------------------------------------------

BtrvThreadState& btrv() {
    return holder.s;
}

int16_t btrvCall(uint16_t operation, void* positionBlock, void* data, uint16_t* dataLength,
                 void* key, int16_t keyNumber) {
    BtrvThreadState& s = btrv();
    // Every call carries this thread's client identifier; entry is set only by a successful setup.
    return s.entry(operation, positionBlock, data, dataLength, key, keyNumber, s.clientId);
}

const char* btrvStatusText(int status) {
    for (const StatusText& t : kStatusTexts)
        if (t.status == status) return t.text;
    return "Undefined error status";
}

const char* btrvOpName(uint16_t operation) {
    // The operation splits into a base, operation modulo 100, and a bias, the rest: 305 gives
    // "305: GET EQUAL [WAIT LOCK]", 1019 gives "1019: BEGIN TRANSACTION [CONCURRENT]", and label
    // 60 gives REMOVE.
    const int base = operation % 100;
    const int bias = operation - base;
    const char* name;
    switch (base) {
        case 0: name = "OPEN"; break;
        case 1: name = "CLOSE"; break;
        case 2: name = "INSERT"; break;
        case 3: name = "UPDATE"; break;
        case 4: name = "DELETE"; break;
        case 5: name = "GET EQUAL"; break;
        case 6: name = "GET NEXT"; break;
        case 7: name = "GET PREV"; break;
        case 8: name = "GET GREATER"; break;
        case 9: name = "GET GREATER OR EQUAL"; break;
        case 14: name = "CREATE"; break;
        case 15: name = "STAT"; break;
        case 19: name = "BEGIN TRANSACTION"; break;
        case 20: name = "END TRANSACTION"; break;
        case 21: name = "ABORT TRANSACTION"; break;
        case 25: name = "STOP"; break;
        case 26: name = "VERSION"; break;
        case 27: name = "UNLOCK"; break;
        case 28: name = "RESET"; break;
        case 31: name = "BUILD INDEX"; break;
        case 32: name = "DROP INDEX"; break;
        case 33: name = "STEP FIRST"; break;
        case 60: name = "REMOVE"; break;
        default: name = "UNEXPECTED OPERATION"; break;
    }
    const char* biasText;
    switch (bias) {
        case 0: biasText = ""; break;
        case 300: biasText = "[WAIT LOCK]"; break;
        case 400: biasText = "[NOWAIT LOCK]"; break;
        case 1000: biasText = "[CONCURRENT]"; break;
        default: biasText = "[UNEXPECTED BIAS]"; break;
    }
    // The text lives in the thread's opName and is overwritten by the next call, so btrvErr copies
    // it into functionText at once.
    char* text = btrv().opName;
    snprintf(text, sizeof btrv().opName, "%d: %s %s", operation, name, biasText);
    return text;
}

void btrvDebug(const char* format, ...) {
    BtrvThreadState& s = btrv();
    char line[kDebugLineSize + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(line, kDebugLineSize, format, args);  // a longer line keeps 499 characters
    va_end(args);
    // DBWIN is read once per thread: set and not starting with n or N, it routes lines to the
    // debugger.
    if (!s.routingDecided) {
        const char* dbwin = fsiSetting("DBWIN");
        s.debuggerRouting = dbwin != nullptr && dbwin[0] != 'n' && dbwin[0] != 'N';
        s.routingDecided = 1;
    }
    const size_t length = strlen(line);
    std::string withEnd(line);
    // A newline is added unless the line ends with one; an empty line is sent as it is.
    if (length > 0 && line[length - 1] != '\n') withEnd += '\n';
    if (s.debuggerRouting) {
        zvDebugOutput(length == 0 ? line : withEnd.c_str());
    } else if (traceLevels.level[kTraceArea].load() < 1) {
        zvAlert(kDebugTitle, line);
    } else {
        tr_printf(kTraceCode, "%s", withEnd.c_str());
    }
}

FsCode btrvErr(int callSite, int status, uint16_t label) {
    BtrvThreadState& s = btrv();
    // callSite appears as the line number in the entry text, and the operation's name as the
    // function.
    snprintf(s.entryText, sizeof s.entryText, "%s line %d", kSourceName, callSite);
    snprintf(s.functionText, sizeof s.functionText, "%s", btrvOpName(label));
    s.error = FsErrorRecord{kRowName, s.entryText, kDriverName, s.functionText,
                            static_cast<uint16_t>(status)};
    pushError(&s.error);
    // The raw record manager status is kept as the last native error, while the caller gets the
    // mapped code.
    fsLastNativeError() = status;
    bool fatal = false;
    const StatusMap m = mapStatus(status, label, &fatal);
    // A fatal status marks the driver broken, so fs_btrv then serves only FS_QUIT.
    if (fatal) s.state = kBtrvBroken;
    if (s.debugLevel >= m.severity) {
        const char* lead;
        const char* name;
        const char* tail;
        namePart(&lead, &name, &tail);
        btrvDebug("Btrieve status %d (%s)\n  returned by Btrieve function %s\n  [Status code "
                  "mapped to ZORVIK FSI status %d\n  current file handle %d%s%s%s  ZORVIK "
                  "caller %s]",
                  status, btrvStatusText(status), s.functionText, m.code, s.currentHandle, lead,
                  name, tail, s.entryText);
    }
    return m.code;
}

FsCode btrvRemoveErr(int callSite, int number) {
    BtrvThreadState& s = btrv();
    FsCode code;
    // Missing files, refused access, busy files and directories get their own codes; any other
    // error number is unexpected.
    switch (number) {
        case ENOENT:
        case ENOTDIR: code = FS_EFILEABSENT; break;
        case EACCES:
        case EPERM:
        case EROFS: code = FS_EPERMISSION; break;
        case EBUSY:
        case ETXTBSY: code = FS_ELOCKED; break;
        case EISDIR: code = FS_EFILETYPE; break;
        default: code = FS_EUNEXPECTED; break;
    }
    // The record carries the file service code, so that its text is the dispatcher's.
    snprintf(s.entryText, sizeof s.entryText, "%s line %d", kSourceName, callSite);
    snprintf(s.functionText, sizeof s.functionText, "%s", btrvOpName(kBtrvRemoveLabel));
    // The record names the file service row and holds the file service code where btrvErr puts the
    // native status.
    s.error = FsErrorRecord{"FSI", s.entryText, kDriverName, s.functionText, code};
    pushError(&s.error);
    fsLastNativeError() = number;
    if (s.debugLevel >= 3)
        btrvDebug("remove of '%s' failed: %s (FSI status %d)", s.name, strerror(number), code);
    return code;
}

FsCode get_btrv_version(unsigned char* reply) {
    BtrvThreadState& s = btrv();
    memset(s.scratch, 0, sizeof s.scratch);
    // The length tells the record manager the size of the reply buffer, 15 bytes.
    s.scratchLength = kVersionLength;
    const int16_t status =
        btrvCall(B_VERSION, s.scratch, s.scratch, &s.scratchLength, s.scratch, 0);
    FsCode code = 0;
    // The scratch is copied to reply even after a failure; setup ignores the returned code.
    if (status != B_OK) code = btrvErr(450, status, B_VERSION);
    memcpy(reply, s.scratch, kVersionLength);
    tr_printf(kVersionTraceCode, "get_btrv_version: version: ");
    tr_hexDump(s.scratch, kVersionLength, 0);
    tr_printf(kVersionTraceCode, "                  clientID:");
    tr_hexDump(s.clientId, kBtrvClientIdSize, 0);
    if (code == 0 && s.debugLevel >= 3) {
        std::string text;
        // Each group holds a 16-bit version, a 16-bit revision and an engine letter; a group whose
        // letter is 0 is skipped, and one with version 6, revision 15 and 'N' reads "Btrieve
        // Requester version 6.15".
        for (int g = 0; g < 3; ++g) {
            const unsigned char* group = reply + 5 * g;
            if (group[4] == 0) continue;
            if (!text.empty()) text += "; ";
            text += formatBtrvEngine(engineName(group[4]), btrvGet16(group), btrvGet16(group + 2));
        }
        btrvDebug("Btrieve VERSION:\n  %s", text.c_str());
        tr_printf(kVersionTraceCode, "get_btrv_version: formatted version: %s\n", text.c_str());
    }
    return code;
}

FsCode fs_btrv(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
               FsFileInfo* info, FsKeyDesc** keys) {
    BtrvThreadState& s = btrv();
    // A status text needs no record manager: the error pseudo-file asks for it in any state.
    if (service == FS_MSGTEXT) return btrvMsgText(a2, rq, a4, a5);
    // A stopped driver serves only FS_SETUP and FS_PREPARE besides status texts; a broken one
    // serves only FS_QUIT.
    if (s.state == kBtrvStopped && service != FS_SETUP && service != FS_PREPARE)
        return FS_ESTOPPED;
    if (s.state == kBtrvBroken && service != FS_QUIT) return FS_EBROKEN;
    // Cleared per request so that error output names only this request's file or handle.
    s.currentHandle = -1;
    s.name[0] = '\0';
    // A missing client identifier is only traced; the service still runs.
    if (clientIdEmpty()) tr_printf(kTraceCode, "fs_btrv: service %d -- null clientID\n", service);
    switch (service) {
        case FS_PREPARE: btrvPrepare(); return 0;
        case FS_SETUP: return btrvSetup();
        case FS_QUIT: return btrvQuit();
        case FS_INQUIRE: return btrvInquire(a1, a4);
        case FS_ACCESS:
        case FS_INFO:
        case FS_CREATE:
        case FS_CLEAR:
        case FS_ATTACH:
        case FS_DETACH:
        case FS_REMOVE: return serveFileService(service, a1, a2, rq, a5, info, keys);
        case FS_READ:
        case FS_WRITE:
        case FS_DELETE:
        case FS_UNLOCK: return serveRecordService(service, a1, a2, rq, a4, a5);
        case FS_COMMIT:
        case FS_ROLL: return endTransaction(service);
        default: return FS_EARGUMENT;
    }
}
