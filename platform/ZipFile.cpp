#include "platform/ZipFile.h"

#include "platform/ZipFormat.h"
#include "shared/Text.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace Quillmark::Platform {

namespace {

using namespace ZipFormat;

constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;
constexpr std::size_t kZip64LocatorSize = 20;
// Deflate cannot expand more than about 1032:1; a declared size beyond that is a lie, and
// refusing it keeps allocations bounded by the archive's own size.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

constexpr std::uint16_t kExtraUnicodePath = 0x7075;
constexpr std::uint16_t kExtraXceedUnicode = 0x554E;
constexpr std::uint32_t kXceedSignature = 0x5843554E; // "NUCX"

std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string_view AsChars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Calls visit(id, data) for each well-formed extra block; a truncated block ends the walk.
template <typename F> void ForEachExtra(std::span<const std::uint8_t> extra, F visit) {
    std::size_t p = 0;
    while (extra.size() - p >= 4) {
        const std::uint16_t id = U16(extra.data() + p);
        const std::size_t size = U16(extra.data() + p + 2);
        if (size > extra.size() - p - 4) {
            return;
        }
        if (visit(id, extra.subspan(p + 4, size))) {
            return;
        }
        p += 4 + size;
    }
}

std::u16string DecodeName(std::uint16_t flags, std::span<const std::uint8_t> raw,
                          std::span<const std::uint8_t> extra) {
    const std::string_view rawText = AsChars(raw);
    const bool hasNonAscii =
        std::any_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b >= 0x80; });
    if ((flags & kFlagUtf8) != 0 || (hasNonAscii && Shared::IsValidUtf8(rawText))) {
        return Shared::Utf8ToUtf16(rawText);
    }
    std::u16string name;
    bool found = false;
    ForEachExtra(extra, [&](std::uint16_t id, std::span<const std::uint8_t> data) {
        // Version 1, then the CRC-32 of the raw name it stands for: a name changed by a
        // writer that did not know the field no longer matches and is not overridden.
        if (id == kExtraUnicodePath && data.size() >= 5 && data[0] == 1 &&
            U32(data.data() + 1) == libdeflate_crc32(0, raw.data(), raw.size())) {
            name = Shared::Utf8ToUtf16(AsChars(data.subspan(5)));
            found = true;
        }
        return found;
    });
    if (found) {
        return name;
    }
    ForEachExtra(extra, [&](std::uint16_t id, std::span<const std::uint8_t> data) {
        // In the central directory: signature, name length and comment length in UTF-16
        // units, then the little-endian name.
        if (id == kExtraXceedUnicode && data.size() >= 8 && U32(data.data()) == kXceedSignature) {
            const std::size_t units = U16(data.data() + 4);
            if (units > 0 && 8 + 2 * units <= data.size()) {
                name.resize(units);
                for (std::size_t i = 0; i < units; ++i) {
                    name[i] = static_cast<char16_t>(U16(data.data() + 8 + 2 * i));
                }
                found = true;
            }
        }
        return found;
    });
    if (found) {
        return name;
    }
    return Shared::Cp437ToUtf16(rawText);
}

// Resizes bytes to size, asking for huge pages for a large new part first: in a virtual
// machine, taking a fault for every 4 KiB page of a fresh buffer costs about as much as
// decrypting it. Where the system grants huge pages only on request, this asks; elsewhere it
// changes nothing.
void GrowBuffer(std::vector<std::uint8_t>& bytes, std::size_t size) {
    constexpr std::uintptr_t kHugePage = 2 << 20;
    if (size > bytes.size() && size - bytes.size() >= 4 * kHugePage) {
        const std::size_t oldSize = bytes.size();
        bytes.reserve(size);
        const auto start = reinterpret_cast<std::uintptr_t>(bytes.data() + oldSize);
        const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t end = (start + (size - oldSize)) & ~(kHugePage - 1);
        if (end > begin) {
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        }
    }
    bytes.resize(size);
}

// Encrypted deflate data that barely shrank (media) is decrypted piece by piece into a small
// buffer and inflated as a stream: a whole decrypted copy would cost as much in fresh pages as
// the decryption itself. Data that shrank well goes to libdeflate in one piece, which inflates
// pages several times faster than a stream can.
constexpr std::size_t kStreamChunk = 256 * 1024;

bool PrefersStream(std::size_t packed, std::size_t size) {
    return packed > kStreamChunk && packed > size / 2;
}

TZipResult InflateEncryptedStream(TZipKeys& keys, const std::uint8_t* data, std::size_t dataSize,
                                  std::uint8_t* out, std::size_t size) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
    std::vector<std::uint8_t> chunk(kStreamChunk);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(size); // entries are below 4 GiB
    std::size_t consumed = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (stream.avail_in == 0) {
            if (consumed == dataSize) {
                break; // the data ends before the stream does
            }
            const std::size_t n = std::min(chunk.size(), dataSize - consumed);
            keys.Decrypt(data + consumed, chunk.data(), n);
            consumed += n;
            stream.next_in = chunk.data();
            stream.avail_in = static_cast<uInt>(n);
        }
        rc = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR with input left means the output is full: more data than declared.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && stream.avail_in == 0)) {
            break;
        }
    }
    const bool complete = rc == Z_STREAM_END && stream.total_out == size;
    inflateEnd(&stream);
    return complete ? TZipResult::Ok : TZipResult::Damaged;
}

struct TDecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

} // namespace

std::string_view ZipResultText(TZipResult result) {
    switch (result) {
    case TZipResult::Ok:
        return "ok";
    case TZipResult::NotFound:
        return "entry not found";
    case TZipResult::WrongPassphrase:
        return "wrong pass phrase";
    case TZipResult::Damaged:
        return "damaged entry data";
    case TZipResult::CrcMismatch:
        return "CRC-32 mismatch";
    case TZipResult::Unsupported:
        return "unsupported entry format";
    }
    return "unknown error";
}

TZipFile::TZipFile(std::span<const std::uint8_t> archive, std::string_view passphrase)
    : FArchive(archive), FKeys(passphrase) {
    ReadCentralDirectory();
}

void TZipFile::ReadCentralDirectory() {
    const std::uint8_t* base = FArchive.data();
    const std::size_t size = FArchive.size();
    if (size < kEndOfDirSize) {
        throw EZipError("not a ZIP archive (no end-of-central-directory record)");
    }
    // The record sits at the end, followed only by its comment of at most 65535 bytes.
    const std::size_t lowest = size - kEndOfDirSize > 0xFFFF ? size - kEndOfDirSize - 0xFFFF : 0;
    std::size_t eocd = SIZE_MAX;
    for (std::size_t pos = size - kEndOfDirSize + 1; pos-- > lowest;) {
        if (U32(base + pos) == kEndOfDirSig && U16(base + pos + 20) <= size - pos - kEndOfDirSize) {
            eocd = pos;
            break;
        }
    }
    if (eocd == SIZE_MAX) {
        throw EZipError("not a ZIP archive (no end-of-central-directory record)");
    }
    const std::uint8_t* e = base + eocd;
    const std::uint16_t disk = U16(e + 4);
    const std::uint16_t directoryDisk = U16(e + 6);
    const std::uint16_t entriesOnDisk = U16(e + 8);
    const std::uint16_t entries = U16(e + 10);
    const std::uint32_t directorySize = U32(e + 12);
    const std::uint32_t directoryOffset = U32(e + 16);
    if (eocd >= kZip64LocatorSize && U32(base + eocd - kZip64LocatorSize) == kZip64LocatorSig) {
        throw EZipError("ZIP64 archives are not supported");
    }
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entries) {
        throw EZipError("multi-volume ZIP archives are not supported");
    }
    if (directoryOffset > eocd || directorySize > eocd - directoryOffset) {
        throw EZipError("damaged ZIP archive (central directory outside the archive)");
    }

    FEntries.reserve(std::min<std::size_t>(entries, directorySize / kCentralHeaderSize));
    const std::uint8_t* p = base + directoryOffset;
    const std::uint8_t* const end = p + directorySize;
    for (std::size_t i = 0; i < entries; ++i) {
        if (static_cast<std::size_t>(end - p) < kCentralHeaderSize || U32(p) != kCentralHeaderSig) {
            throw EZipError("damaged ZIP archive (central directory record " +
                            std::to_string(i + 1) + " of " + std::to_string(entries) +
                            " is broken)");
        }
        const std::size_t nameLength = U16(p + 28);
        const std::size_t extraLength = U16(p + 30);
        const std::size_t commentLength = U16(p + 32);
        const std::size_t recordSize =
            kCentralHeaderSize + nameLength + extraLength + commentLength;
        if (static_cast<std::size_t>(end - p) < recordSize) {
            throw EZipError("damaged ZIP archive (central directory record " +
                            std::to_string(i + 1) + " runs past the directory)");
        }
        TZipEntry entry;
        entry.VersionNeeded = U16(p + 6);
        entry.Flags = U16(p + 8);
        entry.Method = U16(p + 10);
        entry.ModTime = U16(p + 12);
        entry.ModDate = U16(p + 14);
        entry.Crc32 = U32(p + 16);
        entry.CompressedSize = U32(p + 20);
        entry.UncompressedSize = U32(p + 24);
        entry.ExternalAttributes = U32(p + 38);
        entry.LocalHeaderOffset = U32(p + 42);
        entry.Name = DecodeName(entry.Flags, {p + kCentralHeaderSize, nameLength},
                                {p + kCentralHeaderSize + nameLength, extraLength});
        FIndex.insert_or_assign(Shared::AsciiLower(entry.Name), static_cast<int>(i));
        FEntries.push_back(std::move(entry));
        p += recordSize;
    }
    // The count is 16 bits: an archive of more entries that was written without ZIP64 records
    // wraps it, and reading only that many would hide the rest of the publication.
    if (p != end) {
        throw EZipError(
            std::string("damaged ZIP archive (the central directory holds ") +
            (static_cast<std::size_t>(end - p) >= 4 && U32(p) == kCentralHeaderSig
                 ? "more entries than the " + std::to_string(entries) + " its end record counts"
                 : std::to_string(end - p) + " bytes after its last entry") +
            ")");
    }
}

int TZipFile::FindFile(std::u16string_view name) const {
    const auto it = FIndex.find(Shared::AsciiLower(name));
    return it == FIndex.end() ? -1 : it->second;
}

void TZipFile::ExtractToStream(std::u16string_view name, Shared::TStream& target) const {
    TryExtractToStream(name, target);
}

TZipResult TZipFile::TryExtractToStream(std::u16string_view name, Shared::TStream& target) const {
    const int index = FindFile(name);
    return index < 0 ? TZipResult::NotFound : Extract(index, target);
}

TZipResult TZipFile::Extract(int index, Shared::TStream& target) const {
    if (index < 0 || index >= Count()) {
        return TZipResult::NotFound;
    }
    const TZipEntry& entry = FEntries[static_cast<std::size_t>(index)];
    TLocation location;
    if (const TZipResult result = Locate(entry, location); result != TZipResult::Ok) {
        return result;
    }
    const std::size_t size = entry.UncompressedSize;
    // The whole entry is produced in memory and written only once it has passed every check,
    // so a failure leaves the target as it was rather than holding damaged bytes.
    try {
        auto* memory = dynamic_cast<Shared::TMemoryStream*>(&target);
        if (memory != nullptr && size > 0 && memory->Position() == memory->Size()) {
            // Appending to a memory stream: produce the bytes in its own storage, saving a
            // copy of what may be a large entry.
            auto& storage = memory->Storage();
            const std::size_t oldSize = storage.size();
            GrowBuffer(storage, oldSize + size);
            const TZipResult result = Decode(entry, location, storage.data() + oldSize);
            const std::size_t newSize = result == TZipResult::Ok ? oldSize + size : oldSize;
            storage.resize(newSize);
            memory->SetPosition(static_cast<std::int64_t>(newSize));
            return result;
        }
        std::vector<std::uint8_t> buffer;
        GrowBuffer(buffer, std::max<std::size_t>(size, 1));
        const TZipResult result = Decode(entry, location, buffer.data());
        if (result == TZipResult::Ok && size > 0) {
            target.Write(buffer.data(), size);
        }
        return result;
    } catch (const std::bad_alloc&) {
        return TZipResult::Damaged;
    }
}

// Checks, before anything is allocated, that the entry can be attempted: a supported format,
// and every offset and size inside the archive.
TZipResult TZipFile::Locate(const TZipEntry& entry, TLocation& location) const {
    if ((entry.VersionNeeded & 0xFF) >= 64 || (entry.Flags & kFlagStrongEncryption) != 0 ||
        (entry.Method != 0 && entry.Method != 8)) {
        return TZipResult::Unsupported;
    }
    const std::uint64_t headerSize = entry.Encrypted() ? kEncryptionHeaderSize : 0;
    const std::uint64_t packed = entry.CompressedSize;
    const std::uint64_t size = entry.UncompressedSize;
    if (packed < headerSize) {
        return TZipResult::Damaged;
    }
    const std::uint64_t dataSize = packed - headerSize;
    if (entry.Method == 0 ? dataSize != size : size > (dataSize + 1) * kMaxDeflateRatio) {
        return TZipResult::Damaged;
    }
    const std::size_t archiveSize = FArchive.size();
    const std::size_t offset = entry.LocalHeaderOffset;
    if (offset > archiveSize || archiveSize - offset < kLocalHeaderSize ||
        U32(FArchive.data() + offset) != kLocalHeaderSig) {
        return TZipResult::Damaged;
    }
    const std::uint8_t* local = FArchive.data() + offset;
    const std::uint64_t dataStart =
        std::uint64_t{offset} + kLocalHeaderSize + U16(local + 26) + U16(local + 28);
    if (dataStart > archiveSize || archiveSize - dataStart < packed) {
        return TZipResult::Damaged;
    }
    location.DataStart = static_cast<std::size_t>(dataStart);
    location.LocalModTime = U16(local + 10);
    return TZipResult::Ok;
}

// out has room for the entry's uncompressed size (and is valid even when that is 0).
TZipResult TZipFile::Decode(const TZipEntry& entry, const TLocation& location,
                            std::uint8_t* out) const {
    const std::uint8_t* data = FArchive.data() + location.DataStart;
    std::size_t dataSize = entry.CompressedSize;
    const std::size_t size = entry.UncompressedSize;
    TZipKeys keys = FKeys;
    if (entry.Encrypted()) {
        std::uint8_t header[kEncryptionHeaderSize];
        keys.Decrypt(data, header, kEncryptionHeaderSize);
        // With a data descriptor the writer may not have known the CRC when it wrote the
        // header, so the check byte comes from the local header's time instead.
        const auto expected = static_cast<std::uint8_t>((entry.Flags & kFlagDataDescriptor) != 0
                                                            ? location.LocalModTime >> 8
                                                            : entry.Crc32 >> 24);
        if (header[kEncryptionHeaderSize - 1] != expected) {
            return TZipResult::WrongPassphrase;
        }
        data += kEncryptionHeaderSize;
        dataSize -= kEncryptionHeaderSize;
    }

    if (entry.Method == 0) {
        if (entry.Encrypted()) {
            keys.Decrypt(data, out, dataSize);
        } else if (dataSize > 0) {
            std::memcpy(out, data, dataSize);
        }
    } else if (entry.Encrypted() && PrefersStream(dataSize, size)) {
        if (const TZipResult result = InflateEncryptedStream(keys, data, dataSize, out, size);
            result != TZipResult::Ok) {
            return result;
        }
    } else {
        std::vector<std::uint8_t> plain;
        const std::uint8_t* input = data;
        if (entry.Encrypted()) {
            GrowBuffer(plain, dataSize);
            keys.Decrypt(data, plain.data(), dataSize);
            input = plain.data();
        }
        std::unique_ptr<libdeflate_decompressor, TDecompressorDeleter> decompressor(
            libdeflate_alloc_decompressor());
        if (!decompressor) {
            throw std::bad_alloc();
        }
        if (libdeflate_deflate_decompress(decompressor.get(), input, dataSize, out, size,
                                          nullptr) != LIBDEFLATE_SUCCESS) {
            return TZipResult::Damaged;
        }
    }
    if (libdeflate_crc32(0, out, size) != entry.Crc32) {
        return TZipResult::CrcMismatch;
    }
    return TZipResult::Ok;
}

} // namespace Quillmark::Platform
