#include "tools/pack/ZipWriter.h"

#include "platform/ZipCrypto.h"
#include "platform/ZipFormat.h"

#include <libdeflate.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace Quillmark::Tools {

namespace {

using namespace Platform::ZipFormat;

constexpr std::uint32_t kDataDescriptorSig = 0x08074B50;
constexpr std::size_t kDescriptorSize = 16;
constexpr std::uint16_t kVersion = 21; // 2.1; as "made by" also host 0 (MS-DOS)
constexpr std::uint16_t kFlagsDeflate = 0x000B;
constexpr std::uint16_t kFlagsStored = 0x0009;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint16_t FlagsFor(std::uint16_t method) {
    return method == 8 ? kFlagsDeflate : kFlagsStored;
}

void OsRandomFill(std::span<std::uint8_t> bytes) {
    thread_local std::random_device device;
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(device());
    }
}

struct TCompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* ThreadCompressor(int level) {
    // One per thread and level: allocating one costs far more than compressing a small page.
    thread_local std::unique_ptr<libdeflate_compressor, TCompressorDeleter> compressor;
    thread_local int compressorLevel = -1;
    if (!compressor || compressorLevel != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressorLevel = level;
        if (!compressor) {
            throw EPackError("cannot create a deflate compressor at level " +
                             std::to_string(level));
        }
    }
    return compressor.get();
}

} // namespace

TDosTime ToDosTime(std::time_t t) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
        return {};
    }
    if (local.tm_year > 207) {
        return {static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29),
                static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31)};
    }
    return {static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                       (std::min(local.tm_sec, 59) / 2)),
            static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                       local.tm_mday)};
}

TEncodedEntry EncodeEntry(const TZipSourceEntry& entry, std::span<const std::uint8_t> data,
                          std::string_view passphrase, const TZipWriterOptions& options) {
    if (options.Method != 0 && options.Method != 8) {
        throw EPackError("unsupported compression method " + std::to_string(options.Method));
    }
    if (entry.Name.size() > 0xFFFF) {
        throw EPackError(entry.Name.substr(0, 60) + "...: name longer than 65535 bytes");
    }
    if (data.size() > kMax32) {
        throw EPackError(entry.Name + ": larger than 4 GiB, which this archive form cannot hold");
    }
    const std::size_t nameSize = entry.Name.size();
    const std::size_t headerEnd = kLocalHeaderSize + nameSize;
    const std::size_t payloadStart = headerEnd + kEncryptionHeaderSize;

    TEncodedEntry encoded;
    encoded.UncompressedSize = static_cast<std::uint32_t>(data.size());
    encoded.Crc32 = libdeflate_crc32(0, data.data(), data.size());

    std::size_t payloadSize = data.size();
    if (options.Method == 8) {
        libdeflate_compressor* compressor = ThreadCompressor(options.Level);
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor, data.size());
        encoded.Bytes.resize(payloadStart + bound + 2 * kDescriptorSize);
        payloadSize = libdeflate_deflate_compress(compressor, data.data(), data.size(),
                                                  encoded.Bytes.data() + payloadStart, bound);
        if (payloadSize == 0) {
            throw EPackError(entry.Name + ": deflate failed");
        }
    } else {
        encoded.Bytes.resize(payloadStart + payloadSize + 2 * kDescriptorSize);
        if (payloadSize > 0) {
            std::memcpy(encoded.Bytes.data() + payloadStart, data.data(), payloadSize);
        }
    }
    if (payloadSize + kEncryptionHeaderSize > kMax32) {
        throw EPackError(entry.Name + ": compressed data larger than 4 GiB");
    }
    encoded.CompressedSize = static_cast<std::uint32_t>(payloadSize + kEncryptionHeaderSize);
    encoded.Bytes.resize(payloadStart + payloadSize + 2 * kDescriptorSize);

    std::uint8_t* p = encoded.Bytes.data();
    Put32(p, kLocalHeaderSig);
    Put16(p + 4, kVersion);
    Put16(p + 6, FlagsFor(options.Method));
    Put16(p + 8, options.Method);
    Put16(p + 10, entry.Modified.Time);
    Put16(p + 12, entry.Modified.Date);
    Put32(p + 14, encoded.Crc32);
    Put32(p + 18, encoded.CompressedSize);
    Put32(p + 22, encoded.UncompressedSize);
    Put16(p + 26, static_cast<std::uint16_t>(nameSize));
    Put16(p + 28, 0);
    std::memcpy(p + kLocalHeaderSize, entry.Name.data(), nameSize);

    // With bit 3 set the check byte is the high byte of the time, as readers expect.
    std::uint8_t* header = p + headerEnd;
    if (options.RandomFill) {
        options.RandomFill({header, kEncryptionHeaderSize - 1});
    } else {
        OsRandomFill({header, kEncryptionHeaderSize - 1});
    }
    header[kEncryptionHeaderSize - 1] = static_cast<std::uint8_t>(entry.Modified.Time >> 8);
    Platform::TZipKeys keys(passphrase);
    keys.Encrypt({header, kEncryptionHeaderSize + payloadSize});

    std::uint8_t* descriptor = p + payloadStart + payloadSize;
    for (int copy = 0; copy < 2; ++copy, descriptor += kDescriptorSize) {
        Put32(descriptor, kDataDescriptorSig);
        Put32(descriptor + 4, encoded.Crc32);
        Put32(descriptor + 8, encoded.CompressedSize);
        Put32(descriptor + 12, encoded.UncompressedSize);
    }
    return encoded;
}

namespace {

// Loads and encodes entries on worker threads while the caller writes them in order. A
// worker runs at most kAhead entries ahead of the writer, which bounds the memory held.
class TEncodePipeline {
public:
    TEncodePipeline(const std::vector<TZipSourceEntry>& entries, std::string_view passphrase,
                    const TZipWriterOptions& options, unsigned threads)
        : FEntries(entries), FPassphrase(passphrase), FOptions(options), FSlots(entries.size()),
          FAhead(2 * threads) {
        for (unsigned i = 0; i < threads; ++i) {
            FWorkers.emplace_back([this] { Work(); });
        }
    }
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
    TEncodedEntry Take(std::size_t index) {
        std::unique_lock lock(FMutex);
        FChanged.wait(lock, [&] { return FSlots[index].Done; });
        TSlot slot = std::move(FSlots[index]);
        FTaken = index + 1;
        lock.unlock();
        FChanged.notify_all();
        if (slot.Failure) {
            std::rethrow_exception(slot.Failure);
        }
        return std::move(*slot.Entry);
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
                    return FStopped || FNext >= FSlots.size() || FNext < FTaken + FAhead;
                });
                if (FStopped || FNext >= FSlots.size()) {
                    return;
                }
                index = FNext++;
            }
            TSlot slot;
            try {
                const TZipSourceEntry& entry = FEntries[index];
                const std::vector<std::uint8_t> data = entry.Load();
                slot.Entry = EncodeEntry(entry, data, FPassphrase, FOptions);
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

std::vector<std::uint8_t> CentralRecord(const TZipSourceEntry& entry, const TEncodedEntry& encoded,
                                        std::uint16_t method, std::uint32_t localOffset) {
    std::vector<std::uint8_t> record(kCentralHeaderSize + entry.Name.size());
    std::uint8_t* p = record.data();
    Put32(p, kCentralHeaderSig);
    Put16(p + 4, kVersion);
    Put16(p + 6, kVersion);
    Put16(p + 8, FlagsFor(method));
    Put16(p + 10, method);
    Put16(p + 12, entry.Modified.Time);
    Put16(p + 14, entry.Modified.Date);
    Put32(p + 16, encoded.Crc32);
    Put32(p + 20, encoded.CompressedSize);
    Put32(p + 24, encoded.UncompressedSize);
    Put16(p + 28, static_cast<std::uint16_t>(entry.Name.size()));
    // Extra field, comment, disk number and internal attributes stay 0.
    Put32(p + 38, entry.ExternalAttributes);
    Put32(p + 42, localOffset);
    std::memcpy(p + kCentralHeaderSize, entry.Name.data(), entry.Name.size());
    return record;
}

} // namespace

std::uint64_t WriteZipArchive(const std::vector<TZipSourceEntry>& entries,
                              std::string_view passphrase, IByteSink& sink,
                              const TZipWriterOptions& options) {
    if (entries.size() > 0xFFFF) {
        throw EPackError(std::to_string(entries.size()) +
                         " files: an archive of this form holds at most 65535");
    }
    unsigned threads = options.Threads != 0 ? options.Threads : std::thread::hardware_concurrency();
    threads = static_cast<unsigned>(
        std::max<std::size_t>(1, std::min<std::size_t>(threads, entries.size())));

    std::vector<std::uint8_t> directory;
    std::uint64_t offset = 0;
    std::uint64_t bytesIn = 0;
    {
        TEncodePipeline pipeline(entries, passphrase, options, threads);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const TEncodedEntry encoded = pipeline.Take(i);
            if (offset > kMax32) {
                throw EPackError(entries[i].Name +
                                 ": starts beyond 4 GiB, which this archive form cannot reach");
            }
            const auto record = CentralRecord(entries[i], encoded, options.Method,
                                              static_cast<std::uint32_t>(offset));
            directory.insert(directory.end(), record.begin(), record.end());
            sink.Write(encoded.Bytes);
            offset += encoded.Bytes.size();
            bytesIn += encoded.UncompressedSize;
            if (options.Progress) {
                options.Progress(i + 1, bytesIn);
            }
        }
    }
    if (offset > kMax32 || directory.size() > kMax32 - offset) {
        throw EPackError("the archive would be larger than 4 GiB, which this form cannot hold");
    }
    std::uint8_t end[kEndOfDirSize] = {};
    Put32(end, kEndOfDirSig);
    Put16(end + 8, static_cast<std::uint16_t>(entries.size()));
    Put16(end + 10, static_cast<std::uint16_t>(entries.size()));
    Put32(end + 12, static_cast<std::uint32_t>(directory.size()));
    Put32(end + 16, static_cast<std::uint32_t>(offset));
    sink.Write(directory);
    sink.Write(end);
    return offset + directory.size() + kEndOfDirSize;
}

} // namespace Quillmark::Tools
