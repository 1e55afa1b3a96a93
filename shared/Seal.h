#pragma once

#include "shared/Crypto.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A sealed book: the author's Ed25519 signature over SHA-256 digests of every byte that the
// program reads. It stands between the runtime part and the archive:
//
//   [runtime part][seal][archive][footer]
//
// so that the footer still gives the archive's length and programs and ZIP tools from before
// seals read the archive as before (to them the seal is more of what precedes the archive).
//
// Layout, little-endian:
//   body:   "QMKSEAL1", flags u32 (0), key id (8), public key (32), time (i64, seconds since
//           1970 UTC), comment length u16 and the comment (UTF-8),
//           runtime length u64 and digest (32), archive length u64,
//           directory offset u64 and digest of the central directory (32),
//           end records offset u64 and digest of the end records to the archive's end (32),
//           chunk size u32 (65536), entry count u32, and per entry in archive order:
//           offset u64 (its local header), data offset u64, end u64 (the next entry's
//           offset or the directory's), head digest (32, from the offset to the data offset:
//           local header and encryption header), then one digest (32) per chunk of the bytes
//           from the data offset to the end.
//   signature (64): Ed25519 over the body.
//   trailer (16): the seal's length u64 (body, signature and trailer), "QMKSEAL\x1A".
//
// Chunks start where an entry's data starts (after the encryption header) and are 64 KiB,
// as the key index's checkpoints are, so a read from a checkpoint checks only what it reads.
namespace Quillmark::Shared {

inline constexpr std::uint32_t kSealChunkSize = 64 * 1024;
inline constexpr std::size_t kSealTrailerSize = 16;
inline constexpr std::size_t kSealKeyIdSize = 8;
inline constexpr std::size_t kSealMaxComment = 1024;

using TSealKeyId = std::array<std::uint8_t, kSealKeyIdSize>;

struct TSealKey {
    TSealKeyId Id{};
    Crypto::TEd25519PublicKey PublicKey{};
};

// Who sealed a book and when.
struct TSealInfo {
    TSealKey Key;
    std::int64_t Time = 0;
    std::string Comment;
};

// The key id as minisign prints it: 16 hexadecimal digits, most significant byte first.
std::string KeyIdText(const TSealKeyId& id);

// A book's parts as found through its footer. Seal is empty for an unsealed book.
struct TBookParts {
    std::span<const std::uint8_t> Runtime;
    std::span<const std::uint8_t> Seal;
    std::span<const std::uint8_t> Archive;
};

// What `--seal-info` prints: who sealed the book (key id and comment) and when (UTC), one
// fact a line; for a seal that cannot be read, or an unsealed book, one line saying so.
std::string DescribeSeal(const TBookParts& parts);

// Seconds since 1970 as "YYYY-MM-DD hh:mm:ss UTC".
std::string UtcTimeText(std::int64_t seconds);

// Splits an image whose archive was found at archive (a span inside image); the seal is
// found only when its trailer stands right before the archive.
TBookParts SplitBook(std::span<const std::uint8_t> image, std::span<const std::uint8_t> archive);

// Builds a seal of runtime and archive. Throws std::runtime_error when the archive cannot
// be sealed (unreadable, bytes outside any entry).
std::vector<std::uint8_t> MakeSeal(std::span<const std::uint8_t> runtime,
                                   std::span<const std::uint8_t> archive,
                                   const Crypto::TEd25519Seed& seed, const TSealKeyId& keyId,
                                   const std::string& comment, std::int64_t time);

// The seal of one book, read in place, and the record of which chunks have checked out. Safe
// to use from several threads; the first failure is reported once, and every check after it
// fails.
class TSealCheck {
public:
    // Told what differs, once, on whatever thread found it.
    using TBroken = std::function<void(const std::string& what)>;

    // nullptr and the reason in error when the seal's bytes are malformed (which counts as
    // the seal itself differing).
    static std::unique_ptr<TSealCheck> Parse(const TBookParts& parts, std::string& error);

    const TSealInfo& Info() const { return FInfo; }
    void OnBroken(TBroken broken) { FBroken = std::move(broken); }

    // The signature with the key inside the seal, then the runtime part, the central
    // directory and the end records. Empty when all are intact, else what differs.
    std::string CheckStart();
    // Every byte: CheckStart and every entry's head and chunks, on a few threads. Empty when
    // intact.
    std::string CheckAll();
    // Every entry's head and chunks, for a caller that has run CheckStart already.
    std::string CheckEntries();

    // The entry whose local header stands at offset; -1 when the seal has none.
    int EntryAt(std::uint64_t offset) const;
    std::uint64_t DataOffset(int entry) const { return FEntries[Index(entry)].DataOffset; }
    std::uint64_t End(int entry) const { return FEntries[Index(entry)].End; }
    void NameEntry(int entry, std::string name);
    // The head of the entry (local header and encryption header) as sealed.
    bool CheckHead(int entry);
    // The chunks that hold the entry's data bytes [from, to), counted from its data offset.
    bool CheckData(int entry, std::uint64_t from, std::uint64_t to);
    // Reports what differs (once) and fails every later check.
    void Broken(const std::string& what);
    bool IsBroken() const { return FBrokenFlag.load(std::memory_order_acquire); }

private:
    struct TEntry {
        std::uint64_t Offset = 0;
        std::uint64_t DataOffset = 0;
        std::uint64_t End = 0;
        const std::uint8_t* HeadDigest = nullptr;
        const std::uint8_t* ChunkDigests = nullptr;
        std::size_t FirstChunk = 0; // in FChecked
        std::size_t Chunks = 0;
        std::string Name;
    };
    static std::size_t Index(int entry) { return static_cast<std::size_t>(entry); }
    std::string EntryName(int entry) const;
    bool Matches(std::span<const std::uint8_t> bytes, const std::uint8_t* digest) const;
    // The head or one chunk against its digest, remembered when it matches; nothing reported.
    bool HeadMatches(std::size_t entry);
    bool ChunkMatches(std::size_t entry, std::size_t chunk);

    TBookParts FParts;
    TSealInfo FInfo;
    std::span<const std::uint8_t> FBody;
    const std::uint8_t* FSignature = nullptr;
    std::uint64_t FRuntimeLength = 0;
    const std::uint8_t* FRuntimeDigest = nullptr;
    std::uint64_t FDirectoryOffset = 0;
    const std::uint8_t* FDirectoryDigest = nullptr;
    std::uint64_t FEndOffset = 0;
    const std::uint8_t* FEndDigest = nullptr;
    std::vector<TEntry> FEntries;
    // 1 for each chunk that checked out, then for each entry's head.
    std::unique_ptr<std::atomic<std::uint8_t>[]> FChecked;
    std::size_t FChunkCount = 0;
    TBroken FBroken;
    std::atomic<bool> FBrokenFlag{false};
};

} // namespace Quillmark::Shared
