#pragma once

#include "shared/Streams.h"
#include "shared/ZipCrypto.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The publication archive, read in place from its bytes: only the end-of-central-directory
// record and the central directory are read when it opens; a local header only when its entry
// is extracted.
namespace Quillmark::Shared {
class TSealCheck;
}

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
    SealBroken,  // the book is sealed and these bytes are not what was sealed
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
    std::uint64_t CompressedSize = 0;
    std::uint64_t UncompressedSize = 0;
    std::uint32_t ExternalAttributes = 0;
    std::uint64_t LocalHeaderOffset = 0;

    bool Encrypted() const { return (Flags & 0x0001) != 0; }
};

// One entry read in pieces: decrypted and inflated as it is read, with memory bounded whatever
// the entry's size. A reader belongs to one thread at a time; several readers of one archive
// may run on several threads. It borrows the archive's bytes and must not outlive its
// TZipFile.
class TZipEntryReader {
public:
    virtual ~TZipEntryReader() = default;

    // The size the archive claims, which reading never passes.
    virtual std::uint64_t Size() const = 0;
    virtual std::uint64_t Position() const = 0;

    // Reads up to count bytes from the position on and moves past them. Returns fewer only
    // at the end or on a failure, 0 once either is reached; Result() tells which. The piece
    // that would end the entry is handed out only once the whole entry has checked out
    // (stream end and CRC-32, when the reading covered it from the start).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;

    // Moves the position; false, changing nothing, for an offset past Size(). Stored entries
    // resume from the nearest kept key state; deflated ones read on from their start when
    // asked to go back.
    virtual bool Seek(std::uint64_t offset) = 0;

    // Ok until something failed; a failure stays.
    virtual TZipResult Result() const = 0;

    // The bytes of buffers and inflate state this reader holds now.
    virtual std::size_t MemoryHeld() const = 0;
};

// What the runtime reads a publication through: the archive attached to the program, or, while
// an author previews a book, the publication's folder itself (TFolderArchive).
class IArchive {
public:
    virtual ~IArchive() = default;
    // The index of the entry whose name equals name, ASCII letters compared without regard to
    // case; -1 when there is none.
    virtual int FindFile(std::u16string_view name) const = 0;
    // Writes the entry's bytes into target from its position on. A missing entry writes
    // nothing; a failure is not reported.
    virtual void ExtractToStream(std::u16string_view name, Shared::TStream& target) const = 0;
    // As ExtractToStream, but says what went wrong.
    virtual TZipResult TryExtractToStream(std::u16string_view name,
                                          Shared::TStream& target) const = 0;
    // The same for the entry that FindFile gave index for.
    virtual TZipResult Extract(int index, Shared::TStream& target) const = 0;
    // The size the entry claims, a bound of what extracting it writes.
    virtual std::uint64_t EntrySize(int index) const = 0;
    // A reader of the entry in pieces, or nullptr with the reason in result.
    virtual std::unique_ptr<TZipEntryReader> OpenEntry(int index, TZipResult& result) const = 0;
    // Says that the entry will be read at offsets far apart (media being sought), so that
    // whatever makes a late offset cheap to reach may be prepared in the background.
    virtual void PrepareSeeks(int /*index*/) const {}
};

class TZipCheckpointStore;
class TZipCheckpointWalker;
struct TZipEntryData;

// Told of ranges of the archive's bytes that were read through and need not stay in memory.
using TZipRelease = std::function<void(const std::uint8_t* begin, std::size_t size)>;

class TZipFile final : public IArchive {
public:
    // The bytes must stay readable and unchanged for the life of the object; they are never
    // copied as a whole. The pass phrase is kept only as the derived key state. Throws
    // EZipError when the archive cannot be opened. release, when given, is told of the bytes
    // that readers have gone through (a mapped file gives their pages back).
    TZipFile(std::span<const std::uint8_t> archive, std::string_view passphrase,
             TZipRelease release = {});
    ~TZipFile();
    TZipFile(const TZipFile&) = delete;
    TZipFile& operator=(const TZipFile&) = delete;

    int Count() const { return static_cast<int>(FEntries.size()); }
    const std::u16string& Name(int index) const { return FEntries.at(index).Name; }
    const TZipEntry& Entry(int index) const { return FEntries.at(index); }

    // The index of the last entry in central-directory order whose name equals name with
    // ASCII letters compared without regard to case; -1 when there is none.
    int FindFile(std::u16string_view name) const override;

    // Writes the entry's bytes into target from its position on. A missing entry writes
    // nothing; a failure is not reported and writes nothing.
    void ExtractToStream(std::u16string_view name, Shared::TStream& target) const override;

    // As ExtractToStream, but says what went wrong.
    TZipResult TryExtractToStream(std::u16string_view name, Shared::TStream& target) const override;
    TZipResult Extract(int index, Shared::TStream& target) const override;
    std::uint64_t EntrySize(int index) const override { return Entry(index).UncompressedSize; }

    // A reader of the entry, or nullptr with the reason in result when it cannot be read at
    // all (not found, unsupported, damaged headers, wrong pass phrase). Safe to call from
    // several threads at once.
    std::unique_ptr<TZipEntryReader> OpenEntry(int index, TZipResult& result) const override;

    // A stored encrypted entry gets its key states kept along its whole length on a thread of
    // its own, so that a late seek resumes near its offset instead of decrypting everything
    // before it. One entry at a time: a newer one takes the place of an older one still
    // being walked.
    void PrepareSeeks(int index) const override;
    // How many key states are kept, over all entries.
    std::size_t CheckpointsHeld() const;

    // Where the central directory starts in the archive, and its size.
    std::uint64_t DirectoryOffset() const { return FDirectoryOffset; }
    std::uint64_t DirectorySize() const { return FDirectorySize; }

    // From now on no byte of an entry leaves this archive, through any reader, before the
    // seal has vouched for it; a byte that differs fails its read with SealBroken, and the
    // seal reports it. The seal must outlive the archive. Call before the first read.
    void AttachSeal(Shared::TSealCheck& seal);

private:
    struct TLocation {
        std::size_t DataStart = 0;
        std::uint16_t LocalModTime = 0;
    };
    void ReadCentralDirectory();
    TZipResult Locate(const TZipEntry& entry, TLocation& location) const;
    TZipResult Prepare(int index, TZipEntryData& data) const;
    TZipResult DecodeWhole(int index, std::vector<std::uint8_t>& out) const;
    void SeedCheckpoints(const TZipEntryData& data) const;

    struct TKeyIndexState;

    std::span<const std::uint8_t> FArchive;
    TZipKeys FKeys;
    std::uint64_t FDirectoryOffset = 0;
    std::uint64_t FDirectorySize = 0;
    Shared::TSealCheck* FSeal = nullptr;
    std::vector<TZipEntry> FEntries;
    // ASCII-lowercased name -> last index with that name.
    std::unordered_map<std::u16string, int> FIndex;
    TZipRelease FRelease;
    // Key states of stored encrypted entries, shared by their readers.
    std::unique_ptr<TZipCheckpointStore> FCheckpoints;
    // The packer's key states, read the first time a stored encrypted entry is opened.
    std::unique_ptr<TKeyIndexState> FKeyIndex;
    // Last, so that it stops before what it reads goes.
    std::unique_ptr<TZipCheckpointWalker> FWalker;
};

} // namespace Quillmark::Platform
