/*
 * A seal binds a book's runtime part and its publication archive to an Ed25519 key. Making one
 * hashes the runtime, the central directory, the end records and, for each archive entry, its
 * header and its data in fixed-size chunks; it then signs that body and appends the signature, a
 * length and a trailer mark. SplitBook finds such a seal right before the archive, and
 * TSealCheck::Parse reads its body back in the same order. Checking verifies the signature and
 * fixed parts first, then the entries, either all at once on several threads or chunk by chunk as
 * they are read. Flags per chunk and per entry head remember what has matched, and the first
 * difference fires the broken callback a single time.
 */
#include "shared/Seal.h"

#include "shared/ZipFile.h"
#include "shared/ZipFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Quillmark::Shared {

namespace {

// Opens the body; Parse refuses any body whose first bytes differ, so a change of layout needs a
// new mark.
constexpr std::array<std::uint8_t, 8> kBodyMark = {'Q', 'M', 'K', 'S', 'E', 'A', 'L', '1'};
// Ends the trailer, which SplitBook looks for directly before the archive.
constexpr std::array<std::uint8_t, 8> kTrailerMark = {'Q', 'M', 'K', 'S', 'E', 'A', 'L', 0x1A};
constexpr std::size_t kDigest = Crypto::kSha256Size;
constexpr std::size_t kSignature = Crypto::kEd25519SignatureSize;
// The least a body spends per entry, three offsets and the head digest before any chunk digests;
// Parse divides the bytes left by it to bound the entry count.
constexpr std::size_t kEntryFixed = 8 + 8 + 8 + kDigest;

using Platform::ZipFormat::U16;
using Platform::ZipFormat::U32;
using Platform::ZipFormat::U64;

// Little-endian, the order in which U16, U32 and U64 read the values back.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, static_cast<std::uint16_t>(v));
    Put16(out, static_cast<std::uint16_t>(v >> 16));
}
void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    Put32(out, static_cast<std::uint32_t>(v));
    Put32(out, static_cast<std::uint32_t>(v >> 32));
}
template <typename T> void PutBytes(std::vector<std::uint8_t>& out, const T& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Rounds up: 0 bytes give 0 chunks, and one byte past a whole chunk adds a chunk.
std::uint64_t ChunksOf(std::uint64_t size) {
    return (size + kSealChunkSize - 1) / kSealChunkSize;
}

// Reads the body's fields in order; any read past the end marks the whole read as failed.
class TReader {
public:
    explicit TReader(std::span<const std::uint8_t> bytes) : FBytes(bytes) {}
    // Returns a pointer into the bytes and moves past them. Comparing count with the bytes left
    // avoids overflowing FAt + count. After a failure every Take returns null and the numeric
    // forms return 0, so callers test Failed once after a run of reads.
    const std::uint8_t* Take(std::size_t count) {
        if (FFailed || count > FBytes.size() - FAt) {
            FFailed = true;
            return nullptr;
        }
        const std::uint8_t* at = FBytes.data() + FAt;
        FAt += count;
        return at;
    }
    std::uint64_t Take64() {
        const std::uint8_t* p = Take(8);
        return p != nullptr ? U64(p) : 0;
    }
    std::uint32_t Take32() {
        const std::uint8_t* p = Take(4);
        return p != nullptr ? U32(p) : 0;
    }
    std::uint16_t Take16() {
        const std::uint8_t* p = Take(2);
        return p != nullptr ? U16(p) : 0;
    }
    bool Failed() const { return FFailed; }
    // Parse uses the bytes left to bound counts before it reserves or takes anything by them.
    std::size_t Left() const { return FBytes.size() - FAt; }

private:
    std::span<const std::uint8_t> FBytes;
    std::size_t FAt = 0;
    bool FFailed = false;
};

} // namespace

// Prints the bytes from last to first, two upper-case digits each, so an id of bytes 0x12, 0xAB
// reads "AB12".
std::string KeyIdText(const TSealKeyId& id) {
    static const char* const digits = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = id.size(); i-- > 0;) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

std::string UtcTimeText(std::int64_t seconds) {
    // Howard Hinnant's days-to-civil, valid for every date this can hold.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder,
    // which is moved into the previous day: -1 gives day -1 and 86399 seconds, printed as
    // 1969-12-31 23:59:59 UTC.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts days from 1 March of year 0, so that leap days fall at the end of each shifted year.
    // For seconds 0 the steps give days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1,
    // month 1 and year 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    // Years below 1000 are zero-padded to four digits.
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

// There are three outcomes: not sealed; a seal whose body cannot be parsed, with Parse's error
// naming the part; or the seal's facts with the first part that differs, found by CheckAll, which
// hashes the whole book.
std::string DescribeSeal(const TBookParts& parts) {
    if (parts.Seal.empty()) {
        return "not sealed\n";
    }
    std::string error;
    const auto seal = TSealCheck::Parse(parts, error);
    if (!seal) {
        return "sealed, but " + error + " cannot be read\n";
    }
    const TSealInfo& info = seal->Info();
    const std::string what = seal->CheckAll();
    return "key id: " + KeyIdText(info.Key.Id) + "\ncomment: " + info.Comment +
           "\nsealed: " + UtcTimeText(info.Time) +
           "\nstate: " + (what.empty() ? "intact" : what + " differs") + "\n";
}

// Example: an archive 1000 bytes into the image, preceded by a trailer that claims a 300-byte
// seal, splits into 700 runtime bytes, the 300-byte seal and the archive. An archive outside the
// image leaves Runtime and Seal empty, and a prefix without the trailer mark is all runtime.
TBookParts SplitBook(std::span<const std::uint8_t> image, std::span<const std::uint8_t> archive) {
    TBookParts parts;
    parts.Archive = archive;
    if (image.empty() || archive.data() < image.data() ||
        archive.data() > image.data() + image.size()) {
        return parts;
    }
    const auto before = static_cast<std::size_t>(archive.data() - image.data());
    parts.Runtime = image.first(before);
    if (before < kSealTrailerSize) {
        return parts;
    }
    // The trailer is an 8-byte length followed by the 8-byte mark, ending exactly where the
    // archive begins.
    const std::uint8_t* trailer = archive.data() - kSealTrailerSize;
    if (!std::equal(kTrailerMark.begin(), kTrailerMark.end(), trailer + 8)) {
        return parts;
    }
    const std::uint64_t length = U64(trailer);
    // A claimed length that does not fit still marks the book as sealed: its seal differs.
    const std::uint64_t fit = std::min<std::uint64_t>(length, before);
    // A claimed length below the trailer's own size takes only the trailer, and one above the
    // prefix takes the whole prefix; either way Parse then finds the stored length unequal to the
    // seal's size and reports its length.
    const auto sealLength =
        static_cast<std::size_t>(length < kSealTrailerSize ? kSealTrailerSize : fit);
    parts.Seal = image.subspan(before - sealLength, sealLength);
    parts.Runtime = image.first(before - sealLength);
    return parts;
}

std::vector<std::uint8_t> MakeSeal(std::span<const std::uint8_t> runtime,
                                   std::span<const std::uint8_t> archive,
                                   const Crypto::TEd25519Seed& seed, const TSealKeyId& keyId,
                                   const std::string& comment, std::int64_t time) {
    // A newline is refused so that the comment stays on one line of DescribeSeal's output.
    if (comment.size() > kSealMaxComment || comment.find('\n') != std::string::npos) {
        throw std::runtime_error("the comment must be one line of at most 1024 bytes");
    }
    // Only the central directory is read here; the pass phrase plays no part.
    const Platform::TZipFile zip(archive, "");
    const std::uint64_t directoryOffset = zip.DirectoryOffset();
    const std::uint64_t endOffset = directoryOffset + zip.DirectorySize();

    // Entries by their local header; several directory records may share one.
    std::map<std::uint64_t, std::uint64_t> dataOffsets;
    // Each directory record must point at a local header signature before the directory, with room
    // for the whole fixed header.
    for (int i = 0; i < zip.Count(); ++i) {
        const Platform::TZipEntry& entry = zip.Entry(i);
        const std::uint64_t offset = entry.LocalHeaderOffset;
        using namespace Platform::ZipFormat;
        if (offset > directoryOffset || directoryOffset - offset < kLocalHeaderSize ||
            U32(archive.data() + offset) != kLocalHeaderSig) {
            throw std::runtime_error("entry " + std::to_string(i + 1) +
                                     " has no local header where the directory says");
        }
        const std::uint8_t* local = archive.data() + offset;
        // Data begins after the fixed header, the name and extra field whose lengths sit at
        // offsets 26 and 28 of the local header, and the encryption header of an encrypted entry;
        // everything from the local header up to there is the entry's head.
        const std::uint64_t data = offset + kLocalHeaderSize + U16(local + 26) + U16(local + 28) +
                                   (entry.Encrypted() ? kEncryptionHeaderSize : 0);
        if (data > directoryOffset) {
            throw std::runtime_error("entry " + std::to_string(i + 1) + " runs past the directory");
        }
        // emplace keeps the first value for an offset, so records that share a header yield one
        // entry.
        dataOffsets.emplace(offset, data);
    }
    // The sorted offsets must start at 0, or the directory must when there are no entries. Since
    // each entry also runs up to the next one, every byte before the directory belongs to some
    // entry.
    if (dataOffsets.empty() ? directoryOffset != 0 : dataOffsets.begin()->first != 0) {
        throw std::runtime_error("the archive has bytes before its first entry");
    }

    // Body layout, read back in the same order by Parse: mark, flags (0), key id, public key,
    // time, comment, runtime length and digest, archive length, directory offset and digest, end
    // offset and digest of everything after it, chunk size, entry count, then per entry its
    // offsets, head digest and chunk digests.
    std::vector<std::uint8_t> body;
    PutBytes(body, kBodyMark);
    Put32(body, 0);
    PutBytes(body, keyId);
    PutBytes(body, Crypto::Ed25519PublicKey(seed));
    Put64(body, static_cast<std::uint64_t>(time));
    Put16(body, static_cast<std::uint16_t>(comment.size()));
    PutBytes(body, comment);
    Put64(body, runtime.size());
    PutBytes(body, Crypto::Sha256(runtime));
    Put64(body, archive.size());
    Put64(body, directoryOffset);
    PutBytes(body, Crypto::Sha256(archive.subspan(directoryOffset, endOffset - directoryOffset)));
    Put64(body, endOffset);
    PutBytes(body, Crypto::Sha256(archive.subspan(endOffset)));
    Put32(body, kSealChunkSize);
    Put32(body, static_cast<std::uint32_t>(dataOffsets.size()));
    for (auto it = dataOffsets.begin(); it != dataOffsets.end(); ++it) {
        const auto next = std::next(it);
        // An entry runs up to the next local header, or to the directory for the last one, so any
        // bytes between entries are hashed as part of the entry before them.
        const std::uint64_t end = next == dataOffsets.end() ? directoryOffset : next->first;
        const auto [offset, data] = *it;
        // Data offsets were checked only against the directory, so a header that reaches past the
        // next entry's start is refused here.
        if (data > end) {
            throw std::runtime_error("an entry's header runs into the next entry");
        }
        Put64(body, offset);
        Put64(body, data);
        Put64(body, end);
        PutBytes(body, Crypto::Sha256(archive.subspan(offset, data - offset)));
        // Chunks start at the data offset, and the last one is short: data of 2.5 chunks gives
        // three digests, the third over half a chunk. An entry without data gets no chunk digests.
        for (std::uint64_t at = data; at < end; at += kSealChunkSize) {
            const std::uint64_t size = std::min<std::uint64_t>(kSealChunkSize, end - at);
            PutBytes(body, Crypto::Sha256(archive.subspan(at, size)));
        }
    }
    // Only the body is signed; the length and trailer mark follow the signature outside it, and
    // Parse compares the length with the seal's size instead.
    const Crypto::TEd25519Signature signature = Crypto::Ed25519Sign(seed, body);
    std::vector<std::uint8_t> seal = std::move(body);
    PutBytes(seal, signature);
    // The stored length counts body, signature and trailer, that is, the whole seal.
    Put64(seal, seal.size() + kSealTrailerSize);
    PutBytes(seal, kTrailerMark);
    return seal;
}

// Reads the body in the order it was written. Every size taken from it is compared with the book
// or with the bytes left before it sizes an allocation or a span. Errors name the failing part
// through fail, which returns null. The signature is not verified here; CheckStart does that.
std::unique_ptr<TSealCheck> TSealCheck::Parse(const TBookParts& parts, std::string& error) {
    error.clear();
    const auto fail = [&error](const char* why) {
        error = std::string("the seal itself (") + why + ")";
        return nullptr;
    };
    const std::span<const std::uint8_t> seal = parts.Seal;
    if (seal.size() < kSealTrailerSize + kSignature ||
        U64(seal.data() + seal.size() - kSealTrailerSize) != seal.size()) {
        return fail("its length");
    }
    auto check = std::unique_ptr<TSealCheck>(new TSealCheck);
    check->FParts = parts;
    // The body is everything before the signature, and FSignature points into the seal right after
    // it.
    check->FBody = seal.first(seal.size() - kSealTrailerSize - kSignature);
    check->FSignature = check->FBody.data() + check->FBody.size();
    TReader in(check->FBody);
    const std::uint8_t* mark = in.Take(kBodyMark.size());
    if (mark == nullptr || !std::equal(kBodyMark.begin(), kBodyMark.end(), mark)) {
        return fail("an unknown kind of seal");
    }
    // Only flags 0 are known; any other value refuses the seal.
    if (in.Take32() != 0) {
        return fail("unknown flags");
    }
    TSealInfo& info = check->FInfo;
    // A short body skips these copies; the Failed test after the fixed fields catches it.
    if (const std::uint8_t* id = in.Take(kSealKeyIdSize)) {
        std::copy_n(id, kSealKeyIdSize, info.Key.Id.begin());
    }
    if (const std::uint8_t* key = in.Take(Crypto::kEd25519KeySize)) {
        std::copy_n(key, Crypto::kEd25519KeySize, info.Key.PublicKey.begin());
    }
    info.Time = static_cast<std::int64_t>(in.Take64());
    const std::size_t commentLength = in.Take16();
    if (commentLength > kSealMaxComment) {
        return fail("its comment");
    }
    if (const std::uint8_t* comment = in.Take(commentLength)) {
        info.Comment.assign(reinterpret_cast<const char*>(comment), commentLength);
    }
    check->FRuntimeLength = in.Take64();
    check->FRuntimeDigest = in.Take(kDigest);
    const std::uint64_t archiveLength = in.Take64();
    check->FDirectoryOffset = in.Take64();
    check->FDirectoryDigest = in.Take(kDigest);
    check->FEndOffset = in.Take64();
    check->FEndDigest = in.Take(kDigest);
    const std::uint32_t chunkSize = in.Take32();
    const std::uint32_t count = in.Take32();
    // One test covers every fixed field read so far; the null spans of reads past the end are
    // never used once it fails.
    if (in.Failed() || chunkSize != kSealChunkSize) {
        return fail("its layout");
    }
    // Sizes are checked against the book before anything is sized by them.
    if (archiveLength != parts.Archive.size() || check->FDirectoryOffset > check->FEndOffset ||
        check->FEndOffset > archiveLength || count > in.Left() / kEntryFixed) {
        return fail("its sizes");
    }
    check->FEntries.reserve(count);
    std::uint64_t expected = 0;
    // Entries must tile the archive from offset 0: each starts where the previous one ended, and
    // the last ends at the directory offset, as MakeSeal built them.
    for (std::uint32_t i = 0; i < count; ++i) {
        TEntry entry;
        entry.Offset = in.Take64();
        entry.DataOffset = in.Take64();
        entry.End = in.Take64();
        entry.HeadDigest = in.Take(kDigest);
        if (in.Failed() || entry.Offset != expected || entry.DataOffset < entry.Offset ||
            entry.End < entry.DataOffset || entry.End > check->FDirectoryOffset) {
            return fail("its entries");
        }
        const std::uint64_t chunks = ChunksOf(entry.End - entry.DataOffset);
        // Bounds the chunk count by the digests that fit in the bytes left, before the
        // multiplication and the take.
        if (chunks > in.Left() / kDigest) {
            return fail("its entries");
        }
        entry.ChunkDigests = in.Take(static_cast<std::size_t>(chunks * kDigest));
        entry.Chunks = static_cast<std::size_t>(chunks);
        entry.FirstChunk = check->FChunkCount;
        check->FChunkCount += entry.Chunks;
        expected = entry.End;
        check->FEntries.push_back(std::move(entry));
    }
    // Leftover bytes, or a gap between the last entry and the directory, refuse the seal.
    if (in.Left() != 0 || expected != check->FDirectoryOffset) {
        return fail("its entries");
    }
    // One flag per chunk across all entries, numbered from each entry's FirstChunk, then one flag
    // per entry head at FChunkCount plus the entry.
    const std::size_t flags = check->FChunkCount + check->FEntries.size();
    check->FChecked = std::make_unique<std::atomic<std::uint8_t>[]>(flags);
    for (std::size_t i = 0; i < flags; ++i) {
        check->FChecked[i].store(0, std::memory_order_relaxed);
    }
    return check;
}

bool TSealCheck::Matches(std::span<const std::uint8_t> bytes, const std::uint8_t* digest) const {
    const Crypto::TSha256Digest got = Crypto::Sha256(bytes);
    return Crypto::SameBytes(got, {digest, kDigest});
}

// Checks in order and stops at the first part that differs. The signature comes first because
// every digest comes from the body and counts only once the signature over it verifies. Returns
// that part's name, or empty when all match, and reports a difference through Broken.
std::string TSealCheck::CheckStart() {
    std::string what;
    Crypto::TEd25519Signature signature{};
    std::copy_n(FSignature, kSignature, signature.begin());
    if (!Crypto::Ed25519Verify(FInfo.Key.PublicKey, FBody, signature)) {
        what = "the seal itself";
    } else if (FParts.Runtime.size() != FRuntimeLength ||
               !Matches(FParts.Runtime, FRuntimeDigest)) {
        what = "the runtime part";
    } else if (!Matches(FParts.Archive.subspan(FDirectoryOffset, FEndOffset - FDirectoryOffset),
                        FDirectoryDigest)) {
        what = "the central directory";
    } else if (!Matches(FParts.Archive.subspan(FEndOffset), FEndDigest)) {
        what = "the end records";
    }
    if (!what.empty()) {
        Broken(what);
    }
    return what;
}

// The entries are hashed only when the fixed parts matched.
std::string TSealCheck::CheckAll() {
    const std::string what = CheckStart();
    return what.empty() ? CheckEntries() : what;
}

// Splits every entry into pieces of 256 chunks and shares them among up to four threads, the
// caller included. Returns the name of the entry of the lowest-numbered differing piece found, or
// empty.
std::string TSealCheck::CheckEntries() {
    std::string what;
    // Pieces of up to 16 MiB on a few threads, so that a large book is checked at the speed
    // of more than one core.
    constexpr std::size_t kPieceChunks = 256;
    struct TPiece {
        std::size_t Entry;
        std::size_t From;
        std::size_t To;
    };
    std::vector<TPiece> pieces;
    for (std::size_t e = 0; e < FEntries.size(); ++e) {
        const std::size_t chunks = FEntries[e].Chunks;
        // The from == 0 condition gives an entry without chunks one piece, so that its head is
        // still checked.
        for (std::size_t from = 0; from == 0 || from < chunks; from += kPieceChunks) {
            pieces.push_back({e, from, std::min(chunks, from + kPieceChunks)});
        }
    }
    std::atomic<std::size_t> next{0};
    // The first piece found to differ; a worker takes no new piece once one has.
    std::atomic<std::size_t> failed{pieces.size()};
    std::mutex errorMutex;
    std::exception_ptr error;
    const auto work = [&] {
        try {
            // An atomic counter hands out the pieces, so each piece is checked by one thread; the
            // failed test stops threads from taking new pieces once a difference is found.
            for (std::size_t i = next++; i < pieces.size() && failed.load() == pieces.size();
                 i = next++) {
                const TPiece& piece = pieces[i];
                bool good = HeadMatches(piece.Entry);
                for (std::size_t chunk = piece.From; good && chunk < piece.To; ++chunk) {
                    good = ChunkMatches(piece.Entry, chunk);
                }
                // Lowers failed to i unless a lower index is already stored; compare_exchange_weak
                // reloads seen when it fails, so the loop ends once i is no longer below it.
                for (std::size_t seen = failed.load(); !good && i < seen;) {
                    if (failed.compare_exchange_weak(seen, i)) {
                        break;
                    }
                }
            }
        } catch (...) {
            // An exception on any thread is kept, and failed drops to 0 so the other threads stop
            // taking pieces; it is rethrown after every thread has joined.
            const std::lock_guard lock(errorMutex);
            error = std::current_exception();
            failed.store(0);
        }
    };
    // Never more threads than pieces; with no pieces no helper starts, and the caller's pass finds
    // nothing.
    const std::size_t threads = std::min<std::size_t>(
        pieces.size(), std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(work);
    }
    // The calling thread works too, which is why threads counts it.
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if (failed.load() < pieces.size()) {
        what = EntryName(static_cast<int>(pieces[failed.load()].Entry));
        Broken(what);
    }
    return what;
}

// A head that matched is flagged so later calls skip the hash; a mismatch is not recorded, so it
// is hashed again if asked again. Release and acquire make a set flag visible across threads.
bool TSealCheck::HeadMatches(std::size_t entry) {
    std::atomic<std::uint8_t>& checked = FChecked[FChunkCount + entry];
    if (checked.load(std::memory_order_acquire) != 0) {
        return true;
    }
    const TEntry& e = FEntries[entry];
    if (!Matches(FParts.Archive.subspan(e.Offset, e.DataOffset - e.Offset), e.HeadDigest)) {
        return false;
    }
    checked.store(1, std::memory_order_release);
    return true;
}

bool TSealCheck::ChunkMatches(std::size_t entry, std::size_t chunk) {
    const TEntry& e = FEntries[entry];
    std::atomic<std::uint8_t>& checked = FChecked[e.FirstChunk + chunk];
    if (checked.load(std::memory_order_acquire) != 0) {
        return true;
    }
    // Chunk n begins n chunks after DataOffset, and its length is whatever remains when that is
    // less than a chunk.
    const std::uint64_t at = std::uint64_t{chunk} * kSealChunkSize;
    const std::uint64_t length = std::min<std::uint64_t>(kSealChunkSize, e.End - e.DataOffset - at);
    if (!Matches(FParts.Archive.subspan(e.DataOffset + at, length),
                 e.ChunkDigests + chunk * kDigest)) {
        return false;
    }
    checked.store(1, std::memory_order_release);
    return true;
}

// Entries are sorted by offset because they tile the archive, so a binary search applies; -1 when
// offset is not the start of an entry.
int TSealCheck::EntryAt(std::uint64_t offset) const {
    const auto it = std::lower_bound(
        FEntries.begin(), FEntries.end(), offset,
        [](const TEntry& entry, std::uint64_t value) { return entry.Offset < value; });
    return it != FEntries.end() && it->Offset == offset ? static_cast<int>(it - FEntries.begin())
                                                        : -1;
}

// Only the first name given to an entry sticks; indexes out of range are ignored.
void TSealCheck::NameEntry(int entry, std::string name) {
    if (entry >= 0 && Index(entry) < FEntries.size() && FEntries[Index(entry)].Name.empty()) {
        FEntries[Index(entry)].Name = std::move(name);
    }
}

// Uses the entry's offset when no name was given.
std::string TSealCheck::EntryName(int entry) const {
    const std::string& name = FEntries[Index(entry)].Name;
    return name.empty() ? "the entry at offset " + std::to_string(FEntries[Index(entry)].Offset)
                        : "the entry " + name;
}

// Once IsBroken holds, heads are no longer hashed and every check fails.
bool TSealCheck::CheckHead(int entry) {
    if (IsBroken()) {
        return false;
    }
    if (!HeadMatches(Index(entry))) {
        Broken(EntryName(entry));
        return false;
    }
    return true;
}

// from and to are byte positions within the entry's data, and every chunk the range touches is
// checked: from 10 to one chunk plus 1 checks chunks 0 and 1. A range outside the data counts as a
// difference.
bool TSealCheck::CheckData(int entry, std::uint64_t from, std::uint64_t to) {
    if (IsBroken()) {
        return false;
    }
    const TEntry& e = FEntries[Index(entry)];
    if (from > to || to > e.End - e.DataOffset) {
        Broken(EntryName(entry));
        return false;
    }
    const std::uint64_t last = ChunksOf(to);
    for (std::uint64_t chunk = from / kSealChunkSize; chunk < last; ++chunk) {
        if (!ChunkMatches(Index(entry), static_cast<std::size_t>(chunk))) {
            Broken(EntryName(entry));
            return false;
        }
    }
    return true;
}

// exchange lets only the first call fire FBroken, even across threads, and later differences are
// dropped; without a callback the flag is still raised.
void TSealCheck::Broken(const std::string& what) {
    if (!FBrokenFlag.exchange(true, std::memory_order_acq_rel) && FBroken) {
        FBroken(what);
    }
}

} // namespace Quillmark::Shared
