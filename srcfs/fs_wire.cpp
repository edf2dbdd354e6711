// The messages of the network file service (see fs_wire.h).
#include "srcfs/fs_wire.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

// Offsets of the file information image.
constexpr std::size_t kInfoMaxRecLen = 4;
// The reserved 32-bit field fills bytes 0..3, the 16-bit fields follow at 4, 6, 8 and 10, two
// single bytes sit at 12 and 13, and the last 16-bit field at 14 ends the 16-byte image exactly.
constexpr std::size_t kInfoFixedRecLen = 6;
constexpr std::size_t kInfoTransactions = 8;
constexpr std::size_t kInfoKeyed = 10;
constexpr std::size_t kInfoFileType = 12;
constexpr std::size_t kInfoKeyCount = 13;
constexpr std::size_t kInfoRemote = 14;

// Offsets of the key description image.
constexpr std::size_t kKeyPartSize = 4;
// Parts are 4 bytes each (type, length, 16-bit offset) from byte 0, so 16 parts end at 64 where
// the count byte sits; byte 65 and bytes 68..71 stay zero.
constexpr std::size_t kKeyPartCount = 64;
constexpr std::size_t kKeyDupes = 66;

// Offsets of the headers.
constexpr std::size_t kHeadService = 4;
// A request header holds the total length at 0..3, the service at 4, three arguments at 6, 8 and
// 10, and the item count at 14; bytes 12..13 stay as the constructor zeroed them.
constexpr std::size_t kHeadFirst = 6;
constexpr std::size_t kHeadSecond = 8;
constexpr std::size_t kHeadThird = 10;
constexpr std::size_t kHeadCount = 14;
// A reply reuses the header: its code occupies the slot of a request's first argument, and the
// handle or record length the slot at 12.
constexpr std::size_t kReplyCode = 6;
constexpr std::size_t kReplyHandle = 12;
constexpr std::size_t kItemLengthSize = 4;

}  // namespace

// Each helper moves exactly 2 or 4 bytes in big-endian order, whatever the host's order.
void wirePut16(std::uint8_t* at, std::uint16_t value) { platform::putBe16(at, value); }
void wirePut32(std::uint8_t* at, std::uint32_t value) { platform::putBe32(at, value); }
std::uint16_t wireGet16(const std::uint8_t* at) { return platform::be16(at); }
std::uint32_t wireGet32(const std::uint8_t* at) { return platform::be32(at); }

// Writes all 16 bytes of the image; `out` must have room for them.
void wireEncodeFileInfo(const FsFileInfo& info, std::uint8_t* out) {
    wirePut32(out, info.reserved);
    wirePut16(out + kInfoMaxRecLen, info.maxRecLen);
    wirePut16(out + kInfoFixedRecLen, info.fixedRecLen);
    wirePut16(out + kInfoTransactions, info.transactions);
    wirePut16(out + kInfoKeyed, info.keyed);
    out[kInfoFileType] = info.fileType;
    out[kInfoKeyCount] = info.keyCount;
    wirePut16(out + kInfoRemote, info.remote);
}

FsFileInfo wireDecodeFileInfo(const std::uint8_t* in) {
    FsFileInfo info{};
    info.reserved = wireGet32(in);
    info.maxRecLen = wireGet16(in + kInfoMaxRecLen);
    info.fixedRecLen = wireGet16(in + kInfoFixedRecLen);
    info.transactions = wireGet16(in + kInfoTransactions);
    info.keyed = wireGet16(in + kInfoKeyed);
    info.fileType = in[kInfoFileType];
    info.keyCount = in[kInfoKeyCount];
    info.remote = wireGet16(in + kInfoRemote);
    return info;
}

// The count is checked before the memset, so a refused description leaves `out` untouched; the
// memset supplies the zeros of unused parts and padding.
bool wireEncodeKeyDesc(const FsKeyDesc& key, std::uint8_t* out) {
    if (key.partCount > kFsMaxParts) return false;
    std::memset(out, 0, kWireKeyDescSize);
    for (int i = 0; i < key.partCount; ++i) {
        std::uint8_t* part = out + i * kKeyPartSize;
        part[0] = key.parts[i].type;
        part[1] = key.parts[i].length;
        wirePut16(part + 2, key.parts[i].offset);
    }
    out[kKeyPartCount] = key.partCount;
    wirePut16(out + kKeyDupes, key.dupes);
    return true;
}

// The count at 64 is read and checked first, so a refused image leaves `*key` as it was.
bool wireDecodeKeyDesc(const std::uint8_t* in, FsKeyDesc* key) {
    const std::uint8_t count = in[kKeyPartCount];
    if (count > kFsMaxParts) return false;
    *key = FsKeyDesc{};
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* part = in + i * kKeyPartSize;
        key->parts[i] = FsKeyPart{part[0], part[1], wireGet16(part + 2)};
    }
    key->partCount = count;
    key->dupes = wireGet16(in + kKeyDupes);
    return true;
}

// `used_` starts past the header, so the first item lands at 16; `capacity` must be at least 16,
// since itemRoom subtracts `used_` from it.
WireRequest::WireRequest(std::uint8_t* buffer, std::size_t capacity)
    : buffer_(buffer), capacity_(capacity), used_(kWireHeaderSize) {
    std::memset(buffer_, 0, kWireHeaderSize);
}

void WireRequest::header(std::uint16_t service, std::uint16_t first, std::uint16_t second,
                         std::uint16_t third) {
    wirePut16(buffer_ + kHeadService, service);
    wirePut16(buffer_ + kHeadFirst, first);
    wirePut16(buffer_ + kHeadSecond, second);
    wirePut16(buffer_ + kHeadThird, third);
}

// The room excludes the item's 4-byte length prefix: capacity 100 with 90 used leaves 10, so 6
// bytes fit; 4 or fewer left gives 0.
std::size_t WireRequest::itemRoom() const {
    const std::size_t left = capacity_ - used_;
    return left > kItemLengthSize ? left - kItemLengthSize : 0;
}

// Overflow is sticky: after one item fails, later items are skipped too, so a message never holds
// an item that follows a missing one.
void WireRequest::item(const void* bytes, std::size_t length) {
    if (overflow_ || length > itemRoom()) {
        overflow_ = true;
        return;
    }
    wirePut32(buffer_ + used_, static_cast<std::uint32_t>(length));
    used_ += kItemLengthSize;
    if (bytes != nullptr)
        std::memcpy(buffer_ + used_, bytes, length);
    else
        std::memset(buffer_ + used_, 0, length);
    used_ += length;
}

void WireRequest::textItem(const char* text, std::size_t length) {
    // `>=` keeps one byte for the NUL. Then item writes the text, and its prefix is rewritten to
    // count the NUL: "ab" at used 16 gets its prefix at 16, its bytes at 20..21, the prefix
    // rewritten at 22-2-4=16 to 3, and the NUL at 22, leaving used at 23.
    if (overflow_ || length >= itemRoom()) {
        overflow_ = true;
        return;
    }
    item(text, length);
    wirePut32(buffer_ + used_ - length - kItemLengthSize, static_cast<std::uint32_t>(length + 1));
    buffer_[used_++] = 0;
}

std::size_t WireRequest::finish(std::uint16_t countField) {
    // The total is written last because only now is it known; after an overflow it counts just the
    // items that fit, so callers check overflowed().
    wirePut32(buffer_, static_cast<std::uint32_t>(used_));
    wirePut16(buffer_ + kHeadCount, countField);
    return used_;
}

std::size_t wireReplyLength(const std::uint8_t* header) {
    const std::uint32_t total = wireGet32(header);
    // Returning 0 lets a caller refuse a header before reading the rest of the reply.
    return total < kWireHeaderSize || total > kWireBufferSize ? 0 : total;
}

WireReplyHeader wireReadReplyHeader(const std::uint8_t* header) {
    return {wireGet16(header + kReplyCode), wireGet16(header + kReplyHandle)};
}

WireFault wireParseReply(const std::uint8_t* reply, std::size_t length,
                         const WireReplyExpect& expect, WireReply* out) {
    *out = WireReply{};
    // The length word must equal the bytes actually received, not merely lie within bounds.
    if (length < kWireHeaderSize || length > kWireBufferSize || wireGet32(reply) != length)
        return WireFault::Framing;
    WireReply r;
    const WireReplyHeader header = wireReadReplyHeader(reply);
    r.code = header.code;
    r.handleOrLength = header.handleOrLength;
    switch (expect.service) {
        case FS_ATTACH:
        case FS_INFO:
            // A description needs 16+16+72 = 104 bytes; a shorter error reply is accepted with its
            // code alone.
            if (length >= kWireDescribedSize) {
                r.info = wireDecodeFileInfo(reply + kWireHeaderSize);
                if (!wireDecodeKeyDesc(reply + kWireHeaderSize + kWireFileInfoSize, &r.key))
                    return WireFault::PartCount;
                // FS_INFO takes a description only with success.
                r.described = expect.service == FS_ATTACH || r.code == 0;
            }
            if (r.code == 0 && !r.described) return WireFault::Short;
            if (r.code == 0 && expect.service == FS_ATTACH && r.handleOrLength == 0)
                return WireFault::NoHandle;
            break;
        case FS_READ: {
            const std::size_t keyEnd = kWireHeaderSize + expect.keyLength;
            const std::uint16_t recordLength = r.handleOrLength;
            // keyCarried is tested before `length - keyEnd`, so the subtraction cannot wrap. With
            // keyLength 10 and length 40, keyEnd is 26 and a record of up to 14 bytes counts as
            // carried.
            const bool keyCarried = keyEnd <= length;
            const bool recordCarried = keyCarried && recordLength <= length - keyEnd;
            if (r.code == 0) {
                // The size check comes before the carried check, so an oversized successful record
                // reports RecordSize even when it is also short.
                if (recordLength > expect.bufferSize) return WireFault::RecordSize;
                if (!recordCarried) return WireFault::Short;
            }
            if (keyCarried) r.keyBytes = reply + kWireHeaderSize;
            // An error reply may still carry a record; it is taken when it fits.
            if (recordCarried && recordLength > 0 && recordLength <= expect.bufferSize) {
                r.record = reply + keyEnd;
                r.recordLength = recordLength;
            }
            break;
        }
        default: break;
    }
    *out = r;
    return WireFault::None;
}

// Each enumerator has its own text; the fallback answers only a value outside the enumeration.
const char* wireFaultText(WireFault fault) {
    switch (fault) {
        case WireFault::None: return "no fault";
        case WireFault::Framing: return "reply length out of bounds";
        case WireFault::Short: return "reply shorter than its payload";
        case WireFault::PartCount: return "key description with more than 16 parts";
        case WireFault::RecordSize: return "record longer than the buffer";
        case WireFault::NoHandle: return "attach answered with handle 0";
    }
    return "unknown fault";
}
