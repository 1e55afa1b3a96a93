#include "shared/ZipEntryReader.h"

#include <libdeflate.h>
#include <zlib.h>
#ifdef QUILLMARK_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace Quillmark::Platform {

namespace {

bool SamePoint(const TZipCheckpoint& a, const TZipCheckpoint& b) {
    return a.Keys.Key0 == b.Keys.Key0 && a.Keys.Key1 == b.Keys.Key1 && a.Keys.Key2 == b.Keys.Key2 &&
           a.Crc == b.Crc;
}

} // namespace

std::uint64_t TZipCheckpointStore::Nearest(int entry, std::uint64_t offset, TZipCheckpoint& point,
                                           bool* checked) {
    std::lock_guard lock(FMutex);
    if (checked != nullptr) {
        *checked = true;
    }
    const auto it = FTables.find(entry);
    if (it == FTables.end()) {
        return 0;
    }
    TTable& table = it->second;
    table.LastUse = ++FClock;
    const std::uint64_t index =
        std::min<std::uint64_t>(offset / kCheckpointSpacing, table.Points.size());
    if (index > 0) {
        point = table.Points[static_cast<std::size_t>(index - 1)];
        if (checked != nullptr) {
            *checked = table.Checked[static_cast<std::size_t>(index - 1)];
        }
    }
    return index;
}

void TZipCheckpointStore::Record(int entry, std::uint64_t index, const TZipCheckpoint& point,
                                 bool checked) {
    std::lock_guard lock(FMutex);
    TTable& table = FTables[entry];
    table.LastUse = ++FClock;
    if (index >= 1 && index <= table.Points.size()) {
        const auto at = static_cast<std::size_t>(index - 1);
        if (checked && !table.Checked[at]) {
            if (SamePoint(table.Points[at], point)) {
                table.Checked[at] = true;
            } else {
                RejectLocked(entry);
            }
        }
        if (index <= table.Points.size()) {
            return;
        }
    }
    if (index != table.Points.size() + 1 || !MakeRoom(entry)) {
        return;
    }
    table.Points.push_back(point);
    table.Checked.push_back(checked);
    ++FHeld;
}

void TZipCheckpointStore::Seed(int entry, std::span<const TZipCheckpoint> points) {
    std::lock_guard lock(FMutex);
    if (FRejected.contains(entry)) {
        return;
    }
    TTable& table = FTables[entry];
    table.LastUse = ++FClock;
    while (table.Points.size() < points.size() && MakeRoom(entry)) {
        table.Points.push_back(points[table.Points.size()]);
        table.Checked.push_back(false);
        ++FHeld;
    }
}

void TZipCheckpointStore::Confirm(int entry, std::uint64_t index) {
    std::lock_guard lock(FMutex);
    const auto it = FTables.find(entry);
    if (it != FTables.end() && index >= 1 && index <= it->second.Points.size()) {
        it->second.Checked[static_cast<std::size_t>(index - 1)] = true;
    }
}

void TZipCheckpointStore::Reject(int entry) {
    std::lock_guard lock(FMutex);
    RejectLocked(entry);
}

void TZipCheckpointStore::RejectLocked(int entry) {
    FRejected.insert(entry);
    const auto it = FTables.find(entry);
    if (it == FTables.end()) {
        return;
    }
    TTable& table = it->second;
    const auto firstUnchecked = static_cast<std::size_t>(
        std::find(table.Checked.begin(), table.Checked.end(), false) - table.Checked.begin());
    FHeld -= table.Points.size() - firstUnchecked;
    table.Points.resize(firstUnchecked);
    table.Checked.resize(firstUnchecked);
}

// Frees one place, dropping whole tables of other entries, least recently used first; false
// when only the keep entry's own table is left to fill the store.
bool TZipCheckpointStore::MakeRoom(int keep) {
    while (FHeld >= FCapacity) {
        auto oldest = FTables.end();
        for (auto it = FTables.begin(); it != FTables.end(); ++it) {
            if (it->first != keep && !it->second.Points.empty() &&
                (oldest == FTables.end() || it->second.LastUse < oldest->second.LastUse)) {
                oldest = it;
            }
        }
        if (oldest == FTables.end()) {
            return false;
        }
        FHeld -= oldest->second.Points.size();
        FTables.erase(oldest);
    }
    return true;
}

std::size_t TZipCheckpointStore::Held() const {
    std::lock_guard lock(FMutex);
    return FHeld;
}

namespace {

// Skipped bytes are decrypted or inflated through a buffer of this size.
constexpr std::size_t kScratchSize = 64 * 1024;
// Bytes of the archive read through are released in stretches of this size.
constexpr std::uint64_t kReleaseStep = 1 << 20;
// Encrypted deflate data is decrypted this much at a time before it is inflated (small enough
// that the chunks ahead and ISA-L's state of 87 KiB stay within a quarter of a MiB).
constexpr std::size_t kInputChunk = 48 * 1024;
// Encrypted deflate data from this size on is decrypted on a thread of its own, this many
// chunks ahead of inflate.
constexpr std::uint64_t kDecryptAheadFrom = 1 << 20;
constexpr std::size_t kChunksAhead = 3;
// A read of stored encrypted data from this size on is decrypted as four lanes at once.
constexpr std::size_t kLanesFrom = 4 * kCheckpointSpacing;

// Decrypts deflate data in chunks on a thread of its own while the reader inflates the chunks
// before: the cipher is a byte-serial chain that costs about as much as inflate, and on two
// cores the two overlap. Memory stays at kChunksAhead chunks.
class TDecryptAhead {
public:
    TDecryptAhead(const std::uint8_t* source, std::uint64_t size, const TZipKeys::TState& keys)
        : FSource(source), FSize(size), FKeys(keys) {
        for (auto& chunk : FChunks) {
            chunk.resize(kInputChunk);
        }
        FThread = std::thread([this] { Run(); });
    }
    ~TDecryptAhead() {
        {
            std::lock_guard lock(FMutex);
            FStop = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    TDecryptAhead(const TDecryptAhead&) = delete;
    TDecryptAhead& operator=(const TDecryptAhead&) = delete;

    // The next chunk, valid until the next call; empty after the last.
    std::span<const std::uint8_t> Next() {
        std::unique_lock lock(FMutex);
        if (FHolding) {
            ++FTaken;
            FHolding = false;
            FChanged.notify_all();
        }
        FChanged.wait(lock, [this] { return FMade > FTaken || FDone; });
        if (FMade == FTaken) {
            return {};
        }
        FHolding = true;
        const std::size_t slot = FTaken % kChunksAhead;
        return {FChunks[slot].data(), FLengths[slot]};
    }

    std::size_t MemoryHeld() const { return kChunksAhead * kInputChunk; }

private:
    void Run() {
        TZipKeys keys(FKeys);
        for (std::uint64_t at = 0; at < FSize;) {
            std::size_t slot = 0;
            {
                std::unique_lock lock(FMutex);
                FChanged.wait(lock, [this] { return FStop || FMade < FTaken + kChunksAhead; });
                if (FStop) {
                    return;
                }
                slot = FMade % kChunksAhead;
            }
            // The slot is the reader's only once it is counted as made.
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, FSize - at));
            keys.Decrypt(FSource + at, FChunks[slot].data(), piece);
            at += piece;
            {
                std::lock_guard lock(FMutex);
                FLengths[slot] = piece;
                ++FMade;
            }
            FChanged.notify_all();
        }
        {
            std::lock_guard lock(FMutex);
            FDone = true;
        }
        FChanged.notify_all();
    }

    const std::uint8_t* FSource;
    std::uint64_t FSize;
    TZipKeys::TState FKeys;
    std::array<std::vector<std::uint8_t>, kChunksAhead> FChunks;
    std::array<std::size_t, kChunksAhead> FLengths{};
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::uint64_t FMade = 0;
    std::uint64_t FTaken = 0;
    bool FHolding = false;
    bool FDone = false;
    bool FStop = false;
    std::thread FThread;
};

class TReaderBase : public TZipEntryReader {
public:
    explicit TReaderBase(const TZipEntryData& data) : FData(data) {}

    std::uint64_t Size() const override { return FData.Size; }
    std::uint64_t Position() const override { return FPosition; }
    TZipResult Result() const override { return FResult; }

    bool Seek(std::uint64_t offset) override {
        if (offset > FData.Size) {
            return false;
        }
        FPosition = offset;
        return true;
    }

protected:
    // Notes that the archive's bytes before offset (into the entry's data) were read through,
    // releasing them a stretch at a time.
    void Passed(std::uint64_t offset) {
        if (!FData.Release || offset < FReleaseFrom) {
            FReleaseFrom = offset;
            return;
        }
        if (offset - FReleaseFrom >= kReleaseStep) {
            FData.Release(FData.Data + FReleaseFrom,
                          static_cast<std::size_t>(offset - FReleaseFrom));
            FReleaseFrom = offset;
        }
    }

    std::uint8_t* Scratch() {
        if (FScratch.empty()) {
            FScratch.resize(kScratchSize);
        }
        return FScratch.data();
    }

    TZipEntryData FData;
    std::uint64_t FPosition = 0;
    TZipResult FResult = TZipResult::Ok;
    std::vector<std::uint8_t> FScratch;
    std::uint64_t FReleaseFrom = 0;
};

// Stored data: the position can be reached from the nearest checkpoint, so only the bytes
// between it and the position are decrypted again.
class TStoredReader final : public TReaderBase {
public:
    TStoredReader(const TZipEntryData& data, TZipCheckpointStore& checkpoints)
        : TReaderBase(data), FCheckpoints(checkpoints), FKeys(data.Keys) {}

    std::size_t Read(void* buffer, std::size_t count) override {
        if (FResult != TZipResult::Ok) {
            return 0;
        }
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, FData.Size - FPosition));
        if (count == 0 && FData.Size != 0) {
            return 0;
        }
        if (!Reach(FPosition) || !Decode(static_cast<std::uint8_t*>(buffer), count)) {
            return 0;
        }
        if (FDecoded == FData.Size && !Verified()) {
            return 0;
        }
        FPosition += count;
        return count;
    }

    std::size_t MemoryHeld() const override { return FScratch.capacity(); }

private:
    bool Verified() {
        if (FCrcKnown && FCrc != FData.Crc32) {
            FResult = TZipResult::CrcMismatch;
            return false;
        }
        return true;
    }

    // Brings the decoder to offset: from the nearest checkpoint when that is closer than where
    // it stands, or when it stands beyond offset.
    bool Reach(std::uint64_t offset) {
        if (offset == FDecoded) {
            return true;
        }
        if (!FData.Encrypted) {
            // Plain bytes need no chain; a jump only loses the CRC-32, which a new start
            // regains.
            FCrcKnown = offset == 0;
            FCrc = 0;
            FDecoded = offset;
            FReleaseFrom = offset;
            return true;
        }
        TZipCheckpoint point;
        bool checked = true;
        std::uint64_t index = FCheckpoints.Nearest(FData.Index, offset, point, &checked);
        if ((offset < FDecoded || index * kCheckpointSpacing > FDecoded) && !checked) {
            // A seeded state is used only once it follows from the one before it: a wrong
            // key index would otherwise answer with wrong bytes and no error.
            if (FollowsFromPrevious(index, point)) {
                FCheckpoints.Confirm(FData.Index, index);
            } else {
                FCheckpoints.Reject(FData.Index);
                index = FCheckpoints.Nearest(FData.Index, offset, point);
            }
        }
        const std::uint64_t at = index * kCheckpointSpacing;
        if (offset < FDecoded || at > FDecoded) {
            if (index == 0) {
                point = {FData.Keys, 0};
            }
            FKeys = TZipKeys(point.Keys);
            FCrc = point.Crc;
            FCrcKnown = true;
            FDecoded = at;
            FReleaseFrom = at;
        }
        std::uint8_t* scratch = Scratch();
        while (FDecoded < offset) {
            if (!Decode(scratch, static_cast<std::size_t>(
                                     std::min<std::uint64_t>(kScratchSize, offset - FDecoded)))) {
                return false;
            }
        }
        return true;
    }

    // Whether checkpoint index (1 and up) is what decrypting the stretch before it from the
    // checkpoint before it (or the entry's start) comes to.
    bool FollowsFromPrevious(std::uint64_t index, const TZipCheckpoint& point) {
        TZipCheckpoint previous{FData.Keys, 0};
        if (index > 1 && FCheckpoints.Nearest(FData.Index, (index - 1) * kCheckpointSpacing,
                                              previous) != index - 1) {
            return false;
        }
        TZipKeys keys(previous.Keys);
        std::uint8_t* scratch = Scratch();
        const std::uint8_t* source = FData.Data + (index - 1) * kCheckpointSpacing;
        keys.Decrypt(source, scratch, kCheckpointSpacing);
        const TZipCheckpoint reached{keys.State(),
                                     libdeflate_crc32(previous.Crc, scratch, kCheckpointSpacing)};
        return SamePoint(reached, point);
    }

    // Decodes count bytes at FDecoded into target; false, with nothing decoded, when the seal
    // does not vouch for them.
    bool Decode(std::uint8_t* target, std::size_t count) {
        if (!FData.Vouch(FDecoded, FDecoded + count)) {
            FResult = TZipResult::SealBroken;
            return false;
        }
        if (!FData.Encrypted || count < kLanesFrom || !DecodeLanes(target, count)) {
            DecodeInOrder(target, count);
        }
        return true;
    }

    // Decodes a long stretch as four lanes side by side, each from the key state known at its
    // start (checkpoints the store holds), a checkpoint's length at a time. A lane's bytes
    // count only when the lane before it ends in that very state (keys and CRC-32 so far),
    // which checks a seeded state before any byte it gave is handed out; from the first lane
    // that does not, the rest is decrypted again from the state reached. False when the
    // stretch is not decoded so.
    bool DecodeLanes(std::uint8_t* target, std::size_t count) {
        // The first lane starts on a checkpoint, as the others do.
        const auto lead = static_cast<std::size_t>(
            (kCheckpointSpacing - FDecoded % kCheckpointSpacing) % kCheckpointSpacing);
        if (count < lead + 4 * kCheckpointSpacing) {
            return false;
        }
        const std::uint64_t steps = (count - lead) / kCheckpointSpacing / 4;
        const std::uint64_t first = (FDecoded + lead) / kCheckpointSpacing;
        std::array<TZipCheckpoint, 4> starts;
        for (std::size_t lane = 1; lane < 4; ++lane) {
            if (FCheckpoints.Nearest(FData.Index, (first + lane * steps) * kCheckpointSpacing,
                                     starts[lane]) != first + lane * steps) {
                return false;
            }
        }
        DecodeInOrder(target, lead);
        target += lead;
        starts[0] = {FKeys.State(), FCrc};
        const std::uint64_t from = FDecoded;
        const auto laneSize = static_cast<std::size_t>(steps * kCheckpointSpacing);
        std::array<TZipKeys::TState, 4> keys;
        std::array<std::uint32_t, 4> crcs{};
        for (std::size_t lane = 0; lane < 4; ++lane) {
            keys[lane] = starts[lane].Keys;
            crcs[lane] = starts[lane].Crc;
        }
        // reached[lane * steps + i]: where the lane stands after its step i.
        std::vector<TZipCheckpoint> reached(4 * steps);
        for (std::uint64_t step = 0; step < steps; ++step) {
            const auto at = static_cast<std::size_t>(step * kCheckpointSpacing);
            std::array<const std::uint8_t*, 4> sources;
            std::array<std::uint8_t*, 4> targets;
            for (std::size_t lane = 0; lane < 4; ++lane) {
                sources[lane] = FData.Data + from + lane * laneSize + at;
                targets[lane] = target + lane * laneSize + at;
            }
            TZipKeys::DecryptFour(keys, sources, targets, kCheckpointSpacing);
            for (std::size_t lane = 0; lane < 4; ++lane) {
                crcs[lane] = libdeflate_crc32(crcs[lane], targets[lane], kCheckpointSpacing);
                reached[lane * steps + step] = {keys[lane], crcs[lane]};
            }
        }
        for (std::size_t lane = 0; lane < 4; ++lane) {
            if (lane > 0 && !SamePoint({FKeys.State(), FCrc}, starts[lane])) {
                FCheckpoints.Reject(FData.Index);
                break;
            }
            for (std::uint64_t step = 0; step < steps; ++step) {
                FCheckpoints.Record(FData.Index, first + lane * steps + step + 1,
                                    reached[lane * steps + step]);
            }
            FKeys = TZipKeys(reached[lane * steps + steps - 1].Keys);
            FCrc = reached[lane * steps + steps - 1].Crc;
            FDecoded += laneSize;
            Passed(FDecoded);
        }
        DecodeInOrder(target + (FDecoded - from), count - lead - (FDecoded - from));
        return true;
    }

    // Decodes count bytes at FDecoded into target, keeping a checkpoint at every boundary.
    void DecodeInOrder(std::uint8_t* target, std::size_t count) {
        const std::uint8_t* source = FData.Data + FDecoded;
        while (count > 0) {
            const std::uint64_t boundary = (FDecoded / kCheckpointSpacing + 1) * kCheckpointSpacing;
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, boundary - FDecoded));
            if (FData.Encrypted) {
                FKeys.Decrypt(source, target, piece);
            } else {
                std::memcpy(target, source, piece);
            }
            if (FCrcKnown) {
                FCrc = libdeflate_crc32(FCrc, target, piece);
            }
            FDecoded += piece;
            source += piece;
            target += piece;
            count -= piece;
            Passed(FDecoded);
            if (FData.Encrypted && FDecoded == boundary) {
                FCheckpoints.Record(FData.Index, boundary / kCheckpointSpacing,
                                    {FKeys.State(), FCrc});
            }
        }
    }

    TZipCheckpointStore& FCheckpoints;
    TZipKeys FKeys;
    std::uint64_t FDecoded = 0; // the keys and the CRC-32 stand here
    std::uint32_t FCrc = 0;
    bool FCrcKnown = true; // FCrc covers every byte before FDecoded
};

// What one step of a streaming inflate came to.
enum class TInflateStep { Going, Ended, Damaged };

// A raw deflate stream decoder that keeps its own history, so that each step may write
// anywhere.
class TInflater {
public:
    virtual ~TInflater() = default;
    virtual void Reset() = 0;
    // The next input; it must stay valid until it is used up or the inflater is reset.
    virtual void Input(const std::uint8_t* data, std::size_t size) = 0;
    virtual std::size_t InputLeft() const = 0;
    // Inflates up to count bytes into target, adding how many to produced.
    virtual TInflateStep Inflate(std::uint8_t* target, std::size_t count,
                                 std::size_t& produced) = 0;
    virtual std::size_t MemoryHeld() const = 0;
};

class TZlibInflater final : public TInflater {
public:
    TZlibInflater() {
        FStream.zalloc = &Allocate;
        FStream.zfree = &Free;
        FStream.opaque = &FHeld;
        if (inflateInit2(&FStream, -MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~TZlibInflater() override { inflateEnd(&FStream); }
    TZlibInflater(const TZlibInflater&) = delete;
    TZlibInflater& operator=(const TZlibInflater&) = delete;

    void Reset() override {
        inflateReset(&FStream);
        FStream.avail_in = 0;
    }
    void Input(const std::uint8_t* data, std::size_t size) override {
        FStream.next_in = const_cast<Bytef*>(data);
        FStream.avail_in = static_cast<uInt>(size);
    }
    std::size_t InputLeft() const override { return FStream.avail_in; }
    TInflateStep Inflate(std::uint8_t* target, std::size_t count, std::size_t& produced) override {
        FStream.next_out = target;
        FStream.avail_out = static_cast<uInt>(std::min<std::size_t>(count, UINT_MAX));
        const uInt before = FStream.avail_out;
        const int rc = inflate(&FStream, Z_NO_FLUSH);
        produced += before - FStream.avail_out;
        if (rc == Z_STREAM_END) {
            return TInflateStep::Ended;
        }
        if (rc == Z_MEM_ERROR) {
            throw std::bad_alloc();
        }
        // Without input zlib can only say that it needs more.
        return rc == Z_OK || (rc == Z_BUF_ERROR && FStream.avail_in == 0) ? TInflateStep::Going
                                                                          : TInflateStep::Damaged;
    }
    std::size_t MemoryHeld() const override { return FHeld; }

private:
    static void* Allocate(void* opaque, uInt items, uInt size) {
        const std::size_t bytes = std::size_t{items} * size;
        auto* block = static_cast<std::size_t*>(std::malloc(bytes + sizeof(std::max_align_t)));
        if (block == nullptr) {
            return Z_NULL;
        }
        *block = bytes;
        *static_cast<std::size_t*>(opaque) += bytes;
        return reinterpret_cast<std::uint8_t*>(block) + sizeof(std::max_align_t);
    }
    static void Free(void* opaque, void* address) {
        auto* block = reinterpret_cast<std::size_t*>(static_cast<std::uint8_t*>(address) -
                                                     sizeof(std::max_align_t));
        *static_cast<std::size_t*>(opaque) -= *block;
        std::free(block);
    }

    z_stream FStream{};
    std::size_t FHeld = 0;
};

#ifdef QUILLMARK_HAVE_ISAL
// ISA-L's inflate: over twice zlib's speed on the same stream, in the same bounded memory.
class TIsalInflater final : public TInflater {
public:
    TIsalInflater() : FState(std::make_unique<inflate_state>()) { isal_inflate_init(FState.get()); }

    void Reset() override {
        isal_inflate_reset(FState.get());
        FState->avail_in = 0;
    }
    void Input(const std::uint8_t* data, std::size_t size) override {
        FState->next_in = const_cast<std::uint8_t*>(data);
        FState->avail_in = static_cast<std::uint32_t>(size);
    }
    std::size_t InputLeft() const override { return FState->avail_in; }
    TInflateStep Inflate(std::uint8_t* target, std::size_t count, std::size_t& produced) override {
        FState->next_out = target;
        FState->avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
        const std::uint32_t before = FState->avail_out;
        const int rc = isal_inflate(FState.get());
        produced += before - FState->avail_out;
        if (rc < 0) {
            return TInflateStep::Damaged;
        }
        return FState->block_state == ISAL_BLOCK_FINISH ? TInflateStep::Ended : TInflateStep::Going;
    }
    std::size_t MemoryHeld() const override { return sizeof(inflate_state); }

private:
    std::unique_ptr<inflate_state> FState;
};
#endif

std::unique_ptr<TInflater> MakeInflater(TInflateEngine engine) {
#ifdef QUILLMARK_HAVE_ISAL
    if (engine == TInflateEngine::Fastest) {
        return std::make_unique<TIsalInflater>();
    }
#endif
    (void)engine;
    return std::make_unique<TZlibInflater>();
}

// Deflate data: read on from the start; going back starts again.
class TDeflatedReader final : public TReaderBase {
public:
    TDeflatedReader(const TZipEntryData& data, TInflateEngine engine)
        : TReaderBase(data), FInflater(MakeInflater(engine)), FKeys(data.Keys) {
        if (FData.Encrypted && FData.DataSize < kDecryptAheadFrom) {
            FInput.resize(kInputChunk);
        }
    }
    TDeflatedReader(const TDeflatedReader&) = delete;
    TDeflatedReader& operator=(const TDeflatedReader&) = delete;

    std::size_t Read(void* buffer, std::size_t count) override {
        if (FResult != TZipResult::Ok) {
            return 0;
        }
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, FData.Size - FPosition));
        if (count == 0 && FData.Size != 0) {
            return 0;
        }
        if (FPosition < FProduced) {
            Restart();
        }
        std::uint8_t* scratch = FPosition > FProduced ? Scratch() : nullptr;
        while (FProduced < FPosition) {
            const auto piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(kScratchSize, FPosition - FProduced));
            if (Produce(scratch, piece) < piece) {
                return 0;
            }
        }
        const std::size_t done = Produce(static_cast<std::uint8_t*>(buffer), count);
        FPosition += done;
        return done;
    }

    std::size_t MemoryHeld() const override {
        return FScratch.capacity() + FInput.capacity() + FInflater->MemoryHeld() +
               (FAhead ? FAhead->MemoryHeld() : 0);
    }

private:
    void Restart() {
        FAhead.reset();
        FInflater->Reset();
        FKeys = TZipKeys(FData.Keys);
        FConsumed = 0;
        FProduced = 0;
        FCrc = 0;
        FEnded = false;
        FReleaseFrom = 0;
    }

    // Hands the next piece of data to inflate; false when there is none left or the seal
    // fails.
    bool Feed() {
        if (FConsumed == FData.DataSize) {
            return false;
        }
        const std::uint8_t* source = FData.Data + FConsumed;
        if (FData.Encrypted && !FAhead && FInput.empty()) {
            try {
                FAhead = std::make_unique<TDecryptAhead>(FData.Data, FData.DataSize, FData.Keys);
            } catch (const std::system_error&) {
                FInput.resize(kInputChunk); // no thread to spare: decrypted here
            }
        }
        std::size_t size = 0;
        if (FAhead) {
            const std::span<const std::uint8_t> chunk = FAhead->Next();
            // Decrypted ahead, but nothing reaches inflate before the seal vouches for it.
            if (!FData.Vouch(FConsumed, FConsumed + chunk.size())) {
                return Fail(TZipResult::SealBroken);
            }
            FInflater->Input(chunk.data(), chunk.size());
            size = chunk.size();
        } else {
            const std::uint64_t piece = std::min<std::uint64_t>(
                FData.Encrypted ? kInputChunk : 1u << 30, FData.DataSize - FConsumed);
            if (!FData.Vouch(FConsumed, FConsumed + piece)) {
                return Fail(TZipResult::SealBroken);
            }
            size = static_cast<std::size_t>(piece);
            if (FData.Encrypted) {
                FKeys.Decrypt(source, FInput.data(), size);
                source = FInput.data();
            }
            FInflater->Input(source, size);
        }
        FConsumed += size;
        return true;
    }

    // Keeps the first failure: a seal's verdict is not turned into damaged data.
    bool Fail(TZipResult result) {
        if (FResult == TZipResult::Ok) {
            FResult = result;
        }
        return false;
    }

    // One step of inflate into target, feeding it first when its input is used up; what it
    // produced is added to done. An inflater may still hold input and output of its own
    // after the data's last byte, so the data ends before the stream only when a step
    // without input gives nothing.
    void Step(std::uint8_t* target, std::size_t count, std::size_t& done) {
        if (FInflater->InputLeft() == 0 && !Feed() && FResult != TZipResult::Ok) {
            return;
        }
        const std::size_t before = done;
        const std::size_t inputBefore = FInflater->InputLeft();
        const TInflateStep step = FInflater->Inflate(target, count, done);
        const bool stuck = done == before && FInflater->InputLeft() == inputBefore &&
                           (inputBefore > 0 || FConsumed == FData.DataSize);
        if (step == TInflateStep::Ended) {
            FEnded = true;
        } else if (step == TInflateStep::Damaged || stuck) {
            Fail(TZipResult::Damaged);
        }
    }

    // Inflates count bytes into target (the claimed size leaves room for them) and returns
    // how many came before a failure. A piece that ends the entry counts only when the data
    // ends there too.
    std::size_t Produce(std::uint8_t* target, std::size_t count) {
        std::size_t done = 0;
        while (done < count && FResult == TZipResult::Ok) {
            if (FEnded) {
                Fail(TZipResult::Damaged); // shorter than claimed
            } else {
                Step(target + done, count - done, done);
            }
        }
        if (done > 0) {
            FCrc = libdeflate_crc32(FCrc, target, done);
        }
        FProduced += done;
        // Plain data is inflated from the archive's bytes in place; encrypted data was
        // copied out as it was decrypted.
        Passed(FData.Encrypted ? FConsumed : FConsumed - FInflater->InputLeft());
        if (FProduced == FData.Size && FResult == TZipResult::Ok && !Finish()) {
            return 0;
        }
        return done;
    }

    // At the claimed size: the stream must end here, and the CRC-32 match.
    bool Finish() {
        while (!FEnded && FResult == TZipResult::Ok) {
            std::uint8_t extra = 0;
            std::size_t got = 0;
            Step(&extra, 1, got);
            if (got > 0) {
                return Fail(TZipResult::Damaged); // longer than claimed
            }
        }
        if (FResult == TZipResult::Ok && FCrc != FData.Crc32) {
            Fail(TZipResult::CrcMismatch);
        }
        return FResult == TZipResult::Ok;
    }

    std::unique_ptr<TInflater> FInflater;
    std::vector<std::uint8_t> FInput;
    std::unique_ptr<TDecryptAhead> FAhead; // for large encrypted data, from its first read
    TZipKeys FKeys;
    std::uint64_t FConsumed = 0; // data bytes handed to inflate
    std::uint64_t FProduced = 0;
    std::uint32_t FCrc = 0;
    bool FEnded = false;
};

} // namespace

TZipCheckpointWalker::~TZipCheckpointWalker() {
    {
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    FWake.notify_one();
    if (FThread.joinable()) {
        FThread.join();
    }
}

void TZipCheckpointWalker::Walk(const TZipEntryData& data) {
    if (data.Deflated || !data.Encrypted || data.Size < 2 * kCheckpointSpacing) {
        return;
    }
    {
        std::lock_guard lock(FMutex);
        if (FCurrent == data.Index && !FNext) {
            return;
        }
        FNext = data;
        if (!FThread.joinable()) {
            FThread = std::thread([this] { Run(); });
        }
    }
    FWake.notify_one();
}

bool TZipCheckpointWalker::Interrupted() {
    std::lock_guard lock(FMutex);
    return FStop || FNext.has_value();
}

void TZipCheckpointWalker::Run() {
    std::vector<std::uint8_t> scratch;
    for (;;) {
        TZipEntryData data;
        {
            std::unique_lock lock(FMutex);
            FCurrent = -1;
            FWake.wait(lock, [this] { return FStop || FNext.has_value(); });
            if (FStop) {
                return;
            }
            data = std::move(*FNext);
            FNext.reset();
            FCurrent = data.Index;
        }
        try {
            scratch.resize(kCheckpointSpacing);
            WalkEntry(data, scratch);
        } catch (const std::bad_alloc&) {
            // Seeks stay correct without the walk, only slower.
        }
    }
}

// A stretch at a time from the furthest known checkpoint, which readers may push on too.
void TZipCheckpointWalker::WalkEntry(const TZipEntryData& data,
                                     std::vector<std::uint8_t>& scratch) {
    constexpr std::uint64_t kStretch = kReleaseStep / kCheckpointSpacing;
    const std::uint64_t last = data.Size / kCheckpointSpacing;
    TZipCheckpoint point;
    bool checked = true;
    std::uint64_t index = FCheckpoints.Nearest(data.Index, UINT64_MAX, point, &checked);
    while (index < last && !Interrupted()) {
        TZipKeys keys(index > 0 ? point.Keys : data.Keys);
        std::uint32_t crc = index > 0 ? point.Crc : 0;
        const std::uint64_t from = index * kCheckpointSpacing;
        const std::uint64_t until = std::min(last, index + kStretch);
        for (; index < until; ++index) {
            // A key state learnt from changed bytes would decrypt what a reader checked
            // into something else.
            if (!data.Vouch(index * kCheckpointSpacing, (index + 1) * kCheckpointSpacing)) {
                return;
            }
            const std::uint8_t* source = data.Data + index * kCheckpointSpacing;
            keys.Decrypt(source, scratch.data(), kCheckpointSpacing);
            crc = libdeflate_crc32(crc, scratch.data(), kCheckpointSpacing);
            // What follows from an unchecked state is as good as that state.
            FCheckpoints.Record(data.Index, index + 1, {keys.State(), crc}, checked);
        }
        if (data.Release) {
            data.Release(data.Data + from,
                         static_cast<std::size_t>(until * kCheckpointSpacing - from));
        }
        const std::uint64_t known = FCheckpoints.Nearest(data.Index, UINT64_MAX, point, &checked);
        if (known < index) {
            return; // the store keeps no more of this entry
        }
        index = known;
    }
}

std::unique_ptr<TZipEntryReader> MakeStoredReader(const TZipEntryData& data,
                                                  TZipCheckpointStore& checkpoints) {
    return std::make_unique<TStoredReader>(data, checkpoints);
}

std::unique_ptr<TZipEntryReader> MakeDeflatedReader(const TZipEntryData& data,
                                                    TInflateEngine engine) {
    return std::make_unique<TDeflatedReader>(data, engine);
}

} // namespace Quillmark::Platform
