/*
 * Encodes the packer's checkpoint tables into key index bytes and parses them back against an open
 * archive. EncodeKeyIndex writes each field with Put, least significant byte first. ParseKeyIndex
 * reads the same fields through a TCursor whose failure sticks, so bounds need checking only once
 * per group of fields. Each parsed table is matched against the central directory with Describes:
 * a table that no longer fits its entry is read through and dropped, while any fault in the layout
 * empties the whole result.
 */
#include "shared/ZipKeyIndex.h"

#include "shared/Text.h"

#include <cstring>

namespace Quillmark::Platform {

namespace {

constexpr char kMagic[4] = {'Q', 'M', 'K', 'I'};
// Four bytes of magic, then version u16, flags u16 and table count u32: 4 + 2 + 2 + 4 = 12.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kTableHeaderSize = 4 + 2 + 8 + 4 + 4 + 4; // without the name
constexpr std::size_t kPointSize = 8 + 4 * 4;

// Appends the low bytes of value, least significant first: 0x0102 with bytes 2 appends 02 then 01.
void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Reads fields in order; once a field runs past the bytes, every later one reads 0 and
// Failed() stays true.
class TCursor {
public:
    explicit TCursor(std::span<const std::uint8_t> bytes) : FBytes(bytes) {}

    // Assembles up to eight bytes little-endian. A read past the end sets the failure and returns
    // 0 without moving, and every later Take or Span then fails too.
    std::uint64_t Take(std::size_t count) {
        if (FFailed || count > Left()) {
            FFailed = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value |= std::uint64_t{FBytes[FAt + i]} << (8 * i);
        }
        FAt += count;
        return value;
    }
    std::span<const std::uint8_t> Span(std::size_t count) {
        if (FFailed || count > Left()) {
            FFailed = true;
            return {};
        }
        const auto span = FBytes.subspan(FAt, count);
        FAt += count;
        return span;
    }
    std::size_t Left() const { return FBytes.size() - FAt; }
    bool Failed() const { return FFailed; }

private:
    std::span<const std::uint8_t> FBytes;
    std::size_t FAt = 0;
    bool FFailed = false;
};

// True only when the table fits the entry as the archive has it now: an index in range, the
// reader's own spacing, stored (method 0) and encrypted, the same size and CRC-32, and a name that
// is valid UTF-8 and equals the entry's name once converted to UTF-16.
bool Describes(const TZipFile& zip, std::uint64_t index, std::span<const std::uint8_t> name,
               std::uint64_t size, std::uint32_t crc, std::uint32_t interval) {
    if (index >= static_cast<std::uint64_t>(zip.Count()) || interval != kCheckpointSpacing) {
        return false;
    }
    const TZipEntry& entry = zip.Entry(static_cast<int>(index));
    const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    return entry.Method == 0 && entry.Encrypted() && entry.UncompressedSize == size &&
           entry.Crc32 == crc && Shared::IsValidUtf8(text) &&
           entry.Name == Shared::Utf8ToUtf16(text);
}

} // namespace

std::size_t KeyTableSize(const TKeyTable& table) {
    return kTableHeaderSize + table.Name.size() + table.Points.size() * kPointSize;
}

std::vector<std::uint8_t> EncodeKeyIndex(const std::vector<TKeyTable>& tables) {
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    Put(out, kKeyIndexVersion, 2);
    Put(out, 0, 2);
    Put(out, tables.size(), 4);
    for (const TKeyTable& table : tables) {
        Put(out, table.Index, 4);
        Put(out, table.Name.size(), 2);
        out.insert(out.end(), table.Name.begin(), table.Name.end());
        Put(out, table.Size, 8);
        Put(out, table.Crc32, 4);
        Put(out, table.Interval, 4);
        Put(out, table.Points.size(), 4);
        for (std::size_t i = 0; i < table.Points.size(); ++i) {
            const TZipCheckpoint& point = table.Points[i];
            // The offset is not taken from the point; it follows from its position, point i at (i
            // + 1) * Interval, which ParseKeyIndex checks.
            Put(out, (i + 1) * std::uint64_t{table.Interval}, 8);
            Put(out, point.Keys.Key0, 4);
            Put(out, point.Keys.Key1, 4);
            Put(out, point.Keys.Key2, 4);
            Put(out, point.Crc, 4);
        }
    }
    return out;
}

TKeyIndex ParseKeyIndex(std::span<const std::uint8_t> bytes, const TZipFile& zip) {
    if (bytes.size() < kHeaderSize || bytes.size() > kMaxKeyIndexSize ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        return {};
    }
    TCursor cursor(bytes.subspan(sizeof kMagic));
    const auto version = cursor.Take(2);
    const auto flags = cursor.Take(2);
    const auto tables = cursor.Take(4);
    // Every table takes at least 26 bytes, so the count is bounded before the loop: with 100 bytes
    // left, at most 3 tables can fit.
    if (version != kKeyIndexVersion || flags != 0 || tables > cursor.Left() / kTableHeaderSize) {
        return {};
    }
    TKeyIndex index;
    for (std::uint64_t t = 0; t < tables; ++t) {
        const auto entry = cursor.Take(4);
        const auto name = cursor.Span(static_cast<std::size_t>(cursor.Take(2)));
        const auto size = cursor.Take(8);
        const auto crc = static_cast<std::uint32_t>(cursor.Take(4));
        const auto interval = static_cast<std::uint32_t>(cursor.Take(4));
        // The points must lie within the entry: size 1000 with interval 300 allows at most 3
        // points, at 300, 600 and 900. Interval 0 is rejected before that division.
        const auto count = cursor.Take(4);
        // The count is checked against the bytes before anything is allocated for it.
        if (cursor.Failed() || interval == 0 || count > cursor.Left() / kPointSize ||
            count > size / interval) {
            return {};
        }
        // An unusable table is still read through, so that its offsets are checked and the cursor
        // reaches the next table, but its points are not kept.
        const bool usable = Describes(zip, entry, name, size, crc, interval);
        std::vector<TZipCheckpoint> points;
        if (usable) {
            points.reserve(static_cast<std::size_t>(count));
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto offset = cursor.Take(8);
            TZipCheckpoint point;
            point.Keys.Key0 = static_cast<std::uint32_t>(cursor.Take(4));
            point.Keys.Key1 = static_cast<std::uint32_t>(cursor.Take(4));
            point.Keys.Key2 = static_cast<std::uint32_t>(cursor.Take(4));
            point.Crc = static_cast<std::uint32_t>(cursor.Take(4));
            // A point out of place, such as the third at anything but 3 * interval, rejects the
            // whole index.
            if (offset != (i + 1) * interval) {
                return {};
            }
            if (usable) {
                points.push_back(point);
            }
        }
        // A second usable table for one entry rejects everything. The cast stays in range because
        // Describes checked the index against Count().
        if (usable && !index.try_emplace(static_cast<int>(entry), std::move(points)).second) {
            return {};
        }
    }
    if (cursor.Failed() || cursor.Left() != 0) {
        return {};
    }
    return index;
}

} // namespace Quillmark::Platform
