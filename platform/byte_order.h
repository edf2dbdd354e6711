// Unsigned 16-, 32- and 64-bit integers stored in a given byte order at any address.
// Every codec of the system (data-file pages, the change journal, the archive, the wire
// messages, the Btrieve interface's buffers and the stand-in record manager's files)
// reads and writes its integers through these and nothing else.
//
//   be16, be32                load big-endian (most significant byte first)
//   putBe16, putBe32          store big-endian
//   le16, le32, le64          load little-endian (least significant byte first)
//   putLe16, putLe32, putLe64 store little-endian
#pragma once

#include <cstdint>

namespace platform {

inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(be16(p)) << 16 | be16(p + 2);
}
inline void putBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void putBe32(std::uint8_t* p, std::uint32_t v) {
    putBe16(p, std::uint16_t(v >> 16));
    putBe16(p + 2, std::uint16_t(v));
}

inline std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(le16(p)) | std::uint32_t(le16(p + 2)) << 16;
}
inline void putLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
    putLe16(p, std::uint16_t(v));
    putLe16(p + 2, std::uint16_t(v >> 16));
}
inline std::uint64_t le64(const std::uint8_t* p) {
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}
inline void putLe64(std::uint8_t* p, std::uint64_t v) {
    putLe32(p, std::uint32_t(v));
    putLe32(p + 4, std::uint32_t(v >> 32));
}

}  // namespace platform
