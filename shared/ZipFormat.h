#pragma once

#include <cstddef>
#include <cstdint>

// Record signatures and fixed sizes of the ZIP format, shared by the reader and the packer.
namespace Quillmark::Platform::ZipFormat {

inline constexpr std::uint32_t kLocalHeaderSig = 0x04034B50;
inline constexpr std::uint32_t kCentralHeaderSig = 0x02014B50;
inline constexpr std::uint32_t kEndOfDirSig = 0x06054B50;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndOfDirSize = 22;
// The traditional encryption header in front of an entry's data.
inline constexpr std::size_t kEncryptionHeaderSize = 12;

// Little-endian fields, as every ZIP record stores them.
inline std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(U16(p)) | (static_cast<std::uint32_t>(U16(p + 2)) << 16);
}
inline std::uint64_t U64(const std::uint8_t* p) {
    return U32(p) | (std::uint64_t{U32(p + 4)} << 32);
}

} // namespace Quillmark::Platform::ZipFormat
