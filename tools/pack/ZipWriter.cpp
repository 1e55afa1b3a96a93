/*
 * Writes a ZIP archive, with every entry encrypted through TZipKeys, into a sink that may already
 * hold other bytes. WriteZipArchive drives TEncodePipeline, whose worker threads load and encode
 * entries whole in memory through EncodeEntry. It takes their results strictly in entry order.
 * Entries that open as a stream and exceed StreamFrom come back empty; StreamEntry writes them on
 * the calling thread and patches their local header afterwards. Each entry becomes a local header,
 * the encrypted data and two data descriptors, while its central record collects in memory. After
 * the last entry come an optional key-index entry holding checkpoints of large stored entries,
 * then the central directory and the end records, which switch to ZIP64 forms at thresholds taken
 * from the options.
 */
#include "tools/pack/ZipWriter.h"

#include "shared/Crypto.h"
#include "shared/Text.h"
#include "shared/ZipCrypto.h"
#include "shared/ZipFormat.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace Quillmark::Tools {

namespace {

using namespace Platform::ZipFormat;

constexpr std::uint32_t kDataDescriptorSig = 0x08074B50;
constexpr std::uint32_t kZip64EndSig = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;
constexpr std::uint16_t kVersion = 21;      // 2.1; as "made by" also host 0 (MS-DOS)
constexpr std::uint16_t kVersionZip64 = 45; // 4.5, the first with ZIP64 records
constexpr std::uint16_t kFlagsDeflate = 0x000B;
constexpr std::uint16_t kFlagsStored = 0x0009;
constexpr std::uint16_t kExtraZip64 = 0x0001;
// Marks a classic field whose real value stands in the ZIP64 extra field.
constexpr std::uint32_t kFull32 = 0xFFFFFFFF;
// Large entries move through memory this much at a time.
constexpr std::size_t kPieceSize = 1 << 20;

// Little-endian: Append16 of 0x1234 adds 0x34 then 0x12, and the wider forms stack two halves, low
// first.
void Append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Append16(out, static_cast<std::uint16_t>(v));
    Append16(out, static_cast<std::uint16_t>(v >> 16));
}
void Append64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    Append32(out, static_cast<std::uint32_t>(v));
    Append32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint16_t FlagsFor(std::uint16_t method) {
    return method == 8 ? kFlagsDeflate : kFlagsStored;
}

// Thread-local objects here have trivial destructors only: with mingw-w64's threads, the
// destructor of one runs after the thread's storage is gone and frees whatever is there.
struct TThreadCompressor {
    libdeflate_compressor* Compressor = nullptr;
    int Level = -1;
};
thread_local TThreadCompressor threadCompressor;

libdeflate_compressor* ThreadCompressor(int level) {
    // One per thread and level: allocating one costs far more than compressing a small page.
    TThreadCompressor& own = threadCompressor;
    // A new compressor is made when none exists yet or the level changed; if allocation fails,
    // Compressor stays null, so the next call tries again.
    if (own.Compressor == nullptr || own.Level != level) {
        libdeflate_free_compressor(own.Compressor);
        own.Compressor = libdeflate_alloc_compressor(level);
        own.Level = level;
        if (own.Compressor == nullptr) {
            throw EPackError("cannot create a deflate compressor at level " +
                             std::to_string(level));
        }
    }
    return own.Compressor;
}

// Each worker frees its compressor before it ends; the calling thread keeps its one.
void FreeThreadCompressor() {
    libdeflate_free_compressor(threadCompressor.Compressor);
    // Resets to a null compressor and level -1, so nothing points at freed memory.
    threadCompressor = {};
}

} // namespace

// Converts to local time as DOS time and date words. Times before tm_year 80 give both words zero.
// Times past tm_year 207, the last year the seven-bit field holds, give the largest value. For
// example, 14:30:47 gives hour 14, minute 30 and 23 two-second units.
TDosTime ToDosTime(std::time_t t) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
        return {};
    }
    if (local.tm_year > 207) {
        return {static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29),
                static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31)};
    }
    // Seconds count in two-second units; the min turns a leap second of 60 into 29 rather than 30.
    return {static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                       (std::min(local.tm_sec, 59) / 2)),
            static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                       local.tm_mday)};
}

namespace {

// The method must be 0 or 8, and the name must fit the 16-bit length field; both are checked
// before anything is written.
void CheckEntry(const TZipSourceEntry& entry, const TZipWriterOptions& options) {
    if (options.Method != 0 && options.Method != 8) {
        throw EPackError("unsupported compression method " + std::to_string(options.Method));
    }
    if (entry.Name.size() > 0xFFFF) {
        throw EPackError(entry.Name.substr(0, 60) + "...: name longer than 65535 bytes");
    }
}

// The local header; with zip64 its sizes stand in a ZIP64 field behind full classic ones.
std::vector<std::uint8_t> LocalHeader(const TZipSourceEntry& entry, std::uint16_t method,
                                      std::uint32_t crc, std::uint64_t packed, std::uint64_t size,
                                      bool zip64) {
    std::vector<std::uint8_t> header;
    header.reserve(kLocalHeaderSize + entry.Name.size() + 20);
    Append32(header, kLocalHeaderSig);
    Append16(header, zip64 ? kVersionZip64 : kVersion);
    Append16(header, FlagsFor(method));
    Append16(header, method);
    Append16(header, entry.Modified.Time);
    Append16(header, entry.Modified.Date);
    Append32(header, crc);
    Append32(header, zip64 ? kFull32 : static_cast<std::uint32_t>(packed));
    Append32(header, zip64 ? kFull32 : static_cast<std::uint32_t>(size));
    Append16(header, static_cast<std::uint16_t>(entry.Name.size()));
    // 20 bytes: a 2-byte tag, a 2-byte length of 16, then the uncompressed and compressed sizes, 8
    // bytes each.
    Append16(header, zip64 ? 20 : 0);
    header.insert(header.end(), entry.Name.begin(), entry.Name.end());
    if (zip64) {
        Append16(header, kExtraZip64);
        Append16(header, 16);
        Append64(header, size);
        Append64(header, packed);
    }
    return header;
}

// The data descriptor, twice as the packaging side writes it.
std::vector<std::uint8_t> Descriptors(std::uint32_t crc, std::uint64_t packed, std::uint64_t size,
                                      bool zip64) {
    std::vector<std::uint8_t> out;
    for (int copy = 0; copy < 2; ++copy) {
        // Each copy is 16 bytes, or 24 with 64-bit sizes; the compressed size comes before the
        // uncompressed one.
        Append32(out, kDataDescriptorSig);
        Append32(out, crc);
        if (zip64) {
            Append64(out, packed);
            Append64(out, size);
        } else {
            Append32(out, static_cast<std::uint32_t>(packed));
            Append32(out, static_cast<std::uint32_t>(size));
        }
    }
    return out;
}

// The encryption header: eleven bytes that differ from entry to entry, then the high byte of
// the time, which readers check when bit 3 is set. The eleven come from a hash of the pass
// phrase, the name, size and time and the whole of the data (fed by content), so the same
// folder packs to the same bytes, a changed file changes only its own entry, and two entries
// share a header, and so a key stream, only when their bytes are the same too.
void FillEncryptionHeader(const TZipSourceEntry& entry, std::string_view passphrase,
                          std::uint64_t size, const TZipWriterOptions& options,
                          const std::function<void(Shared::Crypto::TSha256&)>& content,
                          std::uint8_t* header) {
    // When RandomFill is set, random bytes replace the hash and content is never called, so
    // StreamEntry reads its data only once.
    if (options.RandomFill) {
        options.RandomFill({header, kEncryptionHeaderSize - 1});
    } else {
        std::vector<std::uint8_t> facts;
        const std::string_view domain = "quillmark entry header";
        facts.insert(facts.end(), domain.begin(), domain.end());
        // Each variable-length fact ends in a zero byte, so passphrase "ab" with name "c" hashes
        // differently from passphrase "a" with name "bc".
        facts.push_back(0);
        facts.insert(facts.end(), passphrase.begin(), passphrase.end());
        facts.push_back(0);
        facts.insert(facts.end(), entry.Name.begin(), entry.Name.end());
        facts.push_back(0);
        Append64(facts, size);
        Append16(facts, entry.Modified.Time);
        Append16(facts, entry.Modified.Date);
        Shared::Crypto::TSha256 hash;
        hash.Update(facts);
        content(hash);
        const Shared::Crypto::TSha256Digest digest = hash.Final();
        std::copy_n(digest.begin(), kEncryptionHeaderSize - 1, header);
    }
    // The twelfth byte is the check byte in both modes.
    header[kEncryptionHeaderSize - 1] = static_cast<std::uint8_t>(entry.Modified.Time >> 8);
}

// Deflate that saves less than a 32nd is not worth what it costs: stored data can be read
// from any offset.
bool WorthDeflating(std::uint64_t size, std::uint64_t deflated) {
    // With size 3200, size / 32 is 100, so deflate is kept at 3099 bytes and refused at 3100; for
    // size 0 nothing passes.
    return deflated < size - size / 32;
}

bool Indexed(std::uint16_t method, std::uint64_t size, const TZipWriterOptions& options) {
    // Only stored entries get checkpoints. A KeyIndexFrom of 0 turns the index off; otherwise the
    // entry must be at least that large.
    return method == 0 && options.KeyIndexFrom != 0 && size >= options.KeyIndexFrom;
}

// Encrypts stored data that stands at offset in its entry. With points, the key state and
// the CRC-32 of the data so far are kept at every checkpoint reached.
void EncryptStored(Platform::TZipKeys& keys, std::span<std::uint8_t> data, std::uint64_t& offset,
                   std::uint32_t& crc, std::vector<Platform::TZipCheckpoint>* points) {
    // Without points, the CRC is left untouched and the whole span is encrypted at once.
    if (points == nullptr) {
        keys.Encrypt(data);
        offset += data.size();
        return;
    }
    while (!data.empty()) {
        // The next multiple of kCheckpointSpacing above offset: with spacing s and offset 1.5s,
        // the piece stops at 2s, a checkpoint is kept there, and the rest starts the next round.
        const std::uint64_t boundary =
            (offset / Platform::kCheckpointSpacing + 1) * Platform::kCheckpointSpacing;
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), boundary - offset));
        // The CRC is taken over the plain bytes before they are encrypted in place. Offsets count
        // from the start of the data, behind the 12-byte header, whose encryption has already
        // advanced the keys.
        crc = libdeflate_crc32(crc, data.data(), piece);
        keys.Encrypt(data.first(piece));
        offset += piece;
        data = data.subspan(piece);
        if (offset == boundary) {
            points->push_back({keys.State(), crc});
        }
    }
}

} // namespace

// Encodes one entry held whole in memory. The result's Bytes are the local header, the encrypted
// header and data, and the two descriptors, ready to write at any offset.
TEncodedEntry EncodeEntry(const TZipSourceEntry& entry, std::span<const std::uint8_t> data,
                          std::string_view passphrase, const TZipWriterOptions& options) {
    CheckEntry(entry, options);
    TEncodedEntry encoded;
    encoded.UncompressedSize = data.size();
    encoded.Crc32 = libdeflate_crc32(0, data.data(), data.size());

    std::vector<std::uint8_t> payload;
    encoded.Method = 0;
    if (options.Method == 8) {
        libdeflate_compressor* compressor = ThreadCompressor(options.Level);
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor, data.size());
        // The buffer leaves room for the encryption header in front, so deflate writes straight
        // behind it.
        payload.resize(kEncryptionHeaderSize + bound);
        const std::size_t deflated = libdeflate_deflate_compress(
            compressor, data.data(), data.size(), payload.data() + kEncryptionHeaderSize, bound);
        // A result of 0 means the output did not fit the bound.
        if (deflated == 0) {
            throw EPackError(entry.Name + ": deflate failed");
        }
        // An empty file keeps the form it always had.
        if (entry.AlwaysDeflate || data.empty() || WorthDeflating(data.size(), deflated)) {
            encoded.Method = 8;
            payload.resize(kEncryptionHeaderSize + deflated);
        }
    }
    if (encoded.Method == 0) {
        payload.resize(kEncryptionHeaderSize + data.size());
        if (!data.empty()) {
            std::memcpy(payload.data() + kEncryptionHeaderSize, data.data(), data.size());
        }
    }
    encoded.CompressedSize = payload.size();
    // CompressedSize includes the 12 header bytes, so it can cross Zip64From even when the data
    // alone does not.
    encoded.Zip64 = encoded.UncompressedSize >= options.Zip64From ||
                    encoded.CompressedSize >= options.Zip64From;

    FillEncryptionHeader(
        entry, passphrase, data.size(), options,
        [data](Shared::Crypto::TSha256& hash) { hash.Update(data); }, payload.data());
    Platform::TZipKeys keys(passphrase);
    // The header is encrypted first, and the data continues the same key stream.
    keys.Encrypt(std::span(payload).first(kEncryptionHeaderSize));
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    EncryptStored(keys, std::span(payload).subspan(kEncryptionHeaderSize), offset, crc,
                  Indexed(encoded.Method, data.size(), options) ? &encoded.Checkpoints : nullptr);

    encoded.Bytes = LocalHeader(entry, encoded.Method, encoded.Crc32, encoded.CompressedSize,
                                encoded.UncompressedSize, encoded.Zip64);
    encoded.Bytes.insert(encoded.Bytes.end(), payload.begin(), payload.end());
    const auto descriptors =
        Descriptors(encoded.Crc32, encoded.CompressedSize, encoded.UncompressedSize, encoded.Zip64);
    encoded.Bytes.insert(encoded.Bytes.end(), descriptors.begin(), descriptors.end());
    return encoded;
}

namespace {

bool Streamed(const TZipSourceEntry& entry, const TZipWriterOptions& options) {
    // Only entries with an Open function and a size above StreamFrom qualify; the workers load the
    // rest whole.
    return entry.Open && entry.Size > options.StreamFrom;
}

// Reads until count bytes or the end; returns how many.
std::size_t ReadPiece(IByteSource& source, std::uint8_t* buffer, std::size_t count) {
    // Loops because a source may return fewer bytes than asked; a 0 ends the piece early, which
    // callers take as the end of the data.
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = source.Read(buffer + done, count - done);
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

// deflateEnd runs only once deflateInit2 has succeeded, and it runs on every way out, throws
// included.
struct TDeflateStream {
    z_stream Stream{};
    bool Started = false;
    ~TDeflateStream() {
        if (Started) {
            deflateEnd(&Stream);
        }
    }
};

// Writes a large entry in pieces straight to the sink: its first piece decides between
// deflate and stored, and the local header gets its CRC-32 and sizes once the data is out.
// Memory stays at a few pieces whatever the entry's size.
TEncodedEntry StreamEntry(const TZipSourceEntry& entry, std::string_view passphrase,
                          const TZipWriterOptions& options, IByteSink& sink,
                          const std::function<void(std::uint64_t)>& progress) {
    CheckEntry(entry, options);
    const std::unique_ptr<IByteSource> source = entry.Open();
    std::vector<std::uint8_t> piece(kPieceSize);
    std::size_t pieceSize = ReadPiece(*source, piece.data(), piece.size());

    TEncodedEntry encoded;
    encoded.Method = 0;
    if (options.Method == 8) {
        if (entry.AlwaysDeflate) {
            encoded.Method = 8;
        } else {
            // A fast level-1 trial on the first piece alone decides the method for the whole
            // entry; the compression below uses zlib at its best level. An empty entry is stored
            // unless AlwaysDeflate is set, since WorthDeflating refuses size 0.
            libdeflate_compressor* trial = ThreadCompressor(1);
            std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(trial, pieceSize));
            const std::size_t deflated =
                libdeflate_deflate_compress(trial, piece.data(), pieceSize, out.data(), out.size());
            encoded.Method = deflated != 0 && WorthDeflating(pieceSize, deflated) ? 8 : 0;
        }
    }
    // What the data can come to at most, as zlib's deflateBound reckons it.
    const std::uint64_t size = entry.Size;
    const std::uint64_t bound =
        encoded.Method == 0 ? size : size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
    encoded.Zip64 = size >= options.Zip64From || bound + kEncryptionHeaderSize >= options.Zip64From;

    // The placeholder header has a zero CRC and zero sizes but the same length as the final one,
    // so Rewrite can overwrite it in place.
    const std::uint64_t headerAt = sink.Written();
    sink.Write(LocalHeader(entry, encoded.Method, 0, 0, 0, encoded.Zip64));
    Platform::TZipKeys keys(passphrase);
    std::uint8_t header[kEncryptionHeaderSize];
    // The header hangs on all of the data, which must be read once before it is packed
    // when it does not fit in the first piece: one more pass, in pieces.
    const auto content = [&](Shared::Crypto::TSha256& hash) {
        hash.Update({piece.data(), pieceSize});
        if (pieceSize < piece.size()) {
            return;
        }
        const std::unique_ptr<IByteSource> again = entry.Open();
        std::vector<std::uint8_t> ahead(kPieceSize);
        std::uint64_t read = ReadPiece(*again, ahead.data(), pieceSize);
        while (const std::size_t got = ReadPiece(*again, ahead.data(), ahead.size())) {
            read += got;
            if (read > size) {
                break;
            }
            hash.Update({ahead.data(), got});
        }
        if (read != size) {
            throw EPackError(entry.Name + ": changed while it was being packed");
        }
    };
    FillEncryptionHeader(entry, passphrase, entry.Size, options, content, header);
    keys.Encrypt(header);
    sink.Write(header);
    encoded.CompressedSize = kEncryptionHeaderSize;

    // Deflate output is drained through a quarter-piece buffer of 256 KiB.
    std::vector<std::uint8_t> out(encoded.Method == 8 ? kPieceSize / 4 : 0);
    TDeflateStream deflater;
    if (encoded.Method == 8) {
        // Negative window bits make zlib write raw deflate without its own wrapper, which is the
        // form ZIP entries hold.
        if (deflateInit2(&deflater.Stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            throw EPackError(entry.Name + ": cannot start deflate");
        }
        deflater.Started = true;
    }
    std::vector<Platform::TZipCheckpoint>* points =
        Indexed(encoded.Method, size, options) ? &encoded.Checkpoints : nullptr;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    auto emit = [&](std::span<std::uint8_t> bytes) {
        EncryptStored(keys, bytes, offset, crc, points);
        sink.Write(bytes);
        encoded.CompressedSize += bytes.size();
    };
    for (bool last = false; !last;) {
        // A short piece is the last. A file whose size is a multiple of kPieceSize ends with one
        // extra empty piece, which then finishes the stream.
        last = pieceSize < piece.size();
        encoded.Crc32 = libdeflate_crc32(encoded.Crc32, piece.data(), pieceSize);
        encoded.UncompressedSize += pieceSize;
        // More data than the declared size stops the loop, and the check after it reports the
        // change.
        if (encoded.UncompressedSize > size) {
            break;
        }
        if (encoded.Method == 8) {
            deflater.Stream.next_in = piece.data();
            deflater.Stream.avail_in = static_cast<uInt>(pieceSize);
            int rc = Z_OK;
            do {
                deflater.Stream.next_out = out.data();
                deflater.Stream.avail_out = static_cast<uInt>(out.size());
                // Drains output until deflate leaves room in the buffer, and on the last piece
                // until it reports the stream's end.
                rc = deflate(&deflater.Stream, last ? Z_FINISH : Z_NO_FLUSH);
                if (rc == Z_STREAM_ERROR) {
                    throw EPackError(entry.Name + ": deflate failed");
                }
                emit({out.data(), out.size() - deflater.Stream.avail_out});
            } while (deflater.Stream.avail_out == 0 || (last && rc != Z_STREAM_END));
        } else {
            emit({piece.data(), pieceSize});
        }
        if (progress) {
            progress(encoded.UncompressedSize);
        }
        if (!last) {
            pieceSize = ReadPiece(*source, piece.data(), piece.size());
        }
    }
    if (encoded.UncompressedSize != size) {
        throw EPackError(entry.Name + ": changed while it was being packed");
    }
    // The header now gets the real CRC and sizes; ZIP64 was fixed before any data was written, so
    // its length matches the placeholder.
    sink.Rewrite(headerAt, LocalHeader(entry, encoded.Method, encoded.Crc32, encoded.CompressedSize,
                                       size, encoded.Zip64));
    sink.Write(Descriptors(encoded.Crc32, encoded.CompressedSize, size, encoded.Zip64));
    return encoded;
}

// Loads and encodes entries on worker threads while the caller writes them in order. A
// worker runs at most kAhead entries ahead of the writer, which bounds the memory held.
// Entries that go through in pieces are left to the writer.
class TEncodePipeline {
public:
    // Workers start at once and share FSlots, one per entry. With 4 threads FAhead is 8: once the
    // writer has taken index 2, FTaken is 3 and workers may claim indices up to 10.
    TEncodePipeline(const std::vector<TZipSourceEntry>& entries, std::string_view passphrase,
                    const TZipWriterOptions& options, unsigned threads)
        : FEntries(entries), FPassphrase(passphrase), FOptions(options), FSlots(entries.size()),
          FAhead(2 * threads) {
        for (unsigned i = 0; i < threads; ++i) {
            FWorkers.emplace_back([this] { Work(); });
        }
    }
    // Stopping wakes every worker and joins them. A worker in the middle of an entry finishes it
    // first, and no new entry is claimed. This also runs when the writer throws.
    ~TEncodePipeline() {
        {
            std::lock_guard lock(FMutex);
            FStopped = true;
        }
        FChanged.notify_all();
        for (auto& worker : FWorkers) {
            worker.join();
        }
    }
    TEncodePipeline(const TEncodePipeline&) = delete;
    TEncodePipeline& operator=(const TEncodePipeline&) = delete;

    // Waits for entry index (taken in order from 0 on); rethrows the failure of its encoding.
    // Empty for an entry that goes through in pieces.
    std::optional<TEncodedEntry> Take(std::size_t index) {
        std::unique_lock lock(FMutex);
        // Setting FTaken and notifying lets workers waiting on the window claim further entries.
        FChanged.wait(lock, [&] { return FSlots[index].Done; });
        // The slot is moved out, so its bytes are freed once written.
        TSlot slot = std::move(FSlots[index]);
        FTaken = index + 1;
        lock.unlock();
        FChanged.notify_all();
        if (slot.Failure) {
            std::rethrow_exception(slot.Failure);
        }
        return std::move(slot.Entry);
    }

private:
    struct TSlot {
        bool Done = false;
        std::optional<TEncodedEntry> Entry;
        std::exception_ptr Failure;
    };

    void Work() {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(FMutex);
                FChanged.wait(lock, [&] {
                    // A worker wakes to stop, to end when every index is claimed, or when the
                    // window below FTaken + FAhead has room.
                    return FStopped || FNext >= FSlots.size() || FNext < FTaken + FAhead;
                });
                if (FStopped || FNext >= FSlots.size()) {
                    break;
                }
                index = FNext++;
            }
            TSlot slot;
            try {
                const TZipSourceEntry& entry = FEntries[index];
                // A streamed entry yields a done slot with no Entry, which Take returns as empty.
                if (!Streamed(entry, FOptions)) {
                    slot.Entry = EncodeEntry(entry, Load(entry), FPassphrase, FOptions);
                }
            } catch (...) {
                slot.Failure = std::current_exception();
            }
            slot.Done = true;
            {
                std::lock_guard lock(FMutex);
                FSlots[index] = std::move(slot);
            }
            FChanged.notify_all();
        }
        // Frees this worker's compressor before the thread ends.
        FreeThreadCompressor();
    }

    static std::vector<std::uint8_t> Load(const TZipSourceEntry& entry) {
        // Entries without Load are read through Open in 64 KiB chunks until the source returns 0.
        if (entry.Load) {
            return entry.Load();
        }
        std::vector<std::uint8_t> bytes;
        const std::unique_ptr<IByteSource> source = entry.Open();
        std::uint8_t buffer[64 * 1024];
        for (std::size_t got; (got = source->Read(buffer, sizeof buffer)) > 0;) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

    const std::vector<TZipSourceEntry>& FEntries;
    std::string_view FPassphrase;
    const TZipWriterOptions& FOptions;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TSlot> FSlots;
    std::size_t FNext = 0;
    std::size_t FTaken = 0;
    std::size_t FAhead;
    bool FStopped = false;
    std::vector<std::thread> FWorkers;
};

void AppendCentralRecord(std::vector<std::uint8_t>& directory, const TZipSourceEntry& entry,
                         const TEncodedEntry& encoded, std::uint64_t localOffset,
                         const TZipWriterOptions& options) {
    // Each value the classic field cannot hold goes, in this order, into the ZIP64 field.
    std::vector<std::uint8_t> extra;
    // Values from Zip64From on go into the ZIP64 field as they are met, in the order size,
    // compressed size, offset, and their classic field holds kFull32.
    const auto field32 = [&](std::uint64_t value) {
        if (value < options.Zip64From) {
            return static_cast<std::uint32_t>(value);
        }
        Append64(extra, value);
        return kFull32;
    };
    const std::uint32_t size = field32(encoded.UncompressedSize);
    const std::uint32_t packed = field32(encoded.CompressedSize);
    const std::uint32_t offset = field32(localOffset);
    if (!extra.empty()) {
        std::vector<std::uint8_t> block;
        Append16(block, kExtraZip64);
        Append16(block, static_cast<std::uint16_t>(extra.size()));
        extra.insert(extra.begin(), block.begin(), block.end());
    }
    // The ZIP64 version is used when the entry's local header was ZIP64 or this record needs the
    // field.
    const std::uint16_t version = encoded.Zip64 || !extra.empty() ? kVersionZip64 : kVersion;
    Append32(directory, kCentralHeaderSig);
    Append16(directory, version);
    Append16(directory, version);
    Append16(directory, FlagsFor(encoded.Method));
    Append16(directory, encoded.Method);
    Append16(directory, entry.Modified.Time);
    Append16(directory, entry.Modified.Date);
    Append32(directory, encoded.Crc32);
    Append32(directory, packed);
    Append32(directory, size);
    Append16(directory, static_cast<std::uint16_t>(entry.Name.size()));
    Append16(directory, static_cast<std::uint16_t>(extra.size()));
    // Comment, disk number and internal attributes stay 0.
    Append16(directory, 0);
    Append16(directory, 0);
    Append16(directory, 0);
    Append32(directory, entry.ExternalAttributes);
    Append32(directory, offset);
    directory.insert(directory.end(), entry.Name.begin(), entry.Name.end());
    directory.insert(directory.end(), extra.begin(), extra.end());
}

// The end records: a ZIP64 end record and its locator first when the classic one cannot hold
// the count, the directory's size or its offset.
std::vector<std::uint8_t> EndRecords(std::uint64_t count, std::uint64_t directorySize,
                                     std::uint64_t directoryOffset,
                                     const TZipWriterOptions& options) {
    // Counts switch to ZIP64 at Zip64CountFrom; sizes and offsets switch at Zip64From.
    const bool zip64 = count >= options.Zip64CountFrom || directorySize >= options.Zip64From ||
                       directoryOffset >= options.Zip64From;
    std::vector<std::uint8_t> out;
    if (zip64) {
        // The locator points at the ZIP64 end record, which follows the directory directly;
        // offsets count from the archive's start.
        const std::uint64_t recordOffset = directoryOffset + directorySize;
        Append32(out, kZip64EndSig);
        Append64(out, 44); // the record's size after this field
        Append16(out, kVersionZip64);
        Append16(out, kVersionZip64);
        Append32(out, 0);
        Append32(out, 0);
        Append64(out, count);
        Append64(out, count);
        Append64(out, directorySize);
        Append64(out, directoryOffset);
        Append32(out, kZip64LocatorSig);
        Append32(out, 0);
        Append64(out, recordOffset);
        Append32(out, 1);
    }
    const auto field16 = [&](std::uint64_t value) {
        return value >= options.Zip64CountFrom ? std::uint16_t{0xFFFF}
                                               : static_cast<std::uint16_t>(value);
    };
    const auto field32 = [&](std::uint64_t value) {
        return value >= options.Zip64From ? kFull32 : static_cast<std::uint32_t>(value);
    };
    Append32(out, kEndOfDirSig);
    Append16(out, 0);
    Append16(out, 0);
    Append16(out, field16(count));
    Append16(out, field16(count));
    Append32(out, field32(directorySize));
    Append32(out, field32(directoryOffset));
    Append16(out, 0);
    return out;
}

} // namespace

// Returns the archive's length. Every offset inside it counts from where the sink stood at the
// call, so the archive can follow other bytes already in the sink.
std::uint64_t WriteZipArchive(const std::vector<TZipSourceEntry>& entries,
                              std::string_view passphrase, IByteSink& sink,
                              const TZipWriterOptions& options) {
    // 0 threads means one per hardware thread. The count is kept between 1 and the number of
    // entries, so an empty list or a hardware_concurrency of 0 still gets one.
    unsigned threads = options.Threads != 0 ? options.Threads : std::thread::hardware_concurrency();
    threads = static_cast<unsigned>(
        std::max<std::size_t>(1, std::min<std::size_t>(threads, entries.size())));

    const std::uint64_t start = sink.Written();
    std::vector<std::uint8_t> directory;
    std::uint64_t bytesIn = 0;
    std::vector<Platform::TKeyTable> tables;
    // The index budget starts from the size of an empty index.
    std::size_t indexSize = Platform::EncodeKeyIndex({}).size();
    {
        // The pipeline's scope ends, and its workers join, before the index and the directory are
        // written.
        TEncodePipeline pipeline(entries, passphrase, options, threads);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::optional<TEncodedEntry> encoded = pipeline.Take(i);
            const std::uint64_t offset = sink.Written() - start;
            if (encoded) {
                sink.Write(encoded->Bytes);
                encoded->Bytes = {};
            } else {
                // Progress for a streamed entry adds its bytes so far to those of the entries
                // before it.
                const auto progress = [&](std::uint64_t done) {
                    if (options.Progress) {
                        options.Progress(i, bytesIn + done);
                    }
                };
                encoded = StreamEntry(entries[i], passphrase, options, sink, progress);
            }
            AppendCentralRecord(directory, entries[i], *encoded, offset, options);
            bytesIn += encoded->UncompressedSize;
            if (!encoded->Checkpoints.empty()) {
                Platform::TKeyTable table{static_cast<std::uint32_t>(i), entries[i].Name,
                                          encoded->UncompressedSize, encoded->Crc32};
                table.Points = std::move(encoded->Checkpoints);
                // What the runtime would not read is left out; those entries are walked.
                if (Platform::KeyTableSize(table) <= Platform::kMaxKeyIndexSize - indexSize) {
                    indexSize += Platform::KeyTableSize(table);
                    tables.push_back(std::move(table));
                }
            }
            if (options.Progress) {
                options.Progress(i + 1, bytesIn);
            }
        }
    }
    std::size_t count = entries.size();
    if (!tables.empty()) {
        // The index goes in as one more entry behind all the others. It is always deflated when
        // Method is 8, and it is counted in the end records.
        TZipSourceEntry index;
        index.Name = Shared::Utf16ToUtf8(Platform::kKeyIndexEntry);
        index.ExternalAttributes = 0;
        index.AlwaysDeflate = true;
        const std::vector<std::uint8_t> bytes = Platform::EncodeKeyIndex(tables);
        TEncodedEntry encoded = EncodeEntry(index, bytes, passphrase, options);
        AppendCentralRecord(directory, index, encoded, sink.Written() - start, options);
        sink.Write(encoded.Bytes);
        ++count;
    }
    const std::uint64_t directoryOffset = sink.Written() - start;
    sink.Write(directory);
    sink.Write(EndRecords(count, directory.size(), directoryOffset, options));
    return sink.Written() - start;
}

} // namespace Quillmark::Tools
