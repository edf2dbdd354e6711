// The ZOR-ISAM driver (see fs_zorisam.h).
//
// Per thread the driver keeps: a stack of the service function names (the top one names
// the function in trace lines and error records), its error record, whether it is started,
// the open-file table, the key description FS_INFO hands back and a key text buffer for
// the read trace. The open-file table is an array of pointers to records; a driver handle
// is the index of its record. The array is made with 25 entries at the first attach and
// grows by 10 when full; detached entries are reused first.
//
// Every engine call is reported through zorisamErr: a success writes a DEBUG trace line, a
// failure fills and pushes the error record, writes an ERROR trace line, stores the engine
// number as the thread's last native error and maps it to an FS_E... code. Outcomes that
// end a search normally (a keyed read that finds nothing, an unlock with no lock held, the
// end of a range delete) push no record unless a trace class is on, so that a later
// failure's error chain carries only that failure.
#include "srcfs/fs_zorisam.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "isam/zi.h"
#include "platform/process.h"
#include "srcfs/fsi_alloc.h"
#include "srcfs/fsi_driver.h"
#include "srcfs/fsi_errors.h"
#include "srcfs/fsi_state.h"
#include "srcfs/fsi_trace.h"
#include "zvbus/trace.h"

namespace {

namespace zi = zorvik::isam;

constexpr char kDriverName[] = "ZOR-ISAM";
constexpr uint16_t kFirstTable = 25;
constexpr uint16_t kTableGrowth = 10;
constexpr int kMaxKeyText = 255;
constexpr int kNoEngineHandle = -1;

// The runtime trace area of the file service interface, and the levels at which a failed
// engine call is traced there (expected outcomes only at the higher one).
constexpr int kRuntimeTraceArea = 6;
constexpr int kRuntimeTraceLevel = 2;
constexpr int kRuntimeTraceLevelExpected = 9;

// Engine open modes, read modes and write modes used here.
constexpr int kOpenShared = 0;
constexpr int kReadGeLocked = zi::ZI_GE + zi::ZI_LOCK;  // 147

constexpr const ZorisamEngine kRealEngine = {
    zi::ziinit,  zi::ziexit,  zi::ziopen, zi::ziclose, zi::zicreat,
    zi::ziclear, zi::ziunlink, zi::ziread, zi::ziwrite, zi::zidelet,
    zi::ziunlok, zi::zikeylen, zi::zireclen,
};

std::atomic<const ZorisamEngine*> testEngine{nullptr};

const ZorisamEngine& engine() {
    const ZorisamEngine* e = testEngine.load();
    return e ? *e : kRealEngine;
}

struct ZorisamOpenFile {
    char* name;         // NUL-terminated copy of the name given at attach
    int temporary;      // attached with FS_TEMPORARY: removed at detach
    int current;        // a successful read has made a current record
    uint16_t engineHandle;
    uint16_t keyLen;
};

struct ZorisamThreadState {
    DriverNameStack stack{};
    FsErrorRecord record{kDriverName, nullptr, nullptr, nullptr, 0};
    int started = 0;
    DriverFileTable<ZorisamOpenFile, kFirstTable, kTableGrowth> table;
    FsKeyDesc described{};
    char keyText[kMaxKeyText + 1] = {};

    ZorisamThreadState() = default;
    ZorisamThreadState(const ZorisamThreadState&) = delete;
    ZorisamThreadState& operator=(const ZorisamThreadState&) = delete;
    // At thread end only memory is released: the engine detaches an ending thread itself.
    ~ZorisamThreadState() { table.forget(); }
};

thread_local ZorisamThreadState state;

class NameScope : public DriverNameScope {
public:
    explicit NameScope(const char* name) : DriverNameScope(state.stack, name) {}
};

// Engine error numbers (below 100 the system's errno values) to file service codes.
FsCode mapEngineError(int number) {
    switch (number) {
        case ENOENT:
        case ENOTDIR:
        case ENODEV:
        case zi::ZI_ENOFILE: return FS_EFILEABSENT;
        case ENOMEM: return FS_EMEMORY;
        case EACCES:
        case EPERM:
        case zi::ZI_EACCESS: return FS_EPERMISSION;
        case EMFILE:
        case zi::ZI_ENFILE: return FS_EMAXATTACH;
        case ENOSPC:
        case zi::ZI_EMAXSIZE: return FS_EFILESPACE;  // the disk, or the file, is full
        case EDEADLK: return FS_EDEADLOCK;
        case zi::ZI_ECORRUPT: return FS_EBADFILE;
        case zi::ZI_ENOTOPEN: return FS_EOPEN;
        case zi::ZI_EREAD: return FS_EREAD;
        case zi::ZI_EWRITE: return FS_EWRITE;
        case zi::ZI_ESEEK:
        case zi::ZI_EBADINDEX: return FS_EBADINDEX;
        case zi::ZI_ENOTFOUND: return FS_ENOTFOUND;
        case zi::ZI_EEXISTS: return FS_EDUPLICATE;
        case zi::ZI_EEOF: return FS_EENDOFFILE;
        case zi::ZI_EARG: return FS_EARGUMENT;
        case zi::ZI_ENOCURRENT: return FS_ECURRENCY;
        case zi::ZI_ELOCKED:
        case zi::ZI_EINUSE: return FS_ELOCKED;
        case zi::ZI_ETOOBIG: return FS_ERECSIZE;
        case zi::ZI_EKEYLEN:
        case zi::ZI_ERESERVED: return FS_EBADKEY;
        default: return FS_EUNEXPECTED;
    }
}

bool expectedOutcome(FsCode code) {
    return code == FS_EENDOFFILE || code == FS_ENOTFOUND || code == FS_EDUPLICATE ||
           code == FS_ELOCKED;
}

bool anyTraceOn() {
    return traceOn(FsTraceClass::Debug) || traceOn(FsTraceClass::Error);
}

const char* engineText(int number) {
    const char* text = zi::zierrmsg(number);
    return text ? text : "unknown error";
}

// The reporting step after an engine call; `handle` is the engine handle or -1.
FsCode zorisamErr(int result, const char* successText, int number, const char* call,
                  const char* fileName, int handle) {
    if (fileName == nullptr) fileName = "";
    if (result >= 0) {
        if (traceOn(FsTraceClass::Debug))
            traceFileCall(kTraceDebugTag, state.stack.topText(), call, fileName, "isfd", handle,
                          successText);
        return 0;
    }
    state.record = FsErrorRecord{kDriverName, state.stack.top(), kDriverName, call,
                                 static_cast<uint16_t>(number)};
    pushError(&state.record);
    if (traceOn(FsTraceClass::Error)) {
        char outcome[160];
        std::snprintf(outcome, sizeof outcome, "zierrno() = %d [%s]", number, engineText(number));
        traceFileCall(kTraceErrorTag, state.stack.topText(), call, fileName, "isfd", handle,
                      outcome);
    }
    fsLastNativeError() = number;
    const FsCode code = mapEngineError(number);
    const int level = traceLevels.level[kRuntimeTraceArea].load();
    if (level >= (expectedOutcome(code) ? kRuntimeTraceLevelExpected : kRuntimeTraceLevel)) {
        const int current = zi::zierrno();
        tr_printf(0, "zorisamErr: func %s '%s', ioerr %d->FSI err %d\n           zierrno %d=%s\n",
                  call, fileName, number, code, current, engineText(current));
    }
    return code;
}

// An engine call's failure that ends a search normally: pushed and traced only while a
// trace class is on, else just kept as the last native error.
FsCode expectedMiss(int number, const char* call, const char* fileName, int handle) {
    if (anyTraceOn()) return zorisamErr(-1, "", number, call, fileName, handle);
    fsLastNativeError() = number;
    return mapEngineError(number);
}

// --- open-file table -----------------------------------------------------------------

FsCode allocOpenFile(const ZorisamOpenFile& file, uint16_t* handle) {
    return state.table.add(file, handle);
}

FsCode getFileHandle(uint16_t handle, ZorisamOpenFile** file) {
    *file = state.table.find(handle);
    return *file != nullptr ? 0 : FS_EUNATTACHED;
}

void freeOpenFile(uint16_t handle) {
    state.table.remove(handle);
}

// --- services ------------------------------------------------------------------------

void zorisamPrepare() {
    state.record = FsErrorRecord{kDriverName, nullptr, nullptr, nullptr, 0};
    state.started = 0;
    // Only a driver that is not started is prepared; FS_QUIT has freed its table.
    state.table = {};
}

// The numbers of the two records that say why the engine could not be started for this
// user (no engine number reaches them); their texts are kept per thread. A record's text
// holds at most 80 characters.
constexpr uint16_t kStartRefused = 0xFFFF;
constexpr uint16_t kStartAdvice = 0xFFFE;
thread_local char startRefusal[96];

// The engine could not be started (ziinit failed with the engine's `number`): records say
// why, so that the caller's message carries it. FS_ECONNECT.
FsCode refuseStart(int number) {
    static thread_local FsErrorRecord advice{};
    fsLastNativeError() = number;
    if (number == EACCES || number == EPERM) {
        // Another user's engine runs in the namespace: its shared objects are not ours, and
        // nothing of them is touched. Read first: the refusal, then what to do.
        advice = FsErrorRecord{kDriverName, state.stack.top(), kDriverName, "ziinit", kStartAdvice};
        pushError(&advice);
        std::snprintf(startRefusal, sizeof startRefusal,
                      "shared memory of namespace %s belongs to another user or group",
                      platform::ipcNamespace().c_str());
        number = kStartRefused;
    }
    state.record = FsErrorRecord{kDriverName, state.stack.top(), kDriverName, "ziinit",
                                 static_cast<uint16_t>(number)};
    pushError(&state.record);
    return FS_ECONNECT;
}

FsCode getErrorMessage(uint16_t code, FsRequest* rq, void* sizeArg, void* lengthOut) {
    NameScope scope("getErrorMessage");
    // An engine number without a text of its own (151 and up) gives an empty text.
    const char* text = code == kStartRefused ? startRefusal
                       : code == kStartAdvice
                           ? "use a namespace of your own (ZORVIK_IPC_NAMESPACE) or share the group"
                           : zi::zierrmsg(code);
    if (text == nullptr) text = "";
    const size_t length = strlen(text);
    const uint16_t size = sizeArg ? *static_cast<uint16_t*>(sizeArg) : 0;
    if (rq != nullptr && rq->buffer != nullptr && size > 0) {
        const size_t copied = length < size ? length : size - 1u;
        memcpy(rq->buffer, text, copied);
        rq->buffer[copied] = '\0';
    }
    if (lengthOut != nullptr) *static_cast<uint16_t*>(lengthOut) = static_cast<uint16_t>(length);
    return 0;
}

FsCode inquire(uint16_t item, void* result) {
    NameScope scope("inquire");
    static const uint16_t kAnswers[] = {100, 100, 48, 0, 0, 0, 1, 0, 1, 1, 1};
    static constexpr char kDefaultExtension[] = ".zor";
    if (result == nullptr) return FS_EARGUMENT;
    if (item == FS_INQ_DEFEXT) {
        memcpy(result, kDefaultExtension, sizeof kDefaultExtension);
        return 0;
    }
    uint16_t answer = 0;
    if (item < sizeof kAnswers / sizeof kAnswers[0])
        answer = kAnswers[item];
    else if (item == 12)
        answer = 1;
    else
        return FS_EARGUMENT;
    memcpy(result, &answer, sizeof answer);
    return 0;
}

// Checks that the file exists and, as the attach bits ask, can be read or written; the
// share bits do not matter here.
FsCode accessFile(uint16_t bits, uint16_t nameLen, const FsRequest* rq) {
    NameScope scope("accessFile");
    RequestName name;
    FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    int mode = F_OK;
    if (bits & FS_RDACCESS) mode |= R_OK;
    if (bits & FS_WRACCESS) mode |= W_OK;
    int result = -1;
    int number = ENOENT;
    if (name.get()[0] != '\0') {
        result = access(name.get(), mode);
        number = errno;
        // A system number that could be read as an engine number is an other failure.
        if (number >= zi::ZI_ENFILE) number = zi::ZI_ESYSTEM;
    }
    return zorisamErr(result, "Successfully checked file", number, "access", name.get(),
                      kNoEngineHandle);
}

void describeFile(FsFileInfo* info, int keyLen, int recLen) {
    info->fixedRecLen = static_cast<uint16_t>(keyLen);
    info->maxRecLen = static_cast<uint16_t>(recLen);
    info->transactions = 0;
    info->keyed = 1;
    info->keyCount = 1;
}

FsCode inquireFile(uint16_t nameLen, const FsRequest* rq, FsFileInfo* info, FsKeyDesc** keys) {
    NameScope scope("inquireFile");
    if (info == nullptr || keys == nullptr) return FS_EARGUMENT;
    RequestName name;
    FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    const ZorisamEngine& e = engine();
    const int h = e.ziopen(name.get(), kOpenShared);
    code = zorisamErr(h, "Successfully opened file - for inquiry", zi::zierrno(), "ziopen",
                      name.get(), h);
    if (code != 0) return code;
    const int keyLen = e.zikeylen(h);
    info->fileType = FS_INDEXED;
    describeFile(info, keyLen, e.zireclen(h));
    state.described = FsKeyDesc{};
    state.described.partCount = 1;
    state.described.parts[0] = FsKeyPart{FS_CHARACTER, static_cast<uint8_t>(keyLen), 0};
    keys[0] = &state.described;
    const int closed = e.ziclose(h);
    return zorisamErr(closed, "Successfully closed file - for inquiry", zi::zierrno(), "ziclose",
                      name.get(), h);
}

FsCode createFile(uint16_t nameLen, const FsRequest* rq, const FsFileInfo* info,
                  FsKeyDesc** keys) {
    NameScope scope("createFile");
    // The key length comes from the first key description, so one must be given.
    if (info == nullptr || keys == nullptr || keys[0] == nullptr) return FS_EARGUMENT;
    if (info->fileType & ~FS_TEMPORARY) return FS_EARGUMENT;
    RequestName name;
    FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    const ZorisamEngine& e = engine();
    const int h = e.zicreat(name.get(), 0666, keys[0]->parts[0].length, info->maxRecLen);
    code = zorisamErr(h, "Successfully created file", zi::zierrno(), "zicreat", name.get(), h);
    if (code != 0) return code;
    const int closed = e.ziclose(h);
    return zorisamErr(closed, "Successfully closed file", zi::zierrno(), "ziclose", name.get(), h);
}

FsCode clearFile(uint16_t nameLen, const FsRequest* rq) {
    NameScope scope("clearFile");
    RequestName name;
    FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    const int result = engine().ziclear(name.get());
    return zorisamErr(result, "Successfully cleared file", zi::zierrno(), "ziclear", name.get(),
                      kNoEngineHandle);
}

FsCode removeFile(uint16_t nameLen, const FsRequest* rq) {
    NameScope scope("removeFile");
    RequestName name;
    FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    const int result = engine().ziunlink(name.get());
    return zorisamErr(result, "Successfully deleted file", zi::zierrno(), "ziunlink", name.get(),
                      kNoEngineHandle);
}

// The one key description the engine's files have: one FS_CHARACTER part of the file's
// key length at offset 0, no duplicates.
bool keyMatches(const FsKeyDesc* k, int keyLen) {
    return k != nullptr && k->dupes == 0 && k->partCount == 1 &&
           k->parts[0].type == FS_CHARACTER && k->parts[0].length == keyLen &&
           k->parts[0].offset == 0;
}

FsCode attachHandle(uint16_t bits, uint16_t nameLen, const FsRequest* rq, uint16_t* handleOut,
                    FsFileInfo* info, FsKeyDesc** keys) {
    NameScope scope("attachHandle");
    if (info == nullptr || handleOut == nullptr) return FS_EARGUMENT;
    if (info->fileType & ~FS_TEMPORARY) return FS_EFILETYPE;
    RequestName name;
    FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    const ZorisamEngine& e = engine();
    const int h = e.ziopen(name.get(), bits == 0 ? zi::ZI_OPEN_EXCL : kOpenShared);
    code = zorisamErr(h, "Successfully opened file", zi::zierrno(), "ziopen", name.get(), h);
    if (code != 0) return code;

    const int keyLen = e.zikeylen(h);
    const FsKeyDesc* k = keys ? keys[0] : nullptr;
    if (!keyMatches(k, keyLen)) {
        const int closed = e.ziclose(h);
        zorisamErr(closed, "Successfully closed file", zi::zierrno(), "ziclose", name.get(), h);
        if (traceOn(FsTraceClass::Error)) {
            const FsKeyPart part = k ? k->parts[0] : FsKeyPart{};
            traceWrite("%s %-15.15s: ** Integrity check for %s ZOR-ISAM key has failed -> dupes "
                       "[ %s ], nparts [ %d ], type = %s, size = %d [ keylen = %d ], offset "
                       "[ %d ] \n",
                       kTraceErrorTag, state.stack.topText(), name.get(),
                       k && k->dupes ? "** TRUE **" : "FALSE", k ? k->partCount : 0,
                       part.type == FS_CHARACTER ? "FS_CHARACTER" : " ** Not FS_CHARACTER **",
                       part.length, keyLen, part.offset);
        }
        return FS_EBADKEY;
    }

    const ZorisamOpenFile file{name.get(), (info->fileType & FS_TEMPORARY) ? 1 : 0, 0,
                               static_cast<uint16_t>(h), static_cast<uint16_t>(keyLen)};
    code = allocOpenFile(file, handleOut);
    if (code != 0) {
        // Without a record the file could never be detached: close it again.
        e.ziclose(h);
        return code;
    }
    name.release();
    describeFile(info, keyLen, e.zireclen(h));
    return 0;
}

FsCode detachHandle(uint16_t handle) {
    NameScope scope("detachHandle");
    ZorisamOpenFile* f = nullptr;
    FsCode code = getFileHandle(handle, &f);
    if (code != 0) return code;
    const ZorisamEngine& e = engine();
    const int closed = e.ziclose(f->engineHandle);
    code = zorisamErr(closed, "Successfully closed file", zi::zierrno(), "ziclose", f->name,
                      f->engineHandle);
    // A close that failed in a write of its own closed the engine's handle all the same:
    // the record goes too, since the engine may give that handle to another file.
    if (code != 0 && e.zikeylen(f->engineHandle) < 0) {
        freeOpenFile(handle);
        return code;
    }
    if (code != 0) {
        if (traceOn(FsTraceClass::Debug))
            traceWrite("%s %-15.15s: FS_DETACH - failed. zorisam handle = %d\n", kTraceDebugTag,
                       state.stack.topText(), handle);
        return code;
    }
    if (f->temporary) {
        if (traceOn(FsTraceClass::Debug))
            traceWrite("%s %-15.15s: ** Temporary file. Attempting to physically remove ** \n",
                       kTraceDebugTag, state.stack.topText());
        const int removed = e.ziunlink(f->name);
        code = zorisamErr(removed, "Successfully removed file", zi::zierrno(), "ziunlink", f->name,
                          kNoEngineHandle);
        if (code != 0) return code;
    }
    freeOpenFile(handle);
    if (traceOn(FsTraceClass::Debug))
        traceWrite("%s %-15.15s: FS_DETACH - successful. zorisam handle = %d\n", kTraceDebugTag,
                   state.stack.topText(), handle);
    return 0;
}

// The engine read mode of a file service read mode (without FS_LOCK), or -1.
int engineReadMode(unsigned mode) {
    switch (mode) {
        case FS_EQ: return zi::ZI_EQ;
        case FS_NEXT: return zi::ZI_NEXT;
        case FS_GE: return zi::ZI_GE;
        case FS_GT: return zi::ZI_GT;
        case FS_CURR: return zi::ZI_CURR;
        case FS_LE: return zi::ZI_LE;
        case FS_LT: return zi::ZI_LT;
        case FS_PREV: return zi::ZI_PREV;
        default: return -1;
    }
}

bool keyedEngineMode(int mode) {
    return mode >= zi::ZI_EQ && mode <= zi::ZI_LE;
}

FsCode readRecord(uint16_t handle, uint16_t mode, FsRequest* rq, void* sizeArg,
                  void* lengthOut) {
    NameScope scope("readRecord");
    ZorisamOpenFile* f = nullptr;
    FsCode code = getFileHandle(handle, &f);
    if (code != 0) return code;
    if (rq == nullptr || rq->buffer == nullptr || sizeArg == nullptr || lengthOut == nullptr)
        return FS_EARGUMENT;
    const uint16_t size = *static_cast<uint16_t*>(sizeArg);
    if (size < f->keyLen) return FS_ERECSIZE;
    const unsigned low = mode & 0xFF;
    int engineMode = engineReadMode(low);
    if (engineMode < 0) return FS_EBADMODE;
    const bool keyed = keyedEngineMode(engineMode);
    if (mode & FS_LOCK) engineMode += zi::ZI_LOCK;
    uint16_t& length = *static_cast<uint16_t*>(lengthOut);
    length = 0;
    if (keyed) {
        if (rq->key == nullptr) return FS_EARGUMENT;
        // The caller may pass the record buffer as its key as well.
        memmove(rq->buffer, rq->key, f->keyLen);
    } else if (!f->current) {
        return FS_ECURRENCY;
    }

    const int result = engine().ziread(f->engineHandle, rq->buffer, size, engineMode);
    if (result < 0 || traceOn(FsTraceClass::Debug)) {
        const int number = result < 0 ? zi::zierrno() : 0;
        if (result < 0 && number == zi::ZI_ENOTFOUND)
            return expectedMiss(number, "ziread", f->name, f->engineHandle);
        code = zorisamErr(result, "Successfully read record", number, "ziread", f->name,
                          f->engineHandle);
        if (code != 0) return code;
    }

    f->current = 1;
    length = static_cast<uint16_t>(result);
    // Most callers pass the record buffer as the key: then the key is already there.
    if (low != FS_EQ && rq->key != nullptr && rq->key != rq->buffer)
        memmove(rq->key, rq->buffer, f->keyLen);
    if (traceOn(FsTraceClass::Debug)) {
        memcpy(state.keyText, rq->buffer, f->keyLen);
        state.keyText[f->keyLen] = '\0';
        traceWrite("%s %-15.15s: --- Read key updated to '%s'. (successfully read %d bytes)\n",
                   kTraceDebugTag, state.stack.topText(), state.keyText, result);
    }
    return 0;
}

FsCode writeRecord(uint16_t handle, uint16_t mode, FsRequest* rq, void* lengthArg) {
    NameScope scope("writeRecord");
    ZorisamOpenFile* f = nullptr;
    FsCode code = getFileHandle(handle, &f);
    if (code != 0) return code;
    if (rq == nullptr || rq->buffer == nullptr || lengthArg == nullptr) return FS_EARGUMENT;
    // The key is copied into the record's first bytes: a record shorter than the key has
    // no room for it, so it is refused before the buffer is touched.
    const uint16_t length = *static_cast<uint16_t*>(lengthArg);
    if (length < f->keyLen) return FS_ERECSIZE;
    const unsigned low = mode & 0xFF;
    const int seqload = (mode & FS_SEQLOAD) ? zi::ZI_SEQLOAD : 0;
    int engineMode = 0;
    switch (low) {
        case FS_EQ: engineMode = zi::ZI_REWRITE; break;
        case FS_CURR:
            if (!f->current) return FS_ECURRENCY;
            engineMode = zi::ZI_REWRITE;
            break;
        case FS_INSERT: engineMode = zi::ZI_INSERT + seqload; break;
        case FS_FORCE: engineMode = zi::ZI_WRITE + seqload; break;
        default: return FS_EUNEXPECTED;
    }
    if (low != FS_CURR) {
        if (rq->key == nullptr) return FS_EARGUMENT;
        memmove(rq->buffer, rq->key, f->keyLen);
    }
    const int result = engine().ziwrite(f->engineHandle, rq->buffer, length, engineMode);
    return zorisamErr(result, "Successfully wrote record", zi::zierrno(), "ziwrite", f->name,
                      f->engineHandle);
}

// Ends a range delete: the handle's lock is given up.
FsCode endRange(const ZorisamOpenFile* f) {
    engine().ziunlok(f->engineHandle);
    if (traceOn(FsTraceClass::Debug))
        traceWrite("%s %-15.15s: End of 'DELETE RANGE' detected.\n", kTraceDebugTag,
                   state.stack.topText());
    return 0;
}

// The end of the file (or no further record) ends a range delete.
bool endOfRange(int number) {
    return number == zi::ZI_ENOTFOUND || number == zi::ZI_EEOF;
}

FsCode endOfFileInRange(const ZorisamOpenFile* f, int number) {
    expectedMiss(number, "ziread", f->name, f->engineHandle);
    if (traceOn(FsTraceClass::Debug))
        traceWrite("%s %-15.15s: 'DELETE RANGE' - end of file error expected.\n",
                   kTraceDebugTag, state.stack.topText());
    return endRange(f);
}

// The next record of a range delete is locked by another handle: the delete is blocked
// when that record lies within the range, and complete when it lies beyond.
FsCode lockedInRange(const ZorisamOpenFile* f, const FsRequest* rq, char* work) {
    const int result = engine().ziread(f->engineHandle, work, f->keyLen, zi::ZI_GE);
    const int number = zi::zierrno();
    if (result < 0) {
        if (endOfRange(number)) return endOfFileInRange(f, number);
        return zorisamErr(result, "", number, "ziread", f->name, f->engineHandle);
    }
    if (byteCompare(work, rq->key2, f->keyLen) <= 0)
        return zorisamErr(-1, "", zi::ZI_ELOCKED, "ziread", f->name, f->engineHandle);
    return endRange(f);
}

// Deletes every record from the request's key up to and including its second key.
FsCode deleteRange(const ZorisamOpenFile* f, const FsRequest* rq) {
    if (rq->key == nullptr || rq->key2 == nullptr) return FS_EARGUMENT;
    const ZorisamEngine& e = engine();
    char work[kMaxKeyText + 1];
    memcpy(work, rq->key, f->keyLen);
    for (;;) {
        int result = e.ziread(f->engineHandle, work, f->keyLen, kReadGeLocked);
        const int number = zi::zierrno();
        if (result < 0) {
            if (number == zi::ZI_ELOCKED) return lockedInRange(f, rq, work);
            if (endOfRange(number)) return endOfFileInRange(f, number);
            return zorisamErr(result, "", number, "ziread", f->name, f->engineHandle);
        }
        zorisamErr(result, "Successfully read 'DELETE RANGE' record", number, "ziread", f->name,
                   f->engineHandle);
        const int order = byteCompare(work, rq->key2, f->keyLen);
        if (order > 0) return endRange(f);
        result = e.zidelet(f->engineHandle, work);
        const FsCode code = zorisamErr(result, "Successfully deleted 'DELETE RANGE' record",
                                       zi::zierrno(), "zidelet", f->name, f->engineHandle);
        if (code != 0) return code;
        if (order == 0) return endRange(f);
    }
}

FsCode deleteRecord(uint16_t handle, uint16_t mode, FsRequest* rq) {
    NameScope scope("deleteRecord");
    ZorisamOpenFile* f = nullptr;
    FsCode code = getFileHandle(handle, &f);
    if (code != 0) return code;
    if (rq == nullptr) return FS_EARGUMENT;
    switch (mode & 0xFF) {
        case FS_EQ:
        case FS_CURR: {
            if (rq->key == nullptr) return FS_EARGUMENT;
            const int result = engine().zidelet(f->engineHandle, rq->key);
            return zorisamErr(result, "Successfully deleted record", zi::zierrno(), "zidelet",
                              f->name, f->engineHandle);
        }
        case FS_RANGE: return deleteRange(f, rq);
        default: return FS_EUNEXPECTED;
    }
}

FsCode unlockHandle(uint16_t handle) {
    NameScope scope("unlockHandle");
    ZorisamOpenFile* f = nullptr;
    FsCode code = getFileHandle(handle, &f);
    if (code != 0) return code;
    const int result = engine().ziunlok(f->engineHandle);
    const int number = zi::zierrno();
    if (result < 0 && number == zi::ZI_ENOTFOUND) {
        expectedMiss(number, "ziunlok", f->name, f->engineHandle);
        if (traceOn(FsTraceClass::Debug))
            traceWrite("%s %-15.15s: 'Unlock record' ENOTFOUND error expected.\n", kTraceDebugTag,
                       state.stack.topText());
        return 0;
    }
    return zorisamErr(result, "Successfully unlocked records for file", number, "ziunlok",
                      f->name, f->engineHandle);
}

// Detaches every open file. Whatever fails, the table is released afterwards, because the
// thread leaves the engine next and its engine handles go with it.
FsCode quit() {
    NameScope scope("quit");
    FsCode result = 0;
    for (uint16_t h = 0; h < state.table.capacity; ++h) {
        if (state.table.files[h] == nullptr) continue;
        const FsCode code = detachHandle(h);
        if (code != 0) result = code;
    }
    if (result == 0 && state.table.count != 0 && traceOn(FsTraceClass::Debug))
        traceWrite("%s %-15.15s: Integrity failure. OpenFiles != 0 [ %d ]\n", kTraceDebugTag,
                   state.stack.topText(), state.table.count);
    state.table.clear();
    return result;
}

FsCode serve(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
             FsFileInfo* info, FsKeyDesc** keys) {
    if (!state.started && service != FS_SETUP && service != FS_MSGTEXT && service != FS_PREPARE)
        return FS_ESTOPPED;
    switch (service) {
        case FS_SETUP:
            if (state.started) return FS_ESTARTED;
            if (engine().ziinit() != 0) return refuseStart(zi::zierrno());
            state.started = 1;
            return 0;
        case FS_QUIT: {
            const FsCode code = quit();
            state.started = 0;
            engine().ziexit();
            return code;
        }
        case FS_COMMIT:
        case FS_ROLL: return 0;
        case FS_MSGTEXT: return getErrorMessage(a2, rq, a4, a5);
        case FS_INQUIRE: return inquire(a1, a4);
        case FS_PREPARE: zorisamPrepare(); return 0;
        case FS_ACCESS: return accessFile(a1, a2, rq);
        case FS_INFO: return inquireFile(a2, rq, info, keys);
        case FS_CREATE: return createFile(a2, rq, info, keys);
        case FS_CLEAR: return clearFile(a2, rq);
        case FS_ATTACH:
            return attachHandle(a1, a2, rq, static_cast<uint16_t*>(a5), info, keys);
        case FS_DETACH: return detachHandle(a1);
        case FS_REMOVE: return removeFile(a2, rq);
        case FS_READ: return readRecord(a1, a2, rq, a4, a5);
        case FS_WRITE: return writeRecord(a1, a2, rq, a4);
        case FS_DELETE: return deleteRecord(a1, a2, rq);
        case FS_UNLOCK: return unlockHandle(a1);
        default: return FS_EARGUMENT;
    }
}

}  // namespace

FsCode fs_zorisam(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
                  FsFileInfo* info, FsKeyDesc** keys) {
    // A read, the call of every record of a scan, goes straight to its service: only the
    // name on top of the stack is ever reported, and readRecord puts its own there.
    if (service == FS_READ && state.started) return readRecord(a1, a2, rq, a4, a5);
    NameScope scope("fs_zorisam");
    return serve(service, a1, a2, rq, a4, a5, info, keys);
}

void zorisamSetEngineForTests(const ZorisamEngine* engine) {
    testEngine.store(engine);
}
