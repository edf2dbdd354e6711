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
// Results: 0 success, kSeqEndOfSection (a terminator where a record was expected),
// kSeqEndOfFile (the final terminator where a header was expected), -1 failure. A -1
// after a failed read or open has queued its message (toolcore/messages.h); a failed
// write or exhausted memory returns -1 without one and the caller words the message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "srcfs/fs_types.h"
#include "toolcore/grow_buffer.h"

inline constexpr int kSeqEndOfSection = 1005;
inline constexpr int kSeqEndOfFile = 1006;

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
struct SeqFile {
    std::FILE* stream = nullptr;  // null while closed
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

// Closes any stream and resets the record: empty name and record, pos -1, format -1,
// flags 0.
void seqInit(SeqFile& f);
// Opens path with a C runtime mode ("w+b", "r+b", "rb"), closing a previous stream
// first. 0, or -1 ("Error opening %s; %s.").
int seqOpen(SeqFile& f, const char* path, const char* mode);
// Closes the stream if open; pos -1, format -1; the buffers stay. 0, or -1 when the
// stream's buffered data could not be written out or the close failed.
int seqClose(SeqFile& f);
// seqClose, then frees the name and record buffers.
void seqFree(SeqFile& f);
// Moves to offset (a negative offset counts back from the end of the file). The new
// position, or -1 when the file is closed or the position cannot be held in 32 bits.
std::int32_t seqSeek(SeqFile& f, std::int32_t offset);
// The file's size in bytes, the position unchanged; -1 when it cannot be taken.
std::int64_t seqSize(SeqFile& f);
// Drops what is still buffered for writing, clears the stream's error, cuts the file at
// offset and moves there: how a writer goes back to the last good place after a failed
// write. 0, or -1 when the file cannot be cut.
int seqTruncate(SeqFile& f, std::int32_t offset);

// Whether the two bytes before offset `end` are a terminator (what is buffered for writing
// counts). The position is unchanged.
bool seqTerminatorBefore(SeqFile& f, std::int64_t end);

// Reads one record into f.record keeping at most maxKeep bytes.
int seqReadRecord(SeqFile& f, std::int32_t maxKeep);
// Reads one record that must be whole in f.record: a record longer than maxLength is read
// through and refused with -1 ("Error reading %s; Record too long (%d bytes, max = %d).").
int seqReadWholeRecord(SeqFile& f, std::int32_t maxLength);
// Writes f.record (its length, then its bytes). 0, or -1 on a short write, a record
// longer than 65535 bytes, or a write that would take the file past 2^31 - 1 bytes
// (errno EFBIG; nothing is written).
int seqWriteRecord(SeqFile& f);
// A bulk write: from seqBeginBulk to seqEndBulk the records that seqWriteRecord writes
// are gathered in large blocks that a second thread writes to the file, while the caller
// goes on. A failed block write makes the next seqWriteRecord (or seqEndBulk) fail with
// its errno. Without the memory or the thread the records are written as usual.
void seqBeginBulk(SeqFile& f);
// Ends a bulk write: every record is in the file and the stream stands after the last.
// 0, or -1 with errno when a block could not be written. Every other operation on the
// file ends a bulk write first; only here is its failure told.
int seqEndBulk(SeqFile& f);

// Reads the section header at the current position; sets f.format to its layout.
int seqReadHeader(SeqFile& f, SeqHeader& h);
// Writes a header for h in the layout f.format asks for (old when 0, else current).
// sourceName may carry a folder; defaultExt (with its dot, may be null) is cut from
// the base name in the current layout. Sets h.offset and h.name.
int seqWriteHeader(SeqFile& f, SeqHeader& h, const char* sourceName, const char* defaultExt);
// Reads one key-definition record into k (reset first).
int seqReadKeyDef(SeqFile& f, OwnedKeyDesc& k);
// Writes one key-definition record. -1 also for a part count above 16.
int seqWriteKeyDef(SeqFile& f, const FsKeyDesc& k);
// Called right after a section's terminator: stores the end offset and count in a
// current-layout header at h.offset and moves back to the end of the section. A
// header at h.offset that is not in the current layout is left alone. 0, or -1 when
// the patch could not be written or flushed.
int seqPatchHeader(SeqFile& f, SeqHeader& h);
// Stores h.maxRecLen in the header at h.offset (old long or current layout), for a section
// that holds a record longer than its header said; the position is unchanged. 0, or -1
// when the header has no such field or the write failed (no message).
int seqPatchMaxRecLen(SeqFile& f, const SeqHeader& h);
// Moves past the section whose header h was just read. A plausible stored end offset
// (inside the file, past the header, with a terminator right before it) is used as is;
// otherwise the section is counted (h.count, h.endOffset) and the
// kSeqHeadersToPatch flag set.
int seqSkipSection(SeqFile& f, SeqHeader& h);
// Reads the first header of the file and moves back: 0, kSeqEndOfFile or -1. Sets
// f.format to the first section's layout.
int seqPeekHeader(SeqFile& f);
