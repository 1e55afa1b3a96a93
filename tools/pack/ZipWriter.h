#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Writes publication archives the way the packaging side does: every entry encrypted with the
// traditional PKWARE scheme under one pass phrase, CRC-32 and sizes in both headers, and the
// data descriptor written twice after the data.
namespace Quillmark::Tools {

// A packing step failed; the message is one line that names the path and the reason.
class EPackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where archive bytes go. Write throws EPackError when the bytes cannot be stored.
class IByteSink {
public:
    virtual ~IByteSink() = default;
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
};

class TVectorSink final : public IByteSink {
public:
    void Write(std::span<const std::uint8_t> bytes) override {
        Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::uint8_t> Bytes;
};

struct TDosTime {
    std::uint16_t Time = 0;
    std::uint16_t Date = (1 << 5) | 1; // 1980-01-01, the earliest DOS date
};

// The local time of t in DOS form (two-second steps), clamped to the years 1980 to 2107
// that the form can hold.
TDosTime ToDosTime(std::time_t t);

inline constexpr std::uint32_t kArchiveAttribute = 0x20;

struct TZipSourceEntry {
    std::string Name; // UTF-8, "/" between folders
    TDosTime Modified;
    std::uint32_t ExternalAttributes = kArchiveAttribute;
    // The entry's bytes, read when the entry is written; throws EPackError.
    std::function<std::vector<std::uint8_t>()> Load;
};

struct TZipWriterOptions {
    // 8 (deflate, flags 0x000B) as the packaging side writes; 0 (stored, flags 0x0009) for
    // tests of the reader.
    std::uint16_t Method = 8;
    int Level = 12;       // libdeflate's maximum
    unsigned Threads = 0; // 0: one per core
    // Fills the first eleven bytes of each encryption header; the operating system's random
    // source when unset.
    std::function<void(std::span<std::uint8_t>)> RandomFill;
    // Called after each entry has been written, with the entries and their uncompressed bytes
    // written so far.
    std::function<void(std::size_t entriesDone, std::uint64_t bytesDone)> Progress;
};

// One entry in archive form: local header, encryption header, data, two data descriptors.
struct TEncodedEntry {
    std::vector<std::uint8_t> Bytes;
    std::uint32_t Crc32 = 0;
    std::uint32_t CompressedSize = 0; // with the 12-byte encryption header
    std::uint32_t UncompressedSize = 0;
};

TEncodedEntry EncodeEntry(const TZipSourceEntry& entry, std::span<const std::uint8_t> data,
                          std::string_view passphrase, const TZipWriterOptions& options);

// Writes the whole archive (entries in the given order, the central directory, the
// end-of-central-directory record) and returns its length. Entries are loaded and
// compressed on several threads, but written in order, with only a few held in memory.
std::uint64_t WriteZipArchive(const std::vector<TZipSourceEntry>& entries,
                              std::string_view passphrase, IByteSink& sink,
                              const TZipWriterOptions& options = {});

} // namespace Quillmark::Tools
