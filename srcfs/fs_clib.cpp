// The C-Library driver (see fs_clib.h).
//
// Per thread the driver keeps: a stack of the service function names (the top one names
// the function in trace lines and error records), its error record, whether it is started,
// and the open-file table, an array of pointers to records whose index is the driver
// handle. The table is made with 8 places at the first attach and grows by 4 when full; a
// new file takes the first empty place.
//
// Every system call on a file is reported through clibErr: a success writes a DEBUG trace
// line, a failure fills and pushes the error record (component "C-Library", driver
// "C-RTL", the call and its errno), writes an ERROR trace line and maps errno to an FS_E...
// code. The row's FS_MSGTEXT gives the system's text of an errno, so the error pseudo-file
// shows it beside the record.
//
// Text files are read in chunks of 256 bytes; the bytes after the LF that ends a line are
// given back by seeking back over them, so between reads the file offset stands at the
// start of the next line. A record that cannot be handed out puts the offset back where it
// started.
#include "srcfs/fs_clib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "srcfs/fsi_alloc.h"
#include "srcfs/fsi_driver.h"
#include "srcfs/fsi_errors.h"
#include "srcfs/fsi_state.h"
#include "srcfs/fsi_trace.h"
#include "zvbus/trace.h"

namespace {

constexpr char kDriverName[] = "C-Library";
constexpr char kRuntimeName[] = "C-RTL";
constexpr uint16_t kFirstTable = 8;
constexpr uint16_t kTableGrowth = 4;
constexpr int kNoDescriptor = -1;  // a null file has no descriptor
constexpr size_t kChunk = 256;     // text files are read in chunks of this size

// The runtime trace area of this driver and the level of its lines.
constexpr int kRuntimeTraceArea = 10;
constexpr int kRuntimeTraceLevel = 5;

struct ClibOpenFile {
    int descriptor;   // kNoDescriptor for a null file
    char* name;       // NUL-terminated copy of the name given at attach
    int positioned;   // 1 after an attach or a rewind; 0 after the end of file or a write
    uint8_t fileType; // the type of the attach, FS_TEMPORARY included
    int temporary;    // removed at detach
    dev_t device;     // identity of the file the name named at attach
    ino_t inode;
};

struct ClibThreadState {
    DriverNameStack stack{};
    FsErrorRecord record{kDriverName, nullptr, nullptr, nullptr, 0};
    // The failure to take back a record written in part, reported beside the write's own.
    FsErrorRecord cutRecord{kDriverName, nullptr, nullptr, nullptr, 0};
    int state = 0;  // 0 stopped, 1 running
    DriverFileTable<ClibOpenFile, kFirstTable, kTableGrowth> table;
    int resetNames = 0;  // set by FS_PREPARE: the next call empties the name stack

    ClibThreadState() = default;
    ClibThreadState(const ClibThreadState&) = delete;
    ClibThreadState& operator=(const ClibThreadState&) = delete;
    // At thread end the files still attached are closed and their memory released.
    ~ClibThreadState() {
        closeFiles();
        table.forget();
    }
    // Closes the descriptors of the files still attached.
    void closeFiles() {
        for (uint16_t h = 0; h < table.capacity; ++h)
            if (table.files[h] != nullptr && table.files[h]->descriptor != kNoDescriptor)
                close(table.files[h]->descriptor);
    }
};

thread_local ClibThreadState state;

class NameScope : public DriverNameScope {
public:
    explicit NameScope(const char* name) : DriverNameScope(state.stack, name) {}
};

bool runtimeTraceOn() {
    return traceLevels.level[kRuntimeTraceArea].load() >= kRuntimeTraceLevel;
}

uint8_t baseType(uint8_t fileType) {
    return static_cast<uint8_t>(fileType & ~FS_TEMPORARY);
}

// What a null file does where another file would open, read, write or close.
int noOpHook() {
    return 0;
}

// The system's text of an error number; null for a number without one.
const char* errnoText(int number) {
    return strerrordesc_np(number);
}

const char* errnoTextOrEmpty(int number) {
    const char* text = errnoText(number);
    return text ? text : "";
}

FsCode mapErrno(int number) {
    switch (number) {
        case ENOENT:
        case ENOTDIR: return FS_EFILEABSENT;
        case EINTR: return FS_EINTERRUPT;
        case EBADF: return FS_EUNATTACHED;
        case ENOMEM: return FS_EMEMORY;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return FS_EPERMISSION;
        case EEXIST: return FS_EFILEEXISTS;
        case EINVAL: return FS_EARGUMENT;
        case EMFILE:
        case ENFILE: return FS_EMAXATTACH;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return FS_EFILESPACE;
        case EDEADLK: return FS_EDEADLOCK;
        case ESPIPE: return FS_EBADFILE;  // a pipe, a socket or a device: no file of records
        default: return FS_EUNEXPECTED;
    }
}

// The reporting step after a system call on a file: `result` is the call's result (-1 for
// a failure, whose reason is in errno), `fd` the descriptor or -1; a failure fills and
// pushes `record`.
FsCode clibErr(long result, const char* successText, const char* call, const char* fileName,
               int fd, FsErrorRecord* record = &state.record) {
    if (fileName == nullptr) fileName = "";
    if (result != -1) {
        if (traceOn(FsTraceClass::Debug))
            traceFileCall(kTraceDebugTag, state.stack.topText(), call, fileName, "fd", fd,
                          successText);
        return 0;
    }
    const int number = errno;
    *record = FsErrorRecord{kDriverName, state.stack.top(), kRuntimeName, call,
                            static_cast<uint16_t>(number)};
    pushError(record);
    fsLastNativeError() = number;
    if (traceOn(FsTraceClass::Error)) {
        char outcome[160];
        std::snprintf(outcome, sizeof outcome, "errno = %d [%s]", number,
                      errnoTextOrEmpty(number));
        traceFileCall(kTraceErrorTag, state.stack.topText(), call, fileName, "fd", fd, outcome);
    }
    return mapErrno(number);
}

// A failure found by the driver itself, reported as the system would report it.
FsCode clibFail(int number, const char* call, const char* fileName, int fd,
                FsErrorRecord* record = &state.record) {
    errno = number;
    return clibErr(-1, "", call, fileName, fd, record);
}

// write(2) until every byte is written: the count, or -1 with errno set; *written gets
// what reached the file either way.
ssize_t writeAll(int fd, const char* bytes, size_t length, size_t* written) {
    *written = 0;
    while (*written < length) {
        const ssize_t n = write(fd, bytes + *written, length - *written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        *written += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(length);
}

ssize_t readSome(int fd, char* bytes, size_t length) {
    for (;;) {
        const ssize_t n = read(fd, bytes, length);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// --- open-file table -----------------------------------------------------------------

FsCode allocOpenFile(const ClibOpenFile& file, uint16_t* handle) {
    NameScope scope("allocOpenFile");
    return state.table.add(file, handle);
}

FsCode getFileHandle(uint16_t handle, ClibOpenFile** file) {
    NameScope scope("getFileHandle");
    *file = state.table.find(handle);
    return *file != nullptr ? 0 : FS_EUNATTACHED;
}

// A file removed since the attach, or replaced under its name, has no name left: what is
// written to it could never be read again.
FsCode checkStillThere(const ClibOpenFile* f) {
    struct stat st {};
    if (fstat(f->descriptor, &st) != 0) return clibErr(-1, "", "fstat", f->name, f->descriptor);
    if (st.st_nlink == 0) return clibFail(ENOENT, "fstat", f->name, f->descriptor);
    return 0;
}

// Whether the name still names the attached file (a temporary file is removed only then).
FsCode checkSameFile(const ClibOpenFile* f) {
    struct stat st {};
    if (stat(f->name, &st) != 0) return clibErr(-1, "", "stat", f->name, -1);
    if (st.st_dev != f->device || st.st_ino != f->inode)
        return clibFail(ENOENT, "stat", f->name, -1);
    return 0;
}

// --- services ------------------------------------------------------------------------

// Closes every file an earlier use left attached and forgets the table.
void releaseTable() {
    state.closeFiles();
    state.table.clear();
}

void clibPrepare() {
    state.record = FsErrorRecord{kDriverName, nullptr, nullptr, nullptr, 0};
    state.cutRecord = state.record;
    state.state = 0;
    releaseTable();
    state.resetNames = 1;
}

FsCode getErrorMessage(uint16_t number, FsRequest* rq, void* sizeArg, void* lengthOut) {
    NameScope scope("getErrorMessage");
    const char* text = errnoText(number);
    uint16_t placed = 0;
    const uint16_t size = sizeArg ? *static_cast<uint16_t*>(sizeArg) : 0;
    if (text != nullptr && rq != nullptr && rq->buffer != nullptr && size > 0) {
        const size_t copied = strnlen(text, size - 1u);
        memcpy(rq->buffer, text, copied);
        rq->buffer[copied] = '\0';
        placed = static_cast<uint16_t>(copied);
    }
    if (lengthOut != nullptr) *static_cast<uint16_t*>(lengthOut) = placed;
    return 0;
}

// The running system's version as major * 100 + minor (601 for release "6.1.0-...").
uint16_t systemVersion() {
    struct utsname names {};
    if (uname(&names) != 0) return 0;
    char* end = nullptr;
    const long major = strtol(names.release, &end, 10);
    const long minor = (end != nullptr && *end == '.') ? strtol(end + 1, nullptr, 10) : 0;
    return static_cast<uint16_t>(major * 100 + minor);
}

FsCode inquire(uint16_t item, void* result) {
    NameScope scope("inquire");
    if (result == nullptr) return FS_EARGUMENT;
    uint16_t answer = 0;
    switch (item) {
        case 0:
        case 1: answer = 100; break;
        case FS_INQ_VERSION: answer = systemVersion(); break;
        case 3:
        case 4:
        case 5:
        case 7:
        case 8: answer = 0; break;
        case 6:
        case 9:
        case FS_INQ_EXTENSION:
        case 12: answer = 1; break;
        case FS_INQ_DEFEXT: static_cast<char*>(result)[0] = '\0'; return 0;
        default: return FS_EARGUMENT;
    }
    memcpy(result, &answer, sizeof answer);
    return 0;
}

// The access check of a name with the permissions `mode`; an empty name names no file.
FsCode checkAccess(const char* name, int mode, const char* successText) {
    if (name[0] == '\0') return clibFail(ENOENT, "access", name, -1);
    return clibErr(access(name, mode), successText, "access", name, -1);
}

FsCode accessFile(uint16_t bits, uint16_t nameLen, const FsRequest* rq) {
    NameScope scope("accessFile");
    RequestName name;
    const FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    int mode = F_OK;
    if (bits & FS_RDACCESS) mode |= R_OK;
    if (bits & FS_WRACCESS) mode |= W_OK;
    return checkAccess(name.get(), mode, "Successfully checked file");
}

// Fills the description every file of this driver has: no keys, record lengths 0, no
// transactions; the file type is left to the caller.
void describePlain(FsFileInfo* info) {
    info->maxRecLen = 0;
    info->fixedRecLen = 0;
    info->transactions = 0;
    info->keyed = 0;
    info->keyCount = 0;
}

FsCode inquireFile(uint16_t nameLen, const FsRequest* rq, FsFileInfo* info) {
    NameScope scope("inquireFile");
    if (info == nullptr) return FS_EARGUMENT;
    RequestName name;
    FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    code = checkAccess(name.get(), F_OK, "Successfully checked file for existence");
    if (code != 0) return code;
    describePlain(info);
    info->fileType = FS_BINSEQ;
    return 0;
}

// Opens a file of records with `flags` (reported as the system call `call`); *fd and *st
// describe it. Only a regular file holds records. The open never waits and never takes a
// terminal: a pipe (with or without the other end), a socket or a device is refused as
// ESPIPE at once, a folder as EISDIR. The descriptor is left blocking.
FsCode openFile(const char* name, int flags, mode_t mode, const char* call,
                const char* successText, int* fd, struct stat* st) {
    *fd = open(name, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (*fd < 0 && errno == ENXIO) errno = ESPIPE;  // a pipe that nobody reads, a socket
    FsCode code = clibErr(*fd, successText, call, name, *fd);
    if (code != 0) return code;
    int number = 0;
    if (fstat(*fd, st) != 0)
        number = errno;
    else if (S_ISDIR(st->st_mode))
        number = EISDIR;
    else if (!S_ISREG(st->st_mode))
        number = ESPIPE;
    else if (fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK) != 0)
        number = errno;
    if (number == 0) return 0;
    close(*fd);
    *fd = kNoDescriptor;
    return clibFail(number, call, name, -1);
}

// Creates the file, or empties an existing one, readable and writable by everybody (as
// the umask allows), and closes it again. What is there is emptied only once it has shown
// itself a regular file: a pipe, a socket or a device is refused as it is, at once, and
// nothing is written to it.
FsCode recreate(const char* name, const char* createdText, const char* closedText) {
    int fd = kNoDescriptor;
    struct stat st {};
    FsCode code = openFile(name, O_WRONLY | O_CREAT, 0666, "creat", createdText, &fd, &st);
    if (code != 0) return code;
    code = clibErr(ftruncate(fd, 0), "Emptied file", "ftruncate", name, fd);
    const FsCode closed = clibErr(close(fd), closedText, "close", name, fd);
    return code != 0 ? code : closed;
}

FsCode createFile(uint16_t nameLen, const FsRequest* rq, const FsFileInfo* info) {
    NameScope scope("createFile");
    if (info == nullptr) return FS_EARGUMENT;
    const uint8_t type = baseType(info->fileType);
    if (type == FS_NULLSEQ) return FS_EIMPLEMENT;
    if (type != FS_TEXTSEQ && type != FS_BINSEQ) return FS_EFILETYPE;
    RequestName name;
    const FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    return recreate(name.get(), "Successfully created file", "Successfully closed created file");
}

FsCode clearFile(uint16_t nameLen, const FsRequest* rq) {
    NameScope scope("clearFile");
    RequestName name;
    const FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    return recreate(name.get(), "Successfully re-created file",
                    "Successfully closed re-created file");
}

FsCode removeFile(uint16_t nameLen, const FsRequest* rq) {
    NameScope scope("removeFile");
    RequestName name;
    const FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;
    return clibErr(unlink(name.get()), "Successfully removed file", "remove", name.get(), -1);
}

// Open flags by the low three bits of the attach bits.
int openFlags(uint16_t bits) {
    switch (bits & 7) {
        case FS_WRACCESS: return O_WRONLY | O_APPEND;
        case FS_RDACCESS | FS_WRACCESS: return O_RDWR | O_APPEND;
        case 4: return O_WRONLY | O_CREAT | O_TRUNC;
        default: return O_RDONLY;
    }
}

FsCode attachHandle(uint16_t bits, uint16_t nameLen, const FsRequest* rq, uint16_t* handleOut,
                    FsFileInfo* info) {
    NameScope scope("attachHandle");
    if (info == nullptr || handleOut == nullptr) return FS_EARGUMENT;
    const uint8_t type = baseType(info->fileType);
    if (type != FS_TEXTSEQ && type != FS_BINSEQ && type != FS_NULLSEQ) return FS_EFILETYPE;
    RequestName name;
    FsCode code = name.take(rq, nameLen);
    if (code != 0) return code;

    int fd = kNoDescriptor;
    struct stat st {};
    if (type == FS_NULLSEQ) {
        noOpHook();
    } else {
        code = openFile(name.get(), openFlags(bits), 0600, "open", "Successfully openedfile",
                        &fd, &st);
        if (code != 0) return code;
    }
    const ClibOpenFile file{fd,          name.get(), 1, info->fileType,
                            (info->fileType & FS_TEMPORARY) ? 1 : 0,
                            st.st_dev,   st.st_ino};
    code = allocOpenFile(file, handleOut);
    if (code != 0) {
        // Without a record the file could never be detached: close it again.
        if (fd != kNoDescriptor) close(fd);
        return code;
    }
    name.release();
    describePlain(info);
    return 0;
}

FsCode detachHandle(uint16_t handle) {
    NameScope scope("detachHandle");
    ClibOpenFile* f = nullptr;
    FsCode code = getFileHandle(handle, &f);
    if (code != 0) return code;
    const bool isNull = baseType(f->fileType) == FS_NULLSEQ;
    // Whether it succeeds or not, close gives the descriptor up, so the record goes either
    // way; a failed close is still the result.
    code = clibErr(isNull ? noOpHook() : close(f->descriptor), "Successfully closed file", "close",
                   f->name, f->descriptor);
    if (code == 0 && f->temporary) {
        if (traceOn(FsTraceClass::Debug))
            traceWrite("%s %-15.15s: ** Temporary file. Attempting to physically remove ** \n",
                       kTraceDebugTag, state.stack.topText());
        // Only the file that was attached is removed, never one that took its name since.
        code = isNull ? 0 : checkSameFile(f);
        if (code == 0)
            code = clibErr(isNull ? noOpHook() : unlink(f->name), "Successfully removed file",
                           "remove", f->name, -1);
    }
    state.table.remove(handle);
    return code;
}

// Gives the bytes read past the end of a record back to the file.
FsCode giveBack(const ClibOpenFile* f, off_t count) {
    if (count == 0) return 0;
    return clibErr(lseek(f->descriptor, -count, SEEK_CUR), "Gave back bytes read ahead", "lseek",
                   f->name, f->descriptor);
}

// Puts the file back where the record started, after a record that cannot be handed out.
void backToRecord(const ClibOpenFile* f, off_t start) {
    lseek(f->descriptor, start, SEEK_SET);
}

// A line that did not fit the record buffer, now read past.
FsCode lineTooLong(uint16_t size) {
    if (traceOn(FsTraceClass::Error))
        traceWrite("%s %-15.15s: read - Line longer than the record buffer (%d bytes).\n",
                   kTraceErrorTag, state.stack.topText(), size);
    return FS_EBUFSIZE;
}

// One line of a text file into `buffer`: *stored gets its length without CRs and *last
// the last read's result. A line longer than `size` is refused, and the file goes on
// after it, so that the next read gives the next line.
FsCode readLine(ClibOpenFile* f, char* buffer, uint16_t size, uint16_t* stored, ssize_t* last) {
    const off_t start = lseek(f->descriptor, 0, SEEK_CUR);
    FsCode code = clibErr(start, "Found the start of the line", "lseek", f->name, f->descriptor);
    if (code != 0) return code;
    char chunk[kChunk];
    *stored = 0;
    bool tooLong = false;
    for (;;) {
        *last = readSome(f->descriptor, chunk, sizeof chunk);
        if (*last <= 0) break;
        for (ssize_t i = 0; i < *last; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                code = giveBack(f, *last - i - 1);
                if (code != 0 || !tooLong) return code;
                *stored = 0;
                return lineTooLong(size);
            }
            if (c == '\r') continue;
            if (*stored == size) {
                tooLong = true;  // the rest of the line is read and dropped
                continue;
            }
            buffer[(*stored)++] = c;
        }
    }
    if (*last < 0) {
        const int number = errno;
        backToRecord(f, start);
        errno = number;
    } else if (tooLong) {
        *stored = 0;
        return lineTooLong(size);  // the last line, without a line feed
    }
    return 0;
}

// One record of a binary file: `size` bytes, fewer for a short last record, or none at
// the end of the file.
FsCode readBlock(ClibOpenFile* f, char* buffer, uint16_t size, uint16_t* stored,
                 ssize_t* last) {
    size_t got = 0;
    *last = 0;
    while (got < size) {
        *last = readSome(f->descriptor, buffer + got, size - got);
        if (*last <= 0) break;
        got += static_cast<size_t>(*last);
    }
    *stored = static_cast<uint16_t>(got);
    if (*last < 0) {
        const int number = errno;
        lseek(f->descriptor, -static_cast<off_t>(got), SEEK_CUR);
        errno = number;
    }
    return 0;
}

FsCode readRecord(uint16_t handle, uint16_t mode, FsRequest* rq, void* sizeArg,
                  void* lengthOut) {
    NameScope scope("readRecord");
    ClibOpenFile* f = nullptr;
    FsCode code = getFileHandle(handle, &f);
    if (code != 0) return code;
    if (rq == nullptr || rq->buffer == nullptr || sizeArg == nullptr || lengthOut == nullptr)
        return FS_EARGUMENT;
    uint16_t& length = *static_cast<uint16_t*>(lengthOut);
    length = 0;
    if (runtimeTraceOn()) tr_printf(0, "readRecord: rdsz = %d\n", 0);
    if ((mode & 0xFF) != FS_NEXT) return FS_EBADMODE;
    const uint16_t size = *static_cast<uint16_t*>(sizeArg);
    const uint8_t type = baseType(f->fileType);

    uint16_t stored = 0;
    ssize_t last = 0;
    if (type == FS_NULLSEQ) {
        last = noOpHook();
        if (runtimeTraceOn()) tr_printf(0, "fsclib(readRecord): stat=%d, readsz=%d\n", 0, 0);
    } else {
        code = checkStillThere(f);
        if (code == 0 && !f->positioned) {
            code = clibErr(lseek(f->descriptor, 0, SEEK_SET),
                           "Successfully rewound to beginning of file", "lseek", f->name,
                           f->descriptor);
            if (code == 0) f->positioned = 1;
        }
        if (code == 0)
            code = type == FS_TEXTSEQ ? readLine(f, rq->buffer, size, &stored, &last)
                                      : readBlock(f, rq->buffer, size, &stored, &last);
    }
    if (code == 0 && stored == 0 && last == 0) {
        f->positioned = 0;
        code = FS_EENDOFFILE;
        if (traceOn(FsTraceClass::Error) || traceOn(FsTraceClass::Debug))
            traceWrite("%s %-15.15s: read - End-of-file reached.\n", kTraceErrorTag,
                       state.stack.topText());
    } else if (code == 0) {
        code = clibErr(last, "Successfully read record", "read", f->name, f->descriptor);
        if (code == 0) length = stored;
    }
    if (runtimeTraceOn()) tr_printf(0, "fsclib(readrecord): returning err=%d\n", code);
    return code;
}

// The bytes of a text record as they go to disk: every LF as CR LF, and CR LF at the end.
FsCode textLine(const char* record, uint16_t length, char** line, size_t* lineLength) {
    FsCode code = fsMalloc(line, 2u * length + 2u);
    if (code != 0) return code;
    size_t n = 0;
    for (uint16_t i = 0; i < length; ++i) {
        if (record[i] == '\n') (*line)[n++] = '\r';
        (*line)[n++] = record[i];
    }
    (*line)[n++] = '\r';
    (*line)[n++] = '\n';
    *lineLength = n;
    return 0;
}

// Appends the bytes in one piece and reports the write. A write that fails takes back the
// part that reached the file, so that no half record stays behind; when that cut cannot be
// made, its failure is reported after the write's and is the answer, for the file then
// ends with part of the record.
FsCode appendBytes(ClibOpenFile* f, const char* bytes, size_t length, const char* successText) {
    struct stat before {};
    const bool sized = fstat(f->descriptor, &before) == 0;
    const int sizeError = errno;
    size_t written = 0;
    const ssize_t result = writeAll(f->descriptor, bytes, length, &written);
    const FsCode code = clibErr(result, successText, "write", f->name, f->descriptor);
    if (result >= 0 || written == 0) return code;
    FsErrorRecord* cutRecord = &state.cutRecord;
    if (!sized) return clibFail(sizeError, "fstat", f->name, f->descriptor, cutRecord);
    struct stat after {};
    if (fstat(f->descriptor, &after) != 0)
        return clibErr(-1, "", "fstat", f->name, f->descriptor, cutRecord);
    // Only while the file ends with exactly these bytes: what another writer appended
    // behind them stays, and so do they.
    if (after.st_size != before.st_size + static_cast<off_t>(written))
        return clibFail(EBUSY, "ftruncate", f->name, f->descriptor, cutRecord);
    const FsCode cut = clibErr(ftruncate(f->descriptor, before.st_size),
                               "Took back the part of the record written", "ftruncate", f->name,
                               f->descriptor, cutRecord);
    if (cut != 0) return cut;
    lseek(f->descriptor, before.st_size, SEEK_SET);
    return code;
}

FsCode writeRecord(uint16_t handle, uint16_t mode, FsRequest* rq, void* lengthArg) {
    NameScope scope("writeRecord");
    if (lengthArg == nullptr) return FS_EARGUMENT;
    uint16_t& length = *static_cast<uint16_t*>(lengthArg);
    if (runtimeTraceOn()) tr_printf(0, "fsclib(writeRecord): writesz = %d\n", length);
    ClibOpenFile* f = nullptr;
    FsCode code = getFileHandle(handle, &f);
    if (code != 0) return code;
    if ((mode & 0xFF) != FS_INSERT) return FS_EBADMODE;
    const uint8_t type = baseType(f->fileType);
    if (type == FS_NULLSEQ) {
        noOpHook();
        length = 0;
        return 0;
    }
    if (rq == nullptr || (rq->buffer == nullptr && length > 0)) return FS_EARGUMENT;
    code = checkStillThere(f);
    if (code != 0) return code;

    f->positioned = 0;
    if (type != FS_TEXTSEQ)
        return appendBytes(f, rq->buffer, length, "Successfully appended record");
    char* line = nullptr;
    size_t lineLength = 0;
    code = textLine(rq->buffer, length, &line, &lineLength);
    if (code != 0) return code;
    code = appendBytes(f, line, lineLength, "Successfully appended record and line-feed delimiter");
    fsFree(line);
    return code;
}

FsCode deleteRecord() {
    NameScope scope("deleteRecord");
    return FS_EIMPLEMENT;
}

FsCode unlockHandle(uint16_t handle) {
    NameScope scope("unlockHandle");
    ClibOpenFile* f = nullptr;
    return getFileHandle(handle, &f);
}

// Detaches every open file; a file whose detach fails is given up all the same (its
// descriptor is gone), and the last failure is the result.
FsCode quit() {
    NameScope scope("quit");
    FsCode result = 0;
    for (uint16_t h = 0; h < state.table.capacity; ++h) {
        if (state.table.files[h] == nullptr) continue;
        const FsCode code = detachHandle(h);
        if (code != 0) result = code;
    }
    state.table.clear();
    return result;
}

FsCode serve(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
             FsFileInfo* info) {
    if (!state.state && service != FS_SETUP && service != FS_MSGTEXT && service != FS_PREPARE)
        return FS_ESTOPPED;
    switch (service) {
        case FS_PREPARE: clibPrepare(); return 0;
        case FS_SETUP:
            if (state.state) return FS_ESTARTED;
            state.state = 1;
            return 0;
        case FS_QUIT: {
            const FsCode code = quit();
            // The table is gone whatever the detaches gave: the driver stops.
            state.state = 0;
            return code;
        }
        case FS_COMMIT:
        case FS_ROLL: return 0;
        case FS_MSGTEXT: return getErrorMessage(a2, rq, a4, a5);
        case FS_INQUIRE: return inquire(a1, a4);
        case FS_ACCESS: return accessFile(a1, a2, rq);
        case FS_INFO: return inquireFile(a2, rq, info);
        case FS_CREATE: return createFile(a2, rq, info);
        case FS_CLEAR: return clearFile(a2, rq);
        case FS_ATTACH: {
            uint16_t* handle = static_cast<uint16_t*>(a5);
            const FsCode code = attachHandle(a1, a2, rq, handle, info);
            if (code == 0 && traceOn(FsTraceClass::Debug))
                traceWrite("%s %-15.15s: service = FS_ATTACH, handle allocated = %d.\n",
                           kTraceDebugTag, state.stack.topText(), *handle);
            return code;
        }
        case FS_DETACH: return detachHandle(a1);
        case FS_REMOVE: return removeFile(a2, rq);
        case FS_READ: return readRecord(a1, a2, rq, a4, a5);
        case FS_WRITE: return writeRecord(a1, a2, rq, a4);
        case FS_DELETE: return deleteRecord();
        case FS_UNLOCK: return unlockHandle(a1);
        default: return FS_EARGUMENT;
    }
}

}  // namespace

FsCode fs_clib(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
               FsFileInfo* info, FsKeyDesc**) {
    if (state.resetNames) {
        state.stack.depth = 0;
        state.resetNames = 0;
    }
    NameScope scope("fs_clib");
    return serve(service, a1, a2, rq, a4, a5, info);
}
