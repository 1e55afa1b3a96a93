#pragma once

#include "shared/Seal.h"
#include "shared/ZipCrypto.h"
#include "shared/ZipFile.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The readers behind TZipFile::OpenEntry, and the key states that stored entries share.
namespace Quillmark::Platform {

// A stored encrypted entry keeps its decryption state every this many bytes.
inline constexpr std::uint64_t kCheckpointSpacing = 64 * 1024;

// What decryption and the CRC-32 need to resume at one checkpoint.
struct TZipCheckpoint {
    TZipKeys::TState Keys;
    std::uint32_t Crc = 0;
};

// Checkpoints per entry, shared by every reader of the archive. A state can only be learnt
// from the one before it, so each entry holds a prefix: checkpoint i stands at offset
// i * kCheckpointSpacing (checkpoint 0, the entry's start, is not stored). The total is
// bounded; the tables of the entries used longest ago go first. A checkpoint is checked when
// it was learnt by decrypting from a checked one (or the start), or found to follow from the
// one before it; seeded ones are not, until a reader checks them before their first use.
class TZipCheckpointStore {
public:
    explicit TZipCheckpointStore(std::size_t capacity) : FCapacity(capacity) {}

    // The known checkpoint nearest at or below offset: its number (0 when none is known) and,
    // for a number above 0, its state and (when checked is given) whether it is checked.
    std::uint64_t Nearest(int entry, std::uint64_t offset, TZipCheckpoint& point,
                          bool* checked = nullptr);
    // Keeps checkpoint number index (1 and up) when it extends the entry's known prefix. Where
    // an unchecked one stands already, a checked point confirms it when they agree and
    // rejects the entry's seed when they do not.
    void Record(int entry, std::uint64_t index, const TZipCheckpoint& point, bool checked = true);
    // Extends the entry's known prefix with unchecked points (points[i] is checkpoint i + 1)
    // as far as the store has room; checkpoints already known stay as they are. Nothing for
    // an entry whose seed was rejected.
    void Seed(int entry, std::span<const TZipCheckpoint> points);
    // Checkpoint index of the entry follows from the one before it.
    void Confirm(int entry, std::uint64_t index);
    // The entry's seed is wrong: its unchecked checkpoints go (with all after the first), and
    // it is never seeded again, so its states are learnt by reading.
    void Reject(int entry);
    // How many checkpoints are held, over all entries.
    std::size_t Held() const;

private:
    struct TTable {
        std::vector<TZipCheckpoint> Points; // Points[i] is checkpoint i + 1
        std::vector<bool> Checked;          // beside Points
        std::uint64_t LastUse = 0;
    };
    bool MakeRoom(int keep);
    void RejectLocked(int entry);

    mutable std::mutex FMutex;
    std::unordered_map<int, TTable> FTables;
    std::unordered_set<int> FRejected;
    std::size_t FCapacity;
    std::size_t FHeld = 0;
    std::uint64_t FClock = 0;
};

// Where an entry's data lies and what it must come to; checked by TZipFile before a reader
// is made.
struct TZipEntryData {
    int Index = -1;
    const std::uint8_t* Data = nullptr; // after the encryption header
    std::uint64_t DataSize = 0;
    std::uint64_t Size = 0; // as claimed: a limit for deflate, equal to DataSize when stored
    std::uint32_t Crc32 = 0;
    bool Deflated = false;
    bool Encrypted = false;
    TZipKeys::TState Keys; // after the encryption header
    TZipRelease Release;   // may be empty
    // Of a sealed book: what vouches for the data, and the entry's number in it.
    Shared::TSealCheck* Seal = nullptr;
    int SealEntry = -1;

    // Whether the data bytes [from, to) may be used: always without a seal.
    bool Vouch(std::uint64_t from, std::uint64_t to) const {
        return Seal == nullptr || Seal->CheckData(SealEntry, from, to);
    }
};

// Walks stored encrypted entries to their end on a thread of its own, one at a time, keeping
// their checkpoints. A walk ends at the entry's end, when the store keeps no more of it, when a
// newer entry is asked for, or when the walker goes; the bytes walked are released as it goes.
class TZipCheckpointWalker {
public:
    explicit TZipCheckpointWalker(TZipCheckpointStore& checkpoints) : FCheckpoints(checkpoints) {}
    ~TZipCheckpointWalker();
    TZipCheckpointWalker(const TZipCheckpointWalker&) = delete;
    TZipCheckpointWalker& operator=(const TZipCheckpointWalker&) = delete;

    // Asks for the entry to be walked; data must stay valid as long as the walker.
    void Walk(const TZipEntryData& data);

private:
    void Run();
    void WalkEntry(const TZipEntryData& data, std::vector<std::uint8_t>& scratch);
    bool Interrupted();

    TZipCheckpointStore& FCheckpoints;
    std::mutex FMutex;
    std::condition_variable FWake;
    std::optional<TZipEntryData> FNext;
    int FCurrent = -1;
    bool FStop = false;
    std::thread FThread;
};

std::unique_ptr<TZipEntryReader> MakeStoredReader(const TZipEntryData& data,
                                                  TZipCheckpointStore& checkpoints);
// Which streaming inflate decodes deflate data: the fastest the build has (ISA-L where it was
// found), or zlib's, which every build has.
enum class TInflateEngine { Fastest, Zlib };

std::unique_ptr<TZipEntryReader>
MakeDeflatedReader(const TZipEntryData& data, TInflateEngine engine = TInflateEngine::Fastest);

} // namespace Quillmark::Platform
