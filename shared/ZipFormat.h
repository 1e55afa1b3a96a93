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

} // namespace Quillmark::Platform::ZipFormat
