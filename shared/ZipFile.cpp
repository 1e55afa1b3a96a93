#include "shared/ZipFile.h"

#include "shared/MemoryAdvice.h"
#include "shared/Seal.h"
#include "shared/Text.h"
#include "shared/ZipEntryReader.h"
#include "shared/ZipFormat.h"
#include "shared/ZipKeyIndex.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace Quillmark::Platform {

namespace {

using namespace ZipFormat;

constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint32_t kZip64EndSig = 0x06064B50;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
// Checkpoints of 16 bytes each, one per 64 KiB: 2 MiB for 8 GiB of stored entries.
constexpr std::size_t kCheckpointCapacity = 1 << 17;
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

// Reserves room for bytes to grow to capacity, asking for huge pages for a large new part:
// in a virtual machine, taking a fault for every 4 KiB page of a fresh buffer costs about as
// much as decrypting it. Where the system grants huge pages only on request, this asks;
// elsewhere it changes nothing. Reserved pages are not touched until the bytes grow.
void ReserveBuffer(std::vector<std::uint8_t>& bytes, std::size_t capacity) {
    constexpr std::uintptr_t kHugePage = 2 << 20;
    if (capacity <= bytes.capacity()) {
        return;
    }
    bytes.reserve(capacity);
    if (capacity - bytes.size() >= 4 * kHugePage) {
        const auto start = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size());
        const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t end = (start + (capacity - bytes.size())) & ~(kHugePage - 1);
        if (end > begin) {
            Shared::AdviseHugePages(reinterpret_cast<void*>(begin), end - begin);
        }
    }
}

// Deflated output of a whole extraction grows from this size on, doubling as data arrives.
constexpr std::size_t kStreamChunk = 256 * 1024;
// Room is reserved at once for what the deflate data can vouch for at this ratio (text
// rarely shrinks more); a larger claim is met by growing as the output arrives.
constexpr std::uint64_t kVouchedRatio = 32;

struct TDecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Appends the whole entry, decrypted first when it is encrypted, to out in one piece.
TZipResult InflateWhole(const TZipEntryData& data, std::vector<std::uint8_t>& out) {
    if (!data.Vouch(0, data.DataSize)) {
        return TZipResult::SealBroken;
    }
    const auto size = static_cast<std::size_t>(data.Size);
    const auto dataSize = static_cast<std::size_t>(data.DataSize);
    std::vector<std::uint8_t> plain;
    const std::uint8_t* input = data.Data;
    if (data.Encrypted) {
        ReserveBuffer(plain, dataSize);
        plain.resize(dataSize);
        TZipKeys keys(data.Keys);
        keys.Decrypt(data.Data, plain.data(), dataSize);
        input = plain.data();
    }
    std::unique_ptr<libdeflate_decompressor, TDecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) {
        throw std::bad_alloc();
    }
    const std::size_t start = out.size();
    ReserveBuffer(out, start + size);
    out.resize(start + size);
    if (libdeflate_deflate_decompress(decompressor.get(), input, dataSize, out.data() + start, size,
                                      nullptr) != LIBDEFLATE_SUCCESS) {
        return TZipResult::Damaged;
    }
    if (libdeflate_crc32(0, out.data() + start, size) != data.Crc32) {
        return TZipResult::CrcMismatch;
    }
    return TZipResult::Ok;
}

} // namespace

struct TZipFile::TKeyIndexState {
    std::once_flag Once;
    TKeyIndex Index;
};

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
    case TZipResult::SealBroken:
        return "changed since the book was sealed";
    }
    return "unknown error";
}

TZipFile::TZipFile(std::span<const std::uint8_t> archive, std::string_view passphrase,
                   TZipRelease release)
    : FArchive(archive), FKeys(passphrase), FRelease(std::move(release)),
      FCheckpoints(std::make_unique<TZipCheckpointStore>(kCheckpointCapacity)),
      FKeyIndex(std::make_unique<TKeyIndexState>()),
      FWalker(std::make_unique<TZipCheckpointWalker>(*FCheckpoints)) {
    ReadCentralDirectory();
}

TZipFile::~TZipFile() = default;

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
    std::uint32_t disk = U16(e + 4);
    std::uint32_t directoryDisk = U16(e + 6);
    std::uint64_t entriesOnDisk = U16(e + 8);
    std::uint64_t entries = U16(e + 10);
    std::uint64_t directorySize = U32(e + 12);
    std::uint64_t directoryOffset = U32(e + 16);
    std::size_t directoryLimit = eocd;
    if (eocd >= kZip64LocatorSize && U32(base + eocd - kZip64LocatorSize) == kZip64LocatorSig) {
        // The ZIP64 record holds what the classic one could not; the locator says where.
        const std::uint8_t* locator = base + eocd - kZip64LocatorSize;
        const std::uint64_t recordOffset = U64(locator + 8);
        if (U32(locator + 4) != 0 || U32(locator + 16) > 1) {
            throw EZipError("multi-volume ZIP archives are not supported");
        }
        const std::size_t locatorStart = eocd - kZip64LocatorSize;
        if (recordOffset > locatorStart || locatorStart - recordOffset < kZip64EndSize ||
            U32(base + recordOffset) != kZip64EndSig) {
            throw EZipError("damaged ZIP archive (no ZIP64 end-of-central-directory record)");
        }
        const std::uint8_t* z = base + recordOffset;
        disk = U32(z + 16);
        directoryDisk = U32(z + 20);
        entriesOnDisk = U64(z + 24);
        entries = U64(z + 32);
        directorySize = U64(z + 40);
        directoryOffset = U64(z + 48);
        directoryLimit = static_cast<std::size_t>(recordOffset);
    }
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entries) {
        throw EZipError("multi-volume ZIP archives are not supported");
    }
    if (directoryOffset > directoryLimit || directorySize > directoryLimit - directoryOffset) {
        throw EZipError("damaged ZIP archive (central directory outside the archive)");
    }
    if (entries > static_cast<std::uint64_t>(INT_MAX)) {
        throw EZipError("damaged ZIP archive (" + std::to_string(entries) + " entries)");
    }

    FDirectoryOffset = directoryOffset;
    FDirectorySize = directorySize;
    FEntries.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(entries, directorySize / kCentralHeaderSize)));
    const std::uint8_t* p = base + directoryOffset;
    const std::uint8_t* const end = p + directorySize;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto broken = [&](const char* what) {
            return EZipError("damaged ZIP archive (central directory record " +
                             std::to_string(i + 1) + " of " + std::to_string(entries) + " " + what +
                             ")");
        };
        if (static_cast<std::size_t>(end - p) < kCentralHeaderSize || U32(p) != kCentralHeaderSig) {
            throw broken("is broken");
        }
        const std::size_t nameLength = U16(p + 28);
        const std::size_t extraLength = U16(p + 30);
        const std::size_t commentLength = U16(p + 32);
        const std::size_t recordSize =
            kCentralHeaderSize + nameLength + extraLength + commentLength;
        if (static_cast<std::size_t>(end - p) < recordSize) {
            throw broken("runs past the directory");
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
        const std::span<const std::uint8_t> extra{p + kCentralHeaderSize + nameLength, extraLength};
        if (entry.UncompressedSize == kMax32 || entry.CompressedSize == kMax32 ||
            entry.LocalHeaderOffset == kMax32) {
            // The ZIP64 field holds, in this order, each value whose classic field is full.
            // Without it the full values stay, and extraction finds them damaged.
            ForEachExtra(extra, [&](std::uint16_t id, std::span<const std::uint8_t> data) {
                if (id != kExtraZip64) {
                    return false;
                }
                std::size_t at = 0;
                for (std::uint64_t* field :
                     {&entry.UncompressedSize, &entry.CompressedSize, &entry.LocalHeaderOffset}) {
                    if (*field == kMax32 && data.size() - at >= 8) {
                        *field = U64(data.data() + at);
                        at += 8;
                    }
                }
                return true;
            });
        }
        entry.Name = DecodeName(entry.Flags, {p + kCentralHeaderSize, nameLength}, extra);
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
    // The whole entry is produced in memory and written only once it has passed every check,
    // so a failure leaves the target as it was rather than holding damaged bytes. Appending
    // to a memory stream produces the bytes in its own storage, saving a copy.
    auto* memory = dynamic_cast<Shared::TMemoryStream*>(&target);
    const bool append = memory != nullptr && memory->Position() == memory->Size();
    std::vector<std::uint8_t> own;
    std::vector<std::uint8_t>& out = append ? memory->Storage() : own;
    const std::size_t oldSize = out.size();
    TZipResult result = TZipResult::Ok;
    try {
        result = DecodeWhole(index, out);
        if (result == TZipResult::Ok && !append && out.size() > oldSize) {
            target.Write(out.data() + oldSize, out.size() - oldSize);
        }
    } catch (const std::bad_alloc&) {
        result = TZipResult::Damaged;
    }
    if (result != TZipResult::Ok) {
        out.resize(oldSize);
    } else if (append) {
        memory->SetPosition(static_cast<std::int64_t>(out.size()));
    }
    return result;
}

std::unique_ptr<TZipEntryReader> TZipFile::OpenEntry(int index, TZipResult& result) const {
    TZipEntryData data;
    result = Prepare(index, data);
    if (result != TZipResult::Ok) {
        return nullptr;
    }
    if (data.Deflated) {
        return MakeDeflatedReader(data);
    }
    SeedCheckpoints(data);
    return MakeStoredReader(data, *FCheckpoints);
}

void TZipFile::PrepareSeeks(int index) const {
    TZipEntryData data;
    if (Prepare(index, data) == TZipResult::Ok) {
        SeedCheckpoints(data);
        FWalker->Walk(data);
    }
}

// Hands the packer's key states of a stored encrypted entry to the store, reading the key
// index the first time one is asked for. An index that is missing, too large or damaged is
// ignored: the states are then learnt by reading, as without one. A wrong state can only
// give wrong bytes of its entry, which its CRC-32 check at the end reports.
void TZipFile::SeedCheckpoints(const TZipEntryData& data) const {
    if (data.Deflated || !data.Encrypted || data.Size <= kCheckpointSpacing) {
        return;
    }
    std::call_once(FKeyIndex->Once, [this] {
        const int index = FindFile(kKeyIndexEntry);
        if (index < 0 || Entry(index).Name != kKeyIndexEntry || !Entry(index).Encrypted() ||
            Entry(index).UncompressedSize > kMaxKeyIndexSize) {
            return;
        }
        try {
            Shared::TMemoryStream bytes;
            if (Extract(index, bytes) == TZipResult::Ok) {
                FKeyIndex->Index = ParseKeyIndex(bytes.Bytes(), *this);
            }
        } catch (const std::bad_alloc&) {
            FKeyIndex->Index.clear();
        }
    });
    const auto it = FKeyIndex->Index.find(data.Index);
    if (it != FKeyIndex->Index.end()) {
        FCheckpoints->Seed(data.Index, it->second);
    }
}

void TZipFile::AttachSeal(Shared::TSealCheck& seal) {
    FSeal = &seal;
    for (const TZipEntry& entry : FEntries) {
        seal.NameEntry(seal.EntryAt(entry.LocalHeaderOffset), Shared::Utf16ToUtf8(entry.Name));
    }
}

std::size_t TZipFile::CheckpointsHeld() const {
    return FCheckpoints->Held();
}

// Locates the entry's data and checks the encryption header, leaving the keys after it.
TZipResult TZipFile::Prepare(int index, TZipEntryData& data) const {
    if (index < 0 || index >= Count()) {
        return TZipResult::NotFound;
    }
    const TZipEntry& entry = FEntries[static_cast<std::size_t>(index)];
    TLocation location;
    if (const TZipResult result = Locate(entry, location); result != TZipResult::Ok) {
        return result;
    }
    if (FSeal != nullptr) {
        // The entry must be one the seal knows, with its data where the seal says, and
        // its headers as sealed, before even its encryption header is read.
        const int sealed = FSeal->EntryAt(entry.LocalHeaderOffset);
        const std::uint64_t dataStart =
            location.DataStart + (entry.Encrypted() ? kEncryptionHeaderSize : 0);
        if (sealed < 0) {
            FSeal->Broken("the entry " + Shared::Utf16ToUtf8(entry.Name) + ", which is not sealed");
            return TZipResult::SealBroken;
        }
        if (FSeal->DataOffset(sealed) != dataStart ||
            FSeal->End(sealed) - dataStart <
                entry.CompressedSize - (entry.Encrypted() ? kEncryptionHeaderSize : 0)) {
            FSeal->Broken("the entry " + Shared::Utf16ToUtf8(entry.Name));
            return TZipResult::SealBroken;
        }
        if (!FSeal->CheckHead(sealed)) {
            return TZipResult::SealBroken;
        }
        data.Seal = FSeal;
        data.SealEntry = sealed;
    }
    data.Index = index;
    data.Data = FArchive.data() + location.DataStart;
    data.DataSize = entry.CompressedSize;
    data.Size = entry.UncompressedSize;
    data.Crc32 = entry.Crc32;
    data.Deflated = entry.Method == 8;
    data.Encrypted = entry.Encrypted();
    TZipKeys keys = FKeys;
    if (data.Encrypted) {
        std::uint8_t header[kEncryptionHeaderSize];
        keys.Decrypt(data.Data, header, kEncryptionHeaderSize);
        // With a data descriptor the writer may not have known the CRC when it wrote the
        // header, so the check byte comes from the local header's time instead.
        const auto expected = static_cast<std::uint8_t>((entry.Flags & kFlagDataDescriptor) != 0
                                                            ? location.LocalModTime >> 8
                                                            : entry.Crc32 >> 24);
        if (header[kEncryptionHeaderSize - 1] != expected) {
            return TZipResult::WrongPassphrase;
        }
        data.Data += kEncryptionHeaderSize;
        data.DataSize -= kEncryptionHeaderSize;
    }
    data.Keys = keys.State();
    data.Release = FRelease;
    return TZipResult::Ok;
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
    const std::size_t archiveSize = FArchive.size();
    if (packed < headerSize || packed > archiveSize) {
        return TZipResult::Damaged;
    }
    const std::uint64_t dataSize = packed - headerSize;
    if (entry.Method == 0 ? dataSize != size : size > (dataSize + 1) * kMaxDeflateRatio) {
        return TZipResult::Damaged;
    }
    const std::uint64_t offset = entry.LocalHeaderOffset;
    if (offset > archiveSize || archiveSize - offset < kLocalHeaderSize ||
        U32(FArchive.data() + offset) != kLocalHeaderSig) {
        return TZipResult::Damaged;
    }
    const std::uint8_t* local = FArchive.data() + offset;
    const std::uint64_t dataStart = offset + kLocalHeaderSize + U16(local + 26) + U16(local + 28);
    if (dataStart > archiveSize || archiveSize - dataStart < packed) {
        return TZipResult::Damaged;
    }
    location.DataStart = static_cast<std::size_t>(dataStart);
    location.LocalModTime = U16(local + 10);
    return TZipResult::Ok;
}

// Appends the whole entry to out. The claimed size is a limit, never an allocation: out
// grows as the output really arrives, except that deflate data which shrank well is inflated
// by libdeflate in one piece (several times faster than a stream) into room for the claim
// when the data can vouch for it at kVouchedRatio, far below what deflate data can really
// expand to.
TZipResult TZipFile::DecodeWhole(int index, std::vector<std::uint8_t>& out) const {
    TZipEntryData data;
    if (const TZipResult result = Prepare(index, data); result != TZipResult::Ok) {
        return result;
    }
    const std::uint64_t size = data.Size;
    const std::size_t start = out.size();
    if (data.Deflated && size <= data.DataSize * kVouchedRatio &&
        (data.DataSize <= kStreamChunk || data.DataSize <= size / 2)) {
        return InflateWhole(data, out);
    }
    const std::unique_ptr<TZipEntryReader> reader =
        data.Deflated ? MakeDeflatedReader(data) : MakeStoredReader(data, *FCheckpoints);
    // Stored data is all present (its size was checked against the archive).
    ReserveBuffer(out,
                  start + static_cast<std::size_t>(
                              data.Deflated ? std::min<std::uint64_t>(size, kStreamChunk) : size));
    std::uint64_t done = 0;
    std::uint64_t step = std::min<std::uint64_t>(size, kStreamChunk);
    while (done < size) {
        step = std::min(step, size - done);
        if (start + done + step > out.capacity()) {
            ReserveBuffer(out, start + static_cast<std::size_t>(std::min(size, 2 * (done + step))));
        }
        out.resize(start + static_cast<std::size_t>(done + step));
        const std::size_t got =
            reader->Read(out.data() + start + done, static_cast<std::size_t>(step));
        done += got;
        if (got < step) {
            break;
        }
        step = std::max<std::uint64_t>(step, done);
    }
    if (size == 0) {
        std::uint8_t none = 0;
        reader->Read(&none, 0);
    }
    out.resize(start + static_cast<std::size_t>(done));
    if (reader->Result() == TZipResult::Ok && done != size) {
        return TZipResult::Damaged;
    }
    return reader->Result();
}

} // namespace Quillmark::Platform
