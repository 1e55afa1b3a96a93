#pragma once

#include "shared/ZipKeyIndex.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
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

// Where archive bytes go. Write and Rewrite throw EPackError when the bytes cannot be stored.
class IByteSink {
public:
    virtual ~IByteSink() = default;
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
    // How many bytes have been written.
    virtual std::uint64_t Written() const = 0;
    // Overwrites bytes written before, counted from the first one: a large entry's header gets
    // its sizes once its data has gone out in pieces.
    virtual void Rewrite(std::uint64_t position, std::span<const std::uint8_t> bytes) = 0;
};

class TVectorSink final : public IByteSink {
public:
    void Write(std::span<const std::uint8_t> bytes) override {
        Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
    }
    std::uint64_t Written() const override { return Bytes.size(); }
    void Rewrite(std::uint64_t position, std::span<const std::uint8_t> bytes) override {
        if (position > Bytes.size() || bytes.size() > Bytes.size() - position) {
            throw EPackError("rewrite past the end of the archive");
        }
        std::copy(bytes.begin(), bytes.end(),
                  Bytes.begin() + static_cast<std::ptrdiff_t>(position));
    }
    std::vector<std::uint8_t> Bytes;
};

// A file's bytes in pieces.
class IByteSource {
public:
    virtual ~IByteSource() = default;
    // Fills up to count bytes and returns how many; 0 only at the end. Throws EPackError.
    virtual std::size_t Read(std::uint8_t* buffer, std::size_t count) = 0;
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
    // For a file, which may be larger than memory: its size as listed, and its bytes in pieces.
    // An entry larger than TZipWriterOptions::StreamFrom is written from these.
    std::uint64_t Size = 0;
    std::function<std::unique_ptr<IByteSource>()> Open;
    // Deflated even when deflate does not shrink it: the settings entry keeps its form.
    bool AlwaysDeflate = false;
};

struct TZipWriterOptions {
    // 8 as the packaging side writes: deflate (flags 0x000B), or stored (flags 0x0009) where
    // deflate does not shrink the data by a 32nd, so that media can be read from any offset;
    // 0: everything stored, for tests of the reader.
    std::uint16_t Method = 8;
    // libdeflate's level, chosen by measurement on a documentation folder: 9 packs it within
    // a percent of 12's size at a tenth of its time, and smaller than `zip -9`; 10 and up cost
    // four to ten times as much for two percent.
    int Level = 9;
    unsigned Threads = 0; // 0: one per core
    // Fills the first eleven bytes of each encryption header, for fixtures; unset, they are
    // derived from the entry (its name, size, time and all of its bytes), so that packing is
    // reproducible.
    std::function<void(std::span<std::uint8_t>)> RandomFill;
    // Called after each entry has been written, with the entries and their uncompressed bytes
    // written so far.
    std::function<void(std::size_t entriesDone, std::uint64_t bytesDone)> Progress;
    // Larger entries are read, deflated, encrypted and written in pieces by the writing thread.
    std::uint64_t StreamFrom = 4 << 20;
    // A size or offset from this value on, or a count from the second, goes into ZIP64 records;
    // tests lower them, as they cannot write 4 GiB.
    std::uint64_t Zip64From = 0xFFFFFFFF;
    std::uint64_t Zip64CountFrom = 0xFFFF;
    // Stored entries from this size on have their key states at every checkpoint written, as
    // they are encrypted, into one more entry after the last (the key index), so that the
    // runtime can read near their end at once; 0: no index. Without such an entry the archive
    // has none.
    std::uint64_t KeyIndexFrom = Platform::kKeyIndexFrom;
};

// One entry in archive form: local header, encryption header, data, two data descriptors.
struct TEncodedEntry {
    std::vector<std::uint8_t> Bytes;
    std::uint16_t Method = 8;
    std::uint32_t Crc32 = 0;
    std::uint64_t CompressedSize = 0; // with the 12-byte encryption header
    std::uint64_t UncompressedSize = 0;
    bool Zip64 = false; // the local header carries ZIP64 sizes
    // Of a stored entry from TZipWriterOptions::KeyIndexFrom on: checkpoint i + 1 at i.
    std::vector<Platform::TZipCheckpoint> Checkpoints;
};

TEncodedEntry EncodeEntry(const TZipSourceEntry& entry, std::span<const std::uint8_t> data,
                          std::string_view passphrase, const TZipWriterOptions& options);

// Writes the whole archive (entries in the given order, the central directory, the
// end-of-central-directory record) and returns its length. Entries are loaded and
// compressed on several threads, but written in order, with only a few held in memory; large
// ones go through in pieces. ZIP64 records appear only where the classic ones cannot hold a
// value.
std::uint64_t WriteZipArchive(const std::vector<TZipSourceEntry>& entries,
                              std::string_view passphrase, IByteSink& sink,
                              const TZipWriterOptions& options = {});

} // namespace Quillmark::Tools
