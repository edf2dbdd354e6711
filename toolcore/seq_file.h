// The portable sequential file ("archive"): format, open-file record and operations.
//
// The file is a plain byte stream; every integer is unsigned big-endian.
//
//   record      u16 L, then L bytes. L = 0 is a terminator with nothing after it.
//   file        section* terminator          (the smallest archive is 00 00)
//   section     header record
//               key-definition record * keyCount     (current layout only)
//               data record * count                  (the database record's bytes)
//               terminator
//
// A new section is written over the final terminator, from two bytes before the end.
//
// Header record: the base name of the database file (0 to 32 bytes, no NUL) followed by
// one of three trailers. The reader tells them apart by the last bytes of the record:
//
//   old short    1 byte    keyLen u8 (nonzero)                     last byte != 0
//   old long     4 bytes   keyLen u8, maxRecLen u16, 00            one of bytes -2..-4 != 0
//   current     25 bytes   maxRecLen u16   @0                      last five bytes zero
//                          fixedRecLen u16 @2
//                          keyCount u8     @4
//                          endOffset u32   @5   just past the section's terminator; 0 until patched
//                          count u32       @9   data records in the section; 0 until patched
//                          12 zero bytes   @13
//
// The old layouts imply one key of one FS_CHARACTER part at offset 0 with the trailer's
// key length and no duplicates, fixedRecLen = keyLen, and (short only) maxRecLen 16000.
// The current layout carries no key length; readers sum the parts of the first key.
//
// Key-definition record: dupes u8, part count P u8 (at most 16), P parts of
// {type u8, length u8, offset u16}, then the key's name bytes (no NUL) to the end.
//
// Readers keep at most 57 bytes of a header record, 132 of a key definition and the
// section's maxRecLen of a data record; the rest of a longer record is read and dropped.
// Offsets are 32-bit in the file, so the archive never grows past 2^31 - 1 bytes.
//
// Results: the operations that read, write, open or close report a SeqStatus (below);
// seqSeek and seqSize report the position or size, -1 when it cannot be had.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "srcfs/fs_types.h"
#include "toolcore/grow_buffer.h"

inline constexpr int kSeqEndOfSection = 1005;
inline constexpr int kSeqEndOfFile = 1006;

// What an operation on the archive came to. A read may meet a terminator where it expected
// a record (EndOfSection) or a header (EndOfFile). A failure is one of two kinds:
//   Refused   the message is queued (toolcore/messages.h): a read that met bytes no writer
//             produces or the end of the file, or could not move to its place; an open
//             that failed; a name too long
//   IoError   nothing is queued; `error` holds the errno for the caller to word the message
//             (a failed write, flush, cut or move of a writer, exhausted memory, a record
//             or key description no archive can hold)
struct [[nodiscard]] SeqStatus {
    enum class Kind : std::uint8_t { Done, EndOfSection, EndOfFile, Refused, IoError };
    Kind kind = Kind::Done;
    int error = 0;  // the errno of an IoError, else 0

    static SeqStatus done() { return {}; }
    static SeqStatus endOfSection() { return {Kind::EndOfSection, 0}; }
    static SeqStatus endOfFile() { return {Kind::EndOfFile, 0}; }
    static SeqStatus refused() { return {Kind::Refused, 0}; }
    // An errno of 0 becomes EIO: a failure always carries a reason.
    static SeqStatus ioError(int error);

    bool ok() const { return kind == Kind::Done; }
    bool failed() const { return kind == Kind::Refused || kind == Kind::IoError; }
    // The tool core's result code: 0, kSeqEndOfSection, kSeqEndOfFile or -1 for a failure.
    int code() const;
};

// SeqFile::format
inline constexpr int kSeqFormatNone = -1;    // nothing read since the file was opened
inline constexpr int kSeqFormatOld = 0;
inline constexpr int kSeqFormatCurrent = 1;

// SeqFile::flags
inline constexpr int kSeqReadOnly = 0x1;        // could be opened for reading only
inline constexpr int kSeqHeadersToPatch = 0x2;  // a section had to be counted

inline constexpr int kSeqMaxName = 32;
// The lengths of the three header trailers.
inline constexpr int kSeqShortTrailer = 1;
inline constexpr int kSeqLongTrailer = 4;
inline constexpr int kSeqCurrentTrailer = 25;
inline constexpr int kSeqHeaderKeep = kSeqMaxName + kSeqCurrentTrailer;  // 57
inline constexpr int kSeqKeyDefKeep = 132;
inline constexpr std::uint16_t kSeqShortMaxRecLen = 16000;

struct SeqWriteBehind;  // the blocks and writer thread of a bulk write (internal)
struct SeqWriteBehindDelete {
    void operator()(SeqWriteBehind* w) const;
};

// One open portable sequential file; owns its stream and buffers.
//
// A write that fails (buffered in the stream, in a bulk block or written at once) stays
// failed: every later write, flush, seqEndBulk and seqClose reports its errno until
// seqTruncate takes the file back to a good place. So no failure is lost between the
// write that met it and the caller that asks.
struct SeqFile {
    std::FILE* stream = nullptr;  // null while closed
    int fd = -1;                  // the stream's descriptor; -1 while closed
    int writeError = 0;           // errno of a failed write not yet cut off; 0 when none
    int failedWrites = 0;         // writes that failed since the file was opened
    GrowBuffer name;              // the path as opened, with its NUL
    GrowBuffer record;            // the last record read or the next one to write
    std::int32_t pos = -1;        // cached file offset; -1 while closed
    std::int32_t format = kSeqFormatNone;
    std::int32_t flags = 0;
    std::int32_t lastError = 0;   // kept for import's callers; the tool core never reads it
    int lastIo = 0;               // the last transfer's direction (internal)
    std::unique_ptr<char[]> streamBuffer;  // the stream's buffer, kept for the next open
    std::unique_ptr<SeqWriteBehind, SeqWriteBehindDelete> behind;  // while a bulk write runs

    SeqFile() = default;
    SeqFile(const SeqFile&) = delete;
    SeqFile& operator=(const SeqFile&) = delete;
    ~SeqFile();
};

// One section header in memory.
struct SeqHeader {
    std::int32_t offset = 0;      // file offset of the header record's length bytes
    std::int32_t endOffset = 0;   // just past the section's terminator; 0 when not stored
    std::int32_t count = 0;       // data records; 0 when not stored
    std::uint16_t keyLen = 0;     // 0 after reading a current-layout header
    std::uint16_t maxRecLen = 0;
    std::uint16_t fixedRecLen = 0;
    std::uint8_t keyCount = 0;
    char name[kSeqMaxName + 1] = {};
};

// A key description read from a key-definition record, together with the storage of
// its name: desc.name points into nameStore (or is null). Moving keeps the pointer valid.
struct OwnedKeyDesc {
    FsKeyDesc desc{};
    std::unique_ptr<char[]> nameStore;
};

// The system calls every write of the sequential file goes through: the stream's writes
// (write), the bulk blocks (pwrite) and the cuts of seqTruncate (ftruncate; null for the
// system's). Tests replace them to fail or cut a write. Each returns what the system call
// returns and leaves errno set.
struct SeqFileIo {
    ssize_t (*write)(int fd, const void* data, std::size_t count);
    ssize_t (*pwrite)(int fd, const void* data, std::size_t count, off_t offset);
    int (*ftruncate)(int fd, off_t length) = nullptr;
};
// The calls in use; setSeqFileIo(nullptr) restores the system's. Set it while no
// sequential file is being written.
const SeqFileIo& seqFileIo();
void setSeqFileIo(const SeqFileIo* io);

// Closes any stream and resets the record: empty name and record, pos -1, format -1,
// flags 0.
void seqInit(SeqFile& f);
// Opens path with a C runtime mode ("w+b", "r+b", "rb"), closing a previous stream
// first. Refused when the file cannot be opened ("Error opening %s; %s."); IoError
// without memory for the name.
SeqStatus seqOpen(SeqFile& f, const char* path, const char* mode);
// Closes the stream if open; pos -1, format -1; the buffers stay. IoError when an
// earlier write failed and was not cut off, the stream's buffered data could not be
// written out, or the close failed.
SeqStatus seqClose(SeqFile& f);
// seqClose, then frees the name and record buffers; for a file whose writes were told
// already (or that was only read).
void seqFree(SeqFile& f);
// Moves to offset (a negative offset counts back from the end of the file). The new
// position, or -1 when the file is closed or the position cannot be held in 32 bits.
[[nodiscard]] std::int32_t seqSeek(SeqFile& f, std::int32_t offset);
// The file's size in bytes, the position unchanged; -1 when it cannot be taken.
[[nodiscard]] std::int64_t seqSize(SeqFile& f);
// Drops what is still buffered for writing, clears the stream's error and a failed
// write's, cuts the file at offset and moves there: how a writer goes back to the last
// good place after a failed write. IoError when the file cannot be cut.
SeqStatus seqTruncate(SeqFile& f, std::int32_t offset);

// Whether the two bytes before offset `end` are a terminator (what is buffered for writing
// counts). The position is unchanged.
[[nodiscard]] bool seqTerminatorBefore(SeqFile& f, std::int64_t end);

// Reads one record into f.record keeping at most maxKeep bytes: Done, EndOfSection,
// Refused (the file ends inside the record), or IoError (no memory for it; EFBIG when
// the record goes on past the largest offset the format can address).
SeqStatus seqReadRecord(SeqFile& f, std::int32_t maxKeep);
// Reads one record that must be whole in f.record: a record longer than maxLength is read
// through and refused ("Error reading %s; Record too long (%d bytes, max = %d).").
SeqStatus seqReadWholeRecord(SeqFile& f, std::int32_t maxLength);
// Writes f.record (its length, then its bytes). IoError on a short write, a record
// longer than 65535 bytes (EINVAL), or a write that would take the file past 2^31 - 1
// bytes (EFBIG; nothing is written).
SeqStatus seqWriteRecord(SeqFile& f);
// A bulk write: from seqBeginBulk to seqEndBulk the records that seqWriteRecord writes
// are gathered in large blocks that a second thread writes to the file, while the caller
// goes on. A failed block write makes the seqWriteRecord that hands over the next block
// (or seqEndBulk) fail with its errno, and every write after it. Without the memory or the thread the records are written as usual. What the
// stream held goes out first; when that fails, the failure stays (see SeqFile).
void seqBeginBulk(SeqFile& f);
// Ends a bulk write: every record is in the file and the stream stands after the last.
// IoError when a block could not be written. Every other operation on the file ends a
// bulk write first; only here is its failure told.
SeqStatus seqEndBulk(SeqFile& f);

// Reads the section header at the current position; sets f.format to its layout. Done,
// EndOfFile, Refused (no header a writer produces, or the file ends) or IoError.
SeqStatus seqReadHeader(SeqFile& f, SeqHeader& h);
// Writes a header for h in the layout f.format asks for (old when 0, else current).
// sourceName may carry a folder; defaultExt (with its dot, may be null) is cut from
// the base name in the current layout. Sets h.offset and h.name. Refused, with nothing
// written, for a base name longer than 32 bytes; else as seqWriteRecord.
SeqStatus seqWriteHeader(SeqFile& f, SeqHeader& h, const char* sourceName,
                         const char* defaultExt);
// Reads one key-definition record into k (reset first); as seqReadRecord, and Refused for
// a record that holds no key description.
SeqStatus seqReadKeyDef(SeqFile& f, OwnedKeyDesc& k);
// Writes one key-definition record. IoError (EINVAL, nothing written) also for a part
// count above 16.
SeqStatus seqWriteKeyDef(SeqFile& f, const FsKeyDesc& k);
// Called right after a section's terminator: stores the end offset and count in a
// current-layout header at h.offset and moves back to the end of the section. A
// header at h.offset that is not in the current layout is left alone. IoError when the
// patch could not be written or flushed, or the end of the section not found again.
SeqStatus seqPatchHeader(SeqFile& f, SeqHeader& h);
// Stores h.maxRecLen in the header at h.offset (old long or current layout), for a section
// that holds a record longer than its header said; the position is unchanged. IoError
// when the header has no such field or the write failed.
SeqStatus seqPatchMaxRecLen(SeqFile& f, const SeqHeader& h);
// What a section's stored end offset and count come to against its records.
enum class SeqSectionFigures : std::uint8_t {
    None,       // none are stored (old layouts, or a header whose end offset is 0)
    Matching,   // the records end at the stored end offset, as many as the stored count
    Differing,  // they end elsewhere, or are another number (a length byte damaged, say)
};
// Moves past the section whose header h was just read, reading its records up to its
// terminator (from its header again: key definitions already read do not matter).
// h.endOffset and h.count become what the records give. A stored end offset is trusted
// only where the records end there: a section whose stored figures differ is Refused
// ("... does not match its header ..."), with the position just past its records'
// terminator. Sections without stored figures set the kSeqHeadersToPatch flag. Done, or
// the failure of a read (a failed move is Refused with its message); *figures (may be
// null) tells which of the three the section was.
SeqStatus seqSkipSection(SeqFile& f, SeqHeader& h, SeqSectionFigures* figures = nullptr);
// Whether the bytes from `offset` to the end of the file are what a writer leaves of a
// section it began and never finished (killed, or failed before the section's end was
// stored), so that they may be cut off: nothing at all (offset is the end of the file); a
// header cut short by the end of the file; or a whole header in the current layout whose
// end offset and count are not stored yet, followed by records up to the end of the file,
// its own terminator at most being the last bytes. Anything else is damage, and so is
// anything after a section that may have been misread: unless offset is 0,
// afterVerifiedSection must say that the section before it ended there as its stored
// figures say (SeqSectionFigures::Matching). False also for an empty file or one that
// cannot be read. The position is unchanged.
[[nodiscard]] bool seqUnfinishedSectionAt(SeqFile& f, std::int32_t offset,
                                          bool afterVerifiedSection);
// Called when the terminator of the section whose header h was read has just been read,
// after `records` data records: a current-layout header that stores an end offset holds
// the section's end and its record count, and a section that ends elsewhere or with
// another number of records (a length byte damaged, say) is Refused with its message.
// Old layouts, and headers whose end offset is 0, have nothing to compare: Done.
SeqStatus seqCheckSectionEnd(SeqFile& f, const SeqHeader& h, std::int32_t records);
// The message for a read that met the largest offset the format can address in a file that
// goes on past it (an IoError with EFBIG): the file passes the largest size, and `section`
// ("section "cust"", or "a section") at `offset` cannot be read.
void seqTellPastLimit(const SeqFile& f, const char* section, std::int32_t offset);
// Reads the first header of the file and moves back: Done, EndOfFile or a failure. Sets
// f.format to the first section's layout.
SeqStatus seqPeekHeader(SeqFile& f);
