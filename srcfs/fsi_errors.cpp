// Code texts, the error stack, FS_MSGTEXT and the error pseudo-file "_FSIERR".
//
// A record read from the pseudo-file is text in the caller's buffer, fields blank-padded and
// cut to their widths:
//
//   offset  0  component (12)      offset 56  function (32)
//   offset 12  entry (32)          offset 88  code in decimal (6)
//   offset 44  driver (12)         offset 94  the code's text from the component's row
//                                             (at most 80 characters), then a NUL
//
// A field the component never set reads "(null)".
#include "srcfs/fsi_errors.h"

#include <cstdio>
#include <cstring>

#include "srcfs/fsi_state.h"
#include "srcfs/fsi_trace.h"

namespace {

struct CodeText {
    uint16_t code;
    const char* text;
};

// fsCodeText searches this table linearly, so rows may sit in any order and numbers may be
// skipped; a code with no row, such as 10027, gets kUndefinedText.
constexpr CodeText kCodeTexts[] = {
    {10000, "FS_EENDOFFILE: End of file reached"},
    {10001, "FS_EFILEABSENT: File does not exist"},
    {10002, "FS_EFILEEXISTS: File already exists"},
    {10003, "FS_EMAXATTACH: Too many files open"},
    {10004, "FS_EPERMISSION: No access permission"},
    {10005, "FS_EARGUMENT: Bad argument passed"},
    {10006, "FS_EUNATTACHED: Handle not attached"},
    {10007, "FS_EMEMORY: Unable to get memory"},
    {10008, "FS_EFILESPACE: Not enough file space"},
    {10009, "FS_EINTERRUPT: Operation interrupted"},
    {10010, "FS_EBADFILE: Unrecognisable or corrupt file"},
    {10011, "FS_EBADINDEX: Invalid index structure"},
    {10012, "FS_ENOTFOUND: Record (key) does not exist"},
    {10013, "FS_EDUPLICATE: Record (key) already exists"},
    {10014, "FS_ELOCKED: Record or file is locked"},
    {10015, "FS_EBADKEY: Bad key value supplied"},
    {10016, "FS_ERECSIZE: Record too large or too small"},
    {10017, "FS_EBUFSIZE: Supplied buffer too small"},
    {10018, "FS_EPRIMEKEY: Operation must use primary key"},
    {10019, "FS_EKEYDESCRIP: Key description is not valid"},
    {10020, "FS_ECURRENCY: Currency required for operation"},
    {10021, "FS_EBADMODE: Bad mode requested"},
    {10022, "FS_ECONNECT: Error establishing connection"},
    {10023, "FS_EALLOCATE: File allocation error"},
    {10024, "FS_EDEALLOCATE: File deallocation error"},
    {10025, "FS_EOPEN: File open error"},
    {10026, "FS_ECLOSE: File close error"},
    {10028, "FS_EREAD: Error reading record"},
    {10029, "FS_EWRITE: Error writing record"},
    {10030, "FS_EDELETE: Error deleting record"},
    {10031, "FS_EFILETYPE: Incompatible file type"},
    {10040, "FS_ETRANSACT: Transaction handling error"},
    {10041, "FS_EDEADLOCK: Deadlock detected"},
    {10042, "FS_ETRANEXISTS: Transaction already in progress"},
    {10043, "FS_ETWOPHASE: Insecure commit done (warning)"},
    {10044, "FS_ELOGGING: Error using transaction logs"},
    {10045, "FS_ESIGNALS: Signal handling error"},
    {10050, "FS_ENETWORK: Network server access error"},
    {10051, "FS_ETIMEOUT: Network timeout occured"},
    {10090, "FS_ESTARTED: Driver already started"},
    {10091, "FS_ESTOPPED: Driver has not been started"},
    {10092, "FS_EBROKEN: Driver has malfunctioned"},
    {10095, "FS_EMAXUSERS: Maximum users exceeded"},
    {10096, "FS_ENODRIVER: No driver for filesystem"},
    {10097, "FS_EIMPLEMENT: Not supported by driver"},
    {10098, "FS_EOBSOLETE: Obsolete functionality"},
    {10099, "FS_EUNEXPECTED: Unexpected error conditions"},
};
// Adding or removing a row breaks the build until this count is changed to match.
static_assert(sizeof kCodeTexts / sizeof kCodeTexts[0] == 47);

constexpr const char kUndefinedText[] = "FS_???: Undefined error code";

// The five fields take 12+32+12+32+6 = 94 characters; the message area adds 81 (80 characters and
// a NUL), so 94 + 81 = 175.
constexpr size_t kErrTextMin = 175;  // a whole record and its NUL
constexpr size_t kMsgOffset = 94;
// This is passed as the buffer size to the row's FS_MSGTEXT, so the message ends at byte 174 at
// the latest.
constexpr uint16_t kMsgSize = 81;  // at most 80 characters of message text

// Each thread has its own stack, so one thread's failures never appear in another thread's
// "_FSIERR".
FsErrorStack& stack() {
    return fsiThread().errors;
}

// Writes `text` ("(null)" when unset) left-justified into `width` characters.
char* padField(char* at, const char* text, size_t width) {
    // strnlen bounded by the width cuts a longer text. For example, "C-Library" in width 12 gives
    // 9 characters and 3 blanks. No NUL is written, and the returned end lets the caller chain the
    // next field.
    if (text == nullptr) text = "(null)";
    size_t n = strnlen(text, width);
    memcpy(at, text, n);
    memset(at + n, ' ', width - n);
    return at + width;
}

}  // namespace

const char* fsCodeText(uint16_t code) {
    // The first row with the code wins.
    for (const CodeText& c : kCodeTexts)
        if (c.code == code) return c.text;
    return kUndefinedText;
}

void fsMsgText(uint16_t code, char* buffer, uint16_t size, uint16_t* length) {
    // The size is unsigned, so size-1u is 0 when size is 1 and only the NUL is written. For
    // example, size 10 with code 10005 copies "FS_EARGUM" (9 characters) and a NUL, and *length
    // becomes 9.
    size_t copied = 0;
    if (buffer != nullptr && size > 0) {
        const char* text = fsCodeText(code);
        copied = strnlen(text, size - 1u);
        memcpy(buffer, text, copied);
        buffer[copied] = '\0';
    }
    if (length != nullptr) *length = static_cast<uint16_t>(copied);
}

// A reference into the thread state, so drivers store the number by assigning through it.
int& fsLastNativeError() {
    return fsiThread().lastNativeError;
}

void initErrorStack() {
    FsErrorStack& s = stack();
    s.seq = 0;
    s.readPos = 0;
    s.depth = 0;
    s.lastPushSeq = 0;
}

// The first push after nextErrorSequence changed seq drops the previous call's records, so the
// chain only ever holds the records of the last failing call. A push beyond kFsiErrorDepth is
// dropped but still marks the sequence. depth keeps the highest fill so rewindErrors can undo
// pops: 3 pushes, then 2 pops leave readPos 1, and a rewind brings it back to 3.
void pushError(FsErrorRecord* record) {
    FsErrorStack& s = stack();
    if (s.lastPushSeq != s.seq) {
        s.readPos = 0;
        s.depth = 0;
    }
    if (s.readPos < kFsiErrorDepth) s.refs[s.readPos++] = record;
    s.lastPushSeq = s.seq;
    if (s.readPos > s.depth) s.depth = s.readPos;
}

FsErrorRecord* popError() {
    FsErrorStack& s = stack();
    // An empty chain, or one read to its end, gives null, which the pseudo-file reports as
    // FS_EENDOFFILE.
    if (s.readPos <= 0) return nullptr;
    return s.refs[--s.readPos];
}

void rewindErrors() {
    stack().readPos = stack().depth;
}

// seq is left alone, so pushes later in the same call still append.
void clearErrors() {
    stack().readPos = 0;
    stack().depth = 0;
}

void nextErrorSequence() {
    // The cast wraps 65535 to 0.
    stack().seq = static_cast<uint16_t>(stack().seq + 1);
}

uint16_t getErrorHandle() {
    return fsiThread().errorHandle;
}

FsCode serveMsgText(uint16_t code, FsRequest* rq, void* a4, void* a5) {
    // With no size, the size is 0 and fsMsgText copies nothing. The result is 0 even for a code
    // with no text.
    uint16_t size = a4 ? *static_cast<uint16_t*>(a4) : 0;
    fsMsgText(code, rq ? rq->buffer : nullptr, size, static_cast<uint16_t*>(a5));
    if (traceOn(FsTraceClass::Debug))
        traceWrite("%s fs_serve       : FS_MSGTEXT -> error number %d text = '%s' \n",
                   kTraceDebugTag, code, fsCodeText(code));
    return 0;
}

namespace {

// One record of the chain as text into `out` (at least 175 bytes); returns its length.
size_t formatRecord(const FsErrorRecord& r, char* out) {
    FsiThreadState& st = fsiThread();
    // The code goes through the thread's codeText buffer; a uint16_t has at most 5 digits, which
    // fits the 6-character field.
    snprintf(st.codeText, sizeof st.codeText, "%d", r.code);
    char* at = out;
    at = padField(at, r.component, 12);
    at = padField(at, r.entry, 32);
    at = padField(at, r.driver, 12);
    at = padField(at, r.function, 32);
    at = padField(at, st.codeText, 6);
    *at = '\0';

    // The message text comes from the component's own row, whose FS_MSGTEXT knows its codes.
    int row = r.component ? findRowByName(r.component) : -1;
    // When the component names no row with an entry, the message area holds only the NUL written
    // after the code field, and the record's length is 94.
    if (row >= 0 && st.rows[row].entry != nullptr) {
        FsRequest textRq{};
        textRq.buffer = out + kMsgOffset;
        uint16_t size = kMsgSize;
        uint16_t length = 0;
        st.rows[row].entry(FS_MSGTEXT, 0, r.code, &textRq, &size, &length, nullptr, nullptr);
        // Byte 174 is forced to NUL in case the driver filled all 81 bytes without ending the
        // text.
        out[kMsgOffset + kMsgSize - 1] = '\0';
    }
    // For example, a row that writes "FS_EOPEN: File open error" (25 characters) gives a length of
    // 119.
    return kMsgOffset + strlen(out + kMsgOffset);
}

}  // namespace

FsCode serveErrorFile(uint16_t service, uint16_t mode, FsRequest* rq, void* a4, void* a5) {
    switch (service) {
        case FS_READ: {
            uint16_t size = a4 ? *static_cast<uint16_t*>(a4) : 0;
            // The size is checked before the other arguments, so a short buffer gets FS_ERECSIZE
            // even when rq is null.
            if (size < kErrTextMin) return FS_ERECSIZE;
            if (rq == nullptr || rq->buffer == nullptr || a5 == nullptr) return FS_EARGUMENT;
            FsErrorRecord* r;
            // FS_NEXT and FS_PREV both move toward older records; FS_GE starts again at the newest
            // record of the chain.
            if (mode == FS_NEXT || mode == FS_PREV) {
                r = popError();
            } else if (mode == FS_GE) {
                rewindErrors();
                r = popError();
            } else {
                return FS_EARGUMENT;
            }
            if (r == nullptr) return FS_EENDOFFILE;
            *static_cast<uint16_t*>(a5) = static_cast<uint16_t>(formatRecord(*r, rq->buffer));
            return 0;
        }
        case FS_DELETE:
            // Only FS_RANGE deletes, and it deletes the whole chain at once.
            if (mode != FS_RANGE) return FS_EARGUMENT;
            clearErrors();
            return 0;
        case FS_WRITE: return FS_EARGUMENT;
        default:  // FS_DETACH, FS_UNLOCK: the pseudo-file stays until FS_QUIT
            return 0;
    }
}
