#pragma once

#include "shared/ZipEntryReader.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The key index: decryption states of stored encrypted entries at their checkpoints, written
// by the packer while it encrypts them, so that the first read near an entry's end need not
// decrypt everything before it. It travels as an archive entry of its own, encrypted like the
// rest: a key state decrypts the rest of its entry.
//
// Layout, little-endian:
//   "QMKI", version u16 (1), flags u16 (0), table count u32
//   per table: entry index u32, name length u16, name (UTF-8, as in the central directory),
//              entry size u64, entry CRC-32 u32, interval u32, point count u32,
//              then per point: offset u64, key0 u32, key1 u32, key2 u32, CRC-32 so far u32
// Point i stands at offset (i + 1) * interval.
namespace Quillmark::Platform {

inline constexpr std::u16string_view kKeyIndexEntry = u"qm-keys";
inline constexpr std::uint16_t kKeyIndexVersion = 1;
// The packer indexes stored encrypted entries from this size on.
inline constexpr std::uint64_t kKeyIndexFrom = 1 << 20;
// A larger index is not read at all; the packer keeps below it (about 10 GiB of entries, more
// than the checkpoint store holds).
inline constexpr std::size_t kMaxKeyIndexSize = 4 << 20;

// One entry's checkpoints as the packer knows them.
struct TKeyTable {
    std::uint32_t Index = 0;
    std::string Name;
    std::uint64_t Size = 0;
    std::uint32_t Crc32 = 0;
    std::uint32_t Interval = static_cast<std::uint32_t>(kCheckpointSpacing);
    std::vector<TZipCheckpoint> Points; // Points[i] at (i + 1) * Interval
};

// The bytes that one table adds to an index.
std::size_t KeyTableSize(const TKeyTable& table);
std::vector<std::uint8_t> EncodeKeyIndex(const std::vector<TKeyTable>& tables);

// Checkpoints by entry index, each a prefix as TZipCheckpointStore keeps them.
using TKeyIndex = std::unordered_map<int, std::vector<TZipCheckpoint>>;

// The tables of bytes that describe zip's entries as they are: a table whose entry has
// another name, size or CRC-32, is not stored and encrypted, or uses another interval than
// kCheckpointSpacing is left out. Damaged bytes (an unknown version, a count past the bytes,
// a misplaced offset, bytes left over, two tables for one entry) give nothing at all.
TKeyIndex ParseKeyIndex(std::span<const std::uint8_t> bytes, const TZipFile& zip);

} // namespace Quillmark::Platform
