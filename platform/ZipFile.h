#pragma once

#include "platform/ZipCrypto.h"
#include "shared/Streams.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The publication archive, read in place from its bytes: only the end-of-central-directory
// record and the central directory are read when it opens; a local header only when its entry
// is extracted.
namespace Quillmark::Platform {

// The archive cannot be opened at all (no end-of-central-directory record, a damaged central
// directory, a layout this reader does not handle).
class EZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TZipResult {
    Ok,
    NotFound,
    WrongPassphrase,
    Damaged,
    CrcMismatch,
    Unsupported, // version needed 6.4 or later, strong encryption, another method
};

// A short English description, e.g. for the packer's messages.
std::string_view ZipResultText(TZipResult result);

// What the central directory says about one entry.
struct TZipEntry {
    std::u16string Name;
    std::uint16_t VersionNeeded = 0;
    std::uint16_t Flags = 0;
    std::uint16_t Method = 0;
    std::uint16_t ModTime = 0;
    std::uint16_t ModDate = 0;
    std::uint32_t Crc32 = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t UncompressedSize = 0;
    std::uint32_t ExternalAttributes = 0;
    std::uint32_t LocalHeaderOffset = 0;

    bool Encrypted() const { return (Flags & 0x0001) != 0; }
};

class TZipFile {
public:
    // The bytes must stay readable and unchanged for the life of the object; they are never
    // copied as a whole. The pass phrase is kept only as the derived key state. Throws
    // EZipError when the archive cannot be opened.
    TZipFile(std::span<const std::uint8_t> archive, std::string_view passphrase);

    int Count() const { return static_cast<int>(FEntries.size()); }
    const std::u16string& Name(int index) const { return FEntries.at(index).Name; }
    const TZipEntry& Entry(int index) const { return FEntries.at(index); }

    // The index of the last entry in central-directory order whose name equals name with
    // ASCII letters compared without regard to case; -1 when there is none.
    int FindFile(std::u16string_view name) const;

    // Writes the entry's bytes into target from its position on. A missing entry writes
    // nothing; a failure is not reported and writes nothing.
    void ExtractToStream(std::u16string_view name, Shared::TStream& target) const;

    // As ExtractToStream, but says what went wrong.
    TZipResult TryExtractToStream(std::u16string_view name, Shared::TStream& target) const;
    TZipResult Extract(int index, Shared::TStream& target) const;

private:
    struct TLocation {
        std::size_t DataStart = 0;
        std::uint16_t LocalModTime = 0;
    };
    void ReadCentralDirectory();
    TZipResult Locate(const TZipEntry& entry, TLocation& location) const;
    TZipResult Decode(const TZipEntry& entry, const TLocation& location, std::uint8_t* out) const;

    std::span<const std::uint8_t> FArchive;
    TZipKeys FKeys;
    std::vector<TZipEntry> FEntries;
    // ASCII-lowercased name -> last index with that name.
    std::unordered_map<std::u16string, int> FIndex;
};

} // namespace Quillmark::Platform
