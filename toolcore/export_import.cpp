// Export of a database file into a section and import of a section into a database file.
#include "toolcore/export_import.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "toolcore/messages.h"

namespace {

constexpr std::uint16_t kNoMaxRecLen = 0x7FFF;  // stored when a driver gives no maximum
// Export reads every record into a buffer of the largest size a read can ask for, whatever
// maximum the driver reported: a record longer than that maximum is carried whole. Only a
// record that fills the whole buffer may have been cut, and it is refused.
constexpr std::int32_t kReadRoom = 0xFFFF;
constexpr const char* kSectionSeparators = "/[]:\\;><^";

const char* textOf(const GrowBuffer& buf) { return buf.data != nullptr ? buf.data : ""; }

SeqStatus putTerminator(SeqFile& f) {
    bufSetLength(f.record, 0);
    return seqWriteRecord(f);
}

// Writes out what the archive's stream holds.
SeqStatus flushArchive(SeqFile& f) {
    errno = 0;
    return std::fflush(f.stream) == 0 ? SeqStatus::done() : SeqStatus::ioError(errno);
}

// The text of the errno an I/O error carries.
const char* reasonOf(const SeqStatus& status) {
    errno = status.error;
    return errnoText();
}

// Takes the section begun at `start` out of the archive again: the file is cut back to
// there and ends with the final terminator, as it did before. What became of the section.
SectionFate cutSection(SeqFile& f, SeqHeader& h, std::int32_t start) {
    SeqStatus cut = seqTruncate(f, start);
    if (cut.ok()) cut = putTerminator(f);
    if (cut.ok()) cut = flushArchive(f);
    errno = 0;
    if (seqSeek(f, 0) != 0 && cut.ok()) cut = SeqStatus::ioError(errno);
    h.count = 0;
    h.endOffset = 0;
    if (!cut.ok()) {
        pushMessage("Error writing %s; %s; the archive could not be restored.", textOf(f.name),
                    reasonOf(cut));
    }
    return cut.ok() ? SectionFate::Dropped : SectionFate::Damaged;
}

// A write to the archive failed (an I/O error): report it and drop the section. The
// user learns that the archive still holds the sections before it.
int dropSection(SeqFile& f, SeqHeader& h, std::int32_t start, const SeqStatus& failure,
                SectionFate& fate) {
    pushMessage("Error writing %s; %s.", textOf(f.name), reasonOf(failure));
    fate = cutSection(f, h, start);
    if (fate == SectionFate::Dropped && h.name[0] != '\0') {
        pushMessage("Section %s dropped from %s; not all of its records could be written.",
                    h.name, textOf(f.name));
    }
    return -1;
}

// A read of the archive failed: an I/O error gets its message here (a refusal has one).
// One that met the largest offset the format can address names the section (h.name, or
// none when its header was not read) at h.offset.
void tellReadFailure(const SeqFile& f, const SeqStatus& failure, const SeqHeader& h,
                     bool headerRead) {
    if (failure.kind != SeqStatus::Kind::IoError) return;
    if (failure.error == EFBIG) {
        const std::string section =
            headerRead ? "section \"" + std::string(h.name) + "\"" : std::string("a section");
        seqTellPastLimit(f, section.c_str(), h.offset);
        return;
    }
    pushMessage("Error reading %s; %s.", textOf(f.name), reasonOf(failure));
}

void callProgress(ToolOptions& o, std::int32_t count, const char* record, int keyLen) {
    std::int32_t interval = std::max<std::int32_t>(o.progressInterval, 1);
    if ((o.flags.load() & kToolProgress) == 0 || count % interval != 0) return;
    std::string keyText = printableText(record, std::size_t(keyLen));
    ToolProgressHook(1, &o, count, keyText.c_str());
}

// Whether the name bytes of the header record just read (still in f.record) hold a NUL:
// the name in the header ends there, but the archive did not store a plain name.
bool headerNameHoldsNul(const SeqFile& f) {
    std::int32_t n = f.record.length;
    if (n < 1) return false;
    int trailer = f.format == kSeqFormatCurrent ? kSeqCurrentTrailer
                  : f.record.data[n - 1] != 0    ? kSeqShortTrailer
                                                 : kSeqLongTrailer;
    return n > trailer && std::memchr(f.record.data, '\0', std::size_t(n - trailer)) != nullptr;
}

void releaseOwnedKeys(DbFile& d) {
    dbClose(d, 1);  // not attached: only the owned descriptions go
}

}  // namespace

bool isPlainSectionName(const char* name) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    return std::strpbrk(name, kSectionSeparators) == nullptr;
}

int exportFile(SeqFile& f, DbFile& d, ToolOptions& o, SeqHeader& h, SectionFate* fateOut) {
    SectionFate ignored = SectionFate::Untouched;
    SectionFate& fate = fateOut != nullptr ? *fateOut : ignored;
    fate = SectionFate::Untouched;
    h = SeqHeader{};
    h.offset = -1;
    const FsKeyDesc* key0 = d.keys[0];
    h.keyLen = key0 != nullptr ? key0->parts[0].length : 0;
    h.maxRecLen = d.info.maxRecLen != 0 ? d.info.maxRecLen : kNoMaxRecLen;
    h.fixedRecLen = d.info.fixedRecLen;
    h.keyCount = d.info.keyCount;
    const int keyLen = h.keyLen;

    // The keys are checked before anything is written, so a refused range leaves the
    // archive as it was.
    if (d.endKey != nullptr && std::strlen(d.endKey) > std::size_t(keyLen)) {
        pushMessage("Cannot use supplied end key value;                          "
                    "Value is too long (KeyLen = %d).", keyLen);
        return -1;
    }
    if (d.startKey != nullptr && std::strlen(d.startKey) > std::size_t(keyLen)) {
        pushMessage("Cannot use supplied start key value;                          "
                    "Value is too long (KeyLen = %d).", keyLen);
        return -1;
    }
    std::int64_t size = seqSize(f);
    // Appended to only when empty or ending in a terminator: anything else (a file cut
    // short) would lose its last two bytes under the new section.
    if (size < 0 || (size != 0 && !seqTerminatorBefore(f, size))) {
        pushMessage("Error reading %s; Unrecognised file format.", textOf(f.name));
        return -1;
    }
    const std::int64_t begin = size == 0 ? 0 : size - 2;
    if (begin > INT32_MAX || seqSeek(f, std::int32_t(begin)) != begin) {
        errno = EFBIG;
        pushMessage("Error writing %s; %s.", textOf(f.name), errnoText());
        return -1;
    }

    const std::int32_t start = std::int32_t(begin);
    if (const SeqStatus put = seqWriteHeader(f, h, textOf(d.name), d.driver->defaultExt);
        !put.ok()) {
        // A refused name has its message and nothing was written.
        if (put.kind == SeqStatus::Kind::Refused) return -1;
        return dropSection(f, h, start, put, fate);
    }
    if (f.format != kSeqFormatOld) {
        for (int i = 0; i < h.keyCount; ++i) {
            FsKeyDesc none{};
            const SeqStatus put = seqWriteKeyDef(f, d.keys[i] != nullptr ? *d.keys[i] : none);
            if (!put.ok()) return dropSection(f, h, start, put, fate);
        }
    }

    // Each record is read as the file holds it; its key comes apart, in the file's key.
    std::int32_t room = kReadRoom + 2;
    if (bufReserve(f.record, room) != 0) {
        return dropSection(f, h, start, SeqStatus::ioError(ENOMEM), fate);
    }
    std::memset(f.record.data, 0, std::size_t(room));

    int result = 0;
    std::uint16_t declared = h.maxRecLen;
    // The records go out in large blocks that another thread writes while the next
    // records are read.
    seqBeginBulk(f);
    SeqStatus writeFailure;  // done until a record could not be written
    // Each record of the range goes into the section; false stops the scan there.
    auto putOne = [&](int length) {
        if (length >= kReadRoom) {
            pushMessage("Error reading %s; Record too long (max = %d bytes).", textOf(d.name),
                        int(kReadRoom - 1));
            result = -1;
            return false;
        }
        // Longer than the header said: the header is raised to it before the section ends.
        if (length > h.maxRecLen) h.maxRecLen = std::uint16_t(length);
        bufSetLength(f.record, length);
        if (const SeqStatus put = seqWriteRecord(f); !put.ok()) {
            writeFailure = put;
            return false;
        }
        ++h.count;
        if (o.flags.load() & kToolCancel) {
            pushMessage("Operation canceled by user.");
            result = kToolCancelled;
            return false;
        }
        callProgress(o, h.count, d.key, keyLen);
        return true;
    };
    const DbScanEnd end = dbScanRange(d, f.record.data, kReadRoom, d.startKey, d.endKey, putOne);
    if (!writeFailure.ok()) return dropSection(f, h, start, writeFailure, fate);
    if (end == DbScanEnd::FirstReadFailed || end == DbScanEnd::ReadFailed) result = -1;

    if (const SeqStatus ended = seqEndBulk(f); !ended.ok()) {
        return dropSection(f, h, start, ended, fate);
    }
    if (result == -1) {
        // Not all of the file's records could be read: a section that looked whole but is
        // not would be restored without a word, so it goes again.
        fate = cutSection(f, h, start);
        pushMessage("Section %s dropped from %s; not all of its records could be read.", h.name,
                    textOf(f.name));
        return -1;
    }
    SeqStatus put;
    if (h.maxRecLen != declared) put = seqPatchMaxRecLen(f, h);
    // Also after a cancel: the section is finished and stays readable.
    if (put.ok()) put = putTerminator(f);
    if (put.ok()) put = seqPatchHeader(f, h);
    if (put.ok()) put = putTerminator(f);
    if (put.ok()) put = flushArchive(f);
    if (!put.ok()) return dropSection(f, h, start, put, fate);
    fate = SectionFate::Kept;
    if (seqSeek(f, 0) != 0) {
        pushMessage("Error writing %s; %s.", textOf(f.name), errnoText());
        return -1;
    }
    return result;
}

int importFile(SeqFile& f, SeqHeader& h, ToolOptions& o, DbFile& d, const char* fileName) {
    errno = 0;
    if (h.offset >= 0 && seqSeek(f, h.offset) != h.offset) {
        pushMessage("Error reading %s; %s.", textOf(f.name), reasonOf(SeqStatus::ioError(errno)));
        f.lastError = -1;
        return -1;
    }
    if (const SeqStatus read = seqReadHeader(f, h); !read.ok()) {
        tellReadFailure(f, read, h, false);
        f.lastError = read.code();
        return -1;
    }
    // The name becomes a file name in the caller's folder: it must be a plain base name.
    // The writer never stores anything else, so only a damaged or crafted archive is refused.
    if (!isPlainSectionName(h.name) || headerNameHoldsNul(f)) {
        pushMessage("Cannot process section \"%s\" of %s; Invalid section name.", h.name,
                    textOf(f.name));
        f.lastError = -1;
        return -1;
    }
    if (h.keyCount == 0) {
        pushMessage("Error reading %s; Unrecognised file format.", textOf(f.name));
        f.lastError = -1;
        return -1;
    }
    if (dbSetName(d, h.name) != 0) {
        pushMessage("Unable to allocate memory.");
        f.lastError = -1;
        return -1;
    }
    if ((o.flags.load() & kToolKeepCase) == 0) lowerCase(d.name.data);

    releaseOwnedKeys(d);
    try {
        d.ownedKeys.reserve(h.keyCount);
        for (int i = 0; i < h.keyCount; ++i) {
            OwnedKeyDesc k;
            if (f.format == kSeqFormatCurrent) {
                if (const SeqStatus read = seqReadKeyDef(f, k); !read.ok()) {
                    if (read.error == EFBIG) {
                        tellReadFailure(f, read, h, true);
                    } else {
                        pushMessage("Error reading %s key definition %d of %d; %s",
                                    textOf(f.name), i + 1, int(h.keyCount),
                                    "Unexpected end-of-file");
                    }
                    d.ownedKeys.clear();
                    f.lastError = read.code();
                    return -1;
                }
            } else {
                k.desc.partCount = 1;
                k.desc.parts[0] = FsKeyPart{FS_CHARACTER, std::uint8_t(h.keyLen), 0};
            }
            d.ownedKeys.push_back(std::move(k));
        }
    } catch (const std::bad_alloc&) {
        d.ownedKeys.clear();
        pushMessage("Unable to allocate memory.");
        f.lastError = -1;
        return -1;
    }
    for (std::size_t i = 0; i < d.ownedKeys.size(); ++i) d.keys[i] = &d.ownedKeys[i].desc;
    d.keysOwned = 1;
    h.keyLen = std::uint16_t(keyLength(*d.keys[0]));
    const int keyLen = h.keyLen;

    d.info = FsFileInfo{};
    d.info.maxRecLen = h.maxRecLen;
    d.info.fixedRecLen = h.fixedRecLen;
    d.info.keyCount = h.keyCount;

    bool deleting = (o.flags.load() & kToolDeleteMode) != 0;
    const std::string shownName = textOf(d.name);
    if (fileName != nullptr && dbSetName(d, fileName) != 0) {
        pushMessage("Unable to allocate memory.");
        releaseOwnedKeys(d);
        f.lastError = -1;
        return -1;
    }
    const int opened = dbOpen(d, deleting ? (FS_RDACCESS | FS_WRACCESS)
                                          : (kDbCreateIfAbsent | FS_RDACCESS | FS_WRACCESS));
    // The file is attached (or not) by its path; the messages name the section's file
    // (without memory for that they name the file given).
    if (fileName != nullptr) static_cast<void>(dbSetName(d, shownName.c_str()));
    if (opened != 0) {
        pushMessage("Error opening %s; %s.", textOf(d.name), d.errorText);
        releaseOwnedKeys(d);
        f.lastError = -1;
        return -1;
    }
    if (deleting) {
        d.writeMode = FS_EQ;
    } else {
        d.writeMode |= FS_SEQLOAD;
    }

    // Each record's key is taken from it where the file's key lies, into a buffer of its
    // own.
    std::int32_t room = std::int32_t(h.maxRecLen) + 1;
    if (bufReserve(f.record, room) != 0) {
        pushMessage("Unable to allocate memory.");
        dbClose(d, 1);
        f.lastError = -1;
        return -1;
    }
    std::memset(f.record.data, 0, std::size_t(room));

    std::int32_t count = 0;
    int result = 0;
    for (;;) {
        const SeqStatus read = seqReadWholeRecord(f, h.maxRecLen);
        if (!read.ok()) {
            tellReadFailure(f, read, h, true);
            result = read.code();
            break;
        }
        std::int32_t length = f.record.length;
        result = deleting ? dbDelete(d, f.record.data, length)
                          : dbWrite(d, f.record.data, length);
        if (result != 0) break;
        ++count;
        callProgress(o, count, d.key, keyLen);
        if (o.flags.load() & kToolCancel) {
            pushMessage("Operation canceled by user.");
            result = -1;
            break;
        }
    }
    if (result == kSeqEndOfSection) {
        // A section that ends elsewhere than its header says, or with another number of
        // records, was not read as it was written: it is not restored.
        result = seqCheckSectionEnd(f, h, count).ok() ? 0 : -1;
    }
    f.lastError = result;
    int closed = dbClose(d, result != 0 ? 1 : 0);
    return (result != 0 || closed != 0) ? -1 : count;
}
