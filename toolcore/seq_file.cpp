// Reading and writing the portable sequential file. This file is the only place that
// knows the archive's bytes; the layout is described in seq_file.h.
#include "toolcore/seq_file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/byte_order.h"
#include "toolcore/messages.h"

// The state of a bulk write. The caller fills one block while the writer thread writes
// the other, handed over under the lock; the thread starts with the first full block.
struct SeqWriteBehind {
    static constexpr std::size_t kBlock = 1024 * 1024;

    int fd = -1;
    std::unique_ptr<char[]> blocks[2];
    int filling = 0;               // the block the caller fills
    std::size_t used = 0;          // bytes in it
    std::int64_t fillingAt = 0;    // its place in the file

    std::mutex lock;
    std::condition_variable changed;
    bool handed = false;           // a block waits for the thread or is being written
    bool stop = false;
    const char* handedData = nullptr;
    std::size_t handedSize = 0;
    std::int64_t handedAt = 0;
    int error = 0;                 // errno of the first write that failed
    std::thread writer;
};

void SeqWriteBehindDelete::operator()(SeqWriteBehind* w) const { delete w; }

namespace {

constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kStreamBuffer = 64 * 1024;
constexpr int kSkipPiece = 512;
constexpr const char* kBadFormat = "Unrecognised file format";

enum : int { kIoNone = 0, kIoRead = 1, kIoWrite = 2 };

using platform::be16;
using platform::be32;
using platform::putBe16;
using platform::putBe32;

enum class Layout { Short, Long, Current, Unknown };

struct HeaderFields {
    Layout layout = Layout::Unknown;
    int nameLen = 0;
    std::uint16_t keyLen = 0, maxRecLen = 0, fixedRecLen = 0;
    std::uint8_t keyCount = 0;
    std::uint32_t endOffset = 0, count = 0;
};

// Classifies a whole header record of n bytes (n >= 1) and decodes its trailer. A record
// that no writer produces (too long, too short for the trailer its last bytes announce,
// or with a name over 32 bytes) is Unknown.
HeaderFields decodeHeader(const unsigned char* b, std::int32_t n) {
    HeaderFields h;
    if (n < 1 || n > kSeqHeaderKeep) return h;
    if (b[n - 1] != 0) {
        h.layout = Layout::Short;
        h.nameLen = n - kSeqShortTrailer;
        h.keyLen = b[n - 1];
        h.maxRecLen = kSeqShortMaxRecLen;
    } else if (n < kSeqLongTrailer) {
        return h;
    } else if ((b[n - 2] | b[n - 3] | b[n - 4]) != 0) {
        h.layout = Layout::Long;
        h.nameLen = n - kSeqLongTrailer;
        h.keyLen = b[n - 4];
        h.maxRecLen = be16(b + n - 3);
    } else if (n < kSeqCurrentTrailer || b[n - 5] != 0) {
        return h;
    } else {
        const unsigned char* t = b + n - kSeqCurrentTrailer;
        h.layout = Layout::Current;
        h.nameLen = n - kSeqCurrentTrailer;
        h.maxRecLen = be16(t);
        h.fixedRecLen = be16(t + 2);
        h.keyCount = t[4];
        h.endOffset = be32(t + 5);
        h.count = be32(t + 9);
        return h;
    }
    if (h.nameLen > kSeqMaxName) return HeaderFields{};
    h.keyCount = 1;
    h.fixedRecLen = h.keyLen;
    return h;
}

// Appends the trailer for h in the given layout at p; returns its length.
int encodeTrailer(unsigned char* p, const SeqHeader& h, bool oldLayout) {
    if (oldLayout && h.maxRecLen == 0) {
        p[0] = static_cast<unsigned char>(h.keyLen);
        return kSeqShortTrailer;
    }
    if (oldLayout) {
        p[0] = static_cast<unsigned char>(h.keyLen);
        putBe16(p + 1, h.maxRecLen);
        p[3] = 0;
        return kSeqLongTrailer;
    }
    std::memset(p, 0, kSeqCurrentTrailer);
    putBe16(p, h.maxRecLen);
    putBe16(p + 2, h.fixedRecLen);
    p[4] = h.keyCount;
    return kSeqCurrentTrailer;
}

// ---- stream access ----

const char* pathOf(const SeqFile& f) { return f.name.data != nullptr ? f.name.data : ""; }

ssize_t systemWrite(int fd, const void* data, std::size_t count) {
    return ::write(fd, data, count);
}
ssize_t systemPwrite(int fd, const void* data, std::size_t count, off_t offset) {
    return ::pwrite(fd, data, count, offset);
}
constexpr SeqFileIo kSystemIo{systemWrite, systemPwrite};
std::atomic<const SeqFileIo*> g_io{&kSystemIo};

// The stream's own transfers, on the file's descriptor. A write that fails is kept in the
// file's writeError, whichever call of the C library (a write, flush, move or close) made
// it: the library drops the bytes it could not write and says no more.
ssize_t streamRead(void* cookie, char* data, std::size_t count) {
    const int fd = static_cast<SeqFile*>(cookie)->fd;
    for (;;) {
        const ssize_t got = ::read(fd, data, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t streamWrite(void* cookie, const char* data, std::size_t count) {
    auto* f = static_cast<SeqFile*>(cookie);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = seqFileIo().write(f->fd, data + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            const int error = put == 0 || errno == 0 ? EIO : errno;
            if (f->writeError == 0) f->writeError = error;
            ++f->failedWrites;
            errno = error;
            return -1;
        }
        done += std::size_t(put);
    }
    return ssize_t(done);
}

int streamSeek(void* cookie, off64_t* offset, int whence) {
    const off64_t now = ::lseek64(static_cast<SeqFile*>(cookie)->fd, *offset, whence);
    if (now < 0) return -1;
    *offset = now;
    return 0;
}

int streamClose(void* cookie) {
    auto* f = static_cast<SeqFile*>(cookie);
    const int fd = f->fd;
    f->fd = -1;
    return ::close(fd);
}

// Keeps the first failure of a write in the file (see SeqFile); the failure given.
int keepWriteError(SeqFile& f, int error) {
    if (error != 0 && f.writeError == 0) {
        f.writeError = error;
        ++f.failedWrites;
    }
    return error;
}

// ---- bulk write ----

// Writes n bytes at offset `at`; 0, or the errno of the failure.
int writeAllAt(int fd, const char* data, std::size_t n, std::int64_t at) {
    while (n > 0) {
        const ssize_t put = seqFileIo().pwrite(fd, data, n, off_t(at));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno != 0 ? errno : EIO;
        if (put == 0) return EIO;
        data += put;
        n -= std::size_t(put);
        at += put;
    }
    return 0;
}

void writeHandedBlocks(SeqWriteBehind* w) {
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->changed.wait(hold, [w] { return w->handed || w->stop; });
        if (!w->handed) return;
        const char* data = w->handedData;
        const std::size_t size = w->handedSize;
        const std::int64_t at = w->handedAt;
        const bool failed = w->error != 0;  // after a failure the rest is dropped anyway
        hold.unlock();
        const int error = failed ? 0 : writeAllAt(w->fd, data, size, at);
        hold.lock();
        if (error != 0 && w->error == 0) w->error = error;
        w->handed = false;
        w->changed.notify_all();
    }
}

// Waits until the thread has written what it was handed; the first write error or 0.
int waitForWriter(SeqWriteBehind& w) {
    std::unique_lock<std::mutex> hold(w.lock);
    w.changed.wait(hold, [&w] { return !w.handed; });
    return w.error;
}

// Hands the filled block to the thread (written here when no thread can be had) and
// goes on in the other. False, with errno, when a block could not be written.
bool handOver(SeqWriteBehind& w) {
    if (int error = waitForWriter(w)) {
        errno = error;
        return false;
    }
    if (!w.writer.joinable()) {
        try {
            w.writer = std::thread(writeHandedBlocks, &w);
        } catch (...) {
            if (int error = writeAllAt(w.fd, w.blocks[w.filling].get(), w.used, w.fillingAt)) {
                errno = error;
                return false;
            }
            w.fillingAt += std::int64_t(w.used);
            w.used = 0;
            return true;
        }
    }
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.handedData = w.blocks[w.filling].get();
        w.handedSize = w.used;
        w.handedAt = w.fillingAt;
        w.handed = true;
    }
    w.changed.notify_all();
    w.fillingAt += std::int64_t(w.used);
    w.filling ^= 1;
    w.used = 0;
    return true;
}

// Ends a bulk write that runs, if one does: every block written, the thread gone and the
// stream at the position after the last record. The first write error (kept in the file)
// or 0.
int settle(SeqFile& f) {
    if (!f.behind) return 0;
    SeqWriteBehind& w = *f.behind;
    int error = waitForWriter(w);
    if (w.writer.joinable()) {
        {
            std::lock_guard<std::mutex> hold(w.lock);
            w.stop = true;
        }
        w.changed.notify_all();
        w.writer.join();
    }
    if (error == 0 && w.used > 0) error = writeAllAt(w.fd, w.blocks[w.filling].get(), w.used,
                                                     w.fillingAt);
    f.behind.reset();
    keepWriteError(f, error);
    // The stream's buffer is empty since the bulk write began: this only sets the place.
    if (f.stream != nullptr && f.pos >= 0) fseeko(f.stream, f.pos, SEEK_SET);
    f.lastIo = kIoNone;
    return error;
}

// A stream that is read after writing (or the reverse) needs a positioning call between.
void turnTo(SeqFile& f, int direction) {
    settle(f);
    if (f.lastIo != direction && f.lastIo != kIoNone) fseeko(f.stream, 0, SEEK_CUR);
    f.lastIo = direction;
}

// Whether a read stopped at the largest offset a 32-bit position can hold, in a file that
// goes on past it: the rest cannot be addressed.
bool atLimit(const SeqFile& f) {
    struct stat st {};
    return f.pos == kMaxOffset && ::fstat(f.fd, &st) == 0 && st.st_size > kMaxOffset;
}

// Reads up to n bytes; never reads past the last offset a 32-bit position can hold.
std::int32_t readBytes(SeqFile& f, void* dest, std::int32_t n) {
    if (f.stream == nullptr || f.pos < 0 || n <= 0) return 0;
    n = static_cast<std::int32_t>(std::min<std::int64_t>(n, kMaxOffset - f.pos));
    turnTo(f, kIoRead);
    // A SeqFile belongs to one operation of one thread: its stream needs no lock per call.
    auto got = static_cast<std::int32_t>(fread_unlocked(dest, 1, std::size_t(n), f.stream));
    f.pos += got;
    return got;
}

// Writes n bytes; refuses (writing nothing) when the file would pass 2^31 - 1 bytes.
bool writeBytes(SeqFile& f, const void* src, std::int32_t n) {
    if (f.stream == nullptr || f.pos < 0 || n < 0) return false;
    if (f.writeError != 0) {
        errno = f.writeError;
        return false;
    }
    if (std::int64_t(f.pos) + n > kMaxOffset) {
        errno = EFBIG;
        return false;
    }
    turnTo(f, kIoWrite);
    auto put = static_cast<std::int32_t>(fwrite_unlocked(src, 1, std::size_t(n), f.stream));
    f.pos += put;
    if (f.writeError != 0) errno = f.writeError;
    return put == n && f.writeError == 0;
}

// Writes a record's two length bytes, big-endian: writeBytes for two bytes, without a
// call into the C library per byte pair.
bool writeLength(SeqFile& f, std::uint32_t length) {
    if (f.stream == nullptr || f.pos < 0) return false;
    if (std::int64_t(f.pos) + 2 > kMaxOffset) {
        errno = EFBIG;
        return false;
    }
    if (f.writeError != 0) {
        errno = f.writeError;
        return false;
    }
    turnTo(f, kIoWrite);
    bool put = putc_unlocked(int(length >> 8 & 0xFF), f.stream) != EOF;
    if (put) ++f.pos;
    put = put && putc_unlocked(int(length & 0xFF), f.stream) != EOF;
    if (put) ++f.pos;
    if (f.writeError != 0) errno = f.writeError;
    return put && f.writeError == 0;
}

// seqReadRecord, also telling the record's full length (before keeping maxKeep bytes).
SeqStatus readRecord(SeqFile& f, std::int32_t maxKeep, std::int32_t* fullLength) {
    unsigned char lenBytes[2];
    std::int32_t got = readBytes(f, lenBytes, 2);
    if (got < 2) {
        if (atLimit(f)) return SeqStatus::ioError(EFBIG);
        pushMessage("Error reading %s rec hdr; Unexpected end-of-file (2 bytes expected, %d read)",
                    pathOf(f), int(got));
        return SeqStatus::refused();
    }
    std::int32_t length = be16(lenBytes);
    if (fullLength != nullptr) *fullLength = length;
    if (length == 0) return SeqStatus::endOfSection();

    std::int32_t keep = std::min(length, std::max(maxKeep, 0));
    if (bufReserve(f.record, keep) != 0) return SeqStatus::ioError(ENOMEM);
    got = readBytes(f, f.record.data, keep);
    if (got < keep) {
        if (atLimit(f)) return SeqStatus::ioError(EFBIG);
        pushMessage("Error reading %s; Unexpected end-of-file (expected %d, read %d)", pathOf(f),
                    int(keep), int(got));
        return SeqStatus::refused();
    }
    for (std::int32_t rest = length - keep; rest > 0;) {
        char scratch[kSkipPiece];
        std::int32_t piece = readBytes(f, scratch, std::min(rest, kSkipPiece));
        if (piece == 0) {
            if (atLimit(f)) return SeqStatus::ioError(EFBIG);
            pushMessage("Error reading %s; Unexpected end-of-file", pathOf(f));
            return SeqStatus::refused();
        }
        rest -= piece;
    }
    bufSetLength(f.record, keep);
    return SeqStatus::done();
}

// A section that does not end where its header says, or with another number of records;
// the position is where its records end.
SeqStatus refuseDiffering(const SeqFile& f, const char* name, std::int32_t storedCount,
                          std::int32_t storedEnd, std::int32_t records) {
    pushMessage("Error reading %s; Section \"%s\" does not match its header (%ld records "
                "ending at offset %ld; read %ld ending at %ld).",
                pathOf(f), name, long(std::uint32_t(storedCount)), long(std::uint32_t(storedEnd)),
                long(records), long(f.pos));
    return SeqStatus::refused();
}

SeqStatus refuseFormat(const SeqFile& f) {
    pushMessage("Error reading %s; %s.", pathOf(f), kBadFormat);
    return SeqStatus::refused();
}

// Moves to offset for a read: false, with the message queued, when the file cannot be
// placed there.
bool seekToRead(SeqFile& f, std::int32_t offset) {
    errno = 0;
    if (seqSeek(f, offset) == offset) return true;
    pushMessage("Error reading %s; %s.", pathOf(f), errno != 0 ? errnoText() : kBadFormat);
    return false;
}

// Reads the header record at `offset` and tells its layout (Unknown when it cannot be
// read or is no header a writer produces); `length` gets the record's length. Moves.
Layout headerAt(SeqFile& f, std::int32_t offset, std::int32_t& length) {
    unsigned char bytes[2 + kSeqHeaderKeep];
    length = 0;
    if (offset < 0 || seqSeek(f, offset) != offset || readBytes(f, bytes, 2) != 2) {
        return Layout::Unknown;
    }
    length = be16(bytes);
    if (length < 1 || length > kSeqHeaderKeep || readBytes(f, bytes + 2, length) != length) {
        return Layout::Unknown;
    }
    return decodeHeader(bytes + 2, length).layout;
}

// The name bytes up to the first NUL, without trailing blanks, into h.name.
void takeName(SeqHeader& h, const char* bytes, int length) {
    int n = 0;
    while (n < length && n < kSeqMaxName && bytes[n] != '\0') ++n;
    while (n > 0 && bytes[n - 1] == ' ') --n;
    std::memcpy(h.name, bytes, std::size_t(n));
    h.name[n] = '\0';
}

}  // namespace

SeqStatus SeqStatus::ioError(int error) { return {Kind::IoError, error != 0 ? error : EIO}; }

const SeqFileIo& seqFileIo() { return *g_io.load(); }

void setSeqFileIo(const SeqFileIo* io) { g_io.store(io != nullptr ? io : &kSystemIo); }

int SeqStatus::code() const {
    switch (kind) {
    case Kind::Done: return 0;
    case Kind::EndOfSection: return kSeqEndOfSection;
    case Kind::EndOfFile: return kSeqEndOfFile;
    case Kind::Refused:
    case Kind::IoError: break;
    }
    return -1;
}

SeqFile::~SeqFile() { seqFree(*this); }

void seqInit(SeqFile& f) {
    seqFree(f);
    f.flags = 0;
    f.lastError = 0;
    f.writeError = 0;
}

SeqStatus seqOpen(SeqFile& f, const char* path, const char* mode) {
    // A stream still open is given up: its writes were told already, or it was only read.
    static_cast<void>(seqClose(f));
    if (bufAssign(f.name, path, std::int32_t(std::strlen(path) + 1)) != 0) {
        return SeqStatus::ioError(ENOMEM);
    }
    // The modes of fopen: r, w or a, with + for both directions ("b" changes nothing).
    const bool both = std::strchr(mode, '+') != nullptr;
    int openFlags = O_CLOEXEC | (both ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'w') openFlags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') openFlags |= O_CREAT | O_APPEND;
    const char* streamMode = mode[0] == 'r' ? (both ? "r+" : "r")
                             : mode[0] == 'w' ? (both ? "w+" : "w")
                                              : (both ? "a+" : "a");
    f.writeError = 0;
    f.failedWrites = 0;
    f.fd = ::open(path, openFlags, 0666);
    if (f.fd < 0) {
        pushMessage("Error opening %s; %s.", path, errnoText());
        return SeqStatus::refused();
    }
    // The stream reads and writes through the calls above, so that every write it makes
    // goes through seqFileIo and a failure of one is kept.
    f.stream = fopencookie(&f, streamMode, {streamRead, streamWrite, streamSeek, streamClose});
    if (f.stream == nullptr) {
        const int error = errno;
        ::close(f.fd);
        f.fd = -1;
        return SeqStatus::ioError(error != 0 ? error : ENOMEM);
    }
    // Archives are read and written from end to end: move them in large blocks. The C
    // library takes the size only together with a buffer of the caller's; without one it
    // moves the file's block size (4096 bytes) per call.
    if (!f.streamBuffer) f.streamBuffer.reset(new (std::nothrow) char[kStreamBuffer]);
    if (f.streamBuffer) std::setvbuf(f.stream, f.streamBuffer.get(), _IOFBF, kStreamBuffer);
    f.pos = 0;
    f.lastIo = kIoNone;
    return SeqStatus::done();
}

SeqStatus seqClose(SeqFile& f) {
    int error = settle(f);
    if (f.stream != nullptr) {
        errno = 0;
        // The first failed write is the reason: what the close says comes after it.
        if (std::fclose(f.stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
        f.stream = nullptr;
        f.fd = -1;
    }
    if (f.writeError != 0) error = f.writeError;
    f.writeError = 0;
    f.pos = -1;
    f.format = kSeqFormatNone;
    f.lastIo = kIoNone;
    return error != 0 ? SeqStatus::ioError(error) : SeqStatus::done();
}

void seqFree(SeqFile& f) {
    static_cast<void>(seqClose(f));
    f.streamBuffer.reset();
    bufFree(f.name);
    bufFree(f.record);
}

std::int32_t seqSeek(SeqFile& f, std::int32_t offset) {
    if (f.stream == nullptr) return -1;
    settle(f);
    if (offset < 0) {
        fseeko(f.stream, offset, SEEK_END);
    } else {
        // Always positioned, also when already there: it separates reads from writes.
        fseeko(f.stream, offset, SEEK_SET);
    }
    f.lastIo = kIoNone;
    off_t now = ftello(f.stream);
    f.pos = (now < 0 || now > kMaxOffset) ? -1 : static_cast<std::int32_t>(now);
    return f.pos;
}

std::int64_t seqSize(SeqFile& f) {
    if (f.stream == nullptr) return -1;
    settle(f);
    if (fseeko(f.stream, 0, SEEK_END) != 0) return -1;
    off_t size = ftello(f.stream);
    fseeko(f.stream, f.pos < 0 ? 0 : f.pos, SEEK_SET);
    f.lastIo = kIoNone;
    return size;
}

SeqStatus seqTruncate(SeqFile& f, std::int32_t offset) {
    if (f.stream == nullptr || offset < 0) return SeqStatus::ioError(EINVAL);
    settle(f);  // the bytes of a failed bulk write are cut off below
    __fpurge(f.stream);  // a flush could fail again and keep the bytes for later
    std::clearerr(f.stream);
    f.writeError = 0;  // the bytes the failure concerned are cut off below
    const auto cut = seqFileIo().ftruncate != nullptr ? seqFileIo().ftruncate : ::ftruncate;
    int error = cut(f.fd, offset) == 0 ? 0 : errno;
    errno = 0;
    if (seqSeek(f, offset) != offset && error == 0) error = errno;
    return error != 0 || f.pos != offset ? SeqStatus::ioError(error) : SeqStatus::done();
}

bool seqTerminatorBefore(SeqFile& f, std::int64_t end) {
    if (f.stream == nullptr || end < 2 || settle(f) != 0 || std::fflush(f.stream) != 0)
        return false;
    unsigned char last[2] = {1, 1};
    if (pread(f.fd, last, 2, off_t(end - 2)) != 2) return false;
    return last[0] == 0 && last[1] == 0;
}

SeqStatus seqReadRecord(SeqFile& f, std::int32_t maxKeep) {
    return readRecord(f, maxKeep, nullptr);
}

SeqStatus seqReadWholeRecord(SeqFile& f, std::int32_t maxLength) {
    std::int32_t fullLength = 0;
    SeqStatus status = readRecord(f, maxLength, &fullLength);
    if (status.ok() && fullLength > f.record.length) {
        pushMessage("Error reading %s; Record too long (%d bytes, max = %d).", pathOf(f),
                    int(fullLength), int(std::max(maxLength, 0)));
        return SeqStatus::refused();
    }
    return status;
}

SeqStatus seqWriteRecord(SeqFile& f) {
    std::int32_t length = f.record.length;
    if (f.writeError != 0) return SeqStatus::ioError(f.writeError);
    if (length < 0 || length > 0xFFFF) return SeqStatus::ioError(EINVAL);
    // The whole record fits below the 32-bit limit, or nothing of it is written.
    if (f.pos < 0 || std::int64_t(f.pos) + 2 + length > kMaxOffset) {
        ++f.failedWrites;
        return SeqStatus::ioError(EFBIG);
    }
    errno = 0;
    if (f.behind) {
        SeqWriteBehind& w = *f.behind;
        const std::size_t size = 2 + std::size_t(length);
        if (w.used + size > SeqWriteBehind::kBlock && !handOver(w)) {
            return SeqStatus::ioError(keepWriteError(f, errno != 0 ? errno : EIO));
        }
        char* at = w.blocks[w.filling].get() + w.used;
        putBe16(reinterpret_cast<std::uint8_t*>(at), std::uint16_t(length));
        if (length > 0) std::memcpy(at + 2, f.record.data, std::size_t(length));
        w.used += size;
        f.pos += std::int32_t(size);
        return SeqStatus::done();
    }
    if (!writeLength(f, std::uint32_t(length)) ||
        (length > 0 && !writeBytes(f, f.record.data, length))) {
        return SeqStatus::ioError(errno);
    }
    return SeqStatus::done();
}

void seqBeginBulk(SeqFile& f) {
    if (f.behind || f.stream == nullptr || f.pos < 0) return;
    // What the stream holds goes out first: the blocks are written past it. A failure
    // of that is kept, and the next write reports it.
    if (f.writeError != 0 || std::fflush(f.stream) != 0) return;
    std::unique_ptr<SeqWriteBehind, SeqWriteBehindDelete> w(new (std::nothrow) SeqWriteBehind);
    if (!w) return;
    for (auto& block : w->blocks) {
        block.reset(new (std::nothrow) char[SeqWriteBehind::kBlock]);
        if (!block) return;
    }
    w->fd = f.fd;
    w->fillingAt = f.pos;
    f.behind = std::move(w);
}

SeqStatus seqEndBulk(SeqFile& f) {
    static_cast<void>(settle(f));  // its failure is kept
    return f.writeError != 0 ? SeqStatus::ioError(f.writeError) : SeqStatus::done();
}

SeqStatus seqReadHeader(SeqFile& f, SeqHeader& h) {
    h.offset = f.pos;
    h.endOffset = 0;
    h.count = 0;
    std::int32_t fullLength = 0;
    SeqStatus status = readRecord(f, kSeqHeaderKeep, &fullLength);
    if (status.kind == SeqStatus::Kind::EndOfSection) return SeqStatus::endOfFile();
    if (!status.ok()) return status;
    f.format = kSeqFormatOld;

    const auto* b = reinterpret_cast<const unsigned char*>(f.record.data);
    HeaderFields fields = decodeHeader(b, fullLength);
    if (fields.layout == Layout::Unknown) return refuseFormat(f);
    if (fields.layout == Layout::Current) f.format = kSeqFormatCurrent;
    h.keyLen = fields.keyLen;
    h.maxRecLen = fields.maxRecLen;
    h.fixedRecLen = fields.fixedRecLen;
    h.keyCount = fields.keyCount;
    h.endOffset = static_cast<std::int32_t>(fields.endOffset);
    h.count = static_cast<std::int32_t>(fields.count);
    takeName(h, f.record.data, fields.nameLen);
    return SeqStatus::done();
}

SeqStatus seqWriteHeader(SeqFile& f, SeqHeader& h, const char* sourceName,
                         const char* defaultExt) {
    h.offset = f.pos;
    std::string base(sourceName);
    std::size_t cut = base.find_last_of("/[]:\\;><^");
    if (cut != std::string::npos) base.erase(0, cut + 1);
    bool oldLayout = f.format == kSeqFormatOld;
    if (!oldLayout && defaultExt != nullptr) {
        std::size_t dot = base.rfind('.');
        if (dot != std::string::npos && base.compare(dot, std::string::npos, defaultExt) == 0) {
            base.resize(dot);
        }
    }
    if (base.size() > std::size_t(kSeqMaxName)) {
        pushMessage("Cannot process %s; Name too long (max = %d chars).", base.c_str(), kSeqMaxName);
        return SeqStatus::refused();
    }
    if (bufReserve(f.record, kSeqHeaderKeep) != 0) return SeqStatus::ioError(ENOMEM);
    std::memcpy(h.name, base.data(), base.size());
    h.name[base.size()] = '\0';

    auto* p = reinterpret_cast<unsigned char*>(f.record.data);
    std::memcpy(p, base.data(), base.size());
    int trailer = encodeTrailer(p + base.size(), h, oldLayout);
    bufSetLength(f.record, std::int32_t(base.size()) + trailer);
    return seqWriteRecord(f);
}

SeqStatus seqWriteKeyDef(SeqFile& f, const FsKeyDesc& k) {
    if (k.partCount > kFsMaxParts) return SeqStatus::ioError(EINVAL);
    std::size_t nameLen = k.name != nullptr ? std::strlen(k.name) : 0;
    std::size_t length = 2 + 4 * std::size_t(k.partCount) + nameLen;
    if (length > 0xFFFF) return SeqStatus::ioError(EINVAL);
    if (bufReserve(f.record, std::int32_t(length) + 1) != 0) return SeqStatus::ioError(ENOMEM);
    auto* p = reinterpret_cast<unsigned char*>(f.record.data);
    p[0] = static_cast<unsigned char>(k.dupes);
    p[1] = k.partCount;
    for (int i = 0; i < k.partCount; ++i) {
        unsigned char* part = p + 2 + 4 * i;
        part[0] = k.parts[i].type;
        part[1] = k.parts[i].length;
        putBe16(part + 2, k.parts[i].offset);
    }
    if (nameLen > 0) std::memcpy(p + 2 + 4 * k.partCount, k.name, nameLen);
    bufSetLength(f.record, std::int32_t(length));
    return seqWriteRecord(f);
}

SeqStatus seqReadKeyDef(SeqFile& f, OwnedKeyDesc& k) {
    k.desc = FsKeyDesc{};
    k.nameStore.reset();
    SeqStatus status = seqReadRecord(f, kSeqKeyDefKeep);
    if (!status.ok()) return status;
    const auto* b = reinterpret_cast<const unsigned char*>(f.record.data);
    std::int32_t n = f.record.length;
    if (n < 2 || b[1] > kFsMaxParts || n < 2 + 4 * b[1]) return refuseFormat(f);
    k.desc.dupes = b[0];
    k.desc.partCount = b[1];
    for (int i = 0; i < b[1]; ++i) {
        const unsigned char* part = b + 2 + 4 * i;
        k.desc.parts[i] = FsKeyPart{part[0], part[1], be16(part + 2)};
    }
    std::int32_t nameAt = 2 + 4 * b[1];
    if (n > nameAt) {
        // Without memory the key simply has no name.
        k.nameStore.reset(new (std::nothrow) char[std::size_t(n - nameAt) + 1]);
        if (k.nameStore) {
            std::memcpy(k.nameStore.get(), b + nameAt, std::size_t(n - nameAt));
            k.nameStore[std::size_t(n - nameAt)] = '\0';
            k.desc.name = k.nameStore.get();
        }
    }
    return SeqStatus::done();
}

SeqStatus seqPatchHeader(SeqFile& f, SeqHeader& h) {
    if (f.format == kSeqFormatOld) return SeqStatus::done();
    h.endOffset = f.pos;
    if (h.offset < 0 || h.endOffset < 0) return SeqStatus::done();

    // Only a header that is in the current layout has the fields to patch. In an archive
    // that mixes layouts the header at h.offset may be an old one, whose record is
    // shorter than the fields' place: writing there would hit the previous section.
    int error = 0;
    std::int32_t length = 0;
    errno = 0;
    if (headerAt(f, h.offset, length) == Layout::Current) {
        unsigned char fields[8];
        putBe32(fields, std::uint32_t(h.endOffset));
        putBe32(fields + 4, std::uint32_t(h.count));
        const std::int32_t at = h.offset + 2 + length - 20;
        if (seqSeek(f, at) != at || !writeBytes(f, fields, 8) || std::fflush(f.stream) != 0)
            error = errno != 0 ? errno : EIO;
    }
    if (seqSeek(f, h.endOffset) != h.endOffset && error == 0) error = errno != 0 ? errno : EIO;
    if (f.writeError != 0) error = f.writeError;
    return error != 0 ? SeqStatus::ioError(error) : SeqStatus::done();
}

SeqStatus seqPatchMaxRecLen(SeqFile& f, const SeqHeader& h) {
    std::int32_t back = f.pos;
    std::int32_t length = 0;
    const Layout layout = headerAt(f, h.offset, length);
    // The field's place within the record: the start of the current trailer, or the byte
    // after the key length in the old long trailer. The short trailer has no such field.
    std::int32_t at = layout == Layout::Current ? length - kSeqCurrentTrailer
                      : layout == Layout::Long  ? length - kSeqLongTrailer + 1
                                                : -1;
    errno = 0;
    bool written = false;
    if (at >= 0) {
        unsigned char field[2];
        putBe16(field, h.maxRecLen);
        const std::int32_t fieldAt = h.offset + 2 + at;
        written = seqSeek(f, fieldAt) == fieldAt && writeBytes(f, field, 2);
    }
    const int error = errno;
    if (seqSeek(f, back) != back) written = false;
    if (f.writeError != 0) return SeqStatus::ioError(f.writeError);
    return written ? SeqStatus::done() : SeqStatus::ioError(error != 0 ? error : errno);
}

SeqStatus seqSkipSection(SeqFile& f, SeqHeader& h, SeqSectionFigures* figures) {
    // The stored figures are a cache of what the records give: they are taken only where
    // the records end there, with as many records.
    const bool stored = f.format == kSeqFormatCurrent && h.endOffset != 0;
    const std::int32_t storedEnd = h.endOffset, storedCount = h.count;
    if (figures != nullptr) *figures = stored ? SeqSectionFigures::Matching : SeqSectionFigures::None;
    h.endOffset = 0;
    h.count = 0;
    if (!seekToRead(f, h.offset)) return SeqStatus::refused();
    SeqStatus status = seqReadRecord(f, kSeqHeaderKeep);
    if (!status.ok()) return status;
    if (f.format == kSeqFormatCurrent) {
        for (int i = 0; i < h.keyCount; ++i) {
            status = seqReadRecord(f, kSeqKeyDefKeep);
            if (!status.ok()) return status;
        }
    }
    while ((status = seqReadRecord(f, h.maxRecLen)).ok()) ++h.count;
    if (status.kind != SeqStatus::Kind::EndOfSection) return status;
    h.endOffset = f.pos;
    if (!stored) {
        f.flags |= kSeqHeadersToPatch;
        return SeqStatus::done();
    }
    if (h.endOffset == storedEnd && h.count == storedCount) return SeqStatus::done();
    if (figures != nullptr) *figures = SeqSectionFigures::Differing;
    return refuseDiffering(f, h.name, storedCount, storedEnd, h.count);
}

bool seqUnfinishedSectionAt(SeqFile& f, std::int32_t offset, bool afterVerifiedSection) {
    const std::int64_t size = seqSize(f);
    if (size <= 0 || offset < 0 || offset > size) return false;
    if (offset == size) return true;  // nothing to cut off
    // Bytes behind a section whose records might have been misread are never taken for
    // a writer's: a damaged length there would make whole sections look like one.
    if (offset != 0 && !afterVerifiedSection) return false;
    // The two length bytes at `at`: 1, 0 when the file ends before them, -1 when they
    // cannot be read.
    auto lengthAt = [&f, size](std::int64_t at, std::int32_t& length) {
        unsigned char bytes[2];
        if (at + 2 > size) return 0;
        if (::pread(f.fd, bytes, 2, off_t(at)) != 2) return -1;
        length = be16(bytes);
        return 1;
    };
    std::int32_t length = 0;
    int got = lengthAt(offset, length);
    if (got <= 0) return got == 0;  // one byte of a length
    if (length < 1 || length > kSeqHeaderKeep) return false;
    std::int64_t at = std::int64_t(offset) + 2;
    if (at + length > size) return true;  // the header is cut
    unsigned char header[kSeqHeaderKeep];
    if (::pread(f.fd, header, std::size_t(length), off_t(at)) != length) return false;
    // What a writer leaves until the section is finished: a header in the current layout
    // whose end offset and count are not stored yet.
    const HeaderFields fields = decodeHeader(header, length);
    if (fields.layout != Layout::Current || fields.endOffset != 0 || fields.count != 0) {
        return false;
    }
    // Key definitions and data records alike, up to the end of the file; the section's own
    // terminator may be there too, as the last bytes of the file.
    for (at += length;;) {
        got = lengthAt(at, length);
        if (got <= 0) return got == 0;
        if (length == 0) return at + 2 == size;
        at += 2 + std::int64_t(length);
        if (at > size) return true;
    }
}

SeqStatus seqCheckSectionEnd(SeqFile& f, const SeqHeader& h, std::int32_t records) {
    if (f.format != kSeqFormatCurrent || h.endOffset == 0) return SeqStatus::done();
    if (f.pos == h.endOffset && records == h.count) return SeqStatus::done();
    return refuseDiffering(f, h.name, h.count, h.endOffset, records);
}

void seqTellPastLimit(const SeqFile& f, const char* section, std::int32_t offset) {
    pushMessage("Error reading %s; It passes %lld bytes, the largest size this format can "
                "address: %s at offset %ld cannot be read.",
                pathOf(f), static_cast<long long>(kMaxOffset), section, long(offset));
}

SeqStatus seqPeekHeader(SeqFile& f) {
    std::int32_t saved = f.pos;
    if (!seekToRead(f, 0)) return SeqStatus::refused();
    SeqHeader scratch;
    SeqStatus status = seqReadHeader(f, scratch);
    if (status.failed()) {
        static_cast<void>(seqSeek(f, saved));  // the failure is told already
        return status;
    }
    return seekToRead(f, saved) ? status : SeqStatus::refused();
}
