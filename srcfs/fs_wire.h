// The messages of the network file service: byte images of the handshake, of requests
// and of replies, and the checks every reply passes before anything of it is used.
//
// All integers on the wire are big-endian and every field sits at a fixed offset; the
// structures are converted field by field into and out of a byte buffer, never copied as
// memory. A request is a 16-byte header followed by items, each a 4-byte length and that
// many bytes; a reply is a 16-byte header (total length at 0, code at 6, handle or record
// length at 12) and a payload that depends on the service.
//
// Nothing here does I/O; the network driver (fs_network.cpp) sends and receives, and a
// test server decodes what the driver sent with the same images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "srcfs/fs_types.h"

// Every request and every reply fits this buffer; a peer's message that claims more is
// refused.
inline constexpr std::size_t kWireBufferSize = 33126;
inline constexpr std::size_t kWireHeaderSize = 16;
inline constexpr std::size_t kWireFileInfoSize = 16;
inline constexpr std::size_t kWireKeyDescSize = 72;
// The payload of FS_ATTACH and FS_INFO: file information at 16, key description at 32.
inline constexpr std::size_t kWireDescribedSize = kWireHeaderSize + kWireFileInfoSize +
                                                  kWireKeyDescSize;

// The handshake: the client's 17 bytes and the server's 19 (each text and its NUL).
inline constexpr char kWireClientHello[] = "ZORFSI CONNECT  ";
inline constexpr std::size_t kWireClientHelloSize = sizeof kWireClientHello;
inline constexpr char kWireServerHello[] = "ZORFSI-S-CONNECTED";
inline constexpr std::size_t kWireServerHelloSize = sizeof kWireServerHello;
static_assert(kWireClientHelloSize == 17 && kWireServerHelloSize == 19, "handshake sizes");

void wirePut16(std::uint8_t* at, std::uint16_t value);
void wirePut32(std::uint8_t* at, std::uint32_t value);
std::uint16_t wireGet16(const std::uint8_t* at);
std::uint32_t wireGet32(const std::uint8_t* at);

void wireEncodeFileInfo(const FsFileInfo& info, std::uint8_t* out);
FsFileInfo wireDecodeFileInfo(const std::uint8_t* in);

// The 72-byte image of a key description. Parts beyond the part count, the padding byte
// and the four bytes of the key name's reference go out as zeros. False (nothing
// written) for a part count above 16.
bool wireEncodeKeyDesc(const FsKeyDesc& key, std::uint8_t* out);
// False for a part count above 16; otherwise `key` gets the description, parts beyond
// the part count zero and no name.
bool wireDecodeKeyDesc(const std::uint8_t* in, FsKeyDesc* key);

// Builds one request in a buffer: the header, then the items; finish() writes the total
// length and the item count field. An item that does not fit marks the request as
// overflowing and writes nothing.
class WireRequest {
public:
    WireRequest(std::uint8_t* buffer, std::size_t capacity);
    // Service and the three 16-bit arguments at offsets 6, 8 and 10.
    void header(std::uint16_t service, std::uint16_t first, std::uint16_t second,
                std::uint16_t third);
    // Appends a length and `length` bytes (zeros when `bytes` is null).
    void item(const void* bytes, std::size_t length);
    // Appends `length` bytes of text and a NUL (the length counts the NUL).
    void textItem(const char* text, std::size_t length);
    // Room left for the bytes of one more item.
    std::size_t itemRoom() const;
    bool overflowed() const { return overflow_; }
    // The message's length.
    std::size_t finish(std::uint16_t countField);

private:
    std::uint8_t* buffer_;
    std::size_t capacity_;
    std::size_t used_;
    bool overflow_ = false;
};

// What the client knows of the request a reply answers.
struct WireReplyExpect {
    std::uint16_t service = 0;
    std::uint16_t keyLength = 0;   // FS_READ: length of the key item sent
    std::uint16_t bufferSize = 0;  // FS_READ: the buffer size sent
};

// A checked reply. Pointers point into the reply bytes.
struct WireReply {
    std::uint16_t code = 0;
    std::uint16_t handleOrLength = 0;  // offset 12
    bool described = false;            // info and key were carried (FS_ATTACH, FS_INFO)
    FsFileInfo info{};
    FsKeyDesc key{};
    const std::uint8_t* keyBytes = nullptr;  // FS_READ: keyLength bytes, when carried
    const std::uint8_t* record = nullptr;    // FS_READ: recordLength bytes, when carried
    std::uint16_t recordLength = 0;
};

enum class WireFault {
    None,
    Framing,     // the total length is not that of the bytes, or outside 16..33126
    Short,       // a successful reply lacks the payload its service needs
    PartCount,   // a key description with more than 16 parts
    RecordSize,  // a record longer than the buffer size sent
    NoHandle,    // a successful FS_ATTACH names the server's handle 0
};

// The total length a reply header announces, or 0 when it is outside 16..33126.
std::size_t wireReplyLength(const std::uint8_t* header);

// The code (offset 6) and the handle or record length (offset 12) of a reply header, read
// without any check: what a client still needs of a reply that wireParseReply refused,
// such as the handle of a file an attach opened on the server.
struct WireReplyHeader {
    std::uint16_t code = 0;
    std::uint16_t handleOrLength = 0;
};
WireReplyHeader wireReadReplyHeader(const std::uint8_t* header);

// Checks and reads a whole reply of `length` bytes. Payload is taken only as far as the
// reply carries it: an error reply of 16 bytes yields its code and nothing else. A fault
// leaves `out` holding no payload.
WireFault wireParseReply(const std::uint8_t* reply, std::size_t length,
                         const WireReplyExpect& expect, WireReply* out);

// A text for a fault, for trace lines.
const char* wireFaultText(WireFault fault);
